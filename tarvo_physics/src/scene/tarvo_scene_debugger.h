#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
    // Cuts the link to the client and drops the queued requests; any thread. It waits for no
    // step: a step held by the debugger lets go within one slice, and the callbacks stay until
    // Release.
    virtual void Detach(SceneImpl* scene) = 0;
    // Gives back what the debugger holds in the scene, its step callbacks included; called on the
    // stepping thread once the scene has replaced it.
    virtual void Release(SceneImpl* scene) = 0;
    virtual ~SceneDebugger() = default;
};

// A viewer may leave this many bytes unread before it is dropped: past it, what the scenes send
// would pile up in memory for a peer that never takes it.
inline constexpr size_t kMaxViewerQueuedBytes = size_t{16} << 20;

// What the debuggers of one viewer share: when it last asked for a step. A step held longer than
// holdDeadline past that (or past the connection) drops the viewer, pings or not. A zero deadline
// holds for as long as the viewer stays.
struct ViewerActivity {
    using Clock = std::chrono::steady_clock;

    explicit ViewerActivity(Clock::duration deadline) : holdDeadline(deadline) { NoteStepRequest(); }
    void NoteStepRequest() { lastStepRequest.store(Clock::now().time_since_epoch().count()); }
    bool IsOverdue() const {
        return holdDeadline.count() > 0 &&
               Clock::now().time_since_epoch() - Clock::duration(lastStepRequest.load()) > holdDeadline;
    }

    const Clock::duration holdDeadline;
    std::atomic<Clock::rep> lastStepRequest{0};
    // Set by the first debugger that drops the viewer, so that it is said once.
    std::atomic<bool> dropped{false};
};

// Sends message to client; a client that has left more than kMaxViewerQueuedBytes unread is
// dropped with a Warning.
void SendToViewer(net::MessageServer& server, uint32_t client, const net::Message& message);

// A debugger for the given client of server, with its two step callbacks registered on scene; the
// caller installs it (SceneImpl::SetDebugger). It starts in Pause and captures the scene's state
// just before the first step it lets through. The callbacks hold the debugger only while they
// run, so a debugger freed with them still registered is never reached.
std::shared_ptr<SceneDebugger> CreateSceneDebugger(uint32_t client, SceneImpl* scene, net::MessageServer& server,
                                                   std::shared_ptr<ViewerActivity> activity = nullptr);

} // namespace dbg
} // namespace tarvo
