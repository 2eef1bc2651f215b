/*
 * Checks how actors and constraints are grouped into compounds, and how the grouping sets the
 * layout of the solver's unknowns. The first test edits a compound by hand; the others create
 * joints and let a step or the pre-step form, merge or dissolve the groups. They then read the
 * registry: group members, islands, DOF offsets, sparsity caches and constraint systems. Grouping
 * is deferred, so a pre-step has to come between creating a joint and looking at its group.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "actor/tarvo_compound.h"
#include "system/tarvo_constraint.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_step.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Scenes start without actors, and each test adds what it needs. Most checks read registry
// components, because grouping and layout are not visible through the Actor and Constraint
// pointers.
class CompoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("compounds"));
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    // Links of an articulated actor have actor handles as well, so this lookup serves whole actors
    // and single links.
    entt::entity EntityOf(ActorHandle handle) {
        Error error;
        return GetEntity(Reg(), handle, error);
    }
    entt::entity EntityOf(const Constraint* constraint) {
        Error error;
        return GetEntity(Reg(), constraint->GetHandle(), error);
    }

    // The shape is a 0.2 m cube centred on the actor's origin, so x is the position of its centre.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    Actor* Box(float x, bool isStatic = false) {
        Error error;
        RigidActorParams params;
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.1f, -0.1f, -0.1f}, {0.2f, 0.2f, 0.2f}, error);
        params.worldFromLocal.translation = {x, 0.0f, 0.0f};
        params.isStatic = isStatic;
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // The default pivots lie 0.5 m to the right of A and 0.5 m to the left of B. Boxes at x = 0
    // and x = 1 therefore meet at 0.5 with no stretch, while boxes 2 m apart leave a gap of 1 m.
    Constraint* Join(ActorHandle a, ActorHandle b, const NdArray<float, 3>& localPosA = {0.5f, 0.0f, 0.0f}) {
        RigidSphericalJointConstraintParams params;
        params.stiffness = 100.0f;
        params.actorA = a;
        params.actorB = b;
        params.localPosA = localPosA;
        params.localPosB = {-0.5f, 0.0f, 0.0f};
        Error error;
        Constraint* constraint = _scene->CreateRigidSphericalJointConstraint(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return constraint;
    }

    // Works for actors and constraints, since both record their group in the same component. An
    // entity without that component is in no group, which is reported as null.
    entt::entity GroupOf(entt::entity e) {
        const auto* info = Reg().try_get<CGroupMemberInfo>(e);
        return info != nullptr ? info->group : entt::null;
    }

    // The compound pass and the islands, as the step's pre-step runs them.
    // (the sizes of a scene that has stepped before).
    void PreStep() {
        // No step has run to fill in the scene's time, so the current and the previous step size
        // are set by hand, to the same value.
        CSceneTime& time = Reg().ctx().get<CSceneTime>();
        time._deltaSeconds = 0.01;
        time._deltaSecondsPrev = 0.01;
        PreStepEcs(Reg());
    }

    testing::ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

TEST_F(CompoundTest, MembershipRefusalsChangeNothing) {
    const entt::entity box = EntityOf(Box(0.0f)->GetHandle());
    const entt::entity ground = EntityOf(Box(5.0f, true)->GetHandle());
    Error error;
    // A compound starts as a bare entity and becomes one through InitCompoundActor; members can be
    // added only after that.
    const entt::entity compound = Reg().create();
    InitCompoundActor(Reg(), compound, error);
    const entt::entity other = Reg().create();
    InitCompoundActor(Reg(), other, error);
    AddActorToCompound(Reg(), compound, box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_STREQ(Reg().get<CActorInfo>(compound).name.c_str(), "Compound");
    // One rigid box brings 6 DOFs but 7 pose values, since its rotation is a quaternion: 3 + 4 in
    // the pose against 3 + 3 in the DOFs.
    EXPECT_EQ(Reg().get<CActorDofInfo>(compound).dofsSize, 6);
    EXPECT_EQ(Reg().get<CActorDofInfo>(compound).poseSize, 7);
    // A member shares the compound's island but is marked as nested, so that the island lists the
    // compound and not the box beside it.
    EXPECT_TRUE(Reg().get<CIslandMemberInfo>(box).isNested);
    EXPECT_EQ(Reg().get<CIslandMemberInfo>(box).island, Reg().get<CIslandMemberInfo>(compound).island);
    const entt::entity notAnActor = Reg().create();

    struct Case {
        const char* name;
        entt::entity compound;
        entt::entity actor;
        const char* message;
    };
    // The first row has two faults, a target that is not a compound and a static actor. Its
    // message shows that the target is checked first.
    const Case cases[] = {
        {"not a compound", box, ground, "Not a compound"},
        {"not an actor", compound, notAnActor, "Not an actor"},
        {"already a member", compound, box, "Actor is already in a compound"},
        {"static", compound, ground, "A static actor cannot be added to a compound"},
        {"plain compound", compound, other,
         "A compound actor cannot be nested within another compound, unless it is an articulated actor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error refused;
        AddActorToCompound(Reg(), c.compound, c.actor, refused);
        EXPECT_STREQ(refused.GetMessage(), c.message);
        // This looks at the real compound even in the row that aims at the box, so a refused add
        // must leave no trace there either.
        EXPECT_EQ(Reg().get<CGroupMembers>(compound).actors, std::vector<entt::entity>{box});
        EXPECT_EQ(Reg().get<CActorDofInfo>(compound).dofsSize, 6);
        EXPECT_FALSE(Reg().all_of<CGroupMemberInfo>(ground));
        EXPECT_FALSE(Reg().all_of<CGroupMemberInfo>(other));
    }
    Error removal;
    RemoveActorFromCompound(Reg(), compound, ground, removal);
    EXPECT_STREQ(removal.GetMessage(), "Actor is not a member of the compound.");

    // Emptying the compound takes it out of its island; the actor is left for the caller to place.
    Error ok;
    // Cleared by hand so that the later check can tell whether the removal sets the tag again.
    Reg().remove<TagGlobalDofsChanged>(compound);
    RemoveActorFromCompound(Reg(), compound, box, ok);
    ASSERT_TRUE(ok.IsOK()) << ok.GetMessage();
    EXPECT_FALSE(Reg().all_of<CIslandMemberInfo>(compound));
    EXPECT_FALSE(Reg().all_of<CIslandMemberInfo>(box));
    EXPECT_FALSE(Reg().all_of<TagGlobalDofsChanged>(compound));
    EXPECT_EQ(Reg().get<CActorDofInfo>(compound).dofsSize, 0);
    // The removal left the box in no island, so it is given one of its own again.
    island::CreateForActor(Reg(), box);
}

TEST_F(CompoundTest, AJointMakesAnAutomaticCompoundThatDissolvesWithIt) {
    Actor* boxA = Box(0.0f);
    Actor* boxB = Box(1.0f);
    const entt::entity a = EntityOf(boxA->GetHandle());
    const entt::entity b = EntityOf(boxB->GetHandle());
    Constraint* joint = Join(boxA->GetHandle(), boxB->GetHandle());
    ASSERT_NE(joint, nullptr);
    const entt::entity k = EntityOf(joint);
    // Creating a joint only tags it as needing a compound. The boxes stay ungrouped until the next
    // step handles the tag.
    EXPECT_TRUE(Reg().all_of<TagEnsureEntityInCompound>(k));
    EXPECT_EQ(GroupOf(a), entt::null);

    _scene->Step(0.01f);
    const entt::entity compound = GroupOf(a);
    ASSERT_NE(compound, entt::null);
    EXPECT_EQ(GroupOf(b), compound);
    EXPECT_EQ(GroupOf(k), compound);
    EXPECT_TRUE(Reg().all_of<compound::TagAutoCompound>(compound));
    EXPECT_FALSE(Reg().all_of<TagEnsureEntityInCompound>(k));
    EXPECT_EQ(Reg().get<CGroupMembers>(compound).actors, (std::vector<entt::entity>{a, b}));
    EXPECT_EQ(Reg().get<CGroupMembers>(compound).constraints, std::vector<entt::entity>{k});
    // Two free boxes of 6 DOFs each.
    EXPECT_EQ(Reg().get<CActorDofInfo>(compound).dofsSize, 12);
    // One island, the compound on top and the boxes nested in it, laid out from its offset.
    const entt::entity island = Reg().get<CIslandMemberInfo>(compound).island;
    EXPECT_FALSE(Reg().get<CIslandMemberInfo>(compound).isNested);
    EXPECT_EQ(Reg().get<CIslandMembers>(island).actors, std::vector<entt::entity>{compound});
    // Offsets are compared with the compound's own and not with fixed numbers. The first member
    // starts where the compound starts and the second follows after 6 DOFs.
    const int32_t base = Reg().get<CDofOffset>(compound).dofsOffset;
    EXPECT_EQ(Reg().get<CDofOffset>(a).dofsOffset, base);
    EXPECT_EQ(Reg().get<CDofOffset>(b).dofsOffset, base + 6);
    for (const entt::entity box : {a, b}) {
        EXPECT_TRUE(Reg().get<CIslandMemberInfo>(box).isNested);
        EXPECT_EQ(Reg().get<CIslandMemberInfo>(box).island, island);
    }
    // The joint touches all DOFs of both boxes, so its residual indices run without a gap from
    // base to base + 11.
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 12; ++i) {
        expected.push_back(base + i);
    }
    EXPECT_EQ(Reg().get<CConstraintGlobalSparsityCache>(k).residualIndices, expected);
    EXPECT_TRUE(std::isfinite(boxA->GetRootTransform().translation[2]));

    _scene->DestroyConstraint(joint);
    // Destroying the joint only marks the compound as changed; it is taken apart in the next step.
    EXPECT_TRUE(Reg().all_of<compound::TagAutoCompoundChanged>(compound));
    _scene->Step(0.01f);
    // An entity value carries a version, so the old handle stays invalid even if its slot has been
    // used again.
    EXPECT_FALSE(Reg().valid(compound));
    for (const entt::entity box : {a, b}) {
        EXPECT_EQ(GroupOf(box), entt::null);
        ASSERT_TRUE(Reg().all_of<CIslandMemberInfo>(box));
        EXPECT_FALSE(Reg().get<CIslandMemberInfo>(box).isNested);
    }
    // With the joint gone nothing couples the boxes, so each must be back in an island of its own.
    EXPECT_NE(Reg().get<CIslandMemberInfo>(a).island, Reg().get<CIslandMemberInfo>(b).island);
}

TEST_F(CompoundTest, BridgingJointsMergeCompoundsAndSharedDofsShareEntries) {
    Actor* boxes[4] = {Box(0.0f), Box(1.0f), Box(2.0f), Box(3.0f)};
    entt::entity e[4];
    for (int i = 0; i < 4; ++i) {
        e[i] = EntityOf(boxes[i]->GetHandle());
    }
    Constraint* ab = Join(boxes[0]->GetHandle(), boxes[1]->GetHandle());
    // The second joint on the same pair has another pivot, which changes its values but not the
    // DOFs it touches.
    Constraint* ab2 = Join(boxes[0]->GetHandle(), boxes[1]->GetHandle(), {0.25f, 0.0f, 0.0f});
    Constraint* cd = Join(boxes[2]->GetHandle(), boxes[3]->GetHandle());
    PreStep();
    const entt::entity first = GroupOf(e[0]);
    const entt::entity second = GroupOf(e[2]);
    ASSERT_NE(first, entt::null);
    ASSERT_NE(second, entt::null);
    EXPECT_NE(first, second);
    // Two joints on the same pair touch the same DOFs: the same matrix entries.
    const auto& cacheAB = Reg().get<CConstraintGlobalSparsityCache>(EntityOf(ab));
    const auto& cacheAB2 = Reg().get<CConstraintGlobalSparsityCache>(EntityOf(ab2));
    EXPECT_EQ(cacheAB.residualIndices, cacheAB2.residualIndices);
    EXPECT_EQ(cacheAB.valueIndices, cacheAB2.valueIndices);
    // Two boxes have 12 DOFs, and a dense 12 by 12 block has 144 entries. The matrix also has 144
    // entries and not 288, because both joints write to the same ones.
    ASSERT_EQ(cacheAB.valueIndices.size(), 144u);
    const auto& matrix = std::get<OwningSparseMatrix>(Reg().get<CCompoundConstraintSnle>(first).dresiduals[0].matrix);
    EXPECT_EQ(matrix._idx.size(), 144u);
    for (size_t i = 0; i < 12; ++i) {
        for (size_t j = 0; j < 12; ++j) {
            // The cache is laid out row by row: entry i * 12 + j says where the block's value (i,
            // j) is stored. That place must have the column of DOF j and lie between the start of
            // row i and the start of the next row.
            const int32_t at = cacheAB.valueIndices[i * 12 + j];
            ASSERT_LT(size_t(at), matrix._idx.size());
            EXPECT_EQ(matrix._idx[size_t(at)], cacheAB.residualIndices[j]);
            EXPECT_GE(at, matrix._ptr[size_t(cacheAB.residualIndices[i])]);
            EXPECT_LT(at, matrix._ptr[size_t(cacheAB.residualIndices[i]) + 1]);
        }
    }

    // A joint between the two compounds puts all four boxes into the first; the second goes.
    Constraint* bc = Join(boxes[1]->GetHandle(), boxes[2]->GetHandle());
    PreStep();
    const entt::entity merged = GroupOf(e[0]);
    for (const entt::entity box : e) {
        EXPECT_EQ(GroupOf(box), merged);
    }
    for (const Constraint* k : {ab, ab2, cd, bc}) {
        EXPECT_EQ(GroupOf(EntityOf(k)), merged);
    }
    EXPECT_EQ(Reg().get<CGroupMembers>(merged).actors.size(), 4u);
    EXPECT_EQ(Reg().get<CActorDofInfo>(merged).dofsSize, 24);
    // Either compound may survive as far as this check goes; what matters is that exactly one of
    // the two is left.
    const int live = int(Reg().valid(first)) + int(Reg().valid(second));
    EXPECT_EQ(live, 1);
    EXPECT_EQ(Reg().view<compound::TagAutoCompound>().size_hint(), 1u);
}

TEST_F(CompoundTest, ALinkStandsForItsActorsDofsThatMoveIt) {
    Error error;
    Actor* arm = _scene->CreateArticulatedActor(testing::SevenJointArm(), error);
    ASSERT_NE(arm, nullptr) << error.GetMessage();
    Actor* box = Box(3.0f);
    const entt::entity robot = EntityOf(arm->GetHandle());
    // The joint is attached to the link's handle, not to the arm's, which is what makes the
    // constraint a mixed one.
    const ActorHandle link2 = Reg().get<CBoneHandles>(robot).value[2];
    Constraint* joint = Join(link2, box->GetHandle());
    ASSERT_NE(joint, nullptr);
    const entt::entity k = EntityOf(joint);
    ASSERT_TRUE(Reg().get<CConstraintInfo>(k).hasMixedLinks);
    PreStep();
    const entt::entity compound = GroupOf(robot);
    ASSERT_NE(compound, entt::null);
    EXPECT_TRUE(Reg().all_of<compound::TagAutoCompound>(compound));
    // The robot as a whole joins the compound in place of the link, since a link cannot move apart
    // from the joints that carry it.
    EXPECT_EQ(Reg().get<CGroupMembers>(compound).actors, (std::vector<entt::entity>{robot, EntityOf(box->GetHandle())}));
    // Seven joint DOFs for the arm and six for the box; the links add none of their own to the
    // compound.
    EXPECT_EQ(Reg().get<CActorDofInfo>(compound).dofsSize, 7 + 6);
    const int32_t robotOffset = Reg().get<CDofOffset>(robot).dofsOffset;
    const int32_t boxOffset = Reg().get<CDofOffset>(EntityOf(box->GetHandle())).dofsOffset;
    EXPECT_EQ(boxOffset, robotOffset + 7);
    // Link 2 is moved by joints 0, 1 and 2.
    const std::vector<int32_t> expected = {robotOffset + 0, robotOffset + 1, robotOffset + 2, boxOffset + 0,
                                           boxOffset + 1,   boxOffset + 2,   boxOffset + 3,   boxOffset + 4,
                                           boxOffset + 5};
    EXPECT_EQ(Reg().get<CConstraintGlobalSparsityCache>(k).residualIndices, expected);
    // The robot's links stay its own: nested through it, laid out in its full coordinates.
    const entt::entity link = EntityOf(link2);
    EXPECT_EQ(Reg().get<CIslandMemberInfo>(link).island, Reg().get<CIslandMemberInfo>(compound).island);
    // Each link takes 6 full coordinates, so link 2 starts at 2 * 6 = 12. This counts within the
    // robot and does not include the compound's offset.
    EXPECT_EQ(Reg().get<CDofOffset>(link).dofsOffset, 12);

    Error refused;
    // The robot keeps its links as group members too, but that membership is fixed and the removal
    // is refused.
    RemoveActorFromCompound(Reg(), robot, link, refused);
    EXPECT_STREQ(refused.GetMessage(), "It is illegal to remove links from articulated actors");
}

TEST_F(CompoundTest, AConstraintBetweenLinksOfOneRobotJoinsItsOwnFullProblem) {
    Error error;
    Actor* arm = _scene->CreateArticulatedActor(testing::SevenJointArm(), error);
    ASSERT_NE(arm, nullptr) << error.GetMessage();
    const entt::entity robot = EntityOf(arm->GetHandle());
    const auto& bones = Reg().get<CBoneHandles>(robot).value;
    // Both ends belong to the same robot, so no second actor has to be brought in.
    Constraint* joint = Join(bones[1], bones[4]);
    ASSERT_NE(joint, nullptr);
    const entt::entity k = EntityOf(joint);
    PreStep();
    // The joint becomes a member of the robot itself, and no automatic compound is made around it.
    EXPECT_EQ(GroupOf(k), robot);
    EXPECT_EQ(GroupOf(robot), entt::null);
    EXPECT_EQ(Reg().view<compound::TagAutoCompound>().size_hint(), 0u);
    // Links 1 and 4 in the robot's full coordinates: 6..11 and 24..29.
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 6; ++i) {
        expected.push_back(6 + i);
    }
    for (int32_t i = 0; i < 6; ++i) {
        expected.push_back(24 + i);
    }
    EXPECT_EQ(Reg().get<CConstraintGlobalSparsityCache>(k).residualIndices, expected);
    // The robot's full problem: its seven 6x6 link blocks and the joint's two off-diagonal blocks;
    // the joint's own system stays out of the island, carried by the robot.
    const CActorSnle& snle = Reg().get<CActorSnle>(robot);
    EXPECT_TRUE(snle.UseReduced());
    EXPECT_EQ(snle.reducedResidual.Rows(), 7);
    // Each link block has 6 * 6 = 36 entries, so the total is 252 + 72 = 324. The joint's diagonal
    // blocks fall on those of links 1 and 4 and add nothing.
    EXPECT_EQ(std::get<OwningSparseMatrix>(snle.fullDResidual)._idx.size(), size_t(7 * 36 + 2 * 36));
    EXPECT_FALSE(Reg().get<CCompoundConstraintSnle>(robot).useInSolver);

    // Assembling the joint fills only the robot's constraint system, which is laid out over the
    // links' full coordinates.
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    compound::AssembleConstraints(params, Reg(), robot);
    const CCompoundConstraintSnle& system = Reg().get<CCompoundConstraintSnle>(robot);
    // One past link 4's last coordinate, 29. The residual reaches only as far as the joint does,
    // not over all 7 * 6 = 42 coordinates.
    EXPECT_EQ(system.residuals[0].values.Rows(), 30);
    EXPECT_GT(system.objective, 0.0);

    _scene->DestroyConstraint(joint);
    // The constraint system goes as soon as the joint is destroyed, without waiting for a
    // pre-step.
    EXPECT_FALSE(Reg().all_of<CCompoundConstraintSnle>(robot));
    PreStep();
    // After the next pre-step the two off-diagonal blocks are gone and the 252 entries of the
    // links remain.
    EXPECT_EQ(std::get<OwningSparseMatrix>(Reg().get<CActorSnle>(robot).fullDResidual)._idx.size(), size_t(7 * 36));
}

TEST_F(CompoundTest, AssemblySizesTheResidualByTheTarget) {
    Actor* boxA = Box(0.0f);
    Actor* boxB = Box(2.0f);
    Join(boxA->GetHandle(), boxB->GetHandle());
    // Must come before the assembly: it forms the compound and sets the offsets and caches that
    // the joint's values are written through.
    PreStep();
    const entt::entity compound = GroupOf(EntityOf(boxA->GetHandle()));
    ASSERT_NE(compound, entt::null);
    const int32_t base = Reg().get<CDofOffset>(compound).dofsOffset;
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    compound::AssembleConstraints(params, Reg(), compound);
    const CCompoundConstraintSnle& system = Reg().get<CCompoundConstraintSnle>(compound);
    ASSERT_EQ(system.residuals.size(), 1u);
    // The residual is indexed by scene-wide offsets, so it has base rows ahead of the compound's
    // own 12.
    ASSERT_EQ(system.residuals[0].values.Rows(), base + 12);
    // The pivots are 1 m apart: a stretched joint has energy and pulls the boxes together.
    EXPECT_GT(system.objective, 0.0);
    // Absolute values are summed because the joint pulls the two boxes in opposite directions, and
    // a plain sum could cancel out.
    float norm = 0.0f;
    for (int32_t i = 0; i < system.residuals[0].values.Rows(); ++i) {
        norm += std::abs(system.residuals[0].values(i));
    }
    EXPECT_GT(norm, 0.0f);
    // Saved as a number because system refers to the live component. A second assembly must give
    // the same energy, so it starts afresh and does not add to the first result.
    const double energy = system.objective;
    compound::AssembleConstraints(params, Reg(), compound);
    EXPECT_EQ(system.objective, energy);
    // A scene that is not differentiable has no inputs: the input targets size the residual to 0.
    params.gradTarget = GradTarget::TargetPose;
    params.assembleDResidual = false;
    compound::AssembleConstraints(params, Reg(), compound);
    EXPECT_EQ(system.residuals[0].values.Rows(), 0);
}

} // namespace
} // namespace tarvo
