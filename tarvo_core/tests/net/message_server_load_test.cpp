/*
 * Puts a message server under load over local TCP and checks that every ping is answered to the
 * client that sent it. The first test runs one thread per raw client, each sending and receiving
 * on its own socket. The second drives many ClientSocket viewers through callbacks, then starts
 * the same server again with fewer places than viewers. Request ids are split into ranges per
 * client, so an answer that reaches the wrong one is recognized by its number. Both tests finish
 * by requiring an empty log.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"
#include "net_fuzz_targets.h"
#include "tarvo_core/net/message_server.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo::testing;
using namespace tarvo_fuzz::net;
using tarvo::net::ClientEvent;
using tarvo::net::ClientSocket;
using tarvo::net::MessageServer;
using tarvo::net::SocketStatus;

// Also the number of places the server is started with, so no client should be turned away.
constexpr int kClients = 32;
constexpr int kRequestsPerClient = 1000;
// The whole test ends by then, whatever happened.
constexpr std::chrono::seconds kTestDeadline{30};

// What one client thread saw. Each thread writes only its own element and the test reads them
// after joining, so plain integers are enough.
struct ClientResult {
    bool connected = false;
    int sent = 0;
    // How often each request's answer arrived.
    std::vector<int> answers = std::vector<int>(kRequestsPerClient, 0);
    // Frames that did not decode, were not a PingReply, or carried an id outside this client's
    // range.
    int foreign = 0;
};

// Sends every request and reads answers as they come, on one socket, without ever blocking past
// the deadline.
void RunClient(uint16_t port, uint64_t version, int index, Clock::time_point deadline, ClientResult& result) {
    RawClient client;
    // True once the connection stands and the handshake has been sent; it does not wait for the
    // server to accept the version.
    result.connected = client.Connect(port) && client.SendHandshake(version);
    if (!result.connected) {
        return;
    }
    int received = 0;
    std::vector<uint8_t> pending;
    while (received < kRequestsPerClient && Clock::now() < deadline) {
        // Writability is asked for only while requests remain. An idle socket is nearly always
        // writable, so asking for it after the last request would make poll return at once and the
        // loop spin.
        pollfd entry{client.GetFd(), static_cast<short>(POLLIN | (result.sent < kRequestsPerClient ? POLLOUT : 0)), 0};
        // A timeout and an error both lead back to the loop condition, so the deadline is looked
        // at again at least every 50 ms while nothing happens.
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        // At most one request goes out and one frame comes in per turn, so answers are drained
        // while requests are still being sent and do not pile up until the end.
        if ((entry.revents & POLLOUT) != 0 && result.sent < kRequestsPerClient) {
            PingRequest ping;
            // Client 3 uses the ids 3000 to 3999, so no two clients share an id.
            ping.requestId = static_cast<uint64_t>(index) * kRequestsPerClient + result.sent;
            ping.text = "load";
            // An early return leaves sent and answers short, and the test reports that through its
            // checks on the results.
            if (!client.SendMessage(ping)) {
                return;
            }
            ++result.sent;
        }
        if ((entry.revents & POLLIN) != 0) {
            std::vector<uint8_t> payload;
            if (!client.ReceiveFrame(payload, deadline)) {
                return;
            }
            tarvo::Error error;
            const MessagePtr message = DecodeTestMessage(payload.data(), payload.size(), error);
            // The type id is compared before the cast. A failed decode gives a null message and
            // ends as a null reply too.
            const auto* reply = message && message->GetTypeId() == RIdidiveTypeTraits<PingReply>::GetTypeInfo()._typeId
                                    ? static_cast<const PingReply*>(message.get())
                                    : nullptr;
            const uint64_t first = static_cast<uint64_t>(index) * kRequestsPerClient;
            // The range check also guards the index below: for client 3, id 3999 lands on
            // answers[999] and id 4000 counts as foreign.
            if (reply == nullptr || reply->requestId < first || reply->requestId >= first + kRequestsPerClient) {
                ++result.foreign;
            } else {
                ++result.answers[reply->requestId - first];
            }
            // Foreign frames count as well, so the loop ends after 1000 frames of whatever kind.
            ++received;
        }
    }
}

class MessageServerLoadTest : public LogCaptureTest {};

TEST_F(MessageServerLoadTest, ThirtyTwoClientsGetEveryAnswerExactlyOnce) {
    MessageServer server;
    RegisterTestMessages(server);
    std::atomic<int> handled{0};
    // Gives PingRequest its handler before the hash is calculated and the server starts.
    server.Register<PingRequest>([&](unsigned int client, PingRequest&& request) {
        PingReply reply;
        reply.requestId = request.requestId;
        reply.text = std::move(request.text);
        server.SendTo(client, reply);
        handled.fetch_add(1);
    });
    const uint64_t version = server.CalcProtocolVersionHash();
    server.SetVersion(version);
    // Port 0 lets the system pick a free port, which GetPort then reports to the clients.
    server.Start(0, kClients, "load");
    ASSERT_NE(server.GetPort(), 0);

    const auto deadline = Clock::now() + kTestDeadline;
    // Sized before the threads start and never resized, so the references they hold stay valid.
    std::vector<ClientResult> results(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop changes i while earlier threads are
        // starting.
        clients.emplace_back([&, i] { RunClient(server.GetPort(), version, i, deadline, results[i]); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // The handler raises its counter after SendTo, so a client may have its last answer while the
    // increment is still due. The counter is therefore read only after Stop.
    server.Stop();
    EXPECT_EQ(handled.load(), kClients * kRequestsPerClient);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(results[i].connected);
        EXPECT_EQ(results[i].sent, kRequestsPerClient);
        EXPECT_EQ(results[i].foreign, 0);
        // Counts the requests answered exactly once. A lost answer leaves a 0 and a repeated one a
        // 2, and either makes the count fall below 1000.
        EXPECT_EQ(std::count(results[i].answers.begin(), results[i].answers.end(), 1), kRequestsPerClient);
    }
    EXPECT_TRUE(Messages().empty());
}

// A viewer on a ClientSocket that counts the answers to its own requests.
class CountingViewer {
public:
    // Viewer 3 sends ids from 3000000 upwards, and dividing an answer's id by this number gives 3
    // again. It must stay above the number of requests one viewer sends.
    static constexpr uint64_t kIdsPerViewer = 1000000;

    // The callbacks are set before anyone connects, so no status or payload is missed. They hold
    // this, so the viewer must stay at one address; the test keeps viewers behind unique_ptr.
    CountingViewer(uint64_t version, int index) : _index(index) {
        socket.SetVersion(version);
        socket.SetStatusCallback(statuses.Callback());
        socket.SetReceiveCallback([this](const uint8_t* data, size_t size) {
            tarvo::Error error;
            const MessagePtr message = DecodeTestMessage(data, size, error);
            const bool isReply =
                message && message->GetTypeId() == RIdidiveTypeTraits<PingReply>::GetTypeInfo()._typeId;
            // isReply is tested first, which keeps a null or differently typed message from being
            // cast.
            if (isReply && static_cast<const PingReply&>(*message).requestId / kIdsPerViewer == uint64_t(_index)) {
                answers.fetch_add(1);
            } else {
                foreign.fetch_add(1);
            }
        });
    }

    // Queues count requests; they go out as soon as the connection is made.
    bool SendRequests(int count) {
        for (int i = 0; i < count; ++i) {
            PingRequest ping;
            ping.requestId = uint64_t(_index) * kIdsPerViewer + uint64_t(_sent++);
            ping.text = "viewer";
            const std::vector<uint8_t> payload = Encode(ping);
            if (!socket.Send(payload.data(), payload.size())) {
                return false;
            }
        }
        return true;
    }

    // Before the socket, whose callbacks use them until it is gone.
    StatusLog statuses;
    // Raised in the receive callback while the test polls them, hence atomic.
    std::atomic<int> answers{0};
    std::atomic<int> foreign{0};

private:
    const int _index;
    // Carries on over several calls of SendRequests, so a viewer does not repeat an id.
    int _sent = 0;

public:
    // Members are destroyed in reverse order, so as the last one the socket goes before the
    // counters, the status log and _index that its callbacks use.
    ClientSocket socket;
};

using Statuses = std::vector<std::string>;

TEST_F(MessageServerLoadTest, SixtyFourClientSocketsThenSixteenAgainstEightPlaces) {
    constexpr int kViewers = 64;
    constexpr int kRequests = 500;
    // Outlives the server, which may still report a connection that ends while it stops.
    EventLog events;
    MessageServer server;
    RegisterTestMessages(server);
    server.Register<PingRequest>([&](unsigned int client, PingRequest&& request) {
        PingReply reply;
        reply.requestId = request.requestId;
        server.SendTo(client, reply);
    });
    const uint64_t version = server.CalcProtocolVersionHash();
    server.SetVersion(version);
    server.SetClientCallback(events.Callback());
    // Every wait shares one deadline: the test ends by then whatever happened.
    const auto deadline = Clock::now() + kTestDeadline;
    // Never negative: once the deadline has passed, the remaining waits get zero time.
    const auto timeLeft = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    // Reads the port when called, so the server has to be started first. The viewers are returned
    // while they may still be connecting.
    const auto connectViewers = [&](int count) {
        std::vector<std::unique_ptr<CountingViewer>> viewers;
        for (int i = 0; i < count; ++i) {
            viewers.push_back(std::make_unique<CountingViewer>(version, i));
            viewers.back()->socket.Connect("127.0.0.1", server.GetPort());
        }
        return viewers;
    };
    // Compares for equality, so a surplus answer fails as well as a missing one. An empty list
    // would pass, which is why the number of admitted viewers is asserted before it is used below.
    const auto allAnswered = [](const std::vector<CountingViewer*>& viewers, int count) {
        return std::all_of(viewers.begin(), viewers.end(), [&](CountingViewer* viewer) {
            return viewer->answers.load() == count;
        });
    };

    server.Start(0, kViewers, "viewers");
    ASSERT_NE(server.GetPort(), 0);
    {
        std::vector<std::unique_ptr<CountingViewer>> viewers = connectViewers(kViewers);
        std::vector<CountingViewer*> all;
        for (const auto& viewer : viewers) {
            // Queued while connecting.
            EXPECT_TRUE(viewer->SendRequests(kRequests));
            all.push_back(viewer.get());
        }
        EXPECT_TRUE(WaitUntil([&] { return allAnswered(all, kRequests); }, timeLeft()));
        for (int i = 0; i < kViewers; ++i) {
            SCOPED_TRACE("viewer " + std::to_string(i));
            EXPECT_EQ(viewers[i]->answers.load(), kRequests);
            EXPECT_EQ(viewers[i]->foreign.load(), 0);
            EXPECT_EQ(viewers[i]->statuses.Statuses(), (Statuses{"Disconnected", "Connecting", "Connected"}));
            // Disconnects only after the status list has been compared, since the list is expected
            // to end with Connected.
            viewers[i]->socket.Disconnect();
        }
    }
    // The server has to have let go of every client before its next start, so that the old
    // connections do not mix with the new count.
    EXPECT_TRUE(WaitUntil([&] { return server.GetClients().empty(); }, timeLeft()));
    EXPECT_EQ(events.Count(ClientEvent::Connected), size_t(kViewers));
    // Waited for separately, because the client list may be empty before the last event has been
    // reported.
    EXPECT_TRUE(WaitUntil([&] { return events.Count(ClientEvent::Disconnected) == size_t(kViewers); }, timeLeft()));

    // Sixteen more against eight places: the server closes the eight it has no place for right
    // after accepting them, which they see as Connected and then Failed.
    events.Clear();
    // The port is chosen afresh with this start, and connectViewers asks for it again.
    server.Start(0, 8, "eight places");
    ASSERT_NE(server.GetPort(), 0);
    std::vector<std::unique_ptr<CountingViewer>> viewers = connectViewers(16);
    const auto countStatus = [&](SocketStatus status) {
        return std::count_if(viewers.begin(), viewers.end(),
                             [&](const auto& viewer) { return viewer->socket.GetStatus() == status; });
    };
    // Viewer statuses and server events change independently, so both are awaited: of the 16
    // viewers, 8 must have failed and 8 must be known to the server as connected.
    EXPECT_TRUE(WaitUntil(
        [&] { return countStatus(SocketStatus::Failed) == 8 && events.Count(ClientEvent::Connected) == 8; },
        timeLeft()));
    std::vector<CountingViewer*> admitted;
    for (const auto& viewer : viewers) {
        if (viewer->socket.GetStatus() == SocketStatus::Failed) {
            EXPECT_EQ(viewer->statuses.Statuses(), (Statuses{"Disconnected", "Connecting", "Connected", "Failed"}));
        } else {
            admitted.push_back(viewer.get());
        }
    }
    // Whatever has not failed was taken as admitted, so this also catches a split other than eight
    // and eight.
    ASSERT_EQ(admitted.size(), 8u);
    EXPECT_EQ(server.GetClients().size(), 8u);
    for (CountingViewer* viewer : admitted) {
        EXPECT_TRUE(viewer->SendRequests(50));
    }
    EXPECT_TRUE(WaitUntil([&] { return allAnswered(admitted, 50); }, timeLeft()));
    for (CountingViewer* viewer : admitted) {
        EXPECT_EQ(viewer->answers.load(), 50);
        EXPECT_EQ(viewer->statuses.Statuses(), (Statuses{"Disconnected", "Connecting", "Connected"}));
    }
    // The refused connections raised no Disconnected event, and no admitted viewer was dropped to
    // make room.
    EXPECT_EQ(events.Count(ClientEvent::Disconnected), 0u);
    // Closes the connections from the viewers' side while the server is still running.
    viewers.clear();
    server.Stop();
    EXPECT_TRUE(Messages().empty());
}

} // namespace
