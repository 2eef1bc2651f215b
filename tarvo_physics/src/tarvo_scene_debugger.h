#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// The per-scene endpoint of one remote debug client. The debug server installs one in a scene for
// each client (SceneImpl::SetDebugger) and removes it again when the client leaves; the scene
// calls it only on the thread that steps the scene.
namespace tarvo {

class SceneImpl;

namespace net {
class Message;
} // namespace net

namespace dbg {

enum class StepMode : int32_t {
    Pause = 0,
    Play = 1,
    FastForward = 2,
};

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

} // namespace dbg
} // namespace tarvo
