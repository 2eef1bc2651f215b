#include "tarvo_actor.h"

#include <type_traits>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_physics/tarvo_scene.h"

#include "tarvo_common_components.h"
#include "tarvo_ecs_registry.h"

namespace tarvo {

Actor::~Actor() = default;

namespace {

// The operations whose components and systems arrive with later modules refuse plainly: through
// the Error where they take one, otherwise with an Error log. Each returns its usual default, so
// nothing reads as a success.
#define TARVO_ACTOR_NOT_AVAILABLE(operation) "Actor::" operation " is not available yet."

template <typename R = void> R Refuse(Error& error, const char* message) {
    TARVO_SET_ERROR(error, message);
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

template <typename R = void> R RefuseLogged(const char* message) {
    TARVO_LOG_ERROR("%s", message);
    if constexpr (!std::is_void_v<R>) {
        return R{};
    }
}

// The engine's handle object: which registry, which entity, which scene. Everything else is
// looked up in the registry by every operation.
class ActorInterfaceImpl final : public ActorInterface {
public:
    ActorInterfaceImpl(entt::basic_registry<entt::entity>* registry, entt::entity entity, Scene* scene)
        : _registry(registry), _entity(entity), _scene(scene) {}

    ActorHandle GetHandle() override {
        const uint64_t sceneHandle = _scene->GetHandle().value;
        if (sceneHandle == 0 || _entity == entt::null) {
            return ActorHandle{};
        }
        return ActorHandle::FromParts(sceneHandle, entt::to_integral(_entity));
    }
    Context* GetContext() override { return _scene->GetContext(); }
    const Context* GetContext() const override { return static_cast<const Scene*>(_scene)->GetContext(); }
    Scene* GetScene() override { return _scene; }
    const Scene* GetScene() const override { return _scene; }
    const char* GetName() override { return Info().name.c_str(); }
    ActorType GetType() override { return Info().type; }

    ConvergenceStatus GetConvergenceStatus() override {
        const auto* status = _registry->try_get<CConvergenceStatus>(_entity);
        return status != nullptr ? status->stepStatus : ConvergenceStatus::None;
    }

    bool IsStatic() override { return _registry->all_of<TagStaticActor>(_entity); }

    ContactParams GetContactParams(Error& error) override {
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
        ValidateContactParams(params, error);
        if (error.IsOK()) {
            *stored = params;
        }
    }

    // Collider information arrives with collision detection; until then no actor has a collider.
    ColliderType GetColliderType() override { return ColliderType::None; }

    bool HasRootTransform() override { return RefuseLogged<bool>(TARVO_ACTOR_NOT_AVAILABLE("HasRootTransform")); }
    TransformRT GetRootTransform() override {
        return RefuseLogged<TransformRT>(TARVO_ACTOR_NOT_AVAILABLE("GetRootTransform"));
    }
    void SetRootTransform(const TransformRT&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetRootTransform"));
    }
    NdArray<float, 3> GetCenterOfMass(Error& error) override {
        return Refuse<NdArray<float, 3>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetCenterOfMass"));
    }
    TransformRT GetCenterOfMassTransform(Error& error) override {
        return Refuse<TransformRT>(error, TARVO_ACTOR_NOT_AVAILABLE("GetCenterOfMassTransform"));
    }
    void SetCenterOfMassTransform(const TransformRT&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetCenterOfMassTransform"));
    }
    NdArray<float, 6> GetMomentOfInertia(Error& error) override {
        return Refuse<NdArray<float, 6>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetMomentOfInertia"));
    }
    void SetVelocity(const NdArray<float, 3>&, const NdArray<float, 3>&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetVelocity"));
    }
    NdArray<float, 3> GetLinearVelocity(Error& error) override {
        return Refuse<NdArray<float, 3>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetLinearVelocity"));
    }
    NdArray<float, 3> GetAngularVelocity(Error& error) override {
        return Refuse<NdArray<float, 3>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetAngularVelocity"));
    }
    float GetMass(Error& error) override { return Refuse<float>(error, TARVO_ACTOR_NOT_AVAILABLE("GetMass")); }
    float GetDensity(Error& error) override { return Refuse<float>(error, TARVO_ACTOR_NOT_AVAILABLE("GetDensity")); }
    void SetDensity(float, Error& error) override { Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetDensity")); }
    void SetInertiaProperties(float, const NdArray<float, 3>&, const NdArray<float, 6>&, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("SetInertiaProperties"));
    }

    float GetElasticEnergy(Error& error) override {
        return Refuse<float>(error, TARVO_ACTOR_NOT_AVAILABLE("GetElasticEnergy"));
    }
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
        return RefuseLogged<std::string_view>(TARVO_ACTOR_NOT_AVAILABLE("GetContactLayer"));
    }
    void SetContactLayer(std::string_view) override { RefuseLogged(TARVO_ACTOR_NOT_AVAILABLE("SetContactLayer")); }

    int GetNumDofs() override { return RefuseLogged<int>(TARVO_ACTOR_NOT_AVAILABLE("GetNumDofs")); }
    void GetDofValues(Span<const int>, Span<float>, Error& error) override {
        Refuse(error, TARVO_ACTOR_NOT_AVAILABLE("GetDofValues"));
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
    Aabb GetAabbLocal(Error& error) override { return Refuse<Aabb>(error, TARVO_ACTOR_NOT_AVAILABLE("GetAabbLocal")); }
    Aabb GetAabbWorld(Error& error) override { return Refuse<Aabb>(error, TARVO_ACTOR_NOT_AVAILABLE("GetAabbWorld")); }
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

    bool IsNestedLinkActor() override { return RefuseLogged<bool>(TARVO_ACTOR_NOT_AVAILABLE("IsNestedLinkActor")); }
    bool IsNestedSoftActor() override { return RefuseLogged<bool>(TARVO_ACTOR_NOT_AVAILABLE("IsNestedSoftActor")); }
    ActorHandle GetArticulatedActor(Error& error) override {
        return Refuse<ActorHandle>(error, TARVO_ACTOR_NOT_AVAILABLE("GetArticulatedActor"));
    }
    Span<const float> GetLinkJacobian(Error& error) override {
        return Refuse<Span<const float>>(error, TARVO_ACTOR_NOT_AVAILABLE("GetLinkJacobian"));
    }

private:
    // Every actor carries its record from its creation.
    const CActorInfo& Info() const { return _registry->get<CActorInfo>(_entity); }

    entt::basic_registry<entt::entity>* _registry;
    entt::entity _entity;
    Scene* _scene;
};

#undef TARVO_ACTOR_NOT_AVAILABLE

} // namespace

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

bool CanOwnNestedActors(ActorType type) {
    return type == ActorType::Articulated;
}

} // namespace tarvo::actor
