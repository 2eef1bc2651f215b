/*
 * Turns the target pose of an articulated actor into ordinary scene constraints, and turns the
 * forces of those constraints back into one value per degree of freedom. Three stateless kinds
 * share one interface: Create picks the constraint and its first target, SetTarget rewrites that
 * target, and AddForce adds the last force, so it needs the constraint to have one already. Link
 * forces go through the link Jacobian, while joint forces are already per degree of freedom and
 * are scattered to their indices. The rest checks targets and velocities of a restored image,
 * rolls the current target into the previous one and registers the components.
 */
#include "articulated/tarvo_pose_controller.h"

#include <cmath>

#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_group.h"
#include "actor/tarvo_restore_limits.h"
#include "articulated/tarvo_articulated_body.h"
#include "ecs/tarvo_ecs_registry.h"
#include "kernels/tarvo_rotations.h"
#include "ecs/tarvo_capture_attributes.h"
#include "actor/tarvo_integration_bundle_reflection.h"

namespace tarvo {

namespace {

// Works for any parameter struct with these three fields. Nothing else is set here, so each Create
// still has to fill in the actor and the target.
template <typename P> P WithGains(const PoseTrackingParams& tracking) {
    P params;
    params.stiffness = tracking.stiffness;
    params.damping = tracking.damping;
    params.saturation = tracking.saturation;
    return params;
}

} // namespace

const char* CControllerTargetVelocity::CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry,
                                                           entt::entity actor,
                                                           const CControllerTargetVelocity& velocity) {
    // An actor without this component skips the size test below, but its values are still checked.
    const auto* props = registry.try_get<CArticulatedProps>(actor);
    // An unused velocity may keep any length: the next one given replaces it whole.
    if (velocity.use && props != nullptr && velocity.value.Rows() != props->numDofs) {
        return "The image holds a controller target velocity whose size is not the robot's.";
    }
    // Runs even when use is false: an unused velocity may have any length, yet each of its entries
    // must still be a restorable speed.
    for (int32_t i = 0; i < velocity.value.Rows(); ++i) {
        if (!IsRestorableSpeed(velocity.value.Data()[i])) {
            return kRestoredVelocityProblem;
        }
    }
    return nullptr;
}

namespace {

// The caller validated everything the scene checks, so a refusal is a fault of ours.
Constraint* Created(Constraint* constraint, const Error& error) {
    // The error is a reference to the caller's object, read only in this body. The creating call,
    // itself an argument, has finished by then, whatever order the arguments are evaluated in.
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    return constraint;
}

// The setters and the restore checks keep every target the constraints can take; one they refuse
// anyway keeps the constraint at its last target, and the log says so, instead of stopping.
void ReportRefusedTarget(const Error& error) {
    if (!error.IsOK()) {
        TARVO_LOG_ERROR("A pose controller constraint refused its target and keeps its last one: %s",
                        error.GetMessage());
    }
}

// Reads four consecutive pose values in the order the Quaternion initialiser takes them. With
// first = 3 a pose of 7 values is just long enough (3 + 4 = 7), while one of 6 gives the identity.
Quaternion PoseQuaternion(Span<const float> pose, int32_t first) {
    // The sign is tested before the cast, because a negative index would become a huge size_t and
    // the addition could wrap back into range.
    if (first < 0 || size_t(first) + 4 > pose.size()) {
        TARVO_ASSERT_MSG(false, "Pose too short for the joint's rotation");
        return Quaternion::Identity();
    }
    return {pose[size_t(first)], pose[size_t(first) + 1], pose[size_t(first) + 2], pose[size_t(first) + 3]};
}

float PoseValue(Span<const float> pose, int32_t at) {
    if (at < 0 || size_t(at) >= pose.size()) {
        TARVO_ASSERT_MSG(false, "Pose too short for the joint's value");
        return 0.0f;
    }
    return pose[size_t(at)];
}

// The last force of a constraint, or an empty span with error set when it has none yet.
Span<const float> LastForce(const Constraint* constraint, Error& error) {
    // A failure from an earlier constraint ends the call before the constraint is touched, so one
    // Error can be passed through a whole slice and keeps its first failure.
    if (!error.IsOK()) {
        return {};
    }
    TARVO_ASSERT_MSG(constraint != nullptr, "No constraint");
    if (constraint == nullptr) {
        return {};
    }
    return constraint->GetConstraintForce(error);
}

// Steps 3 to 5 of a link constraint's force: J's columns from firstColumn on, times the force.
void AddLinkConstraintForce(const Actor* link, Span<const float> forceSpan, int firstColumn,
                            GeneralizedForceView force) {
    TARVO_ASSERT_MSG(link != nullptr, "No link actor");
    if (link == nullptr) {
        return;
    }
    // This Error is local: a Jacobian that cannot be read trips the assertion and adds nothing,
    // but the caller's Error does not learn of it.
    Error error;
    // The accessor only reads; it is not const on the interface.
    const Span<const float> jacobian = const_cast<Actor*>(link)->GetLinkJacobian(error);
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    if (!error.IsOK()) {
        return;
    }
    controller::AddLinkForce(jacobian, firstColumn, forceSpan, force);
}

} // namespace

// ---- link positions

Constraint* LinkPosConstraint::Create(Scene* scene, ActorHandle /*articulated*/, ActorHandle link,
                                      ArticulatedJointType /*jointType*/, const ArticulatedDofInfo& /*dofInfo*/,
                                      const ArticulatedPoseInfo& /*poseInfo*/, Span<const float> /*pose*/,
                                      const TransformRT& linkCom, int /*linkIndex*/,
                                      const PoseTrackingParams& tracking) const {
    auto params = WithGains<RigidPivotToRigidTargetConstraintParams>(tracking);
    params.targetTransform = linkCom;
    // A zero offset puts the pivot at the origin of the link's own frame, so no lever arm is added
    // between the link and its target.
    params.localPosition = {0.0f, 0.0f, 0.0f};
    params.actor = link;
    Error error;
    return Created(scene->CreateRigidPivotToRigidTargetConstraint(params, error), error);
}

void LinkPosConstraint::SetTarget(Constraint* constraint, const ArticulatedPoseInfo& /*poseInfo*/,
                                  Span<const float> /*pose*/, const TransformRT& linkCom) const {
    Error error;
    // Create set the whole transform as the target, so both parts have to be rewritten; updating
    // the position alone would leave the old rotation in place. One report covers both calls.
    constraint->SetTargetPosition(linkCom.translation, error);
    constraint->SetTargetRotation(linkCom.rotation, error);
    ReportRefusedTarget(error);
}

void LinkPosConstraint::AddForce(const Actor* link, const Constraint* constraint, GeneralizedForceView force,
                                 Error& error) const {
    const Span<const float> forceSpan = LastForce(constraint, error);
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT(forceSpan.size() == RigidSize::kDAll);
    // The force must fill all six Jacobian columns, since it is applied from column 0. An empty
    // span also ends here.
    if (forceSpan.size() != RigidSize::kDAll) {
        return;
    }
    AddLinkConstraintForce(link, forceSpan, 0, force);
}

// ---- link rotations

Constraint* LinkRotConstraint::Create(Scene* scene, ActorHandle /*articulated*/, ActorHandle link,
                                      ArticulatedJointType /*jointType*/, const ArticulatedDofInfo& /*dofInfo*/,
                                      const ArticulatedPoseInfo& /*poseInfo*/, Span<const float> /*pose*/,
                                      const TransformRT& linkCom, int /*linkIndex*/,
                                      const PoseTrackingParams& tracking) const {
    auto params = WithGains<RigidPivotRotationConstraintParams>(tracking);
    // Creation takes the target as a three-component rotation vector, whereas SetTarget passes the
    // quaternion itself. Both start from linkCom.rotation.
    params.targetRotation = rotations::RotationVector(linkCom.rotation);
    params.localRotation = {0.0f, 0.0f, 0.0f};
    params.actor = link;
    Error error;
    return Created(scene->CreateRigidPivotRotationConstraint(params, error), error);
}

void LinkRotConstraint::SetTarget(Constraint* constraint, const ArticulatedPoseInfo& /*poseInfo*/,
                                  Span<const float> /*pose*/, const TransformRT& linkCom) const {
    Error error;
    constraint->SetTargetRotation(linkCom.rotation, error);
    ReportRefusedTarget(error);
}

void LinkRotConstraint::AddForce(const Actor* link, const Constraint* constraint, GeneralizedForceView force,
                                 Error& error) const {
    const Span<const float> forceSpan = LastForce(constraint, error);
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT(forceSpan.size() == RigidSize::kDRot);
    if (forceSpan.size() != RigidSize::kDRot) {
        return;
    }
    // The rotational columns follow the translational ones, so the first is 6 - 3 = 3 and the
    // three torque components meet columns 3 to 5.
    AddLinkConstraintForce(link, forceSpan, int(RigidSize::kDAll - RigidSize::kDRot), force);
}

// ---- joints

Constraint* JointConstraint::Create(Scene* scene, ActorHandle articulated, ActorHandle /*link*/,
                                    ArticulatedJointType jointType, const ArticulatedDofInfo& dofInfo,
                                    const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                                    const TransformRT& /*linkCom*/, int linkIndex,
                                    const PoseTrackingParams& tracking) const {
    // A hard joint has no coordinates to track. The null result means that the slice gets no entry
    // for this link, which is why entries carry a link index instead of relying on their position.
    if (jointType == ArticulatedJointType::Hard) {
        return nullptr;
    }
    Error error;
    // Counts degrees of freedom, not pose values. A joint with sizes 0 and 1, or 1 and 0, gets a
    // scalar target; one with 0 and 3, or 3 and 3, gets a rotation target.
    if (dofInfo.linearSize + dofInfo.angularSize == 1) {
        auto params = WithGains<ArticulatedSingleDofTargetConstraintParams>(tracking);
        params.actor = articulated;
        params.jointIndex = linkIndex;
        // The index is within the joint, and a joint with a single degree of freedom has just
        // index 0.
        params.dofIndex = 0;
        params.targetValue = PoseValue(pose, poseInfo.offset);
        return Created(scene->CreateArticulatedSingleDofTargetConstraint(params, error), error);
    }
    auto params = WithGains<Articulated3dRotationTargetConstraintParams>(tracking);
    params.actor = articulated;
    params.jointIndex = linkIndex;
    // The linear values come first in a joint's part of the pose and are skipped. With offset 7
    // and linearSize 3 the quaternion is read from 10 to 13.
    params.target = PoseQuaternion(pose, poseInfo.offset + poseInfo.linearSize);
    return Created(scene->CreateArticulated3dRotationTargetConstraint(params, error), error);
}

void JointConstraint::SetTarget(Constraint* constraint, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                                const TransformRT& /*linkCom*/) const {
    Error error;
    // The kind is recognised here by the pose layout, because the degree of freedom sizes are not
    // passed in. It must agree with the choice made in Create: a rotation takes four pose values
    // for its three degrees of freedom, a scalar joint takes one.
    if (poseInfo.angularSize == 4) {
        constraint->SetTargetRotation(PoseQuaternion(pose, poseInfo.offset + poseInfo.linearSize), error);
    } else {
        constraint->SetTargetDofValue(PoseValue(pose, poseInfo.offset), error);
    }
    ReportRefusedTarget(error);
}

void JointConstraint::AddForce(const Actor* /*link*/, const Constraint* constraint, GeneralizedForceView force,
                               Error& error) const {
    const Span<const float> forceSpan = LastForce(constraint, error);
    if (!error.IsOK()) {
        return;
    }
    // Actor 0 is the articulated actor, the one actor the parameters name. Its list gives, for
    // each force component, the row of the generalised force it belongs to, so no Jacobian is
    // needed.
    const Span<const int32_t> articulatedDofs = constraint->GetActorDofs(0);
    TARVO_ASSERT_MSG(forceSpan.size() == articulatedDofs.size(), "Invalid force size");
    if (forceSpan.size() != articulatedDofs.size()) {
        return;
    }
    for (size_t k = 0; k < forceSpan.size(); ++k) {
        const int32_t dof = articulatedDofs[k];
        TARVO_ASSERT_MSG(dof >= 0 && dof < force.Rows(), "Degree of freedom outside the actor");
        if (dof >= 0 && dof < force.Rows()) {
            // Adds instead of assigning, so the contributions of the link and joint constraints
            // sum up in the same vector.
            force.Data()[dof] += forceSpan[k];
        }
    }
}

namespace controller {

void AddLinkForce(Span<const float> linkJacobian, int firstColumn, Span<const float> f, GeneralizedForceView force) {
    const auto n = size_t(force.Rows());
    // An empty force vector is refused too. For n = 8 the Jacobian must hold 48 values, and a
    // force of 3 components fits from column 3 (3 + 3 = 6) but not from column 4.
    const bool fits = n > 0 && linkJacobian.size() == n * RigidSize::kDAll && firstColumn >= 0 &&
                      size_t(firstColumn) + f.size() <= RigidSize::kDAll;
    TARVO_ASSERT_MSG(fits, "The link Jacobian does not match the force vector");
    if (!fits) {
        return;
    }
    float* out = force.Data();
    for (size_t c = 0; c < f.size(); ++c) {
        // Column-major storage keeps a column's n values together. With n = 8, firstColumn = 3 and
        // c = 1 the column starts at value (3 + 1) * 8 = 32, and out[r] gains value 32 + r times
        // f[1].
        const float* column = linkJacobian.data() + (size_t(firstColumn) + c) * n;
        const float fc = f[c];
        for (size_t r = 0; r < n; ++r) {
            out[r] += column[r] * fc;
        }
    }
}

const char* RestoredTargetProblem(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                  const ControllerTarget& target) {
    // The sizes are the robot's where the registry holds one (a bare registry of components may not).
    const auto* props = registry.try_get<CArticulatedProps>(actor);
    // The group's members are the links, so there must be one target transform for each. Either
    // size test is dropped when its component is absent.
    const auto* members = registry.try_get<CGroupMembers>(actor);
    if ((props != nullptr && target._jointPose.Rows() != props->reducedPoseDim) ||
        (members != nullptr && target._linkTransformsCom.size() != members->actors.size())) {
        return "The image holds a controller target whose size is not the robot's.";
    }
    const float* pose = target._jointPose.Data();
    for (int32_t i = 0; i < target._jointPose.Rows(); ++i) {
        // Written as an in-range test, so that NaN fails it.
        if (!(std::abs(pose[i]) <= kTargetPoseLimit)) {
            return kRestoredTargetProblem;
        }
    }
    // Without joint layouts the loop runs over an empty span, and the pose values get only the
    // limit test above.
    const auto* poseInfos = registry.try_get<CArticulatedJointPoseInfo>(actor);
    for (const ArticulatedPoseInfo& joint : poseInfos != nullptr ? Span<const ArticulatedPoseInfo>(
                                                                       poseInfos->value.data(), poseInfos->value.size())
                                                                 : Span<const ArticulatedPoseInfo>()) {
        const int32_t first = joint.offset + joint.linearSize;
        // The range test has to come before the four reads, since the pose size may not have been
        // checked against the robot. Joints without a quaternion need no more than the limit test.
        if (joint.angularSize == 4 && first >= 0 && first + 4 <= target._jointPose.Rows() &&
            !IsRestorableTargetRotation({pose[first], pose[first + 1], pose[first + 2], pose[first + 3]})) {
            return kRestoredTargetProblem;
        }
    }
    for (const TransformRT& link : target._linkTransformsCom) {
        const NdArray<float, 3>& t = link.translation;
        // Translations have their own limit, and the negated comparisons again make NaN fail.
        if (!IsRestorableTargetRotation(link.rotation) || !(std::abs(t[0]) <= kPlacementLimit) ||
            !(std::abs(t[1]) <= kPlacementLimit) || !(std::abs(t[2]) <= kPlacementLimit)) {
            return kRestoredTargetProblem;
        }
    }
    return nullptr;
}

void UpdateOldTargets(entt::basic_registry<entt::entity>& registry) {
    // Only actors holding both targets are visited. The previous one is the one written, so its
    // type is not const.
    auto view = registry.view<const CControllerTarget<TimeStep::Current>, CControllerTarget<TimeStep::Previous>>();
    for (const entt::entity e : view) {
        const ControllerTarget& next = view.get<const CControllerTarget<TimeStep::Current>>(e);
        ControllerTarget& old = view.get<CControllerTarget<TimeStep::Previous>>(e);
        // Copies the values, leaving the current target in place for the constraints to go on
        // tracking.
        old._jointPose = next._jointPose;
        old._linkTransformsCom = next._linkTransformsCom;
    }
}

// Each constraint kind makes its own component type from the slice template, so a new kind needs a
// registration of its own here.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CPoseSliceController<LinkPosConstraint>>(registry);
    ecs::RegisterComponent<CPoseSliceController<LinkRotConstraint>>(registry);
    ecs::RegisterComponent<CPoseSliceController<JointConstraint>>(registry);
    ecs::RegisterComponent<CControllerTarget<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CControllerTarget<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CControllerConstraints>(registry);
    ecs::RegisterComponent<CControllerTargetVelocity>(registry);
    ecs::RegisterComponent<CTargetOwners>(registry);
}

} // namespace controller
} // namespace tarvo

// ---- reflection: what state capture saves of a controller

SR_BeginEnum(tarvo::TargetOwner)
    SR_EnumItem(ControllerInit)
    SR_EnumItem(PoseFromJoints)
    SR_EnumItem(PoseFromLinks)
    SR_EnumItem(JointVelocities)
    SR_EnumItem(ResetTargetPose)
    SR_EnumItem(ResetTargetLinkTransforms)
    SR_EnumItem(TargetPose)
    SR_EnumItem(TargetLinkTransforms)
    SR_EnumItem(TargetVelocity)
SR_EndEnum()

SR_BeginStruct(tarvo::ControllerTarget)
    SR_Field(_jointPose)
    SR_Field(_linkTransformsCom)
SR_EndStruct()

SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CControllerTarget", {SR_EnumArg(tarvo::TimeStep::Current)}),
                    tarvo::CControllerTarget<tarvo::TimeStep::Current>)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_BaseClass(tarvo::ControllerTarget)
SR_EndStruct()

// The old target is what a replayed step starts from.
SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CControllerTarget", {SR_EnumArg(tarvo::TimeStep::Previous)}),
                    tarvo::CControllerTarget<tarvo::TimeStep::Previous>)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Attribute(tarvo::attribute::HasOldTarget())
    SR_BaseClass(tarvo::ControllerTarget)
SR_EndStruct()

SR_BeginStruct(tarvo::CControllerTargetVelocity)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(use)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(tarvo::CTargetOwners)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(newPoseOwner)
    SR_Field(oldPoseOwner)
    SR_Field(velOwner)
    SR_Field(newPoseStep)
    SR_Field(oldPoseStep)
    SR_Field(velStep)
SR_EndStruct()
