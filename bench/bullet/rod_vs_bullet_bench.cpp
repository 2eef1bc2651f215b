#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

// A 1 m rod of 100 segments (101 nodes, 0.1 kg), its first node pinned, released horizontal
// along +x under gravity (0, -9.81, 0), h = 1/240 s, 480 steps (2 s; one benchmark iteration is
// one step). Both report the height of the free tip after the run.
//
// - Tarvo: a rod actor with linear density 0.1, axial stiffness 1e4, flexural stiffnesses 1e-4,
//   torsional stiffness 1e-4, rotational inertia 1e-6, no damping; the first node's position held
//   (its frame free), BackwardEuler with LDLT. Stretching, bending and twisting are solved
//   implicitly, one Newton solve per step. Through the public interface, with 1 or 16 threads.
// - Bullet 3.24 (Debian's libbullet-dev): btSoftBodyHelpers::CreateRope with 99 inner nodes (101
//   in all) and the first node fixed, total mass 0.1, in a btSoftRigidDynamicsWorld with the
//   default solver settings, one internal step per call. Bullet's rope is position based (linear
//   links, default iterations) and runs single-threaded.
//
//   build/release/bin/tarvo_rod_vs_bullet_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr int kSteps = 480;
constexpr int kNodes = 101;
constexpr double kStep = 1.0 / 240.0;

void BulletRope(benchmark::State& state) {
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, btScalar(-9.81), 0));
    btSoftBodyWorldInfo& info = world.getWorldInfo();
    info.m_gravity = btVector3(0, btScalar(-9.81), 0);
    info.m_broadphase = &broadphase;
    info.m_dispatcher = &dispatcher;
    info.m_sparsesdf.Initialize();
    btSoftBody* rope = btSoftBodyHelpers::CreateRope(info, btVector3(0, 0, 0), btVector3(1, 0, 0), kNodes - 2, 1);
    rope->setTotalMass(btScalar(0.1));
    world.addSoftBody(rope);
    for (auto _ : state) {
        world.stepSimulation(btScalar(kStep), 1, btScalar(kStep));
    }
    state.counters["tipHeight_m"] = rope->m_nodes[kNodes - 1].m_x.y();
    world.removeSoftBody(rope);
    delete rope;
}

void TarvoRod(benchmark::State& state) {
    const int threads = int(state.range(0));
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = context->CreateScene("rod");
    scene->SetGravity({0.0f, -9.81f, 0.0f});
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.linearSolver.solverType = tarvo::LinearSolverType::LDLT;
    scene->SetSolverParams(solver, error);
    std::vector<tarvo::NdArray<float, 3>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back({float(i) / float(kNodes - 1), 0.0f, 0.0f});
    }
    tarvo::experimental::RodActorParams params;
    params.shape = tarvo::experimental::CreatePolylineShape(context, tarvo::Span<const tarvo::NdArray<float, 3>>(nodes.data(), nodes.size()),
                                              {}, false, error);
    params.material.linearDensity = 0.1f;
    params.material.axialStiffness = 1e4f;
    params.material.flexuralStiffness = {1e-4f, 1e-4f};
    params.material.torsionalStiffness = 1e-4f;
    params.material.rotationalInertia = 1e-6f;
    params.hasGravity = true;
    tarvo::Actor* rod = tarvo::experimental::CreateRodActor(scene, params, error);
    if (rod != nullptr) {
        const int pinned[3] = {0, 1, 2};
        const float origin[3] = {0.0f, 0.0f, 0.0f};
        rod->AddPersistentBoundaryConditionDofsWorld(tarvo::Span<const int>(pinned, 3),
                                                     tarvo::Span<const float>(origin, 3), error);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    int32_t newtonIterations = 0;
    for (auto _ : state) {
        scene->Step(kStep);
        newtonIterations = std::max(newtonIterations, scene->GetSolverStats().maxNewtonIterations);
    }
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    const int tip = 4 * (kNodes - 1) + 1;
    float height = 0.0f;
    rod->GetDofValues(tarvo::Span<const int>(&tip, 1), tarvo::Span<float>(&height, 1), error);
    state.counters["tipHeight_m"] = height;
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletRope)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TarvoRod)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
