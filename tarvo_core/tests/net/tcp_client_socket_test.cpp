/*
 * Drives a client socket through connecting, retrying, refusal, misuse and oversized frames, and
 * compares the exact sequence of statuses, payloads and log lines. Most cases connect to the
 * fixture's real server; a hand-played server on a plain socket stands in where broken or
 * inspected bytes are needed. Cases are table entries holding a lambda, run in a loop. The first
 * test shares one fixture among its cases and resets it after each, while the two others run each
 * case in a child process, because a case there ends the process or depends on a line logged once
 * per process.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
using tarvo::net::ClientSocket;
using tarvo::net::ServerSocket;
using tarvo::net::SocketStatus;

// Shared by both sides unless a case passes kVersion + 1 to make them differ.
constexpr uint64_t kVersion = 0x0123456789abcdefull;

using Statuses = std::vector<std::string>;

// The payloads a client received, in order.
class Inbox {
public:
    tarvo::net::ClientReceiveFn Callback() {
        return [this](const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> lock(_mutex);
            // Built from pointer and size, so zero bytes inside a payload are kept.
            _payloads.emplace_back(reinterpret_cast<const char*>(data), size);
        };
    }
    std::vector<std::string> Payloads() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _payloads;
    }
    // Finds the payload anywhere in the list, so others may have arrived before or after it.
    bool WaitFor(const std::string& payload) const {
        return WaitUntil([&] {
            const std::vector<std::string> payloads = Payloads();
            return std::find(payloads.begin(), payloads.end(), payload) != payloads.end();
        });
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _payloads;
};

// A client whose statuses and payloads the test reads.
struct WatchedClient {
    // The version has to be set before connecting, which the socket asserts. With the callbacks in
    // place by then as well, no status or payload of the connection goes unrecorded.
    explicit WatchedClient(uint64_t version = kVersion) {
        socket.SetVersion(version);
        socket.SetStatusCallback(statuses.Callback());
        socket.SetReceiveCallback(inbox.Callback());
    }
    // Declared before the socket, which reports Disconnected to them when it goes.
    StatusLog statuses;
    Inbox inbox;
    ClientSocket socket;
};

// A port on 127.0.0.1 that is held (bound) but where nothing listens: connecting to it is
// refused until released.
struct ReservedPort {
    ReservedPort() : fd(ListenOn(0, -1)), port(LocalPort(fd)) {}
    ~ReservedPort() { Release(); }
    // May be called by the test and again by the destructor; the second call finds -1 and does
    // nothing.
    void Release() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Has to stay declared before port, whose initial value is read from this descriptor.
    int fd;
    // Still valid after Release, so a server can then be started on the same number.
    const uint16_t port;
};

// Accepts one connection on 127.0.0.1 and plays a server from the test's side.
class RawServer {
public:
    // Listening from construction on, so the system completes a client's connection even before
    // AcceptWithHandshake is called.
    RawServer() : _listenFd(ListenOn(0)) {}
    ~RawServer() {
        Close();
        ::close(_listenFd);
    }
    uint16_t GetPort() const { return LocalPort(_listenFd); }
    // Accepts the client and reads its handshake.
    bool AcceptWithHandshake(uint64_t version) {
        // Blocks until a client arrives, so the client's Connect has to come first.
        _fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t handshake[tarvo::net::kHandshakeBytes];
        // The order matters: the handshake is checked only once a client was accepted and all its
        // bytes were read, so the buffer is never examined half filled.
        return _fd >= 0 && ReadExactly(handshake, sizeof(handshake)) && tarvo::net::IsValidHandshake(handshake, version);
    }
    // Makes a single call and counts a partial send as failure, which suits the few bytes the
    // cases send.
    bool Send(const void* data, size_t size) { return ::send(_fd, data, size, MSG_NOSIGNAL) == ssize_t(size); }
    // Reads until the client closes; the bytes read are returned.
    std::string ReadToEnd() {
        // Returns only when the client's side ends or the read fails, so call it after the
        // client's Disconnect.
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(_fd, buffer, sizeof(buffer), 0);
            if (count <= 0) {
                return bytes;
            }
            bytes.append(buffer, static_cast<size_t>(count));
        }
    }
    void Close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    bool ReadExactly(uint8_t* data, size_t size) {
        while (size > 0) {
            // Asks for no more than what is left of size, so bytes that follow the handshake stay
            // in the socket for ReadToEnd.
            const ssize_t count = ::recv(_fd, data, size, 0);
            if (count <= 0) {
                return false;
            }
            data += count;
            size -= static_cast<size_t>(count);
        }
        return true;
    }

    int _listenFd;
    int _fd = -1;
};

// A death-test pattern that matches text literally.
std::string LiteralPattern(const std::string& text) {
    std::string pattern;
    for (const char character : text) {
        // Escapes each character that has a meaning in a regular expression: "Start)." becomes
        // "Start\)\.". Unescaped, the parentheses in the expected messages would form groups and
        // no longer match themselves.
        if (std::string_view("\\^$.|?*+()[]{}").find(character) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += character;
    }
    return pattern;
}

// The cases reach the fixture through a ClientSocketTest reference. C++ does not let the test
// body's derived class use protected base members that way, so the using declarations below make
// them public.
class ClientSocketTest : public RecordedServerTest {
public:
    ClientSocketTest() : RecordedServerTest(kVersion) {}

    using LogCaptureTest::Messages;
    using LogCaptureTest::Texts;
    using RecordedServerTest::events;
    using RecordedServerTest::server;

    bool WaitReceived(uint32_t client, const std::string& text) { return recorder.WaitReceived(client, text); }
    // What was logged since the case began.
    std::vector<LoggedMessage> NewMessages() {
        std::vector<LoggedMessage> messages = Messages();
        // Drops the messages that earlier cases logged: with five messages and a mark of three,
        // the last two remain.
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(_logMark));
        return messages;
    }
    std::vector<std::string> NewTexts(LogChannel channel) { return TextsOn(NewMessages(), channel); }

    // The server stops first, so that what it reports while stopping is cleared and what it logs
    // lies before the new mark.
    void Reset() {
        server.Stop();
        recorder.Clear();
        _logMark = Messages().size();
    }

private:
    size_t _logMark = 0;
};

TEST_F(ClientSocketTest, ConnectionsStatusesAndRetries) {
    struct Case {
        const char* name;
        std::function<void(ClientSocketTest&)> run;
    };
    const std::vector<Case> cases = {
        {"a host name is refused at once, logged and not retried; Send then fails",
         [](ClientSocketTest& t) {
             // A server is listening on the port, so the failure can come only from the name and
             // not from a refused connection.
             t.server.Start(0, 4, "host name");
             WatchedClient client;
             client.socket.Connect("localhost", t.server.GetPort());
             ASSERT_TRUE(client.statuses.WaitFor(SocketStatus::Failed));
             // The client thread has ended: nothing will try again.
             ASSERT_TRUE(WaitUntil([] { return !HasThread("Tarvo Net Clien"); }));
             EXPECT_EQ(client.statuses.Statuses(), (Statuses{"Disconnected", "Connecting", "Failed"}));
             EXPECT_EQ(t.NewTexts(LogChannel::Error),
                       std::vector<std::string>{"tarvo::net: invalid IPv4 address 'localhost'; not retrying"});
             EXPECT_FALSE(client.socket.Send("x", 1));
             EXPECT_TRUE(t.server.GetClients().empty());
             std::string host;
             uint16_t port = 0;
             // The address given to Connect is still reported after the failure, in the form it
             // was passed.
             client.socket.GetAddress(host, port);
             EXPECT_EQ(host, "localhost");
             EXPECT_EQ(port, t.server.GetPort());
         }},
        {"with nothing listening it stays Connecting, and Disconnect ends it within 200 ms",
         [](ClientSocketTest& t) {
             // Refused at once (the retry wait is cut short), or never answered (the wait for the
             // connection is): a listener whose one-place queue is taken drops further requests.
             ReservedPort refused;
             const int full = ListenOn(0, 0);
             RawClient filler;
             // Takes the listener's single place and keeps it, as nothing here accepts
             // connections; the client's request to the same port then stays unanswered.
             ASSERT_TRUE(filler.Connect(LocalPort(full)));
             for (const uint16_t port : {refused.port, LocalPort(full)}) {
                 SCOPED_TRACE(port == refused.port ? "refused" : "unanswered");
                 WatchedClient client;
                 client.socket.Connect("127.0.0.1", port);
                 ASSERT_TRUE(client.statuses.WaitFor(SocketStatus::Connecting));
                 // Three retry intervals.
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 // The status has to hold across the retries: a refused attempt must not show up
                 // as Failed.
                 EXPECT_EQ(client.socket.GetStatus(), SocketStatus::Connecting);
                 const auto start = Clock::now();
                 client.socket.Disconnect();
                 const auto elapsed = Clock::now() - start;
                 EXPECT_LT(elapsed, std::chrono::milliseconds(200))
                     << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
                 // Connecting appears once although the attempt was repeated, so a retry must not
                 // be reported as a new status.
                 EXPECT_EQ(client.statuses.Statuses(), (Statuses{"Disconnected", "Connecting", "Disconnected"}));
             }
             ::close(full);
             EXPECT_TRUE(t.NewMessages().empty());
         }},
        {"a payload sent while connecting is delivered once a server comes up; both ways work",
         [](ClientSocketTest& t) {
             // Held but not listening, so the client is refused while no other process can take
             // the port.
             ReservedPort port;
             WatchedClient client;
             client.socket.Connect("127.0.0.1", port.port);
             ASSERT_TRUE(client.statuses.WaitFor(SocketStatus::Connecting));
             // Succeeds without a connection: the payload is kept and goes out once there is one.
             EXPECT_TRUE(client.socket.Send("early", 5));
             // An empty payload is a message of its own and has to arrive as one, not vanish.
             EXPECT_TRUE(client.socket.Send("", 0));
             // Has to come before Start, which could not bind the port while this descriptor holds
             // it.
             port.Release();
             t.server.Start(port.port, 4, "late server");
             ASSERT_EQ(t.server.GetPort(), port.port) << "the port was taken meanwhile";
             ASSERT_TRUE(t.WaitReceived(1, "early"));
             ASSERT_TRUE(t.WaitReceived(1, ""));
             ASSERT_TRUE(client.statuses.WaitFor(SocketStatus::Connected));
             // The system cuts thread names to 15 characters, hence the missing end of this one.
             EXPECT_TRUE(HasThread("Tarvo Net Clien"));
             EXPECT_TRUE(HasThread("Tarvo Net Send"));
             ASSERT_TRUE(t.server.SendTo(1, "hello", 5));
             ASSERT_TRUE(client.inbox.WaitFor("hello"));
             ASSERT_TRUE(client.socket.Send("later", 5));
             ASSERT_TRUE(t.WaitReceived(1, "later"));
             client.socket.Disconnect();
             // Ending a live connection reports Failed before Disconnected, whereas a client that
             // was still connecting goes straight to Disconnected.
             EXPECT_EQ(client.statuses.Statuses(),
                       (Statuses{"Disconnected", "Connecting", "Connected", "Failed", "Disconnected"}));
             // Waits, because the server learns of the closed connection on its own and possibly
             // later than Disconnect returns.
             EXPECT_TRUE(t.events.WaitFor({1, ClientEvent::Disconnected}));
             EXPECT_TRUE(t.NewMessages().empty());
         }},
        {"another protocol version goes Connecting, Connected, Failed and is never retried",
         [](ClientSocketTest& t) {
             t.server.Start(0, 4, "version");
             WatchedClient client(kVersion + 1);
             client.socket.Connect("127.0.0.1", t.server.GetPort());
             ASSERT_TRUE(client.statuses.WaitFor(SocketStatus::Failed));
             ASSERT_TRUE(WaitUntil([] { return !HasThread("Tarvo Net Clien"); }));
             // Connected therefore does not mean that the server admitted the client: here it is
             // reported although the versions differ.
             EXPECT_EQ(client.statuses.Statuses(), (Statuses{"Disconnected", "Connecting", "Connected", "Failed"}));
             EXPECT_FALSE(client.socket.Send("x", 1));
             // The server saw one connection only: the next one is its second.
             RawClient next;
             ASSERT_TRUE(next.Connect(t.server.GetPort()) && next.SendHandshake(kVersion));
             ASSERT_TRUE(t.events.WaitFor({2, ClientEvent::Connected}));
             // Client 1, refused for its version, leaves no event at all, neither Connected nor
             // Disconnected.
             EXPECT_EQ(t.events.Events(), (std::vector<EventLog::Event>{{2, ClientEvent::Connected}}));
         }},
        {"SetVersion after Connect fails its assertion; after Disconnect it is allowed",
         [](ClientSocketTest& t) {
             // From here on a failed assertion is added to reports and the code carries on, so the
             // calls after the misuse can be checked as well.
             std::vector<RecordedAssertion>& reports = RecordAssertions();
             ReservedPort port;
             ClientSocket client;
             client.Connect("127.0.0.1", port.port);
             client.SetVersion(1);
             ASSERT_EQ(reports.size(), 1u);
             EXPECT_EQ(reports[0].message, "ClientSocket::SetVersion must be called before Connect / ConnectInProc");
             client.Disconnect();
             client.SetVersion(2);
             // Still one, so the second SetVersion added no report.
             EXPECT_EQ(reports.size(), 1u);
             tarvo::assert_impl::SetOnAssertFn({});
         }},
        {"in process, another version or a full server ends Failed without a word",
         [](ClientSocketTest& t) {
             t.server.StartInProc(1, "in process");
             WatchedClient admitted;
             WatchedClient stranger(kVersion + 1);
             WatchedClient late;
             // The order decides who gets in: the server has one place, and the first client takes
             // it.
             admitted.socket.ConnectInProc(t.server);
             stranger.socket.ConnectInProc(t.server);
             late.socket.ConnectInProc(t.server);
             // Checked without waiting, since connecting in process is finished when ConnectInProc
             // returns.
             EXPECT_EQ(admitted.socket.GetStatus(), SocketStatus::Connected);
             for (const WatchedClient* refused : {&stranger, &late}) {
                 // Connecting and Connected are both absent: a refusal in process goes directly to
                 // Failed.
                 EXPECT_EQ(refused->statuses.Statuses(), (Statuses{"Disconnected", "Failed"}));
             }
             EXPECT_EQ(Ids(t.server.GetClients()), std::vector<uint32_t>{1});
             EXPECT_TRUE(t.NewMessages().empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT inside a case returns from its lambda only, so the reset and the
        // remaining cases still run.
        c.run(*this);
        Reset();
        // Thread names are looked up in the whole process, so a thread left over from one case
        // would mislead the checks of the next.
        ASSERT_TRUE(WaitUntil([] { return !HasThread("Tarvo Net Clien") && !HasThread("Tarvo Net Send"); }));
    }
}

// Each case misuses the socket in a child process and passes when that process dies with the
// expected message on its error output.
TEST_F(ClientSocketTest, MisuseFromACallbackOrOfATcpServerFailsItsAssertion) {
    struct Case {
        const char* message;
        std::function<void(ClientSocketTest&)> run;
    };
    const std::vector<Case> cases = {
        {"ClientSocket::Disconnect must not be called from a TCP client callback.",
         [](ClientSocketTest& t) {
             t.server.Start(0, 1, "");
             ClientSocket client;
             client.SetVersion(kVersion);
             client.SetStatusCallback([&](SocketStatus status) {
                 if (status == SocketStatus::Connected) {
                     // Runs inside the status callback, the place from which the call is
                     // forbidden.
                     client.Disconnect();
                 }
             });
             client.Connect("127.0.0.1", t.server.GetPort());
             // Reached only when the assertion does not stop the process.
             WaitUntil([] { return false; });
         }},
        {"ClientSocket::ConnectInProc requires an in-process server (ServerSocket::StartInProc); a TCP server "
         "(ServerSocket::Start) cannot be connected to in-process.",
         [](ClientSocketTest& t) {
             t.server.Start(0, 1, "");
             ClientSocket client;
             client.ConnectInProc(t.server);
         }},
    };
    for (const Case& c : cases) {
        // If no assertion stops the child, it reaches the exit with code 0, which EXPECT_DEATH
        // counts as a failure.
        EXPECT_DEATH(
            {
                InstallStderrAssertHandler();
                c.run(*this);
                std::_Exit(0);
            },
            LiteralPattern(c.message));
    }
}

TEST_F(ClientSocketTest, OversizedFramesEndOrStopTheirDirectionAndAreLoggedOnce) {
    struct Case {
        const char* name;
        // Run in a process of its own (the lines are logged once per process); true when the
        // client behaved.
        std::function<bool(ClientSocketTest&)> run;
        // Compared with the complete list of error texts, so a second copy or any other error
        // fails the case.
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a frame announced over 64 MiB fails the connection",
         [](ClientSocketTest& t) {
             RawServer raw;
             WatchedClient client;
             client.socket.Connect("127.0.0.1", raw.GetPort());
             // Only the header is sent, with no payload behind it, so the announced length alone
             // must make the client drop the connection.
             const auto header = tarvo::net::MakeFrameHeader(tarvo::net::kMaxFrameBytes + 1);
             return raw.AcceptWithHandshake(kVersion) && raw.Send(header.data(), header.size()) &&
                    client.statuses.WaitFor(SocketStatus::Failed) && client.inbox.Payloads().empty() &&
                    client.statuses.Statuses() == Statuses{"Disconnected", "Connecting", "Connected", "Failed"};
         },
         "tarvo::net: received oversized message length (67108865 bytes > 67108864 byte cap); dropping connection"},
        {"a payload over 64 MiB is refused; receiving goes on and nothing more is sent",
         [](ClientSocketTest& t) {
             RawServer raw;
             WatchedClient client;
             client.socket.Connect("127.0.0.1", raw.GetPort());
             if (!raw.AcceptWithHandshake(kVersion)) {
                 return false;
             }
             // 64 MiB is 67108864 bytes; one more gives the 67108865 of the expected line, the
             // smallest size that is refused.
             const std::vector<uint8_t> oversized(size_t(tarvo::net::kMaxFrameBytes) + 1, 0x42);
             // Send still returns true here, as the size is not refused in its result but in the
             // error logged later.
             const bool accepted = client.socket.Send(oversized.data(), oversized.size());
             // Waiting for the line makes sure that "after" is handed over when the refusal has
             // already happened.
             const bool refused = WaitUntil([&] { return !t.Texts(LogChannel::Error).empty(); });
             const bool stillAccepted = client.socket.Send("after", 5);
             const std::vector<uint8_t> frame = Frame({'o', 'k'});
             // Shows that the receiving direction still works after the refusal.
             const bool received = raw.Send(frame.data(), frame.size()) && client.inbox.WaitFor("ok");
             // Has to come before ReadToEnd, which returns only when the client's side is closed.
             client.socket.Disconnect();
             // An empty result proves that neither the oversized frame nor "after" reached the
             // wire; the handshake was already read when the client was accepted.
             return accepted && refused && stillAccepted && received && raw.ReadToEnd().empty();
         },
         "tarvo::net: refusing to send oversized message (67108865 bytes > 67108864 byte cap)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child exits with 0 only if both results hold, and prints them first, so a failure
        // shows which one was wrong.
        EXPECT_EXIT(
            {
                const bool behaved = c.run(*this);
                const bool loggedOnce = Texts(LogChannel::Error) == std::vector<std::string>{c.line};
                std::fprintf(stderr, "behaved: %d, logged once: %d\n", behaved, loggedOnce);
                std::_Exit(behaved && loggedOnce ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "behaved: 1, logged once: 1");
    }
}

} // namespace
