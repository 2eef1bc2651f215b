/*
 * Puts prefab documents together in memory, nests them in a top document through a
 * PrefabReference, and instances them with AddToScene. The reference's name, scale and rotation
 * then have to show in the live actors and constraints, which are found by scoped names such as
 * n/arm. Constraint values are read from the scene's internal data with Data. Where the stored
 * form differs from the written one, the test makes the same constraint directly on the same
 * actors and compares the two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_constraint.h"
#include "prefab/robot_prefab_fixtures.h"
#include "testing/articulated_arm_params.h"

// Robot records instanced on live actors: lengths by the record's and the level's scale,
// constraints placed by their actors' metric scales and the instance rotation, the created
// constraints by type, and pose controllers on scoped robots.

namespace tarvo {
namespace {

using prefab::AddToScene;
using prefab::AddToSceneResult;
using prefab::PrefabParams;
using prefab::ScenePrefab;
using testing::ExpectNear;
using testing::Record;
using testing::RobotPrefabTest;

// 90 degrees about z.
constexpr Quaternion kQuarterZ{0.0f, 0.0f, 0.70710678f, 0.70710678f};

// ---- robot records instanced on live actors

TEST_F(RobotPrefabTest, ARobotRecordScalesByItsOwnAndTheLevelScaleAndItsConstraintsByTheirActors) {
    // One joint of each kind that scales differently: a sliding length, an angle, and a free joint
    // that has both. The chain's axis is x and its spacing 0.5; joint 1 is turned to z below.
    ArticulatedActorParams params = testing::JointChain(
        {ArticulatedJointType::Prismatic, ArticulatedJointType::Revolute, ArticulatedJointType::Free},
        {1.0f, 0.0f, 0.0f}, 0.5f);
    params.name = "arm";
    params.joints[0].maxLimit = NdArray<float, 3>{0.1f, 0.0f, 0.0f};
    params.joints[1].axis = {0.0f, 0.0f, 1.0f};
    params.joints[1].maxLimit = NdArray<float, 3>{0.0f, 0.0f, 1.0f};
    params.links[2].name = "tip";
    params.links[1].parentJointFromLink.translation = {0.0f, 0.25f, 0.0f};
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = _rod;
        link.colliderType = ColliderType::None;
    }
    // Record turns the creation params into a prefab record, so no export or file is involved.
    prefab::ArticulatedActorPrefab arm = Record(params);
    // The record's own scale of 2 and the reference's scale of 3 multiply, so lengths of the robot
    // grow by 6.
    arm.scale = 2.0f;

    auto inner = std::make_shared<ScenePrefab>();
    inner->actors.articulated.push_back(arm);
    prefab::RigidActorPrefab box;
    box.name = "box";
    // The qualified name picks the member of the RigidActorParams base, which takes the fixture's
    // shape directly.
    box.RigidActorParams::shape = _box;
    // The box's own scale must not reach its pivots: they grow by the level's 3 alone, not by 6.
    box.scale = {2.0f, 2.0f, 2.0f};
    box.translation = {0.0f, 0.0f, -3.0f};
    inner->actors.rigid.push_back(box);
    prefab::RigidSphericalJointConstraintPrefab hold;
    hold.actorA = "box";
    hold.actorB = "arm/tip";
    hold.localPosA = {0.1f, 0.2f, 0.3f};
    hold.localPosB = {0.05f, 0.0f, 0.0f};
    inner->constraints.rigidSphericalJoint.push_back(hold);
    // The record is reused with another pivot on the link, giving two joints of one type whose
    // order can be checked in the result.
    hold.localPosB = {0.0f, 0.05f, 0.0f};
    inner->constraints.rigidSphericalJoint.push_back(hold);
    prefab::ArticulatedSingleDofTargetConstraintPrefab slide;
    slide.actor = "arm";
    // Joint 2 is the free joint and its DOF 0 a translation, so the target 0.25 is a length and
    // becomes 0.25 * 6 = 1.5.
    slide.jointIndex = 2;
    slide.dofIndex = 0;
    slide.targetValue = 0.25f;
    inner->constraints.articulatedSingleDofTarget.push_back(slide);
    // The same target on the revolute joint is an angle and must stay 0.25.
    slide.jointIndex = 1;
    inner->constraints.articulatedSingleDofTarget.push_back(slide);

    ScenePrefab top;
    prefab::PrefabReference reference;
    // The reference's name goes in front of every actor inside it. The constraints in the inner
    // document keep using the unscoped names.
    reference.name = "n";
    reference.scale = 3.0f;
    reference.loadedPrefab = inner;
    top.prefabs.push_back(reference);
    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* robot = Named(result, "n/arm");
    Actor* boxActor = Named(result, "n/box");
    ASSERT_TRUE(robot != nullptr && boxActor != nullptr);

    // Prismatic limits and link translations by 6; revolute limits as written.
    const ArticulatedShapeInfo info = robot->GetArticulatedShapeInfo(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // 0.1 * 6 = 0.6 for the sliding limit, while the revolute limit on the next line is an angle
    // and stays 1.
    EXPECT_FLOAT_EQ(info.jointMaxLimits[0][0], 0.6f);
    EXPECT_FLOAT_EQ(info.jointMaxLimits[1][2], 1.0f);
    // The chain's spacing of 0.5 becomes 3, and the link offset of 0.25 becomes 1.5.
    EXPECT_FLOAT_EQ(info.parentLinkFromJointTransforms[1].translation[0], 3.0f);
    EXPECT_FLOAT_EQ(info.jointFromChildLinkTransforms[1].translation[1], 1.5f);

    // Creation order and the constraint-type filter.
    ASSERT_EQ(result.constraints.size(), 4u);
    const DynamicArray<Constraint*> joints = result.Filter(ConstraintType::RigidSphericalJoint);
    const DynamicArray<Constraint*> targets = result.Filter(ConstraintType::ArticulatedSingleDofTarget);
    ASSERT_EQ(joints.size(), 2u);
    ASSERT_EQ(targets.size(), 2u);
    // The filter returns the same pointers in the order of the full list, where the spherical
    // joints come before the targets.
    EXPECT_EQ(joints[0], result.constraints[0]);
    EXPECT_EQ(joints[1], result.constraints[1]);
    EXPECT_EQ(targets[0], result.constraints[2]);
    EXPECT_EQ(targets[1], result.constraints[3]);
    EXPECT_TRUE(result.Filter(ConstraintType::RigidPrismaticJoint).empty());

    // Read back through the constraint, against the same joint made directly with the pivots as
    // written: A's pivot (on the rigid actor) is 3 times as long, B's (on the link) 6 times.
    const Span<const ActorHandle> links = robot->GetNestedLinkActors(error);
    // Starts from the record's settings; the actors, given there by name, are replaced by live
    // handles.
    RigidSphericalJointConstraintParams unscaled = hold;
    unscaled.actorA = boxActor->GetHandle();
    unscaled.actorB = links[2];
    // The record was last changed to the second joint's pivot, so the first joint's pivot has to
    // be put back before comparing with joints[0].
    unscaled.localPosB = {0.05f, 0.0f, 0.0f};
    Constraint* made = _scene->CreateRigidSphericalJointConstraint(unscaled, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    using Pivots = CConstraintData<ConstraintType::RigidSphericalJoint>;
    const Pivots& viaPrefab = Data<Pivots>(_scene, joints[0]);
    const Pivots& asWritten = Data<Pivots>(_scene, made);
    for (int k = 0; k < 3; ++k) {
        // Differences are compared, so any offset that both stored pivots share drops out: 3p - p
        // = 2p for the box and 6p - p = 5p for the link. With p = 0.05 on the link, the difference
        // is 0.25.
        EXPECT_NEAR(viaPrefab.localPosA[k] - asWritten.localPosA[k], 2.0f * unscaled.localPosA[k], 1e-6) << k;
        EXPECT_NEAR(viaPrefab.localPosB[k] - asWritten.localPosB[k], 5.0f * unscaled.localPosB[k], 1e-6) << k;
    }

    // A single-DOF target on the free joint's first (translational) DOF takes the robot's metric
    // scale 6; on the revolute joint it stays as written.
    using Target = CConstraintTarget<float, TimeStep::Current>;
    EXPECT_FLOAT_EQ(Data<Target>(_scene, targets[0]).value, 1.5f);
    EXPECT_FLOAT_EQ(Data<Target>(_scene, targets[1]).value, 0.25f);
}

TEST_F(RobotPrefabTest, InstanceRotationsTurnAxesAndTargetsOfConstraintsOnLiveActors) {
    auto inner = std::make_shared<ScenePrefab>();
    prefab::RigidActorPrefab box;
    box.RigidActorParams::shape = _box;
    box.name = "a";
    inner->actors.rigid.push_back(box);
    // The same record is changed and added again; the list holds copies, so the first box keeps
    // its name and place.
    box.name = "b";
    box.translation = {2.0f, 0.0f, 0.0f};
    inner->actors.rigid.push_back(box);
    prefab::RigidPrismaticJointConstraintPrefab slide;
    slide.actorA = "a";
    slide.actorB = "b";
    slide.freeAxis = {1.0f, 0.0f, 0.0f};
    inner->constraints.rigidPrismaticJoint.push_back(slide);
    prefab::RigidPivotRotationConstraintPrefab turn;
    // No target is set, so the record keeps its default rotation target and the result shows the
    // instance rotation alone.
    turn.actor = "a";
    inner->constraints.rigidPivotRotation.push_back(turn);
    ScenePrefab top;
    prefab::PrefabReference reference;
    reference.name = "r";
    // The quarter turn applies to everything in the inner document: positions, the joint's free
    // axis and the rotation target.
    reference.rotation = kQuarterZ;
    reference.loadedPrefab = inner;
    top.prefabs.push_back(reference);
    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(result.constraints.size(), 2u);

    // The free axis [1, 0, 0] turned onto [0, 1, 0]: as made directly with that axis, unlike the
    // one made with the axis as written.
    using Joint = CConstraintData<ConstraintType::RigidPrismaticJoint>;
    RigidPrismaticJointConstraintParams direct = slide;
    direct.actorA = Named(result, "r/a")->GetHandle();
    direct.actorB = Named(result, "r/b")->GetHandle();
    direct.freeAxis = {0.0f, 1.0f, 0.0f};
    // Taken by value, unlike viaPrefab below, because another constraint is created right after it
    // and the data must outlast that.
    const Joint turned = Data<Joint>(_scene, _scene->CreateRigidPrismaticJointConstraint(direct, error));
    direct.freeAxis = {1.0f, 0.0f, 0.0f};
    const Joint unturned = Data<Joint>(_scene, _scene->CreateRigidPrismaticJointConstraint(direct, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Joint& viaPrefab = Data<Joint>(_scene, result.constraints[0]);
    ExpectNear(viaPrefab.jointRotation, turned.jointRotation, "free axis");
    // Shows that the check above can fail: the joint made with the unturned axis has to be clearly
    // different, by more than 0.1 summed over the four components.
    EXPECT_GT(std::fabs(viaPrefab.jointRotation.w - unturned.jointRotation.w) +
                  std::fabs(viaPrefab.jointRotation.z - unturned.jointRotation.z) +
                  std::fabs(viaPrefab.jointRotation.x - unturned.jointRotation.x) +
                  std::fabs(viaPrefab.jointRotation.y - unturned.jointRotation.y),
              0.1f);

    // The rotation target [0, 0, 0] becomes [0, 0, pi/2]: a quarter turn about z.
    const Quaternion target =
        Data<CConstraintTarget<Quaternion, TimeStep::Current>>(_scene, result.constraints[1]).value;
    ExpectNear(target, kQuarterZ, "target");
}

TEST_F(RobotPrefabTest, APoseControllerRecordTakesNoneOneOrEveryLinksTrackingAndNamesScopedRobots) {
    // entries is the number of tracking params in the record; a null message means the controller
    // must be created.
    struct Case {
        size_t entries;
        const char* message;
    };
    // The arm has seven links, so 7 gives one entry per link, 1 a single entry for the whole robot
    // and 0 none. With 2 entries there is no such reading, so that record is refused.
    const Case cases[] = {
        {0, nullptr},
        {1, nullptr},
        {7, nullptr},
        {2, "Invalid number of tracking params"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        ArticulatedActorParams params = testing::SevenJointArm();
        params.name = "robot";
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = _rod;
            link.colliderType = ColliderType::None;
        }
        auto inner = std::make_shared<ScenePrefab>();
        inner->actors.articulated.push_back(Record(params));
        prefab::PoseControllerPrefab controller;
        // The controller names its robot without the scope. It still has to find the actor that
        // ends up as left/robot.
        controller.articulatedActor = "robot";
        PoseTrackingParams gains;
        gains.stiffness = 100.0f;
        gains.damping = 1.0f;
        for (size_t i = 0; i < c.entries; ++i) {
            controller.jointTracking.push_back(gains);
        }
        inner->controllers.push_back(controller);
        ScenePrefab top;
        prefab::PrefabReference reference;
        reference.name = "left";
        reference.loadedPrefab = inner;
        top.prefabs.push_back(reference);
        Scene* scene = _context->CreateScene("controllers");
        Error error;
        const AddToSceneResult result = AddToScene(top, scene, PrefabParams{}, error);
        // Holds for the refused case too: the robot is created and stays in the scene, and only
        // its controller is turned down.
        ASSERT_EQ(result.Filter(ActorType::Articulated).size(), 1u);
        Actor* robot = result.Filter(ActorType::Articulated)[0];
        EXPECT_STREQ(robot->GetName(), "left/robot");
        // The controller queries get their own Error, so they cannot change the message being
        // checked.
        Error query;
        if (c.message == nullptr) {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_TRUE(robot->HasPoseController(query));
        } else {
            EXPECT_STREQ(error.GetMessage(), c.message);
            EXPECT_FALSE(robot->HasPoseController(query));
        }
        _context->DestroyScene(scene);
    }
}

} // namespace
} // namespace tarvo
