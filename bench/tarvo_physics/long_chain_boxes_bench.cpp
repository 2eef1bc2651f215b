#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// Boxes dropped on a long robot lying on a block: a chain of 1 kg links 0.1 m apart along x (the
// root welded to the world, revolute joints about z and y in turn, each link a 0.1 x 0.02 x 0.02 m
// box with its collider on) lies 5 mm above a static block, and 2 kg boxes of 0.2 x 0.2 x 0.1 m
// spread along it start 1 cm above its links. Contacts then couple the robot's
// joints with the boxes' rigid dofs: the island is solved through the robot's exact solve with
// the boxes and the contacts' directions eliminated (a dense system of the boxes' 6 dofs each plus
// the coupling's directions, factored at every Newton iteration). One iteration is one run of
// 60 steps of 0.01 s from the drop, on the stepping thread alone; the scene's set-up is outside
// the time.
//
//   build/release/bin/tarvo_physics_bench --benchmark_filter=LongChainBoxes
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
//
// Counters: per_step (the run's time per step), newton_iters (the most Newton iterations any
// step took), failed_solves (linear solves that failed over the run) and diverged_steps (steps
// that ended Diverged).

namespace {

constexpr int kSteps = 60;
constexpr double kDt = 0.01;
constexpr float kLinkSpacing = 0.1f;
constexpr float kBlockTop = 0.985f;

struct ContextDeleter {
    void operator()(tarvo::Context* context) const { tarvo::DestroyContext(context); }
};

// The closed, outward-oriented surface of the box [lo, hi]: its 8 corners and 12 triangles.
tarvo::ShapeHandle BoxShape(tarvo::Context* context, const float (&lo)[3], const float (&hi)[3], tarvo::Error& error) {
    float coordinates[24];
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 3; ++k) {
            coordinates[3 * i + k] = (i & (1 << k)) != 0 ? hi[k] : lo[k];
        }
    }
    const int triangles[] = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                             2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    return context->CreateTriMeshShape(tarvo::Span<const float>(coordinates, std::size(coordinates)),
                                       tarvo::Span<const int>(triangles, std::size(triangles)), error);
}

tarvo::ArticulatedActorParams Chain(tarvo::ShapeHandle rod, int links) {
    constexpr float kInertia = 0.001f;
    tarvo::ArticulatedActorParams params;
    params.name = "chain";
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
    for (int i = 0; i < links; ++i) {
        tarvo::ArticulatedJointParams joint;
        joint.type = i == 0 ? tarvo::ArticulatedJointType::Hard : tarvo::ArticulatedJointType::Revolute;
        joint.axis =
            i % 2 == 0 ? tarvo::NdArray<float, 3>{0.0f, 0.0f, 1.0f} : tarvo::NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {kLinkSpacing, 0.0f, 0.0f};
        }
        params.joints.push_back(joint);
        tarvo::ArticulatedLinkParams link;
        link.parentLink = i - 1;
        link.shape = rod;
        link.colliderType = tarvo::ColliderType::Auto;
        link.mass = 1.0f;
        link.centerOfMass = tarvo::NdArray<float, 3>{0.5f * kLinkSpacing, 0.0f, 0.0f};
        link.momentOfInertia = tarvo::NdArray<float, 6>{kInertia, 0.0f, 0.0f, kInertia, 0.0f, kInertia};
        params.links.push_back(link);
    }
    return params;
}

// The chain on its block with `boxes` boxes above it, in a new scene of the context.
tarvo::Scene* ChainWithBoxes(tarvo::Context* context, int links, int boxes, tarvo::Error& error) {
    tarvo::Scene* scene = context->CreateScene("long chain");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    const tarvo::ShapeHandle rod = BoxShape(context, {0.0f, -0.01f, -0.01f}, {kLinkSpacing, 0.01f, 0.01f}, error);
    scene->CreateArticulatedActor(Chain(rod, links), error);
    tarvo::RigidActorParams block;
    block.isStatic = true;
    const float length = kLinkSpacing * float(links);
    block.shape = BoxShape(context, {-0.5f, -0.5f, kBlockTop - 0.1f}, {length + 0.5f, 0.5f, kBlockTop}, error);
    scene->CreateRigidActor(block, error);
    const tarvo::ShapeHandle cube = BoxShape(context, {-0.1f, -0.1f, 0.0f}, {0.1f, 0.1f, 0.1f}, error);
    for (int b = 0; b < boxes && error.IsOK(); ++b) {
        tarvo::RigidActorParams box;
        box.name = "box";
        box.shape = cube;
        box.mass = 2.0f;
        box.worldFromLocal.translation = {length * (float(b) + 0.5f) / float(boxes), 0.0f, 1.02f};
        scene->CreateRigidActor(box, error);
    }
    return scene;
}

void LongChainBoxes(benchmark::State& state) {
    const int links = int(state.range(0));
    const int boxes = int(state.range(1));
    std::unique_ptr<tarvo::Context, ContextDeleter> context(tarvo::CreateContext(0));
    int newtonIterations = 0;
    int failedSolves = 0;
    int divergedSteps = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        tarvo::Error error;
        tarvo::Scene* scene = ChainWithBoxes(context.get(), links, boxes, error);
        if (!error.IsOK()) {
            state.SkipWithError(error.GetMessage());
            context->DestroyScene(scene);
            return;
        }
        newtonIterations = 0;
        failedSolves = 0;
        divergedSteps = 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int step = 0; step < kSteps; ++step) {
            scene->Step(kDt);
            const tarvo::SolverStats stats = scene->GetSolverStats();
            newtonIterations = std::max(newtonIterations, int(stats.maxNewtonIterations));
            failedSolves += stats.failedLinearSolves;
            divergedSteps += stats.worstConvergenceStatus == int32_t(tarvo::ConvergenceStatus::Diverged) ? 1 : 0;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        context->DestroyScene(scene);
        state.ResumeTiming();
    }
    state.counters["per_step"] = seconds / kSteps;
    state.counters["newton_iters"] = newtonIterations;
    state.counters["failed_solves"] = failedSolves;
    state.counters["diverged_steps"] = divergedSteps;
}

BENCHMARK(LongChainBoxes)
    ->ArgNames({"links", "boxes"})
    ->Args({500, 50})
    ->Args({1000, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
