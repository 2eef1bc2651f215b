// How many Newton iterations a stage deformable bodies on the ground and on a box take once they
// have landed, at the scene's own settings: a soft body's or shell's stage starts where its
// velocities carry its nodes.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "step/tarvo_solve.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"

namespace tarvo {
namespace {

// A 1 m cloth of 41 x 41 nodes released flat 0.1 m above a 0.5 m box.
void DrapedCloth(Context* context, Scene* scene) {
    Error error;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(41, 1.0f, 0.6f);
    const experimental::ShellActorParams params = testing::DrapeSheetParams(context, sheet, error);
    ASSERT_NE(experimental::CreateShellActor(scene, params, error), nullptr) << error.GetMessage();
}

// The peers' soft cube (0.5 m, 5000 tetrahedra, E = 1e5) dropped 0.25 m onto the ground, where it
// keeps vibrating.
void SoftCube(Context* context, Scene* scene) {
    Error error;
    const testing::TetMesh mesh = testing::PeerCube(10);
    SoftActorParams params;
    params.name = "cube";
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    params.boundaryElementType = ActorBoundaryElementType::P1Q3;
    ASSERT_NE(experimental::CreateSoftActor(scene, params, experimental::ExperimentalSoftActorParams{}, error), nullptr)
        << error.GetMessage();
}

struct Workload {
    const char* name;
    int32_t workers;
    // The static ground or box the bodies fall onto; the bodies.
    std::function<Scene*(Context*)> world;
    std::function<void(Context*, Scene*)> bodies;
    double step;
    // Stages counted from `from` steps on, up to `steps`.
    int from;
    int steps;
    double bound;
};

Scene* Ground(Context* context) { return testing::SceneOnGround(context, "ground"); }

// The mean over the islands' stages once the bodies have landed. The goal is one and a half. The
// vibrating soft cube (which took 3.49 when its stages started where the last one ended, and 3.34
// while its friction read the slip from rounded positions) is held to its measured 2.16 with a
// margin; the resting cloth, whose velocities carry it nowhere, to
// its measured 2.0 with a margin (over 2 to 4 s it took 2.31 before the prediction).
TEST(NewtonIterations, LandedDeformableBodiesStartTheirStagesWhereTheirVelocitiesCarryThem) {
    const Workload workloads[] = {
        {"soft cube", 4, Ground, SoftCube, 1.0 / 240.0, 120, 480, 2.25},
        {"draped cloth", 2,
         [](Context* context) {
             return testing::SceneOverBox(context, "box", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f});
         },
         DrapedCloth, 1.0 / 240.0, 480, 600, 2.45},
    };
    for (const Workload& w : workloads) {
        testing::ContextPtr context(CreateContext(w.workers));
        Scene* scene = w.world(context.get());
        w.bodies(context.get(), scene);
        const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        long stages = 0;
        long iterations = 0;
        for (int k = 0; k < w.steps; ++k) {
            scene->Step(w.step);
            if (k < w.from) {
                continue;
            }
            for (const entt::entity island : registry.view<CIslandSolverStats>()) {
                for (const IslandStageSolverStats& stage : registry.get<CIslandSolverStats>(island).stages) {
                    ++stages;
                    iterations += stage.iterations;
                }
            }
        }
        ASSERT_GT(stages, 0) << w.name;
        const double mean = double(iterations) / double(stages);
        std::printf("%s: %.3f Newton iterations a stage\n", w.name, mean);
        EXPECT_LE(mean, w.bound) << w.name;
        EXPECT_LE(scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Stopped)) << w.name;
    }
}

} // namespace
} // namespace tarvo
