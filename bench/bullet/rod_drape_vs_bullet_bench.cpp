#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <BulletSoftBody/btSoftBodyHelpers.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "drape_over_box.h"

// A 1 m rod of 51 nodes (0.1 kg) released straight along x, 5 cm above a static box of
// 0.2 x 1 x 1 m (top face at z = 1), gravity (0, 0, -9.81), h = 0.005 s, 600 steps (3 s; one
// benchmark iteration is one step). Counters: the deepest a node got inside the box over the run
// (ours also the deepest segment Gauss point), the middle node's final height above the top, and
// ours the samples the narrow phase measured a step over the run.
//
// - Tarvo: a rod actor with linear density 0.1, flexural stiffnesses 0.01, torsional stiffness
//   0.01, axial stiffness 1e4, rotational inertia 1e-5, mass damping 1, two Gauss points a segment
//   (P1Q2) as contact samples with the default contact parameters, the box a Box collider;
//   BackwardEuler under the default Auto solver (LDLT in the rod island's band), on 1
//   and 16 threads. Stretching, bending, twisting and contact are solved implicitly.
// - Bullet 3.24 (Debian's libbullet-dev): btSoftBodyHelpers::CreateRope with 49 inner nodes (51
//   in all), total mass 0.1, in a btSoftRigidDynamicsWorld with the default solver settings and
//   SDF_RS collisions against a btBoxShape (sparse-SDF voxels of 0.02, margin 0.005), 10 position
//   iterations (with Bullet's default single one the rope sinks through the box within 3 s),
//   velocity damping kDP = h x 1 (the same mass damping), one internal step per call. Bullet's
//   rope is position based (linear links only: it does not bend stiffly) and runs single-threaded.
//
//   build/release/bin/tarvo_rod_drape_vs_bullet_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr int kSteps = 600;
using rod_drape::kBox;
using rod_drape::kDrop;
using rod_drape::kNodes;
using rod_drape::kStep;

void BulletRope(benchmark::State& state) {
    BulletSoftWorldOverBox bullet(kBox, btScalar(0.02));
    btSoftBodyWorldInfo& info = bullet.world.getWorldInfo();
    const btScalar z = btScalar(1.0 + kDrop);
    btSoftBody* rope = btSoftBodyHelpers::CreateRope(info, btVector3(btScalar(-0.5), 0, z),
                                                     btVector3(btScalar(0.5), 0, z), kNodes - 2, 0);
    rope->setTotalMass(btScalar(0.1));
    rope->m_cfg.collisions = btSoftBody::fCollision::SDF_RS;
    rope->m_cfg.kDP = btScalar(kStep * 1.0);
    rope->m_cfg.piterations = 10;
    rope->getCollisionShape()->setMargin(btScalar(0.005));
    bullet.world.addSoftBody(rope);
    float deepest = 0.0f;
    for (auto _ : state) {
        bullet.world.stepSimulation(btScalar(kStep), 1, btScalar(kStep));
        for (int n = 0; n < rope->m_nodes.size(); ++n) {
            const btVector3& x = rope->m_nodes[n].m_x;
            deepest = std::max(deepest, DepthInBox(kBox, float(x.x()), float(x.y()), float(x.z())));
        }
    }
    state.counters["deepestNodeInBox_m"] = deepest;
    state.counters["middleAboveTop_m"] = float(rope->m_nodes[kNodes / 2].m_x.z()) - 1.0f;
    bullet.world.removeSoftBody(rope);
    delete rope;
}

void TarvoRod(benchmark::State& state) {
    const int threads = int(state.range(0));
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = CreateSceneOverBox(context, "drape", kBox, error);
    const std::vector<tarvo::NdArray<float, 3>> nodes = rod_drape::RestNodes();
    tarvo::Actor* rod = rod_drape::AddRod(context, scene, nodes, error);
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    // The node positions: rest position plus the first three of each node's four dofs.
    std::vector<int> dofs(4 * kNodes);
    for (int i = 0; i < 4 * kNodes; ++i) {
        dofs[size_t(i)] = i;
    }
    std::vector<float> u(dofs.size());
    std::vector<float> x(3 * kNodes);
    float deepestNode = 0.0f;
    float deepestPoint = 0.0f;
    int32_t newtonIterations = 0;
    int64_t evaluations = 0;
    for (auto _ : state) {
        scene->Step(kStep);
        const tarvo::SolverStats stats = scene->GetSolverStats();
        newtonIterations = std::max(newtonIterations, stats.maxNewtonIterations);
        evaluations += stats.narrowPhaseSampleEvaluations;
        rod->GetDofValues(tarvo::Span<const int>(dofs.data(), dofs.size()), tarvo::Span<float>(u.data(), u.size()),
                          error);
        for (int i = 0; i < kNodes; ++i) {
            for (int k = 0; k < 3; ++k) {
                x[size_t(3 * i + k)] = nodes[size_t(i)][k] + u[size_t(4 * i + k)];
            }
        }
        for (int i = 0; i < kNodes; ++i) {
            deepestNode = std::max(deepestNode, DepthInBox(kBox, x[3 * i], x[3 * i + 1], x[3 * i + 2]));
            if (i + 1 < kNodes) {
                for (const float a : {0.7886751f, 0.2113249f}) {
                    const float b = 1.0f - a;
                    deepestPoint = std::max(deepestPoint, DepthInBox(kBox, a * x[3 * i] + b * x[3 * i + 3],
                                                                     a * x[3 * i + 1] + b * x[3 * i + 4],
                                                                     a * x[3 * i + 2] + b * x[3 * i + 5]));
                }
            }
        }
    }
    const float middle = x[3 * (kNodes / 2) + 2] - 1.0f;
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    state.counters["deepestNodeInBox_m"] = deepestNode;
    state.counters["deepestGaussPointInBox_m"] = deepestPoint;
    state.counters["middleAboveTop_m"] = middle;
    state.counters["sampleEvaluationsPerStep"] = double(evaluations) / double(state.iterations());
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletRope)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TarvoRod)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(16)
    ->Iterations(kSteps)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
