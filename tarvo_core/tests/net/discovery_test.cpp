/*
 * Runs servers and server lists against each other over UDP on this machine and checks which
 * probes are answered, which answers are listed and under what address. The main test walks a
 * table of cases: each gets a new discovery port, which its servers and lists share, and none may
 * log a warning. Where a case needs handmade bytes or a look at the raw traffic, a plain datagram
 * socket of the test plays the list or the server. An ignored datagram leaves no trace, so cases
 * that expect silence send something later that must arrive, and look once it has. A second test
 * checks directly how a sender's address turns into the listed one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "tarvo_core/net/discovery.h"
#include "tarvo_core/net/net.h"
#include "tarvo_core/reflection/json_form.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo::testing;
using tarvo::DynamicArray;
using tarvo::net::ServerInfo;
using tarvo::net::ServerList;
using tarvo::net::ServerSocket;

// Has its top bit set and needs 60 significant bits, so neither a signed 64-bit value nor a double
// holds it exactly: a version that lost bits on its way through the JSON would compare unequal.
constexpr uint64_t kVersion = 0xfedcba9876543210ull;
constexpr uint32_t kLoopbackBroadcast = 0x7fffffffu;

// A UDP port that no socket of this machine uses right now, so that concurrent test runs do not
// hear each other's servers.
uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // Port and address stay zero: the kernel picks the port, and picks one that is free on all
    // interfaces, as the bind covers them all.
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    // Still 0 when bind or getsockname fails, which the test checks for before it runs a case.
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The datagram sockets this process holds.
int DatagramSocketCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t length = sizeof(type);
        // getsockopt fails on descriptors that are not sockets, such as the one that reads this
        // directory, so they drop out here. Datagram sockets of other families do count, which is
        // why callers compare two counts instead of expecting a fixed one.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM) {
            ++count;
        }
    }
    return count;
}

struct Datagram {
    std::vector<uint8_t> bytes;
    // Kept in network byte order, exactly as received, so it can be passed back to SendTo as the
    // target of a reply.
    sockaddr_in sender{};
};

// A datagram socket of the test: on 127.0.0.1 (any port) to send probes and read answers, or on
// the loopback broadcast address and a discovery port to stand in for a server.
class UdpPeer {
public:
    // Takes the address and port in host byte order; port 0 lets the kernel choose one.
    explicit UdpPeer(uint32_t address = INADDR_LOOPBACK, uint16_t port = 0) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        const sockaddr_in local = Address(address, port);
        // A constructor cannot use gtest's fatal assertions, so the result is kept and the cases
        // that ask for a particular port assert IsBound() themselves.
        _bound = ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
    }
    ~UdpPeer() { ::close(_fd); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    static sockaddr_in Address(uint32_t address, uint16_t port) {
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_addr.s_addr = htonl(address);
        socketAddress.sin_port = htons(port);
        return socketAddress;
    }

    bool IsBound() const { return _bound; }
    // True means the kernel took the whole datagram. It says nothing about whether a socket was
    // there to receive it.
    bool SendTo(const sockaddr_in& target, const std::string& bytes) {
        return ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                        sizeof(target)) == static_cast<ssize_t>(bytes.size());
    }
    bool SendTo(uint32_t address, uint16_t port, const std::string& bytes) {
        return SendTo(Address(address, port), bytes);
    }
    // The next datagram, waiting until the deadline.
    bool Receive(Datagram& datagram, Clock::time_point deadline) {
        // poll can report a datagram that recvfrom then does not deliver, so a failed read goes
        // back to waiting for whatever time is left.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd entry{_fd, POLLIN, 0};
            // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left, poll
            // waits 1 ms instead of returning at once with a timeout of 0.
            if (left < 0 || ::poll(&entry, 1, static_cast<int>(left) + 1) <= 0) {
                return false;
            }
            if (ReceiveWaiting(datagram)) {
                return true;
            }
        }
    }
    bool Receive(Datagram& datagram) { return Receive(datagram, Clock::now() + kWaitTimeout); }
    // A datagram already waiting, without blocking.
    bool ReceiveWaiting(Datagram& datagram) {
        // A longer datagram would be cut to this size. The answers expected here are at most 512
        // bytes.
        uint8_t buffer[2048];
        socklen_t length = sizeof(datagram.sender);
        const ssize_t size = ::recvfrom(_fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&datagram.sender), &length);
        if (size < 0) {
            return false;
        }
        // A datagram of size 0 is a valid one: it gives empty bytes and true, while false means
        // that nothing could be read.
        datagram.bytes.assign(buffer, buffer + size);
        return true;
    }
    // The destination address of the next datagram (IP_PKTINFO must be on), waiting for it.
    bool ReceiveDestination(std::string& destination) {
        pollfd entry{_fd, POLLIN, 0};
        // The timeout's count is taken as seconds, and poll wants milliseconds.
        if (::poll(&entry, 1, static_cast<int>(kWaitTimeout.count() * 1000)) <= 0) {
            return false;
        }
        uint8_t buffer[2048];
        iovec part{buffer, sizeof(buffer)};
        // The CMSG macros read cmsghdr structures in place from this buffer, so it needs their
        // alignment.
        alignas(cmsghdr) uint8_t control[256];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (::recvmsg(_fd, &message, MSG_DONTWAIT) < 0) {
            return false;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                // Copied out because CMSG_DATA does not promise an address aligned for in_pktinfo.
                std::memcpy(&info, CMSG_DATA(header), sizeof(info));
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
                destination = text;
                return true;
            }
        }
        // The datagram has been consumed by now, even though its destination is unknown.
        return false;
    }
    int GetFd() const { return _fd; }
    int CountWaiting() {
        int count = 0;
        Datagram datagram;
        // Empties the queue as it counts, so a later call sees only what has arrived since.
        while (ReceiveWaiting(datagram)) {
            ++count;
        }
        return count;
    }

private:
    int _fd = -1;
    bool _bound = false;
};

std::string AnswerDatagram(const std::string& json) {
    // The magic stands directly before the JSON, with no length or separator, so an answer is four
    // bytes longer than its JSON.
    return "TARV" + json;
}

std::string JsonOf(const ServerInfo& info) {
    // Uses the library's own type information, so field names and layout need no second copy here,
    // and the length can serve to compute labels for the size limit.
    return RIdidive::detail::SaveToJsonString(&info, RIdidiveTypeTraits<ServerInfo>::GetTypeInfo(), false);
}

std::vector<ServerInfo> Servers(const ServerList& list) {
    // Works on a copy filled by the list, so callers can go through it and compare it while more
    // answers come in.
    DynamicArray<ServerInfo> servers;
    list.GetServers(servers);
    return std::vector<ServerInfo>(servers.begin(), servers.end());
}

int CountListed(const ServerList& list, uint16_t port) {
    const std::vector<ServerInfo> servers = Servers(list);
    // Counts instead of stopping at the first match, so a server listed twice is noticed. The port
    // is enough to tell the servers of a case apart.
    return static_cast<int>(std::count_if(servers.begin(), servers.end(),
                                          [&](const ServerInfo& server) { return server.port == port; }));
}

bool WaitListed(const ServerList& list, uint16_t port) {
    return WaitUntil([&] { return CountListed(list, port) > 0; });
}

// Holds for a while that the condition stays true: for what must not arrive after something
// that did (a late datagram comes within microseconds on the loopback interface).
template <typename Condition> bool StaysTrue(const Condition& condition) {
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    // Looks about every 5 ms for 300 ms and gives up at the first failure; the check after the
    // loop covers what happened during the last sleep.
    while (Clock::now() < until) {
        if (!condition()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class DiscoveryTest : public LogCaptureTest {
public:
    // A server answering probes on this case's discovery port.
    std::unique_ptr<ServerSocket> StartServer(const std::string& label, int maxClients,
                                              const char* bindAddress = "127.0.0.1") {
        // discoveryPort must be chosen before this is called. Version, discovery port and bind
        // address are set before Start, so the server has them from its first answer. Start's port
        // 0 asks for any free TCP port, and GetPort() still being 0 afterwards would mean that it
        // did not start.
        auto server = std::make_unique<ServerSocket>();
        server->SetVersion(kVersion);
        server->SetDiscoveryPort(discoveryPort);
        EXPECT_TRUE(server->SetBindAddress(bindAddress));
        server->Start(0, maxClients, label);
        EXPECT_NE(server->GetPort(), 0);
        return server;
    }

    // What a server started by StartServer says of itself with no client connected.
    static ServerInfo Described(const ServerSocket& server, const std::string& label, int maxClients) {
        // The address and the number of clients keep their defaults, empty and 0: a server does
        // not state its own address, and nobody is connected.
        ServerInfo info;
        info.label = label;
        info.port = server.GetPort();
        info.maxClients = static_cast<uint16_t>(maxClients);
        info.version = kVersion;
        return info;
    }

    // A label of plain letters that makes the server's answer JSON exactly jsonBytes long.
    static std::string LabelForJsonOf(const ServerSocket& server, int maxClients, size_t jsonBytes) {
        // Each 'a' adds exactly one byte, as it needs no escaping: if the JSON with an empty label
        // took 80 bytes, 508 would need 428 letters. The port's digits are part of that length, so
        // the label fits this one server. jsonBytes must not be below the length with an empty
        // label, or the subtraction wraps around.
        return std::string(jsonBytes - JsonOf(Described(server, "", maxClients)).size(), 'a');
    }

    // Replaced before each case by the loop at the end of ServersAndLists; StartServer and the
    // cases read it.
    uint16_t discoveryPort = 0;
};

TEST_F(DiscoveryTest, ServersAndLists) {
    struct Case {
        const char* name;
        std::function<void(DiscoveryTest&)> run;
    };
    // A case keeps its servers, lists and peers as locals, so they are gone before the next one
    // begins. The lambdas are not members of the fixture, which is why what they use of it is
    // public.
    const std::vector<Case> cases = {
        {"with discovery port 0 a server opens no datagram socket, and a list on port 0 sends nothing",
         [](DiscoveryTest& t) {
             // The process may already hold datagram sockets for other reasons, so only a change
             // in the count matters.
             const int before = DatagramSocketCount();
             ServerSocket server;
             server.Start(0, 4, "silent");
             ASSERT_NE(server.GetPort(), 0);
             EXPECT_EQ(DatagramSocketCount(), before);
             ServerList list(0);
             list.Refresh();
             EXPECT_EQ(DatagramSocketCount(), before);
             EXPECT_FALSE(HasThread("Tarvo Net Disco"));
             EXPECT_TRUE(Servers(list).empty());
         }},
        {"a server that answers two probes is listed once, as 127.0.0.1, with its counts and version",
         [](DiscoveryTest& t) {
             // Listening on every interface, it takes both the loopback broadcast and the unicast
             // probe of a list.
             const std::unique_ptr<ServerSocket> server = t.StartServer("wide", 5, "0.0.0.0");
             // The open TCP connection is enough to count as a client; no handshake is sent.
             // Waiting for it first makes sure the answers below report one client.
             RawClient viewer;
             ASSERT_TRUE(viewer.Connect(server->GetPort()));
             ASSERT_TRUE(WaitUntil([&] { return server->GetClients().size() == 1; }));
             UdpPeer prober;
             ASSERT_TRUE(prober.SendTo(kLoopbackBroadcast, t.discoveryPort, "TARV"));
             ASSERT_TRUE(prober.SendTo(INADDR_LOOPBACK, t.discoveryPort, "TARV"));
             for (int answer = 0; answer < 2; ++answer) {
                 Datagram datagram;
                 ASSERT_TRUE(prober.Receive(datagram)) << "answer " << answer;
                 ServerInfo info;
                 ASSERT_TRUE(tarvo::net::DecodeDiscoveryAnswer(datagram.bytes.data(), datagram.bytes.size(), info));
                 EXPECT_EQ(info.port, server->GetPort());
                 // The server leaves its address empty. The list fills it in from the sender of
                 // the answer, as the checks further down show.
                 EXPECT_EQ(info.address, "");
             }

             ServerList list(t.discoveryPort);
             list.Refresh();
             ASSERT_TRUE(WaitListed(list, server->GetPort()));
             // The list sends two probes and this server answers both, so the second answer may
             // come after the first look. The count has to stay at 1, not just reach it.
             EXPECT_TRUE(StaysTrue([&] { return CountListed(list, server->GetPort()) == 1; }));
             const std::vector<ServerInfo> servers = Servers(list);
             ASSERT_EQ(servers.size(), 1u);
             EXPECT_EQ(servers[0].label, "wide");
             EXPECT_EQ(servers[0].address, "127.0.0.1");
             EXPECT_EQ(servers[0].numClients, 1);
             EXPECT_EQ(servers[0].maxClients, 5);
             EXPECT_EQ(servers[0].version, kVersion);
         }},
        {"a label whose JSON is 508 bytes is listed, 509 is not",
         [](DiscoveryTest& t) {
             // Both start with an empty label, because the JSON contains the port and its length
             // is known only once the server has one.
             const std::unique_ptr<ServerSocket> longest = t.StartServer("", 2);
             const std::unique_ptr<ServerSocket> tooLong = t.StartServer("", 2);
             const std::string label508 = LabelForJsonOf(*longest, 2, 508);
             longest->SetLabel(label508);
             tooLong->SetLabel(LabelForJsonOf(*tooLong, 2, 509));
             ServerList list(t.discoveryPort);
             list.Refresh();
             ASSERT_TRUE(WaitListed(list, longest->GetPort()));
             EXPECT_EQ(Servers(list)[0].label, label508);
             // Both got the same broadcast probe at the same moment.
             EXPECT_TRUE(StaysTrue([&] { return CountListed(list, tooLong->GetPort()) == 0; }));

             DynamicArray<uint8_t> datagram;
             // The same limit without a network: 4 bytes of magic and 508 of JSON make 512, which
             // is accepted, and one letter more makes 513, which is not.
             EXPECT_TRUE(tarvo::net::EncodeDiscoveryAnswer(Described(*longest, label508, 2), datagram));
             EXPECT_EQ(datagram.size(), 512u);
             EXPECT_FALSE(
                 tarvo::net::EncodeDiscoveryAnswer(Described(*tooLong, LabelForJsonOf(*tooLong, 2, 509), 2), datagram));
             // The array still held 512 bytes from the call before, so this shows that a refused
             // encode also clears its output.
             EXPECT_TRUE(datagram.empty());
         }},
        {"answers with an extra key, another magic or text that is not a ServerInfo are ignored",
         [](DiscoveryTest& t) {
             // Stands in for servers: it answers the list's probe with each datagram in turn and
             // last with a valid answer; once that is listed, every earlier one was read.
             UdpPeer fake(kLoopbackBroadcast, t.discoveryPort);
             ASSERT_TRUE(fake.IsBound());
             ServerList list(t.discoveryPort);
             list.Refresh();
             Datagram probe;
             ASSERT_TRUE(fake.Receive(probe));
             EXPECT_EQ(std::string(probe.bytes.begin(), probe.bytes.end()), "TARV");
             // Each entry breaks one thing: an unknown key, the magic, JSON that ends early, a
             // port given as a string, an array in place of an object, and a datagram shorter than
             // the magic.
             const std::vector<std::string> ignored = {
                 AnswerDatagram(R"({"address":"","extra":1,"label":"extra","maxClients":1,"numClients":0,)"
                                R"("port":1001,"version":0})"),
                 "TARX" + JsonOf(ServerInfo{"magic", "", 1002, 0, 1, 0}),
                 AnswerDatagram("{\"label\":\"cut"),
                 AnswerDatagram(R"({"label":"typed","port":"1004"})"),
                 AnswerDatagram("[1005]"),
                 "TAR",
             };
             for (const std::string& datagram : ignored) {
                 ASSERT_TRUE(fake.SendTo(probe.sender, datagram));
             }
             // Keys left out keep their defaults; the address given is replaced by where the
             // answer came from.
             ASSERT_TRUE(fake.SendTo(probe.sender, AnswerDatagram(R"({"address":"10.9.9.9","label":"valid",)"
                                                                  R"("port":1006,"version":-1})")));
             ASSERT_TRUE(WaitListed(list, 1006));
             const std::vector<ServerInfo> servers = Servers(list);
             // Exactly one entry: the six datagrams sent before the valid one left nothing behind.
             ASSERT_EQ(servers.size(), 1u);
             EXPECT_EQ(servers[0].label, "valid");
             EXPECT_EQ(servers[0].address, "127.0.0.1");
             EXPECT_EQ(servers[0].maxClients, 0);
             // The -1 in the JSON arrives in the unsigned field as all ones, 18446744073709551615.
             EXPECT_EQ(servers[0].version, ~uint64_t(0));
         }},
        {"two servers with different TCP ports are both listed while the list's thread runs",
         [](DiscoveryTest& t) {
             const std::unique_ptr<ServerSocket> first = t.StartServer("first", 3);
             const std::unique_ptr<ServerSocket> second = t.StartServer("second", 3);
             ServerList list(t.discoveryPort);
             list.Refresh();
             // The two answers may arrive in either order, so each server is waited for by its own
             // port.
             ASSERT_TRUE(WaitListed(list, first->GetPort()));
             ASSERT_TRUE(WaitListed(list, second->GetPort()));
             // The name is 15 characters long, the most that Linux keeps for a thread.
             EXPECT_TRUE(HasThread("Tarvo Net Disco"));
             for (const ServerInfo& server : Servers(list)) {
                 EXPECT_EQ(server.address, "127.0.0.1");
                 EXPECT_EQ(server.label, server.port == first->GetPort() ? "first" : "second");
             }
         }},
        {"\"TARX\", \"TAR\" and 600 bytes beginning \"TARV\" get no answer, no answer and one",
         [](DiscoveryTest& t) {
             const std::unique_ptr<ServerSocket> server = t.StartServer("filter", 1);
             UdpPeer prober;
             // Its probe follows each case to the same server, which reads datagrams in order:
             // once its answer is in, the case's answer (if any) is too.
             UdpPeer sentinel;
             struct Probe {
                 std::string bytes;
                 uint32_t to;
                 int answers;
             };
             // The 600 bytes are the magic and 596 letters: the first four decide, and what
             // follows them does not stop the answer.
             for (const Probe& probe :
                  {Probe{"TARX", kLoopbackBroadcast, 0}, Probe{"TAR", kLoopbackBroadcast, 0},
                   Probe{"TARV" + std::string(596, 'x'), kLoopbackBroadcast, 1}, Probe{"TARV", kLoopbackBroadcast, 1},
                   // A server listening on loopback takes probes to the loopback broadcast address
                   // only, which no other machine can send to.
                   Probe{"TARV", INADDR_LOOPBACK, 0}}) {
                 // Eight characters keep the trace of the long probe readable.
                 SCOPED_TRACE(probe.bytes.substr(0, 8) + (probe.to == INADDR_LOOPBACK ? " to 127.0.0.1" : ""));
                 ASSERT_TRUE(prober.SendTo(probe.to, t.discoveryPort, probe.bytes));
                 ASSERT_TRUE(sentinel.SendTo(kLoopbackBroadcast, t.discoveryPort, "TARV"));
                 Datagram answer;
                 ASSERT_TRUE(sentinel.Receive(answer));
                 // Counting also empties the prober's queue, so the next probe starts from zero.
                 EXPECT_EQ(prober.CountWaiting(), probe.answers);
             }
         }},
        {"a list probes 127.255.255.255 and 127.0.0.1, and nothing else unless asked",
         [](DiscoveryTest& t) {
             // On every interface, it hears every probe sent to the port that reaches this machine.
             UdpPeer listener(INADDR_ANY, t.discoveryPort);
             ASSERT_TRUE(listener.IsBound());
             const int on = 1;
             // Switched on before the list sends anything; ReceiveDestination can report a
             // destination only from this control message.
             ASSERT_EQ(::setsockopt(listener.GetFd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
             ServerList list(t.discoveryPort);
             list.Refresh();
             std::vector<std::string> destinations;
             std::string destination;
             // The probes go out in order and the unicast one last.
             while (destination != "127.0.0.1" && listener.ReceiveDestination(destination)) {
                 destinations.push_back(destination);
             }
             EXPECT_EQ(destinations, (std::vector<std::string>{"127.255.255.255", "127.0.0.1"}));
         }},
        {"a server stopped after Refresh stays listed until the next Refresh",
         [](DiscoveryTest& t) {
             // Not const like the others, as the case destroys this server halfway through.
             std::unique_ptr<ServerSocket> stopped = t.StartServer("stopped", 1);
             const std::unique_ptr<ServerSocket> running = t.StartServer("running", 1);
             // Saved now, since the server can no longer be asked once it is gone.
             const uint16_t stoppedPort = stopped->GetPort();
             ServerList list(t.discoveryPort);
             list.Refresh();
             ASSERT_TRUE(WaitListed(list, stoppedPort));
             ASSERT_TRUE(WaitListed(list, running->GetPort()));
             stopped.reset();
             // A server going away does not remove its entry; the second Refresh starts the list
             // afresh.
             EXPECT_EQ(CountListed(list, stoppedPort), 1);
             list.Refresh();
             // Its socket is closed: nothing can answer for it any more.
             ASSERT_TRUE(WaitListed(list, running->GetPort()));
             EXPECT_EQ(CountListed(list, stoppedPort), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each case keeps a datagram still on its way from one case out of the
        // next.
        discoveryPort = FreeUdpPort();
        ASSERT_NE(discoveryPort, 0);
        // A fatal assertion inside a case returns from its lambda only, so the check below and the
        // remaining cases still run.
        c.run(*this);
        // Covers the malformed datagrams too: they have to be dropped without a warning, or anyone
        // on the network could fill the log.
        EXPECT_TRUE(Texts(tarvo::LogChannel::Warning).empty());
    }
}

TEST(DiscoveredServerAddress, ThisMachineIsLoopbackAndOthersKeepTheirAddress) {
    const DynamicArray<uint32_t> local = tarvo::net::LocalIPv4Addresses();
    ASSERT_FALSE(local.empty());
    // The addresses are in host byte order, so they compare directly with INADDR_LOOPBACK,
    // 0x7f000001.
    EXPECT_NE(std::find(local.begin(), local.end(), uint32_t(INADDR_LOOPBACK)), local.end());
    struct Case {
        uint32_t sender;
        DynamicArray<uint32_t> local;
        const char* address;
    };
    std::vector<Case> cases = {
        {0x7f000001, local, "127.0.0.1"},
        {0x7f08090a, local, "127.0.0.1"},
        {0x7f08090a, {}, "127.0.0.1"},
        {0x0a010203, {}, "10.1.2.3"},
        {0xc0a80001, {0x0a000005}, "192.168.0.1"},
        // An address of one of this machine's interfaces.
        {0x0a000005, {0x0a000005}, "127.0.0.1"},
    };
    // This machine's own interface addresses, as the list records them.
    for (uint32_t address : local) {
        cases.push_back({address, local, "127.0.0.1"});
    }
    if (std::find(local.begin(), local.end(), uint32_t(0x0a010203)) == local.end()) {
        cases.push_back({0x0a010203, local, "10.1.2.3"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(tarvo::net::DiscoveredServerAddress(c.sender, c.local), c.address);
    }
}

} // namespace
