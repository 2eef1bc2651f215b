#include "tcp_server_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "discovery_socket.h"
#include "tarvo_core/net/wire_format.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::net {

namespace {

void LogOversizedSend(size_t size) {
    TARVO_LOG_ONCE(LogChannel::Error, "tarvo::net: refusing to send oversized message (%zu bytes > %u byte cap)", size,
                   kMaxFrameBytes);
}

} // namespace

TcpServerTransport::TcpServerTransport(std::shared_ptr<ServerReceiveHolder> receive,
                                       std::shared_ptr<ClientEventHolder> events, uint64_t version,
                                       uint16_t discoveryPort, std::chrono::milliseconds firstFrameTimeout)
    : _receive(std::move(receive)), _events(std::move(events)), _version(version), _discoveryPort(discoveryPort),
      _firstFrameTimeout(firstFrameTimeout) {}

TcpServerTransport::~TcpServerTransport() {
    Shutdown();
}

bool TcpServerTransport::Start(in_addr address, uint16_t port, int maxClients, std::string_view label) {
    if (!_wakePipe.IsValid()) {
        TARVO_LOG_INFO("tarvo::net: wake pipe unavailable; not hosting");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TARVO_LOG_INFO("tarvo::net: failed to create server socket; not hosting");
        return false;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bool bound = false;
    for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = address;
        local.sin_port = htons(static_cast<uint16_t>(port + attempt));
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
    }
    if (!bound) {
        CloseSocket(fd);
        TARVO_LOG_INFO("tarvo::net: failed to bind server socket after %d attempts; not hosting", kBindAttempts);
        return false;
    }
    // The system's backlog, not the client limit: with a backlog of 1 the kernel drops the SYNs of
    // connections that arrive while one waits to be accepted, and each such peer stalls for its
    // retransmission time (a burst of 1,000 short connections took over a minute). The limit is
    // kept at accept, where connections over it are closed at once.
    if (::listen(fd, SOMAXCONN) != 0) {
        CloseSocket(fd);
        TARVO_LOG_INFO("tarvo::net: failed to listen on server socket; not hosting");
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        CloseSocket(fd);
        TARVO_LOG_INFO("tarvo::net: failed to set server socket non-blocking; not hosting");
        return false;
    }
    _listenFd = fd;
    sockaddr_in bound_address{};
    socklen_t length = sizeof(bound_address);
    uint16_t boundPort = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_address), &length) == 0) {
        boundPort = ntohs(bound_address.sin_port);
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _maxClients = maxClients;
        _port = boundPort;
        _label = label;
    }
    if (_discoveryPort != 0) {
        _discoveryFd = OpenDiscoverySocket(address, _discoveryPort);
    }
    _running = true;
    _acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void TcpServerTransport::AcceptLoop() {
    SetCurrentThreadName("Tarvo Net Accept");
    while (_running.load()) {
        // A closed discovery socket (-1) is skipped by poll.
        pollfd entries[3] = {{_listenFd, POLLIN, 0}, {_wakePipe.GetReadFd(), POLLIN, 0}, {_discoveryFd, POLLIN, 0}};
        if (!WaitReady(entries, 3, _running)) {
            break;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            AcceptPending();
        }
        // Reading also clears a pending error, which would otherwise wake poll again at once.
        if ((entries[2].revents & (POLLIN | POLLERR)) != 0) {
            AnswerDiscoveryProbe(_discoveryFd, [this] { return Describe(); });
        }
    }
}

ServerInfo TcpServerTransport::Describe() const {
    // The answer's fields are 16-bit; a larger limit is reported as the largest they hold.
    const auto clamp = [](int64_t value) { return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535)); };
    ServerInfo info;
    info.version = _version;
    std::lock_guard<std::mutex> lock(_mutex);
    info.label = _label;
    info.port = _port;
    info.numClients = clamp(static_cast<int64_t>(_clientIds.size()));
    info.maxClients = clamp(_maxClients);
    return info;
}

void TcpServerTransport::AcceptPending() {
    while (_running.load()) {
        const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The pending connection stays queued and the socket readable: pause instead of
                // spinning until a descriptor or memory is free again (Shutdown cuts it short).
                pollfd wake{_wakePipe.GetReadFd(), POLLIN, 0};
                (void)::poll(&wake, 1, 100);
            }
            return;
        }
        // Accepted sockets are blocking (accept4 without SOCK_NONBLOCK); writes keep their own
        // stall time-out with poll.
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Refused connections consume their id too: ids are never reused within one server.
        const uint32_t client = _nextClientId.fetch_add(1);
        std::shared_ptr<ClientConnection> connection;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (static_cast<int64_t>(_clientIds.size()) < _maxClients) {
                connection = std::make_shared<ClientConnection>(fd);
                _connections.push_back(connection);
                _clientIds.push_back(client);
            }
        }
        if (!connection) {
            CloseSocket(fd);
            continue;
        }
        JoinFinishedReceiveThreads();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, client, connection, finished] {
            ReceiveLoop(client, connection);
            finished->store(true);
        });
        _receiveThreads.push_back({std::move(thread), std::move(finished)});
    }
}

void TcpServerTransport::JoinFinishedReceiveThreads() {
    auto done = std::stable_partition(_receiveThreads.begin(), _receiveThreads.end(),
                                      [](const ReceiveThread& entry) { return !entry.finished->load(); });
    for (auto it = done; it != _receiveThreads.end(); ++it) {
        it->thread.join();
    }
    _receiveThreads.erase(done, _receiveThreads.end());
}

void TcpServerTransport::ReceiveLoop(uint32_t client, std::shared_ptr<ClientConnection> connection) {
    SetCurrentThreadName(FormatString("Tarvo Net Recv %u", client).c_str());
    // The connection's writer lives as long as its reader: senders only queue.
    std::thread sender([client, connection] { SendLoop(client, *connection); });
    SocketByteSource source(connection->fd);
    // The whole handshake must arrive in time, not each of its pieces: a peer dripping bytes
    // would otherwise hold its place (and the client limit) for ever.
    source.SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
    bool handshakeDone = false;
    try {
        handshakeDone = ReceiveConnection(
            source, _version,
            [&] {
                source.SetDeadline(_firstFrameTimeout.count() > 0
                                       ? std::optional(std::chrono::steady_clock::now() + _firstFrameTimeout)
                                       : std::nullopt);
                source.SetFrameTimeout(kFrameTimeout);
                connection->handshakeDone.store(true);
                _events->Call(client, ClientEvent::Connected);
            },
            [&](const uint8_t* data, size_t size) {
                _receive->Call(client, data, size);
                return true;
            });
    } catch (const std::exception& exception) {
        // A callback that throws ends its own connection, not the process.
        handshakeDone = connection->handshakeDone.load();
        TARVO_LOG_ERROR("tarvo::net: a server callback failed (%s); dropping connection %u", exception.what(), client);
    }
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t index = FindClientIndex(_clientIds, client);
        if (index >= 0) {
            _clientIds.erase(_clientIds.begin() + index);
            _connections.erase(_connections.begin() + index);
            listed = true;
        }
    }
    // Nothing more is read or written on this connection, even by a send that still holds it.
    {
        std::lock_guard<std::mutex> lock(connection->queueMutex);
        connection->closed = true;
    }
    connection->queueChanged.notify_all();
    ::shutdown(connection->fd, SHUT_RDWR);
    sender.join();
    if (listed && handshakeDone) {
        _events->Call(client, ClientEvent::Disconnected);
    }
}

void TcpServerTransport::Shutdown() {
    std::call_once(_shutdownOnce, [this] {
        _running = false;
        _wakePipe.Signal();
        if (_acceptThread.joinable()) {
            if (_acceptThread.get_id() == std::this_thread::get_id()) {
                FailSelfJoin("ServerSocket::Stop must not be called from the TCP accept thread.");
            }
            _acceptThread.join();
        }
        // Refused before any connection is touched.
        for (ReceiveThread& entry : _receiveThreads) {
            if (entry.thread.get_id() == std::this_thread::get_id()) {
                FailSelfJoin("ServerSocket::Stop must not be called from a TCP server callback.");
            }
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const std::shared_ptr<ClientConnection>& connection : _connections) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
        for (ReceiveThread& entry : _receiveThreads) {
            entry.thread.join();
        }
        _receiveThreads.clear();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _connections.clear();
            _clientIds.clear();
            _port = 0;
        }
        CloseSocket(_discoveryFd);
        _discoveryFd = -1;
        CloseSocket(_listenFd);
        _listenFd = -1;
    });
}

DynamicArray<uint32_t> TcpServerTransport::GetClients() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _clientIds;
}

void TcpServerTransport::SendLoop(uint32_t client, ClientConnection& connection) {
    SetCurrentThreadName(FormatString("Tarvo Net Send %u", client).c_str());
    std::unique_lock<std::mutex> lock(connection.queueMutex);
    for (;;) {
        connection.queueChanged.wait(lock, [&] { return connection.closed || !connection.queue.empty(); });
        if (connection.closed) {
            break;
        }
        // Written outside the lock, left in the queue until it is out, so that its bytes count.
        const std::shared_ptr<const std::vector<uint8_t>> frame = connection.queue.front();
        lock.unlock();
        const FrameWriteResult result = WriteFrame(connection.fd, frame->data(), frame->size(), kSendStallTimeout);
        lock.lock();
        connection.queue.pop_front();
        connection.queuedBytes -= frame->size();
        if (result != FrameWriteResult::Written) {
            // Part of a frame may be out: the stream cannot continue. The receive thread ends,
            // unlists the client and reports it.
            connection.closed = true;
            ::shutdown(connection.fd, SHUT_RDWR);
        }
    }
    connection.queue.clear();
    connection.queuedBytes = 0;
}

bool TcpServerTransport::Enqueue(ClientConnection& connection, std::shared_ptr<const std::vector<uint8_t>> frame,
                                 size_t limit) {
    {
        std::lock_guard<std::mutex> lock(connection.queueMutex);
        if (connection.closed ||
            (!connection.queue.empty() && connection.queuedBytes + frame->size() > limit)) {
            return false;
        }
        connection.queuedBytes += frame->size();
        connection.queue.push_back(std::move(frame));
    }
    connection.queueChanged.notify_one();
    return true;
}

bool TcpServerTransport::SendTo(uint32_t client, const void* data, size_t size) {
    if (size > kMaxFrameBytes) {
        LogOversizedSend(size);
        return false;
    }
    std::shared_ptr<ClientConnection> connection;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t index = FindClientIndex(_clientIds, client);
        if (index < 0) {
            return false;
        }
        connection = _connections[static_cast<size_t>(index)];
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return Enqueue(*connection, std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size), kSendQueueBytes);
}

void TcpServerTransport::Broadcast(const void* data, size_t size) {
    if (size > kMaxFrameBytes) {
        LogOversizedSend(size);
        return;
    }
    std::vector<std::shared_ptr<ClientConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        connections = _connections;
    }
    std::shared_ptr<const std::vector<uint8_t>> frame;
    for (const std::shared_ptr<ClientConnection>& connection : connections) {
        // Nothing reaches a peer before it has shown the protocol's handshake.
        if (connection->handshakeDone.load()) {
            if (!frame) {
                const auto* bytes = static_cast<const uint8_t*>(data);
                frame = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size);
            }
            (void)Enqueue(*connection, frame, kBroadcastQueueBytes);
        }
    }
}

size_t TcpServerTransport::GetQueuedBytes(uint32_t client) const {
    std::shared_ptr<ClientConnection> connection;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t index = FindClientIndex(_clientIds, client);
        if (index < 0) {
            return 0;
        }
        connection = _connections[static_cast<size_t>(index)];
    }
    std::lock_guard<std::mutex> lock(connection->queueMutex);
    return connection->queuedBytes;
}

bool TcpServerTransport::CloseClient(uint32_t client) {
    std::lock_guard<std::mutex> lock(_mutex);
    const int64_t index = FindClientIndex(_clientIds, client);
    if (index < 0) {
        return false;
    }
    ::shutdown(_connections[static_cast<size_t>(index)]->fd, SHUT_RDWR);
    return true;
}

uint16_t TcpServerTransport::GetPort() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _port;
}

void TcpServerTransport::SetLabel(std::string_view label) {
    std::lock_guard<std::mutex> lock(_mutex);
    _label = label;
}

} // namespace tarvo::net
