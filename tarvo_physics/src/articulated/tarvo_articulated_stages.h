#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_snle.h"

// A robot's joint state through the stages of one step, and the island solution hooks that carry
// the solver's pose into it. Poses are combined on their manifold: differences are taken as Lie
// increments from a base pose and applied back to it, so rotations are never averaged by their
// quaternion components. Velocity records combine on their four 4-float parts.
namespace tarvo {
template <typename T> struct CDirichletBC;
} // namespace tarvo

namespace tarvo::articulated::compound {

struct JointSpaceRobot;

using Registry = entt::basic_registry<entt::entity>;

// out = base (+) sum_i weights[i] (items[i] (-) base), quaternions renormalised.
void CombineReducedPoses(const Registry& registry, entt::entity actor, const ArticulatedPose& base,
                         Span<const ArticulatedPose> items, Span<const float> weights, ArticulatedPose& out);

// Before a step: the previous pose and joint velocities take the current ones; the current joint
// velocities become zero.
void PreStep(Registry& registry, entt::entity actor);

// Before the first stage: stage stores sized to the method, the previous pose and velocities
// pushed into the history (which must hold numSteps - 1 entries: "Insufficient previous steps for
// the time integrator."), the step start formed from it.
void PreFirstStage(Registry& registry, entt::entity actor);

// Before every stage: the stage-start pose and joint velocities from the step start and the solved
// stages, then the stage-start joint and link transforms.
void PreStage(Registry& registry, entt::entity actor);

// Whether the robot's links start the current stage at its stage-start pose's kinematics (a stage
// that combines no stored poses, or copies one), not at a combination of their own stored poses.
bool LinkStageStartsFollowTheRobot(const Registry& registry, entt::entity actor);

// After every stage: joint velocities from the joint transforms' change over the stage; after a
// diverged stage the stage-start pose back with zero joint velocities; the stage's results stored.
void PostStage(Registry& registry, entt::entity actor);

// After the last stage: the end-of-step pose and velocities from the final weights, the
// transforms, the full pose and the Jacobian of that pose.
void PostLastStage(Registry& registry, entt::entity actor);

// The island solution hooks. A slice is the actor's part of the island solution (pose layout);
// x and dx are whole island vectors, read at the actor's pose and DOF offsets. Each ends with the
// current transforms and full pose of the new pose.
void EntityGetSolution(Registry& registry, entt::entity actor, Span<float> slice);
void EntitySetSolution(Registry& registry, entt::entity actor, Span<const float> slice);
void EntityPostNewSolution(Registry& registry, entt::entity actor, Span<const float> x);
// The pose of x moved by the Lie increment of dx, quaternions renormalised, and the prescribed
// pose values of the actor's Dirichlet conditions put back.
void EntityPostNewIncrement(Registry& registry, entt::entity actor, Span<const float> x, Span<const float> dx);

// What a robot's pose updates read and write, found once for a run of them (a step's Newton
// iterations and line-search trials): valid while no component of the robot is added or removed.
struct CArticulatedExactPose;

struct PoseUpdateBindings {
    TreeKinematics kinematics;
    int32_t numDofs = 0;
    const CDofOffset* offset = nullptr;
    const CActorDofInfo* info = nullptr;
    const CDirichletBC<float>* dirichlet = nullptr;
    CArticulatedReducedPose<TimeStep::Current>* pose = nullptr;
    CArticulatedJointTransforms<TimeStep::Current>* joints = nullptr;
    CArticulatedLinkTransforms<TimeStep::Current>* links = nullptr;
    CArticulatedFullPose* fullPose = nullptr;
    // The pose in double, for a robot that keeps one, and the robot's block (its solve's answer).
    CArticulatedExactPose* exact = nullptr;
    const CActorSnle* snle = nullptr;
};
// For a robot with CDofOffset and CActorDofInfo.
PoseUpdateBindings BindPoseUpdate(Registry& registry, entt::entity actor);
// The two hooks above on bound components. The current transforms are the rounding of the
// kinematics composed in double from the robot's pose in double where it holds one (its float pose
// that pose's rounding), so that the step's transforms, its restore's and a pose setter's agree;
// `laidOut`, the robot's joint-coordinate record, then keeps those poses in double for the
// assemblies of the same pose, which take them instead of composing them again.
void EntityPostNewSolution(const PoseUpdateBindings& bound, Span<const float> x);
void EntityPostNewIncrement(const PoseUpdateBindings& bound, Span<const float> x, Span<const float> dx);
void EntityPostNewSolution(const PoseUpdateBindings& bound, Span<const float> x, JointSpaceRobot* laidOut);
void EntityPostNewIncrement(const PoseUpdateBindings& bound, Span<const float> x, Span<const float> dx,
                            JointSpaceRobot* laidOut);

// The robot's current joint and link transforms and full pose from its current pose (in double
// where it holds one), as its steps form them; for a restore and the pose setters.
void UpdateCurrentKinematics(Registry& registry, entt::entity actor);
// The same kinematics of a given pose, its pose in double `exact` (or null) and the root `k.root`,
// into the given transforms (one a link) and full pose (7 a link): what a restore of them forms.
void KinematicsOfPose(const Registry& registry, entt::entity actor, const TreeKinematics& k, ConstPoseVector pose,
                      const CArticulatedExactPose* exact, std::vector<TransformRT>& joints,
                      std::vector<TransformRT>& links, Matrix<float, -1, 1>& fullPose);

} // namespace tarvo::articulated::compound

// The robots' parts of the scene and island pipelines. Each pass walks the given entities in
// order and acts on those of its kind (robots, then their links); an entity without a pass's
// components is skipped by it. Inside an island everything runs on the island's task.
namespace tarvo::articulated::compound {

// A link's 7 entries of its robot's full pose as a rigid state (translation, then rotation); false
// when its offset lies outside the pose.
bool LinkPoseOf(const CDofOffset& offset, const CArticulatedFullPoseRef& fullPose, TransformRT& out);
// Writes a link's rigid state as its 7 entries of a full pose (translation, then rotation).
inline void WriteLinkPose(const TransformRT& state, float* x) {
    x[0] = state.translation[0];
    x[1] = state.translation[1];
    x[2] = state.translation[2];
    x[3] = state.rotation.x;
    x[4] = state.rotation.y;
    x[5] = state.rotation.z;
    x[6] = state.rotation.w;
}
// A non-static link's current state and root transform (where it has inertia and one) from its
// robot's full pose.
void LinkFollowsFullPose(const CDofOffset& offset, const CArticulatedFullPoseRef& fullPose,
                         const CRigidBodyInertia* inertia, CRigidState<TimeStep::Current>& state, CRootTransform* root);

// The joint velocities' symmetric rotation-rate parts, where marked stale, for the scene's step.
void UpdateVSym(Registry& registry, entt::entity actor);
// Scene pre-step: every robot's PreStep, then every link's current state and velocity moved to
// the previous ones with the current velocity zeroed.
void PreStepPipeline(Registry& registry);
// Island pre-step of one robot: its Dirichlet lists become copies of its stored DOF conditions
// (CDofPositionsBC); without those they stay as they are.
void PreStepArticulatedBodyActorAsync(Registry& registry, entt::entity actor);

// The island's stage passes over its members (robots first, then the links).
void PreFirstStagePipeline(Registry& registry, Span<const entt::entity> entities);
void PreStagePipeline(Registry& registry, Span<const entt::entity> entities);
void PostStagePipeline(Registry& registry, Span<const entt::entity> entities);
void PostLastStagePipeline(Registry& registry, Span<const entt::entity> entities);

// What the stage passes read and write of one link (null where it has none).
struct StageLink {
    const CDofOffset* offset = nullptr;
    const CArticulatedFullPoseRef* fullPose = nullptr;
    bool isStatic = false;
    const CConvergenceStatus* status = nullptr;
    const CTimeIntegratorState* intState = nullptr;
    const CRigidBodyInertia* inertia = nullptr;
    CRootTransform* root = nullptr;
    CRigidState<TimeStep::Current>* current = nullptr;
    CRigidState<TimeStep::StageStart>* stageStart = nullptr;
    CRigidVel<TimeStep::Current>* velocity = nullptr;
    const CRigidVel<TimeStep::Previous>* previousVelocity = nullptr;
    CRigidVel<TimeStep::StageStart>* stageStartVelocity = nullptr;
    CIntegrationRigidVels* vels = nullptr;
};
// The robots and links among an island's members, in member order, with the links' components
// looked up once, when the island's step is bound: the same passes then look nothing up per link.
struct StageBindings {
    std::vector<entt::entity> robots;
    std::vector<StageLink> links;
    // Per robot its index among the island's joint-coordinate robots, -1 for none: the stage's
    // end takes the link poses in double their last assembly laid out.
    std::vector<int32_t> jointSpaceOfRobot;
};
void BindStages(Registry& registry, Span<const entt::entity> entities, StageBindings& out);
void PreFirstStagePipeline(Registry& registry, const StageBindings& bound);
void PreStagePipeline(Registry& registry, const StageBindings& bound);
void PostStagePipeline(Registry& registry, const StageBindings& bound);
// `jointSpace`: the island's joint-coordinate robots, whose laid-out poses the stage's end reads.
void PostStagePipeline(Registry& registry, const StageBindings& bound, Span<const JointSpaceRobot> jointSpace);
void PostLastStagePipeline(Registry& registry, const StageBindings& bound);

// The solution hooks of the island's robots, then of their non-static links (which follow the
// robot's full pose): x and dx are whole island vectors.
void PostNewSolutionPipeline(Registry& registry, Span<const entt::entity> entities, Span<const float> x);
void PostNewIncrementPipeline(Registry& registry, Span<const entt::entity> entities, Span<const float> x,
                              Span<const float> dx);
// The links' current rigid states from their robots' full poses (after the robots took their
// slices of a solution).
void SetLinkSolutions(Registry& registry, Span<const entt::entity> entities);

// The Jacobians of the given robots at the joint and link transforms of time step S, one task
// each ("Evaluate articulated Jacobian on state"), joined before returning.
template <TimeStep S> void UpdateJacobiansStatePipeline(Registry& registry, Span<const entt::entity> actors);

// The Jacobians of the given robots at their pose controller's target pose of time step S
// (Current or Previous), one task each ("Evaluate articulated Jacobian on input"), joined before
// returning. A robot without a controller target of the reduced pose's length is left as it is.
template <TimeStep S> void UpdateJacobiansInputPipeline(Registry& registry, Span<const entt::entity> actors);

} // namespace tarvo::articulated::compound

namespace tarvo::articulated::rigid {

// A link's rows of its robot's Jacobian for the dofs that move it (CArticulatedRigidJacobian).
void EntityUpdateJacobian(entt::basic_registry<entt::entity>& registry, entt::entity link);
// The same from the robot's Jacobian and the link's first row of it, found by the caller.
void CopyLinkJacobian(const JacobianMatrix& robot, int32_t firstRow, CArticulatedRigidJacobian& link);

} // namespace tarvo::articulated::rigid
