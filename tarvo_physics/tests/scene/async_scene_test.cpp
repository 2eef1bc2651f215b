/*
 * Drives an asynchronous scene from the test thread while a loop on another thread runs its queued
 * commands and steps. A test queues lambdas or changes the step settings, then synchronises by
 * draining the queue, by spinning on a counter, or by holding the loop at a gate, and checks
 * recorded step sizes, flags, log texts and destruction order. Plain locals written by commands
 * are read only after the queue has been drained; data written by step callbacks or destructors
 * sits behind a mutex. Most tests start paused, so that no step runs before the settings and
 * callbacks are in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "testing/context_fixtures.h"
#include "tasks/task_test_utils.h"
#include "utils/log_capture.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_async_scene.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using testing::Impl;
using testing::SpinUntil;

// Serves only as input to the cases below. No expected value is NaN, because NaN compares unequal
// even to itself and an equality check on it would fail.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A gate a command waits at, so that the test can queue work behind it.
class Gate {
public:
    // Returns at once if the gate is already open, since the predicate is tested before sleeping;
    // it also absorbs spurious wake-ups. Opening before or after the command arrives therefore
    // works equally well.
    void Wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return _open; });
    }
    void Open() {
        {
            // The flag changes under the lock so that a waiter cannot test it, find it closed and
            // then miss the notification before it falls asleep.
            std::lock_guard<std::mutex> lock(_mutex);
            _open = true;
        }
        // Notified after the inner scope has released the mutex, so a woken waiter can take it
        // straight away.
        _condition.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    // Nothing sets this back to false, so a gate works once; a test that needs another hold needs
    // another gate.
    bool _open = false;
};

// The step sizes a post-step callback sees, and whether the loop called itself paused then.
class StepRecorder {
public:
    // Runs on the scene's loop while the test thread may be reading. Both vectors grow under one
    // lock, so equal indices describe the same step.
    void Record(double dt, bool paused) {
        std::lock_guard<std::mutex> lock(_mutex);
        _sizes.push_back(dt);
        _paused.push_back(paused);
    }
    // Returns a copy taken under the lock, so the caller can iterate while the loop goes on
    // appending.
    std::vector<double> Sizes() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sizes;
    }
    std::vector<bool> PausedFlags() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _paused;
    }
    // Gives a clean start only when the scene is settled in a pause; otherwise a step still in
    // progress could record itself just afterwards.
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _sizes.clear();
        _paused.clear();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sizes.size();
    }

private:
    std::mutex _mutex;
    std::vector<double> _sizes;
    std::vector<bool> _paused;
};

// Records on which thread and in which order the scenes of a context are destroyed.
struct DestructionRecord {
    // Guards both vectors, whose equal indices belong to one destroyed probe. Probes and test
    // share ownership of the record, so it can still be read once the context is gone.
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
};

// Placed in a scene registry's context, where it is destroyed along with the registry. Its
// destructor thus reports when, and on which thread, the scene went away.
struct DestructionProbe {
    DestructionProbe(std::shared_ptr<DestructionRecord> record, std::string name)
        : record(std::move(record)), name(std::move(name)) {}
    // Moving empties the source's shared pointer, so a moved-from probe reports nothing and a
    // scene is recorded once. Declaring the move also removes the implicit copy, which would have
    // reported a second time.
    DestructionProbe(DestructionProbe&&) = default;
    ~DestructionProbe() {
        if (record) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->names.push_back(name);
            record->threads.push_back(std::this_thread::get_id());
        }
    }
    std::shared_ptr<DestructionRecord> record;
    std::string name;
};

class AsyncSceneTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Two pool workers: an asynchronous scene cannot be created in a context without one, and
        // the first test checks that both remain available to the loop's steps.
        context.reset(CreateContext(2));
    }

    // Creates the scene paused or running. A creation error is reported without ending the test,
    // and the cast gives access to the implementation's extra accessors.
    AsyncSceneImpl* Make(bool paused) {
        Error error;
        AsyncScene* scene =
            paused ? context->CreateAsyncScenePaused("async", error) : context->CreateAsyncScene("async", error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return static_cast<AsyncSceneImpl*>(scene);
    }

    // A post-step callback that records every step of the scene.
    void RecordSteps(AsyncSceneImpl* async) {
        // Asks for the paused state from inside the callback, that is, during the step itself. The
        // callback keeps raw pointers to the fixture and the scene, so both must outlive the last
        // step.
        async->RegisterPostStepCallback(
            "record", [this, async](const StepInfo& info) { steps.Record(info.dt, async->IsPaused()); }, 0);
    }

    // After this no step starts until the scene is unpaused: the round that runs the marker
    // command of the wait already saw the pause.
    static void PauseAndSettle(AsyncSceneImpl* async) {
        async->Pause(true);
        async->WaitForQueuedCommands();
    }

    // Before the context: a scene still stepping when the test ends records into it until the
    // context has stopped it.
    StepRecorder steps;
    ContextPtr context;
};

TEST_F(AsyncSceneTest, CommandsRunInOrderOnANamedWorkerThreadOfTheContextAlsoWhilePaused) {
    AsyncSceneImpl* async = Make(true);
    // Needs no lock: only the loop appends to it, and the test reads it after the wait has
    // returned.
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        async->QueueCommand([&order, i](Scene*) { order.push_back(i); });
    }
    // Facts that can only be observed on the loop's own thread, copied out so that the checks run
    // on the test thread.
    struct View {
        std::thread::id thread;
        std::string name;
        bool isWorker = false;
        TaskScheduler* scheduler = nullptr;
        int otherThreads = -1;
        Scene* scene = nullptr;
    } view;
    async->QueueCommand([&view](Scene* scene) {
        view = {std::this_thread::get_id(),
                testing::CurrentThreadComm(),
                TaskScheduler::IsCurrentThreadAWorker(),
                TaskScheduler::TryGet(),
                TaskScheduler::TryGet()->GetNumOtherThreads(),
                scene};
    });
    async->WaitForQueuedCommands();
    // Stops the test here if a command was lost, because the loop below indexes a hundred entries.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_NE(view.thread, std::this_thread::get_id());
    // Fifteen characters, the longest thread name Linux keeps besides the terminating null, hence
    // the missing last letter.
    EXPECT_EQ(view.name, "Tarvo AsyncScen");
    EXPECT_TRUE(view.isWorker);
    EXPECT_EQ(view.scheduler, Impl(context).GetTaskScheduler());
    // The loop holds no pool worker: both are there for its steps.
    EXPECT_EQ(view.otherThreads, 2);
    EXPECT_EQ(view.scene, async->GetSceneImplUnsafe());
    EXPECT_TRUE(context->IsValidScene(view.scene));
    EXPECT_TRUE(async->IsPaused());
    EXPECT_EQ(async->GetContext(), context.get());

    // Empty functions are refused; a command that throws is logged and the next one still runs.
    async->QueueCommand({});
    // A null handle with a usable function is dropped silently: the exact warning list below has
    // no entry for it. The next call has a non-null handle and an empty function, and that one
    // does warn.
    async->QueueActorCommand(ActorHandle{}, [](Actor*) {});
    async->QueueActorCommand(ActorHandle::FromParts(1, 1), {});
    bool ranAfterThrow = false;
    async->QueueCommand([](Scene*) { throw std::runtime_error("broken command"); });
    async->QueueCommand([&](Scene*) { ranAfterThrow = true; });
    async->WaitForQueuedCommands();
    EXPECT_TRUE(ranAfterThrow);
    EXPECT_EQ(Texts(LogChannel::Warning),
              (std::vector<std::string>{"AsyncScene::QueueCommand called with an empty function. Ignoring.",
                                        "AsyncScene::QueueActorCommand called with an empty function. Ignoring."}));
    EXPECT_EQ(Texts(LogChannel::Error),
              std::vector<std::string>{"AsyncScene: a queued command threw an exception: broken command"});
}

TEST_F(AsyncSceneTest, StepSizesComeFromTheCallbackThenTheFixedStep) {
    AsyncSceneImpl* async = Make(true);
    RecordSteps(async);
    struct Case {
        const char* name;
        double callbackResult; // NaN or negative: no size from the callback
        bool useCallback;
        double expected;
    };
    // The fixed step stays at 0.02 in every case, so a recorded 0.02 means the callback was absent
    // or its result rejected. Zero counts as a valid size: a callback returning 0.0 gives steps of
    // 0.0, not the fallback.
    const std::vector<Case> cases{
        {"fixed", 0.0, false, 0.02},
        {"callback", 0.005, true, 0.005},
        {"callback zero", 0.0, true, 0.0},
        {"negative callback falls back", -1.0, true, 0.02},
        {"NaN callback falls back", kNaN, true, 0.02},
    };
    for (const Case& c : cases) {
        AsyncStepParams params;
        params.useFixedTimeStep = true;
        params.fixedTimeStepSeconds = 0.02;
        if (c.useCallback) {
            // Captures the number itself rather than the case, so the stored callback does not
            // depend on the loop variable.
            params.timeStepCallback = [value = c.callbackResult] { return value; };
        }
        Error error;
        async->SetAsyncStepParams(params, error);
        ASSERT_TRUE(error.IsOK());
        // The scene is paused here, so no step of the previous case can slip in after the clearing
        // and be checked against the wrong size.
        steps.Clear();
        async->Pause(false);
        EXPECT_TRUE(SpinUntil([&] { return steps.Count() >= 5; })) << c.name;
        // Settles before the sizes are read, so that every step taken with these settings is
        // compared, including those beyond the fifth.
        PauseAndSettle(async);
        for (double size : steps.Sizes()) {
            EXPECT_EQ(size, c.expected) << c.name;
        }
    }
    // Paused, nothing steps, but the loop keeps running commands.
    steps.Clear();
    bool ran = false;
    async->QueueCommand([&](Scene*) { ran = true; });
    async->WaitForQueuedCommands();
    // Leaves the loop 30 ms in which a step wrongly taken during the pause would show up in the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(ran);
    EXPECT_EQ(steps.Count(), 0u);
}

TEST_F(AsyncSceneTest, WallClockStepsAreCappedAtTheMaximum) {
    AsyncSceneImpl* async = Make(true);
    RecordSteps(async);
    // Neither a callback nor the fixed step is switched on, so the sizes follow elapsed time.
    // However long a round takes on a busy machine, no step may exceed 0.004.
    AsyncStepParams params;
    params.minDynamicTimeStepSeconds = 0.002;
    params.maxDynamicTimeStepSeconds = 0.004;
    Error error;
    async->SetAsyncStepParams(params, error);
    async->Pause(false);
    EXPECT_TRUE(SpinUntil([&] { return steps.Count() >= 10; }));
    PauseAndSettle(async);
    for (double size : steps.Sizes()) {
        EXPECT_GE(size, 0.0);
        EXPECT_LE(size, 0.004);
    }
}

// Both requests reach the loop at once (it waits at a gate meanwhile): one step of the fixed
// size, during which the loop does not call itself paused, then paused.
TEST_F(AsyncSceneTest, RequestStepThenPauseTwiceGivesOneStep) {
    AsyncSceneImpl* async = Make(false);
    RecordSteps(async);
    AsyncStepParams params;
    // The fixed step is not switched on, yet a requested single step is expected to use this size;
    // 0.03 also cannot be confused with a size from the 0.01 dynamic maximum that other cases use.
    params.fixedTimeStepSeconds = 0.03;
    Error error;
    async->SetAsyncStepParams(params, error);
    // The scene was created running, so it may already have stepped. It is settled first and the
    // recorder cleared next, which leaves only the requested step to be counted.
    PauseAndSettle(async);
    steps.Clear();
    Gate gate;
    async->QueueCommand([&](Scene*) { gate.Wait(); });
    async->RequestStepThenPause();
    async->RequestStepThenPause();
    gate.Open();
    EXPECT_TRUE(SpinUntil([&] { return steps.Count() >= 1; }));
    async->WaitForQueuedCommands();
    // A second step, had the two requests been counted separately, would get this long to appear
    // before the exact comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(steps.Sizes(), std::vector<double>{0.03});
    EXPECT_EQ(steps.PausedFlags(), std::vector<bool>{false});
    EXPECT_TRUE(async->IsPaused());
}

// Checks which settings are refused, with which message, and what is stored otherwise. The maximum
// is first raised to at least zero, then the minimum is clamped between zero and that maximum: a
// minimum of 0.001 with a maximum of -1 stores 0 and 0, and 0.5 with 0.02 stores 0.02 and 0.02.
TEST_F(AsyncSceneTest, SetAsyncStepParamsChecksThenClampsTheBounds) {
    AsyncSceneImpl* async = Make(true);
    const char* kBounds = "AsyncStepParams dynamic time-step bounds must be finite.";
    const char* kFixed = "AsyncStepParams::fixedTimeStepSeconds must be finite and non-negative.";
    const char* kRange = "AsyncStepParams::fixedTimeStepSeconds must be zero or within the range Scene::Step accepts.";
    struct Case {
        const char* name;
        double fixed, minimum, maximum;
        const char* message; // "" when accepted
        double storedMin, storedMax;
    };
    // The bounds are tested before the fixed step, as the case with both wrong shows. Among the
    // tiny sizes, 1e-320 becomes zero when narrowed to float and is accepted, whereas 1e-30
    // survives as a non-zero float and falls below the accepted range.
    const std::vector<Case> cases{
        {"defaults", 0.01, 0.001, 0.01, "", 0.001, 0.01},
        {"negative maximum", 0.01, 0.001, -1.0, "", 0.0, 0.0},
        {"minimum above maximum", 0.01, 0.5, 0.02, "", 0.02, 0.02},
        {"negative minimum", 0.01, -0.5, 0.02, "", 0.0, 0.02},
        {"negative zero fixed step", -0.0, 0.001, 0.01, "", 0.001, 0.01},
        {"infinite maximum", 0.01, 0.001, kInf, kBounds, 0, 0},
        {"NaN minimum", 0.01, kNaN, 0.01, kBounds, 0, 0},
        {"negative fixed step", -0.01, 0.001, 0.01, kFixed, 0, 0},
        {"NaN fixed step", kNaN, 0.001, 0.01, kFixed, 0, 0},
        {"both wrong: the bounds message", -1.0, kInf, 0.01, kBounds, 0, 0},
        // The sizes Scene::Step takes: zero in single precision counts as zero.
        {"fixed step zero as a float", 1e-320, 0.001, 0.01, "", 0.001, 0.01},
        {"smallest fixed step", Scene::kMinStepSeconds, 0.001, 0.01, "", 0.001, 0.01},
        {"largest fixed step", Scene::kMaxStepSeconds, 0.001, 0.01, "", 0.001, 0.01},
        {"fixed step below the range", 1e-30, 0.001, 0.01, kRange, 0, 0},
        {"fixed step above the range", 1e30, 0.001, 0.01, kRange, 0, 0},
        {"infinite fixed step", kInf, 0.001, 0.01, kFixed, 0, 0},
    };
    for (const Case& c : cases) {
        // Stores 0.25 and 0.5 before each case. No case uses that maximum, so finding 0.5
        // afterwards shows that a refused call left the stored settings alone.
        AsyncStepParams reset;
        reset.minDynamicTimeStepSeconds = 0.25;
        reset.maxDynamicTimeStepSeconds = 0.5;
        Error resetError;
        async->SetAsyncStepParams(reset, resetError);
        AsyncStepParams params;
        params.fixedTimeStepSeconds = c.fixed;
        params.minDynamicTimeStepSeconds = c.minimum;
        params.maxDynamicTimeStepSeconds = c.maximum;
        Error error;
        async->SetAsyncStepParams(params, error);
        // An accepted call leaves the error's message empty, so this one comparison covers both
        // outcomes.
        EXPECT_STREQ(error.GetMessage(), c.message) << c.name;
        const AsyncStepParams stored = async->GetAsyncStepParams();
        if (*c.message == '\0') {
            EXPECT_EQ(stored.minDynamicTimeStepSeconds, c.storedMin) << c.name;
            EXPECT_EQ(stored.maxDynamicTimeStepSeconds, c.storedMax) << c.name;
        } else {
            EXPECT_EQ(stored.maxDynamicTimeStepSeconds, 0.5) << c.name;
        }
    }
    // An error held on entry changes nothing.
    Error held;
    TARVO_SET_ERROR(held, "earlier failure");
    AsyncStepParams fixed;
    fixed.useFixedTimeStep = true;
    async->SetAsyncStepParams(fixed, held);
    EXPECT_STREQ(held.GetMessage(), "earlier failure");
    EXPECT_FALSE(async->GetAsyncStepParams().useFixedTimeStep);
}

// The two waits inside one command log a single error, and both return without blocking. The
// command then carries on, the next one still runs, and the scene stays valid after the refused
// destruction.
TEST_F(AsyncSceneTest, OnTheSimulationThreadWaitingIsRefusedOnceAndDestructionIsRefused) {
    AsyncSceneImpl* async = Make(true);
    bool ranAfter = false;
    async->QueueCommand([&](Scene*) {
        async->WaitForQueuedCommands();
        async->WaitForQueuedCommands();
        context->DestroyAsyncScene(async);
    });
    async->QueueCommand([&](Scene*) { ranAfter = true; });
    async->WaitForQueuedCommands();
    EXPECT_TRUE(ranAfter);
    EXPECT_TRUE(context->IsValidAsyncScene(async));
    EXPECT_EQ(Texts(LogChannel::Error),
              (std::vector<std::string>{
                  "AsyncScene::WaitForQueuedCommands must not be called from the simulation thread (would "
                  "self-deadlock). Returning without waiting. Previously queued commands may not have executed yet. Do "
                  "not rely on their effects.",
                  "DestroyAsyncScene must not be called from the AsyncScene's own simulation thread (inside a queued "
                  "command or a step callback): it would wait for itself. The AsyncScene is kept."}));
}

TEST_F(AsyncSceneTest, CreationIsRefusedOnWorkersAndWithoutAWorkerToUse) {
    const char* kWorker = "AsyncScene cannot be created from a Tarvo worker thread. Create the AsyncScene from an "
                          "application or control thread instead.";
    const char* kNoWorker = "AsyncScene creation requires at least one Tarvo worker thread and single-threaded mode "
                            "disabled. Create the Context with at least one worker thread and ensure single-threaded "
                            "mode is disabled before calling CreateAsyncScene or CreateAsyncScenePaused.";
    AsyncSceneImpl* async = Make(true);
    Error fromCommand;
    AsyncScene* nested = nullptr;
    // Creation has to be tried from inside a command, since that is where the calling thread is a
    // worker. The wait that follows makes the pointer and the error readable here.
    async->QueueCommand([&](Scene*) { nested = context->CreateAsyncScene("nested", fromCommand); });
    async->WaitForQueuedCommands();
    EXPECT_EQ(nested, nullptr);
    EXPECT_STREQ(fromCommand.GetMessage(), kWorker);

    context->SetIsSingleThreaded(true);
    Error singleThreaded;
    EXPECT_EQ(context->CreateAsyncScenePaused("single", singleThreaded), nullptr);
    EXPECT_STREQ(singleThreaded.GetMessage(), kNoWorker);
    // Switched back so that the last check, with an error already held, cannot fail for want of
    // multi-threading.
    context->SetIsSingleThreaded(false);

    ContextPtr noWorkers(CreateContext(0));
    Error error;
    EXPECT_EQ(noWorkers->CreateAsyncScene("none", error), nullptr);
    EXPECT_STREQ(error.GetMessage(), kNoWorker);

    Error held;
    TARVO_SET_ERROR(held, "earlier failure");
    EXPECT_EQ(context->CreateAsyncScene("held", held), nullptr);
    EXPECT_STREQ(held.GetMessage(), "earlier failure");
}

TEST_F(AsyncSceneTest, DestructionRunsQueuedCommandsThenDestroysTheSceneOnTheLoopThread) {
    AsyncSceneImpl* async = Make(false);
    auto record = std::make_shared<DestructionRecord>();
    std::thread::id loopThread;
    SceneImpl* scene = async->GetSceneImplUnsafe();
    // Notes the loop's thread and plants the probe from that same thread, so the registry is not
    // touched from the test thread while the scene runs.
    async->QueueCommand([&](Scene* s) {
        loopThread = std::this_thread::get_id();
        VerifiedCast<SceneImpl*>(s)->GetRegistry().ctx().emplace<DestructionProbe>(record, "async");
    });
    Gate gate;
    // Holds the loop so that the ten commands are still queued when direct destruction of the
    // scene is tried.
    async->QueueCommand([&](Scene*) { gate.Wait(); });
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        async->QueueCommand([&](Scene*) { ran.fetch_add(1); });
    }

    // Only its asynchronous scene may destroy the scene.
    context->DestroyScene(scene);
    EXPECT_TRUE(context->IsValidScene(scene));
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{"Cannot destroy scene directly because it is owned by an AsyncScene. Call "
                                       "DestroyAsyncScene instead."});

    // Must come before the destruction, which waits for the queued commands: with the gate closed,
    // the loop would never reach them and the call would not return.
    gate.Open();
    context->DestroyAsyncScene(async);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(context->IsValidAsyncScene(async));
    EXPECT_FALSE(context->IsValidScene(scene));
    // A single entry shows the scene was destroyed once. The record is read without its mutex
    // because the loop has finished by now.
    ASSERT_EQ(record->threads.size(), 1u);
    EXPECT_EQ(record->threads[0], loopThread);
}

TEST_F(AsyncSceneTest, DestroyContextDestroysAsynchronousScenesFirstLastCreatedFirst) {
    auto record = std::make_shared<DestructionRecord>();
    auto probe = [&](Scene* scene, const char* name) {
        VerifiedCast<SceneImpl*>(scene)->GetRegistry().ctx().emplace<DestructionProbe>(record, name);
    };
    // Created first yet expected last: asynchronous scenes go before plain ones, and among
    // themselves in reverse order of creation, giving "async 2", "async 1", "plain".
    probe(context->CreateScene("plain"), "plain");
    for (const char* name : {"async 1", "async 2"}) {
        AsyncSceneImpl* async = Make(true);
        // The probe helper is captured by reference, which holds because the wait on the next line
        // finishes the command within this iteration.
        async->QueueCommand([&probe, name](Scene* scene) { probe(scene, name); });
        async->WaitForQueuedCommands();
    }
    context.reset();
    EXPECT_EQ(record->names, (std::vector<std::string>{"async 2", "async 1", "plain"}));
}

TEST_F(AsyncSceneTest, ActorCommandsAndQueriesOfActorsThatDoNotExistWarnOnTheLoop) {
    AsyncSceneImpl* async = Make(true);
    const uint64_t sceneHandle = async->GetSceneImplUnsafe()->GetHandle().value;
    // Names the real scene but an entity it never created, so the handle is not null and its
    // failure only shows when the loop looks the actor up.
    const ActorHandle stale = ActorHandle::FromParts(sceneHandle, 7);
    bool called = false;
    async->QueueActorCommand(stale, [&](Actor*) { called = true; });
    const QueryHandle query = async->RegisterActorQuery(stale, QueryType::ContactPoints, false);
    // The handle's upper 32 bits carry the query type, 6 for contact points, and the lower bits a
    // non-zero number. It is returned at once, before the loop discovers that the actor does not
    // exist.
    EXPECT_EQ(query.value >> 32, 6u);
    EXPECT_NE(query.value & 0xFFFFFFFFu, 0u);
    // A null actor handle is turned away immediately with a zero query handle and adds no warning;
    // the count of three below depends on that.
    EXPECT_EQ(async->RegisterActorQuery(ActorHandle{}, QueryType::ContactPoints, false).value, 0u);
    // Cancelling for a missing actor yields the same warning text as an actor command, which is
    // why the third warning equals the first.
    async->CancelActorQuery(stale, query);
    async->WaitForQueuedCommands();
    EXPECT_FALSE(called);
    const std::string staleText =
        "QueueActorCommand called with invalid ActorHandle (" + std::to_string(stale.value) + ").";
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], staleText);
    // Only the start and the end are compared, because the source position between them changes
    // whenever that source file is edited.
    EXPECT_TRUE(warnings[1].starts_with("RegisterActorQuery failed for QueryType 6. Reason: "
                                        "tarvo_physics/src/scene/tarvo_query("))
        << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with("): Invalid Actor")) << warnings[1];
    EXPECT_EQ(warnings[2], staleText);
}

TEST_F(AsyncSceneTest, ActorCommandsReachLiveRigidActorsAndMissOnesDestroyedEarlierInTheBatch) {
    // A unit cube, wound outwards.
    const std::vector<float> coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
    const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                        2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    Error error;
    RigidActorParams params;
    params.shape = context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                               Span<const int>(triangles.data(), triangles.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    AsyncSceneImpl* async = Make(true);
    ActorHandle kept;
    ActorHandle doomed;
    async->QueueCommand([&](Scene* scene) {
        Error creation;
        params.name = "kept";
        Actor* a = scene->CreateRigidActor(params, creation);
        params.name = "doomed";
        Actor* b = scene->CreateRigidActor(params, creation);
        // Inside a lambda this assertion returns from the lambda alone, so the test body checks
        // the handle again after the wait before relying on it.
        ASSERT_TRUE(creation.IsOK()) << creation.GetMessage();
        kept = a->GetHandle();
        doomed = b->GetHandle();
    });
    async->WaitForQueuedCommands();
    ASSERT_NE(kept.value, 0u);

    std::vector<std::string> visited;
    // Queued ahead of the commands for both actors, so the handle is still valid when the second
    // command is queued and stale when it runs. The lookup must therefore happen at run time.
    async->QueueCommand([&](Scene* scene) { scene->DestroyActor(doomed); });
    async->QueueActorCommand(doomed, [&](Actor* actor) { visited.push_back(actor->GetName()); });
    async->QueueActorCommand(kept, [&](Actor* actor) { visited.push_back(actor->GetName()); });
    // A rigid cube has contact samples, so it supports contact points but not a soft body's energy.
    const QueryHandle contacts = async->RegisterActorQuery(kept, QueryType::ContactPoints, false);
    // Refused on the loop with a warning, since the actor is rigid. It must leave no trace in the
    // actor's query set, which is expected to hold the contact query alone.
    async->RegisterActorQuery(kept, QueryType::ElasticEnergy, false);
    async->WaitForQueuedCommands();

    EXPECT_EQ(visited, (std::vector<std::string>{"kept"}));
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "QueueActorCommand called with invalid ActorHandle (" + std::to_string(doomed.value) + ").");
    EXPECT_TRUE(warnings[1].starts_with("RegisterActorQuery failed for QueryType 7. Reason: ")) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with("): Query only supported for soft actors.")) << warnings[1];
    const auto& registry = async->GetSceneImplUnsafe()->GetRegistry();
    // Reading the registry from the test thread works here because the scene is paused and its
    // queue has been drained.
    const auto* queries = registry.try_get<CActiveQuerySet>(static_cast<entt::entity>(kept.GetEntityValue()));
    ASSERT_NE(queries, nullptr);
    EXPECT_EQ(queries->handles, (std::unordered_set<uint64_t>{contacts.value}));
}

TEST_F(AsyncSceneTest, ExceptionsFromStepCallbacksAreLoggedAndTheLoopGoesOn) {
    AsyncSceneImpl* async = Make(true);
    RecordSteps(async);
    // Throws before the step proper, so the post-step recorder is not reached and the failed step
    // adds nothing to the count.
    const CallbackHandle thrower = async->RegisterPreStepCallback(
        "throws", [](const StepInfo&) { throw std::runtime_error("broken callback"); }, 0);
    async->RequestStepThenPause();
    async->WaitForQueuedCommands();
    // The drained queue does not prove that the requested step has run, so the test spins until
    // its error appears before cancelling the callback.
    EXPECT_TRUE(SpinUntil([&] { return !Texts(LogChannel::Error).empty(); }));
    async->CancelCallback(thrower);
    async->RequestStepThenPause();
    // Exactly one recorded step shows both that the loop survived the exception and that the step
    // that threw was not recorded.
    EXPECT_TRUE(SpinUntil([&] { return steps.Count() == 1; }));
    EXPECT_EQ(Texts(LogChannel::Error),
              std::vector<std::string>{"AsyncScene: the scene step threw an exception: broken callback"});
}

} // namespace
} // namespace tarvo
