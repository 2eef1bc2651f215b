/*
 * Runs two client patterns, a burst of pings and one ping at a time, over two interchangeable
 * transports. The Throughput and Latency templates need only a Pair type with Send and with
 * WaitFor, which takes the total number of answers since the pair was built. In both transports a
 * receiving thread raises an Arrivals counter while the benchmark's thread blocks on it.
 * Connections are set up before the timed loop and torn down by the destructors after it.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/net/message_server.h"
#include "tarvo_core/net/net.h"
#include "tarvo_core/net/wire_format.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_protocol.h"
#include "tarvo_physics/tarvo_debug_server.h"

// Pings through a started debug server beside a plain pair of loopback TCP sockets that echo the
// same payload bytes in the same 4-byte length frames. On both sides the client sends from the
// benchmark's thread and counts the answers on a receiving thread of its own; answers are counted,
// not decoded, on both sides.
//   Throughput: 1000 pings in flight, then waited for; items per second.
//   Latency: one ping at a time; the counter median_us is the median round trip of the run.
// Run interleaved and repeated:
//   build/release/bin/tarvo_physics_bench --benchmark_filter=Ping --benchmark_enable_random_interleaving=true
//   (continued) --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr int kInFlight = 1000;

// Counts arrivals; the benchmark's thread waits for a count.
class Arrivals {
public:
    // The count changes under the mutex, so a waiter cannot miss it between testing the predicate
    // and going to sleep. One notification is enough because a single thread waits on each object.
    void Add() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_count;
        }
        _condition.notify_one();
    }
    // The count is a running total and is never reset: if it has already been reached, the call
    // returns at once. The predicate also absorbs spurious wake-ups.
    void WaitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [&] { return _count >= count; });
    }
    uint64_t Count() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _count;
    }

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    uint64_t _count = 0;
};

std::vector<uint8_t> PingPayload() {
    tarvo::dbg::protocol::PingRequest ping;
    ping.requestId = 1;
    tarvo::DynamicArray<uint8_t> bytes;
    tarvo::net::SerializeMessage(ping, bytes);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Loops because recv may deliver fewer bytes than asked: a 4-byte length can arrive as 1 and then
// 3. An end of stream or an error gives false, and a size of 0 gives true without a call, as for
// an empty payload.
bool ReadAll(int fd, void* data, size_t size) {
    auto* at = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame (big-endian u32 length, payload) into payload.
bool ReadFrame(int fd, std::vector<uint8_t>& payload) {
    uint32_t length = 0;
    if (!ReadAll(fd, &length, 4)) {
        return false;
    }
    payload.resize(ntohl(length));
    return ReadAll(fd, payload.data(), payload.size());
}

// Turns off Nagle's algorithm, which can hold back a small frame until earlier data is
// acknowledged and would show up in the round trips.
void NoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The peer: an echo server thread and a client whose own thread counts the echoes.
class EchoPair {
public:
    EchoPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one at bind, and getsockname reads it back
        // into the same structure for connect.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::listen(listener, 1);
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        _client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(_client, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        // One thread can do both ends here: the kernel completes the connection through the listen
        // queue, so connect returns before accept is called.
        _server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        NoDelay(_client);
        NoDelay(_server);
        // The threads start only after both sockets are set, since they read _server and _client.
        _echo = std::thread([this] {
            std::vector<uint8_t> payload;
            std::vector<uint8_t> frame;
            while (ReadFrame(_server, payload)) {
                const uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
                frame.resize(4 + payload.size());
                std::memcpy(frame.data(), &length, 4);
                std::memcpy(frame.data() + 4, payload.data(), payload.size());
                if (!WriteAll(_server, frame.data(), frame.size())) {
                    return;
                }
            }
        });
        _reader = std::thread([this] {
            std::vector<uint8_t> payload;
            while (ReadFrame(_client, payload)) {
                _arrivals.Add();
            }
        });
    }
    // Shutting down the client ends the reader's recv and gives the echo thread an end of stream,
    // so both loops finish. The descriptors are closed only after the joins, when no thread uses
    // them.
    ~EchoPair() {
        ::shutdown(_client, SHUT_RDWR);
        _reader.join();
        _echo.join();
        ::close(_client);
        ::close(_server);
    }

    void Send(const std::vector<uint8_t>& payload) {
        const uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
        _frame.resize(4 + payload.size());
        std::memcpy(_frame.data(), &length, 4);
        std::memcpy(_frame.data() + 4, payload.data(), payload.size());
        WriteAll(_client, _frame.data(), _frame.size());
    }
    Arrivals& GetArrivals() { return _arrivals; }

private:
    int _client = -1;
    int _server = -1;
    std::vector<uint8_t> _frame;
    Arrivals _arrivals;
    std::thread _echo;
    std::thread _reader;
};

// The engine: a context's debug server started on 127.0.0.1 and a viewer's client socket.
class DebugServerPair {
public:
    DebugServerPair() : _context(tarvo::CreateContext(0)) {
        _context->GetDebugServer()->Start(0);
        // The version hash and the callback are set before Connect, so the welcome message is
        // already counted.
        _socket.SetVersion(_context->GetDebugServer()->GetMessageServer()->CalcProtocolVersionHash());
        _socket.SetReceiveCallback([this](const uint8_t*, size_t) { _arrivals.Add(); });
        _socket.Connect("127.0.0.1", _context->GetDebugServer()->GetPort());
        while (_context->GetDebugServer()->HasClient() == false) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The welcome message.
        _arrivals.WaitFor(1);
        // Later waits are relative to this count: with one welcome message, WaitFor(1000) waits
        // for 1001 arrivals.
        _base = _arrivals.Count();
    }
    // Disconnects in the body, while _arrivals still exists: members are destroyed in reverse
    // order, so _arrivals, which the callback uses, goes before _socket.
    ~DebugServerPair() {
        _socket.Disconnect();
        tarvo::DestroyContext(_context);
    }

    void Send(const std::vector<uint8_t>& payload) { _socket.Send(payload.data(), payload.size()); }
    void WaitFor(uint64_t replies) { _arrivals.WaitFor(_base + replies); }

private:
    tarvo::Context* _context;
    tarvo::net::ClientSocket _socket;
    Arrivals _arrivals;
    uint64_t _base = 0;
};

struct EchoAdapter {
    EchoPair pair;
    void Send(const std::vector<uint8_t>& payload) { pair.Send(payload); }
    void WaitFor(uint64_t replies) { pair.GetArrivals().WaitFor(replies); }
};

template <typename Pair> void Throughput(benchmark::State& state) {
    Pair pair;
    const std::vector<uint8_t> payload = PingPayload();
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; ++i) {
            pair.Send(payload);
        }
        // The total grows across iterations, as WaitFor expects: the third iteration waits for
        // 3000 answers.
        sent += kInFlight;
        pair.WaitFor(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}

template <typename Pair> void Latency(benchmark::State& state) {
    Pair pair;
    const std::vector<uint8_t> payload = PingPayload();
    std::vector<double> roundTrips;
    uint64_t sent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pair.Send(payload);
        pair.WaitFor(++sent);
        // The end time is taken before push_back runs, so a reallocation of the vector is not in
        // the recorded round trip.
        roundTrips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Puts only the middle position in order. With 5 values that is index 2; with 4 it is also
    // index 2, the upper of the two middle ones.
    std::nth_element(roundTrips.begin(), roundTrips.begin() + roundTrips.size() / 2, roundTrips.end());
    state.counters["median_us"] = roundTrips.empty() ? 0.0 : roundTrips[roundTrips.size() / 2];
}

void BM_PingThroughputDebugServer(benchmark::State& state) {
    Throughput<DebugServerPair>(state);
}
void BM_PingThroughputEchoPair(benchmark::State& state) {
    Throughput<EchoAdapter>(state);
}
void BM_PingLatencyDebugServer(benchmark::State& state) {
    Latency<DebugServerPair>(state);
}
void BM_PingLatencyEchoPair(benchmark::State& state) {
    Latency<EchoAdapter>(state);
}

// Real time, since the thread spends part of a run blocked on answers, which uses no CPU time.
BENCHMARK(BM_PingThroughputDebugServer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingThroughputEchoPair)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingLatencyDebugServer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingLatencyEchoPair)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
