#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"
#include "net_fuzz_targets.h"
#include "tarvo_core/net/message_server.h"
#include "utils/log_capture.h"
#include "utils/scoped_thread.h"

namespace {

using namespace tarvo::testing;
using namespace tarvo_fuzz::net;
using tarvo::LogChannel;
using tarvo::net::ClientEvent;
using tarvo::net::MessageServer;

// The resident memory of this process.
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes waiting in the receive queue of the server's end of the loopback connection between
// the two ports, or -1 when the system lists no such connection.
long ServerReceiveQueue(uint16_t serverPort, uint16_t clientPort) {
    const std::string local = LoopbackTableAddress(serverPort);
    const std::string remote = LoopbackTableAddress(clientPort);
    for (const TcpTableEntry& entry : TcpTable()) {
        if (entry.local == local && entry.remote == remote) {
            return entry.receiveQueue;
        }
    }
    return -1;
}

// A well-behaved viewer that pings the server from its own thread until told to stop; it reads
// whatever else arrives (broadcasts) while it waits for each answer.
class Pinger {
public:
    Pinger(uint16_t port, uint64_t version) {
        _connected = _client.Connect(port) && _client.SendHandshake(version);
        _thread = std::thread([this] { Run(); });
    }
    ~Pinger() { Stop(); }

    void Stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    bool WaitAnswered(int count) {
        const int target = _answered.load() + count;
        return WaitUntil([&] { return _answered.load() >= target || _failed.load(); }) && !_failed.load();
    }
    // Every ping so far was answered in time.
    bool AllAnswered() const { return _connected && !_failed.load() && _answered.load() > 0; }

private:
    void Run() {
        for (uint64_t requestId = 1; _connected && !_stop.load(); ++requestId) {
            PingRequest ping;
            ping.requestId = requestId;
            if (!_client.SendMessage(ping) || !ReceiveAnswer(requestId)) {
                _failed = true;
                return;
            }
            _answered.fetch_add(1);
        }
    }
    bool ReceiveAnswer(uint64_t requestId) {
        const auto deadline = Clock::now() + kWaitTimeout;
        std::vector<uint8_t> payload;
        while (_client.ReceiveFrame(payload, deadline)) {
            tarvo::Error error;
            const MessagePtr message = DecodeTestMessage(payload.data(), payload.size(), error);
            if (message && message->GetTypeId() == RIdidiveTypeTraits<PingReply>::GetTypeInfo()._typeId) {
                return static_cast<const PingReply&>(*message).requestId == requestId;
            }
        }
        return false;
    }

    RawClient _client;
    bool _connected = false;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _failed{false};
    std::atomic<int> _answered{0};
    std::thread _thread;
};

class HostilePeerTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        RegisterTestMessages(server);
        server.Register<PingRequest>([this](unsigned int client, PingRequest&& request) {
            PingReply reply;
            reply.requestId = request.requestId;
            server.SendTo(client, reply);
        });
        server.SetVersion(server.CalcProtocolVersionHash());
        server.SetClientCallback(events.Callback());
        server.Start(0, 8, "hostile peers");
        ASSERT_NE(server.GetPort(), 0);
        pinger = std::make_unique<Pinger>(server.GetPort(), server.CalcProtocolVersionHash());
        ASSERT_TRUE(events.WaitFor({1, ClientEvent::Connected}));
        ASSERT_TRUE(pinger->WaitAnswered(3));
    }
    void TearDown() override {
        // No pinger when the server did not start (SetUp stopped early).
        if (pinger) {
            pinger->Stop();
            // The viewer was served throughout and never cut off.
            EXPECT_TRUE(pinger->AllAnswered());
            const std::vector<EventLog::Event> all = events.Events();
            EXPECT_EQ(std::count(all.begin(), all.end(), EventLog::Event{1, ClientEvent::Disconnected}), 0);
            pinger.reset();
        }
        server.Stop();
        LogCaptureTest::TearDown();
    }

    // A hostile peer past the handshake, as client 2.
    bool ConnectHostile(RawClient& hostile, int receiveBuffer = 0) {
        return hostile.Connect(server.GetPort(), receiveBuffer) &&
               hostile.SendHandshake(server.CalcProtocolVersionHash()) && events.WaitFor({2, ClientEvent::Connected});
    }

    MessageServer server;
    EventLog events;
    std::unique_ptr<Pinger> pinger;
};

TEST_F(HostilePeerTest, FrameOfRandomBytesClosesTheSenderWithAWarning) {
    RawClient hostile;
    ASSERT_TRUE(ConnectHostile(hostile));
    std::mt19937 random(147);
    std::vector<uint8_t> noise(1000);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random());
    }
    ASSERT_TRUE(hostile.SendFrame(noise));
    EXPECT_TRUE(hostile.WaitClosedByServer());
    EXPECT_TRUE(events.WaitFor({2, ClientEvent::Disconnected}));
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{
                  "[Server] Received an invalid network message. Ignoring. Error: Unknown message type"});
    EXPECT_TRUE(pinger->WaitAnswered(3));
}

TEST_F(HostilePeerTest, LargeAnnouncedFrameCostsOnlyTheBytesThatArrived) {
    RawClient hostile;
    ASSERT_TRUE(ConnectHostile(hostile));
    // Measured with the peer's receive thread already there (a sanitizer's per-thread state is not
    // what this test is about).
    const std::vector<uint8_t> part(256 << 10, 0x33);
    const size_t before = ResidentBytes();
    // Announce 64 MiB, send a quarter of one, then fall silent.
    ASSERT_TRUE(hostile.Send(tarvo::net::MakeFrameHeader(tarvo::net::kMaxFrameBytes).data(), 4));
    ASSERT_TRUE(hostile.Send(part));
    // Wait until the server has taken every byte sent.
    ASSERT_TRUE(WaitUntil([&] { return ServerReceiveQueue(server.GetPort(), hostile.GetLocalPort()) == 0; }));
    ASSERT_TRUE(pinger->WaitAnswered(3));
    const size_t grown = ResidentBytes() - std::min(ResidentBytes(), before);
    EXPECT_LT(grown, size_t(8) << 20) << "resident memory grew by " << grown << " bytes";
    hostile.Close();
    EXPECT_TRUE(events.WaitFor({2, ClientEvent::Disconnected}));
    EXPECT_TRUE(pinger->WaitAnswered(3));
}

// A peer that never reads is closed by the send stall limit (5 s) while the server broadcasts to
// it; the wait's ceiling (a minute) leaves a loaded machine its time, and a server without the
// limit never closes it.
TEST_F(HostilePeerTest, PeerThatNeverReadsIsClosedWhileTheServerBroadcasts) {
    RawClient hostile;
    ASSERT_TRUE(ConnectHostile(hostile, 4096));
    Report large;
    large.title.assign(1 << 20, 'b');
    std::atomic<bool> stop{false};
    bool closed = false;
    {
        tarvo::testing::ScopedThread broadcaster(
            [&] {
                while (!stop.load()) {
                    server.Broadcast(large);
                }
            },
            [&] { stop = true; });
        closed = events.WaitFor({2, ClientEvent::Disconnected});
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(pinger->WaitAnswered(3));
}

} // namespace
