/*
 * Builds physics constraints of many kinds in a small scene and checks what creation refuses, what
 * it stores and what it derives. A fixture sets up the rigid, deformable and articulated actors
 * that the tests join. The first test turns parameter records into callable creations, runs them
 * from a table and compares the outcome, the error text and the registry before and after. The
 * others create constraints directly and read their components back through the entity of the
 * returned constraint. Expected DOF numbers, residuals and node limits depend on the sizes and
 * poses chosen in the fixture, so a change there means working those numbers out again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "testing/constraint_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// NaN makes every ordered comparison false, so a check such as "less than zero" would let it pass.
// The NaN cases therefore show that a value is tested for being finite as well as for its sign.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Positive infinity passes a non-negative test, so stiffness set to it is refused only because the
// value must also be finite.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Shared by the cases for 0 and -0, which compare equal in floating point. Negative saturation is
// legal (-0.5 is accepted), so the sign alone never causes a refusal here.
constexpr const char* kSaturationZero =
    "Constraint saturation must not be zero. Use any negative value to disable saturation or a positive value to "
    "enable it.";
// Expected from the node position, node-to-node and node-to-rigid kinds when a box stands where a
// deformable actor belongs.
constexpr const char* kNotDeformable = "Invalid actor type. Expected a soft, shell, or rod actor.";

// Holds one actor for each role a constraint can need. Boxes are kept as Actor pointers and the
// rest as entities, so handles come from A(), B() or H(), and registry lookups on a box go through
// EntityOf.
class ConstraintCreationTest : public testing::ConstraintSceneTest {
protected:
    // The base set-up runs first because the actors below are created in the scene that it
    // prepares.
    void SetUp() override {
        ConstraintSceneTest::SetUp();
        // The two boxes get different, non-trivial rotations, so their relative rotation is not
        // the identity. Tests of derived rest rotations rely on this: with equal rotations a
        // constraint that ignored the relation at creation would still give zero.
        _a = Box({rigid::ExpRotation({0.2f, -0.4f, 0.1f}), {0.0f, 0.0f, 0.0f}}, "a");
        _b = Box({rigid::ExpRotation({-0.3f, 0.1f, 0.5f}), {2.0f, 0.5f, -1.0f}}, "b");
        _soft = SoftBody({Quaternion::Identity(), {0.0f, 3.0f, 0.0f}});
        // Passing false gives a soft body for which the closest-point search finds no surface
        // triangle. It has the right actor type, so it gets past the type check and reaches that
        // later failure.
        _bareSoft = SoftBody({}, false);
        _shell = Shell();
        // Both rods have five nodes. The open one has four elements, and the closed one has a
        // fifth that joins node 4 back to node 0, so element index 4 is valid on one rod and out
        // of bounds on the other.
        _openRod = Rod(5, false);
        _closedRod = Rod(5, true);
        _articulated = Articulated();
    }

    ActorHandle A() const { return const_cast<Actor*>(_a)->GetHandle(); }
    ActorHandle B() const { return const_cast<Actor*>(_b)->GetHandle(); }
    ActorHandle H(entt::entity e) const { return HandleOf(e); }

    Actor* _a = nullptr;
    Actor* _b = nullptr;
    entt::entity _soft = entt::null;
    entt::entity _bareSoft = entt::null;
    entt::entity _shell = entt::null;
    entt::entity _openRod = entt::null;
    entt::entity _closedRod = entt::null;
    entt::entity _articulated = entt::null;
};

// The record type a scene creation takes.
template <typename F> struct RecordOf;
// Matches a pointer to a Scene method and deduces P from its first parameter, so a kind needs only
// its creation method to know its record type. The primary template has no body, so a method of
// another shape fails to compile.
template <typename P> struct RecordOf<Constraint* (Scene::*)(const P&, Error&)> {
    using type = P;
};

// Every kind's checks, first message wins; a refused creation leaves the constraint count, the
// members' lists and the registry's live entities as they were, and an accepted one is undone by
// its destruction.
TEST_F(ConstraintCreationTest, ChecksRunInOrderAndFailuresLeaveNothingBehind) {
    using Create = Creation;
    // The kind's record starts from base, then each case's edit.
    const auto kind = [this](auto create, auto base) {
        using P = typename RecordOf<decltype(create)>::type;
        // The std::function parameter fixes P, which lets the table pass generic lambdas taking
        // auto&. The callback given to CreationOf holds edit and base by reference, and edit ends
        // with this call, so the callback has to run before CreationOf returns.
        return [this, create, base](std::function<void(P&)> edit) {
            return CreationOf<P>(create, [&](P& p) {
                base(p);
                // Runs after base so that a case can overwrite one valid field, for instance set
                // actorB to A(), and keep the rest valid. The refusal then comes from the field
                // under test.
                edit(p);
            });
        };
    };
    const auto spherical = kind(&Scene::CreateRigidSphericalJointConstraint, [&](auto& p) {
        p.actorA = A();
        p.actorB = B();
    });
    const auto prismatic = kind(&Scene::CreateRigidPrismaticJointConstraint, [&](auto& p) {
        p.actorA = A();
        p.actorB = B();
        // A zero axis is refused, so the starting record needs a usable one for the other
        // prismatic cases to reach their own checks.
        p.freeAxis = {0.0f, 0.0f, 1.0f};
    });
    const auto range = kind(&Scene::CreateJointRotationRangeConstraint, [&](auto& p) {
        p.actorA = A();
        p.actorB = B();
    });
    const auto tracking = kind(&Scene::CreateJointRotationTrackingConstraint, [&](auto& p) {
        p.actorA = A();
        p.actorB = B();
    });
    const auto nodePosition = kind(&Scene::CreateDeformableNodePositionConstraint, [&](auto& p) {
        p.actor = H(_soft);
        // Index 2 has to exist on the soft body, the shell and the closed rod, because the
        // accepted cases swap the actor and keep the index.
        p.nodeIndex = 2;
    });
    const auto nodeToNode = kind(&Scene::CreateDeformableNodeToDeformableNodeConstraint, [&](auto& p) {
        p.actorA = H(_soft);
        // The second member is a shell, so setting findClosest alone is enough to trigger the
        // "only supported for soft actors" refusal.
        p.actorB = H(_shell);
        p.nodeIndexA = 1;
        p.nodeIndexB = 2;
    });
    const auto nodeToRigid = kind(&Scene::CreateDeformableNodeToRigidConstraint, [&](auto& p) {
        p.rigidActor = A();
        // A rod is deformable but not soft. The closest-point case therefore has to replace this
        // actor as well as set findClosest.
        p.deformableActor = H(_openRod);
        p.deformableNodeIndex = 3;
    });
    const auto rodElement = kind(&Scene::CreateRodElementRotationToRigidConstraint, [&](auto& p) {
        p.rigidActor = A();
        p.rodActor = H(_openRod);
        // Set explicitly because -1 is refused as out of bounds. Element 0 exists on open and
        // closed rods alike.
        p.elementIndex = 0;
    });
    const auto pivotPosition = kind(&Scene::CreateRigidPivotPositionConstraint, [&](auto& p) { p.actor = A(); });
    const auto pivotTarget = kind(&Scene::CreateRigidPivotToRigidTargetConstraint, [&](auto& p) { p.actor = A(); });
    const auto pivotRotation = kind(&Scene::CreateRigidPivotRotationConstraint, [&](auto& p) { p.actor = A(); });
    // Takes the joint and DOF as arguments because those are what its cases vary. A DOF index
    // counts within the joint: the free joint accepts 2 and refuses 3, as only its translations
    // qualify, while the revolute joint accepts 0 alone. The value defaults to a finite 0 so that
    // index cases get past the finite check.
    const auto dofTarget = [&](int joint, int dof, float value = 0.0f) {
        return CreationOf<ArticulatedSingleDofTargetConstraintParams>(
            &Scene::CreateArticulatedSingleDofTargetConstraint, [&](auto& p) {
                p.actor = H(_articulated);
                p.jointIndex = joint;
                p.dofIndex = dof;
                p.targetValue = value;
            });
    };
    const auto dofRange = [&](int joint, int dof) {
        return CreationOf<ArticulatedSingleDofRangeConstraintParams>(&Scene::CreateArticulatedSingleDofRangeConstraint,
                                                                     [&](auto& p) {
                                                                         p.actor = H(_articulated);
                                                                         p.jointIndex = joint;
                                                                         p.dofIndex = dof;
                                                                     });
    };
    // The default target must itself be an acceptable rotation, since the case on the free joint
    // is created with it and the case on the revolute joint must get as far as the joint type
    // check.
    const auto rotationTarget = [&](int joint, Quaternion target = {}) {
        return CreationOf<Articulated3dRotationTargetConstraintParams>(
            &Scene::CreateArticulated3dRotationTargetConstraint, [&](auto& p) {
                p.actor = H(_articulated);
                p.jointIndex = joint;
                p.target = target;
            });
    };
    const auto rotationRange = [&](int joint) {
        return CreationOf<Articulated3dRotationRangeConstraintParams>(
            &Scene::CreateArticulated3dRotationRangeConstraint, [&](auto& p) {
                p.actor = H(_articulated);
                p.jointIndex = joint;
            });
    };

    // Building the table only prepares the creations. Each one runs when the loop calls it with a
    // fresh Error, so the order of the rows carries no state from one case to the next.
    const struct {
        const char* what;
        Create create;
        const char* message; // nullptr: created
    } cases[] = {
        // The common checks, after the kind's own.
        {"NaN local position A and stiffness -1", spherical([](auto& p) {
             // Two faults in one record: the expected message is about the position, which shows
             // that the joint's own check runs before the common stiffness check.
             p.localPosA[1] = kNaN;
             p.stiffness = -1.0f;
         }),
         "Local position A must be finite."},
        {"infinite local position B", spherical([](auto& p) { p.localPosB[0] = kInf; }),
         "Local position B must be finite."},
        {"saturation 0", spherical([](auto& p) { p.saturation = 0.0f; }), kSaturationZero},
        {"saturation -0", spherical([](auto& p) { p.saturation = -0.0f; }), kSaturationZero},
        {"saturation NaN", spherical([](auto& p) { p.saturation = kNaN; }), "Constraint saturation must be finite."},
        {"saturation -0.5", spherical([](auto& p) { p.saturation = -0.5f; }), nullptr},
        {"stiffness -0", spherical([](auto& p) { p.stiffness = -0.0f; }), nullptr},
        {"stiffness infinite", spherical([](auto& p) { p.stiffness = kInf; }),
         "Constraint stiffness must be non-negative and finite."},
        {"stiffness and damping negative", spherical([](auto& p) {
             // With both values negative the stiffness message is expected, so stiffness is
             // checked before damping.
             p.stiffness = -1.0f;
             p.damping = -1.0f;
         }),
         "Constraint stiffness must be non-negative and finite."},
        {"damping NaN", spherical([](auto& p) { p.damping = kNaN; }),
         "Constraint damping must be non-negative and finite."},
        {"no actor", spherical([](auto& p) { p.actorA = {}; }), "Invalid ActorHandle."},
        {"soft actor A", spherical([&](auto& p) { p.actorA = H(_soft); }), "Invalid actor A type"},
        {"soft actor B", spherical([&](auto& p) { p.actorB = H(_soft); }), "Invalid actor B type"},
        {"both soft: A's message", spherical([&](auto& p) {
             // Neither actor is rigid, and the message names A, so the members are checked in the
             // order A, then B.
             p.actorA = H(_soft);
             p.actorB = H(_shell);
         }),
         "Invalid actor A type"},
        // The two-rigid kinds refuse one body twice.
        {"spherical on one body", spherical([&](auto& p) { p.actorB = A(); }), "Constrained objects cannot be the same"},
        {"prismatic on one body", prismatic([&](auto& p) { p.actorB = A(); }), "Constrained objects cannot be the same"},
        {"range on one body", range([&](auto& p) { p.actorB = A(); }), "Constrained objects cannot be the same"},
        {"tracking on one body", tracking([&](auto& p) { p.actorB = A(); }), "Constrained objects cannot be the same"},
        {"prismatic without axis", prismatic([](auto& p) { p.freeAxis = {}; }), "Free axis must be non-zero and finite."},
        {"prismatic max 0.1 min 0.2", prismatic([](auto& p) {
             // The limits cross: 0.1 as the maximum lies below 0.2 as the minimum. Setting the
             // minimum alone is accepted, so the comparison applies only when both limits are
             // present.
             p.max = 0.1f;
             p.min = 0.2f;
         }),
         "Wrong limits for prismatic joint"},
        {"prismatic limits before handles", prismatic([](auto& p) {
             // The same crossed limits with an empty handle added. The limits message still wins,
             // so parameter values are checked before handles are resolved.
             p.max = 0.1f;
             p.min = 0.2f;
             p.actorA = {};
         }),
         "Wrong limits for prismatic joint"},
        {"prismatic with min only", prismatic([](auto& p) { p.min = 0.2f; }), nullptr},
        {"range NaN frame", range([](auto& p) { p.refFrameRotVec[2] = kNaN; }),
         "Reference frame rotation vector must be finite."},
        {"range", range([](auto&) {}), nullptr},
        {"tracking", tracking([](auto&) {}), nullptr},
        // Deformable members.
        {"node position on a rigid body", nodePosition([&](auto& p) { p.actor = A(); }), kNotDeformable},
        {"node position NaN", nodePosition([](auto& p) { p.position[0] = kNaN; }),
         "Deformable node position must be finite."},
        {"node 4 of 4", nodePosition([](auto& p) { p.nodeIndex = 4; }), "Node index out-of-bounds"},
        {"default node -1", nodePosition([](auto& p) { p.nodeIndex = -1; }), "Node index out-of-bounds"},
        {"node position on a shell", nodePosition([&](auto& p) { p.actor = H(_shell); }), nullptr},
        {"node position on a rod", nodePosition([&](auto& p) { p.actor = H(_closedRod); }), nullptr},
        {"node to node", nodeToNode([](auto&) {}), nullptr},
        {"two nodes of one soft body", nodeToNode([&](auto& p) { p.actorB = H(_soft); }), nullptr},
        {"node to node with a rigid body", nodeToNode([&](auto& p) { p.actorB = B(); }), kNotDeformable},
        {"closest on a shell", nodeToNode([](auto& p) { p.findClosest = true; }),
         "Find closest only supported for soft actors."},
        {"closest without surface", nodeToNode([&](auto& p) {
             // Actor B is soft but has no surface to search, which separates this failure from the
             // shell case, where the actor type is already wrong.
             p.actorB = H(_bareSoft);
             p.findClosest = true;
         }),
         "Find closest found no surface triangle."},
        {"node to rigid NaN", nodeToRigid([](auto& p) { p.rigidLocalPos[2] = kNaN; }),
         "Rigid local position must be finite."},
        {"node to rigid, soft as rigid", nodeToRigid([&](auto& p) { p.rigidActor = H(_soft); }),
         "Invalid rigid actor type"},
        {"node to rigid, box as deformable", nodeToRigid([&](auto& p) { p.deformableActor = B(); }), kNotDeformable},
        {"node to rigid", nodeToRigid([](auto&) {}), nullptr},
        {"node to rigid, closest", nodeToRigid([&](auto& p) {
             // Replaces the rod with the soft body that has a surface, the one deformable in the
             // fixture shown to satisfy a closest-point search.
             p.deformableActor = H(_soft);
             p.findClosest = true;
         }),
         nullptr},
        // Rod elements: an open rod of 5 nodes has elements 0 to 3, a closed one 0 to 4.
        {"rod element 4 of an open rod", rodElement([](auto& p) { p.elementIndex = 4; }), "Element index out of bounds"},
        {"rod element 3 of an open rod", rodElement([](auto& p) { p.elementIndex = 3; }), nullptr},
        {"rod element 4 of a closed rod", rodElement([&](auto& p) {
             // Index 4 is the closing element, which runs from node 4 to node 0. The same index on
             // the open rod is refused in the row before last.
             p.rodActor = H(_closedRod);
             p.elementIndex = 4;
         }),
         nullptr},
        {"default rod element -1", rodElement([](auto& p) { p.elementIndex = -1; }), "Element index out of bounds"},
        {"rod element, rod as rigid", rodElement([&](auto& p) { p.rigidActor = H(_openRod); }),
         "Invalid rigid actor type"},
        {"rod element, soft as rod", rodElement([&](auto& p) { p.rodActor = H(_soft); }), "Invalid rod actor type"},
        // Rigid pivots.
        {"pivot target and local NaN", pivotPosition([](auto& p) {
             // Both positions are bad and the target is reported, so this kind checks the target
             // first. The pivot-to-target kind below does the reverse.
             p.targetPosition[0] = kNaN;
             p.localPosition[0] = kNaN;
         }),
         "Target position must be finite."},
        {"pivot local NaN", pivotPosition([](auto& p) { p.localPosition[1] = kInf; }), "Local position must be finite."},
        {"pivot on a soft body", pivotPosition([&](auto& p) { p.actor = H(_soft); }),
         "Invalid actor type for this handle"},
        {"pivot", pivotPosition([](auto&) {}), nullptr},
        {"pivot to target, local first", pivotTarget([](auto& p) {
             // Here the local position is reported although the target transform is bad too. The
             // order differs between kinds, so merging their checks into one helper would change
             // which message comes first.
             p.localPosition[0] = kNaN;
             p.targetTransform.translation[0] = kNaN;
         }),
         "Local position must be finite."},
        {"pivot to target NaN", pivotTarget([](auto& p) { p.targetTransform.rotation.y = kNaN; }),
         "Target transform must be finite."},
        {"pivot to target zero rotation", pivotTarget([](auto& p) { p.targetTransform.rotation = {0, 0, 0, 0}; }),
         "Target quaternion must be non-zero."},
        {"pivot to target", pivotTarget([](auto&) {}), nullptr},
        {"pivot rotation target NaN", pivotRotation([](auto& p) {
             // Target before local again, as for the pivot position kind.
             p.targetRotation[0] = kNaN;
             p.localRotation[0] = kNaN;
         }),
         "Target rotation must be finite."},
        {"pivot rotation local NaN", pivotRotation([](auto& p) { p.localRotation[0] = kNaN; }),
         "Local rotation must be finite."},
        {"pivot rotation", pivotRotation([](auto&) {}), nullptr},
        // Articulated joints: free (0), revolute (1), spherical (2), prismatic (3), hard (4).
        {"dof target infinite", dofTarget(0, 0, kInf), "Target DoF must be finite."},
        {"dof target on a box", [&](Error& e) {
             // Written out by hand because dofTarget always fills in the articulated actor, and
             // this case needs a box in its place.
             ArticulatedSingleDofTargetConstraintParams p;
             p.actor = A();
             return _scene->CreateArticulatedSingleDofTargetConstraint(p, e);
         },
         "Invalid actor type"},
        {"joint 5 of 5", dofTarget(5, 0), "The joint id is not valid"},
        {"joint -1", dofTarget(-1, 0), "The joint id is not valid"},
        {"free joint dof 2", dofTarget(0, 2), nullptr},
        {"free joint dof 3", dofTarget(0, 3), "Wrong dof index for ArticulatedSingleDofTargetConstraint"},
        {"free joint dof -1", dofTarget(0, -1), "Wrong dof index for ArticulatedSingleDofTargetConstraint"},
        {"spherical joint", dofTarget(2, 0), "ArticulatedSingleDofTargetConstraint must affect a translation or 1D joint"},
        {"hard joint", dofTarget(4, 0), "ArticulatedSingleDofTargetConstraint must affect a translation or 1D joint"},
        {"revolute joint dof 0", dofTarget(1, 0), nullptr},
        {"revolute joint dof 1", dofTarget(1, 1), "Wrong dof index for ArticulatedSingleDofTargetConstraint"},
        {"prismatic joint dof 0", dofTarget(3, 0), nullptr},
        {"dof range on a spherical joint", dofRange(2, 0),
         "ArticulatedSingleDofRangeConstraint must affect a translation or 1D joint"},
        {"dof range dof 1 of a revolute", dofRange(1, 1), "Wrong dof index for ArticulatedSingleDofRangeConstraint"},
        {"dof range", dofRange(1, 0), nullptr},
        {"rotation target NaN", rotationTarget(2, {kNaN, 0, 0, 1}), "Target quaternion must be finite."},
        {"rotation target zero", rotationTarget(2, {0, 0, 0, 0}), "Target quaternion must be non-zero."},
        {"rotation target on a revolute joint", rotationTarget(1),
         "Articulated3dRotationTargetConstraint must affect a joint with 3D rotation (spherical or free)"},
        {"rotation target on a free joint", rotationTarget(0), nullptr},
        {"rotation range on a prismatic joint", rotationRange(3),
         "Articulated3dRotationRangeConstraint must affect a joint with 3D rotation (spherical or free)"},
        {"rotation range on a spherical joint", rotationRange(2), nullptr},
    };
    // Includes actors that a given case does not touch, so the check after each case would also
    // notice a constraint registered on the wrong member.
    const std::vector<entt::entity> members = {EntityOf(_a), EntityOf(_b), _soft,     _bareSoft,
                                               _shell,       _openRod,     _closedRod, _articulated};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the creation and compared afterwards, so that a refused creation which had
        // already made an entity shows up as a difference.
        const size_t live = LiveEntities();
        Error error;
        Constraint* constraint = c.create(error);
        if (c.message != nullptr) {
            EXPECT_EQ(constraint, nullptr);
            // Compares the characters of the whole message, so rewording an error in the scene
            // code means changing the matching text here.
            EXPECT_STREQ(error.GetMessage(), c.message);
            EXPECT_EQ(LiveEntities(), live);
        } else {
            // An assertion that ends the test, because the pointer is handed to DestroyConstraint
            // just below. It also means the remaining rows are not run after such a failure.
            ASSERT_NE(constraint, nullptr) << error.GetMessage();
            // Exactly one constraint can be expected because each earlier row has destroyed what
            // it created.
            EXPECT_EQ(_scene->GetNumConstraints(), 1u);
            _scene->DestroyConstraint(constraint);
        }
        EXPECT_EQ(_scene->GetNumConstraints(), 0u);
        EXPECT_EQ(LiveEntities(), live);
        for (const entt::entity member : members) {
            // The component itself has to be gone, not merely hold an empty list. Destroying a
            // member's last constraint must therefore remove it, and a refused creation must not
            // leave one behind.
            EXPECT_FALSE(Reg().all_of<CConstraintMemberInfo>(member));
        }
    }

    // A creation handed a failure creates nothing, whatever its parameters.
    Error failed;
    // Puts the error in a failed state before the call. The parameters used next are those of the
    // accepted "pivot" case, so only the earlier error can explain the null result, and its text
    // must survive unchanged.
    TARVO_SET_ERROR(failed, "earlier");
    const size_t live = LiveEntities();
    EXPECT_EQ(pivotPosition([](auto&) {})(failed), nullptr);
    EXPECT_STREQ(failed.GetMessage(), "earlier");
    EXPECT_EQ(LiveEntities(), live);
}

// What each kind keeps: its name, its members' DOFs and targets, and what it derived.
TEST_F(ConstraintCreationTest, KindsRecordTheirMembersDofsAndTargets) {
    // One Error serves all seven creations. A creation handed a failure makes nothing and keeps
    // the first message, so the single assertion after the last creation covers them all and
    // reports the first failure.
    Error error;
    RodElementRotationToRigidConstraintParams rodParams;
    rodParams.rigidActor = A();
    rodParams.rodActor = H(_closedRod);
    // The closing element is chosen because its DOFs wrap round to the start of the rod.
    rodParams.elementIndex = 4;
    Constraint* rod = _scene->CreateRodElementRotationToRigidConstraint(rodParams, error);
    ArticulatedSingleDofTargetConstraintParams dofParams;
    dofParams.actor = H(_articulated);
    dofParams.jointIndex = 3;
    Constraint* dof = _scene->CreateArticulatedSingleDofTargetConstraint(dofParams, error);
    Articulated3dRotationTargetConstraintParams rotationParams;
    rotationParams.actor = H(_articulated);
    rotationParams.jointIndex = 0;
    // Deliberately of length 2, to show below that the stored target is normalised.
    rotationParams.target = {0.0f, 0.0f, 0.0f, 2.0f};
    Constraint* rotation = _scene->CreateArticulated3dRotationTargetConstraint(rotationParams, error);
    DeformableNodeToDeformableNodeConstraintParams nodeParams;
    nodeParams.actorA = H(_openRod);
    nodeParams.actorB = H(_soft);
    nodeParams.nodeIndexA = 2;
    nodeParams.nodeIndexB = 3;
    Constraint* nodes = _scene->CreateDeformableNodeToDeformableNodeConstraint(nodeParams, error);
    RigidPivotToRigidTargetConstraintParams targetParams;
    targetParams.actor = A();
    targetParams.targetTransform.rotation = {0.0f, 0.0f, 0.0f, 2.0f};
    Constraint* target = _scene->CreateRigidPivotToRigidTargetConstraint(targetParams, error);
    RigidPivotRotationConstraintParams pivotRotationParams;
    pivotRotationParams.actor = B();
    Constraint* pivotRotation = _scene->CreateRigidPivotRotationConstraint(pivotRotationParams, error);
    JointRotationTrackingConstraintParams trackingParams;
    trackingParams.actorA = A();
    trackingParams.actorB = B();
    Constraint* tracking = _scene->CreateJointRotationTrackingConstraint(trackingParams, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // The explicit return type makes this hand out a reference into the registry. With a deduced
    // type the lambda would copy the component on each call.
    const auto info = [&](Constraint* c) -> const CConstraintInfo& { return Reg().get<CConstraintInfo>(EntityOf(c)); };
    using Dofs = std::vector<std::vector<int32_t>>;
    // The last element of a closed rod of five nodes ends at node 0.
    EXPECT_EQ(info(rod).name, "RodElementRotationToRigidConstraint");
    // The box contributes its rotation, DOFs 3 to 5, which follow its three translations. With
    // four DOFs a rod node, element 4 starts at 4 * 4 = 16 for node 4, then continues with 0 to 3
    // for node 0.
    EXPECT_EQ(info(rod).actorDofs, (Dofs{{3, 4, 5}, {16, 17, 18, 19, 0, 1, 2, 3}}));
    EXPECT_EQ(info(rod).actors, (std::vector<entt::entity>{EntityOf(_a), _closedRod}));
    // Joint DOFs are numbered one joint after another: the free joint takes 0 to 5, the revolute
    // 6, the spherical 7 to 9, so the prismatic joint 3 gets 10. The default dofIndex selects its
    // only DOF.
    EXPECT_EQ(info(dof).actorDofs, (Dofs{{10}}));
    EXPECT_EQ(info(dof).actorTargets, (Dofs{{10}}));
    // Joint 0 is free, so its rotation follows its three translations.
    EXPECT_EQ(info(rotation).actorDofs, (Dofs{{3, 4, 5}}));
    EXPECT_EQ(info(nodes).name, "DeformableNodeToDeformableNodeConstraint");
    // Rod node 2 starts at 2 * 4 = 8 and gives only its three positions, leaving out DOF 11. Soft
    // node 3 starts at 3 * 3 = 9. The two lists overlap in value but number the DOFs of different
    // actors.
    EXPECT_EQ(info(nodes).actorDofs, (Dofs{{8, 9, 10}, {9, 10, 11}})) << "four DOFs a rod node, three a soft one";
    EXPECT_EQ(info(target).actorTargets, (Dofs{{0, 1, 2, 3, 4, 5}}));
    // Targets that can be differentiated: those of the kinds whose targets are DOFs.
    EXPECT_EQ(info(dof).GetNumTargets(), 1);
    EXPECT_EQ(info(rotation).GetNumTargets(), 3);
    EXPECT_EQ(info(pivotRotation).GetNumTargets(), 3);
    EXPECT_EQ(info(target).GetNumTargets(), 6);
    EXPECT_EQ(info(tracking).GetNumTargets(), 0);
    EXPECT_EQ(info(rod).GetNumTargets(), 0);
    // The tracking constraint reports no targets through its info, yet its type has three
    // constrained ones. The two counts answer different questions and cannot stand in for each
    // other.
    EXPECT_EQ(GetNumConstrainedTargets(ConstraintType::JointRotationTracking), 3);

    // Rotations are kept normalised.
    const Quaternion& kept = Reg().get<CConstraintTarget<Quaternion, TimeStep::Current>>(EntityOf(rotation)).value;
    // The target {0, 0, 0, 2} divided by its length 2 gives {0, 0, 0, 1}. That division is exact
    // in floating point, so no tolerance is needed.
    EXPECT_EQ(kept, Quaternion::Identity());
    const TransformRT& transform =
        Reg().get<CConstraintTarget<TransformRT, TimeStep::Current>>(EntityOf(target)).value;
    EXPECT_EQ(transform.rotation, Quaternion::Identity());
    // The target at the start of the stage must be filled in at creation with the same normalised
    // rotation as the current one.
    EXPECT_EQ(transform.rotation,
              (Reg().get<CConstraintTarget<TransformRT, TimeStep::StageStart>>(EntityOf(target)).value.rotation));

    // Each member lists its constraints in creation order.
    EXPECT_EQ(Reg().get<CConstraintMemberInfo>(EntityOf(_a)).constraints,
              (std::vector<entt::entity>{EntityOf(rod), EntityOf(target), EntityOf(tracking)}));
    EXPECT_EQ(Reg().get<CConstraintMemberInfo>(_articulated).constraints,
              (std::vector<entt::entity>{EntityOf(dof), EntityOf(rotation)}));
}

// Checks that the stored joint rotation carries the free axis onto z. For an axis along x that is
// minus a quarter turn about y, with y = -sqrt(0.5) and w = sqrt(0.5). For -z any perpendicular
// axis would serve for the half turn, and the test fixes it as x.
TEST_F(ConstraintCreationTest, PrismaticJointFrameTurnsTheFreeAxisOntoZ) {
    // A quarter turn about z leaves the z axis exactly where it is.
    Actor* turned = Box({Quaternion{0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)}, {0.0f, 0.0f, 0.0f}});
    Actor* plain = Box({Quaternion::Identity(), {1.0f, 2.0f, 3.0f}});
    const struct {
        const char* what;
        Actor* a;
        // Need not have unit length: {0, 0, 2} has to give the same identity rotation as a unit z
        // axis.
        Vec3 freeAxis;
        Quaternion expected;
    } cases[] = {
        {"along -z: pi about x", turned, {0.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},
        {"along z: the identity", plain, {0.0f, 0.0f, 2.0f}, Quaternion::Identity()},
        {"along x: a quarter about y", plain, {1.0f, 0.0f, 0.0f}, {0.0f, -std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RigidPrismaticJointConstraintParams params;
        params.actorA = c.a->GetHandle();
        params.actorB = B();
        params.freeAxis = c.freeAxis;
        // Only the lower limit is set, so that the checks below can tell a stored limit from an
        // absent one.
        params.min = -1.0f;
        Error error;
        Constraint* joint = _scene->CreateRigidPrismaticJointConstraint(params, error);
        ASSERT_NE(joint, nullptr) << error.GetMessage();
        const auto& data = Reg().get<CConstraintData<ConstraintType::RigidPrismaticJoint>>(EntityOf(joint));
        // Compared component by component, although a quaternion and its negative describe the
        // same rotation. The sign is thus part of what is expected.
        EXPECT_NEAR(data.jointRotation.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(data.jointRotation.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(data.jointRotation.z, c.expected.z, 1e-6f);
        EXPECT_NEAR(data.jointRotation.w, c.expected.w, 1e-6f);
        // A limit that was not given stays empty instead of being replaced by some large number.
        EXPECT_FALSE(data.max.has_value());
        EXPECT_EQ(data.min, std::optional<float>(-1.0f));
        // At creation B sits at its offset: the joint's residual is zero.
        const DynamicArray<float> values = joint->EvaluateConstraint();
        // Absolute values are summed so that errors of opposite sign, such as 0.3 and -0.3, cannot
        // cancel out.
        EXPECT_NEAR(std::fabs(values[0]) + std::fabs(values[1]) + std::fabs(values[2]), 0.0f, 1e-5f);
    }
    RigidPrismaticJointConstraintParams exact;
    exact.actorA = plain->GetHandle();
    exact.actorB = B();
    // An axis that already equals z must give the identity with no rounding, hence the comparison
    // without a tolerance, unlike in the loop above.
    exact.freeAxis = {0.0f, 0.0f, 1.0f};
    Error error;
    Constraint* joint = _scene->CreateRigidPrismaticJointConstraint(exact, error);
    ASSERT_NE(joint, nullptr);
    EXPECT_EQ(Reg().get<CConstraintData<ConstraintType::RigidPrismaticJoint>>(EntityOf(joint)).jointRotation,
              Quaternion::Identity())
        << "exactly";
}

// Covers two sorts of derived data: pivots moved to the centre of mass, and relations measured
// from the members' poses at creation.
TEST_F(ConstraintCreationTest, DerivedDataHoldsTheMembersAtCreation) {
    Error error;
    // Pivots relative to the centres of mass (0.5, 0.5, 0.5 in the box's frame).
    RigidSphericalJointConstraintParams spherical;
    spherical.actorA = A();
    spherical.actorB = B();
    spherical.localPosA = {0.5f, 0.5f, 1.0f};
    spherical.localPosB = {0.0f, 0.0f, 0.0f};
    Constraint* joint = _scene->CreateRigidSphericalJointConstraint(spherical, error);
    // Every constraint that holds its members' present relation starts at zero.
    JointRotationTrackingConstraintParams trackingParams;
    trackingParams.actorA = A();
    trackingParams.actorB = B();
    // An arbitrary reference frame: turning the axes in which the error is expressed must not make
    // the initial error differ from zero.
    trackingParams.refFrameRotVec = {0.3f, 0.2f, -0.7f};
    Constraint* tracking = _scene->CreateJointRotationTrackingConstraint(trackingParams, error);
    JointRotationRangeConstraintParams rangeParams;
    rangeParams.actorA = A();
    rangeParams.actorB = B();
    rangeParams.refFrameRotVec = {-0.1f, 0.4f, 0.2f};
    // The range is kept narrow on purpose. The boxes' relative rotation is far larger than 0.01
    // radians, so a range measured from the identity instead of the rest rotation would be
    // violated at once.
    rangeParams.angleRangeX = {-0.01f, 0.01f};
    rangeParams.angleRangeY = {-0.01f, 0.01f};
    rangeParams.angleRangeZ = {-0.01f, 0.01f};
    Constraint* range = _scene->CreateJointRotationRangeConstraint(rangeParams, error);
    DeformableNodeToRigidConstraintParams tie;
    tie.rigidActor = B();
    tie.deformableActor = H(_soft);
    // Only the node is chosen and rigidLocalPos keeps its default, so the attachment point on the
    // box has to be derived from where the node is at creation.
    tie.deformableNodeIndex = 3;
    Constraint* tied = _scene->CreateDeformableNodeToRigidConstraint(tie, error);
    RodElementRotationToRigidConstraintParams rodParams;
    rodParams.rigidActor = B();
    rodParams.rodActor = H(_closedRod);
    rodParams.elementIndex = 2;
    rodParams.refFrameRotVec = {0.0f, 1.0f, 0.0f};
    Constraint* rod = _scene->CreateRodElementRotationToRigidConstraint(rodParams, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const auto& data = Reg().get<CConstraintData<ConstraintType::RigidSphericalJoint>>(EntityOf(joint));
    for (int i = 0; i < 3; ++i) {
        // The centre of mass is subtracted from the given pivots: {0.5, 0.5, 1.0} becomes {0, 0,
        // 0.5} for A, and the origin becomes -0.5 on each axis for B.
        EXPECT_NEAR(data.localPosA[i], i == 2 ? 0.5f : 0.0f, 1e-6f);
        EXPECT_NEAR(data.localPosB[i], -0.5f, 1e-6f);
    }
    // The spherical joint is left out because its pivots are given by the caller and need not meet
    // at creation. The four listed here derive their reference from the present poses.
    for (Constraint* c : {tracking, range, tied, rod}) {
        SCOPED_TRACE(Reg().get<CConstraintInfo>(EntityOf(c)).name);
        const DynamicArray<float> values = c->EvaluateConstraint();
        // Fixes the size first, since an empty result would pass the loop below without checking a
        // single value.
        ASSERT_EQ(values.size(), 3u);
        for (float v : values) {
            EXPECT_NEAR(v, 0.0f, 2e-6f);
        }
    }
    // The tie holds the node where it was, not at rigidLocalPos.
    EXPECT_NE(Reg().get<CConstraintData<ConstraintType::DeformableNodeToRigid>>(EntityOf(tied)).rigidLocalPos,
              (Vec3{0.0f, 0.0f, 0.0f}));
    // The range is measured around the rest rotation: the relative rotation at creation.
    EXPECT_NE(Reg().get<CConstraintData<ConstraintType::JointRotationRange>>(EntityOf(range)).restRotation,
              Quaternion::Identity());
}

// A pair counts as mixed when at least one body is a link and the two do not belong to the same
// articulated actor. Two free bodies have no such owner and so are not mixed.
TEST_F(ConstraintCreationTest, MixedLinksAreThoseOfDifferentOwners) {
    const entt::entity linkA = LinkOf(_articulated);
    // Each call has to yield a different link of the same actor, because a spherical joint between
    // one body and itself is refused and the third case would then fail.
    const entt::entity linkB = LinkOf(_articulated);
    // A second articulated actor, made here so that two links can have different parents.
    const entt::entity otherLink = LinkOf(Articulated());
    const struct {
        const char* what;
        entt::entity a;
        entt::entity b;
        bool mixed;
    } cases[] = {
        {"two free bodies", EntityOf(_a), EntityOf(_b), false},
        {"a link and a free body", linkA, EntityOf(_b), true},
        {"two links of one actor", linkA, linkB, false},
        {"links of two actors", linkA, otherLink, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RigidSphericalJointConstraintParams params;
        params.actorA = H(c.a);
        params.actorB = H(c.b);
        Error error;
        Constraint* joint = _scene->CreateRigidSphericalJointConstraint(params, error);
        ASSERT_NE(joint, nullptr) << error.GetMessage();
        EXPECT_EQ(Reg().get<CConstraintInfo>(EntityOf(joint)).hasMixedLinks, c.mixed);
        // Confirms that the table's first bodies are what their labels say: linkA must have
        // _articulated as its parent, and the free box must not. Without this the flag could match
        // for the wrong reason.
        EXPECT_EQ(TryGetParentArticulatedActor(Reg(), c.a) == _articulated, c.a != EntityOf(_a));
    }
}

} // namespace
} // namespace tarvo
