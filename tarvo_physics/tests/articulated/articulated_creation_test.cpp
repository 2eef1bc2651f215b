/*
 * Exercises how a scene creates, steps and destroys articulated actors, and what a refused
 * creation leaves behind. The fixture builds a new context and scene for each test; parameters are
 * put together from small joint, link and chain builders and then edited in place. Results are
 * mostly read from the scene's entity registry: an actor's handle leads to the compound entity,
 * whose components hold the link entities, link handles, joint limits and cycle joints. Tests of
 * refusals compare scene counts taken before and after the call. Robots made by earlier cases of a
 * table often stay in the scene, so those tests compare with a count taken just before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "testing/skin_meshes.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "system/tarvo_constraint.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "shape/tarvo_shape.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

// Marks the open side of a joint limit in the limit table, both as an input value and as the bound
// expected on the constraint.
constexpr float kInf = std::numeric_limits<float>::infinity();
using Registry = entt::basic_registry<entt::entity>;

// The default axis is z, so a test that names no axis gets joints that turn or slide along z. The
// offset from the parent link keeps its default, which is why tests that need a lever arm or a gap
// set parentLinkFromJoint themselves.
ArticulatedJointParams Joint(ArticulatedJointType type, NdArray<float, 3> axis = {0.0f, 0.0f, 1.0f}) {
    ArticulatedJointParams joint;
    joint.type = type;
    joint.axis = axis;
    return joint;
}

// Writes a raw value into the handle without asking the context for a shape, so the lookup during
// creation has nothing to find.
ShapeHandle UnknownShape(uint64_t value) {
    ShapeHandle handle;
    handle.value = value;
    return handle;
}

// A parent of -1 marks the root link. Leaving out the shape gives a link without collider, and
// such a link ends up with zero mass.
ArticulatedLinkParams Link(int32_t parent, ShapeHandle shape = {}) {
    ArticulatedLinkParams link;
    link.parentLink = parent;
    link.shape = shape;
    return link;
}

// The callback receives just the parent index, so the links start without shapes. Tests that need
// shapes, masses, limits or offsets write them into params.links and params.joints afterwards, at
// the same index for a link and the joint that carries it.
ArticulatedActorParams Chain(const std::vector<ArticulatedJointParams>& joints) {
    return testing::ChainOf(joints, [](int32_t parent) { return Link(parent); });
}

// Gives the tests a scene of their own and the steps from an actor to its entities. Most helpers
// check errors with EXPECT, which lets the test run on after a failure, so callers must still test
// a returned pointer before using it.
class ArticulatedCreationTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        // This override hides the base version, which has to be called by hand for the log capture
        // to be set up.
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        // The cast to the implementation class opens up the registry, the contact layer count and
        // the inner creation call used below. The pointer is borrowed: the fixture holds the
        // context, and nothing here deletes the scene.
        _scene = static_cast<SceneImpl*>(_context->CreateScene("robots"));
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    entt::entity EntityOf(ActorHandle handle) {
        Error error;
        const entt::entity e = GetEntity(Reg(), handle, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }
    entt::entity EntityOf(Actor* actor) { return EntityOf(actor->GetHandle()); }

    // The box runs from its lowest corner at (x, 0, 0) over 0.2 m along each axis, so it does not
    // sit centred on the link. Box(1.0f) covers x 1.0 to 1.2. Whole-number steps in x therefore
    // leave 0.8 m between boxes even where all the joints share one origin, which keeps overlap
    // between links out of tests about something else.
    ShapeHandle Box(float x) {
        Error error;
        const ShapeHandle shape = testing::BoxSurfaceShape(_context.get(), {x, 0.0f, 0.0f}, {0.2f, 0.2f, 0.2f}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    // For creations that must succeed. A failure is recorded with its message and null comes back,
    // so each caller follows up with ASSERT_NE. Tests of refusals call the scene directly instead.
    Actor* Create(const ArticulatedActorParams& params) {
        Error error;
        Actor* actor = _scene->CreateArticulatedActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // Returns a copy of the member list, so the caller can go on using it while the registry
    // changes.
    std::vector<entt::entity> Links(Actor* actor) { return Reg().get<CGroupMembers>(EntityOf(actor)).actors; }
    ActorHandle LinkHandle(Actor* actor, size_t i) { return Reg().get<CBoneHandles>(EntityOf(actor)).value[i]; }

    // Returns all the warnings logged since the capture began, not just those of the latest call.
    // A test with several cases has to note the size beforehand and look at what was added.
    std::vector<std::string> Warnings() { return testing::TextsOn(Messages(), LogChannel::Warning); }

    // What a failed creation must leave as it was.
    struct SceneCounts {
        int32_t actors;
        uint32_t constraints;
        size_t entities;
        uint32_t layers;
        bool operator==(const SceneCounts&) const = default;
    };
    // The entity count covers leftovers that the actor and constraint counts would miss, and the
    // layer count shows whether a refused robot has left its layer name in the scene's table.
    SceneCounts Counts() {
        return {_scene->GetNumActors(), _scene->GetNumConstraints(), Reg().alive(), _scene->GetNumContactLayers()};
    }

    testing::ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

// ---- layout

TEST_F(ArticulatedCreationTest, JointKindsGiveTheirCountsAndBlocks) {
    struct Case {
        const char* name;
        std::vector<ArticulatedJointParams> joints;
        CArticulatedProps props;
        bool hasBlock;
    };
    // The five numbers are links, link DOFs, link pose size, joint DOFs and joint pose size. For
    // the spherical joint on a prismatic one that is 2 links, 2 * 6 = 12 and 2 * 7 = 14, then 1 +
    // 3 = 4 DOFs and 1 + 4 = 5 pose values, because a free rotation has three velocities but is
    // stored as a quaternion. Hard joints add nothing to the last two.
    const Case cases[] = {
        {"one free joint", {Joint(ArticulatedJointType::Free)}, {1, 6, 7, 6, 7}, true},
        {"all hard", {Joint(ArticulatedJointType::Hard), Joint(ArticulatedJointType::Hard)}, {2, 12, 14, 0, 0}, false},
        {"revolute chain",
         {Joint(ArticulatedJointType::Revolute), Joint(ArticulatedJointType::Revolute),
          Joint(ArticulatedJointType::Revolute, {0.0f, 1.0f, 0.0f})},
         {3, 18, 21, 3, 3},
         true},
        {"spherical on prismatic",
         {Joint(ArticulatedJointType::Prismatic), Joint(ArticulatedJointType::Spherical)},
         {2, 12, 14, 4, 5},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t before = _scene->GetNumActors();
        Actor* actor = Create(Chain(c.joints));
        ASSERT_NE(actor, nullptr);
        // The compound counts as an actor next to its links, so a chain of three adds four. The
        // comparison is relative because the robots of earlier cases are still in the scene.
        EXPECT_EQ(_scene->GetNumActors(), before + int32_t(c.joints.size()) + 1);
        EXPECT_EQ(actor->GetType(), ActorType::Articulated);
        const entt::entity e = EntityOf(actor);
        const CArticulatedProps& props = Reg().get<CArticulatedProps>(e);
        EXPECT_EQ(props.numLinks, c.props.numLinks);
        EXPECT_EQ(props.numLinkDofs, c.props.numLinkDofs);
        EXPECT_EQ(props.linkPoseSize, c.props.linkPoseSize);
        EXPECT_EQ(props.numDofs, c.props.numDofs);
        EXPECT_EQ(props.reducedPoseDim, c.props.reducedPoseDim);
        EXPECT_EQ(Reg().get<CActorDofInfo>(e).dofsSize, c.props.numDofs);
        EXPECT_EQ(Reg().get<CActorDofInfo>(e).poseSize, c.props.reducedPoseDim);
        const auto& jacobian = Reg().get<CArticulatedJacobian>(e).value;
        EXPECT_EQ(jacobian.Rows(), 6 * c.props.numLinks);
        EXPECT_EQ(jacobian.Cols(), c.props.numDofs);
        // A robot with no DOFs has nothing to solve for and gets no block. This has to be an
        // ASSERT, since fetching a component that is absent is not allowed in the branch below.
        ASSERT_EQ(Reg().all_of<CActorSnle>(e), c.hasBlock);
        if (c.hasBlock) {
            const CActorSnle& snle = Reg().get<CActorSnle>(e);
            // The block holds the system in two sizes: six rows per link in the full one and one
            // row per joint DOF in the reduced one. The revolute chain has 18 full rows and 3
            // reduced rows.
            EXPECT_TRUE(snle.UseReduced());
            EXPECT_EQ(snle.reducedResidual.Rows(), c.props.numDofs);
            EXPECT_EQ(GetNumRows(snle.reducedDResidual), c.props.numDofs);
            EXPECT_EQ(snle.fullResidual.Rows(), 6 * c.props.numLinks);
            EXPECT_EQ(GetNumRows(snle.fullDResidual), 6 * c.props.numLinks);
            EXPECT_TRUE(Reg().all_of<CActorConvergenceWeights>(e));
        }
        // The links are the compound's members in link order, laid out 6 and 7 apiece, and each
        // names its actor and is solved through it.
        const std::vector<entt::entity> links = Links(actor);
        ASSERT_EQ(links.size(), c.joints.size());
        for (size_t i = 0; i < links.size(); ++i) {
            EXPECT_EQ(Reg().get<CArticulatedEntity>(links[i]).entity, e);
            EXPECT_EQ(Reg().get<CGroupMemberInfo>(links[i]).group, e);
            EXPECT_EQ(Reg().get<CDofOffset>(links[i]).dofsOffset, int32_t(6 * i));
            EXPECT_EQ(Reg().get<CDofOffset>(links[i]).poseOffset, int32_t(7 * i));
            EXPECT_FALSE(Reg().get<CActorSnle>(links[i]).useInSolver);
            EXPECT_FALSE(Reg().all_of<CIntegrationRigidStates>(links[i]));
            // Checks that the two lists agree: handle i in the bone list must resolve to entity i
            // in the member list. Other tests rely on using the same index for both.
            EXPECT_EQ(EntityOf(LinkHandle(actor, i)), links[i]);
            EXPECT_TRUE(Reg().get<CIslandMemberInfo>(links[i]).isNested);
        }
    }
}

TEST_F(ArticulatedCreationTest, AFreeJointStartsAtTheIdentityPoseWithItsFullJacobian) {
    Actor* actor = Create(Chain({Joint(ArticulatedJointType::Free)}));
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
    ASSERT_EQ(pose.Rows(), 7);
    // Three translation values are followed by a quaternion with its scalar part last, so the rest
    // pose ends in 1. The previous step's pose must hold the same values, or the first step would
    // see a jump that never happened.
    const float expected[7] = {0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(pose(i), expected[i]) << i;
        EXPECT_EQ(Reg().get<CArticulatedReducedPose<TimeStep::Previous>>(e).value(i), expected[i]) << i;
    }
    // A free root with its centre of mass at the origin moves like the identity in its six DOFs.
    const auto& jacobian = Reg().get<CArticulatedJacobian>(e).value;
    // Guards the raw indexing below, where r * 6 + c reaches up to 35. As the expected matrix is
    // the identity, the check reads the same whether the storage goes by rows or by columns.
    ASSERT_EQ(int64_t(jacobian.Rows()) * jacobian.Cols(), 36);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            EXPECT_NEAR(jacobian.Data()[r * 6 + c], r == c ? 1.0f : 0.0f, 1e-6f) << r << ", " << c;
        }
    }
}

TEST_F(ArticulatedCreationTest, TheArmStartsWithItsLinksAlongXAtTheBaseHeight) {
    const int32_t before = _scene->GetNumActors();
    Actor* actor = Create(testing::SevenJointArm());
    ASSERT_NE(actor, nullptr);
    // Seven links and the compound itself.
    EXPECT_EQ(_scene->GetNumActors(), before + 8);
    EXPECT_EQ(Reg().get<CArticulatedProps>(EntityOf(actor)).numDofs, 7);
    for (size_t i = 0; i < 7; ++i) {
        const TransformRT root = _scene->GetActor(LinkHandle(actor, i))->GetRootTransform();
        EXPECT_NEAR(root.translation[0], 0.3f * float(i), 1e-5f) << i;
        EXPECT_NEAR(root.translation[1], 0.0f, 1e-5f) << i;
        EXPECT_NEAR(root.translation[2], 1.0f, 1e-5f) << i;
        EXPECT_NEAR(root.rotation.x, 0.0f, 1e-5f) << i;
        EXPECT_NEAR(root.rotation.y, 0.0f, 1e-5f) << i;
        EXPECT_NEAR(root.rotation.z, 0.0f, 1e-5f) << i;
        // A quaternion and its negative describe the same rotation, so w may come out as 1 or -1.
        EXPECT_NEAR(std::abs(root.rotation.w), 1.0f, 1e-5f) << i;
    }
}

TEST_F(ArticulatedCreationTest, InitialJointVelocitiesMoveTheLinksThroughTheJacobian) {
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Revolute), Joint(ArticulatedJointType::Revolute)});
    // Without this offset link 1 would sit on the first axis and its linear velocity would be
    // zero, which would not show whether the Jacobian was applied.
    params.joints[1].parentLinkFromJoint.translation = {1.0f, 0.0f, 0.0f};
    params.jointVelocities = DynamicArray<float>{2.0f, 0.0f};
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    // Link 1 sits 1 m along x from the axis turning at 2 rad/s about z: it moves at 2 m/s along y.
    const RigidBodyVel& v = Reg().get<CRigidVel<TimeStep::Current>>(Links(actor)[1]).value;
    EXPECT_NEAR(v.vcom[0], 0.0f, 1e-6f);
    EXPECT_NEAR(v.vcom[1], 2.0f, 1e-6f);
    EXPECT_NEAR(v.omega[2], 2.0f, 1e-6f);

    Error error;
    ArticulatedActorParams wrong = params;
    // One value for two revolute joints: the size has to equal the number of DOFs. The counts are
    // taken with the first robot already present, so the refusal must also leave that robot in
    // place.
    wrong.jointVelocities = DynamicArray<float>{1.0f};
    const SceneCounts before = Counts();
    EXPECT_EQ(_scene->CreateArticulatedActor(wrong, error), nullptr);
    EXPECT_FALSE(error.IsOK());
    EXPECT_EQ(Counts(), before);
}

// ---- names, shapes and failures

TEST_F(ArticulatedCreationTest, LinksAreNamedAfterTheActorAndTheirLinks) {
    Actor* unnamed = Create(Chain({Joint(ArticulatedJointType::Free)}));
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(_scene->GetActor(LinkHandle(unnamed, 0))->GetName(), "unnamed_articulation/link_0");

    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute)});
    params.name = "arm";
    params.links[0].name = "base";
    Actor* named = Create(params);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(named->GetName(), "arm");
    // A link's full name is the actor's name, a slash and the link's own name.
    EXPECT_STREQ(_scene->GetActor(LinkHandle(named, 0))->GetName(), "arm/base");
    // Unnamed links take the first free "link_<k>".
    EXPECT_STREQ(_scene->GetActor(LinkHandle(named, 1))->GetName(), "arm/link_0");
}

TEST_F(ArticulatedCreationTest, AShapelessLinkHasNoInertiaAndSaysSoWhenGivenMass) {
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute)});
    params.name = "bot";
    // Neither link has a shape, but mass is set on this one alone. Both must end with zero mass,
    // and just this one is named in a warning.
    params.links[1].mass = 2.0f;
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    for (const entt::entity link : Links(actor)) {
        EXPECT_EQ(Reg().get<CRigidBodyInertia>(link).mass, 0.0f);
        EXPECT_EQ(Reg().get<CColliderInfo>(link).type, ColliderType::None);
    }
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("\"bot/link_1\""), std::string::npos) << warnings[0];
}

// Mass given to a shapeless link is only worth a Warning where the link can move: a link welded to
// the world (a Hard root, and Hard joints below it) moves with nothing, so its mass changes nothing.
TEST_F(ArticulatedCreationTest, OnlyAShapelessLinkThatCanMoveWarnsOfItsIgnoredMass) {
    const ArticulatedJointType hard = ArticulatedJointType::Hard;
    const ArticulatedJointType free = ArticulatedJointType::Free;
    const ArticulatedJointType revolute = ArticulatedJointType::Revolute;
    // Every link in a case is given a mass, and the case lists those expected to be warned about,
    // in link order. In Hard, Revolute, Hard the root is fixed to the world and stays silent,
    // link_1 turns, and link_2 is welded to link_1 and moves with it, so the last two are named.
    const struct {
        const char* what;
        std::vector<ArticulatedJointParams> joints;
        std::vector<std::string> warned; // the links named by a Warning
    } cases[] = {
        {"a welded base", {Joint(hard), Joint(revolute)}, {"link_1"}},
        {"welded to a welded base", {Joint(hard), Joint(hard), Joint(revolute)}, {"link_2"}},
        {"welded below a joint that turns", {Joint(hard), Joint(revolute), Joint(hard)}, {"link_1", "link_2"}},
        {"a free base", {Joint(free), Joint(revolute)}, {"link_0", "link_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArticulatedActorParams params = Chain(c.joints);
        params.name = "bot";
        for (ArticulatedLinkParams& link : params.links) {
            link.mass = 2.0f;
            link.centerOfMass = NdArray<float, 3>{0.1f, 0.0f, 0.0f};
            link.momentOfInertia = NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.01f, 0.0f, 0.01f};
        }
        const size_t before = Warnings().size();
        Actor* actor = Create(params);
        ASSERT_NE(actor, nullptr);
        const std::vector<std::string> all = Warnings();
        // Cuts off the warnings of earlier cases, which are still in the captured log.
        const std::vector<std::string> warnings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(warnings.size(), c.warned.size()) << ::testing::PrintToString(warnings);
        for (size_t k = 0; k < warnings.size(); ++k) {
            EXPECT_NE(warnings[k].find("\"bot/" + c.warned[k] + "\" has no shape"), std::string::npos) << warnings[k];
        }
    }
}

TEST_F(ArticulatedCreationTest, AFailedCreationLeavesTheSceneAsItWas) {
    // Links with shapes, joined, so that contact filtering has entries; a layer the table does not
    // know yet.
    const auto robot = [&] {
        ArticulatedActorParams params =
            Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute),
                   Joint(ArticulatedJointType::Revolute)});
        params.links[0].shape = Box(0.0f);
        params.links[1].shape = Box(1.0f);
        params.links[1].layer = "new_layer";
        // The limit gives joint 1 a range constraint. That is what makes its limitStiffness
        // matter, so the stiffness case below has a constraint to be refused.
        params.joints[1].minLimit = NdArray<float, 3>{0.0f, 0.0f, -1.0f};
        return params;
    };
    // A robot made the same way that succeeds proves the unchanged parameters are valid, so each
    // failure below comes from the one change. It also puts contact filter entries in the scene
    // that the clean-up of another robot must not disturb.
    Actor* other = Create(robot());
    ASSERT_NE(other, nullptr);

    struct Case {
        const char* name;
        std::function<void(ArticulatedActorParams&)> change;
        const char* message;
        // Straight into the creation road, past the checks of the public entry.
        bool unchecked;
    };
    const Case cases[] = {
        {"unknown link shape", [](ArticulatedActorParams& p) { p.links[2].shape = UnknownShape(0xdeadbeefull); },
         "Articulated link shape must be empty or refer to an existing ShapeHandle in this Context.", false},
        {"joint limit refused", [](ArticulatedActorParams& p) { p.joints[1].limitStiffness = -1.0f; },
         "Constraint stiffness must be non-negative and finite.", true},
        {"joint velocities", [](ArticulatedActorParams& p) { p.jointVelocities = DynamicArray<float>{1.0f}; },
         "Size of vel must be num dofs.", true},
    };
    // The other robot's layer is known by now; this one's would be new.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArticulatedActorParams params = robot();
        // A layer name of its own for each case. With a shared name, a layer left over from one
        // failure would already be known in the next, and the count would not move.
        params.links[1].layer = std::string("layer_of_") + c.name;
        c.change(params);
        const SceneCounts before = Counts();
        Error error;
        Actor* actor = nullptr;
        if (c.unchecked) {
            AutoCorrect(params, error);
            // Applied a second time so that the bad value is what reaches creation, whatever
            // AutoCorrect did to it.
            c.change(params);
            actor = _scene->CreateArticulatedActorImpl(params, GetArticulatedShape(params, error), error);
        } else {
            actor = _scene->CreateArticulatedActor(params, error);
        }
        EXPECT_EQ(actor, nullptr);
        // The exact message ties the refusal to the cause under test. Without it a robot turned
        // away for another reason would pass too, as the counts would be just as unchanged.
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(Counts(), before);
    }
    // The first robot is untouched.
    EXPECT_EQ(Links(other).size(), 3u);
    Error error;
    // Links 0 and 1 are joined by a joint and both have shapes, so their contact is off. If
    // undoing a failed robot removed filter entries that were not its own, this pair would collide
    // again.
    EXPECT_FALSE(_scene->IsActorContactEnabled(LinkHandle(other, 0), LinkHandle(other, 1), error));
}

// ---- joint limits and cycle joints

TEST_F(ArticulatedCreationTest, LimitedJointsGetOneRangeConstraintEach) {
    using V = NdArray<float, 3>;
    struct Case {
        const char* name;
        ArticulatedJointParams joint;
        std::optional<V> minLimit;
        std::optional<V> maxLimit;
        ConstraintType expected;
        V lo;
        V hi;
    };
    // For a joint with one DOF the limit vector is read along the joint axis: with axis (0, 1, 0),
    // limits (0, -1, 0) and (0, 2, 0) become the range -1 to 2. A missing side becomes infinite.
    // Components off the axis do not count: about z, (5, 5, -inf) to (-5, -5, inf) is open on both
    // sides and gives no constraint, although 5 is above -5. The expected value of a one-DOF range
    // is in the first component of lo and hi.
    const Case cases[] = {
        {"revolute limited below", Joint(ArticulatedJointType::Revolute), V{0, 0, -0.5f}, std::nullopt,
         ConstraintType::ArticulatedSingleDofRange, V{-0.5f, 0, 0}, V{kInf, 0, 0}},
        {"revolute limited above", Joint(ArticulatedJointType::Revolute), std::nullopt, V{0, 0, 0.25f},
         ConstraintType::ArticulatedSingleDofRange, V{-kInf, 0, 0}, V{0.25f, 0, 0}},
        {"prismatic on a tilted axis", Joint(ArticulatedJointType::Prismatic, {0, 1, 0}), V{0, -1, 0}, V{0, 2, 0},
         ConstraintType::ArticulatedSingleDofRange, V{-1, 0, 0}, V{2, 0, 0}},
        {"revolute with infinite projections", Joint(ArticulatedJointType::Revolute), V{5, 5, -kInf},
         V{-5, -5, kInf}, ConstraintType::None, {}, {}},
        {"spherical", Joint(ArticulatedJointType::Spherical), V{-0.1f, -0.2f, -0.3f}, V{0.1f, 0.2f, 0.3f},
         ConstraintType::Articulated3dRotationRange, V{-0.1f, -0.2f, -0.3f}, V{0.1f, 0.2f, 0.3f}},
        {"free", Joint(ArticulatedJointType::Free), V{-1, -1, -1}, V{1, 1, 1}, ConstraintType::None, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limited joint sits below a free root, so its place in the joint list, 1, differs
        // from its place among the DOFs, 6. An index of the wrong kind would show in the checks
        // below.
        ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free), c.joint});
        params.joints[1].minLimit = c.minLimit;
        params.joints[1].maxLimit = c.maxLimit;
        params.joints[1].limitStiffness = 250.0f;
        params.joints[1].limitDamping = 3.0f;
        const uint32_t before = _scene->GetNumConstraints();
        Actor* actor = Create(params);
        ASSERT_NE(actor, nullptr);
        const auto& limits = Reg().get<CArticulatedJointLimits>(EntityOf(actor)).constraints;
        // Ends the case here, since the list is empty and has no first entry to inspect.
        if (c.expected == ConstraintType::None) {
            EXPECT_TRUE(limits.empty());
            EXPECT_EQ(_scene->GetNumConstraints(), before);
            continue;
        }
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(_scene->GetNumConstraints(), before + 1);
        Constraint* limit = limits[0];
        ASSERT_EQ(limit->GetType(), c.expected);
        EXPECT_EQ(limit->GetStiffness(), 250.0f);
        EXPECT_EQ(limit->GetDamping(), 3.0f);
        EXPECT_LT(limit->GetSaturation(), 0.0f);
        Error error;
        const entt::entity e = GetEntity(Reg(), limit->GetHandle(), error);
        // The range acts on the robot's joint DOFs, so the constraint names the compound as its
        // one actor, not the two links beside the joint.
        EXPECT_EQ(Reg().get<CConstraintInfo>(e).actors, std::vector<entt::entity>{EntityOf(actor)});
        if (c.expected == ConstraintType::ArticulatedSingleDofRange) {
            const auto& data = Reg().get<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(e);
            // Joints are counted here, not DOFs. The DOF index is local to the joint, so it is 0
            // even though the free root puts six DOFs ahead of it.
            EXPECT_EQ(data.jointIndex, 1);
            EXPECT_EQ(data.dofIndex, 0);
            EXPECT_FLOAT_EQ(data.minValue, c.lo[0]);
            EXPECT_FLOAT_EQ(data.maxValue, c.hi[0]);
        } else {
            const auto& data = Reg().get<CConstraintData<ConstraintType::Articulated3dRotationRange>>(e);
            EXPECT_EQ(data.jointIndex, 1);
            for (int k = 0; k < 3; ++k) {
                EXPECT_FLOAT_EQ(data.minValues[k], c.lo[k]) << k;
                EXPECT_FLOAT_EQ(data.maxValues[k], c.hi[k]) << k;
            }
        }
    }
}

// Builds a fixed root with two arms side by side and ties the arm links to each other. The tree
// alone could not express that tie, because each link has one parent there.
TEST_F(ArticulatedCreationTest, ACycleJointIsOneSphericalJointBetweenItsTwoLinks) {
    ArticulatedActorParams params;
    params.joints.push_back(Joint(ArticulatedJointType::Hard));
    params.links.push_back(Link(-1));
    params.joints.push_back(Joint(ArticulatedJointType::Revolute));
    params.joints.back().parentLinkFromJoint.translation = {1.0f, 0.0f, 0.0f};
    params.links.push_back(Link(0));
    params.joints.push_back(Joint(ArticulatedJointType::Revolute));
    params.joints.back().parentLinkFromJoint.translation = {0.0f, 1.0f, 0.0f};
    params.links.push_back(Link(0));
    ArticulatedCycleJointParams cycle;
    // Parent and child here just name the two ends of the extra joint: in the tree, link 2 hangs
    // from link 0, not from link 1. The order matters, as the parent end becomes the constraint's
    // first actor.
    cycle.parentLink = 1;
    cycle.childLink = 2;
    cycle.jointFromChildLink.translation = {0.5f, 0.0f, 0.0f};
    cycle.stiffness = 1234.0f;
    params.cycles.push_back(cycle);

    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(_scene->GetNumConstraints(), 1u);
    const auto& cycles = Reg().get<CArticulatedCycleJoints>(EntityOf(actor)).constraints;
    ASSERT_EQ(cycles.size(), 1u);
    // This list stores handles, which have to be looked up in the scene, whereas the joint limit
    // list stores constraint pointers.
    Constraint* joint = _scene->GetConstraint(cycles[0]);
    ASSERT_NE(joint, nullptr);
    EXPECT_EQ(joint->GetType(), ConstraintType::RigidSphericalJoint);
    EXPECT_EQ(joint->GetStiffness(), 1234.0f);
    EXPECT_EQ(joint->GetDamping(), 0.0f);
    Error error;
    const entt::entity e = GetEntity(Reg(), cycles[0], error);
    const std::vector<entt::entity> links = Links(actor);
    EXPECT_EQ(Reg().get<CConstraintInfo>(e).actors, (std::vector<entt::entity>{links[1], links[2]}));
    // The joint sits 0.5 m behind link 2's origin, at (-0.5, 1, 0) in the root: (-1.5, 1, 0) from
    // link 1. The links have no shape, so their centres of mass are their origins.
    const auto& data = Reg().get<CConstraintData<ConstraintType::RigidSphericalJoint>>(e);
    const float a[3] = {-1.5f, 1.0f, 0.0f};
    // The parameter maps link 2's frame into the joint's frame, so the joint's position seen from
    // link 2 is the inverse: a translation of 0.5 becomes -0.5.
    const float b[3] = {-0.5f, 0.0f, 0.0f};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(data.localPosA[k], a[k], 1e-6f) << k;
        EXPECT_NEAR(data.localPosB[k], b[k], 1e-6f) << k;
    }
    // The fixed root is static; the others are not.
    EXPECT_TRUE(Reg().all_of<TagStaticActor>(links[0]));
    EXPECT_FALSE(Reg().all_of<TagStaticActor>(links[1]));
}

// ---- contact between links

TEST_F(ArticulatedCreationTest, JoinedLinksStopCollidingAndOthersKeepColliding) {
    // A (shape) -Hard- B (no shape) -Hard- C (shape), B -Hard- D (shape); C -Revolute- E (shape)
    // -Revolute- F (shape). A, C and D act as one welded body through B.
    ArticulatedActorParams params;
    const struct {
        int32_t parent;
        ArticulatedJointType type;
        bool shape;
    } links[] = {{-1, ArticulatedJointType::Free, true},     {0, ArticulatedJointType::Hard, false},
                 {1, ArticulatedJointType::Hard, true},      {1, ArticulatedJointType::Hard, true},
                 {2, ArticulatedJointType::Revolute, true},  {4, ArticulatedJointType::Revolute, true}};
    for (size_t i = 0; i < std::size(links); ++i) {
        params.joints.push_back(Joint(links[i].type));
        // The joints have no offsets, so box i covers x from i to i + 0.2 and no two boxes touch.
        // Any pair that is switched off owes it to the joints and not to overlap.
        params.links.push_back(Link(links[i].parent, links[i].shape ? Box(float(i)) : ShapeHandle{}));
    }
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);

    const char* names = "ABCDEF";
    // Pairs expected not to collide. The welded group A, C, D gives AC, AD and CD. E is joined to
    // C and so to the whole group, which gives AE, CE and DE, and F is joined to E. F still
    // collides with A, C and D, as a second moving joint lies between them. B has no shape, and
    // its pairs keep the default setting.
    const std::vector<std::pair<int, int>> apart = {{0, 2}, {0, 3}, {2, 3}, {0, 4}, {2, 4}, {3, 4}, {4, 5}};
    // Runs over both orders of each pair, because the contact setting is asked for with a first
    // and a second actor and must read the same either way.
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            if (i == j) {
                continue;
            }
            const bool separated = std::find(apart.begin(), apart.end(), std::pair{std::min(i, j), std::max(i, j)}) !=
                                   apart.end();
            Error error;
            EXPECT_EQ(_scene->IsActorContactEnabled(LinkHandle(actor, size_t(i)), LinkHandle(actor, size_t(j)), error),
                      !separated)
                << names[i] << names[j];
            EXPECT_TRUE(error.IsOK());
        }
    }

    // Pairs with the robot's links through the robot itself.
    RigidActorParams boxParams;
    boxParams.shape = Box(10.0f);
    Error error;
    Actor* box = _scene->CreateRigidActor(boxParams, error);
    ASSERT_NE(box, nullptr) << error.GetMessage();
    // Switching off the compound with nested actors included has to reach each of its six links,
    // in both directions.
    _scene->EnableActorContactSymmetric(actor->GetHandle(), box->GetHandle(), false, IncludeNestedActors::Yes, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(_scene->IsActorContactEnabled(LinkHandle(actor, i), box->GetHandle(), error)) << i;
        EXPECT_FALSE(_scene->IsActorContactEnabled(box->GetHandle(), LinkHandle(actor, i), error)) << i;
    }
    // Without nested actors the change stays with the compound's own pair, so the links keep the
    // setting made just before.
    _scene->EnableActorContactSymmetric(actor->GetHandle(), box->GetHandle(), true, IncludeNestedActors::No, error);
    EXPECT_FALSE(_scene->IsActorContactEnabled(LinkHandle(actor, 0), box->GetHandle(), error));
}

// A chain of revolute joints 0.1 m apart whose links are 0.25 m boxes from their origins along x:
// links two apart overlap where the robot is built and stop colliding as joined links do; links
// three apart are clear of each other and keep colliding. So do a box crossing into the end of
// the chain and a small box held whole inside two links. The caller's settings made afterwards
// hold.
TEST_F(ArticulatedCreationTest, LinksThatOverlapWhereTheRobotIsBuiltStopColliding) {
    ArticulatedActorParams params;
    Error error;
    const ShapeHandle rod = testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.25f, 0.04f, 0.04f},
                                                     error);
    // Link i starts at 0.1 * i, so the rods cover 0 to 0.25, 0.1 to 0.35, 0.2 to 0.45 and 0.3 to
    // 0.55. Links 0 and 2 share 0.2 to 0.25, while links 0 and 3 have a gap of 0.05.
    for (int i = 0; i < 4; ++i) {
        params.joints.push_back(Joint(i == 0 ? ArticulatedJointType::Free : ArticulatedJointType::Revolute));
        if (i > 0) {
            params.joints.back().parentLinkFromJoint.translation = {0.1f, 0.0f, 0.0f};
        }
        params.links.push_back(Link(i - 1, rod));
    }
    // On the root, x 0.5 to 0.9: into link 3 (x 0.3 to 0.55), clear of link 2 (to 0.45).
    params.joints.push_back(Joint(ArticulatedJointType::Revolute));
    params.joints.back().parentLinkFromJoint.translation = {0.7f, 0.0f, 0.0f};
    params.links.push_back(Link(0, testing::BoxSurfaceShape(_context.get(), {-0.2f, -0.2f, -0.2f},
                                                            {0.4f, 0.4f, 0.4f}, error)));
    // On link 3, x 0.14 to 0.16: inside links 0 and 1, clear of link 2 (from 0.2).
    params.joints.push_back(Joint(ArticulatedJointType::Revolute));
    params.joints.back().parentLinkFromJoint.translation = {-0.15f, 0.0f, 0.0f};
    // This box lies wholly within the rods' thickness, 0.01 against 0.02 on either side, so its
    // surface crosses neither of theirs. Looking for crossing surfaces alone would miss it.
    params.links.push_back(Link(3, testing::BoxSurfaceShape(_context.get(), {-0.01f, -0.01f, -0.01f},
                                                            {0.02f, 0.02f, 0.02f}, error)));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    // The first row holds the pairs joined by a joint, the second those that overlap as built. The
    // five pairs left over, 0-3, 1-4, 2-4, 2-5 and 4-5, must keep colliding.
    const std::vector<std::pair<int, int>> apart = {{0, 1}, {1, 2}, {2, 3}, {0, 4}, {3, 5},
                                                    {0, 2}, {1, 3}, {3, 4}, {0, 5}, {1, 5}};
    for (int i = 0; i < 6; ++i) {
        for (int j = i + 1; j < 6; ++j) {
            const bool separated = std::find(apart.begin(), apart.end(), std::pair{i, j}) != apart.end();
            EXPECT_EQ(_scene->IsActorContactEnabled(LinkHandle(actor, size_t(i)), LinkHandle(actor, size_t(j)), error),
                      !separated)
                << i << " " << j;
            EXPECT_EQ(_scene->IsActorContactEnabled(LinkHandle(actor, size_t(j)), LinkHandle(actor, size_t(i)), error),
                      !separated)
                << j << " " << i;
        }
    }
    // Links 0 and 2 were switched off for overlapping, and an explicit setting made after creation
    // has to win over that.
    _scene->EnableActorContactSymmetric(LinkHandle(actor, 0), LinkHandle(actor, 2), true, IncludeNestedActors::No,
                                        error);
    EXPECT_TRUE(_scene->IsActorContactEnabled(LinkHandle(actor, 0), LinkHandle(actor, 2), error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// Two links on a fixed hub, each on its own joint about z: a bar along x, and a 4 cm box 0.3 m out
// on the other. Built with the box standing 1 cm in the bar's tip, the pair is held apart only
// while it does: swung clear and folded back onto the bar under the pose controller, the box is
// stopped by the bar as it is when built clear of it. It used to pass through the bar to its
// target, the pair switched off for good where it was built.
TEST_F(ArticulatedCreationTest, LinksBuiltInEachOtherCollideOnceApart) {
    Error error;
    ArticulatedActorParams params;
    params.joints.push_back(Joint(ArticulatedJointType::Hard));
    params.links.push_back(
        Link(-1, testing::BoxSurfaceShape(_context.get(), {-0.02f, -0.02f, -0.02f}, {0.04f, 0.04f, 0.04f}, error)));
    params.joints.push_back(Joint(ArticulatedJointType::Revolute));
    params.links.push_back(
        Link(0, testing::BoxSurfaceShape(_context.get(), {0.05f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error)));
    params.joints.push_back(Joint(ArticulatedJointType::Revolute));
    params.links.push_back(
        Link(0, testing::BoxSurfaceShape(_context.get(), {0.28f, -0.02f, -0.02f}, {0.04f, 0.04f, 0.04f}, error)));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    params.links[1].mass = 1.0f;
    params.links[2].mass = 1.0f;
    // With gravity off, the joints answer to the pose controller and contact alone.
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    // The box's lowest corner at 0.1 rad stands 1.2 cm below the bar's top face (y 0.02); from
    // about 0.14 rad on it is clear of it.
    const struct {
        const char* name;
        float built;
    } cases[] = {{"built 1 cm in the bar's tip", 0.1f}, {"built clear of the bar", 0.3f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Actor* robot = Create(params);
        ASSERT_NE(robot, nullptr);
        // Posed after creation, as a robot file's default pose is.
        std::vector<float> pose = {0.0f, c.built};
        robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        PoseControllerParams gains;
        // The bar held stiffly, the box by a spring that presses it on the bar with some 70 N.
        gains.jointTracking = {{0.0f, 0.0f, -1.0f}, {20000.0f, 600.0f, -1.0f}, {50.0f, 5.0f, -1.0f}};
        robot->AddPoseController(gains, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const ActorHandle bar = LinkHandle(robot, 1);
        const ActorHandle box = LinkHandle(robot, 2);
        // The box's target led from where it stands to `target` over `steps` steps, then held there
        // for another 20: the box's angle at the end.
        const auto fold = [&](float target, int steps) {
            // The ramp starts from the angle the box really has, not from the last target, which
            // it may not have reached. Led from 0.1 to 0.6 over 50 steps, the target is 0.35 at
            // step 25 and reaches 0.6 at step 50; steps 51 to 70 hold it there so the box can
            // settle.
            robot->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
            const float from = pose[1];
            for (int step = 1; step <= steps + 20; ++step) {
                const float share = float(std::min(step, steps)) / float(steps);
                const std::vector<float> targets = {0.0f, from + share * (target - from)};
                robot->SetArticulatedTargetPose(Span<const float>(targets.data(), targets.size()), error);
                _scene->Step(0.01);
            }
            robot->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
            return pose[1];
        };
        // The target equals the built angle, so the box must stay put for 21 steps. If the
        // overlapping pair were in contact, the bar would push the box away from it.
        EXPECT_NEAR(fold(c.built, 1), c.built, 1e-3f);
        // Off for the case built at 0.1 rad, which still overlaps, and on for the one built at 0.3
        // rad, which never did.
        EXPECT_EQ(_scene->IsActorContactEnabled(bar, box, error), c.built > 0.2f) << "where built";
        EXPECT_GT(fold(0.6f, 50), 0.59f) << "swung clear";
        EXPECT_TRUE(_scene->IsActorContactEnabled(bar, box, error)) << "once apart";
        EXPECT_TRUE(_scene->IsActorContactEnabled(box, bar, error)) << "once apart";
        // The target lies on the far side of the bar, so the box has to meet it on the way.
        // Contact stops it close to the 0.14 rad where the two just touch, hence the bounds of 0.1
        // and 0.2; passing through would bring it near -0.3.
        const float folded = fold(-0.3f, 100);
        EXPECT_GT(folded, 0.1f) << "folded back onto the bar";
        EXPECT_LT(folded, 0.2f) << "folded back onto the bar";
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // The next robot is built at the same place and must not run into this one.
        _scene->DestroyActor(robot->GetHandle());
    }
}

TEST_F(ArticulatedCreationTest, AFixedBaseIsStaticAndTakesNoPartInContact) {
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Hard), Joint(ArticulatedJointType::Hard),
                                           Joint(ArticulatedJointType::Revolute), Joint(ArticulatedJointType::Hard)});
    for (size_t i = 0; i < params.links.size(); ++i) {
        // With a shape on every link, a missing contact tag can only come from the link being
        // fixed, not from having nothing to collide with.
        params.links[i].shape = Box(float(i));
    }
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    const std::vector<entt::entity> links = Links(actor);
    // The first non-Hard joint ends the welded chain.
    const bool fixed[] = {true, true, false, false};
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(Reg().all_of<TagStaticActor>(links[i]), fixed[i]) << i;
        EXPECT_EQ(Reg().all_of<TagUseContact>(links[i]), !fixed[i]) << i;
        // No joint can move a fixed link, so its Jacobian lists no DOFs. The last link has a Hard
        // joint of its own but is carried by the revolute joint above it, so its list is not
        // empty.
        EXPECT_TRUE(Reg().get<CArticulatedRigidJacobian>(links[i]).dofs.empty() == fixed[i]) << i;
    }
}

// ---- skins

TEST_F(ArticulatedCreationTest, SkinShapesAreChecked) {
    Error shapeError;
    const ShapeHandle sphere = _context->CreateSphereShape({0, 0, 0}, 0.5f, shapeError);
    MeshData mesh = testing::SkinTriMesh({0, 0, 0}, {1, 1, 1});
    // Copied before the skinning is attached, so the two meshes differ in nothing but the skinning
    // data.
    MeshData bare = mesh;
    const size_t nodes = mesh.coordinates.size() / 3;
    SkinningData skinning;
    skinning.weightsPerNode = 1;
    // Binds each node with full weight to link 0, the one link of the chains below, so the indices
    // are in range and the weights add up to 1.
    for (size_t n = 0; n < nodes; ++n) {
        skinning.indices.push_back(0);
        skinning.weights.push_back(1.0f);
    }
    mesh.skinning = skinning;
    const ShapeHandle skinned = _context->CreateMeshShape(mesh, shapeError);
    const ShapeHandle unskinned = _context->CreateMeshShape(bare, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();

    struct Case {
        const char* name;
        ShapeHandle shape;
        ArticulatedJointType joint;
        const char* message;
    };
    // Each case breaks one requirement. The last uses the valid skinned mesh on a robot with a
    // Hard joint alone, so the lack of DOFs is the one thing left to refuse.
    const Case cases[] = {
        {"sphere", sphere, ArticulatedJointType::Free, "Skin shape must be a TetrahedralMeshShape or TriangularMeshShape."},
        {"unknown handle", UnknownShape(0xfeedull), ArticulatedJointType::Free, "Invalid skin shape handle."},
        {"no skinning data", unskinned, ArticulatedJointType::Free,
         "Skin shape must contain skinning data (per-node weights and link indices)."},
        {"all hard", skinned, ArticulatedJointType::Hard,
         "A zero-DOF articulated actor (all joints are Hard) cannot have a skin."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArticulatedActorParams params = Chain({Joint(c.joint)});
        params.skin.emplace();
        params.skin->shape = c.shape;
        const SceneCounts before = Counts();
        Error error;
        EXPECT_EQ(_scene->CreateArticulatedActor(params, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(Counts(), before);
    }
    // A skinned mesh makes the actor its own skin.
    {
        ArticulatedActorParams withSkin = Chain({Joint(ArticulatedJointType::Free)});
        withSkin.skin.emplace();
        withSkin.skin->shape = skinned;
        Actor* skinnedActor = Create(withSkin);
        ASSERT_NE(skinnedActor, nullptr);
        EXPECT_TRUE(Reg().all_of<CArticulatedSkinningData>(EntityOf(skinnedActor)));
    }
    // A skin without a shape is no skin: the actor is made, with the skin settings kept for export.
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free)});
    params.skin.emplace();
    params.skin->boundaryElementType = ActorBoundaryElementType::P1Q1;
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(Reg().get<CArticulatedSkinExportParams>(EntityOf(actor)).boundaryElementType,
              ActorBoundaryElementType::P1Q1);
}

// ---- destruction and stepping

TEST_F(ArticulatedCreationTest, DestroyingTheActorTakesItsLinksAndConstraintsAndLinksAloneAreRefused) {
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Revolute),
                                           Joint(ArticulatedJointType::Revolute)});
    params.joints[1].minLimit = NdArray<float, 3>{0, 0, -1};
    ArticulatedCycleJointParams cycle;
    cycle.parentLink = 0;
    cycle.childLink = 2;
    params.cycles.push_back(cycle);
    // Taken before the first robot, so later comparisons with it show that destruction gave
    // everything back, entities included.
    const SceneCounts empty = Counts();
    Actor* actor = Create(params);
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(_scene->GetNumActors(), 4);
    // One range constraint from the joint limit and one spherical joint from the cycle.
    EXPECT_EQ(_scene->GetNumConstraints(), 2u);
    // Compounds form at the next pre-step: destroy the actor once before and once after one.
    _scene->DestroyActor(LinkHandle(actor, 1));
    EXPECT_EQ(_scene->GetNumActors(), 4);
    EXPECT_NE(_scene->GetActor(LinkHandle(actor, 1)), nullptr);
    // The request is answered with a warning and no change. Comparing the whole list also proves
    // that creating the robot logged no warning.
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Articulated links cannot be destroyed individually. Please destroy "
                                                   "the entire articulated actor instead."});
    _scene->DestroyActor(actor->GetHandle());
    EXPECT_EQ(Counts(), empty);

    // A constraint destroyed on its own leaves the robot's lists.
    actor = Create(params);
    ASSERT_NE(actor, nullptr);
    const entt::entity robot = EntityOf(actor);
    ASSERT_EQ(Reg().get<CArticulatedJointLimits>(robot).constraints.size(), 1u);
    // The lists are fetched anew for each call and check, as destroying a constraint edits the
    // list it was taken from.
    _scene->DestroyConstraint(Reg().get<CArticulatedJointLimits>(robot).constraints[0]);
    _scene->DestroyConstraint(Reg().get<CArticulatedCycleJoints>(robot).constraints[0]);
    EXPECT_TRUE(Reg().get<CArticulatedJointLimits>(robot).constraints.empty());
    EXPECT_TRUE(Reg().get<CArticulatedCycleJoints>(robot).constraints.empty());
    EXPECT_EQ(_scene->GetNumConstraints(), 0u);
    _scene->DestroyActor(actor->GetHandle());

    actor = Create(params);
    ASSERT_NE(actor, nullptr);
    _scene->Step(0.01f);
    // The cycle joint joined the robot's own compound.
    EXPECT_EQ(Reg().get<CGroupMembers>(EntityOf(actor)).constraints.size(), 1u);
    // Kept by value, since the link handles are stored on the robot and cannot be read once it is
    // gone. Afterwards the old handle must resolve to null.
    const ActorHandle link = LinkHandle(actor, 2);
    _scene->DestroyActor(actor->GetHandle());
    EXPECT_EQ(_scene->GetActor(link), nullptr);
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(_scene->GetNumConstraints(), 0u);
    // Stepping the emptied scene shows that nothing from the compound formed earlier is still
    // referred to.
    _scene->Step(0.01f);
    EXPECT_EQ(Counts(), empty);
}

// Robots that gravity cannot move: shapeless links carry no mass, and joints about the vertical
// take no torque from it. The free robot starts 5 cm above the ground and falls onto it.
TEST_F(ArticulatedCreationTest, ASceneHoldingRobotsStepsAndTheyHoldStill) {
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    Actor* arm = Create(testing::SevenJointArm());
    ArticulatedActorParams limited = testing::SevenJointArm();
    // Set 2 m aside in y to stay clear of the first arm. Its limit range contains the starting
    // angle, and the cycle joint is placed from the pose as built, so neither has anything to
    // correct.
    limited.worldFromRoot.translation = {0.0f, 2.0f, 1.0f};
    limited.joints[2].minLimit = NdArray<float, 3>{0, 0, -0.5f};
    limited.joints[2].maxLimit = NdArray<float, 3>{0, 0, 0.5f};
    ArticulatedCycleJointParams cycle;
    cycle.parentLink = 1;
    cycle.childLink = 3;
    limited.cycles.push_back(cycle);
    Actor* closed = Create(limited);
    ASSERT_NE(arm, nullptr);
    ASSERT_NE(closed, nullptr);
    // Links with shapes, on a fixed base and on a free one, resting on the ground.
    RigidActorParams groundParams;
    groundParams.isStatic = true;
    Error groundError;
    groundParams.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, groundError);
    ASSERT_NE(_scene->CreateRigidActor(groundParams, groundError), nullptr) << groundError.GetMessage();
    std::vector<Actor*> shaped;
    for (const ArticulatedJointType base : {ArticulatedJointType::Hard, ArticulatedJointType::Free}) {
        ArticulatedActorParams params = Chain({Joint(base), Joint(ArticulatedJointType::Revolute),
                                               Joint(ArticulatedJointType::Revolute)});
        params.worldFromRoot.translation = {0.0f, base == ArticulatedJointType::Hard ? -2.0f : -4.0f, 0.05f};
        for (size_t i = 0; i < params.links.size(); ++i) {
            params.links[i].shape = Box(0.0f);
            // Boxes 0.2 m long at a spacing of 0.3 m leave gaps of 0.1 m, so neighbouring links do
            // not overlap.
            params.joints[i].parentLinkFromJoint.translation = {i == 0 ? 0.0f : 0.3f, 0.0f, 0.0f};
        }
        shaped.push_back(Create(params));
        ASSERT_NE(shaped.back(), nullptr);
    }
    // A box hung from the arm's tip: the robot and the box share one compound.
    RigidActorParams boxParams;
    boxParams.shape = Box(0.0f);
    boxParams.worldFromLocal.translation = {1.8f, 0.0f, 0.5f};
    Error error;
    Actor* box = _scene->CreateRigidActor(boxParams, error);
    ASSERT_NE(box, nullptr) << error.GetMessage();
    RigidSphericalJointConstraintParams hook;
    hook.actorA = LinkHandle(arm, 6);
    hook.actorB = box->GetHandle();
    hook.localPosA = {0.3f, 0.0f, 0.0f};
    ASSERT_NE(_scene->CreateRigidSphericalJointConstraint(hook, error), nullptr) << error.GetMessage();
    std::vector<TransformRT> start;
    // The free-based robot, shaped[1], is left out because it falls onto the ground. The hung box
    // is not expected to hold still either and is only checked for finite values at the end.
    const std::vector<std::pair<Actor*, size_t>> robots = {{arm, 7}, {closed, 7}, {shaped[0], 3}};
    for (const auto& [robot, numLinks] : robots) {
        for (size_t i = 0; i < numLinks; ++i) {
            start.push_back(_scene->GetActor(LinkHandle(robot, i))->GetRootTransform());
        }
    }
    for (int step = 0; step < 10; ++step) {
        _scene->Step(0.01f);
    }
    // Runs on across the robots, in the order the start poses were stored: 0 to 6 for the first
    // arm, 7 to 13 for the closed one and 14 to 16 for the fixed-base robot. Both loops must visit
    // robots and links alike.
    size_t k = 0;
    for (const auto& [robot, numLinks] : robots) {
        for (size_t i = 0; i < numLinks; ++i, ++k) {
            const TransformRT now = _scene->GetActor(LinkHandle(robot, i))->GetRootTransform();
            for (int c = 0; c < 3; ++c) {
                ASSERT_TRUE(std::isfinite(now.translation[c]));
                EXPECT_NEAR(now.translation[c], start[k].translation[c], 1e-5f) << i;
            }
            EXPECT_NEAR(now.rotation.w, start[k].rotation.w, 1e-5f) << i;
        }
    }
    const TransformRT boxNow = box->GetRootTransform();
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(std::isfinite(boxNow.translation[c])) << c;
    }
}

} // namespace
} // namespace tarvo
