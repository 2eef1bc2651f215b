#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell_sheets.h"
#include "testing/actor_placements.h"
#include "testing/articulated_arm_params.h"
#include "testing/box_contact_scenes.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/box_pile_poses.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"

// An image restores into a newly built copy of its scene that has never stepped (a new session
// loading a saved state): the steps that follow repeat those after the capture bit for bit.

namespace tarvo {
namespace {

constexpr double kStep = 1.0 / 240.0;

using SceneBuilder = std::function<bool(Context&, Scene&)>;

std::vector<float> Trace(Scene& scene) {
    return testing::ActorPlacements(scene);
}

std::vector<uint8_t> Image(Scene& scene) {
    return testing::CapturedImage(scene);
}

std::vector<float> Steps(Scene& scene, int steps) {
    std::vector<float> trace;
    for (int i = 0; i < steps; ++i) {
        scene.Step(kStep);
        const std::vector<float> now = Trace(scene);
        trace.insert(trace.end(), now.begin(), now.end());
    }
    return trace;
}

// The first value at which two traces differ in their bits; -1 when they agree.
long FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return 0;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            return long(i);
        }
    }
    return -1;
}

// ---- the scenes

void AddGround(Context& context, Scene& scene, Error& error) {
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context.CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene.CreateRigidActor(ground, error);
}

// A cube resting on the ground.
bool RestingCube(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.5f * testing::kContactCube};
    scene.CreateRigidActor(testing::ContactCube(testing::CentredCube(&context, error), pose), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The lowest 20 cubes of the box pile of 2 x 2 columns, falling onto the ground and each other.
bool PileOf20(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const ShapeHandle cube = testing::CentredCube(&context, error);
    const std::vector<BoxPilePose> poses = BoxPilePoses(2);
    for (size_t i = 0; i < 20; ++i) {
        const BoxPilePose& p = poses[i];
        TransformRT pose;
        pose.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])};
        pose.translation = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
        scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A soft 0.1 m cube of cells x 2 x 2 cells dropped from 2 mm onto a static slab.
bool SoftCubeOfCellsOnASlab(Context& context, Scene& scene, int cells) {
    Error error;
    RigidActorParams slab;
    slab.name = "slab";
    slab.isStatic = true;
    slab.shape = testing::BoxSurfaceShape(&context, {-0.3f, -0.3f, -0.05f}, {0.6f, 0.6f, 0.05f}, error);
    slab.colliderType = ColliderType::Box;
    scene.CreateRigidActor(slab, error);
    const testing::TetMesh mesh = testing::SixTetBlock(cells, 2, 2, {0.1f, 0.1f, 0.1f});
    SoftActorParams soft;
    soft.name = "cube";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.worldFromLocal.translation = {0.0f, 0.0f, 0.002f};
    soft.material.linearElastic.youngsModulus = 1e5f;
    scene.CreateSoftActor(soft, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

bool SoftCubeOnASlab(Context& context, Scene& scene) {
    return SoftCubeOfCellsOnASlab(context, scene, 2);
}

// The seven-joint arm held at its 0.5 rad pose by a pose controller on its joints, released from
// 0.3 rad.
bool HeldArm(Context& context, Scene& scene) {
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(&context, &scene, testing::SevenJointArm(), error);
    if (arm == nullptr) {
        ADD_FAILURE() << error.GetMessage();
        return false;
    }
    const std::vector<float> target(7, 0.5f);
    const std::vector<float> start(7, 0.3f);
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
    arm->SetArticulatedPoseFromJoints(Span<const float>(target.data(), target.size()), error);
    arm->AddPoseController(gains, error);
    arm->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
    arm->SetArticulatedPoseFromJoints(Span<const float>(start.data(), start.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A drape rod of 11 nodes laid across the ground 1 mm above it.
bool Rod(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 11; ++i) {
        nodes.push_back({0.05f * float(i), 0.0f, 0.001f + 0.002f * float(i % 2)});
    }
    experimental::CreateRodActor(&scene, testing::DrapeRod(&context, nodes, error), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The drape's cloth of 11 x 11 nodes laid on a 0.5 m box, its rim falling over the edges.
bool Cloth(Context& context, Scene& scene) {
    Error error;
    RigidActorParams box;
    box.name = "box";
    box.isStatic = true;
    box.shape = testing::BoxSurfaceShape(&context, {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f}, error);
    box.colliderType = ColliderType::Box;
    scene.CreateRigidActor(box, error);
    const experimental::ShellActorParams params =
        testing::DrapeSheetParams(&context, testing::MakeSquareSheet(11, 1.0f, 0.502f), error);
    experimental::CreateShellActor(&scene, params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The scene stepped by BDF2, whose stages combine the states of earlier steps: the histories a
// stepped scene keeps, which one built anew has not filled yet.
SceneBuilder UnderBdf2(SceneBuilder build) {
    return [build](Context& context, Scene& scene) {
        Error error;
        SolverParams solver = scene.GetSolverParams();
        solver.integrationMethod = IntegrationMethod::BDF2;
        scene.SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return error.IsOK() && build(context, scene);
    };
}

struct SceneCase {
    const char* what;
    SceneBuilder build;
};

const SceneCase kScenes[] = {
    {"resting cube", RestingCube},
    {"pile of 20", PileOf20},
    {"soft cube on a slab", SoftCubeOnASlab},
    {"held arm", HeldArm},
    {"rod", Rod},
    {"cloth", Cloth},
    {"soft cube on a slab under BDF2", UnderBdf2(SoftCubeOnASlab)},
    {"held arm under BDF2", UnderBdf2(HeldArm)},
};

Scene* Build(Context& context, const SceneCase& c, const char* name) {
    Scene* scene = testing::BackwardEulerScene(&context, name);
    return c.build(context, *scene) ? scene : nullptr;
}

struct FreshCase {
    SceneCase scene;
    int32_t stepsBefore;
    int32_t workers;
};

std::vector<FreshCase> AllCases() {
    std::vector<FreshCase> cases;
    for (const SceneCase& scene : kScenes) {
        for (const int32_t steps : {0, 1, 5}) {
            for (const int32_t workers : {0, 3, 15}) {
                cases.push_back({scene, steps, workers});
            }
        }
    }
    return cases;
}

class FreshRestoreTest : public ::testing::TestWithParam<FreshCase> {};

// Captured after k steps in one context, the image restores into the scene built anew in another
// context, unstepped: the restored scene holds the image's state, and its next 50 steps repeat the
// captured scene's next 50 bit for bit.
TEST_P(FreshRestoreTest, AnImageRestoresIntoTheSceneBuiltAnewAndStepsOnTheSame) {
    const FreshCase& c = GetParam();
    testing::ContextPtr contextA(CreateContext(c.workers));
    testing::ContextPtr contextB(CreateContext(c.workers));
    Scene* captured = Build(*contextA, c.scene, "captured");
    ASSERT_NE(captured, nullptr);
    Steps(*captured, c.stepsBefore);
    const std::vector<uint8_t> image = Image(*captured);
    const std::vector<float> start = Trace(*captured);

    Scene* fresh = Build(*contextB, c.scene, "built anew");
    ASSERT_NE(fresh, nullptr);
    Error error;
    fresh->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(FirstDifference(Trace(*fresh), start), -1) << "the restored state";
    EXPECT_TRUE(Image(*fresh) == image) << "the restored image";

    const std::vector<float> expected = Steps(*captured, 50);
    const std::vector<float> replayed = Steps(*fresh, 50);
    ASSERT_NE(FirstDifference(Trace(*captured), start), -1) << "the scene moves";
    EXPECT_EQ(FirstDifference(replayed, expected), -1) << "the steps after the restore";
    EXPECT_TRUE(Image(*fresh) == Image(*captured)) << "the state after the steps";
}

void PrintTo(const FreshCase& c, std::ostream* out) {
    *out << c.scene.what << " after " << c.stepsBefore << " steps on " << c.workers << " workers";
}

INSTANTIATE_TEST_SUITE_P(Scenes, FreshRestoreTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FreshCase>& info) {
                             std::string name;
                             for (const char* c = info.param.scene.what; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name + "_after_" + std::to_string(info.param.stepsBefore) + "_steps_" +
                                    std::to_string(info.param.workers) + "_workers";
                         });

// An image of another scene, stepped once, is refused by the scene built anew with the message
// of what differs, and the scene keeps its state.
TEST(FreshRestoreRefusalTest, AnImageOfAnotherSceneIsRefusedAndChangesNothing) {
    using Registry = entt::basic_registry<entt::entity>;
    const struct {
        const char* what;
        SceneBuilder imageOf;
        std::function<void(Registry&)> damage;
        SceneBuilder target;
        const char* message;
    } cases[] = {
        {"a pile of more bodies", PileOf20, nullptr, RestingCube,
         "Unable to restore state because the number of entities has changed."},
        {"a soft cube of more cells", [](Context& c, Scene& s) { return SoftCubeOfCellsOnASlab(c, s, 3); }, nullptr,
         SoftCubeOnASlab, "Data size mismatch"},
        {"valid weights of another length", SoftCubeOnASlab,
         [](Registry& r) {
             auto& weights = r.get<CActorConvergenceWeights>(*r.view<TagSoftActor>().begin());
             ASSERT_TRUE(weights.isValid);
             weights.values.Resize(weights.values.Rows() + 3);
         },
         SoftCubeOnASlab, "Data size mismatch"},
        {"valid weights of a rigid body of other DOFs", RestingCube,
         [](Registry& r) {
             for (const entt::entity e : r.view<CActorConvergenceWeights>()) {
                 auto& weights = r.get<CActorConvergenceWeights>(e);
                 if (weights.isValid) {
                     weights.values.Resize(5);
                 }
             }
         },
         RestingCube, "Data size mismatch"},
    };
    testing::ContextPtr context(CreateContext(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene* other = testing::BackwardEulerScene(context.get(), c.what);
        ASSERT_TRUE(c.imageOf(*context, *other));
        other->Step(kStep);
        if (c.damage) {
            c.damage(static_cast<SceneImpl*>(other)->GetRegistry());
        }
        const std::vector<uint8_t> image = Image(*other);
        Scene* scene = testing::BackwardEulerScene(context.get(), "built anew");
        ASSERT_TRUE(c.target(*context, *scene));
        const std::vector<uint8_t> before = Image(*scene);
        Error refused;
        scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), refused);
        EXPECT_STREQ(refused.GetMessage(), c.message);
        EXPECT_TRUE(Image(*scene) == before) << "nothing restored";
    }
}

} // namespace
} // namespace tarvo
