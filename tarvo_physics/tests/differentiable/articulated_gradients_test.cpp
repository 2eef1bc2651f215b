/*
 * Checks gradients of an articulated robot's joint inputs at three stages: conversion between
 * rotation-vector and Lie form, the choice of setter that receives a target's share, and the
 * hand-over of target gradients from one back-propagated step to the next. The scene-based tests
 * plant or seed gradients in registry components and read them through the backward setters, so
 * expected values can be worked out by hand. The last fixture drives the target update on a bare
 * registry with no scene. Refusal tests fill their outputs beforehand and compare them afterwards,
 * because a refused call must leave them as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/differentiable_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_diff_components.h"
#include "scene/tarvo_diff_gradients.h"
#include "system/tarvo_differentiable.h"
#include "differentiable/tarvo_pose_target_gradients.h"
#include "ecs/tarvo_scene_components.h"
#include "step/tarvo_island.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using Floats = std::vector<float>;

// The size check has to be fatal, since the loop indexes both vectors by the size of got.
// ASSERT_EQ leaves only this helper, so a calling test runs on after a mismatch.
void ExpectNear(const Floats& got, const Floats& want, float tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << what << " entry " << i;
    }
}

// Resizes before copying, so a gradient record of any earlier size, even an empty one, can be
// planted.
void Assign(Vector<float>& to, const Floats& values) {
    to.Resize(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        to.Data()[i] = values[i];
    }
}

// Returns a copy, not a view, so a snapshot taken before a call stays valid for comparison after
// the record has changed.
Floats Values(const Vector<float>& v) {
    return Floats(v.Data(), v.Data() + v.Rows());
}

class ArticulatedGradientsTest : public testing::DifferentiableSceneTest {
protected:
    // Chains the given joints and puts the root at x = 3 and the given height. A failed creation
    // is recorded with EXPECT_TRUE because a function that returns a value cannot use the ASSERT
    // macros.
    Actor* Robot(const std::vector<ArticulatedJointType>& joints, float height) {
        Error error;
        ArticulatedActorParams params = testing::JointChain(joints, {0.0f, 1.0f, 0.0f}, 0.3f);
        params.worldFromRoot.translation = {3.0f, 0.0f, height};
        Actor* robot = testing::CreateRobotOutOfContact(_context.get(), _scene, params, error, true);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }
};

// The revolute, spherical and prismatic joints of one robot: only the spherical triple turns.
TEST_F(ArticulatedGradientsTest, OnlyRotationTriplesConvertAtThePose) {
    Actor* robot = Robot({ArticulatedJointType::Revolute, ArticulatedJointType::Spherical,
                          ArticulatedJointType::Prismatic},
                         2.0f);
    // One revolute, three spherical and one prismatic coordinate give 1 + 3 + 1 = 5, so the
    // rotation triple occupies entries 1 to 3 of both the pose and the gradient.
    ASSERT_EQ(robot->GetNumDofs(), 5);
    const Floats pose{0.4f, 0.3f, -0.2f, 0.5f, 0.1f};
    Floats g{7.0f, 1.0f, 2.0f, 3.0f, 9.0f};
    Error error;
    diffsim::ConvertArticulatedGradientRotationVectorToLie(robot, pose, g, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // With r = (0.3, -0.2, 0.5) and g = (1, 2, 3), H g = g + (r x g) / 2 + c r x (r x g), where c
    // is about 0.0839 at th^2 = 0.38. The first two terms give (0.2, 1.8, 3.4) and the last adds
    // about (0.0034, -0.0872, -0.0369). The 7 and the 9 belong to joints that do not turn as a
    // triple and must pass through.
    ExpectNear(g, {7.0f, 0.2033546f, 1.7127794f, 3.3630990f, 9.0f}, 2e-6f, "rotation vector to Lie");
    diffsim::ConvertArticulatedGradientLieToRotationVector(robot, pose, g, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectNear(g, {7.0f, 1.0f, 2.0f, 3.0f, 9.0f}, 2e-6f, "and back");

    // At the identity both matrices are I.
    const Floats rest(5, 0.0f);
    Floats same{1.0f, -2.0f, 3.0f, -4.0f, 5.0f};
    diffsim::ConvertArticulatedGradientRotationVectorToLie(robot, rest, same, error);
    // Compared exactly: at a zero rotation the conversion may not introduce even a rounding error,
    // nor divide by the zero angle.
    EXPECT_EQ(same, (Floats{1.0f, -2.0f, 3.0f, -4.0f, 5.0f}));
    diffsim::ConvertArticulatedGradientLieToRotationVector(robot, rest, same, error);
    EXPECT_EQ(same, (Floats{1.0f, -2.0f, 3.0f, -4.0f, 5.0f}));

    // Between the two thresholds (th^2 = 3.3e-4) the rotation-vector side is still first order:
    // H g = g + (r x g) / 2.
    const float r0 = std::sqrt(3.3e-4f);
    // The rotation lies along the triple's first axis and the gradient along its second, so r x g
    // falls wholly on the third. That isolates the first-order term: entry 3 becomes r0 / 2, about
    // 0.0091.
    const Floats small{0.0f, r0, 0.0f, 0.0f, 0.0f};
    Floats h{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    diffsim::ConvertArticulatedGradientRotationVectorToLie(robot, small, h, error);
    ExpectNear(h, {0.0f, 0.0f, 1.0f, 0.5f * r0, 0.0f}, 1e-7f, "first-order H");
    diffsim::ConvertArticulatedGradientLieToRotationVector(robot, small, h, error);
    // The tolerance is looser here because a closed-form inverse is applied to a first-order
    // result. The second-order term left out of H is th^2 / 12, about 2.75e-5, and it shows up in
    // entry 2.
    ExpectNear(h, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, 1e-4f, "closed-form G undoes it");
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(ArticulatedGradientsTest, ConversionRefusalsInTheirOrderWriteNothing) {
    Actor* robot = Robot({ArticulatedJointType::Spherical}, 2.0f);
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    struct Case {
        const char* what;
        Actor* actor;
        size_t pose;
        size_t gradient;
        const char* message;
    };
    // The robot has three coordinates, so size 3 is the valid one. Rows with two faults fix the
    // order of the checks: null comes first, then the actor's kind, then the pose size, then the
    // gradient size. For example, sizes 2 and 4 on the robot must report the pose.
    const std::vector<Case> cases = {
        {"null", nullptr, 2, 2, "Actor must not be null"},
        {"rigid", cube, 3, 3, "Actor must be articulated"},
        {"rigid and sizes", cube, 2, 2, "Actor must be articulated"},
        {"both sizes", robot, 2, 4, "Invalid pose size"},
        {"pose", robot, 4, 3, "Invalid pose size"},
        {"gradient", robot, 3, 2, "Invalid gradient size"},
    };
    for (const Case& c : cases) {
        for (const bool toLie : {false, true}) {
            const Floats pose(c.pose, 0.3f);
            Floats gradient(c.gradient, 9.0f);
            // A fresh Error for each call keeps one refusal's message from being taken for the
            // next one's.
            Error error;
            if (toLie) {
                diffsim::ConvertArticulatedGradientRotationVectorToLie(c.actor, pose, gradient, error);
            } else {
                diffsim::ConvertArticulatedGradientLieToRotationVector(c.actor, pose, gradient, error);
            }
            EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
            EXPECT_EQ(gradient, Floats(c.gradient, 9.0f)) << c.what;
        }
    }
}

// A joint-pose gradient enters the state gradient in the Lie form and reads back unchanged
// through the pose setter's backward.
TEST_F(ArticulatedGradientsTest, APoseGradientReadsBackThroughThePoseSetter) {
    Actor* robot = Robot({ArticulatedJointType::Spherical, ArticulatedJointType::Revolute}, 2.0f);
    MakeDifferentiable();
    Error error;
    const Floats pose{0.3f, -0.2f, 0.5f, 0.1f};
    robot->SetArticulatedPoseFromJoints(pose, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Floats seed{1.0f, 2.0f, 3.0f, 4.0f};
    diffsim::GetArticulatedPoseBackward(robot, seed, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The spherical triple is stored in converted form, with the same numbers as in the conversion
    // test, while the revolute entry keeps its 4. A setter that returned the stored values
    // unconverted would fail the read-back below.
    ExpectNear(Values(Reg().get<CDiffStateGrad>(E(robot)).value), {0.2033546f, 1.7127794f, 3.3630990f, 4.0f}, 2e-6f,
               "state gradient");
    Floats out(4, 0.0f);
    diffsim::SetArticulatedPoseFromJointsBackward(robot, out, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectNear(out, seed, 2e-6f, "read back");
    // Seeding adds to the state gradient, and reading does not clear it, so the same seed given
    // again doubles the result. The output itself is overwritten: adding to the earlier 1, 2, 3, 4
    // would give 3, 6, 9, 12.
    diffsim::GetArticulatedPoseBackward(robot, seed, error);
    diffsim::SetArticulatedPoseFromJointsBackward(robot, out, error);
    ExpectNear(out, {2.0f, 4.0f, 6.0f, 8.0f}, 4e-6f, "twice");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    struct Case {
        const char* what;
        Actor* actor;
        Floats grad;
        const char* message;
    };
    // The robot has 3 + 1 = 4 coordinates. A rigid actor is refused for its kind at either size,
    // and the NaN row has the right size so that only the finiteness check can stop it.
    const std::vector<Case> cases = {
        {"null", nullptr, Floats(4, 1.0f), "Invalid actor"},
        {"rigid", cube, Floats(4, 1.0f), "Only articulated actors are supported."},
        {"rigid, size 7", cube, Floats(7, 1.0f), "Only articulated actors are supported."},
        {"size 3", robot, Floats(3, 1.0f), "gradOutput size must equal GetNumDofs()."},
        {"NaN", robot, {1.0f, nan, 1.0f, 1.0f}, "gradOutput must be finite."},
    };
    // Taken after the two accumulated seeds, so the state gradient is non-zero and a refusal that
    // cleared it or added to it would be noticed.
    const Floats before = Values(Reg().get<CDiffStateGrad>(E(robot)).value);
    for (const Case& c : cases) {
        Error refused;
        diffsim::GetArticulatedPoseBackward(c.actor, c.grad, refused);
        EXPECT_STREQ(refused.GetMessage(), c.message) << c.what;
        EXPECT_EQ(Values(Reg().get<CDiffStateGrad>(E(robot)).value), before) << c.what;
    }
}

// The owners' record decides which setter a target gradient belongs to.
TEST_F(ArticulatedGradientsTest, TargetGradientsGoToTheSetterThatOwnsTheTarget) {
    Actor* robot = TwoLinkRobot();
    Actor* plain = Robot({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute}, 4.0f);
    Error error;
    PoseControllerParams params;
    params.jointTracking.push_back(PoseTrackingParams{1.0f, 0.0f, -1.0f});
    robot->AddPoseController(params, error);
    MakeDifferentiable();
    // The step comes before any gradient is planted. The code below fetches the state, derived and
    // Jacobian components with get, which requires them to exist already.
    _scene->Step(0.01);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float dt = 0.01f;

    // Gradients as a back-propagation leaves them; the robot without a controller carries stale
    // target records that must be ignored.
    const int n = 2;
    const int m = 12;
    const Floats state{100.0f, 200.0f};
    Floats derived(size_t(n + m));
    for (size_t i = 0; i < derived.size(); ++i) {
        derived[i] = 0.5f * float(i) - 2.0f;
    }
    for (Actor* a : {robot, plain}) {
        const entt::entity e = E(a);
        Assign(Reg().get<CDiffStateGrad>(e).value, state);
        Assign(Reg().get<CDiffDerivedStepGrad>(e).value, derived);
        // The old target's gradient is ten times the new one's and the state's is a hundred times
        // as large, so each sum reveals its parts: 11 is new plus old, 101 is state plus new, and
        // 111 is all three.
        CDiffTargetPoseGrad& grad = Reg().get_or_emplace<CDiffTargetPoseGrad>(e);
        Assign(grad.newPose, {1.0f, 2.0f});
        Assign(grad.oldPose, {10.0f, 20.0f});
    }
    // On a robot with a controller these owners and equal steps would add 11 to the first pose
    // entry and take 0.1 off the first joint velocity. The checks on this robot expect neither.
    Reg().emplace<CTargetOwners>(E(plain), CTargetOwners{TargetOwner::PoseFromJoints, TargetOwner::PoseFromJoints,
                                                         TargetOwner::JointVelocities, 1, 1, 1});

    // dt (D[i] + sum over the links' coordinates of J[k][i] D[n + k]).
    auto velocityBase = [&](Actor* a) {
        const articulated::JacobianMatrix& J = Reg().get<CArticulatedJacobian>(E(a)).value;
        EXPECT_EQ(J.Rows(), m);
        EXPECT_EQ(J.Cols(), n);
        Floats base(static_cast<size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i) {
            float sum = derived[size_t(i)];
            for (int k = 0; k < m; ++k) {
                // The Jacobian is stored row by row, with one row for each link coordinate and one
                // column for each joint coordinate, hence the index k * n + i.
                sum += J.Data()[k * n + i] * derived[size_t(n + k)];
            }
            base[size_t(i)] = dt * sum;
        }
        return base;
    };
    const Floats base = velocityBase(robot);
    // If the Jacobian's share were negligible, a setter that ignored it would still pass every
    // case, so the test stops here unless that share can be seen.
    ASSERT_GT(std::abs(base[0] - dt * derived[0]), 1e-3f) << "the links' coordinates take part";

    struct Case {
        const char* what;
        CTargetOwners owners;
        Floats targetPose;
        Floats poseFromJoints;
        Floats targetVelocity;
        Floats jointVelocities;
    };
    const TargetOwner TP = TargetOwner::TargetPose;
    const TargetOwner PFJ = TargetOwner::PoseFromJoints;
    const TargetOwner init = TargetOwner::ControllerInit;
    // The owners give who set the new target, the old target and the target velocity, followed by
    // the steps at which they were set. The new target's gradient goes to its owner, and the old
    // one's joins it only when both steps are equal: 1 + 10 = 11 at steps 3 and 3, but just 1 at
    // steps 4 and 3. The owner of the velocity receives -dt times the old target's gradient, -0.01
    // * 10 = -0.1. Joint velocities add that to their base, while a target velocity gets it alone.
    const std::vector<Case> cases = {
        {"target pose set once", {TP, TP, init, 3, 3, 0}, {11.0f, 22.0f}, state, {0.0f, 0.0f}, base},
        {"target pose set after another", {TP, TP, init, 4, 3, 0}, {1.0f, 2.0f}, state, {0.0f, 0.0f}, base},
        {"pose from joints set once", {PFJ, PFJ, init, 3, 3, 0}, {0.0f, 0.0f}, {111.0f, 222.0f}, {0.0f, 0.0f}, base},
        {"pose from joints after a target", {PFJ, TP, init, 4, 3, 0}, {0.0f, 0.0f}, {101.0f, 202.0f}, {0.0f, 0.0f},
         base},
        {"target velocity", {TP, TP, TargetOwner::TargetVelocity, 3, 2, 3}, {1.0f, 2.0f}, state,
         {-0.1f, -0.2f}, base},
        {"joint velocities", {PFJ, PFJ, TargetOwner::JointVelocities, 3, 2, 3}, {0.0f, 0.0f}, {101.0f, 202.0f},
         {0.0f, 0.0f}, {base[0] - 0.1f, base[1] - 0.2f}},
    };
    for (const Case& c : cases) {
        // Only the ownership changes between cases. The planted gradients are shared by all of
        // them, which works because the setters read the records without using them up.
        Reg().get<CTargetOwners>(E(robot)) = c.owners;
        // The same buffer passes through all four setters without a reset, so each must overwrite
        // it, writing zeros too when its input owns nothing.
        Floats out(size_t(n), -9.0f);
        diffsim::SetArticulatedTargetPoseBackward(robot, out, error);
        ExpectNear(out, c.targetPose, 1e-5f, std::string(c.what) + ": target pose");
        diffsim::SetArticulatedPoseFromJointsBackward(robot, out, error);
        ExpectNear(out, c.poseFromJoints, 1e-5f, std::string(c.what) + ": pose from joints");
        diffsim::SetArticulatedTargetVelocityBackward(robot, out, error);
        ExpectNear(out, c.targetVelocity, 1e-5f, std::string(c.what) + ": target velocity");
        diffsim::SetArticulatedJointVelocitiesBackward(robot, out, error);
        ExpectNear(out, c.jointVelocities, 1e-5f, std::string(c.what) + ": joint velocities");
        ASSERT_TRUE(error.IsOK()) << c.what << ": " << error.GetMessage();
    }

    // Without a controller the targets' records are ignored and their setters refused.
    Floats out(size_t(n), -9.0f);
    diffsim::SetArticulatedPoseFromJointsBackward(plain, out, error);
    // The tolerance is zero because the state gradient should come back untouched, with no target
    // share: 100, not the 111 that the planted owners would otherwise produce.
    ExpectNear(out, state, 0.0f, "no controller: pose from joints");
    diffsim::SetArticulatedJointVelocitiesBackward(plain, out, error);
    ExpectNear(out, velocityBase(plain), 1e-5f, "no controller: joint velocities");
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (const bool velocity : {false, true}) {
        Floats untouched(size_t(n), -9.0f);
        Error refused;
        if (velocity) {
            diffsim::SetArticulatedTargetVelocityBackward(plain, untouched, refused);
        } else {
            diffsim::SetArticulatedTargetPoseBackward(plain, untouched, refused);
        }
        EXPECT_STREQ(refused.GetMessage(), "No pose controller.");
        EXPECT_EQ(untouched, Floats(size_t(n), -9.0f));
    }
}

TEST_F(ArticulatedGradientsTest, SetterRefusalsNameTheirOutputsAndWriteNothing) {
    Actor* robot = TwoLinkRobot();
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    Error added;
    // With a controller in place, the target setters get past that check on the robot and reach
    // the output size, which the later cases depend on.
    robot->AddPoseController(PoseControllerParams{}, added);
    ASSERT_TRUE(added.IsOK()) << added.GetMessage();
    using Setter = void (*)(const Actor*, Span<float>, Error&);
    struct Case {
        const char* what;
        Setter setter;
        Actor* actor;
        size_t outputs;
        const char* message;
    };
    const Setter targetPose = diffsim::SetArticulatedTargetPoseBackward;
    const Setter pose = diffsim::SetArticulatedPoseFromJointsBackward;
    const Setter targetVelocity = diffsim::SetArticulatedTargetVelocityBackward;
    const Setter velocities = diffsim::SetArticulatedJointVelocitiesBackward;
    const char* notDifferentiable = "The scene is not differentiable";
    // Actor and size are both valid here, so the scene's state is the only possible reason for
    // refusal.
    const std::vector<Case> before = {
        {"target pose", targetPose, robot, 2, notDifferentiable},
        {"pose", pose, robot, 2, notDifferentiable},
        {"target velocity", targetVelocity, robot, 2, notDifferentiable},
        {"velocities", velocities, robot, 2, notDifferentiable},
    };
    // A rigid cube meets a different refusal in each pair: the two target setters look for a
    // controller, the other two for an articulated actor. The size rows use 3, 1 and 0 outputs
    // against the robot's two coordinates, and each message must name that setter's own output.
    const std::vector<Case> after = {
        {"target pose: null", targetPose, nullptr, 2, "Invalid actor"},
        {"target pose: rigid", targetPose, cube, 6, "No pose controller."},
        {"target pose: size", targetPose, robot, 3, "outGradTargetPose size must equal GetNumDofs()"},
        {"pose: rigid", pose, cube, 2, "Only articulated actors are supported."},
        {"pose: size", pose, robot, 1, "outGradPose size must equal GetNumDofs()"},
        {"target velocity: rigid", targetVelocity, cube, 2, "No pose controller."},
        {"target velocity: size", targetVelocity, robot, 0, "outGradTargetVelocity size must equal GetNumDofs()"},
        {"velocities: rigid", velocities, cube, 6, "Only articulated actors are supported."},
        {"velocities: size", velocities, robot, 3, "outGradVelocities size must equal GetNumDofs()"},
    };
    auto run = [](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Floats out(c.outputs, -9.0f);
            Error error;
            c.setter(c.actor, out, error);
            EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
            EXPECT_EQ(out, Floats(c.outputs, -9.0f)) << c.what;
        }
    };
    // Has to run before MakeDifferentiable, since the not-differentiable refusal can only be seen
    // until then.
    run(before);
    MakeDifferentiable();
    run(after);
}

// ---- the pose-target update of the back-propagated steps

class PoseTargetUpdateTest : public testing::LogCaptureTest {
protected:
    using Registry = entt::basic_registry<entt::entity>;

    // A controlled actor whose two inputs sit at offset 1 of the island's three.
    entt::entity Controlled(const CTargetOwners& owners, const Floats& propagated) {
        // Only the propagated gradient is given a value. The new and old target gradients are left
        // for the update to fill, so finding two entries in them later shows that it wrote them.
        const entt::entity e = _registry.create();
        _registry.emplace<CActorDiffInputInfo>(e).value = 2;
        _registry.emplace<CDiffInputOffset>(e).value = 1;
        _registry.emplace<CTargetOwners>(e, owners);
        Assign(_registry.emplace<CDiffTargetPoseGrad>(e).propagated, propagated);
        _descendants.actors.push_back(e);
        return e;
    }

    void Update(uint64_t step) {
        // The registry context holds one counter, created on the first call and then just
        // assigned, so a test can call Update repeatedly with falling step numbers.
        if (!_registry.ctx().contains<CSceneStepCounter>()) {
            _registry.ctx().emplace<CSceneStepCounter>();
        }
        _registry.ctx().get<CSceneStepCounter>().value = step;
        // Entry 0 lies outside the controlled actor's range. Its 9 would turn up in the results if
        // the offset of 1 were ignored, whereas the right slice is (1, 2) or (10, 20).
        const Floats newProduct{9.0f, 1.0f, 2.0f};
        const Floats oldProduct{9.0f, 10.0f, 20.0f};
        differentiable::UpdatePoseTargetGradients(
            _registry, _descendants, ConstDenseVectorViewOf<float>(newProduct.data(), 3),
            ConstDenseVectorViewOf<float>(oldProduct.data(), 3));
    }

    Registry _registry;
    CIslandDescendants _descendants;
};

TEST_F(PoseTargetUpdateTest, TargetsSetBeforeThePreviousStepHandTheirGradientsOn) {
    const TargetOwner TP = TargetOwner::TargetPose;
    const TargetOwner init = TargetOwner::ControllerInit;
    struct Case {
        const char* what;
        uint64_t newPoseStep;
        uint64_t oldPoseStep;
        Floats propagated;
    };
    // The restored state's step is 5: a target set at step 4 or later was set for this step or
    // the previous one, whose own target gradients are their own.
    const std::vector<Case> cases = {
        {"both set for this step", 5, 5, {0.0f, 0.0f}},
        {"both set earlier", 2, 2, {111.0f, 222.0f}},
        {"new set for this step", 5, 2, {10.0f, 20.0f}},
        {"old set for this step", 2, 5, {101.0f, 202.0f}},
        {"both set for the previous step", 4, 4, {0.0f, 0.0f}},
    };
    // A target counts as set earlier when its step is below 4. An earlier new target keeps the
    // incoming 100 and adds its own 1, and an earlier old target adds 10. Steps 2 and 2 therefore
    // give 111, 5 and 2 give 10, 2 and 5 give 101, and 4 and 4 give 0.
    for (const Case& c : cases) {
        const entt::entity e = Controlled({TP, TP, init, c.newPoseStep, c.oldPoseStep, 0}, {100.0f, 200.0f});
        Update(5);
        const CDiffTargetPoseGrad& grad = _registry.get<CDiffTargetPoseGrad>(e);
        // The slices of both products are stored whatever the steps are; the steps decide only
        // what is propagated further.
        EXPECT_EQ(Values(grad.newPose), (Floats{101.0f, 202.0f})) << c.what;
        EXPECT_EQ(Values(grad.oldPose), (Floats{10.0f, 20.0f})) << c.what;
        EXPECT_EQ(Values(grad.propagated), c.propagated) << c.what;
        // The entity and its place in the island's list must go together, or the next update would
        // visit a destroyed entity.
        _registry.destroy(e);
        _descendants.actors.clear();
    }
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());
}

TEST_F(PoseTargetUpdateTest, ATargetVelocityWithoutATargetPoseWarnsOncePerProcess) {
    // Meant to run in a child process: it replaces the log function and ends with std::exit, so
    // its result can only travel in the exit code.
    auto updateTwice = [this] {
            int warnings = 0;
            bool text = false;
            log_impl::SetLogFn([&](LogChannel channel, const char* message, const char*, int) {
                if (channel == LogChannel::Warning) {
                    ++warnings;
                    text = std::string(message).find("The target velocity of the pose controller was set without "
                                                     "setting the target pose. Differentiability gradients may be "
                                                     "incorrect.") != std::string::npos;
                }
            });
            const entt::entity e = Controlled({TargetOwner::TargetPose, TargetOwner::TargetPose,
                                               TargetOwner::TargetVelocity, 2, 2, 3},
                                              {100.0f, 200.0f});
            // A second actor in the same situation, with other steps, checks that the single
            // warning is shared by the whole process and not given once per actor.
            Controlled({TargetOwner::TargetPose, TargetOwner::TargetPose, TargetOwner::TargetVelocity, 1, 1, 4},
                       {0.0f, 0.0f});
            Update(5);
            // The second update takes the step before, as a backward pass does, and must add no
            // further warning.
            Update(4);
            // The warning leaves the update as it is.
            const bool updated = Values(_registry.get<CDiffTargetPoseGrad>(e).oldPose) == Floats{10.0f, 20.0f};
            // Exit code 0 requires all three: exactly one warning, the expected text within it,
            // and an old-target gradient that was still written.
            std::exit(warnings == 1 && text && updated ? 0 : 1);
    };
    // The child has its own copy of the process state, so spending the one-time warning and
    // replacing the log function there leave the other tests in this process unaffected.
    EXPECT_EXIT(updateTwice(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tarvo
