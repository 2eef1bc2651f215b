#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>

#include "tarvo_core/net/discovery.h"

// The server side of discovery, run by a TCP server's accept thread.

namespace tarvo::net {

// The loopback broadcast address: only this machine can send to it, and every socket bound to it
// (of one reuse-port group) gets its own copy of each datagram.
inline constexpr uint32_t kLoopbackBroadcast = 0x7fffffffu;
// The multicast group of probes, joined on the loopback interface only.
inline constexpr uint32_t kDiscoveryGroup = 0xefff4342u; // 239.255.67.66

// Whether an address (host byte order) is in 127.0.0.0/8.
constexpr bool IsLoopbackAddress(uint32_t address) {
    return (address >> 24) == 127;
}

// The non-blocking datagram socket on which a TCP server listening on listenAddress takes probes
// to port: bound to the loopback broadcast address for a loopback listener, else to every
// interface and in the multicast group. -1 when it cannot be made (the server then runs without
// discovery; nothing is logged).
int OpenDiscoverySocket(in_addr listenAddress, uint16_t port);

// Reads one datagram from the socket and, when it is a probe, answers its sender with the
// description describe gives (called only then) unless that is too long. Anything else is
// dropped without a word.
void AnswerDiscoveryProbe(int fd, const std::function<ServerInfo()>& describe);

} // namespace tarvo::net
