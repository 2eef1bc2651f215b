#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "socket_io.h"
#include "tarvo_core/net/discovery.h"
#include "transports.h"

namespace tarvo::net {

// One accepted TCP connection: its socket (closed with the last owner) and the frames waiting for
// its send thread, the only writer, so that no sender ever waits for the peer.
struct ClientConnection {
    explicit ClientConnection(int socketFd) : fd(socketFd) {}
    ~ClientConnection() { CloseSocket(fd); }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    const int fd;
    // Set by the receive thread once the handshake matched; broadcasts go only to these.
    std::atomic<bool> handshakeDone{false};

    // The queue, front first; the front frame is the one being written. Once closed it takes no
    // frame and the send thread ends.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::shared_ptr<const std::vector<uint8_t>>> queue;
    size_t queuedBytes = 0;
    bool closed = false;
};

// The TCP server: a listening socket, the accept thread (which also answers discovery probes) and
// one receive thread per connection.
class TcpServerTransport final : public ServerTransport {
public:
    // How long the handshake may take after the connection is accepted, and how long a frame may
    // take once its first byte has arrived (the first frame, with a first-frame time-out, must be
    // complete within that time-out after the handshake instead).
    static constexpr std::chrono::seconds kHandshakeTimeout{5};
    static constexpr std::chrono::seconds kFrameTimeout{5};
    // How long a write waits for a peer that takes no data before its connection is closed.
    static constexpr std::chrono::seconds kSendStallTimeout{5};
    // What one connection's queue may hold: a frame is refused (SendTo false) when it would take the
    // queue past kSendQueueBytes, unless the queue is empty; a broadcast skips a connection whose
    // queue already holds kBroadcastQueueBytes, so that broadcasts never crowd out replies.
    static constexpr size_t kSendQueueBytes = size_t{64} << 20;
    static constexpr size_t kBroadcastQueueBytes = size_t{8} << 20;
    static constexpr int kBindAttempts = 16;

    TcpServerTransport(std::shared_ptr<ServerReceiveHolder> receive, std::shared_ptr<ClientEventHolder> events,
                       uint64_t version, uint16_t discoveryPort, std::chrono::milliseconds firstFrameTimeout);
    ~TcpServerTransport() override;

    // Listens on address, port .. port + 15, opens the discovery socket when there is a discovery
    // port, and starts the accept thread. False (logged at Info) when it cannot listen; the
    // transport is then discarded. Without a discovery socket it runs undiscoverable.
    bool Start(in_addr address, uint16_t port, int maxClients, std::string_view label);

    void Shutdown() override;
    DynamicArray<uint32_t> GetClients() const override;
    bool SendTo(uint32_t client, const void* data, size_t size) override;
    void Broadcast(const void* data, size_t size) override;
    bool CloseClient(uint32_t client) override;
    size_t GetQueuedBytes(uint32_t client) const override;
    uint16_t GetPort() const override;
    void SetLabel(std::string_view label) override;

private:
    struct ReceiveThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void AcceptLoop();
    void AcceptPending();
    // The description a discovery answer carries.
    ServerInfo Describe() const;
    void ReceiveLoop(uint32_t client, std::shared_ptr<ClientConnection> connection);
    // Writes the connection's queued frames in order until it is closed; a write that fails or
    // stalls closes the connection.
    static void SendLoop(uint32_t client, ClientConnection& connection);
    // Queues one frame when the queue is empty or stays within limit bytes with it; false when
    // the connection is closed or the frame does not fit.
    static bool Enqueue(ClientConnection& connection, std::shared_ptr<const std::vector<uint8_t>> frame,
                        size_t limit);
    void JoinFinishedReceiveThreads();

    const std::shared_ptr<ServerReceiveHolder> _receive;
    const std::shared_ptr<ClientEventHolder> _events;
    const uint64_t _version;
    const uint16_t _discoveryPort;
    const std::chrono::milliseconds _firstFrameTimeout;

    mutable std::mutex _mutex;
    std::string _label;
    int _maxClients = 0;
    uint16_t _port = 0;
    std::vector<std::shared_ptr<ClientConnection>> _connections;
    // Parallel to _connections, in accept order.
    DynamicArray<uint32_t> _clientIds;

    std::atomic<uint32_t> _nextClientId{1};
    int _listenFd = -1;
    int _discoveryFd = -1;
    WakePipe _wakePipe;
    std::atomic<bool> _running{false};
    std::thread _acceptThread;
    // Touched by the accept thread, and by Shutdown once that thread has ended.
    std::vector<ReceiveThread> _receiveThreads;
    std::once_flag _shutdownOnce;
};

} // namespace tarvo::net
