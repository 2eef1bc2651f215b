#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/articulated_body/transmission.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/utils/dskinning.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "actor/tarvo_group.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_integration.h"

// Articulated actors: reduced-coordinate robots. An actor is one compound entity whose
// CGroupMembers lists its links in link order; each link is a rigid actor entity that points back
// to the actor. The actor keeps the joint state (reduced pose, joint velocities and their history),
// what follows from it (joint and link transforms, the full pose, the Jacobian) and its
// description (layouts, parents, rest transforms, joint parameters), all in the components below.
//
// Counts per actor: L links (one tree joint each), D reduced dofs, P reduced pose entries. Of the
// time-step variants, Current is the state being solved, StageStart the state at the start of
// the integration stage and Previous the state at the end of the previous step.
//
// Captured scene state holds the Current reduced pose and joint velocities and the two history
// bundles, and a restore refuses an image in which any of them is not finite; everything derived
// from them is recomputed after a restore (RestoreArticulatedDerivedState).
namespace tarvo {

class ArticulatedBodyShape;
class Constraint;
class Shape;

// On a link: the articulated actor that owns it.
struct CArticulatedEntity {
    entt::entity entity = entt::null;
};

// The full pose: per link in link order its world translation x, y, z, then its world rotation
// quaternion x, y, z, w, of the link's centre-of-mass frame (7 L entries).
struct CArticulatedFullPose : NoCopy {
    Matrix<float, -1, 1> value;

    // What the last forward kinematics into the current and the stage-start transforms read and
    // wrote: a pass whose inputs and outputs are all still bit for bit as it left them is not run
    // again (a stage that starts where the last step ended, the solution written back after the
    // solve). Whatever else writes the transforms or the full pose only makes the next pass run.
    // A pass from the pose in double keeps that pose too (empty after a pass in float).
    struct KinematicsMemo {
        bool valid = false;
        TransformRT root;
        std::vector<float> pose;
        std::vector<double> exact;
        std::vector<TransformRT> joints;
        std::vector<TransformRT> links;
        std::vector<float> fullPose;
    };
    KinematicsMemo currentMemo;
    KinematicsMemo stageStartMemo;
};

// On a link: the owning actor's full pose (7 L entries), not owned. The link's 7 entries start at
// the pose offset of its CDofOffset.
struct CArticulatedFullPoseRef {
    Span<float> values;
};

// Per joint its extra inertia, 0 where the parameters leave it out.
struct CArticulatedInertiaParams {
    std::vector<float> value;
};

// Per joint its friction parameters.
struct CArticulatedJointFrictionParams {
    std::vector<ArticulatedJointFrictionParams> value;
};

// Per link its parent link's index, negative for a link on the root.
struct CArticulatedParents {
    DynamicArray<int> value;
};

// The links' spatial velocities with respect to the reduced dofs: 6 L rows (per link the linear
// velocity of its centre of mass, then its angular velocity), D columns, row-major. A robot of more
// than 64 dofs has it empty until something reads it (compound::CurrentJacobian,
// FormLinkProjectionStorage); creation and the state setters keep it current once it is formed.
// A robot stepped in its joint coordinates does not read it: its step leaves a formed one stale,
// to be refreshed by the next read through compound::CurrentJacobian.
struct CArticulatedJacobian : NoCopy {
    articulated::JacobianMatrix value;
    // Whether FormLinkProjectionStorage formed everything it forms.
    bool linkProjectionFormed = false;
    // The Current state moved on since `value` was filled.
    bool stale = false;
    // The robot's island steps it in its joint coordinates (set when the island's step is bound).
    bool steppedInJointSpace = false;
};

// The constraints that hold the limited joints in their ranges, in joint order (a joint whose
// limits are all infinite has none); kept for export. Not owned: the scene owns its constraints,
// and a constraint leaves this list when it is destroyed (ForgetConstraint).
struct CArticulatedJointLimits {
    std::vector<Constraint*> constraints;
};

// The constraints that close the kinematic loops, one per cycle joint in cycle order, by handle;
// kept for export.
struct CArticulatedCycleJoints {
    std::vector<ConstraintHandle> constraints;
};

// Per joint its slice of the reduced pose.
struct CArticulatedJointPoseInfo {
    DynamicArray<ArticulatedPoseInfo> value;
};

// Per tree joint the transform from its child-side frame to its parent-side frame.
template <TimeStep S> struct CArticulatedJointTransforms { std::vector<TransformRT> value; };

// Per link its rigid velocity.
template <TimeStep S> struct CArticulatedJointVels : NoCopy {
    using ReflectedComponent = CArticulatedJointVels;
    std::vector<CRigidVel<S>> value;

    static const char* CheckRestoredValue(const CArticulatedJointVels& vels) {
        for (const CRigidVel<S>& v : vels.value) {
            if (!IsRestorableVelocity(v.value)) {
                return kRestoredVelocityProblem;
            }
        }
        return nullptr;
    }
};

// Per link the world transform of its centre-of-mass frame.
template <TimeStep S> struct CArticulatedLinkTransforms { std::vector<TransformRT> value; };

// The actor's counts, fixed at creation.
struct CArticulatedProps {
    int32_t numLinks = 0;
    // 6 numLinks: the links' own dofs.
    int32_t numLinkDofs = 0;
    // 7 numLinks: the entries of CArticulatedFullPose.
    int32_t linkPoseSize = 0;
    // D, the reduced dofs.
    int32_t numDofs = 0;
    // P, the entries of the reduced pose.
    int32_t reducedPoseDim = 0;
};

// The reduced pose (P entries, the layout of CArticulatedJointPoseInfo).
template <TimeStep S> struct CArticulatedReducedPose : ArticulatedPose, NoCopy {
    using ReflectedComponent = CArticulatedReducedPose;

    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CArticulatedReducedPose& pose) {
        return RestoredReducedPoseProblem(registry, actor, pose);
    }
};

// Per tree joint the constant transforms between its frames and the links it joins.
struct CArticulatedRestTransforms {
    DynamicArray<ArticulatedRestTransform> value;
};

// On a link: its rows of the actor's Jacobian restricted to the n reduced dofs that move it
// (6 x n, column by column: the basis its contact Jacobians carry), and those dofs in ascending
// order. On a robot of more than 64 dofs both stay empty until formed (LinkDofs,
// compound::FormLinkProjectionStorage): a chain's links together move about L^2 / 2 dofs.
struct CArticulatedRigidJacobian : NoCopy {
    Matrix<float, -1, -1> jacobian;
    std::vector<int> dofs;
};

// The skin settings the actor was created with, kept so that it can be exported again; only on
// actors made with a skin.
struct CArticulatedSkinExportParams {
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::Default;
    std::optional<BoundarySubsamplingParams> boundarySubsampling;
};

// The skinning state of a skin with N nodes driven by the actor's B links.
struct ArticulatedSkinningData {
    explicit ArticulatedSkinningData(DSkinningTransform transform) : skinningTransform(std::move(transform)) {}

    // 3 N reference node positions, from the skin mesh at creation.
    Matrix<float, -1, 1> referencePositions;
    SkinningData skinningData;
    DSkinningTransform skinningTransform;
    // 3 N x 6 B: the skinned positions with respect to the bones' translations and rotations.
    SparseMatrix<float, int, int, DynamicArray> positionsWrtBones;
    // 3 N x D, row-major: the skinned positions with respect to the reduced dofs.
    articulated::JacobianMatrix positionsWrtDofs;
};

struct CArticulatedSkinningData : ArticulatedSkinningData, NoCopy {
    using ArticulatedSkinningData::ArticulatedSkinningData;
};

// Per link in link order its actor handle (the links seen as the skin's bones).
struct CBoneHandles {
    std::vector<ActorHandle> value;
};

// The actor's transmissions and tendons, owned; an index into the list is what the operations
// that add one return.
struct CTransmissions : NoCopy {
    DynamicArray<std::unique_ptr<Transmission>> value;
};

// CIntegrationArticulatedReducedPose and CIntegrationArticulatedJointVels, the history of the
// reduced pose and of the joint velocities, are integration's (tarvo_integration.h).

namespace articulated {

using Registry = entt::basic_registry<entt::entity>;

// Registers the module's 31 components in this order: CArticulatedEntity, CArticulatedFullPose,
// CArticulatedFullPoseRef, CArticulatedInertiaParams, CArticulatedJointFrictionParams,
// CArticulatedParents, CArticulatedJacobian, CArticulatedJointLimits, CArticulatedCycleJoints,
// CArticulatedJointPoseInfo, the joint transforms, the joint velocities and the link transforms
// (each Current, Previous, StageStart), CArticulatedProps, the reduced poses (Current, Previous,
// StageStart), CArticulatedRestTransforms, CArticulatedRigidJacobian,
// CArticulatedSkinExportParams, CArticulatedSkinningData, CBoneHandles,
// CIntegrationArticulatedReducedPose, CIntegrationArticulatedJointVels, CTransmissions, the joint
// coordinates in double; then the post-restore callback that runs ExactPosesFromOlderImage and
// RestoreArticulatedDerivedState on every articulated actor. Once per registry.
void InitializeOnce(Registry& registry);

// After a restore of an image that holds the float poses of robots that keep joint coordinates
// in double, but not those doubles (an image of an earlier version): the doubles become the float
// poses' values, so that the steps after it do not depend on what the scene held before, and a
// Warning says so once per process. Nothing otherwise.
void ExactPosesFromOlderImage(Registry& registry);

// Brings one actor's derived state up to date with its Current reduced pose and root transform:
// the Current joint and link transforms and the full pose (forward kinematics), then the Jacobian
// from them, then every node of its skin, if it has one. The tag and the member list only select the actors.
void RestoreArticulatedDerivedState(Registry& registry, entt::entity actor, const TagArticulatedActor& tag,
                                    const CGroupMembers& members);

// The sum of the masses of the actor's links, in member order. Asserted: an articulated actor (0
// when the assertion handler lets execution continue).
float GetActorMass(const Registry& registry, entt::entity actor);

// Takes a constraint that is being destroyed out of the actor's joint-limit list (by pointer) and
// cycle-joint list (by handle), so that neither names it afterwards. The constraint's destruction
// calls it for the articulated actor the constraint belongs to; an actor without the lists, or a
// constraint in neither, is left as it is.
void ForgetConstraint(Registry& registry, entt::entity actor, const Constraint* constraint, ConstraintHandle handle);

// The reduced dofs that move a link (its own joint's and its ancestors'), ascending: its
// CArticulatedRigidJacobian's list, formed on first call. A link that is not an articulated link
// gets an empty list.
const std::vector<int>& LinkDofs(Registry& registry, entt::entity link);

// Forms a link's CArticulatedRigidJacobian (its dofs and 6 x n zero rows) when it is not yet.
void FormLinkRows(Registry& registry, entt::entity link);

// Robots of at most this many dofs get their projection storage at creation (at most about 200 kB);
// longer ones form their links' rows where a step needs them. They are the robots whose joints the
// Newton solve holds to their own rounding floors, which read their blocks whole.
inline constexpr int32_t kFormedAtCreationDofs = newton::kLargestRobotOwnFloors;

namespace compound {

// What the step that projects the links' blocks through the robot's Jacobian reads, formed at the
// start of a robot's first such step (memory about 50 L^2 bytes; robots of at most 64 dofs have it
// from creation): the Jacobian (filled from the Current state), each link's dof list and rows
// (zero) and the dense D x D reduced derivative (zero). Formed parts are kept as they are.
void FormLinkProjectionStorage(Registry& registry, entt::entity actor);

// The actor's Jacobian, formed or refreshed from the Current state first when it is not formed
// yet or a step left it stale.
const articulated::JacobianMatrix& CurrentJacobian(Registry& registry, entt::entity actor);

// The pose layout and kinematic inputs of an actor's tree joints, as the kinematics take them:
// views of the actor's components and shape, valid while those stay.
struct TreeKinematics {
    Span<const ArticulatedJointType> types;
    Span<const NdArray<float, 3>> axes;
    Span<const ArticulatedDofInfo> dofInfos;
    Span<const ArticulatedPoseInfo> poseInfos;
    Span<const int> parents;
    Span<const ArticulatedRestTransform> rest;
    const TransformRT* root = nullptr;
};
TreeKinematics KinematicsOf(const Registry& registry, entt::entity actor);

// Lays out an entity that the scene made, whose members are the link actors (one per link of the
// shape, in link order, made from the same validated parameters), as an articulated actor: it
// becomes a compound of its links with the articulated components, its full-coordinate problem
// and, with reduced DOFs, its reduced block; the links point back to it and are solved through it.
// It starts in the rest configuration (zero DOFs) with the parameters' joint velocities, or none.
// A skin shape (a skinned tetrahedral or triangular mesh, with params.skin) makes the actor its own
// skin, with its contact when withSkinContact (tarvo_articulated_skin.h), skinned to the rest
// configuration. Failures (skin contact parameters, the skin's set-up, joint velocities) go to
// error and leave the partly built entities for the caller to destroy.
struct ArticulatedBodyRequest {
    const ArticulatedActorParams& params;
    bool withSkinContact = false;
    const std::shared_ptr<const ArticulatedBodyShape>& shape;
    const std::shared_ptr<const Shape>& skinShape;
    Span<const ActorHandle> members;
};
void InitArticulatedBodyActor(Registry& registry, entt::entity actor, const ArticulatedBodyRequest& request,
                              Error& error);

// Builds the compound's problem in the full coordinates of its members (6 per link, laid out from
// 0 in member order) with the couplings of its member constraints: the pattern, then the actor's
// block over it, keeping its reduced part. The compound's own constraint block stays out of the
// island solve: the actor's assembly carries it. Run at creation and whenever the compound's
// layout changes.
void InitFullDofProblem(Registry& registry, entt::entity compound);

// Forward kinematics from the Current reduced pose and the root transform: joint and link
// transforms and the full pose, the links' rigid states and root transforms, the Jacobian, and
// the links' velocities that the joint velocities give through the new Jacobian.
void UpdateLinksFromReducedPose(Registry& registry, entt::entity actor);

// The state setters below change the Current state only and end by discarding the step history
// of the actor and of each link (the next step starts from the new state as if it were the
// first). Those that take an Error do nothing when it already holds a failure, run every check,
// keep the first failure and then change nothing.

// Replaces the Current reduced pose (pose form, the reduced pose's length: "Size of pose must be
// num dofs."; finite: "Articulated pose values must be finite.") and brings the links along.
void SetArticulatedBodyPose(Registry& registry, entt::entity actor, Span<const float> pose, Error& error);

// The reduced pose that comes closest to the links' Current rigid states (inverse kinematics);
// the links are then put where that pose places them, and the Previous reduced pose takes the
// new one.
void SetArticulatedPoseFromLinks(Registry& registry, entt::entity actor);

// Moves the whole body rigidly: the root's Current transform becomes worldFromRoot (its previous
// and stage-start transforms stay) and the links follow with the reduced pose unchanged.
void SetArticulatedRootTransform(Registry& registry, entt::entity actor, const TransformRT& worldFromRoot);

// Sets the joint velocities, one per reduced DOF ("Size of vel must be num dofs.", "Articulated
// joint velocities must be finite." otherwise, changing nothing), and the links' rigid velocities
// that follow from them through the Jacobian.
void SetArticulatedJointVelocities(Registry& registry, entt::entity actor, Span<const float> velocities,
                                   Error& error);

// The joint velocities, one per reduced DOF ("Size of outVel must be num dofs." otherwise).
void GetArticulatedJointVelocities(const Registry& registry, entt::entity actor, Span<float> outVelocities,
                                   Error& error);

// A robot dominated by one heavy link (RobotMassSpan::heavyLinkDominates) has that link's forces
// in its residual norm and its light directions (those that leave the heavy link in place) bent by
// the heavy link's forces more than by its light links' inertia: such a robot alone is held to the
// far-out-of-balance bounds and, alone in its island without contact work, its stages start where
// its joints' velocities carry it and its rejected full steps hold the heavy link. A robot whose
// links' masses span this much (RobotMassSpan::linksSpanWidely) has its joint-space block take the
// links' forces through the second derivatives of their centres.
inline constexpr double kWideLinkMassSpan = 1.0e3;

// The spans of a robot's masses as those paths read them, settled in one place.
// - linksSpanWidely: its heaviest link weighs kWideLinkMassSpan times its lightest (a link's mass
//   counted where it is positive): beside such light links the forces' curvature is no longer
//   small against their inertia.
// - heavyLinkDominates: of its bodies, the links that move under their own joints each with the
//   links welded to it by fixed (Hard) joints, the heaviest weighs kWideLinkMassSpan times the
//   lightest and more than all the others together. Links welded to the world do not move and do
//   not count. A sensor or tool link of a few grams fixed to its parent is part of its parent's
//   body, and a light moving link beside even ones (a gripper's finger, a 1e-6 kg end link) is no
//   heavy link: its joint's residual stalls at rounding, which is no imbalance of the robot's.
struct RobotMassSpan {
    bool linksSpanWidely = false;
    bool heavyLinkDominates = false;
    // The heaviest single link (link index), -1 for none.
    int32_t heaviestLink = -1;
};
// Per link (by link index, parents first) the link it moves with: itself where its own joint moves
// it, its parent's where a fixed joint welds it on, -1 where the welds reach the world.
void LinkBodies(Span<const int> parents, Span<const ArticulatedJointType> types, std::vector<int32_t>& out);
// From the links' bodies (LinkBodies) and masses, by link index; `bodyMasses` is scratch.
RobotMassSpan RobotMassSpanOf(Span<const int32_t> bodies, Span<const double> masses, std::vector<double>& bodyMasses);
// The same read from the robot's components (a link's mass from its inertia, 0 without).
RobotMassSpan RobotMassSpanOf(const Registry& registry, entt::entity robot);

// Where the robot's stage-start joint velocities carry its joints over a stage of length h, as a
// dof-layout increment: false (and dx zero) when nothing moves by more than its values' float
// resolution, a velocity is not finite, dx is not the robot's dof count, or prescribed dofs hold
// some joints (their rows are the solve's to keep).
bool PredictJointIncrement(const Registry& registry, entt::entity actor, float h, Span<float> dx);

// Each link's root transform (its link frame), one per link ("Incorrect number of transforms"
// otherwise).
void GetLinkTransforms(const Registry& registry, entt::entity actor, Span<TransformRT> outTransforms, Error& error);

// The centre-of-mass frames the links would have at a reduced pose (pose form) with the actor's
// root transform; the registry is not changed. Asserted: one pose entry per reduced pose entry and
// one transform per link.
void GetLinkTransformsComFromPose(const Registry& registry, entt::entity actor, Span<const float> pose,
                                  Span<TransformRT> outLinkTransformsCom);

// Refills the actor's CArticulatedJacobian from the joint and link transforms and the root
// transform of time step S (built for Current and StageStart), forming its storage first.
template <TimeStep S> void UpdateJacobianState(Registry& registry, entt::entity actor);

// What a step's end does to the actor's Jacobian: nothing to an unformed one; a robot stepped in
// its joint coordinates leaves a formed one stale (its next read refreshes it); any other robot
// has it refreshed from the Current state.
void JacobianAfterStep(Registry& registry, entt::entity actor);

// The link frames of the pose controller's Current target, one per link ("Invalid number of
// transforms" otherwise): each link's target centre-of-mass frame moved back by the link's
// centre-of-mass offset. The actor holds a pose controller.
void GetTargetLinkTransforms(const Registry& registry, entt::entity actor, Span<TransformRT> outTransforms,
                             Error& error);

} // namespace compound

namespace rigid {

// A link's Current rigid state (its centre-of-mass frame) from its 7 entries of the actor's full
// pose, at the pose offset of its CDofOffset; the link's root transform is not touched. An offset
// outside the full pose fails the assertion "Invalid offset: out-of-bounds" and leaves the state.
void EntitySetSolution(TagArticulatedLinkActor tag, const CDofOffset& offset, const CArticulatedFullPoseRef& fullPose,
                       CRigidState<TimeStep::Current>& state);

} // namespace rigid
} // namespace articulated
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CArticulatedJointVels<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CArticulatedJointVels<tarvo::TimeStep::Previous>)
SR_DeclareTypeInfo(, tarvo::CArticulatedJointVels<tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::CArticulatedReducedPose<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CArticulatedReducedPose<tarvo::TimeStep::Previous>)
SR_DeclareTypeInfo(, tarvo::CArticulatedReducedPose<tarvo::TimeStep::StageStart>)
