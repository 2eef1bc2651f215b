#pragma once

#include <functional>
#include <string_view>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_transmission_params.h"

namespace tarvo {

class Context;
class Scene;
class Constraint;

// The signed-distance readings of an actor's contact samples (the SdfDistances query): views of
// the query's arrays, valid until the next step or the next change to the actor.
struct SdfDistancesResult {
    Span<const int> sampleIndices;
    Span<const NdArray<float, 3>> worldPositions;
    Span<const float> distances;
    Span<const NdArray<float, 3>> distanceGrads;
    float maxSdfFarDistanceEvaluation = 0.0f;
};

// The range of one articulated degree of freedom; unbounded sides are infinite.
struct JointLimit {
    float lower = 0.0f;
    float upper = 0.0f;
};

// Called with a node's index and its world position.
using ActorNodeCallback = std::function<void(int, const NdArray<float, 3>&)>;

// One actor of a scene, as callers see it. The scene owns the object: it lives exactly as long as
// the actor and is deleted with it, without notice. Callers that keep actors across steps keep
// ActorHandle values and ask the scene again (Scene::GetActor gives null for a destroyed actor).
//
// Operations that take an Error do nothing when it already holds a failure and return their
// default result; a getter that fails returns that default, a setter that fails changes nothing.
// The actor belongs to its scene's thread, like every scene operation.
class TARVO_PHYSICS_API Actor {
public:
    // The scene's handle value in the upper 32 bits and the entity in the lower 32; 0 when the
    // scene's handle value is 0.
    virtual ActorHandle GetHandle() = 0;
    virtual Context* GetContext() = 0;
    virtual const Context* GetContext() const = 0;
    virtual Scene* GetScene() = 0;
    virtual const Scene* GetScene() const = 0;
    // The actor's full name (articulated links: "<articulation>/<link>"); never null, valid until
    // the actor is destroyed.
    virtual const char* GetName() = 0;
    virtual ActorType GetType() = 0;
    // The worst outcome of the nonlinear solves of the last step; None before the first.
    virtual ConvergenceStatus GetConvergenceStatus() = 0;
    virtual bool IsStatic() = 0;
    virtual ContactParams GetContactParams(Error& error) = 0;
    // Validated first; on failure the stored parameters stay.
    virtual void SetContactParams(const ContactParams& params, Error& error) = 0;
    // None for an actor without a collider.
    virtual ColliderType GetColliderType() = 0;

    // ---- placement, velocity and mass properties
    virtual bool HasRootTransform() = 0;
    // The actor's own frame. For an articulated actor that is the frame its joint 0 is anchored
    // in, not its base: a robot on a free root keeps that frame, settled by the first step, while
    // it moves. Where the base is: GetLinkTransforms' first entry (the root link), or the
    // GetRootTransform of the root link's own actor (GetNestedLinkActors' first).
    virtual TransformRT GetRootTransform() = 0;
    virtual void SetRootTransform(const TransformRT& worldFromLocal, Error& error) = 0;
    virtual NdArray<float, 3> GetCenterOfMass(Error& error) = 0;
    virtual TransformRT GetCenterOfMassTransform(Error& error) = 0;
    virtual void SetCenterOfMassTransform(const TransformRT& worldFromCenterOfMass, Error& error) = 0;
    // xx, xy, xz, yy, yz, zz about the centre of mass.
    virtual NdArray<float, 6> GetMomentOfInertia(Error& error) = 0;
    // Velocity setters (this, SetNodeVelocitiesLocal, SetArticulatedJointVelocities) refuse a value
    // that is not finite and a component beyond 1e6 (m/s, rad/s), the bound a restore holds images
    // to ("Linear velocity must not have a component beyond 1e6.", ...), changing nothing.
    virtual void SetVelocity(const NdArray<float, 3>& linear, const NdArray<float, 3>& angular, Error& error) = 0;
    virtual NdArray<float, 3> GetLinearVelocity(Error& error) = 0;
    virtual NdArray<float, 3> GetAngularVelocity(Error& error) = 0;
    virtual float GetMass(Error& error) = 0;
    virtual float GetDensity(Error& error) = 0;
    virtual void SetDensity(float density, Error& error) = 0;
    virtual void SetInertiaProperties(float mass, const NdArray<float, 3>& centerOfMass,
                                      const NdArray<float, 6>& momentOfInertia, Error& error) = 0;

    // ---- deformable state, recentering and soft material
    virtual float GetElasticEnergy(Error& error) = 0;
    virtual RecenteringParams GetRecenteringParams() = 0;
    virtual void SetRecenteringParams(const RecenteringParams& params, Error& error) = 0;
    virtual Span<const float> GetDisplacements(Error& error) = 0;
    virtual void SetDisplacements(Span<const float> displacements, Error& error) = 0;
    virtual SoftMaterialParams GetSoftMaterialParams(Error& error) = 0;
    virtual void SetSoftMaterialParams(const SoftMaterialParams& params, Error& error) = 0;

    // ---- meshes, shape and contact layer
    virtual MeshDataView GetMesh() = 0;
    virtual MeshDataView GetSurfaceMesh() = 0;
    virtual MeshDataView GetVisualMesh() = 0;
    virtual Span<const float> GetSurfaceNodePositions(Error& error) = 0;
    virtual Span<const float> GetSurfaceNodeNormals(Error& error) = 0;
    // A new registration of the actor's shape per call; it ends when the last copy of the handle
    // is dropped.
    virtual ShapeHandle GetShape(Error& error) = 0;
    virtual std::string_view GetContactLayer() = 0;
    virtual void SetContactLayer(std::string_view layer) = 0;

    // ---- degrees of freedom and node regions
    virtual int GetNumDofs() = 0;
    virtual void GetDofValues(Span<const int> dofs, Span<float> outValues, Error& error) = 0;
    virtual void ForEachNodeInAabb(const Aabb& box, bool surfaceOnly, const ActorNodeCallback& callback,
                                   Error& error) = 0;
    virtual void ForEachNodeInObb(const Obb& box, bool surfaceOnly, const ActorNodeCallback& callback,
                                  Error& error) = 0;
    virtual void ForEachNodeInSphere(const Sphere& sphere, bool surfaceOnly, const ActorNodeCallback& callback,
                                     Error& error) = 0;

    // ---- point distances, bounding boxes and node state
    // The signed distance of each world point to the actor's collider (negative inside), in the
    // points' order; NaN for a point that is not finite. distances holds one entry per point.
    virtual void FindPointContacts(Span<const NdArray<float, 3>> points, Span<float> distances, Error& error) = 0;
    virtual Aabb GetAabbLocal(Error& error) = 0;
    // The box around the actor's collider in the world. An articulated actor's is the box around
    // its links' colliders where they are, or around its links' frames when none of them collides.
    virtual Aabb GetAabbWorld(Error& error) = 0;
    virtual Span<const float> GetNodePositions(Error& error) = 0;
    virtual void SetZeroDisplacementsAndVelocities(Error& error) = 0;
    virtual Span<const float> GetElementsDeformationGradient(Error& error) = 0;
    virtual void SetNodePositionsLocal(Span<const float> positions, Error& error) = 0;
    virtual void SetNodeVelocitiesLocal(Span<const float> velocities, Error& error) = 0;
    virtual Span<const float> GetVisualNodePositions(Error& error) = 0;
    virtual Span<const float> GetVisualNodeNormals(Error& error) = 0;

    // ---- boundary conditions (values in world coordinates); the persistent ones survive
    // ClearBoundaryConditions
    virtual Span<const int> GetBoundaryConditionDofs() = 0;
    virtual Span<const float> GetBoundaryConditionValues() = 0;
    virtual void AddBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values, Error& error) = 0;
    virtual void AddPersistentBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values,
                                                         Error& error) = 0;
    // Three coordinates per node.
    virtual void AddBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions, Error& error) = 0;
    virtual void AddPersistentBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions,
                                                          Error& error) = 0;
    virtual void AddShapeBoundaryConditions(Error& error) = 0;
    virtual void AddPersistentShapeBoundaryConditions(Error& error) = 0;
    virtual void ClearBoundaryConditions() = 0;

    // ---- external forces, contact outputs, queries and user data
    virtual void SetExternalForcesOnDofs(Span<const int> dofs, Span<const float> forces, Error& error) = 0;
    virtual void ClearExternalForces() = 0;
    virtual void GetExternalForces(Span<float> outForces, Error& error) = 0;
    virtual Span<const QueryContactPoint> GetContactPoints(Error& error) = 0;
    virtual Span<const NodeContactForce> GetNodeContactForces(Error& error) = 0;
    virtual NdArray<float, 3> GetContactForceWorld(Error& error) = 0;
    virtual NdArray<float, 3> GetContactTorqueWorld(Error& error) = 0;
    virtual NdArray<float, 3> GetContactForceFromActorWorld(const Actor* other, Error& error) = 0;
    virtual SdfDistancesResult GetSdfDistances(Error& error) = 0;
    // Results from the next step on.
    virtual QueryHandle RegisterQuery(QueryType type, Error& error) = 0;
    // Also computes the result at once where the query allows it.
    virtual QueryHandle RegisterQueryAndCompute(QueryType type, Error& error) = 0;
    virtual void CancelQuery(QueryHandle query) = 0;
    virtual bool SupportsQuery(QueryType type) = 0;
    // An opaque value of the caller's; the engine never reads through it or frees it.
    virtual void SetUserData(void* userData) = 0;
    virtual void* GetUserData() = 0;

    // ---- articulated structure and joint parameters
    virtual Span<const ActorHandle> GetNestedLinkActors(Error& error) = 0;
    virtual Span<const ActorHandle> GetNestedSoftActors(Error& error) = 0;
    virtual ArticulatedShapeInfo GetArticulatedShapeInfo(Error& error) = 0;
    virtual Span<Constraint* const> GetJointLimitConstraints(Error& error) = 0;
    virtual Span<const ArticulatedJointFrictionParams> GetArticulatedJointFrictionParams(Error& error) = 0;
    virtual void SetArticulatedJointFrictionParams(Span<const ArticulatedJointFrictionParams> params, Error& error) = 0;
    virtual Span<const float> GetArticulatedJointInertiaParams(Error& error) = 0;
    virtual void SetArticulatedJointInertiaParams(Span<const float> inertias, Error& error) = 0;
    // One entry per degree of freedom.
    virtual void GetJointLimits(Span<JointLimit> outLimits, Error& error) = 0;

    // ---- articulated pose and velocity (poses in degree-of-freedom form)
    // The degree-of-freedom form: each joint's entries in joint order, a joint's linear ones
    // first. A Free root's six come first: its translation x, y, z, then its rotation as a
    // rotation vector (axis times angle), in the frame its joint 0 is anchored in; a Revolute or
    // Prismatic joint has one entry, a Spherical one a rotation vector, a Hard one none. So a
    // legged robot on a free root is lifted onto the ground by adding to entry 2 and setting the
    // pose again (examples/cpp/legged_stand.cpp; docs/usage.md, "The engine").
    virtual void GetArticulatedPose(Span<float> outPose, Error& error) = 0;
    virtual void GetLinkTransforms(Span<TransformRT> outTransforms, Error& error) = 0;
    virtual void GetArticulatedJointVelocities(Span<float> outVelocities, Error& error) = 0;
    virtual void SetArticulatedPoseFromLinks(Span<const TransformRT> linkTransforms, Error& error) = 0;
    virtual void SetArticulatedPoseFromJoints(Span<const float> pose, Error& error) = 0;
    virtual void SetArticulatedJointVelocities(Span<const float> velocities, Error& error) = 0;
    virtual void AddDeltaToArticulatedPose(Span<const float> pose, Span<const float> deltaDofs, Span<float> outPose,
                                           Error& error) = 0;
    virtual void ComputeArticulatedPoseDelta(Span<const float> poseA, Span<const float> poseB, Span<float> outDelta,
                                             Error& error) = 0;
    virtual void ComputeArticulatedPoseDistance(Span<const float> poseA, Span<const float> poseB, Span<float> outLinear,
                                                Span<float> outAngular, Error& error) = 0;

    // ---- pose controller and targets
    virtual bool HasPoseController(Error& error) = 0;
    virtual void AddPoseController(const PoseControllerParams& params, Error& error) = 0;
    virtual void RemovePoseController(Error& error) = 0;
    virtual void SetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) = 0;
    virtual void SetArticulatedTargetPose(Span<const float> pose, Error& error) = 0;
    virtual void ResetTargetLinkTransforms(Span<const TransformRT> linkTransforms, Error& error) = 0;
    virtual void ResetTargetPose(Span<const float> pose, Error& error) = 0;
    virtual void SetArticulatedTargetVelocity(Span<const float> velocities, Error& error) = 0;
    virtual Span<const PoseConstraintRecord> GetPoseControllerConstraints(Error& error) = 0;
    virtual void GetPoseControllerParams(PoseControllerParams& outParams, Error& error) = 0;
    virtual void SetPoseControllerParams(const PoseControllerParams& params, Error& error) = 0;
    virtual void GetArticulatedTargetPose(Span<float> outPose, Error& error) = 0;
    virtual void GetTargetLinkTransforms(Span<TransformRT> outTransforms, Error& error) = 0;
    // One generalized force per degree of freedom.
    virtual Span<const float> GetPoseControllerForce(Error& error) = 0;

    // ---- nesting: links and skinned soft actors of an articulated actor
    virtual bool IsNestedLinkActor() = 0;
    virtual bool IsNestedSoftActor() = 0;
    virtual ActorHandle GetArticulatedActor(Error& error) = 0;
    // The link's columns of the articulated Jacobian, column-major.
    virtual Span<const float> GetLinkJacobian(Error& error) = 0;

    // Frees the handle object only; the actor itself is destroyed through its scene.
    virtual ~Actor();
};

namespace experimental {

// One element's material of a soft actor: the material type, that element's model parameters and
// the actor-wide density and damping. A default record for an actor that is not soft ("...is only
// supported for soft actors.") or an index outside the elements.
TARVO_PHYSICS_API SoftMaterialParams GetSoftMaterialParamsField(const Actor* actor, int elementIndex, Error& error);
// Sets one element's model parameters from the block of the record's type, which must be the
// actor's type with the same PSD strategy (its density is not used); the convergence weights and
// the elastic energy's reference are computed anew.
TARVO_PHYSICS_API void SetSoftMaterialParamsField(Actor* actor, const SoftMaterialParams& params, int elementIndex,
                                                  Error& error);

// One control of SetArticulatedForceAndTargetPose, with the index it takes and the target values
// it consumes: DofPosition (a DOF; 1 value: its target in the pose controller's target pose, DOF
// form), LinkPosition (a link; 3: its target world position), LinkRotation (a link; 3: its
// target world rotation as a rotation vector, radians), DofForce (a DOF; 1: a generalised external
// force). Count is refused; values above it consume nothing and are ignored.
enum class ControlType : int32_t {
    DofPosition = 0,
    LinkPosition = 1,
    LinkRotation = 2,
    DofForce = 3,
    Count = 4,
};

// Drives an articulated actor by a mixed list of controls, each with its index: one target update
// of the pose controller (link controls completed from the DOF targets and the present pose by
// forward kinematics; uncontrolled DOFs keep their present value as target) and one replacement
// of the external forces (only when a DofForce control is given). Everything is checked first: a
// DOF takes one control, a link one position and one rotation control, a link's control and a
// DOF control of the joint that carries it exclude each other ("Cannot have both link and joint
// controls on the same link-joint pair"), targets need a pose controller ("No pose
// controller."). A refused call changes nothing.
TARVO_PHYSICS_API void SetArticulatedForceAndTargetPose(Actor* actor, Span<const float> targets,
                                                        Span<const ControlType> controlTypes,
                                                        Span<const int> dofOrLinkIndices, Error& error);

// The summed magnitudes of the contact forces of every ordered pair (a, b) of actorsA x actorsB,
// each from a's contact forces per partner (the query of a's contact forces, after a step); 0
// when actorsA is empty and on failure ("Invalid actor" for a null entry of actorsA).
TARVO_PHYSICS_API float GetContactForceWorldBatch(Span<const Actor* const> actorsA, Span<const Actor* const> actorsB,
                                                  Error& error);

// The Newton-Euler form of the inertia terms, on a rigid actor or an articulated one (and all its
// links). Other actor kinds are refused ("...is only supported for rigid and articulated
// actors."). Differentiation does not support the Newton-Euler terms: switching them on for an
// actor of a differentiable scene warns once per process, and switches them on all the same.
TARVO_PHYSICS_API void EnableNewtonEulerInertia(Actor* actor, bool enable, Error& error);
// Whether the actor itself uses the Newton-Euler terms; false on failure. An object that is not
// one of the engine's actors is a programming error (assertion).
TARVO_PHYSICS_API bool IsNewtonEulerInertiaEnabled(const Actor* actor, Error& error);

// Called with a node's index and its world position; true selects the node.
using ActorNodePredicate = std::function<bool(int, const NdArray<float, 3>&)>;

// Pins the nodes of the actor's reference mesh that the predicate selects, each where the actor's
// root transform puts its reference position, through AddBoundaryConditionNodesWorld (not
// persistent, so soft and shell actors only). The predicate sees every node in index order; an
// empty one throws std::bad_function_call. A node whose three DOFs are pinned already is left as
// it is, so that calling again pins no node twice. Refuses a null actor ("Invalid actor") and a reference
// shape without a mesh ("Cannot constrain nodes: actor reference shape has no mesh.").
TARVO_PHYSICS_API void ConstrainNodesByPosition(Actor* actor, const ActorNodePredicate& predicate, Error& error);

// Transmissions of articulated actors (linear transmissions and spatial tendons) and their
// actuators. An add returns the new transmission's index (kept for the actor's life) or -1; the
// getters return 0 on failure. Every function refuses a null actor ("Invalid actor") and a
// non-articulated one.
TARVO_PHYSICS_API int AddLinearTransmission(Actor* actor, const LinearTransmissionParams& params, Error& error);
TARVO_PHYSICS_API int AddSpatialTendon(Actor* actor, const SpatialTendonParams& params, Error& error);
// Replaces the transmission's actuator; a refused attach keeps the previous one.
TARVO_PHYSICS_API void AttachDisplacementControlActuator(Actor* actor, int transmissionIndex,
                                                         const DisplacementControlActuatorParams& params, Error& error);
TARVO_PHYSICS_API void AttachForceControlActuator(Actor* actor, int transmissionIndex,
                                                  const ForceControlActuatorParams& params, Error& error);
TARVO_PHYSICS_API void AttachMcKibbenActuator(Actor* actor, int transmissionIndex, const McKibbenActuatorParams& params,
                                              Error& error);
// The actuator's state variable: the target displacement, the force or the pressure.
TARVO_PHYSICS_API void SetTransmissionActuatorStateVariables(Actor* actor, int transmissionIndex,
                                                             Span<const float> values, Error& error);
TARVO_PHYSICS_API void GetTransmissionActuatorStateVariables(const Actor* actor, int transmissionIndex,
                                                             Span<float> outValues, Error& error);
TARVO_PHYSICS_API int GetNumTransmissionActuatorStateVariables(const Actor* actor, int transmissionIndex,
                                                               Error& error);
// At the actor's current pose (after a step, the post-step value).
TARVO_PHYSICS_API float GetTransmissionDisplacement(const Actor* actor, int transmissionIndex, Error& error);
// One entry per dof of the actor (GetNumDofs()).
TARVO_PHYSICS_API void GetTransmissionDisplacementJacobian(const Actor* actor, int transmissionIndex,
                                                           Span<float> outJacobian, Error& error);

} // namespace experimental

namespace diffsim {

// Rotation gradients of a differentiable scene are kept in the Lie form: the derivative with
// respect to a world-frame rotation increment w applied on the left (R becomes exp([w]x) R). The
// quaternion form of a transform gradient is 7 floats (translation, then quaternion x, y, z, w),
// the Lie and rotation-vector forms 6 (translation, then the rotation's three). Only the
// transform's rotation is used. Each conversion does nothing when the error already holds a
// failure and writes nothing when a size is wrong ("Invalid input gradient size", "Invalid output
// gradient size", "Invalid gradient size").
TARVO_PHYSICS_API void ConvertRigidGradientQuaternionToLie(const TransformRT& transform, Span<const float> gradIn,
                                                           Span<float> gradOut, Error& error);
TARVO_PHYSICS_API void ConvertRigidGradientLieToQuaternion(const TransformRT& transform, Span<const float> gradIn,
                                                           Span<float> gradOut, Error& error);
// In place; the rotation is normalised first and one with w < 0 converts like its negation.
TARVO_PHYSICS_API void ConvertRigidGradientLieToRotationVector(const TransformRT& transform, Span<float> grad,
                                                               Error& error);

// The same conversions for an articulated actor's gradients, one entry per dof (GetNumDofs()), in
// place, at the joint-form pose `pose` (as GetArticulatedPose returns it): only the rotational
// triples of Free and Spherical joints change. Refusals, in this order: "Actor must not be null",
// "Invalid actor implementation", "Actor must be articulated", "Invalid pose size", "Invalid
// gradient size"; a refusal writes nothing.
TARVO_PHYSICS_API void ConvertArticulatedGradientLieToRotationVector(const Actor* actor, Span<const float> pose,
                                                                     Span<float> gradient, Error& error);
TARVO_PHYSICS_API void ConvertArticulatedGradientRotationVectorToLie(const Actor* actor, Span<const float> pose,
                                                                     Span<float> gradient, Error& error);

// Adds the gradient of a loss with respect to the transform the getter returned (7 floats) to the
// actor's state gradient; a link's goes to its articulated actor. Refusals: "Invalid actor", "The
// scene is not differentiable", "Only rigid actors (including links) are supported.", "gradOutput
// size must be 7.", "gradOutput must be finite."; a refusal adds nothing.
TARVO_PHYSICS_API void GetCenterOfMassTransformBackward(Actor* actor, Span<const float> gradOutput, Error& error);
TARVO_PHYSICS_API void GetRootTransformBackward(Actor* actor, Span<const float> gradOutput, Error& error);
// Adds the gradient of a loss with respect to the joint pose GetArticulatedPose returned
// (GetNumDofs() floats) to the articulated actor's state gradient. Refusals: "Invalid actor", "The
// scene is not differentiable", "Only articulated actors are supported.", "gradOutput size must
// equal GetNumDofs().", "gradOutput must be finite."; a refusal adds nothing.
TARVO_PHYSICS_API void GetArticulatedPoseBackward(Actor* actor, Span<const float> gradOutput, Error& error);

// Adds the gradient of a loss with respect to the reported world contact force (3 floats) of a
// rigid actor with a contact-force query (all partners, or only `other`) to the per-contact force
// adjoints of the last step's collision records; call after PrepareBackPropagate and before
// BackPropagate. Calls add up. Refusals, in this order: "Invalid actor" (also a null `other`),
// "The scene is not differentiable", "Only rigid actors (including links) are supported.",
// "gradOutput size must be 3.", "gradOutput must be finite.", "No contact query."; a refusal adds
// nothing.
TARVO_PHYSICS_API void GetContactForceWorldBackward(Actor* actor, Span<const float> gradOutput, Error& error);
TARVO_PHYSICS_API void GetContactForceFromActorWorldBackward(Actor* actor, const Actor* other,
                                                             Span<const float> gradOutput, Error& error);

// After a back-propagation, the gradients with respect to what the setters set, in the setters'
// form; they change nothing in the scene. Refusals: "Invalid actor", "The scene is not
// differentiable", then the kind and size checks of each. A refusal writes no output.
// Indices must be unique and within the actor's DOFs ("External force DoF indices must be
// unique.", "DOF index out of range."), all checked before any output is written.
TARVO_PHYSICS_API void SetExternalForcesOnDofsBackward(const Actor* actor, Span<const int> dofs,
                                                       Span<float> outGradForces, Error& error);
TARVO_PHYSICS_API void SetCenterOfMassTransformBackward(const Actor* actor, Span<float> outGradTransform,
                                                        Error& error);
TARVO_PHYSICS_API void SetVelocityBackward(const Actor* actor, Span<float> outGradLinearVel,
                                           Span<float> outGradAngularVel, Error& error);
// The articulated setters' gradients, GetNumDofs() floats in the joint form. The pose
// controller's target gradients go to the setter that last wrote the target: a target set by
// another setter gives zeros ("No pose controller." without a controller); setting a target pose
// before a step makes it the step's new and old target, so both gradients add up. The target
// velocity's gradient is -dt times the old target's. An actor without a controller gets its pose
// and velocity gradients alone. Size refusals name GetNumDofs(), e.g. "outGradPose size must
// equal GetNumDofs()".
TARVO_PHYSICS_API void SetArticulatedTargetPoseBackward(const Actor* actor, Span<float> outGradTargetPose,
                                                        Error& error);
TARVO_PHYSICS_API void SetArticulatedPoseFromJointsBackward(const Actor* actor, Span<float> outGradPose,
                                                            Error& error);
TARVO_PHYSICS_API void SetArticulatedTargetVelocityBackward(const Actor* actor, Span<float> outGradTargetVelocity,
                                                            Error& error);
TARVO_PHYSICS_API void SetArticulatedJointVelocitiesBackward(const Actor* actor, Span<float> outGradVelocities,
                                                             Error& error);

} // namespace diffsim

} // namespace tarvo
