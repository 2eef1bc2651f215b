#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/robot_scene_fixture.h"

#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The actor handle's pose-controller operations on robots whose links are out of contact: a
// revolute, a spherical and a prismatic joint, so that the target pose has more entries than the
// robot has degrees of freedom (4 + 3 pose entries, 5 DOFs).
class ActorPoseControllerTest : public testing::RobotSceneTest {
protected:
    Actor* ThreeJointRobot() {
        return Robot(testing::JointChain(
            {ArticulatedJointType::Revolute, ArticulatedJointType::Spherical, ArticulatedJointType::Prismatic},
            {0.0f, 1.0f, 0.0f}, 0.3f));
    }

    entt::entity E(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Reg(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }
    // Differentiable scenes keep the target-owner record; the step counter is set by hand to
    // stand for the steps in between.
    void MakeDifferentiable() { Reg().ctx().emplace<TagDifferentiableScene>(); }
    void SetStep(uint64_t step) { Reg().ctx().get<CSceneStepCounter>().value = step; }
    const CTargetOwners& Owners(Actor* robot) { return Reg().get<CTargetOwners>(E(robot)); }

    static PoseControllerParams Gains() {
        PoseControllerParams params;
        params.jointTracking.push_back({100.0f, 1.0f, -1.0f});
        return params;
    }
    // n values read through one of the robot's getters.
    template <typename T>
    static std::vector<T> Read(Actor* robot, size_t n, void (Actor::*get)(Span<T>, Error&)) {
        std::vector<T> out(n);
        Error error;
        (robot->*get)(Span<T>(out.data(), out.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }
    static std::vector<TransformRT> LinkTransforms(Actor* robot) { return Read(robot, 3, &Actor::GetLinkTransforms); }
    static std::vector<float> ExternalForces(Actor* robot) {
        return Read(robot, size_t(robot->GetNumDofs()), &Actor::GetExternalForces);
    }
    static std::vector<float> TargetPose(Actor* robot) {
        return Read(robot, size_t(robot->GetNumDofs()), &Actor::GetArticulatedTargetPose);
    }
};

TEST_F(ActorPoseControllerTest, EveryOperationNeedsAController) {
    Actor* robot = ThreeJointRobot();
    ASSERT_EQ(robot->GetNumDofs(), 5);
    Error has;
    EXPECT_FALSE(robot->HasPoseController(has));
    EXPECT_TRUE(has.IsOK()) << has.GetMessage();

    const std::vector<float> values(5, 0.1f);
    const Span<const float> five(values.data(), values.size());
    const std::vector<TransformRT> links(3);
    const Span<const TransformRT> three(links.data(), links.size());
    std::vector<float> outPose(5, 7.0f);
    std::vector<TransformRT> outLinks(3, TransformRT{Quaternion{}, {7.0f, 7.0f, 7.0f}});
    PoseControllerParams outParams;
    outParams.jointTracking.push_back({5.0f, 1.0f, -1.0f});
    const auto untouched = [&] {
        return outPose == std::vector<float>(5, 7.0f) && outLinks[0].translation[0] == 7.0f &&
               outParams.jointTracking.size() == 1 && outParams.jointTracking[0].stiffness == 5.0f;
    };
    const struct {
        const char* operation;
        std::function<bool(Error&)> call;
    } rows[] = {
        {"RemovePoseController", [&](Error& e) { return robot->RemovePoseController(e), true; }},
        {"SetTargetLinkTransforms", [&](Error& e) { return robot->SetTargetLinkTransforms(three, e), true; }},
        {"SetArticulatedTargetPose", [&](Error& e) { return robot->SetArticulatedTargetPose(five, e), true; }},
        {"ResetTargetLinkTransforms", [&](Error& e) { return robot->ResetTargetLinkTransforms(three, e), true; }},
        {"ResetTargetPose", [&](Error& e) { return robot->ResetTargetPose(five, e), true; }},
        {"SetArticulatedTargetVelocity", [&](Error& e) { return robot->SetArticulatedTargetVelocity(five, e), true; }},
        {"GetPoseControllerParams", [&](Error& e) { return robot->GetPoseControllerParams(outParams, e), untouched(); }},
        {"SetPoseControllerParams", [&](Error& e) { return robot->SetPoseControllerParams(Gains(), e), true; }},
        {"GetArticulatedTargetPose",
         [&](Error& e) { return robot->GetArticulatedTargetPose(Span<float>(outPose.data(), 5), e), untouched(); }},
        {"GetTargetLinkTransforms",
         [&](Error& e) { return robot->GetTargetLinkTransforms(Span<TransformRT>(outLinks.data(), 3), e), untouched(); }},
        {"GetPoseControllerForce", [&](Error& e) { return robot->GetPoseControllerForce(e).empty(); }},
        {"GetPoseControllerConstraints", [&](Error& e) { return robot->GetPoseControllerConstraints(e).empty(); }},
    };
    for (const auto& row : rows) {
        const char* expected = std::string(row.operation) == "GetPoseControllerConstraints"
                                   ? "CControllerConstraints const component not found"
                                   : "No pose controller.";
        Error error;
        EXPECT_TRUE(row.call(error)) << row.operation;
        EXPECT_STREQ(error.GetMessage(), expected) << row.operation;
        Error earlier;
        TARVO_SET_ERROR(earlier, "earlier failure");
        EXPECT_TRUE(row.call(earlier)) << row.operation;
        EXPECT_STREQ(earlier.GetMessage(), "earlier failure") << row.operation;
    }
    EXPECT_FALSE(Reg().all_of<CControllerConstraints>(E(robot))) << "no refusal made a controller";
}

TEST_F(ActorPoseControllerTest, AddingAndRemovingAController) {
    Actor* robot = ThreeJointRobot();
    const int before = _scene->GetNumConstraints();
    Error error;
    robot->AddPoseController(Gains(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(robot->HasPoseController(error));
    const Span<const PoseConstraintRecord> records = robot->GetPoseControllerConstraints(error);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(_scene->GetNumConstraints(), before + int(records.size()));
    const ConstraintHandle first = records[0].handle;
    // The force query takes references to the controller's constraints.
    robot->RegisterQuery(QueryType::ArticulatedControllerForce, error);
    _scene->Step(0.002);
    EXPECT_EQ(robot->GetPoseControllerForce(error).size(), 5u) << error.GetMessage();

    Error again;
    robot->AddPoseController(Gains(), again);
    EXPECT_STREQ(again.GetMessage(), "Controller already exists.");
    EXPECT_EQ(robot->GetPoseControllerConstraints(error).size(), records.size()) << "the second call changed nothing";

    // One of the controller's constraints destroyed by the caller is skipped as a stale handle.
    _scene->DestroyConstraint(first);
    robot->RemovePoseController(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(robot->HasPoseController(error));
    EXPECT_EQ(_scene->GetNumConstraints(), before);
    EXPECT_TRUE(Texts(LogChannel::Warning).empty()) << Texts(LogChannel::Warning).front();
    EXPECT_TRUE(Texts(LogChannel::Error).empty()) << Texts(LogChannel::Error).front();
    for (const auto* c : {static_cast<const void*>(Reg().try_get<CControllerTarget<TimeStep::Current>>(E(robot))),
                          static_cast<const void*>(Reg().try_get<CControllerTargetVelocity>(E(robot))),
                          static_cast<const void*>(Reg().try_get<CPoseSliceController<JointConstraint>>(E(robot)))}) {
        EXPECT_EQ(c, nullptr) << "the controller's components went with it";
    }
    // The registered query lets go of the destroyed constraints: the scene steps on.
    _scene->Step(0.002);
    Error force;
    EXPECT_TRUE(robot->GetPoseControllerForce(force).empty());
    EXPECT_STREQ(force.GetMessage(), "No pose controller.");
    // A controller can be added again and steps like the first.
    robot->AddPoseController(Gains(), error);
    _scene->Step(0.002);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(robot->HasPoseController(error));
}

TEST_F(ActorPoseControllerTest, RefusedTargetsChangeNeitherTargetNorOwners) {
    MakeDifferentiable();
    Actor* robot = ThreeJointRobot();
    Error error;
    robot->AddPoseController(Gains(), error);
    SetStep(3);
    const std::vector<float> p{0.2f, 0.1f, -0.3f, 0.25f, 0.05f};
    robot->ResetTargetPose(Span<const float>(p.data(), p.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> target = TargetPose(robot);
    const CTargetOwners owners = Owners(robot);
    std::vector<TransformRT> links(3);
    robot->GetTargetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    SetStep(4);
    std::vector<float> infinite = p;
    infinite[2] = kInf;
    std::vector<TransformRT> badLinks = links;
    badLinks[1].translation[0] = kInf;
    const std::vector<float> shortPose(4, 0.0f);
    std::vector<float> turns = p;
    turns[1] = 1e6f;
    std::vector<float> huge = p;
    huge[4] = -1e30f;
    std::vector<TransformRT> farLinks = links;
    farLinks[2].translation[1] = 1e6f;
    std::vector<TransformRT> unturned = links;
    unturned[1].rotation = Quaternion{0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<TransformRT> justBeyond = links;
    justBeyond[0].translation[2] = -std::nextafter(kPlacementLimit, 2.0f * kPlacementLimit);
    const std::vector<TransformRT> placed = LinkTransforms(robot);
    using experimental::ControlType;
    // Mixed controls, each with one value beyond its limit: a DOF target, a link position, a
    // link rotation vector; the force that comes with the first is not applied either.
    const auto mixed = [&](std::vector<float> targets, std::vector<ControlType> types, std::vector<int> indices) {
        return [=](Error& e) {
            experimental::SetArticulatedForceAndTargetPose(robot, Span<const float>(targets.data(), targets.size()),
                                                           Span<const ControlType>(types.data(), types.size()),
                                                           Span<const int>(indices.data(), indices.size()), e);
        };
    };
    const struct {
        const char* message;
        std::function<void(Error&)> call;
    } rows[] = {
        {"Target pose values must be finite.",
         [&](Error& e) { robot->SetArticulatedTargetPose(Span<const float>(infinite.data(), 5), e); }},
        {"Target pose values must be finite.",
         [&](Error& e) { robot->ResetTargetPose(Span<const float>(infinite.data(), 5), e); }},
        {"Invalid pose size", [&](Error& e) { robot->SetArticulatedTargetPose(Span<const float>(shortPose.data(), 4), e); }},
        {kTargetPoseBeyondLimit,
         [&](Error& e) { robot->SetArticulatedTargetPose(Span<const float>(turns.data(), 5), e); }},
        {kTargetPoseBeyondLimit, [&](Error& e) { robot->ResetTargetPose(Span<const float>(huge.data(), 5), e); }},
        {kTargetPoseBeyondLimit,
         [&](Error& e) { robot->SetTargetLinkTransforms(Span<const TransformRT>(farLinks.data(), 3), e); }},
        {kTargetPoseBeyondLimit,
         [&](Error& e) { robot->ResetTargetLinkTransforms(Span<const TransformRT>(farLinks.data(), 3), e); }},
        {"Target velocity values must be finite.",
         [&](Error& e) { robot->SetArticulatedTargetVelocity(Span<const float>(infinite.data(), 5), e); }},
        {"Invalid velocity size",
         [&](Error& e) { robot->SetArticulatedTargetVelocity(Span<const float>(shortPose.data(), 4), e); }},
        {"Target link transforms must be finite.",
         [&](Error& e) { robot->SetTargetLinkTransforms(Span<const TransformRT>(badLinks.data(), 3), e); }},
        {"Target link transforms must be finite.",
         [&](Error& e) { robot->ResetTargetLinkTransforms(Span<const TransformRT>(badLinks.data(), 3), e); }},
        {"Invalid number of transforms",
         [&](Error& e) { robot->SetTargetLinkTransforms(Span<const TransformRT>(links.data(), 2), e); }},
        {"The rotation of a transform must not be zero.",
         [&](Error& e) { robot->SetTargetLinkTransforms(Span<const TransformRT>(unturned.data(), 3), e); }},
        {"The rotation of a transform must not be zero.",
         [&](Error& e) { robot->ResetTargetLinkTransforms(Span<const TransformRT>(unturned.data(), 3), e); }},
        {kPlacementBeyondLimit,
         [&](Error& e) { robot->SetArticulatedPoseFromLinks(Span<const TransformRT>(farLinks.data(), 3), e); }},
        {kPlacementBeyondLimit,
         [&](Error& e) { robot->SetArticulatedPoseFromLinks(Span<const TransformRT>(justBeyond.data(), 3), e); }},
        {kTargetPoseBeyondLimit, mixed({2e4f, 1.0f}, {ControlType::DofPosition, ControlType::DofForce}, {0, 1})},
        {kTargetPoseBeyondLimit, mixed({0.0f, -1.0001e4f, 0.0f}, {ControlType::LinkPosition}, {2})},
        {kTargetPoseBeyondLimit, mixed({0.0f, 0.0f, 1e30f}, {ControlType::LinkRotation}, {1})},
    };
    for (const auto& row : rows) {
        Error refused;
        row.call(refused);
        EXPECT_STREQ(refused.GetMessage(), row.message);
        EXPECT_EQ(TargetPose(robot), target) << row.message;
        EXPECT_EQ(LinkTransforms(robot), placed) << row.message;
        EXPECT_EQ(ExternalForces(robot), std::vector<float>(5, 0.0f)) << row.message;
        const CTargetOwners& now = Owners(robot);
        EXPECT_EQ(now.newPoseOwner, owners.newPoseOwner) << row.message;
        EXPECT_EQ(now.oldPoseOwner, owners.oldPoseOwner) << row.message;
        EXPECT_EQ(now.velOwner, owners.velOwner) << row.message;
        EXPECT_EQ(now.newPoseStep, owners.newPoseStep) << row.message;
        EXPECT_EQ(now.velStep, owners.velStep) << row.message;
    }
    EXPECT_FALSE(Reg().get<CControllerTargetVelocity>(E(robot)).value.Rows() == 5 &&
                 std::isinf(Reg().get<CControllerTargetVelocity>(E(robot)).value.Data()[2]))
        << "no infinite target velocity was stored";
}

// A robot built with a joint past the target limit (a file's bound of 1e16 written for "none"):
// the pose controller is refused with an error, where its tracking constraint used to assert on
// the start value, and is added once the joint is back in range.
TEST_F(ActorPoseControllerTest, AControllerOnAJointBuiltPastTheTargetLimitIsRefused) {
    // The revolute joint (entry 0) at 1e16 and just past the limit; a prismatic joint that far
    // out is refused as a placement already.
    const struct {
        int entry;
        float value;
    } rows[] = {{0, 1e16f}, {0, -std::nextafter(kTargetPoseLimit, 2.0f * kTargetPoseLimit)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "entry " << row.entry << " at " << row.value);
        Actor* robot = ThreeJointRobot();
        std::vector<float> pose(5, 0.0f);
        pose[size_t(row.entry)] = row.value;
        Error error;
        robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        Error refused;
        robot->AddPoseController(Gains(), refused);
        EXPECT_STREQ(refused.GetMessage(), kPoseControllerStartBeyondLimit);
        EXPECT_FALSE(robot->HasPoseController(error));
        pose[size_t(row.entry)] = 0.0f;
        robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        robot->AddPoseController(Gains(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_TRUE(robot->HasPoseController(error));
    }
}

TEST_F(ActorPoseControllerTest, OwnerRecordFollowsTheSetters) {
    MakeDifferentiable();
    Actor* robot = ThreeJointRobot();
    Error error;
    robot->AddPoseController(Gains(), error);
    const std::vector<float> p{0.2f, 0.1f, -0.3f, 0.25f, 0.05f};
    const Span<const float> pose(p.data(), p.size());
    const CTargetOwners& owners = Owners(robot);

    SetStep(7);
    robot->ResetTargetPose(pose, error);
    EXPECT_EQ(owners.newPoseOwner, TargetOwner::ResetTargetPose);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::ResetTargetPose);
    EXPECT_EQ(owners.velOwner, TargetOwner::ControllerInit);
    EXPECT_EQ(owners.newPoseStep, 7u);
    EXPECT_EQ(owners.oldPoseStep, 7u);
    EXPECT_EQ(owners.velStep, 7u);

    // A velocity and then a pose in one step: the pose owns the old target too.
    SetStep(8);
    robot->SetArticulatedTargetVelocity(pose, error);
    robot->SetArticulatedTargetPose(pose, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(owners.velOwner, TargetOwner::TargetVelocity);
    EXPECT_EQ(owners.newPoseOwner, TargetOwner::TargetPose);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::TargetPose);
    EXPECT_EQ(owners.oldPoseStep, 8u);

    // A pose alone in a later step moves only the new target's owner and step.
    SetStep(9);
    std::vector<TransformRT> links(3);
    robot->GetTargetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    robot->SetTargetLinkTransforms(Span<const TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(owners.newPoseOwner, TargetOwner::TargetLinkTransforms);
    EXPECT_EQ(owners.newPoseStep, 9u);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::TargetPose);
    EXPECT_EQ(owners.oldPoseStep, 8u);
    EXPECT_EQ(owners.velOwner, TargetOwner::TargetVelocity);
    EXPECT_EQ(owners.velStep, 8u);

    SetStep(10);
    robot->ResetTargetLinkTransforms(Span<const TransformRT>(links.data(), links.size()), error);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::ResetTargetLinkTransforms);
    EXPECT_EQ(owners.velOwner, TargetOwner::ControllerInit);
    EXPECT_EQ(owners.velStep, 10u);
    const auto& velocity = Reg().get<CControllerTargetVelocity>(E(robot)).value;
    for (int32_t j = 0; j < velocity.Rows(); ++j) {
        EXPECT_EQ(velocity.Data()[j], 0.0f) << "a reset zeroes the target velocity";
    }
}

TEST_F(ActorPoseControllerTest, TargetsReadBackAsSet) {
    Actor* robot = ThreeJointRobot();
    Error error;
    robot->AddPoseController(Gains(), error);
    const std::vector<float> p{0.2f, 0.1f, -0.3f, 0.25f, 0.05f};
    robot->ResetTargetPose(Span<const float>(p.data(), p.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> read = TargetPose(robot);
    for (size_t j = 0; j < p.size(); ++j) {
        EXPECT_NEAR(read[j], p[j], 1e-5f) << "dof " << j;
    }
    std::vector<float> wrong(4, 0.0f);
    Error size;
    robot->GetArticulatedTargetPose(Span<float>(wrong.data(), wrong.size()), size);
    EXPECT_STREQ(size.GetMessage(), "Invalid pose size");

    // The link transforms of that target give the same target back.
    std::vector<TransformRT> links(3);
    robot->GetTargetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    const std::vector<float> zero(5, 0.0f);
    robot->SetArticulatedTargetPose(Span<const float>(zero.data(), zero.size()), error);
    robot->SetTargetLinkTransforms(Span<const TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> again = TargetPose(robot);
    for (size_t j = 0; j < p.size(); ++j) {
        EXPECT_NEAR(again[j], p[j], 1e-4f) << "dof " << j;
    }

    // Gains: one entry for all links, read back per link.
    PoseControllerParams gains;
    gains.jointTracking.push_back({250.0f, 3.0f, -1.0f});
    robot->SetPoseControllerParams(gains, error);
    PoseControllerParams out;
    out.linkPosTracking.resize(3);
    out.linkRotTracking.resize(3);
    out.jointTracking.resize(3);
    robot->GetPoseControllerParams(out, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (const PoseTrackingParams& joint : out.jointTracking) {
        EXPECT_EQ(joint.stiffness, 250.0f);
        EXPECT_EQ(joint.damping, 3.0f);
    }
}

// The workload arm (seven revolute joints, 1 kg links) under gravity, tracking joint targets with
// stiffness 1e4 and damping 1e2 at h = 0.002 s.
class ArmTrackingTest : public ActorPoseControllerTest {
protected:
    static constexpr double kStep = 0.002;
    static constexpr int kStepsIn2s = 1000;

    Actor* TrackingArm() {
        Actor* arm = Robot(testing::SevenJointArm(), false);
        Error error;
        PoseControllerParams gains;
        gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
        arm->AddPoseController(gains, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return arm;
    }
    static std::vector<float> Pose(Actor* arm) {
        std::vector<float> pose(7, 0.0f);
        Error error;
        arm->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pose;
    }

    // The generalised gravity force on each joint: the torque of the links' weights beyond the
    // joint about its axis, from the arm's link frames (joint j at the origin of link j, its axis
    // the link's z or y; centre of mass 0.15 m along the link's x).
    static std::vector<double> GravityTorques(Actor* arm) {
        std::vector<TransformRT> links(7);
        Error error;
        arm->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        std::vector<double> torques(7, 0.0);
        for (size_t j = 0; j < 7; ++j) {
            const NdArray<float, 3> axis = links[j].TransformVector(
                j % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f});
            const NdArray<float, 3>& pivot = links[j].translation;
            for (size_t i = j; i < 7; ++i) {
                const NdArray<float, 3> c = links[i].TransformPoint({0.15f, 0.0f, 0.0f});
                const double r[3] = {double(c[0] - pivot[0]), double(c[1] - pivot[1]), double(c[2] - pivot[2])};
                // (r x (0, 0, -9.81 m)) . axis
                const double m[3] = {-9.81 * r[1], 9.81 * r[0], 0.0};
                torques[j] += m[0] * axis[0] + m[1] * axis[1] + m[2] * axis[2];
            }
        }
        return torques;
    }

    // The RMS joint error over 2 s of following 0.3 sin(pi t) on every joint, with or without the
    // target's derivative as the target velocity; the targets are those of the step's end.
    double SinusoidRms(bool withVelocity) {
        NewScene();
        Actor* arm = TrackingArm();
        double sum = 0.0;
        int count = 0;
        for (int i = 1; i <= kStepsIn2s; ++i) {
            const double t = i * kStep;
            const std::vector<float> target(7, float(0.3 * std::sin(M_PI * t)));
            const std::vector<float> velocity(7, float(0.3 * M_PI * std::cos(M_PI * t)));
            Error error;
            if (withVelocity) {
                arm->SetArticulatedTargetVelocity(Span<const float>(velocity.data(), velocity.size()), error);
            }
            arm->SetArticulatedTargetPose(Span<const float>(target.data(), target.size()), error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            _scene->Step(kStep);
            const std::vector<float> pose = Pose(arm);
            for (size_t j = 0; j < 7; ++j) {
                sum += double(pose[j] - target[j]) * double(pose[j] - target[j]);
                ++count;
            }
        }
        return std::sqrt(sum / count);
    }
};

TEST_F(ArmTrackingTest, TheArmHoldsAResetTargetAndItsForceBalancesGravity) {
    Actor* arm = TrackingArm();
    Error error;
    arm->RegisterQuery(QueryType::ArticulatedControllerForce, error);
    const std::vector<float> target(7, 0.5f);
    arm->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < kStepsIn2s; ++i) {
        _scene->Step(kStep);
    }
    const std::vector<float> pose = Pose(arm);
    for (size_t j = 0; j < 7; ++j) {
        EXPECT_NEAR(pose[j], 0.5f, 0.01f) << "joint " << j;
    }

    const Span<const float> force = arm->GetPoseControllerForce(error);
    ASSERT_EQ(force.size(), 7u) << error.GetMessage();
    const std::vector<double> gravity = GravityTorques(arm);
    double largest = 0.0;
    for (const double g : gravity) {
        largest = std::max(largest, std::fabs(g));
    }
    ASSERT_GT(largest, 10.0) << "the arm's weight loads its shoulder";
    for (size_t j = 0; j < 7; ++j) {
        EXPECT_NEAR(double(force[j]), -gravity[j], 0.02 * largest) << "joint " << j;
    }
}

TEST_F(ArmTrackingTest, ASinusoidalTargetIsFollowedAndItsVelocityNarrowsTheLag) {
    const double rms = SinusoidRms(false);
    const double rmsWithVelocity = SinusoidRms(true);
    RecordProperty("rms_rad", std::to_string(rms));
    RecordProperty("rms_with_velocity_rad", std::to_string(rmsWithVelocity));
    std::printf("sinusoid RMS error: %.6f rad, with the target velocity %.6f rad\n", rms, rmsWithVelocity);
    EXPECT_LT(rms, 0.02);
    EXPECT_LT(rmsWithVelocity, rms);
}

} // namespace
} // namespace tarvo
