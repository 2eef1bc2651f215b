#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"

// The articulated actor's pose-control operations: adding a pose controller with its tracking
// gains, feeding it target poses, link transforms and velocities, deriving the old target before
// each step, reading and writing the gains, reading back the generalised force it applied, and
// recording the robot's state and targets. The actor handle wraps these for users and checks,
// before calling them, that the actor is articulated and (except for AddPoseController) that it has
// a controller.
namespace tarvo {

class Scene;
struct CRecordingData;

namespace articulated::compound {

// Refuses a second controller ("Controller already exists.") and invalid tracking arrays (their
// length must be 0, 1 or the link count; finite, non-negative stiffness and damping; a finite,
// non-zero saturation), changing nothing; otherwise creates the link position, link rotation and
// joint tracking constraints in the scene and the controller's components, both targets at the
// current pose, and the present joint velocities as target velocity.
void AddPoseController(Registry& registry, entt::entity actor, Scene* scene, const PoseControllerParams& params,
                       Error& error);

// A new target from a reduced pose ("Invalid pose size" unless it has the reduced pose's length).
void SetTargetPose(Registry& registry, entt::entity actor, Span<const float> pose, Error& error);
// A new target from link frame transforms, one per link ("Invalid number of transforms"); the
// target pose is the one these transforms imply.
void SetTargetLinkTransforms(Registry& registry, entt::entity actor, Span<const TransformRT> linkTransforms,
                             Error& error);
// One target velocity per degree of freedom ("Invalid velocity size"); the next pre-step turns it
// into the old target.
void SetTargetJointVelocities(Registry& registry, entt::entity actor, Span<const float> velocities, Error& error);
// The set operations followed, when they succeed, by a zero target velocity: the target at rest.
void ResetTargetPose(Registry& registry, entt::entity actor, Span<const float> pose, Error& error);
void ResetTargetLinkTransforms(Registry& registry, entt::entity actor, Span<const TransformRT> linkTransforms,
                               Error& error);

// Completes per-link targets in place: link i's element keeps its rotation where rotationMask[i]
// is set and its origin where positionMask[i] is set (link frames); everything else comes from
// forward kinematics of the joint values (degrees of freedom, or a reduced pose when the two
// lengths agree), children following their parent's completed transform. The result is in link
// frames. Lengths are the caller's: one mask entry and one element per link.
void CombinePoseAndLinkTargets(const Registry& registry, entt::entity actor, Span<const float> jointValues,
                               Span<const bool> positionMask, Span<const bool> rotationMask,
                               Span<TransformRT> linkTransforms);

// Before a step (step length already in the scene time): a pending target velocity moves the old
// target back from the new one by one step at that velocity, and every constraint's old target
// follows. Nothing without a pending velocity.
void SetOldControllerTargets(Registry& registry, entt::entity actor);
// The same for every actor with a controller.
void SetOldControllerTargets(Registry& registry);

// The controller's generalised force, one value per degree of freedom, from its constraints'
// last forces; empty, with the error, before a step after the ArticulatedControllerForce query's
// registration. A view of the query's own vector.
Span<const float> GetPoseControllerForce(Registry& registry, entt::entity actor, const Scene* scene, Error& error);
// After a step: the force of every actor with a registered controller-force query.
void FillPoseControllerForces(Registry& registry, const Scene* scene);

// The gains of the controller's constraints: each output array must hold one entry per link;
// joint entries without a constraint read (0, 0, -1), link entries without one keep theirs.
void GetPoseControllerParams(const Registry& registry, entt::entity actor, PoseControllerParams& outParams,
                             Error& error);
// Writes gains into the controller's constraints (an empty array stands for the default entry,
// one entry for every link); stops at the first constraint that refuses, keeping those before.
void SetPoseControllerParams(Registry& registry, entt::entity actor, const PoseControllerParams& params,
                             Error& error);

// Skinned articulated actors cannot be differentiated.
void ValidateDifferentiabilitySupport(const Registry& registry, entt::entity actor, Error& error);
// The differentiable-simulation set-up of an actor of a differentiable scene: its derived-state
// length and, with a controller, the controller's.
void InitDifferentiableActor(Registry& registry, entt::entity actor, Error& error);
// The controller's differentiable inputs: the actor's (one per degree of freedom), the links',
// the owner record and the constraints' target inputs.
void InitializeDifferentiablePoseController(Registry& registry, entt::entity actor);
// Takes them away again (nothing outside a differentiable scene); the constraints keep theirs.
void RemoveDifferentiablePoseController(Registry& registry, entt::entity actor);

// The owner record of a differentiable scene's controller (nothing without one), at the scene's
// current step. Reset: new, old and velocity targets all start from this call. Target: a new
// target pose (also the old one when a velocity came in the same step). Velocity: the old target
// pose becomes the current one's owner.
void ApplyResetOwnerRule(Registry& registry, entt::entity actor, TargetOwner owner);
void ApplyTargetOwnerRule(Registry& registry, entt::entity actor, TargetOwner owner);
void ApplyVelocityOwnerRule(Registry& registry, entt::entity actor, TargetOwner owner);

// The recording of a step: the controller's targets and gains ("targetLinkRotations",
// "targetLinkTranslations", "targetPose", "poseTrackingStiffness", "poseTrackingDamping",
// "poseTrackingSaturation"), and the robot's state ("pose", "vcom", "omega", "vsym" and, with a
// controller, "oldTargetPose"). An array without values is left out of the step.
void RecordTargetState(const Registry& registry, entt::entity actor, CRecordingData& data);
void RecordState(const CArticulatedReducedPose<TimeStep::Current>& pose,
                 const CArticulatedJointVels<TimeStep::Current>& velocities,
                 const CControllerTarget<TimeStep::Previous>* oldTarget, CRecordingData& data);

} // namespace articulated::compound
} // namespace tarvo
