/*
 * Exercises the pose controller of articulated robots: adding it, setting its targets and gains,
 * stepping the scene and reading back forces, recordings and convergence. The fixture builds
 * robots in a scene under gravity, and its helpers reach the robot's components through the
 * registry of the current scene. A controller is a list of constraints with a parallel list of
 * records, ordered as link positions, link rotations, then joints. It keeps a current and a
 * previous target; a step, or the pre-step called by hand, carries the first over into the second.
 * The last tests load an arm or chain very unevenly and watch how the solver ends its steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_scene_recorder.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

namespace compound = articulated::compound;

// A negative saturation switches the force cap off, so gains made without a third argument are
// uncapped. Zero is refused by the controller.
PoseTrackingParams Gains(float stiffness, float damping, float saturation = -1.0f) {
    return {stiffness, damping, saturation};
}

// Builds one of the three tracking arrays. An empty array means default gains, one entry applies
// to the whole kind, and otherwise there must be one entry per link.
DynamicArray<PoseTrackingParams> Array(std::initializer_list<PoseTrackingParams> entries) {
    DynamicArray<PoseTrackingParams> array;
    for (const PoseTrackingParams& p : entries) {
        array.push_back(p);
    }
    return array;
}

// Robots in a scene under gravity, their links out of contact.
class PoseControlTest : public testing::LogCaptureTest {
protected:
    // The base SetUp runs first. The context is held by the fixture, and the scene is a plain
    // pointer obtained from it, which some tests point at a further scene.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = _context->CreateScene("pose control");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    // Puts the same box on each link and creates the actor in the current scene. The parameters
    // come by value, so the caller's links stay without shapes.
    Actor* Robot(ArticulatedActorParams params) {
        Error error;
        const ShapeHandle box =
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = box;
            // Without colliders the links, whose boxes meet at the joints, make no contacts that
            // would disturb the forces and poses under test.
            link.colliderType = ColliderType::None;
        }
        Actor* robot = _scene->CreateArticulatedActor(params, error);
        // An EXPECT, because the fatal ASSERT macros can only be used in functions that return
        // void.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }

    Actor* Arm() { return Robot(testing::SevenJointArm()); }

    // A chain of the given joints about y, 0.3 m apart, 1 kg links with their centre of mass at
    // the middle.
    Actor* Chain(const std::vector<ArticulatedJointType>& types) {
        ArticulatedActorParams params = testing::JointChain(types, {0.0f, 1.0f, 0.0f}, 0.3f);
        for (ArticulatedLinkParams& link : params.links) {
            link.mass = 1.0f;
            link.centerOfMass = NdArray<float, 3>{0.15f, 0.0f, 0.0f};
            // The 0.0076 about y and z is close to that of a thin rod, m L^2 / 12 = 1 * 0.09 / 12
            // = 0.0075, taken at the centre of mass.
            link.momentOfInertia = NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
        }
        return Robot(params);
    }

    // Looks the registry up from _scene at each call, so the helpers below follow a test that
    // switches to another scene.
    entt::basic_registry<entt::entity>& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }

    entt::entity E(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Reg(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // For controllers that must be accepted. A failed ASSERT here returns from this helper only
    // and does not end the test that called it.
    void AddController(Actor* robot, const PoseControllerParams& params) {
        Error error;
        compound::AddPoseController(Reg(), E(robot), _scene, params, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // Returns a reference into the registry, not a copy. The robot must already have a controller.
    const CControllerConstraints& Controller(Actor* robot) { return Reg().get<CControllerConstraints>(E(robot)); }

    // Copies the target joint values out, so that a test can compare them with the target after a
    // later call. The length is in pose values, four for a spherical joint.
    std::vector<float> TargetPose(Actor* robot) {
        const auto& pose = Reg().get<CControllerTarget<TimeStep::Current>>(E(robot))._jointPose;
        return {pose.Data(), pose.Data() + pose.Rows()};
    }

    std::vector<float> Pose(Actor* robot) {
        const auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(E(robot)).value;
        return {pose.Data(), pose.Data() + pose.Rows()};
    }

    testing::ContextPtr _context;
    // Not owned here. Reg, Robot and AddController work on whatever scene this points to.
    Scene* _scene = nullptr;
};

// With no tracking given, the controller still creates its full set of constraints, but with zero
// gains they exert nothing. The target starts at the pose the robot has when the controller is
// added.
TEST_F(PoseControlTest, EmptyTrackingCreatesEveryConstraintWithDefaultGainsAndTargetsAtThePose) {
    Actor* arm = Arm();
    Error error;
    const std::vector<float> start{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    // Has to come before the controller is added, as the test is about the pose being picked up at
    // that moment.
    arm->SetArticulatedPoseFromJoints(Span<const float>(start.data(), start.size()), error);
    const int before = _scene->GetNumConstraints();
    AddController(arm, {});
    const CControllerConstraints& all = Controller(arm);
    // Three kinds times seven links. None of the arm's joints is of the Hard type, which would get
    // no joint constraint.
    ASSERT_EQ(all.constraints.size(), 21u) << "a position, a rotation and a joint constraint per link";
    EXPECT_EQ(_scene->GetNumConstraints(), before + 21);
    for (size_t k = 0; k < all.constraints.size(); ++k) {
        EXPECT_EQ(all.constraints[k]->GetStiffness(), 0.0f) << k;
        EXPECT_EQ(all.constraints[k]->GetDamping(), 0.0f) << k;
        EXPECT_EQ(all.constraints[k]->GetSaturation(), -1.0f) << k;
        // The position in the list gives kind and link. For k = 9 it is a rotation constraint on
        // link 9 % 7 = 2, whose parent is link 1.
        const PoseConstraintKind kind = k < 7    ? PoseConstraintKind::LinkPosition
                                        : k < 14 ? PoseConstraintKind::LinkRotation
                                                 : PoseConstraintKind::Joint;
        EXPECT_EQ(all.records[k].kind, kind) << k;
        EXPECT_EQ(all.records[k].index, int32_t(k % 7)) << k;
        // The arm is a plain chain, so the parent is the link before, and the first link gets -1.
        EXPECT_EQ(all.records[k].parentIndex, int32_t(k % 7) - 1) << k;
        EXPECT_EQ(all.records[k].handle.value, all.constraints[k]->GetHandle().value) << k;
    }
    const std::vector<float> target = TargetPose(arm);
    ASSERT_EQ(target.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_NEAR(target[i], start[i], 1e-6f);
    }
    const auto& velocity = Reg().get<CControllerTargetVelocity>(E(arm));
    EXPECT_TRUE(velocity.use) << "the present joint velocities become the target velocity";
    EXPECT_EQ(velocity.value.Rows(), 7);
}

// Adding is all or nothing: a refused call leaves neither a controller component nor a single new
// constraint in the scene.
TEST_F(PoseControlTest, AddingAControllerRefusesBadTrackingAndChangesNothing) {
    Actor* chain =
        Chain({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute, ArticulatedJointType::Revolute});
    const float nan = std::nanf("");
    const float inf = INFINITY;
    struct Case {
        const char* name;
        PoseControllerParams params;
        const char* message;
    };
    std::vector<Case> cases;
    // Two entries fit neither form accepted for three links, one shared entry or one per link.
    cases.push_back({"two records on three links",
                     {{}, {}, Array({Gains(1, 1), Gains(1, 1)})},
                     "Invalid number of tracking params"});
    cases.push_back({"zero saturation",
                     {Array({Gains(1, 1, 0.0f)}), {}, {}},
                     "Tracking saturation must not be zero. Use any negative value to disable saturation or a "
                     "positive value to enable it."});
    // Negative zero equals zero in a comparison, so it does not pass as the negative value that
    // disables saturation.
    cases.push_back({"negative zero saturation",
                     {{}, Array({Gains(1, 1, -0.0f)}), {}},
                     "Tracking saturation must not be zero. Use any negative value to disable saturation or a "
                     "positive value to enable it."});
    cases.push_back({"NaN saturation", {{}, {}, Array({Gains(1, 1, nan)})}, "Tracking saturation must be finite."});
    cases.push_back(
        {"negative stiffness", {Array({Gains(-1, 1)}), {}, {}}, "Tracking stiffness must be non-negative and finite."});
    cases.push_back(
        {"infinite damping", {{}, Array({Gains(1, inf)}), {}}, "Tracking damping must be non-negative and finite."});
    // The joint array is checked first, and the first failure is kept.
    cases.push_back({"joint array first",
                     {Array({Gains(-1, 1)}), {}, Array({Gains(1, 1), Gains(1, 1)})},
                     "Invalid number of tracking params"});
    const int before = _scene->GetNumConstraints();
    for (const Case& c : cases) {
        Error error;
        compound::AddPoseController(Reg(), E(chain), _scene, c.params, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.name;
        // Checked after each row on the same chain, so a leftover from one refused call would also
        // turn up in the rows that follow.
        EXPECT_FALSE(Reg().all_of<CControllerConstraints>(E(chain))) << c.name;
        EXPECT_EQ(_scene->GetNumConstraints(), before) << c.name;
    }
    // -0 stiffness and damping pass.
    AddController(chain, {Array({Gains(-0.0f, -0.0f)}), {}, {}});
    Error again;
    compound::AddPoseController(Reg(), E(chain), _scene, {Array({Gains(5, 5)}), {}, {}}, again);
    EXPECT_STREQ(again.GetMessage(), "Controller already exists.");
    EXPECT_EQ(Controller(chain).constraints.size(), 9u);
    // The refused call asked for a stiffness of 5. Zero shows that it did not write its gains into
    // the controller already there.
    EXPECT_EQ(Controller(chain).constraints[0]->GetStiffness(), 0.0f) << "the first controller stays";
}

// A hard joint has nothing to drive, so no joint constraint is made for it and gains given to it
// have no effect. The warning names those entries, so that a caller does not take them as active.
TEST_F(PoseControlTest, HardJointsGetNoJointConstraintAndTheirGainsOneWarning) {
    Actor* chain = Chain({ArticulatedJointType::Revolute, ArticulatedJointType::Hard, ArticulatedJointType::Spherical,
                          ArticulatedJointType::Hard});
    // One entry per joint, where entries 1 and 3 belong to the hard joints and differ from the
    // default. Both must end up in a single warning.
    AddController(chain, {{}, {}, Array({Gains(1, 2), Gains(3, 4), Gains(5, 6), Gains(7, 8)})});
    const CControllerConstraints& all = Controller(chain);
    std::vector<int32_t> joints;
    for (size_t k = 0; k < all.records.size(); ++k) {
        if (all.records[k].kind == PoseConstraintKind::Joint) {
            joints.push_back(all.records[k].index);
            // Index 0 is the revolute joint with one degree of freedom. The other joint
            // constraint, index 2, is the spherical one and gets the three-dimensional rotation
            // target.
            EXPECT_EQ(all.constraints[k]->GetType(), all.records[k].index == 0
                                                         ? ConstraintType::ArticulatedSingleDofTarget
                                                         : ConstraintType::Articulated3dRotationTarget);
        }
    }
    EXPECT_EQ(joints, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(Texts(LogChannel::Warning),
              (std::vector<std::string>{"jointTracking sets non-default gains for 2 joint(s) that have no "
                                        "controller (entries 1, 3); these values are ignored. Fixed joints take "
                                        "{0, 0, -1}."}));

    // One record for all joints: no warning.
    Actor* other = Chain({ArticulatedJointType::Revolute, ArticulatedJointType::Hard});
    AddController(other, {{}, {}, Array({Gains(1, 2)})});
    // Still the one warning from the first chain. A shared entry is meant for the joints that can
    // use it, so a hard joint among them is not worth a message.
    EXPECT_EQ(Texts(LogChannel::Warning).size(), 1u);
}

// A penalty constraint pulls with stiffness times error, so under gravity the arm comes to rest
// slightly off its target. The test measures that offset against the force the controller reports.
TEST_F(PoseControlTest, TheArmSettlesOnAStepInJointTargetsWithinThePenaltysStaticError) {
    Actor* arm = Arm();
    const float k = 1e4f;
    AddController(arm, {{}, {}, Array({Gains(k, 1e2f)})});
    Error error;
    // Has to be registered before the steps, since the forces are gathered while stepping.
    arm->RegisterQuery(QueryType::ArticulatedControllerForce, error);
    const std::vector<float> target(7, 0.3f);
    compound::ResetTargetPose(Reg(), E(arm), Span<const float>(target.data(), target.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Two seconds of simulated time, for the swing after the step in the target to die down.
    for (int i = 0; i < 200; ++i) {
        _scene->Step(0.01);
    }
    const Span<const float> force = compound::GetPoseControllerForce(Reg(), E(arm), _scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(force.size(), 7u);
    const std::vector<float> pose = Pose(arm);
    float largest = 0.0f;
    for (size_t j = 0; j < 7; ++j) {
        // At rest the penalty holds gravity: its deflection is the force over the stiffness.
        const float staticError = std::fabs(force[j]) / k;
        largest = std::max(largest, staticError);
        // A joint held with a force of 30 at a stiffness of 1e4 rests 0.003 rad off. The bound
        // allows ten percent more than that offset, plus 2e-4 rad.
        EXPECT_NEAR(pose[j], target[j], 1.1f * staticError + 2e-4f) << "joint " << j;
    }
    // With 1e-3 rad at this stiffness, some joint carries more than 10. Without such a load the
    // comparison above would pass for an arm that is not pulled at all.
    EXPECT_GT(largest, 1e-3f) << "gravity loads the arm";
}

// Rebuilds the controller's joint-space force from the single constraints: joint forces are added
// to their own dofs, and link forces are taken through the transposed Jacobian. The result must
// match what the controller reports.
TEST_F(PoseControlTest, TheForceReadBackIsTheConstraintForcesThroughTheJacobian) {
    Actor* arm = Arm();
    Error error;
    const std::vector<float> start(7, 0.4f);
    arm->SetArticulatedPoseFromJoints(Span<const float>(start.data(), start.size()), error);
    // Gains on all three kinds, so that positions, rotations and joints each contribute to the
    // sum.
    AddController(arm, {Array({Gains(50, 1)}), Array({Gains(20, 1)}), Array({Gains(300, 3)})});
    arm->RegisterQuery(QueryType::ArticulatedControllerForce, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    compound::GetPoseControllerForce(Reg(), E(arm), _scene, error);
    // The query is registered, but no step has filled it yet, which gives a different message from
    // a query that was not registered.
    EXPECT_STREQ(error.GetMessage(), "If you registered for the query, then the results should be available after "
                                     "the next simulation step.")
        << "no forces before a step";

    const std::vector<float> target(7, 0.0f);
    // The first Error now holds the failure provoked above and would block further calls, so the
    // rest uses a new one.
    Error set;
    compound::SetTargetPose(Reg(), E(arm), Span<const float>(target.data(), target.size()), set);
    _scene->Step(0.01);
    const Span<const float> force = compound::GetPoseControllerForce(Reg(), E(arm), _scene, set);
    ASSERT_TRUE(set.IsOK()) << set.GetMessage();
    ASSERT_EQ(force.size(), 7u);

    std::vector<double> expected(7, 0.0);
    const auto& J = Reg().get<CArticulatedJacobian>(E(arm)).value;
    const CControllerConstraints& all = Controller(arm);
    for (size_t k = 0; k < all.constraints.size(); ++k) {
        Error read;
        const Span<const float> f = all.constraints[k]->GetConstraintForce(read);
        ASSERT_TRUE(read.IsOK()) << read.GetMessage();
        const PoseConstraintRecord& record = all.records[k];
        if (record.kind == PoseConstraintKind::Joint) {
            // A joint constraint's force is already per degree of freedom, and this list says
            // which of the robot's dofs each entry acts on.
            const Span<const int32_t> dofs = all.constraints[k]->GetActorDofs(0);
            ASSERT_EQ(dofs.size(), f.size());
            for (size_t a = 0; a < f.size(); ++a) {
                expected[size_t(dofs[a])] += f[a];
            }
            continue;
        }
        // The Jacobian has six rows per link, three for position and then three for rotation. The
        // rotation of link 2 starts at row 6 * 2 + 3 = 15.
        const int32_t firstRow = 6 * record.index + (record.kind == PoseConstraintKind::LinkRotation ? 3 : 0);
        for (size_t a = 0; a < f.size(); ++a) {
            for (int32_t c = 0; c < 7; ++c) {
                // One term of the transposed product: dof c gathers the entry at this row and
                // column c times the force component. The data is stored by rows, hence row times
                // column count plus c.
                expected[size_t(c)] += double(J.Data()[(firstRow + int32_t(a)) * J.Cols() + c]) * f[a];
            }
        }
    }
    double scale = 0.0;
    for (size_t j = 0; j < 7; ++j) {
        scale = std::max(scale, std::fabs(expected[j]));
    }
    EXPECT_GT(scale, 1.0) << "the controller pulls";
    for (size_t j = 0; j < 7; ++j) {
        // The tolerance is relative to the largest expected entry, so a dof with a force near zero
        // is not held to an error smaller than the float sums can give.
        EXPECT_NEAR(force[j], expected[j], 1e-4 * scale) << "dof " << j;
    }
}

// Stepping alone does not make the forces available. Without the registered query the call returns
// an empty span and sets an error.
TEST_F(PoseControlTest, TheForceNeedsTheQuery) {
    Actor* arm = Arm();
    AddController(arm, {});
    _scene->Step(0.01);
    Error error;
    EXPECT_TRUE(compound::GetPoseControllerForce(Reg(), E(arm), _scene, error).empty());
    EXPECT_STREQ(error.GetMessage(), "You must register QueryType::ArticulatedControllerForce and step the scene at "
                                     "least once before this data will be available.");
}

TEST_F(PoseControlTest, AfterAStepTheOldTargetIsTheNewOne) {
    Actor* arm = Arm();
    AddController(arm, {{}, {}, Array({Gains(100, 10)})});
    const std::vector<float> target{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f};
    Error error;
    compound::SetTargetPose(Reg(), E(arm), Span<const float>(target.data(), target.size()), error);
    // A reference into the registry, so the same variable shows the old target before the step and
    // the updated one after it.
    const ControllerTarget& old = Reg().get<CControllerTarget<TimeStep::Previous>>(E(arm));
    // Setting a target changes the current one only. This makes sure that it is the step that
    // brings the two together.
    EXPECT_NE(std::vector<float>(old._jointPose.Data(), old._jointPose.Data() + 7), target);
    _scene->Step(0.01);
    const ControllerTarget& next = Reg().get<CControllerTarget<TimeStep::Current>>(E(arm));
    EXPECT_EQ(std::vector<float>(old._jointPose.Data(), old._jointPose.Data() + 7), target);
    ASSERT_EQ(old._linkTransformsCom.size(), next._linkTransformsCom.size());
    for (size_t i = 0; i < next._linkTransformsCom.size(); ++i) {
        // Exact equality, as the link transforms are expected to be carried over and not computed
        // afresh from the pose.
        EXPECT_EQ(old._linkTransformsCom[i], next._linkTransformsCom[i]) << "link " << i;
    }
}

// A target velocity is turned into a previous target, one time step behind the current one along
// that velocity. It is used up in doing so.
TEST_F(PoseControlTest, ATargetVelocityMovesTheOldTargetBackOneStep) {
    Actor* arm = Arm();
    AddController(arm, {{}, {}, Array({Gains(100, 10)})});
    const entt::entity e = E(arm);
    // No step is taken here, so the time step that the pre-step reads has to be put in by hand.
    Reg().ctx().get<CSceneTime>()._deltaSeconds = 0.01;
    Error error;
    const std::vector<float> target(7, 0.2f);
    compound::SetTargetPose(Reg(), e, Span<const float>(target.data(), target.size()), error);
    const std::vector<float> velocity{1.0f, -1.0f, 2.0f, 0.0f, 0.5f, 0.0f, -3.0f};
    compound::SetTargetJointVelocities(Reg(), e, Span<const float>(velocity.data(), velocity.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Called directly in place of a full step, which would also move the arm.
    compound::SetOldControllerTargets(Reg(), e);
    const ControllerTarget& old = Reg().get<CControllerTarget<TimeStep::Previous>>(e);
    for (size_t j = 0; j < 7; ++j) {
        // With a step of 0.01 the first joint goes from 0.2 back to 0.19, and the last one, with
        // velocity -3, to 0.23.
        EXPECT_NEAR(old._jointPose.Data()[j], target[j] - 0.01f * velocity[j], 1e-6f) << j;
    }
    // The old link targets are those of the old pose.
    std::vector<TransformRT> links(7);
    // The previous target holds joint values and link transforms, and both must describe the same
    // pose. The transforms are recomputed from the joint values to check this.
    compound::GetLinkTransformsComFromPose(Reg(), e, Span<const float>(old._jointPose.Data(), 7),
                                           Span<TransformRT>(links.data(), links.size()));
    for (size_t i = 0; i < 7; ++i) {
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(old._linkTransformsCom[i].translation[a], links[i].translation[a], 1e-5f) << i;
        }
    }
    // The flag is what keeps the velocity from being applied again. If it stayed set, the second
    // pre-step below would not be a no-op.
    EXPECT_FALSE(Reg().get<CControllerTargetVelocity>(e).use);
    // Consumed: a second pre-step changes nothing.
    const std::vector<float> before(old._jointPose.Data(), old._jointPose.Data() + 7);
    compound::SetOldControllerTargets(Reg(), e);
    EXPECT_EQ(std::vector<float>(old._jointPose.Data(), old._jointPose.Data() + 7), before);
    // A zero velocity makes the old target the new one.
    compound::ResetTargetPose(Reg(), e, Span<const float>(target.data(), target.size()), error);
    compound::SetOldControllerTargets(Reg(), e);
    for (size_t j = 0; j < 7; ++j) {
        EXPECT_NEAR(old._jointPose.Data()[j], target[j], 1e-6f) << j;
    }
}

// Turns a joint target into link transforms and back, then checks that arrays of the wrong length
// are refused without touching the stored target or velocity.
TEST_F(PoseControlTest, TargetSizesAndLinkTransformRoundTrip) {
    Actor* arm = Arm();
    AddController(arm, {});
    const entt::entity e = E(arm);
    const std::vector<float> target{0.3f, 0.1f, -0.2f, 0.4f, 0.0f, 0.2f, -0.1f};
    Error error;
    compound::SetTargetPose(Reg(), e, Span<const float>(target.data(), target.size()), error);
    std::vector<TransformRT> links(7);
    compound::GetTargetLinkTransforms(Reg(), e, Span<TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // From link frames back to the same targets.
    const std::vector<TransformRT> before(Reg().get<CControllerTarget<TimeStep::Current>>(e)._linkTransformsCom.begin(),
                                          Reg().get<CControllerTarget<TimeStep::Current>>(e)._linkTransformsCom.end());
    // Takes frames of the links themselves, while the component keeps centre-of-mass frames.
    // Converting in one direction only would shift the transforms compared below.
    compound::SetTargetLinkTransforms(Reg(), e, Span<const TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> pose = TargetPose(arm);
    for (size_t j = 0; j < 7; ++j) {
        EXPECT_NEAR(pose[j], target[j], 1e-5f) << j;
    }
    const auto& after = Reg().get<CControllerTarget<TimeStep::Current>>(e)._linkTransformsCom;
    for (size_t i = 0; i < 7; ++i) {
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(after[i].translation[a], before[i].translation[a], 1e-5f) << i;
        }
    }

    const std::vector<float> moving(7, 0.5f);
    compound::SetTargetJointVelocities(Reg(), e, Span<const float>(moving.data(), moving.size()), error);
    Error wrongPose;
    // Six values for seven joints. Each refused call gets an Error of its own, as a shared one
    // would keep the first message and hide the others.
    compound::ResetTargetPose(Reg(), e, Span<const float>(target.data(), 6), wrongPose);
    EXPECT_STREQ(wrongPose.GetMessage(), "Invalid pose size");
    EXPECT_EQ(TargetPose(arm), pose);
    const auto& velocity = Reg().get<CControllerTargetVelocity>(e).value;
    // A successful reset would have replaced this velocity, so the size must be checked before
    // anything is written.
    EXPECT_EQ(std::vector<float>(velocity.Data(), velocity.Data() + velocity.Rows()), moving)
        << "a refused reset leaves the target velocity";
    Error wrongLinks;
    compound::SetTargetLinkTransforms(Reg(), e, Span<const TransformRT>(links.data(), 3), wrongLinks);
    EXPECT_STREQ(wrongLinks.GetMessage(), "Invalid number of transforms");
    Error wrongVelocity;
    compound::SetTargetJointVelocities(Reg(), e, Span<const float>(target.data(), 2), wrongVelocity);
    EXPECT_STREQ(wrongVelocity.GetMessage(), "Invalid velocity size");
}

// Builds link targets from a joint pose, with chosen links overridden by given transforms. With no
// link chosen the result must be the plain placement of the links at that pose.
TEST_F(PoseControlTest, CombiningPoseAndLinkTargets) {
    Actor* arm = Arm();
    const entt::entity e = E(arm);
    const std::vector<float> pose{0.2f, 0.3f, -0.1f, 0.5f, 0.2f, -0.4f, 0.1f};
    const std::vector<bool> none(7, false);
    // A plain array, since std::vector<bool> packs its bits and has no bool array that a Span
    // could refer to.
    bool noMask[7] = {};
    std::vector<TransformRT> combined(7);
    compound::CombinePoseAndLinkTargets(Reg(), e, Span<const float>(pose.data(), pose.size()),
                                        Span<const bool>(noMask, 7), Span<const bool>(noMask, 7),
                                        Span<TransformRT>(combined.data(), combined.size()));
    Error error;
    // Puts the robot itself in the pose, so that its own link transforms serve as the reference
    // for the combined ones.
    arm->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    std::vector<TransformRT> links(7);
    arm->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 7; ++i) {
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(combined[i].translation[a], links[i].translation[a], 1e-5f) << i;
        }
        // A quaternion and its negative describe the same rotation, so the w components are
        // compared without their sign.
        EXPECT_NEAR(std::fabs(combined[i].rotation.w), std::fabs(links[i].rotation.w), 1e-5f) << i;
    }

    // Link 3 moved by a position override: the links below keep their placement relative to it.
    bool position[7] = {false, false, false, true, false, false, false};
    // The array goes in with the wanted placement of the chosen link and comes out with the result
    // for the whole arm, so it starts as a copy of the reference.
    std::vector<TransformRT> moved = links;
    moved[3].translation = {links[3].translation[0] + 0.1f, links[3].translation[1] - 0.2f, links[3].translation[2]};
    compound::CombinePoseAndLinkTargets(Reg(), e, Span<const float>(pose.data(), pose.size()),
                                        Span<const bool>(position, 7), Span<const bool>(noMask, 7),
                                        Span<TransformRT>(moved.data(), moved.size()));
    for (size_t a = 0; a < 3; ++a) {
        // An override acts downwards only: the link above the chosen one keeps the place that the
        // joint pose gives it.
        EXPECT_NEAR(moved[2].translation[a], links[2].translation[a], 1e-5f) << "the parent stays";
    }
    EXPECT_NEAR(moved[3].translation[0], links[3].translation[0] + 0.1f, 1e-5f);
    EXPECT_NEAR(moved[3].translation[1], links[3].translation[1] - 0.2f, 1e-5f);
    for (size_t i = 4; i < 7; ++i) {
        // The transform of a later link as seen from link 3. It has to be the same before and
        // after, so the rest of the arm moves along rigidly with the override.
        const TransformRT relativeBefore = links[3].Inverse() * links[i];
        const TransformRT relativeAfter = moved[3].Inverse() * moved[i];
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(relativeAfter.translation[a], relativeBefore.translation[a], 1e-5f) << i;
        }
    }
}

TEST_F(PoseControlTest, GainsAreReadAndWrittenPerKind) {
    Actor* chain = Chain({ArticulatedJointType::Revolute, ArticulatedJointType::Hard, ArticulatedJointType::Revolute});
    const entt::entity e = E(chain);
    AddController(chain, {});
    Error error;
    // One shared entry for positions, none for rotations, and one per joint, including one for the
    // hard joint in the middle that has no constraint to take it.
    compound::SetPoseControllerParams(
        Reg(), e, {Array({Gains(1, 2, 3)}), {}, Array({Gains(4, 5), Gains(6, 7), Gains(8, 9)})}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    PoseControllerParams out;
    out.linkPosTracking.Resize(3);
    out.linkRotTracking.Resize(3);
    // Filled with 99 so that an entry left unwritten would stand out. The caller must size the
    // three arrays to the number of links beforehand.
    out.jointTracking.Resize(3, Gains(99, 99));
    compound::GetPoseControllerParams(Reg(), e, out, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.linkPosTracking[i].stiffness, 1.0f);
        EXPECT_EQ(out.linkPosTracking[i].saturation, 3.0f);
        EXPECT_EQ(out.linkRotTracking[i].stiffness, 0.0f) << "empty: the default entry";
        EXPECT_EQ(out.linkRotTracking[i].saturation, -1.0f);
    }
    EXPECT_EQ(out.jointTracking[0].stiffness, 4.0f);
    // Neither the 6 passed in nor the 99 from the caller: a joint without a constraint reads back
    // as the default entry.
    EXPECT_EQ(out.jointTracking[1].stiffness, 0.0f) << "the hard joint has no constraint";
    EXPECT_EQ(out.jointTracking[1].saturation, -1.0f);
    EXPECT_EQ(out.jointTracking[2].damping, 9.0f);

    // Every size is wrong but the first message is kept, and nothing is written (a read would
    // reset the joint entries).
    PoseControllerParams wrong;
    wrong.linkRotTracking.Resize(2, Gains(42, 42));
    wrong.jointTracking.Resize(4, Gains(42, 42));
    Error sizes;
    compound::GetPoseControllerParams(Reg(), e, wrong, sizes);
    EXPECT_STREQ(sizes.GetMessage(), "outParams.linkPosTracking size must equal numLinks");
    // The position array was left empty, which is what the message complains about. The call
    // reports the size and does not resize the array.
    EXPECT_TRUE(wrong.linkPosTracking.empty());
    for (const PoseTrackingParams& p : wrong.jointTracking) {
        EXPECT_EQ(p.stiffness, 42.0f);
    }
    for (const PoseTrackingParams& p : wrong.linkRotTracking) {
        EXPECT_EQ(p.damping, 42.0f);
    }
    Error setSizes;
    compound::SetPoseControllerParams(Reg(), e, {{}, Array({Gains(1, 1), Gains(1, 1)}), {}}, setSizes);
    EXPECT_STREQ(setSizes.GetMessage(), "linkRotTracking size must be empty, 1, or numLinks");
    // A gain the constraint refuses stops the writing; the ones before keep theirs.
    Error refused;
    // The arrays are valid in size, so writing begins. The positions take 7 before the first
    // rotation constraint refuses -1, and they are not rolled back. This differs from adding a
    // controller, where a refusal changes nothing.
    compound::SetPoseControllerParams(Reg(), e, {Array({Gains(7, 7)}), Array({Gains(-1, 0)}), {}}, refused);
    EXPECT_FALSE(refused.IsOK());
    EXPECT_EQ(Controller(chain).constraints[0]->GetStiffness(), 7.0f);
    // Constraint 3 is the first rotation constraint, after the three positions, and it still has
    // its old gain.
    EXPECT_EQ(Controller(chain).constraints[3]->GetStiffness(), 0.0f);

    // Three empty arrays: every constraint back to the default entry.
    compound::SetPoseControllerParams(Reg(), e, {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const CControllerConstraints& all = Controller(chain);
    ASSERT_EQ(all.constraints.size(), 8u) << "three position, three rotation and two joint constraints";
    for (size_t k = 0; k < all.constraints.size(); ++k) {
        EXPECT_EQ(all.constraints[k]->GetStiffness(), 0.0f) << k;
        EXPECT_EQ(all.constraints[k]->GetDamping(), 0.0f) << k;
        EXPECT_EQ(all.constraints[k]->GetSaturation(), -1.0f) << k;
    }
}

// Sets up a robot with a controller in a differentiable scene, then drives the rules that record
// which call last determined the new target, the old target and the velocity. Removing the
// controller's part at the end takes this record away again.
TEST_F(PoseControlTest, DifferentiableSetUpWithAController) {
    Actor* arm = Arm();
    const entt::entity e = E(arm);
    AddController(arm, {});
    // The tag marks the scene as differentiable and is placed before the actor is initialised.
    Reg().ctx().emplace<TagDifferentiableScene>();
    Error error;
    compound::InitDifferentiableActor(Reg(), e, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Reg().get<CActorDerivedStateInfo>(e).value, 7 + 42);
    EXPECT_EQ(Reg().get<CActorDiffInputInfo>(e).value, 7);
    ASSERT_TRUE(Reg().all_of<CTargetOwners>(e));
    EXPECT_EQ(Reg().get<CTargetOwners>(e).newPoseOwner, TargetOwner::ControllerInit);
    for (const entt::entity link : Reg().get<CGroupMembers>(e).actors) {
        EXPECT_EQ(Reg().get<CActorDiffInputInfo>(link).value, 6);
        EXPECT_EQ(Reg().get<CDiffInputOffset>(link).value, 0);
    }
    for (const PoseConstraintRecord& record : Controller(arm).records) {
        Error lookup;
        EXPECT_TRUE(Reg().all_of<TagConstraintWithDifferentiableInput>(GetEntity(Reg(), record.handle, lookup)));
    }

    // The owner rules at the scene's step.
    Reg().ctx().get<CSceneStepCounter>().value = 5;
    compound::ApplyVelocityOwnerRule(Reg(), e, TargetOwner::TargetVelocity);
    // The velocity rule ran in this same step 5, so the old target is credited to this call too,
    // as it is derived from the new target and the velocity.
    compound::ApplyTargetOwnerRule(Reg(), e, TargetOwner::TargetPose);
    const CTargetOwners& owners = Reg().get<CTargetOwners>(e);
    EXPECT_EQ(owners.newPoseOwner, TargetOwner::TargetPose);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::TargetPose) << "a velocity came in the same step";
    EXPECT_EQ(owners.velOwner, TargetOwner::TargetVelocity);
    // In step 6 no velocity has been given. The new target gets a new owner, while the old target
    // stays with the owner it had.
    Reg().ctx().get<CSceneStepCounter>().value = 6;
    compound::ApplyTargetOwnerRule(Reg(), e, TargetOwner::TargetLinkTransforms);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::TargetPose);
    EXPECT_EQ(owners.newPoseStep, 6u);
    // A reset determines both targets at once. It also hands the velocity back to the controller's
    // initial value and stamps it with the present step.
    compound::ApplyResetOwnerRule(Reg(), e, TargetOwner::PoseFromJoints);
    EXPECT_EQ(owners.oldPoseOwner, TargetOwner::PoseFromJoints);
    EXPECT_EQ(owners.velOwner, TargetOwner::ControllerInit);
    EXPECT_EQ(owners.velStep, 6u);

    compound::RemoveDifferentiablePoseController(Reg(), e);
    EXPECT_FALSE(Reg().all_of<CTargetOwners>(e));
    // After the removal the robot keeps its input component with a count of 0, while on the link
    // checked below the component is gone altogether.
    EXPECT_EQ(Reg().get<CActorDiffInputInfo>(e).value, 0);
    EXPECT_FALSE(Reg().all_of<CActorDiffInputInfo>(Reg().get<CGroupMembers>(e).actors[0]));
}

// Initialisation must refuse a skinned robot before it changes anything, on the robot as well as
// on its links.
TEST_F(PoseControlTest, ASkinnedRobotIsNotMadeDifferentiable) {
    Actor* arm = Arm();
    const entt::entity e = E(arm);
    AddController(arm, {});
    Reg().ctx().emplace<TagDifferentiableScene>();
    // Added straight to the registry: having the component is enough to count as skinned.
    Reg().emplace<CArticulatedSkinningData>(e, DSkinningTransform(SkinningWeightsByBone({}, {}, 1, 7)));
    const auto* derived = Reg().try_get<CActorDerivedStateInfo>(e);
    // The component may be missing, and -1 then stands for "not there", so that the comparison
    // after the call also notices one being added.
    const int32_t derivedBefore = derived != nullptr ? derived->value : -1;
    Error error;
    compound::InitDifferentiableActor(Reg(), e, error);
    EXPECT_STREQ(error.GetMessage(), "Differentiable articulated actors do not support skinning.");
    // Fetched again, since the call could have added components and moved the storage that the
    // earlier pointer refers to.
    derived = Reg().try_get<CActorDerivedStateInfo>(e);
    EXPECT_EQ(derived != nullptr ? derived->value : -1, derivedBefore);
    EXPECT_FALSE(Reg().all_of<CTargetOwners>(e));
    EXPECT_FALSE(Reg().all_of<CActorDiffInputInfo>(Reg().get<CGroupMembers>(e).actors[0]));
}

// The values of a recorded float array, and the names recorded.
std::vector<float> Floats(const CRecordingData& data, const std::string& name) {
    const auto found = data.entries.find(name);
    if (found == data.entries.end()) {
        ADD_FAILURE() << name << " not recorded";
        return {};
    }
    // The entry holds raw bytes, so the count is their number divided by four. They are copied
    // into the vector, as the byte buffer need not be aligned for floats.
    std::vector<float> values(found->second.data.size() / sizeof(float));
    std::memcpy(values.data(), found->second.data.data(), values.size() * sizeof(float));
    return values;
}

// Returns an empty list for a name that was not recorded, without a failure of its own. A
// comparison with the expected sizes then fails.
std::vector<uint64_t> Dims(const CRecordingData& data, const std::string& name) {
    const auto found = data.entries.find(name);
    return found != data.entries.end() ? found->second.dims : std::vector<uint64_t>{};
}

// The names come in the order in which the entries are stored, which the tests expect to be
// alphabetical.
std::vector<std::string> Names(const CRecordingData& data) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : data.entries) {
        names.push_back(name);
    }
    return names;
}

// Checks the layout of recorded data: names, array sizes, the order of values, and which frame the
// link targets are in.
TEST_F(PoseControlTest, RecordingsHoldTheStateAndTheTargetsInLinkFrames) {
    Actor* chain =
        Chain({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute, ArticulatedJointType::Spherical});
    const entt::entity e = E(chain);
    auto& velocities = Reg().get<CArticulatedJointVels<TimeStep::Current>>(e);
    ASSERT_EQ(velocities.value.size(), 3u);
    // Cleared first, so that in the recorded arrays only the values set below are non-zero.
    for (CRigidVel<TimeStep::Current>& v : velocities.value) {
        v.value = RigidBodyVel{};
    }
    // The symmetric matrix is kept as its diagonal (1, 2, 3) and its off-diagonal entries xy, xz,
    // yz (4, 5, 6). It is recorded in full as 1 4 5, 4 2 6, 5 6 3.
    velocities.value[1].value.vsym[0] = {1.0f, 2.0f, 3.0f, 0.0f};
    velocities.value[1].value.vsym[1] = {4.0f, 5.0f, 6.0f, 0.0f};
    velocities.value[2].value.vcom = {7.0f, 8.0f, 9.0f, 0.0f};
    velocities.value[2].value.omega = {-1.0f, -2.0f, -3.0f, 0.0f};
    const auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(e);

    // Without a controller: four arrays.
    CRecordingData state;
    // The null pointer stands for the previous target, which a robot without a controller does not
    // have. The array for it is then left out.
    compound::RecordState(pose, velocities, nullptr, state);
    EXPECT_EQ(Names(state), (std::vector<std::string>{"omega", "pose", "vcom", "vsym"}));
    EXPECT_EQ(Dims(state, "pose"), std::vector<uint64_t>{6}) << "two angles and a quaternion";
    EXPECT_EQ(Dims(state, "vcom"), (std::vector<uint64_t>{3, 3}));
    EXPECT_EQ(Dims(state, "vsym"), (std::vector<uint64_t>{3, 9}));
    const std::vector<float> vsym = Floats(state, "vsym");
    ASSERT_EQ(vsym.size(), 27u);
    EXPECT_EQ(std::vector<float>(vsym.begin(), vsym.begin() + 9), std::vector<float>(9, 0.0f));
    EXPECT_EQ(std::vector<float>(vsym.begin() + 9, vsym.begin() + 18), (std::vector<float>{1, 4, 5, 4, 2, 6, 5, 6, 3}))
        << "the symmetric matrix by rows";
    const std::vector<float> vcom = Floats(state, "vcom");
    const std::vector<float> omega = Floats(state, "omega");
    ASSERT_EQ(vcom.size(), 9u);
    ASSERT_EQ(omega.size(), 9u);
    // Each joint takes three values, so those of the third joint start at offset 6.
    EXPECT_EQ(std::vector<float>(vcom.begin() + 6, vcom.end()), (std::vector<float>{7, 8, 9}));
    EXPECT_EQ(std::vector<float>(omega.begin() + 6, omega.end()), (std::vector<float>{-1, -2, -3}));

    // With a controller: the old target pose too, and the targets and gains.
    AddController(chain,
                  {Array({Gains(1, 2)}), Array({Gains(3, 4, 5)}), Array({Gains(6, 7), Gains(8, 9), Gains(10, 11)})});
    // Two angles, then a quaternion with x, y, z, w: a turn of 0.5 rad about z. It is of unit
    // length, so the recorded target can be compared exactly further down.
    const std::vector<float> target{0.3f, -0.2f, 0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f)};
    Error error;
    compound::SetTargetPose(Reg(), e, Span<const float>(target.data(), target.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    CRecordingData withController;
    // The component exists now, so try_get returns a pointer to it and the recording gains the old
    // target pose as a fifth array.
    compound::RecordState(pose, velocities, Reg().try_get<CControllerTarget<TimeStep::Previous>>(e), withController);
    EXPECT_EQ(Names(withController), (std::vector<std::string>{"oldTargetPose", "omega", "pose", "vcom", "vsym"}));
    EXPECT_EQ(Dims(withController, "oldTargetPose"), std::vector<uint64_t>{6});

    CRecordingData targets;
    compound::RecordTargetState(Reg(), e, targets);
    EXPECT_EQ(Names(targets),
              (std::vector<std::string>{"poseTrackingDamping", "poseTrackingSaturation", "poseTrackingStiffness",
                                        "targetLinkRotations", "targetLinkTranslations", "targetPose"}));
    EXPECT_EQ(Floats(targets, "targetPose"), target);
    EXPECT_EQ(Dims(targets, "targetLinkRotations"), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(Dims(targets, "targetLinkTranslations"), (std::vector<uint64_t>{3, 3}));
    // Link frames, not the centre-of-mass frames the controller keeps.
    std::vector<TransformRT> links(3);
    compound::GetTargetLinkTransforms(Reg(), e, Span<TransformRT>(links.data(), links.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> rotations = Floats(targets, "targetLinkRotations");
    const std::vector<float> translations = Floats(targets, "targetLinkTranslations");
    ASSERT_EQ(rotations.size(), 12u);
    ASSERT_EQ(translations.size(), 9u);
    const auto& com = Reg().get<CControllerTarget<TimeStep::Current>>(e)._linkTransformsCom;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(rotations[4 * i], links[i].rotation.x, 1e-6f) << i;
        EXPECT_NEAR(rotations[4 * i + 1], links[i].rotation.y, 1e-6f) << i;
        EXPECT_NEAR(rotations[4 * i + 2], links[i].rotation.z, 1e-6f) << i;
        EXPECT_NEAR(rotations[4 * i + 3], links[i].rotation.w, 1e-6f) << i;
        // Adds up the absolute differences along the axes. That sum is at least the straight
        // distance of 0.15 m, so 0.1 is passed in whatever direction the link points.
        float offset = 0.0f;
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(translations[3 * i + a], links[i].translation[a], 1e-6f) << i;
            offset += std::fabs(com[i].translation[a] - links[i].translation[a]);
        }
        EXPECT_GT(offset, 0.1f) << "link " << i << ": its centre of mass lies 0.15 m from its origin";
    }
    // One value per tracking constraint, in the controller's order: positions, rotations, joints.
    EXPECT_EQ(Floats(targets, "poseTrackingStiffness"), (std::vector<float>{1, 1, 1, 3, 3, 3, 6, 8, 10}));
    EXPECT_EQ(Floats(targets, "poseTrackingDamping"), (std::vector<float>{2, 2, 2, 4, 4, 4, 7, 9, 11}));
    EXPECT_EQ(Floats(targets, "poseTrackingSaturation"), (std::vector<float>{-1, -1, -1, 5, 5, 5, -1, -1, -1}));
}

// Moving the robot by hand must take the controller's target along, or the controller would pull
// it straight back to where it was.
TEST_F(PoseControlTest, TeleportsResetTheTargetAndJointVelocitiesBecomeTargetVelocities) {
    Actor* arm = Arm();
    const entt::entity e = E(arm);
    AddController(arm, {});
    Error error;
    const std::vector<float> pose(7, 0.25f);
    // The controller is already there and its target was taken at the old pose, so the values
    // below can only come from this call.
    arm->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    const std::vector<float> target = TargetPose(arm);
    for (size_t j = 0; j < 7; ++j) {
        EXPECT_NEAR(target[j], 0.25f, 1e-6f);
    }
    const auto& velocity = Reg().get<CControllerTargetVelocity>(e);
    // The reference is kept and read again after the next call. At this point the teleport has set
    // a target velocity of zero.
    EXPECT_TRUE(velocity.use);
    EXPECT_EQ(velocity.value.Data()[3], 0.0f);
    const std::vector<float> v(7, 0.75f);
    arm->SetArticulatedJointVelocities(Span<const float>(v.data(), v.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The joint velocity given to the robot arrives as the controller's target velocity, replacing
    // the zero.
    EXPECT_EQ(velocity.value.Data()[3], 0.75f);
}

// A tool link of a gram on the seven-joint arm, on a joint of its own, under the arm's pose
// controller: its joint's load is its own weight's, a hundred thousand times below the arm's, so
// its residual stalls at what rounding its coordinate gives through the controller's stiffness
// long before it is within that load. The arm still converges as it does with the tool welded on
// (which moves nothing of the tool's own), and its joints end where they do then.
TEST_F(PoseControlTest, ALightToolLinkConvergesLikeItsArm) {
    // The number of converged steps and the final distance of each arm joint from its target, for
    // one way of fastening the tool.
    struct Run {
        int converged = 0;
        std::vector<float> errors;
    };
    // Runs the same simulation in a scene of its own. Only the type of the tool's joint differs
    // between the two calls, so a difference in the results comes from the tool being free to
    // turn.
    const auto run = [this](ArticulatedJointType toolJoint) {
        ArticulatedActorParams params = testing::SevenJointArm();
        ArticulatedJointParams joint;
        joint.type = toolJoint;
        joint.axis = {0.0f, 1.0f, 0.0f};
        joint.parentLinkFromJoint.translation = {0.3f, 0.0f, 0.0f};
        params.joints.push_back(joint);
        ArticulatedLinkParams tool;
        // Hangs the tool on the arm's last link, with its joint 0.3 m along x from that link's
        // frame.
        tool.parentLink = 6;
        tool.mass = 1e-3f;
        tool.centerOfMass = NdArray<float, 3>{0.02f, 0.0f, 0.0f};
        tool.momentOfInertia = NdArray<float, 6>{1e-7f, 0.0f, 0.0f, 1e-7f, 0.0f, 1e-7f};
        params.links.push_back(tool);
        _scene = _context->CreateScene("tool link");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        Actor* arm = Robot(params);
        AddController(arm, {{}, {}, Array({Gains(1000.0f, 10.0f)})});
        Error error;
        // Sized by the robot's pose, which has seven values with the tool welded on and eight with
        // its own joint.
        const std::vector<float> target(Pose(arm).size(), 0.2f);
        compound::ResetTargetPose(Reg(), E(arm), Span<const float>(target.data(), target.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        Run out;
        for (int i = 0; i < 200; ++i) {
            _scene->Step(0.01);
            const int32_t status = _scene->GetSolverStats().worstConvergenceStatus;
            EXPECT_NE(status, int32_t(ConvergenceStatus::Diverged)) << "step " << i;
            out.converged += status == int32_t(ConvergenceStatus::Converged) ? 1 : 0;
        }
        const std::vector<float> pose = Pose(arm);
        // Stops at the arm's seven joints. The tool's own coordinate exists in one of the two runs
        // only and cannot be compared.
        for (size_t j = 0; j < 7; ++j) {
            out.errors.push_back(pose[j] - 0.2f);
        }
        return out;
    };
    const Run welded = run(ArticulatedJointType::Hard);
    const Run jointed = run(ArticulatedJointType::Revolute);
    EXPECT_EQ(welded.converged, 200);
    // Allows ten of the 200 steps to stop short of convergence, but a diverged step already fails
    // inside the run.
    EXPECT_GE(jointed.converged, 190);
    for (size_t j = 0; j < 7; ++j) {
        // One percent of the welded arm's own error, plus 1e-6 for a joint that ends very near its
        // target.
        EXPECT_NEAR(jointed.errors[j], welded.errors[j], 0.01f * std::fabs(welded.errors[j]) + 1e-6f) << "joint " << j;
    }
    // Still short of its targets, two seconds into a lightly damped swing: a comparison that says
    // something.
    EXPECT_GT(std::fabs(welded.errors[1]), 1e-2f);
}

// The seven-joint arm with a 1e4 kg tip link under joint tracking, alone in its island, swinging
// down under the tip's weight: the heavy link's weight and inertia forces bend the arm's light
// directions (those that leave the tip where it is) harder than the light links' inertia does, a
// fast swing's stage started from its stage-start pose has the tip's momentum as its force, and a
// full Newton step along the light directions moves the tip off its path. With those forces'
// curvature in the joint-space block, the stages carried on at the joints' velocities and a
// rejected full step's tip held where the step's linear model put it, nearly every step converges
// at the default cap, each where the same step solved again from the same image with 200
// iterations and tight tolerances ends; the few stopped at the turns of the swing stay near it.
// So do the arm and the eight-link chain of 0.1 m links whose tips SetDensity makes heavy on the
// way: there the light directions of a step right after the change can hold 1e-5 of its first
// direction's energy, the tip's, while 0.02 rad from their solution, and a step converges only
// once its directions have shrunk as well.
TEST_F(PoseControlTest, AnArmWithAHeavyTipConvergesAsWithManyIterations) {
    // The tip heavy from the start (1e4 kg), or made 1e6 times its other links by SetDensity after
    // 20 steps: the robot's mass span is settled again every step.
    struct Case {
        bool shortChain;
        float tipMass;
        float densityFactorAtStep20;
        float farthestStopped;
        float swing;
    };
    for (const Case& c : {Case{false, 1e4f, 1.0f, 0.025f, 1.5f}, Case{false, 1.0f, 1e6f, 0.06f, 0.9f},
                          Case{true, 1.0f, 1e6f, 0.06f, 0.3f}}) {
        SCOPED_TRACE(c.shortChain ? "chain of 0.1 m links" : "seven-joint arm");
        SCOPED_TRACE(c.densityFactorAtStep20);
        Error error;
        // The robot in a new scene of the fixture's context, with its tip.
        const auto build = [&](Actor*& tipOut) {
            _scene = _context->CreateScene("heavy tip");
            _scene->SetGravity({0.0f, 0.0f, -9.81f});
            ArticulatedActorParams params =
                c.shortChain ? testing::AlternatingRevoluteChain(8, 0.1f, 0.001f) : testing::SevenJointArm();
            params.links.back().mass = c.tipMass;
            Actor* robot = Robot(params);
            AddController(robot, {{}, {}, Array({Gains(1000.0f, 10.0f)})});
            const std::vector<float> target(Pose(robot).size(), 0.2f);
            compound::ResetTargetPose(Reg(), E(robot), Span<const float>(target.data(), target.size()), error);
            // The chain's last link is its tip, so the last nested actor is the one to make heavy.
            tipOut = _scene->GetActor(robot->GetNestedLinkActors(error).back());
            return robot;
        };
        Actor* tip = nullptr;
        Actor* arm = build(tip);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const SolverParams defaults = _scene->GetSolverParams();
        // The reference solver: up to 200 iterations, and relative tolerances of 0 so that a solve
        // is not accepted merely for having improved on its start.
        SolverParams tight = defaults;
        tight.nonLinearSolver.maxIter = 200;
        tight.nonLinearSolver.absTol = 1e-5f;
        tight.nonLinearSolver.relTol = 0.0f;
        tight.nonLinearSolver.relStepTol = 0.0f;
        int converged = 0;
        float farthestConverged = 0.0f;
        float farthest = 0.0f;
        float swing = 0.0f;
        DynamicArray<uint8_t> image;
        for (int i = 0; i < 200; ++i) {
            // Twenty steps with the light tip come first. Then 1 kg times 1e6 gives the 1e6 kg
            // checked below.
            if (i == 20 && c.densityFactorAtStep20 != 1.0f) {
                tip->SetDensity(tip->GetDensity(error) * c.densityFactorAtStep20, error);
                ASSERT_NEAR(tip->GetMass(error), 1e6f, 1.0f);
            }
            // Each step is solved twice from one state: capture, step with the tight settings,
            // keep that pose, restore, then step with the defaults. The second result carries the
            // run on, so the reference does not steer it.
            image.clear();
            _scene->CaptureStateToBytes(image, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            _scene->SetSolverParams(tight, error);
            _scene->Step(0.01);
            // A reference that has not converged would make the comparison meaningless, so the
            // test stops here.
            ASSERT_EQ(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Converged)) << i;
            const std::vector<float> reference = Pose(arm);
            _scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
            // The defaults are put back after the restore and before the step that counts. The
            // tight settings must not leak into it.
            _scene->SetSolverParams(defaults, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            _scene->Step(0.01);
            const bool stepConverged =
                _scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Converged);
            converged += stepConverged ? 1 : 0;
            const std::vector<float> pose = Pose(arm);
            for (size_t j = 0; j < pose.size(); ++j) {
                const float off = std::fabs(pose[j] - reference[j]);
                farthest = std::max(farthest, off);
                // Kept apart from the overall maximum, because converged steps must lie within
                // 1e-3 rad of the reference while stopped ones are allowed more.
                farthestConverged = stepConverged ? std::max(farthestConverged, off) : farthestConverged;
            }
            swing = std::max(swing, std::fabs(pose[1]));
        }
        EXPECT_GE(converged, 190);
        EXPECT_LE(farthestConverged, 1e-3f);
        EXPECT_LE(farthest, c.farthestStopped);
        // The weight swings the arm far from its start (past 1.5 rad at its shoulder, 0.9 rad when
        // made heavy on the way, 0.3 rad the chain's): a run that says something.
        EXPECT_GT(swing, c.swing);
        // Stepped straight on, without the tight solves and restores between, on 3 and 15
        // workers: the same run, bit for bit.
        const std::vector<float> end = Pose(arm);
        for (const int workers : {3, 15}) {
            testing::ContextPtr other(CreateContext(workers));
            // build creates its scene in _context, so the new context is swapped in for the run.
            // Swapping back afterwards returns the fixture's own context, and the one with workers
            // is released at the end of the loop body.
            std::swap(_context, other);
            Actor* again = build(tip);
            for (int i = 0; i < 200; ++i) {
                // The density has to change at the same step as in the main run, or the two could
                // not agree.
                if (i == 20 && c.densityFactorAtStep20 != 1.0f) {
                    tip->SetDensity(tip->GetDensity(error) * c.densityFactorAtStep20, error);
                }
                _scene->Step(0.01);
            }
            const std::vector<float> pose = Pose(again);
            std::swap(_context, other);
            // Compares the bytes, so even a difference in the last bit of one joint counts.
            EXPECT_EQ(std::memcmp(pose.data(), end.data(), end.size() * sizeof(float)), 0) << workers << " workers";
        }
    }
}

// The seven-joint arm with a 1e5 kg middle link under stiff joint tracking, alone in its island,
// one Newton iteration a step: driven to 1 rad on every joint its stages stop with the arm's
// joints thousands of their loads out of balance, where the explosion check, which compares the
// residual with its start, sees nothing. Such a stage ends Diverged and keeps its start, as a
// robot's beside other bodies does; driven to 0.2 rad the arm takes its steps.
TEST_F(PoseControlTest, ALoneArmStoppedFarOutOfBalanceEndsDivergedAndKeepsItsStart) {
    ArticulatedActorParams params = testing::SevenJointArm();
    // The message checked at the end must carry this name.
    params.name = "heavy arm";
    params.links[4].mass = 1e5f;
    Actor* arm = Robot(params);
    AddController(arm, {{}, {}, Array({Gains(1e4f, 10.0f)})});
    Error error;
    SolverParams once = _scene->GetSolverParams();
    // One iteration is too few to balance the heavy link when the target is far away, which brings
    // the stage to its end while still out of balance.
    once.nonLinearSolver.maxIter = 1;
    _scene->SetSolverParams(once, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    struct Case {
        float target;
        bool diverges;
    };
    // Both targets use the same arm. The first one is expected to leave it exactly where it
    // started, so the second run begins from the same pose.
    for (const Case& c : {Case{1.0f, true}, Case{0.2f, false}}) {
        const std::vector<float> target(Pose(arm).size(), c.target);
        compound::ResetTargetPose(Reg(), E(arm), Span<const float>(target.data(), target.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        int diverged = 0;
        int moved = 0;
        for (int i = 0; i < 50; ++i) {
            const std::vector<float> before = Pose(arm);
            _scene->Step(0.01);
            const std::vector<float> after = Pose(arm);
            if (_scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged)) {
                ++diverged;
                // A diverged step must give back the pose it started from, value for value, not
                // just something near it.
                EXPECT_EQ(after, before) << "target " << c.target << " step " << i;
            } else {
                moved += after != before ? 1 : 0;
            }
        }
        // Together the two checks make the outcomes exclusive. With the target at 1 rad no step
        // moves the arm, and at 0.2 rad no step diverges.
        EXPECT_EQ(diverged > 0, c.diverges) << "target " << c.target;
        EXPECT_EQ(moved > 0, !c.diverges) << "target " << c.target;
    }
    // The island standing still says so by the robot's own name, not its controller's compound's.
    EXPECT_EQ(CountMessagesWith("The island of 'heavy arm' (1 actor) has kept its start for 10 steps in a row and "
                                "stands still: An actor far out of balance."),
              1);
}

// A chain of 40 links hanging from a welded base with a 1e5 kg tip on its last joint, under the
// pose controller, swinging back from 0.02 rad on every joint: a heavy link dominates it, but its
// island solves its block directly (a robot of 33 to 50 dofs whose controller couples its links),
// so its assemblies leave no factor of their own for a rejected full step to hold the heavy link
// with. Its steps go on without that correction.
TEST_F(PoseControlTest, AHeavyTippedRobotSolvedByItsIslandStepsWithoutItsOwnFactor) {
    // One welded joint and 39 revolute ones give 39 degrees of freedom, inside the range of 33 to
    // 50 in which the island solves the block itself.
    std::vector<ArticulatedJointType> types(40, ArticulatedJointType::Revolute);
    types[0] = ArticulatedJointType::Hard;
    ArticulatedActorParams params = testing::JointChain(types, {0.0f, 1.0f, 0.0f}, 0.05f);
    for (ArticulatedLinkParams& link : params.links) {
        link.mass = 1.0f;
        link.centerOfMass = NdArray<float, 3>{0.025f, 0.0f, 0.0f};
        link.momentOfInertia = NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0002f, 0.0f, 0.0002f};
    }
    // Makes the tip a hundred thousand times as heavy as each of the other links.
    params.links.back().mass = 1e5f;
    // The chain's x axis turned down.
    params.worldFromRoot.rotation = {0.0f, 0.70710678f, 0.0f, 0.70710678f};
    Actor* chain = Robot(params);
    Error error;
    // One value per revolute joint. The welded base joint has no coordinate, so there are 39 and
    // not 40.
    const std::vector<float> start(39, 0.02f);
    chain->SetArticulatedPoseFromJoints(Span<const float>(start.data(), start.size()), error);
    DynamicArray<PoseTrackingParams> joints;
    for (size_t i = 0; i < types.size(); ++i) {
        // The tracking array does need an entry for the base. It gets the default gains, as others
        // would have no constraint to act on and only cause a warning.
        joints.push_back(i == 0 ? Gains(0.0f, 0.0f) : Gains(20000.0f, 600.0f));
    }
    AddController(chain, {{}, {}, joints});
    const std::vector<float> target(39, 0.0f);
    compound::ResetTargetPose(Reg(), E(chain), Span<const float>(target.data(), target.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    float moved = 0.0f;
    float largest = 0.0f;
    for (int i = 0; i < 200; ++i) {
        _scene->Step(0.01);
        ASSERT_NE(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Diverged)) << i;
        const std::vector<float> pose = Pose(chain);
        for (size_t j = 0; j < pose.size(); ++j) {
            ASSERT_TRUE(std::isfinite(pose[j])) << i;
            // The largest distance of a joint from its start over the whole run, so a chain that
            // swings out and returns still counts as having moved.
            moved = std::max(moved, std::fabs(pose[j] - start[j]));
            largest = std::max(largest, std::fabs(pose[j]));
        }
    }
    // Neither kept where it started nor thrown.
    EXPECT_GT(moved, 0.01f);
    // The start is 0.02 rad and the target 0, so half a radian on one joint would mean that a step
    // had flung the chain.
    EXPECT_LT(largest, 0.5f);
}

} // namespace
} // namespace tarvo

