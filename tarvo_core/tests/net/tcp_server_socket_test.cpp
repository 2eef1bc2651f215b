/*
 * Runs a live TCP server and talks to it through raw client connections, so that binding,
 * handshakes, frames and closing are observed from the peer's side. A client connects and sends a
 * handshake carrying kVersion; the server then raises Connected with the client's id. Frames from
 * the client end up in the recorder, while SendTo and Broadcast carry data the other way. The
 * server reacts asynchronously, so the tests wait for events, payloads or polled conditions before
 * they check results. Ids count accepted connections from 1, which lets a test state in advance
 * the id it expects.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"
#include "tarvo_core/net/net.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo::testing;
using tarvo::LogChannel;
using tarvo::net::ClientEvent;
using tarvo::net::ServerSocket;

// The protocol version shared by the server and the matching clients. Its value is arbitrary to
// these tests; kVersion + 1 serves as the mismatch.
constexpr uint64_t kVersion = 0x5eed0001cafe0002ull;

// Sixteen consecutive ports held by listening sockets of this test; the first is returned.
uint16_t HoldSixteenPorts(std::vector<int>& held) {
    // Sixteen neighbouring ports may be partly in use, so a run that hits a taken port is dropped
    // whole and a new base is tried, at most 100 times. On success the caller owns the sixteen
    // descriptors and must close them; on failure the result is 0 and held is empty.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int first = ListenOn(0);
        const uint16_t base = LocalPort(first);
        held = {first};
        // The limit on base keeps base + i inside 16 bits: the highest base accepted is 65519,
        // whose last port is 65534. With a higher base the loop does not run, held keeps one entry
        // and the attempt counts as failed.
        for (int i = 1; i < 16 && base <= 65535 - 16; ++i) {
            const int fd = ListenOn(static_cast<uint16_t>(base + i));
            if (fd < 0) {
                break;
            }
            held.push_back(fd);
        }
        if (held.size() == 16) {
            return base;
        }
        for (int fd : held) {
            ::close(fd);
        }
    }
    held.clear();
    return 0;
}

// The local address of this process's listening TCP socket on port, read from the system.
std::string ListeningAddress(uint16_t port) {
    // Looks through the process's own descriptors, since the server does not hand out its socket.
    // The entries are named by descriptor number, and those that are not sockets drop out because
    // getsockopt fails on them.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t optionLength = sizeof(listening);
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 && listening == 1 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
            return text;
        }
    }
    // A text that is no address, so a failed search shows up plainly in the caller's comparison.
    return "(none)";
}

// Passes kVersion to the base fixture so that the server expects what ConnectClient sends.
// GoogleTest builds a new fixture object for each test, and the tests count ids from 1 again.
class TcpServerSocketTest : public RecordedServerTest {
protected:
    TcpServerSocketTest() : RecordedServerTest(kVersion) {}

    std::vector<ReceivedPayload> Received() { return recorder.Received(); }
    bool WaitReceived(size_t count) { return recorder.WaitReceived(count); }
    // Connects and shows the handshake; true once the server reported the client connected.
    bool ConnectClient(RawClient& client, uint32_t expectedId) {
        // A successful send says nothing about acceptance; only the Connected event does. The
        // expected id must allow for connections that were refused earlier, because those use up
        // ids too.
        return client.Connect(server.GetPort()) && client.SendHandshake(kVersion) &&
               events.WaitFor({expectedId, ClientEvent::Connected});
    }
};

TEST_F(TcpServerSocketTest, BindsTheNextFreeOfSixteenPortsAndGivesUpWhenAllAreTaken) {
    std::vector<int> held;
    const uint16_t base = HoldSixteenPorts(held);
    ASSERT_NE(base, 0) << "no sixteen consecutive free ports";

    ::close(held[1]);
    // base itself is still held and base + 1 has just been released, so the server has to fail
    // once and move on by one port.
    server.Start(base, 1, "bind test");
    EXPECT_EQ(server.GetPort(), base + 1);
    server.Stop();
    EXPECT_EQ(server.GetPort(), 0);

    // Taking base + 1 again works only if Stop has released it. With all sixteen ports held, the
    // next Start must leave the port at 0 and log the failure.
    held[1] = ListenOn(static_cast<uint16_t>(base + 1));
    ASSERT_GE(held[1], 0);
    server.Start(base, 1, "bind test");
    EXPECT_EQ(server.GetPort(), 0);
    EXPECT_EQ(Texts(LogChannel::Info),
              std::vector<std::string>{"tarvo::net: failed to bind server socket after 16 attempts; not hosting"});
    for (int fd : held) {
        ::close(fd);
    }
}

TEST_F(TcpServerSocketTest, ListensOnLoopbackUnlessAWiderAddressIsSet) {
    // A host name, an octet above 255 and an empty text are all refused. The first case below sets
    // no address, so it also shows that these calls left the default in place.
    EXPECT_FALSE(server.SetBindAddress("localhost"));
    EXPECT_FALSE(server.SetBindAddress("127.0.0.256"));
    EXPECT_FALSE(server.SetBindAddress(""));
    struct Case {
        const char* setAddress;
        const char* listening;
    };
    // The default case has to come first: the same server is reused, and an address set by an
    // earlier case would otherwise still apply. The last case checks that a wide address can be
    // narrowed again after Stop.
    for (const Case& c : {Case{nullptr, "127.0.0.1"}, Case{"0.0.0.0", "0.0.0.0"}, Case{"127.0.0.1", "127.0.0.1"}}) {
        SCOPED_TRACE(c.setAddress != nullptr ? c.setAddress : "default");
        if (c.setAddress != nullptr) {
            ASSERT_TRUE(server.SetBindAddress(c.setAddress));
        }
        // Port 0 lets the system choose a free port, which GetPort then reports; fixed numbers
        // could collide with other processes.
        server.Start(0, 4, "address test");
        ASSERT_NE(server.GetPort(), 0);
        EXPECT_EQ(ListeningAddress(server.GetPort()), c.listening);
        RawClient client;
        EXPECT_TRUE(client.Connect(server.GetPort()));
        server.Stop();
    }
}

TEST_F(TcpServerSocketTest, SetUpCallsWhileStartedAreRefused) {
    // Recording has to begin before the refused calls. The reference is to the live list, so the
    // reports made further down appear in it.
    std::vector<RecordedAssertion>& reports = RecordAssertions();
    server.Start(0, 1, "");
    ASSERT_NE(server.GetPort(), 0);
    server.SetVersion(1);
    server.SetDiscoveryPort(7330);
    server.SetBindAddress("0.0.0.0");
    // Stops the test here if a report is missing, since the lines below index the list. The
    // reports stand in call order, and the text for SetVersion, unlike the other two, does not
    // offer a call after Stop.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "ServerSocket::SetVersion must be called before Start / StartInProc");
    EXPECT_EQ(reports[1].message,
              "ServerSocket::SetDiscoveryPort must be called before Start / StartInProc or after Stop");
    EXPECT_EQ(reports[2].message,
              "ServerSocket::SetBindAddress must be called before Start / StartInProc or after Stop");
}

TEST_F(TcpServerSocketTest, ClientOverTheLimitIsClosedAtOnceAndConsumesItsId) {
    server.Start(0, 1, "limit test");
    RawClient first;
    ASSERT_TRUE(ConnectClient(first, 1));
    const std::set<std::string> names = ThreadNames();
    // Linux keeps 15 characters of a thread name, so these are cut-off names; the space at the end
    // of the second is its fifteenth character and must stay.
    EXPECT_TRUE(names.count("Tarvo Net Accep"));
    EXPECT_TRUE(names.count("Tarvo Net Recv "));

    RawClient second;
    ASSERT_TRUE(second.Connect(server.GetPort()));
    EXPECT_TRUE(second.WaitClosedByServer());
    // The second connection used id 2 although it was turned away, and must not remain in the
    // list.
    EXPECT_EQ(Ids(server.GetClients()), std::vector<uint32_t>{1});

    // The first client is not disturbed.
    ASSERT_TRUE(first.SendFrame({1, 2, 3}));
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(Received()[0].client, 1u);
    ASSERT_TRUE(server.SendTo(1, "abc", 3));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(first.ReceiveFrame(reply));
    EXPECT_EQ(reply, (std::vector<uint8_t>{'a', 'b', 'c'}));

    first.Close();
    // The limit is one client, so the third may connect only after the first is reported gone;
    // without this wait it could be turned away like the second.
    ASSERT_TRUE(events.WaitFor({1, ClientEvent::Disconnected}));
    EXPECT_FALSE(server.SendTo(1, "abc", 3));
    RawClient third;
    ASSERT_TRUE(ConnectClient(third, 3));
    const std::vector<EventLog::Event> expected = {
        {1, ClientEvent::Connected}, {1, ClientEvent::Disconnected}, {3, ClientEvent::Connected}};
    // The exact list shows that the refused connection raised neither Connected nor Disconnected:
    // the ids go from 1 straight to 3.
    EXPECT_EQ(events.Events(), expected);
    EXPECT_FALSE(server.SendTo(2, "abc", 3));
    EXPECT_FALSE(server.SendTo(77, "abc", 3));
}

// A burst of connections that close at once, against a server of one client: the system queues
// them all, so each is accepted (its id is consumed) and closed without stalling the peers, and
// the server then serves a real client.
TEST_F(TcpServerSocketTest, ThousandConnectAndCloseAreEachAcceptedAndTheServerServesAfterwards) {
    constexpr uint32_t kConnections = 1000;
    server.Start(0, 1, "burst test");
    const uint16_t port = server.GetPort();
    ASSERT_NE(port, 0);
    for (uint32_t i = 0; i < kConnections; ++i) {
        // The client lives for one pass of the loop, so its connection is closed before the next
        // one opens.
        RawClient client;
        ASSERT_TRUE(client.Connect(port)) << i;
    }
    // Every connection has been taken off the queue and closed by the server once the system lists
    // none of the server's ends as still open: established (queued or accepted), half-open or
    // closed by the peer only.
    const std::string serverEnd = LoopbackTableAddress(port);
    // These are Linux's TCP state numbers for established, half-open and closed by the peer only.
    // The listening state is not among them, so the server's own listening socket does not keep
    // the wait from ending.
    const auto stillOpen = [](int state) { return state == 1 || state == 3 || state == 8; };
    // Reads a new table on each poll. Waiting matters because the server takes one client at a
    // time: a burst connection still held would get the viewer below refused. Matching on the
    // local end leaves out the clients' ends, which have ports of their own.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<TcpTableEntry> table = TcpTable();
        return std::none_of(table.begin(), table.end(), [&](const TcpTableEntry& entry) {
            return entry.local == serverEnd && stillOpen(entry.state);
        });
    }));
    EXPECT_TRUE(server.GetClients().empty());

    // Ids count the accepted connections: the real client is the 1,001st.
    RawClient viewer;
    // Id 1001 can come only after exactly 1000 counted connections, so one that was missed or
    // counted twice fails here.
    ASSERT_TRUE(ConnectClient(viewer, kConnections + 1));
    ASSERT_TRUE(viewer.SendFrame({7}));
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(Received()[0].client, kConnections + 1);
    ASSERT_TRUE(server.SendTo(kConnections + 1, "ok", 2));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(viewer.ReceiveFrame(reply));
    EXPECT_EQ(reply, (std::vector<uint8_t>{'o', 'k'}));
    const std::vector<EventLog::Event> onlyTheViewer = {{kConnections + 1, ClientEvent::Connected}};
    // The burst connections never sent a handshake, so they leave no events behind.
    EXPECT_EQ(events.Events(), onlyTheViewer);
}

TEST_F(TcpServerSocketTest, HandshakeThatDoesNotMatchOrTakesOverFiveSecondsClosesWithoutAnEvent) {
    // Sixteen places are enough for the valid client and the five bad ones together, so none of
    // them is closed for being over the limit.
    server.Start(0, 16, "handshake test");
    RawClient valid;
    ASSERT_TRUE(ConnectClient(valid, 1));

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool drip;
    };
    const tarvo::net::HandshakeBytes good = tarvo::net::MakeHandshake(kVersion);
    // Each altered copy differs from the good handshake in a single byte, so a refusal can be put
    // down to that field.
    std::vector<uint8_t> wrongMagic(good.begin(), good.end());
    wrongMagic[3] = 'X';
    std::vector<uint8_t> wrongRevision(good.begin(), good.end());
    wrongRevision[7] = 2;
    const tarvo::net::HandshakeBytes otherVersion = tarvo::net::MakeHandshake(kVersion + 1);
    const std::vector<Case> cases = {
        {"wrong magic", wrongMagic, false},
        {"wrong revision", wrongRevision, false},
        {"another protocol version", std::vector<uint8_t>(otherVersion.begin(), otherVersion.end()), false},
        {"15 bytes, then silence", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        // The whole handshake must arrive within the five seconds, not each byte of it.
        {"16 bytes, one every 400 ms", std::vector<uint8_t>(good.begin(), good.end()), true},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::thread> drippers;
    // One flag per case, indexed like cases; a further case needs a larger array.
    std::atomic<bool> closed[5] = {};
    for (size_t i = 0; i < cases.size(); ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients[i]->Connect(server.GetPort())) << cases[i].name;
        if (!cases[i].drip) {
            ASSERT_TRUE(clients[i]->Send(cases[i].bytes)) << cases[i].name;
        } else {
            // The thread reads clients without a lock, so the dripping case must stay last: a
            // later push_back could move the vector's storage under it. The index is captured by
            // value because i changes with the loop.
            drippers.emplace_back([&, i] {
                for (uint8_t byte : cases[i].bytes) {
                    if (closed[i].load() || !clients[i]->Send(&byte, 1)) {
                        return;
                    }
                    // The sixteenth byte would go out after 15 pauses of 400 ms, about 6 seconds
                    // in. No single gap comes near five seconds, so a limit restarted by each byte
                    // would let this handshake through.
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
            });
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(clients[i]->WaitClosedByServer()) << cases[i].name;
        // Tells the dripping thread to stop before its next byte, so that the join below does not
        // wait for the rest of the handshake.
        closed[i].store(true);
    }
    for (std::thread& dripper : drippers) {
        dripper.join();
    }
    // The list is polled because a peer may see its connection close before the server has removed
    // the entry. The one left is the valid client.
    ASSERT_TRUE(WaitUntil([&] { return server.GetClients().size() == 1; }));
    const std::vector<EventLog::Event> onlyTheValidOne = {{1, ClientEvent::Connected}};
    EXPECT_EQ(events.Events(), onlyTheValidOne);
}

TEST_F(TcpServerSocketTest, FramesUpToTheCapReachTheCallbackWithTheirSize) {
    server.Start(0, 4, "frame test");
    RawClient client;
    ASSERT_TRUE(ConnectClient(client, 1));
    std::vector<uint8_t> largest(tarvo::net::kMaxFrameBytes);
    // Marks one byte in every 4099 with a running number: offset 4099 holds 1, offset 8198 holds
    // 2. As 4099 is 4096 + 3, the marks shift within successive 4096-byte blocks, so blocks put in
    // the wrong place would show.
    for (size_t i = 0; i < largest.size(); i += 4099) {
        largest[i] = static_cast<uint8_t>(i / 4099);
    }
    // A nonzero last byte reveals a payload whose end was not filled in.
    largest.back() = 0x5a;
    // An empty frame is a valid message and must reach the callback with size 0. The one-byte
    // frame after the largest shows that the server still finds the frame boundaries.
    ASSERT_TRUE(client.SendFrame({}));
    ASSERT_TRUE(client.SendFrame(largest));
    ASSERT_TRUE(client.SendFrame({9}));
    ASSERT_TRUE(WaitReceived(3));
    const std::vector<ReceivedPayload> received = Received();
    EXPECT_EQ(received[0].bytes.size(), 0u);
    EXPECT_TRUE(received[1].bytes == largest);
    EXPECT_EQ(received[2].bytes, std::vector<uint8_t>{9});
    EXPECT_TRUE(Texts(LogChannel::Error).empty());
}

TEST_F(TcpServerSocketTest, OversizedLengthEndsTheConnectionAndIsLoggedOncePerProcess) {
    // In a process of its own: the line is logged for the first such frame of a process only.
    EXPECT_EXIT(
        {
            server.Start(0, 4, "oversize test");
            bool closedBoth = true;
            for (uint32_t id = 1; id <= 2; ++id) {
                // The client sends a bare four-byte header announcing 67108864 + 1 bytes and no
                // payload, so the server has to decide on the length alone. Both connections must
                // be dropped, yet the error list may hold one line.
                RawClient client;
                closedBoth = closedBoth && ConnectClient(client, id) &&
                             client.Send(tarvo::net::MakeFrameHeader(tarvo::net::kMaxFrameBytes + 1).data(), 4) &&
                             client.WaitClosedByServer() && events.WaitFor({id, ClientEvent::Disconnected});
            }
            const std::vector<std::string> errors = Texts(LogChannel::Error);
            const bool loggedOnce =
                errors == std::vector<std::string>{"tarvo::net: received oversized message length (67108865 bytes > "
                                                   "67108864 byte cap); dropping connection"};
            std::fprintf(stderr, "closed both: %d, logged once: %d\n", closedBoth, loggedOnce);
            server.Stop();
            std::_Exit(closedBoth && loggedOnce ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "closed both: 1, logged once: 1");
}

TEST_F(TcpServerSocketTest, BroadcastsReachOnlyClientsPastTheHandshake) {
    server.Start(0, 4, "broadcast test");
    RawClient viewer;
    ASSERT_TRUE(ConnectClient(viewer, 1));
    RawClient stranger;
    // This client deliberately sends no handshake yet. The wait that follows makes sure the server
    // already lists it when the first broadcast goes out; otherwise missing that message would
    // prove nothing.
    ASSERT_TRUE(stranger.Connect(server.GetPort()));
    // Listed from the moment it is accepted, handshake or not.
    ASSERT_TRUE(WaitUntil([&] { return server.GetClients().size() == 2; }));

    server.Broadcast("first", 5);
    std::vector<uint8_t> payload;
    ASSERT_TRUE(viewer.ReceiveFrame(payload));
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "first");

    ASSERT_TRUE(stranger.SendHandshake(kVersion));
    ASSERT_TRUE(events.WaitFor({2, ClientEvent::Connected}));
    server.Broadcast("second", 6);
    // The stranger's first frame must be the second message. Had the first been sent to it, or
    // kept for it until the handshake, that text would be read here instead.
    for (RawClient* client : {&viewer, &stranger}) {
        ASSERT_TRUE(client->ReceiveFrame(payload));
        EXPECT_EQ(std::string(payload.begin(), payload.end()), "second");
    }
}

TEST_F(TcpServerSocketTest, StopReportsEveryConnectedClientAndEndsTheConnections) {
    server.Start(0, 4, "stop test");
    RawClient first;
    RawClient second;
    ASSERT_TRUE(ConnectClient(first, 1));
    ASSERT_TRUE(ConnectClient(second, 2));
    server.Stop();
    EXPECT_EQ(server.GetPort(), 0);
    EXPECT_TRUE(server.GetClients().empty());
    EXPECT_TRUE(first.WaitClosedByServer());
    EXPECT_TRUE(second.WaitClosedByServer());
    // Read straight after Stop without waiting, so the Disconnected events must have been raised
    // by the time Stop returns. Exactly one per client is required; their order is left open.
    std::vector<EventLog::Event> events_ = events.Events();
    EXPECT_EQ(std::count(events_.begin(), events_.end(), EventLog::Event{1, ClientEvent::Disconnected}), 1);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), EventLog::Event{2, ClientEvent::Disconnected}), 1);
    EXPECT_FALSE(server.SendTo(1, "x", 1));
    // A repeated Stop on a stopped server must be harmless.
    server.Stop();
}

TEST_F(TcpServerSocketTest, StopFromAReceiveCallbackFailsItsAssertion) {
    // The body runs in a child process, where the assertion text goes to stderr for matching. The
    // single frame triggers the callback that calls Stop. The wait keeps the child alive while
    // that happens; if no assertion ends it, the exit with code 0 counts as a failed death test.
    EXPECT_DEATH(
        {
            InstallStderrAssertHandler();
            server.SetReceiveCallback([this](uint32_t, const uint8_t*, size_t) { server.Stop(); });
            server.Start(0, 1, "");
            RawClient client;
            if (client.Connect(server.GetPort()) && client.SendHandshake(kVersion) && client.SendFrame({1})) {
                // Reached only when the assertion does not stop the process.
                WaitUntil([] { return false; });
            }
            std::_Exit(0);
        },
        "ServerSocket::Stop must not be called from a TCP server callback.");
}

} // namespace
