/*
 * Gives callers one object per constraint entity, through which they read and change its
 * parameters, targets and queries. The object holds no constraint values: its calls look the
 * components up in the scene's registry, so changes made elsewhere are seen at once. Setters leave
 * a call alone when the passed Error is already set, then check the value, then look for a
 * matching component, and they write last, so a refused call changes nothing. Target setters write
 * the current target; UpdateOldTarget carries it over to the stage start. Returned spans view
 * component storage rather than copies.
 */
#include "constraints/tarvo_constraint_interface.h"

#include <cmath>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_restore_limits.h"
#include "system/tarvo_constraint.h"
#include "rigid/tarvo_rigid.h"
#include "actor/tarvo_query.h"

namespace tarvo {

Constraint::~Constraint() = default;

namespace {

// Shared by GetActor and GetActorDofs, which take no Error and so report a bad index through the
// log and an empty result.
constexpr const char* kActorIndexOutOfBounds = "Actor index out of bounds";

bool IsFinite3(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool IsFiniteQuaternion(const Quaternion& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// Asked before normalizing, which divides by the length. The bound is a small length rather than
// exact zero: w = 1e-3 alone passes, w = 1e-7 alone is refused. A NaN component fails the
// comparison too.
bool IsNonZeroQuaternion(const Quaternion& q) {
    return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) > 1e-6f;
}

// +0 and -0 pass; negative values, infinities and NaN fail.
bool IsNonNegativeAndFinite(float value) {
    return std::isfinite(value) && value >= 0.0f;
}

template <typename T> using CurrentTarget = CConstraintTarget<T, TimeStep::Current>;

// Copies the entity's current target of type T into its old one when it has both.
template <typename T> bool CopyToOldTarget(entt::basic_registry<entt::entity>& registry, entt::entity e) {
    auto* current = registry.try_get<CurrentTarget<T>>(e);
    auto* old = registry.try_get<CConstraintTarget<T, TimeStep::StageStart>>(e);
    // False tells UpdateOldTarget to try the next target type; nothing has been written by then.
    if (current == nullptr || old == nullptr) {
        return false;
    }
    UpdateConstraintOldTarget(*current, *old);
    return true;
}

// Owns neither the registry nor the scene, so both must outlive it. Info() uses the registry's
// get, which requires the component to exist: once the constraint entity is destroyed, the
// accessors built on it must not be called.
class ConstraintInterfaceImpl final : public ConstraintInterface {
public:
    ConstraintInterfaceImpl(entt::basic_registry<entt::entity>& registry, entt::entity entity, Scene* scene)
        : _registry(&registry), _entity(entity), _scene(scene) {}

    ConstraintType GetType() const override { return Info().type; }

    ConstraintHandle GetHandle() const override {
        // _scene is a pointer to a mutable Scene even inside a const method; the cast makes this
        // call go through a const one.
        const uint64_t sceneHandle = static_cast<const Scene*>(_scene)->GetHandle().value;
        // A scene without a handle value, or a null entity, yields the default handle instead of
        // one packed from half-valid parts.
        if (sceneHandle == 0 || _entity == entt::null) {
            return ConstraintHandle{};
        }
        return ConstraintHandle::FromParts(sceneHandle, entt::to_integral(_entity));
    }

    float GetStiffness() const override { return Info().params.stiffness; }
    void SetStiffness(float stiffness, Error& error) override {
        SetNonNegative(&ConstraintParams::stiffness, stiffness, "Stiffness must be non-negative and finite.", error);
    }

    float GetDamping() const override { return Info().params.damping; }
    void SetDamping(float damping, Error& error) override {
        SetNonNegative(&ConstraintParams::damping, damping, "Damping must be non-negative and finite.", error);
    }

    float GetSaturation() const override { return Info().params.saturation; }
    void SetSaturation(float saturation, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        if (!std::isfinite(saturation)) {
            TARVO_SET_ERROR(error, "Saturation must be finite.");
            return;
        }
        // The sign selects the law: negative turns saturation off, positive is the residual size
        // at which the elastic force stops growing. Zero is neither, and the saturated law divides
        // by this value. -0 compares equal to 0 and is refused as well.
        if (saturation == 0.0f) {
            TARVO_SET_ERROR(error, "Saturation must not be zero. Use any negative value to disable saturation or a "
                                   "positive value to enable it.");
            return;
        }
        MutableInfo().params.saturation = saturation;
    }

    DynamicArray<float> EvaluateConstraint() const override {
        DynamicArray<float> values;
        values.Resize(size_t(GetConstraintResidualSize(Info().type)), 0.0f);
        // A kind without residual values gets an empty array and is not evaluated.
        if (values.empty()) {
            return values;
        }
        // Required by EvalConstraint, but not passed on: the caller gets the residual values
        // alone.
        bool active = false;
        EvalConstraint<TimeStep::Current>(*_registry, _entity, {values.data(), values.size()}, {}, {}, active);
        return values;
    }

    Span<const float> GetConstraintForce(Error& error) const override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* force = _registry->try_get<CQueryConstraintForce>(_entity);
        // A missing component means the query was not registered; zero rows mean it has no result
        // yet. Both give the same error. The span returned below points into the component, so it
        // must not be kept once the query is cancelled or its storage changes.
        if (force == nullptr || force->force.Rows() == 0) {
            TARVO_SET_ERROR(error, "If you registered for the query, then the results should be available after the "
                                   "next simulation step.");
            return {};
        }
        return {force->force.Data(), size_t(force->force.Rows())};
    }

    int32_t GetNumActors() const override { return isize(Info().actors); }

    Actor* GetActor(int32_t actorIndex) override {
        const CConstraintInfo& info = Info();
        if (actorIndex < 0 || actorIndex >= isize(info.actors)) {
            // A caller's index, not an engine fault: no trap.
            TARVO_LOG_ERROR("%s", kActorIndexOutOfBounds);
            return nullptr;
        }
        // The constraint stores bare entities; joined with the scene's handle value, one becomes
        // the handle by which the scene finds the actor object.
        const ActorHandle handle =
            ActorHandle::FromParts(_scene->GetHandle().value, entt::to_integral(info.actors[size_t(actorIndex)]));
        Actor* actor = _scene->GetActor(handle);
        TARVO_ASSERT_MSG(actor, "If the actor was destroyed, then this constraint should have been destroyed too");
        return actor;
    }
    const Actor* GetActor(int32_t actorIndex) const override {
        // Reuses the lookup of the other overload, which writes no member of this object, so
        // casting const away changes nothing here.
        return const_cast<ConstraintInterfaceImpl*>(this)->GetActor(actorIndex);
    }

    Span<const int32_t> GetActorDofs(int32_t actorIndex) const override {
        const CConstraintInfo& info = Info();
        // Checked against actorDofs rather than actors, because this is the array indexed below.
        if (actorIndex < 0 || actorIndex >= isize(info.actorDofs)) {
            TARVO_LOG_ERROR("%s", kActorIndexOutOfBounds);
            return {};
        }
        const std::vector<int32_t>& dofs = info.actorDofs[size_t(actorIndex)];
        return {dofs.data(), dofs.size()};
    }

    void SetTargetPosition(const NdArray<float, 3>& position, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        if (!IsFinite3(position)) {
            TARVO_SET_ERROR(error, "Target position must be finite.");
            return;
        }
        if (!IsWithinPlacementLimit(position.data(), 3)) {
            TARVO_SET_ERROR(error, kPlacementBeyondLimit);
            return;
        }
        // A position target is stored either on its own or as part of a transform. In a transform
        // only the translation is replaced, so position and rotation can be set in either order
        // without one undoing the other.
        if (auto* target = _registry->try_get<CurrentTarget<NdArray<float, 3>>>(_entity)) {
            target->value = position;
        } else if (auto* transform = _registry->try_get<CurrentTarget<TransformRT>>(_entity)) {
            transform->value.translation = position;
        } else {
            TARVO_SET_ERROR(error, "Constraint type has no position target");
        }
    }

    void SetTargetRotation(const Quaternion& rotation, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        if (!IsFiniteQuaternion(rotation)) {
            TARVO_SET_ERROR(error, "Target quaternion must be finite.");
            return;
        }
        if (!IsNonZeroQuaternion(rotation)) {
            TARVO_SET_ERROR(error, "Target quaternion must be non-zero.");
            return;
        }
        // Stored at unit length, so callers may pass any scale: w = 2 alone is stored as w = 1.
        const Quaternion unit = rigid::NormalizeQuaternion(rotation);
        if (auto* target = _registry->try_get<CurrentTarget<Quaternion>>(_entity)) {
            target->value = unit;
        } else if (auto* transform = _registry->try_get<CurrentTarget<TransformRT>>(_entity)) {
            transform->value.rotation = unit;
        } else {
            TARVO_SET_ERROR(error, "Constraint type has no rotation target");
        }
    }

    void SetTargetDofValue(float value, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        if (!std::isfinite(value)) {
            TARVO_SET_ERROR(error, "Target DoF value must be finite.");
            return;
        }
        // A DoF value is metres or radians: held to the same limit as a position.
        if (!IsWithinPlacementLimit(&value, 1)) {
            TARVO_SET_ERROR(error, kPlacementBeyondLimit);
            return;
        }
        auto* target = _registry->try_get<CurrentTarget<float>>(_entity);
        if (target == nullptr) {
            TARVO_SET_ERROR(error, "Component component not found");
            return;
        }
        target->value = value;
    }

    void UpdateOldTarget(Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        // The chain stops at the first type for which the entity has both a current and an old
        // target, so one call copies at most one. Damping acts on the change of the residual since
        // the stage start; after this call a jump of the target no longer counts as part of that
        // change.
        if (!CopyToOldTarget<float>(*_registry, _entity) && !CopyToOldTarget<NdArray<float, 3>>(*_registry, _entity) &&
            !CopyToOldTarget<Quaternion>(*_registry, _entity) && !CopyToOldTarget<TransformRT>(*_registry, _entity)) {
            TARVO_SET_ERROR(error, "Constraint type has no old target");
        }
    }

    void SetReferenceRotations(const Quaternion& first, const Quaternion& second, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        if (!IsFiniteQuaternion(first) || !IsFiniteQuaternion(second)) {
            TARVO_SET_ERROR(error, "Reference rotations must be finite.");
            return;
        }
        if (!IsNonZeroQuaternion(first) || !IsNonZeroQuaternion(second)) {
            TARVO_SET_ERROR(error, "Reference quaternions must be non-zero.");
            return;
        }
        // A quaternion target alone is not enough: it must belong to one of the two kinds below,
        // whose target is a rotation of the second body relative to the first.
        auto* target = _registry->try_get<CurrentTarget<Quaternion>>(_entity);
        if (target == nullptr ||
            !_registry->any_of<CConstraintData<ConstraintType::JointRotationTracking>,
                               CConstraintData<ConstraintType::RodElementRotationToRigid>>(_entity)) {
            TARVO_SET_ERROR(error, "Constraint must have a relative rotation target");
            return;
        }
        // The target is first^-1 * second. The conjugate equals the inverse only at unit length,
        // hence the inner normalizations; the outer one removes the rounding error of the product.
        // With first at 90 and second at 120 degrees about the same axis, the target is 30 degrees
        // about it; equal rotations give the identity. The old target is left as it was.
        target->value = rigid::NormalizeQuaternion(rigid::NormalizeQuaternion(first).Conjugate() *
                                                   rigid::NormalizeQuaternion(second));
    }

    Span<const float> GetMinValues(Error& error) const override {
        return Limits(error, true, "Constraint type does not support min values");
    }
    Span<const float> GetMaxValues(Error& error) const override {
        return Limits(error, false, "Constraint type does not support max values");
    }

    QueryHandle RegisterQuery(QueryType type, Error& error) override {
        // The qualification is needed: inside the class the plain name finds this member, which
        // hides the free function.
        return tarvo::RegisterQuery(*_registry, _entity, type, false, error);
    }
    void CancelQuery(QueryHandle query) override { tarvo::CancelQuery(*_registry, _entity, query); }
    bool SupportsQuery(QueryType type) const override {
        // A local error serves as the probe: the check reports through it, and its message is
        // dropped.
        Error unsupported;
        SetErrorIfQueryNotSupported(*_registry, _entity, type, unsupported);
        return unsupported.IsOK();
    }

private:
    // The member pointer picks the field, so stiffness and damping share one check and differ only
    // in the message.
    void SetNonNegative(float ConstraintParams::*field, float value, const char* message, Error& error) {
        if (!error.IsOK()) {
            return;
        }
        if (!IsNonNegativeAndFinite(value)) {
            TARVO_SET_ERROR(error, message);
            return;
        }
        MutableInfo().params.*field = value;
    }

    const CConstraintInfo& Info() const { return _registry->get<CConstraintInfo>(_entity); }
    CConstraintInfo& MutableInfo() { return _registry->get<CConstraintInfo>(_entity); }

    // Serves both the lower and the upper bounds. The kinds are told apart by which data component
    // the entity carries: three values for the two rotation ranges, one for a single DOF. The
    // unsupported text is set as the error when none is found.
    Span<const float> Limits(Error& error, bool lower, const char* unsupported) const {
        if (!error.IsOK()) {
            return {};
        }
        if (const auto* range = _registry->try_get<CConstraintData<ConstraintType::Articulated3dRotationRange>>(_entity)) {
            return {(lower ? range->minValues : range->maxValues).data(), 3};
        }
        if (const auto* range = _registry->try_get<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(_entity)) {
            // The address of a single float serves as an array of length one.
            return {lower ? &range->minValue : &range->maxValue, 1};
        }
        if (const auto* range = _registry->try_get<CConstraintData<ConstraintType::JointRotationRange>>(_entity)) {
            return {(lower ? range->minAngles : range->maxAngles).data(), 3};
        }
        TARVO_SET_ERROR(error, unsupported);
        return {};
    }

    entt::basic_registry<entt::entity>* _registry;
    entt::entity _entity;
    Scene* _scene;
};

} // namespace

// The caller owns the object, and dropping it leaves the constraint entity in place. No component
// is read here, so CConstraintInfo need only exist by the first accessor call that uses it.
std::unique_ptr<Constraint> CreateConstraintInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                                      Scene* scene) {
    TARVO_ASSERT(e != entt::null);
    TARVO_ASSERT(scene != nullptr);
    return std::make_unique<ConstraintInterfaceImpl>(registry, e, scene);
}

} // namespace tarvo
