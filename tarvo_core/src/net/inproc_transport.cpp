/*
 * Connects server and client transports within one process by calling the other end's callbacks
 * directly. Payloads and events pass through Dispatch, which marks the thread; a send made while
 * the mark is set is copied into a thread-local queue and run afterwards. A connection goes
 * through Admit, Link and Announce, and ends through Unlist from the client or Shutdown from the
 * server. The two ends hold only weak pointers to each other, so each step locks them anew.
 * Mutexes guard the links and client lists and are released before a callback runs, so callbacks
 * may call back into the transports.
 */
#include "inproc_transport.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <utility>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::net {

namespace {

// Set while the thread is inside an in-process delivery.
thread_local bool tls_inProcCallback = false;
// Deliveries requested meanwhile on this thread, in request order.
thread_local std::deque<std::function<void()>> tls_deferredInProc;

// Makes one delivery and then those it queued, oldest first (records queued by a queued record
// join the end). The thread leaves it unmarked with an empty queue, also when a callback throws.
template <typename Deliver> void Dispatch(Deliver&& deliver) {
    // A destructor does the cleanup so that an exception from a callback cannot leave the thread
    // marked, which would queue later sends with nobody to run them. Records still queued at that
    // point are dropped.
    struct EndOfDispatch {
        ~EndOfDispatch() {
            tls_deferredInProc.clear();
            tls_inProcCallback = false;
        }
    };
    tls_inProcCallback = true;
    EndOfDispatch end;
    deliver();
    while (!tls_deferredInProc.empty()) {
        // The record leaves the queue before it runs. If A and B are queued and A queues C, the
        // order is A, B, C.
        std::function<void()> record = std::move(tls_deferredInProc.front());
        tls_deferredInProc.pop_front();
        record();
    }
}

// A dispatch that raises events; it must not start inside another delivery.
template <typename Deliver> void DispatchEvents(Deliver&& deliver) {
    // A nested dispatch would run the outer one's queued records too early and clear the mark
    // while the outer delivery is still going on. Calls that raise events, such as connecting or
    // stopping a server, therefore do not belong inside a callback.
    TARVO_ASSERT(!tls_inProcCallback);
    Dispatch(std::forward<Deliver>(deliver));
}

// A queued record runs after the sender's call has returned, when its buffer may be gone, so it
// needs its own copy.
std::vector<uint8_t> CopyPayload(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

} // namespace

// Speaks for the calling thread only, and is also true while queued records run.
bool InInProcCallback() {
    return tls_inProcCallback;
}

InProcServerTransport::InProcServerTransport(std::shared_ptr<ServerReceiveHolder> receive,
                                             std::shared_ptr<ClientEventHolder> events, uint64_t version,
                                             int maxClients, std::string_view label)
    : _receive(std::move(receive)), _events(std::move(events)), _version(version), _label(label),
      _maxClients(maxClients) {}

InProcServerTransport::~InProcServerTransport() {
    Shutdown();
}

void InProcServerTransport::Shutdown() {
    DynamicArray<uint32_t> clientIds;
    std::vector<std::weak_ptr<InProcClientTransport>> clients;
    {
        // Stopping and taking the lists happen under one lock: a later Admit is refused, and a
        // second Shutdown returns above without reporting anything twice.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped) {
            return;
        }
        _stopped = true;
        clientIds = std::move(_clientIds);
        clients = std::move(_clients);
        // A moved-from container has no guaranteed contents, so both are emptied explicitly.
        _clientIds.clear();
        _clients.clear();
    }
    // Runs without the lock, so an event callback can call GetClients, which is already empty. The
    // server's events come first, then the clients' status changes.
    DispatchEvents([&] {
        for (uint32_t client : clientIds) {
            _events->Call(client, ClientEvent::Disconnected);
        }
        for (const std::weak_ptr<InProcClientTransport>& weak : clients) {
            if (std::shared_ptr<InProcClientTransport> client = weak.lock()) {
                client->ServerStopped();
            }
        }
    });
}

DynamicArray<uint32_t> InProcServerTransport::GetClients() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _clientIds;
}

// Null both for an id that is not listed and for a client object that has been destroyed. The
// index found among the ids is valid for _clients because the two lists change together.
std::shared_ptr<InProcClientTransport> InProcServerTransport::FindClient(uint32_t client) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const int64_t index = FindClientIndex(_clientIds, client);
    return index >= 0 ? _clients[static_cast<size_t>(index)].lock() : nullptr;
}

// True means delivered, or merely queued when called inside a delivery; a queued payload is still
// dropped if either end has gone by then.
bool InProcServerTransport::SendTo(uint32_t client, const void* data, size_t size) {
    std::shared_ptr<InProcClientTransport> target = FindClient(client);
    if (!target) {
        return false;
    }
    if (tls_inProcCallback) {
        tls_deferredInProc.emplace_back([sender = weak_from_this(), client, payload = CopyPayload(data, size)] {
            // The server and the client must both still be there, and the client listed.
            if (std::shared_ptr<InProcServerTransport> server = sender.lock()) {
                if (std::shared_ptr<InProcClientTransport> receiver = server->FindClient(client)) {
                    receiver->Deliver(payload.data(), payload.size());
                }
            }
        });
        return true;
    }
    Dispatch([&] { target->Deliver(data, size); });
    return true;
}

void InProcServerTransport::Broadcast(const void* data, size_t size) {
    if (tls_inProcCallback) {
        // Each client gets its own queued record and copy, and is looked up again when the record
        // runs.
        for (uint32_t client : GetClients()) {
            (void)SendTo(client, data, size);
        }
        return;
    }
    // Strong references are collected under the lock and used after it, so the clients stay alive
    // during delivery and their callbacks may take the server's mutex.
    std::vector<std::shared_ptr<InProcClientTransport>> targets;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::weak_ptr<InProcClientTransport>& weak : _clients) {
            if (std::shared_ptr<InProcClientTransport> client = weak.lock()) {
                targets.push_back(std::move(client));
            }
        }
    }
    DispatchEvents([&] {
        for (const std::shared_ptr<InProcClientTransport>& client : targets) {
            client->Deliver(data, size);
        }
    });
}

void InProcServerTransport::SetLabel(std::string_view label) {
    std::lock_guard<std::mutex> lock(_mutex);
    _label = label;
}

// The checks and the listing share one lock, so two threads cannot both take the last place. With
// a limit of 2 and two clients listed, the result is 0.
uint32_t InProcServerTransport::Admit(const std::shared_ptr<InProcClientTransport>& client, uint64_t version) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The size is compared as a signed number, so a negative limit refuses everyone instead of
    // turning into a huge unsigned one.
    if (_stopped || version != _version || static_cast<int64_t>(_clientIds.size()) >= _maxClients) {
        return 0;
    }
    // Ids count up from 1, which leaves 0 free to mean refused. If client 2 of 3 leaves, the next
    // one gets 4.
    const uint32_t id = _nextClientId++;
    _clients.push_back(client);
    _clientIds.push_back(id);
    return id;
}

// Another thread may have stopped the server since Admit; the check keeps Connected from following
// that client's Disconnected.
void InProcServerTransport::AnnounceConnected(uint32_t client) {
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        listed = FindClientIndex(_clientIds, client) >= 0;
    }
    if (listed) {
        _events->Call(client, ClientEvent::Connected);
    }
}

void InProcServerTransport::Unlist(uint32_t client) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t index = FindClientIndex(_clientIds, client);
        // When the client and the server end the connection at the same time, whichever removes
        // the entry reports Disconnected, and the other finds nothing.
        if (index < 0) {
            return;
        }
        _clients.erase(_clients.begin() + index);
        _clientIds.erase(_clientIds.begin() + index);
    }
    DispatchEvents([&] { _events->Call(client, ClientEvent::Disconnected); });
}

void InProcServerTransport::Deliver(uint32_t client, const void* data, size_t size) {
    _receive->Call(client, static_cast<const uint8_t*>(data), size);
}

InProcClientTransport::InProcClientTransport(std::shared_ptr<ClientReceiveHolder> receive,
                                             std::shared_ptr<StatusHolder> status, uint64_t version)
    : _receive(std::move(receive)), _status(std::move(status)), _version(version) {}

InProcClientTransport::~InProcClientTransport() {
    Shutdown();
}

void InProcClientTransport::Link(uint32_t client, std::shared_ptr<InProcServerTransport> server) {
    // Written before the server is set under the lock: Send and Shutdown read the id without the
    // lock, but only after they have obtained a server.
    _clientId = client;
    std::lock_guard<std::mutex> lock(_mutex);
    _server = std::move(server);
}

void InProcClientTransport::Announce(InProcServerTransport& server, uint32_t client) {
    // The status changes first, and both announcements share one delivery. What either callback
    // sends is thus queued until both ends know of the connection.
    DispatchEvents([&] {
        _status->SetStatus(client != 0 ? SocketStatus::Connected : SocketStatus::Failed);
        if (client != 0) {
            server.AnnounceConnected(client);
        }
    });
}

std::shared_ptr<InProcServerTransport> InProcClientTransport::LockServer() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _server.lock();
}

// The link is cut under the lock but Unlist runs after it, because it raises an event. A second
// call finds no server and does nothing.
void InProcClientTransport::Shutdown() {
    std::shared_ptr<InProcServerTransport> server;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        server = _server.lock();
        _server.reset();
    }
    if (server) {
        server->Unlist(_clientId);
    }
}

bool InProcClientTransport::Send(const void* data, size_t size) {
    std::shared_ptr<InProcServerTransport> server = LockServer();
    if (!server || _status->GetStatus() != SocketStatus::Connected) {
        return false;
    }
    // The state is checked now and again when the record runs, since the connection may end in
    // between; true then means only queued.
    if (tls_inProcCallback) {
        tls_deferredInProc.emplace_back([sender = weak_from_this(), payload = CopyPayload(data, size)] {
            // The client must still be connected, with its server alive.
            if (std::shared_ptr<InProcClientTransport> client = sender.lock()) {
                std::shared_ptr<InProcServerTransport> target = client->LockServer();
                if (target && client->_status->GetStatus() == SocketStatus::Connected) {
                    target->Deliver(client->_clientId, payload.data(), payload.size());
                }
            }
        });
        return true;
    }
    Dispatch([&] { server->Deliver(_clientId, data, size); });
    return true;
}

void InProcClientTransport::GetAddress(std::string& host, uint16_t& port) const {
    host.clear();
    port = 0;
}

void InProcClientTransport::Deliver(const void* data, size_t size) {
    _receive->Call(static_cast<const uint8_t*>(data), size);
}

void InProcClientTransport::ServerStopped() {
    {
        // The link goes before the status changes, so a callback reacting to Failed can no longer
        // send to the stopped server.
        std::lock_guard<std::mutex> lock(_mutex);
        _server.reset();
    }
    _status->SetStatus(SocketStatus::Failed);
}

} // namespace tarvo::net
