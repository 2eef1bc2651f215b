/*
 * Implements the handle through which callers read and change one actor of a scene. Reads look up
 * a component by entity and give a default or an error where it is absent. Setters that take an
 * Error check their input before they touch a component, then drop what was derived from the old
 * values: a new placement or velocity ends the step history, a new mass or density invalidates the
 * convergence weights. Root and centre-of-mass placement end in one private routine. DOF reads
 * fetch the solver's solution and convert it where pose and DOF counts differ.
 */
#include "tarvo_actor.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_physics/tarvo_scene.h"

#include "tarvo_actor_convergence.h"
#include "tarvo_common_components.h"
#include "tarvo_contact.h"
#include "tarvo_contact_filter.h"
#include "tarvo_ecs_registry.h"
#include "tarvo_rigid.h"
#include "tarvo_rigid_creation.h"
#include "tarvo_simulation.h"
#include "tarvo_solve.h"

namespace tarvo {

Actor::~Actor() = default;

namespace {

// The operations whose components and systems arrive with later modules refuse plainly: through
// the Error where they take one, otherwise with an Error log. Each returns its usual default, so
// nothing reads as a success.
#define TARVO_ACTOR_NOT_AVAILABLE(operation) "Actor::" operation " is not available yet."

// Serves value and void operations alike: for a void R the return is discarded at compile time,
// otherwise the caller gets a value-initialized R, such as a null pointer, 0, false or an empty
// view. That value is only a placeholder, so callers have to look at the Error before using it.
template <typename R = void> R Refuse(Error& error, const char* message) {
    TARVO_SET_ERROR(error, message);
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

// The counterpart for signatures without an Error. The log entry is the only sign of the refusal:
// a false or an empty view returned from here looks the same to the caller as a real answer.
template <typename R = void> R RefuseLogged(const char* message) {
    TARVO_LOG_ERROR("%s", message);
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

bool IsFinite3(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool IsFiniteTransform(const TransformRT& t) {
    const Quaternion& q = t.rotation;
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
           IsFinite3(t.translation);
}

// A caller's rotation need not be of unit length; it is scaled as the parameter auto-correction
// does, so that the solver's poses stay unit quaternions.
TransformRT NormalizedRotation(const TransformRT& t) {
    // Needs a rotation that CheckPlaceable has accepted, since a zero quaternion has no direction
    // to keep. A quaternion (0, 0, 0, 2) comes out as (0, 0, 0, 1); the translation passes through
    // unchanged.
    return {rigid::NormalizeQuaternion(t.rotation), t.translation};
}

// The engine's handle object: which registry, which entity, which scene. Everything else is
// looked up in the registry by every operation.
class ActorInterfaceImpl final : public ActorInterface {
public:
    // Keeps plain pointers and owns neither the registry nor the scene, so both must outlive this
    // object. Destroying the object leaves the entity and its components in place.
    ActorInterfaceImpl(entt::basic_registry<entt::entity>* registry, entt::entity entity, Scene* scene)
        : _registry(registry), _entity(entity), _scene(scene) {}

    ActorHandle GetHandle() override {
        const uint64_t sceneHandle = _scene->GetHandle().value;
        // A scene whose own handle value is 0 cannot be named in an actor handle, so the result is
        // the default handle rather than one with a valid entity and no scene.
        if (sceneHandle == 0 || _entity == entt::null) {
            return ActorHandle{};
        }
        // EnTT's integral form of an entity carries its version as well as its index, so the value
        // tells apart two actors that used the same slot one after the other.
        return ActorHandle::FromParts(sceneHandle, entt::to_integral(_entity));
    }
    Context* GetContext() override { return _scene->GetContext(); }
    // Constness of this method does not extend to the object behind _scene, so without the cast
    // the call would pick the scene's non-const overload. The cast keeps the whole path const.
    const Context* GetContext() const override { return static_cast<const Scene*>(_scene)->GetContext(); }
    Scene* GetScene() override { return _scene; }
    const Scene* GetScene() const override { return _scene; }
    // The pointer leads into the stored record, not into a copy, so it must not be kept beyond the
    // life of the actor or a change of its name.
    const char* GetName() override { return Info().name.c_str(); }
    ActorType GetType() override { return Info().type; }

    ConvergenceStatus GetConvergenceStatus() override {
        // An actor without a status component reports None, which is therefore not evidence that a
        // step has converged or failed.
        const auto* status = _registry->try_get<CConvergenceStatus>(_entity);
        return status != nullptr ? status->stepStatus : ConvergenceStatus::None;
    }

    bool IsStatic() override { return _registry->all_of<TagStaticActor>(_entity); }

    ContactParams GetContactParams(Error& error) override {
        // An Error that already holds a failure turns the call into a no-op. Callers can thus pass
        // one Error through several calls and test it at the end, but must then treat the values
        // returned after the failure as defaults.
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
        // Validation runs on the caller's copy and the stored component is overwritten only
        // afterwards, as a whole. Rejected parameters therefore leave the previous set in force,
        // with no mixture of old and new fields.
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

    TransformRT GetRootTransform() override {
        // Without a root component the result is a default-constructed transform and no error is
        // raised. HasRootTransform is the way to tell that case from a stored transform with the
        // same value.
        const auto* root = _registry->try_get<CRootTransform>(_entity);
        return root != nullptr ? root->worldFromLocal : TransformRT{};
    }

    void SetRootTransform(const TransformRT& transform, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        // The check has to come before the normalization, which relies on a finite, non-zero
        // rotation. It only records failures in the Error, so the test that follows is what stops
        // a bad transform from reaching PlaceRoot.
        CheckPlaceable(transform, "Root transform must be finite.", error);
        if (error.IsOK()) {
            PlaceRoot(NormalizedRotation(transform), error);
        }
    }

    NdArray<float, 3> GetCenterOfMass(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        // The point is in the actor's local frame, relative to its root. GetCenterOfMassTransform
        // is the call that maps it to world space. Having CRigidBodyInertia is what decides
        // support here, not an actor tag.
        if (const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity)) {
            return {inertia->centerOfMass[0], inertia->centerOfMass[1], inertia->centerOfMass[2]};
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
        // Only the position moves to the centre of mass; the rotation stays the root's and is not
        // aligned with the principal axes of inertia. With an unrotated root at (1, 0, 0) and a
        // local centre of (0, 0.5, 0), the result sits at (1, 0.5, 0).
        return {root.rotation, root.TransformPoint({c[0], c[1], c[2]})};
    }

    void SetCenterOfMassTransform(const TransformRT& transform, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        // The local centre of mass is needed to turn the requested pose into a root pose, so an
        // actor without inertia is turned away before the transform is even looked at.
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
        // What gets stored is the root, so the requested centre-of-mass pose is first converted
        // back with the local centre of mass. Asking for (1, 0.5, 0) without rotation and with a
        // local centre of (0, 0.5, 0) means a root at (1, 0, 0). PlaceRoot then treats it like any
        // other root placement.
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
        // Packs the symmetric tensor as xx, xy, xz, yy, yz, zz. The first index selects the
        // column, so t[2][1] is the yz entry. SetInertiaProperties reads its moments in the same
        // order, so a tensor read here can be handed back unchanged; both places must change
        // together.
        return {t[0][0], t[1][0], t[2][0], t[1][1], t[2][1], t[2][2]};
    }

    void SetVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error) override {
        auto& reg = *_registry;
        // The failures below are recorded without leaving, and one test after all of them decides
        // whether anything is written. A refused call therefore changes neither the velocities nor
        // the step history.
        const bool isStatic = reg.all_of<TagStaticActor>(_entity);
        if (isStatic) {
            // A NaN component counts as a non-zero one.
            for (const NdArray<float, 3>* v : {&linear, &angular}) {
                if (!((*v)[0] == 0.0f && (*v)[1] == 0.0f && (*v)[2] == 0.0f)) {
                    TARVO_SET_ERROR(error, "Cannot set the velocity of a static actor to any value other than zero.");
                }
            }
        }
        // Links and the reduced or skinned soft kinds carry the broader tag too, so the extra tags
        // are excluded explicitly. A link's motion belongs to its articulated actor and must not
        // be set on its own.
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
        // Tested before the rigid case because a static actor may also carry the rigid tag. For
        // such an actor the request has already been shown to be zero.
        if (isStatic) {
            if (auto* root = reg.try_get<CRootTransform>(_entity)) {
                // A static actor has no velocity to clear here; its motion over a step shows as
                // the difference between the previous and the current root transform. Making the
                // two equal removes it, for instance after PlaceRoot has written worldFromLocal
                // alone.
                root->worldFromLocalPrev = root->worldFromLocal;
            }
        } else if (isRigid) {
            // The current solver velocity is replaced in full, linear and angular part together,
            // with the unused fourth lane at zero. The dirty flag has to be raised with the write,
            // as the stored value no longer matches anything computed from the old one.
            if (auto* velocity = reg.try_get<CRigidVel<TimeStep::Current>>(_entity)) {
                velocity->value.vcom = Simd<float, 4>{linear[0], linear[1], linear[2], 0.0f};
                velocity->value.omega = Simd<float, 4>{angular[0], angular[1], angular[2], 0.0f};
                velocity->value.isVSymDirty = true;
            }
        } else {
            // Soft actors come with their own module.
            TARVO_SET_ERROR(error, "Actor::SetVelocity is not available yet for this actor kind.");
            // Leaving here keeps the previous velocity and the step history of a soft actor as
            // they were, in line with the error just reported.
            return;
        }
        // GetLinearVelocity and GetAngularVelocity read this component, so it is written along
        // with the current velocity. Without that they would go on reporting the old velocity
        // right after a successful call.
        if (auto* previous = reg.try_get<CPrevRigidVelocity>(_entity)) {
            previous->linearVelocity = Simd<float, 4>{linear[0], linear[1], linear[2], 0.0f};
            previous->angularVelocity = Simd<float, 4>{angular[0], angular[1], angular[2], 0.0f};
        }
        // Multi-step integration would otherwise combine data from before the change with the new
        // velocity. This also runs for a static actor, whose previous transform may just have
        // changed.
        InvalidateActorStepHistory(reg, _entity);
    }

    NdArray<float, 3> GetLinearVelocity(Error& error) override {
        // Reads the velocity kept in CPrevRigidVelocity, not the solver's current one. An actor
        // without that component, even a static one, gives an error and not a zero velocity.
        return PreviousVelocity(&CPrevRigidVelocity::linearVelocity, error);
    }
    NdArray<float, 3> GetAngularVelocity(Error& error) override {
        return PreviousVelocity(&CPrevRigidVelocity::angularVelocity, error);
    }

    float GetMass(Error& error) override {
        auto& reg = *_registry;
        if (reg.all_of<TagStaticActor>(_entity)) {
            // The static case only records its error; the test below returns for it and for an
            // Error that came in already failed, so both yield 0.
            TARVO_SET_ERROR(error, "Cannot get mass of static actor");
        }
        if (!error.IsOK()) {
            return 0.0f;
        }
        // These kinds are ruled out before the rigid test, so an actor that carries one of these
        // tags as well as the rigid one gets the refusal and not the mass of a single rigid body.
        if (reg.any_of<TagArticulatedActor, TagSoftActor, TagShellActor, TagRodActor>(_entity)) {
            // These kinds come with their own modules.
            return Refuse<float>(error, "Actor::GetMass is not available yet for this actor kind.");
        }
        if (reg.all_of<TagRigidActor>(_entity)) {
            return rigid::GetActorMass(reg, _entity);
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
        if (const auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity)) {
            // This is the density in force now, the one that SetDensity changes, as opposed to
            // referenceDensity, which belongs to the reference inertia.
            return inertia->density;
        }
        return Refuse<float>(error, "GetDensity not supported for this actor type.");
    }

    void SetDensity(float density, Error& error) override {
        // Written as a negated condition so that NaN is refused as well: every comparison with NaN
        // is false. Infinity passes the first half and is caught by isfinite; zero and negative
        // values fail the first half.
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
        // Looked up only after the input checks, and tested for itself because neither of them
        // says what kind of actor this is. Kinds without rigid inertia end here with their own
        // message.
        if (inertia == nullptr) {
            TARVO_SET_ERROR(error, "SetDensity not supported for this actor type.");
            return;
        }
        // Without a volume the density scales nothing and the reference density is not a
        // density (0 for a shapeless body): the tensor would become NaN.
        if (!(inertia->volume > 0.0f && inertia->referenceDensity > 0.0f)) {
            TARVO_SET_ERROR(error, "SetDensity is not supported for a rigid actor without volume.");
            return;
        }
        // The component derives its scaled properties from the reference values, which is why both
        // the volume and the reference density had to be positive above. Writing the density field
        // directly would leave mass and inertia at their old scale.
        inertia->SetDensity(density);
        // The residual weights of the convergence test depend on the actor's mass properties. Once
        // marked invalid they are recomputed before they are read again; otherwise the next solve
        // would judge this actor by its old mass.
        InvalidateActorConvergenceWeights(*_registry, _entity);
    }

    void SetInertiaProperties(float mass, const NdArray<float, 3>& centerOfMass, const NdArray<float, 6>& moments,
                              Error& error) override {
        // All input problems are recorded first and tested together below, so no field of the
        // inertia component changes unless every argument is acceptable.
        if (_registry->all_of<TagStaticActor>(_entity)) {
            TARVO_SET_ERROR(error, "SetInertiaProperties is not supported for static actors.");
        }
        if (_registry->all_of<TagArticulatedLinkActor>(_entity)) {
            TARVO_SET_ERROR(error, "SetInertiaProperties is not supported for articulated links. It is only "
                                   "supported for standalone dynamic rigid actors.");
        }
        // The negated form refuses NaN together with zero and negative masses. A zero mass would
        // also give a zero density below, which SetDensity does not accept as a reference.
        if (!(mass > 0.0f && std::isfinite(mass))) {
            TARVO_SET_ERROR(error, "Mass must be positive and finite.");
        }
        if (!IsFinite3(centerOfMass)) {
            TARVO_SET_ERROR(error, "Center of mass must be finite.");
        }
        if (!AllFinite(Span<const float>(moments.data(), 6))) {
            TARVO_SET_ERROR(error, "Moment of inertia tensor must be finite.");
        }
        if (!error.IsOK()) {
            return;
        }
        auto* inertia = _registry->try_get<CRigidBodyInertia>(_entity);
        if (inertia == nullptr) {
            TARVO_SET_ERROR(error, "SetInertiaProperties is only supported for rigid actors.");
            return;
        }
        // An implausible tensor gets a warning only and is stored all the same. Principal moments
        // of 1, 1 and 3 are an example: 1 + 1 is less than 3, which no distribution of positive
        // mass can produce.
        if (!rigid::IsPhysicallyValidInertia(moments)) {
            TARVO_LOG_WARNING("New moment-of-inertia tensor for actor \"%s\" is not physically valid: principal "
                              "moments must be non-negative and satisfy the triangle inequality.\n",
                              GetName());
        }
        // Expands the six packed values to a full symmetric matrix. Each off-diagonal value
        // appears twice, moments[1] as both xy and yx, so filling by columns or by rows gives the
        // same result.
        const Matrix3Columns tensor{Simd<float, 4>{moments[0], moments[1], moments[2], 0.0f},
                                    Simd<float, 4>{moments[1], moments[3], moments[4], 0.0f},
                                    Simd<float, 4>{moments[2], moments[4], moments[5], 0.0f}};
        // The given tensor becomes the reference as well as the current one. With the two
        // densities also set equal below, a later SetDensity scales from these new properties and
        // not from those the actor was created with.
        inertia->referenceInertia = tensor;
        inertia->inertia = tensor;
        // The second moment of mass follows from the inertia tensor as half its trace on the
        // diagonal minus the tensor. For diagonal moments 2, 3 and 4 half the trace is 4.5, which
        // gives 2.5, 1.5 and 0.5; as a check, the last two add up to the first moment, 2.
        const float halfTrace = 0.5f * (moments[0] + moments[3] + moments[5]);
        for (int k = 0; k < 3; ++k) {
            Simd<float, 4> diagonal{};
            // Column k of the scaled identity has its single entry in row k. The off-diagonal
            // entries of the second moment are thus the negated ones of the tensor.
            diagonal[k] = halfTrace;
            inertia->secondMoment[k] = diagonal - tensor[k];
        }
        // The centre of mass is replaced in the local frame while the root transform and the
        // velocity stay untouched.
        inertia->centerOfMass = Simd<float, 4>{centerOfMass[0], centerOfMass[1], centerOfMass[2], 0.0f};
        // A body without volume keeps its density: mass / 0 is no density.
        if (inertia->volume > 0.0f) {
            // The density is derived so that mass, volume and density agree: a mass of 10 in a
            // volume of 0.005 gives 2000. Setting both fields to it makes the actor's present
            // state its own reference.
            inertia->referenceDensity = mass / inertia->volume;
            inertia->density = inertia->referenceDensity;
        }
        // Stored whatever the volume, so a body without volume still takes the new mass even
        // though its density does not follow.
        inertia->mass = mass;
        InvalidateActorConvergenceWeights(*_registry, _entity);
    }

    float GetElasticEnergy(Error& error) override {
        return Refuse<float>(error, TARVO_ACTOR_NOT_AVAILABLE("GetElasticEnergy"));
    }
    // With no Error in the signature, the caller receives default-constructed parameters, which do
    // not describe how the actor is set up.
    RecenteringParams GetRecenteringParams() override {
        return RefuseLogged<RecenteringParams>(TARVO_ACTOR_NOT_AVAILABLE("GetRecenteringParams"));
    }
    void SetRecenteringParams(const RecenteringParams&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetRecenteringParams"));
    }
    Span<const float> GetDisplacements(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetDisplacements"));
    }
    void SetDisplacements(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetDisplacements"));
    }
    SoftMaterialParams GetSoftMaterialParams(Error& error) override {
        return Refuse<SoftMaterialParams>(error, TARVO_ACTOR_NOT_AVAILABLE("GetSoftMaterialParams"));
    }
    void SetSoftMaterialParams(const SoftMaterialParams&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetSoftMaterialParams"));
    }

    MeshDataView GetMesh() override { return RefuseLogged<MeshDataView>(TARVO_ACTOR_NOT_AVAILABLE("GetMesh")); }
    MeshDataView GetSurfaceMesh() override {
        return RefuseLogged<MeshDataView>(TARVO_ACTOR_NOT_AVAILABLE("GetSurfaceMesh"));
    }
    MeshDataView GetVisualMesh() override {
        return RefuseLogged<MeshDataView>(TARVO_ACTOR_NOT_AVAILABLE("GetVisualMesh"));
    }
    Span<const float> GetSurfaceNodePositions(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetSurfaceNodePositions"));
    }
    Span<const float> GetSurfaceNodeNormals(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetSurfaceNodeNormals"));
    }
    ShapeHandle GetShape(Error& error) override {
        return Refuse<ShapeHandle>(error, TARVO_ACTOR_NOT_AVAILABLE("GetShape"));
    }
    std::string_view GetContactLayer() override {
        // The view points into the component's own string. It must be used before the layer is
        // changed or the actor removed; an actor without a layer gives an empty view.
        const auto* layer = _registry->try_get<CContactLayer>(_entity);
        return layer != nullptr ? std::string_view(layer->_layerName) : std::string_view();
    }
    void SetContactLayer(std::string_view name) override {
        // The kinds that are made without a layer come with their modules.
        if (!_registry->all_of<CContactLayer>(_entity)) {
            RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("SetContactLayer"));
            return;
        }
        // The namespace is spelled out because the member function of the same name hides the free
        // one inside this class, and an unqualified call would not find it.
        tarvo::SetContactLayer(*_registry, _entity, name);
    }

    int GetNumDofs() override {
        // Gives 0 for an actor without DOF information, whereas GetDofValues reports an error for
        // that case. Callers that want all values size their output with this number.
        const auto* info = _registry->try_get<CActorDofInfo>(_entity);
        return info != nullptr ? info->dofsSize : 0;
    }

    void GetDofValues(Span<const int> indices, Span<float> out, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        // An empty index list asks for all DOFs in order; otherwise out[i] receives the DOF
        // indices[i]. The lengths must match in the second mode here, while the first mode is
        // checked below, once the actor's DOF count is known.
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
            // One pass finds both extremes, and the list is known not to be empty, so both
            // iterators can be dereferenced. Order and duplicates do not matter: {2, 2} is valid
            // if there are at least three DOFs. Checking up front means that out is still
            // untouched when an index is refused.
            const auto [lowest, highest] = std::minmax_element(indices.begin(), indices.end());
            if (*lowest < 0 || *highest >= dofsSize) {
                TARVO_SET_ERROR(error, "DoF index out-of-range.");
                return;
            }
        } else if (isize(out) != dofsSize) {
            TARVO_SET_ERROR(error, "Invalid sizes");
            return;
        }
        // Equal counts are taken to mean that pose entries and DOFs coincide one to one. A rigid
        // actor has 7 pose entries for 6 DOFs, so it takes the conversion path below.
        const bool posesAreDofs = dofsSize == poseSize;
        if (!posesAreDofs && _registry->all_of<TagArticulatedActor>(_entity)) {
            // The articulated pose conversion comes with the articulated module.
            TARVO_SET_ERROR(error, "Actor::GetDofValues is not available yet for this actor kind.");
            return;
        }
        // The actor's pose entries start at poseOffset in its island's vectors, while the buffers
        // here hold this actor alone. The offset goes along as the base for that reason; an actor
        // without the component uses 0.
        const auto* offset = _registry->try_get<CDofOffset>(_entity);
        const int32_t base = offset != nullptr ? offset->poseOffset : 0;
        const entt::entity self[] = {_entity};
        // When all values are wanted and need no conversion, the solution goes straight to the
        // caller's memory. The size check above has made sure that out holds exactly dofsSize
        // values.
        if (indices.empty() && posesAreDofs) {
            solver::GetSolutions(DenseVectorViewOf<float>(out.data(), dofsSize), *_registry, self, base);
            return;
        }
        // The whole pose is fetched even for a few indices, since a rotational DOF depends on all
        // four quaternion entries and cannot be read from one of them.
        std::vector<float> pose(size_t(poseSize), 0.0f);
        solver::GetSolutions(DenseVectorViewOf<float>(pose.data(), poseSize), *_registry, self, base);
        std::vector<float> dofBuffer;
        const float* dofs = pose.data();
        // PoseToDofs writes a full set of DOFs, so it may write to out only when the caller asked
        // for all of them. For a rigid actor and indices {5}, out has room for one value while the
        // conversion writes six; the temporary buffer takes those.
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
        // Picks the requested entries from whichever array dofs refers to: the converted DOFs, or
        // the pose itself where the two coincide. Indices {5, 0} on a rigid actor give the third
        // rotation component, then the x translation.
        for (size_t i = 0; i < indices.size(); ++i) {
            out[i] = dofs[indices[i]];
        }
    }

    void ForEachNodeInAabb(const Aabb&, bool, const ActorNodeCallback&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ForEachNodeInAabb"));
    }
    void ForEachNodeInObb(const Obb&, bool, const ActorNodeCallback&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ForEachNodeInObb"));
    }
    void ForEachNodeInSphere(const Sphere&, bool, const ActorNodeCallback&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ForEachNodeInSphere"));
    }

    void FindPointContacts(Span<const NdArray<float, 3>>, Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("FindPointContacts"));
    }
    Aabb GetAabbLocal(Error& error) override {
        // Uses the volume of the current time step in the actor's own frame. The null test matters
        // because the helper has then already set the error, and an empty box is returned with it.
        const AnyShape* volume = CurrentBoundingVolume(error);
        return volume != nullptr ? BoundingAabb(*volume) : Aabb{};
    }

    Aabb GetAabbWorld(Error& error) override {
        const AnyShape* volume = CurrentBoundingVolume(error);
        // The shape is moved to world space first and boxed afterwards. Boxing a rotated local box
        // would be looser: around a ball of radius 1 turned by 45 degrees its half-size would grow
        // from 1 to about 1.41 along two axes.
        return volume != nullptr ? BoundingAabb(TransformShape(*volume, GetRootTransform())) : Aabb{};
    }

    Span<const float> GetNodePositions(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetNodePositions"));
    }
    void SetZeroDisplacementsAndVelocities(Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetZeroDisplacementsAndVelocities"));
    }
    Span<const float> GetElementsDeformationGradient(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetElementsDeformationGradient"));
    }
    void SetNodePositionsLocal(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetNodePositionsLocal"));
    }
    void SetNodeVelocitiesLocal(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetNodeVelocitiesLocal"));
    }
    Span<const float> GetVisualNodePositions(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetVisualNodePositions"));
    }
    Span<const float> GetVisualNodeNormals(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetVisualNodeNormals"));
    }

    // The empty view returned with the log entry must not be taken to mean that the actor has no
    // boundary conditions.
    Span<const int> GetBoundaryConditionDofs() override {
        return RefuseLogged<Span<const int>>(TARVO_ACTOR_NOT_AVAILABLE("GetBoundaryConditionDofs"));
    }
    Span<const float> GetBoundaryConditionValues() override {
        return RefuseLogged<Span<const float>>(TARVO_ACTOR_NOT_AVAILABLE("GetBoundaryConditionValues"));
    }
    void AddBoundaryConditionDofsWorld(Span<const int>, Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddBoundaryConditionDofsWorld"));
    }
    void AddPersistentBoundaryConditionDofsWorld(Span<const int>, Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddPersistentBoundaryConditionDofsWorld"));
    }
    void AddBoundaryConditionNodesWorld(Span<const int>, Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddBoundaryConditionNodesWorld"));
    }
    void AddPersistentBoundaryConditionNodesWorld(Span<const int>, Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddPersistentBoundaryConditionNodesWorld"));
    }
    void AddShapeBoundaryConditions(Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddShapeBoundaryConditions"));
    }
    void AddPersistentShapeBoundaryConditions(Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddPersistentShapeBoundaryConditions"));
    }
    void ClearBoundaryConditions() override { RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("ClearBoundaryConditions")); }

    void SetExternalForcesOnDofs(Span<const int>, Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetExternalForcesOnDofs"));
    }
    void ClearExternalForces() override { RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("ClearExternalForces")); }
    void GetExternalForces(Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetExternalForces"));
    }
    Span<const QueryContactPoint> GetContactPoints(Error& error) override {
        return Refuse<Span<const QueryContactPoint>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetContactPoints"));
    }
    Span<const NodeContactForce> GetNodeContactForces(Error& error) override {
        return Refuse<Span<const NodeContactForce>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetNodeContactForces"));
    }
    NdArray<float, 3> GetContactForceWorld(Error& error) override {
        return Refuse<NdArray<float, 3>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetContactForceWorld"));
    }
    NdArray<float, 3> GetContactTorqueWorld(Error& error) override {
        return Refuse<NdArray<float, 3>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetContactTorqueWorld"));
    }
    NdArray<float, 3> GetContactForceFromActorWorld(const Actor*, Error& error) override {
        return Refuse<NdArray<float, 3>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetContactForceFromActorWorld"));
    }
    SdfDistancesResult GetSdfDistances(Error& error) override {
        return Refuse<SdfDistancesResult>(error, TARVO_ACTOR_NOT_AVAILABLE("GetSdfDistances"));
    }
    QueryHandle RegisterQuery(QueryType, Error& error) override {
        return Refuse<QueryHandle>(error, TARVO_ACTOR_NOT_AVAILABLE("RegisterQuery"));
    }
    QueryHandle RegisterQueryAndCompute(QueryType, Error& error) override {
        return Refuse<QueryHandle>(error, TARVO_ACTOR_NOT_AVAILABLE("RegisterQueryAndCompute"));
    }
    void CancelQuery(QueryHandle) override { RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("CancelQuery")); }
    // The false returned here accompanies an error in the log and is a refusal to answer, not a
    // statement about the query type.
    bool SupportsQuery(QueryType) override { return RefuseLogged<bool>(TARVO_ACTOR_NOT_AVAILABLE("SupportsQuery")); }
    void SetUserData(void*) override { RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("SetUserData")); }
    void* GetUserData() override { return RefuseLogged<void*>(TARVO_ACTOR_NOT_AVAILABLE("GetUserData")); }

    Span<const ActorHandle> GetNestedLinkActors(Error& error) override {
        return Refuse<Span<const ActorHandle>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetNestedLinkActors"));
    }
    Span<const ActorHandle> GetNestedSoftActors(Error& error) override {
        return Refuse<Span<const ActorHandle>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetNestedSoftActors"));
    }
    ArticulatedShapeInfo GetArticulatedShapeInfo(Error& error) override {
        return Refuse<ArticulatedShapeInfo>(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedShapeInfo"));
    }
    Span<Constraint* const> GetJointLimitConstraints(Error& error) override {
        return Refuse<Span<Constraint* const>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetJointLimitConstraints"));
    }
    Span<const ArticulatedJointFrictionParams> GetArticulatedJointFrictionParams(Error& error) override {
        return Refuse<Span<const ArticulatedJointFrictionParams>>(
            error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedJointFrictionParams"));
    }
    void SetArticulatedJointFrictionParams(Span<const ArticulatedJointFrictionParams>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedJointFrictionParams"));
    }
    Span<const float> GetArticulatedJointInertiaParams(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedJointInertiaParams"));
    }
    void SetArticulatedJointInertiaParams(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedJointInertiaParams"));
    }
    void GetJointLimits(Span<JointLimit>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetJointLimits"));
    }

    void GetArticulatedPose(Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedPose"));
    }
    void GetLinkTransforms(Span<TransformRT>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetLinkTransforms"));
    }
    void GetArticulatedJointVelocities(Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedJointVelocities"));
    }
    void SetArticulatedPoseFromLinks(Span<const TransformRT>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedPoseFromLinks"));
    }
    void SetArticulatedPoseFromJoints(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedPoseFromJoints"));
    }
    void SetArticulatedJointVelocities(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedJointVelocities"));
    }
    void AddDeltaToArticulatedPose(Span<const float>, Span<const float>, Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddDeltaToArticulatedPose"));
    }
    void ComputeArticulatedPoseDelta(Span<const float>, Span<const float>, Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ComputeArticulatedPoseDelta"));
    }
    void ComputeArticulatedPoseDistance(Span<const float>, Span<const float>, Span<float>, Span<float>,
                                        Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ComputeArticulatedPoseDistance"));
    }

    bool HasPoseController(Error& error) override {
        return Refuse<bool>(error, TARVO_ACTOR_NOT_AVAILABLE("HasPoseController"));
    }
    void AddPoseController(const PoseControllerParams&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("AddPoseController"));
    }
    void RemovePoseController(Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("RemovePoseController"));
    }
    void SetTargetLinkTransforms(Span<const TransformRT>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetTargetLinkTransforms"));
    }
    void SetArticulatedTargetPose(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedTargetPose"));
    }
    void ResetTargetLinkTransforms(Span<const TransformRT>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ResetTargetLinkTransforms"));
    }
    void ResetTargetPose(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("ResetTargetPose"));
    }
    void SetArticulatedTargetVelocity(Span<const float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetArticulatedTargetVelocity"));
    }
    Span<const PoseConstraintRecord> GetPoseControllerConstraints(Error& error) override {
        return Refuse<Span<const PoseConstraintRecord>>(error,
                                                        TARVO_ACTOR_NOT_AVAILABLE("GetPoseControllerConstraints"));
    }
    void GetPoseControllerParams(PoseControllerParams&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetPoseControllerParams"));
    }
    void SetPoseControllerParams(const PoseControllerParams&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetPoseControllerParams"));
    }
    void GetArticulatedTargetPose(Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedTargetPose"));
    }
    void GetTargetLinkTransforms(Span<TransformRT>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetTargetLinkTransforms"));
    }
    Span<const float> GetPoseControllerForce(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetPoseControllerForce"));
    }

    // Answers false even for a link, since the tag is not consulted; the log entry marks the call
    // as refused. Code in this class that needs to know tests TagArticulatedLinkActor directly.
    bool IsNestedLinkActor() override { return RefuseLogged<bool>(TARVO_ACTOR_NOT_AVAILABLE("IsNestedLinkActor")); }
    bool IsNestedSoftActor() override { return RefuseLogged<bool>(TARVO_ACTOR_NOT_AVAILABLE("IsNestedSoftActor")); }
    ActorHandle GetArticulatedActor(Error& error) override {
        return Refuse<ActorHandle>(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedActor"));
    }
    Span<const float> GetLinkJacobian(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetLinkJacobian"));
    }

private:
    // The checks every placement makes: links move only with their articulated actor, and the
    // transform must be finite with a rotation that has a direction.
    void CheckPlaceable(const TransformRT& transform, const char* finiteMessage, Error& error) {
        // Failures are recorded and the checks carry on, so the caller must test the Error
        // afterwards. Nothing is returned and the transform itself is not altered.
        if (_registry->all_of<TagArticulatedLinkActor>(_entity)) {
            TARVO_SET_ERROR(error, "You cannot set the transform of a link actor directly. Please use the "
                                   "articulated actor's transform and pose instead.");
        }
        if (!IsFiniteTransform(transform)) {
            TARVO_SET_ERROR(error, finiteMessage);
        }
        // Only the exact zero quaternion is refused, as it gives no direction to normalize. Any
        // other finite length is let through, since the callers scale the rotation to unit length
        // before they place the actor.
        const Quaternion& q = transform.rotation;
        if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) {
            TARVO_SET_ERROR(error, "The rotation of a transform must not be zero.");
        }
    }

    // Moves the actor's root to a checked transform and ends its step history, so that the next
    // step neither reuses the old multistep data nor keeps the old step bounds.
    void PlaceRoot(const TransformRT& transform, Error& error) {
        auto& reg = *_registry;
        // Refused before anything is written: an articulated actor's root is tied to the poses of
        // its links, and moving the root alone would leave them behind.
        if (reg.all_of<TagArticulatedActor>(_entity)) {
            TARVO_SET_ERROR(error, "Actor::SetRootTransform is not available yet for this actor kind.");
            return;
        }
        auto* root = reg.try_get<CRootTransform>(_entity);
        if (root == nullptr) {
            TARVO_SET_ERROR(error, "CRootTransform component not found");
            return;
        }
        const auto* inertia = reg.try_get<CRigidBodyInertia>(_entity);
        auto* state = reg.try_get<CRigidState<TimeStep::Current>>(_entity);
        // A dynamic rigid actor keeps its pose twice, as the root transform and as the solver's
        // state at the centre of mass. Both are handed over together so that they keep describing
        // the same placement; writing the root alone would leave the solver at the old pose.
        if (inertia != nullptr && state != nullptr) {
            rigid::SetRootTransform(transform, *inertia, *root, *state);
        } else {
            // Without a rigid state to keep in step, the root transform is the whole placement.
            // The previous transform is left alone here.
            root->worldFromLocal = transform;
        }
        InvalidateActorStepHistory(reg, _entity);
    }

    // A rigid frame (three translations and a quaternion) becomes three translations and a
    // rotation vector; a rod's DOFs are its leading pose values; any other kind's pose values after
    // its leading rigid frame fill the last DOF positions in order.
    void PoseToDofs(const float* pose, int32_t poseSize, float* dofs, int32_t dofsSize) const {
        // Requires at least dofsSize pose values, because the copy takes exactly that many from
        // the front. Pose values beyond them have no DOF and are dropped.
        if (_registry->all_of<TagRodActor>(_entity)) {
            std::copy(pose, pose + dofsSize, dofs);
            return;
        }
        // Seven pose values and six DOFs are the least that hold a rigid frame. With fewer nothing
        // is written, and the target keeps what it held before the call.
        if (poseSize < 7 || dofsSize < 6) {
            return;
        }
        // Entries 3 to 6 are the quaternion, and the result is the rotation axis scaled by the
        // angle in radians. A quarter turn about z becomes (0, 0, 1.5708), so four values turn
        // into three.
        const NdArray<float, 3> rotation = rigid::RotationVector({pose[3], pose[4], pose[5], pose[6]});
        const float frame[6] = {pose[0], pose[1], pose[2], rotation[0], rotation[1], rotation[2]};
        std::copy(frame, frame + 6, dofs);
        // Takes the smaller of the two remainders so that neither array is overrun, and lines both
        // up at their ends. With 10 pose values and 8 DOFs it is min(3, 2) = 2: pose[8] and
        // pose[9] go to dofs[6] and dofs[7]. A rigid actor has a remainder of 0 and copies
        // nothing.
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
        // Points into the component and not to a copy, so it is meant for immediate use: adding or
        // removing such components may move it. Both callers box the shape at once and keep no
        // pointer.
        return &volume->localShape;
    }

    // The member pointer selects the linear or the angular field, so that both getters share the
    // same checks. The fourth lane of the stored vector is dropped.
    NdArray<float, 3> PreviousVelocity(Simd<float, 4> CPrevRigidVelocity::*field, Error& error) const {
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

    // Every actor carries its record from its creation.
    const CActorInfo& Info() const { return _registry->get<CActorInfo>(_entity); }

    // These three members are fixed at construction and hold no copy of actor data. Several handle
    // objects for the same entity therefore see each other's changes at once.
    entt::basic_registry<entt::entity>* _registry;
    entt::entity _entity;
    Scene* _scene;
};

#undef TARVO_ACTOR_NOT_AVAILABLE

} // namespace

// Makes a handle for an entity that already exists; no component is added here. The entity must
// carry its CActorInfo record before GetName or GetType is called, as they fetch it without a
// presence test. The caller owns the returned object, but not the actor behind it.
std::unique_ptr<Actor> CreateActorInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            Scene* scene) {
    TARVO_ASSERT(e != entt::null);
    TARVO_ASSERT(scene != nullptr);
    return std::make_unique<ActorInterfaceImpl>(&registry, e, scene);
}

} // namespace tarvo

namespace tarvo::actor {

// Registers only CUserData; the other components that the handle looks up have to be registered
// elsewhere before they are used.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CUserData>(registry);
}

// Decided from the actor type alone, without a registry: it says whether a kind can have nested
// actors, not whether a given actor has some.
bool CanOwnNestedActors(ActorType type) {
    return type == ActorType::Articulated;
}

} // namespace tarvo::actor
