/*
 * Checks clients and a server joined inside one process, above all the order in which their
 * callbacks run. Both ends write into one journal, so a case can compare the whole sequence of
 * events. Connecting, sending and stopping run the callbacks they cause before they return, which
 * is why nothing here waits. What a callback sends is queued and delivered after that callback
 * returns, but still within the outer call. The last tests cover misuse that fails an assertion
 * and several threads sending at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_util.h"
#include "tarvo_core/net/net.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo::testing;
using tarvo::net::ClientEvent;
using tarvo::net::ClientSocket;
using tarvo::net::ServerSocket;
using tarvo::net::SocketStatus;

// Server and client must agree on this; a case that wants to be refused uses kVersion + 1.
constexpr uint64_t kVersion = 77;

std::string Text(const uint8_t* data, size_t size) {
    // The data is not terminated, so the size decides where the text ends.
    return std::string(reinterpret_cast<const char*>(data), size);
}

// What happened, in order, on every end of one in-process server.
class Journal {
public:
    void Add(std::string entry) {
        // Entries can come from different threads, as when a case disconnects a client from a
        // thread of its own.
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(_mutex);
        // A copy made under the lock, so the caller compares it without holding anything.
        return _entries;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _entries.clear();
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _entries;
};

// A client that writes what it receives and every status change into the journal.
void Watch(ClientSocket& client, const std::string& name, Journal& journal, uint64_t version = kVersion) {
    // Everything is set before connecting, because ConnectInProc itself already reports status
    // changes. The callbacks copy the name but refer to the journal, which has to outlive the
    // client; here it belongs to the fixture and the clients are locals of the cases.
    client.SetVersion(version);
    client.SetReceiveCallback(
        [&journal, name](const uint8_t* data, size_t size) { journal.Add(name + " got " + Text(data, size)); });
    client.SetStatusCallback([&journal, name](SocketStatus status) { journal.Add(name + " " + StatusName(status)); });
}

class InProcTransportTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        server.SetVersion(kVersion);
        // Set once and kept for all cases, unlike the receive callback, which the cases set and
        // the loop clears.
        server.SetClientCallback([this](uint32_t client, ClientEvent event) {
            journal.Add("server " + std::string(event == ClientEvent::Connected ? "connected " : "disconnected ") +
                        std::to_string(client));
        });
    }

public:
    // Starts the server in process and connects a watched client named "client".
    void StartWithClient(ClientSocket& client) {
        // The order matters: the callbacks must be in place before connecting, and a client that
        // connects to a server not yet started fails.
        Watch(client, "client", journal);
        server.StartInProc(4, "inproc");
        client.ConnectInProc(server);
    }

    // Reached by the cases of the table below.
    Journal journal;
    // Declared after the journal and so destroyed before it, as its client callback writes there.
    ServerSocket server;
};

TEST_F(InProcTransportTest, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(InProcTransportTest&)> run;
    };
    const std::vector<Case> cases = {
        {"an answer sent inside the server's callback arrives after it, within the client's send",
         [](InProcTransportTest& t) {
             ClientSocket client;
             t.server.SetReceiveCallback([&](uint32_t id, const uint8_t* data, size_t size) {
                 t.journal.Add("server got " + Text(data, size));
                 // True means the answer was accepted, not that it has arrived: the journal shows
                 // "server sent true" before "client got pong".
                 const bool sent = t.server.SendTo(id, "pong", 4);
                 t.journal.Add(std::string("server sent ") + (sent ? "true" : "false"));
             });
             t.StartWithClient(client);
             t.journal.Add("send begins");
             EXPECT_TRUE(client.Send("ping", 4));
             t.journal.Add("send returned");
             // ConnectInProc reports Disconnected first, then Connected, and the server hears of
             // the client after that. "pong" falls between the end of the server's callback and
             // the return of Send.
             const std::vector<std::string> expected = {"client Disconnected", "client Connected", "server connected 1",
                                                        "send begins",         "server got ping",  "server sent true",
                                                        "client got pong",     "send returned"};
             EXPECT_EQ(t.journal.Entries(), expected);
         }},
        {"a broadcast queued in a callback skips a client that left before the queue drained",
         [](InProcTransportTest& t) {
             ClientSocket first;
             ClientSocket second;
             Watch(first, "first", t.journal);
             Watch(second, "second", t.journal);
             t.server.SetReceiveCallback([&](uint32_t, const uint8_t*, size_t) {
                 // The news is queued for both clients, then the second one leaves. Joining the
                 // thread makes sure it is gone before this callback returns and the queue drains.
                 // It also requires that Disconnect on another thread does not wait for the
                 // delivery in progress.
                 t.server.Broadcast("news", 4);
                 // Another thread is not inside a delivery: it may disconnect.
                 std::thread([&] { second.Disconnect(); }).join();
             });
             t.server.StartInProc(4, "inproc");
             first.ConnectInProc(t.server);
             second.ConnectInProc(t.server);
             EXPECT_TRUE(first.Send("go", 2));
             const std::vector<std::string> entries = t.journal.Entries();
             EXPECT_EQ(std::count(entries.begin(), entries.end(), "first got news"), 1);
             EXPECT_EQ(std::count(entries.begin(), entries.end(), "second got news"), 0);
             // The second client connected second, so it has id 2.
             EXPECT_EQ(std::count(entries.begin(), entries.end(), "server disconnected 2"), 1);
         }},
        {"another protocol version is refused and takes no id",
         [](InProcTransportTest& t) {
             ClientSocket stranger;
             Watch(stranger, "stranger", t.journal, kVersion + 1);
             ClientSocket client;
             Watch(client, "client", t.journal);
             t.server.StartInProc(4, "inproc");
             stranger.ConnectInProc(t.server);
             EXPECT_EQ(stranger.GetStatus(), SocketStatus::Failed);
             EXPECT_FALSE(stranger.Send("x", 1));
             client.ConnectInProc(t.server);
             // The server gets no event for the stranger, and the next client still becomes 1.
             // Both clients were set up before either connected, yet "client Disconnected" comes
             // after "stranger Failed": the first status is reported by connecting, not by setting
             // the callback.
             const std::vector<std::string> expected = {"stranger Disconnected", "stranger Failed",
                                                        "client Disconnected", "client Connected",
                                                        "server connected 1"};
             EXPECT_EQ(t.journal.Entries(), expected);
         }},
        {"with a limit of one the second is refused; after the first leaves the next is id 2",
         [](InProcTransportTest& t) {
             ClientSocket first;
             ClientSocket second;
             ClientSocket third;
             Watch(first, "first", t.journal);
             Watch(second, "second", t.journal);
             Watch(third, "third", t.journal);
             t.server.StartInProc(1, "inproc");
             first.ConnectInProc(t.server);
             second.ConnectInProc(t.server);
             EXPECT_EQ(second.GetStatus(), SocketStatus::Failed);
             first.Disconnect();
             third.ConnectInProc(t.server);
             // Id 1 is free again but not given out a second time, so an old id cannot come to
             // mean a new client.
             EXPECT_EQ(Ids(t.server.GetClients()), std::vector<uint32_t>{2});
             // When a client leaves, the server hears of it before the client's own status
             // changes. When one joins, it is the other way round.
             const std::vector<std::string> expected = {
                 "first Disconnected", "first Connected",       "server connected 1", "second Disconnected",
                 "second Failed",      "server disconnected 1", "first Disconnected", "third Disconnected",
                 "third Connected",    "server connected 2"};
             EXPECT_EQ(t.journal.Entries(), expected);
         }},
        {"stopping the server reports its client, which fails and can no longer send",
         [](InProcTransportTest& t) {
             ClientSocket client;
             t.StartWithClient(client);
             t.server.Stop();
             EXPECT_EQ(client.GetStatus(), SocketStatus::Failed);
             EXPECT_FALSE(client.Send("x", 1));
             EXPECT_TRUE(t.server.GetClients().empty());
             // The client ends as Failed, not Disconnected, because it was the server that ended
             // the connection.
             const std::vector<std::string> expected = {"client Disconnected", "client Connected", "server connected 1",
                                                        "server disconnected 1", "client Failed"};
             EXPECT_EQ(t.journal.Entries(), expected);
         }},
        {"an in-process server has port 0 and its client an empty address",
         [](InProcTransportTest& t) {
             ClientSocket client;
             t.StartWithClient(client);
             EXPECT_EQ(t.server.GetPort(), 0);
             // Filled with other values first, so the checks show that GetAddress overwrites both.
             std::string host = "placeholder";
             uint16_t port = 99;
             client.GetAddress(host, port);
             EXPECT_EQ(host, "");
             EXPECT_EQ(port, 0);
             // Client 1 is connected, yet CloseClient reports false for an in-process client.
             EXPECT_FALSE(t.server.CloseClient(1));
         }},
        {"a client that sends from its Connected callback is heard after the server's event",
         [](InProcTransportTest& t) {
             ClientSocket client;
             client.SetVersion(kVersion);
             client.SetStatusCallback([&](SocketStatus status) {
                 // The callback also runs for Disconnected at the start of connecting, when there
                 // is nothing to send to yet.
                 if (status == SocketStatus::Connected) {
                     EXPECT_TRUE(client.Send("hello", 5));
                 }
             });
             t.server.SetReceiveCallback([&](uint32_t id, const uint8_t* data, size_t size) {
                 t.journal.Add("server got " + Text(data, size) + " from " + std::to_string(id));
             });
             t.server.StartInProc(4, "inproc");
             client.ConnectInProc(t.server);
             // The client is Connected before the server has reported it, so the message has to
             // wait until "server connected 1" is done. Otherwise the server's user would hear
             // from an id it does not know yet. This client is not watched, so the journal holds
             // the server's entries alone.
             const std::vector<std::string> expected = {"server connected 1", "server got hello from 1"};
             EXPECT_EQ(t.journal.Entries(), expected);
         }},
        {"connecting to a stopped server fails",
         [](InProcTransportTest& t) {
             ClientSocket client;
             Watch(client, "client", t.journal);
             // This case does not start the server, and the loop stopped it after the case before.
             client.ConnectInProc(t.server);
             EXPECT_EQ(client.GetStatus(), SocketStatus::Failed);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*this);
        // Stopping lets the next case start the server again. The receive callback is dropped
        // because it may refer to locals of the finished case, and the journal is cleared last,
        // which also removes what stopping and departing clients wrote.
        server.Stop();
        server.SetReceiveCallback({});
        journal.Clear();
    }
}

TEST_F(InProcTransportTest, ConnectingInProcessToATcpServerFailsItsAssertion) {
    // The failed assertion is recorded instead of ending the process, so the client's status can
    // be checked afterwards.
    std::vector<RecordedAssertion>& reports = RecordAssertions();
    server.Start(0, 1, "tcp");
    ASSERT_NE(server.GetPort(), 0);
    ClientSocket client;
    client.ConnectInProc(server);
    EXPECT_EQ(client.GetStatus(), SocketStatus::Failed);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "serverTransport == nullptr || inProc != nullptr");
    EXPECT_EQ(reports[0].message,
              "ClientSocket::ConnectInProc requires an in-process server (ServerSocket::StartInProc); "
              "a TCP server (ServerSocket::Start) cannot be connected to in-process.");
}

TEST_F(InProcTransportTest, StoppingOrDisconnectingFromInsideADeliveryFailsItsAssertion) {
    struct Case {
        const char* message;
        bool stopServer;
    };
    for (const Case& c : {Case{"ServerSocket::Stop must not be called from a net callback.", true},
                          Case{"ClientSocket::Disconnect must not be called from a net callback.", false}}) {
        // The block runs in a child process, so the server started there leaves this one untouched
        // and the loop can go round again. The message is looked for in the child's stderr, where
        // the installed handler writes it. Should no assertion fail, the child exits with 0, which
        // does not count as a death, and the test fails.
        EXPECT_DEATH(
            {
                InstallStderrAssertHandler();
                ClientSocket client;
                client.SetVersion(kVersion);
                server.SetReceiveCallback([&](uint32_t, const uint8_t*, size_t) {
                    if (c.stopServer) {
                        server.Stop();
                    } else {
                        client.Disconnect();
                    }
                });
                server.StartInProc(1, "inproc");
                client.ConnectInProc(server);
                client.Send("x", 1);
                std::_Exit(0);
            },
            c.message);
    }
}

TEST_F(InProcTransportTest, ThreadsSendingAtOnceEachGetTheirAnswersOnTheirOwnThread) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 1000;
    // Each thread has its own copy. The receive callback raises the copy of the thread it runs on,
    // which is how the test learns where an answer was delivered.
    thread_local int answersHere = 0;
    std::atomic<int> answersTotal{0};
    ClientSocket client;
    client.SetVersion(kVersion);
    client.SetReceiveCallback([&](const uint8_t*, size_t) {
        ++answersHere;
        answersTotal.fetch_add(1);
    });
    // Sends each message straight back, so every successful Send should bring the client one
    // answer.
    server.SetReceiveCallback(
        [&](uint32_t id, const uint8_t* data, size_t size) { EXPECT_TRUE(server.SendTo(id, data, size)); });
    server.StartInProc(1, "inproc");
    client.ConnectInProc(server);
    std::vector<int> answers(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                ASSERT_TRUE(client.Send(&i, sizeof(i)));
            }
            // Read right after the last Send, with no waiting, so all of this thread's answers
            // must have been delivered by then. Each thread writes an element of its own, so the
            // vector needs no lock.
            answers[t] = answersHere;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Expects 1000 for each of the four threads. Had one thread delivered another's answers, these
    // numbers would be uneven even though the total of 4000 below still came out right.
    EXPECT_EQ(answers, std::vector<int>(kThreads, kMessages));
    EXPECT_EQ(answersTotal.load(), kThreads * kMessages);
}

} // namespace
