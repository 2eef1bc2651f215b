/*
 * Implements the articulated-actor side of the handle: nested parts, joint parameters, poses,
 * velocities, link frames and the pose controller. An operation generally tests the incoming Error
 * and the actor's components, checks its input, then works on registry components directly or
 * through articulated::compound. Callers give and receive poses in DOF form while the components
 * hold the reduced form; ToPoseForm and ConvertPoseToDofs bridge the two, using the joint tables
 * from Layout. Setting the pose or velocities also updates the target of a pose controller if one
 * is present, and an owner rule records which call set it. CControllerConstraints marks that
 * presence, so target operations need AddPoseController first.
 */
#include "scene/tarvo_actor_impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log_once.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "shape/tarvo_shape.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_creation.h"
#include "scene/tarvo_scene_impl.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

// The views below are of the actor's live components: valid until the actor is destroyed, and
// the parameter views until the matching setter replaces the values.
Span<const ActorHandle> ActorInterfaceImpl::GetNestedLinkActors(Error& error) {
    // The Error is tested first because RequireArticulated looks only at the actor kind. The same
    // pair of tests opens most operations here, so a call made with a failed Error changes
    // nothing.
    if (!error.IsOK() || !RequireArticulated(error)) {
        return {};
    }
    // The view points straight into the component's vector, so nothing is copied, and adding or
    // removing handles there could leave the caller's view dangling.
    const std::vector<ActorHandle>& bones = _registry->get<CBoneHandles>(_entity).value;
    return Span<const ActorHandle>(bones.data(), bones.size());
}

// The soft skinned parts the actor carries, in creation order; none on a plain articulated actor.
Span<const ActorHandle> ActorInterfaceImpl::GetNestedSoftActors(Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return {};
    }
    // A missing composition is a normal state, not a failure: the result is empty and error stays
    // OK. Only a non-articulated actor is refused.
    const auto* composition = _registry->try_get<CBlendedComposition>(_entity);
    if (composition == nullptr) {
        return {};
    }
    return Span<const ActorHandle>(composition->memberHandles.data(), composition->memberHandles.size());
}

// The shape component itself decides here, not the articulated tag. A component whose shape
// pointer is null is refused just like a missing one, so the dereference below always has a
// target.
ArticulatedShapeInfo ActorInterfaceImpl::GetArticulatedShapeInfo(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* shape = _registry->try_get<CArticulatedBodyShape>(_entity);
    if (shape == nullptr || shape->shape == nullptr) {
        return Refuse<ArticulatedShapeInfo>(error, "CArticulatedBodyShape component not found");
    }
    return shape->shape->GetArticulatedShapeInfo();
}

// Returns a view of the constraint pointers held by the component; the pointer array is const to
// the caller, the constraints are not. An articulated actor without limits can still succeed with
// an empty view, provided the component exists.
Span<Constraint* const> ActorInterfaceImpl::GetJointLimitConstraints(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* limits = _registry->try_get<CArticulatedJointLimits>(_entity);
    if (limits == nullptr) {
        return Refuse<Span<Constraint* const>>(error, "CArticulatedJointLimits component not found");
    }
    return Span<Constraint* const>(limits->constraints.data(), limits->constraints.size());
}

// JointParameters does the checking and returns null on failure, which becomes an empty view here.
// An actor with no joints gives an empty view too, so callers tell the two apart by the Error.
Span<const ArticulatedJointFrictionParams> ActorInterfaceImpl::GetArticulatedJointFrictionParams(Error& error) {
    const auto* friction = JointParameters<CArticulatedJointFrictionParams>(
        "GetArticulatedJointFrictionParams is only supported for articulated actors.", error);
    return friction != nullptr ? Span<const ArticulatedJointFrictionParams>(friction->data(), friction->size())
                               : Span<const ArticulatedJointFrictionParams>{};
}

// The values go in by joint order, one per stored entry, and SetJointParameters writes them only
// after ValidateFriction has passed all of them. The lambda gives the validator the plain
// two-argument form the template calls.
void ActorInterfaceImpl::SetArticulatedJointFrictionParams(Span<const ArticulatedJointFrictionParams> params,
                                                           Error& error) {
    SetJointParameters<CArticulatedJointFrictionParams>(
        params, "SetArticulatedJointFrictionParams is only supported for articulated actors.",
        "SetArticulatedJointFrictionParams size must equal the number of joints.",
        [](const ArticulatedJointFrictionParams& p, Error& e) { ValidateFriction(p, e); }, error);
}

// A view of the live inertia values, one float per joint; as with friction, empty together with a
// failed Error means refusal.
Span<const float> ActorInterfaceImpl::GetArticulatedJointInertiaParams(Error& error) {
    const auto* inertia = JointParameters<CArticulatedInertiaParams>(
        "GetArticulatedJointInertiaParams is only supported for articulated actors.", error);
    return inertia != nullptr ? Span<const float>(inertia->data(), inertia->size()) : Span<const float>{};
}

// Follows the same path as the friction setter, with ValidateInertia as the per-value test. One
// bad inertia leaves the stored set as it was.
void ActorInterfaceImpl::SetArticulatedJointInertiaParams(Span<const float> inertias, Error& error) {
    SetJointParameters<CArticulatedInertiaParams>(
        inertias, "SetArticulatedJointInertiaParams is only supported for articulated actors.",
        "SetArticulatedJointInertiaParams size must equal the number of joints.",
        [](float inertia, Error& e) { ValidateInertia(inertia, e); }, error);
}

// Unbounded pairs first; a limit constraint that fails midway leaves the pairs written so far,
// and the caller tests the Error.
void ActorInterfaceImpl::GetJointLimits(Span<JointLimit> outLimits, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    // The output is indexed by DOF number, so it must have exactly one entry per DOF. A wrong size
    // is refused before anything is written.
    if (isize(outLimits) != GetNumDofs()) {
        TARVO_SET_ERROR(error, "Invalid size.");
        return;
    }
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // A DOF that no constraint names keeps this pair, so minus to plus infinity reads as
    // unlimited. Filling first also means old contents of the caller's buffer never show through.
    std::fill(outLimits.begin(), outLimits.end(), JointLimit{-kInfinity, kInfinity});
    // A limit constraint may cover several DOFs, with its bounds stored in the same order as its
    // DOF list. For DOFs {2, 5}, minimums {-1, 0} and maximums {1, 3}, entry 2 becomes (-1, 1) and
    // entry 5 becomes (0, 3). If two constraints name the same DOF, the later one in the list
    // wins.
    for (const Constraint* limit : _registry->get<CArticulatedJointLimits>(_entity).constraints) {
        const Span<const int32_t> dofs = limit->GetActorDofs(0);
        const Span<const float> lower = limit->GetMinValues(error);
        const Span<const float> upper = limit->GetMaxValues(error);
        if (!error.IsOK()) {
            return;
        }
        // The loop stops at the shortest of the three lists, so no bound is read past its end. A
        // DOF index outside the output is skipped without an error.
        for (size_t i = 0; i < dofs.size() && i < lower.size() && i < upper.size(); ++i) {
            if (dofs[i] >= 0 && dofs[i] < isize(outLimits)) {
                outLimits[size_t(dofs[i])] = JointLimit{lower[i], upper[i]};
            }
        }
    }
}

void ActorInterfaceImpl::GetArticulatedPose(Span<float> outPose, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    // The empty index list asks for all DOFs, the convention ArticulatedDofValues follows as well.
    // The result is in DOF form, so it can go back into SetArticulatedPoseFromJoints.
    GetDofValues({}, outPose, error);
}

void ActorInterfaceImpl::GetLinkTransforms(Span<TransformRT> outTransforms, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    articulated::compound::GetLinkTransforms(*_registry, _entity, outTransforms, error);
}

void ActorInterfaceImpl::GetArticulatedJointVelocities(Span<float> outVelocities, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    articulated::compound::GetArticulatedJointVelocities(*_registry, _entity, outVelocities, error);
}

// Every transform is checked before any link moves, each against the placement limit too. The links are placed at the given link
// frames, and the pose becomes the one that comes closest to them; the links then take the
// places that pose gives them.
void ActorInterfaceImpl::SetArticulatedPoseFromLinks(Span<const TransformRT> linkTransforms, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    auto& reg = *_registry;
    // Transforms pair with links by position: entry j of the input goes to member j of the group.
    // The counts must therefore match exactly.
    const std::vector<entt::entity>& links = reg.get<CGroupMembers>(_entity).actors;
    if (linkTransforms.size() != links.size()) {
        TARVO_SET_ERROR(error, "Incorrect number of link transforms");
    }
    if (!std::all_of(linkTransforms.begin(), linkTransforms.end(), IsFiniteTransform)) {
        TARVO_SET_ERROR(error, "Link transforms must be finite.");
    } else if (!std::all_of(linkTransforms.begin(), linkTransforms.end(), WithinPlacementLimit)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    // A zero rotation would collapse the link's frame instead of placing it.
    if (std::any_of(linkTransforms.begin(), linkTransforms.end(), HasZeroRotation)) {
        TARVO_SET_ERROR(error, kZeroRotation);
    }
    // The checks above do not return one by one; this single exit stands between them and the
    // first write. A new check belongs above it, or a refused call could leave some links moved.
    if (!error.IsOK()) {
        return;
    }
    for (size_t j = 0; j < links.size(); ++j) {
        // Rotations are normalized here, so the input need not have unit length; a zero rotation
        // has no direction to normalize and was refused above. The call gets both the root
        // transform and the current rigid state of the link, so the two change together.
        rigid::SetRootTransform(NormalizedRotation(linkTransforms[j]), reg.get<CRigidBodyInertia>(links[j]),
                                reg.get<CRootTransform>(links[j]), reg.get<CRigidState<TimeStep::Current>>(links[j]));
    }
    // This call receives no transforms: it takes the link frames from the components just written.
    // The loop above must be complete before it runs, or the pose would be fitted to a mix of old
    // and new frames.
    articulated::compound::SetArticulatedPoseFromLinks(reg, _entity);
    // The controller's target is reset along with the pose, since otherwise the controller would
    // go on tracking the target from before the move. The owner is recorded only once the reset
    // has succeeded.
    if (reg.all_of<CControllerConstraints>(_entity)) {
        articulated::compound::ResetTargetLinkTransforms(reg, _entity, linkTransforms, error);
        if (error.IsOK()) {
            articulated::compound::ApplyResetOwnerRule(reg, _entity, TargetOwner::PoseFromLinks);
        }
    }
}

void ActorInterfaceImpl::SetArticulatedPoseFromJoints(Span<const float> pose, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    // The reduced pose is either the caller's own memory or scratch in this arena, so the arena
    // has to stay in scope for both calls that read it.
    InlineFiloAllocator<4096> arena;
    const Span<const float> reduced = ToPoseForm(pose, arena, error);
    articulated::compound::SetArticulatedBodyPose(*_registry, _entity, reduced, error);
    // The same reduced pose becomes the controller's target, but only after the actor has accepted
    // it. A refused pose therefore leaves both the target and its recorded owner alone.
    if (error.IsOK() && _registry->all_of<CControllerConstraints>(_entity)) {
        articulated::compound::ResetTargetPose(*_registry, _entity, reduced, error);
        if (error.IsOK()) {
            articulated::compound::ApplyResetOwnerRule(*_registry, _entity, TargetOwner::PoseFromJoints);
        }
    }
}

void ActorInterfaceImpl::SetArticulatedJointVelocities(Span<const float> velocities, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    articulated::compound::SetArticulatedJointVelocities(*_registry, _entity, velocities, error);
    // The controller's target velocities get the same values once the actor has taken them. The
    // owner recorded is JointVelocities, which keeps this apart from a direct
    // SetArticulatedTargetVelocity call.
    if (error.IsOK() && _registry->all_of<CControllerConstraints>(_entity)) {
        articulated::compound::SetTargetJointVelocities(*_registry, _entity, velocities, error);
        if (error.IsOK()) {
            articulated::compound::ApplyVelocityOwnerRule(*_registry, _entity, TargetOwner::JointVelocities);
        }
    }
}

// Only outPose is written, and only after every check; it may be one of the inputs.
void ActorInterfaceImpl::AddDeltaToArticulatedPose(Span<const float> pose, Span<const float> deltaDofs,
                                                   Span<float> outPose, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    const int n = GetNumDofs();
    if (isize(pose) != n) {
        TARVO_SET_ERROR(error, "Invalid size of pose");
    }
    if (isize(deltaDofs) != n) {
        TARVO_SET_ERROR(error, "Invalid size of delta DoFs");
    }
    if (isize(outPose) != n) {
        TARVO_SET_ERROR(error, "Invalid size of outPose");
    }
    if (!AllFinite(pose)) {
        TARVO_SET_ERROR(error, "Pose values must be finite.");
    }
    if (!AllFinite(deltaDofs)) {
        TARVO_SET_ERROR(error, "Delta DoF values must be finite.");
    }
    if (!error.IsOK()) {
        return;
    }
    // With as many pose values as DOFs the two forms coincide and the delta is a plain sum, such
    // as 0.5 + 0.25 = 0.75. Each step reads index i before writing it, which is what lets outPose
    // be the same span as pose or deltaDofs.
    if (n == PoseSize()) {
        for (size_t i = 0; i < outPose.size(); ++i) {
            outPose[i] = pose[i] + deltaDofs[i];
        }
        return;
    }
    const JointLayout layout = Layout();
    // The arena is declared before the vector that draws on it, so the vector gives its memory
    // back before the arena goes away. Swapping the two declarations would break that.
    InlineFiloAllocator<4096> arena;
    const Span<const float> from = ToPoseForm(pose, arena, error);
    // The moved pose needs its own buffer because it is in reduced form and differs in length from
    // outPose. For 6 DOFs and a 7-value pose, from and moved hold 7 floats while pose, deltaDofs
    // and outPose hold 6.
    std::vector<float, StlAllocator<float>> moved(from.size(), 0.0f, StlAllocator<float>(&arena));
    articulated::AddLieDeltaToReducedPose(layout.types, layout.dofs, layout.poses, ConstView(from),
                                          ConstView(deltaDofs), View(moved));
    // This is the first write to outPose on this path, and by now both inputs have been read in
    // full, so sharing memory with them does no harm.
    articulated::ConvertPoseToDofs(layout.types, layout.dofs, layout.poses, ConstView(moved), View(outPose));
}

void ActorInterfaceImpl::ComputeArticulatedPoseDelta(Span<const float> poseA, Span<const float> poseB,
                                                     Span<float> outDelta, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    // The delta has one value per DOF, not one per reduced pose value. A wrong size does not
    // return at once: ToPoseForm gives an empty span while error holds a failure, and the common
    // test below leaves.
    if (isize(outDelta) != GetNumDofs()) {
        TARVO_SET_ERROR(error, "Invalid size of delta");
    }
    // Twice the size used where one pose is converted, because two converted poses are alive here
    // at the same time.
    InlineFiloAllocator<8192> arena;
    const Span<const float> a = ToPoseForm(poseA, arena, error);
    const Span<const float> b = ToPoseForm(poseB, arena, error);
    if (!error.IsOK()) {
        return;
    }
    const JointLayout layout = Layout();
    articulated::ComputeLieDeltaReducedPose(layout.types, layout.dofs, layout.poses, ConstView(a), ConstView(b),
                                            View(outDelta));
}

void ActorInterfaceImpl::ComputeArticulatedPoseDistance(Span<const float> poseA, Span<const float> poseB,
                                                        Span<float> outLinear, Span<float> outAngular, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    // Passing false keeps joints beyond the link count in the layout. The outputs are therefore
    // measured against the joint tables and not against numLinks.
    const JointLayout joints = Layout(false);
    // One linear and one angular distance per joint, whatever number of DOFs the joint has. Both
    // outputs must match the joint count exactly.
    if (outLinear.size() != joints.types.size() || outAngular.size() != joints.types.size()) {
        TARVO_SET_ERROR(error, "Invalid output size.");
    }
    InlineFiloAllocator<8192> arena;
    const Span<const float> a = ToPoseForm(poseA, arena, error);
    const Span<const float> b = ToPoseForm(poseB, arena, error);
    if (!error.IsOK()) {
        return;
    }
    articulated::ReducedPoseDistance(joints.types, joints.poses, ConstView(a), ConstView(b), outLinear,
                                     outAngular);
}

// CControllerConstraints is the one component tested for the presence of a controller, here and in
// RequireController, so it must be added and removed together with the rest of the controller's
// state. False can also mean a refusal, which the Error tells apart.
bool ActorInterfaceImpl::HasPoseController(Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return false;
    }
    return _registry->all_of<CControllerConstraints>(_entity);
}

// The scene is passed along with the registry because the controller's constraints belong to it;
// RemovePoseController later destroys them through the same scene.
void ActorInterfaceImpl::AddPoseController(const PoseControllerParams& params, Error& error) {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return;
    }
    articulated::compound::AddPoseController(*_registry, _entity, _scene, params, error);
}

void ActorInterfaceImpl::RemovePoseController(Error& error) {
    if (!RequireController(error)) {
        return;
    }
    // Handles, not pointers: a constraint the caller destroyed already is a stale handle and
    // is skipped. Copied, since each destruction edits the registry.
    std::vector<ConstraintHandle> handles;
    for (const PoseConstraintRecord& record : _registry->get<CControllerConstraints>(_entity).records) {
        handles.push_back(record.handle);
    }
    for (const ConstraintHandle handle : handles) {
        _scene->DestroyConstraint(handle);
    }
    // All controller components go in one call, so no half-removed controller stays behind. Once
    // CControllerConstraints is gone, target operations refuse with the missing-controller message
    // until a controller is added again.
    _registry->remove<CPoseSliceController<LinkPosConstraint>, CPoseSliceController<LinkRotConstraint>,
                      CPoseSliceController<JointConstraint>, CControllerConstraints,
                      CControllerTarget<TimeStep::Current>, CControllerTarget<TimeStep::Previous>,
                      CControllerTargetVelocity>(_entity);
    articulated::compound::RemoveDifferentiablePoseController(*_registry, _entity);
}

// Setting and resetting a target share the checks in SetTargetFromLinks and differ in the function
// that stores the target and the rule that records its owner. The two must be passed as a matching
// pair.
void ActorInterfaceImpl::SetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) {
    SetTargetFromLinks(linkTransforms, articulated::compound::SetTargetLinkTransforms,
                       articulated::compound::ApplyTargetOwnerRule, TargetOwner::TargetLinkTransforms, error);
}

// The pose arrives in DOF form; SetTargetFromPose converts it before SetTargetPose sees it.
void ActorInterfaceImpl::SetArticulatedTargetPose(Span<const float> pose, Error& error) {
    SetTargetFromPose(pose, articulated::compound::SetTargetPose, articulated::compound::ApplyTargetOwnerRule,
                      TargetOwner::TargetPose, error);
}

void ActorInterfaceImpl::ResetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) {
    SetTargetFromLinks(linkTransforms, articulated::compound::ResetTargetLinkTransforms,
                       articulated::compound::ApplyResetOwnerRule, TargetOwner::ResetTargetLinkTransforms, error);
}

// Same input and checks as SetArticulatedTargetPose, but with the reset function and the reset
// rule, and its own owner value.
void ActorInterfaceImpl::ResetTargetPose(Span<const float> pose, Error& error) {
    SetTargetFromPose(pose, articulated::compound::ResetTargetPose, articulated::compound::ApplyResetOwnerRule,
                      TargetOwner::ResetTargetPose, error);
}

void ActorInterfaceImpl::SetArticulatedTargetVelocity(Span<const float> velocities, Error& error) {
    if (!RequireController(error)) {
        return;
    }
    // The values are tested here and handed over unconverted: velocities have no separate reduced
    // form in this code, unlike poses.
    if (!AllFinite(velocities)) {
        TARVO_SET_ERROR(error, "Target velocity values must be finite.");
        return;
    }
    articulated::compound::SetTargetJointVelocities(*_registry, _entity, velocities, error);
    if (error.IsOK()) {
        articulated::compound::ApplyVelocityOwnerRule(*_registry, _entity, TargetOwner::TargetVelocity);
    }
}

Span<const PoseConstraintRecord> ActorInterfaceImpl::GetPoseControllerConstraints(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The component is looked up directly, without the articulated check, so any actor lacking it
    // gets the same message. The view shows the live records and ends with RemovePoseController.
    const auto* controller = _registry->try_get<CControllerConstraints>(_entity);
    if (controller == nullptr) {
        TARVO_SET_ERROR(error, "CControllerConstraints const component not found");
        return {};
    }
    return {controller->records.data(), controller->records.size()};
}

void ActorInterfaceImpl::GetPoseControllerParams(PoseControllerParams& outParams, Error& error) {
    if (RequireController(error)) {
        articulated::compound::GetPoseControllerParams(*_registry, _entity, outParams, error);
    }
}

void ActorInterfaceImpl::SetPoseControllerParams(const PoseControllerParams& params, Error& error) {
    if (RequireController(error)) {
        articulated::compound::SetPoseControllerParams(*_registry, _entity, params, error);
    }
}

void ActorInterfaceImpl::GetArticulatedTargetPose(Span<float> outPose, Error& error) {
    if (!RequireController(error)) {
        return;
    }
    if (isize(outPose) != NumDofs()) {
        TARVO_SET_ERROR(error, "Invalid pose size");
        return;
    }
    const auto& target = _registry->get<CControllerTarget<TimeStep::Current>>(_entity)._jointPose;
    // The target is stored in reduced form. Equal sizes mean the forms coincide and the values are
    // copied as they are; otherwise, say 7 stored values for 6 DOFs, they are converted below.
    if (target.Rows() == isize(outPose)) {
        std::copy(target.Data(), target.Data() + target.Rows(), outPose.begin());
        return;
    }
    const JointLayout layout = Layout();
    articulated::ConvertPoseToDofs(layout.types, layout.dofs, layout.poses,
                                   articulated::ConstPoseVector(target.Data(), target.Rows()), View(outPose));
}

void ActorInterfaceImpl::GetTargetLinkTransforms(Span<TransformRT> outTransforms, Error& error) {
    if (RequireController(error)) {
        articulated::compound::GetTargetLinkTransforms(*_registry, _entity, outTransforms, error);
    }
}

Span<const float> ActorInterfaceImpl::GetPoseControllerForce(Error& error) {
    if (!RequireController(error)) {
        return {};
    }
    return articulated::compound::GetPoseControllerForce(*_registry, _entity, _scene, error);
}

// A link's owner, or the skeleton a soft skinned part rides on.
ActorHandle ActorInterfaceImpl::GetArticulatedActor(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The skinned composition is tried first and already stores a complete handle. A link stores
    // only its owner's entity, so its handle has to be put together below.
    if (const auto* composition = _registry->try_get<CSkinnedComposition>(_entity)) {
        return composition->articulatedHandle;
    }
    const auto* owner = _registry->try_get<CArticulatedEntity>(_entity);
    if (owner == nullptr) {
        return Refuse<ActorHandle>(error, "Actor is not an articulated link or soft skinned actor");
    }
    const uint64_t sceneHandle = _scene->GetHandle().value;
    // A link whose scene has no handle, or whose owner is null, gives an empty handle without an
    // error. Only an actor that is neither a link nor skinned is refused.
    if (sceneHandle == 0 || owner->entity == entt::null) {
        return {};
    }
    return ActorHandle::FromParts(sceneHandle, entt::to_integral(owner->entity));
}

// The link's rows of its actor's Jacobian (six per link DOF, one column per reduced DOF of the
// actor, row by row): the link's velocities with respect to the joint velocities. A view of the
// live Jacobian, refreshed by every pose change.
Span<const float> ActorInterfaceImpl::GetLinkJacobian(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* owner = _registry->try_get<CArticulatedEntity>(_entity);
    if (owner == nullptr) {
        return Refuse<Span<const float>>(error, "CArticulatedEntity component not found");
    }
    // The Jacobian belongs to the owning actor, not to the link; the link knows only where its
    // rows begin.
    const auto& jacobian = articulated::compound::CurrentJacobian(*_registry, owner->entity);
    const int64_t first = _registry->get<CDofOffset>(_entity).dofsOffset;
    const int64_t rows = GetNumDofs();
    // Rows that do not fit inside the matrix, or a matrix without columns, give an empty view and
    // no error. This keeps the pointer arithmetic below within the data.
    if (first < 0 || first + rows > jacobian.Rows() || jacobian.Cols() == 0) {
        return {};
    }
    // The matrix is laid out row by row, so the link's rows form one unbroken block. With first =
    // 12, rows = 6 and 9 columns, the view starts at value 108 and holds 54 values.
    return Span<const float>(jacobian.Data() + first * jacobian.Cols(), size_t(rows * jacobian.Cols()));
}

// The articulated operations' common check: "Not an articulated actor." otherwise.
bool ActorInterfaceImpl::RequireArticulated(Error& error) const {
    // The incoming Error is not looked at here, so a caller must test it before or alongside this
    // call; RequireController does that for its own callers.
    if (!_registry->all_of<TagArticulatedActor>(_entity)) {
        TARVO_SET_ERROR(error, "Not an articulated actor.");
        return false;
    }
    return true;
}

// The pose-controller operations' common check: an articulated actor ("Not an articulated
// actor.") that carries a controller ("No pose controller."). False too when error already
// holds a failure.
bool ActorInterfaceImpl::RequireController(Error& error) const {
    if (!error.IsOK() || !RequireArticulated(error)) {
        return false;
    }
    if (!_registry->all_of<CControllerConstraints>(_entity)) {
        TARVO_SET_ERROR(error, "No pose controller.");
        return false;
    }
    return true;
}

// A target given as link frames: checked (controller, finite values), handed to `set` (which
// checks the count), and on success recorded in the owner record by `rule`.
void ActorInterfaceImpl::SetTargetFromLinks(Span<const TransformRT> linkTransforms,
                                            void (*set)(entt::basic_registry<entt::entity>&, entt::entity,
                                                        Span<const TransformRT>, Error&),
                                            TargetOwnerRule rule, TargetOwner owner, Error& error) {
    if (!RequireController(error)) {
        return;
    }
    // All three checks finish before the target is touched, and each returns at once with its own
    // message. Finiteness comes first, so a NaN is reported as such and not as a value beyond the
    // limit.
    if (!std::all_of(linkTransforms.begin(), linkTransforms.end(), IsFiniteTransform)) {
        TARVO_SET_ERROR(error, "Target link transforms must be finite.");
        return;
    }
    if (!std::all_of(linkTransforms.begin(), linkTransforms.end(), WithinPlacementLimit)) {
        TARVO_SET_ERROR(error, kTargetPoseBeyondLimit);
        return;
    }
    // A zero rotation gives the link's tracking constraint no direction to turn to.
    if (std::any_of(linkTransforms.begin(), linkTransforms.end(), HasZeroRotation)) {
        TARVO_SET_ERROR(error, kZeroRotation);
        return;
    }
    set(*_registry, _entity, linkTransforms, error);
    // The owner record changes only when the target really did, so a refused call leaves the
    // earlier owner in place.
    if (error.IsOK()) {
        rule(*_registry, _entity, owner);
    }
}

// A target pose in DOF form: checked (controller, finite values, one per DOF), handed to `set`
// in pose form, and on success recorded by `rule`.
void ActorInterfaceImpl::SetTargetFromPose(Span<const float> pose,
                                           void (*set)(entt::basic_registry<entt::entity>&, entt::entity,
                                                       Span<const float>, Error&),
                                           TargetOwnerRule rule, TargetOwner owner, Error& error) {
    if (!RequireController(error)) {
        return;
    }
    if (!AllFinite(pose)) {
        TARVO_SET_ERROR(error, "Target pose values must be finite.");
        return;
    }
    // The limit applies to the magnitude of each DOF value and is inclusive: a value exactly at
    // kTargetPoseLimit passes, in either direction.
    if (!std::all_of(pose.begin(), pose.end(), [](float v) { return std::abs(v) <= kTargetPoseLimit; })) {
        TARVO_SET_ERROR(error, kTargetPoseBeyondLimit);
        return;
    }
    // The converted pose may live in this arena, so the arena must outlive the call that stores
    // the target.
    InlineFiloAllocator<4096> arena;
    const Span<const float> reduced = ToPoseForm(pose, arena, error);
    if (!error.IsOK()) {
        return;
    }
    set(*_registry, _entity, reduced, error);
    if (error.IsOK()) {
        rule(*_registry, _entity, owner);
    }
}

// The per-joint parameters of component C; null with the message for any other actor kind, or
// when error already holds a failure.
template <typename C>
const decltype(C::value)* ActorInterfaceImpl::JointParameters(const char* notArticulated, Error& error) const {
    const auto* stored = _registry->try_get<C>(_entity);
    if (!_registry->all_of<TagArticulatedActor>(_entity) || stored == nullptr) {
        TARVO_SET_ERROR(error, notArticulated);
    }
    // The pointer leads into the live component, so later writes by SetJointParameters show
    // through it. Null covers both a refusal here and a failure that was already in error.
    return error.IsOK() ? &stored->value : nullptr;
}

// All or nothing: one value per joint, every value validated before any is stored.
template <typename C, typename T, typename Validate>
void ActorInterfaceImpl::SetJointParameters(Span<const T> values, const char* notArticulated, const char* wrongSize,
                                            Validate validate, Error& error) {
    auto* stored = _registry->try_get<C>(_entity);
    if (!_registry->all_of<TagArticulatedActor>(_entity) || stored == nullptr) {
        TARVO_SET_ERROR(error, notArticulated);
    }
    if (!error.IsOK()) {
        return;
    }
    // An empty input passes only when the actor has no joints, and then there is nothing to store.
    // For an actor with 3 joints, 0 or 4 values are both refused.
    if (values.size() != stored->value.size()) {
        TARVO_SET_ERROR(error, wrongSize);
    }
    if (!error.IsOK() || values.empty()) {
        return;
    }
    // Validation and copying are separate passes. With values {good, bad, good} the error is set
    // during this loop and the copy below is skipped, so the first value is not stored either.
    for (const T& value : values) {
        validate(value, error);
    }
    if (error.IsOK()) {
        std::copy(values.begin(), values.end(), stored->value.begin());
    }
}

// Collects the per-joint tables the pose converters need: types and DOF infos from the shape, pose
// infos from the actor. The spans view that live data and own nothing, so a layout is meant to be
// built just before use.
ActorInterfaceImpl::JointLayout ActorInterfaceImpl::Layout(bool treeJointsOnly) const {
    const ArticulatedBodyShape::Tables& tables = _registry->get<CArticulatedBodyShape>(_entity).shape->GetTables();
    const DynamicArray<ArticulatedPoseInfo>& poses = _registry->get<CArticulatedJointPoseInfo>(_entity).value;
    // All three spans get the same length, the shortest table, so a converter can step through
    // them with one index.
    size_t n = std::min({tables.jointTypes.size(), tables.jointDofInfos.size(), poses.size()});
    if (treeJointsOnly) {
        // The link count is raised to 0 before the cast: -1 as a size_t would be huge, and the
        // minimum would then leave n uncut. With 5 joints in the tables and 3 links, n is 3.
        n = std::min(n, size_t(std::max(_registry->get<CArticulatedProps>(_entity).numLinks, 0)));
    }
    return {Span<const ArticulatedJointType>(tables.jointTypes.data(), n),
            Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), n),
            Span<const ArticulatedPoseInfo>(poses.data(), n)};
}

// A pose in DOF form as the reduced pose ("Invalid pose size" unless it has one value per DOF):
// the pose itself when the two forms coincide, else its conversion in scratch from the arena.
// Empty on failure or when error already holds one.
Span<const float> ActorInterfaceImpl::ToPoseForm(Span<const float> dofs, FiloAllocator& arena, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const int n = NumDofs();
    if (isize(dofs) != n) {
        TARVO_SET_ERROR(error, "Invalid pose size");
        return {};
    }
    // Equal sizes are taken to mean equal forms, and the result is then the caller's own memory,
    // not a copy. Otherwise it lives in the arena, so a caller must keep both the input and the
    // arena alive while using it.
    const int poseSize = PoseSize();
    if (poseSize == n) {
        return dofs;
    }
    float* pose = static_cast<float*>(arena.Allocate(sizeof(float) * size_t(poseSize), alignof(float)));
    // Zeroed first so that no entry depends on what the arena memory held, even one the conversion
    // does not write.
    std::fill(pose, pose + poseSize, 0.0f);
    const JointLayout layout = Layout();
    articulated::ConvertDofsToPose(layout.types, layout.dofs, layout.poses, ConstView(dofs),
                                   articulated::PoseVector(pose, poseSize));
    return Span<const float>(pose, size_t(poseSize));
}

// Wraps a span for the pose functions without copying; the values must outlive the view.
articulated::ConstPoseVector ActorInterfaceImpl::ConstView(Span<const float> values) {
    return articulated::ConstPoseVector(values.data(), int32_t(values.size()));
}

// Takes the container by reference so that both scratch vectors and output spans work. Writes
// through the view land in the container's own memory, and resizing a vector would leave the view
// stale.
template <typename Container> articulated::PoseVector ActorInterfaceImpl::View(Container& values) {
    return articulated::PoseVector(values.data(), int32_t(values.size()));
}

// The reduced pose in DOF form, all of it or the DOFs of the checked indices: the pose is what
// an articulated actor's solution holds.
void ActorInterfaceImpl::ArticulatedDofValues(Span<const int> indices, Span<float> out, int32_t dofsSize) const {
    // The caller has to supply checked arguments: out has one slot per DOF when indices is empty
    // and one per index otherwise, and each index lies between 0 and dofsSize - 1.
    const auto& pose = _registry->get<CArticulatedReducedPose<TimeStep::Current>>(_entity).value;
    const Span<const float> reduced(pose.Data(), size_t(std::max(pose.Rows(), 0)));
    InlineFiloAllocator<4096> arena;
    std::vector<float, StlAllocator<float>> all(indices.empty() ? 0 : size_t(dofsSize), 0.0f,
                                                StlAllocator<float>(&arena));
    // With no indices the values go straight into out and the scratch vector stays empty. With
    // indices the whole pose is first written to scratch, since a conversion yields all DOFs and
    // not single ones.
    const Span<float> dofs = indices.empty() ? out : Span<float>(all.data(), all.size());
    if (isize(reduced) == dofsSize) {
        std::copy(reduced.begin(), reduced.end(), dofs.begin());
    } else {
        const JointLayout layout = Layout();
        articulated::ConvertPoseToDofs(layout.types, layout.dofs, layout.poses, ConstView(reduced), View(dofs));
    }
    // Output follows the order of the indices: {4, 1} puts DOF 4 in out[0] and DOF 1 in out[1],
    // and a repeated index simply repeats its value. The loop does nothing when all DOFs were
    // asked for.
    for (size_t i = 0; i < indices.size(); ++i) {
        out[i] = dofs[size_t(indices[i])];
    }
}

} // namespace tarvo
