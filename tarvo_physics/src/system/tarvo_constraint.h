#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_constraint_params.h"

#include "kernels/tarvo_constraint_kernels.h"

// The constraint module: a constraint is an entity of a scene's registry, like an actor. Its kind
// and members are in CConstraintInfo, what its creation derived from the parameters and the
// members' state in CConstraintData<Kind>, the target of a tracking kind in a CConstraintTarget
// pair (the current target and the old one, that of the start of the step); each member actor
// lists the constraints acting on it in CConstraintMemberInfo. Creation (InitConstraint_<Kind>)
// runs the kind's checks and fills these components; evaluation turns them into the residual and
// its derivative blocks. Everything here runs on the thread that owns the scene, except the
// evaluation, which only reads.
namespace tarvo {

using ConstraintRegistry = entt::basic_registry<entt::entity>;

// The number of members of a kind, and of the scalar target values it can expose to
// differentiation.
int32_t GetNumConstrainedActors(ConstraintType type);
int32_t GetNumConstrainedTargets(ConstraintType type);
// The number of residual values of a kind: 0 for None, 1 for the two single-DOF kinds, else 3.
int32_t GetConstraintResidualSize(ConstraintType type);
// The kind's item name ("RigidSphericalJoint"); "" for a value outside the kinds.
const char* ConstraintTypeName(ConstraintType type);

// The common record of a constraint entity. actorDofs lists, per member, the member's own degrees
// of freedom that the constraint couples, in the member's numbering (a rigid body: 0-2
// translation, 3-5 rotation; node n of a soft or shell actor 3n..3n+2, of a rod 4n..4n+3; an
// articulated actor's joint DOFs); actorTargets, per member, the DOFs whose values are the
// constraint's targets (only the articulated target kinds, RigidPivotToRigidTarget and
// RigidPivotRotation have any).
struct CConstraintInfo : NoCopy {
    // A record of no kind, with no member.
    CConstraintInfo() = default;
    // Computes hasMixedLinks from the members' articulated owners and asserts the record's
    // invariants (at most two members; one list entry per member of the kind).
    CConstraintInfo(const ConstraintRegistry& registry, ConstraintType type, std::vector<entt::entity> actors,
                    std::vector<std::vector<int32_t>> actorDofs, std::vector<std::vector<int32_t>> actorTargets,
                    const ConstraintParams& params);

    // The total length of the actorTargets lists.
    int32_t GetNumTargets() const;

    ConstraintType type = ConstraintType::None;
    // The item name followed by "Constraint", set by the creator.
    std::string name;
    std::vector<entt::entity> actors;
    std::vector<std::vector<int32_t>> actorDofs;
    std::vector<std::vector<int32_t>> actorTargets;
    // Stiffness, damping and saturation in force; the handle changes them.
    ConstraintParams params;
    // Two members whose articulated owners differ (a link tied to an outside actor or to a link of
    // another articulated actor).
    bool hasMixedLinks = false;
};

// What creation derives per kind; it never changes afterwards.
template <ConstraintType K> struct CConstraintData;

template <> struct CConstraintData<ConstraintType::ArticulatedSingleDofRange> {
    int32_t jointIndex = 0;
    int32_t dofIndex = 0;
    float minValue = 0.0f;
    float maxValue = 0.0f;
};
template <> struct CConstraintData<ConstraintType::Articulated3dRotationRange> {
    int32_t jointIndex = 0;
    NdArray<float, 3> minValues{};
    NdArray<float, 3> maxValues{};
};
template <> struct CConstraintData<ConstraintType::ArticulatedSingleDofTarget> {
    int32_t jointIndex = 0;
    int32_t dofIndex = 0;
};
template <> struct CConstraintData<ConstraintType::Articulated3dRotationTarget> {
    int32_t jointIndex = 0;
};
template <> struct CConstraintData<ConstraintType::JointRotationRange> {
    // The reference frame in A's body frame.
    Quaternion refFrameRotation;
    // B's rotation relative to A, in the reference frame, around which the ranges are measured.
    Quaternion restRotation;
    NdArray<float, 3> minAngles{};
    NdArray<float, 3> maxAngles{};
};
template <> struct CConstraintData<ConstraintType::JointRotationTracking> {
    Quaternion refFrameRotation;
};
template <> struct CConstraintData<ConstraintType::RigidPivotPosition> {
    NdArray<float, 3> localPosition{};
};
template <> struct CConstraintData<ConstraintType::RigidPivotToRigidTarget> {
    NdArray<float, 3> localPosition{};
};
template <> struct CConstraintData<ConstraintType::RigidPivotRotation> {
    Quaternion localRotation;
};
template <> struct CConstraintData<ConstraintType::RigidPrismaticJoint> {
    // Turns the free axis, in A's body frame, onto the z axis: the joint frame.
    Quaternion jointRotation;
    // B's position minus A's, in the joint frame, at creation.
    NdArray<float, 3> initialOffset{};
    std::optional<float> max;
    std::optional<float> min;
};
template <> struct CConstraintData<ConstraintType::RigidSphericalJoint> {
    // The pivots relative to the members' centres of mass, in their body frames.
    NdArray<float, 3> localPosA{};
    NdArray<float, 3> localPosB{};
};
template <> struct CConstraintData<ConstraintType::DeformableNodePosition> {
    NdArray<float, 3> nodeReferencePosition{};
};
template <> struct CConstraintData<ConstraintType::DeformableNodeToRigid> {
    // The pivot on the rigid member, relative to its centre of mass, in its body frame.
    NdArray<float, 3> rigidLocalPos{};
    NdArray<float, 3> nodeReferencePosition{};
};
template <> struct CConstraintData<ConstraintType::DeformableNodeToDeformableNode> {
    NdArray<float, 3> nodeReferencePositionA{};
    NdArray<float, 3> nodeReferencePositionB{};
};
template <> struct CConstraintData<ConstraintType::RodElementRotationToRigid> {
    int32_t elementIndex = 0;
    // The reference frame in the rigid member's body frame.
    Quaternion refFrameRotation;
};

// The target of a tracking kind: the current one (which the handle changes) and the old one (the
// current target as the last step ended). Both are captured with the scene state; a state pair's
// replay keeps the old one of the second state.
//
// A restored image's target must be one the handle's setters take: finite, a rotation not zero.
const char* RestoredConstraintTargetProblem(float target);
const char* RestoredConstraintTargetProblem(const NdArray<float, 3>& target);
const char* RestoredConstraintTargetProblem(const Quaternion& target);
const char* RestoredConstraintTargetProblem(const TransformRT& target);
template <typename T, TimeStep S> struct CConstraintTarget {
    using ReflectedComponent = CConstraintTarget;
    T value{};

    static const char* CheckRestoredValue(const CConstraintTarget& target) {
        return RestoredConstraintTargetProblem(target.value);
    }
};

// On a member actor: the constraints acting on it, each once, in creation order.
struct CConstraintMemberInfo {
    std::vector<entt::entity> constraints;
};

// Where a constraint's terms go in its compound's system, refilled whenever the compound's layout
// changes: the compound index of each of the constraint's columns, and for each ordered pair (a,
// b) of them, at a * C + b, the position of its element in the value array of the compound matrix.
struct ConstraintGlobalSparsityCache {
    std::vector<int32_t> residualIndices;
    std::vector<int32_t> valueIndices;
};
// Over the compound's unknowns; every constraint has one.
struct CConstraintGlobalSparsityCache : ConstraintGlobalSparsityCache {};
// Over the compound's differentiable inputs; only constraints whose targets are inputs.
struct CConstraintGlobalInputSparsityCache : ConstraintGlobalSparsityCache {};

// The articulated actor that owns a link, or the null entity for any other entity.
entt::entity TryGetParentArticulatedActor(const ConstraintRegistry& registry, entt::entity entity);

// ---- creation. Each runs the kind's checks in a fixed order (the first message is the one kept),
// resolves and checks the members, and only then fills the entity; on failure it adds nothing.

void InitConstraint_RigidSphericalJoint(ConstraintRegistry& registry, entt::entity e,
                                        const RigidSphericalJointConstraintParams& params, Error& error);
void InitConstraint_RigidPrismaticJoint(ConstraintRegistry& registry, entt::entity e,
                                        const RigidPrismaticJointConstraintParams& params, Error& error);
void InitConstraint_DeformableNodeToDeformableNode(ConstraintRegistry& registry, entt::entity e,
                                                   const DeformableNodeToDeformableNodeConstraintParams& params,
                                                   Error& error);
void InitConstraint_DeformableNodeToRigid(ConstraintRegistry& registry, entt::entity e,
                                          const DeformableNodeToRigidConstraintParams& params, Error& error);
void InitConstraint_JointRotationRange(ConstraintRegistry& registry, entt::entity e,
                                       const JointRotationRangeConstraintParams& params, Error& error);
void InitConstraint_JointRotationTracking(ConstraintRegistry& registry, entt::entity e,
                                          const JointRotationTrackingConstraintParams& params, Error& error);
void InitConstraint_RodElementRotationToRigid(ConstraintRegistry& registry, entt::entity e,
                                              const RodElementRotationToRigidConstraintParams& params, Error& error);
void InitConstraint_RigidPivotPosition(ConstraintRegistry& registry, entt::entity e,
                                       const RigidPivotPositionConstraintParams& params, Error& error);
void InitConstraint_RigidPivotToRigidTarget(ConstraintRegistry& registry, entt::entity e,
                                            const RigidPivotToRigidTargetConstraintParams& params, Error& error);
void InitConstraint_RigidPivotRotation(ConstraintRegistry& registry, entt::entity e,
                                       const RigidPivotRotationConstraintParams& params, Error& error);
void InitConstraint_DeformableNodePosition(ConstraintRegistry& registry, entt::entity e,
                                           const DeformableNodePositionConstraintParams& params, Error& error);
void InitConstraint_ArticulatedSingleDofTarget(ConstraintRegistry& registry, entt::entity e,
                                               const ArticulatedSingleDofTargetConstraintParams& params, Error& error);
void InitConstraint_Articulated3dRotationTarget(ConstraintRegistry& registry, entt::entity e,
                                                const Articulated3dRotationTargetConstraintParams& params,
                                                Error& error);
void InitConstraint_ArticulatedSingleDofRange(ConstraintRegistry& registry, entt::entity e,
                                              const ArticulatedSingleDofRangeConstraintParams& params, Error& error);
void InitConstraint_Articulated3dRotationRange(ConstraintRegistry& registry, entt::entity e,
                                               const Articulated3dRotationRangeConstraintParams& params, Error& error);

// Soft, shell and rod actors, whose nodes the node kinds tie.
bool IsDeformableNodeActor(const ConstraintRegistry& registry, entt::entity e);
// 3 for soft and shell actors, 4 for rods; any other actor is an assertion.
int32_t GetNumDofsPerNode(const ConstraintRegistry& registry, entt::entity e);
// The node's rest position in its actor's frame ("Expected a soft, shell, or rod actor", "Node
// index out-of-bounds"; zero on failure).
NdArray<float, 3> GetNodeReferencePosition(const ConstraintRegistry& registry, entt::entity e, int32_t node,
                                           Error& error);
// The first node of the surface triangle of a soft actor nearest to a world point ("Find closest
// only supported for soft actors.", "Find closest found no surface triangle."; -1 on failure).
int32_t FindClosestNode(const ConstraintRegistry& registry, entt::entity e, const NdArray<float, 3>& point,
                        Error& error);

// ---- evaluation

// The shapes of one kind's results: residual, Jacobian and target derivative, and the target.
// Kinds without a target take NoConstraintTarget and give no target derivative.
struct NoConstraintTarget {};
template <typename R, typename J, typename TJ = NoConstraintTarget, typename T = NoConstraintTarget>
struct ConstraintShape {
    using Residual = R;
    using Jacobian = J;
    using TargetJacobian = TJ;
    using Target = T;
};
template <int N> using BlockShape = ConstraintShape<ConstraintResidual, ConstraintBlock<N>>;
template <int N, int M, typename T>
using TrackingShape = ConstraintShape<ConstraintResidual, ConstraintBlock<N>, ConstraintBlock<M>, T>;

// The rows and columns of a result type (a float is 1 x 1, NoConstraintTarget 0 x 0), its values
// in storage order (null for NoConstraintTarget), and all of them set to zero.
template <typename T> constexpr int ConstraintResultRows() {
    if constexpr (std::is_same_v<T, float>) {
        return 1;
    } else if constexpr (std::is_same_v<T, NoConstraintTarget>) {
        return 0;
    } else {
        return T::kRows;
    }
}
template <typename T> constexpr int ConstraintResultCols() {
    if constexpr (std::is_same_v<T, float>) {
        return 1;
    } else if constexpr (std::is_same_v<T, NoConstraintTarget>) {
        return 0;
    } else {
        return T::kCols;
    }
}
template <typename T> float* ConstraintResultValues(T& value) {
    if constexpr (std::is_same_v<T, float>) {
        return &value;
    } else if constexpr (std::is_same_v<T, NoConstraintTarget>) {
        return nullptr;
    } else {
        return value.Data();
    }
}
template <typename T> const float* ConstraintResultValues(const T& value) {
    return ConstraintResultValues(const_cast<T&>(value));
}
template <typename T> void SetConstraintResultZero(T& value) {
    float* data = ConstraintResultValues(value);
    for (int i = 0; i < ConstraintResultRows<T>() * ConstraintResultCols<T>(); ++i) {
        data[i] = 0.0f;
    }
}

template <ConstraintType K> struct ConstraintKindShape;
// clang-format off
template <> struct ConstraintKindShape<ConstraintType::ArticulatedSingleDofRange> : ConstraintShape<float, float> {};
template <> struct ConstraintKindShape<ConstraintType::Articulated3dRotationRange> : BlockShape<3> {};
template <> struct ConstraintKindShape<ConstraintType::ArticulatedSingleDofTarget>
    : ConstraintShape<float, float, float, float> {};
template <> struct ConstraintKindShape<ConstraintType::Articulated3dRotationTarget> : TrackingShape<3, 3, Quaternion> {};
template <> struct ConstraintKindShape<ConstraintType::JointRotationRange> : BlockShape<6> {};
template <> struct ConstraintKindShape<ConstraintType::JointRotationTracking> : TrackingShape<6, 3, Quaternion> {};
template <> struct ConstraintKindShape<ConstraintType::RigidPivotPosition> : TrackingShape<6, 3, NdArray<float, 3>> {};
template <> struct ConstraintKindShape<ConstraintType::RigidPivotToRigidTarget> : TrackingShape<6, 6, TransformRT> {};
template <> struct ConstraintKindShape<ConstraintType::RigidPivotRotation> : TrackingShape<3, 3, Quaternion> {};
template <> struct ConstraintKindShape<ConstraintType::RigidPrismaticJoint> : BlockShape<9> {};
template <> struct ConstraintKindShape<ConstraintType::RigidSphericalJoint> : BlockShape<12> {};
template <> struct ConstraintKindShape<ConstraintType::DeformableNodePosition>
    : TrackingShape<3, 3, NdArray<float, 3>> {};
template <> struct ConstraintKindShape<ConstraintType::DeformableNodeToRigid> : BlockShape<9> {};
template <> struct ConstraintKindShape<ConstraintType::DeformableNodeToDeformableNode> : BlockShape<6> {};
template <> struct ConstraintKindShape<ConstraintType::RodElementRotationToRigid> : TrackingShape<11, 3, Quaternion> {};
// clang-format on

// One kind at one time step: reads the members' state of step S and writes the non-null outputs
// (a null pointer skips that output and its work); active is written on every call. target is the
// kind's target of the same step (ignored by kinds without one). Instances for every kind and both
// Current and StageStart.
template <ConstraintType K, TimeStep S>
void EvalConstraintOfType(const ConstraintRegistry& registry, const CConstraintInfo& info,
                          const CConstraintData<K>& data, const typename ConstraintKindShape<K>::Target& target,
                          typename ConstraintKindShape<K>::Residual* residual,
                          typename ConstraintKindShape<K>::Jacobian* jacobian,
                          typename ConstraintKindShape<K>::TargetJacobian* targetJacobian, bool& active);

// Evaluates a constraint entity at step S into caller-owned spans, each of which may be empty:
// residual component i into values[i] (values holds at most the kind's residual size), the whole
// Jacobian block (row by row) and, for kinds with one, the whole target-derivative block. Spans of
// the wrong size are an assertion and are never written past. An invalid kind is an assertion,
// after which nothing is written.
template <TimeStep S>
void EvalConstraint(const ConstraintRegistry& registry, entt::entity e, Span<float> values, Span<float> jacobian,
                    Span<float> targetJacobian, bool& active);

// ---- a joint's range met as a contact

// A joint's range switches on over a band just past each limit, 2 kJointRangeBandHalfWidth wide:
// its penetration r is 0 at the limit and rises with a slope growing from
// kJointRangeBandStartSlope to 1 over the band, r' and r'' continuous past it, where r is the
// distance past the limit less a third of the band's rest (1 - slope) times its width. The range's
// penalty then takes 1/2 k r^2: a joint at its limit feels no force, so that one built or resting
// there is not pushed into its range (a band inside the limit threw it off), while Newton's step
// from there already meets k times the slope squared, so that a load does not carry it far past
// in one step (3/4: at 1/2 a chain built on its limits took another path on each of its two step
// paths). The Hessian grows smoothly past the limit, not jumping to k there: where it jumped, a
// joint resting at its limit rounded in and out of it step after step and its stages never held
// (a quadruped's leg, every step Diverged).
inline constexpr float kJointRangeBandHalfWidth = 1e-4f;
inline constexpr float kJointRangeBandStartSlope = 0.75f;

// r and its first two derivatives with respect to the joint's pose value at step S (r' negative
// at the lower limit); all zero, and inactive, short of the band.
struct JointRangeContact {
    float r = 0.0f;
    float dr = 0.0f;
    float ddr = 0.0f;
    bool active = false;
};
template <TimeStep S>
JointRangeContact EvalJointRangeContact(const ConstraintRegistry& registry, const CConstraintInfo& info,
                                        const CConstraintData<ConstraintType::ArticulatedSingleDofRange>& data);

// How far the island's line search reaches back along a direction: its shortest trial (the
// fraction of the full step) and the residual norm its trials must not exceed.
struct JointStepReach {
    float shortestTrial = 1.0f;
    float startResidualNorm = 0.0f;
};

// A robot's Newton direction (of its numDofs reduced dofs, applied negated, as the island's
// directions are) held at its joints' limits. From short of its limit a joint's step meets no
// range, and a light joint pressed on it was carried by its load far past (the inspire hand's
// thumb 2.9 rad in one stage under its effort of 1 N m): so far that even the line search's
// shortest trial left it where the limit's force alone exceeded the start's residual, and the
// search failed. Where that trial would still leave a joint more than 5e-3 past and so pressed,
// its entry is cut to carry it to where its limit holds the load its `residual` entry shows
// (against the limit's stiffness, and at least to the band's far end); the steps the search can
// bring back are left to it. Range constraints of no stiffness and joints of more than one dof
// are left as they are.
void HoldJointStepsAtTheirLimits(const ConstraintRegistry& registry, entt::entity actor, const JointStepReach& reach,
                                 const float* residual, float* direction, int32_t numDofs);

// The first three values of a node's entry of actorDofs at step S: from the rod pose for a rod,
// else from the actor's displacement; zeros where the actor holds no such values.
template <TimeStep S>
NdArray<float, 3> GetNodeDisplacement(const ConstraintRegistry& registry, entt::entity e, Span<const int32_t> dofs);

// ---- targets

// The current target becomes the old one (the scene's post-step does this for every constraint).
template <typename T>
void UpdateConstraintOldTarget(const CConstraintTarget<T, TimeStep::Current>& current,
                               CConstraintTarget<T, TimeStep::StageStart>& old) {
    old.value = current.value;
}
// For every constraint of the registry with a target pair, float, vector, quaternion, transform.
void UpdateConstraintOldTargets(ConstraintRegistry& registry);

namespace constraint {
// Registers the sparsity caches, CConstraintInfo, CConstraintMemberInfo, the fifteen data
// components (kinds 11, 10, 14, 13, 12, 5, 6, 15, 7, 8, 9, 3, 4, 1, 2) and the eight targets
// (float, vector, quaternion, transform; Current before StageStart), only the targets with a
// description. Once per registry.
void InitializeOnce(ConstraintRegistry& registry);
} // namespace constraint

} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::ConstraintType)
SR_DeclareTypeInfo(, tarvo::ConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidSphericalJointConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPrismaticJointConstraintParams)
SR_DeclareTypeInfo(, tarvo::DeformableNodeToDeformableNodeConstraintParams)
SR_DeclareTypeInfo(, tarvo::DeformableNodeToRigidConstraintParams)
SR_DeclareTypeInfo(, tarvo::JointRotationRangeConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPivotPositionConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPivotToRigidTargetConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPivotRotationConstraintParams)
SR_DeclareTypeInfo(, tarvo::DeformableNodePositionConstraintParams)
SR_DeclareTypeInfo(, tarvo::JointRotationTrackingConstraintParams)
SR_DeclareTypeInfo(, tarvo::ArticulatedSingleDofTargetConstraintParams)
SR_DeclareTypeInfo(, tarvo::Articulated3dRotationTargetConstraintParams)
SR_DeclareTypeInfo(, tarvo::ArticulatedSingleDofRangeConstraintParams)
SR_DeclareTypeInfo(, tarvo::Articulated3dRotationRangeConstraintParams)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<float, tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<float, tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<tarvo::NdArray<float, 3>, tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<tarvo::NdArray<float, 3>, tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<tarvo::Quaternion, tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<tarvo::Quaternion, tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<tarvo::TransformRT, tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CConstraintTarget<tarvo::TransformRT, tarvo::TimeStep::StageStart>)
