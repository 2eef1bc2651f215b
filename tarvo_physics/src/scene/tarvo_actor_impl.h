/*
 * Answers calls on one actor by reading and changing the components of its entity, so two handles
 * on the same entity act on the same state. Tag tests and plain forwards are done inline, and the
 * actor's kind shows in its record and tags rather than in a subclass. Operations that can be
 * refused take an Error, which the caller must look at because the returned value alone does not
 * tell failure from a real result. Query results follow an order: register the query, let a
 * simulation step run, read the output, then cancel with the handle from registration. The private
 * part holds the argument checks and the helpers, several of them parameterised by a member
 * pointer, function pointer or component type so that one body can serve several public methods.
 */
#pragma once

#include <cmath>
#include <string_view>
#include <type_traits>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_actor.h"
#include "actor/tarvo_query.h"

namespace tarvo {

// The engine's handle object: which registry, which entity, which scene. Everything else is
// looked up in the registry by every operation. Made by CreateActorInterface (tarvo_actor.h);
// declared here so that its operations can sit in a file per actor kind, as the sections below
// say.
class ActorInterfaceImpl final : public ActorInterface {
public:
    // Stores the three values and looks nothing up, so construction cannot fail and proves nothing
    // about the entity. The entity must be alive and carry its CActorInfo by the time a method
    // such as GetName or GetType is called.
    ActorInterfaceImpl(entt::basic_registry<entt::entity>* registry, entt::entity entity, Scene* scene)
        : _registry(registry), _entity(entity), _scene(scene) {}

    // ---- Every kind (tarvo_actor.cpp): identity, contact parameters, placement, mass and inertia,
    // velocity, DOF values, external forces, queries and their contact outputs, user data.
    ActorHandle GetHandle() override;
    Context* GetContext() override { return _scene->GetContext(); }
    // In a const method _scene is still a pointer to a non-const Scene, because const covers the
    // pointer and not what it points to. The cast picks the const overload of Scene::GetContext.
    const Context* GetContext() const override { return static_cast<const Scene*>(_scene)->GetContext(); }
    Scene* GetScene() override { return _scene; }
    const Scene* GetScene() const override { return _scene; }
    // The pointer leads into the name string inside the registry record. It goes stale when that
    // string changes or the record is moved or destroyed, so copy the text if it must be kept.
    const char* GetName() override { return Info().name.c_str(); }
    ActorType GetType() override { return Info().type; }
    ConvergenceStatus GetConvergenceStatus() override;
    // A tag carries its meaning by being present: all_of with one type asks whether the entity has
    // that component, and no value is read. The answer follows the registry at the moment of the
    // call.
    bool IsStatic() override { return _registry->all_of<TagStaticActor>(_entity); }
    ContactParams GetContactParams(Error& error) override;
    void SetContactParams(const ContactParams& params, Error& error) override;
    ColliderType GetColliderType() override;
    bool HasRootTransform() override { return _registry->all_of<CRootTransform>(_entity); }
    // There is no Error argument here, so a missing root transform cannot be reported through one.
    // Ask HasRootTransform first when the kind of actor is not known.
    TransformRT GetRootTransform() override;
    void SetRootTransform(const TransformRT& transform, Error& error) override;
    NdArray<float, 3> GetCenterOfMass(Error& error) override;
    TransformRT GetCenterOfMassTransform(Error& error) override;
    void SetCenterOfMassTransform(const TransformRT& transform, Error& error) override;
    // Six numbers are enough because an inertia tensor is a symmetric 3x3 matrix: three diagonal
    // entries and three off-diagonal ones. SetInertiaProperties takes its moments in the same
    // count.
    NdArray<float, 6> GetMomentOfInertia(Error& error) override;
    // Both velocities are passed in one call and there is no setter for just one. To change the
    // linear part alone, read the angular part first and pass it back.
    void SetVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error) override;
    NdArray<float, 3> GetLinearVelocity(Error& error) override;
    NdArray<float, 3> GetAngularVelocity(Error& error) override;
    float GetMass(Error& error) override;
    float GetDensity(Error& error) override;
    void SetDensity(float density, Error& error) override;
    void SetInertiaProperties(float mass, const NdArray<float, 3>& centerOfMass, const NdArray<float, 6>& moments,
                              Error& error) override;
    ShapeHandle GetShape(Error& error) override;
    std::string_view GetContactLayer() override;
    void SetContactLayer(std::string_view name) override;
    // GetNumDofs is not const in the interface, so const helpers cannot call it. The count lives
    // in the const NumDofs, which both sides can use.
    int GetNumDofs() override { return NumDofs(); }
    void GetDofValues(Span<const int> indices, Span<float> out, Error& error) override;
    void FindPointContacts(Span<const NdArray<float, 3>> points, Span<float> distances, Error& error) override;
    Aabb GetAabbLocal(Error& error) override;
    Aabb GetAabbWorld(Error& error) override;
    void SetExternalForcesOnDofs(Span<const int> dofs, Span<const float> forces, Error& error) override;
    void ClearExternalForces() override;
    void GetExternalForces(Span<float> outForces, Error& error) override;
    // A Span owns nothing, so this and the other getters that return one hand out a view of
    // storage kept elsewhere. Read or copy the values before the next step or any change to the
    // actor. Getters with an out parameter write into the caller's own buffer instead.
    Span<const QueryContactPoint> GetContactPoints(Error& error) override;
    Span<const NodeContactForce> GetNodeContactForces(Error& error) override;
    NdArray<float, 3> GetContactForceWorld(Error& error) override;
    NdArray<float, 3> GetContactTorqueWorld(Error& error) override;
    NdArray<float, 3> GetContactForceFromActorWorld(const Actor* other, Error& error) override;
    SdfDistancesResult GetSdfDistances(Error& error) override;
    // Keep the returned handle, since CancelQuery needs it. After a plain registration the
    // matching getter has results once a simulation step has run, as kQueryResultsAfterNextStep
    // tells the caller.
    QueryHandle RegisterQuery(QueryType type, Error& error) override;
    QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) override;
    // The tarvo:: qualifier is needed: inside the class the plain name finds this one-argument
    // member and hides the namespace function that takes the registry and the entity.
    void CancelQuery(QueryHandle query) override { tarvo::CancelQuery(*_registry, _entity, query); }
    bool SupportsQuery(QueryType type) override;
    void SetUserData(void* userData) override {
        // emplace_or_replace makes repeated calls valid, where a plain emplace requires that the
        // component is not there yet. A second call overwrites the first pointer, and passing null
        // stores a null pointer rather than removing the component.
        _registry->emplace_or_replace<CUserData>(_entity, CUserData{userData});
    }
    void* GetUserData() override;

    // ---- The node-based kinds, soft bodies, shells and rods above all (tarvo_actor_deformable.cpp):
    // elastic energy, recentring, displacements, materials, meshes, node outputs and regions, and
    // the Dirichlet boundary conditions.
    float GetElasticEnergy(Error& error) override;
    RecenteringParams GetRecenteringParams() override;
    void SetRecenteringParams(const RecenteringParams& params, Error& error) override;
    Span<const float> GetDisplacements(Error& error) override;
    void SetDisplacements(Span<const float> values, Error& error) override;
    SoftMaterialParams GetSoftMaterialParams(Error& error) override;
    void SetSoftMaterialParams(const SoftMaterialParams& params, Error& error) override;
    MeshDataView GetMesh() override;
    MeshDataView GetSurfaceMesh() override;
    MeshDataView GetVisualMesh() override;
    Span<const float> GetSurfaceNodePositions(Error& error) override;
    Span<const float> GetSurfaceNodeNormals(Error& error) override;
    void ForEachNodeInAabb(const Aabb& box, bool surfaceOnly, const ActorNodeCallback& callback, Error& error) override;
    void ForEachNodeInObb(const Obb& box, bool surfaceOnly, const ActorNodeCallback& callback, Error& error) override;
    void ForEachNodeInSphere(const Sphere& sphere, bool surfaceOnly, const ActorNodeCallback& callback,
                             Error& error) override;
    Span<const float> GetNodePositions(Error& error) override;
    void SetZeroDisplacementsAndVelocities(Error& error) override;
    Span<const float> GetElementsDeformationGradient(Error& error) override;
    void SetNodePositionsLocal(Span<const float> positions, Error& error) override;
    void SetNodeVelocitiesLocal(Span<const float> velocities, Error& error) override;
    Span<const float> GetVisualNodePositions(Error& error) override;
    Span<const float> GetVisualNodeNormals(Error& error) override;
    Span<const int> GetBoundaryConditionDofs() override;
    Span<const float> GetBoundaryConditionValues() override;
    void AddBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values, Error& error) override;
    void AddPersistentBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values, Error& error) override;
    void AddBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions, Error& error) override;
    void AddPersistentBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions,
                                                  Error& error) override;
    void AddShapeBoundaryConditions(Error& error) override;
    void AddPersistentShapeBoundaryConditions(Error& error) override;
    void ClearBoundaryConditions() override { boundary_conditions::Clear(*_registry, _entity); }

    // ---- Articulated actors and their links (tarvo_actor_articulated.cpp): nested actors, joint
    // parameters and limits, poses and velocities, the pose controller and the link Jacobian.
    Span<const ActorHandle> GetNestedLinkActors(Error& error) override;
    Span<const ActorHandle> GetNestedSoftActors(Error& error) override;
    ArticulatedShapeInfo GetArticulatedShapeInfo(Error& error) override;
    Span<Constraint* const> GetJointLimitConstraints(Error& error) override;
    Span<const ArticulatedJointFrictionParams> GetArticulatedJointFrictionParams(Error& error) override;
    void SetArticulatedJointFrictionParams(Span<const ArticulatedJointFrictionParams> params, Error& error) override;
    Span<const float> GetArticulatedJointInertiaParams(Error& error) override;
    void SetArticulatedJointInertiaParams(Span<const float> inertias, Error& error) override;
    void GetJointLimits(Span<JointLimit> outLimits, Error& error) override;
    void GetArticulatedPose(Span<float> outPose, Error& error) override;
    void GetLinkTransforms(Span<TransformRT> outTransforms, Error& error) override;
    void GetArticulatedJointVelocities(Span<float> outVelocities, Error& error) override;
    void SetArticulatedPoseFromLinks(Span<const TransformRT> linkTransforms, Error& error) override;
    void SetArticulatedPoseFromJoints(Span<const float> pose, Error& error) override;
    void SetArticulatedJointVelocities(Span<const float> velocities, Error& error) override;
    // The delta is given per degree of freedom while pose and outPose are in pose form, so their
    // lengths can differ. A free rotation, for instance, has three degrees of freedom but takes
    // four numbers as a quaternion.
    void AddDeltaToArticulatedPose(Span<const float> pose, Span<const float> deltaDofs, Span<float> outPose,
                                   Error& error) override;
    void ComputeArticulatedPoseDelta(Span<const float> poseA, Span<const float> poseB, Span<float> outDelta,
                                     Error& error) override;
    void ComputeArticulatedPoseDistance(Span<const float> poseA, Span<const float> poseB, Span<float> outLinear,
                                        Span<float> outAngular, Error& error) override;
    bool HasPoseController(Error& error) override;
    void AddPoseController(const PoseControllerParams& params, Error& error) override;
    void RemovePoseController(Error& error) override;
    void SetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) override;
    void SetArticulatedTargetPose(Span<const float> pose, Error& error) override;
    void ResetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) override;
    void ResetTargetPose(Span<const float> pose, Error& error) override;
    void SetArticulatedTargetVelocity(Span<const float> velocities, Error& error) override;
    Span<const PoseConstraintRecord> GetPoseControllerConstraints(Error& error) override;
    void GetPoseControllerParams(PoseControllerParams& outParams, Error& error) override;
    void SetPoseControllerParams(const PoseControllerParams& params, Error& error) override;
    void GetArticulatedTargetPose(Span<float> outPose, Error& error) override;
    void GetTargetLinkTransforms(Span<TransformRT> outTransforms, Error& error) override;
    Span<const float> GetPoseControllerForce(Error& error) override;
    // Nested links and nested soft parts are entities of their own, marked by a tag, so each can
    // have its own handle. An entity without the tag gives false, not an error.
    bool IsNestedLinkActor() override { return _registry->all_of<TagArticulatedLinkActor>(_entity); }
    bool IsNestedSoftActor() override { return _registry->all_of<TagSoftSkinnedActor>(_entity); }
    ActorHandle GetArticulatedActor(Error& error) override;
    Span<const float> GetLinkJacobian(Error& error) override;

private:
    // ---- The checks and refusals every file of the handle shares.
    template <typename R = void> static R Refuse(Error& error, const char* message) {
        TARVO_SET_ERROR(error, message);
        // Lets a caller refuse and return in one statement. For a non-void R the result is
        // value-initialised: Refuse<float> returns 0 and a pointer type returns null. For void the
        // branch is dropped at compile time. R must therefore be constructible from empty braces.
        if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }

    // The one text of the query getters whose query was not registered.
    static constexpr const char* kComponentNotFound = "ComponentT component not found";
    // These texts are string literals with static storage, so even code that keeps just the
    // pointer never holds a dangling message. Text built at run time and passed to Refuse would
    // not have that guarantee.
    static constexpr const char* kQueryResultsAfterNextStep =
        "If you registered the query, then the results should be available after the next simulation step.";
    // A diverged step leaves the contact outputs empty; that is no contact-free result.
    static constexpr const char* kQueryResultsAfterDivergedStep =
        "The last simulation step diverged. The results should be available again after the next converged "
        "simulation step.";
    // One bad component is enough to fail: (1, 2, NaN) and (1, 2, infinity) both give false. Size
    // is not limited, so 1e30 passes although its square overflows a float.
    static bool IsFinite3(const NdArray<float, 3>& v) {
        return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    }

    static constexpr const char* kZeroRotation = "The rotation of a transform must not be zero.";
    // The comparison is exact, with no tolerance: (0, 0, 0, 0) is zero, while (0, 0, 0, 0.001) is
    // not. Negative zero compares equal to zero and counts as well. A NaN compares unequal to
    // everything, so a NaN rotation gives false here and has to be caught by IsFiniteTransform.
    static bool HasZeroRotation(const TransformRT& t) {
        const Quaternion& q = t.rotation;
        return q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f;
    }
    // Tests all seven numbers, four of rotation and three of translation. An all-zero rotation is
    // finite and passes, so this check and HasZeroRotation each catch input that the other lets
    // through.
    static bool IsFiniteTransform(const TransformRT& t) {
        const Quaternion& q = t.rotation;
        return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
               IsFinite3(t.translation);
    }

    // A caller's rotation need not be of unit length; it is scaled as the parameter auto-correction
    // does, so that the solver's poses stay unit quaternions.
    static TransformRT NormalizedRotation(const TransformRT& t) {
        // Only the rotation is scaled; the translation is copied as it is. A rotation of (0, 0, 0,
        // 2) has length 2 and becomes (0, 0, 0, 1), the same orientation. A zero rotation has no
        // direction to keep, so rule it out with HasZeroRotation before calling.
        return {rigid::NormalizeQuaternion(t.rotation), t.translation};
    }

    // ---- Helpers of every kind (tarvo_actor.cpp).
    void CheckPlaceable(const TransformRT& transform, const char* finiteMessage, Error& error);
    int NumDofs() const;
    int PoseSize() const;
    void PlaceRoot(const TransformRT& transform, Error& error);
    // Raw pointers carry no length, so both sizes are passed, and they are separate because pose
    // form and DOF form can differ in length. With no Error argument, a wrong size cannot be
    // refused through one here.
    void PoseToDofs(const float* pose, int32_t poseSize, float* dofs, int32_t dofsSize) const;
    const AnyShape* CurrentBoundingVolume(Error& error) const;
    // The member pointer chooses which vector of CPrevRigidVelocity is read, so one body can serve
    // several velocity getters. The stored value has four SIMD lanes and the result has three
    // components.
    NdArray<float, 3> PreviousVelocity(Simd<float, 4> CPrevRigidVelocity::*field, Error& error) const;

    // Output cannot be deduced from the arguments, so each call has to name it. As a template
    // declared without its body, it can be implicitly instantiated just where the definition is
    // visible; keep calls in the source file this section names.
    template <typename Output> const Output* FilledOutput(Error& error) const;
    // The member pointer selects which three-component vector of ActorContactForce is added up, so
    // two sums over the same records need no second loop.
    NdArray<float, 3> SumOfActorContacts(NdArray<float, 3> ActorContactForce::*field, Error& error) const;
    bool SetSoftVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error);

    // ---- Helpers of the node-based kinds (tarvo_actor_deformable.cpp).
    template <typename Output>
    Span<const float> QueryResult(DynamicArray<float> Output::*field, const char* missing, Error& error) const;

    // The public box, oriented box and sphere searches differ just in their first parameter, and
    // Region stands for that type. A further shape can reuse this walk instead of copying it.
    template <typename Region>
    void ForEachNodeIn(const Region& region, bool surfaceOnly, const ActorNodeCallback& callback, Error& error);

    // ---- Helpers of articulated actors (tarvo_actor_articulated.cpp).
    bool RequireArticulated(Error& error) const;
    bool RequireController(Error& error) const;
    using TargetOwnerRule = void (*)(entt::basic_registry<entt::entity>&, entt::entity, TargetOwner);

    // The caller supplies both the function that writes the target and the rule applied to its
    // owner, so setting and resetting can share one path. Both are plain function pointers: a
    // lambda with captures does not convert to them, which is why the registry and entity are
    // among their arguments.
    void SetTargetFromLinks(Span<const TransformRT> linkTransforms,
                            void (*set)(entt::basic_registry<entt::entity>&, entt::entity, Span<const TransformRT>,
                                        Error&),
                            TargetOwnerRule rule, TargetOwner owner, Error& error);

    // Counterpart of SetTargetFromLinks for a target given as pose numbers; only the element type
    // of the input and of the writer changes. A change to the shared order of steps in one
    // probably belongs in the other.
    void SetTargetFromPose(Span<const float> pose,
                           void (*set)(entt::basic_registry<entt::entity>&, entt::entity, Span<const float>, Error&),
                           TargetOwnerRule rule, TargetOwner owner, Error& error);

    // Works for a component C that has a member named value, and decltype takes over that member's
    // declared type: if value is an array of floats, the result points to a const array of floats.
    // The const means that changes have to go through SetJointParameters.
    template <typename C> const decltype(C::value)* JointParameters(const char* notArticulated, Error& error) const;

    // C must be named at the call, while T and Validate are deduced. Deduction ignores
    // conversions, so values has to be a Span of const elements already, not a container that
    // merely converts to one. Validate may be a lambda with captures, unlike the function pointers
    // above. The two texts keep the wrong-kind and wrong-size refusals apart.
    template <typename C, typename T, typename Validate>
    void SetJointParameters(Span<const T> values, const char* notArticulated, const char* wrongSize, Validate validate,
                            Error& error);

    // An articulated actor's joints as the pose conversions take them: the tree joints, or with
    // withDofs false every joint of the shape (cycle joints too) for the per-joint distances.
    struct JointLayout {
        // All three spans borrow their arrays and go stale when those are resized or freed. Fetch
        // a fresh layout for each operation rather than keeping one.
        Span<const ArticulatedJointType> types;
        Span<const ArticulatedDofInfo> dofs;
        Span<const ArticulatedPoseInfo> poses;
    };
    JointLayout Layout(bool treeJointsOnly = true) const;
    // Goes the opposite way to PoseToDofs. The result is a span without ownership and may lie in
    // memory taken from arena, so the arena must outlive every use of it.
    Span<const float> ToPoseForm(Span<const float> dofs, FiloAllocator& arena, Error& error) const;
    static articulated::ConstPoseVector ConstView(Span<const float> values);

    // Takes a non-const reference so that writes through the view can reach the container. The
    // container has to outlive the view and must not be resized while the view is in use.
    template <typename Container> static articulated::PoseVector View(Container& values);
    void ArticulatedDofValues(Span<const int> indices, Span<float> out, int32_t dofsSize) const;

    // Every actor carries its record from its creation.
    const CActorInfo& Info() const { return _registry->get<CActorInfo>(_entity); }

    // Not owned: the class has no destructor that frees it, so the registry must outlive the
    // handle. Since this is a pointer, even const methods can reach a registry that is open to
    // change.
    entt::basic_registry<entt::entity>* _registry;
    // An EnTT entity holds an index and a version, so after destruction and reuse of the index the
    // old value does not equal the new entity. The inline methods do not test validity, so the
    // entity must still exist when they run.
    entt::entity _entity;
    // Not owned either. GetContext dereferences it, so it must not be null there, while GetScene
    // just hands the pointer back.
    Scene* _scene;
};

} // namespace tarvo
