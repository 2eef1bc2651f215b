#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "skinning/soft_skinned_fixtures.h"
#include "testing/context_fixtures.h"

// The soft skinned pendulum of the engine's tests (one revolute link about y, 1 kg at
// (0, 0, -0.3)) carrying its 0.1 m cube, here of 8^3 cells of six tetrahedra (729 nodes),
// Neo-Hookean E = 1e7, nu = 0.3, posed gravity, inertia and stress, released at 0.05 rad;
// BackwardEuler, h = 0.002 s, one benchmark iteration is one step, 0 or 16 workers.
//
// - Full order: the cube held by its top face's constrained nodes (2187 dofs).
// - Reduced: the same cube on three linear modes that vanish on the top face, no rigid dofs of
//   its own.
//
//   build/release/bin/tarvo_soft_skinned_rom_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace tarvo {
namespace {

constexpr double kStep = 0.002;
constexpr int kCells = 8;

struct Pendulum {
    testing::ContextPtr context;
    Scene* scene = nullptr;
};

Pendulum MakePendulum(bool reduced, int workers) {
    Pendulum p;
    p.context.reset(CreateContext(workers));
    p.scene = testing::BackwardEulerScene(p.context.get(), "sleeve pendulum");
    Error error;
    const ModelData model = testing::SoftCubeModel(kCells, !reduced);
    experimental::ExperimentalSoftSkinnedActorParams experimentalParams;
    ShapeHandle cube;
    if (reduced) {
        const std::vector<float> basis = testing::TopFixedBasis(model);
        cube = experimental::CreateModelShapeWithLinearRom(p.context.get(), ModelDataView(model), "top fixed",
                                                           Span<const float>(basis.data(), basis.size()), error);
        experimentalParams = testing::ReducedPart("top fixed");
    } else {
        cube = p.context->CreateModelShape(model, error);
    }
    SoftSkinnedActorParams params = testing::SoftPendulum(cube, p.context->CreateMeshShape(testing::LinkBob(), error));
    SoftMaterialParams& material = params.softParams[0].material;
    material.type = SoftMaterialType::NeoHookean;
    material.neoHookean.youngsModulus = 1e7f;
    material.neoHookean.poissonRatio = 0.3f;
    Actor* skeleton = experimental::CreateSoftSkinnedActor(p.scene, params, experimentalParams, error);
    if (skeleton == nullptr) {
        p.scene = nullptr;
        return p;
    }
    const float start[] = {0.05f};
    skeleton->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
    return p;
}

void Sleeve(benchmark::State& state, bool reduced) {
    Pendulum p = MakePendulum(reduced, int(state.range(0)));
    if (p.scene == nullptr) {
        state.SkipWithError("the pendulum could not be made");
        return;
    }
    for (auto _ : state) {
        p.scene->Step(kStep);
    }
}

void FullOrder(benchmark::State& state) {
    Sleeve(state, false);
}
void Reduced(benchmark::State& state) {
    Sleeve(state, true);
}

BENCHMARK(FullOrder)->Name("SoftSkinnedSleeve/FullOrder")->Arg(0)->Arg(16)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Reduced)->Name("SoftSkinnedSleeve/Reduced")->Arg(0)->Arg(16)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarvo

BENCHMARK_MAIN();
