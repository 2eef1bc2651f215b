#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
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
using tarvo::net::MessageServer;

constexpr int kClients = 32;
constexpr int kRequestsPerClient = 1000;
// The whole test ends by then, whatever happened.
constexpr std::chrono::seconds kTestDeadline{30};

struct ClientResult {
    bool connected = false;
    int sent = 0;
    // How often each request's answer arrived.
    std::vector<int> answers = std::vector<int>(kRequestsPerClient, 0);
    int foreign = 0;
};

// Sends every request and reads answers as they come, on one socket, without ever blocking past
// the deadline.
void RunClient(uint16_t port, uint64_t version, int index, Clock::time_point deadline, ClientResult& result) {
    RawClient client;
    result.connected = client.Connect(port) && client.SendHandshake(version);
    if (!result.connected) {
        return;
    }
    int received = 0;
    std::vector<uint8_t> pending;
    while (received < kRequestsPerClient && Clock::now() < deadline) {
        pollfd entry{client.GetFd(), static_cast<short>(POLLIN | (result.sent < kRequestsPerClient ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        if ((entry.revents & POLLOUT) != 0 && result.sent < kRequestsPerClient) {
            PingRequest ping;
            ping.requestId = static_cast<uint64_t>(index) * kRequestsPerClient + result.sent;
            ping.text = "load";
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
            const auto* reply = message && message->GetTypeId() == RIdidiveTypeTraits<PingReply>::GetTypeInfo()._typeId
                                    ? static_cast<const PingReply*>(message.get())
                                    : nullptr;
            const uint64_t first = static_cast<uint64_t>(index) * kRequestsPerClient;
            if (reply == nullptr || reply->requestId < first || reply->requestId >= first + kRequestsPerClient) {
                ++result.foreign;
            } else {
                ++result.answers[reply->requestId - first];
            }
            ++received;
        }
    }
}

class MessageServerLoadTest : public LogCaptureTest {};

TEST_F(MessageServerLoadTest, ThirtyTwoClientsGetEveryAnswerExactlyOnce) {
    MessageServer server;
    RegisterTestMessages(server);
    std::atomic<int> handled{0};
    server.Register<PingRequest>([&](unsigned int client, PingRequest&& request) {
        PingReply reply;
        reply.requestId = request.requestId;
        reply.text = std::move(request.text);
        server.SendTo(client, reply);
        handled.fetch_add(1);
    });
    const uint64_t version = server.CalcProtocolVersionHash();
    server.SetVersion(version);
    server.Start(0, kClients, "load");
    ASSERT_NE(server.GetPort(), 0);

    const auto deadline = Clock::now() + kTestDeadline;
    std::vector<ClientResult> results(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { RunClient(server.GetPort(), version, i, deadline, results[i]); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    server.Stop();
    EXPECT_EQ(handled.load(), kClients * kRequestsPerClient);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(results[i].connected);
        EXPECT_EQ(results[i].sent, kRequestsPerClient);
        EXPECT_EQ(results[i].foreign, 0);
        EXPECT_EQ(std::count(results[i].answers.begin(), results[i].answers.end(), 1), kRequestsPerClient);
    }
    EXPECT_TRUE(Messages().empty());
}

} // namespace
