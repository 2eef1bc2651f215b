/*
 * Gives the server and the client one socket object each in front of a replaceable transport, TCP
 * or in-process. Starting or connecting first ends the old transport, then builds a new one from
 * the stored settings. Other calls take a shared copy of the current transport under a mutex and
 * forward to it with the mutex released, or return an empty result when there is none. Incoming
 * data and events travel the other way, through holders that the socket shares with each transport
 * it creates.
 */
#include "tarvo_core/net/net.h"

#include <arpa/inet.h>

#include <exception>
#include <string>

#include "inproc_transport.h"
#include "tarvo_core/utils/log.h"
#include "tcp_client_transport.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tcp_server_transport.h"

namespace tarvo::net {

// Ends the process in every case; the report only decides whether the debugger breaks first.
// Transports call this when a shutdown would make a thread join itself, which could never finish.
void FailSelfJoin(const char* message) {
    if (assert_impl::ReportFailureFormatted(TARVO_SOURCE_FILE, __LINE__, "false", "%s", message)) {
        TARVO_DEBUG_BREAK();
    }
    std::terminate();
}

struct ServerSocket::Impl {
    // The holders belong to the socket object and are handed to each new transport, so callbacks
    // set once stay in place across Stop and a later Start.
    const std::shared_ptr<ServerReceiveHolder> receive = std::make_shared<ServerReceiveHolder>();
    const std::shared_ptr<ClientEventHolder> events = std::make_shared<ClientEventHolder>();
    // Guards only the transport pointer. The settings below it have no lock of their own: their
    // setters assert that no transport is published, and a start hands them to the new transport.
    mutable std::mutex mutex;
    // Null while stopped.
    std::shared_ptr<ServerTransport> transport;
    uint64_t version = 0;
    uint16_t discoveryPort = 0;
    std::chrono::milliseconds firstFrameTimeout{0};
    in_addr bindAddress{};

    Impl() { (void)ParseIPv4(kDefaultBindAddress, bindAddress); }

    // Returns a copy of the pointer, so the transport stays alive for the caller even when Stop
    // takes it out right after the lock is released.
    std::shared_ptr<ServerTransport> Load() const {
        std::lock_guard<std::mutex> lock(mutex);
        return transport;
    }
    void Publish(std::shared_ptr<ServerTransport> started) {
        std::lock_guard<std::mutex> lock(mutex);
        transport = std::move(started);
    }
};

ServerSocket::ServerSocket() : _impl(std::make_unique<Impl>()) {}

ServerSocket::~ServerSocket() {
    Stop();
}

std::shared_ptr<ServerTransport> ServerSocket::LoadTransport() const {
    return _impl->Load();
}

void ServerSocket::SetVersion(uint64_t version) {
    TARVO_ASSERT_MSG(_impl->Load() == nullptr, "ServerSocket::SetVersion must be called before Start / StartInProc");
    _impl->version = version;
}

void ServerSocket::SetDiscoveryPort(uint16_t port) {
    TARVO_ASSERT_MSG(_impl->Load() == nullptr,
                     "ServerSocket::SetDiscoveryPort must be called before Start / StartInProc or after Stop");
    _impl->discoveryPort = port;
}

void ServerSocket::SetFirstFrameTimeout(std::chrono::milliseconds timeout) {
    TARVO_ASSERT_MSG(_impl->Load() == nullptr,
                     "ServerSocket::SetFirstFrameTimeout must be called before Start / StartInProc or after Stop");
    _impl->firstFrameTimeout = timeout;
}

bool ServerSocket::SetBindAddress(std::string_view address) {
    TARVO_ASSERT_MSG(_impl->Load() == nullptr,
                     "ServerSocket::SetBindAddress must be called before Start / StartInProc or after Stop");
    // Parsed into a local first, so that refused text leaves the earlier bind address in force.
    in_addr parsed{};
    if (!ParseIPv4(address, parsed)) {
        return false;
    }
    _impl->bindAddress = parsed;
    return true;
}

void ServerSocket::Start(uint16_t port, int maxClients, std::string_view label) {
    // A transport shuts down only once and cannot be started again, so each start makes a fresh
    // one. Stopping first also releases the old listening port before the new bind.
    Stop();
    auto transport = std::make_shared<TcpServerTransport>(_impl->receive, _impl->events, _impl->version,
                                                          _impl->discoveryPort, _impl->firstFrameTimeout);
    // On failure nothing is published: the socket stays stopped, GetPort returns 0 and SendTo
    // returns false. The caller can tell only from these, as Start returns nothing.
    if (!transport->Start(_impl->bindAddress, port, maxClients, label)) {
        return;
    }
    _impl->Publish(std::move(transport));
}

void ServerSocket::StartInProc(int maxClients, std::string_view label) {
    Stop();
    _impl->Publish(
        std::make_shared<InProcServerTransport>(_impl->receive, _impl->events, _impl->version, maxClients, label));
}

void ServerSocket::Stop() {
    // This catches in-process callbacks only. A call from a TCP callback is caught in the
    // transport's Shutdown, which compares thread ids and ends in FailSelfJoin.
    TARVO_ASSERT_MSG(!InInProcCallback(), "ServerSocket::Stop must not be called from a net callback.");
    std::shared_ptr<ServerTransport> transport;
    {
        // The pointer is taken out under the lock but shut down after it is released. Shutdown
        // joins threads whose callbacks may be calling SendTo or GetPort, and these need this
        // mutex; holding it here would deadlock. A second Stop finds null and does nothing.
        std::lock_guard<std::mutex> lock(_impl->mutex);
        transport = std::move(_impl->transport);
        _impl->transport = nullptr;
    }
    // Stopped here, on this thread: a send in flight elsewhere may hold the transport a little
    // longer, but must never be the one that waits for the network threads.
    if (transport) {
        transport->Shutdown();
    }
}

uint16_t ServerSocket::GetPort() const {
    const std::shared_ptr<ServerTransport> transport = _impl->Load();
    return transport ? transport->GetPort() : 0;
}

DynamicArray<uint32_t> ServerSocket::GetClients() const {
    const std::shared_ptr<ServerTransport> transport = _impl->Load();
    return transport ? transport->GetClients() : DynamicArray<uint32_t>();
}

void ServerSocket::SetLabel(std::string_view label) {
    if (const std::shared_ptr<ServerTransport> transport = _impl->Load()) {
        transport->SetLabel(label);
    }
}

bool ServerSocket::SendTo(uint32_t client, const void* data, size_t size) {
    const std::shared_ptr<ServerTransport> transport = _impl->Load();
    // False while stopped. True from the TCP transport means that the frame was queued for the
    // client, not that it has arrived.
    return transport && transport->SendTo(client, data, size);
}

void ServerSocket::Broadcast(const void* data, size_t size) {
    if (const std::shared_ptr<ServerTransport> transport = _impl->Load()) {
        transport->Broadcast(data, size);
    }
}

size_t ServerSocket::GetQueuedBytes(uint32_t client) const {
    const std::shared_ptr<ServerTransport> transport = _impl->Load();
    return transport ? transport->GetQueuedBytes(client) : 0;
}

bool ServerSocket::CloseClient(uint32_t client) {
    const std::shared_ptr<ServerTransport> transport = _impl->Load();
    return transport && transport->CloseClient(client);
}

void ServerSocket::SetReceiveCallback(ServerReceiveFn callback) {
    _impl->receive->Set(std::move(callback));
}

void ServerSocket::SetClientCallback(ClientEventFn callback) {
    _impl->events->Set(std::move(callback));
}

struct ClientSocket::Impl {
    const std::shared_ptr<ClientReceiveHolder> receive = std::make_shared<ClientReceiveHolder>();
    const std::shared_ptr<StatusHolder> status = std::make_shared<StatusHolder>();
    mutable std::mutex mutex;
    // Null without a connection.
    std::shared_ptr<ClientTransport> transport;
    uint64_t version = 0;
    // Set by both connect calls and cleared only by Disconnect. A failed attempt therefore keeps
    // SetVersion barred until Disconnect is called.
    bool connectionStarted = false;

    std::shared_ptr<ClientTransport> Load() const {
        std::lock_guard<std::mutex> lock(mutex);
        return transport;
    }
};

ClientSocket::ClientSocket() : _impl(std::make_unique<Impl>()) {}

ClientSocket::~ClientSocket() {
    Disconnect();
}

void ClientSocket::SetVersion(uint64_t version) {
    TARVO_ASSERT_MSG(!_impl->connectionStarted,
                     "ClientSocket::SetVersion must be called before Connect / ConnectInProc");
    _impl->version = version;
}

void ClientSocket::Connect(std::string_view host, uint16_t port) {
    // Runs on the first connect too, when there is no transport; the status then passes through
    // Disconnected before the new attempt reports its own.
    Disconnect();
    _impl->connectionStarted = true;
    auto transport =
        std::make_shared<TcpClientTransport>(_impl->receive, _impl->status, _impl->version, std::string(host), port);
    // Published before the client thread runs, so that its first callbacks can already send.
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->transport = transport;
    }
    // The transport stays published after this failure. Its Send returns false because it never
    // began running, GetAddress still gives the requested address, and the next Disconnect removes
    // it.
    if (!transport->Start()) {
        TARVO_LOG_WARNING("tarvo::net: wake pipe unavailable; cannot connect");
        _impl->status->SetStatus(SocketStatus::Failed);
    }
}

void ClientSocket::ConnectInProc(ServerSocket& server) {
    Disconnect();
    _impl->connectionStarted = true;
    // Holding this copy keeps the server transport alive until the function returns, even if the
    // server is stopped on another thread meanwhile.
    const std::shared_ptr<ServerTransport> serverTransport = server.LoadTransport();
    if (!serverTransport) {
        _impl->status->SetStatus(SocketStatus::Failed);
        return;
    }
    InProcServerTransport* inProc = serverTransport->AsInProc();
    TARVO_ASSERT_MSG(serverTransport == nullptr || inProc != nullptr,
                     "ClientSocket::ConnectInProc requires an in-process server (ServerSocket::StartInProc); a TCP "
                     "server (ServerSocket::Start) cannot be connected to in-process.");
    // Tested again after the assertion, so that if execution continues past it the attempt ends as
    // Failed instead of dereferencing null.
    if (inProc == nullptr) {
        _impl->status->SetStatus(SocketStatus::Failed);
        return;
    }
    auto client = std::make_shared<InProcClientTransport>(_impl->receive, _impl->status, _impl->version);
    // A refused client is never published: it ends with this function.
    (void)client->Connect(*inProc, [&] {
        // The lambda refers to locals of this function, so it may run only while Connect is
        // running. Publishing from inside Connect makes the client visible to Send before that
        // call has returned.
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->transport = client;
    });
}

void ClientSocket::Disconnect() {
    TARVO_ASSERT_MSG(!InInProcCallback(), "ClientSocket::Disconnect must not be called from a net callback.");
    std::shared_ptr<ClientTransport> transport;
    {
        // Same order as ServerSocket::Stop: detach under the lock, shut down without it, because a
        // callback on the client thread may be waiting for this mutex in Send.
        std::lock_guard<std::mutex> lock(_impl->mutex);
        transport = std::move(_impl->transport);
        _impl->transport = nullptr;
    }
    if (transport) {
        transport->Shutdown();
    }
    transport.reset();
    // Set after Shutdown has joined the TCP client thread. That thread reports Failed whenever its
    // connection ends, and setting Disconnected earlier would let that late report overwrite it.
    _impl->status->SetStatus(SocketStatus::Disconnected);
    _impl->connectionStarted = false;
}

SocketStatus ClientSocket::GetStatus() const {
    return _impl->status->GetStatus();
}

void ClientSocket::GetAddress(std::string& host, uint16_t& port) const {
    if (const std::shared_ptr<ClientTransport> transport = _impl->Load()) {
        transport->GetAddress(host, port);
        return;
    }
    host.clear();
    port = 0;
}

bool ClientSocket::Send(const void* data, size_t size) {
    const std::shared_ptr<ClientTransport> transport = _impl->Load();
    // For TCP, true can also mean queued while still connecting; it does not confirm delivery.
    return transport && transport->Send(data, size);
}

void ClientSocket::SetReceiveCallback(ClientReceiveFn callback) {
    _impl->receive->Set(std::move(callback));
}

void ClientSocket::SetStatusCallback(StatusFn callback) {
    _impl->status->SetCallback(std::move(callback));
}

} // namespace tarvo::net
