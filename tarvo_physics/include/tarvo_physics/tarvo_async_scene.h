#pragma once

#include <functional>
#include <string_view>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo {

// How an asynchronous scene sizes its steps.
struct AsyncStepParams {
    // Step by fixedTimeStepSeconds, back to back, instead of by the wall clock.
    bool useFixedTimeStep = false;
    double fixedTimeStepSeconds = 0.01;
    // Wall-clock stepping: at most one step per minimum interval, each at most the maximum long.
    double minDynamicTimeStepSeconds = 0.001;
    double maxDynamicTimeStepSeconds = 0.01;
    // When set, gives the size of each step in seconds (a negative or NaN result gives none, and
    // the rules above apply). It runs on the simulation thread while the scene's state lock is
    // held: it may block to pace the simulation but must not call this asynchronous scene.
    std::function<double()> timeStepCallback;
};

// A scene that simulates on a thread of its own (named "Tarvo AsyncScen", the first 15
// characters of "Tarvo AsyncScene"), so that the calling thread never waits for a step. Other
// threads change the scene only through queued commands, which run on that thread in the order
// queued, paused or not, before the next step. Made and destroyed by the Context; every
// operation may be called from any thread.
class TARVO_PHYSICS_API AsyncScene {
public:
    virtual Context* GetContext() = 0;
    // An empty function is refused with a Warning. A command may queue further commands; they run
    // in the next round. An exception leaving a command is logged at Error and the loop goes on.
    virtual void QueueCommand(std::function<void(Scene*)> fn) = 0;
    // Handle 0 is ignored silently; an actor gone by the time the command runs is skipped with a
    // Warning.
    virtual void QueueActorCommand(ActorHandle actor, std::function<void(Actor*)> fn) = 0;
    // Returns once every command queued before the call has run (also while paused). Refused with
    // an Error log (once per process) on the simulation thread, where it would wait for itself.
    virtual void WaitForQueuedCommands() = 0;
    // Forwarded to the scene at once, on the calling thread.
    virtual CallbackHandle RegisterPreStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                   int order) = 0;
    virtual CallbackHandle RegisterPostStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                    int order) = 0;
    virtual void CancelCallback(CallbackHandle handle) = 0;
    // Returns the handle at once (0 for actor handle 0) and registers it by a queued command; a
    // registration that fails there is logged as a Warning and leaves the handle unregistered.
    virtual QueryHandle RegisterActorQuery(ActorHandle actor, QueryType type, bool computeImmediately) = 0;
    virtual void CancelActorQuery(ActorHandle actor, QueryHandle query) = 0;
    virtual AsyncStepParams GetAsyncStepParams() const = 0;
    // Bounds must be finite and the fixed step zero or within the range Scene::Step accepts
    // ([Scene::kMinStepSeconds, Scene::kMaxStepSeconds]; a size that is zero in single precision
    // counts as zero); a negative maximum is stored as 0 and the minimum is clamped into
    // [0, maximum]. Applies from the next step. A size the time-step callback gives goes to
    // Scene::Step as it is, which refuses one outside that range with its Error log line.
    virtual void SetAsyncStepParams(const AsyncStepParams& params, Error& error) = 0;
    // Takes effect at the next round; a step under way completes.
    virtual void Pause(bool pause) = 0;
    // On the simulation thread: whether the current round is idle.
    virtual bool IsPaused() const = 0;
    // One step (the callback's size, else fixedTimeStepSeconds), then paused; requests made
    // before the loop sees them give one step.
    virtual void RequestStepThenPause() = 0;

    virtual ~AsyncScene();
};

} // namespace tarvo
