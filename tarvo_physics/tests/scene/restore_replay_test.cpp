#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact_response.h"
#include "skinning/soft_skinned_fixtures.h"
#include "testing/box_contact_scenes.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "tarvo_core/reflection/type_id.h"

#include "scene/restore_scenes.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_solve.h"

// A restored image replays the steps that followed its capture bit for bit: the state a step reads
// is all in the image or rebuilt from it the same way, on any number of workers.

namespace tarvo {
namespace {

constexpr double kStep = 1.0 / 240.0;

using testing::AddGround;
using testing::AddStaticBox;
using testing::ArmHeldFrom;
using testing::Cloth;
using testing::FirstDifference;
using testing::HeldArm;
using testing::Image;
using testing::RestingCube;
using testing::Rod;
using testing::SceneCase;
using testing::Trace;
using testing::TraceOfSteps;
using testing::UnderBdf2;

// What the steps leave: the trace after each of them and the image after the last.
struct Replay {
    std::vector<float> trace;
    std::vector<uint8_t> image;
};

Replay Steps(Scene& scene, int steps) {
    Replay replay;
    replay.trace = TraceOfSteps(scene, steps, kStep);
    replay.image = Image(scene);
    return replay;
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

// The seven-joint arm out of contact, swinging down from its straight pose under gravity.
bool SwingingArm(Context& context, Scene& scene) {
    Error error;
    testing::CreateRobotOutOfContact(&context, &scene, testing::SevenJointArm(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// Sagging under gravity from its pose: an island without contact work whose solves end at their
// first check and then do not, step after step.
bool ArmSaggingFromItsPose(Context& context, Scene& scene) {
    return ArmHeldFrom(context, scene, 0.5f);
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

// The same with bands that follow the cubes' sizes: the resting cube takes its narrowed band, the
// sliding one keeps the collider's, and the struck one takes it up as they meet.
bool CubesWhoseBandsFollowTheirSizes(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const ShapeHandle cube = testing::CentredCube(&context, error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.05f};
    RigidActorParams resting = testing::ContactCube(cube, pose);
    resting.contact.bandFollowsBodySize = true;
    scene.CreateRigidActor(resting, error);
    pose.translation = {-0.35f, 0.0f, 0.05f};
    RigidActorParams thrown = testing::ContactCube(cube, pose);
    thrown.contact.bandFollowsBodySize = true;
    Actor* sliding = scene.CreateRigidActor(thrown, error);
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
    scene.CreateSoftActor(testing::SoftCubeOfCells(context, 2, {0.0f, 0.0f, 0.002f}, error), error);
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
    AddStaticBox(context, scene, "slab", {-0.25f, -0.25f, -0.05f}, {0.5f, 0.5f, 0.05f}, error);
    scene.CreateSoftActor(testing::SoftCubeOfCells(context, 2, {-0.05f, -0.05f, 0.002f}, error), error);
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

const SceneCase kScenes[] = {
    {"swinging arm", SwingingArm},
    {"held arm", HeldArm},
    {"500-link chain", LongChain},
    {"arm on the ground", ArmOnTheGround},
    {"arm falling onto a box", ArmOnABox},
    {"swinging arm under BDF2", UnderBdf2(SwingingArm)},
    {"cube stack", CubeStack},
    {"cube stack by BFGS", CubeStackByBfgs},
    {"cube sliding into a cube", CubeSlidingIntoACube},
    {"cubes whose bands follow their sizes", CubesWhoseBandsFollowTheirSizes},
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
                             return testing::CaseName(info.param.scene.what) + "_" +
                                    std::to_string(info.param.workers) + "_workers";
                         });

// What an island's solve keeps from one step to the next (the solver's hints about how its last
// solve ended, the problem, the operator lists, the preconditioner store) is not in a state image:
// a step must come out the same whatever that work holds. Captured after any of the first steps
// (a solve that ended at its first check, one that converged after one Newton step, one that took
// more), an image steps on through the same bits in a scene of a fresh context and in the scene it
// came from after further steps: either way the kept work is of another state.

// The steps of the kept-work runs, the steps after which an image is taken, and the steps a
// restored image is stepped through.
constexpr double kKeptStep = 0.01;
constexpr int kCaptures = 8;
constexpr int kReplay = 50;

const SceneCase kKeptWorkScenes[] = {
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

// A run of kCaptures + kReplay steps: the image after each of the first kCaptures steps and the
// placements after every step.
struct RecordedRun {
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::vector<float>> steps;
};

RecordedRun RecordRun(Scene& scene) {
    RecordedRun run;
    for (int s = 0; s < kCaptures + kReplay; ++s) {
        run.steps.push_back(TraceOfSteps(scene, 1, kKeptStep));
        if (s < kCaptures) {
            run.images.push_back(Image(scene));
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
        Scene* scene = RobotScene(*context, c.what);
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
            Scene* twin = RobotScene(*fresh, c.what);
            ASSERT_TRUE(c.build(*fresh, *twin));
            // Stepped once first: an image holds what a first step fills in.
            twin->Step(kKeptStep);
            ASSERT_TRUE(Restore(*twin, run.images[size_t(k)]));
            EXPECT_EQ(FirstDifference(TraceOfSteps(*twin, kReplay, kKeptStep), expected), -1) << "in a fresh context";

            ASSERT_TRUE(Restore(*scene, run.images[size_t(k)]));
            EXPECT_EQ(FirstDifference(TraceOfSteps(*scene, kReplay, kKeptStep), expected), -1) << "in the run's scene";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, KeptWorkRestoreTest, ::testing::ValuesIn(kKeptWorkScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             return testing::CaseName(info.param.what);
                         });

// Whether a solve assembles the residual at a point alone or with the derivative depends on how
// its last solve ended: both must give the same bits. A column of 24 cubes resting on the ground,
// pressed into each other by their weight, has contacts enough for its assembly to be split over
// several buckets, on any number of workers.
TEST(KeptWorkAssembly, AResidualAssembledAloneHasTheBitsOfOneAssembledWithTheDerivative) {
    for (const int32_t workers : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        testing::ContextPtr context(CreateContext(workers));
        Scene* scene = RobotScene(*context, "column");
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
            scene->Step(kKeptStep);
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
        return std::pair(registry.get<CContactLoadFromAbove>(body).pressure,
                         registry.get<CContactHandedDownLoad>(body).pressure);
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

// A 1 kg slab on the ground with a 1,000 kg cube on it, two steps of 0.01 s in, as an earlier build
// captured it (bytes kept beside the test): its loads are under the records
// "tarvo::CContactCarriedLoad" and "tarvo::CContactRestingLoad", which the load components keep
// whatever the code calls them. The image restores into the same scene, the slab carries the
// cube's weight from it, and it is captured again byte for byte.
TEST(OlderImageRestore, AnImageOfAnEarlierBuildRestoresItsLoads) {
    std::ifstream file(TARVO_SCENE_TEST_DATA_DIR "/slab_under_heavy_cube.tcap", std::ios::binary);
    ASSERT_TRUE(file.good());
    const std::vector<uint8_t> older((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(older.empty());

    testing::ContextPtr context(CreateContext(0));
    Scene* scene = RobotScene(*context, "fuzz");
    Error error;
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    const auto box = [&](const char* name, float mass, const NdArray<float, 3>& lo, const NdArray<float, 3>& size,
                         float z) {
        RigidActorParams params;
        params.name = name;
        params.mass = mass;
        params.shape = testing::BoxSurfaceShape(context.get(), lo, size, error);
        params.colliderType = ColliderType::Box;
        params.worldFromLocal.translation = {0.0f, 0.0f, z};
        return scene->CreateRigidActor(params, error);
    };
    Actor* slab = box("slab", 1.0f, {-0.5f, -0.5f, -0.025f}, {1.0f, 1.0f, 0.05f}, 0.025f);
    box("cube", 1000.0f, {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, 0.1f);
    ASSERT_NE(slab, nullptr) << error.GetMessage();

    scene->RestoreStateFromBytes(Span<const uint8_t>(older.data(), older.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto& registry = testing::RegistryOf(scene);
    const auto body = static_cast<entt::entity>(slab->GetHandle().GetEntityValue());
    const float own = registry.get<CContactOwnWeightPressure>(body).pressure;
    const float fromAbove = registry.get<CContactLoadFromAbove>(body).pressure;
    EXPECT_NEAR(fromAbove / own, 1000.0f, 1.0f) << "the cube's weight on the slab";
    EXPECT_EQ(registry.get<CContactHandedDownLoad>(body).pressure, fromAbove) << "all of it handed down";
    EXPECT_TRUE(Image(*scene) == older);
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

constexpr double kFoldStep = 0.01;

ArticulatedJointParams RevoluteAboutZ(ArticulatedJointType type) {
    ArticulatedJointParams joint;
    joint.type = type;
    joint.axis = {0.0f, 0.0f, 1.0f};
    return joint;
}

ArticulatedLinkParams BoxLink(Context& context, int32_t parent, const NdArray<float, 3>& min,
                              const NdArray<float, 3>& size, Error& error) {
    ArticulatedLinkParams link;
    link.parentLink = parent;
    link.shape = testing::BoxSurfaceShape(&context, min, size, error);
    link.mass = 1.0f;
    return link;
}

// A fixed hub with a bar along x and a 4 cm box 0.3 m out, each on its own joint about z, the box
// posed 1 cm in the bar's tip, drawn away from it by a spring for kSwingOut steps and then back
// onto it: the pair is held apart while it overlaps, then collides.
struct SwungBox {
    Actor* robot = nullptr;
    ActorHandle bar;
    ActorHandle box;
    int steps = 0;
};

constexpr int kSwingOut = 5;

bool SwingFromTheBar(Context& context, Scene& scene, SwungBox& out) {
    Error error;
    scene.SetGravity({0.0f, 0.0f, 0.0f});
    ArticulatedActorParams params;
    params.joints = {RevoluteAboutZ(ArticulatedJointType::Hard), RevoluteAboutZ(ArticulatedJointType::Revolute),
                     RevoluteAboutZ(ArticulatedJointType::Revolute)};
    params.links = {BoxLink(context, -1, {-0.02f, -0.02f, -0.02f}, {0.04f, 0.04f, 0.04f}, error),
                    BoxLink(context, 0, {0.05f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error),
                    BoxLink(context, 0, {0.28f, -0.02f, -0.02f}, {0.04f, 0.04f, 0.04f}, error)};
    out.robot = scene.CreateArticulatedActor(params, error);
    if (out.robot == nullptr) {
        ADD_FAILURE() << error.GetMessage();
        return false;
    }
    const float pose[] = {0.0f, 0.1f};
    out.robot->SetArticulatedPoseFromJoints(Span<const float>(pose, 2), error);
    PoseControllerParams gains;
    gains.jointTracking = {{0.0f, 0.0f, -1.0f}, {20000.0f, 600.0f, -1.0f}, {50.0f, 5.0f, -1.0f}};
    out.robot->AddPoseController(gains, error);
    const auto& links = testing::RegistryOf(&scene).get<CBoneHandles>(
        static_cast<entt::entity>(out.robot->GetHandle().GetEntityValue()));
    out.bar = links.value[1];
    out.box = links.value[2];
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The placements after each of `steps` further steps, the spring's target out, then back.
std::vector<float> Swing(Scene& scene, SwungBox& swung, int steps) {
    std::vector<float> trace;
    for (int i = 0; i < steps; ++i, ++swung.steps) {
        Error error;
        const float target[] = {0.0f, swung.steps < kSwingOut ? 0.6f : -0.3f};
        swung.robot->SetArticulatedTargetPose(Span<const float>(target, 2), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        scene.Step(kFoldStep);
        const std::vector<float> now = Trace(scene);
        trace.insert(trace.end(), now.begin(), now.end());
    }
    return trace;
}

bool HeldApart(const Scene& scene, const SwungBox& swung) {
    Error error;
    const bool held = !scene.IsActorContactEnabled(swung.bar, swung.box, error) &&
                      !scene.IsActorContactEnabled(swung.box, swung.bar, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return held;
}

class LinkPairHoldRestoreTest : public ::testing::TestWithParam<int32_t> {};

// Captured while the pair is held, still overlapping, the scene steps past its release onto the
// bar; restored, the pair is held again and the steps repeat bit for bit, in the scene and in a
// twin that had released it. An image taken after the release lets the pair collide again
// wherever it is restored.
TEST_P(LinkPairHoldRestoreTest, AHoldIsRestoredWithTheState) {
    testing::ContextPtr context(CreateContext(GetParam()));
    Scene* scene = RobotScene(*context, "swung box");
    SwungBox swung;
    ASSERT_TRUE(SwingFromTheBar(*context, *scene, swung));
    Swing(*scene, swung, 1);
    ASSERT_TRUE(HeldApart(*scene, swung)) << "overlapping at the first step";
    Error error;
    const StateHandle held = scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> start = Trace(*scene);
    const std::vector<float> first = Swing(*scene, swung, 30);
    ASSERT_FALSE(HeldApart(*scene, swung)) << "released once apart";
    const std::vector<uint8_t> released = Image(*scene);

    scene->RestoreState(held, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(FirstDifference(Trace(*scene), start), -1);
    EXPECT_TRUE(HeldApart(*scene, swung)) << "held again";
    swung.steps = 1;
    EXPECT_EQ(FirstDifference(Swing(*scene, swung, 30), first), -1) << "after the restore";
    EXPECT_TRUE(Image(*scene) == released);

    Scene* twin = RobotScene(*context, "twin");
    SwungBox inTwin;
    ASSERT_TRUE(SwingFromTheBar(*context, *twin, inTwin));
    Swing(*twin, inTwin, 31);
    ASSERT_FALSE(HeldApart(*twin, inTwin));
    experimental::RestoreStateFromScene(twin, scene, held, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(HeldApart(*twin, inTwin)) << "held again in the twin";
    inTwin.steps = 1;
    EXPECT_EQ(FirstDifference(Swing(*twin, inTwin, 30), first), -1) << "in the twin";
    EXPECT_TRUE(Image(*twin) == released);

    scene->RestoreState(held, true, error);
    scene->RestoreStateFromBytes(Span<const uint8_t>(released.data(), released.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(HeldApart(*scene, swung)) << "an image after the release";
}

INSTANTIATE_TEST_SUITE_P(Workers, LinkPairHoldRestoreTest, ::testing::Values(0, 2, 15),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::to_string(info.param) + "_workers";
                         });

// An image without the holds (of an earlier version) leaves each pair's hold as it stands.
TEST(OlderImageRestore, LinkPairHoldsStandAfterAnImageWithoutThem) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = RobotScene(*context, "older image");
    SwungBox swung;
    ASSERT_TRUE(SwingFromTheBar(*context, *scene, swung));
    Swing(*scene, swung, 1);
    const std::vector<uint8_t> older = WithoutRecordOf(Image(*scene), "tarvo::CLinkPairHolds");
    Swing(*scene, swung, 30);
    ASSERT_FALSE(HeldApart(*scene, swung));
    Error error;
    scene->RestoreStateFromBytes(Span<const uint8_t>(older.data(), older.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(HeldApart(*scene, swung)) << "released before the restore";
}

} // namespace
} // namespace tarvo
