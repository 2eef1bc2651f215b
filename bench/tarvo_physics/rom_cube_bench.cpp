#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// The peers' 5000-tet soft cube (edge 0.5 m, 10^3 cells of five tetrahedra, 1331 nodes, bottom
// face at z = 0.25, density 1000, Neo-Hookean E = 1e5, nu = 0.3) dropped on the ground, h = 1/240 s;
// one benchmark iteration is one step and a run is the first 240 steps (1 s: falls for 0.23 s,
// lands, settles).
//
// - Tarvo, full order: the soft actor on a static ground plane, 1 or 16 threads.
// - Tarvo, reduced order: the same actor with "polynomial_crom_order_2" (30 modes), projected
//   element by element, 1 or 16 threads; the same projected as a whole actor (the full-order
//   block times the ROM Jacobian); and the element-level model with a sample mesh of every tenth
//   tetrahedron (weighted up) and every boundary face.
// - Bullet 3.24's implicit FEM (btDeformableMultiBodyDynamicsWorld) on this workload is the peers'
//   recorded figure, 20 ms a step single-threaded (bench/README.md): built beside these, its first
//   steps spent minutes rebuilding the soft body's node tree, so it is not part of this run.
//
//   build/release/bin/tarvo_physics_bench --benchmark_filter='Tarvo.*Cube'
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

namespace {

constexpr int kSteps = 240;
constexpr double kStep = 1.0 / 240.0;

struct CubeMesh {
    std::vector<float> coordinates;
    std::vector<int> connectivity;
};

const CubeMesh& PeerCube() {
    static const CubeMesh mesh = [] {
        auto [nodes, tets] = tarvo::UniformCubeTetMeshData({10, 10, 10}, {0.5f, 0.5f, 0.5f});
        CubeMesh m;
        for (const auto& n : nodes) {
            m.coordinates.insert(m.coordinates.end(), {n[0], n[1], n[2] + 0.25f});
        }
        for (const auto& t : tets) {
            m.connectivity.insert(m.connectivity.end(), {t[0], t[1], t[2], t[3]});
        }
        return m;
    }();
    return mesh;
}

enum class Order { Full, Reduced, ReducedActorLevel, HyperReduced };

void TarvoCube(benchmark::State& state, Order order) {
    const int threads = int(state.range(0));
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = context->CreateScene("cube");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    const CubeMesh& mesh = PeerCube();
    tarvo::SoftActorParams params;
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    tarvo::experimental::ExperimentalSoftActorParams experimentalParams;
    if (order != Order::Full) {
        experimentalParams.isRom = true;
        experimentalParams.rom.romSource = "polynomial_crom_order_2";
        experimentalParams.rom.romProjectionStrategy =
            order == Order::ReducedActorLevel ? tarvo::experimental::RomProjectionStrategy::ActorLevelProjection
                                              : tarvo::experimental::RomProjectionStrategy::ElementLevelProjection;
    }
    if (order == Order::HyperReduced) {
        // Every tenth tetrahedron, weighted up; every boundary face stays in contact.
        experimentalParams.rom.sampleMesh.emplace();
        experimentalParams.rom.sampleMesh->initialSampleMesh =
            tarvo::experimental::SampleMeshInitRandomSampling{1, 10};
    }
    tarvo::Actor* cube = tarvo::experimental::CreateSoftActor(scene, params, experimentalParams, error);
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    (void)cube;
    int32_t newtonIterations = 0;
    for (auto _ : state) {
        scene->Step(kStep);
        newtonIterations = std::max(newtonIterations, scene->GetSolverStats().maxNewtonIterations);
    }
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    tarvo::DestroyContext(context);
}

void TarvoFullOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::Full);
}
void TarvoReducedOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::Reduced);
}
void TarvoReducedOrderActorLevelCube(benchmark::State& state) {
    TarvoCube(state, Order::ReducedActorLevel);
}
void TarvoHyperReducedOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::HyperReduced);
}

BENCHMARK(TarvoFullOrderCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoReducedOrderCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoReducedOrderActorLevelCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoHyperReducedOrderCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
