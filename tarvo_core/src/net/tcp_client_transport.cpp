/*
 * Runs one client connection from first attempt to close on two threads. The client thread retries
 * until a socket is connected and the handshake is sent, then starts the send thread and reads
 * frames into the receive callback. Send only copies payloads into a queue, which the send thread
 * empties. The running flag, the shared status and the stop flag end both loops, while the wake
 * pipe and a socket shutdown interrupt blocking calls. Once made, a connection is not retried
 * after it ends.
 */
#include "tcp_client_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "tarvo_core/net/wire_format.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::net {

namespace {

// The transport whose client thread this is, on that thread; null elsewhere.
thread_local const TcpClientTransport* tls_clientThreadOf = nullptr;

// Retrying a local port where nothing listens can meet the one case in which the system picks
// that very port as the connection's own: the socket then connects to itself and would read its
// own handshake as a frame. Such an attempt counts as failed.
bool IsConnectedToItself(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
           local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

} // namespace

TcpClientTransport::TcpClientTransport(std::shared_ptr<ClientReceiveHolder> receive,
                                       std::shared_ptr<StatusHolder> status, uint64_t version, std::string host,
                                       uint16_t port)
    : _receive(std::move(receive)), _status(std::move(status)), _version(version), _host(std::move(host)),
      _port(port) {}

TcpClientTransport::~TcpClientTransport() {
    // Destroying a std::thread that is still joinable would terminate the process, so the threads
    // must be joined first.
    Shutdown();
}

bool TcpClientTransport::Start() {
    if (!_wakePipe.IsValid()) {
        return false;
    }
    // Set before the thread exists; otherwise RunClient could read false and leave without trying
    // to connect.
    _running = true;
    _clientThread = std::thread([this] { RunClient(); });
    return true;
}

void TcpClientTransport::RunClient() {
    SetCurrentThreadName("Tarvo Net Client");
    tls_clientThreadOf = this;
    _status->SetStatus(SocketStatus::Connecting);
    in_addr address{};
    if (!ParseIPv4(_host, address)) {
        TARVO_LOG_ERROR("tarvo::net: invalid IPv4 address '%s'; not retrying", _host.c_str());
        DropQueued();
        // Cleared before Failed is reported, so a status callback that calls Send already gets
        // false.
        _running = false;
        _status->SetStatus(SocketStatus::Failed);
        return;
    }
    int fd = -1;
    while (_running.load() && (fd = ConnectOnce(address)) < 0) {
        WaitBeforeRetry();
    }
    if (fd < 0) {
        // Disconnected before a connection was made.
        return;
    }
    {
        // From here Shutdown can reach the descriptor, which it needs to interrupt a blocking
        // recv.
        std::lock_guard<std::mutex> lock(_socketMutex);
        _socket = fd;
    }
    // The server sends nothing back for the handshake: the connection counts from here.
    std::thread sender;
    try {
        _status->SetStatus(SocketStatus::Connected);
        // Started only after the status is Connected, because RunSender leaves its loop at any
        // other status.
        sender = std::thread([this, fd] { RunSender(fd); });
        ReceiveFrames(fd);
    } catch (const std::exception& exception) {
        // A callback that throws ends its own connection, not the process.
        TARVO_LOG_ERROR("tarvo::net: a client callback failed (%s); dropping the connection", exception.what());
    }
    // Reached however the connection ends, a requested disconnect included;
    // ClientSocket::Disconnect sets its own status after joining this thread. It must precede the
    // stop flag, since RunSender checks the status once it is woken.
    _status->SetStatus(SocketStatus::Failed);
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        // Changed under the queue mutex, so the send thread cannot miss it between testing its
        // condition and going to sleep.
        _stop = true;
    }
    _queueChanged.notify_all();
    {
        // Done before the join: the send thread may be waiting for room in the socket, and the
        // shutdown wakes it and makes its next send fail.
        std::lock_guard<std::mutex> lock(_socketMutex);
        ::shutdown(_socket, SHUT_RDWR);
    }
    if (sender.joinable()) {
        sender.join();
    }
    {
        // Closed only after the send thread has ended, as the system may reuse the descriptor
        // number at once. Resetting it under the same lock keeps Shutdown from touching a closed
        // descriptor.
        std::lock_guard<std::mutex> lock(_socketMutex);
        CloseSocket(_socket);
        _socket = -1;
    }
    // A connection once made is not made again.
    if (_running.load()) {
        // Only for a connection that ended by itself; otherwise Shutdown empties the queue after
        // its join.
        DropQueued();
        _running = false;
    }
}

int TcpClientTransport::ConnectOnce(const in_addr& address) {
    // Non-blocking, so that connect returns at once and the wait for its result can be cut short
    // by the wake pipe.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const auto fail = [fd] {
        CloseSocket(fd);
        return -1;
    };
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = address;
    target.sin_port = htons(_port);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // EALREADY arises when connect is repeated after a signal while the first call is still in
        // progress, so it is waited for like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EALREADY) {
            return fail();
        }
        pollfd entries[2] = {{fd, POLLOUT, 0}, {_wakePipe.GetReadFd(), POLLIN, 0}};
        int error = 0;
        socklen_t errorLength = sizeof(error);
        // A refused connection can also report the socket as writable; only SO_ERROR tells whether
        // the connect succeeded. The wake pipe is tested first, so a stop abandons the attempt
        // even if it has just succeeded.
        if (!WaitReady(entries, 2, _running) || entries[1].revents != 0 || (entries[0].revents & POLLOUT) == 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) {
            return fail();
        }
    }
    if (IsConnectedToItself(fd)) {
        return fail();
    }
    // Back to blocking mode, because the receive side relies on recv waiting for data. SendAll
    // asks for non-blocking behaviour on each call instead.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail();
    }
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const HandshakeBytes handshake = MakeHandshake(_version);
    if (!SendAll(fd, handshake.data(), handshake.size())) {
        return fail();
    }
    return fd;
}

void TcpClientTransport::WaitBeforeRetry() {
    if (!_running.load()) {
        return;
    }
    // The wake byte is never read, so a signal sent before this poll begins still ends the wait at
    // once.
    pollfd wake{_wakePipe.GetReadFd(), POLLIN, 0};
    (void)::poll(&wake, 1, static_cast<int>(kRetryInterval.count()));
}

void TcpClientTransport::ReceiveFrames(int fd) {
    SocketByteSource source(fd);
    // The qualifier is needed: inside this method the plain name would find the member itself.
    // Returning false from the lambda stops the reading.
    net::ReceiveFrames(source, [this](const uint8_t* data, size_t size) {
        if (!_running.load() || _status->GetStatus() != SocketStatus::Connected) {
            return false;
        }
        // Runs on the client thread with none of this class's mutexes held, so the callback may
        // call Send. Disconnecting from it is refused in Shutdown.
        _receive->Call(data, size);
        return true;
    });
}

void TcpClientTransport::RunSender(int fd) {
    SetCurrentThreadName("Tarvo Net Send");
    while (_running.load() && _status->GetStatus() == SocketStatus::Connected) {
        DynamicArray<uint8_t> payload;
        {
            std::unique_lock<std::mutex> lock(_queueMutex);
            _queueChanged.wait(lock, [this] { return !_queue.empty() || _stop; });
            // Empty here means that _stop is set. Both places that set it have already cleared
            // _running or left Connected, so the loop condition ends the loop instead of spinning.
            if (_queue.empty()) {
                continue;
            }
            // Taken out of the queue so that the write runs without the mutex, and Send never
            // waits for the network.
            payload = std::move(_queue.front());
            _queue.pop_front();
        }
        if (payload.size() > kMaxFrameBytes) {
            TARVO_LOG_ONCE(LogChannel::Error, "tarvo::net: refusing to send oversized message (%zu bytes > %u byte cap)",
                           payload.size(), kMaxFrameBytes);
            // Ends only the sending side; the connection stays open and frames are still received.
            break;
        }
        const std::array<uint8_t, kFrameHeaderBytes> header = MakeFrameHeader(static_cast<uint32_t>(payload.size()));
        // For an empty payload the second call returns true without sending anything while the
        // client is running.
        if (!SendAll(fd, header.data(), header.size()) || !SendAll(fd, payload.data(), payload.size())) {
            break;
        }
    }
    // Nothing more goes out on this connection: what is queued, and queued later, is dropped.
    std::lock_guard<std::mutex> lock(_queueMutex);
    // Set under the same lock as the clearing: a concurrent Send either queues before it and is
    // cleared, or sees the flag and queues nothing.
    _senderEnded = true;
    _queue.clear();
}

bool TcpClientTransport::SendAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (!_running.load()) {
            return false;
        }
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        if (sent == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // Waits for as long as the peer is slow, with no stall time-out; only a wake-up, a socket
        // error or free buffer space ends it.
        pollfd entries[2] = {{fd, POLLOUT, 0}, {_wakePipe.GetReadFd(), POLLIN, 0}};
        if (!WaitReady(entries, 2, _running) || entries[1].revents != 0) {
            return false;
        }
    }
    return true;
}

void TcpClientTransport::DropQueued() {
    std::lock_guard<std::mutex> lock(_queueMutex);
    _queue.clear();
}

void TcpClientTransport::Shutdown() {
    // Refused before anything is touched: the client thread would wait for itself.
    if (tls_clientThreadOf == this) {
        FailSelfJoin("ClientSocket::Disconnect must not be called from a TCP client callback.");
    }
    // Disconnect and the destructor both come here. The second call does nothing, and a concurrent
    // one waits until the first has finished.
    std::call_once(_shutdownOnce, [this] {
        // Cleared before the wake signal, because woken threads test this flag to decide whether
        // to stop.
        _running = false;
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            _stop = true;
        }
        _queueChanged.notify_all();
        _wakePipe.Signal();
        {
            // A client thread blocked in recv does not watch the wake pipe, so the socket itself
            // must be shut down to release it before the join.
            std::lock_guard<std::mutex> lock(_socketMutex);
            if (_socket >= 0) {
                ::shutdown(_socket, SHUT_RDWR);
            }
        }
        if (_clientThread.joinable()) {
            _clientThread.join();
        }
        // Payloads queued before any connection was made are still here when no send thread ever
        // ran.
        DropQueued();
    });
}

bool TcpClientTransport::Send(const void* data, size_t size) {
    // Sending while still connecting is allowed: the payload waits in the queue for the send
    // thread.
    if (!_running.load() || _status->GetStatus() == SocketStatus::Failed) {
        return false;
    }
    DynamicArray<uint8_t> payload;
    payload.ResizeUninitialized(size);
    // With size 0 the data pointer may be null, which memcpy does not allow.
    if (size > 0) {
        std::memcpy(payload.data(), data, size);
    }
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (_senderEnded) {
            return true;
        }
        _queue.push_back(std::move(payload));
    }
    // Only the send thread waits on this. Before it starts the notification goes nowhere, but its
    // wait tests the queue first and finds the payload.
    _queueChanged.notify_one();
    return true;
}

void TcpClientTransport::GetAddress(std::string& host, uint16_t& port) const {
    // Needs no lock, as host and port are constant for the life of the transport.
    host = _host;
    port = _port;
}

} // namespace tarvo::net
