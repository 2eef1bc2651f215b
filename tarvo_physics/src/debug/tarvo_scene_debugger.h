#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tarvo_physics/tarvo_debug_protocol.h"

// The per-scene endpoint of one remote debug client. The debug server installs one in a scene for
// each client (SceneImpl::SetDebugger) and removes it again when the client leaves; the scene
// calls it only on the thread that steps the scene.
namespace tarvo {

class SceneImpl;

namespace net {
class MessageServer;
} // namespace net

namespace dbg {

class SceneDebugger {
public:
    // Processes the queued requests and sends a due automatic sync.
    virtual void Update(SceneImpl* scene) = 0;
    virtual StepMode GetStepMode() const = 0;
    // Replaces the clock that paces the scene (seconds).
    virtual void SetClock(std::function<double()> clock) = 0;
    // Queues a request of the client; any thread.
    virtual void PostMessage(std::unique_ptr<net::Message> message) = 0;
    // Cuts the link to the client and cancels the debugger's step callbacks on the scene.
    virtual void Detach(SceneImpl* scene) = 0;
    // Gives back what the debugger holds in the scene; called once the scene has replaced it.
    virtual void Release(SceneImpl* scene) = 0;
    virtual ~SceneDebugger() = default;
};

// A debugger for the given client of server, with its two step callbacks registered on scene; the
// caller installs it (SceneImpl::SetDebugger). It starts in Pause and captures the scene's state
// just before the first step it lets through.
std::shared_ptr<SceneDebugger> CreateSceneDebugger(uint32_t client, SceneImpl* scene, net::MessageServer& server);

} // namespace dbg
} // namespace tarvo
