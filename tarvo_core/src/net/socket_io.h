#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarvo_core/net/wire_format.h"

// POSIX socket helpers of the TCP transports.

namespace tarvo::net {

// A connected pair of local stream sockets: a thread waiting in poll includes the read end, and
// Signal writes one byte to the write end to wake it. The byte is never read back, so the read end
// stays readable once signalled. Both descriptors are -1 when the pair could not be made.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool IsValid() const { return _readFd >= 0; }
    int GetReadFd() const { return _readFd; }
    void Signal();

private:
    int _readFd = -1;
    int _writeFd = -1;
};

// Reads a dotted IPv4 address ("127.0.0.1"); false for any other text, host names included.
bool ParseIPv4(std::string_view text, in_addr& address);

// Waits without time-out until one of entries is ready (a network thread's sockets and its wake
// pipe), retrying when a signal interrupts. False when poll fails or running has turned false.
bool WaitReady(pollfd* entries, nfds_t count, const std::atomic<bool>& running);

// Closes a descriptor, ignoring -1.
void CloseSocket(int fd);

// Reads a connected stream socket. With a deadline, reads after it fail (the descriptor is not
// changed: the deadline is kept with poll). With a frame time-out, a frame whose first byte has
// arrived must be complete within it (a deadline already set, such as the one for the first frame,
// stays); each frame read to its end clears the deadline.
class SocketByteSource final : public ByteSource {
public:
    explicit SocketByteSource(int fd) : _fd(fd) {}

    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { _deadline = deadline; }
    void SetFrameTimeout(std::optional<std::chrono::steady_clock::duration> timeout) { _frameTimeout = timeout; }
    bool ReadExactly(void* data, size_t size) override;
    void FrameBegun() override;
    void FrameEnded() override;

private:
    int _fd;
    std::optional<std::chrono::steady_clock::time_point> _deadline;
    std::optional<std::chrono::steady_clock::duration> _frameTimeout;
};

enum class FrameWriteResult {
    Written,
    // Over kMaxFrameBytes: nothing was sent.
    Oversized,
    // The connection failed or was closed.
    Failed,
    // The peer took no byte for the stall time-out; the frame may be partly sent.
    Stalled,
};

// Sends one frame (header and payload) on a connected stream socket, with MSG_NOSIGNAL. Writes
// block while the peer keeps taking bytes, but not for longer than stallTimeout without progress.
// Nothing is logged: callers log after releasing their locks.
FrameWriteResult WriteFrame(int fd, const void* data, size_t size, std::chrono::milliseconds stallTimeout);

} // namespace tarvo::net
