/*
 * Watches client and server sockets from the outside, for tests whose events happen on other
 * threads. Callbacks append to logs under a mutex, and the test thread polls copies of those logs
 * until a condition holds or a deadline passes. A raw peer built on plain system calls sends
 * handshakes and frames byte by byte, while the /proc readers show which threads and TCP
 * connections exist. The logs hand out callbacks that point back at them, so a log has to outlive
 * the calls of the socket it is attached to.
 */
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarvo_core/net/message.h"
#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/net/net.h"
#include "tarvo_core/net/wire_format.h"
#include "utils/log_capture.h"

namespace tarvo::testing {

using Clock = std::chrono::steady_clock;
// Generous: the tests wait on conditions, and a slow or sanitized run must not fail them.
inline constexpr std::chrono::seconds kWaitTimeout{60};

// Checks the condition every millisecond; false when it still fails after the timeout.
template <typename Condition>
bool WaitUntil(const Condition& condition, std::chrono::milliseconds timeout = kWaitTimeout) {
    // Fixed once, so slow checks of the condition use up the timeout instead of extending it.
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        // The clock is read only after a failed check, so the condition is tried at least once
        // even with a timeout of zero.
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The names of this process's threads as the system shows them (15 characters at most).
inline std::set<std::string> ThreadNames() {
    std::set<std::string> names;
    // Linux keeps one directory per thread here. A thread that ends between the listing and the
    // read leaves name empty, so the set can hold an empty string.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(entry.path() / "comm");
        std::string name;
        std::getline(file, name);
        names.insert(name);
    }
    return names;
}

// The match is exact, so a longer thread name has to be passed cut to its first 15 characters,
// such as "Tarvo Net Clien".
inline bool HasThread(const std::string& name) {
    return ThreadNames().count(name) != 0;
}

inline const char* StatusName(net::SocketStatus status) {
    switch (status) {
    case net::SocketStatus::Disconnected:
        return "Disconnected";
    case net::SocketStatus::Connecting:
        return "Connecting";
    case net::SocketStatus::Connected:
        return "Connected";
    case net::SocketStatus::Failed:
        return "Failed";
    }
    // Reached only by a value outside the four enumerators; with no default label, a compiler can
    // warn here when a status is added.
    return "?";
}

// The statuses a client reported, in order, by name.
class StatusLog {
public:
    // The returned function keeps a pointer to this log, so the log must not move or go away while
    // a socket can still call it.
    net::StatusFn Callback() {
        return [this](net::SocketStatus status) {
            std::lock_guard<std::mutex> lock(_mutex);
            _statuses.push_back(StatusName(status));
        };
    }
    std::vector<std::string> Statuses() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _statuses;
    }
    // Waits until the latest status reported is status.
    bool WaitFor(net::SocketStatus status, std::chrono::milliseconds timeout = kWaitTimeout) const {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(_mutex);
                // Looks at the last entry alone, so a status that is replaced between two polls is
                // missed. If Connecting gives way to Connected within a millisecond, waiting for
                // Connecting can time out; check Statuses() for statuses passed on the way.
                return !_statuses.empty() && _statuses.back() == StatusName(status);
            },
            timeout);
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _statuses;
};

// A stream socket bound to 127.0.0.1:port (0: any), listening with backlog unless backlog is
// negative; -1 when the port is taken.
inline int ListenOn(uint16_t port, int backlog = 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A negative backlog skips listen: the port is then held, but connecting to it is refused. A
    // failure of either call closes the socket, so a caller that gets -1 has nothing to release.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One IPv4 TCP socket of this network namespace as /proc/net/tcp lists it: the addresses in the
// table's own form ("0100007F:1F90" for 127.0.0.1:8080), the state's number (1 established, 10
// listening, ...) and the bytes waiting to be read.
struct TcpTableEntry {
    std::string local;
    std::string remote;
    int state = 0;
    long receiveQueue = 0;
};

inline std::string LoopbackTableAddress(uint16_t port) {
    char text[32];
    std::snprintf(text, sizeof(text), "0100007F:%04X", port);
    return text;
}

inline std::vector<TcpTableEntry> TcpTable() {
    std::vector<TcpTableEntry> entries;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column headings.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, state, queues;
        TcpTableEntry entry;
        fields >> slot >> entry.local >> entry.remote >> state >> queues;
        // The state is in hexadecimal: "0A" becomes 10, a listening socket.
        entry.state = std::stoi(state, nullptr, 16);
        // The field is the send queue, a colon and the receive queue, both hexadecimal:
        // "00000000:0000001A" gives 26.
        entry.receiveQueue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        entries.push_back(entry);
    }
    return entries;
}

// Tells which port the system chose for a socket bound to port 0. If the call fails, the zeroed
// address makes the result 0.
inline uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Copies into a standard vector, which gtest can compare with a literal list and print.
inline std::vector<uint32_t> Ids(const DynamicArray<uint32_t>& clients) {
    return std::vector<uint32_t>(clients.begin(), clients.end());
}

// A failure to serialize is recorded without stopping the test, and whatever was written to bytes
// is still returned.
inline std::vector<uint8_t> Encode(const net::Message& message) {
    DynamicArray<uint8_t> bytes;
    EXPECT_TRUE(net::SerializeMessage(message, bytes));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Puts the length header before the payload, the layout ReceiveFrame takes apart. An empty payload
// gives the header alone.
inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
    const auto header = net::MakeFrameHeader(static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The client events a server reported, in order.
class EventLog {
public:
    struct Event {
        uint32_t client;
        net::ClientEvent event;
        // Lets std::find and EXPECT_EQ compare client and event together.
        bool operator==(const Event&) const = default;
    };

    net::ClientEventFn Callback() {
        return [this](uint32_t client, net::ClientEvent event) {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back({client, event});
        };
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.clear();
    }
    size_t Count(net::ClientEvent event) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<size_t>(
            std::count_if(_events.begin(), _events.end(), [&](const Event& entry) { return entry.event == event; }));
    }
    // Searches the whole log, unlike StatusLog::WaitFor, so later events do not hide the one
    // awaited. An event from before the wait counts too, until Clear removes it.
    bool WaitFor(const Event& event) const {
        return WaitUntil([&] {
            const std::vector<Event> events = Events();
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }

private:
    mutable std::mutex _mutex;
    std::vector<Event> _events;
};

struct ReceivedPayload {
    uint32_t client;
    std::vector<uint8_t> bytes;
    bool operator==(const ReceivedPayload&) const = default;
};

// Records what a server socket reports: its client events and the payloads it receives, in order.
class ServerRecorder {
public:
    // Call before the server starts, so that its first reports are not lost. The bytes are copied
    // inside the callback, so the record does not depend on the server's buffer afterwards.
    void Attach(net::ServerSocket& server) {
        server.SetClientCallback(events.Callback());
        server.SetReceiveCallback([this](uint32_t client, const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> lock(_mutex);
            _received.push_back({client, std::vector<uint8_t>(data, data + size)});
        });
    }
    std::vector<ReceivedPayload> Received() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }
    // Counts everything since the last Clear, not since this call.
    bool WaitReceived(size_t count) const {
        return WaitUntil([&] { return Received().size() >= count; });
    }
    // An empty text waits for an empty payload, which is recorded like any other.
    bool WaitReceived(uint32_t client, const std::string& text) const {
        const ReceivedPayload expected{client, std::vector<uint8_t>(text.begin(), text.end())};
        return WaitUntil([&] {
            const std::vector<ReceivedPayload> received = Received();
            return std::find(received.begin(), received.end(), expected) != received.end();
        });
    }
    // The two logs are emptied under separate locks, one after the other, so a report arriving in
    // between could survive in one of them. ClientSocketTest::Reset therefore stops the server
    // before it calls this.
    void Clear() {
        events.Clear();
        std::lock_guard<std::mutex> lock(_mutex);
        _received.clear();
    }

    EventLog events;

private:
    mutable std::mutex _mutex;
    std::vector<ReceivedPayload> _received;
};

// A test around one server socket of a protocol version, whose reports the recorder keeps; the
// server stops when the test ends.
class RecordedServerTest : public LogCaptureTest {
protected:
    explicit RecordedServerTest(uint64_t version) : _version(version) {}
    // The version and the callbacks are set here and the server is not started, so each test
    // chooses its own port and client limit.
    void SetUp() override {
        LogCaptureTest::SetUp();
        server.SetVersion(_version);
        recorder.Attach(server);
    }
    void TearDown() override {
        // Comes before the base class's teardown and before any member is destroyed. The recorder
        // is destroyed ahead of the server, as members go in reverse order, so the server must be
        // done reporting by then.
        server.Stop();
        LogCaptureTest::TearDown();
    }

    net::ServerSocket server;
    ServerRecorder recorder;
    // Bound to a part of recorder, so it has to stay declared after it.
    EventLog& events = recorder.events;

private:
    const uint64_t _version;
};

// Has to stay in the namespace of Event, where gtest finds it by argument lookup; otherwise a
// failed comparison would print raw bytes.
inline std::ostream& operator<<(std::ostream& out, const EventLog::Event& event) {
    return out << "{" << event.client << ", "
               << (event.event == net::ClientEvent::Connected ? "Connected" : "Disconnected") << "}";
}

// A debug-net peer written directly on a socket, so tests can send what a well-behaved client
// never would. Every wait has a deadline.
class RawClient {
public:
    RawClient() = default;
    ~RawClient() { Close(); }
    // A copy would hold the same descriptor and close it a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects to 127.0.0.1:port; receiveBuffer > 0 sets SO_RCVBUF first.
    bool Connect(uint16_t port, int receiveBuffer = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0) {
            return false;
        }
        // The buffer size has to be set before connecting, because TCP settles its window scaling
        // during the connection's setup.
        if (receiveBuffer > 0) {
            (void)::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        // Sends small writes at once instead of holding them back to be merged.
        const int on = 1;
        (void)::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    bool Send(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (size > 0) {
            // With MSG_NOSIGNAL, writing to a connection the server has closed returns an error;
            // without it SIGPIPE would end the test process.
            const ssize_t sent = ::send(_fd, bytes, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            // send may take only part of the data, so the loop goes on with the rest.
            bytes += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    bool SendHandshake(uint64_t version) {
        const net::HandshakeBytes handshake = net::MakeHandshake(version);
        return Send(handshake.data(), handshake.size());
    }
    bool SendFrame(const std::vector<uint8_t>& payload) { return Send(Frame(payload)); }
    bool SendMessage(const net::Message& message) { return SendFrame(Encode(message)); }

    // Reads exactly size bytes before the deadline.
    bool Receive(void* data, size_t size, Clock::time_point deadline) {
        auto* bytes = static_cast<uint8_t*>(data);
        while (size > 0) {
            if (!WaitReadable(deadline)) {
                return false;
            }
            const ssize_t count = ::recv(_fd, bytes, size, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // 0 means the peer closed before size bytes came, a negative count that the read
            // failed. The bytes read so far stay in data.
            if (count <= 0) {
                return false;
            }
            bytes += count;
            size -= static_cast<size_t>(count);
        }
        return true;
    }
    // Reads one frame's payload before the deadline.
    bool ReceiveFrame(std::vector<uint8_t>& payload, Clock::time_point deadline) {
        uint8_t header[4];
        if (!Receive(header, sizeof(header), deadline)) {
            return false;
        }
        // The length comes most significant byte first: 00 00 01 02 is 258.
        const uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                                uint32_t(header[3]);
        payload.resize(length);
        // Header and payload share one deadline, so a late header leaves less time for the
        // payload.
        return Receive(payload.data(), length, deadline);
    }
    bool ReceiveFrame(std::vector<uint8_t>& payload) { return ReceiveFrame(payload, Clock::now() + kWaitTimeout); }

    // Whether the server closed the connection before the deadline (data still arriving is read
    // and dropped).
    bool WaitClosedByServer(Clock::time_point deadline) {
        uint8_t buffer[4096];
        for (;;) {
            if (!WaitReadable(deadline)) {
                return false;
            }
            const ssize_t count = ::recv(_fd, buffer, sizeof(buffer), 0);
            // An error such as a connection reset counts as closed, too; an interrupted or empty
            // read only leads to another wait.
            if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
                return true;
            }
        }
    }
    bool WaitClosedByServer() { return WaitClosedByServer(Clock::now() + kWaitTimeout); }

    // May be called repeatedly: the descriptor is set to -1 after the first close, so the
    // destructor does not close it again.
    void Close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    int GetFd() const { return _fd; }
    // The local port of the connection.
    uint16_t GetLocalPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    bool WaitReadable(Clock::time_point deadline) {
        for (;;) {
            // Worked out anew in each round, so a signal that interrupts poll does not lengthen
            // the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) {
                return false;
            }
            pollfd entry{_fd, POLLIN, 0};
            // The cast drops fractions of a millisecond, and the added one makes up for it: with
            // 0.4 ms left, left is 0 and poll waits 1 ms instead of returning at once.
            const int ready = ::poll(&entry, 1, static_cast<int>(left) + 1);
            // poll also reports errors and hang-ups, which were not asked for; the recv that
            // follows then returns them.
            if (ready > 0) {
                return true;
            }
            if (ready == 0 || errno != EINTR) {
                return false;
            }
        }
    }

    int _fd = -1;
};

} // namespace tarvo::testing
