/*
 * Finds servers on this machine and the local network by exchanging single UDP datagrams.
 * ServerList::Refresh sends a probe, which is just the magic bytes, to several addresses and
 * leaves a Worker thread reading the answers that return to the same socket. On the server side,
 * AnswerDiscoveryProbe replies on a socket from OpenDiscoverySocket with the same magic followed
 * by a ServerInfo as JSON. The worker decodes each answer, sets its address from the sender and
 * adds it to the list that GetServers copies. The worker thread and the callers share that list
 * under a mutex, and the old worker must be gone before the list is cleared.
 */
#include "tarvo_core/net/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "discovery_socket.h"
#include "socket_io.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/log.h"

// These fields form the JSON body of an answer, so a change here changes what servers and
// searching clients exchange.
SR_BeginStruct(tarvo::net::ServerInfo)
    SR_Field(label)
    SR_Field(address)
    SR_Field(port)
    SR_Field(numClients)
    SR_Field(maxClients)
    SR_Field(version)
SR_EndStruct()

namespace tarvo::net {

namespace {

// Takes address and port in host byte order and converts both here; a caller that has already
// applied htonl would get the bytes swapped twice.
sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(address);
    socketAddress.sin_port = htons(port);
    return socketAddress;
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Receives one datagram (at most kDiscoveryDatagramBytes of it; the rest is dropped by the
// system) with its sender; false when none is waiting or the socket failed.
bool ReceiveDatagram(int fd, uint8_t (&buffer)[kDiscoveryDatagramBytes], size_t& size, sockaddr_in& sender) {
    for (;;) {
        // recvfrom overwrites the length, so it is set again for each retry.
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // A datagram of 0 bytes is a valid receipt, not an end of stream; it leaves size at 0, and
        // IsDiscoveryProbe then rejects it.
        if (received >= 0) {
            size = static_cast<size_t>(received);
            return senderLength >= sizeof(sockaddr_in) && sender.sin_family == AF_INET;
        }
        // A signal only interrupted the call, so it is tried again; other errors, including an
        // empty queue, end the attempt.
        if (errno != EINTR) {
            return false;
        }
    }
}

// Best effort: MSG_DONTWAIT drops the datagram rather than wait for buffer space, even on a socket
// that is still blocking, as in Refresh. Only an interrupted call is repeated, and the caller
// learns of no failure.
void SendDatagram(int fd, const void* data, size_t size, const sockaddr_in& target) {
    while (::sendto(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
                    sizeof(target)) < 0 &&
           errno == EINTR) {
    }
}

const RIdidive::TypeInfo& ServerInfoType() {
    return RIdidiveTypeTraits<ServerInfo>::GetTypeInfo();
}

} // namespace

// Tests the leading bytes only, so it holds for answers too, and DecodeDiscoveryAnswer uses it for
// them. The size is compared first, which keeps memcmp within a short datagram.
bool IsDiscoveryProbe(const uint8_t* data, size_t size) {
    return size >= sizeof(kDiscoveryMagic) && std::memcmp(data, kDiscoveryMagic, sizeof(kDiscoveryMagic)) == 0;
}

bool EncodeDiscoveryAnswer(const ServerInfo& info, DynamicArray<uint8_t>& datagram) {
    datagram.clear();
    const std::string json = RIdidive::detail::SaveToJsonString(&info, ServerInfoType(), false);
    // The limit is checked before anything is written, so an answer that is too long leaves
    // datagram empty.
    if (json.size() > kMaxDiscoveryJsonBytes) {
        return false;
    }
    datagram.ResizeUninitialized(sizeof(kDiscoveryMagic) + json.size());
    std::memcpy(datagram.data(), kDiscoveryMagic, sizeof(kDiscoveryMagic));
    std::memcpy(datagram.data() + sizeof(kDiscoveryMagic), json.data(), json.size());
    return true;
}

bool DecodeDiscoveryAnswer(const uint8_t* data, size_t size, ServerInfo& info) {
    if (!IsDiscoveryProbe(data, size)) {
        return false;
    }
    // Read into a local first, so info keeps its old contents when the answer is rejected.
    ServerInfo read;
    int issues = 0;
    // The check above guarantees at least the magic's length, so this subtraction cannot wrap
    // around.
    const std::string text(reinterpret_cast<const char*>(data) + sizeof(kDiscoveryMagic),
                           size - sizeof(kDiscoveryMagic));
    RIdidive::detail::LoadFromJsonString(&read, ServerInfoType(), text, RIdidive::DeserializeFlags::ReportUnknownFields,
                                         issues);
    // One reported issue is enough to reject the whole answer; a partly read description is never
    // listed.
    if (issues != 0) {
        return false;
    }
    info = std::move(read);
    return true;
}

std::string DiscoveredServerAddress(uint32_t sender, const DynamicArray<uint32_t>& localAddresses) {
    if (IsLoopbackAddress(sender) ||
        std::find(localAddresses.begin(), localAddresses.end(), sender) != localAddresses.end()) {
        return "127.0.0.1";
    }
    in_addr address{};
    address.s_addr = htonl(sender);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// Gives host byte order, as DiscoveredServerAddress compares it. When the interfaces cannot be
// read the result is empty, and then only 127.x.x.x senders count as local.
DynamicArray<uint32_t> LocalIPv4Addresses() {
    DynamicArray<uint32_t> addresses;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr));
        }
    }
    ::freeifaddrs(interfaces);
    return addresses;
}

int OpenDiscoverySocket(in_addr listenAddress, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // Both options must be set before bind: they let several servers on one machine share the
    // discovery port.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    const bool loopbackOnly = IsLoopbackAddress(ntohl(listenAddress.s_addr));
    // A loopback listener must not be found from elsewhere either: only this machine can reach
    // the loopback broadcast address, and nothing sent to another address arrives there.
    const sockaddr_in local = SocketAddress(loopbackOnly ? kLoopbackBroadcast : INADDR_ANY, port);
    // From here on the descriptor is owned by this function until it is returned, so a failed bind
    // has to close it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        CloseSocket(fd);
        return -1;
    }
    if (!loopbackOnly) {
        // Fails where the loopback interface takes no multicast; discovery then goes on without.
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = htonl(kDiscoveryGroup);
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        (void)::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
    }
    return fd;
}

void AnswerDiscoveryProbe(int fd, const std::function<ServerInfo()>& describe) {
    uint8_t buffer[kDiscoveryDatagramBytes];
    size_t size = 0;
    sockaddr_in sender{};
    if (!ReceiveDatagram(fd, buffer, size, sender) || !IsDiscoveryProbe(buffer, size)) {
        return;
    }
    DynamicArray<uint8_t> answer;
    // The reply goes to the address and port the probe came from, which is the socket the
    // searching Worker reads.
    if (EncodeDiscoveryAnswer(describe(), answer)) {
        SendDatagram(fd, answer.data(), answer.size(), sender);
    }
}

// One Refresh's collection: its socket, the thread that reads answers from it, and where they go.
class ServerList::Worker {
public:
    // Takes over fd and closes it in the destructor, whether or not Start succeeds. The mutex and
    // the list are borrowed from the ServerList.
    Worker(int fd, std::mutex& mutex, DynamicArray<ServerInfo>& servers)
        : _fd(fd), _mutex(mutex), _servers(servers), _localAddresses(LocalIPv4Addresses()) {}
    ~Worker() {
        // The order matters: the flag is cleared, then the pipe wakes a thread blocked in poll,
        // then join waits for it. Closing the socket before the join could leave the thread
        // polling a descriptor number that has been reused.
        _running = false;
        _wakePipe.Signal();
        if (_thread.joinable()) {
            _thread.join();
        }
        CloseSocket(_fd);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False, starting nothing, without a wake pipe (the thread could never be stopped).
    bool Start() {
        if (!_wakePipe.IsValid()) {
            return false;
        }
        // Set before the thread exists, because Run leaves its loop at once when it reads false.
        _running = true;
        _thread = std::thread([this] { Run(); });
        return true;
    }

private:
    void Run() {
        SetCurrentThreadName("Tarvo Net Discovery");
        while (_running.load()) {
            pollfd entries[2] = {{_fd, POLLIN, 0}, {_wakePipe.GetReadFd(), POLLIN, 0}};
            if (!WaitReady(entries, 2, _running)) {
                break;
            }
            // Reading also clears a pending error, which would otherwise wake poll again at once.
            if ((entries[0].revents & (POLLIN | POLLERR)) != 0) {
                CollectOne();
            }
        }
    }

    void CollectOne() {
        uint8_t buffer[kDiscoveryDatagramBytes];
        size_t size = 0;
        sockaddr_in sender{};
        ServerInfo info;
        if (!ReceiveDatagram(_fd, buffer, size, sender) || !DecodeDiscoveryAnswer(buffer, size, info)) {
            return;
        }
        // What the answer says of its address is not taken: the sender is where it is.
        info.address = DiscoveredServerAddress(ntohl(sender.sin_addr.s_addr), _localAddresses);
        // Receiving and decoding are done by now, so the lock is held for the list alone and
        // GetServers does not wait on the network.
        std::lock_guard<std::mutex> lock(_mutex);
        // One entry per server: it answers every probe that reached it, and the first answer wins.
        const bool listed = std::any_of(_servers.begin(), _servers.end(), [&](const ServerInfo& server) {
            return server.port == info.port && server.address == info.address;
        });
        if (!listed) {
            _servers.push_back(std::move(info));
        }
    }

    const int _fd;
    WakePipe _wakePipe;
    std::mutex& _mutex;
    DynamicArray<ServerInfo>& _servers;
    // Taken once per Refresh, before the thread starts, so the thread reads it without a lock; an
    // address gained later counts as local from the next Refresh.
    const DynamicArray<uint32_t> _localAddresses;
    std::atomic<bool> _running{false};
    std::thread _thread;
};

ServerList::ServerList(uint16_t discoveryPort) : _discoveryPort(discoveryPort) {}

// The worker's thread uses _mutex and _servers, so it is joined before the members are destroyed.
ServerList::~ServerList() {
    _worker.reset();
}

// Takes effect with the next Refresh; probes already sent and servers already listed stay.
void ServerList::SetLanDiscovery(bool enabled) {
    _lanDiscovery = enabled;
}

// Returns once the probes are sent; the answers arrive later through the worker. With discovery
// port 0 it does nothing and even keeps the old list.
void ServerList::Refresh() {
    if (_discoveryPort == 0) {
        return;
    }
    // The old worker is joined before the list is cleared, otherwise it could still add an answer
    // to an earlier probe. Its socket closes with it, so late answers do not reach the new search.
    _worker.reset();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _servers.clear();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // Without SO_BROADCAST the system refuses to send to a broadcast address.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // The first send gives the unbound socket its port, and the answers come back there. They wait
    // in the socket's buffer until the worker's thread starts reading.
    const auto probe = [&](uint32_t address) {
        SendDatagram(fd, kDiscoveryMagic, sizeof(kDiscoveryMagic), SocketAddress(address, _discoveryPort));
    };
    if (_lanDiscovery) {
        probe(INADDR_BROADCAST);
    }
    probe(kLoopbackBroadcast);
    if (_lanDiscovery) {
        // Group probes are sent out through the loopback interface, where OpenDiscoverySocket
        // joins the group, and looped back so that sockets on this machine receive them.
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char loop = 1;
        (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
        (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        probe(kDiscoveryGroup);
    }
    // A unicast datagram reaches just one socket of a reuse-port group, so this probe alone would
    // not find several servers on one machine.
    probe(INADDR_LOOPBACK);
    if (!SetNonBlocking(fd)) {
        CloseSocket(fd);
        return;
    }
    auto worker = std::make_unique<Worker>(fd, _mutex, _servers);
    if (!worker->Start()) {
        TARVO_LOG_WARNING("tarvo::net: wake pipe unavailable; discovery disabled");
    }
    // A worker that did not start is kept as well: it owns the socket and closes it at the next
    // Refresh or on destruction.
    _worker = std::move(worker);
}

// Replaces out with a copy of what has been collected so far; soon after a Refresh it may be empty
// or incomplete.
void ServerList::GetServers(DynamicArray<ServerInfo>& out) const {
    std::lock_guard<std::mutex> lock(_mutex);
    out = _servers;
}

} // namespace tarvo::net
