/*
 * Exercises constraints through the Constraint and Scene interfaces: what a constraint reports,
 * which setters it accepts, and how the scene finds, lists and destroys it. The first fixture
 * makes one constraint of each kind and looks it up by type, so that table-driven tests can run
 * one operation over all fifteen kinds. The second makes its constraints test by test and follows
 * member lists, handles and destruction. Calls report failure through an Error argument or a log
 * line, and several tests also read the registry components to confirm that a refused call stored
 * nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/constraint_fixtures.h"
#include "utils/assert_recorder.h"

#include "actor/tarvo_query.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class ConstraintHandleTest : public testing::ConstraintSceneTest {
protected:
    void SetUp() override {
        ConstraintSceneTest::SetUp();
        _a = Box({}, "a");
        _b = Box({Quaternion::Identity(), {2.0f, 0.0f, 0.0f}}, "b");
        _soft = SoftBody();
        _rod = Rod(5, true);
        _articulated = Articulated();
        // Each entity is turned into a Constraint pointer through its handle, built from the
        // scene's handle value and the entity's integer. The order of EveryKindOn must be kept,
        // because Of depends on it.
        for (const entt::entity e : EveryKindOn(_a, _b, _soft, _rod, _articulated)) {
            _kinds.push_back(_scene->GetConstraint(ConstraintHandle::FromParts(_scene->GetHandle().value,
                                                                               entt::to_integral(e))));
        }
    }

    // The constraint of a kind (value 1 to 15).
    Constraint* Of(ConstraintType type) { return _kinds[size_t(type) - 1]; }

    Actor* _a = nullptr;
    Actor* _b = nullptr;
    entt::entity _soft = entt::null;
    entt::entity _rod = entt::null;
    entt::entity _articulated = entt::null;
    // Indexed by type value minus 1, as the kinds start at 1. The pointers are borrowed and not
    // deleted here.
    std::vector<Constraint*> _kinds;
};

// This also pins the order that Of leans on: entry i is the kind with value i + 1.
TEST_F(ConstraintHandleTest, EveryKindReportsItselfAndItsValues) {
    ASSERT_EQ(_kinds.size(), 15u);
    const uint64_t scene = _scene->GetHandle().value;
    for (size_t i = 0; i < _kinds.size(); ++i) {
        Constraint* c = _kinds[i];
        ASSERT_NE(c, nullptr);
        const ConstraintType type = ConstraintType(i + 1);
        SCOPED_TRACE(ConstraintTypeName(type));
        EXPECT_EQ(c->GetType(), type);
        // A handle packs the scene's handle value into the upper 32 bits and the entity into the
        // lower 32, so each half can be checked by itself.
        EXPECT_EQ(c->GetHandle().value >> 32, scene);
        EXPECT_EQ(c->GetHandle().value & 0xFFFFFFFFu, entt::to_integral(EntityOf(c)));
        // One value for the single-DOF kinds, three for the others.
        const bool single = type == ConstraintType::ArticulatedSingleDofRange ||
                            type == ConstraintType::ArticulatedSingleDofTarget;
        EXPECT_EQ(c->EvaluateConstraint().size(), single ? 1u : 3u);
        EXPECT_EQ(c->GetNumActors(), GetNumConstrainedActors(type));
        EXPECT_EQ(c->GetStiffness(), 1000000.0f);
        // A negative saturation means that saturation is disabled.
        EXPECT_EQ(c->GetSaturation(), -1.0f);
    }
    EXPECT_EQ(GetConstraintResidualSize(ConstraintType::None), 0);
}

// The rows run in order against one joint, so each starts from what earlier rows left. After 5 and
// then -0 are stored as stiffness, the refused -1 must leave -0 in place.
TEST_F(ConstraintHandleTest, PenaltySettersCheckTheirValueAndKeepTheOldOneOnFailure) {
    Constraint* c = Of(ConstraintType::RigidSphericalJoint);
    using Set = std::function<void(float, Error&)>;
    using Get = std::function<float()>;
    // The lambdas capture the Constraint pointer by value, and the loop below reuses the name c
    // for a table row.
    const Set stiffness = [c](float v, Error& e) { c->SetStiffness(v, e); };
    const Set damping = [c](float v, Error& e) { c->SetDamping(v, e); };
    const Set saturation = [c](float v, Error& e) { c->SetSaturation(v, e); };
    const Get getStiffness = [c] { return c->GetStiffness(); };
    const Get getDamping = [c] { return c->GetDamping(); };
    const Get getSaturation = [c] { return c->GetSaturation(); };
    const struct {
        const char* what;
        Set set;
        Get get;
        float value;
        const char* message; // nullptr: stored
    } cases[] = {
        {"stiffness 5", stiffness, getStiffness, 5.0f, nullptr},
        {"stiffness -0", stiffness, getStiffness, -0.0f, nullptr},
        {"stiffness -1", stiffness, getStiffness, -1.0f, "Stiffness must be non-negative and finite."},
        {"stiffness infinite", stiffness, getStiffness, kInf, "Stiffness must be non-negative and finite."},
        {"damping 2", damping, getDamping, 2.0f, nullptr},
        {"damping NaN", damping, getDamping, kNaN, "Damping must be non-negative and finite."},
        {"saturation 0.5", saturation, getSaturation, 0.5f, nullptr},
        {"saturation -0.5", saturation, getSaturation, -0.5f, nullptr},
        {"saturation 0", saturation, getSaturation, 0.0f,
         "Saturation must not be zero. Use any negative value to disable saturation or a positive value to enable "
         "it."},
        {"saturation NaN", saturation, getSaturation, kNaN, "Saturation must be finite."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const float before = c.get();
        Error error;
        c.set(c.value, error);
        if (c.message == nullptr) {
            EXPECT_TRUE(error.IsOK());
            // -0 and 0 compare equal, so the sign bit is checked too: a stored -0 has to come back
            // as -0.
            EXPECT_EQ(std::signbit(c.get()), std::signbit(c.value));
            EXPECT_EQ(c.get(), c.value);
        } else {
            EXPECT_STREQ(error.GetMessage(), c.message);
            EXPECT_EQ(c.get(), before);
        }
        // An error that already failed changes nothing.
        Error failed;
        // 123 would be a valid value for all three setters and no row stores it, so reading it
        // back would mean that the failed Error was ignored.
        TARVO_SET_ERROR(failed, "earlier");
        c.set(123.0f, failed);
        EXPECT_NE(c.get(), 123.0f);
    }
    // The evaluation reads the stored record: a changed stiffness is what the constraint has.
    EXPECT_EQ(Reg().get<CConstraintInfo>(EntityOf(c)).params.stiffness, -0.0f);
}

// Runs each operation on all fifteen kinds, 5 x 15 = 75 pairs. A kind in the reaches list must
// take the call, and any other must refuse it with that operation's message. The constraints are
// shared between operations, so the table order matters for the values checked at the end.
TEST_F(ConstraintHandleTest, TargetSettersReachTheirKindsOnly) {
    using Op = std::function<void(Constraint*, Error&)>;
    const Op position = [](Constraint* c, Error& e) { c->SetTargetPosition({1.0f, 2.0f, 3.0f}, e); };
    const Op rotation = [](Constraint* c, Error& e) { c->SetTargetRotation({0.0f, 0.0f, 0.0f, 2.0f}, e); };
    const Op dof = [](Constraint* c, Error& e) { c->SetTargetDofValue(0.5f, e); };
    const Op old = [](Constraint* c, Error& e) { c->UpdateOldTarget(e); };
    // The second quaternion, (0, 0, 1, 1), has length sqrt(2). Relative to the identity it is a
    // quarter turn about z, (0, 0, 0.7071, 0.7071) after normalising.
    const Op reference = [](Constraint* c, Error& e) {
        c->SetReferenceRotations(Quaternion::Identity(), {0.0f, 0.0f, 1.0f, 1.0f}, e);
    };
    using T = ConstraintType;
    const std::vector<T> positions = {T::RigidPivotPosition, T::RigidPivotToRigidTarget, T::DeformableNodePosition};
    const std::vector<T> rotations = {T::Articulated3dRotationTarget, T::JointRotationTracking, T::RigidPivotRotation,
                                      T::RodElementRotationToRigid, T::RigidPivotToRigidTarget};
    const std::vector<T> dofs = {T::ArticulatedSingleDofTarget};
    // The position, rotation and DoF lists taken together. RigidPivotToRigidTarget stands in two
    // of them, so 3 + 5 + 1 entries make 8 kinds.
    const std::vector<T> olds = {T::ArticulatedSingleDofTarget, T::Articulated3dRotationTarget,
                                 T::JointRotationTracking,      T::RigidPivotPosition,
                                 T::RigidPivotToRigidTarget,    T::RigidPivotRotation,
                                 T::DeformableNodePosition,     T::RodElementRotationToRigid};
    const std::vector<T> references = {T::JointRotationTracking, T::RodElementRotationToRigid};
    const struct {
        const char* what;
        Op op;
        std::vector<T> reaches;
        const char* refusal;
    } operations[] = {
        {"SetTargetPosition", position, positions, "Constraint type has no position target"},
        {"SetTargetRotation", rotation, rotations, "Constraint type has no rotation target"},
        {"SetTargetDofValue", dof, dofs, "Component component not found"},
        {"UpdateOldTarget", old, olds, "Constraint type has no old target"},
        {"SetReferenceRotations", reference, references, "Constraint must have a relative rotation target"},
    };
    for (const auto& operation : operations) {
        for (int kind = 1; kind <= 15; ++kind) {
            const T type = T(kind);
            SCOPED_TRACE(std::string(operation.what) + " on " + ConstraintTypeName(type));
            // A new Error for each pair, since one left failed by a refusal would spoil the next
            // check.
            Error error;
            operation.op(Of(type), error);
            const bool reaches =
                std::find(operation.reaches.begin(), operation.reaches.end(), type) != operation.reaches.end();
            if (reaches) {
                EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            } else {
                EXPECT_STREQ(error.GetMessage(), operation.refusal);
            }
        }
    }

    // A transform target takes the position as its translation and the rotation as its rotation.
    Constraint* transform = Of(T::RigidPivotToRigidTarget);
    // Held by reference, so the effect of each setter shows here at once. Setting the translation
    // must leave the rotation alone, and the reverse.
    auto& target = Reg().get<CConstraintTarget<TransformRT, TimeStep::Current>>(EntityOf(transform)).value;
    Error error;
    transform->SetTargetPosition({4.0f, 5.0f, 6.0f}, error);
    const Quaternion turn = rigid::ExpRotation({0.0f, 0.0f, 0.5f});
    EXPECT_EQ(target.rotation, Quaternion::Identity()) << "SetTargetRotation above stored (0, 0, 0, 2) as the identity";
    transform->SetTargetRotation(turn, error);
    EXPECT_EQ(target.translation, (Vec3{4.0f, 5.0f, 6.0f}));
    EXPECT_NEAR(target.rotation.z, turn.z, 1e-7f);
    // The relative target of two absolute rotations: conj(first) (x) second, normalised.
    const auto& tracked =
        Reg().get<CConstraintTarget<Quaternion, TimeStep::Current>>(EntityOf(Of(T::JointRotationTracking))).value;
    // SetReferenceRotations is the last table row, so its result replaced the rotation that
    // SetTargetRotation had stored in the same target.
    EXPECT_NEAR(tracked.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(tracked.w, std::sqrt(0.5f), 1e-6f);
    const entt::entity dofTarget = EntityOf(Of(T::ArticulatedSingleDofTarget));
    EXPECT_EQ((Reg().get<CConstraintTarget<float, TimeStep::Current>>(dofTarget).value), 0.5f);
}

// Each case must fail with its own message, and the pivot's position and rotation targets must be
// the same after all of them as before.
TEST_F(ConstraintHandleTest, TargetSettersRefuseValuesThatCannotBeTargets) {
    Constraint* pivot = Of(ConstraintType::RigidPivotPosition);
    Constraint* rotation = Of(ConstraintType::RigidPivotRotation);
    Constraint* dof = Of(ConstraintType::ArticulatedSingleDofTarget);
    Constraint* tracking = Of(ConstraintType::JointRotationTracking);
    const auto& position = Reg().get<CConstraintTarget<Vec3, TimeStep::Current>>(EntityOf(pivot)).value;
    const auto& quaternion = Reg().get<CConstraintTarget<Quaternion, TimeStep::Current>>(EntityOf(rotation)).value;
    // The references above follow the component, so the old values have to be copied to leave
    // something to compare with.
    const Vec3 positionBefore = position;
    const Quaternion quaternionBefore = quaternion;
    // A zero quaternion has a message of its own: it passes the finite check, but it cannot be
    // normalised to a rotation.
    const struct {
        const char* what;
        std::function<void(Error&)> op;
        const char* message;
    } cases[] = {
        {"NaN position", [&](Error& e) { pivot->SetTargetPosition({0.0f, kNaN, 0.0f}, e); },
         "Target position must be finite."},
        {"infinite rotation", [&](Error& e) { rotation->SetTargetRotation({kInf, 0.0f, 0.0f, 1.0f}, e); },
         "Target quaternion must be finite."},
        {"zero rotation", [&](Error& e) { rotation->SetTargetRotation({0.0f, 0.0f, 0.0f, 0.0f}, e); },
         "Target quaternion must be non-zero."},
        {"NaN DoF value", [&](Error& e) { dof->SetTargetDofValue(kNaN, e); }, "Target DoF value must be finite."},
        {"NaN reference", [&](Error& e) { tracking->SetReferenceRotations({kNaN, 0, 0, 1}, {}, e); },
         "Reference rotations must be finite."},
        {"zero reference", [&](Error& e) { tracking->SetReferenceRotations({}, {0, 0, 0, 0}, e); },
         "Reference quaternions must be non-zero."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        c.op(error);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
    EXPECT_EQ(position, positionBefore);
    EXPECT_EQ(quaternion, quaternionBefore);
}

// Targets beyond the placement limit (10 km along an axis; a DoF value beyond 10,000) are
// refused with the placement text, by the setters and at creation, and the targets stay as they
// were; a target on the limit is taken.
TEST_F(ConstraintHandleTest, TargetsBeyondThePlacementLimitAreRefusedAndTargetsWithinItTaken) {
    Constraint* pivot = Of(ConstraintType::RigidPivotPosition);
    Constraint* transform = Of(ConstraintType::RigidPivotToRigidTarget);
    Constraint* node = Of(ConstraintType::DeformableNodePosition);
    Constraint* dof = Of(ConstraintType::ArticulatedSingleDofTarget);
    const auto& pivotTarget = Reg().get<CConstraintTarget<Vec3, TimeStep::Current>>(EntityOf(pivot)).value;
    const auto& transformTarget = Reg().get<CConstraintTarget<TransformRT, TimeStep::Current>>(EntityOf(transform)).value;
    const auto& nodeTarget = Reg().get<CConstraintTarget<Vec3, TimeStep::Current>>(EntityOf(node)).value;
    const auto& dofTarget = Reg().get<CConstraintTarget<float, TimeStep::Current>>(EntityOf(dof)).value;
    // The values run from just past the limit, 10001 against 10000, up to 1e30, on each axis and
    // with both signs. took reads the live target to see whether the refused number was stored in
    // spite of the error.
    const struct {
        const char* what;
        std::function<void(Error&)> op;
        std::function<bool()> took;
    } cases[] = {
        {"pivot at z 1e30", [&](Error& e) { pivot->SetTargetPosition({0.0f, 0.0f, 1e30f}, e); },
         [&] { return pivotTarget[2] == 1e30f; }},
        {"pivot at x -1e6", [&](Error& e) { pivot->SetTargetPosition({-1e6f, 0.0f, 0.0f}, e); },
         [&] { return pivotTarget[0] == -1e6f; }},
        {"pivot at y 10001", [&](Error& e) { pivot->SetTargetPosition({0.0f, 10001.0f, 0.0f}, e); },
         [&] { return pivotTarget[1] == 10001.0f; }},
        {"transform at z 1e6", [&](Error& e) { transform->SetTargetPosition({0.0f, 0.0f, 1e6f}, e); },
         [&] { return transformTarget.translation[2] == 1e6f; }},
        {"node at z 1000.5e3", [&](Error& e) { node->SetTargetPosition({0.0f, 0.0f, 1000.5e3f}, e); },
         [&] { return nodeTarget[2] == 1000.5e3f; }},
        {"DoF value 1e5", [&](Error& e) { dof->SetTargetDofValue(1e5f, e); }, [&] { return dofTarget == 1e5f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        c.op(error);
        EXPECT_STREQ(error.GetMessage(), kPlacementBeyondLimit);
        EXPECT_FALSE(c.took());
    }
    Error error;
    // A value exactly on the limit is within it, at the positive and the negative end alike. The
    // three calls share one Error, which is checked once afterwards.
    pivot->SetTargetPosition({kPlacementLimit, -kPlacementLimit, 2.5f}, error);
    node->SetTargetPosition({0.0f, 0.0f, -kPlacementLimit}, error);
    dof->SetTargetDofValue(-kPlacementLimit, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(pivotTarget, (Vec3{kPlacementLimit, -kPlacementLimit, 2.5f}));
    EXPECT_EQ(nodeTarget, (Vec3{0.0f, 0.0f, -kPlacementLimit}));
    EXPECT_EQ(dofTarget, -kPlacementLimit);

    // Counted beforehand, to show that a refused creation leaves no constraint behind.
    const uint32_t constraints = _scene->GetNumConstraints();
    const ActorHandle a = _a->GetHandle();
    using S = Scene;
    // Each entry holds its creation back until it is called with an Error. The params name an
    // actor, and a node or joint where the kind needs one, so that the target is what gets
    // refused: 2e4 is twice the limit and the others are further out.
    const std::function<Constraint*(Error&)> creations[] = {
        CreationOf<RigidPivotPositionConstraintParams>(&S::CreateRigidPivotPositionConstraint, [&](auto& p) {
            p.actor = a;
            p.targetPosition = {0.0f, 0.0f, 1e6f};
        }),
        CreationOf<RigidPivotToRigidTargetConstraintParams>(&S::CreateRigidPivotToRigidTargetConstraint,
                                                            [&](auto& p) {
                                                                p.actor = a;
                                                                p.targetTransform.translation = {2e4f, 0.0f, 0.0f};
                                                            }),
        CreationOf<DeformableNodePositionConstraintParams>(&S::CreateDeformableNodePositionConstraint, [&](auto& p) {
            p.actor = HandleOf(_soft);
            p.nodeIndex = 1;
            p.position = {0.0f, -1e30f, 0.0f};
        }),
        CreationOf<ArticulatedSingleDofTargetConstraintParams>(&S::CreateArticulatedSingleDofTargetConstraint,
                                                               [&](auto& p) {
                                                                   p.actor = HandleOf(_articulated);
                                                                   p.jointIndex = 3;
                                                                   p.targetValue = 1e7f;
                                                               }),
    };
    for (const auto& create : creations) {
        Error refused;
        EXPECT_EQ(create(refused), nullptr);
        EXPECT_STREQ(refused.GetMessage(), kPlacementBeyondLimit);
    }
    EXPECT_EQ(_scene->GetNumConstraints(), constraints);
}

// The old target is the StageStart copy. Setting a target changes the Current copy only, so after
// y is set to 1 the old one still reads (0, 0, 0), until UpdateOldTarget copies the new value
// over.
TEST_F(ConstraintHandleTest, OldTargetFollowsOnlyWhenAsked) {
    Constraint* pivot = Of(ConstraintType::RigidPivotPosition);
    const auto& current = Reg().get<CConstraintTarget<Vec3, TimeStep::Current>>(EntityOf(pivot)).value;
    const auto& old = Reg().get<CConstraintTarget<Vec3, TimeStep::StageStart>>(EntityOf(pivot)).value;
    EXPECT_EQ(current, old) << "equal at creation";
    Error error;
    pivot->SetTargetPosition({0.0f, 1.0f, 0.0f}, error);
    EXPECT_EQ(old, (Vec3{0.0f, 0.0f, 0.0f}));
    pivot->UpdateOldTarget(error);
    EXPECT_EQ(old, (Vec3{0.0f, 1.0f, 0.0f}));
}

// A range kind gives one limit for each residual value: three angles for a rotation, one for a
// single DoF. The joint rotation range here spans -2 pi to 2 pi. Kinds without limits return an
// empty span and set the error.
TEST_F(ConstraintHandleTest, LimitsOfTheRangeKinds) {
    Error error;
    const Span<const float> angles = Of(ConstraintType::JointRotationRange)->GetMinValues(error);
    ASSERT_EQ(angles.size(), 3u);
    for (float angle : angles) {
        EXPECT_EQ(angle, -6.2831855f);
    }
    EXPECT_EQ(Of(ConstraintType::JointRotationRange)->GetMaxValues(error)[1], 6.2831855f);
    EXPECT_EQ(Of(ConstraintType::ArticulatedSingleDofRange)->GetMinValues(error).size(), 1u);
    EXPECT_EQ(Of(ConstraintType::Articulated3dRotationRange)->GetMaxValues(error).size(), 3u);
    EXPECT_TRUE(error.IsOK());
    // The success check has to come before this call, which leaves error failed. The max getter
    // below gets an Error of its own for the same reason.
    EXPECT_TRUE(Of(ConstraintType::RigidSphericalJoint)->GetMinValues(error).empty());
    EXPECT_STREQ(error.GetMessage(), "Constraint type does not support min values");
    Error maxError;
    EXPECT_TRUE(Of(ConstraintType::ArticulatedSingleDofTarget)->GetMaxValues(maxError).empty());
    EXPECT_STREQ(maxError.GetMessage(), "Constraint type does not support max values");
}

TEST_F(ConstraintHandleTest, MembersAndTheirDofs) {
    Constraint* joint = Of(ConstraintType::RigidSphericalJoint);
    EXPECT_EQ(joint->GetActor(0), _a);
    // The cast picks the const overload of GetActor.
    EXPECT_EQ(static_cast<const Constraint*>(joint)->GetActor(1), _b);
    const Span<const int32_t> dofs = Of(ConstraintType::RigidPrismaticJoint)->GetActorDofs(1);
    EXPECT_EQ(std::vector<int32_t>(dofs.begin(), dofs.end()), (std::vector<int32_t>{0, 1, 2}));
    // A caller's index outside the members: an Error line and nothing, no trap.
    EXPECT_EQ(joint->GetActor(2), nullptr);
    EXPECT_EQ(joint->GetActor(-1), nullptr);
    // This kind has one actor, so index 1, valid for the joint above, is out of bounds here.
    EXPECT_TRUE(Of(ConstraintType::RigidPivotPosition)->GetActorDofs(1).empty());
    // One line for each refused call: indices 2 and -1 on the joint and 1 on the pivot make three.
    EXPECT_EQ(Texts(LogChannel::Error), std::vector<std::string>(3, "Actor index out of bounds"));
}

// Takes the query through its states without a simulation step: unregistered, registered,
// cancelled. There is no result in the first two, and both give the same message, so the message
// alone does not tell whether the query was registered.
TEST_F(ConstraintHandleTest, ConstraintForceQuery) {
    Constraint* joint = Of(ConstraintType::RigidSphericalJoint);
    EXPECT_TRUE(joint->SupportsQuery(QueryType::ConstraintForce));
    EXPECT_FALSE(joint->SupportsQuery(QueryType::ContactPoints));
    const char* notYet = "If you registered for the query, then the results should be available after the next "
                         "simulation step.";
    Error before;
    EXPECT_TRUE(joint->GetConstraintForce(before).empty());
    EXPECT_STREQ(before.GetMessage(), notYet);
    Error error;
    const QueryHandle query = joint->RegisterQuery(QueryType::ConstraintForce, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Handle value 0 stands for no query; the refused registration below returns it.
    EXPECT_NE(query.value, 0u);
    EXPECT_TRUE(joint->GetConstraintForce(error).empty());
    EXPECT_STREQ(error.GetMessage(), notYet);
    joint->CancelQuery(query);
    EXPECT_FALSE(Reg().all_of<CQueryConstraintForce>(EntityOf(joint)));
    Error refused;
    EXPECT_EQ(joint->RegisterQuery(QueryType::ContactPoints, refused).value, 0u);
    EXPECT_FALSE(refused.IsOK());
}

// ---- the scene's side

class ConstraintSceneOperationsTest : public testing::ConstraintSceneTest {
protected:
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a pointer. After a failure the caller therefore gets null and goes on.
    Constraint* Spherical(Actor* a, Actor* b) {
        RigidSphericalJointConstraintParams params;
        params.actorA = a->GetHandle();
        params.actorB = b->GetHandle();
        Error error;
        Constraint* c = _scene->CreateRigidSphericalJointConstraint(params, error);
        EXPECT_NE(c, nullptr) << error.GetMessage();
        return c;
    }
    Constraint* Pivot(Actor* a) {
        RigidPivotPositionConstraintParams params;
        params.actor = a->GetHandle();
        Error error;
        Constraint* c = _scene->CreateRigidPivotPositionConstraint(params, error);
        EXPECT_NE(c, nullptr) << error.GetMessage();
        return c;
    }
    // Null means that the actor has no member component at all, which is the state once its last
    // constraint is gone. The pointer leads into registry storage, so it is read at once and not
    // kept across creations or destructions.
    const std::vector<entt::entity>* Members(Actor* actor) {
        const auto* info = Reg().try_get<CConstraintMemberInfo>(EntityOf(actor));
        return info != nullptr ? &info->constraints : nullptr;
    }
};

// A handle is good for one constraint only. Zero, an actor's handle or one whose constraint is
// gone finds nothing and destroys nothing, without a log line.
TEST_F(ConstraintSceneOperationsTest, HandlesNameTheirConstraintAndNothingElse) {
    Actor* a = Box();
    Actor* b = Box();
    Constraint* c = Spherical(a, b);
    const ConstraintHandle handle = c->GetHandle();
    // The entity's integer includes EnTT's version bits, which tell a reused slot from its former
    // owner.
    EXPECT_EQ(handle.value, (_scene->GetHandle().value << 32) | entt::to_integral(EntityOf(c)));
    EXPECT_EQ(_scene->GetConstraint(handle), c);
    EXPECT_EQ(static_cast<const Scene*>(_scene)->GetConstraint(handle), c);
    // Handle 0, an actor's handle and a stale handle are silently nothing.
    ConstraintHandle actorHandle;
    actorHandle.value = a->GetHandle().value;
    EXPECT_EQ(_scene->GetConstraint(ConstraintHandle{}), nullptr);
    EXPECT_EQ(_scene->GetConstraint(actorHandle), nullptr);
    _scene->DestroyConstraint(handle);
    EXPECT_EQ(_scene->GetConstraint(handle), nullptr);
    // The handle is stale by now; null and an actor's handle follow. The counts below show that no
    // box was destroyed by mistake.
    _scene->DestroyConstraint(handle);
    _scene->DestroyConstraint(static_cast<Constraint*>(nullptr));
    _scene->DestroyConstraint(actorHandle);
    EXPECT_EQ(_scene->GetNumActors(), 2);
    EXPECT_EQ(_scene->GetNumConstraints(), 0u);
    EXPECT_TRUE(Messages().empty());
    // A new constraint may take the freed entity, with a newer version.
    Constraint* next = Spherical(a, b);
    EXPECT_NE(next->GetHandle(), handle);
    EXPECT_EQ(_scene->GetConstraint(handle), nullptr);
}

// An actor lists the constraints that name it, whichever side it is on: the second joint swaps a
// and b, yet both lists read first, second. Destroying a constraint takes out its entry, and the
// last one takes the component with it.
TEST_F(ConstraintSceneOperationsTest, MemberListsFollowCreationAndDestruction) {
    Actor* a = Box();
    Actor* b = Box();
    Constraint* first = Spherical(a, b);
    Constraint* second = Spherical(b, a);
    const std::vector<entt::entity> both = {EntityOf(first), EntityOf(second)};
    EXPECT_EQ(*Members(a), both);
    EXPECT_EQ(*Members(b), both);
    _scene->DestroyConstraint(first);
    EXPECT_EQ(*Members(a), std::vector<entt::entity>{EntityOf(second)});
    _scene->DestroyConstraint(second);
    EXPECT_EQ(Members(a), nullptr);
    EXPECT_EQ(Members(b), nullptr);

    // A record naming one member twice lists it once, and its destruction visits it once.
    Constraint* same = Spherical(a, b);
    // Rewrites the stored record so that it names a twice and b not at all. The list of b still
    // holds the joint, so it is removed by hand to keep the two sides in agreement.
    Reg().get<CConstraintInfo>(EntityOf(same)).actors = {EntityOf(a), EntityOf(a)};
    Reg().get<CConstraintMemberInfo>(EntityOf(b)).constraints.clear();
    Reg().remove<CConstraintMemberInfo>(EntityOf(b));
    // The record names a twice while the list of a holds the joint once, so handling each name
    // separately would look for an entry already removed.
    auto& reports = testing::RecordAssertions();
    _scene->DestroyConstraint(same);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(Members(a), nullptr);
}

// Actor a is in the joint and the pivot, so both go with it, and the joint must also leave the
// list of b, its surviving member. The joint between b and c stays.
TEST_F(ConstraintSceneOperationsTest, DestroyingAnActorDestroysItsConstraints) {
    Actor* a = Box();
    Actor* b = Box();
    Actor* c = Box();
    // Entities are kept instead of pointers, because the registry can be asked about a destroyed
    // entity, whereas a pointer to its Constraint could no longer be used.
    const entt::entity joint = EntityOf(Spherical(a, b));
    const entt::entity pivot = EntityOf(Pivot(a));
    Constraint* kept = Spherical(b, c);
    ASSERT_EQ(_scene->GetNumConstraints(), 3u);
    _scene->DestroyActor(a->GetHandle());
    EXPECT_EQ(_scene->GetNumConstraints(), 1u);
    EXPECT_FALSE(Reg().valid(joint));
    EXPECT_FALSE(Reg().valid(pivot));
    EXPECT_EQ(*Members(b), std::vector<entt::entity>{EntityOf(kept)});
    int visited = 0;
    _scene->ForEachConstraint([&](Constraint* constraint) {
        EXPECT_EQ(constraint, kept);
        ++visited;
    });
    EXPECT_EQ(visited, 1);
}

// The walk goes over a list taken beforehand and skips entries destroyed before their turn. A
// callback may thus destroy constraints and actors, even the constraint it was called with.
TEST_F(ConstraintSceneOperationsTest, ForEachWalksASnapshotThatCallbacksMayChange) {
    // Without constraints nothing is called.
    _scene->ForEachConstraint([](Constraint*) { FAIL(); });
    Actor* a = Box();
    Actor* b = Box();
    std::vector<Constraint*> made = {Spherical(a, b), Pivot(a), Pivot(b), Spherical(b, a)};
    // The newest first, with nothing destroyed in between.
    std::vector<Constraint*> order;
    // The cast reaches the const overload, whose callback gets const pointers; the const_cast only
    // makes them comparable with made.
    static_cast<const Scene*>(_scene)->ForEachConstraint(
        [&](const Constraint* constraint) { order.push_back(const_cast<Constraint*>(constraint)); });
    EXPECT_EQ(order, (std::vector<Constraint*>{made[3], made[2], made[1], made[0]}));
    // A callback destroying the others: each remaining one is still visited once, destroyed ones not.
    std::vector<ConstraintHandle> visited;
    _scene->ForEachConstraint([&](Constraint* constraint) {
        // The handle is recorded first, as the constraint being visited is destroyed in this
        // callback too.
        visited.push_back(constraint->GetHandle());
        // The first visit is made[3], the newest. Destroying made[2], and then actor a with
        // made[3], made[1] and made[0], leaves nothing of the snapshot alive, so the walk ends
        // after one call.
        if (visited.size() == 1) {
            _scene->DestroyConstraint(made[2]);
            _scene->DestroyActor(a->GetHandle());
        }
    });
    EXPECT_EQ(visited.size(), 1u) << "the pivot on b went by hand, the others with a";
    EXPECT_EQ(_scene->GetNumConstraints(), 0u);
    // An empty function is refused.
    Pivot(b);
    // The pivot just made gives the walk something to visit. Calling an empty std::function would
    // throw std::bad_function_call; instead each overload logs one line.
    _scene->ForEachConstraint(std::function<void(Constraint*)>{});
    static_cast<const Scene*>(_scene)->ForEachConstraint(std::function<void(const Constraint*)>{});
    EXPECT_EQ(Texts(LogChannel::Error), std::vector<std::string>(2, "ForEachConstraint needs a function to call."));
}

} // namespace
} // namespace tarvo
