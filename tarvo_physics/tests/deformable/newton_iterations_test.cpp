// How many Newton iterations a stage deformable actors take in their usual scenes, averaged over a
// window of each: a rod and a cloth draped over a box, a soft cube resting on the ground, a free
// stiff centimetre rod, a pinned rope-like rod swinging down from horizontal.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_island_members.h"

#include "shell/shell_sheets.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// The stages every island solved in the last step, and their Newton iterations.
struct StageCount {
    int stages = 0;
    int iterations = 0;
};
StageCount LastStepStages(Scene* scene) {
    auto& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
    StageCount count;
    for (const entt::entity island : reg.view<CIslandSolverStats>()) {
        for (const IslandStageSolverStats& stage : reg.get<CIslandSolverStats>(island).stages) {
            ++count.stages;
            count.iterations += stage.iterations;
        }
    }
    return count;
}

Actor* AddRod(Scene* scene, const std::vector<Vec3>& line, const experimental::RodMaterialParams& material,
              Error& error) {
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(scene->GetContext(), Span<const Vec3>(line.data(), line.size()),
                                                     Span<const Vec3>(), false, error);
    params.material = material;
    params.segmentElementType = SegmentElementType::P1Q2;
    params.hasGravity = true;
    return experimental::CreateRodActor(scene, params, error);
}

// A 1 m rod of 51 nodes dropped 5 cm onto a 0.2 m wide box, 200 steps a second.
Scene* DrapedRod(Context* context) {
    Scene* scene = testing::SceneOverBox(context, "rod", {-0.1f, -0.5f, 0.0f}, {0.2f, 1.0f, 1.0f});
    std::vector<Vec3> line;
    for (int i = 0; i < 51; ++i) {
        line.push_back({-0.5f + float(i) / 50.0f, 0.0f, 1.05f});
    }
    Error error;
    EXPECT_NE(AddRod(scene, line, testing::DrapeRodMaterial(), error), nullptr) << error.GetMessage();
    return scene;
}

// The 41 x 41 cloth of the shell drape, 0.6 m up over a 0.5 m box, 240 steps a second.
Scene* DrapedCloth(Context* context) {
    Scene* scene = testing::SceneOverBox(context, "cloth", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f});
    Error error;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(41, 1.0f, 0.6f);
    EXPECT_NE(experimental::CreateShellActor(scene, testing::DrapeSheetParams(context, sheet, error), error), nullptr)
        << error.GetMessage();
    return scene;
}

// The peers' 5000-tetrahedron cube (0.5 m, E = 1e5, nu = 0.3) dropped from 0.25 m onto the ground.
Scene* SoftCube(Context* context) {
    return testing::PeerSoftCubeOnGround(context, "cube");
}

// A free rod of ten 1 cm segments, its stiffness some 1e6 times its inertia over a step, falling.
Scene* FreeStiffRod(Context* context) {
    Scene* scene = context->CreateScene("fall");
    scene->SetGravity({0.0f, -9.81f, 0.0f});
    std::vector<Vec3> line;
    for (int i = 0; i < 11; ++i) {
        line.push_back({0.01f * float(i), 0.0f, 0.0f});
    }
    experimental::RodMaterialParams m = testing::BeamRodMaterial();
    m.massDampingCoefficient = 0.0f;
    Error error;
    EXPECT_NE(AddRod(scene, line, m, error), nullptr) << error.GetMessage();
    return scene;
}

// The rod benchmark's pinned rod: 1 m of 100 segments (0.1 kg), soft in bending and twist, stiff
// along its length, undamped, its first node held, released horizontal; LDLT, 240 steps a second.
Scene* PinnedRod(Context* context) {
    Scene* scene = context->CreateScene("pinned");
    scene->SetGravity({0.0f, -9.81f, 0.0f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.linearSolver.solverType = LinearSolverType::LDLT;
    scene->SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    std::vector<Vec3> line;
    for (int i = 0; i < 101; ++i) {
        line.push_back({float(i) / 100.0f, 0.0f, 0.0f});
    }
    EXPECT_NE(testing::AddRodHeldAtItsFirstNode(scene, line, testing::PinnedRodMaterial(), error), nullptr)
        << error.GetMessage();
    return scene;
}

struct Case {
    const char* name;
    std::function<Scene*(Context*)> make;
    double step;
    // The window averaged over, in seconds from the start.
    double from, to;
    // A reference average, printed beside the measured one (bodies of nodes not passed on a
    // residual at its rounding floor, the cube's friction reading its slip from rounded
    // positions), and the most allowed. Rods start a stage carried on at their velocities and take
    // their Newton steps as turns of their segments, so the pinned rod whipping through the bottom
    // of its swing stays near one iteration a stage. The counts of the rules tried are in
    // bench/README.md, "Figures behind the tests' bounds".
    double before;
    double most;
};

TEST(DeformableNewton, IterationsAStageInTheUsualScenes) {
    const Case cases[] = {
        {"draped rod", DrapedRod, 0.005, 2.0, 3.0, 2.54, 1.1},
        {"draped cloth", DrapedCloth, 1.0 / 240.0, 0.0, 4.0, 2.55, 1.8},
        {"resting soft cube", SoftCube, 1.0 / 240.0, 0.5, 2.0, 3.34, 2.25},
        {"free stiff centimetre rod", FreeStiffRod, 0.01, 0.0, 1.0, 2.0, 1.15},
        {"pinned rod from horizontal", PinnedRod, 1.0 / 240.0, 0.0, 2.0, 2.29, 1.15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ContextPtr context(CreateContext(2));
        Scene* scene = c.make(context.get());
        const int first = int(std::lround(c.from / c.step));
        const int last = int(std::lround(c.to / c.step));
        StageCount total;
        for (int k = 0; k < last; ++k) {
            scene->Step(c.step);
            if (k >= first) {
                const StageCount one = LastStepStages(scene);
                total.stages += one.stages;
                total.iterations += one.iterations;
            }
        }
        ASSERT_GT(total.stages, 0);
        const double average = double(total.iterations) / double(total.stages);
        std::printf("%-28s %.2f Newton iterations a stage (before %.2f)\n", c.name, average, c.before);
        EXPECT_LE(average, c.most);
    }
}

} // namespace
} // namespace tarvo
