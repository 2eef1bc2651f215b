/*
 * Wraps the POSIX calls the TCP transports share, so that blocking work can be bounded in time or
 * interrupted. A thread sleeps in WaitReady on its sockets plus a WakePipe; whoever stops it must
 * clear the running flag before signalling. SocketByteSource reads exact byte counts under an
 * optional deadline, and WriteFrame sends a header and payload under a stall limit; both wait
 * through WaitFor, which measures against a steady clock.
 */
#include "socket_io.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll, rounded up so a wait never ends early; 0 once passed.
int RemainingMilliseconds(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // With 0.3 ms left this gives 1. Rounding down would give 0, and poll would report a time-out
    // before the deadline.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap of 1,000,000 ms keeps the value within the range of int.
    return milliseconds > 1000000 ? 1000000 : static_cast<int>(milliseconds);
}

// Waits until fd reports one of events or deadline passes; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, RemainingMilliseconds(deadline));
        // An error or hang-up also counts as ready; the recv or sendmsg that follows then reports
        // it.
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        // After a signal the loop works out the remaining time anew, so interruptions do not
        // lengthen the wait.
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

WakePipe::WakePipe() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        _readFd = fds[0];
        _writeFd = fds[1];
    }
}

WakePipe::~WakePipe() {
    CloseSocket(_readFd);
    CloseSocket(_writeFd);
}

void WakePipe::Signal() {
    if (_writeFd < 0) {
        return;
    }
    const uint8_t byte = 0;
    // A full buffer ends the loop as well: unread bytes already keep the read end readable, so the
    // wake-up is not lost.
    while (::send(_writeFd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

bool ParseIPv4(std::string_view text, in_addr& address) {
    // The system reads up to the first zero byte; text with one inside is no address.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    // A string_view need not end in a zero byte, which inet_pton requires.
    const std::string terminated(text);
    return ::inet_pton(AF_INET, terminated.c_str(), &address) == 1;
}

bool WaitReady(pollfd* entries, nfds_t count, const std::atomic<bool>& running) {
    for (;;) {
        const int ready = ::poll(entries, count, -1);
        // Checked before the result of poll, so a stop wins even when a socket became ready at the
        // same moment.
        if (!running.load()) {
            return false;
        }
        if (ready >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void CloseSocket(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool SocketByteSource::ReadExactly(void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while (received < size) {
        // The deadline covers the whole read, not each recv. Without one, recv itself blocks until
        // data arrives or the connection ends.
        if (_deadline && !WaitFor(_fd, POLLIN, *_deadline)) {
            return false;
        }
        const ssize_t count = ::recv(_fd, bytes + received, size - received, 0);
        if (count > 0) {
            received += static_cast<size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            // The peer closed or the read failed. Bytes already stored stay in the buffer, but the
            // caller must not use them.
            return false;
        }
    }
    return true;
}

void SocketByteSource::FrameBegun() {
    if (_frameTimeout && !_deadline) {
        _deadline = Clock::now() + *_frameTimeout;
    }
}

void SocketByteSource::FrameEnded() {
    if (_frameTimeout) {
        _deadline.reset();
    }
}

FrameWriteResult WriteFrame(int fd, const void* data, size_t size, std::chrono::milliseconds stallTimeout) {
    // Must come before the cast to 32 bits below, which could otherwise cut the size short.
    if (size > kMaxFrameBytes) {
        return FrameWriteResult::Oversized;
    }
    const std::array<uint8_t, kFrameHeaderBytes> header = MakeFrameHeader(static_cast<uint32_t>(size));
    iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()}, {const_cast<void*>(data), size}};
    int first = 0;
    // An empty payload is sent as a header alone.
    const int count = size > 0 ? 2 : 1;
    Clock::time_point deadline = Clock::now() + stallTimeout;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        // Never blocks here, even on a blocking socket; waiting is left to WaitFor, which knows
        // the deadline.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return FrameWriteResult::Failed;
            }
            if (!WaitFor(fd, POLLOUT, deadline)) {
                return FrameWriteResult::Stalled;
            }
            continue;
        }
        if (sent == 0) {
            return FrameWriteResult::Failed;
        }
        // Any progress restarts the time-out, so a slow but steady peer may take longer than
        // stallTimeout for one frame.
        deadline = Clock::now() + stallTimeout;
        size_t left = static_cast<size_t>(sent);
        // Skips the parts that went out whole, then trims the one cut short. If 6 bytes of a
        // 10-byte payload part were sent, left is 6, the base moves on by 6 and 4 bytes remain.
        while (first < count && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return FrameWriteResult::Written;
}

} // namespace tarvo::net
