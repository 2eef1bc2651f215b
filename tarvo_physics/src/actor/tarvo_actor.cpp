/*
 * Presents one entity of the scene's registry as an object: an operation finds the components it
 * needs, tests its arguments, then reads, writes or hands over to the module for that kind of
 * actor. Failures go into the caller's Error. Setters that change pose, velocity or mass
 * properties also invalidate the step history or the convergence weights, so that the next step
 * does not reuse stale data. Results of a query can be read after it was registered and computed,
 * usually by a step. Free functions at the end resolve an Actor pointer to registry and entity
 * first.
 */
#include "actor/tarvo_actor.h"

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

#include "actor/tarvo_actor_convergence.h"
#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "articulated/tarvo_transmission.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "context/shape_views.h"
#include "context/tarvo_context_impl.h"
#include "context/tarvo_shape.h"
#include "deformable/tarvo_discretization.h"
#include "differentiable/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_creation.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/tarvo_shell.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_simulation.h"
#include "step/tarvo_solve.h"

namespace tarvo {

Actor::~Actor() = default;

namespace {

// The operations whose components and systems arrive with later modules refuse plainly: through
// the Error where they take one, otherwise with an Error log. Each returns its usual default, so
// nothing reads as a success.
#define TARVO_ACTOR_NOT_AVAILABLE(operation) "Actor::" operation " is not available yet."

// Stores the message and yields a value-initialised R, for example 0.0f for float or an empty
// Span. With the default R of void the return statement is discarded at compile time, so the same
// template serves functions that return nothing.
template <typename R = void> R Refuse(Error& error, const char* message) {
    TARVO_SET_ERROR(error, message);
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

// Counterpart of Refuse for operations whose signature has no Error. The message is passed as the
// argument of "%s" and not as the format itself, so a percent sign in it is printed as it is.
template <typename R = void> R RefuseLogged(const char* message) {
    TARVO_LOG_ERROR("%s", message);
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

// The one text of the query getters whose query was not registered.
constexpr const char* kComponentNotFound = "ComponentT component not found";
// Worded with "if" because FilledOutput gives the same answer for a query that was not registered
// and for one that no step has filled yet.
constexpr const char* kQueryResultsAfterNextStep =
    "If you registered the query, then the results should be available after the next simulation step.";
// A diverged step leaves the contact outputs empty; that is no contact-free result.
constexpr const char* kQueryResultsAfterDivergedStep =
    "The last simulation step diverged. The results should be available again after the next converged "
    "simulation step.";

bool IsFinite3(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

constexpr const char* kZeroRotation = "The rotation of a transform must not be zero.";

// Exact comparison: negative zero counts as zero, while a tiny non-zero quaternion passes and is
// scaled up later by NormalizedRotation. A NaN component makes the result false, so this test does
// not replace IsFiniteTransform; placements run both.
bool HasZeroRotation(const TransformRT& t) {
    const Quaternion& q = t.rotation;
    return q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f;
}

// Tests for NaN and infinities only. A rotation of any finite length passes, the zero quaternion
// included, which is why callers that go on to normalise also ask HasZeroRotation.
bool IsFiniteTransform(const TransformRT& t) {
    const Quaternion& q = t.rotation;
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
           IsFinite3(t.translation);
}

// A caller's rotation need not be of unit length; it is scaled as the parameter auto-correction
// does, so that the solver's poses stay unit quaternions.
TransformRT NormalizedRotation(const TransformRT& t) {
    // Callers refuse a zero rotation before they come here, since a quaternion of length zero has
    // no direction that scaling could keep. The translation is passed through unchanged.
    return {rigid::NormalizeQuaternion(t.rotation), t.translation};
}

// The engine's handle object: which registry, which entity, which scene. Everything else is
// looked up in the registry by every operation.
class ActorInterfaceImpl final : public ActorInterface {
public:
    ActorInterfaceImpl(entt::basic_registry<entt::entity>* registry, entt::entity entity, Scene* scene)
        : _registry(registry), _entity(entity), _scene(scene) {}

    // The handle packs the scene's handle value with the integer form of the entity, so equal
    // entity numbers in two scenes still give different handles. A scene whose own handle is 0, or
    // a null entity, yields the empty handle instead of one that points nowhere.
    ActorHandle GetHandle() override {
        const uint64_t sceneHandle = _scene->GetHandle().value;
        if (sceneHandle == 0 || _entity == entt::null) {
            return ActorHandle{};
        }
        return ActorHandle::FromParts(sceneHandle, entt::to_integral(_entity));
    }
    Context* GetContext() override { return _scene->GetContext(); }
    // In a const method the member is still a pointer to a non-const Scene, so a plain call would
    // choose the non-const GetContext. The cast selects the const overload and keeps constness
    // intact for the caller.
    const Context* GetContext() const override { return static_cast<const Scene*>(_scene)->GetContext(); }
    Scene* GetScene() override { return _scene; }
    const Scene* GetScene() const override { return _scene; }
    // The pointer leads into the actor's own CActorInfo record. It is valid while that record
    // exists and its name is unchanged; copy the text to keep it longer.
    const char* GetName() override { return Info().name.c_str(); }
    ActorType GetType() override { return Info().type; }

    ConvergenceStatus GetConvergenceStatus() override {
        const auto* status = _registry->try_get<CConvergenceStatus>(_entity);
        return status != nullptr ? status->stepStatus : ConvergenceStatus::None;
    }

    bool IsStatic() override { return _registry->all_of<TagStaticActor>(_entity); }

    ContactParams GetContactParams(Error& error) override {
        // An Error that already holds a failure makes the call return at once with a default
        // value. Callers can therefore chain several calls on one Error and test it once at the
        // end.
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

    void SetContactParams(const ContactParams& params, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        auto* stored = _registry->try_get<ContactParams>(_entity);
        if (stored == nullptr) {
            TARVO_SET_ERROR(error, "ContactParams component not found");
            return;
        }
        // Runs before the assignment below, so refused parameters leave the stored ones as they
        // were.
        ValidateContactParams(params, error);
        if (error.IsOK()) {
            *stored = params;
        }
    }

    // None for an actor without collider information.
    ColliderType GetColliderType() override {
        const auto* info = _registry->try_get<CColliderInfo>(_entity);
        return info != nullptr ? info->type : ColliderType::None;
    }

    bool HasRootTransform() override { return _registry->all_of<CRootTransform>(_entity); }

    // An actor without a CRootTransform gives a default TransformRT and no error. Use
    // HasRootTransform to tell that case from an actor that really is placed there.
    TransformRT GetRootTransform() override {
        const auto* root = _registry->try_get<CRootTransform>(_entity);
        return root != nullptr ? root->worldFromLocal : TransformRT{};
    }

    void SetRootTransform(const TransformRT& transform, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        CheckPlaceable(transform, "Root transform must be finite.", error);
        if (error.IsOK()) {
            // Normalising comes after the checks because it needs a finite rotation with a
            // direction. PlaceRoot expects a transform that went through both steps, as it makes
            // no such test itself.
            PlaceRoot(NormalizedRotation(transform), error);
        }
    }

    NdArray<float, 3> GetCenterOfMass(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        // For an actor with rigid inertia the stored centre is returned as it is, in the frame of
        // the root transform; GetCenterOfMassTransform carries the same value to the world.
        if (const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity)) {
            return {inertia->centerOfMass[0], inertia->centerOfMass[1], inertia->centerOfMass[2]};
        }
        // The lookup names one exact discretisation type with four integration points per element,
        // the same four that the inner loop visits. An actor that holds a different type is not
        // found here and reaches the refusal at the end.
        if (const auto* fem = _registry->try_get<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>(_entity)) {
            // The weighted mean of the integration points, element after element, summed in double:
            // in float the sums of a few thousand elements drifted by 1e-4 of the body's size.
            double sum[3] = {0.0, 0.0, 0.0};
            // Sum of the integration weights, the divisor of the mean. Two points at x = 0 and x =
            // 4 with weights 1 and 3 give (0 + 12) / 4 = 3. No density is read, so the result is
            // the centre of the volume.
            double weight = 0.0;
            for (const auto& element : fem->femElements) {
                for (int q = 0; q < 4; ++q) {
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

    TransformRT GetCenterOfMassTransform(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
        if (inertia == nullptr) {
            return Refuse<TransformRT>(error, "CRigidBodyInertia const component not found");
        }
        const TransformRT root = GetRootTransform();
        const Simd<float, 4>& c = inertia->centerOfMass;
        // The rotation is that of the root, and only the position differs from it. With an
        // unrotated root at (1, 0, 0) and a local centre (0, 0, 2) the result lies at (1, 0, 2).
        return {root.rotation, root.TransformPoint({c[0], c[1], c[2]})};
    }

    void SetCenterOfMassTransform(const TransformRT& transform, Error& error) override {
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
        // Works back from the wanted centre-of-mass frame to the root transform that produces it,
        // the inverse of GetCenterOfMassTransform. The actor is then moved through PlaceRoot, so
        // this setter and SetRootTransform share one way of updating the state.
        rigid::RigidStateToRootTransform(inertia->centerOfMass, NormalizedRotation(transform), root);
        PlaceRoot(root, error);
    }

    NdArray<float, 6> GetMomentOfInertia(Error& error) override {
        const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
        if (inertia == nullptr) {
            return Refuse<NdArray<float, 6>>(error, "Not a dynamic rigid actor");
        }
        // Held by columns; the tensor is symmetric.
        const Matrix3Columns& t = inertia->inertia;
        // Packed as xx, xy, xz, yy, yz, zz. SetInertiaProperties reads its moments in the same
        // order, so a tensor read here can be handed back there unchanged.
        return {t[0][0], t[1][0], t[2][0], t[1][1], t[2][1], t[2][2]};
    }

    // Handles three kinds: a static actor accepts only zero, a standalone rigid body takes both
    // velocities, and a soft actor takes the linear one at its nodes. The checks run one after
    // another without returning, and a single test before the first write makes the refusal
    // complete: nothing is changed when one of them fails.
    void SetVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error) override {
        auto& reg = *_registry;
        const bool isStatic = reg.all_of<TagStaticActor>(_entity);
        if (isStatic) {
            // A NaN component counts as a non-zero one.
            for (const NdArray<float, 3>* v : {&linear, &angular}) {
                if (!((*v)[0] == 0.0f && (*v)[1] == 0.0f && (*v)[2] == 0.0f)) {
                    TARVO_SET_ERROR(error, "Cannot set the velocity of a static actor to any value other than zero.");
                }
            }
        }
        // Links are left out even where they carry the rigid tag, since their motion belongs to
        // the articulated actor; its SetArticulatedJointVelocities is the entry for them. Soft
        // actors tagged TagRomActor or TagSoftSkinnedActor are left out likewise, as their
        // unknowns are not plain velocities per node.
        const bool isRigid = reg.all_of<TagRigidActor>(_entity) && !reg.any_of<TagArticulatedLinkActor>(_entity);
        const bool isSoft = reg.all_of<TagSoftActor>(_entity) && !reg.any_of<TagRomActor, TagSoftSkinnedActor>(_entity);
        if (!isStatic && !isRigid && !isSoft) {
            TARVO_SET_ERROR(error, "SetVelocity is not supported for this actor type.");
        }
        if (!IsFinite3(linear)) {
            TARVO_SET_ERROR(error, "Linear velocity must be finite.");
        }
        if (!IsFinite3(angular)) {
            TARVO_SET_ERROR(error, "Angular velocity must be finite.");
        }
        if (!error.IsOK()) {
            return;
        }
        if (isStatic) {
            if (auto* root = reg.try_get<CRootTransform>(_entity)) {
                // A static actor's motion is the difference between its previous and current root
                // transform. Making the two equal is how zero velocity is expressed for it.
                root->worldFromLocalPrev = root->worldFromLocal;
            }
        } else if (isRigid) {
            if (auto* velocity = reg.try_get<CRigidVel<TimeStep::Current>>(_entity)) {
                velocity->value.vcom = Simd<float, 4>{linear[0], linear[1], linear[2], 0.0f};
                velocity->value.omega = Simd<float, 4>{angular[0], angular[1], angular[2], 0.0f};
                // Must be raised together with the two writes above, because it marks what was
                // derived from the old values as out of date.
                velocity->value.isVSymDirty = true;
            }
        } else if (!SetSoftVelocity(linear, angular, error)) {
            return;
        }
        // GetLinearVelocity and GetAngularVelocity read this component and not the solver's
        // velocity. Writing it here lets them return the new values at once instead of after the
        // next step.
        if (auto* previous = reg.try_get<CPrevRigidVelocity>(_entity)) {
            previous->linearVelocity = Simd<float, 4>{linear[0], linear[1], linear[2], 0.0f};
            previous->angularVelocity = Simd<float, 4>{angular[0], angular[1], angular[2], 0.0f};
        }
        // A velocity set from outside does not continue the motion of the earlier steps, so data
        // kept from them must not enter the next one.
        InvalidateActorStepHistory(reg, _entity);
    }

    NdArray<float, 3> GetLinearVelocity(Error& error) override {
        return PreviousVelocity(&CPrevRigidVelocity::linearVelocity, error);
    }
    NdArray<float, 3> GetAngularVelocity(Error& error) override {
        return PreviousVelocity(&CPrevRigidVelocity::angularVelocity, error);
    }

    float GetMass(Error& error) override {
        auto& reg = *_registry;
        // Tested before the kind tags below, so that a static actor is refused whatever other tag
        // it carries. Both this refusal and a failure the caller brought in are caught by the one
        // test that follows.
        if (reg.all_of<TagStaticActor>(_entity)) {
            TARVO_SET_ERROR(error, "Cannot get mass of static actor");
        }
        if (!error.IsOK()) {
            return 0.0f;
        }
        // The order of the tags matters where an entity carries several: the articulated routine
        // answers first, so an articulated actor is weighed as a whole.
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

    float GetDensity(Error& error) override {
        if (_registry->all_of<TagStaticActor>(_entity)) {
            TARVO_SET_ERROR(error, "GetDensity not supported for static actors.");
        }
        if (!error.IsOK()) {
            return 0.0f;
        }
        // Rigid actors keep the density with their inertia and soft actors with their material.
        // Other kinds, articulated actors without either component included, end in the refusal.
        if (const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity)) {
            return inertia->density;
        }
        if (const auto* material = _registry->try_get<CSoftMaterialParams>(_entity)) {
            return material->density;
        }
        return Refuse<float>(error, "GetDensity not supported for this actor type.");
    }

    void SetDensity(float density, Error& error) override {
        // Written as a negated condition so that NaN is refused too: every comparison with NaN is
        // false, and a test for density <= 0 would let it through.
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
            // Compared before the write below, which overwrites the old value. The soft mass is
            // rebuilt only when the density really differs, while the convergence weights are
            // invalidated in both cases.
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
        inertia->SetDensity(density);
        InvalidateActorConvergenceWeights(*_registry, _entity);
    }

    void SetInertiaProperties(float mass, const NdArray<float, 3>& centerOfMass, const NdArray<float, 6>& moments,
                              Error& error) override {
        // These checks collect into one Error and do not return in between, so inertia data is
        // touched only after the common test further down. Links are refused because this setter
        // is meant for standalone bodies.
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
        // The definiteness test is reached only with finite numbers, since it says nothing useful
        // about a tensor that holds NaN or infinity.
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
        // A tensor can be positive definite and still belong to no real body: principal moments 1,
        // 1 and 3 break the triangle inequality, as 1 + 1 < 3. Such a tensor only causes a warning
        // and is stored all the same, unlike the refusals above.
        if (!rigid::IsPhysicallyValidInertia(moments)) {
            TARVO_LOG_WARNING("New moment-of-inertia tensor for actor \"%s\" is not physically valid: principal "
                              "moments must be non-negative and satisfy the triangle inequality.\n",
                              GetName());
        }
        // Builds the three columns from the six packed values. Off-diagonal values appear twice,
        // moments[1] for instance as xy in the first column and yx in the second; the fourth lane
        // is padding.
        const Matrix3Columns tensor{Simd<float, 4>{moments[0], moments[1], moments[2], 0.0f},
                                    Simd<float, 4>{moments[1], moments[3], moments[4], 0.0f},
                                    Simd<float, 4>{moments[2], moments[4], moments[5], 0.0f}};
        // Reference and current tensor get the same value because, for a body with volume, the
        // current density also becomes the reference density below. Writing only one would leave
        // tensor and density describing different bodies.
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
            // Density is derived from the given mass, since mass and volume fix it: mass 6 in
            // volume 2 gives 3. The volume itself is not changed by this call.
            inertia->referenceDensity = mass / inertia->volume;
            inertia->density = inertia->referenceDensity;
        }
        inertia->mass = mass;
        InvalidateActorConvergenceWeights(*_registry, _entity);
    }

    // Measured from the energy at rest, which the query's first refresh computes.
    float GetElasticEnergy(Error& error) override {
        const auto* query = _registry->try_get<CQueryElasticEnergy>(_entity);
        if (query == nullptr) {
            TARVO_SET_ERROR(error, "Elastic energy query not registered.");
        }
        if (!error.IsOK()) {
            return 0.0f;
        }
        // Being registered is not enough: the energy must also have been refreshed since.
        // SetSoftMaterialParams and SetSoftMaterialParamsField clear this flag, because a value
        // computed with the old material says nothing about the new one.
        if (!query->isValid) {
            return Refuse<float>(error, "Wait one step before querying the energy.");
        }
        return query->energy - query->restEnergy;
    }
    RecenteringParams GetRecenteringParams() override {
        if (const auto* params = _registry->try_get<RecenteringParams>(_entity)) {
            return *params;
        }
        // An actor without the component is reported as not recentered, without an error. The flag
        // is cleared by hand so that the answer does not depend on the defaults of the type. The
        // setter, in contrast, refuses such an actor.
        RecenteringParams none;
        none.useRecentering = false;
        return none;
    }
    void SetRecenteringParams(const RecenteringParams& params, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        auto* stored = _registry->try_get<RecenteringParams>(_entity);
        if (stored == nullptr) {
            TARVO_SET_ERROR(error, "CRecenteringParams component not found");
            return;
        }
        *stored = params;
    }
    Span<const float> GetDisplacements(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* displacement = _registry->try_get<CFinalDisplacementRef<TimeStep::Current>>(_entity);
        if (displacement == nullptr) {
            return Refuse<Span<const float>>(error, "CurrentDisplacement component not found");
        }
        // A view of the live displacement, not a copy. The count is signed, and a negative one
        // turned into size_t would become a huge length, so it is cut off at zero.
        return Span<const float>(displacement->data, size_t(std::max(displacement->count, 0)));
    }
    void SetDisplacements(Span<const float> values, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        auto* slice = _registry->try_get<soft::SoftDisplacement>(_entity);
        if (slice == nullptr) {
            TARVO_SET_ERROR(error, "CurrentDisplacement component not found");
            return;
        }
        // The span must cover the complete displacement vector; there is no partial write. Size
        // and finiteness are both tested before the copy, so a refused call changes no value.
        if (isize(values) != slice->Size()) {
            TARVO_SET_ERROR(error, "Incorrect displacements size.");
        }
        if (!AllFinite(values)) {
            TARVO_SET_ERROR(error, "Displacements must be finite.");
        }
        if (!error.IsOK()) {
            return;
        }
        std::copy(values.begin(), values.end(), slice->Data());
        // The new shape does not follow from the earlier steps, so their data is dropped. The
        // velocity is left as it is; use SetZeroDisplacementsAndVelocities to bring the body to
        // rest as well.
        InvalidateActorStepHistory(*_registry, _entity);
    }
    SoftMaterialParams GetSoftMaterialParams(Error& error) override {
        if (!_registry->all_of<TagSoftActor>(_entity)) {
            TARVO_SET_ERROR(error, "GetSoftMaterialParams is only supported for soft actors.");
        }
        SoftMaterialParams params;
        if (!error.IsOK()) {
            return params;
        }
        soft::GetMaterialParams(_registry->get<CSoftMaterialParams>(_entity), params);
        return params;
    }
    void SetSoftMaterialParams(const SoftMaterialParams& params, Error& error) override {
        // Returns at once, because the component is fetched below with get, which requires that it
        // exists, unlike try_get with its null result.
        if (!_registry->all_of<TagSoftActor>(_entity)) {
            TARVO_SET_ERROR(error, "SetSoftMaterialParams is only supported for soft actors.");
            return;
        }
        ValidateSoftMaterialParams(params, error);
        if (!error.IsOK()) {
            return;
        }
        auto& material = _registry->get<CSoftMaterialParams>(_entity);
        // Remembered before SetMaterialParams overwrites the component. The mass depends on the
        // material through the density, so it is rebuilt only when that value changed.
        const float density = material.density;
        soft::SetMaterialParams(params, material);
        if (material.density != density) {
            soft::UpdateSoftMass(*_registry, _entity);
        }
        // The stored energy was computed with the old parameters. GetElasticEnergy refuses until
        // the query has been refreshed.
        if (auto* energy = _registry->try_get<CQueryElasticEnergy>(_entity)) {
            energy->isValid = false;
        }
        InvalidateActorConvergenceWeights(*_registry, _entity);
    }

    // Defines the node and element numbering that the rest of the interface refers to. A
    // simplicial mesh comes first; a rigid or static actor without one shows its surface mesh, and
    // other kinds get an empty view. SetSoftVelocity takes its node count and NumMeshElements its
    // element count from here, so a change of the choice affects them too.
    MeshDataView GetMesh() override {
        auto& reg = *_registry;
        const auto* simplicial = reg.try_get<CSimplicialMesh>(_entity);
        if (simplicial != nullptr && simplicial->mesh != nullptr) {
            MeshDataView view = ViewOfMesh(*simplicial->mesh);
            const auto* shape = reg.try_get<CShape>(_entity);
            // Skinning belongs to the shape, not to the mesh, and is attached only when the shape
            // has it. The spans borrow the shape's arrays and copy nothing.
            if (shape != nullptr && shape->shape != nullptr && shape->shape->GetMeshSkinning() != nullptr) {
                const SkinningData& skinning = *shape->shape->GetMeshSkinning();
                view.skinning = SkinningDataView{skinning.weightsPerNode,
                                                 Span<const int32_t>(skinning.indices.data(), skinning.indices.size()),
                                                 Span<const float>(skinning.weights.data(), skinning.weights.size())};
            }
            return view;
        }
        // A rod's polyline comes with the rod actors.
        if (reg.any_of<TagRigidActor, TagStaticActor>(_entity)) {
            return GetSurfaceMesh();
        }
        return {};
    }

    MeshDataView GetSurfaceMesh() override {
        const auto* surface = _registry->try_get<CSurfaceMesh>(_entity);
        return surface != nullptr && surface->mesh != nullptr ? ViewOfMesh(*surface->mesh) : MeshDataView{};
    }

    MeshDataView GetVisualMesh() override {
        const auto* visual = _registry->try_get<CVisualMesh>(_entity);
        if (visual == nullptr || visual->mesh == nullptr) {
            return {};
        }
        MeshDataView view = ViewOfMesh(*visual->mesh);
        // The visual mesh gets its skinning from the embedding stored with it, not from the shape
        // as in GetMesh.
        view.skinning = ViewOfEmbedding(visual->embedding);
        return view;
    }

    Span<const float> GetSurfaceNodePositions(Error& error) override {
        return QueryResult(&CQuerySurfaceNodePositions::positions, "CQuerySurfaceNodePositions component not found",
                           error);
    }
    Span<const float> GetSurfaceNodeNormals(Error& error) override {
        return QueryResult(&CQuerySurfaceNodeNormals::normals, "CQuerySurfaceNodeNormals component not found", error);
    }

    // A new registration of the actor's shape per call. The handle releases it when the caller
    // drops its last copy, so the context's table does not grow with repeated calls.
    ShapeHandle GetShape(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* shape = _registry->try_get<CShape>(_entity);
        if (shape == nullptr || shape->shape == nullptr) {
            return Refuse<ShapeHandle>(error, "Actor has no shape.");
        }
        return VerifiedCast<ContextImpl*>(GetContext())->RegisterShape(shape->shape, error);
    }

    std::string_view GetContactLayer() override {
        const auto* layer = _registry->try_get<CContactLayer>(_entity);
        // The view points into the CContactLayer component. Without one it is empty, and no error
        // is reported.
        return layer != nullptr ? std::string_view(layer->_layerName) : std::string_view();
    }
    void SetContactLayer(std::string_view name) override {
        // The kinds that are made without a layer come with their modules.
        if (!_registry->all_of<CContactLayer>(_entity)) {
            RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("SetContactLayer"));
            return;
        }
        // The namespace is needed here: inside the class the bare name would find this member
        // function, which hides the free function.
        tarvo::SetContactLayer(*_registry, _entity, name);
    }

    int GetNumDofs() override { return NumDofs(); }

    void GetDofValues(Span<const int> indices, Span<float> out, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        // An empty index list means all DOFs in order and is measured against the DOF count
        // further down. Otherwise out[i] receives the DOF indices[i], so the two lengths must
        // agree; repeated indices are allowed.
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
            // Finds the extremes in one pass, so two comparisons check the whole list. It is
            // reached only with a non-empty list, since the results are dereferenced and would be
            // the end iterator for an empty one.
            const auto [lowest, highest] = std::minmax_element(indices.begin(), indices.end());
            if (*lowest < 0 || *highest >= dofsSize) {
                TARVO_SET_ERROR(error, "DoF index out-of-range.");
                return;
            }
        } else if (isize(out) != dofsSize) {
            TARVO_SET_ERROR(error, "Invalid sizes");
            return;
        }
        // A pose can hold more values than there are DOFs: a free rigid frame stores seven, three
        // for translation and a quaternion, but has six DOFs. Only when the two counts agree can
        // solution values be returned without conversion.
        const bool posesAreDofs = dofsSize == poseSize;
        if (_registry->all_of<TagArticulatedActor>(_entity)) {
            ArticulatedDofValues(indices, out, dofsSize);
            return;
        }
        const auto* offset = _registry->try_get<CDofOffset>(_entity);
        // The actor's own pose offset is passed along as the base, so that its values land at the
        // start of the small buffers used here and not at their scene-wide position.
        const int32_t base = offset != nullptr ? offset->poseOffset : 0;
        const entt::entity self[] = {_entity};
        // Shortest path: nothing to select and nothing to convert, so the solver writes into the
        // caller's span directly and no buffer is allocated.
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
            // The stored rotation counts from the stage start, so it is applied on the left of the
            // start orientation; rotations do not commute and the order matters. A stored turn of
            // 30 degrees on a body that started at 90 degrees about the same axis gives 120
            // degrees.
            const Quaternion q = Quaternion{pose[3], pose[4], pose[5], pose[6]} * stageStart->value.rotation;
            pose[3] = q.x;
            pose[4] = q.y;
            pose[5] = q.z;
            pose[6] = q.w;
        }
        std::vector<float> dofBuffer;
        const float* dofs = pose.data();
        // Without indices the conversion writes straight into out and the work is done. With
        // indices it goes to a full-length buffer first, and dofs is pointed there, so that the
        // loop below can pick from it just as it picks from an unconverted pose.
        if (!posesAreDofs) {
            float* target = out.data();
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

    void ForEachNodeInAabb(const Aabb& box, bool surfaceOnly, const ActorNodeCallback& callback,
                           Error& error) override {
        ForEachNodeIn(box, surfaceOnly, callback, error);
    }
    void ForEachNodeInObb(const Obb& box, bool surfaceOnly, const ActorNodeCallback& callback, Error& error) override {
        ForEachNodeIn(box, surfaceOnly, callback, error);
    }
    void ForEachNodeInSphere(const Sphere& sphere, bool surfaceOnly, const ActorNodeCallback& callback,
                             Error& error) override {
        ForEachNodeIn(sphere, surfaceOnly, callback, error);
    }

    void FindPointContacts(Span<const NdArray<float, 3>> points, Span<float> distances, Error& error) override {
        FindColliderPointDistances(*_registry, _entity, points, distances, error);
    }
    Aabb GetAabbLocal(Error& error) override {
        const AnyShape* volume = CurrentBoundingVolume(error);
        return volume != nullptr ? BoundingAabb(*volume) : Aabb{};
    }

    Aabb GetAabbWorld(Error& error) override {
        const AnyShape* volume = CurrentBoundingVolume(error);
        // Here the stored shape itself is transformed and then bounded, not the box from
        // GetAabbLocal. Boxing a rotated box is looser: a sphere of radius 1 has a local box of
        // half width 1, which after a turn of 45 degrees would need about 1.41.
        return volume != nullptr ? BoundingAabbOfTransformed(*volume, GetRootTransform()) : Aabb{};
    }

    Span<const float> GetNodePositions(Error& error) override {
        return QueryResult(&CQueryNodePositions::nodePositions, kComponentNotFound, error);
    }
    void SetZeroDisplacementsAndVelocities(Error& error) override {
        // Both calls share the Error, so the caller sees a failure of either with a single test.
        SetZeroDisplacements(*_registry, _entity, error);
        SetZeroVelocities(*_registry, _entity, error);
    }
    Span<const float> GetElementsDeformationGradient(Error& error) override {
        return QueryResult(&CQueryElementsDeformationGradient::deformationGradients, kComponentNotFound, error);
    }
    void SetNodePositionsLocal(Span<const float> positions, Error& error) override {
        tarvo::SetNodePositionsLocal(*_registry, _entity, positions, error);
    }
    void SetNodeVelocitiesLocal(Span<const float> velocities, Error& error) override {
        tarvo::SetNodeVelocitiesLocal(*_registry, _entity, velocities, error);
    }
    Span<const float> GetVisualNodePositions(Error& error) override {
        return QueryResult(&CQueryVisualNodePositions::positions, kComponentNotFound, error);
    }
    Span<const float> GetVisualNodeNormals(Error& error) override {
        return QueryResult(&CQueryVisualNodeNormals::normals, kComponentNotFound, error);
    }

    // Entry i belongs to entry i of GetBoundaryConditionValues. Both spans look into the live
    // component, so they should be read before conditions are added or cleared; an actor without
    // conditions gives empty spans.
    Span<const int> GetBoundaryConditionDofs() override {
        const auto* bc = _registry->try_get<CDofPositionsBC>(_entity);
        return bc != nullptr ? Span<const int>(bc->dofIndices.data(), bc->dofIndices.size()) : Span<const int>{};
    }
    Span<const float> GetBoundaryConditionValues() override {
        const auto* bc = _registry->try_get<CDofPositionsBC>(_entity);
        return bc != nullptr ? Span<const float>(bc->dofValues.data(), bc->dofValues.size()) : Span<const float>{};
    }
    void AddBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values, Error& error) override {
        // The bool passed on separates the ordinary conditions, false, from those of the
        // Persistent variants, true. Apart from it the two calls of a pair are identical.
        boundary_conditions::AddDofs(*_registry, _entity, dofs, values, false, error);
    }
    void AddPersistentBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values,
                                                 Error& error) override {
        boundary_conditions::AddDofs(*_registry, _entity, dofs, values, true, error);
    }
    void AddBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions, Error& error) override {
        boundary_conditions::AddNodes(*_registry, _entity, nodes, positions, false, error);
    }
    void AddPersistentBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions,
                                                  Error& error) override {
        boundary_conditions::AddNodes(*_registry, _entity, nodes, positions, true, error);
    }
    void AddShapeBoundaryConditions(Error& error) override {
        boundary_conditions::AddShapeNodes(*_registry, _entity, false, error);
    }
    void AddPersistentShapeBoundaryConditions(Error& error) override {
        boundary_conditions::AddShapeNodes(*_registry, _entity, true, error);
    }
    void ClearBoundaryConditions() override { boundary_conditions::Clear(*_registry, _entity); }

    // Every check runs before anything is written, so a refused set keeps the stored one.
    void SetExternalForcesOnDofs(Span<const int> dofs, Span<const float> forces, Error& error) override {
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
        // An empty set removes the stored forces, as ClearExternalForces does. It has to be
        // handled before the range check, which dereferences the smallest and largest index.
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
        // One mark per DOF. Indices must be unique because GetExternalForces writes each stored
        // value by assignment, so a repeated DOF would show only its last force. The list 2, 5, 2
        // is refused at its third entry.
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
            // Only a non-zero value on the padding DoF is refused, so a caller may pass a full
            // vector with zero there. In an open rod with 12 DoFs that is index 11; a closed loop
            // has no such restriction.
            for (size_t i = 0; i < dofs.size(); ++i) {
                if (dofs[i] == numDofs - 1 && forces[i] != 0.0f) {
                    TARVO_SET_ERROR(error, "Attempting to apply external torque to non-physical padding DoF.");
                }
            }
            if (!error.IsOK()) {
                return;
            }
        }
        // Replaces the previous set as a whole. Forces on DoFs that are not named in this call are
        // gone afterwards, not kept.
        stored->dofs.assign(dofs.begin(), dofs.end());
        stored->forces.assign(forces.begin(), forces.end());
    }

    void ClearExternalForces() override {
        if (auto* stored = _registry->try_get<CExternalForces>(_entity)) {
            stored->dofs.clear();
            stored->forces.clear();
        }
    }

    void GetExternalForces(Span<float> outForces, Error& error) override {
        if (isize(outForces) != GetNumDofs()) {
            TARVO_SET_ERROR(error, "outForces size must equal number of DOFs.");
        }
        if (!error.IsOK()) {
            return;
        }
        // Spreads the stored pairs over a full vector. With six DOFs, stored indices 4 and 1 and
        // forces 2 and 3 the result is 0, 3, 0, 0, 2, 0. An actor without the component gives
        // zeros and no error.
        std::fill(outForces.begin(), outForces.end(), 0.0f);
        if (const auto* stored = _registry->try_get<CExternalForces>(_entity)) {
            for (size_t i = 0; i < stored->dofs.size(); ++i) {
                outForces[static_cast<size_t>(stored->dofs[i])] = stored->forces[i];
            }
        }
    }

    Span<const QueryContactPoint> GetContactPoints(Error& error) override {
        const auto* output = FilledOutput<CQueryContactPoints>(error);
        return output != nullptr ? Span<const QueryContactPoint>(output->contacts.data(), output->contacts.size())
                                 : Span<const QueryContactPoint>{};
    }

    Span<const NodeContactForce> GetNodeContactForces(Error& error) override {
        const auto* output = FilledOutput<CQueryNodeContactForces>(error);
        return output != nullptr ? Span<const NodeContactForce>(output->forces.data(), output->forces.size())
                                 : Span<const NodeContactForce>{};
    }

    NdArray<float, 3> GetContactForceWorld(Error& error) override {
        return SumOfActorContacts(&ActorContactForce::force, error);
    }

    NdArray<float, 3> GetContactTorqueWorld(Error& error) override {
        // The leading test keeps a failure that the caller brought in from being joined by this
        // message. No return is needed after it, since SumOfActorContacts gives zeros as soon as
        // the Error holds a failure.
        if (error.IsOK() && !_registry->all_of<TagRigidActor>(_entity)) {
            TARVO_SET_ERROR(error, "GetContactTorqueWorld only supported for rigid actors.");
        }
        return SumOfActorContacts(&ActorContactForce::torque, error);
    }

    // The force of all contacts with that actor: the query sums them per other actor.
    NdArray<float, 3> GetContactForceFromActorWorld(const Actor* other, Error& error) override {
        const auto* output = FilledOutput<CQueryActorContactForces>(error);
        if (other == nullptr) {
            TARVO_SET_ERROR(error, "Invalid actor");
        }
        // This test also covers output: FilledOutput returns null only together with a failure in
        // error, so past this point the pointer may be dereferenced.
        if (!error.IsOK()) {
            return {};
        }
        // Reading the handle changes nothing; the interface declares it without const.
        const entt::entity otherEntity = GetEntity(*_registry, const_cast<Actor*>(other)->GetHandle(), error);
        if (!error.IsOK()) {
            return {};
        }
        // Searches the per-actor sums for the other entity. When no record matches, the two actors
        // had no contact in that step and the zero force below is a valid answer, with error still
        // OK.
        for (const ActorContactForce& record : output->forces) {
            if (record.other == entt::to_integral(otherEntity)) {
                return record.force;
            }
        }
        return {};
    }

    SdfDistancesResult GetSdfDistances(Error& error) override {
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
        // The query stores coordinates as one flat float array, and the results view it as triples
        // without copying. That relies on the array type having no padding, which is checked here
        // at compile time; 12 floats become 4 positions.
        static_assert(sizeof(NdArray<float, 3>) == 3 * sizeof(float));
        SdfDistancesResult result;
        result.sampleIndices = Span<const int>(output->sampleIndices.data(), output->sampleIndices.size());
        result.worldPositions = Span<const NdArray<float, 3>>(
            reinterpret_cast<const NdArray<float, 3>*>(output->worldPositions.data()), output->worldPositions.size() / 3);
        result.distances = Span<const float>(output->distances.data(), output->distances.size());
        result.distanceGrads = Span<const NdArray<float, 3>>(
            reinterpret_cast<const NdArray<float, 3>*>(output->distanceGrads.data()), output->distanceGrads.size() / 3);
        result.maxSdfFarDistanceEvaluation = output->maxSdfFarDistanceEvaluation;
        return result;
    }

    QueryHandle RegisterQuery(QueryType type, Error& error) override {
        // The bool says whether to compute right away. With false the results arrive with the next
        // step, while RegisterQueryAndCompute passes true and has them computed during the
        // registration.
        return tarvo::RegisterQuery(*_registry, _entity, type, false, error);
    }
    QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) override {
        return tarvo::RegisterQuery(*_registry, _entity, type, true, error);
    }
    void CancelQuery(QueryHandle query) override { tarvo::CancelQuery(*_registry, _entity, query); }
    bool SupportsQuery(QueryType type) override {
        // A local Error serves as the probe: the support check writes its reason there, and only
        // the verdict is passed on, so asking leaves no failure behind for the caller.
        Error unsupported;
        SetErrorIfQueryNotSupported(*_registry, _entity, type, unsupported);
        return unsupported.IsOK();
    }

    // The pointer is stored as it is and not owned. A second call replaces the first value, and
    // passing null makes GetUserData return the same as for an actor that has none set.
    void SetUserData(void* userData) override { _registry->emplace_or_replace<CUserData>(_entity, CUserData{userData}); }
    void* GetUserData() override {
        const auto* data = _registry->try_get<CUserData>(_entity);
        return data != nullptr ? data->value : nullptr;
    }

    // The views below are of the actor's live components: valid until the actor is destroyed, and
    // the parameter views until the matching setter replaces the values.
    Span<const ActorHandle> GetNestedLinkActors(Error& error) override {
        // The two tests are joined so that RequireArticulated is skipped when error already holds
        // a failure; the earlier message then stays in place. The other articulated operations
        // begin in the same way.
        if (!error.IsOK() || !RequireArticulated(error)) {
            return {};
        }
        const std::vector<ActorHandle>& bones = _registry->get<CBoneHandles>(_entity).value;
        return Span<const ActorHandle>(bones.data(), bones.size());
    }
    // The soft skinned parts the actor carries, in creation order; none on a plain articulated actor.
    Span<const ActorHandle> GetNestedSoftActors(Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return {};
        }
        const auto* composition = _registry->try_get<CBlendedComposition>(_entity);
        if (composition == nullptr) {
            return {};
        }
        return Span<const ActorHandle>(composition->memberHandles.data(), composition->memberHandles.size());
    }
    ArticulatedShapeInfo GetArticulatedShapeInfo(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* shape = _registry->try_get<CArticulatedBodyShape>(_entity);
        if (shape == nullptr || shape->shape == nullptr) {
            return Refuse<ArticulatedShapeInfo>(error, "CArticulatedBodyShape component not found");
        }
        return shape->shape->GetArticulatedShapeInfo();
    }
    Span<Constraint* const> GetJointLimitConstraints(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* limits = _registry->try_get<CArticulatedJointLimits>(_entity);
        if (limits == nullptr) {
            return Refuse<Span<Constraint* const>>(error, "CArticulatedJointLimits component not found");
        }
        return Span<Constraint* const>(limits->constraints.data(), limits->constraints.size());
    }
    Span<const ArticulatedJointFrictionParams> GetArticulatedJointFrictionParams(Error& error) override {
        const auto* friction = JointParameters<CArticulatedJointFrictionParams>(
            "GetArticulatedJointFrictionParams is only supported for articulated actors.", error);
        return friction != nullptr ? Span<const ArticulatedJointFrictionParams>(friction->data(), friction->size())
                                   : Span<const ArticulatedJointFrictionParams>{};
    }
    void SetArticulatedJointFrictionParams(Span<const ArticulatedJointFrictionParams> params, Error& error) override {
        SetJointParameters<CArticulatedJointFrictionParams>(
            params, "SetArticulatedJointFrictionParams is only supported for articulated actors.",
            "SetArticulatedJointFrictionParams size must equal the number of joints.",
            [](const ArticulatedJointFrictionParams& p, Error& e) { ValidateFriction(p, e); }, error);
    }
    Span<const float> GetArticulatedJointInertiaParams(Error& error) override {
        const auto* inertia = JointParameters<CArticulatedInertiaParams>(
            "GetArticulatedJointInertiaParams is only supported for articulated actors.", error);
        return inertia != nullptr ? Span<const float>(inertia->data(), inertia->size()) : Span<const float>{};
    }
    void SetArticulatedJointInertiaParams(Span<const float> inertias, Error& error) override {
        SetJointParameters<CArticulatedInertiaParams>(
            inertias, "SetArticulatedJointInertiaParams is only supported for articulated actors.",
            "SetArticulatedJointInertiaParams size must equal the number of joints.",
            [](float inertia, Error& e) { ValidateInertia(inertia, e); }, error);
    }
    // Unbounded pairs first; a limit constraint that fails midway leaves the pairs written so far,
    // and the caller tests the Error.
    void GetJointLimits(Span<JointLimit> outLimits, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        // The output is indexed by DOF, not by joint, so a joint with several DOFs takes several
        // entries.
        if (isize(outLimits) != GetNumDofs()) {
            TARVO_SET_ERROR(error, "Invalid size.");
            return;
        }
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        // DOFs that no limit constraint names keep this pair, so an unlimited DOF reads as minus
        // infinity to plus infinity and needs no special flag.
        std::fill(outLimits.begin(), outLimits.end(), JointLimit{-kInfinity, kInfinity});
        for (const Constraint* limit : _registry->get<CArticulatedJointLimits>(_entity).constraints) {
            const Span<const int32_t> dofs = limit->GetActorDofs(0);
            const Span<const float> lower = limit->GetMinValues(error);
            const Span<const float> upper = limit->GetMaxValues(error);
            if (!error.IsOK()) {
                return;
            }
            // The shortest of the three spans bounds the loop, and DOFs outside the output are
            // skipped. If two constraints name the same DOF, the later one in the list wins.
            for (size_t i = 0; i < dofs.size() && i < lower.size() && i < upper.size(); ++i) {
                if (dofs[i] >= 0 && dofs[i] < isize(outLimits)) {
                    outLimits[size_t(dofs[i])] = JointLimit{lower[i], upper[i]};
                }
            }
        }
    }

    void GetArticulatedPose(Span<float> outPose, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        // An empty index list asks for the complete pose in DOF form; the size of outPose is
        // checked there.
        GetDofValues({}, outPose, error);
    }
    void GetLinkTransforms(Span<TransformRT> outTransforms, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        articulated::compound::GetLinkTransforms(*_registry, _entity, outTransforms, error);
    }
    void GetArticulatedJointVelocities(Span<float> outVelocities, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        articulated::compound::GetArticulatedJointVelocities(*_registry, _entity, outVelocities, error);
    }
    // Every transform is checked before any link moves. The links are placed at the given link
    // frames, and the pose becomes the one that comes closest to them; the links then take the
    // places that pose gives them.
    void SetArticulatedPoseFromLinks(Span<const TransformRT> linkTransforms, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        auto& reg = *_registry;
        const std::vector<entt::entity>& links = reg.get<CGroupMembers>(_entity).actors;
        if (linkTransforms.size() != links.size()) {
            TARVO_SET_ERROR(error, "Incorrect number of link transforms");
        }
        if (!std::all_of(linkTransforms.begin(), linkTransforms.end(), IsFiniteTransform)) {
            TARVO_SET_ERROR(error, "Link transforms must be finite.");
        }
        // A zero rotation would collapse the link's frame instead of placing it.
        if (std::any_of(linkTransforms.begin(), linkTransforms.end(), HasZeroRotation)) {
            TARVO_SET_ERROR(error, kZeroRotation);
        }
        if (!error.IsOK()) {
            return;
        }
        // First half of the update: link j is put at transform j, its root transform and rigid
        // state together. The links may then disagree with the joints, which the call after the
        // loop settles by finding the joint pose.
        for (size_t j = 0; j < links.size(); ++j) {
            rigid::SetRootTransform(NormalizedRotation(linkTransforms[j]), reg.get<CRigidBodyInertia>(links[j]),
                                    reg.get<CRootTransform>(links[j]), reg.get<CRigidState<TimeStep::Current>>(links[j]));
        }
        articulated::compound::SetArticulatedPoseFromLinks(reg, _entity);
        // With a pose controller the target is reset along with the pose. Otherwise the controller
        // would pull the body from its new place back towards the old target.
        if (reg.all_of<CControllerConstraints>(_entity)) {
            articulated::compound::ResetTargetLinkTransforms(reg, _entity, linkTransforms, error);
            if (error.IsOK()) {
                articulated::compound::ApplyResetOwnerRule(reg, _entity, TargetOwner::PoseFromLinks);
            }
        }
    }
    void SetArticulatedPoseFromJoints(Span<const float> pose, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        // Declared before reduced and used until the end of the function, because reduced points
        // into this arena whenever the pose form differs from the DOF form.
        InlineFiloAllocator<4096> arena;
        const Span<const float> reduced = ToPoseForm(pose, arena, error);
        articulated::compound::SetArticulatedBodyPose(*_registry, _entity, reduced, error);
        // The controller's target follows the new pose, as in SetArticulatedPoseFromLinks. The
        // owner record changes only once both the pose and the target have been accepted.
        if (error.IsOK() && _registry->all_of<CControllerConstraints>(_entity)) {
            articulated::compound::ResetTargetPose(*_registry, _entity, reduced, error);
            if (error.IsOK()) {
                articulated::compound::ApplyResetOwnerRule(*_registry, _entity, TargetOwner::PoseFromJoints);
            }
        }
    }
    void SetArticulatedJointVelocities(Span<const float> velocities, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        articulated::compound::SetArticulatedJointVelocities(*_registry, _entity, velocities, error);
        // The controller's target velocities are set to the same values, so that it does not act
        // against the velocities just given.
        if (error.IsOK() && _registry->all_of<CControllerConstraints>(_entity)) {
            articulated::compound::SetTargetJointVelocities(*_registry, _entity, velocities, error);
            if (error.IsOK()) {
                articulated::compound::ApplyVelocityOwnerRule(*_registry, _entity, TargetOwner::JointVelocities);
            }
        }
    }
    // Only outPose is written, and only after every check; it may be one of the inputs.
    void AddDeltaToArticulatedPose(Span<const float> pose, Span<const float> deltaDofs, Span<float> outPose,
                                   Error& error) override {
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
        // The forms coincide, so the pose holds no quaternions and the delta can be added value by
        // value: 0.1, 0.2 plus 0, 0.3 gives 0.1, 0.5. Each entry is read before it is written,
        // which keeps the sum right when outPose is one of the inputs.
        if (n == PoseSize()) {
            for (size_t i = 0; i < outPose.size(); ++i) {
                outPose[i] = pose[i] + deltaDofs[i];
            }
            return;
        }
        // Rotation vectors of three-dimensional rotations cannot simply be added. The pose is
        // converted to its quaternion form, the delta is applied there as a rotation, and the
        // result is converted back into DOF form.
        const JointLayout layout = Layout();
        InlineFiloAllocator<4096> arena;
        const Span<const float> from = ToPoseForm(pose, arena, error);
        // The result goes to separate scratch, and outPose is written only by the last conversion,
        // after both inputs have been read. The vector is declared after the arena and is
        // therefore destroyed before the memory it uses.
        std::vector<float, StlAllocator<float>> moved(from.size(), 0.0f, StlAllocator<float>(&arena));
        articulated::AddLieDeltaToReducedPose(layout.types, layout.dofs, layout.poses, ConstView(from),
                                              ConstView(deltaDofs), View(moved));
        articulated::ConvertPoseToDofs(layout.types, layout.dofs, layout.poses, ConstView(moved), View(outPose));
    }
    void ComputeArticulatedPoseDelta(Span<const float> poseA, Span<const float> poseB, Span<float> outDelta,
                                     Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        if (isize(outDelta) != GetNumDofs()) {
            TARVO_SET_ERROR(error, "Invalid size of delta");
        }
        // Holds both converted poses at once, so it has twice the inline size that the single-pose
        // functions use. If the first conversion fails, the second returns empty, and the one test
        // below covers both.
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
    void ComputeArticulatedPoseDistance(Span<const float> poseA, Span<const float> poseB, Span<float> outLinear,
                                        Span<float> outAngular, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        // Takes all joints of the shape, those that close a cycle included, whereas the poses are
        // converted with the tree joints alone. The two outputs need one entry per joint of this
        // longer list.
        const JointLayout joints = Layout(false);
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

    bool HasPoseController(Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return false;
        }
        return _registry->all_of<CControllerConstraints>(_entity);
    }
    void AddPoseController(const PoseControllerParams& params, Error& error) override {
        if (!error.IsOK() || !RequireArticulated(error)) {
            return;
        }
        // The scene is handed on because the controller works through constraints that live in it;
        // RemovePoseController destroys them there again.
        articulated::compound::AddPoseController(*_registry, _entity, _scene, params, error);
    }
    void RemovePoseController(Error& error) override {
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
        // Done after the constraints are destroyed, as their handles were read from one of these
        // components. Removing a component that the entity does not have is harmless in entt, and
        // without CControllerConstraints the actor no longer counts as having a controller.
        _registry->remove<CPoseSliceController<LinkPosConstraint>, CPoseSliceController<LinkRotConstraint>,
                          CPoseSliceController<JointConstraint>, CControllerConstraints,
                          CControllerTarget<TimeStep::Current>, CControllerTarget<TimeStep::Previous>,
                          CControllerTargetVelocity>(_entity);
        articulated::compound::RemoveDifferentiablePoseController(*_registry, _entity);
    }
    void SetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) override {
        // The target setters share two helpers, one for link frames and one for joint poses. They
        // differ in the function that writes the target and in the rule and owner value recorded
        // after it.
        SetTargetFromLinks(linkTransforms, articulated::compound::SetTargetLinkTransforms,
                           articulated::compound::ApplyTargetOwnerRule, TargetOwner::TargetLinkTransforms, error);
    }
    void SetArticulatedTargetPose(Span<const float> pose, Error& error) override {
        SetTargetFromPose(pose, articulated::compound::SetTargetPose, articulated::compound::ApplyTargetOwnerRule,
                          TargetOwner::TargetPose, error);
    }
    void ResetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) override {
        SetTargetFromLinks(linkTransforms, articulated::compound::ResetTargetLinkTransforms,
                           articulated::compound::ApplyResetOwnerRule, TargetOwner::ResetTargetLinkTransforms, error);
    }
    void ResetTargetPose(Span<const float> pose, Error& error) override {
        SetTargetFromPose(pose, articulated::compound::ResetTargetPose, articulated::compound::ApplyResetOwnerRule,
                          TargetOwner::ResetTargetPose, error);
    }
    void SetArticulatedTargetVelocity(Span<const float> velocities, Error& error) override {
        if (!RequireController(error)) {
            return;
        }
        // The finite check is made here, before the hand-over, so a velocity target with NaN or
        // infinity does not reach the controller's stored target.
        if (!AllFinite(velocities)) {
            TARVO_SET_ERROR(error, "Target velocity values must be finite.");
            return;
        }
        articulated::compound::SetTargetJointVelocities(*_registry, _entity, velocities, error);
        if (error.IsOK()) {
            articulated::compound::ApplyVelocityOwnerRule(*_registry, _entity, TargetOwner::TargetVelocity);
        }
    }
    Span<const PoseConstraintRecord> GetPoseControllerConstraints(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        // Looks for the controller component directly instead of calling RequireController. The
        // span views the live records, so it must not be used after RemovePoseController.
        const auto* controller = _registry->try_get<CControllerConstraints>(_entity);
        if (controller == nullptr) {
            TARVO_SET_ERROR(error, "CControllerConstraints const component not found");
            return {};
        }
        return {controller->records.data(), controller->records.size()};
    }
    void GetPoseControllerParams(PoseControllerParams& outParams, Error& error) override {
        if (RequireController(error)) {
            articulated::compound::GetPoseControllerParams(*_registry, _entity, outParams, error);
        }
    }
    void SetPoseControllerParams(const PoseControllerParams& params, Error& error) override {
        if (RequireController(error)) {
            articulated::compound::SetPoseControllerParams(*_registry, _entity, params, error);
        }
    }
    void GetArticulatedTargetPose(Span<float> outPose, Error& error) override {
        if (!RequireController(error)) {
            return;
        }
        if (isize(outPose) != NumDofs()) {
            TARVO_SET_ERROR(error, "Invalid pose size");
            return;
        }
        const auto& target = _registry->get<CControllerTarget<TimeStep::Current>>(_entity)._jointPose;
        // The target is stored in pose form. When it has as many values as there are DOFs the two
        // forms are the same and a copy is enough; otherwise its rotations are converted to
        // rotation vectors.
        if (target.Rows() == isize(outPose)) {
            std::copy(target.Data(), target.Data() + target.Rows(), outPose.begin());
            return;
        }
        const JointLayout layout = Layout();
        articulated::ConvertPoseToDofs(layout.types, layout.dofs, layout.poses,
                                       articulated::ConstPoseVector(target.Data(), target.Rows()), View(outPose));
    }
    void GetTargetLinkTransforms(Span<TransformRT> outTransforms, Error& error) override {
        if (RequireController(error)) {
            articulated::compound::GetTargetLinkTransforms(*_registry, _entity, outTransforms, error);
        }
    }
    Span<const float> GetPoseControllerForce(Error& error) override {
        if (!RequireController(error)) {
            return {};
        }
        return articulated::compound::GetPoseControllerForce(*_registry, _entity, _scene, error);
    }

    bool IsNestedLinkActor() override { return _registry->all_of<TagArticulatedLinkActor>(_entity); }
    bool IsNestedSoftActor() override { return _registry->all_of<TagSoftSkinnedActor>(_entity); }
    // A link's owner, or the skeleton a soft skinned part rides on.
    ActorHandle GetArticulatedActor(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        // The skinned composition is looked for first and already holds a finished handle. A link
        // stores just the owner's entity, so its handle is put together below from scene and
        // entity, as in GetHandle.
        if (const auto* composition = _registry->try_get<CSkinnedComposition>(_entity)) {
            return composition->articulatedHandle;
        }
        const auto* owner = _registry->try_get<CArticulatedEntity>(_entity);
        if (owner == nullptr) {
            return Refuse<ActorHandle>(error, "Actor is not an articulated link or soft skinned actor");
        }
        const uint64_t sceneHandle = _scene->GetHandle().value;
        if (sceneHandle == 0 || owner->entity == entt::null) {
            return {};
        }
        return ActorHandle::FromParts(sceneHandle, entt::to_integral(owner->entity));
    }
    // The link's rows of its actor's Jacobian (six per link DOF, one column per reduced DOF of the
    // actor, row by row): the link's velocities with respect to the joint velocities. A view of the
    // live Jacobian, refreshed by every pose change.
    Span<const float> GetLinkJacobian(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* owner = _registry->try_get<CArticulatedEntity>(_entity);
        if (owner == nullptr) {
            return Refuse<Span<const float>>(error, "CArticulatedEntity component not found");
        }
        const auto& jacobian = _registry->get<CArticulatedJacobian>(owner->entity).value;
        // The row numbers are held in 64 bits, so that the product of rows and columns below does
        // not overflow 32-bit arithmetic in a large body.
        const int64_t first = _registry->get<CDofOffset>(_entity).dofsOffset;
        const int64_t rows = GetNumDofs();
        // Rows outside the Jacobian, or a Jacobian without columns, give an empty span and no
        // error, so the caller has to test the length before reading.
        if (first < 0 || first + rows > jacobian.Rows() || jacobian.Cols() == 0) {
            return {};
        }
        // Rows lie one after another, so the link's block is contiguous. With first = 12, six rows
        // and 8 columns the span starts at value 96 and holds 48 values.
        return Span<const float>(jacobian.Data() + first * jacobian.Cols(), size_t(rows * jacobian.Cols()));
    }

private:
    // The checks every placement makes: links move only with their articulated actor, and the
    // transform must be finite with a rotation that has a direction.
    void CheckPlaceable(const TransformRT& transform, const char* finiteMessage, Error& error) {
        // The three tests run without returning in between, and callers look at the Error
        // afterwards. The finite message is a parameter so that the text names the transform the
        // caller actually passed.
        if (_registry->all_of<TagArticulatedLinkActor>(_entity)) {
            TARVO_SET_ERROR(error, "You cannot set the transform of a link actor directly. Please use the "
                                   "articulated actor's transform and pose instead.");
        }
        if (!IsFiniteTransform(transform)) {
            TARVO_SET_ERROR(error, finiteMessage);
        }
        if (HasZeroRotation(transform)) {
            TARVO_SET_ERROR(error, kZeroRotation);
        }
    }

    // The articulated operations' common check: "Not an articulated actor." otherwise.
    bool RequireArticulated(Error& error) const {
        if (!_registry->all_of<TagArticulatedActor>(_entity)) {
            TARVO_SET_ERROR(error, "Not an articulated actor.");
            return false;
        }
        return true;
    }

    // The pose-controller operations' common check: an articulated actor ("Not an articulated
    // actor.") that carries a controller ("No pose controller."). False too when error already
    // holds a failure.
    bool RequireController(Error& error) const {
        // The order keeps messages apart: an earlier failure is left alone, then the kind of actor
        // is tested, then the controller. A non-articulated actor is thus told so, and not that
        // its controller is absent.
        if (!error.IsOK() || !RequireArticulated(error)) {
            return false;
        }
        if (!_registry->all_of<CControllerConstraints>(_entity)) {
            TARVO_SET_ERROR(error, "No pose controller.");
            return false;
        }
        return true;
    }
    using TargetOwnerRule = void (*)(entt::basic_registry<entt::entity>&, entt::entity, TargetOwner);
    // A target given as link frames: checked (controller, finite values), handed to `set` (which
    // checks the count), and on success recorded in the owner record by `rule`.
    void SetTargetFromLinks(Span<const TransformRT> linkTransforms,
                            void (*set)(entt::basic_registry<entt::entity>&, entt::entity, Span<const TransformRT>,
                                        Error&),
                            TargetOwnerRule rule, TargetOwner owner, Error& error) {
        if (!RequireController(error)) {
            return;
        }
        // True for an empty span as well, so a call with no transforms passes here and is judged
        // by the count check in set.
        if (!std::all_of(linkTransforms.begin(), linkTransforms.end(), IsFiniteTransform)) {
            TARVO_SET_ERROR(error, "Target link transforms must be finite.");
            return;
        }
        set(*_registry, _entity, linkTransforms, error);
        // The owner record changes only after the target was accepted. A refused update leaves
        // both the old target and the record of who set it.
        if (error.IsOK()) {
            rule(*_registry, _entity, owner);
        }
    }
    // A target pose in DOF form: checked (controller, finite values, one per DOF), handed to `set`
    // in pose form, and on success recorded by `rule`.
    void SetTargetFromPose(Span<const float> pose,
                           void (*set)(entt::basic_registry<entt::entity>&, entt::entity, Span<const float>, Error&),
                           TargetOwnerRule rule, TargetOwner owner, Error& error) {
        if (!RequireController(error)) {
            return;
        }
        if (!AllFinite(pose)) {
            TARVO_SET_ERROR(error, "Target pose values must be finite.");
            return;
        }
        // Lives to the end of the function, so the converted pose is still valid while set reads
        // it.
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
    const decltype(C::value)* JointParameters(const char* notArticulated, Error& error) const {
        const auto* stored = _registry->try_get<C>(_entity);
        if (!_registry->all_of<TagArticulatedActor>(_entity) || stored == nullptr) {
            TARVO_SET_ERROR(error, notArticulated);
        }
        // Taking the address is possible only when error is OK, and that implies stored is not
        // null, because a null pointer has set a failure above.
        return error.IsOK() ? &stored->value : nullptr;
    }

    // All or nothing: one value per joint, every value validated before any is stored.
    template <typename C, typename T, typename Validate>
    void SetJointParameters(Span<const T> values, const char* notArticulated, const char* wrongSize,
                            Validate validate, Error& error) {
        auto* stored = _registry->try_get<C>(_entity);
        if (!_registry->all_of<TagArticulatedActor>(_entity) || stored == nullptr) {
            TARVO_SET_ERROR(error, notArticulated);
        }
        if (!error.IsOK()) {
            return;
        }
        if (values.size() != stored->value.size()) {
            TARVO_SET_ERROR(error, wrongSize);
        }
        // An empty list that passed the size check belongs to an actor without joints, so there is
        // nothing to validate or store.
        if (!error.IsOK() || values.empty()) {
            return;
        }
        // The loop goes through all values before the copy below begins, so one bad entry at the
        // end keeps the good entries before it from being stored.
        for (const T& value : values) {
            validate(value, error);
        }
        if (error.IsOK()) {
            std::copy(values.begin(), values.end(), stored->value.begin());
        }
    }

    // An articulated actor's joints as the pose conversions take them: the tree joints, or with
    // withDofs false every joint of the shape (cycle joints too) for the per-joint distances.
    struct JointLayout {
        // Three parallel views: entry j of each describes joint j, with its type and the places of
        // its values in the DOF vector and in the pose vector. They borrow from the shape and the
        // actor's components.
        Span<const ArticulatedJointType> types;
        Span<const ArticulatedDofInfo> dofs;
        Span<const ArticulatedPoseInfo> poses;
    };
    JointLayout Layout(bool treeJointsOnly = true) const {
        const ArticulatedBodyShape::Tables& tables = _registry->get<CArticulatedBodyShape>(_entity).shape->GetTables();
        const DynamicArray<ArticulatedPoseInfo>& poses = _registry->get<CArticulatedJointPoseInfo>(_entity).value;
        // The tables are cut to their common length so that index j is valid in all three. For
        // tree joints the number of links is a further bound: a shape with 7 joints and 6 links
        // gives 6 entries, and all 7 with treeJointsOnly false, the extra one closing a cycle.
        size_t n = std::min({tables.jointTypes.size(), tables.jointDofInfos.size(), poses.size()});
        if (treeJointsOnly) {
            n = std::min(n, size_t(std::max(_registry->get<CArticulatedProps>(_entity).numLinks, 0)));
        }
        return {Span<const ArticulatedJointType>(tables.jointTypes.data(), n),
                Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), n),
                Span<const ArticulatedPoseInfo>(poses.data(), n)};
    }

    // Zero for an actor without CActorDofInfo, which makes the size checks built on it accept only
    // empty spans.
    int NumDofs() const {
        const auto* info = _registry->try_get<CActorDofInfo>(_entity);
        return info != nullptr ? info->dofsSize : 0;
    }
    int PoseSize() const {
        const auto* info = _registry->try_get<CActorDofInfo>(_entity);
        return info != nullptr ? info->poseSize : 0;
    }

    // A pose in DOF form as the reduced pose ("Invalid pose size" unless it has one value per DOF):
    // the pose itself when the two forms coincide, else its conversion in scratch from the arena.
    // Empty on failure or when error already holds one.
    Span<const float> ToPoseForm(Span<const float> dofs, FiloAllocator& arena, Error& error) const {
        if (!error.IsOK()) {
            return {};
        }
        const int n = NumDofs();
        if (isize(dofs) != n) {
            TARVO_SET_ERROR(error, "Invalid pose size");
            return {};
        }
        const int poseSize = PoseSize();
        // Equal sizes mean that the two forms are the same, and the caller's own span is returned
        // without a copy. The result then lives as long as the input, not as long as the arena.
        if (poseSize == n) {
            return dofs;
        }
        // The arena hands out raw memory that stays valid until the arena goes, so the caller must
        // keep it alive while it uses the result. The fill after it gives every entry a defined
        // value even where the conversion writes none.
        float* pose = static_cast<float*>(arena.Allocate(sizeof(float) * size_t(poseSize), alignof(float)));
        std::fill(pose, pose + poseSize, 0.0f);
        const JointLayout layout = Layout();
        articulated::ConvertDofsToPose(layout.types, layout.dofs, layout.poses, ConstView(dofs),
                                       articulated::PoseVector(pose, poseSize));
        return Span<const float>(pose, size_t(poseSize));
    }

    static articulated::ConstPoseVector ConstView(Span<const float> values) {
        return articulated::ConstPoseVector(values.data(), int32_t(values.size()));
    }
    // Serves spans and vectors alike. The non-const reference refuses a temporary container, whose
    // storage would be gone before the view is used.
    template <typename Container> static articulated::PoseVector View(Container& values) {
        return articulated::PoseVector(values.data(), int32_t(values.size()));
    }

    // Moves the actor's root to a checked transform and ends its step history, so that the next
    // step neither reuses the old multistep data nor keeps the old step bounds.
    void PlaceRoot(const TransformRT& transform, Error& error) {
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
        // A dynamic rigid body has its pose in two places, as root transform and as the rigid
        // state tied to the centre of mass. One call updates both; writing only the root would
        // leave the solver at the old place. Other actors have just the root transform.
        if (inertia != nullptr && state != nullptr) {
            rigid::SetRootTransform(transform, *inertia, *root, *state);
        } else {
            root->worldFromLocal = transform;
        }
        InvalidateActorStepHistory(reg, _entity);
    }

    // The reduced pose in DOF form, all of it or the DOFs of the checked indices: the pose is what
    // an articulated actor's solution holds.
    void ArticulatedDofValues(Span<const int> indices, Span<float> out, int32_t dofsSize) const {
        const auto& pose = _registry->get<CArticulatedReducedPose<TimeStep::Current>>(_entity).value;
        const Span<const float> reduced(pose.Data(), size_t(std::max(pose.Rows(), 0)));
        InlineFiloAllocator<4096> arena;
        // Full-length scratch is needed only when single DOFs are picked; without indices it stays
        // empty and dofs refers to the caller's span itself.
        std::vector<float, StlAllocator<float>> all(indices.empty() ? 0 : size_t(dofsSize), 0.0f,
                                                    StlAllocator<float>(&arena));
        const Span<float> dofs = indices.empty() ? out : Span<float>(all.data(), all.size());
        if (isize(reduced) == dofsSize) {
            std::copy(reduced.begin(), reduced.end(), dofs.begin());
        } else {
            const JointLayout layout = Layout();
            articulated::ConvertPoseToDofs(layout.types, layout.dofs, layout.poses, ConstView(reduced), View(dofs));
        }
        // Does nothing for an empty index list, where the values were already written in place.
        for (size_t i = 0; i < indices.size(); ++i) {
            out[i] = dofs[size_t(indices[i])];
        }
    }

    // A rigid frame (three translations and a quaternion) becomes three translations and a
    // rotation vector; a rod's DOFs are its leading pose values; any other kind's pose values after
    // its leading rigid frame fill the last DOF positions in order.
    void PoseToDofs(const float* pose, int32_t poseSize, float* dofs, int32_t dofsSize) const {
        if (_registry->all_of<TagRodActor>(_entity)) {
            std::copy(pose, pose + dofsSize, dofs);
            return;
        }
        // Leaves the output untouched when there is no complete rigid frame to convert; the reads
        // and writes below need seven pose values and room for six DOFs.
        if (poseSize < 7 || dofsSize < 6) {
            return;
        }
        const NdArray<float, 3> rotation = rigid::RotationVector({pose[3], pose[4], pose[5], pose[6]});
        const float frame[6] = {pose[0], pose[1], pose[2], rotation[0], rotation[1], rotation[2]};
        std::copy(frame, frame + 6, dofs);
        // Counts what follows the rigid frame and aligns it at the end of both arrays. With 10
        // pose values and 9 DOFs it is min(3, 3) = 3, so pose[7..9] goes to dofs[6..8]. With 7 and
        // 6 it is 0 and nothing more is copied.
        const int32_t rest = std::min(poseSize - 7, dofsSize - 6);
        std::copy(pose + poseSize - rest, pose + poseSize, dofs + dofsSize - rest);
    }

    const AnyShape* CurrentBoundingVolume(Error& error) const {
        if (!error.IsOK()) {
            return nullptr;
        }
        const auto* volume = _registry->try_get<CBoundingVolume<TimeStep::Current>>(_entity);
        if (volume == nullptr) {
            TARVO_SET_ERROR(error, "CBoundingVolume<TimeStep::Current> component not found");
            return nullptr;
        }
        // Points into the live component, so it should be used right away and not kept across a
        // step.
        return &volume->localShape;
    }

    NdArray<float, 3> PreviousVelocity(Simd<float, 4> CPrevRigidVelocity::*field, Error& error) const {
        if (!error.IsOK()) {
            return {};
        }
        const auto* previous = _registry->try_get<CPrevRigidVelocity>(_entity);
        if (previous == nullptr) {
            return Refuse<NdArray<float, 3>>(error, "CPrevRigidVelocity const component not found");
        }
        // The member pointer selects the linear or the angular velocity, so both getters share the
        // lookup and its error. The fourth lane of the vector is dropped.
        const Simd<float, 4>& v = previous->*field;
        return {v[0], v[1], v[2]};
    }

    // The output of a query that a step has filled; null (with the query's message in error) while
    // there is none, or when error already holds a failure.
    template <typename Output> const Output* FilledOutput(Error& error) const {
        if (!error.IsOK()) {
            return nullptr;
        }
        const auto* output = _registry->try_get<Output>(_entity);
        // An unregistered query and a registered one that has not been computed get the same
        // message. A diverged step is tested after this and reported apart, because its empty
        // output would otherwise look like an actor without contacts.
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

    NdArray<float, 3> SumOfActorContacts(NdArray<float, 3> ActorContactForce::*field, Error& error) const {
        const auto* output = FilledOutput<CQueryActorContactForces>(error);
        NdArray<float, 3> sum{};
        if (output != nullptr) {
            // Adds the records of all other actors as vectors, so opposite pushes cancel: (0, 0,
            // 5) and (0, 0, -2) give (0, 0, 3). On a failure the sum stays zero, and only the
            // Error tells this from an actor without contact.
            for (const ActorContactForce& record : output->forces) {
                for (int k = 0; k < 3; ++k) {
                    sum[k] += (record.*field)[k];
                }
            }
        }
        return sum;
    }

    // The three floats per node that a registered surface query holds once it was filled.
    template <typename Output>
    Span<const float> QueryResult(DynamicArray<float> Output::*field, const char* missing, Error& error) const {
        if (!error.IsOK()) {
            return {};
        }
        const auto* output = _registry->try_get<Output>(_entity);
        if (output == nullptr) {
            return Refuse<Span<const float>>(error, missing);
        }
        const DynamicArray<float>& values = output->*field;
        // An existing but empty array means that nothing has been computed yet, and it is refused
        // with a hint to run a step. An absent component got the caller's own message above.
        if (values.empty()) {
            return Refuse<Span<const float>>(error, "The data is not available. If you registered the query, then "
                                                    "the results should be available after the next simulation step.");
        }
        return Span<const float>(values.data(), values.size());
    }

    // The soft branch of SetVelocity, after the common checks: every node gets the linear velocity
    // in the actor's frame. False (with the error set) when it refuses.
    bool SetSoftVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error) {
        if (angular[0] * angular[0] + angular[1] * angular[1] + angular[2] * angular[2] > 0.0f) {
            TARVO_SET_ERROR(error, "Soft actors do not support setting angular velocity.");
        }
        const MeshDataView mesh = GetMesh();
        const int64_t numNodes = int64_t(mesh.coordinates.size()) / 3;
        const auto* info = _registry->try_get<CActorDofInfo>(_entity);
        // The velocity vector is written below as x, y, z per node, so the DOF count must be three
        // times the node count. Other layouts are refused before a value is written.
        if (info == nullptr || info->dofsSize != 3 * numNodes) {
            TARVO_SET_ERROR(error, "Number of DOFs does not match number of nodes.");
        }
        auto* velocity = _registry->try_get<soft::SoftVelocity>(_entity);
        if (!error.IsOK() || velocity == nullptr) {
            return false;
        }
        // Nodal velocities are kept in the actor's frame, so the world velocity is turned back by
        // the root rotation. The conjugate is the inverse for a unit quaternion. For an actor
        // turned 90 degrees about z, the world velocity (1, 0, 0) becomes (0, -1, 0).
        const NdArray<float, 3> local = GetRootTransform().rotation.Conjugate().Rotate(linear);
        float* v = velocity->Data();
        for (int32_t i = 0; i + 2 < velocity->Size(); i += 3) {
            v[i] = local[0];
            v[i + 1] = local[1];
            v[i + 2] = local[2];
        }
        return true;
    }

    // The nodes inside a region, in increasing node order, from the last query update: all
    // simulation nodes, or the surface nodes under their GetMesh numbers.
    template <typename Region>
    void ForEachNodeIn(const Region& region, bool surfaceOnly, const ActorNodeCallback& callback, Error& error) {
        if (!error.IsOK()) {
            return;
        }
        const auto& reg = *_registry;
        if (!surfaceOnly) {
            const auto* nodes = reg.try_get<CQueryNodePositions>(_entity);
            if (nodes == nullptr) {
                TARVO_SET_ERROR(error, "CQueryNodePositions component not found");
                return;
            }
            const DynamicArray<float>& p = nodes->nodePositions;
            for (size_t i = 0; i + 2 < p.size(); i += 3) {
                const NdArray<float, 3> point{p[i], p[i + 1], p[i + 2]};
                if (IsPointInShape(region, point)) {
                    // The node number is the position of the triple in the array. The callback
                    // runs while the live query buffer is being walked, so it must not cause that
                    // query to be refilled or cancelled.
                    callback(int(i / 3), point);
                }
            }
            return;
        }
        const auto* surfacePositions = reg.try_get<CQuerySurfaceNodePositions>(_entity);
        if (surfacePositions == nullptr) {
            TARVO_SET_ERROR(error, "CQuerySurfaceNodePositions component not found");
            return;
        }
        const auto* surface = reg.try_get<CSurfaceMesh>(_entity);
        if (surface == nullptr || surface->mesh == nullptr) {
            TARVO_SET_ERROR(error, "CSurfaceMesh component not found");
            return;
        }
        // Decides the numbering reported below. Rigid and static actors show their surface mesh
        // through GetMesh, so the running index k already is the node number there.
        const bool fixedShape = reg.any_of<TagRigidActor, TagStaticActor>(_entity);
        // Without a simplicial mesh, a polyline actor or one that is neither rigid nor static has
        // no mesh in which a surface node could be numbered, so the search is refused instead of
        // reporting numbers that lead nowhere.
        if (!reg.all_of<CSimplicialMesh>(_entity) && (reg.all_of<CPolylineMesh>(_entity) || !fixedShape)) {
            TARVO_SET_ERROR(error, "Boundary node indices cannot be represented in Actor::GetMesh ordering.");
            return;
        }
        const std::vector<int>& meshNodes = surface->mesh->GetActiveNodes();
        const DynamicArray<float>& p = surfacePositions->positions;
        // Triple k of the positions belongs to active node k of the surface. With active nodes 0,
        // 3, 7 the pass k = 1 reads p[3..5] and, for a soft actor, reports node 3. The second
        // bound stops the loop when fewer positions than nodes were computed.
        for (size_t k = 0; k < meshNodes.size() && 3 * k + 2 < p.size(); ++k) {
            const NdArray<float, 3> point{p[3 * k], p[3 * k + 1], p[3 * k + 2]};
            if (IsPointInShape(region, point)) {
                callback(fixedShape ? int(k) : meshNodes[k], point);
            }
        }
    }

    // Every actor carries its record from its creation.
    const CActorInfo& Info() const { return _registry->get<CActorInfo>(_entity); }

    // Plain pointers, not owned. Registry and scene must outlive this object, and the entity may
    // be destroyed while it exists, so a kept pointer to an Actor is no proof that the actor still
    // lives.
    entt::basic_registry<entt::entity>* _registry;
    entt::entity _entity;
    Scene* _scene;
};

#undef TARVO_ACTOR_NOT_AVAILABLE

} // namespace

// The caller owns the returned object, which is only an access point to the entity. The entity
// must not be null and the scene must be given; both are asserted, not reported.
std::unique_ptr<Actor> CreateActorInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            Scene* scene) {
    TARVO_ASSERT(e != entt::null);
    TARVO_ASSERT(scene != nullptr);
    return std::make_unique<ActorInterfaceImpl>(&registry, e, scene);
}

} // namespace tarvo

namespace tarvo::actor {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    // The component is attached only when SetUserData is first called on an actor, so its type is
    // made known to the registry here in advance.
    ecs::RegisterComponent<CUserData>(registry);
}

bool CanOwnNestedActors(ActorType type) {
    // Agrees with the interface above, where nested links and nested soft parts can be asked for
    // on articulated actors only.
    return type == ActorType::Articulated;
}

} // namespace tarvo::actor

namespace tarvo::experimental {
namespace {

// The registry and entity behind a handle object.
bool ResolveActor(const Actor* actor, entt::basic_registry<entt::entity>*& registry, entt::entity& entity,
                  Error& error) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
        return false;
    }
    // Reading the handle and the scene changes nothing; the interface declares them without const.
    Actor* handle = const_cast<Actor*>(actor);
    // The registry is filled in before the entity is looked up. After a failure it can therefore
    // be set while the entity is not usable, so callers may use the two outputs only when the
    // result is true.
    registry = &VerifiedCast<SceneImpl*>(handle->GetScene())->GetRegistry();
    entity = GetEntity(*registry, handle->GetHandle(), error);
    return error.IsOK();
}

// The elements of the actor's mesh (GetMesh numbering).
int NumMeshElements(const Actor* actor) {
    const MeshDataView mesh = const_cast<Actor*>(actor)->GetMesh();
    // Connectivity lists the nodes of all elements one after another: 40 entries with 4 nodes per
    // element make 10 elements. An empty view has 0 nodes per element and gives 0 here instead of
    // a division by zero, so every element index is then out of range.
    return mesh.nodesPerElement > 0 ? int(mesh.connectivity.size()) / mesh.nodesPerElement : 0;
}

} // namespace

SoftMaterialParams GetSoftMaterialParamsField(const Actor* actor, int elementIndex, Error& error) {
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!error.IsOK() || !ResolveActor(actor, registry, entity, error)) {
        return {};
    }
    if (!registry->all_of<TagSoftActor>(entity)) {
        TARVO_SET_ERROR(error, "GetSoftMaterialParamsField is only supported for soft actors.");
        return {};
    }
    // The valid range is that of the mesh shown by GetMesh, from 0 to one less than its element
    // count. The test comes before the material lookup, which uses the index as given.
    if (elementIndex < 0 || elementIndex >= NumMeshElements(actor)) {
        TARVO_SET_ERROR(error,
                        "Element index should be greater than or equal to zero and smaller than the number of elements.");
        return {};
    }
    SoftMaterialParams params;
    soft::GetMaterialParamsField(registry->get<CSoftMaterialParams>(entity), elementIndex, params);
    return params;
}

void SetSoftMaterialParamsField(Actor* actor, const SoftMaterialParams& params, int elementIndex, Error& error) {
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!error.IsOK() || !ResolveActor(actor, registry, entity, error)) {
        return;
    }
    if (!registry->all_of<TagSoftActor>(entity)) {
        TARVO_SET_ERROR(error, "SetSoftMaterialParamsField is only supported for soft actors.");
        return;
    }
    // The element count goes along with the index because no range test is made here, unlike in
    // the getter. A refusal comes back through error and ends the call before anything is
    // invalidated.
    soft::SetMaterialParamsField(params, elementIndex, NumMeshElements(actor), registry->get<CSoftMaterialParams>(entity),
                                 error);
    if (!error.IsOK()) {
        return;
    }
    // A changed material makes both the convergence weights and the stored elastic energy out of
    // date, just as in SetSoftMaterialParams for the whole body.
    InvalidateActorConvergenceWeights(*registry, entity);
    if (auto* energy = registry->try_get<CQueryElasticEnergy>(entity)) {
        energy->isValid = false;
    }
}

namespace {

// The refusals of an actor that cannot be resolved; one function writes them with a full stop.
struct ResolveMessages {
    const char* null = "Invalid actor";
    const char* foreign = "Invalid actor implementation";
};

// Runs op(registry, entity) on an engine-made actor; failure when the actor is null, not the
// engine's or gone.
template <typename Result, typename Op>
Result WithEngineActor(const Actor* actor, Result failure, Error& error, const Op& op,
                       const ResolveMessages& messages = {}) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, messages.null);
    }
    // One test for two cases: the null actor reported just above and a failure that the caller
    // already held.
    if (!error.IsOK()) {
        return failure;
    }
    // Must precede ResolveActor, which takes the scene of the actor to be the engine's own
    // implementation. An Actor implemented elsewhere is turned away here with a message.
    if (dynamic_cast<const ActorInterfaceImpl*>(actor) == nullptr) {
        TARVO_SET_ERROR(error, messages.foreign);
        return failure;
    }
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!ResolveActor(actor, registry, entity, error)) {
        return failure;
    }
    // The operation reports its own failures through the Error its lambda captured, and its result
    // is returned as it is. The failure value is used only when the actor could not be resolved,
    // for example -1 in AddLinearTransmission.
    return op(*registry, entity);
}

// Lets operations without a result use WithEngineActor, which takes and returns a Result by value;
// void could not be passed as the failure value.
struct NoResult {};

// The tag on the actor itself, and on every link of an articulated one.
void SwitchNewtonEulerInertia(entt::basic_registry<entt::entity>& registry, entt::entity actor, bool enable) {
    // The entities are collected first and switched in a second loop, so the registry is not
    // edited while the list of bone handles is being read.
    std::vector<entt::entity> entities{actor};
    if (const auto* bones = registry.try_get<CBoneHandles>(actor)) {
        for (const ActorHandle handle : bones->value) {
            Error error;
            const entt::entity link = GetEntity(registry, handle, error);
            TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
            if (error.IsOK()) {
                entities.push_back(link);
            }
        }
    }
    for (const entt::entity e : entities) {
        // Both calls tolerate repetition: enabling twice replaces the tag, and disabling an entity
        // without it does nothing.
        if (enable) {
            registry.emplace_or_replace<TagUseNewtonEulerInertia>(e);
        } else {
            registry.remove<TagUseNewtonEulerInertia>(e);
        }
    }
}

bool HasNewtonEulerInertiaSetting(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    return registry.any_of<TagRigidActor, TagArticulatedActor>(actor);
}

} // namespace

void EnableNewtonEulerInertia(Actor* actor, bool enable, Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        if (!HasNewtonEulerInertiaSetting(registry, e)) {
            TARVO_SET_ERROR(error, "EnableNewtonEulerInertia is only supported for rigid and articulated actors.");
            return NoResult{};
        }
        // Only a warning, logged once: the setting is still applied to an actor with derived-state
        // information. The template keyword is needed because the registry's type is deduced in
        // this generic lambda.
        if (enable && registry.template all_of<CActorDerivedStateInfo>(e)) {
            TARVO_LOG_ONCE(LogChannel::Warning, "\nNewton-Euler inertia is not supported with differentiability.");
        }
        SwitchNewtonEulerInertia(registry, e, enable);
        return NoResult{};
    });
}

bool IsNewtonEulerInertiaEnabled(const Actor* actor, Error& error) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
    }
    if (!error.IsOK()) {
        return false;
    }
    // A foreign object here is the caller's programming error, not a refusal.
    VerifiedCast<const ActorInterfaceImpl*>(actor);
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!ResolveActor(actor, registry, entity, error)) {
        return false;
    }
    if (!HasNewtonEulerInertiaSetting(*registry, entity)) {
        TARVO_SET_ERROR(error, "IsNewtonEulerInertiaEnabled is only supported for rigid and articulated actors.");
        return false;
    }
    // The tag on the actor itself is enough as an answer, because SwitchNewtonEulerInertia changes
    // the actor and its links together.
    return registry->all_of<TagUseNewtonEulerInertia>(entity);
}

namespace {

// The number of target values a control consumes.
size_t ValuesOf(ControlType type) {
    // The targets form one flat array that is walked with these sizes. Controls DofPosition,
    // LinkPosition, DofForce consume 1 + 3 + 1 = 5 values but have 3 indices. An invalid type
    // consumes none, so it does not shift the values of the others.
    switch (type) {
    case ControlType::DofPosition:
    case ControlType::DofForce:
        return 1;
    case ControlType::LinkPosition:
    case ControlType::LinkRotation:
        return 3;
    default:
        return 0;
    }
}

// The unit quaternion of a rotation vector (axis times angle).
Quaternion QuaternionOfRotationVector(const float* v) {
    const float theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // For an angle theta the quaternion is (v * sin(theta / 2) / theta, cos(theta / 2)). The
    // vector (0, 0, 1.571), a quarter turn, gives s = 0.707 / 1.571 = 0.450 and the result (0, 0,
    // 0.707, 0.707).
    if (theta > 1e-9f) {
        const float s = std::sin(0.5f * theta) / theta;
        return {v[0] * s, v[1] * s, v[2] * s, std::cos(0.5f * theta)};
    }
    // For tiny angles sin(theta / 2) / theta tends to 0.5 and the cosine to 1, which avoids
    // dividing zero by zero. The zero vector gives the identity.
    return {0.5f * v[0], 0.5f * v[1], 0.5f * v[2], 1.0f};
}

// What the checks of SetArticulatedForceAndTargetPose found.
struct MixedControls {
    // Indexed by DOF, while the three vectors after it are indexed by link. Entry j of
    // jointTargeted stands for the joint paired with link j, which lets the caller compare link
    // and joint controls directly.
    std::vector<bool> dofUsed;
    std::vector<bool> linkPosition;
    std::vector<bool> linkRotation;
    std::vector<bool> jointTargeted;
    bool dofTargets = false;
    bool linkTargets = false;
};

// Step 6 of the checks: every control in order, up to the first failure.
MixedControls CheckControls(const entt::basic_registry<entt::entity>& registry, entt::entity actor, int numDofs,
                            size_t numLinks, Span<const ControlType> types, Span<const int> indices, Error& error) {
    MixedControls m;
    m.dofUsed.assign(size_t(std::max(numDofs, 0)), false);
    m.linkPosition.assign(numLinks, false);
    m.linkRotation.assign(numLinks, false);
    m.jointTargeted.assign(numLinks, false);
    const auto dofs = articulated::compound::KinematicsOf(registry, actor).dofInfos;
    // Used for position and force controls alike, with one set of marks. A DOF can thus be given a
    // target or a force in one call, but not both.
    const auto useDof = [&](int index) {
        if (index < 0 || index >= numDofs) {
            TARVO_SET_ERROR(error, "DOF index out of range");
        } else if (m.dofUsed[size_t(index)]) {
            TARVO_SET_ERROR(error, "DOF indices are not unique");
        } else {
            m.dofUsed[size_t(index)] = true;
        }
    };
    // Position and rotation controls come with separate marks, so one link may have both, while
    // repeating the same kind on it is refused.
    const auto useLink = [&](int index, std::vector<bool>& marks, const char* repeated) {
        if (index < 0 || size_t(index) >= numLinks) {
            TARVO_SET_ERROR(error, "Link index out of range");
        } else if (marks[size_t(index)]) {
            TARVO_SET_ERROR(error, repeated);
        } else {
            marks[size_t(index)] = true;
            m.linkTargets = true;
        }
    };
    // Stops at the first failure, so the message belongs to the earliest bad control.
    for (size_t c = 0; c < types.size() && error.IsOK(); ++c) {
        const int index = indices[c];
        switch (types[c]) {
        case ControlType::DofPosition:
            useDof(index);
            if (error.IsOK()) {
                // Finds the joint whose range of DOFs holds the index and marks it as targeted. A
                // joint with offset 6, no linear and three angular DOFs covers 6, 7 and 8, so
                // index 7 marks that joint.
                for (size_t j = 0; j < numLinks && j < dofs.size(); ++j) {
                    const ArticulatedDofInfo& d = dofs[j];
                    if (index >= d.offset && index < d.offset + d.linearSize + d.angularSize) {
                        m.jointTargeted[j] = true;
                        break;
                    }
                }
                m.dofTargets = true;
            }
            break;
        case ControlType::LinkPosition:
            useLink(index, m.linkPosition, "Link position control indices are not unique");
            break;
        case ControlType::LinkRotation:
            useLink(index, m.linkRotation, "Link rotation control indices are not unique");
            break;
        case ControlType::DofForce:
            // Sets neither target flag, since a force needs no pose controller.
            useDof(index);
            break;
        case ControlType::Count:
            TARVO_SET_ERROR(error, "Invalid ControlType::Count");
            break;
        default:
            break;
        }
    }
    return m;
}

} // namespace

void SetArticulatedForceAndTargetPose(Actor* actor, Span<const float> targets, Span<const ControlType> controlTypes,
                                      Span<const int> dofOrLinkIndices, Error& error) {
    // Works in two phases. All controls are checked first, and only then are targets and forces
    // written, so a refused list leaves the actor as it was. If a link is controlled, the whole
    // target is given as link frames; with DOF targets alone it is given as a joint pose.
    WithEngineActor(
        actor, NoResult{}, error,
        [&](auto& registry, entt::entity e) {
            if (!registry.template all_of<TagArticulatedActor>(e)) {
                TARVO_SET_ERROR(error, "Not an articulated actor.");
                return NoResult{};
            }
            if (controlTypes.size() != dofOrLinkIndices.size()) {
                TARVO_SET_ERROR(error, "controlTypes and dofOrLinkIndices size mismatch");
                return NoResult{};
            }
            // The index list has one entry per control but the target list has one to three values
            // per control, so the expected length is summed up from the types.
            size_t expected = 0;
            for (const ControlType type : controlTypes) {
                expected += ValuesOf(type);
            }
            if (targets.size() != expected) {
                TARVO_SET_ERROR(error, "Target size mismatch");
            }
            if (!std::all_of(targets.begin(), targets.end(), [](float v) { return std::isfinite(v); })) {
                TARVO_SET_ERROR(error, "Target values must be finite.");
            }
            if (!error.IsOK()) {
                return NoResult{};
            }
            const int numDofs = actor->GetNumDofs();
            // A separate Error for calls that cannot fail after the checks above. It is asserted
            // instead of returned, so an internal slip is not shown to the caller as a refusal of
            // the arguments.
            Error lookup;
            const size_t numLinks = actor->GetNestedLinkActors(lookup).size();
            TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            const MixedControls m = CheckControls(registry, e, numDofs, numLinks, controlTypes, dofOrLinkIndices, error);
            // Only position and rotation targets need the controller; a call with nothing but
            // force controls works on an actor without one.
            if (error.IsOK() && (m.dofTargets || m.linkTargets) && !registry.template all_of<CControllerConstraints>(e)) {
                TARVO_SET_ERROR(error, "No pose controller.");
            }
            // A target on link j and a target on joint j would both decide where that link goes.
            // The pair is refused instead of letting one of them win silently.
            for (size_t j = 0; j < numLinks && error.IsOK(); ++j) {
                if ((m.linkPosition[j] || m.linkRotation[j]) && m.jointTargeted[j]) {
                    TARVO_SET_ERROR(error, "Cannot have both link and joint controls on the same link-joint pair");
                }
            }
            if (!error.IsOK()) {
                return NoResult{};
            }

            // Targets: the present pose (DOF form) with the DOF targets written in.
            std::vector<float> pose(size_t(std::max(numDofs, 0)), 0.0f);
            actor->GetArticulatedPose(Span<float>(pose.data(), pose.size()), lookup);
            std::vector<int> forceDofs;
            std::vector<float> forces;
            // Position in the flat target array. It advances by the size of each control, also for
            // link controls that this loop does not use, so that later controls still find their
            // own values.
            size_t at = 0;
            for (size_t c = 0; c < controlTypes.size(); ++c) {
                if (controlTypes[c] == ControlType::DofPosition) {
                    pose[size_t(dofOrLinkIndices[c])] = targets[at];
                } else if (controlTypes[c] == ControlType::DofForce) {
                    forceDofs.push_back(dofOrLinkIndices[c]);
                    forces.push_back(targets[at]);
                }
                at += ValuesOf(controlTypes[c]);
            }
            if (m.linkTargets) {
                std::vector<TransformRT> links(numLinks);
                actor->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), lookup);
                // Second walk over the same controls, now for the link values, so the position
                // starts again from zero. The links begin at their present frames, and only the
                // controlled rotation or translation is replaced.
                at = 0;
                for (size_t c = 0; c < controlTypes.size(); ++c) {
                    const auto link = size_t(dofOrLinkIndices[c]);
                    if (controlTypes[c] == ControlType::LinkRotation) {
                        links[link].rotation = QuaternionOfRotationVector(targets.data() + at);
                    } else if (controlTypes[c] == ControlType::LinkPosition) {
                        links[link].translation = {targets[at], targets[at + 1], targets[at + 2]};
                    }
                    at += ValuesOf(controlTypes[c]);
                }
                // std::vector<bool> has no contiguous storage to view.
                const std::unique_ptr<bool[]> positions(new bool[numLinks]);
                const std::unique_ptr<bool[]> rotations(new bool[numLinks]);
                for (size_t j = 0; j < numLinks; ++j) {
                    positions[j] = m.linkPosition[j];
                    rotations[j] = m.linkRotation[j];
                }
                // The flags tell which rotations and translations in links were given by the
                // caller. The other parts are worked out together with the pose, which is how DOF
                // targets and link targets end up in one set of frames.
                articulated::compound::CombinePoseAndLinkTargets(
                    registry, e, Span<const float>(pose.data(), pose.size()),
                    Span<const bool>(positions.get(), numLinks), Span<const bool>(rotations.get(), numLinks),
                    Span<TransformRT>(links.data(), links.size()));
                articulated::compound::SetTargetLinkTransforms(
                    registry, e, Span<const TransformRT>(links.data(), links.size()), error);
                if (error.IsOK()) {
                    articulated::compound::ApplyTargetOwnerRule(registry, e, TargetOwner::TargetLinkTransforms);
                }
            } else if (m.dofTargets) {
                const CArticulatedProps& props = registry.template get<CArticulatedProps>(e);
                std::vector<float> reduced(size_t(std::max(props.reducedPoseDim, 0)), 0.0f);
                // Equal sizes mean that DOF form and pose form are the same, so a copy is enough;
                // otherwise rotation vectors have to become quaternions before SetTargetPose can
                // take them.
                if (props.reducedPoseDim == numDofs) {
                    reduced = pose;
                } else {
                    const auto k = articulated::compound::KinematicsOf(registry, e);
                    articulated::ConvertDofsToPose(k.types, k.dofInfos, k.poseInfos,
                                                   articulated::ConstPoseVector(pose.data(), int32_t(pose.size())),
                                                   articulated::PoseVector(reduced.data(), int32_t(reduced.size())));
                }
                articulated::compound::SetTargetPose(registry, e, Span<const float>(reduced.data(), reduced.size()),
                                                     error);
                if (error.IsOK()) {
                    articulated::compound::ApplyTargetOwnerRule(registry, e, TargetOwner::TargetPose);
                }
            }
            TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            // Forces only after a target update that held.
            if (error.IsOK() && !forceDofs.empty()) {
                // Meets the conditions of SetExternalForcesOnDofs, since CheckControls has tested
                // range and uniqueness. The call replaces the actor's earlier external forces; a
                // list without force controls skips it and leaves them in place.
                actor->SetExternalForcesOnDofs(Span<const int>(forceDofs.data(), forceDofs.size()),
                                               Span<const float>(forces.data(), forces.size()), lookup);
                TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            }
            return NoResult{};
        },
        {"Invalid actor.", "Invalid actor implementation."});
}

float GetContactForceWorldBatch(Span<const Actor* const> actorsA, Span<const Actor* const> actorsB, Error& error) {
    if (!error.IsOK() || actorsA.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (const Actor* a : actorsA) {
        // Tested here because a is dereferenced in the inner loop; a null b is refused by the
        // called function. A failure at any pair gives 0 and drops the sum collected so far.
        if (a == nullptr) {
            TARVO_SET_ERROR(error, "Invalid actor");
            return 0.0f;
        }
        for (const Actor* b : actorsB) {
            // The read changes nothing; the interface declares it without const.
            const NdArray<float, 3> f = const_cast<Actor*>(a)->GetContactForceFromActorWorld(b, error);
            if (!error.IsOK()) {
                return 0.0f;
            }
            // Adds the lengths of the pair forces, not the vectors, so opposite forces do not
            // cancel: (3, 0, 4) and (-3, 0, -4) count 5 + 5 = 10. Every actor of the first list is
            // paired with every one of the second.
            sum += std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        }
    }
    return sum;
}

int AddLinearTransmission(Actor* actor, const LinearTransmissionParams& params, Error& error) {
    // Returns the index by which the functions below address this transmission, or -1 when the
    // actor cannot be resolved. The displacement is the weighted joint sum: joints at 0.4 and 0.2
    // with coefficients 1 and -0.5 give 0.3.
    return WithEngineActor(actor, -1, error, [&](auto& registry, entt::entity e) {
        return transmission::AddLinearTransmission(registry, e, params, error);
    });
}

int AddSpatialTendon(Actor* actor, const SpatialTendonParams& params, Error& error) {
    // Tendons are addressed in the functions below by the index returned here, in the same way as
    // linear transmissions, and -1 again reports an actor that cannot be resolved.
    return WithEngineActor(actor, -1, error, [&](auto& registry, entt::entity e) {
        return transmission::AddSpatialTendon(registry, e, params, error);
    });
}

void AttachDisplacementControlActuator(Actor* actor, int transmissionIndex,
                                       const DisplacementControlActuatorParams& params, Error& error) {
    // The lambda returns NoResult although its work is done by a void function, because
    // WithEngineActor passes a value back in every case. The outcome is known from error alone.
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::AttachDisplacementControlActuator(registry, e, transmissionIndex, params, error);
        return NoResult{};
    });
}

void AttachForceControlActuator(Actor* actor, int transmissionIndex, const ForceControlActuatorParams& params,
                                Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::AttachForceControlActuator(registry, e, transmissionIndex, params, error);
        return NoResult{};
    });
}

void AttachMcKibbenActuator(Actor* actor, int transmissionIndex, const McKibbenActuatorParams& params, Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::AttachMcKibbenActuator(registry, e, transmissionIndex, params, error);
        return NoResult{};
    });
}

void SetTransmissionActuatorStateVariables(Actor* actor, int transmissionIndex, Span<const float> values,
                                           Error& error) {
    // What values means depends on the attached actuator: a target displacement, a force or a
    // pressure. GetNumTransmissionActuatorStateVariables tells how many there are.
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::SetTransmissionActuatorStateVariables(registry, e, transmissionIndex, values, error);
        return NoResult{};
    });
}

void GetTransmissionActuatorStateVariables(const Actor* actor, int transmissionIndex, Span<float> outValues,
                                           Error& error) {
    // Takes the registry by const reference, so the compiler refuses a change made through it in
    // this reading function.
    WithEngineActor(actor, NoResult{}, error, [&](const auto& registry, entt::entity e) {
        transmission::GetTransmissionActuatorStateVariables(registry, e, transmissionIndex, outValues, error);
        return NoResult{};
    });
}

int GetNumTransmissionActuatorStateVariables(const Actor* actor, int transmissionIndex, Error& error) {
    return WithEngineActor(actor, 0, error, [&](const auto& registry, entt::entity e) {
        return transmission::GetNumTransmissionActuatorStateVariables(registry, e, transmissionIndex, error);
    });
}

float GetTransmissionDisplacement(const Actor* actor, int transmissionIndex, Error& error) {
    // The 0.0f given for an unusable actor is also a possible displacement, so the caller has to
    // test error before using the value.
    return WithEngineActor(actor, 0.0f, error, [&](const auto& registry, entt::entity e) {
        return transmission::GetTransmissionDisplacement(registry, e, transmissionIndex, error);
    });
}

void GetTransmissionDisplacementJacobian(const Actor* actor, int transmissionIndex, Span<float> outJacobian,
                                         Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](const auto& registry, entt::entity e) {
        transmission::GetTransmissionDisplacementJacobian(registry, e, transmissionIndex, outJacobian, error);
        return NoResult{};
    });
}

} // namespace tarvo::experimental
