#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <BulletSoftBody/btSoftBodyHelpers.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "drape_over_box.h"

// A 1 m cloth of 41 x 41 nodes (3200 triangles, alternating diagonals, 0.2 kg) released flat at
// z = 0.6 over a static 0.5 m box (top face at z = 0.5), 4 s at 240 Hz, one run each:
// - Bullet 3.24 (Debian's libbullet-dev): btSoftRigidDynamicsWorld, the cloth from
//   btSoftBodyHelpers::CreateFromTriMesh on the same vertices and triangles, total mass 0.2,
//   generateBendingConstraints(2), 10 position iterations, SDF_RS collisions, margin 0.005 and
//   sparse-SDF voxels of 0.02, a position-based solver;
// - ours: the shell of ShellMaterialParamsFrom3dIsotropic(1e6, 0.3, 200, 0.001) with mass damping
//   3, P1Q3 contact with the default contact parameters, BackwardEuler, on 1 and 16 threads.
// Counters: the deepest a node got inside the box over the run, Newton iterations per stage, and
// ours the samples the narrow phase measured a step over the run.
namespace {

constexpr int kSteps = 960;
using cloth_drape::Cloth;
using cloth_drape::kBox;
using cloth_drape::kStep;
using cloth_drape::MakeCloth;

void BulletCloth(benchmark::State& state) {
    const Cloth cloth = MakeCloth();
    BulletSoftWorldOverBox bullet(kBox, btScalar(0.02));
    btSoftBodyWorldInfo& info = bullet.world.getWorldInfo();
    std::vector<btScalar> vertices(cloth.nodes.begin(), cloth.nodes.end());
    btSoftBody* sheet = btSoftBodyHelpers::CreateFromTriMesh(info, vertices.data(), cloth.triangles.data(),
                                                             int(cloth.triangles.size() / 3));
    sheet->generateBendingConstraints(2);
    sheet->m_cfg.piterations = 10;
    sheet->m_cfg.collisions = btSoftBody::fCollision::SDF_RS;
    sheet->getCollisionShape()->setMargin(btScalar(0.005));
    sheet->setTotalMass(btScalar(0.2));
    bullet.world.addSoftBody(sheet);
    float deepest = 0.0f;
    for (auto _ : state) {
        bullet.world.stepSimulation(btScalar(kStep), 1, btScalar(kStep));
        for (int n = 0; n < sheet->m_nodes.size(); ++n) {
            const btVector3& x = sheet->m_nodes[n].m_x;
            deepest = std::max(deepest, DepthInBox(kBox, float(x.x()), float(x.y()), float(x.z())));
        }
    }
    state.counters["deepestInBox_m"] = deepest;
    bullet.world.removeSoftBody(sheet);
    delete sheet;
}

void TarvoShell(benchmark::State& state) {
    const int threads = int(state.range(0));
    const Cloth cloth = MakeCloth();
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = CreateSceneOverBox(context, "drape", kBox, error);
    tarvo::Actor* sheet = cloth_drape::AddSheet(context, scene, cloth, error);
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    int32_t newtonIterations = 0;
    int64_t evaluations = 0;
    float deepest = 0.0f;
    for (auto _ : state) {
        scene->Step(kStep);
        const tarvo::SolverStats stats = scene->GetSolverStats();
        newtonIterations = std::max(newtonIterations, stats.maxNewtonIterations);
        evaluations += stats.narrowPhaseSampleEvaluations;
        const tarvo::Span<const float> x = sheet->GetNodePositions(error);
        for (size_t i = 0; i + 2 < x.size(); i += 3) {
            deepest = std::max(deepest, DepthInBox(kBox, x[i], x[i + 1], x[i + 2]));
        }
    }
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    state.counters["deepestInBox_m"] = deepest;
    state.counters["sampleEvaluationsPerStep"] = double(evaluations) / double(state.iterations());
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletCloth)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TarvoShell)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
