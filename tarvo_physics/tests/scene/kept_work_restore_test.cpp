#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell_sheets.h"
#include "testing/actor_placements.h"
#include "testing/articulated_arm_params.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_solve.h"

// What an island's solve keeps from one step to the next (the solver's hints about how its last
// solve ended, the problem, the operator lists, the preconditioner store) is not in a state image:
// a step must come out the same whatever that work holds. Captured after any of the first steps
// (a solve that ended at its first check, one that converged after one Newton step, one that took
// more), an image steps on through the same bits in a fresh context, where nothing is kept, and in
// the scene it came from after further steps: either way the kept work is of another state.

namespace tarvo {
namespace {

constexpr double kStep = 0.01;
// The steps after which an image is taken, and the steps a restored image is stepped through.
constexpr int kCaptures = 8;
constexpr int kReplay = 50;

using SceneBuilder = std::function<bool(Context&, Scene&)>;

Scene* GravityScene(Context& context, const char* name) {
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

// A cube set down on the ground: at rest, its solves end at their first check.
bool RestingCube(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.05f};
    scene.CreateRigidActor(testing::ContactCube(testing::CentredCube(&context, error), pose), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A cube sliding at 2 m/s along the ground until friction stops it.
bool SlidingCube(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.05f};
    Actor* cube = scene.CreateRigidActor(testing::ContactCube(testing::CentredCube(&context, error), pose), error);
    if (cube != nullptr) {
        cube->SetVelocity({2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// Twenty cubes in four columns of five, turned a little and 1 cm apart, falling onto the ground
// and onto each other.
bool PileOfTwenty(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const ShapeHandle cube = testing::CentredCube(&context, error);
    for (int i = 0; i < 20; ++i) {
        const int column = i % 4;
        const int layer = i / 4;
        const float turn = 0.05f * float((i * 7) % 5 - 2);
        TransformRT pose;
        pose.translation = {0.11f * float(column % 2) + 0.01f * float(layer % 2), 0.11f * float(column / 2),
                            0.06f + 0.11f * float(layer)};
        pose.rotation = {0.0f, 0.0f, std::sin(turn), std::cos(turn)};
        scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A soft 0.1 m cube of 2 x 2 x 2 cells dropped from 2 mm onto a static slab.
bool SoftCubeOnASlab(Context& context, Scene& scene) {
    Error error;
    RigidActorParams slab;
    slab.name = "slab";
    slab.isStatic = true;
    slab.shape = testing::BoxSurfaceShape(&context, {-0.25f, -0.25f, -0.05f}, {0.5f, 0.5f, 0.05f}, error);
    slab.colliderType = ColliderType::Box;
    scene.CreateRigidActor(slab, error);
    const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {0.1f, 0.1f, 0.1f});
    SoftActorParams soft;
    soft.name = "cube";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.worldFromLocal.translation = {-0.05f, -0.05f, 0.002f};
    soft.material.linearElastic.youngsModulus = 1e5f;
    scene.CreateSoftActor(soft, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A 1 kg mesh cube pushed into the ground by 1e4 N beside a 1 kg slab under a stiff 1000 kg soft
// cube, under Backward Euler: the contacts carry loads far above the bodies' weights.
bool PushedCubeBesideASoftCubeOnASlab(Context& context, Scene& scene) {
    Error error;
    SolverParams solver = scene.GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BackwardEuler;
    scene.SetSolverParams(solver, error);
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context.CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.contact.coulombFrictionCoefficient = 0.5f;
    scene.CreateRigidActor(ground, error);
    RigidActorParams cube;
    cube.name = "pushed";
    cube.shape = testing::CentredCube(&context, error);
    cube.mass = 1.0f;
    cube.contact.coulombFrictionCoefficient = 0.5f;
    cube.worldFromLocal.translation = {-0.5f, 0.0f, 0.05f};
    Actor* pushed = scene.CreateRigidActor(cube, error);
    if (pushed != nullptr) {
        const int dofs[] = {2};
        const float forces[] = {-1e4f};
        pushed->SetExternalForcesOnDofs(Span<const int>(dofs, 1), Span<const float>(forces, 1), error);
    }
    RigidActorParams slab;
    slab.name = "slab";
    slab.shape = testing::BoxSurfaceShape(&context, {-0.3f, -0.3f, -0.025f}, {0.6f, 0.6f, 0.05f}, error);
    slab.mass = 1.0f;
    slab.worldFromLocal.translation = {0.5f, 0.0f, 0.025f};
    scene.CreateRigidActor(slab, error);
    const testing::TetMesh mesh = testing::PeerCube(3);
    SoftActorParams soft;
    soft.name = "soft";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.material.neoHookean.youngsModulus = 1e7f;
    soft.material.neoHookean.poissonRatio = 0.3f;
    soft.material.density = 8000.0f;
    soft.boundaryElementType = ActorBoundaryElementType::P1Q3;
    soft.worldFromLocal.translation = {0.25f, -0.25f, -0.2f};
    experimental::CreateSoftActor(&scene, soft, {}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The seven-joint arm held at its 0.5 rad pose by a pose controller, released from `start` rad.
bool ArmHeldFrom(Context& context, Scene& scene, float start) {
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(&context, &scene, testing::SevenJointArm(), error);
    if (arm == nullptr) {
        ADD_FAILURE() << error.GetMessage();
        return false;
    }
    const std::vector<float> target(7, 0.5f);
    const std::vector<float> from(7, start);
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
    arm->SetArticulatedPoseFromJoints(Span<const float>(target.data(), target.size()), error);
    arm->AddPoseController(gains, error);
    arm->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
    arm->SetArticulatedPoseFromJoints(Span<const float>(from.data(), from.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// Swinging up to its pose from 0.3 rad.
bool HeldArm(Context& context, Scene& scene) {
    return ArmHeldFrom(context, scene, 0.3f);
}

// Sagging under gravity from its pose: an island without contact work whose solves end at their
// first check and then do not, step after step.
bool ArmSaggingFromItsPose(Context& context, Scene& scene) {
    return ArmHeldFrom(context, scene, 0.5f);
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

// A cloth of 11 x 11 nodes laid on a 0.5 m box, its rim falling over the edges.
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

struct SceneCase {
    const char* what;
    SceneBuilder build;
};

const SceneCase kScenes[] = {
    {"resting cube", RestingCube},
    {"sliding cube", SlidingCube},
    {"pile of twenty", PileOfTwenty},
    {"soft cube on a slab", SoftCubeOnASlab},
    {"pushed cube beside a soft cube on a slab", PushedCubeBesideASoftCubeOnASlab},
    {"held arm", HeldArm},
    {"arm sagging from its pose", ArmSaggingFromItsPose},
    {"rod", Rod},
    {"cloth", Cloth},
};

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

// The placements after each of `steps` steps, one after the other.
std::vector<float> Steps(Scene& scene, int steps) {
    std::vector<float> trace;
    for (int i = 0; i < steps; ++i) {
        scene.Step(kStep);
        const std::vector<float> now = testing::ActorPlacements(scene);
        trace.insert(trace.end(), now.begin(), now.end());
    }
    return trace;
}

// A run of kCaptures + kReplay steps: the image after each of the first kCaptures steps and the
// placements after every step.
struct RecordedRun {
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::vector<float>> steps;
};

RecordedRun RecordRun(Scene& scene) {
    RecordedRun run;
    for (int s = 0; s < kCaptures + kReplay; ++s) {
        run.steps.push_back(Steps(scene, 1));
        if (s < kCaptures) {
            run.images.push_back(testing::CapturedImage(scene));
        }
    }
    return run;
}

// The placements of the run's steps after step `from` (counted from 1), `count` of them.
std::vector<float> StepsAfter(const RecordedRun& run, int from, int count) {
    std::vector<float> out;
    for (int s = from; s < from + count; ++s) {
        out.insert(out.end(), run.steps[size_t(s)].begin(), run.steps[size_t(s)].end());
    }
    return out;
}

bool Restore(Scene& scene, const std::vector<uint8_t>& image) {
    Error error;
    scene.RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

class KeptWorkRestoreTest : public ::testing::TestWithParam<SceneCase> {};

// On 0, 3 and 15 workers the run is the same, and each image of its first steps, restored into a
// scene of a fresh context stepped once and into the run's own scene (its kept work that of a later
// state: the run's end, then the last replay's), steps through the run's next kReplay steps bit for
// bit.
TEST_P(KeptWorkRestoreTest, AnImageOfAnyStepStepsOnAsTheRunWhateverTheSolveKept) {
    const SceneCase& c = GetParam();
    RecordedRun reference;
    for (const int32_t workers : {0, 3, 15}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        testing::ContextPtr context(CreateContext(workers));
        Scene* scene = GravityScene(*context, c.what);
        ASSERT_TRUE(c.build(*context, *scene));
        const RecordedRun run = RecordRun(*scene);
        ASSERT_NE(FirstDifference(run.steps.front(), run.steps.back()), -1) << "the scene moves";
        if (reference.steps.empty()) {
            reference = run;
        } else {
            EXPECT_EQ(FirstDifference(StepsAfter(run, 0, kCaptures + kReplay),
                                      StepsAfter(reference, 0, kCaptures + kReplay)),
                      -1)
                << "against the run on 0 workers";
        }
        for (int k = 0; k < kCaptures; ++k) {
            SCOPED_TRACE(::testing::Message() << "the image after step " << k + 1);
            const std::vector<float> expected = StepsAfter(run, k + 1, kReplay);

            testing::ContextPtr fresh(CreateContext(workers));
            Scene* twin = GravityScene(*fresh, c.what);
            ASSERT_TRUE(c.build(*fresh, *twin));
            // Stepped once first: an image holds what a first step fills in.
            twin->Step(kStep);
            ASSERT_TRUE(Restore(*twin, run.images[size_t(k)]));
            EXPECT_EQ(FirstDifference(Steps(*twin, kReplay), expected), -1) << "in a fresh context";

            ASSERT_TRUE(Restore(*scene, run.images[size_t(k)]));
            EXPECT_EQ(FirstDifference(Steps(*scene, kReplay), expected), -1) << "in the run's scene";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, KeptWorkRestoreTest, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             std::string name;
                             for (const char* c = info.param.what; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Whether a solve assembles the residual at a point alone or with the derivative depends on how
// its last solve ended: both must give the same bits. A column of 24 cubes resting on the ground,
// pressed into each other by their weight, has contacts enough for its assembly to be split over
// several buckets, on any number of workers.
TEST(KeptWorkAssembly, AResidualAssembledAloneHasTheBitsOfOneAssembledWithTheDerivative) {
    for (const int32_t workers : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        testing::ContextPtr context(CreateContext(workers));
        Scene* scene = GravityScene(*context, "column");
        Error error;
        AddGround(*context, *scene, error);
        const ShapeHandle cube = testing::CentredCube(context.get(), error);
        for (int i = 0; i < 24; ++i) {
            TransformRT pose;
            pose.translation = {0.0f, 0.0f, 0.05f + 0.1f * float(i)};
            scene->CreateRigidActor(testing::ContactCube(cube, pose), error);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int s = 0; s < 5; ++s) {
            scene->Step(kStep);
        }
        auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        int islands = 0;
        auto view = registry.view<CIslandDescendants>();
        for (const entt::entity island : view) {
            const CIslandDescendants& descendants = view.get<CIslandDescendants>(island);
            const int32_t n = registry.get<CIslandDofInfo>(island).dofsSize;
            if (n < 144) {
                continue;
            }
            ++islands;
            Matrix<float, -1, 1> alone(n);
            Matrix<float, -1, 1> withDerivative(n);
            Matrix<float, -1, -1> derivative(n, n);
            alone.SetZero();
            withDerivative.SetZero();
            solver::AssembleIsland(registry, island, descendants, alone.View(), DenseMatrixView(nullptr, 0, 0));
            solver::AssembleIsland(registry, island, descendants, withDerivative.View(),
                                   DenseMatrixView(derivative.Data(), n, n));
            float largest = 0.0f;
            for (int32_t i = 0; i < n; ++i) {
                largest = std::max(largest, std::fabs(alone[i]));
                EXPECT_EQ(std::memcmp(&alone[i], &withDerivative[i], sizeof(float)), 0)
                    << "row " << i << ": " << alone[i] << " alone, " << withDerivative[i] << " with the derivative";
            }
            // The contacts are in it: they carry the 1 kg cubes, whose rows would otherwise hold their
            // weights of 9.81 N.
            EXPECT_LT(largest, 1.0f);
        }
        EXPECT_EQ(islands, 1) << "the column is one island";
    }
}

} // namespace
} // namespace tarvo
