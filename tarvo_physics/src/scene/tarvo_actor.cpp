/*
 * Implements the public actor interface over an entity-component registry: a call looks up the
 * entity's components, and tags decide which kind of actor it serves. Setters that take an Error
 * finish their checks before they write, then refresh what depends on the written value, such as
 * step history, convergence weights or contact pressure. Root placement goes through
 * CheckPlaceable and then PlaceRoot, for root and center-of-mass transforms alike. Velocity
 * getters and contact queries read what a step or a setter has left in components, and query
 * results are refused until a step has filled them.
 */
#include "scene/tarvo_actor.h"
#include "scene/tarvo_actor_impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log_once.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "rigid/tarvo_rigid_impacts.h"
#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "actor/tarvo_group.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_contact.h"
#include "rigid/tarvo_rigid_creation.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "actor/tarvo_query.h"
#include "shell/tarvo_shell.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island_solution.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

Actor::~Actor() = default;

// An empty handle comes back when either half is missing, the scene's handle or the entity, so a
// handle built from parts names both.
ActorHandle ActorInterfaceImpl::GetHandle() {
    const uint64_t sceneHandle = _scene->GetHandle().value;
    if (sceneHandle == 0 || _entity == entt::null) {
        return ActorHandle{};
    }
    return ActorHandle::FromParts(sceneHandle, entt::to_integral(_entity));
}

// An actor without the component reports None, the same answer as a stored step status of None;
// callers can't tell the two apart.
ConvergenceStatus ActorInterfaceImpl::GetConvergenceStatus() {
    const auto* status = _registry->try_get<CConvergenceStatus>(_entity);
    return status != nullptr ? status->stepStatus : ConvergenceStatus::None;
}

ContactParams ActorInterfaceImpl::GetContactParams(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* params = _registry->try_get<ContactParams>(_entity);
    if (params == nullptr) {
        TARVO_SET_ERROR(error, "ContactParams component not found");
        return {};
    }
    return *params;
}

// Validation runs on the caller's params before the copy, so refused values leave the stored ones
// as they were. KeepContactImpacts receives only the registry and the entity, so it has to run
// after the store to meet the new parameters.
void ActorInterfaceImpl::SetContactParams(const ContactParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    auto* stored = _registry->try_get<ContactParams>(_entity);
    if (stored == nullptr) {
        TARVO_SET_ERROR(error, "ContactParams component not found");
        return;
    }
    ValidateContactParams(params, error);
    if (error.IsOK()) {
        *stored = params;
        rigid::KeepContactImpacts(*_registry, _entity);
    }
}

// None for an actor without collider information.
ColliderType ActorInterfaceImpl::GetColliderType() {
    const auto* info = _registry->try_get<CColliderInfo>(_entity);
    return info != nullptr ? info->type : ColliderType::None;
}

// Falls back to a default-constructed transform without reporting anything, because there is no
// Error to report through. Callers such as GetAabbWorld and SetSoftVelocity use the result as it
// comes.
TransformRT ActorInterfaceImpl::GetRootTransform() {
    const auto* root = _registry->try_get<CRootTransform>(_entity);
    return root != nullptr ? root->worldFromLocal : TransformRT{};
}

// The rotation need not be of unit length: it is normalized after CheckPlaceable has ruled out a
// zero one, which has no direction to normalize. PlaceRoot then receives a checked transform with
// a unit rotation.
void ActorInterfaceImpl::SetRootTransform(const TransformRT& transform, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    CheckPlaceable(transform, "Root transform must be finite.", error);
    if (error.IsOK()) {
        PlaceRoot(NormalizedRotation(transform), error);
    }
}

// A rigid body answers with its stored center, which is relative to its root;
// GetCenterOfMassTransform gives the world position. Linear tetrahedral bodies have no stored
// center, so it is integrated on each call, at a cost that grows with the element count.
NdArray<float, 3> ActorInterfaceImpl::GetCenterOfMass(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity)) {
        return {inertia->centerOfMass[0], inertia->centerOfMass[1], inertia->centerOfMass[2]};
    }
    if (const auto* fem = _registry->try_get<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>(_entity)) {
        // The weighted mean of the integration points, element after element, summed in double:
        // in float the sums of a few thousand elements drifted by 1e-4 of the body's size.
        double sum[3] = {0.0, 0.0, 0.0};
        double weight = 0.0;
        for (const auto& element : fem->femElements) {
            for (int q = 0; q < 4; ++q) {
                // The weights serve as the measure, with no density factor, so the result is the
                // mean position by weight. Two points at x = 0 and x = 4 with weights 1 and 3 give
                // sum 12, weight 4 and a center at x = 3.
                const double w = element.weights[q];
                for (int k = 0; k < 3; ++k) {
                    sum[k] += w * element.quadraturePositions[q][k];
                }
                weight += w;
            }
        }
        return {float(sum[0] / weight), float(sum[1] / weight), float(sum[2] / weight)};
    }
    return Refuse<NdArray<float, 3>>(error, "Center of mass not supported for this type of actor.");
}

// The frame has the root's rotation and sits at the center of mass carried into the world. With
// the root at (1, 0, 0) turned 90 degrees about z and a center at (1, 0, 0) in the root's frame,
// the result's translation is (1, 1, 0).
TransformRT ActorInterfaceImpl::GetCenterOfMassTransform(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
    if (inertia == nullptr) {
        return Refuse<TransformRT>(error, "CRigidBodyInertia const component not found");
    }
    const TransformRT root = GetRootTransform();
    const Simd<float, 4>& c = inertia->centerOfMass;
    return {root.rotation, root.TransformPoint({c[0], c[1], c[2]})};
}

// What gets stored is the root transform, so the requested center-of-mass frame is first converted
// to the root that belongs to it and then placed as SetRootTransform would. Only actors with rigid
// inertia have the offset this conversion needs.
void ActorInterfaceImpl::SetCenterOfMassTransform(const TransformRT& transform, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
    if (inertia == nullptr) {
        TARVO_SET_ERROR(error, "This is not a dynamic rigid actor");
        return;
    }
    CheckPlaceable(transform, "Center of mass transform must be finite.", error);
    if (!error.IsOK()) {
        return;
    }
    TransformRT root;
    rigid::RigidStateToRootTransform(inertia->centerOfMass, NormalizedRotation(transform), root);
    PlaceRoot(root, error);
}

// The six values come in the order xx, xy, xz, yy, yz, zz, which is the order SetInertiaProperties
// takes, so a tensor that was read can be handed back unchanged.
NdArray<float, 6> ActorInterfaceImpl::GetMomentOfInertia(Error& error) {
    const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
    if (inertia == nullptr) {
        return Refuse<NdArray<float, 6>>(error, "Not a dynamic rigid actor");
    }
    // Held by columns; the tensor is symmetric.
    const Matrix3Columns& t = inertia->inertia;
    return {t[0][0], t[1][0], t[2][0], t[1][1], t[2][1], t[2][2]};
}

// The checks run through without returning early, and one test of the error afterwards decides for
// all of them; nothing is written before it. The velocities are in world axes. Three kinds pass:
// static actors with zero velocity, standalone rigid bodies, and soft bodies that are neither
// reduced-order nor skinned.
void ActorInterfaceImpl::SetVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error) {
    auto& reg = *_registry;
    const bool isStatic = reg.all_of<TagStaticActor>(_entity);
    if (isStatic) {
        // A NaN component counts as a non-zero one.
        for (const NdArray<float, 3>* v : {&linear, &angular}) {
            // Written as a negated equality because a comparison with NaN is false, so NaN ends up
            // refused. Negative zero compares equal to zero and passes.
            if (!((*v)[0] == 0.0f && (*v)[1] == 0.0f && (*v)[2] == 0.0f)) {
                TARVO_SET_ERROR(error, "Cannot set the velocity of a static actor to any value other than zero.");
            }
        }
    }
    // Links are excluded even when they carry the rigid tag, since their motion belongs to the
    // articulated actor that owns them.
    const bool isRigid = reg.all_of<TagRigidActor>(_entity) && !reg.any_of<TagArticulatedLinkActor>(_entity);
    const bool isSoft = reg.all_of<TagSoftActor>(_entity) && !reg.any_of<TagRomActor, TagSoftSkinnedActor>(_entity);
    if (!isStatic && !isRigid && !isSoft) {
        TARVO_SET_ERROR(error, "SetVelocity is not supported for this actor type.");
    }
    if (!IsFinite3(linear)) {
        TARVO_SET_ERROR(error, "Linear velocity must be finite.");
    } else if (!IsRestorableSpeeds(linear.data(), 3)) {
        TARVO_SET_ERROR(error, "Linear velocity must not have a component beyond 1e6.");
    }
    if (!IsFinite3(angular)) {
        TARVO_SET_ERROR(error, "Angular velocity must be finite.");
    } else if (!IsRestorableSpeeds(angular.data(), 3)) {
        TARVO_SET_ERROR(error, "Angular velocity must not have a component beyond 1e6.");
    }
    if (!error.IsOK()) {
        return;
    }
    if (isStatic) {
        if (auto* root = reg.try_get<CRootTransform>(_entity)) {
            // A static actor has no velocity to store. Making the previous transform equal to the
            // current one removes the difference between them, so no motion is left over from an
            // earlier placement.
            root->worldFromLocalPrev = root->worldFromLocal;
        }
    } else if (isRigid) {
        if (auto* velocity = reg.try_get<CRigidVel<TimeStep::Current>>(_entity)) {
            velocity->value.vcom = Simd<float, 4>{linear[0], linear[1], linear[2], 0.0f};
            velocity->value.omega = Simd<float, 4>{angular[0], angular[1], angular[2], 0.0f};
            velocity->value.isVSymDirty = true;
        }
        // Set moving, the body is met as a thrown one is, whatever it touched.
        if (auto* band = reg.try_get<CContactBandState>(_entity)) {
            band->setMoving = 1;
        }
    } else if (!SetSoftVelocity(linear, angular, error)) {
        return;
    }
    // GetLinearVelocity and GetAngularVelocity read this component and not the current rigid
    // velocity. Without this write they would go on returning the old values until something else
    // updated it. It holds world axes, also for a soft actor whose nodes store the velocity in the
    // actor's frame.
    if (auto* previous = reg.try_get<CPrevRigidVelocity>(_entity)) {
        previous->linearVelocity = Simd<float, 4>{linear[0], linear[1], linear[2], 0.0f};
        previous->angularVelocity = Simd<float, 4>{angular[0], angular[1], angular[2], 0.0f};
    }
    InvalidateActorStepHistory(reg, _entity);
}

NdArray<float, 3> ActorInterfaceImpl::GetLinearVelocity(Error& error) {
    return PreviousVelocity(&CPrevRigidVelocity::linearVelocity, error);
}

NdArray<float, 3> ActorInterfaceImpl::GetAngularVelocity(Error& error) {
    return PreviousVelocity(&CPrevRigidVelocity::angularVelocity, error);
}

// Static actors are refused ahead of the dispatch, so one that also carries a kind's tag is
// refused too. After that the first matching tag picks the routine, in the order articulated,
// rigid, soft, rod, shell; an actor without any of these tags is an unsupported type.
float ActorInterfaceImpl::GetMass(Error& error) {
    auto& reg = *_registry;
    if (reg.all_of<TagStaticActor>(_entity)) {
        TARVO_SET_ERROR(error, "Cannot get mass of static actor");
    }
    if (!error.IsOK()) {
        return 0.0f;
    }
    if (reg.any_of<TagArticulatedActor>(_entity)) {
        return articulated::GetActorMass(reg, _entity);
    }
    if (reg.all_of<TagRigidActor>(_entity)) {
        return rigid::GetActorMass(reg, _entity);
    }
    if (reg.all_of<TagSoftActor>(_entity)) {
        return soft::GetActorMass(reg, _entity);
    }
    if (reg.all_of<TagRodActor>(_entity)) {
        return rod::GetActorMass(reg, _entity);
    }
    if (reg.all_of<TagShellActor>(_entity)) {
        return shell::GetActorMass(reg, _entity);
    }
    return Refuse<float>(error, "Unsupported actor type");
}

// Rigid inertia is looked up before the soft material, so an actor that had both would answer with
// the rigid density. SetDensity searches in the same order, which keeps the pair in agreement.
float ActorInterfaceImpl::GetDensity(Error& error) {
    if (_registry->all_of<TagStaticActor>(_entity)) {
        TARVO_SET_ERROR(error, "GetDensity not supported for static actors.");
    }
    if (!error.IsOK()) {
        return 0.0f;
    }
    if (const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity)) {
        return inertia->density;
    }
    if (const auto* material = _registry->try_get<CSoftMaterialParams>(_entity)) {
        return material->density;
    }
    return Refuse<float>(error, "GetDensity not supported for this actor type.");
}

void ActorInterfaceImpl::SetDensity(float density, Error& error) {
    // The comparison is negated so that NaN, for which every ordering test is false, is refused
    // together with zero, negative and infinite densities.
    if (!(density > 0.0f && std::isfinite(density))) {
        TARVO_SET_ERROR(error, "Density must be positive and finite.");
    }
    if (_registry->all_of<TagStaticActor>(_entity)) {
        TARVO_SET_ERROR(error, "SetDensity not supported for static actors.");
    }
    if (!error.IsOK()) {
        return;
    }
    auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
    if (inertia == nullptr) {
        auto* material = _registry->try_get<CSoftMaterialParams>(_entity);
        if (material == nullptr) {
            TARVO_SET_ERROR(error, "SetDensity not supported for this actor type.");
            return;
        }
        // Compared before the overwrite, since the old value is gone afterwards. The mass update
        // is skipped when the density stays the same, but the convergence weights are invalidated
        // either way.
        const bool changed = material->density != density;
        material->density = density;
        if (changed) {
            soft::UpdateSoftMass(*_registry, _entity);
        }
        InvalidateActorConvergenceWeights(*_registry, _entity);
        return;
    }
    // Without a volume the density scales nothing and the reference density is not a
    // density (0 for a shapeless body): the tensor would become NaN.
    if (!(inertia->volume > 0.0f && inertia->referenceDensity > 0.0f)) {
        TARVO_SET_ERROR(error, "SetDensity is not supported for a rigid actor without volume.");
        return;
    }
    // Both calls below receive only the registry and the entity, so the new density must already
    // be in the component when they run.
    inertia->SetDensity(density);
    InvalidateActorConvergenceWeights(*_registry, _entity);
    rigid::UpdateOwnWeightPressure(*_registry, _entity);
}

// Replaces mass, center and tensor of a standalone rigid body together. The moments are in the
// order xx, xy, xz, yy, yz, zz. Every argument is checked before the first write, so a bad tensor
// cannot leave a new mass beside an old inertia.
void ActorInterfaceImpl::SetInertiaProperties(float mass, const NdArray<float, 3>& centerOfMass,
                                              const NdArray<float, 6>& moments, Error& error) {
    if (_registry->all_of<TagStaticActor>(_entity)) {
        TARVO_SET_ERROR(error, "SetInertiaProperties is not supported for static actors.");
    }
    if (_registry->all_of<TagArticulatedLinkActor>(_entity)) {
        TARVO_SET_ERROR(error, "SetInertiaProperties is not supported for articulated links. It is only "
                               "supported for standalone dynamic rigid actors.");
    }
    if (!(mass > 0.0f && std::isfinite(mass))) {
        TARVO_SET_ERROR(error, "Mass must be positive and finite.");
    }
    if (!IsFinite3(centerOfMass)) {
        TARVO_SET_ERROR(error, "Center of mass must be finite.");
    }
    if (!AllFinite(Span<const float>(moments.data(), 6))) {
        TARVO_SET_ERROR(error, "Moment of inertia tensor must be finite.");
    } else if (!rigid::IsPositiveDefiniteInertia(moments)) {
        TARVO_SET_ERROR(error, "Moment of inertia tensor must be positive definite.");
    }
    if (!error.IsOK()) {
        return;
    }
    auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
    if (inertia == nullptr) {
        TARVO_SET_ERROR(error, "SetInertiaProperties is only supported for rigid actors.");
        return;
    }
    // Only a warning: the tensor is applied all the same. Principal moments 1, 1, 3 are positive
    // definite and get past the check above, yet break the triangle inequality because 1 + 1 is
    // less than 3.
    if (!rigid::IsPhysicallyValidInertia(moments)) {
        TARVO_LOG_WARNING("New moment-of-inertia tensor for actor \"%s\" is not physically valid: principal "
                          "moments must be non-negative and satisfy the triangle inequality.\n",
                          GetName());
    }
    // The six values are spread to both sides of the diagonal, which makes the tensor symmetric by
    // construction. Reference and current tensor are both set to it, matching the two densities
    // that are made equal below.
    const Matrix3Columns tensor{Simd<float, 4>{moments[0], moments[1], moments[2], 0.0f},
                                Simd<float, 4>{moments[1], moments[3], moments[4], 0.0f},
                                Simd<float, 4>{moments[2], moments[4], moments[5], 0.0f}};
    inertia->referenceInertia = tensor;
    inertia->inertia = tensor;
    const float halfTrace = 0.5f * (moments[0] + moments[3] + moments[5]);
    for (int k = 0; k < 3; ++k) {
        Simd<float, 4> diagonal{};
        diagonal[k] = halfTrace;
        inertia->secondMoment[k] = diagonal - tensor[k];
    }
    inertia->centerOfMass = Simd<float, 4>{centerOfMass[0], centerOfMass[1], centerOfMass[2], 0.0f};
    // A body without volume keeps its density: mass / 0 is no density.
    if (inertia->volume > 0.0f) {
        inertia->referenceDensity = mass / inertia->volume;
        inertia->density = inertia->referenceDensity;
    }
    inertia->mass = mass;
    InvalidateActorConvergenceWeights(*_registry, _entity);
    rigid::UpdateOwnWeightPressure(*_registry, _entity);
}

// A new registration of the actor's shape per call. The handle releases it when the caller
// drops its last copy, so the context's table does not grow with repeated calls.
ShapeHandle ActorInterfaceImpl::GetShape(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* shape = _registry->try_get<CShape>(_entity);
    if (shape == nullptr || shape->shape == nullptr) {
        return Refuse<ShapeHandle>(error, "Actor has no shape.");
    }
    return VerifiedCast<ContextImpl*>(GetContext())->RegisterShape(shape->shape, error);
}

// The returned view owns no characters. A caller that wants to keep the name across a later change
// of layer has to copy it.
std::string_view ActorInterfaceImpl::GetContactLayer() {
    const auto* layer = _registry->try_get<CContactLayer>(_entity);
    return layer != nullptr ? std::string_view(layer->_layerName) : std::string_view();
}

void ActorInterfaceImpl::SetContactLayer(std::string_view name) {
    // Every kind's initialiser gives its actor a layer: only an entity assembled outside them
    // lacks one, and the operation takes no Error to report it through.
    if (!_registry->all_of<CContactLayer>(_entity)) {
        TARVO_LOG_ERROR("Actor::SetContactLayer: the actor has no contact layer to set.");
        return;
    }
    // The qualification is needed: inside the class the unqualified name finds this member and
    // hides the free function. The two RegisterQuery wrappers below qualify their calls for the
    // same reason.
    tarvo::SetContactLayer(*_registry, _entity, name);
}

// With no indices, out receives every DOF and must have exactly that many entries. With indices,
// out[i] receives the DOF named by indices[i], in the caller's order, and repeated indices are
// allowed. The pose is fetched from the solver's view of the actor and converted when pose and DOF
// counts differ, as for a rigid body with 7 pose values and 6 DOFs.
void ActorInterfaceImpl::GetDofValues(Span<const int> indices, Span<float> out, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!indices.empty() && indices.size() != out.size()) {
        TARVO_SET_ERROR(error, "Invalid sizes");
        return;
    }
    const auto* info = _registry->try_get<CActorDofInfo>(_entity);
    if (info == nullptr) {
        TARVO_SET_ERROR(error, "CActorDofInfo component not found");
        return;
    }
    const int32_t dofsSize = info->dofsSize;
    const int32_t poseSize = info->poseSize;
    if (!indices.empty()) {
        // Checking the extremes is enough to bound every index. The list is known to be non-empty
        // here, so both iterators can be dereferenced.
        const auto [lowest, highest] = std::minmax_element(indices.begin(), indices.end());
        if (*lowest < 0 || *highest >= dofsSize) {
            TARVO_SET_ERROR(error, "DoF index out-of-range.");
            return;
        }
    } else if (isize(out) != dofsSize) {
        TARVO_SET_ERROR(error, "Invalid sizes");
        return;
    }
    // Equal counts are taken to mean that pose values are the DOFs themselves, so no rotation has
    // to be converted.
    const bool posesAreDofs = dofsSize == poseSize;
    if (_registry->all_of<TagArticulatedActor>(_entity)) {
        ArticulatedDofValues(indices, out, dofsSize);
        return;
    }
    const auto* offset = _registry->try_get<CDofOffset>(_entity);
    // The buffers hold this actor's values alone and are read from index 0, so the actor's own
    // pose offset goes along as the base. An actor without an offset component uses 0.
    const int32_t base = offset != nullptr ? offset->poseOffset : 0;
    const entt::entity self[] = {_entity};
    // Shortcut for the whole vector without conversion: the solution is written straight into out,
    // with no temporary buffer.
    if (indices.empty() && posesAreDofs) {
        solver::GetSolutions(DenseVectorViewOf<float>(out.data(), dofsSize), *_registry, self, base);
        return;
    }
    std::vector<float> pose(size_t(poseSize), 0.0f);
    solver::GetSolutions(DenseVectorViewOf<float>(pose.data(), poseSize), *_registry, self, base);
    // The solution holds a rigid body's rotation since its stage start; its DOFs are of the
    // orientation.
    const auto* stageStart = _registry->try_get<CRigidState<TimeStep::StageStart>>(_entity);
    if (poseSize >= 7 && stageStart != nullptr && _registry->all_of<TagRigidActor>(_entity) &&
        !_registry->all_of<TagArticulatedLinkActor>(_entity)) {
        // The relative rotation multiplies on the left because it was applied after the
        // stage-start one. A stage start of 60 degrees about z followed by 30 degrees about z
        // gives an orientation of 90 degrees. Swapping the factors would give a wrong result as
        // soon as the two axes differ.
        const Quaternion q = Quaternion{pose[3], pose[4], pose[5], pose[6]} * stageStart->value.rotation;
        pose[3] = q.x;
        pose[4] = q.y;
        pose[5] = q.z;
        pose[6] = q.w;
    }
    std::vector<float> dofBuffer;
    const float* dofs = pose.data();
    if (!posesAreDofs) {
        float* target = out.data();
        // For selected indices out is shorter or ordered differently than the full DOF vector, so
        // the conversion goes to a buffer first and the loop at the end picks from it. For the
        // full vector it goes directly into out.
        if (!indices.empty()) {
            dofBuffer.assign(size_t(dofsSize), 0.0f);
            target = dofBuffer.data();
        }
        PoseToDofs(pose.data(), poseSize, target, dofsSize);
        dofs = target;
        if (indices.empty()) {
            return;
        }
    }
    for (size_t i = 0; i < indices.size(); ++i) {
        out[i] = dofs[indices[i]];
    }
}

void ActorInterfaceImpl::FindPointContacts(Span<const NdArray<float, 3>> points, Span<float> distances, Error& error) {
    FindColliderPointDistances(*_registry, _entity, points, distances, error);
}

// In the frame of the actor's root; GetAabbWorld applies the root transform to the same volume. An
// empty default box comes back together with an error.
Aabb ActorInterfaceImpl::GetAabbLocal(Error& error) {
    const AnyShape* volume = CurrentBoundingVolume(error);
    return volume != nullptr ? BoundingAabb(*volume) : Aabb{};
}

namespace {

// An articulated actor's box: around its links' colliders, each placed where its link is; around
// its links' frames when none of them collides.
Aabb LinksAabbWorld(const Registry& reg, entt::entity actor) {
    // An articulated actor without links yields a default box and sets no error.
    const auto* members = reg.try_get<CGroupMembers>(actor);
    if (members == nullptr || members->actors.empty()) {
        return Aabb{};
    }
    const auto merge = [](Aabb& into, const Aabb& box, bool& first) {
        for (int k = 0; k < 3; ++k) {
            // The first box is copied and not merged, because the bounds in a default box are no
            // part of any link and would otherwise widen the result.
            into.min[k] = first ? box.min[k] : std::min(into.min[k], box.min[k]);
            into.max[k] = first ? box.max[k] : std::max(into.max[k], box.max[k]);
        }
        first = false;
    };
    Aabb out;
    bool first = true;
    for (const entt::entity link : members->actors) {
        const auto* collider = reg.try_get<CColliderInfo>(link);
        const auto* volume = reg.try_get<CBoundingVolume<TimeStep::Current>>(link);
        const auto* root = reg.try_get<CRootTransform>(link);
        if (collider != nullptr && collider->type != ColliderType::None && volume != nullptr && root != nullptr) {
            merge(out, BoundingAabbOfTransformed(volume->localShape, root->worldFromLocal), first);
        }
    }
    // The flag doubles as the record of whether any collider contributed. While it is still set,
    // the loop below may use it afresh for the link frames.
    if (!first) {
        return out;
    }
    for (const entt::entity link : members->actors) {
        if (const auto* root = reg.try_get<CRootTransform>(link)) {
            const NdArray<float, 3>& p = root->worldFromLocal.translation;
            // Each link frame counts as a box without extent. Links at (0, 0, 0) and (1, 2, 0)
            // give a box from the one point to the other, with zero thickness in z.
            Aabb point;
            for (int k = 0; k < 3; ++k) {
                point.min[k] = p[k];
                point.max[k] = p[k];
            }
            merge(out, point, first);
        }
    }
    return out;
}

} // namespace

// Articulated actors are answered from their links and not from a volume of their own. If error
// already holds a failure the branch is skipped, and CurrentBoundingVolume returns null, which
// leads to a default box.
Aabb ActorInterfaceImpl::GetAabbWorld(Error& error) {
    if (error.IsOK() && _registry->all_of<TagArticulatedActor>(_entity)) {
        return LinksAabbWorld(*_registry, _entity);
    }
    const AnyShape* volume = CurrentBoundingVolume(error);
    return volume != nullptr ? BoundingAabbOfTransformed(*volume, GetRootTransform()) : Aabb{};
}

// Every check runs before anything is written, so a refused set keeps the stored one.
void ActorInterfaceImpl::SetExternalForcesOnDofs(Span<const int> dofs, Span<const float> forces, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (dofs.size() != forces.size()) {
        TARVO_SET_ERROR(error, "Sizes do not match.");
    }
    if (!AllFinite(forces)) {
        TARVO_SET_ERROR(error, "External forces must be finite.");
    }
    auto* stored = _registry->try_get<CExternalForces>(_entity);
    if (stored == nullptr) {
        TARVO_SET_ERROR(error, "This actor does not support external forces.");
    }
    if (!error.IsOK()) {
        return;
    }
    // An empty set removes the stored forces and is accepted as a valid request. It has to return
    // here, since the extremes of an empty list can't be dereferenced.
    if (dofs.empty()) {
        stored->dofs.clear();
        stored->forces.clear();
        return;
    }
    const int numDofs = GetNumDofs();
    const auto [lowest, highest] = std::minmax_element(dofs.begin(), dofs.end());
    if (*lowest < 0 || *highest >= numDofs) {
        TARVO_SET_ERROR(error, "External force DoFs out of range.");
        return;
    }
    // Sized by the DOF count and indexed without a further test, so it depends on the range check
    // above. Uniqueness matters to GetExternalForces, which assigns each stored force to its DOF
    // and doesn't add them up.
    std::vector<bool> seen(static_cast<size_t>(numDofs), false);
    for (int dof : dofs) {
        if (seen[static_cast<size_t>(dof)]) {
            TARVO_SET_ERROR(error, "External force DoF indices must be unique.");
            return;
        }
        seen[static_cast<size_t>(dof)] = true;
    }
    // An open rod's last DoF, the twist of the element past its last node, is padding.
    if (const auto* polyline = _registry->try_get<CPolylineMesh>(_entity);
        polyline != nullptr && _registry->all_of<TagRodActor>(_entity) && !polyline->isClosedLoop) {
        for (size_t i = 0; i < dofs.size(); ++i) {
            // A zero force on the padding DOF is accepted, so a caller may pass a full-length
            // vector for an open rod. Closed loops have a real element there and are not
            // restricted.
            if (dofs[i] == numDofs - 1 && forces[i] != 0.0f) {
                TARVO_SET_ERROR(error, "Attempting to apply external torque to non-physical padding DoF.");
            }
        }
        if (!error.IsOK()) {
            return;
        }
    }
    // Replaces the whole previous set; DOFs that were loaded before and are not listed now lose
    // their force. Both arrays stay parallel, entry i of one belonging to entry i of the other.
    stored->dofs.assign(dofs.begin(), dofs.end());
    stored->forces.assign(forces.begin(), forces.end());
    // A push far above the body's weight enters its contacts' stiffness in the step it acts.
    rigid::TakeUpPush(*_registry, _entity);
}

void ActorInterfaceImpl::ClearExternalForces() {
    if (auto* stored = _registry->try_get<CExternalForces>(_entity)) {
        stored->dofs.clear();
        stored->forces.clear();
    }
}

// Expands the sparse set into one value per DOF. With three DOFs, stored DOFs {2, 0} and forces
// {5, -1} come out as {-1, 0, 5}. An actor that cannot take external forces yields zeros and no
// error.
void ActorInterfaceImpl::GetExternalForces(Span<float> outForces, Error& error) {
    if (isize(outForces) != GetNumDofs()) {
        TARVO_SET_ERROR(error, "outForces size must equal number of DOFs.");
    }
    if (!error.IsOK()) {
        return;
    }
    std::fill(outForces.begin(), outForces.end(), 0.0f);
    if (const auto* stored = _registry->try_get<CExternalForces>(_entity)) {
        for (size_t i = 0; i < stored->dofs.size(); ++i) {
            outForces[static_cast<size_t>(stored->dofs[i])] = stored->forces[i];
        }
    }
}

Span<const QueryContactPoint> ActorInterfaceImpl::GetContactPoints(Error& error) {
    const auto* output = FilledOutput<CQueryContactPoints>(error);
    return output != nullptr ? Span<const QueryContactPoint>(output->contacts.data(), output->contacts.size())
                             : Span<const QueryContactPoint>{};
}

Span<const NodeContactForce> ActorInterfaceImpl::GetNodeContactForces(Error& error) {
    const auto* output = FilledOutput<CQueryNodeContactForces>(error);
    return output != nullptr ? Span<const NodeContactForce>(output->forces.data(), output->forces.size())
                             : Span<const NodeContactForce>{};
}

// The sum over all other actors in contact. A zero vector means either no contact or a refused
// query, and only the error tells them apart.
NdArray<float, 3> ActorInterfaceImpl::GetContactForceWorld(Error& error) {
    return SumOfActorContacts(&ActorContactForce::force, error);
}

NdArray<float, 3> ActorInterfaceImpl::GetContactTorqueWorld(Error& error) {
    if (error.IsOK() && !_registry->all_of<TagRigidActor>(_entity)) {
        TARVO_SET_ERROR(error, "GetContactTorqueWorld only supported for rigid actors.");
    }
    return SumOfActorContacts(&ActorContactForce::torque, error);
}

// The force of all contacts with that actor: the query sums them per other actor.
NdArray<float, 3> ActorInterfaceImpl::GetContactForceFromActorWorld(const Actor* other, Error& error) {
    // A null output always comes with an error, so the checks of the error that follow also guard
    // the loop's use of the pointer.
    const auto* output = FilledOutput<CQueryActorContactForces>(error);
    if (other == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
    }
    if (!error.IsOK()) {
        return {};
    }
    // Reading the handle changes nothing; the interface declares it without const.
    const entt::entity otherEntity = GetEntity(*_registry, const_cast<Actor*>(other)->GetHandle(), error);
    if (!error.IsOK()) {
        return {};
    }
    for (const ActorContactForce& record : output->forces) {
        if (record.other == entt::to_integral(otherEntity)) {
            return record.force;
        }
    }
    // The other actor is valid but has no record, so there was no contact force between the two:
    // zero, with no error.
    return {};
}

SdfDistancesResult ActorInterfaceImpl::GetSdfDistances(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* output = _registry->try_get<CQuerySdfDistances>(_entity);
    if (output == nullptr) {
        return Refuse<SdfDistancesResult>(error, kQueryResultsAfterNextStep);
    }
    if (output->stepDiverged) {
        return Refuse<SdfDistancesResult>(error, kQueryResultsAfterDivergedStep);
    }
    // The positions and gradients are stored as flat floats and viewed as triples, 12 floats
    // giving 4 points. That works only while the array type has no padding, which this assertion
    // holds at compile time.
    static_assert(sizeof(NdArray<float, 3>) == 3 * sizeof(float));
    SdfDistancesResult result;
    // The result's spans point into the component's own arrays and copy nothing, so they are good
    // only until those arrays are rewritten or the component goes away.
    result.sampleIndices = Span<const int>(output->sampleIndices.data(), output->sampleIndices.size());
    result.worldPositions = Span<const NdArray<float, 3>>(
        reinterpret_cast<const NdArray<float, 3>*>(output->worldPositions.data()), output->worldPositions.size() / 3);
    result.distances = Span<const float>(output->distances.data(), output->distances.size());
    result.distanceGrads = Span<const NdArray<float, 3>>(
        reinterpret_cast<const NdArray<float, 3>*>(output->distanceGrads.data()), output->distanceGrads.size() / 3);
    result.maxSdfFarDistanceEvaluation = output->maxSdfFarDistanceEvaluation;
    return result;
}

QueryHandle ActorInterfaceImpl::RegisterQuery(QueryType type, Error& error) {
    return tarvo::RegisterQuery(*_registry, _entity, type, false, error);
}

QueryHandle ActorInterfaceImpl::RegisterQueryAndCompute(QueryType type, Error& error) {
    return tarvo::RegisterQuery(*_registry, _entity, type, true, error);
}

// The check reports through an Error, so a local one is used and dropped: asking never leaves a
// failure with the caller.
bool ActorInterfaceImpl::SupportsQuery(QueryType type) {
    Error unsupported;
    SetErrorIfQueryNotSupported(*_registry, _entity, type, unsupported);
    return unsupported.IsOK();
}

void* ActorInterfaceImpl::GetUserData() {
    const auto* data = _registry->try_get<CUserData>(_entity);
    return data != nullptr ? data->value : nullptr;
}

// The checks every placement makes: links move only with their articulated actor, and the
// transform must be finite, within the placement limit, with a rotation that has a direction.
void ActorInterfaceImpl::CheckPlaceable(const TransformRT& transform, const char* finiteMessage, Error& error) {
    // The checks don't return on a failure; the callers test the error before they place anything.
    // The finiteness message is a parameter because the callers name different transforms in it.
    if (_registry->all_of<TagArticulatedLinkActor>(_entity)) {
        TARVO_SET_ERROR(error, "You cannot set the transform of a link actor directly. Please use the "
                               "articulated actor's transform and pose instead.");
    }
    if (!IsFiniteTransform(transform)) {
        TARVO_SET_ERROR(error, finiteMessage);
    } else if (!WithinPlacementLimit(transform)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    if (HasZeroRotation(transform)) {
        TARVO_SET_ERROR(error, kZeroRotation);
    }
}

int ActorInterfaceImpl::NumDofs() const {
    const auto* info = _registry->try_get<CActorDofInfo>(_entity);
    return info != nullptr ? info->dofsSize : 0;
}

int ActorInterfaceImpl::PoseSize() const {
    const auto* info = _registry->try_get<CActorDofInfo>(_entity);
    return info != nullptr ? info->poseSize : 0;
}

// Moves the actor's root to a checked transform and ends its step history, so that the next
// step neither reuses the old multistep data nor keeps the old step bounds.
void ActorInterfaceImpl::PlaceRoot(const TransformRT& transform, Error& error) {
    auto& reg = *_registry;
    if (reg.all_of<TagArticulatedActor>(_entity)) {
        // The links follow, and the actor's own routine ends their histories.
        articulated::compound::SetArticulatedRootTransform(reg, _entity, transform);
        return;
    }
    auto* root = reg.try_get<CRootTransform>(_entity);
    if (root == nullptr) {
        TARVO_SET_ERROR(error, "CRootTransform component not found");
        return;
    }
    const auto* inertia = reg.try_get<CRigidBodyInertia>(_entity);
    auto* state = reg.try_get<CRigidState<TimeStep::Current>>(_entity);
    if (inertia != nullptr && state != nullptr) {
        // For a rigid body the root and the current state describe the same placement, so both are
        // passed to be set together. Writing the root alone would leave the solver's state at the
        // old place. Kinds without a rigid state have only the root to change.
        rigid::SetRootTransform(transform, *inertia, *root, *state);
    } else {
        root->worldFromLocal = transform;
    }
    InvalidateActorStepHistory(reg, _entity);
}

// A rigid frame (three translations and a quaternion) becomes three translations and a
// rotation vector; a rod's DOFs are its leading pose values; any other kind's pose values after
// its leading rigid frame fill the last DOF positions in order.
void ActorInterfaceImpl::PoseToDofs(const float* pose, int32_t poseSize, float* dofs, int32_t dofsSize) const {
    if (_registry->all_of<TagRodActor>(_entity)) {
        std::copy(pose, pose + dofsSize, dofs);
        return;
    }
    if (poseSize < 7 || dofsSize < 6) {
        return;
    }
    const NdArray<float, 3> rotation = rigid::RotationVector({pose[3], pose[4], pose[5], pose[6]});
    const float frame[6] = {pose[0], pose[1], pose[2], rotation[0], rotation[1], rotation[2]};
    std::copy(frame, frame + 6, dofs);
    // The tails are aligned at their ends. With 10 pose values and 9 DOFs, rest is min(3, 3) = 3,
    // and pose[7..9] go to dofs[6..8]. A plain rigid body has 7 and 6, so rest is 0 and nothing
    // more is copied.
    const int32_t rest = std::min(poseSize - 7, dofsSize - 6);
    std::copy(pose + poseSize - rest, pose + poseSize, dofs + dofsSize - rest);
}

// Returns null exactly when error holds a failure, so callers need only test the pointer. The
// pointer leads into the registry's storage and shouldn't be kept across changes to the component.
const AnyShape* ActorInterfaceImpl::CurrentBoundingVolume(Error& error) const {
    if (!error.IsOK()) {
        return nullptr;
    }
    const auto* volume = _registry->try_get<CBoundingVolume<TimeStep::Current>>(_entity);
    if (volume == nullptr) {
        TARVO_SET_ERROR(error, "CBoundingVolume<TimeStep::Current> component not found");
        return nullptr;
    }
    return &volume->localShape;
}

// Takes a pointer to the member to read, which lets the linear and angular getters share one
// lookup and one set of checks. The fourth lane of the stored vector is dropped.
NdArray<float, 3> ActorInterfaceImpl::PreviousVelocity(Simd<float, 4> CPrevRigidVelocity::*field, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const auto* previous = _registry->try_get<CPrevRigidVelocity>(_entity);
    if (previous == nullptr) {
        return Refuse<NdArray<float, 3>>(error, "CPrevRigidVelocity const component not found");
    }
    const Simd<float, 4>& v = previous->*field;
    return {v[0], v[1], v[2]};
}

// The output of a query that a step has filled; null (with the query's message in error) while
// there is none, or when error already holds a failure.
template <typename Output> const Output* ActorInterfaceImpl::FilledOutput(Error& error) const {
    if (!error.IsOK()) {
        return nullptr;
    }
    const auto* output = _registry->try_get<Output>(_entity);
    // An output that exists but is not yet filled counts the same as none: both ask the caller to
    // step first. A diverged step is tested afterwards and gets its own message.
    if (output == nullptr || !output->isValid) {
        TARVO_SET_ERROR(error, kQueryResultsAfterNextStep);
        return nullptr;
    }
    if (output->stepDiverged) {
        TARVO_SET_ERROR(error, kQueryResultsAfterDivergedStep);
        return nullptr;
    }
    return output;
}

// Used for both force and torque, with the record's field chosen by member pointer. On a failure
// the loop is skipped and the sum stays zero.
NdArray<float, 3> ActorInterfaceImpl::SumOfActorContacts(NdArray<float, 3> ActorContactForce::*field,
                                                         Error& error) const {
    const auto* output = FilledOutput<CQueryActorContactForces>(error);
    NdArray<float, 3> sum{};
    if (output != nullptr) {
        for (const ActorContactForce& record : output->forces) {
            for (int k = 0; k < 3; ++k) {
                sum[k] += (record.*field)[k];
            }
        }
    }
    return sum;
}

// The soft branch of SetVelocity, after the common checks: every node gets the linear velocity
// in the actor's frame. False (with the error set) when it refuses.
bool ActorInterfaceImpl::SetSoftVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular,
                                         Error& error) {
    if (angular[0] * angular[0] + angular[1] * angular[1] + angular[2] * angular[2] > 0.0f) {
        TARVO_SET_ERROR(error, "Soft actors do not support setting angular velocity.");
    }
    const MeshDataView mesh = GetMesh();
    const int64_t numNodes = int64_t(mesh.coordinates.size()) / 3;
    // Each node must contribute exactly three translational DOFs. A mismatch means the velocity
    // vector is not laid out as one triple per node, and the loop below would write components to
    // the wrong places.
    const auto* info = _registry->try_get<CActorDofInfo>(_entity);
    if (info == nullptr || info->dofsSize != 3 * numNodes) {
        TARVO_SET_ERROR(error, "Number of DOFs does not match number of nodes.");
    }
    auto* velocity = _registry->try_get<soft::SoftVelocity>(_entity);
    if (!error.IsOK() || velocity == nullptr) {
        return false;
    }
    // For a unit quaternion the conjugate is the inverse, which takes world axes to the actor's. A
    // velocity has no position, so the translation plays no part. For an actor turned 90 degrees
    // about z, the world velocity (1, 0, 0) becomes (0, -1, 0) on every node.
    const NdArray<float, 3> local = GetRootTransform().rotation.Conjugate().Rotate(linear);
    float* v = velocity->Data();
    for (int32_t i = 0; i + 2 < velocity->Size(); i += 3) {
        v[i] = local[0];
        v[i + 1] = local[1];
        v[i + 2] = local[2];
    }
    return true;
}

// The interface is given raw pointers to the registry and the scene and works through them on each
// call, so both must outlive it. The entity has to be a real one and the scene non-null; these are
// asserted, not reported through an Error.
std::unique_ptr<Actor> CreateActorInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            Scene* scene) {
    TARVO_ASSERT(e != entt::null);
    TARVO_ASSERT(scene != nullptr);
    return std::make_unique<ActorInterfaceImpl>(&registry, e, scene);
}

} // namespace tarvo

namespace tarvo::actor {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CUserData>(registry);
}

// Links are the one case of actors living under another actor here, so just the articulated type
// qualifies.
bool CanOwnNestedActors(ActorType type) {
    return type == ActorType::Articulated;
}

} // namespace tarvo::actor
