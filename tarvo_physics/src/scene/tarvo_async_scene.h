#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_physics/tarvo_async_scene.h"

namespace tarvo {

class ContextImpl;
class SceneImpl;

// The asynchronous scene: a loop on a thread of its own that counts as a worker of the context's
// scheduler (so a step's parallel loops use the pool, while the loop's own waits hold no pool
// thread). The loop creates its scene, runs the queued commands and steps it, and destroys it
// before the thread ends. Made and destroyed by the context only, never on a worker thread.
class AsyncSceneImpl final : public AsyncScene {
public:
    // Returns once the loop has created the scene.
    AsyncSceneImpl(ContextImpl* context, std::string_view name, bool startPaused);
    // Runs the commands already queued, then destroys the scene on the loop's thread. Must not
    // run on that thread (the context refuses it).
    ~AsyncSceneImpl() override;

    Context* GetContext() override;
    void QueueCommand(std::function<void(Scene*)> fn) override;
    void QueueActorCommand(ActorHandle actor, std::function<void(Actor*)> fn) override;
    void WaitForQueuedCommands() override;
    CallbackHandle RegisterPreStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                           int order) override;
    CallbackHandle RegisterPostStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                            int order) override;
    void CancelCallback(CallbackHandle handle) override;
    QueryHandle RegisterActorQuery(ActorHandle actor, QueryType type, bool computeImmediately) override;
    void CancelActorQuery(ActorHandle actor, QueryHandle query) override;
    AsyncStepParams GetAsyncStepParams() const override;
    void SetAsyncStepParams(const AsyncStepParams& params, Error& error) override;
    void Pause(bool pause) override;
    bool IsPaused() const override;
    void RequestStepThenPause() override;

    // Whether the calling thread is the loop's.
    bool IsSimThread() const;
    // The scene while the loop runs; null once the loop has destroyed it. Any thread.
    SceneImpl* GetSceneImplUnsafe() const { return _scene.load(std::memory_order_acquire); }

private:
    void ThreadBody(std::promise<void>* started);
    void SimulationLoop(SceneImpl& scene);
    void WakeLoop();

    ContextImpl* _context;
    std::string _name;
    std::atomic<SceneImpl*> _scene{nullptr};
    // The loop's own view of whether the current round is idle; read and written on its thread.
    bool _simThreadPaused = false;
    mutable std::mutex _threadIdMutex;
    std::thread::id _simThreadId;
    // Guards the commands, the parameters and the flags.
    mutable std::mutex _mutex;
    std::condition_variable _wakeCv;
    std::vector<std::function<void(Scene*)>> _commands;
    AsyncStepParams _params;
    bool _wake = false;
    bool _stopRequested = false;
    bool _stepRequested = false;
    bool _pauseAfterStep = false;
    bool _paused = false;
    std::thread _thread;
};

} // namespace tarvo
