/*
 * Tests an inverse kinematics solver that takes over a scene, makes it a static problem and moves
 * its actors until position and rotation targets, themselves constraints of the scene, are met. A
 * test places its actors, creates the solver, adds targets, calls SolveIK and reads transforms or
 * constraint errors back. Ownership is the main thing to watch: the scene goes when the solver is
 * destroyed, and also when creation is refused because of an unsupported actor. A bad context, a
 * scene of another context or an error already held leaves the scene alive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_scene_impl.h"
#include "skinning/soft_skinned_fixtures.h"
#include "testing/constraint_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

using experimental::IKSolver;
using experimental::IKSolverParams;
using Vec3 = NdArray<float, 3>;

class IKSolverTest : public testing::ConstraintSceneTest {
protected:
    // A solver over the fixture's scene, which it then owns.
    IKSolver* Solver() {
        Error error;
        IKSolver* solver = experimental::CreateIKSolver(_scene, _context.get(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_NE(solver, nullptr);
        return solver;
    }

    // Asks the context about the pointer instead of reading through it, because the scene may
    // already be destroyed when a test calls this.
    bool SceneLives(const Scene* scene) const { return testing::Impl(_context).IsValidScene(scene); }

    // Largest absolute component of the constraint's error, comparable with the solver's
    // tolerances. A constraint without components would give 0.
    static float LargestError(const Constraint* constraint) {
        float largest = 0.0f;
        for (const float v : constraint->EvaluateConstraint()) {
            largest = std::max(largest, std::abs(v));
        }
        return largest;
    }

    // A target pulling the box's centre of mass (0.5, 0.5, 0.5 in its frame) to (0.5, 0.2, 0.1).
    static const Constraint* CentreOfMassTarget(IKSolver* solver, Actor* box, Error& error) {
        return solver->CreatePositionTarget(box->GetHandle(), {0.5f, 0.5f, 0.5f}, {0.5f, 0.2f, 0.1f}, 1e4f, error);
    }

    // True only if all three translation and all four quaternion components are free of NaN and
    // infinity.
    static bool Finite(const TransformRT& t) {
        for (int i = 0; i < 3; ++i) {
            if (!std::isfinite(t.translation[i])) {
                return false;
            }
        }
        const Quaternion& q = t.rotation;
        return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
    }
};

TEST_F(IKSolverTest, CreationRefusesWhatItCannotSolve) {
    Error error;
    EXPECT_EQ(experimental::CreateIKSolver(_scene, nullptr, error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Invalid context.");
    // Both functions get a null solver and a null context, and both must complain about the
    // context, so that check comes first.
    for (const bool destroyCheck : {false, true}) {
        Error other;
        if (destroyCheck) {
            experimental::DestroyIKSolver(nullptr, nullptr, other);
        } else {
            EXPECT_FALSE(experimental::IsValidIKSolver(nullptr, nullptr, other));
        }
        EXPECT_STREQ(other.GetMessage(), "Invalid context.");
    }

    testing::ContextPtr foreignContext(CreateContext(0));
    Scene* foreign = foreignContext->CreateScene("foreign");
    // A null scene and one from another context are refused with the same message.
    for (Scene* scene : {static_cast<Scene*>(nullptr), foreign}) {
        Error refused;
        EXPECT_EQ(experimental::CreateIKSolver(scene, _context.get(), refused), nullptr);
        EXPECT_STREQ(refused.GetMessage(), "Scene does not belong to this context.");
    }
    // A refused foreign scene is not taken over: it still lives in its own context.
    EXPECT_TRUE(testing::Impl(foreignContext).IsValidScene(foreign));

    Error earlier;
    // An error held on entry stops creation before the scene is touched, and the earlier message
    // stays.
    TARVO_SET_ERROR(earlier, "earlier");
    EXPECT_EQ(experimental::CreateIKSolver(_scene, _context.get(), earlier), nullptr);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
    EXPECT_TRUE(SceneLives(_scene));
}

// A three-node rod, through the public interface.
Actor* MakeRod(Context* context, Scene* scene, Error& error) {
    return experimental::CreateRodActor(scene, testing::ThreeNodeRod(context, {0.0f, 0.0f, 0.0f}, 1.0f, error), error);
}

// A soft body over one tetrahedron.
Actor* MakeSoft(Context* context, Scene* scene, Error& error) {
    // Flat x, y, z triples: twelve numbers are four nodes, and the four indices below form the one
    // tetrahedron.
    const std::vector<float> nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<int> tetrahedra = {0, 1, 2, 3};
    SoftActorParams soft;
    soft.name = "soft";
    soft.shape = context->CreateTetMeshShape(nodes, tetrahedra, error);
    return scene->CreateSoftActor(soft, error);
}

// A shell over two triangles.
Actor* MakeShell(Context* context, Scene* scene, Error& error) {
    const std::vector<float> nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    // The triangles share the edge between nodes 1 and 2 and run along it in opposite directions,
    // 1 to 2 and then 2 to 1, so both face the same way.
    const std::vector<int> triangles = {0, 1, 2, 2, 1, 3};
    experimental::ShellActorParams shell;
    shell.name = "shell";
    shell.shape = context->CreateTriMeshShape(nodes, triangles, error);
    shell.material = experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, error);
    return experimental::CreateShellActor(scene, shell, error);
}

// A pendulum skeleton carrying a soft cube.
Actor* MakeSoftSkinned(Context* context, Scene* scene, Error& error) {
    const ShapeHandle cube = context->CreateModelShape(testing::SoftCubeModel(1), error);
    return scene->CreateSoftSkinnedActor(testing::SoftPendulum(cube), error);
}

// In contrast to the refusals above, this one comes after the scene has been taken over, so the
// scene is destroyed with the failed creation. Nothing may use _scene or its actors afterwards.
TEST_F(IKSolverTest, SceneWithRodIsRefusedAndGoesWithTheSolver) {
    Box();
    Error error;
    ASSERT_NE(MakeRod(_context.get(), _scene, error), nullptr) << error.GetMessage();
    EXPECT_EQ(experimental::CreateIKSolver(_scene, _context.get(), error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Cannot create an IKSolver with non-articulated or non-rigid actors");
    EXPECT_FALSE(SceneLives(_scene));
}

TEST_F(IKSolverTest, SolverLivesInItsContextAndTakesItsSceneAlong) {
    IKSolver* solver = Solver();
    Error error;
    EXPECT_TRUE(experimental::IsValidIKSolver(solver, _context.get(), error));
    EXPECT_FALSE(experimental::IsValidIKSolver(nullptr, _context.get(), error));
    experimental::DestroyIKSolver(solver, _context.get(), error);
    EXPECT_TRUE(error.IsOK());
    // The solver is gone by now. Asking about the old pointer has to answer false, not fail.
    EXPECT_FALSE(experimental::IsValidIKSolver(solver, _context.get(), error));
    EXPECT_FALSE(SceneLives(_scene));
}

TEST_F(IKSolverTest, CreationMakesTheSceneStatic) {
    Actor* box = Box();
    // Gravity is set on purpose before creation; with no gravity to begin with, the zeros below
    // would prove little.
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    IKSolver* solver = Solver();
    const Vec3 gravity = _scene->GetGravity();
    EXPECT_EQ(gravity[0], 0.0f);
    EXPECT_EQ(gravity[2], 0.0f);
    EXPECT_TRUE(_scene->GetForceSingleIsland());
    const auto& contact = Reg().get<ContactParams>(EntityOf(box));
    EXPECT_EQ(contact.coulombFrictionCoefficient, 0.0f);
    EXPECT_EQ(contact.viscousFrictionCoefficient, 0.0f);

    // Pins the defaults, so changing one of them has to be a deliberate change here too. A time
    // limit of 0 stands for no limit.
    const IKSolverParams defaults = solver->GetSolverParams();
    EXPECT_EQ(defaults.maxIter, 20);
    EXPECT_EQ(defaults.verbosity, VerbosityLevel::Warning);
    EXPECT_EQ(defaults.absTol, 0.01f);
    EXPECT_EQ(defaults.relTol, 1e-8f);
    EXPECT_EQ(defaults.positionTolerance, 0.01f);
    EXPECT_EQ(defaults.rotationTolerance, 0.01f);
    EXPECT_EQ(defaults.lineSearchMaxIter, 10);
    EXPECT_EQ(defaults.maxElapsedTimeSeconds, 0.0);
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.lineSearchType, LineSearchType::Armijo);
}

TEST_F(IKSolverTest, SettingsTheSceneRefusesChangeNothing) {
    IKSolver* solver = Solver();
    // Changes the scene behind the solver's back. The solver then reports 7 iterations as well, so
    // it reads this setting from the scene and keeps no separate copy.
    SolverParams direct = _scene->GetSolverParams();
    direct.nonLinearSolver.lineSearchType = LineSearchType::None;
    direct.nonLinearSolver.maxIter = 7;
    Error error;
    _scene->SetSolverParams(direct, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(solver->GetSolverParams().maxIter, 7);

    // Only the iteration count is unacceptable; the tolerance of 0.5 would be fine. Neither may be
    // stored, since the settings are taken as a whole or not at all.
    IKSolverParams params;
    params.maxIter = 0;
    params.positionTolerance = 0.5f;
    // SetSolverParams has no error argument, so a refusal can be seen only in the log and in the
    // unchanged values.
    const size_t before = Messages().size();
    solver->SetSolverParams(params);
    EXPECT_EQ(solver->GetSolverParams().maxIter, 7);
    EXPECT_EQ(solver->GetSolverParams().positionTolerance, 0.01f);
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.lineSearchType, LineSearchType::None);
    ASSERT_GT(Messages().size(), before);
    EXPECT_EQ(Messages().back().channel, LogChannel::Error);

    // With a valid count the same object is accepted, tolerance included. This also puts the line
    // search back to Armijo after the scene had been set to None.
    params.maxIter = 30;
    solver->SetSolverParams(params);
    EXPECT_EQ(solver->GetSolverParams().maxIter, 30);
    EXPECT_EQ(solver->GetSolverParams().positionTolerance, 0.5f);
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.lineSearchType, LineSearchType::Armijo);

    // A time limit of 0 or less is no limit, as the settings say: -1 is taken; NaN is refused.
    params.maxElapsedTimeSeconds = -1.0;
    solver->SetSolverParams(params);
    EXPECT_EQ(solver->GetSolverParams().maxElapsedTimeSeconds, -1.0);
    params.maxElapsedTimeSeconds = std::nan("");
    // A valid change beside the NaN: the count must stay at 30, which shows that nothing of the
    // refused set is applied.
    params.maxIter = 31;
    solver->SetSolverParams(params);
    EXPECT_EQ(solver->GetSolverParams().maxElapsedTimeSeconds, -1.0);
    EXPECT_EQ(solver->GetSolverParams().maxIter, 30);
}

TEST_F(IKSolverTest, TargetsAreCheckedAndReplaced) {
    Actor* box = Box();
    IKSolver* solver = Solver();
    struct Case {
        ActorHandle actor;
        float weight;
        const char* message;
    };
    // The third case is wrong in both ways and expects the handle's message, which fixes the order
    // of the checks.
    for (const Case& c : {Case{ActorHandle{}, 1.0f, "Actor handle is invalid"},
                          Case{box->GetHandle(), -0.5f, "Weight must not be negative"},
                          Case{ActorHandle{}, -0.5f, "Actor handle is invalid"}}) {
        for (const bool rotation : {false, true}) {
            Error error;
            const Constraint* made =
                rotation ? solver->CreateRotationTarget(c.actor, {}, {}, c.weight, error)
                         : solver->CreatePositionTarget(c.actor, {}, {}, c.weight, error);
            EXPECT_EQ(made, nullptr);
            EXPECT_STREQ(error.GetMessage(), c.message);
        }
    }
    Error error;
    solver->ClearRotationTarget(ActorHandle{}, error);
    EXPECT_STREQ(error.GetMessage(), "Actor handle is invalid");

    Error ok;
    // Clearing a target that was never set is not an error, provided the actor is valid.
    solver->ClearRotationTarget(box->GetHandle(), ok);
    EXPECT_TRUE(ok.IsOK());
    // A weight of 0 is the lowest that is accepted; -0.5 was refused above.
    EXPECT_NE(solver->CreatePositionTarget(box->GetHandle(), {}, {1.0f, 0.0f, 0.0f}, 0.0f, ok), nullptr);
    // The second position target for the same actor replaces the first, so the scene still holds
    // one constraint, and its handle leads to the new one.
    const Constraint* second = solver->CreatePositionTarget(box->GetHandle(), {}, {2.0f, 0.0f, 0.0f}, 1e3f, ok);
    ASSERT_NE(second, nullptr) << ok.GetMessage();
    EXPECT_EQ(_scene->GetNumConstraints(), 1u);
    EXPECT_EQ(_scene->GetConstraint(second->GetHandle()), second);
    // Position and rotation targets are kept apart: this one makes two constraints, and clearing
    // the position target leaves the rotation target in place.
    EXPECT_NE(solver->CreateRotationTarget(box->GetHandle(), {}, {}, 1e3f, ok), nullptr);
    EXPECT_EQ(_scene->GetNumConstraints(), 2u);
    solver->ClearPositionTarget(box->GetHandle(), ok);
    EXPECT_EQ(_scene->GetNumConstraints(), 1u);
    EXPECT_TRUE(ok.IsOK());
}

TEST_F(IKSolverTest, SolveNeedsATarget) {
    IKSolver* solver = Solver();
    Error error;
    EXPECT_FALSE(solver->SolveIK(error));
    EXPECT_STREQ(error.GetMessage(), "We cannot solve an IK problem with no targets");
}

// A target at the centre of mass leaves the rotation free: the static step must still solve.
TEST_F(IKSolverTest, CentreOfMassTargetIsReached) {
    Actor* box = Box();
    IKSolver* solver = Solver();
    Error error;
    const Constraint* target = CentreOfMassTarget(solver, box, error);
    ASSERT_NE(target, nullptr) << error.GetMessage();
    EXPECT_TRUE(solver->SolveIK(error)) << LargestError(target);
    EXPECT_TRUE(error.IsOK());
    const TransformRT reachedPose = box->GetCenterOfMassTransform(error);
    const auto& reached = reachedPose.translation;
    EXPECT_NEAR(reached[0], 0.5f, 0.01f);
    EXPECT_NEAR(reached[1], 0.2f, 0.01f);
    EXPECT_NEAR(reached[2], 0.1f, 0.01f);
    // The target does not determine the rotation, so this makes sure the free directions did not
    // fill with NaN or infinity.
    EXPECT_TRUE(Finite(box->GetCenterOfMassTransform(error)));
}

TEST_F(IKSolverTest, RotationOnlyTargetIsReached) {
    Actor* box = Box();
    IKSolver* solver = Solver();
    Error error;
    const Constraint* target = solver->CreateRotationTarget(box->GetHandle(), {}, {0.0f, 0.0f, 0.4f}, 1e4f, error);
    ASSERT_NE(target, nullptr) << error.GetMessage();
    // The box starts clearly off the target of 0.4 about z; otherwise the small error after the
    // solve could be there without any work done.
    EXPECT_GT(LargestError(target), 0.1f);
    EXPECT_TRUE(solver->SolveIK(error)) << LargestError(target);
    EXPECT_LE(LargestError(target), 0.01f);
}

// Actors of other kinds added after creation are not adjusted to a static problem, and one step of
// infinite length cannot carry them: the solve refuses while they are there and changes nothing.
TEST_F(IKSolverTest, SolveRefusesActorsOfOtherKindsAddedAfterCreation) {
    // Pairs a label for the failure trace with a factory. All four factories share one signature,
    // so a single loop covers them.
    const struct {
        const char* kind;
        Actor* (*make)(Context*, Scene*, Error&);
    } cases[] = {{"soft", MakeSoft}, {"shell", MakeShell}, {"rod", MakeRod}, {"soft skinned", MakeSoftSkinned}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Runs the fixture's setup again for every kind. Box, solver and target are then created
        // anew, and no pointer from the previous pass is used.
        SetUp();
        Actor* box = Box();
        IKSolver* solver = Solver();
        Error error;
        const Constraint* target = CentreOfMassTarget(solver, box, error);
        ASSERT_NE(target, nullptr) << error.GetMessage();
        Actor* added = c.make(_context.get(), _scene, error);
        ASSERT_NE(added, nullptr) << error.GetMessage();
        // Taken after the extra actor is in place, so the comparisons below show only what the
        // refused solve did.
        const int32_t actors = _scene->GetNumActors();
        const uint32_t constraints = _scene->GetNumConstraints();
        const TransformRT before = box->GetCenterOfMassTransform(error);

        EXPECT_FALSE(solver->SolveIK(error));
        EXPECT_STREQ(error.GetMessage(), "Cannot solve IK with non-articulated or non-rigid actors");
        // The other object holds the refusal by now. The later calls, above all the second solve,
        // need one without an error.
        Error ok;
        const TransformRT after = box->GetCenterOfMassTransform(ok);
        for (int k = 0; k < 3; ++k) {
            // Exact equality: the refusal must come before any step is taken, so not even rounding
            // may differ.
            EXPECT_EQ(after.translation[k], before.translation[k]);
        }
        EXPECT_EQ(after.rotation.w, before.rotation.w);
        EXPECT_EQ(_scene->GetNumActors(), actors);
        EXPECT_EQ(_scene->GetNumConstraints(), constraints);
        EXPECT_EQ(_scene->GetConstraint(target->GetHandle()), target);

        // Without it the next solve reaches the target.
        _scene->DestroyActor(added->GetHandle());
        EXPECT_TRUE(solver->SolveIK(ok)) << ok.GetMessage() << " " << LargestError(target);
        EXPECT_TRUE(ok.IsOK()) << ok.GetMessage();
        const TransformRT reached = box->GetCenterOfMassTransform(ok);
        EXPECT_NEAR(reached.translation[1], 0.2f, 0.01f);
        EXPECT_NEAR(reached.translation[2], 0.1f, 0.01f);
    }
}

// Three unit boxes joined by spherical joints 0.1 beyond their faces, each turned 20 degrees about z
// further than the one before (a straight chain pulled along itself would sit on a saddle); the
// last box's joint-side point at the far end is pulled towards a point.
TEST_F(IKSolverTest, ChainReachesWhatItCanAndStaysFinite) {
    // Joint points in a box's own frame. They lie 1.2 apart along x, which is the length one box
    // adds to the chain.
    const Vec3 near = {-0.1f, 0.5f, 0.5f};
    const Vec3 far = {1.1f, 0.5f, 0.5f};
    for (const bool reachable : {true, false}) {
        SetUp();
        std::vector<Actor*> boxes;
        // World position at which the current box's near point has to sit; after each box it moves
        // on to that box's far point.
        Vec3 pivot = {0.0f, 0.5f, 0.5f};
        for (int i = 0; i < 3; ++i) {
            // Half of the turning angle, as a quaternion needs it: 0.349066 is 20 degrees in
            // radians, so i = 2 gives a half angle of 20 and a turn of 40 degrees.
            const float half = 0.5f * float(i) * 0.349066f;
            TransformRT at;
            at.rotation = {0.0f, 0.0f, std::sin(half), std::cos(half)};
            const float c = std::cos(2.0f * half);
            const float sn = std::sin(2.0f * half);
            const auto place = [&](const Vec3& l) {
                return Vec3{c * l[0] - sn * l[1], sn * l[0] + c * l[1], l[2]};
            };
            const Vec3 rotatedNear = place(near);
            // Solves translation + rotated near = pivot. For the first box this gives (0.1, 0, 0),
            // its far point then lands at (1.2, 0.5, 0.5), and that is the next pivot.
            at.translation = {pivot[0] - rotatedNear[0], pivot[1] - rotatedNear[1], pivot[2] - rotatedNear[2]};
            const Vec3 rotatedFar = place(far);
            pivot = {at.translation[0] + rotatedFar[0], at.translation[1] + rotatedFar[1],
                     at.translation[2] + rotatedFar[2]};
            boxes.push_back(Box(at, "box" + std::to_string(i)));
        }
        Error error;
        // Ties the far point of each box to the near point of the next. The placement above
        // already makes these points coincide, so the joints start without error.
        for (int i = 0; i < 2; ++i) {
            RigidSphericalJointConstraintParams joint;
            joint.stiffness = 1e6f;
            joint.localPosA = far;
            joint.localPosB = near;
            joint.actorA = boxes[size_t(i)]->GetHandle();
            joint.actorB = boxes[size_t(i) + 1]->GetHandle();
            ASSERT_NE(_scene->CreateRigidSphericalJointConstraint(joint, error), nullptr) << error.GetMessage();
        }
        // Holds the first box's near point where it already is, leaving the box free to turn about
        // it.
        RigidPivotPositionConstraintParams anchor;
        anchor.stiffness = 1e6f;
        anchor.localPosition = near;
        anchor.targetPosition = {0.0f, 0.5f, 0.5f};
        anchor.actor = boxes[0]->GetHandle();
        ASSERT_NE(_scene->CreateRigidPivotPositionConstraint(anchor, error), nullptr) << error.GetMessage();
        IKSolver* solver = Solver();
        // The tip starts at (3.25, 1.68, 0.5) and the chain spans 3.6 from its anchor at (0, 0.5, 0.5):
        // (3, 1.8, 0.5) lies 3.23 from it, (4, 3, 0.5) 4.7.
        const Vec3 goal = reachable ? Vec3{3.0f, 1.8f, 0.5f} : Vec3{4.0f, 3.0f, 0.5f};
        // The weight is a thousandth of the stiffness of the joints and the anchor, so a goal out
        // of reach shows up as error in the target and hardly pulls the chain apart.
        const Constraint* target = solver->CreatePositionTarget(boxes[2]->GetHandle(), far, goal,
                                                                1e3f, error);
        ASSERT_NE(target, nullptr) << error.GetMessage();
        // The result tells whether the target was met. The far goal stays roughly 1.1 beyond the
        // stretched chain, far more than the tolerance of 0.01, so false is the right answer
        // there.
        EXPECT_EQ(solver->SolveIK(error), reachable) << LargestError(target);
        // Checked in both cases: a solve that cannot succeed must still leave usable transforms
        // behind.
        for (Actor* box : boxes) {
            EXPECT_TRUE(Finite(box->GetCenterOfMassTransform(error)));
        }
    }
}

} // namespace
} // namespace tarvo
