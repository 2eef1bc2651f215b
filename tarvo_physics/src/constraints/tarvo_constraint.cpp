/*
 * Creates constraints between bodies from user parameters and evaluates them: their residual, its
 * Jacobian and the derivative by the target. Creation checks the parameters and members first,
 * then adds a CConstraintInfo with the DOFs touched, a CConstraintData with what was measured at
 * the present pose, and, for kinds that follow a target, a current and a stage-start target.
 * Evaluation picks the kind at run time, reads the member states at the requested step and calls
 * the kind's formula. Joint limits have two further parts: a smoothed contact law, and a
 * correction of solver steps that would run far past a limit.
 */
#include "system/tarvo_constraint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "ecs/tarvo_capture_attributes.h"
#include "actor/tarvo_integration_bundle_reflection.h"

// ---- the kinds and their parameter records. The rod element's record has no file form.

SR_BeginEnum(tarvo::ConstraintType)
    SR_EnumItem(None)
    SR_EnumItem(ArticulatedSingleDofRange)
    SR_EnumItem(Articulated3dRotationRange)
    SR_EnumItem(ArticulatedSingleDofTarget)
    SR_EnumItem(Articulated3dRotationTarget)
    SR_EnumItem(JointRotationRange)
    SR_EnumItem(JointRotationTracking)
    SR_EnumItem(RigidPivotPosition)
    SR_EnumItem(RigidPivotToRigidTarget)
    SR_EnumItem(RigidPivotRotation)
    SR_EnumItem(RigidPrismaticJoint)
    SR_EnumItem(RigidSphericalJoint)
    SR_EnumItem(DeformableNodePosition)
    SR_EnumItem(DeformableNodeToRigid)
    SR_EnumItem(DeformableNodeToDeformableNode)
    SR_EnumItem(RodElementRotationToRigid)
SR_EndEnum()

SR_BeginStruct(tarvo::ConstraintParams)
    SR_Field(stiffness)
    SR_Field(damping)
    SR_Field(saturation)
SR_EndStruct()

SR_BeginStruct(tarvo::RigidSphericalJointConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(localPosA)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(localPosB)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(actorA)
    SR_Field(actorB)
SR_EndStruct()

SR_BeginStruct(tarvo::RigidPrismaticJointConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(freeAxis)
    SR_Field(actorA)
    SR_Field(actorB)
    SR_Field(max)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(min)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()

SR_BeginStruct(tarvo::DeformableNodeToDeformableNodeConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(nodeIndexA)
    SR_Field(nodeIndexB)
    SR_Field(actorA)
    SR_Field(actorB)
    SR_Field(findClosest)
SR_EndStruct()

SR_BeginStruct(tarvo::DeformableNodeToRigidConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(rigidLocalPos)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(deformableNodeIndex)
    SR_Field(rigidActor)
    SR_Field(deformableActor)
    SR_Field(findClosest)
    SR_Field(fixToDeformablePos)
SR_EndStruct()

SR_BeginStruct(tarvo::JointRotationRangeConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(refFrameRotVec)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(angleRangeX)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(angleRangeY)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(angleRangeZ)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(actorA)
    SR_Field(actorB)
    SR_Field(rangeAroundRest)
SR_EndStruct()

SR_BeginStruct(tarvo::RigidPivotPositionConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(targetPosition)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(localPosition)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(actor)
SR_EndStruct()

SR_BeginStruct(tarvo::RigidPivotToRigidTargetConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(targetTransform)
    SR_Field(localPosition)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(actor)
SR_EndStruct()

SR_BeginStruct(tarvo::RigidPivotRotationConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(targetRotation)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(localRotation)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(actor)
SR_EndStruct()

SR_BeginStruct(tarvo::DeformableNodePositionConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(nodeIndex)
    SR_Field(position)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(actor)
SR_EndStruct()

SR_BeginStruct(tarvo::JointRotationTrackingConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(refFrameRotVec)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(actorA)
    SR_Field(actorB)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedSingleDofTargetConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(actor)
    SR_Field(jointIndex)
    SR_Field(dofIndex)
    SR_Field(targetValue)
SR_EndStruct()

SR_BeginStruct(tarvo::Articulated3dRotationTargetConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(actor)
    SR_Field(jointIndex)
    SR_Field(target)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedSingleDofRangeConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(actor)
    SR_Field(jointIndex)
    SR_Field(dofIndex)
    SR_Field(minValue)
    SR_Field(maxValue)
SR_EndStruct()

SR_BeginStruct(tarvo::Articulated3dRotationRangeConstraintParams)
    SR_BaseClass(tarvo::ConstraintParams)
    SR_Field(actor)
    SR_Field(jointIndex)
    SR_Field(minValues)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(maxValues)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
SR_EndStruct()

// ---- the targets: "tarvo::CConstraintTarget<float,tarvo::TimeStep::Current>", one field "value",
// captured; the old (stage-start) ones also marked as old targets.

// clang-format off
#define TARVO_CONSTRAINT_TARGET(T, S)                                                                                  \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CConstraintTarget", {SR_TypeArg(T), SR_EnumArg(S)}),   \
                        tarvo::CConstraintTarget<T, S>)                                                                \
        SR_Attribute(tarvo::attribute::CaptureState(0))                                                                \
        if constexpr (S == tarvo::TimeStep::StageStart) {                                                              \
            SR_Attribute(tarvo::attribute::HasOldTarget())                                                             \
        }                                                                                                              \
        SR_Field(value)                                                                                                \
    SR_EndStruct()
// clang-format on

namespace tarvo::detail {
// The target value types, named once so that the registrations below take them as one argument.
using ConstraintTargetVector = NdArray<float, 3>;
} // namespace tarvo::detail

// Four value types, each at both time steps. A further target type needs its pair here, its update
// in UpdateConstraintOldTargets and its storages in constraint::InitializeOnce.
TARVO_CONSTRAINT_TARGET(float, tarvo::TimeStep::Current)
TARVO_CONSTRAINT_TARGET(float, tarvo::TimeStep::StageStart)
TARVO_CONSTRAINT_TARGET(tarvo::detail::ConstraintTargetVector, tarvo::TimeStep::Current)
TARVO_CONSTRAINT_TARGET(tarvo::detail::ConstraintTargetVector, tarvo::TimeStep::StageStart)
TARVO_CONSTRAINT_TARGET(tarvo::Quaternion, tarvo::TimeStep::Current)
TARVO_CONSTRAINT_TARGET(tarvo::Quaternion, tarvo::TimeStep::StageStart)
TARVO_CONSTRAINT_TARGET(tarvo::TransformRT, tarvo::TimeStep::Current)
TARVO_CONSTRAINT_TARGET(tarvo::TransformRT, tarvo::TimeStep::StageStart)

#undef TARVO_CONSTRAINT_TARGET

namespace tarvo {

namespace {

using Registry = ConstraintRegistry;
using vec3::Add;
using vec3::Cross;
using vec3::Dot;
using vec3::Length;
using vec3::Scale;
using vec3::Sub;
using vec3::Vec3;

// The smallest normal float, added to lengths before a division.
constexpr float kEpsMin = 1.17549435e-38f;
constexpr float kPi = 3.1415927f;

constexpr const char* kNotSame = "Constrained objects cannot be the same";
constexpr const char* kNotDeformable = "Invalid actor type. Expected a soft, shell, or rod actor.";
constexpr const char* kInvalidActorType = "Invalid actor type";
constexpr const char* kInvalidPivotActorType = "Invalid actor type for this handle";
constexpr const char* kInvalidJoint = "The joint id is not valid";
constexpr const char* kInvalidOffset = "Invalid offset: out-of-bounds";

bool IsFinite3(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool IsFiniteQuaternion(const Quaternion& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// Used to refuse quaternions too short to be normalised; the callers compare it with 1e-6.
float QuaternionLength(const Quaternion& q) {
    return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
}

// +0 and -0 pass; negative values, infinities and NaN fail.
bool IsNonNegativeAndFinite(float value) {
    return std::isfinite(value) && value >= 0.0f;
}

// The checks of the common penalty parameters, each recording its message.
void CheckCommonParams(const ConstraintParams& params, Error& error) {
    // The three parameters are checked independently of each other, so a bad stiffness does not
    // skip the test of the damping.
    if (!IsNonNegativeAndFinite(params.stiffness)) {
        TARVO_SET_ERROR(error, "Constraint stiffness must be non-negative and finite.");
    }
    if (!IsNonNegativeAndFinite(params.damping)) {
        TARVO_SET_ERROR(error, "Constraint damping must be non-negative and finite.");
    }
    // NaN must be caught by isfinite, since its comparison with zero is false and would let it
    // pass. Thus -1 and 0.5 are accepted, while 0, NaN and infinity are not.
    if (!std::isfinite(params.saturation)) {
        TARVO_SET_ERROR(error, "Constraint saturation must be finite.");
    } else if (params.saturation == 0.0f) {
        TARVO_SET_ERROR(error, "Constraint saturation must not be zero. Use any negative value to disable saturation "
                               "or a positive value to enable it.");
    }
}

bool IsRigidMember(const Registry& registry, entt::entity e) {
    return registry.all_of<TagRigidActor>(e);
}

// The entity must hold the current rigid state. The Init functions below use it to measure offsets
// and rest rotations at the moment of creation.
const TransformRT& CurrentState(const Registry& registry, entt::entity e) {
    return registry.get<CRigidState<TimeStep::Current>>(e).value;
}

template <TimeStep S> const TransformRT& StateAt(const Registry& registry, entt::entity e) {
    return registry.get<CRigidState<S>>(e).value;
}

// The centre of mass in the body's frame; the origin for a body without mass properties.
Vec3 CenterOfMass(const Registry& registry, entt::entity e) {
    const auto* inertia = registry.try_get<CRigidBodyInertia>(e);
    return inertia != nullptr ? Vec3{inertia->centerOfMass[0], inertia->centerOfMass[1], inertia->centerOfMass[2]}
                              : Vec3{};
}

// A deformable actor's placement; the identity for an actor without one.
const TransformRT& WorldFromLocal(const Registry& registry, entt::entity e) {
    // Static, because the function returns a reference and the fallback has to outlive the call.
    static const TransformRT kIdentity;
    const auto* root = registry.try_get<CRootTransform>(e);
    return root != nullptr ? root->worldFromLocal : kIdentity;
}

// A world rotation vector as a frame in a body's frame: normalise(conj(qBody) (x) exp(v)).
Quaternion ReferenceFrameInBody(const Quaternion& body, const Vec3& rotationVector) {
    // With the body at rotation q, the result f satisfies q * f = exp(v), up to its sign. The
    // frame given in world axes at creation is thus fixed to the body and turns with it from then
    // on.
    return rigid::NormalizeQuaternion(body.Conjugate() * rigid::ExpRotation(rotationVector));
}

std::vector<int32_t> Range(int32_t first, int32_t count) {
    // Range(3, 3) gives 3, 4, 5, the rotation DOFs of a rigid body, whose six DOFs start with the
    // translation. The count must not be negative, as it becomes a vector size.
    std::vector<int32_t> indices(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        indices[size_t(i)] = first + i;
    }
    return indices;
}

std::vector<int32_t> NodeDofs(const Registry& registry, entt::entity e, int32_t node) {
    // Node 5 of a soft actor gives 15, 16, 17. On a rod, with four DOFs per node, it gives 20, 21,
    // 22, and the node's fourth DOF is left out.
    return Range(node * GetNumDofsPerNode(registry, e), 3);
}

// The record, then its name.
void EmplaceInfo(Registry& registry, entt::entity e, ConstraintType type, std::vector<entt::entity> actors,
                 std::vector<std::vector<int32_t>> actorDofs, std::vector<std::vector<int32_t>> actorTargets,
                 const ConstraintParams& params) {
    // The outer vectors hold one entry per actor, in the order of the actors; the constructor
    // asserts that the counts fit the kind.
    CConstraintInfo& info = registry.emplace<CConstraintInfo>(e, registry, type, std::move(actors),
                                                              std::move(actorDofs), std::move(actorTargets), params);
    info.name = std::string(ConstraintTypeName(type)) + "Constraint";
}

// The current target and its old copy, equal at creation.
template <typename T> void EmplaceTargets(Registry& registry, entt::entity e, const T& value) {
    // Both start from the same value, so a new constraint shows no target motion between the stage
    // start and the current step.
    registry.emplace<CConstraintTarget<T, TimeStep::Current>>(e).value = value;
    registry.emplace<CConstraintTarget<T, TimeStep::StageStart>>(e).value = value;
}

// Resolution and checks of the two rigid members of kinds 5, 6, 10 and 11; both type checks run.
bool ResolveTwoRigidMembers(const Registry& registry, ActorHandle handleA, ActorHandle handleB, entt::entity& a,
                            entt::entity& b, Error& error) {
    a = GetEntity(registry, handleA, error);
    b = GetEntity(registry, handleB, error);
    // The handles must have resolved before the entities are compared or asked for components.
    if (!error.IsOK()) {
        return false;
    }
    if (a == b) {
        TARVO_SET_ERROR(error, kNotSame);
        return false;
    }
    if (!IsRigidMember(registry, a)) {
        TARVO_SET_ERROR(error, "Invalid actor A type");
    }
    if (!IsRigidMember(registry, b)) {
        TARVO_SET_ERROR(error, "Invalid actor B type");
    }
    return error.IsOK();
}

// The common part of the two kinds on the relative rotation of two rigid bodies: the frame check,
// the common checks and the members, then the record over both bodies' rotations. False on failure,
// with nothing added.
bool InitRelativeRotation(Registry& registry, entt::entity e, ConstraintType type, const ConstraintParams& params,
                          const Vec3& refFrameRotVec, ActorHandle handleA, ActorHandle handleB, entt::entity& a,
                          entt::entity& b, Error& error) {
    // A bad frame does not end the function at once, so the common parameters are checked as well
    // before it returns.
    if (!IsFinite3(refFrameRotVec)) {
        TARVO_SET_ERROR(error, "Reference frame rotation vector must be finite.");
    }
    CheckCommonParams(params, error);
    if (!error.IsOK() || !ResolveTwoRigidMembers(registry, handleA, handleB, a, b, error)) {
        return false;
    }
    // DOFs 3 to 5 of both bodies: the kinds served here depend on the rotations alone and leave
    // the translations free.
    EmplaceInfo(registry, e, type, {a, b}, {Range(3, 3), Range(3, 3)}, {{}, {}}, params);
    return true;
}

bool IsRodMember(const Registry& registry, entt::entity e) {
    return registry.all_of<TagRodActor>(e);
}

// The common checks, then a rigid member and a second one that isOther accepts; both type checks
// record their messages. False on failure.
bool ResolveRigidAndMember(const Registry& registry, const ConstraintParams& params, ActorHandle rigidHandle,
                           ActorHandle otherHandle, bool (*isOther)(const Registry&, entt::entity),
                           const char* otherMessage, entt::entity& rigid, entt::entity& other, Error& error) {
    CheckCommonParams(params, error);
    rigid = GetEntity(registry, rigidHandle, error);
    other = GetEntity(registry, otherHandle, error);
    // Both handles are resolved before this test; the type checks need living entities.
    if (!error.IsOK()) {
        return false;
    }
    if (!IsRigidMember(registry, rigid)) {
        TARVO_SET_ERROR(error, "Invalid rigid actor type");
    }
    if (!isOther(registry, other)) {
        TARVO_SET_ERROR(error, otherMessage);
    }
    return error.IsOK();
}

// The common checks, then the one member of a rigid pivot kind: any body with a current state.
// Null on failure.
entt::entity ResolvePivotBody(const Registry& registry, const ConstraintParams& params, ActorHandle handle,
                              Error& error) {
    CheckCommonParams(params, error);
    const entt::entity actor = GetEntity(registry, handle, error);
    if (!error.IsOK()) {
        return entt::null;
    }
    // The state component decides, not an actor tag, so an entity that carries a rigid state is
    // accepted whatever its actor type.
    if (!registry.all_of<CRigidState<TimeStep::Current>>(actor)) {
        TARVO_SET_ERROR(error, kInvalidPivotActorType);
        return entt::null;
    }
    return actor;
}

// ---- articulated members

// A joint of the articulated actor's body shape: where its DOFs sit among the actor's.
bool FindJoint(const Registry& registry, entt::entity actor, int32_t jointIndex, ArticulatedDofInfo& joint) {
    // The joint argument is written just on success. A missing component or an empty shape pointer
    // counts as a joint that is not there.
    const auto* shape = registry.try_get<CArticulatedBodyShape>(actor);
    if (shape == nullptr || shape->shape == nullptr) {
        return false;
    }
    const ArticulatedBodyShape::Tables& tables = shape->shape->GetTables();
    // The index is tested against both tables, since callers go on to use the joint's type as well
    // as its DOF record.
    if (jointIndex < 0 || jointIndex >= isize(tables.jointTypes) || jointIndex >= isize(tables.jointDofInfos)) {
        return false;
    }
    joint = tables.jointDofInfos[size_t(jointIndex)];
    return true;
}

// The common checks, then the articulated member and its joint; the messages of the member and joint
// checks.
bool ResolveArticulatedJoint(const Registry& registry, const ConstraintParams& params, ActorHandle handle,
                             int32_t jointIndex, entt::entity& actor, ArticulatedDofInfo& joint, Error& error) {
    CheckCommonParams(params, error);
    actor = GetEntity(registry, handle, error);
    if (!error.IsOK()) {
        return false;
    }
    // The joint lookup comes after the type check, so a wrong actor is reported as such and not as
    // a bad joint index.
    if (!registry.all_of<TagArticulatedActor>(actor)) {
        TARVO_SET_ERROR(error, kInvalidActorType);
        return false;
    }
    if (!FindJoint(registry, actor, jointIndex, joint)) {
        TARVO_SET_ERROR(error, kInvalidJoint);
        return false;
    }
    return true;
}

// The same for the 3D rotation kinds, whose joint must turn about three axes: its rotation DOFs.
bool ResolveRotationJoint(const Registry& registry, const ConstraintParams& params, ActorHandle handle,
                          int32_t jointIndex, const char* notRotationMessage, entt::entity& actor,
                          std::vector<int32_t>& rotationDofs, Error& error) {
    ArticulatedDofInfo joint;
    if (!ResolveArticulatedJoint(registry, params, handle, jointIndex, actor, joint, error)) {
        return false;
    }
    // Three rotation DOFs mark a spherical or a free joint; a revolute joint with one is refused.
    if (joint.angularSize != 3) {
        TARVO_SET_ERROR(error, notRotationMessage);
        return false;
    }
    // The translation DOFs come first within a joint. A free joint at offset 0 with three of them
    // gives 3, 4, 5, and a spherical joint at offset 7 gives 7, 8, 9.
    rotationDofs = Range(joint.offset + joint.linearSize, 3);
    return true;
}

// A single-DOF kind's joint must translate or turn about one axis, and the DOF must be one of its
// own (a free joint's translations only).
bool CheckSingleDof(const ArticulatedDofInfo& joint, int32_t dofIndex, const char* jointMessage, const char* dofMessage,
                    Error& error) {
    // Refuses joints that have no translation and do not turn about exactly one axis. A spherical
    // joint (0 linear, 3 angular) fails here, a revolute one (0, 1) and a prismatic one (1, 0)
    // pass.
    if (joint.linearSize == 0 && joint.angularSize != 1) {
        TARVO_SET_ERROR(error, jointMessage);
        return false;
    }
    // For a free joint (3, 3) the limit is 3, so indices 0 to 2 are accepted. A revolute or a
    // prismatic joint has limit 1, which leaves index 0.
    const int32_t limit = joint.angularSize == 3 ? joint.linearSize
                                                   : joint.linearSize + joint.angularSize;
    if (dofIndex < 0 || dofIndex >= limit) {
        TARVO_SET_ERROR(error, dofMessage);
        return false;
    }
    return true;
}

// The value of a joint's DOF in the reduced pose at step S; an index outside the pose is an
// assertion and reads 0.
template <TimeStep S>
float ArticulatedPoseValue(const Registry& registry, entt::entity actor, int32_t jointIndex, int32_t dofIndex) {
    // The value is found through the pose layout, not through the DOF offsets in the shape tables.
    // The two numberings are separate, which is why a constraint stores its joint index and its
    // DOF within the joint.
    const auto* pose = registry.try_get<CArticulatedReducedPose<S>>(actor);
    const auto* layout = registry.try_get<CArticulatedJointPoseInfo>(actor);
    const bool haveJoint = pose != nullptr && layout != nullptr && jointIndex >= 0 &&
                           jointIndex < int32_t(layout->value.size());
    const int32_t index = haveJoint ? layout->value[size_t(jointIndex)].offset + dofIndex : -1;
    const bool inside = haveJoint && index >= 0 && index < pose->value.Rows();
    TARVO_ASSERT_MSG(inside, kInvalidOffset);
    // The assertion may be absent from a build, so the bounds result also guards the read itself.
    return inside ? pose->value(index) : 0.0f;
}

// The rotation of a joint at step S: that of its transform from the reduced pose. A joint the
// actor's tables do not hold is an assertion and the identity.
template <TimeStep S>
Quaternion ArticulatedJointRotation(const Registry& registry, entt::entity actor, int32_t jointIndex) {
    const auto* shape = registry.try_get<CArticulatedBodyShape>(actor);
    const auto* pose = registry.try_get<CArticulatedReducedPose<S>>(actor);
    const auto* layout = registry.try_get<CArticulatedJointPoseInfo>(actor);
    // Everything the transform needs is tested at once: the shape's tables give the joint's type
    // and axis, the layout says where its pose values begin.
    if (shape == nullptr || shape->shape == nullptr || pose == nullptr || layout == nullptr || jointIndex < 0 ||
        jointIndex >= int32_t(layout->value.size()) || jointIndex >= shape->shape->GetNumJoints()) {
        TARVO_ASSERT_MSG(false, kInvalidOffset);
        return Quaternion::Identity();
    }
    const ArticulatedBodyShape::Tables& tables = shape->shape->GetTables();
    // A view of the stored pose, without a copy. It is valid only while the pose component stays
    // in place.
    const articulated::ConstPoseVector values(pose->value.Data(), pose->value.Rows());
    return articulated::ComputeJointTransform(values, tables.jointTypes[size_t(jointIndex)],
                                              tables.jointAxes[size_t(jointIndex)], layout->value[size_t(jointIndex)])
        .rotation;
}

// ---- deformable members

// The rest node positions of a soft, shell or rod actor, or null.
bool NodePositionsOf(const Registry& registry, entt::entity e, Span<const NdArray<float, 3>>& nodes) {
    // The span borrows the mesh's own coordinates, so it must not outlive the mesh. The positions
    // are in the actor's local frame and hold no displacement; callers add that with
    // GetNodeDisplacement.
    if (const auto* tet = registry.try_get<CTetrahedralMesh>(e); tet != nullptr && tet->mesh != nullptr) {
        nodes = Span<const NdArray<float, 3>>(tet->mesh->GetCoordinates().data(), tet->mesh->GetCoordinates().size());
        return true;
    }
    if (const auto* surface = registry.try_get<CSurfaceMesh>(e); surface != nullptr && surface->mesh != nullptr) {
        nodes = Span<const NdArray<float, 3>>(surface->mesh->GetCoordinates().data(),
                                              surface->mesh->GetCoordinates().size());
        return true;
    }
    if (const auto* polyline = registry.try_get<CPolylineMesh>(e)) {
        nodes = polyline->nodes;
        return true;
    }
    return false;
}

// A rod's pose at step S when it holds four values per node and one frame axis per element.
template <TimeStep S> const RodPose* CompleteRodPose(const Registry& registry, entt::entity rod) {
    // A rod with 5 nodes and 4 elements needs at least 20 displacement values and 4 frame axes.
    // Callers index the pose without further checks, so a shorter one is reported as null.
    const auto* polyline = registry.try_get<CPolylineMesh>(rod);
    const auto* pose = registry.try_get<CRodPose<S>>(rod);
    if (polyline == nullptr || pose == nullptr || pose->value.displacements.Rows() < 4 * polyline->NumNodes() ||
        isize(pose->value.frameAxes) < polyline->NumElements()) {
        return nullptr;
    }
    return &pose->value;
}

Simd<float, 4> ToSimd(const Vec3& v) {
    // The fourth lane is set to zero, so that it adds nothing to a four-lane sum.
    return {v[0], v[1], v[2], 0.0f};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Kinds

int32_t GetNumConstrainedActors(ConstraintType type) {
    // CConstraintInfo asserts its lists against this number, so a new kind must be entered here
    // before it can be created. None and unknown values give 0.
    switch (type) {
    case ConstraintType::ArticulatedSingleDofRange:
    case ConstraintType::Articulated3dRotationRange:
    case ConstraintType::ArticulatedSingleDofTarget:
    case ConstraintType::Articulated3dRotationTarget:
    case ConstraintType::RigidPivotPosition:
    case ConstraintType::RigidPivotToRigidTarget:
    case ConstraintType::RigidPivotRotation:
    case ConstraintType::DeformableNodePosition:
        return 1;
    case ConstraintType::JointRotationRange:
    case ConstraintType::JointRotationTracking:
    case ConstraintType::RigidPrismaticJoint:
    case ConstraintType::RigidSphericalJoint:
    case ConstraintType::DeformableNodeToRigid:
    case ConstraintType::DeformableNodeToDeformableNode:
    case ConstraintType::RodElementRotationToRigid:
        return 2;
    default:
        return 0;
    }
}

int32_t GetNumConstrainedTargets(ConstraintType type) {
    // Counts the degrees of freedom of the target, not its stored floats: a rotation counts 3
    // although it is kept as a quaternion, and a rigid transform counts 6.
    switch (type) {
    case ConstraintType::ArticulatedSingleDofTarget:
        return 1;
    case ConstraintType::Articulated3dRotationTarget:
    case ConstraintType::JointRotationTracking:
    case ConstraintType::RigidPivotPosition:
    case ConstraintType::RigidPivotRotation:
    case ConstraintType::DeformableNodePosition:
    case ConstraintType::RodElementRotationToRigid:
        return 3;
    case ConstraintType::RigidPivotToRigidTarget:
        return 6;
    default:
        return 0;
    }
}

int32_t GetConstraintResidualSize(ConstraintType type) {
    switch (type) {
    case ConstraintType::None:
        return 0;
    // The two kinds on a single DOF have a scalar residual; the other known kinds have three
    // components. A value that GetNumConstrainedActors does not know gives 0.
    case ConstraintType::ArticulatedSingleDofRange:
    case ConstraintType::ArticulatedSingleDofTarget:
        return 1;
    default:
        return GetNumConstrainedActors(type) > 0 ? 3 : 0;
    }
}

const char* ConstraintTypeName(ConstraintType type) {
    // The name is the one given in the enum registration at the top. The cast goes through the
    // signed type, so that a negative value is sign-extended as a 64-bit key.
    const auto& info = static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<ConstraintType>::GetTypeInfo());
    const RIdidive::EnumItem* item = info.FindItemByValue(static_cast<uint64_t>(static_cast<int64_t>(type)));
    // A value without an entry yields an empty text, not null, so EmplaceInfo can build a string
    // from it.
    return item != nullptr ? item->_name : "";
}

entt::entity TryGetParentArticulatedActor(const Registry& registry, entt::entity entity) {
    // Null means that the entity is not a link. The owner of a link is the articulated actor whose
    // DOFs move it.
    const auto* owner = registry.try_get<CArticulatedEntity>(entity);
    return owner != nullptr ? owner->entity : entt::entity(entt::null);
}

CConstraintInfo::CConstraintInfo(const Registry& registry, ConstraintType kind, std::vector<entt::entity> members,
                                 std::vector<std::vector<int32_t>> memberDofs,
                                 std::vector<std::vector<int32_t>> memberTargets, const ConstraintParams& penalty)
    : type(kind), actors(std::move(members)), actorDofs(std::move(memberDofs)), actorTargets(std::move(memberTargets)),
      params(penalty) {
    TARVO_ASSERT_MSG(isize(actors) <= 2, "Constraints cannot act on more than two actors");
    // The flag compares the owners. Two links of one actor, or two free bodies (null and null),
    // give false; a link with a free body, or links of two different actors, give true. The
    // compound code reads it to decide whether a link's place is taken by its articulated actor.
    if (actors.size() == 2) {
        hasMixedLinks =
            TryGetParentArticulatedActor(registry, actors[0]) != TryGetParentArticulatedActor(registry, actors[1]);
    }
    // The three lists run in parallel, one entry per actor. A kind without inputs still needs its
    // empty entries, which is why callers pass {{}} or {{}, {}}.
    TARVO_ASSERT_MSG(isize(actors) == GetNumConstrainedActors(type), "Inconsistent constraint info");
    TARVO_ASSERT_MSG(isize(actorDofs) == GetNumConstrainedActors(type), "Inconsistent constraint info");
    TARVO_ASSERT_MSG(isize(actorTargets) == GetNumConstrainedActors(type), "Inconsistent constraint info");
}

int32_t CConstraintInfo::GetNumTargets() const {
    int32_t count = 0;
    for (const std::vector<int32_t>& targets : actorTargets) {
        count += isize(targets);
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Members

bool IsDeformableNodeActor(const Registry& registry, entt::entity e) {
    return registry.any_of<TagSoftActor, TagShellActor, TagRodActor>(e);
}

int32_t GetNumDofsPerNode(const Registry& registry, entt::entity e) {
    // Soft and shell nodes have three displacement components. A rod node has a fourth value, so
    // its node stride is 4.
    if (registry.any_of<TagSoftActor, TagShellActor>(e)) {
        return 3;
    }
    if (registry.all_of<TagRodActor>(e)) {
        return 4;
    }
    TARVO_ASSERT_MSG(false, "Expected a soft, shell, or rod actor");
    return 3;
}

NdArray<float, 3> GetNodeReferencePosition(const Registry& registry, entt::entity e, int32_t node, Error& error) {
    // An earlier error passes through untouched, so callers can chain several lookups and test
    // once at the end.
    if (!error.IsOK()) {
        return {};
    }
    Span<const NdArray<float, 3>> nodes;
    if (!NodePositionsOf(registry, e, nodes)) {
        TARVO_SET_ERROR(error, "Expected a soft, shell, or rod actor");
        return {};
    }
    // The sign is tested before the cast to an unsigned size; a node index equal to the node count
    // is already out of bounds.
    if (node < 0 || size_t(node) >= nodes.size()) {
        TARVO_SET_ERROR(error, "Node index out-of-bounds");
        return {};
    }
    return nodes[size_t(node)];
}

int32_t FindClosestNode(const Registry& registry, entt::entity e, const NdArray<float, 3>& point, Error& error) {
    if (!error.IsOK()) {
        return -1;
    }
    // The search runs over the boundary faces of a tetrahedral mesh, which only soft actors are
    // asked for here.
    if (!registry.all_of<TagSoftActor>(e)) {
        TARVO_SET_ERROR(error, "Find closest only supported for soft actors.");
        return -1;
    }
    const auto* tet = registry.try_get<CTetrahedralMesh>(e);
    int triangle = -1;
    if (tet != nullptr && tet->mesh != nullptr) {
        // The point arrives in world space and the mesh coordinates are local, so the point is
        // moved into the actor's frame. The search uses the mesh's own coordinates and takes no
        // account of displacements.
        const Vec3 local = WorldFromLocal(registry, e).Inverse().TransformPoint(point);
        const auto& coordinates = tet->mesh->GetCoordinates();
        const auto& faces = tet->mesh->GetBoundaryFacesConnectivity();
        triangle = ClosestFacePointTriangularMesh(local, {coordinates.data(), coordinates.size()},
                                                  {faces.data(), faces.size()});
        if (triangle >= 0) {
            // The first corner of the closest triangle stands for the closest node, so the result
            // is a node on the surface.
            return faces[size_t(triangle)][0];
        }
    }
    // Reached when the mesh is missing or the search returns no triangle; both are errors, and -1
    // is not a usable node.
    TARVO_SET_ERROR(error, "Find closest found no surface triangle.");
    return -1;
}

template <TimeStep S>
NdArray<float, 3> GetNodeDisplacement(const Registry& registry, entt::entity e, Span<const int32_t> dofs) {
    // Fewer than three DOFs cannot name a node, and the displacement is then zero. Entries beyond
    // the third are not read.
    if (dofs.size() < 3) {
        return {};
    }
    const float* values = nullptr;
    int32_t count = 0;
    // A rod keeps its displacements in its pose, the other deformable actors in a slice. An actor
    // with neither leaves the count at 0, so the result is zero.
    if (const auto* pose = registry.try_get<CRodPose<S>>(e)) {
        values = pose->value.displacements.Data();
        count = pose->value.displacements.Rows();
    } else if (const auto* displacement = registry.try_get<CDisplacementSlice<float, S>>(e)) {
        values = displacement->Data();
        count = displacement->Size();
    }
    NdArray<float, 3> result{};
    for (size_t k = 0; k < 3; ++k) {
        // A DOF outside the stored values leaves its component at zero, while the others are still
        // read.
        if (dofs[k] >= 0 && dofs[k] < count) {
            result[k] = values[dofs[k]];
        }
    }
    return result;
}

// The template is defined in this source file, so the two steps that others may use are
// instantiated here.
template NdArray<float, 3> GetNodeDisplacement<TimeStep::Current>(const Registry&, entt::entity, Span<const int32_t>);
template NdArray<float, 3> GetNodeDisplacement<TimeStep::StageStart>(const Registry&, entt::entity,
                                                                     Span<const int32_t>);

// ---------------------------------------------------------------------------------------------
// Creation

void InitConstraint_RigidSphericalJoint(Registry& registry, entt::entity e,
                                        const RigidSphericalJointConstraintParams& params, Error& error) {
    // Both positions and the common parameters are checked before the members are resolved, and
    // nothing is added to the registry until all of it has passed.
    if (!IsFinite3(params.localPosA)) {
        TARVO_SET_ERROR(error, "Local position A must be finite.");
    }
    if (!IsFinite3(params.localPosB)) {
        TARVO_SET_ERROR(error, "Local position B must be finite.");
    }
    CheckCommonParams(params, error);
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    if (!error.IsOK() || !ResolveTwoRigidMembers(registry, params.actorA, params.actorB, a, b, error)) {
        return;
    }
    // The joint depends on position and rotation of both bodies, hence six DOFs each. There is no
    // target, so the input lists are empty.
    EmplaceInfo(registry, e, ConstraintType::RigidSphericalJoint, {a, b}, {Range(0, 6), Range(0, 6)}, {{}, {}},
                params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::RigidSphericalJoint>>(e);
    // A rigid state's translation is that of the centre of mass, so the pivots are stored relative
    // to it. With a pivot at (0.5, 0, 0) and the centre at (0.2, 0, 0), the stored value is (0.3,
    // 0, 0). The shift is made once here; evaluation uses it as it is.
    data.localPosA = Sub(params.localPosA, CenterOfMass(registry, a));
    data.localPosB = Sub(params.localPosB, CenterOfMass(registry, b));
}

void InitConstraint_RigidPrismaticJoint(Registry& registry, entt::entity e,
                                        const RigidPrismaticJointConstraintParams& params, Error& error) {
    // Written with a negation so that a length that is NaN is refused too.
    if (!IsFinite3(params.freeAxis) || !(Length(params.freeAxis) > 1e-6f)) {
        TARVO_SET_ERROR(error, "Free axis must be non-zero and finite.");
    }
    CheckCommonParams(params, error);
    if (!error.IsOK()) {
        return;
    }
    // A missing bound takes part in no comparison.
    if (params.max.has_value() && params.min.has_value() && *params.max < *params.min) {
        TARVO_SET_ERROR(error, "Wrong limits for prismatic joint");
        return;
    }
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    if (!ResolveTwoRigidMembers(registry, params.actorA, params.actorB, a, b, error)) {
        return;
    }
    // The joint is fixed at the bodies' present poses: the axis is taken into A's frame, and the
    // present distance of B from A becomes the offset.
    const TransformRT& stateA = CurrentState(registry, a);
    const TransformRT& stateB = CurrentState(registry, b);
    // The free axis in A's frame, turned onto z.
    const Vec3 local = stateA.rotation.Conjugate().Rotate(params.freeAxis);
    const Vec3 axis = Scale(local, 1.0f / (Length(local) + kEpsMin));
    // For unit vectors the cross product has the length of the sine and points along the turning
    // axis, and the dot product with z is simply the third component.
    const Vec3 cross = Cross(axis, {0.0f, 0.0f, 1.0f});
    const float dot = axis[2];
    const float crossSquared = Dot(cross, cross);
    Vec3 rotationVector = cross;
    // The axis times the full angle. For an axis along x the cross product is (0, -1, 0) and the
    // angle a quarter turn, so the rotation vector is (0, -pi/2, 0), which takes x to z. The clamp
    // keeps rounding from pushing the argument of acos out of its domain.
    if (crossSquared > 1e-6f) {
        rotationVector = Scale(cross, std::acos(std::clamp(dot, -1.0f, 1.0f)) / std::sqrt(crossSquared));
    } else if (dot < 0.0f) {
        rotationVector = {kPi, 0.0f, 0.0f};
    }
    // Body B takes part with its translation only, so its rotation stays free as far as this
    // constraint is concerned.
    EmplaceInfo(registry, e, ConstraintType::RigidPrismaticJoint, {a, b}, {Range(0, 6), Range(0, 3)}, {{}, {}},
                params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::RigidPrismaticJoint>>(e);
    data.jointRotation = rigid::ExpRotation(rotationVector);
    // The vector from A's state to B's, in the joint frame whose z is the free axis. Evaluation
    // compares the later offset with this one.
    data.initialOffset =
        data.jointRotation.Rotate(stateA.rotation.Conjugate().Rotate(Sub(stateB.translation, stateA.translation)));
    // A bound that is not set stays unset, so the joint may be limited on one side or on neither.
    data.max = params.max;
    data.min = params.min;
}

void InitConstraint_DeformableNodeToDeformableNode(Registry& registry, entt::entity e,
                                                   const DeformableNodeToDeformableNodeConstraintParams& params,
                                                   Error& error) {
    CheckCommonParams(params, error);
    if (!error.IsOK()) {
        return;
    }
    const entt::entity a = GetEntity(registry, params.actorA, error);
    const entt::entity b = GetEntity(registry, params.actorB, error);
    if (!error.IsOK()) {
        return;
    }
    // Both sides may be any mix of soft, shell and rod actors.
    if (!IsDeformableNodeActor(registry, a) || !IsDeformableNodeActor(registry, b)) {
        TARVO_SET_ERROR(error, kNotDeformable);
        return;
    }
    int32_t nodeA = params.nodeIndexA;
    int32_t nodeB = params.nodeIndexB;
    if (params.findClosest) {
        // The point searched from lies midway between the two actors' placements. With
        // translations (0, 0, 0) and (2, 0, 0), both sides look for their node nearest to (1, 0,
        // 0). The node indices in the parameters are ignored in this case.
        const Vec3 point = Scale(Add(WorldFromLocal(registry, a).translation, WorldFromLocal(registry, b).translation),
                                 0.5f);
        nodeA = FindClosestNode(registry, a, point, error);
        nodeB = FindClosestNode(registry, b, point, error);
        if (!error.IsOK()) {
            return;
        }
    }
    // This is also the bounds check of the node indices, so it must pass before the DOFs are
    // worked out from them.
    const Vec3 referenceA = GetNodeReferencePosition(registry, a, nodeA, error);
    const Vec3 referenceB = GetNodeReferencePosition(registry, b, nodeB, error);
    if (!error.IsOK()) {
        return;
    }
    EmplaceInfo(registry, e, ConstraintType::DeformableNodeToDeformableNode, {a, b},
                {NodeDofs(registry, a, nodeA), NodeDofs(registry, b, nodeB)}, {{}, {}}, params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::DeformableNodeToDeformableNode>>(e);
    // The rest positions are kept with the constraint, so evaluation only has to add the present
    // displacement.
    data.nodeReferencePositionA = referenceA;
    data.nodeReferencePositionB = referenceB;
}

void InitConstraint_DeformableNodeToRigid(Registry& registry, entt::entity e,
                                          const DeformableNodeToRigidConstraintParams& params, Error& error) {
    if (!IsFinite3(params.rigidLocalPos)) {
        TARVO_SET_ERROR(error, "Rigid local position must be finite.");
    }
    entt::entity rigid = entt::null;
    entt::entity deformable = entt::null;
    if (!ResolveRigidAndMember(registry, params, params.rigidActor, params.deformableActor, &IsDeformableNodeActor,
                               kNotDeformable, rigid, deformable, error)) {
        return;
    }
    const TransformRT& rigidState = CurrentState(registry, rigid);
    // Shifted to the centre of mass, since that is the point a rigid state places in the world.
    const Vec3 pivot = Sub(params.rigidLocalPos, CenterOfMass(registry, rigid));
    int32_t node = params.deformableNodeIndex;
    if (params.findClosest) {
        // The world position of the rigid pivot at this moment picks the node; the index in the
        // parameters is then unused.
        node = FindClosestNode(registry, deformable, rigidState.TransformPoint(pivot), error);
        if (!error.IsOK()) {
            return;
        }
    }
    const Vec3 reference = GetNodeReferencePosition(registry, deformable, node, error);
    if (!error.IsOK()) {
        return;
    }
    std::vector<int32_t> nodeDofs = NodeDofs(registry, deformable, node);
    Vec3 rigidLocalPos = pivot;
    // In this mode the given local position is replaced by the node's present one, so the two
    // points coincide at creation and the constraint does not pull at first. Otherwise the pivot
    // is kept and the constraint draws the node towards it.
    if (params.fixToDeformablePos) {
        // Where the node is now, in the rigid member's frame.
        const Vec3 local = Add(reference, GetNodeDisplacement<TimeStep::Current>(
                                              registry, deformable, {nodeDofs.data(), nodeDofs.size()}));
        // The node goes from its rest position through its displacement to world space and from
        // there into the rigid frame. The result is already relative to the centre of mass, so
        // nothing more is subtracted.
        const Vec3 world = WorldFromLocal(registry, deformable).TransformPoint(local);
        rigidLocalPos = rigidState.rotation.Conjugate().Rotate(Sub(world, rigidState.translation));
    }
    EmplaceInfo(registry, e, ConstraintType::DeformableNodeToRigid, {rigid, deformable},
                {Range(0, 6), std::move(nodeDofs)}, {{}, {}}, params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::DeformableNodeToRigid>>(e);
    data.rigidLocalPos = rigidLocalPos;
    data.nodeReferencePosition = reference;
}

void InitConstraint_JointRotationRange(Registry& registry, entt::entity e,
                                       const JointRotationRangeConstraintParams& params, Error& error) {
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    if (!InitRelativeRotation(registry, e, ConstraintType::JointRotationRange, params, params.refFrameRotVec, params.actorA,
                              params.actorB, a, b, error)) {
        return;
    }
    const Quaternion& qA = CurrentState(registry, a).rotation;
    const Quaternion& qB = CurrentState(registry, b).rotation;
    auto& data = registry.emplace<CConstraintData<ConstraintType::JointRotationRange>>(e);
    // The frame is given in world axes and fixed to body A at its present rotation.
    data.refFrameRotation = ReferenceFrameInBody(qA, params.refFrameRotVec);
    // With rangeAroundRest the angles are counted from the present relative rotation, so a range
    // of -0.1 to 0.1 contains the pose at creation. Without it the identity is the rest, and the
    // limits count from aligned reference frames.
    data.restRotation = params.rangeAroundRest
                            ? rigid::NormalizeQuaternion(RelativeRotation_Reference(qA, qB, data.refFrameRotation))
                            : Quaternion::Identity();
    // Each range parameter holds its lower bound first and its upper bound second; they are
    // regrouped here into one vector of lower and one of upper bounds.
    data.minAngles = {params.angleRangeX[0], params.angleRangeY[0], params.angleRangeZ[0]};
    data.maxAngles = {params.angleRangeX[1], params.angleRangeY[1], params.angleRangeZ[1]};
}

void InitConstraint_JointRotationTracking(Registry& registry, entt::entity e,
                                          const JointRotationTrackingConstraintParams& params, Error& error) {
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    if (!InitRelativeRotation(registry, e, ConstraintType::JointRotationTracking, params, params.refFrameRotVec, params.actorA,
                              params.actorB, a, b, error)) {
        return;
    }
    const Quaternion& qA = CurrentState(registry, a).rotation;
    const Quaternion& qB = CurrentState(registry, b).rotation;
    // Only the frame is stored as fixed data. The rotation to hold is a target, which may change
    // from step to step.
    registry.emplace<CConstraintData<ConstraintType::JointRotationTracking>>(e).refFrameRotation =
        ReferenceFrameInBody(qA, params.refFrameRotVec);
    // A new constraint holds the present relative rotation until a target is set.
    EmplaceTargets(registry, e, rigid::NormalizeQuaternion(qA.Conjugate() * qB));
}

void InitConstraint_RodElementRotationToRigid(Registry& registry, entt::entity e,
                                              const RodElementRotationToRigidConstraintParams& params, Error& error) {
    // A frame that is not finite does not stop the function here; the common parameters and the
    // members are examined as well.
    if (!IsFinite3(params.refFrameRotVec)) {
        TARVO_SET_ERROR(error, "Reference frame rotation vector must be finite.");
    }
    entt::entity rigid = entt::null;
    entt::entity rod = entt::null;
    if (!ResolveRigidAndMember(registry, params, params.rigidActor, params.rodActor, &IsRodMember,
                               "Invalid rod actor type", rigid, rod, error)) {
        return;
    }
    const auto* polyline = registry.try_get<CPolylineMesh>(rod);
    const RodPose* pose = CompleteRodPose<TimeStep::Current>(registry, rod);
    const int32_t element = params.elementIndex;
    // A rod whose pose is too short for its mesh is reported in the same way as a bad element
    // index, since the element cannot be read in either case.
    if (polyline == nullptr || pose == nullptr || element < 0 || element >= polyline->NumElements()) {
        TARVO_SET_ERROR(error, "Element index out of bounds");
        return;
    }
    // The last element of a closed rod ends at node 0.
    const int32_t first = element;
    // With 5 nodes in a closed rod, element 4 joins node 4 to node 0. For an element whose end
    // node exists the remainder changes nothing.
    const int32_t second = (element + 1) % polyline->NumNodes();
    // Displacements are stored four per node, and the first three move it, so the current position
    // is the rest position plus those.
    const auto nodeAt = [&](int32_t node) {
        const float* u = pose->displacements.Data() + 4 * node;
        return Add(polyline->nodes[size_t(node)], Vec3{u[0], u[1], u[2]});
    };
    const Vec3 edge = Sub(nodeAt(second), nodeAt(first));
    // The tiny addend keeps the division defined for an element of zero length; its tangent then
    // comes out as zero.
    const Vec3 tangent = Scale(edge, 1.0f / (Length(edge) + kEpsMin));
    const Vec3& axis = pose->frameAxes[size_t(element)];
    // The frame is built from the tangent and the element's stored axis, both scaled to unit
    // length, in the rod's local space.
    const Quaternion elementRotation = ElementFrameRotation(tangent, Scale(axis, 1.0f / (Length(axis) + kEpsMin)));
    const Quaternion& qRigid = CurrentState(registry, rigid).rotation;

    // Eight DOFs, four for each end node. For the closing element of a 5-node rod they are 16 to
    // 19 followed by 0 to 3, so they need not be in rising order. Evaluation relies on the first
    // node's block starting at entry 0 and the second's at entry 4.
    std::vector<int32_t> rodDofs = Range(4 * first, 4);
    const std::vector<int32_t> secondDofs = Range(4 * second, 4);
    rodDofs.insert(rodDofs.end(), secondDofs.begin(), secondDofs.end());
    EmplaceInfo(registry, e, ConstraintType::RodElementRotationToRigid, {rigid, rod}, {Range(3, 3), std::move(rodDofs)},
                {{}, {}}, params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::RodElementRotationToRigid>>(e);
    data.elementIndex = element;
    data.refFrameRotation = ReferenceFrameInBody(qRigid, params.refFrameRotVec);
    // The element's world rotation as seen from the rigid body: the rod's placement carries the
    // local frame into the world. The constraint thus begins by holding the present relative
    // rotation.
    EmplaceTargets(registry, e,
                   rigid::NormalizeQuaternion(qRigid.Conjugate() * WorldFromLocal(registry, rod).rotation *
                                              elementRotation));
}

void InitConstraint_RigidPivotPosition(Registry& registry, entt::entity e,
                                       const RigidPivotPositionConstraintParams& params, Error& error) {
    if (!IsFinite3(params.targetPosition)) {
        TARVO_SET_ERROR(error, "Target position must be finite.");
    } else if (!IsWithinPlacementLimit(params.targetPosition.data(), 3)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    if (!IsFinite3(params.localPosition)) {
        TARVO_SET_ERROR(error, "Local position must be finite.");
    }
    const entt::entity actor = ResolvePivotBody(registry, params, params.actor, error);
    if (actor == entt::null) {
        return;
    }
    EmplaceInfo(registry, e, ConstraintType::RigidPivotPosition, {actor}, {Range(0, 6)}, {{}}, params);
    // Kept relative to the body's frame as given. Unlike the spherical joint, the shift to the
    // centre of mass is made at each evaluation.
    registry.emplace<CConstraintData<ConstraintType::RigidPivotPosition>>(e).localPosition = params.localPosition;
    EmplaceTargets(registry, e, params.targetPosition);
}

void InitConstraint_RigidPivotToRigidTarget(Registry& registry, entt::entity e,
                                            const RigidPivotToRigidTargetConstraintParams& params, Error& error) {
    if (!IsFinite3(params.localPosition)) {
        TARVO_SET_ERROR(error, "Local position must be finite.");
    }
    // A target that is not finite, or whose rotation is zero, would reach the solve as NaN.
    const TransformRT& target = params.targetTransform;
    if (!IsFiniteQuaternion(target.rotation) || !IsFinite3(target.translation)) {
        TARVO_SET_ERROR(error, "Target transform must be finite.");
    } else if (!IsWithinPlacementLimit(target.translation.data(), 3)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    } else if (!(QuaternionLength(target.rotation) > 1e-6f)) {
        TARVO_SET_ERROR(error, "Target quaternion must be non-zero.");
    }
    const entt::entity actor = ResolvePivotBody(registry, params, params.actor, error);
    if (actor == entt::null) {
        return;
    }
    // The six inputs are the target's translation and rotation, numbered like the body's own DOFs.
    EmplaceInfo(registry, e, ConstraintType::RigidPivotToRigidTarget, {actor}, {Range(0, 6)}, {Range(0, 6)},
                params);
    registry.emplace<CConstraintData<ConstraintType::RigidPivotToRigidTarget>>(e).localPosition = params.localPosition;
    // The caller's quaternion may have any length above the threshold, so it is brought to unit
    // length before it is stored.
    EmplaceTargets(registry, e, TransformRT{rigid::NormalizeQuaternion(target.rotation), target.translation});
}

void InitConstraint_RigidPivotRotation(Registry& registry, entt::entity e,
                                       const RigidPivotRotationConstraintParams& params, Error& error) {
    if (!IsFinite3(params.targetRotation)) {
        TARVO_SET_ERROR(error, "Target rotation must be finite.");
    }
    if (!IsFinite3(params.localRotation)) {
        TARVO_SET_ERROR(error, "Local rotation must be finite.");
    }
    const entt::entity actor = ResolvePivotBody(registry, params, params.actor, error);
    if (actor == entt::null) {
        return;
    }
    // Just the body's rotation takes part. The inputs are numbered 3 to 5, in line with the
    // rotation DOFs.
    EmplaceInfo(registry, e, ConstraintType::RigidPivotRotation, {actor}, {Range(3, 3)}, {Range(3, 3)},
                params);
    // The parameters give rotation vectors and the evaluation works on quaternions, so both are
    // converted once here.
    registry.emplace<CConstraintData<ConstraintType::RigidPivotRotation>>(e).localRotation =
        rigid::ExpRotation(params.localRotation);
    EmplaceTargets(registry, e, rigid::ExpRotation(params.targetRotation));
}

void InitConstraint_DeformableNodePosition(Registry& registry, entt::entity e,
                                           const DeformableNodePositionConstraintParams& params, Error& error) {
    if (!IsFinite3(params.position)) {
        TARVO_SET_ERROR(error, "Deformable node position must be finite.");
    } else if (!IsWithinPlacementLimit(params.position.data(), 3)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    // The common checks end the function before the actor is resolved, even when the position was
    // already refused.
    CheckCommonParams(params, error);
    if (!error.IsOK()) {
        return;
    }
    const entt::entity actor = GetEntity(registry, params.actor, error);
    if (!error.IsOK()) {
        return;
    }
    if (!IsDeformableNodeActor(registry, actor)) {
        TARVO_SET_ERROR(error, kNotDeformable);
        return;
    }
    // Fails for a node index out of range, before anything has been added to the registry.
    const Vec3 reference = GetNodeReferencePosition(registry, actor, params.nodeIndex, error);
    if (!error.IsOK()) {
        return;
    }
    // The record holds the node's three displacement DOFs; the position to reach is in world
    // space, and evaluation places the node with the actor's transform.
    EmplaceInfo(registry, e, ConstraintType::DeformableNodePosition, {actor}, {NodeDofs(registry, actor, params.nodeIndex)},
                {{}}, params);
    registry.emplace<CConstraintData<ConstraintType::DeformableNodePosition>>(e).nodeReferencePosition = reference;
    EmplaceTargets(registry, e, params.position);
}

void InitConstraint_ArticulatedSingleDofTarget(Registry& registry, entt::entity e,
                                               const ArticulatedSingleDofTargetConstraintParams& params, Error& error) {
    if (!std::isfinite(params.targetValue)) {
        TARVO_SET_ERROR(error, "Target DoF must be finite.");
    } else if (!IsWithinPlacementLimit(&params.targetValue, 1)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    entt::entity actor = entt::null;
    ArticulatedDofInfo joint;
    // The second check runs only if the first has succeeded, because it reads the joint record
    // that the first one fills.
    if (!ResolveArticulatedJoint(registry, params, params.actor, params.jointIndex, actor, joint, error) ||
        !CheckSingleDof(joint, params.dofIndex, "ArticulatedSingleDofTargetConstraint must affect a translation or 1D joint",
                        "Wrong dof index for ArticulatedSingleDofTargetConstraint", error)) {
        return;
    }
    // DOF 1 of a joint at offset 4 is DOF 5 of the actor. The input has the same number.
    const int32_t dof = joint.offset + params.dofIndex;
    EmplaceInfo(registry, e, ConstraintType::ArticulatedSingleDofTarget, {actor}, {{dof}}, {{dof}},
                params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::ArticulatedSingleDofTarget>>(e);
    // The joint and the DOF within it are kept besides the actor's DOF, because the pose value is
    // looked up through the pose layout.
    data.jointIndex = params.jointIndex;
    data.dofIndex = params.dofIndex;
    EmplaceTargets(registry, e, params.targetValue);
}

void InitConstraint_Articulated3dRotationTarget(Registry& registry, entt::entity e,
                                                const Articulated3dRotationTargetConstraintParams& params,
                                                Error& error) {
    if (!IsFiniteQuaternion(params.target)) {
        TARVO_SET_ERROR(error, "Target quaternion must be finite.");
    } else if (!(QuaternionLength(params.target) > 1e-6f)) {
        TARVO_SET_ERROR(error, "Target quaternion must be non-zero.");
    }
    entt::entity actor = entt::null;
    std::vector<int32_t> dofs;
    if (!ResolveRotationJoint(registry, params, params.actor, params.jointIndex,
                              "Articulated3dRotationTargetConstraint must affect a joint with 3D rotation (spherical "
                              "or free)",
                              actor, dofs, error)) {
        return;
    }
    // A copy, since the DOF list itself is moved into the record in the next step.
    std::vector<int32_t> targets = dofs;
    EmplaceInfo(registry, e, ConstraintType::Articulated3dRotationTarget, {actor}, {std::move(dofs)},
                {std::move(targets)}, params);
    registry.emplace<CConstraintData<ConstraintType::Articulated3dRotationTarget>>(e).jointIndex = params.jointIndex;
    EmplaceTargets(registry, e, rigid::NormalizeQuaternion(params.target));
}

void InitConstraint_ArticulatedSingleDofRange(Registry& registry, entt::entity e,
                                              const ArticulatedSingleDofRangeConstraintParams& params, Error& error) {
    entt::entity actor = entt::null;
    ArticulatedDofInfo joint;
    if (!ResolveArticulatedJoint(registry, params, params.actor, params.jointIndex, actor, joint, error) ||
        !CheckSingleDof(joint, params.dofIndex, "ArticulatedSingleDofRangeConstraint must affect a translation or 1D joint",
                        "Wrong dof index for ArticulatedSingleDofRangeConstraint", error)) {
        return;
    }
    // No input and no target: the limits belong to the constraint's data and do not move with
    // time.
    EmplaceInfo(registry, e, ConstraintType::ArticulatedSingleDofRange, {actor}, {{joint.offset + params.dofIndex}},
                {{}}, params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(e);
    data.jointIndex = params.jointIndex;
    data.dofIndex = params.dofIndex;
    // Bounds are stored as given, with no finiteness test, so an infinite one leaves its side
    // open.
    data.minValue = params.minValue;
    data.maxValue = params.maxValue;
}

void InitConstraint_Articulated3dRotationRange(Registry& registry, entt::entity e,
                                               const Articulated3dRotationRangeConstraintParams& params, Error& error) {
    entt::entity actor = entt::null;
    std::vector<int32_t> dofs;
    if (!ResolveRotationJoint(registry, params, params.actor, params.jointIndex,
                              "Articulated3dRotationRangeConstraint must affect a joint with 3D rotation (spherical or "
                              "free)",
                              actor, dofs, error)) {
        return;
    }
    // The three rotation DOFs of the joint are constrained together, with one lower and one upper
    // bound per component of its rotation vector.
    EmplaceInfo(registry, e, ConstraintType::Articulated3dRotationRange, {actor}, {std::move(dofs)}, {{}}, params);
    auto& data = registry.emplace<CConstraintData<ConstraintType::Articulated3dRotationRange>>(e);
    data.jointIndex = params.jointIndex;
    data.minValues = params.minValues;
    data.maxValues = params.maxValues;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

template <ConstraintType K, TimeStep S>
void EvalConstraintOfType(const Registry& registry, const CConstraintInfo& info, const CConstraintData<K>& data,
                          const typename ConstraintKindShape<K>::Target& target,
                          typename ConstraintKindShape<K>::Residual* residual,
                          typename ConstraintKindShape<K>::Jacobian* jacobian,
                          typename ConstraintKindShape<K>::TargetJacobian* targetJacobian, bool& active) {
    // Works on one kind, chosen at compile time, and writes only the outputs whose pointer is not
    // null. In the branches for single DOFs the tests are made here; the others pass the pointers
    // on. Each branch reads the member states at step S, while the fixed data come from creation.
    const entt::entity a = info.actors[0];
    // Most kinds act at any pose. The three range kinds overwrite this, because within their
    // bounds they have nothing to do.
    active = true;
    if constexpr (K == ConstraintType::ArticulatedSingleDofRange) {
        const float value = ArticulatedPoseValue<S>(registry, a, data.jointIndex, data.dofIndex);
        // At most one of the two is positive when the bounds are in order. A value of 1.2 with
        // maximum 1.0 gives a residual of 0.2 and a Jacobian of 1. A value of -0.3 with minimum
        // -0.1 also gives 0.2, but with a Jacobian of -1, since raising the value reduces it.
        const float above = value - data.maxValue;
        const float below = data.minValue - value;
        if (residual != nullptr) {
            *residual = above > 0.0f ? above : (below > 0.0f ? below : 0.0f);
        }
        if (jacobian != nullptr) {
            *jacobian = above > 0.0f ? 1.0f : (below > 0.0f ? -1.0f : 0.0f);
        }
        // Strictly past the bound: a joint exactly at its limit is inactive here. For a value of
        // NaN the comparison is false, so it is inactive as well.
        active = std::fmax(below, above) > 0.0f;
    } else if constexpr (K == ConstraintType::Articulated3dRotationRange) {
        // The bounds apply to the components of the rotation vector, so the joint's quaternion is
        // converted first.
        const Vec3 rotation = rigid::RotationVector(ArticulatedJointRotation<S>(registry, a, data.jointIndex));
        EvalRotationRangeConstraint(rotation, data.minValues, data.maxValues, residual, jacobian, active);
    } else if constexpr (K == ConstraintType::ArticulatedSingleDofTarget) {
        const float value = ArticulatedPoseValue<S>(registry, a, data.jointIndex, data.dofIndex);
        // With a value of 0.7 and a target of 0.5 the residual is 0.2. It rises with the value and
        // falls with the target, hence the derivatives 1 and -1.
        if (residual != nullptr) {
            *residual = value - target;
        }
        if (jacobian != nullptr) {
            *jacobian = 1.0f;
        }
        if (targetJacobian != nullptr) {
            *targetJacobian = -1.0f;
        }
    } else if constexpr (K == ConstraintType::Articulated3dRotationTarget) {
        // The same formula as for a rigid pivot's rotation, with the joint's rotation in place of
        // the body's and no local rotation.
        EvalRotationFixedConstraint(ArticulatedJointRotation<S>(registry, a, data.jointIndex), Quaternion::Identity(),
                                    target, residual, jacobian, targetJacobian);
    } else if constexpr (K == ConstraintType::JointRotationRange) {
        EvalJointRotationRangeConstraint(StateAt<S>(registry, a).rotation, StateAt<S>(registry, info.actors[1]).rotation,
                                         data.refFrameRotation, data.restRotation, data.minAngles, data.maxAngles,
                                         residual, jacobian, active);
    } else if constexpr (K == ConstraintType::JointRotationTracking) {
        EvalJointRotationTargetConstraint(StateAt<S>(registry, a).rotation,
                                          StateAt<S>(registry, info.actors[1]).rotation, data.refFrameRotation, target,
                                          residual, jacobian, targetJacobian);
    } else if constexpr (K == ConstraintType::RigidPivotPosition) {
        // The pivot is given in the body's frame; the state is that of its centre of mass (or of
        // its mesh pivot for a body without mass properties).
        Vec3 origin{};
        // A body with neither component is taken to have its state at the origin of its frame, so
        // the local position is used unchanged.
        if (registry.all_of<CRigidBodyInertia>(a)) {
            origin = CenterOfMass(registry, a);
        } else if (const auto* pivot = registry.try_get<CMeshPivot>(a)) {
            origin = pivot->value;
        }
        EvalRigidPositionFixedConstraint(StateAt<S>(registry, a), Sub(data.localPosition, origin), target, residual,
                                         jacobian, targetJacobian);
    } else if constexpr (K == ConstraintType::RigidPivotToRigidTarget) {
        // Here the centre of mass alone is subtracted, which is zero for a body without mass
        // properties.
        EvalRigidPositionToRigidTargetConstraint(StateAt<S>(registry, a), target,
                                                 Sub(data.localPosition, CenterOfMass(registry, a)), residual,
                                                 jacobian, targetJacobian);
    } else if constexpr (K == ConstraintType::RigidPivotRotation) {
        EvalRotationFixedConstraint(StateAt<S>(registry, a).rotation, data.localRotation, target, residual, jacobian,
                                    targetJacobian);
    } else if constexpr (K == ConstraintType::RigidPrismaticJoint) {
        EvalRigidPrismaticJointConstraint(StateAt<S>(registry, a), StateAt<S>(registry, info.actors[1]).translation,
                                          data.jointRotation, data.initialOffset, data.max, data.min, residual,
                                          jacobian);
    } else if constexpr (K == ConstraintType::RigidSphericalJoint) {
        EvalRigidSphericalJointConstraint(StateAt<S>(registry, a), StateAt<S>(registry, info.actors[1]),
                                          data.localPosA, data.localPosB, residual, jacobian);
    } else if constexpr (K == ConstraintType::DeformableNodePosition) {
        const std::vector<int32_t>& dofs = info.actorDofs[0];
        // The node's current local position. The actor's placement is passed on separately,
        // because displacements are solved for in the local frame.
        const Vec3 node = Add(data.nodeReferencePosition,
                              GetNodeDisplacement<S>(registry, a, {dofs.data(), dofs.size()}));
        EvalDeformableNodeFixedConstraint(WorldFromLocal(registry, a), node, target, residual, jacobian,
                                          targetJacobian);
    } else if constexpr (K == ConstraintType::DeformableNodeToRigid) {
        const entt::entity b = info.actors[1];
        // The deformable member is the second actor, so its DOFs are the second list.
        const std::vector<int32_t>& dofs = info.actorDofs[1];
        const Vec3 node = Add(data.nodeReferencePosition,
                              GetNodeDisplacement<S>(registry, b, {dofs.data(), dofs.size()}));
        EvalDeformableNodeToRigidConstraint(StateAt<S>(registry, a), WorldFromLocal(registry, b), node,
                                            data.rigidLocalPos, residual, jacobian);
    } else if constexpr (K == ConstraintType::DeformableNodeToDeformableNode) {
        const entt::entity b = info.actors[1];
        const std::vector<int32_t>& dofsA = info.actorDofs[0];
        const std::vector<int32_t>& dofsB = info.actorDofs[1];
        const Vec3 nodeA = Add(data.nodeReferencePositionA,
                               GetNodeDisplacement<S>(registry, a, {dofsA.data(), dofsA.size()}));
        const Vec3 nodeB = Add(data.nodeReferencePositionB,
                               GetNodeDisplacement<S>(registry, b, {dofsB.data(), dofsB.size()}));
        EvalDeformableNodeToDeformableNodeConstraint(WorldFromLocal(registry, a), WorldFromLocal(registry, b), nodeA,
                                                     nodeB, residual, jacobian);
    } else if constexpr (K == ConstraintType::RodElementRotationToRigid) {
        const entt::entity rod = info.actors[1];
        const auto* polyline = registry.try_get<CPolylineMesh>(rod);
        const RodPose* pose = CompleteRodPose<S>(registry, rod);
        const std::vector<int32_t>& dofs = info.actorDofs[1];
        const int32_t element = data.elementIndex;
        // The mesh and the pose are fetched anew at each evaluation, so the stored element index
        // is tested again. The DOF list must hold four entries for each of the two end nodes.
        const bool valid = polyline != nullptr && pose != nullptr && element >= 0 &&
                           element < polyline->NumElements() && dofs.size() == 8 && dofs[7] < 4 * polyline->NumNodes();
        TARVO_ASSERT_MSG(valid, "The rod no longer holds the constrained element.");
        if (!valid) {
            // The outputs are left as they came in. EvalKind zeroes them beforehand, so through it
            // an element that is gone yields zeros, with active still true.
            return;
        }
        float values[8];
        // Gathers the two nodes' values from their own blocks. They are not neighbours for the
        // closing element of a closed rod.
        for (int k = 0; k < 4; ++k) {
            values[k] = pose->displacements(dofs[0] + k);
            values[4 + k] = pose->displacements(dofs[4] + k);
        }
        const Vec3& axis = pose->frameAxes[size_t(element)];
        // The nodes are passed at rest and the displacements beside them, since the derivatives
        // are taken by those eight values.
        EvalRodElementRotationToRigidConstraint(
            StateAt<S>(registry, a).rotation, WorldFromLocal(registry, rod),
            ToSimd(polyline->nodes[size_t(element)]),
            ToSimd(polyline->nodes[size_t((element + 1) % polyline->NumNodes())]),
            ToSimd(Scale(axis, 1.0f / (Length(axis) + kEpsMin))), {values, 8}, data.refFrameRotation, target,
            residual, jacobian, targetJacobian);
    }
}

template <TimeStep S>
JointRangeContact EvalJointRangeContact(const Registry& registry, const CConstraintInfo& info,
                                        const CConstraintData<ConstraintType::ArticulatedSingleDofRange>& data) {
    // Smooths the plain range above for a single joint DOF. Just past a limit the residual starts
    // with a small slope and grows to slope 1 over a band of width w, and from there on it runs
    // parallel to the plain one. The result holds the residual and its first two derivatives by
    // the joint value; the derivatives are continuous at the band's end.
    const float value = ArticulatedPoseValue<S>(registry, info.actors[0], data.jointIndex, data.dofIndex);
    const float w = 2.0f * kJointRangeBandHalfWidth;
    // u: how far past the nearer limit the joint stands; its band lies just past the limit, so that
    // a joint standing at its limit feels nothing.
    const float pastMax = value - data.maxValue;
    const float pastMin = data.minValue - value;
    // The larger excess belongs to the nearer limit, and a tie goes to the upper one. At value 0.9
    // with limits 0 and 1, pastMax is -0.1 and pastMin -0.9, so u is -0.1 and the joint is
    // inactive.
    const bool upper = pastMax >= pastMin;
    const float u = upper ? pastMax : pastMin;
    JointRangeContact out;
    // Written so that a NaN value stays inactive, as the range's own evaluation has it. A joint at
    // its limit is active: its Newton step sees the limit's stiffness before it moves past it.
    if (!(u >= 0.0f)) {
        return out;
    }
    out.active = true;
    // u falls as the value rises at the lower limit, so the first derivative changes sign there.
    // The second one does not, as the sign enters it squared.
    const float sign = upper ? 1.0f : -1.0f;
    constexpr float c = kJointRangeBandStartSlope;
    if (u >= w) {
        // Beyond the band the residual is the excess less a constant, which is what the slower
        // start has cost. The second derivative keeps the default it has in the result.
        out.r = u - (1.0f - c) * w / 3.0f;
        out.dr = sign;
        return out;
    }
    // r' rises from c at the limit to 1 at the band's end with r'' falling to 0 there.
    const float s = 1.0f - u / w;
    out.r = u - (1.0f - c) * (w / 3.0f) * (1.0f - s * s * s);
    out.dr = sign * (1.0f - (1.0f - c) * s * s);
    out.ddr = 2.0f * (1.0f - c) * s / w;
    return out;
}

// What the search's shortest trial may leave a joint past its limit before its step is cut: as far
// as a joint pressed with its effort sits past (the robotics library holds a file's effort within
// 5e-3). A robot's joints in contact (a humanoid dropped onto another and the ground) cross by
// millimetres as their steps go, which the search brings back; cut there, the H1 dropped limp onto
// its copy ended with a collider 1.4 cm in the ground (7 mm uncut).
constexpr float kJointStepFarPast = 5e-3f;

void HoldJointStepsAtTheirLimits(const Registry& registry, entt::entity actor, const JointStepReach& reach,
                                 const float* residual, float* direction, int32_t numDofs) {
    // A robot without limits (most arms of the benches) costs one look-up.
    const auto* limits = registry.try_get<CArticulatedJointLimits>(actor);
    // The steps to correct are found from the constraint entities, so an actor without limit
    // constraints leaves with its direction unchanged.
    if (limits == nullptr || limits->constraints.empty()) {
        return;
    }
    const auto* members = registry.try_get<CConstraintMemberInfo>(actor);
    const auto* shape = registry.try_get<CArticulatedBodyShape>(actor);
    if (members == nullptr || shape == nullptr || shape->shape == nullptr) {
        return;
    }
    const ArticulatedBodyShape::Tables& tables = shape->shape->GetTables();
    const float w = 2.0f * kJointRangeBandHalfWidth;
    // The constant by which the smoothed residual lags behind the excess once the band is passed,
    // the same term as in EvalJointRangeContact: there r = u - e.
    const float e = (1.0f - kJointRangeBandStartSlope) * w / 3.0f;
    for (const entt::entity c : members->constraints) {
        const auto* data = registry.try_get<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(c);
        const auto* info = registry.try_get<CConstraintInfo>(c);
        // The actor's member list may hold constraints of other kinds, or ones on other actors.
        // Only limits of this very actor count, and a stiffness of zero is left out because it is
        // divided by below.
        if (data == nullptr || info == nullptr || info->actors.empty() || info->actors[0] != actor ||
            !(info->params.stiffness > 0.0f) || data->jointIndex < 0 ||
            size_t(data->jointIndex) >= tables.jointTypes.size() ||
            size_t(data->jointIndex) >= tables.jointDofInfos.size()) {
            continue;
        }
        const ArticulatedJointType type = tables.jointTypes[size_t(data->jointIndex)];
        // Joints with one DOF only. For others the step of a single DOF is not the whole motion of
        // the joint.
        if (type != ArticulatedJointType::Revolute && type != ArticulatedJointType::Prismatic) {
            continue;
        }
        // The index into direction and residual comes from the DOF table, while the value comes
        // from the pose layout.
        const int32_t dof = tables.jointDofInfos[size_t(data->jointIndex)].offset + data->dofIndex;
        if (dof < 0 || dof >= numDofs) {
            continue;
        }
        const float value = ArticulatedPoseValue<TimeStep::Current>(registry, actor, data->jointIndex, data->dofIndex);
        // The solver moves against the direction, so a trial of length t stands at value - t *
        // direction. The sign is turned here so that step has the sense of the motion.
        const float step = -direction[dof];
        // Concerns joints still inside the limit they are moving towards. One already at or past
        // it is skipped, since its limit takes part in the residual and the step already answers
        // to it.
        const bool towardsMax = step > 0.0f && value < data->maxValue;
        const bool towardsMin = step < 0.0f && value > data->minValue;
        if (!towardsMax && !towardsMin) {
            continue;
        }
        // The shortest trial still past the limit by more than its force there (k (u - e)) may
        // exceed the start's residual: a step the search cannot bring back.
        const float k = info->params.stiffness;
        // The excess over the limit at the shortest trial. With value 0.9, maximum 1.0, a step of
        // 8 and a shortest trial of 1/16, the joint stands at 1.4 and the excess is 0.4.
        const float shortest = towardsMax ? value + reach.shortestTrial * step - data->maxValue
                                          : data->minValue - value - reach.shortestTrial * step;
        // Both conditions must hold for a cut: the excess is larger than the tolerated one, and
        // the limit's force there is above the residual norm at the start. Written with negations,
        // so that a NaN leaves the direction alone.
        if (!(shortest > kJointStepFarPast) || !(k * (shortest - e) > reach.startResidualNorm)) {
            continue;
        }
        // Past the band, where the limit's stiffness holds the load the joint's residual shows (the
        // penetration r = u - e there): the joint's own step with its limit met.
        const float load = std::max(0.0f, towardsMax ? -residual[dof] : residual[dof]);
        // From k * (past - e) = load follows past = e + load / k. The maximum with w keeps the end
        // point in the range where that straight law holds.
        const float past = std::max(w, e + load / k);
        // Chosen so that the full step, value - direction, ends at the limit plus past. With value
        // 0.9, maximum 1.0 and past 0.02, the direction becomes -0.12 and the joint ends at 1.02.
        // At the lower limit the end point is minValue - past.
        direction[dof] = towardsMax ? value - (data->maxValue + past) : value - (data->minValue - past);
    }
}

// Both steps are instantiated here, as the template's body is in this source file.
template JointRangeContact EvalJointRangeContact<TimeStep::Current>(
    const Registry&, const CConstraintInfo&, const CConstraintData<ConstraintType::ArticulatedSingleDofRange>&);
template JointRangeContact EvalJointRangeContact<TimeStep::StageStart>(
    const Registry&, const CConstraintInfo&, const CConstraintData<ConstraintType::ArticulatedSingleDofRange>&);

namespace {

template <typename T> constexpr size_t ValueCount() {
    // A scalar result counts as 1, a vector as its rows and a matrix as rows times columns; a kind
    // without a target has a block of 0 values.
    return size_t(ConstraintResultRows<T>()) * size_t(ConstraintResultCols<T>());
}

// Copies count values of a result into a caller's span, never past its end.
void CopyOut(const float* result, size_t count, Span<float> out) {
    // The span may be shorter than the result, and then just the leading values are copied. An
    // empty span receives nothing.
    const size_t n = std::min(count, out.size());
    for (size_t i = 0; i < n; ++i) {
        out[i] = result[i];
    }
}

template <ConstraintType K, TimeStep S>
void EvalKind(const Registry& registry, entt::entity e, const CConstraintInfo& info, Span<float> values,
              Span<float> jacobian, Span<float> targetJacobian, bool& active) {
    using Shape = ConstraintKindShape<K>;
    using Target = typename Shape::Target;
    constexpr size_t kResidualCount = ValueCount<typename Shape::Residual>();
    constexpr size_t kJacobianCount = ValueCount<typename Shape::Jacobian>();
    constexpr size_t kTargetJacobianCount = ValueCount<typename Shape::TargetJacobian>();
    // The spans follow different rules. The residual may be asked for in part, so its span must
    // not be longer than the result. A Jacobian or target block is either not wanted, and then
    // empty, or must have room for the whole block.
    TARVO_ASSERT_MSG(values.size() <= kResidualCount, "The values span is longer than the constraint's residual.");
    TARVO_ASSERT_MSG(jacobian.empty() || jacobian.size() >= kJacobianCount,
                     "The Jacobian span is shorter than the constraint's Jacobian block.");
    TARVO_ASSERT_MSG(targetJacobian.empty() || kTargetJacobianCount == 0 ||
                         targetJacobian.size() >= kTargetJacobianCount,
                     "The target-derivative span is shorter than the constraint's target-derivative block.");

    typename Shape::Residual residual;
    typename Shape::Jacobian jacobianBlock;
    typename Shape::TargetJacobian targetBlock;
    // Zeroed beforehand, because a kind may leave its outputs untouched, as the rod element does
    // when its element is gone, and the values are copied out all the same.
    SetConstraintResultZero(residual);
    SetConstraintResultZero(jacobianBlock);
    SetConstraintResultZero(targetBlock);
    Target target{};
    // Kinds without a target have no such component, and asking the registry for one would be an
    // error. The target is read at the same step S as the states.
    if constexpr (!std::is_same_v<Target, NoConstraintTarget>) {
        target = registry.get<CConstraintTarget<Target, S>>(e).value;
    }
    EvalConstraintOfType<K, S>(registry, info, registry.get<CConstraintData<K>>(e), target,
                               values.empty() ? nullptr : &residual, jacobian.empty() ? nullptr : &jacobianBlock,
                               targetJacobian.empty() ? nullptr : &targetBlock, active);
    // Decided at compile time, so that no values are asked of a block that has none.
    if constexpr (kTargetJacobianCount > 0) {
        if (!targetJacobian.empty()) {
            CopyOut(ConstraintResultValues(targetBlock), kTargetJacobianCount, targetJacobian);
        }
    }
    CopyOut(ConstraintResultValues(residual), kResidualCount, values);
    if (!jacobian.empty()) {
        CopyOut(ConstraintResultValues(jacobianBlock), kJacobianCount, jacobian);
    }
}

} // namespace

template <TimeStep S>
void EvalConstraint(const Registry& registry, entt::entity e, Span<float> values, Span<float> jacobian,
                    Span<float> targetJacobian, bool& active) {
    // Turns the constraint's run-time kind into a template argument and passes the spans on to
    // EvalKind. The entity must hold a CConstraintInfo and the CConstraintData of the kind named
    // in it.
    const CConstraintInfo& info = registry.get<CConstraintInfo>(e);
    switch (info.type) {
// One case per kind, and each returns, so the code after the switch is reached only by a value
// outside the enum.
#define TARVO_EVAL_KIND(Kind)                                                                                          \
    case ConstraintType::Kind:                                                                                         \
        EvalKind<ConstraintType::Kind, S>(registry, e, info, values, jacobian, targetJacobian, active);                \
        return;
        // A new kind needs its line here and in the instantiation list below, besides a branch in
        // EvalConstraintOfType.
        TARVO_EVAL_KIND(ArticulatedSingleDofRange)
        TARVO_EVAL_KIND(Articulated3dRotationRange)
        TARVO_EVAL_KIND(ArticulatedSingleDofTarget)
        TARVO_EVAL_KIND(Articulated3dRotationTarget)
        TARVO_EVAL_KIND(JointRotationRange)
        TARVO_EVAL_KIND(JointRotationTracking)
        TARVO_EVAL_KIND(RigidPivotPosition)
        TARVO_EVAL_KIND(RigidPivotToRigidTarget)
        TARVO_EVAL_KIND(RigidPivotRotation)
        TARVO_EVAL_KIND(RigidPrismaticJoint)
        TARVO_EVAL_KIND(RigidSphericalJoint)
        TARVO_EVAL_KIND(DeformableNodePosition)
        TARVO_EVAL_KIND(DeformableNodeToRigid)
        TARVO_EVAL_KIND(DeformableNodeToDeformableNode)
        TARVO_EVAL_KIND(RodElementRotationToRigid)
#undef TARVO_EVAL_KIND
    case ConstraintType::None:
        // An entity of kind None has no data to evaluate. The outputs stay as the caller passed
        // them, and so does active.
        TARVO_ASSERT_MSG(false, "Invalid constraint type");
        return;
    }
    TARVO_ASSERT_MSG(false, "Unhandled constraint type");
}

// Other source files can evaluate at these two steps only, because the template's body is not
// visible to them.
template void EvalConstraint<TimeStep::Current>(const Registry&, entt::entity, Span<float>, Span<float>, Span<float>,
                                                bool&);
template void EvalConstraint<TimeStep::StageStart>(const Registry&, entt::entity, Span<float>, Span<float>,
                                                   Span<float>, bool&);

// Instantiates a kind at one step with the exact argument types that ConstraintKindShape
// prescribes, for callers that know the kind at compile time and skip the switch of
// EvalConstraint.
#define TARVO_INSTANTIATE_KIND(Kind, S)                                                                                \
    template void EvalConstraintOfType<ConstraintType::Kind, S>(                                                       \
        const Registry&, const CConstraintInfo&, const CConstraintData<ConstraintType::Kind>&,                        \
        const ConstraintKindShape<ConstraintType::Kind>::Target&, ConstraintKindShape<ConstraintType::Kind>::Residual*, \
        ConstraintKindShape<ConstraintType::Kind>::Jacobian*, ConstraintKindShape<ConstraintType::Kind>::TargetJacobian*, \
        bool&);
#define TARVO_INSTANTIATE_KIND_BOTH(Kind)                                                                              \
    TARVO_INSTANTIATE_KIND(Kind, TimeStep::Current)                                                                    \
    TARVO_INSTANTIATE_KIND(Kind, TimeStep::StageStart)
// The list must match the kinds in EvalConstraint. A kind left out here would still be usable in
// this file, but would fail to link elsewhere.
TARVO_INSTANTIATE_KIND_BOTH(ArticulatedSingleDofRange)
TARVO_INSTANTIATE_KIND_BOTH(Articulated3dRotationRange)
TARVO_INSTANTIATE_KIND_BOTH(ArticulatedSingleDofTarget)
TARVO_INSTANTIATE_KIND_BOTH(Articulated3dRotationTarget)
TARVO_INSTANTIATE_KIND_BOTH(JointRotationRange)
TARVO_INSTANTIATE_KIND_BOTH(JointRotationTracking)
TARVO_INSTANTIATE_KIND_BOTH(RigidPivotPosition)
TARVO_INSTANTIATE_KIND_BOTH(RigidPivotToRigidTarget)
TARVO_INSTANTIATE_KIND_BOTH(RigidPivotRotation)
TARVO_INSTANTIATE_KIND_BOTH(RigidPrismaticJoint)
TARVO_INSTANTIATE_KIND_BOTH(RigidSphericalJoint)
TARVO_INSTANTIATE_KIND_BOTH(DeformableNodePosition)
TARVO_INSTANTIATE_KIND_BOTH(DeformableNodeToRigid)
TARVO_INSTANTIATE_KIND_BOTH(DeformableNodeToDeformableNode)
TARVO_INSTANTIATE_KIND_BOTH(RodElementRotationToRigid)
#undef TARVO_INSTANTIATE_KIND_BOTH
#undef TARVO_INSTANTIATE_KIND

// ---------------------------------------------------------------------------------------------
// Targets and registration

void UpdateConstraintOldTargets(Registry& registry) {
    // One pass for each target value type, over the entities that hold it. A constraint has one
    // target type at most, so it is handled by at most one of these passes.
    ecs::InvokeForEach(registry, &UpdateConstraintOldTarget<float>);
    ecs::InvokeForEach(registry, &UpdateConstraintOldTarget<NdArray<float, 3>>);
    ecs::InvokeForEach(registry, &UpdateConstraintOldTarget<Quaternion>);
    ecs::InvokeForEach(registry, &UpdateConstraintOldTarget<TransformRT>);
}

namespace {
constexpr const char* kRestoredConstraintTargetProblem =
    "The image holds a constraint target that is not finite, lies beyond the placement limit or has a rotation "
    "that is not of unit length.";
} // namespace

// The overloads return null when a target is acceptable and the message above otherwise. The test
// depends on the type: numbers and positions must lie within the placement limit.
const char* RestoredConstraintTargetProblem(float target) {
    return IsWithinPlacementLimit(&target, 1) ? nullptr : kRestoredConstraintTargetProblem;
}
const char* RestoredConstraintTargetProblem(const NdArray<float, 3>& target) {
    return IsWithinPlacementLimit(target.data(), 3) ? nullptr : kRestoredConstraintTargetProblem;
}
// A rotation is tested for unit length alone. Targets made by the Init functions pass through
// NormalizeQuaternion or ExpRotation, and a restored one must meet the same condition.
const char* RestoredConstraintTargetProblem(const Quaternion& target) {
    return IsUnitRotation(target) ? nullptr : kRestoredConstraintTargetProblem;
}
// A transform must pass both tests, that of its rotation and that of its translation.
const char* RestoredConstraintTargetProblem(const TransformRT& target) {
    return IsUnitRotation(target.rotation) && IsWithinPlacementLimit(target.translation.data(), 3)
               ? nullptr
               : kRestoredConstraintTargetProblem;
}

namespace constraint {

void InitializeOnce(Registry& registry) {
    // The storages are made known to the registry here, before constraints are created. A new kind
    // needs its CConstraintData in this list, and a new target type needs both of its time steps.
    ecs::RegisterComponent<CConstraintGlobalSparsityCache>(registry);
    ecs::RegisterComponent<CConstraintGlobalInputSparsityCache>(registry);
    ecs::RegisterComponent<CConstraintInfo>(registry);
    ecs::RegisterComponent<CConstraintMemberInfo>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::RigidSphericalJoint>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::RigidPrismaticJoint>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::DeformableNodeToDeformableNode>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::DeformableNodeToRigid>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::DeformableNodePosition>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::JointRotationRange>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::JointRotationTracking>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::RodElementRotationToRigid>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::RigidPivotPosition>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::RigidPivotToRigidTarget>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::RigidPivotRotation>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::ArticulatedSingleDofTarget>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::Articulated3dRotationTarget>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(registry);
    ecs::RegisterComponent<CConstraintData<ConstraintType::Articulated3dRotationRange>>(registry);
    ecs::RegisterComponent<CConstraintTarget<float, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CConstraintTarget<float, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CConstraintTarget<NdArray<float, 3>, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CConstraintTarget<NdArray<float, 3>, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CConstraintTarget<Quaternion, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CConstraintTarget<Quaternion, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CConstraintTarget<TransformRT, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CConstraintTarget<TransformRT, TimeStep::StageStart>>(registry);
}

} // namespace constraint

} // namespace tarvo
