/*
 * Runs a physics scene on a thread of its own and lets other threads drive it. Callers append
 * functions to a queue under _mutex and wake the loop; each round takes the whole queue, runs it
 * in order, and then either steps the scene or updates its debugger. The flags _wake,
 * _stopRequested, _stepRequested and _pauseAfterStep are requests that one round picks up and
 * clears together, while _paused lasts. The constructor returns after the thread has published its
 * scene, and the destructor asks for a last round and joins, so the scene pointer is valid between
 * the two.
 */
#include "scene/tarvo_async_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

#include "scene/tarvo_context_impl.h"
#include "debug/tarvo_debug_draw.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {

namespace {

// The loop paces itself by a steady clock: a system clock set back would give negative steps.
int64_t NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WholeMicroseconds(double seconds) {
    // Truncates toward zero: 1/60 s becomes 16666 microseconds. The input must be finite, which
    // SetAsyncStepParams enforces for the dynamic bounds.
    return static_cast<int64_t>(seconds * 1e6);
}

// Something thrown out of a command or a step would end the loop's thread, and with it the
// process: it is logged instead, and the loop goes on.
template <typename Fn> void RunLogged(const char* what, const Fn& fn) {
    try {
        fn();
    } catch (const std::exception& exception) {
        TARVO_LOG_ERROR("AsyncScene: %s threw an exception: %s", what, exception.what());
    } catch (...) {
        TARVO_LOG_ERROR("AsyncScene: %s threw an exception.", what);
    }
}

// The end of one WaitForQueuedCommands: signalled when its marker command runs, or when the
// marker is destroyed without running (queued after the loop's last round), so that no caller
// waits for a command that will never run.
struct CommandsDone {
    std::mutex mutex;
    std::condition_variable condition;
    // Stays true once set, so a waiter that arrives after the signal returns at once instead of
    // missing the notification.
    bool done = false;

    // May run twice for one wait, from the command and again from the marker's destructor; the
    // second call changes nothing for the waiter.
    void Signal() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        condition.notify_all();
    }
};

class CommandsDoneMarker {
public:
    explicit CommandsDoneMarker(std::shared_ptr<CommandsDone> state) : _state(std::move(state)) {}
    // A copy would signal on its own destruction, possibly before the queued command has run.
    CommandsDoneMarker(const CommandsDoneMarker&) = delete;
    CommandsDoneMarker& operator=(const CommandsDoneMarker&) = delete;
    ~CommandsDoneMarker() { _state->Signal(); }

    void Signal() { _state->Signal(); }

private:
    // Shared, because the waiter may wake and drop its own reference while Signal is still inside
    // notify_all.
    std::shared_ptr<CommandsDone> _state;
};

} // namespace

AsyncScene::~AsyncScene() = default;

// The thread starts in the body, after every member is initialised, since ThreadBody uses the
// mutexes and flags right away.
AsyncSceneImpl::AsyncSceneImpl(ContextImpl* context, std::string_view name, bool startPaused)
    : _context(context), _name(name), _paused(startPaused) {
    TARVO_ASSERT(context != nullptr);
    TARVO_ASSERT_MSG(!TaskScheduler::IsCurrentThreadAWorker(),
                     "AsyncScene must not be created from a Tarvo worker thread. We should have caught this earlier.");
    TARVO_ASSERT_MSG(context->GetTaskScheduler()->GetNumOtherThreads() > 0,
                     "AsyncScene requires at least one worker thread. We should have caught this earlier.");
    std::promise<void> started;
    std::future<void> sceneCreated = started.get_future();
    // The thread owns the promise: it may still be inside set_value when this constructor goes on.
    _thread = std::thread([this, started = std::move(started)]() mutable { ThreadBody(&started); });
    // ThreadBody fulfils the promise after storing both the scene and its thread id, so
    // GetSceneImplUnsafe and IsSimThread give their final answers as soon as the constructor
    // returns.
    sceneCreated.wait();
    TARVO_ASSERT(_scene.load() != nullptr);
}

AsyncSceneImpl::~AsyncSceneImpl() {
    TARVO_ASSERT(_scene.load() != nullptr);
    // The loop would wait for itself (DestroyAsyncScene refuses this; DestroyContext on the loop's
    // thread, which is one of the context's workers, does not).
    TARVO_ASSERT_MSG(!IsSimThread(), "An AsyncScene cannot be destroyed on its own simulation thread.");
    {
        // Both flags change under the mutex the loop tests them with, so the request cannot slip
        // in between the loop's test and its sleep. _wake ends the wait early; _stopRequested
        // makes that round the last.
        std::lock_guard<std::mutex> lock(_mutex);
        _wake = true;
        _stopRequested = true;
    }
    _wakeCv.notify_one();
    {
        // On a pool worker the join would hold the worker: let a stand-in take its place.
        ScopedBlockingWait blocking;
        _thread.join();
    }
    TARVO_ASSERT_MSG(_scene.load() == nullptr,
                     "The Scene should have been destroyed on the simulation thread prior to exit");
}

void AsyncSceneImpl::ThreadBody(std::promise<void>* started) {
    // Comes first, so that the thread already counts as a worker when it creates the scene and
    // still does while it destroys it.
    ScopedDedicatedWorker worker(*_context->GetTaskScheduler());
    TARVO_ASSERT_MSG(TaskScheduler::IsCurrentThreadAWorker(),
                     "AsyncScene simulation task must run on a Tarvo worker thread.");
    SceneImpl* scene = VerifiedCast<SceneImpl*>(_context->CreateScene(_name));
    // Viewers reach the debug draw only from this thread, in commands and step callbacks.
    scene->GetDebugDrawInternal().RebindOwnerThread();
    _scene.store(scene, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(_threadIdMutex);
        _simThreadId = std::this_thread::get_id();
    }
    started->set_value();
    // A throw that leaves the loop itself ends here too, so DestroyScene below still runs.
    RunLogged("the simulation loop", [&] { SimulationLoop(*scene); });
    _context->DestroyScene(scene);
    _scene.store(nullptr, std::memory_order_release);
}

// Each round decides under _mutex what to do and clears the requests, then works with the lock
// released, so that commands and step callbacks may queue further commands. What they queue is
// left for the next round, and after a stop there is none.
void AsyncSceneImpl::SimulationLoop(SceneImpl& scene) {
    // The name stays on the thread; Linux keeps its first 15 characters.
    SetCurrentThreadName("Tarvo AsyncScene");
    std::vector<std::function<void(Scene*)>> taken;
    int64_t lastStepTime = NowMicroseconds();
    // Already due: a scene that starts unpaused steps in its first round without a wait.
    int64_t deadline = lastStepTime;
    for (;;) {
        std::unique_lock<std::mutex> lock(_mutex);
        int64_t now = NowMicroseconds();
        if (!_wake && now < deadline) {
            // NowMicroseconds counts from the steady clock's own epoch, so the deadline converts
            // straight back to a time point.
            const auto until = std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline));
            _wakeCv.wait_until(lock, until, [&] { return _wake || NowMicroseconds() >= deadline; });
            now = NowMicroseconds();
        }

        const bool paused = _paused;
        // A requested step overrides the pause for one round.
        const bool idle = paused && !_pauseAfterStep;
        bool step = false;
        // A stop wins over a step. A requested step ignores the deadline. A running scene steps
        // once the deadline has passed, so a round woken early by a command runs that command
        // without stepping.
        if (_stopRequested || idle) {
            step = false;
        } else if (_stepRequested && _pauseAfterStep) {
            step = true;
        } else if (!paused) {
            step = now >= deadline;
        }

        double stepSize = 0.0;
        if (!step) {
            if (idle) {
                // A paused scene still serves its debugger at this period.
                deadline = now + WholeMicroseconds(_params.maxDynamicTimeStepSeconds);
            }
        } else {
            double fromCallback = -1.0;
            if (_params.timeStepCallback) {
                // Called with _mutex held: a callback must not queue a command or read the
                // parameters, as that would lock a mutex its own thread already holds. A throw
                // leaves -1 here, and the size is then chosen as if there were no callback.
                RunLogged("the time-step callback", [&] { fromCallback = _params.timeStepCallback(); });
            }
            // NaN fails the comparison and counts as no size.
            if (fromCallback >= 0.0) {
                stepSize = fromCallback;
            } else if (_params.useFixedTimeStep || _pauseAfterStep) {
                // Neither this size nor the callback's moves the deadline, so a running scene
                // steps again without waiting. A requested step takes the fixed size too, as the
                // time since the last step may include a long pause.
                stepSize = _params.fixedTimeStepSeconds;
            } else {
                // Real time since the last dynamic step, capped: with a maximum of 0.1 s, a gap of
                // 0.25 s gives 100000 microseconds and a step of 0.1 s. The minimum decides when
                // the next step falls due.
                const int64_t elapsed =
                    std::min(now - lastStepTime, WholeMicroseconds(_params.maxDynamicTimeStepSeconds));
                stepSize = static_cast<double>(elapsed) * 1e-6;
                deadline = now + WholeMicroseconds(_params.minDynamicTimeStepSeconds);
                lastStepTime = now;
            }
        }

        _simThreadPaused = idle;
        const bool pauseAfterStep = _pauseAfterStep;
        const bool stop = _stopRequested;
        // The two vectors alternate and keep their capacity: steady queuing allocates only inside
        // the functions.
        _commands.swap(taken);
        _wake = false;
        _stopRequested = false;
        _stepRequested = false;
        _pauseAfterStep = false;
        lock.unlock();

        // Commands run in the order they were queued and before the step, so the step sees their
        // effects.
        for (std::function<void(Scene*)>& command : taken) {
            RunLogged("a queued command", [&] { command(&scene); });
        }
        // Destroys the functions while the lock is free, since the destructor of something they
        // captured may queue a command. It also leaves the vector empty for the next swap.
        taken.clear();

        if (step) {
            RunLogged("the scene step", [&] { scene.Step(stepSize); });
        } else {
            RunLogged("the debugger update", [&] { scene.UpdateDebugger(); });
        }

        if (pauseAfterStep) {
            std::lock_guard<std::mutex> pauseLock(_mutex);
            // Set after the step rather than before it, so a running scene reports itself paused
            // to other threads once the requested step has ended.
            _paused = true;
        }
        if (stop) {
            return;
        }
    }
}

void AsyncSceneImpl::WakeLoop() {
    _wakeCv.notify_one();
}

Context* AsyncSceneImpl::GetContext() {
    return _context;
}

void AsyncSceneImpl::QueueCommand(std::function<void(Scene*)> fn) {
    if (!fn) {
        TARVO_LOG_WARNING("AsyncScene::QueueCommand called with an empty function. Ignoring.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _commands.push_back(std::move(fn));
        _wake = true;
    }
    // Notified after the lock is released, so the loop does not wake just to wait for the mutex.
    WakeLoop();
}

void AsyncSceneImpl::QueueActorCommand(ActorHandle actor, std::function<void(Actor*)> fn) {
    if (actor.value == 0) {
        return;
    }
    if (!fn) {
        TARVO_LOG_WARNING("AsyncScene::QueueActorCommand called with an empty function. Ignoring.");
        return;
    }
    // The handle is looked up when the command runs, on the loop's thread. An actor destroyed in
    // the meantime gives a warning instead of a dangling pointer.
    QueueCommand([actor, fn = std::move(fn)](Scene* scene) {
        Actor* found = scene->GetActor(actor);
        if (found == nullptr) {
            TARVO_LOG_WARNING("QueueActorCommand called with invalid ActorHandle (%llu).",
                              static_cast<unsigned long long>(actor.value));
            return;
        }
        fn(found);
    });
}

void AsyncSceneImpl::WaitForQueuedCommands() {
    if (IsSimThread()) {
        TARVO_LOG_ONCE(LogChannel::Error,
                       "AsyncScene::WaitForQueuedCommands must not be called from the simulation thread (would "
                       "self-deadlock). Returning without waiting. Previously queued commands may not have executed "
                       "yet. Do not rely on their effects.");
        return;
    }
    auto state = std::make_shared<CommandsDone>();
    auto marker = std::make_shared<CommandsDoneMarker>(state);
    // Commands run in order, so once this one signals, those queued before it have finished.
    QueueCommand([marker](Scene*) { marker->Signal(); });
    // Leaves the queued function as the marker's last owner. If this frame kept a reference,
    // dropping the command unrun would not destroy the marker, and the wait below would not end.
    marker.reset();
    ScopedBlockingWait blocking;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->condition.wait(lock, [&] { return state->done; });
}

CallbackHandle AsyncSceneImpl::RegisterPreStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                       int order) {
    // Forwarded on the calling thread instead of queued, because the handle has to be returned
    // now.
    return GetSceneImplUnsafe()->RegisterPreStepCallback(name, std::move(fn), order);
}

CallbackHandle AsyncSceneImpl::RegisterPostStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                        int order) {
    return GetSceneImplUnsafe()->RegisterPostStepCallback(name, std::move(fn), order);
}

void AsyncSceneImpl::CancelCallback(CallbackHandle handle) {
    GetSceneImplUnsafe()->CancelCallback(handle);
}

QueryHandle AsyncSceneImpl::RegisterActorQuery(ActorHandle actor, QueryType type, bool computeImmediately) {
    if (actor.value == 0) {
        return {};
    }
    // The handle is made at once so that it can be returned, while the registration itself waits
    // in the queue. A failure there reaches the log, not the caller, who already holds the handle.
    const QueryHandle handle = GetSceneImplUnsafe()->NewQueryHandle(type);
    QueueCommand([actor, handle, computeImmediately](Scene* scene) {
        SceneImpl* impl = VerifiedCast<SceneImpl*>(scene);
        Error error;
        impl->RegisterActorQuery(impl->GetActor(actor), handle, computeImmediately, error);
        if (!error.IsOK()) {
            const std::string reason = FormatString("%s(%d): %s", error.GetFile(), error.GetLine(), error.GetMessage());
            TARVO_LOG_WARNING("RegisterActorQuery failed for QueryType %d. Reason: %s",
                              static_cast<int32_t>(GetQueryType(handle)), reason.c_str());
        }
    });
    return handle;
}

void AsyncSceneImpl::CancelActorQuery(ActorHandle actor, QueryHandle query) {
    // Goes through the same queue as RegisterActorQuery, so a cancellation made after a
    // registration also runs after it.
    QueueActorCommand(
        actor, [query](Actor* found) { VerifiedCast<SceneImpl*>(found->GetScene())->CancelActorQuery(found, query); });
}

AsyncStepParams AsyncSceneImpl::GetAsyncStepParams() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _params;
}

void AsyncSceneImpl::SetAsyncStepParams(const AsyncStepParams& params, Error& error) {
    if (!std::isfinite(params.minDynamicTimeStepSeconds) || !std::isfinite(params.maxDynamicTimeStepSeconds)) {
        TARVO_SET_ERROR(error, "AsyncStepParams dynamic time-step bounds must be finite.");
    }
    // -0 passes.
    if (!std::isfinite(params.fixedTimeStepSeconds) || params.fixedTimeStepSeconds < 0.0) {
        TARVO_SET_ERROR(error, "AsyncStepParams::fixedTimeStepSeconds must be finite and non-negative.");
    } else if (float(params.fixedTimeStepSeconds) != 0.0f &&
               !(params.fixedTimeStepSeconds >= Scene::kMinStepSeconds &&
                 params.fixedTimeStepSeconds <= Scene::kMaxStepSeconds)) {
        // What Scene::Step would refuse at every step; a size that is zero in single precision
        // gives steps of zero, as 0 does.
        TARVO_SET_ERROR(error, "AsyncStepParams::fixedTimeStepSeconds must be zero or within the range Scene::Step "
                               "accepts.");
    }
    // An error the caller passed in also ends the call here, with the parameters unchanged.
    if (!error.IsOK()) {
        return;
    }
    AsyncStepParams copy = params;
    // The maximum is settled first because std::clamp needs its lower bound not to exceed its
    // upper one. A maximum of -1 with a minimum of 0.5 becomes 0 and 0.
    copy.maxDynamicTimeStepSeconds = std::max(copy.maxDynamicTimeStepSeconds, 0.0);
    copy.minDynamicTimeStepSeconds = std::clamp(copy.minDynamicTimeStepSeconds, 0.0, copy.maxDynamicTimeStepSeconds);
    std::lock_guard<std::mutex> lock(_mutex);
    // The previous callback is released under the lock, where the loop cannot be calling it.
    _params = std::move(copy);
}

void AsyncSceneImpl::Pause(bool pause) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _paused = pause;
    }
    if (!pause) {
        WakeLoop();
    }
}

bool AsyncSceneImpl::IsPaused() const {
    // On the loop's thread the answer is the state of the current round: a command that runs in
    // the round of a requested step is told the scene is not paused, even if _paused is set.
    if (IsSimThread()) {
        return _simThreadPaused;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    return _paused;
}

void AsyncSceneImpl::RequestStepThenPause() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The two flags are set and cleared together. Several requests made before the loop's next
        // round collapse into one step.
        _stepRequested = true;
        _pauseAfterStep = true;
        _wake = true;
    }
    WakeLoop();
}

bool AsyncSceneImpl::IsSimThread() const {
    // Has a mutex of its own, so it can be called while _mutex is held. Before ThreadBody stores
    // the id it is the default one, which matches no running thread.
    std::lock_guard<std::mutex> lock(_threadIdMutex);
    return _simThreadId == std::this_thread::get_id();
}

} // namespace tarvo
