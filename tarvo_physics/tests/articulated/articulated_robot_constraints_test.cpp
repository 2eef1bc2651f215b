/*
 * Builds small robots in a simulated scene, attaches constraints to their joints or links, and
 * compares what the simulation then does with numbers worked out by hand. A test usually makes a
 * robot, poses it, creates a constraint from the robot's or link's handle, steps the scene and
 * reads the state back through the fixture's helpers. Running extremes are kept over the steps, so
 * a bound broken for a moment counts as much as one broken at the end. Bound checks are paired
 * with checks that something really moved, since a robot that stood still would meet the bounds
 * too. The last two tests instead look at the inverse kinematics solver and at the mapping from a
 * link force to joint forces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testing/robot_scene_fixture.h"

#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_constraint.h"
#include "articulated/tarvo_pose_controller.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
constexpr double kStep = 0.002;
// Tied to kStep: 1000 steps of 0.002 s make 2 s, so changing one means changing the other.
constexpr int kStepsIn2s = 1000;

// Constraint kinds that act on robots, on real articulated actors under gravity: the range kinds
// on the joint coordinates, a spherical joint from a robot link to a free box, and the IK solver
// over a robot.
class RobotConstraintsTest : public testing::RobotSceneTest {
protected:
    // All joints share the y axis and the 0.3 size. The box test depends on that size for its
    // anchor at 0.3 on the second link and its box at x = 0.6.
    Actor* Chain(const std::vector<ArticulatedJointType>& types) {
        return Robot(testing::JointChain(types, {0.0f, 1.0f, 0.0f}, 0.3f));
    }

    // Returns one value per degree of freedom, so a spherical joint fills three entries. The check
    // is an EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
    // returns a value.
    static std::vector<float> Pose(Actor* robot) {
        std::vector<float> pose(size_t(robot->GetNumDofs()), 0.0f);
        Error error;
        robot->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pose;
    }
    // Both vectors need one entry per degree of freedom of the robot. ASSERT works here because
    // the function returns void, but it leaves this helper only, not the calling test.
    static void Place(Actor* robot, std::vector<float> pose, std::vector<float> velocities) {
        Error error;
        robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        robot->SetArticulatedJointVelocities(Span<const float>(velocities.data(), velocities.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // Fetches the transforms of all links and picks one. The index is not checked, so it must be
    // below the number of nested links.
    static TransformRT LinkTransform(Actor* robot, size_t link) {
        Error error;
        std::vector<TransformRT> links(robot->GetNestedLinkActors(error).size());
        robot->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return links[link];
    }
};

float Distance(const Vec3& a, const Vec3& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// One-link pendulum: from 0.3 rad the arm falls onto the upper bound; thrown backwards it first
// meets the lower one.
TEST_F(RobotConstraintsTest, ASingleDofRangeHoldsAPendulumsJoint) {
    for (const float throwVelocity : {0.0f, -4.0f}) {
        // A fresh scene per throw keeps the pendulum and range of the first run out of the second.
        NewScene();
        Actor* pendulum = Chain({ArticulatedJointType::Revolute});
        Place(pendulum, {0.3f}, {throwVelocity});
        ArticulatedSingleDofRangeConstraintParams range;
        range.actor = pendulum->GetHandle();
        range.minValue = 0.2f;
        range.maxValue = 0.4f;
        Error error;
        ASSERT_NE(_scene->CreateArticulatedSingleDofRangeConstraint(range, error), nullptr) << error.GetMessage();
        // Both extremes start at the placed angle, so they hold only angles the arm has really
        // had. The bound checks below allow 0.01 rad of overshoot on either side.
        float lowest = 0.3f;
        float highest = 0.3f;
        for (int i = 0; i < kStepsIn2s; ++i) {
            _scene->Step(kStep);
            const float angle = Pose(pendulum)[0];
            lowest = std::min(lowest, angle);
            highest = std::max(highest, angle);
        }
        EXPECT_GE(lowest, 0.19f) << "thrown at " << throwVelocity;
        EXPECT_LE(highest, 0.41f) << "thrown at " << throwVelocity;
        EXPECT_GT(highest, 0.39f) << "gravity leans the arm on its upper bound";
        // Only the thrown run has to come near 0.2. At 4 rad/s the arm covers about 0.008 rad a
        // step, so the 0.1 rad down to the bound takes roughly a dozen steps, while the arm
        // released at rest falls the other way.
        if (throwVelocity < 0.0f) {
            EXPECT_LT(lowest, 0.21f) << "the throw reaches the lower bound";
        }
    }
}

// A link on a spherical joint, thrown about all three axes: every component of the joint's
// rotation vector stays within its own range.
TEST_F(RobotConstraintsTest, A3dRotationRangeHoldsASphericalJoint) {
    Actor* robot = Chain({ArticulatedJointType::Spherical});
    ASSERT_EQ(robot->GetNumDofs(), 3);
    Place(robot, {0.0f, 0.0f, 0.0f}, {2.0f, 1.0f, -2.0f});
    Articulated3dRotationRangeConstraintParams range;
    range.actor = robot->GetHandle();
    // The limits differ between axes, and about y also between the two directions, so mixing up
    // components or signs would show. The zero starting pose lies inside all three ranges.
    range.minValues = {-0.1f, -0.2f, -0.15f};
    range.maxValues = {0.1f, 0.3f, 0.15f};
    Error error;
    ASSERT_NE(_scene->CreateArticulated3dRotationRangeConstraint(range, error), nullptr) << error.GetMessage();
    Vec3 lowest{};
    Vec3 highest{};
    for (int i = 0; i < kStepsIn2s; ++i) {
        _scene->Step(kStep);
        const std::vector<float> pose = Pose(robot);
        for (int a = 0; a < 3; ++a) {
            lowest[a] = std::min(lowest[a], pose[size_t(a)]);
            highest[a] = std::max(highest[a], pose[size_t(a)]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        EXPECT_GE(lowest[a], range.minValues[a] - 0.01f) << "axis " << a;
        EXPECT_LE(highest[a], range.maxValues[a] + 0.01f) << "axis " << a;
    }
    // These two checks rule out an empty pass: a joint frozen at zero would satisfy all the bounds
    // above.
    EXPECT_GT(highest[1], 0.28f) << "gravity leans the link on the upper bound about y";
    EXPECT_GT(highest[0] - lowest[0], 0.1f) << "the throw moved the joint about x";
}

// The target kinds on real joints: a pendulum's revolute joint and a spherical joint are driven to
// targets set at creation and then through the handle, and settle within the static error of
// gravity against the stiffness (1.47 N m / 1e3 here). The residual read through the handle is
// the joint's value less its target.
TEST_F(RobotConstraintsTest, TargetKindsDriveRealJointsToTheirTargets) {
    Actor* pendulum = Chain({ArticulatedJointType::Revolute});
    Actor* ball = Chain({ArticulatedJointType::Spherical});
    ArticulatedSingleDofTargetConstraintParams single;
    single.actor = pendulum->GetHandle();
    single.stiffness = 1e3f;
    single.damping = 10.0f;
    single.targetValue = 0.5f;
    Articulated3dRotationTargetConstraintParams rotation;
    rotation.actor = ball->GetHandle();
    rotation.stiffness = 1e3f;
    rotation.damping = 10.0f;
    // A quaternion with the scalar last holds the half angle, hence 0.2 for a turn of 0.4 rad. The
    // pose is read back as a rotation vector, so the same target appears below as (0, 0, 0.4).
    rotation.target = {0.0f, 0.0f, std::sin(0.2f), std::cos(0.2f)}; // 0.4 rad about z
    Error error;
    Constraint* hinge = _scene->CreateArticulatedSingleDofTargetConstraint(single, error);
    Constraint* socket = _scene->CreateArticulated3dRotationTargetConstraint(rotation, error);
    ASSERT_TRUE(hinge != nullptr && socket != nullptr) << error.GetMessage();
    // Read before any step, while the joint is still at zero, so the residual is exactly the
    // negated target.
    const DynamicArray<float> residual = hinge->EvaluateConstraint();
    ASSERT_EQ(residual.size(), 1u);
    EXPECT_NEAR(residual[0], 0.0f - 0.5f, 1e-6f);

    for (int i = 0; i < kStepsIn2s; ++i) {
        _scene->Step(kStep);
    }
    // The static error is about 1.47 / 1000 = 0.0015 rad, half of the tolerance.
    EXPECT_NEAR(Pose(pendulum)[0], 0.5f, 3e-3f);
    const std::vector<float> ballPose = Pose(ball);
    EXPECT_NEAR(ballPose[0], 0.0f, 3e-3f);
    EXPECT_NEAR(ballPose[1], 0.0f, 3e-3f);
    EXPECT_NEAR(ballPose[2], 0.4f, 3e-3f);

    // Moves the target of the existing constraint, with no new one created. The joint then has
    // another 2 s to travel from about 0.5 to -0.3 rad.
    hinge->SetTargetDofValue(-0.3f, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < kStepsIn2s; ++i) {
        _scene->Step(kStep);
    }
    const float angle = Pose(pendulum)[0];
    EXPECT_NEAR(angle, -0.3f, 3e-3f);
    // Compared with the measured angle and not with zero: the static error stays in both sides,
    // which lets the tolerance be as tight as 1e-6.
    EXPECT_NEAR(hinge->EvaluateConstraint()[0], angle + 0.3f, 1e-6f);
}

// A free box hung on the tip of a two-link arm: the joint couples a link of the robot, whose
// velocities come from the joint coordinates, with a rigid body's own velocities.
TEST_F(RobotConstraintsTest, ASphericalJointHangsAFreeBoxOnARobotsLastLink) {
    Actor* arm = Chain({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute});
    Error error;
    const ShapeHandle boxShape =
        testing::BoxSurfaceShape(_context.get(), {0.0f, -0.05f, -0.05f}, {0.2f, 0.1f, 0.1f}, error);
    RigidActorParams boxParams;
    boxParams.name = "box";
    boxParams.shape = boxShape;
    // Without a collider, contact between the box and the arm cannot disturb the joint under test.
    boxParams.colliderType = ColliderType::None;
    // Two links of 0.3 put the tip of the straight arm at x = 0.6, so the anchors coincide at the
    // start and the joint has no initial gap to close.
    boxParams.worldFromLocal.translation = {0.6f, 0.0f, 0.0f};
    boxParams.mass = 0.5f;
    boxParams.centerOfMass = Vec3{0.1f, 0.0f, 0.0f};
    // Entries 0, 3 and 5 are the diagonal. They match a solid box of 0.2 by 0.1 by 0.1 m: 0.5 / 12
    // * (0.01 + 0.01) is about 0.0008 along the length, and 0.5 / 12 * (0.04 + 0.01) about 0.002
    // across it.
    boxParams.momentOfInertia = NdArray<float, 6>{0.0008f, 0.0f, 0.0f, 0.002f, 0.0f, 0.002f};
    Actor* box = _scene->CreateRigidActor(boxParams, error);
    ASSERT_NE(box, nullptr) << error.GetMessage();
    const Span<const ActorHandle> links = arm->GetNestedLinkActors(error);
    ASSERT_EQ(links.size(), 2u) << error.GetMessage();

    RigidSphericalJointConstraintParams joint;
    joint.actorA = links[1];
    joint.localPosA = {0.3f, 0.0f, 0.0f};
    joint.actorB = box->GetHandle();
    joint.localPosB = {0.0f, 0.0f, 0.0f};
    const Constraint* hinge = _scene->CreateRigidSphericalJointConstraint(joint, error);
    ASSERT_NE(hinge, nullptr) << error.GetMessage();
    const auto& info =
        Reg().get<CConstraintInfo>(static_cast<entt::entity>(hinge->GetHandle().GetEntityValue()));
    EXPECT_TRUE(info.hasMixedLinks) << "a robot link beside a free body";

    const Vec3 boxStart = box->GetCenterOfMassTransform(error).translation;
    float largestResidual = 0.0f;
    float farthest = 0.0f;
    for (int i = 0; i < kStepsIn2s; ++i) {
        _scene->Step(kStep);
        // The gap is measured from the link and box transforms, independently of the constraint's
        // own residual, which is checked separately after the loop.
        const Vec3 tip = LinkTransform(arm, 1).TransformPoint({0.3f, 0.0f, 0.0f});
        const Vec3 hook = box->GetRootTransform().TransformPoint({0.0f, 0.0f, 0.0f});
        largestResidual = std::max(largestResidual, Distance(tip, hook));
        farthest = std::max(farthest, Distance(box->GetCenterOfMassTransform(error).translation, boxStart));
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    EXPECT_LE(largestResidual, 1e-4f);
    EXPECT_GT(farthest, 0.3f) << "the box swings down with the arm";
    float evaluated = 0.0f;
    for (const float v : hinge->EvaluateConstraint()) {
        evaluated = std::max(evaluated, std::fabs(v));
    }
    EXPECT_LE(evaluated, 1e-4f);
}

// The IK solver zeroes every robot's joint friction and inertia, then poses the arm so its tip
// reaches a reachable point.
TEST_F(RobotConstraintsTest, TheIKSolverZeroesJointFrictionAndInertiaAndReachesATipTarget) {
    ArticulatedActorParams params = testing::SevenJointArm();
    // Nonzero values are needed here, or the zeros checked later would prove nothing.
    for (ArticulatedJointParams& joint : params.joints) {
        joint.friction = {0.5f, 0.2f, 0.01f, 0.1f, 0.05f};
        joint.inertia = 0.02f;
    }
    Actor* arm = Robot(params);
    Place(arm, std::vector<float>(7, 0.3f), std::vector<float>(7, 0.0f));
    // The lambda is called at once, which lets the handle be const and keeps its Error local. The
    // last link is the one read as index 6 below.
    const ActorHandle tipLink = [&] {
        Error error;
        return arm->GetNestedLinkActors(error).back();
    }();
    Error error;
    ASSERT_GT(arm->GetArticulatedJointInertiaParams(error)[0], 0.0f) << "the arm starts with inertia";
    experimental::IKSolver* solver = experimental::CreateIKSolver(_scene, _context.get(), error);
    ASSERT_NE(solver, nullptr) << error.GetMessage();

    // Read after the solver is created but before it solves, so creation alone must have done the
    // zeroing.
    for (const ArticulatedJointFrictionParams& f : arm->GetArticulatedJointFrictionParams(error)) {
        EXPECT_EQ(f.viscous, 0.0f);
        EXPECT_EQ(f.coulomb, 0.0f);
        EXPECT_EQ(f.falloffVel, 0.0f);
        EXPECT_EQ(f.stictionExtra, 0.0f);
        EXPECT_EQ(f.stribeckVel, 0.0f);
    }
    const Span<const float> inertia = arm->GetArticulatedJointInertiaParams(error);
    // The size check has to come first, because all_of is true for an empty range.
    ASSERT_EQ(inertia.size(), 7u);
    EXPECT_TRUE(std::all_of(inertia.begin(), inertia.end(), [](float v) { return v == 0.0f; }));

    // The base is at (0, 0, 1) and the arm 2.1 m long: (0.8, 0.6, 1.5) lies 1.1 m from it.
    const Vec3 goal{0.8f, 0.6f, 1.5f};
    // The point (0.3, 0, 0) in the tip link's frame must be the same one measured after the solve,
    // where it may miss the goal by up to 1 cm.
    const Constraint* target = solver->CreatePositionTarget(tipLink, {0.3f, 0.0f, 0.0f}, goal, 1e3f, error);
    ASSERT_NE(target, nullptr) << error.GetMessage();
    EXPECT_TRUE(solver->SolveIK(error)) << error.GetMessage();
    EXPECT_LE(Distance(LinkTransform(arm, 6).TransformPoint({0.3f, 0.0f, 0.0f}), goal), 0.01f);
    experimental::DestroyIKSolver(solver, _context.get(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A link tracking constraint's force reaches the robot's joints through the link's rows of the
// Jacobian the link actor hands out; a failure already recorded leaves the sum alone.
TEST_F(RobotConstraintsTest, ALinkConstraintsForceIsTheLinkJacobianTimesTheForce) {
    Actor* arm = Robot(testing::SevenJointArm());
    // Bent joints give the arm a general pose, not one with all angles at zero.
    Place(arm, std::vector<float>(7, 0.4f), std::vector<float>(7, 0.0f));
    Error error;
    const Span<const ActorHandle> links = arm->GetNestedLinkActors(error);
    Actor* link = _scene->GetActor(links[4]);
    ASSERT_NE(link, nullptr);
    RigidPivotToRigidTargetConstraintParams pull;
    pull.actor = links[4];
    pull.stiffness = 200.0f;
    pull.targetTransform = link->GetCenterOfMassTransform(error);
    // The target is the link's own pose raised by 0.2 along z, so the constraint is already
    // stretched at the first step and has a force to report.
    pull.targetTransform.translation[2] += 0.2f;
    Constraint* constraint = _scene->CreateRigidPivotToRigidTargetConstraint(pull, error);
    ASSERT_NE(constraint, nullptr) << error.GetMessage();
    // The query is registered before the step so that the force of that step can be read
    // afterwards.
    constraint->RegisterQuery(QueryType::ConstraintForce, error);
    _scene->Step(kStep);
    const Span<const float> f = constraint->GetConstraintForce(error);
    ASSERT_EQ(f.size(), 6u) << error.GetMessage();
    const Span<const float> J = link->GetLinkJacobian(error);
    ASSERT_EQ(J.size(), 6u * 7u) << error.GetMessage();

    // Starting from ones and not zeros shows that AddForce adds to what is there and does not
    // overwrite it.
    std::vector<float> sum(7, 1.0f);
    const LinkPosConstraint kind;
    kind.AddForce(link, constraint, GeneralizedForceView(sum.data(), 7), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    double scale = 0.0;
    for (size_t c = 0; c < 7; ++c) {
        double expected = 1.0;
        for (size_t r = 0; r < 6; ++r) {
            // Multiplies by the transposed Jacobian: joint c gathers its column over the six force
            // components. The matrix is stored by rows of 7, so row 2, column 3 is element 17.
            expected += double(J[r * 7 + c]) * double(f[r]);
        }
        scale = std::max(scale, std::fabs(expected - 1.0));
        // The tolerance grows with the value: 1e-4 up to a magnitude of 1, and 5e-3 for an
        // expected sum of 50.
        EXPECT_NEAR(sum[c], expected, 1e-4 * std::max(1.0, std::fabs(expected))) << "dof " << c;
    }
    // If the joint forces were all near zero, the comparison above would pass even with nothing
    // added.
    EXPECT_GT(scale, 0.1) << "the pull loads the joints";

    const std::vector<float> before = sum;
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier failure");
    kind.AddForce(link, constraint, GeneralizedForceView(sum.data(), 7), earlier);
    // Exact equality is right here, since with an error already set no entry may be touched. The
    // first message must survive as well.
    EXPECT_EQ(sum, before);
    EXPECT_STREQ(earlier.GetMessage(), "earlier failure");
}

} // namespace
} // namespace tarvo
