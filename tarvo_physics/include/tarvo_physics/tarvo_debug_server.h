#pragma once

#include <cstdint>

#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_physics/export.h"

// The engine's debug server (Context::GetDebugServer): one viewer at a time, a program over TCP
// or a client in the same process, sees the context's scenes, follows them being added and
// removed, holds, paces, steps and restores each through its scene debugger, receives their actors,
// meshes and debug drawing, and reads every log line (the messages of tarvo_debug_protocol.h).
//
// Every context has one, idle until the embedding program starts it; nothing in the engine does.
// While started the server is the process-wide log sink: it prints each line as the default sink
// does and also sends it to the viewer. A viewer that connects holds every scene before its next
// step until it sends Play, FastForward or a single step.
namespace tarvo {

class Scene;

namespace net {
class MessageServer;
} // namespace net

class TARVO_PHYSICS_API DebugServer {
public:
    // Starts serving over TCP on 127.0.0.1 at the first free port of port .. port + 15 (0: one
    // the system picks) and answers discovery probes of this machine on UDP port 7330. A server
    // that could not bind still counts as started, with GetPort() 0 (logged). A second Start while
    // started is ignored, whatever its port; after StartInProc it is an assertion failure.
    virtual void Start(uint16_t port) = 0;
    // Detaches the viewer's debuggers (held scenes go on), puts back the log sink that was in
    // force before the start, then ends the connections. Does nothing when idle. Not from a
    // network callback.
    virtual void Stop() = 0;
    virtual bool HasStarted() const = 0;
    virtual bool HasClient() const = 0;
    // The TCP port bound; 0 in process and while idle.
    virtual uint16_t GetPort() const = 0;
    // The coordinate space announced to viewers (RUB, 1.0 unless set); only while idle. An invalid
    // space, or a call while started, is an assertion failure.
    virtual void SetCoordinateSpace(const CoordinateSpace& space) = 0;
    virtual ~DebugServer();
};

namespace dbg {

// What the engine and an in-process viewer reach beyond the public operations.
class TARVO_PHYSICS_API DebugServerInternal : public DebugServer {
public:
    // Starts serving within this process (net::ClientSocket::ConnectInProc on
    // GetMessageServer()->GetSocket()); an assertion failure while started over TCP.
    virtual void StartInProc() = 0;
    // Called by the context right after it created a scene and right before it destroys one.
    virtual void AddScene(Scene* scene) = 0;
    virtual void RemoveScene(Scene* scene) = 0;
    // The message server under the debug server: to listen wider than this machine
    // (SetBindAddress before Start), or to reach its socket in process.
    virtual net::MessageServer* GetMessageServer() = 0;
};

} // namespace dbg
} // namespace tarvo
