#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transports.h"

// The in-process transport: a payload sent on one end is handed to the other end's callback on
// the sending thread, without sockets, threads or frames. While a thread is inside such a
// delivery, what it sends is queued on that thread and delivered after the delivery returns
// (in request order), so the two ends never re-enter each other.

namespace tarvo::net {

class InProcClientTransport;

class InProcServerTransport final : public ServerTransport, public std::enable_shared_from_this<InProcServerTransport> {
public:
    InProcServerTransport(std::shared_ptr<ServerReceiveHolder> receive, std::shared_ptr<ClientEventHolder> events,
                          uint64_t version, int maxClients, std::string_view label);
    ~InProcServerTransport() override;

    // Unlists every client, reports each Disconnected and fails the clients, in one delivery.
    void Shutdown() override;
    DynamicArray<uint32_t> GetClients() const override;
    bool SendTo(uint32_t client, const void* data, size_t size) override;
    void Broadcast(const void* data, size_t size) override;
    // In-process connections are ended by their client only.
    bool CloseClient(uint32_t client) override { return false; }
    uint16_t GetPort() const override { return 0; }
    // Kept, though nothing reads it: in-process servers answer no discovery.
    void SetLabel(std::string_view label) override;
    InProcServerTransport* AsInProc() override { return this; }

    // The id of an admitted client, or 0 when the server refuses it: another protocol version, the
    // client limit reached, or stopped. A refused client takes no id.
    uint32_t Admit(const std::shared_ptr<InProcClientTransport>& client, uint64_t version);
    // Raises ClientEvent::Connected for an admitted client that is still listed (inside the
    // announcing delivery).
    void AnnounceConnected(uint32_t client);
    // Unlists a client that ends its connection and reports it Disconnected.
    void Unlist(uint32_t client);
    // Hands a client's payload to the receive callback.
    void Deliver(uint32_t client, const void* data, size_t size);

private:
    std::shared_ptr<InProcClientTransport> FindClient(uint32_t client) const;

    const std::shared_ptr<ServerReceiveHolder> _receive;
    const std::shared_ptr<ClientEventHolder> _events;
    const uint64_t _version;

    mutable std::mutex _mutex;
    std::string _label;
    int _maxClients = 0;
    bool _stopped = false;
    std::vector<std::weak_ptr<InProcClientTransport>> _clients;
    // Parallel to _clients, in connect order.
    DynamicArray<uint32_t> _clientIds;
    uint32_t _nextClientId = 1;
};

class InProcClientTransport final : public ClientTransport, public std::enable_shared_from_this<InProcClientTransport> {
public:
    InProcClientTransport(std::shared_ptr<ClientReceiveHolder> receive, std::shared_ptr<StatusHolder> status,
                          uint64_t version);
    ~InProcClientTransport() override;

    // Connects to server on this thread: admission, linking, and the announcing delivery (status
    // Connected and ClientEvent::Connected, or status Failed). publish runs between linking and the
    // announcement, so callbacks raised by the announcement can already send through the client.
    // True when admitted.
    template <typename Publish> bool Connect(InProcServerTransport& server, Publish&& publish) {
        const uint32_t client = server.Admit(shared_from_this(), _version);
        if (client != 0) {
            Link(client, server.shared_from_this());
            publish();
        }
        Announce(server, client);
        return client != 0;
    }

    // Unlists the client from its server (which reports it Disconnected).
    void Shutdown() override;
    bool Send(const void* data, size_t size) override;
    void GetAddress(std::string& host, uint16_t& port) const override;

    // Hands a server's payload to the receive callback.
    void Deliver(const void* data, size_t size);
    // The server has stopped: the link is cut and the status turns Failed.
    void ServerStopped();

private:
    void Link(uint32_t client, std::shared_ptr<InProcServerTransport> server);
    void Announce(InProcServerTransport& server, uint32_t client);
    std::shared_ptr<InProcServerTransport> LockServer() const;

    const std::shared_ptr<ClientReceiveHolder> _receive;
    const std::shared_ptr<StatusHolder> _status;
    const uint64_t _version;
    uint32_t _clientId = 0;
    mutable std::mutex _mutex;
    std::weak_ptr<InProcServerTransport> _server;
};

} // namespace tarvo::net
