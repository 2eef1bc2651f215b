// Bodies of nodes resting where users put them: the soft cube example dropped on its slab at the
// steps the studio takes, and a soft cube, a cloth and a rod laid on a 2 mm plate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "shell/shell_sheets.h"
#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"
#include "testing/world_nodes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr int kDiverged = int(ConvergenceStatus::Diverged);

float Lowest(const std::vector<Vec3>& nodes) {
    float lowest = 1e30f;
    for (const Vec3& p : nodes) {
        lowest = std::min(lowest, p[2]);
    }
    return lowest;
}

Vec3 Centroid(const std::vector<Vec3>& nodes) {
    Vec3 c{0.0f, 0.0f, 0.0f};
    for (const Vec3& p : nodes) {
        for (int k = 0; k < 3; ++k) {
            c[k] += p[k] / float(nodes.size());
        }
    }
    return c;
}

float Distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The soft body of an example file added to the scene, its nodes queried; null where the file
// does not load or holds no soft body.
Actor* AddExampleSoftBody(Context* context, Scene* scene, const std::string& file) {
    const std::string path = std::string(TARVO_EXAMPLES_DIR) + "/" + file;
    Error error;
    prefab::ScenePrefab document = prefab::LoadFromFile(path, path.substr(0, path.rfind('/')), context, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    prefab::AddToSceneResult added = prefab::AddToScene(document, scene, prefab::PrefabParams{}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* body = nullptr;
    for (Actor* actor : added.actors) {
        body = actor->GetType() == ActorType::Soft ? actor : body;
    }
    if (body != nullptr) {
        body->RegisterQuery(QueryType::NodePositions, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    return body;
}

// 4 s of a dropped body's steps, the i-th of stepAt(i) seconds: where it fell and ended, where it
// was 0.1 s before the end, its deepest node and the Diverged steps.
struct Landing {
    Vec3 dropped;
    Vec3 centre;
    Vec3 tenthBefore;
    float deepest = 1e30f;
    int diverged = 0;
};

Landing StepFourSeconds(Scene* scene, Actor* body, const std::function<double(int)>& stepAt) {
    Landing out;
    // A step of zero fills the node query.
    scene->Step(0.0);
    out.dropped = Centroid(testing::QueriedWorldNodes(scene, body));
    double time = 0.0;
    for (int i = 0; time < 4.0; ++i) {
        const double step = stepAt(i);
        scene->Step(step);
        time += step;
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        const std::vector<Vec3> nodes = testing::QueriedWorldNodes(scene, body);
        out.deepest = std::min(out.deepest, Lowest(nodes));
        out.centre = Centroid(nodes);
        if (time <= 3.9) {
            out.tenthBefore = out.centre;
        }
    }
    std::printf("centre (%.4f, %.4f, %.4f) after 4 s, deepest node %.4f, %d Diverged\n", out.centre[0], out.centre[1],
                out.centre[2], out.deepest, out.diverged);
    return out;
}

// The example's 0.25 m cube, dropped from 1 m onto its slab (top at z = 0), ends resting on it
// where it fell (its centre near its half size over the top, still), no node ever more than 1 cm
// into the slab and no step Diverged.
void ExpectRestsOnItsSlab(const Landing& landing) {
    EXPECT_GT(landing.deepest, -0.01f) << "a node went more than 1 cm into the slab";
    EXPECT_EQ(landing.diverged, 0);
    EXPECT_NEAR(landing.centre[2], 0.125f, 0.01f) << "the cube does not rest on its slab";
    EXPECT_LT(std::hypot(landing.centre[0] - landing.dropped[0], landing.centre[1] - landing.dropped[1]), 0.05f)
        << "the cube walked";
    EXPECT_LT(Distance(landing.centre, landing.tenthBefore), 0.002f) << "the cube is still moving";
}

class SoftCubeExample : public testing::LogCaptureTest {};

// At each step the studio's live run takes. At 1 and 2 ms the cube bounced on, walked off the slab
// and fell, every step Converged: the example's mesh cut every cell around the same diagonal, a
// handed body whose bounces friction turned into a walk once the steps were too short to damp them.
TEST_F(SoftCubeExample, RestsOnItsSlabAtTheStudiosSteps) {
    for (const double step : {0.001, 0.002, 0.0025, 0.005, 0.01}) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        testing::ContextPtr context(CreateContext(2));
        Scene* scene = context->CreateScene("soft cube");
        Actor* cube = AddExampleSoftBody(context.get(), scene, "soft_cube/soft_cube.tarvo_prefab");
        ASSERT_NE(cube, nullptr);
        ExpectRestsOnItsSlab(StepFourSeconds(scene, cube, [step](int) { return step; }));
    }
    EXPECT_TRUE(Texts(LogChannel::Error).empty()) << Texts(LogChannel::Error).front();
}

// The showcase holds the example 0.6 m along x. The studio steps it by the time each step took, 1
// to 3 ms a step where the machine keeps up: with such ragged steps its cube was gone from its
// slab 3 s after Play.
TEST_F(SoftCubeExample, StaysOnItsSlabInTheShowcasesLiveRun) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = context->CreateScene("showcase");
    Actor* cube = AddExampleSoftBody(context.get(), scene, "showcase/showcase.tarvo_scene");
    ASSERT_NE(cube, nullptr);
    const double steps[] = {0.002, 0.0015, 0.002, 0.001, 0.0025, 0.002, 0.0018, 0.002, 0.0012, 0.003};
    const Landing landing = StepFourSeconds(scene, cube, [&](int i) { return steps[size_t(i) % std::size(steps)]; });
    EXPECT_NEAR(landing.dropped[0], 0.6f, 1e-4f);
    ExpectRestsOnItsSlab(landing);
}

// A static 2 x 2 m triangle-mesh plate 2 mm thick, top at z = 0, with the given collider (or the
// default one).
void AddPlate(Context* context, Scene* scene, std::optional<ColliderType> collider) {
    Error error;
    RigidActorParams plate;
    plate.name = "plate";
    plate.isStatic = true;
    plate.shape = testing::BoxSurfaceShape(context, {-1.0f, -1.0f, -0.002f}, {2.0f, 2.0f, 0.002f}, error);
    if (collider.has_value()) {
        plate.colliderType = *collider;
    }
    scene->CreateRigidActor(plate, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
}

// The bodies are laid 1 mm over the plate's top, at rest; each returns how to read its nodes.
using Nodes = std::function<std::vector<Vec3>()>;

// A 0.1 m, 1 kg soft cube (default material).
Nodes LaySoftCube(Context* context, Scene* scene) {
    Error error;
    const SoftActorParams params = testing::SoftCubeParams(context, "soft cube", {-0.05f, -0.05f, 0.001f}, error);
    Actor* soft = experimental::CreateSoftActor(scene, params, {}, error);
    EXPECT_NE(soft, nullptr) << error.GetMessage();
    soft->RegisterQuery(QueryType::NodePositions, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return [scene, soft] { return testing::QueriedWorldNodes(scene, soft); };
}

// The drape's 0.3 m cloth of 11 x 11 nodes.
Nodes LayCloth(Context* context, Scene* scene) {
    Error error;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(11, 0.3f, 0.001f);
    experimental::ShellActorParams params = testing::DrapeSheetParams(context, sheet, error);
    params.name = "cloth";
    Actor* cloth = experimental::CreateShellActor(scene, params, error);
    EXPECT_NE(cloth, nullptr) << error.GetMessage();
    cloth->RegisterQuery(QueryType::NodePositions, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return [scene, cloth] { return testing::QueriedWorldNodes(scene, cloth); };
}

// The drape's rod, 0.2 m along x in 1 cm segments.
Nodes LayRod(Context* context, Scene* scene) {
    Error error;
    std::vector<Vec3> nodes;
    for (int i = 0; i <= 20; ++i) {
        nodes.push_back({-0.1f + 0.01f * float(i), 0.0f, 0.001f});
    }
    Actor* rod = experimental::CreateRodActor(scene, testing::DrapeRod(context, nodes, error), error);
    EXPECT_NE(rod, nullptr) << error.GetMessage();
    return [scene, rod] { return testing::RodWorldNodes(scene, rod); };
}

struct LaidBody {
    const char* name;
    Nodes (*lay)(Context*, Scene*);
};
constexpr LaidBody kLaidBodies[] = {{"soft cube", LaySoftCube}, {"cloth", LayCloth}, {"rod", LayRod}};

// The body laid on the plate and stepped 300 times under gravity: no node ever reaches the plate's
// middle (1 mm under its top, past which a query pushes it out through the bottom), the body ends
// lying on the top (its lowest node within 2 mm of it) where it was laid, and no step ends
// Diverged.
void ExpectRestsOnThePlate(std::optional<ColliderType> collider, const LaidBody& body, double step) {
    SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " plate, " << body.name << ", h " << step);
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("thin plate");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    AddPlate(context.get(), scene, collider);
    const Nodes nodes = body.lay(context.get(), scene);
    // A step of zero fills the node query.
    scene->Step(0.0);
    const Vec3 laid = Centroid(nodes());
    float deepest = 1e30f;
    int diverged = 0;
    for (int s = 0; s < 300; ++s) {
        scene->Step(step);
        diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        deepest = std::min(deepest, Lowest(nodes()));
    }
    const std::vector<Vec3> end = nodes();
    const Vec3 centre = Centroid(end);
    std::printf("%-7s plate, %-9s h %.4f: lowest node %.4f (deepest %.4f), moved %.4f, %d Diverged\n",
                testing::ColliderName(collider), body.name, step, Lowest(end), deepest, Distance(centre, laid),
                diverged);
    EXPECT_GT(deepest, -0.001f) << "a node reached the plate's middle";
    EXPECT_LT(std::fabs(Lowest(end)), 0.002f) << "the body does not lie on the plate";
    EXPECT_LT(std::hypot(centre[0] - laid[0], centre[1] - laid[1]), 0.01f) << "the body slid";
    EXPECT_EQ(diverged, 0);
}

class ThinPlateDeformables : public testing::LogCaptureTest {};

// At a coarse step, the default one and a short studio step.
TEST_F(ThinPlateDeformables, ASoftCubeAClothAndARodLaidOnItRestOnIt) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box}) {
        for (const LaidBody& body : kLaidBodies) {
            for (const double step : {1.0 / 60.0, 0.01, 0.002}) {
                ExpectRestsOnThePlate(collider, body, step);
            }
        }
    }
}

// The same with the collider a triangle mesh gets by default.
TEST_F(ThinPlateDeformables, WithTheDefaultColliderTheyRestOnIt) {
    for (const LaidBody& body : kLaidBodies) {
        for (const double step : {1.0 / 60.0, 0.01, 0.002}) {
            ExpectRestsOnThePlate(std::nullopt, body, step);
        }
    }
}

} // namespace
} // namespace tarvo
