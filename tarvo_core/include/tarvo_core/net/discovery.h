#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"

// Finding debug-net servers over UDP (IPv4). A started TCP server with a discovery port
// (ServerSocket::SetDiscoveryPort) answers every datagram that begins with "TARV" (the probe)
// with one datagram of at most 512 bytes: "TARV" and its ServerInfo as compact JSON. In-process
// servers answer nothing.
//
// Discovery stays on this machine unless asked otherwise:
// - a server listening on a loopback address (the default) takes probes sent to the loopback
//   broadcast address 127.255.255.255 only, which nothing outside the machine can send; a server
//   given a wider address (ServerSocket::SetBindAddress) takes them on every interface and in the
//   multicast group 239.255.67.66 on the loopback interface;
// - ServerList::Refresh probes 127.255.255.255 and 127.0.0.1; the broadcast to 255.255.255.255
//   and the multicast probe are sent only after SetLanDiscovery(true).
//
// Several servers of one machine share a discovery port: each answers its own copy of a broadcast
// probe, and the list tells them apart by TCP port.

namespace tarvo::net {

// What a discovery answer says about a server.
struct ServerInfo {
    std::string label;
    // Empty in the answer; the list fills in where the answer came from: "127.0.0.1" for this
    // machine, else the sender's dotted address.
    std::string address;
    // The server's TCP port.
    uint16_t port = 0;
    // Current connections, also those whose handshake has not arrived yet.
    uint16_t numClients = 0;
    uint16_t maxClients = 0;
    // The server's protocol version (ClientSocket::SetVersion must present it).
    uint64_t version = 0;
};

// The first bytes of every probe and answer.
inline constexpr char kDiscoveryMagic[4] = {'T', 'A', 'R', 'V'};
// The largest datagram either side sends or reads.
inline constexpr size_t kDiscoveryDatagramBytes = 512;
// The largest JSON text of an answer; a server whose description is longer answers nothing.
inline constexpr size_t kMaxDiscoveryJsonBytes = kDiscoveryDatagramBytes - sizeof(kDiscoveryMagic);

// Whether a datagram is a probe: at least 4 bytes beginning with "TARV" (the rest is ignored).
TARVO_CORE_API bool IsDiscoveryProbe(const uint8_t* data, size_t size);
// The answer datagram describing a server ("TARV" and the compact JSON of info, address
// included as given). False, leaving datagram empty, when the JSON is over 508 bytes.
TARVO_CORE_API bool EncodeDiscoveryAnswer(const ServerInfo& info, DynamicArray<uint8_t>& datagram);
// Reads an answer datagram into info. False when it is not one: shorter than 4 bytes, another
// magic, text that does not parse (the reflection reader reports that on standard output) or any
// issue with it, an unknown key included. Keys that are missing keep their defaults.
TARVO_CORE_API bool DecodeDiscoveryAnswer(const uint8_t* data, size_t size, ServerInfo& info);

// The address a server is listed with for an answer from sender (IPv4, host byte order):
// "127.0.0.1" for an address in 127.0.0.0/8 or one of localAddresses (this machine's), else the
// sender's dotted address.
TARVO_CORE_API std::string DiscoveredServerAddress(uint32_t sender, const DynamicArray<uint32_t>& localAddresses);
// The IPv4 addresses of this machine's interfaces, host byte order (empty when the system cannot
// list them).
TARVO_CORE_API DynamicArray<uint32_t> LocalIPv4Addresses();

// The servers that answer probes on one discovery port. Each Refresh starts over: it forgets what
// was found, sends new probes and collects the answers on its own thread ("Tarvo Net Discovery";
// the system shows "Tarvo Net Disco") until the next Refresh or the destruction. Entries never
// expire: a server that stops stays listed until the next Refresh. A server is listed once per
// address and TCP port, with its first answer.
//
// Refresh and the destructor must not run at the same time on one list; GetServers may be called
// from any thread.
class TARVO_CORE_API ServerList {
public:
    // Port 0 finds nothing: Refresh then does nothing. No socket is made here.
    explicit ServerList(uint16_t discoveryPort);
    ~ServerList();
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    // Whether the next Refresh also probes beyond this machine (the broadcast to
    // 255.255.255.255) and the multicast group. Off by default.
    void SetLanDiscovery(bool enabled);
    // Forgets the servers found so far, probes, and collects answers in the background; returns
    // at once. The only line it may log: "tarvo::net: wake pipe unavailable; discovery disabled".
    void Refresh();
    // Replaces out with the servers found so far, in arrival order.
    void GetServers(DynamicArray<ServerInfo>& out) const;

private:
    class Worker;

    const uint16_t _discoveryPort;
    bool _lanDiscovery = false;
    mutable std::mutex _mutex;
    DynamicArray<ServerInfo> _servers;
    std::unique_ptr<Worker> _worker;
};

} // namespace tarvo::net

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::net::ServerInfo)
