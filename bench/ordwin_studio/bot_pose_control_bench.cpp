// Steps per second of the benchmarks' seven-joint arm held at 0.5 rad per joint under pose
// control in the bot editor's live simulation, beside the bare asynchronous scene holding the same
// arm with the engine's pose controller set once, and MuJoCo 2.2.2's held arm, in one run.
//
// The arm: bench::TarvoSevenJointArm (bench/mujoco/tarvo_seven_joint_arm.h) as a bot file, link
// for link with its mass properties (no link models: the robotics stand-in carries each link's
// mass on its small mass-carrier cube), "defaultPose" 0.5 rad per joint; gravity (0, 0, -9.81), a
// fixed, unthrottled step of 0.002 s; one benchmark iteration is 250 steps, the counter
// "steps_per_second" is their rate and "hold_mrad" the largest joint error at the end, in mrad.
//
// - Bot editor: the real BotEditor of a started studio (it needs an X display, else it is
//   skipped) without the ground plane, "Pose Control" on at the default 5 Hz, gains frozen at the
//   spawn pose (gains:configuration:0) or rebuilt every step from the mass matrix
//   (gains:configuration:1): its pre-step "BotControl" (targets, gains, efforts), its post-step
//   "TarvoBots::ExtractBot" and the wrapper's own callbacks; meanwhile this thread plays the UI at
//   60 frames a second, taking the freshest step onto the stage.
// - Bare asynchronous scene: tarvo::AsyncScene of the same context with the studio's default
//   gravity and solver parameters and the same bot built by the robotics stand-in, the engine's
//   pose controller added once with the gains the editor derives at the spawn pose and its target
//   reset to the spawn pose; only a step counter.
// - MuJoCo: models/held_arm7.xml (position actuators of kp 1e4 on hinges damped by 100), mj_step
//   on this thread; built only where MuJoCo is installed.
//
//   build/release/bin/ordwin_studio_bot_pose_control_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_studio.h"
#include "editors/bot_editor.h"
#include "editors/bot_editor_control.h"
#include "ordwin_robotics/robotics.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_seven_joint_arm.h"
#if defined(ORDWIN_BENCH_WITH_MUJOCO)
#include "mujoco_held_arm.h"
#endif

namespace {

using ordwin::robotics::BotPrefab;

constexpr double kStep = 0.002;
constexpr int kStepsPerIteration = 250;
constexpr int kIterations = 10;
constexpr float kHeld = 0.5f;

void SetCounters(benchmark::State& state, double holdError) {
    state.counters["steps_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kStepsPerIteration, benchmark::Counter::kIsRate);
    state.counters["hold_mrad"] = 1000.0 * holdError;
}

// The benchmarks' arm as a bot: its joints and its links' mass properties, posed at the held pose.
BotPrefab SevenJointArmBot(tarvo::Context* context) {
    tarvo::Error error;
    const tarvo::ArticulatedActorParams arm = bench::TarvoSevenJointArm(context, error);
    BotPrefab bot;
    bot.name = "arm7";
    bot.worldFromRoot = arm.worldFromRoot;
    for (size_t i = 0; i < arm.joints.size(); ++i) {
        ordwin::robotics::BotJointPrefab& joint = bot.joints.emplace_back();
        static_cast<tarvo::ArticulatedJointParams&>(joint) = arm.joints[i];
        joint.name = "joint" + std::to_string(i);
        ordwin::robotics::BotLinkPrefab& link = bot.links.emplace_back();
        static_cast<tarvo::ArticulatedLinkParams&>(link) = arm.links[i];
        static_cast<tarvo::ArticulatedLinkParams&>(link).shape = {};
        link.name = "link" + std::to_string(i);
        bot.defaultPose.push_back(kHeld);
    }
    return bot;
}

double HoldError(tarvo::Actor* actor) {
    std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
    tarvo::Error error;
    actor->GetArticulatedPose({pose.data(), pose.size()}, error);
    double largest = 0.0;
    for (const float q : pose) {
        largest = std::max(largest, std::fabs(static_cast<double>(q) - kHeld));
    }
    return largest;
}

struct Shared {
    std::unique_ptr<ordwin::studio::bench::StartedStudio> studio;
    tarvo::Context* context = nullptr;
    std::unique_ptr<ordwin::robotics::RoboticsContext> robotics;
    ordwin::studio::BotEditor* editor = nullptr;
    BotPrefab bot;
};

Shared& Fixture() {
    static Shared shared = [] {
        Shared made;
        made.studio = ordwin::studio::bench::StartStudio();
        made.context = made.studio != nullptr ? made.studio->GetContext() : tarvo::CreateContext(-1);
        made.robotics = ordwin::robotics::CreateRoboticsContext();
        made.bot = SevenJointArmBot(made.context);
        tarvo::Error error;
        ordwin::robotics::RebuildBotData(made.bot, error);
        if (made.studio != nullptr) {
            const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ordwin_bot_pose_control_bench";
            std::filesystem::create_directories(folder);
            std::ofstream(folder / ".ordwin_root");
            ordwin::robotics::SaveToFile(made.bot, folder / "arm7.ordwin_bot", error);
            if (made.studio->OpenFile(tarvo::Path(folder / "arm7.ordwin_bot")) && !made.studio->GetEditors().empty()) {
                made.editor = dynamic_cast<ordwin::studio::BotEditor*>(made.studio->GetEditors().back().get());
            }
        }
        return made;
    }();
    return shared;
}

void BM_ArmHeld_BotEditor(benchmark::State& state) {
    Shared& shared = Fixture();
    ordwin::studio::BotEditor* editor = shared.editor;
    if (editor == nullptr) {
        state.SkipWithError("the bot editor needs a started studio (an X display)");
        return;
    }
    ordwin::studio::TarvoAsyncScene& live = editor->GetLiveScene();
    ordwin::studio::PhysicsSettings& settings = live.GetPhysicsSettings();
    settings.scene.useFixedTimeStep = true;
    settings.scene.fixedTimeStepSeconds = kStep;
    settings.scene.throttleToRealTime = false;
    settings.debug.enabled = false;
    // The held arm reaches below the ground height fitted to its model-less links: touching the
    // ground plane would make this another workload than the bare scene's arm in free space.
    settings.studio.groundPlane = false;
    ordwin::studio::BotControl& control = editor->GetControl();
    control.SetPoseControlEnabled(true);
    control.SetConfigurationDependentGains(state.range(0) != 0);
    live.CreateScene(live.GetSceneName(), true);
    if (editor->GetLiveBot() == nullptr) {
        live.DestroyTarvoScene();
        state.SkipWithError("the arm could not be built");
        return;
    }
    std::atomic<int> steps{0};
    live.GetAsyncScene()->RegisterPostStepCallback("bench", [&](const tarvo::StepInfo&) { ++steps; }, 200);
    live.Pause(false);
    ordwin::studio::bench::RunStepIterations(state, steps, kStepsPerIteration, [&] {
        editor->SyncFromPhysics();
        benchmark::DoNotOptimize(live.TakeDebugDrawBuffer().linePoints.size());
        live.UpdateStepRate();
    });
    live.Pause(true);
    double holdError = 0.0;
    tarvo::Actor* actor = editor->GetLiveBot()->GetArticulatedActor();
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene*) { holdError = HoldError(actor); });
    live.GetAsyncScene()->WaitForQueuedCommands();
    live.DestroyTarvoScene();
    SetCounters(state, holdError);
}
BENCHMARK(BM_ArmHeld_BotEditor)
    ->ArgName("gains:configuration")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ArmHeld_BareAsyncScene(benchmark::State& state) {
    Shared& shared = Fixture();
    tarvo::AsyncScene* async =
        ordwin::studio::bench::CreatePausedFixedStepScene(state, shared.context, "bare_bench", kStep);
    if (async == nullptr) {
        return;
    }
    std::unique_ptr<ordwin::robotics::Bot> bot;
    async->QueueCommand([&](tarvo::Scene* scene) {
        tarvo::Error setup;
        // The studio's default physics settings, as the editor's run has them.
        const ordwin::studio::PhysicsSettings studio;
        scene->SetGravity(studio.scene.gravity);
        scene->SetSolverParams(studio.solver, setup);
        ordwin::robotics::FileBotLoader loader;
        bot = shared.robotics->CreateBot(*scene, shared.bot, loader, setup);
        if (bot == nullptr) {
            return;
        }
        // The gains the editor derives at the spawn pose, set once.
        tarvo::Actor* actor = bot->GetArticulatedActor();
        tarvo::DynamicArray<ordwin::robotics::ArticulatedLinkInertia> inertias;
        ordwin::robotics::BuildArticulatedLinkInertias(actor, inertias, setup);
        std::vector<tarvo::TransformRT> links(inertias.size());
        actor->GetLinkTransforms({links.data(), links.size()}, setup);
        tarvo::DynamicArray<float> mass;
        const int32_t n = actor->GetNumDofs();
        ordwin::robotics::ComputeArticulatedMassMatrix(actor, {inertias.data(), inertias.size()},
                                                       {links.data(), links.size()}, n, mass, setup);
        std::vector<float> effective(static_cast<size_t>(n));
        for (int32_t i = 0; i < n && mass.size() == static_cast<size_t>(n * n); ++i) {
            effective[static_cast<size_t>(i)] = mass[static_cast<size_t>(i * n + i)];
        }
        const ordwin::robotics::ControllerTarvoArticulatedPoseParams gains =
            ordwin::studio::BuildJointTrackingParams(bot->GetBotPrefab(), {effective.data(), effective.size()}, 5.0f);
        tarvo::PoseControllerParams engine;
        engine.linkPosTracking = gains.linkPosTracking;
        engine.linkRotTracking = gains.linkRotTracking;
        engine.jointTracking = gains.jointTracking;
        actor->AddPoseController(engine, setup);
        const std::vector<float> held(static_cast<size_t>(n), kHeld);
        actor->ResetTargetPose({held.data(), held.size()}, setup);
    });
    async->WaitForQueuedCommands();
    if (bot == nullptr) {
        shared.context->DestroyAsyncScene(async);
        state.SkipWithError("the arm could not be built");
        return;
    }
    std::atomic<int> steps{0};
    async->RegisterPostStepCallback("bench", [&](const tarvo::StepInfo&) { ++steps; }, 200);
    async->Pause(false);
    ordwin::studio::bench::RunStepIterations(state, steps, kStepsPerIteration);
    async->Pause(true);
    double holdError = 0.0;
    async->QueueCommand([&](tarvo::Scene* scene) {
        holdError = HoldError(bot->GetArticulatedActor());
        shared.robotics->DestroyBot(*scene, bot);
    });
    async->WaitForQueuedCommands();
    shared.context->DestroyAsyncScene(async);
    SetCounters(state, holdError);
}
BENCHMARK(BM_ArmHeld_BareAsyncScene)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(ORDWIN_BENCH_WITH_MUJOCO)
void BM_ArmHeld_Mujoco(benchmark::State& state) {
    bench::MujocoHeldArm arm(TARVO_HELD_ARM_MJCF);
    if (!arm.Ok()) {
        state.SkipWithError("MuJoCo refused the held arm's model");
        return;
    }
    for (auto _ : state) {
        for (int s = 0; s < kStepsPerIteration; ++s) {
            arm.Step();
        }
    }
    SetCounters(state, arm.HoldError());
}
BENCHMARK(BM_ArmHeld_Mujoco)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        Shared& shared = Fixture();
        shared.editor = nullptr;
        if (shared.studio != nullptr) {
            shared.studio->Finish();
            shared.studio.reset();
            shared.robotics.reset();
        } else {
            shared.robotics.reset();
            tarvo::DestroyContext(shared.context);
        }
    });
}
