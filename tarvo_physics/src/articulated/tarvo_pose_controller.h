#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"

// The pose controller of articulated actors: ordinary scene constraints, one per tracked quantity
// (a position and a rotation constraint per link, a constraint on each joint's coordinates), whose
// targets the actor's pose-control operations rewrite. The controller evaluates nothing itself:
// the constraint system solves its constraints like any other, and the controller only picks
// their kinds, gains and targets and turns their forces into generalised forces of the actor.
namespace tarvo {

class Actor;
class Constraint;
class Scene;

// A rigid link's degrees of freedom: three translational, then three rotational.
struct RigidSize {
    static constexpr size_t kDAll = 6;
    static constexpr size_t kDRot = 3;
};

// One value per degree of freedom of an articulated actor, accumulated into, never cleared.
using GeneralizedForceView = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;

// What one kind of tracking constraint does for one link (and the joint whose child it is).
// Stateless: the slices hold one instance each and use the component through it.
class PoseConstraintAPI {
public:
    virtual ~PoseConstraintAPI() = default;

    // The new constraint, or null when this kind tracks nothing for the link. The tracking gains
    // and the pose were validated by the caller: a failure of the scene is a programming error.
    virtual Constraint* Create(Scene* scene, ActorHandle articulated, ActorHandle link, ArticulatedJointType jointType,
                               const ArticulatedDofInfo& dofInfo, const ArticulatedPoseInfo& poseInfo,
                               Span<const float> pose, const TransformRT& linkCom, int linkIndex,
                               const PoseTrackingParams& tracking) const = 0;
    // Writes the constraint's new target from the target pose or the link's target centre-of-mass
    // transform.
    virtual void SetTarget(Constraint* constraint, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                           const TransformRT& linkCom) const = 0;
    // Adds the constraint's last force, as generalised force, into force. Nothing happens when
    // error already holds a failure; missing results are reported through it.
    virtual void AddForce(const Actor* link, const Constraint* constraint, GeneralizedForceView force,
                          Error& error) const = 0;
};

// The link's centre of mass pulled towards its target frame's origin.
class LinkPosConstraint final : public PoseConstraintAPI {
public:
    Constraint* Create(Scene* scene, ActorHandle articulated, ActorHandle link, ArticulatedJointType jointType,
                       const ArticulatedDofInfo& dofInfo, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                       const TransformRT& linkCom, int linkIndex, const PoseTrackingParams& tracking) const override;
    void SetTarget(Constraint* constraint, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                   const TransformRT& linkCom) const override;
    void AddForce(const Actor* link, const Constraint* constraint, GeneralizedForceView force,
                  Error& error) const override;
};

// The link's rotation pulled towards its target frame's rotation.
class LinkRotConstraint final : public PoseConstraintAPI {
public:
    Constraint* Create(Scene* scene, ActorHandle articulated, ActorHandle link, ArticulatedJointType jointType,
                       const ArticulatedDofInfo& dofInfo, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                       const TransformRT& linkCom, int linkIndex, const PoseTrackingParams& tracking) const override;
    void SetTarget(Constraint* constraint, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                   const TransformRT& linkCom) const override;
    void AddForce(const Actor* link, const Constraint* constraint, GeneralizedForceView force,
                  Error& error) const override;
};

// The joint's coordinates pulled towards the target pose: a scalar target on a one-DOF joint, a
// rotation target on any other joint with coordinates (a free joint's translation is left to the
// link position constraint), nothing on a hard joint.
class JointConstraint final : public PoseConstraintAPI {
public:
    Constraint* Create(Scene* scene, ActorHandle articulated, ActorHandle link, ArticulatedJointType jointType,
                       const ArticulatedDofInfo& dofInfo, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                       const TransformRT& linkCom, int linkIndex, const PoseTrackingParams& tracking) const override;
    void SetTarget(Constraint* constraint, const ArticulatedPoseInfo& poseInfo, Span<const float> pose,
                   const TransformRT& linkCom) const override;
    void AddForce(const Actor* link, const Constraint* constraint, GeneralizedForceView force,
                  Error& error) const override;
};

// One kind's constraints for one actor, filled once when the controller is added and never edited
// afterwards. The k-th record describes the k-th constraint; entries are in increasing link index,
// and links for which the kind created nothing have none. The scene owns the constraints.
template <typename C> struct CPoseSliceController : NoCopy {
    C api;
    std::vector<PoseConstraintRecord> records;
    std::vector<Constraint*> constraints;
};

// All the controller's constraints: the link position slice's, then the link rotation slice's,
// then the joint slice's. Its presence marks the actor as having a pose controller.
struct CControllerConstraints {
    std::vector<PoseConstraintRecord> records;
    std::vector<Constraint*> constraints;
};

// The controller's target: the reduced pose (in the actor's reduced-pose layout) and one
// centre-of-mass transform per link, in link order.
struct ControllerTarget {
    Matrix<float, -1, 1> _jointPose;
    DynamicArray<TransformRT> _linkTransformsCom;
};

namespace controller {
// The first problem of a restored image's controller target for the actor (see
// ComponentTypeInfo::checkRestoredValue), else null: what the target setters refuse, and what the
// constraints' retargeting cannot take.
const char* RestoredTargetProblem(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                  const ControllerTarget& target);
} // namespace controller

// Current: what the constraints track at the end of the coming step. Previous: the target at its
// start, which the scene rolls forward after every step.
template <TimeStep S> struct CControllerTarget : ControllerTarget {
    using ReflectedComponent = CControllerTarget;

    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CControllerTarget& target) {
        return controller::RestoredTargetProblem(registry, actor, target);
    }
};

// A target velocity per degree of freedom; use is set from the moment one is given until the
// next step's pre-step has turned it into the old target.
struct CControllerTargetVelocity {
    using ReflectedComponent = CControllerTargetVelocity;
    bool use = false;
    Matrix<float, -1, 1> value;

    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CControllerTargetVelocity& velocity);
};

// Which operation last determined a target, for gradient back-propagation.
enum class TargetOwner : int32_t {
    ControllerInit = 0,
    PoseFromJoints = 1,
    PoseFromLinks = 2,
    JointVelocities = 3,
    ResetTargetPose = 4,
    ResetTargetLinkTransforms = 5,
    TargetPose = 6,
    TargetLinkTransforms = 7,
    TargetVelocity = 8,
};

// Only on actors of differentiable scenes: the owner of each target and the scene step of its
// write. Plain memory, captured as its bytes.
struct CTargetOwners {
    using ReflectedComponent = CTargetOwners;
    TargetOwner newPoseOwner = TargetOwner::ControllerInit;
    TargetOwner oldPoseOwner = TargetOwner::ControllerInit;
    TargetOwner velOwner = TargetOwner::ControllerInit;
    uint64_t newPoseStep = 0;
    uint64_t oldPoseStep = 0;
    uint64_t velStep = 0;
};
static_assert(sizeof(CTargetOwners) == 40 && alignof(CTargetOwners) == 8, "captured as its 40 raw bytes");

namespace controller {

// force += J f, J being the n x f.size() column-major block that starts at the link Jacobian's
// column firstColumn (the link Jacobian is n x 6, column-major, n = force.Rows()).
void AddLinkForce(Span<const float> linkJacobian, int firstColumn, Span<const float> f, GeneralizedForceView force);

// Every entry k of the slice retargeted from the pose and link transform of its link.
template <typename C>
void SetTargets(Span<const float> pose, Span<const TransformRT> linkTransformsCom,
                Span<const ArticulatedPoseInfo> poseInfos, CPoseSliceController<C>& slice) {
    for (size_t k = 0; k < slice.constraints.size(); ++k) {
        const auto i = size_t(slice.records[k].index);
        slice.api.SetTarget(slice.constraints[k], poseInfos[i], pose, linkTransformsCom[i]);
    }
}

// Every entry k's force added into force; once error holds a failure the rest add nothing.
template <typename C>
void AddForces(Span<const Actor* const> links, GeneralizedForceView force, Error& error,
               const CPoseSliceController<C>& slice) {
    for (size_t k = 0; k < slice.constraints.size(); ++k) {
        const auto i = size_t(slice.records[k].index);
        slice.api.AddForce(i < links.size() ? links[i] : nullptr, slice.constraints[k], force, error);
    }
}

// After a step: the new targets become the old ones, so that without further input the next
// step's old and new targets agree.
void UpdateOldTargets(entt::basic_registry<entt::entity>& registry);

// The controller's eight components, in their fixed order.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace controller
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::TargetOwner)
SR_DeclareTypeInfo(, tarvo::ControllerTarget)
SR_DeclareTypeInfo(, tarvo::CControllerTarget<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CControllerTarget<tarvo::TimeStep::Previous>)
SR_DeclareTypeInfo(, tarvo::CControllerTargetVelocity)
SR_DeclareTypeInfo(, tarvo::CTargetOwners)
