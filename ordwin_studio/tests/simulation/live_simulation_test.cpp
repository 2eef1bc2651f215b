// The live-simulation wrapper without a window: scene creation and its hooks, the ground plane,
// real-time pacing, the step rate, the debug-draw feature list, settings reaching a live scene,
// and the playback shortcuts under a bare UI context.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imguios/imgui_compat.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "live_simulation_fixtures.h"
#include "simulation/physics_drag_controller.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"
#include "ui_probe.h"
#include "utils/log_capture.h"

namespace ordwin::studio {
namespace {

using Clock = std::chrono::steady_clock;
using testing::WaitFor;

// Exercises the live-simulation wrapper against real scenes, with one context shared by a whole
// suite. A test hands the context over with Setup, stores settings and registers hooks, and then
// calls CreateScene, which applies those settings and runs the hooks before it returns. From then
// on the simulation advances apart from the test thread, so results come back through atomic step
// counters, a mutex, or a queued command followed by a wait. Tests that need exact step counts
// create the scene paused and request steps one at a time. The playback fixture further down adds
// a UI context on top of the same setup.
class LiveSimulationTest : public tarvo::testing::LogCaptureTest {
protected:
    // GoogleTest runs this pair once per suite, and the derived playback fixture inherits it, so
    // that suite makes a context of its own. Clearing the pointer on teardown keeps a destroyed
    // context from being seen between the two.
    static void SetUpTestSuite() { context = tarvo::CreateContext(2); }
    static void TearDownTestSuite() {
        tarvo::DestroyContext(context);
        context = nullptr;
    }

    static bool HasActorNamed(tarvo::Scene* scene, const std::string& name) {
        bool found = false;
        scene->ForEachActor([&](tarvo::Actor* actor) { found = found || name == actor->GetName(); });
        return found;
    }

    // Each scene the wrapper creates gets a fresh drag controller; its steps are counted.
    static void AttachDragController(TarvoAsyncScene& live, std::unique_ptr<PhysicsDragController>& controller,
                                     std::atomic<int>& steps) {
        // The captures are the addresses of the caller's wrapper and pointer, not of anything
        // local to this helper, so both objects must outlive the hooks. Assigning through the
        // pointer replaces the previous scene's controller. The empty handle is returned because
        // the hook itself registers no callback. Call this before CreateScene, since that is when
        // the hooks run.
        live.RegisterPreStepHook([wrapper = &live, made = &controller](tarvo::AsyncScene*) {
            *made = std::make_unique<PhysicsDragController>(*wrapper, nullptr, PhysicsDragSettings{},
                                                            tarvo::CoordinateSpaceConverter());
            return tarvo::CallbackHandle{};
        });
        // The counter is atomic because the callback increments it during a step while the test
        // thread polls it.
        live.RegisterPostStepHook([counter = &steps](tarvo::AsyncScene* scene) {
            return scene->RegisterPostStepCallback("count", [counter](const tarvo::StepInfo&) { ++*counter; }, 100);
        });
    }

    static tarvo::Context* context;
};
tarvo::Context* LiveSimulationTest::context = nullptr;

TEST_F(LiveSimulationTest, WithoutAContextNothingStarts) {
    TarvoAsyncScene live;
    // Setup was not called, so the wrapper has no context. Creation must fail with a logged error
    // and leave the idle state: no scene, reported as paused, with a step rate of zero.
    live.CreateScene("nothing", false);
    EXPECT_FALSE(live.HasScene());
    EXPECT_TRUE(live.IsPaused());
    EXPECT_EQ(live.GetStepRate(), 0.0f);
    const std::vector<std::string> errors = Texts(tarvo::LogChannel::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Failed to create async scene because context was null! Did you forget to call Initialize?"),
              errors.end());
}

TEST_F(LiveSimulationTest, CreatingAgainRunsTheFirstScenesHooksInOrderFirst) {
    std::mutex mutex;
    std::vector<std::string> events;
    // Events are recorded under a lock, so a hook may report from whichever thread runs it.
    const auto record = [&](std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    };
    TarvoAsyncScene live;
    live.Setup(context, "hooks");
    live.OnSceneCreated([&](tarvo::Scene* scene) {
        record("created " + std::to_string(scene->GetHandle().value) +
               (HasActorNamed(scene, "StudioGroundPlane") ? " on the ground" : ""));
    });
    live.OnBeforeDestroy([&](tarvo::Scene* scene) { record("destroying " + std::to_string(scene->GetHandle().value)); });
    live.RegisterPreStepHook([&](tarvo::AsyncScene*) {
        record("pre-step hook");
        return tarvo::CallbackHandle{};
    });
    live.RegisterPostStepHook([&](tarvo::AsyncScene* scene) {
        record("post-step hook");
        return scene->RegisterPostStepCallback("counter", [](const tarvo::StepInfo&) {}, 100);
    });
    live.OnDestroyed([&] { record("destroyed"); });

    live.CreateScene("first", true);
    ASSERT_TRUE(live.HasScene());
    tarvo::AsyncScene* first = live.GetAsyncScene();
    std::string firstHandle;
    first->QueueCommand([&](tarvo::Scene* scene) { firstHandle = std::to_string(scene->GetHandle().value); });
    // The command writes to a local string by reference, so the wait has to come before the handle
    // is used. It also has to happen while the first scene exists, because the next CreateScene
    // destroys it and leaves this pointer dangling.
    first->WaitForQueuedCommands();
    live.CreateScene("second", true);
    ASSERT_TRUE(live.HasScene());
    std::string secondHandle;
    live.GetAsyncScene()->QueueCommand(
        [&](tarvo::Scene* scene) { secondHandle = std::to_string(scene->GetHandle().value); });
    live.GetAsyncScene()->WaitForQueuedCommands();
    live.DestroyTarvoScene();
    EXPECT_FALSE(live.HasScene());

    // The second creation tears the first scene down completely before building its own, so events
    // of the two scenes do not interleave. The ground plane is already present when the created
    // hook runs, and the scene can still be queried in the before-destroy hook, whereas the
    // destroyed hook receives no scene at all.
    const std::vector<std::string> expected = {
        "created " + firstHandle + " on the ground", "pre-step hook", "post-step hook",
        "destroying " + firstHandle, "destroyed",
        "created " + secondHandle + " on the ground", "pre-step hook", "post-step hook",
        "destroying " + secondHandle, "destroyed"};
    EXPECT_EQ(events, expected);
    // With equal handles the list above could match even if an event belonged to the wrong scene.
    EXPECT_NE(firstHandle, secondHandle);
}

TEST_F(LiveSimulationTest, WithoutTheGroundPlaneTheCreatedHookStillRuns) {
    TarvoAsyncScene live;
    live.Setup(context, "bare");
    PhysicsSettings settings;
    settings.studio.groundPlane = false;
    live.SetPhysicsSettings(settings);
    bool created = false;
    // Starting at -1 tells a hook that never ran apart from one that found an empty scene.
    int actors = -1;
    live.OnSceneCreated([&](tarvo::Scene* scene) {
        created = true;
        actors = scene->GetNumActors();
    });
    live.CreateScene("bare", true);
    EXPECT_TRUE(created);
    EXPECT_EQ(actors, 0);
}

TEST_F(LiveSimulationTest, SettingsReachTheLiveScene) {
    TarvoAsyncScene live;
    live.Setup(context, "settings");
    PhysicsSettings settings;
    settings.scene.gravity = {{0.0f, 0.0f, -0.5f}};
    live.SetPhysicsSettings(settings);
    live.CreateScene("settings", true);
    ASSERT_TRUE(live.HasScene());
    // Reads gravity from inside the scene through the command queue, so the value is what the
    // engine holds and not the wrapper's stored settings. The wait makes sure the captured array
    // is filled before its z component is returned.
    const auto gravity = [&] {
        tarvo::NdArray<float, 3> g{};
        live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) { g = scene->GetGravity(); });
        live.GetAsyncScene()->WaitForQueuedCommands();
        return g[2];
    };
    EXPECT_EQ(gravity(), -0.5f);
    // An edit while simulating applies at once.
    live.GetPhysicsSettings().scene.gravity = {{0.0f, 0.0f, -3.0f}};
    live.ApplySceneSettings();
    EXPECT_EQ(gravity(), -3.0f);

    live.GetPhysicsSettings().scene.useFixedTimeStep = true;
    // No ApplySceneSettings call follows the flag set just above: changing the step also carries
    // useFixedTimeStep to the engine. Throttling is left at its default here, and the step
    // parameters then hold no pacing callback.
    live.SetFixedTimeStep(0.002);
    EXPECT_TRUE(live.GetAsyncScene()->GetAsyncStepParams().useFixedTimeStep);
    EXPECT_EQ(live.GetAsyncScene()->GetAsyncStepParams().fixedTimeStepSeconds, 0.002);
    EXPECT_FALSE(live.GetAsyncScene()->GetAsyncStepParams().timeStepCallback);
    // A step the engine refuses leaves the parameters as they were, with the message.
    live.SetFixedTimeStep(-1.0);
    EXPECT_EQ(live.GetAsyncScene()->GetAsyncStepParams().fixedTimeStepSeconds, 0.002);
    const std::vector<std::string> errors = Texts(tarvo::LogChannel::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to set async step params on scene"), errors.end());
}

// Steady-clock stamps of the steps of a throttled simulation at a 0.5 ms fixed step.
TEST_F(LiveSimulationTest, PacingHoldsOneStepAMillisecondAndResumesAfterAStallWithoutCatchingUp) {
    TarvoAsyncScene live;
    live.Setup(context, "paced");
    PhysicsSettings settings;
    settings.studio.groundPlane = false;
    settings.scene.useFixedTimeStep = true;
    settings.scene.throttleToRealTime = true;
    settings.scene.fixedTimeStepSeconds = 0.0005;
    live.SetPhysicsSettings(settings);

    std::mutex mutex;
    std::vector<Clock::time_point> stamps;
    std::vector<double> sizes;
    Clock::time_point stallEnd;
    std::atomic<int> steps{0};
    constexpr int kStallStep = 150;
    live.RegisterPostStepHook([&](tarvo::AsyncScene* scene) {
        return scene->RegisterPostStepCallback(
            "stamps",
            [&](const tarvo::StepInfo& info) {
                // The counter rises at the end of the callback, so a value of 150 means the 151st
                // step is the one that stalls. The sleep happens before the lock is taken, and
                // stallEnd is stored before this step's stamp, so that stamp counts towards the
                // window measured after the stall.
                if (steps.load() == kStallStep) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    stallEnd = Clock::now();
                }
                std::lock_guard<std::mutex> lock(mutex);
                stamps.push_back(Clock::now());
                sizes.push_back(info.dt);
                // Incrementing last means that a reader who sees 300 also finds at least 300
                // stamps and sizes stored, and sees the stallEnd written much earlier.
                ++steps;
            },
            100);
    });
    live.CreateScene("paced", false);
    ASSERT_TRUE(WaitFor([&] { return steps.load() >= 300; }));
    live.Pause(true);
    // A callback may still be finishing after the pause request; holding the lock keeps it from
    // growing the vectors while they are read.
    std::lock_guard<std::mutex> lock(mutex);
    // Every step is 1 ms long, never the 0.5 ms asked for.
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](double dt) { return dt == 0.001; }));
    // Steps start at most once per millisecond: any 50 ms hold at most 51 of them (a step that
    // ends late only narrows the gap to the next by as much).
    const auto within = [&](Clock::time_point from, std::chrono::microseconds span) {
        return std::count_if(stamps.begin(), stamps.end(), [&](Clock::time_point t) { return t >= from && t < from + span; });
    };
    // The last window starts at index 90, and 51 steps from there reach about index 141, short of
    // the stall at index 150. The stall therefore cannot thin out a window and hide steps that
    // come too fast. The limit of 52 leaves one step of slack over the 51 worked out above.
    for (size_t i = 0; i < 100; i += 10) {
        EXPECT_LE(within(stamps[i], std::chrono::milliseconds(50)), 52) << "from step " << i;
    }
    // After a 30 ms stall the schedule restarts from now: no burst of 30 steps.
    EXPECT_LE(within(stallEnd, std::chrono::milliseconds(10)), 12);
}

TEST_F(LiveSimulationTest, PacingCallbackWaitsForEachDeadline) {
    // The pacer is shared between the test and the callback, which is how the change of
    // stepSeconds further down reaches a callback that already exists. Calling the callback blocks
    // until the deadline and then returns the step size in seconds.
    auto pacer = std::make_shared<RealTimePacer>();
    pacer->stepSeconds = 0.002;
    const std::function<double()> next = MakeRealTimePacingCallback(pacer);
    // Taken before the first call, so the lower bounds hold: call 0 may return at once, while call
    // 19 may not return before 38 ms. Upper bounds are not checked, because a sleeping thread can
    // wake late.
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(next(), 0.002);
        // Call i returns no earlier than its deadline, i steps after the first call.
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds(2000 * i)) << "call " << i;
    }
    EXPECT_TRUE(pacer->started);
    // A step below a millisecond is paced as one millisecond.
    pacer->stepSeconds = 0.0002;
    EXPECT_EQ(next(), 0.001);
}

TEST(LiveSimulationRate, SmoothsTheInstantRate) {
    // The arguments are the previous rate, the steps made and the seconds elapsed. A previous rate
    // of zero takes the instant rate unblended, so 30 steps in 0.5 s give 60. Otherwise the new
    // rate weighs one tenth: 0.9 * 100 + 0.1 * 50 = 95.
    const float first = SmoothedStepRate(0.0f, 100, 1.0);
    EXPECT_FLOAT_EQ(first, 100.0f);
    EXPECT_FLOAT_EQ(SmoothedStepRate(first, 50, 1.0), 95.0f);
    EXPECT_FLOAT_EQ(SmoothedStepRate(0.0f, 30, 0.5), 60.0f);
    // No time elapsed: the rate holds.
    EXPECT_FLOAT_EQ(SmoothedStepRate(42.0f, 10, 0.0), 42.0f);
}

TEST_F(LiveSimulationTest, TheFeatureListIsReadOnce) {
    const std::vector<DebugDrawFeature>& features = GetDebugDrawFeatures(context);
    ASSERT_FALSE(features.empty());
    // The temporary scene of a reading would take a handle between these two.
    tarvo::Scene* before = context->CreateScene("before");
    const std::vector<DebugDrawFeature>& again = GetDebugDrawFeatures(context);
    tarvo::Scene* after = context->CreateScene("after");
    EXPECT_EQ(after->GetHandle().value, before->GetHandle().value + 1);
    // Both calls return a reference to the same stored list, not equal copies.
    EXPECT_EQ(&again, &features);
    context->DestroyScene(before);
    context->DestroyScene(after);

    // The settings' entry wins over the engine's default.
    PhysicsDebugSettings settings;
    settings.features.clear();
    const DebugDrawFeature& feature = features.front();
    EXPECT_EQ(IsDebugDrawFeatureEnabled(settings, feature), feature.enabledByDefault);
    // The entry is the opposite of the default, so the result below can only match if the settings
    // were consulted. Entries are looked up by feature name; with the map empty, as above, the
    // default applies.
    settings.features[feature.name] = !feature.enabledByDefault;
    EXPECT_EQ(IsDebugDrawFeatureEnabled(settings, feature), !feature.enabledByDefault);
}

TEST_F(LiveSimulationTest, DebugDrawSettingsReachTheScene) {
    const std::vector<DebugDrawFeature>& features = GetDebugDrawFeatures(context);
    ASSERT_FALSE(features.empty());
    TarvoAsyncScene live;
    live.Setup(context, "debug");
    PhysicsSettings settings;
    settings.debug.enabled = true;
    settings.debug.features[features.front().name] = !features.front().enabledByDefault;
    live.SetPhysicsSettings(settings);
    live.CreateScene("debug", true);
    const auto read = [&](bool& enabled, bool& first) {
        live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
            enabled = scene->GetDebugDraw()->IsEnabled();
            // Index 0 stands for features.front(), so this check relies on the feature list
            // keeping the engine's own order of debug-draw systems.
            first = scene->GetDebugDraw()->IsSystemEnabled(0);
        });
        live.GetAsyncScene()->WaitForQueuedCommands();
    };
    bool enabled = false;
    bool first = false;
    read(enabled, first);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(first, !features.front().enabledByDefault);
    live.ToggleDebugDraw();
    EXPECT_FALSE(live.IsDebugDrawEnabled());
    read(enabled, first);
    EXPECT_FALSE(enabled);
}

TEST_F(LiveSimulationTest, DestroyingTheWrapperEndsItsSceneWithoutTheOwnersHooks) {
    auto live = std::make_unique<TarvoAsyncScene>();
    live->Setup(context, "owner");
    bool destroyedHookRan = false;
    live->OnDestroyed([&] { destroyedHookRan = true; });
    live->CreateScene("owner", false);
    // Kept as a raw pointer so that the context can be asked about it after the wrapper is gone;
    // the test must not dereference it after the reset.
    tarvo::AsyncScene* scene = live->GetAsyncScene();
    ASSERT_NE(scene, nullptr);
    live.reset();
    EXPECT_FALSE(context->IsValidAsyncScene(scene));
    // Unlike DestroyTarvoScene, the wrapper's destructor ends the scene without calling the
    // destroyed hook.
    EXPECT_FALSE(destroyedHookRan);
}

// 10 s of simulation paced to the wall clock, a body dragged about, every debug-draw system on and
// the UI thread taking frames all the while: the hand-over between the threads (run under the
// thread sanitizer).
TEST_F(LiveSimulationTest, TenSecondsOfDraggingAndDebugDrawing) {
    const std::vector<DebugDrawFeature>& features = GetDebugDrawFeatures(context);
    TarvoAsyncScene live;
    live.Setup(context, "threads");
    PhysicsSettings settings;
    settings.scene.useFixedTimeStep = true;
    settings.scene.throttleToRealTime = true;
    settings.scene.fixedTimeStepSeconds = 0.01;
    settings.debug.enabled = true;
    for (const DebugDrawFeature& feature : features) {
        settings.debug.features[feature.name] = true;
    }
    live.SetPhysicsSettings(settings);
    std::atomic<int> steps{0};
    tarvo::ActorHandle body;
    live.OnSceneCreated([&](tarvo::Scene* scene) {
        tarvo::Error error;
        tarvo::RigidActorParams params;
        params.name = "ball";
        params.shape = testing::CubeShape(context, 0.2f, error);
        params.worldFromLocal.translation = {0.0f, 0.0f, 0.5f};
        tarvo::Actor* actor = scene->CreateRigidActor(params, error);
        // A fatal assertion in a lambda returns from the lambda only. If it fails here, the test
        // is marked failed but continues with a default handle in body.
        ASSERT_NE(actor, nullptr) << error.GetMessage();
        body = actor->GetHandle();
    });
    std::unique_ptr<PhysicsDragController> controller;
    AttachDragController(live, controller, steps);
    live.CreateScene("threads", false);
    ASSERT_TRUE(live.HasScene());
    ASSERT_NE(controller, nullptr);

    size_t mostLines = 0;
    bool sawActiveGrab = false;
    const auto end = Clock::now() + std::chrono::minutes(5);
    // 1000 steps of 0.01 s make the ten simulated seconds. The five-minute deadline only stops the
    // loop if the simulation hangs or is very slow.
    for (int frame = 0; steps.load() < 1000 && Clock::now() < end; ++frame) {
        live.UpdateStepRate();
        const DebugDrawBuffer& buffer = live.TakeDebugDrawBuffer();
        // The arrays are flat, with three coordinates per colour or radius. A buffer handed over
        // while it was still being filled would show up as sizes that do not match.
        ASSERT_EQ(buffer.linePoints.size(), 3 * buffer.lineColors.size());
        ASSERT_EQ(buffer.sphereCenters.size(), 3 * buffer.sphereRadii.size());
        ASSERT_EQ(buffer.sphereRadii.size(), buffer.sphereColors.size());
        mostLines = std::max(mostLines, buffer.lineColors.size());
        // One grab lasts 40 frames: it begins at frame 0, moves in x from 0.01 to 0.38 over frames
        // 1 to 38, and ends at frame 39. At 2 ms or more per frame that is about 80 ms, long
        // enough for several 10 ms steps to act on it.
        switch (frame % 40) {
        case 0: controller->BeginDragOnActor(body, {0.0f, 0.0f, 0.5f}); break;
        case 39: controller->EndDrag(); break;
        default:
            controller->UpdateDragPhysics({0.01f * static_cast<float>(frame % 40), 0.0f, 0.6f});
            break;
        }
        // Frames 50, 150, 250 and so on fall at position 10 or 30 of the 40-frame cycle, so the
        // settings change in the middle of a drag. The damping varies with the frame: 0.51 at
        // frame 50, 0.53 at frame 150.
        if (frame % 100 == 50) {
            PhysicsDragSettings changed;
            changed.dampingRatio = 0.5f + 0.01f * static_cast<float>(frame % 7);
            controller->SetSettings(changed);
        }
        // TakeDebugState stands on the left so that it is called on each frame. With the operands
        // swapped, short-circuiting would stop the calls after the first active grab, and the
        // hand-over would no longer be exercised.
        sawActiveGrab = controller->TakeDebugState().active || sawActiveGrab;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(steps.load(), 1000);
    EXPECT_GT(mostLines, 0u);
    EXPECT_TRUE(sawActiveGrab);
    EXPECT_GT(live.GetStepRate(), 0.0f);
    // The scene ends first, so no step is running when the controller is freed.
    live.DestroyTarvoScene();
    controller.reset();
}

// A soft block resting on the ground, grabbed at its top centre and lifted 0.2 m over 0.5 s: the
// springs carry the grabbed node to the pointer, and once let go the block settles back.
TEST_F(LiveSimulationTest, ASoftBlockIsGrabbedLiftedAndLetGoInTheLiveRun) {
    TarvoAsyncScene live;
    live.Setup(context, "soft drag");
    PhysicsSettings settings;
    settings.scene.useFixedTimeStep = true;
    settings.scene.fixedTimeStepSeconds = 0.01;
    live.SetPhysicsSettings(settings);
    std::atomic<int> steps{0};
    tarvo::ActorHandle block;
    live.OnSceneCreated([&](tarvo::Scene* scene) {
        // 0.4 x 0.1 x 0.1 m with its bottom on the ground, centred on the z axis.
        auto [nodes, tets] = tarvo::UniformCubeTetMeshData({4, 2, 2}, {0.4f, 0.1f, 0.1f});
        std::vector<float> coordinates;
        for (const auto& n : nodes) {
            coordinates.insert(coordinates.end(), {n[0] - 0.2f, n[1] - 0.05f, n[2]});
        }
        std::vector<int> connectivity;
        for (const auto& t : tets) {
            connectivity.insert(connectivity.end(), {t[0], t[1], t[2], t[3]});
        }
        tarvo::Error error;
        tarvo::SoftActorParams params;
        params.name = "block";
        params.shape = context->CreateTetMeshShape(coordinates, connectivity, error);
        tarvo::Actor* actor = scene->CreateSoftActor(params, error);
        ASSERT_NE(actor, nullptr) << error.GetMessage();
        block = actor->GetHandle();
    });
    std::unique_ptr<PhysicsDragController> controller;
    AttachDragController(live, controller, steps);
    live.CreateScene("soft drag", true);
    ASSERT_TRUE(live.HasScene());
    ASSERT_NE(controller, nullptr);

    // Advances the paused scene by one step. The counter is read before the request so that a
    // quick step is not missed. Waiting for the pause as well matters because the count rises
    // inside the step, before the wrapper has paused again.
    const auto step = [&] {
        const int before = steps.load();
        live.RequestStepThenPause();
        ASSERT_TRUE(WaitFor([&] { return steps.load() != before && live.IsPaused(); }));
    };
    // The block's node positions and the number of constraints in the scene.
    const auto inspect = [&](std::vector<float>& outNodes, uint32_t& outConstraints) {
        live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
            tarvo::Error error;
            const tarvo::Span<const float> positions = scene->GetActor(block)->GetNodePositions(error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            // Copies the positions while the command runs, so the test compares its own snapshots
            // and not memory that later steps can change.
            outNodes.assign(positions.begin(), positions.end());
            outConstraints = scene->GetNumConstraints();
        });
        live.GetAsyncScene()->WaitForQueuedCommands();
    };
    const auto lowest = [](const std::vector<float>& nodes) {
        // Heights sit at indices 2, 5, 8 and so on. Using at() makes an empty node list throw
        // instead of reading past the end.
        float z = nodes.at(2);
        for (size_t i = 2; i < nodes.size(); i += 3) {
            z = std::min(z, nodes[i]);
        }
        return z;
    };

    // Let it settle on the ground first; the node query answers from the first step on.
    for (int i = 0; i < 20; ++i) {
        step();
    }
    const tarvo::NdArray<float, 3> top{0.0f, 0.0f, 0.1f};
    controller->BeginDragOnActor(block, top);
    for (int i = 1; i <= 100; ++i) {
        // The lift grows for 50 steps and then holds: 0.1 m at i = 25, 0.2 m from i = 50 on. The
        // remaining 50 steps, half a simulated second, give the springs time to bring the node to
        // the pointer.
        const float lift = 0.2f * static_cast<float>(std::min(i, 50)) / 50.0f;
        controller->UpdateDragPhysics({top[0], top[1], top[2] + lift});
        step();
    }
    const DragDebugState state = controller->TakeDebugState();
    ASSERT_TRUE(state.active);
    EXPECT_TRUE(state.springGrab);
    const tarvo::NdArray<float, 3> pointer{top[0], top[1], top[2] + 0.2f};
    const float dx = state.grabPoint[0] - pointer[0];
    const float dy = state.grabPoint[1] - pointer[1];
    const float dz = state.grabPoint[2] - pointer[2];
    EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 0.01f) << "the grabbed node reaches the pointer";
    EXPECT_GT(state.forceMagnitude, 0.0f);
    std::vector<float> nodes;
    uint32_t constraints = 0;
    inspect(nodes, constraints);
    EXPECT_GT(constraints, 0u);

    controller->EndDrag();
    // 300 steps are three simulated seconds for the block to drop and come to rest.
    for (int i = 0; i < 300; ++i) {
        step();
    }
    inspect(nodes, constraints);
    EXPECT_EQ(constraints, 0u) << "the grab is gone";
    const std::vector<float> settled = nodes;
    // Rest is judged over one further step: no coordinate may change by 1e-4 m within 0.01 s,
    // which means a speed below 1 cm/s along each axis.
    step();
    inspect(nodes, constraints);
    ASSERT_EQ(nodes.size(), settled.size());
    float moved = 0.0f;
    for (size_t i = 0; i < nodes.size(); ++i) {
        moved = std::max(moved, std::fabs(nodes[i] - settled[i]));
    }
    EXPECT_LT(moved, 1e-4f) << "at rest";
    EXPECT_NEAR(lowest(nodes), 0.0f, 0.005f) << "on the ground";
    EXPECT_FALSE(controller->TakeDebugState().active);
    live.DestroyTarvoScene();
    controller.reset();
}

// The playback keys under a bare UI context: one frame with the key down (and Shift when asked).
class PlaybackShortcutsTest : public LiveSimulationTest {
protected:
    void SetUp() override {
        LiveSimulationTest::SetUp();
        _ui = std::make_unique<testing::ScopedUiContext>(ImVec2(640.0f, 480.0f));
    }
    void TearDown() override {
        _ui.reset();
        LiveSimulationTest::TearDown();
    }

    // One frame with nothing held, then one with the key held.
    void Press(TarvoAsyncScene& live, int key, bool shift) {
        ImGuiIO& io = ImGui::GetIO();
        // The frame with the key up comes first so that the second frame sees a fresh press and
        // not a key already held. Shift goes down in that same frame. HandleShortcuts has to run
        // between NewFrame and EndFrame, where the key state is current.
        for (int frame = 0; frame < 2; ++frame) {
            io.KeysDown[key] = frame == 1;
            io.KeyShift = shift && frame == 1;
            ImGui::NewFrame();
            live.HandleShortcuts();
            ImGui::EndFrame();
        }
        io.KeysDown[key] = false;
        io.KeyShift = false;
    }

    std::unique_ptr<testing::ScopedUiContext> _ui;
};

TEST_F(PlaybackShortcutsTest, KeysStartPauseStepAndStop) {
    using namespace ImGuios;
    enum class State { None, Running, Paused };
    struct Case {
        const char* name;
        State before;
        int key;
        bool shift;
        State after;
        int steps;  // exact steps the key makes; -1: any
    };
    const Case cases[] = {
        {"Space starts a running simulation", State::None, KeySpace, false, State::Running, -1},
        {"Right Arrow starts paused and steps once", State::None, KeyRightArrow, false, State::Paused, 1},
        {"Escape without a scene does nothing", State::None, KeyEscape, false, State::None, 0},
        {"Shift+Space does nothing", State::None, KeySpace, true, State::None, 0},
        {"Space pauses", State::Running, KeySpace, false, State::Paused, -1},
        {"Space resumes", State::Paused, KeySpace, false, State::Running, -1},
        {"Right Arrow while paused steps once", State::Paused, KeyRightArrow, false, State::Paused, 1},
        {"Shift+Right Arrow while paused does nothing", State::Paused, KeyRightArrow, true, State::Paused, 0},
        {"Escape stops a running simulation", State::Running, KeyEscape, false, State::None, -1},
        {"Escape stops a paused simulation", State::Paused, KeyEscape, false, State::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the wrapper, so it is destroyed after it; the step callback increments
        // this counter for as long as the scene lives.
        std::atomic<int> steps{0};
        TarvoAsyncScene live;
        live.Setup(context, "keys");
        live.RegisterPostStepHook([&](tarvo::AsyncScene* scene) {
            return scene->RegisterPostStepCallback("count", [&](const tarvo::StepInfo&) { ++steps; }, 100);
        });
        if (c.before != State::None) {
            live.CreateScene("keys", c.before == State::Paused);
        }
        Press(live, c.key, c.shift);
        if (c.after == State::Paused && c.steps == 1) {
            // The step runs on the simulation thread, then it pauses again.
            EXPECT_TRUE(WaitFor([&] { return steps.load() == 1 && live.IsPaused(); }));
            // Gives an unwanted second step time to show up before the exact count is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // HasScene is asked first because a wrapper without a scene also reports itself as paused.
        const State after = !live.HasScene() ? State::None : live.IsPaused() ? State::Paused : State::Running;
        EXPECT_EQ(static_cast<int>(after), static_cast<int>(c.after));
        if (c.steps >= 0) {
            EXPECT_EQ(steps.load(), c.steps);
        }
        if (c.after == State::Running) {
            EXPECT_TRUE(WaitFor([&] { return steps.load() > 0; }));
        }
    }
}

} // namespace
} // namespace ordwin::studio
