#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "contact/tarvo_contact_response.h"
#include "shell/shell_sheets.h"
#include "skinning/soft_skinned_fixtures.h"
#include "testing/actor_placements.h"
#include "testing/articulated_arm_params.h"
#include "testing/box_contact_scenes.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "tarvo_core/reflection/type_id.h"

// A restored image replays the steps that followed its capture bit for bit: the state a step reads
// is all in the image or rebuilt from it the same way, on any number of workers.

namespace tarvo {
namespace {

constexpr double kStep = 1.0 / 240.0;

// Builds a scene's actors into the scene; false (with a failure) when they could not be made.
using SceneBuilder = std::function<bool(Context&, Scene&)>;

std::vector<float> Trace(Scene& scene) {
    return testing::ActorPlacements(scene);
}

std::vector<uint8_t> Image(Scene& scene) {
    return testing::CapturedImage(scene);
}

// What the steps leave: the trace after each of them and the image after the last.
struct Replay {
    std::vector<float> trace;
    std::vector<uint8_t> image;
};

Replay Steps(Scene& scene, int steps) {
    Replay replay;
    for (int i = 0; i < steps; ++i) {
        scene.Step(kStep);
        const std::vector<float> now = Trace(scene);
        replay.trace.insert(replay.trace.end(), now.begin(), now.end());
    }
    replay.image = Image(scene);
    return replay;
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

ShapeHandle LinkBox(Context& context, float length, Error& error) {
    return testing::BoxSurfaceShape(&context, {0.0f, -0.02f, -0.02f}, {length, 0.04f, 0.04f}, error);
}

// A scene under gravity with the engine's default solver settings.
Scene* RobotScene(Context& context, const char* name) {
    Scene* scene = context.CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    return scene;
}

void AddGround(Context& context, Scene& scene, Error& error) {
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context.CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene.CreateRigidActor(ground, error);
}

// The seven-joint arm out of contact, swinging down from its straight pose under gravity.
bool SwingingArm(Context& context, Scene& scene) {
    Error error;
    testing::CreateRobotOutOfContact(&context, &scene, testing::SevenJointArm(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The arm held at its 0.5 rad pose by a pose controller on its joints, released from 0.3 rad.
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

// A revolute chain of 500 links 0.1 m apart, its root welded to the world, falling from rest.
bool LongChain(Context& context, Scene& scene) {
    Error error;
    const ShapeHandle rod = testing::BoxSurfaceShape(&context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(500, 0.1f, 0.001f);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::None;
    }
    scene.CreateArticulatedActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The seven-joint arm of box links over the ground, its root at the height.
bool BoxArmOverTheGround(Context& context, Scene& scene, float rootHeight, Error& error) {
    AddGround(context, scene, error);
    ArticulatedActorParams params = testing::SevenJointArm();
    const ShapeHandle box = LinkBox(context, 0.3f, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
    }
    params.worldFromRoot.translation = {0.0f, 0.0f, rootHeight};
    scene.CreateArticulatedActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The arm dropped from 5 mm onto the ground, along which it comes to lie.
bool ArmOnTheGround(Context& context, Scene& scene) {
    Error error;
    return BoxArmOverTheGround(context, scene, 0.025f, error);
}

// The arm falling from 12 cm onto a free 2 kg box that stands on the ground under its third and
// fourth links.
bool ArmOnABox(Context& context, Scene& scene) {
    Error error;
    RigidActorParams box;
    box.shape = testing::BoxSurfaceShape(&context, {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.1f}, error);
    box.mass = 2.0f;
    box.worldFromLocal.translation = {0.9f, 0.0f, 0.0f};
    scene.CreateRigidActor(box, error);
    return BoxArmOverTheGround(context, scene, 0.125f, error);
}

// The swinging arm stepped by BDF2, whose stages combine the poses of earlier steps.
bool SwingingArmUnderBdf2(Context& context, Scene& scene) {
    Error error;
    SolverParams solver = scene.GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BDF2;
    scene.SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK() && SwingingArm(context, scene);
}

// Three cubes stacked on the ground, the top one turned, settling on each other.
bool CubeStack(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const ShapeHandle cube = testing::CentredCube(&context, error);
    for (int i = 0; i < 3; ++i) {
        TransformRT pose;
        pose.translation = {0.01f * float(i), 0.0f, 0.051f + 0.101f * float(i)};
        if (i == 2) {
            pose.rotation = {0.0f, 0.0f, 0.2588190f, 0.9659258f};
        }
        scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The cube stack solved by BFGS, whose derivative is assembled every third iteration and updated
// between.
bool CubeStackByBfgs(Context& context, Scene& scene) {
    Error error;
    SolverParams solver = scene.GetSolverParams();
    solver.nonLinearSolver.solverType = NonLinearSolverType::BFGS;
    solver.nonLinearSolver.dResidualAssemblyPeriod = 3;
    scene.SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK() && CubeStack(context, scene);
}

// A cube sliding at 4 m/s into one resting 15 cm away: their islands join as they meet.
bool CubeSlidingIntoACube(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const ShapeHandle cube = testing::CentredCube(&context, error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.05f};
    scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
    pose.translation = {-0.35f, 0.0f, 0.05f};
    Actor* sliding = scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
    if (sliding != nullptr) {
        sliding->SetVelocity({4.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// Four cubes spinning in free flight 2 m apart, each its own island: the free-body batch steps them.
bool SpinningCubes(Context& context, Scene& scene) {
    Error error;
    const ShapeHandle cube = testing::CentredCube(&context, error);
    for (int i = 0; i < 4; ++i) {
        TransformRT pose;
        pose.translation = {2.0f * float(i), 0.0f, 1.0f};
        pose.rotation = {0.0f, 0.0f, 0.2588190f, 0.9659258f};
        Actor* actor = scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
        if (actor != nullptr) {
            actor->SetVelocity({0.3f * float(i), 0.0f, 1.0f}, {1.0f + float(i), 2.0f - 0.5f * float(i), 0.5f}, error);
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A soft 0.1 m cube of 2 x 2 x 2 cells falling onto the ground from 2 mm.
bool SoftCube(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {0.1f, 0.1f, 0.1f});
    SoftActorParams soft;
    soft.name = "cube";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.worldFromLocal.translation = {0.0f, 0.0f, 0.002f};
    soft.material.linearElastic.youngsModulus = 1e5f;
    scene.CreateSoftActor(soft, error);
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

// A soft cube hanging from a one-link skeleton that swings it.
bool SoftPendulum(Context& context, Scene& scene) {
    Error error;
    const ShapeHandle cube = context.CreateModelShape(testing::SoftCubeModel(1), error);
    scene.CreateSoftSkinnedActor(testing::SoftPendulum(cube), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

struct SceneCase {
    const char* what;
    SceneBuilder build;
};

const SceneCase kScenes[] = {
    {"swinging arm", SwingingArm},
    {"held arm", HeldArm},
    {"500-link chain", LongChain},
    {"arm on the ground", ArmOnTheGround},
    {"arm falling onto a box", ArmOnABox},
    {"swinging arm under BDF2", SwingingArmUnderBdf2},
    {"cube stack", CubeStack},
    {"cube stack by BFGS", CubeStackByBfgs},
    {"cube sliding into a cube", CubeSlidingIntoACube},
    {"spinning cubes", SpinningCubes},
    {"soft cube", SoftCube},
    {"cloth", Cloth},
    {"rod", Rod},
    {"soft skinned pendulum", SoftPendulum},
};

struct ReplayCase {
    SceneCase scene;
    int32_t workers;
};

std::vector<ReplayCase> AllCases() {
    std::vector<ReplayCase> cases;
    for (const SceneCase& scene : kScenes) {
        for (const int32_t workers : {0, 2, 15}) {
            cases.push_back({scene, workers});
        }
    }
    return cases;
}

class RestoreReplayTest : public ::testing::TestWithParam<ReplayCase> {};

// Five steps in, the scene is captured and stepped ten times; restored, it steps through the same
// bits, restored into a twin scene too, and restored once more, through them again.
TEST_P(RestoreReplayTest, StepsAfterARestoreRepeatTheStepsAfterTheCapture) {
    const ReplayCase& c = GetParam();
    testing::ContextPtr context(CreateContext(c.workers));
    Scene* scene = RobotScene(*context, c.scene.what);
    ASSERT_TRUE(c.scene.build(*context, *scene));
    for (int i = 0; i < 5; ++i) {
        scene->Step(kStep);
    }
    Error error;
    const StateHandle captured = scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> start = Trace(*scene);
    const Replay first = Steps(*scene, 10);
    ASSERT_NE(FirstDifference(Trace(*scene), start), -1) << "the scene moves";

    scene->RestoreState(captured, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(FirstDifference(Trace(*scene), start), -1) << "the restored state";
    const Replay second = Steps(*scene, 10);
    EXPECT_EQ(FirstDifference(second.trace, first.trace), -1) << "after the restore";
    EXPECT_TRUE(second.image == first.image) << "the state after the restore's steps";

    // A twin of the scene stepped once, so that what it keeps between steps is of another state
    // (its first step fills the convergence weights an image of a stepped scene holds).
    Scene* twin = RobotScene(*context, "twin");
    ASSERT_TRUE(c.scene.build(*context, *twin));
    twin->Step(kStep);
    experimental::RestoreStateFromScene(twin, scene, captured, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Replay inTwin = Steps(*twin, 10);
    EXPECT_EQ(FirstDifference(inTwin.trace, first.trace), -1) << "in the twin";
    EXPECT_TRUE(inTwin.image == first.image) << "the state after the twin's steps";

    scene->RestoreState(captured, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Replay third = Steps(*scene, 10);
    EXPECT_EQ(FirstDifference(third.trace, second.trace), -1) << "after the second restore";
    EXPECT_TRUE(third.image == second.image) << "the state after the second restore's steps";
}

void PrintTo(const ReplayCase& c, std::ostream* out) {
    *out << c.scene.what << " on " << c.workers << " workers";
}

INSTANTIATE_TEST_SUITE_P(Scenes, RestoreReplayTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) {
                             std::string name;
                             for (const char* c = info.param.scene.what; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name + "_" + std::to_string(info.param.workers) + "_workers";
                         });

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// The image without its record of the type: an image as an earlier version, which did not capture
// the type, wrote it.
std::vector<uint8_t> WithoutRecordOf(const std::vector<uint8_t>& image, const char* type) {
    for (const testing::RecordAt& record : testing::Records(image)) {
        if (record.typeId != RIdidive::ComputeTypeId(type)) {
            continue;
        }
        std::vector<uint8_t> older = image;
        const size_t size = 24 + record.dataSize;
        older.erase(older.begin() + ptrdiff_t(record.offset), older.begin() + ptrdiff_t(record.offset + size));
        const uint16_t entityRecords = uint16_t(testing::ReadAt<uint16_t>(image, 6) - 1);
        const uint64_t dataSize = testing::ReadAt<uint64_t>(image, 16) - size;
        std::memcpy(older.data() + 6, &entityRecords, sizeof(entityRecords));
        std::memcpy(older.data() + 16, &dataSize, sizeof(dataSize));
        return older;
    }
    ADD_FAILURE() << "no record of " << type;
    return image;
}

class OlderImageRestoreTest : public testing::LogCaptureTest {};

// An image without the robots' joint coordinates in double restores them from its float poses, so
// that its steps do not depend on the doubles the scene held before: restored at once (the live
// doubles round to its poses) or after further steps (they do not), it steps through the same
// bits. One Warning says so; once per process, and this is the only test that triggers it.
TEST_F(OlderImageRestoreTest, RobotsStepOnFromTheFloatPosesOfAnImageWithoutDoubles) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = RobotScene(*context, "older image");
    ASSERT_TRUE(SwingingArm(*context, *scene));
    for (int i = 0; i < 5; ++i) {
        scene->Step(kStep);
    }
    const std::vector<uint8_t> older = WithoutRecordOf(Image(*scene), "tarvo::CArticulatedExactPose");
    const std::vector<float> start = Trace(*scene);
    const auto restoreOlder = [&] {
        Error error;
        scene->RestoreStateFromBytes(Span<const uint8_t>(older.data(), older.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(FirstDifference(Trace(*scene), start), -1) << "the restored state";
    };
    restoreOlder();
    const Replay atOnce = Steps(*scene, 10);
    Steps(*scene, 10);
    restoreOlder();
    const Replay later = Steps(*scene, 10);
    EXPECT_EQ(FirstDifference(later.trace, atOnce.trace), -1);
    EXPECT_TRUE(later.image == atOnce.image);

    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "The state image holds no joint coordinates in double for its robots (an image of an "
                           "earlier version): they are taken from its float poses.");
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// An image without the resting contact loads takes each body's whole carried load as resting:
// the bottom cube of a stack, pushed down, rests under less than it carries, and after the older
// image's restore under all of it. Restored at once or after further steps, the older image
// steps through the same bits.
TEST(OlderImageRestore, RestingLoadsAreTheCarriedOnesOfAnImageWithoutThem) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = RobotScene(*context, "older image");
    Error error;
    AddGround(*context, *scene, error);
    const ShapeHandle shape = testing::CentredCube(context.get(), error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.05f};
    Actor* bottom = scene->CreateRigidActor(testing::ContactCube(shape, pose), error);
    pose.translation = {0.0f, 0.0f, 0.15f};
    scene->CreateRigidActor(testing::ContactCube(shape, pose), error);
    ASSERT_NE(bottom, nullptr) << error.GetMessage();
    const int dofs[] = {2};
    const float forces[] = {-20.0f};
    bottom->SetExternalForcesOnDofs(Span<const int>(dofs, 1), Span<const float>(forces, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < 10; ++i) {
        scene->Step(kStep);
    }
    const auto& registry = testing::RegistryOf(scene);
    const auto body = static_cast<entt::entity>(bottom->GetHandle().GetEntityValue());
    const auto loads = [&] {
        return std::pair(registry.get<CContactCarriedLoad>(body).pressure, registry.get<CContactRestingLoad>(body).pressure);
    };
    const auto [carried, resting] = loads();
    EXPECT_GT(resting, 0.0f);
    EXPECT_LT(resting, carried);

    const std::vector<uint8_t> older = WithoutRecordOf(Image(*scene), "tarvo::CContactRestingLoad");
    const auto restoreOlder = [&] {
        scene->RestoreStateFromBytes(Span<const uint8_t>(older.data(), older.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(loads(), std::pair(carried, carried));
    };
    restoreOlder();
    const Replay atOnce = Steps(*scene, 10);
    EXPECT_LT(loads().second, loads().first) << "set apart again by the steps";
    Steps(*scene, 10);
    restoreOlder();
    const Replay later = Steps(*scene, 10);
    EXPECT_EQ(FirstDifference(later.trace, atOnce.trace), -1);
    EXPECT_TRUE(later.image == atOnce.image);
}

} // namespace
} // namespace tarvo
