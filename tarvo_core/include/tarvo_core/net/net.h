#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"

// Debug-net connections: opaque payloads between one server (ServerSocket) and its clients
// (ClientSocket), either over TCP (the handshake and frames of wire_format.h) or within one
// process (no sockets, no threads: a payload is handed to the other end's callback on the sending
// thread).
//
// Threads of a TCP server: one accept thread ("Tarvo Net Accept", which also answers discovery
// probes, discovery.h) and one receive thread per connection ("Tarvo Net Recv <id>"; the system
// shows the first 15 characters). Receive and client event callbacks run on the receive threads,
// several at once for several clients; sends run on the caller's thread. A TCP client has a client
// thread ("Tarvo Net Client"), on which its receive and status callbacks run, and, while
// connected, a send thread ("Tarvo Net Send"). In process every callback runs on the thread whose operation caused it;
// a send made from inside a callback is queued on that thread and delivered once the callback has
// returned, so callbacks never re-enter each other.
//
// No lock of this layer is held while a callback runs, so a callback may replace any callback and
// may send. It must not stop the server or disconnect the client it is called for: that is
// refused by an assertion (the server would wait for its own thread).
//
// Failures are logged (lines beginning "tarvo::net:"), never returned as tarvo::Error.

namespace tarvo::net {

// Server side, per connection.
enum class ClientEvent : int32_t {
    // The client passed the handshake (in process: was admitted).
    Connected = 0,
    // The connection of a client that had passed the handshake (or been admitted) has ended.
    Disconnected = 1,
};

// Client side.
enum class SocketStatus : int32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    // Refused, lost, or impossible to connect.
    Failed = 3,
};

using ServerReceiveFn = std::function<void(uint32_t client, const uint8_t* data, size_t size)>;
using ClientEventFn = std::function<void(uint32_t client, ClientEvent event)>;
using ClientReceiveFn = std::function<void(const uint8_t* data, size_t size)>;
using StatusFn = std::function<void(SocketStatus status)>;

// Whether the calling thread is inside an in-process delivery.
TARVO_CORE_API bool InInProcCallback();

// The address a TCP server listens on unless SetBindAddress names another.
inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";

class ServerTransport;
class ClientSocket;

// The server end. Every operation may be called from any thread; the set-up calls (SetVersion,
// SetDiscoveryPort, SetBindAddress) only while stopped.
class TARVO_CORE_API ServerSocket {
public:
    ServerSocket();
    // Stops first.
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // The protocol version clients must present (default 0).
    void SetVersion(uint64_t version);
    // The UDP port on which a TCP server answers discovery probes (discovery.h); 0 (the default)
    // answers none. A server listening on a loopback address answers probes from this machine
    // only; one listening wider answers them on every interface.
    void SetDiscoveryPort(uint16_t port);
    // The IPv4 address, dotted, that TCP servers listen on: "127.0.0.1" by default, so that only
    // this machine reaches them; "0.0.0.0" for every interface. False, keeping the address, for
    // text that is not a dotted IPv4 address.
    bool SetBindAddress(std::string_view address);
    // How long a TCP client may take, after its handshake, to send its whole first frame before
    // it is disconnected (a client that says nothing would hold its place, and the client limit,
    // for as long as it stays); 0, the default, sets no limit. Before Start or after Stop.
    void SetFirstFrameTimeout(std::chrono::milliseconds timeout);

    // Starts a TCP server on the first free port of port .. port + 15 (0: one the system picks),
    // after stopping. Nothing is returned: GetPort() is not 0 when it started; a failure is
    // logged at Info.
    void Start(uint16_t port, int maxClients, std::string_view label);
    // Starts an in-process server, after stopping; it never fails.
    void StartInProc(int maxClients, std::string_view label);
    // Ends every connection (each connected client is reported Disconnected) and waits for the
    // network threads. Does nothing when stopped. Not from a callback of this server.
    void Stop();

    // The bound TCP port; 0 for an in-process server and when stopped.
    uint16_t GetPort() const;
    // The ids of the current connections in accept order; over TCP also those whose handshake has
    // not arrived yet. Ids start at 1 and are never reused while the server runs.
    DynamicArray<uint32_t> GetClients() const;
    // The label that discovery answers carry.
    void SetLabel(std::string_view label);

    // Sends one payload to a client; false for an unknown client, an oversized payload or, over
    // TCP, a full queue. Over TCP the frame is queued for the connection's send thread and the
    // call never waits for the peer: a queue holds up to 64 MiB (any one frame when empty), and a
    // client that takes no data for 5 seconds is disconnected.
    bool SendTo(uint32_t client, const void* data, size_t size);
    // Sends one payload to every client that passed the handshake (failures are ignored); over TCP
    // a client whose queue already holds 8 MiB is skipped.
    void Broadcast(const void* data, size_t size);
    // The bytes queued for a TCP client and not yet written (0 in process and for unknown ids).
    size_t GetQueuedBytes(uint32_t client) const;
    // Ends a client's TCP connection as if it had closed it (it is reported Disconnected when its
    // receive thread ends). In-process connections are ended by their client only: false, as for
    // an unknown client.
    bool CloseClient(uint32_t client);

    // Replace the callbacks; allowed at any time.
    void SetReceiveCallback(ServerReceiveFn callback);
    void SetClientCallback(ClientEventFn callback);

private:
    friend class ClientSocket;
    struct Impl;
    std::shared_ptr<ServerTransport> LoadTransport() const;
    std::unique_ptr<Impl> _impl;
};

// The client end: over TCP to a dotted IPv4 address (no name lookup), or to an in-process server.
//
// Statuses over TCP: Connect -> Connecting -> (handshake sent) Connected -> (connection ends)
// Failed. The server sends nothing back for the handshake, so a server that refuses the client
// (client limit, another protocol version) shows as Connected followed by Failed. Attempts that
// fail before the handshake is sent (nothing listening, say) are retried every 100 ms, silently,
// until Disconnect; a connection once made is not made again. Text that is not a dotted IPv4
// address fails at once, logged at Error: "tarvo::net: invalid IPv4 address '<host>'; not
// retrying". After Failed the client stays failed until the next Connect, ConnectInProc or
// Disconnect; Disconnect always ends Disconnected.
class TARVO_CORE_API ClientSocket {
public:
    ClientSocket();
    // Disconnects first.
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // The protocol version to present (the server's, see ServerInfo::version); only before
    // connecting (or after Disconnect).
    void SetVersion(uint64_t version);
    // Starts connecting over TCP to host (dotted IPv4) and port, after disconnecting; returns at
    // once. Progress shows in the status.
    void Connect(std::string_view host, uint16_t port);
    // Connects to the in-process server of server, on this thread: the status ends Connected
    // (the server sees ClientEvent::Connected) or Failed (no in-process server, another protocol
    // version, or the server is full). A TCP server cannot be reached this way (assertion).
    void ConnectInProc(ServerSocket& server);
    // Ends the connection and waits for the client's threads; the status becomes Disconnected
    // (Failed first when a TCP connection was established). Not from a callback of this client.
    void Disconnect();

    SocketStatus GetStatus() const;
    // The host and port connected to; empty and 0 in process and without a connection.
    void GetAddress(std::string& host, uint16_t& port) const;
    // Sends one payload; false without a connection or once it has failed. Over TCP the payload
    // is copied into a queue and sent by the send thread, in order: payloads sent while
    // connecting go out once connected. A payload over kMaxFrameBytes (wire_format.h) is refused
    // by the send thread (logged at Error once per process), which then ends: the client goes on
    // receiving, and Send still returns true, but nothing more is sent until the connection ends.
    bool Send(const void* data, size_t size);

    // Replace the callbacks; allowed at any time.
    void SetReceiveCallback(ClientReceiveFn callback);
    void SetStatusCallback(StatusFn callback);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace tarvo::net
