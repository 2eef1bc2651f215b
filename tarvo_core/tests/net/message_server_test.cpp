/*
 * Checks what the server does with the payloads it receives: decode them, call the handler of
 * their type, and send answers. Over TCP the work happens on other threads, so those tests wait
 * for events or frames. In process everything runs inside the client's Send, and results are
 * checked as soon as it returns. The tests register their types first, then set the version from
 * the resulting hash, start the server and connect clients with the same version.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "net_fuzz_targets.h"
#include "tarvo_core/net/message_server.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo::testing;
using namespace tarvo_fuzz::net;
using tarvo::LogChannel;
using tarvo::net::ClientEvent;
using tarvo::net::ClientSocket;
using tarvo::net::MessageServer;
using tarvo::net::SocketStatus;

// Compared as a whole, so a change in the prefix or in the deserializer's error text shows up
// here.
constexpr const char* kUnknownTypeWarning =
    "[Server] Received an invalid network message. Ignoring. Error: Unknown message type";

// Discards the reason for a failure; callers only see a null message.
MessagePtr Decode(const uint8_t* data, size_t size) {
    tarvo::Error error;
    return DecodeTestMessage(data, size, error);
}

PingRequest Ping(uint64_t requestId, std::string text = "ping") {
    PingRequest ping;
    ping.requestId = requestId;
    ping.text = std::move(text);
    return ping;
}

// Holds the server and the log of its client events. Each test starts the server itself, over TCP
// or in process.
class MessageServerTest : public LogCaptureTest {
protected:
    // Every test type known; pings answered with a reply carrying the request's id and text.
    void RegisterAnsweringPings() {
        RegisterTestMessages(server);
        server.Register<PingRequest>([this](unsigned int client, PingRequest&& request) {
            PingReply reply;
            reply.requestId = request.requestId;
            reply.text = std::move(request.text);
            EXPECT_TRUE(server.SendTo(client, reply));
        });
        // The hash depends on the registered types, so it is taken after the last Register, and
        // clients must present the same value.
        server.SetVersion(server.CalcProtocolVersionHash());
        server.SetClientCallback(events.Callback());
    }
    // The server is stopped before the fixture is destroyed. Events is declared after server and
    // so goes first, while the server's client callback still refers to it.
    void TearDown() override {
        server.Stop();
        LogCaptureTest::TearDown();
    }

    // A pinging raw client gets its answer.
    bool PingAnswered(RawClient& client, uint64_t requestId) {
        if (!client.SendMessage(Ping(requestId))) {
            return false;
        }
        std::vector<uint8_t> payload;
        // Skips frames that are not a PingReply. The first reply decides: one with a different id
        // makes the result false, as does a connection that yields no further frame.
        while (client.ReceiveFrame(payload)) {
            const auto message = Decode(payload.data(), payload.size());
            if (message && message->GetTypeId() == RIdidiveTypeTraits<PingReply>::GetTypeInfo()._typeId) {
                return static_cast<const PingReply&>(*message).requestId == requestId;
            }
        }
        return false;
    }

    MessageServer server;
    EventLog events;
};

TEST_F(MessageServerTest, UnknownTypeIsReportedAndEndsOnlyThatTcpConnection) {
    RegisterAnsweringPings();
    server.Start(0, 4, "message test");
    RawClient good;
    RawClient bad;
    ASSERT_TRUE(good.Connect(server.GetPort()) && good.SendHandshake(server.CalcProtocolVersionHash()));
    // Waiting for each connection before opening the next fixes the ids: good is client 1 and bad
    // is client 2, which the events below depend on.
    ASSERT_TRUE(events.WaitFor({1, ClientEvent::Connected}));
    ASSERT_TRUE(bad.Connect(server.GetPort()) && bad.SendHandshake(server.CalcProtocolVersionHash()));
    ASSERT_TRUE(events.WaitFor({2, ClientEvent::Connected}));
    // Shows that this connection works, so its later end can be put down to the unknown payload.
    EXPECT_TRUE(PingAnswered(bad, 1));

    std::vector<uint8_t> unknown = Encode(Ping(2));
    // The payload begins with the lowest byte of the type id. Inverting it changes the id and
    // leaves the body intact.
    unknown[0] ^= 0xff;
    ASSERT_TRUE(bad.SendFrame(unknown));
    EXPECT_TRUE(bad.WaitClosedByServer());
    EXPECT_TRUE(events.WaitFor({2, ClientEvent::Disconnected}));
    // Exactly one warning: the closing of the connection adds none of its own.
    EXPECT_EQ(Texts(LogChannel::Warning), std::vector<std::string>{kUnknownTypeWarning});
    // The other client is still served after the bad one has been cut off.
    EXPECT_TRUE(PingAnswered(good, 3));
}

// Unlike over TCP, a bad payload costs only itself here: the connection stays up and the next
// message is handled.
TEST_F(MessageServerTest, InProcessAnUndecodablePayloadIsReportedAndDropped) {
    RegisterAnsweringPings();
    server.StartInProc(1, "message test");
    ClientSocket client;
    client.SetVersion(server.CalcProtocolVersionHash());
    std::vector<uint64_t> answered;
    client.SetReceiveCallback([&](const uint8_t* data, size_t size) {
        const auto message = Decode(data, size);
        // ASSERT inside the callback leaves only the callback, which is enough to avoid casting a
        // null message.
        ASSERT_NE(message, nullptr);
        answered.push_back(static_cast<const PingReply&>(*message).requestId);
    });
    client.ConnectInProc(server.GetSocket());
    // No waiting is needed, as the connection is made within ConnectInProc.
    ASSERT_EQ(client.GetStatus(), SocketStatus::Connected);
    std::vector<uint8_t> unknown = Encode(Ping(1));
    // Byte 7 is the highest byte of the type id, so a change at either end of the id is covered by
    // the two tests.
    unknown[7] ^= 0x01;
    EXPECT_TRUE(client.Send(unknown.data(), unknown.size()));
    const std::vector<uint8_t> cut = Encode(Ping(2, "cut short"));
    // One byte short: the text still claims 9 characters but only 8 follow, so the type is found
    // and the body fails.
    EXPECT_TRUE(client.Send(cut.data(), cut.size() - 1));
    const std::vector<uint8_t> ping = Encode(Ping(3));
    EXPECT_TRUE(client.Send(ping.data(), ping.size()));
    EXPECT_EQ(client.GetStatus(), SocketStatus::Connected);
    // Only the third message produced an answer, and it arrived before Send returned.
    EXPECT_EQ(answered, std::vector<uint64_t>{3});
    const std::vector<std::string> expected = {
        kUnknownTypeWarning,
        "[Server] Received an invalid network message. Ignoring. Error: Malformed message payload"};
    EXPECT_EQ(Texts(LogChannel::Warning), expected);
}

TEST_F(MessageServerTest, TypesWithoutHandlersAreDroppedSilentlyAndALaterHandlerReplacesAnEarlierOne) {
    std::vector<std::string> calls;
    // Known to the server but without a handler, so a Note must decode and then vanish without a
    // log entry.
    server.Register<Note>();
    server.Register<Report>([&](unsigned int, Report&& report) { calls.push_back("first " + report.title); });
    server.Register<Report>([&](unsigned int, Report&& report) { calls.push_back("second " + report.title); });
    // Registering again without a handler keeps the one in place.
    server.Register<Report>();
    server.SetVersion(server.CalcProtocolVersionHash());
    server.StartInProc(1, "message test");
    ClientSocket client;
    client.SetVersion(server.CalcProtocolVersionHash());
    client.ConnectInProc(server.GetSocket());
    const std::vector<uint8_t> note = Encode(Note());
    Report report;
    report.title = "report";
    const std::vector<uint8_t> reportBytes = Encode(report);
    EXPECT_TRUE(client.Send(note.data(), note.size()));
    EXPECT_TRUE(client.Send(reportBytes.data(), reportBytes.size()));
    // A single entry shows that the second handler took the place of the first and was not added
    // beside it.
    EXPECT_EQ(calls, std::vector<std::string>{"second report"});
    EXPECT_TRUE(Messages().empty());
}

TEST_F(MessageServerTest, AnswerFromAHandlerIsWrittenAtOnceOverTcp) {
    RegisterTestMessages(server);
    // The flags are shared between the test thread and the server's receive thread, hence atomic.
    std::atomic<bool> clientHasReply{false};
    std::atomic<bool> replyBeforeHandlerEnded{false};
    server.Register<PingRequest>([&](unsigned int client, PingRequest&& request) {
        PingReply reply;
        reply.requestId = request.requestId;
        EXPECT_TRUE(server.SendTo(client, reply));
        // Still inside the handler, on the receive thread: the client can read the answer already.
        replyBeforeHandlerEnded = WaitUntil([&] { return clientHasReply.load(); });
    });
    server.SetVersion(server.CalcProtocolVersionHash());
    server.SetClientCallback(events.Callback());
    server.Start(0, 1, "message test");
    RawClient client;
    ASSERT_TRUE(client.Connect(server.GetPort()) && client.SendHandshake(server.CalcProtocolVersionHash()));
    ASSERT_TRUE(client.SendMessage(Ping(5)));
    std::vector<uint8_t> payload;
    ASSERT_TRUE(client.ReceiveFrame(payload));
    // Set only after the reply has been read in full; this is what releases the waiting handler.
    clientHasReply = true;
    const auto reply = Decode(payload.data(), payload.size());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<const PingReply&>(*reply).requestId, 5u);
    // Also holds the test until the handler has stored its result, as the handler refers to
    // variables of this function.
    ASSERT_TRUE(WaitUntil([&] { return replyBeforeHandlerEnded.load(); }));
}

TEST_F(MessageServerTest, AnswerFromAHandlerArrivesAfterItInProcess) {
    RegisterTestMessages(server);
    // A plain vector is enough, because handler and client callback both run inside the client's
    // Send on this thread.
    std::vector<std::string> order;
    server.Register<PingRequest>([&](unsigned int client, PingRequest&& request) {
        order.push_back("handler begins");
        PingReply reply;
        reply.requestId = request.requestId;
        // SendTo already reports success here, although the client receives the reply only after
        // the handler has returned.
        order.push_back(server.SendTo(client, reply) ? "sent" : "not sent");
        order.push_back("handler ends");
    });
    server.SetVersion(server.CalcProtocolVersionHash());
    server.StartInProc(1, "message test");
    ClientSocket client;
    client.SetVersion(server.CalcProtocolVersionHash());
    client.SetReceiveCallback([&](const uint8_t* data, size_t size) {
        const auto reply = Decode(data, size);
        order.push_back("client got reply " + std::to_string(static_cast<const PingReply&>(*reply).requestId));
    });
    client.ConnectInProc(server.GetSocket());
    const std::vector<uint8_t> ping = Encode(Ping(8));
    order.push_back("send begins");
    EXPECT_TRUE(client.Send(ping.data(), ping.size()));
    order.push_back("send returned");
    // The reply sits between the end of the handler and the return of Send. The client's callback
    // is thus not nested in the handler, but it is still finished when Send comes back.
    const std::vector<std::string> expected = {"send begins",  "handler begins",     "sent",
                                               "handler ends", "client got reply 8", "send returned"};
    EXPECT_EQ(order, expected);
}

TEST_F(MessageServerTest, BroadcastEncodesOnceForEveryClient) {
    RegisterAnsweringPings();
    server.StartInProc(4, "message test");
    std::vector<std::unique_ptr<ClientSocket>> clients;
    std::vector<std::string> received;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<ClientSocket>());
        clients.back()->SetVersion(server.CalcProtocolVersionHash());
        // The index is captured by value so that each callback keeps its own client number after
        // the loop has moved on.
        clients.back()->SetReceiveCallback([&, i](const uint8_t* data, size_t size) {
            const auto message = Decode(data, size);
            received.push_back(std::to_string(i) + " " + static_cast<const Report&>(*message).title);
        });
        clients.back()->ConnectInProc(server.GetSocket());
    }
    Report report;
    report.title = "to all";
    server.Broadcast(report);
    // One copy per client, in the order they connected, and complete when Broadcast returns.
    EXPECT_EQ(received, (std::vector<std::string>{"0 to all", "1 to all", "2 to all"}));
    // Only three clients are connected and none has the id 9, so the send is refused.
    EXPECT_FALSE(server.SendTo(9, report));
}

} // namespace
