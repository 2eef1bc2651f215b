#pragma once

#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/time_step.h"

#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

// Per-DOF weights of an actor's residual for the per-actor convergence test: each weight is the
// reciprocal square of a characteristic load of its DOF (the body's weight for a force, its
// weight times its radius of gyration for a torque), so a residual equal to that load counts as 1
// whatever the body's size.
namespace tarvo {

struct CRootTransform;
struct CRigidBodyInertia;
struct CActorDofInfo;
struct CGroupMembers;
struct CArticulatedParents;
struct CArticulatedBodyShape;
struct CArticulatedJacobian;
struct CArticulatedRestTransforms;
template <TimeStep S> struct CArticulatedLinkTransforms;
template <TimeStep S> struct CArticulatedJointTransforms;
template <TimeStep S> struct CArticulatedReducedPose;

// What a robot's convergence weights take from its links' masses and its tree alone, not from its
// pose: each link's subtree mass (in double, as the composite inertias sum it, and the root of its
// float sum). Formed for the link masses it keeps, bit for bit, and formed again by a refresh that
// reads other masses (a link's density may change between steps without a new binding). The tree
// is the robot's from its creation on.
struct ArticulatedWeightConstants {
    std::vector<float> linkMasses;
    std::vector<double> subtreeMasses;
    std::vector<float> subtreeMassRoots;
};

// A robot's components that its convergence weights read, with each link's inertia, looked up
// once for the steps that follow while no entity gains or loses a component (an island's step
// bindings keep them): the values are read at every refresh.
struct ArticulatedWeightSources {
    const CActorDofInfo* dofInfo = nullptr;
    const CGroupMembers* members = nullptr;
    const CArticulatedParents* parents = nullptr;
    const CArticulatedBodyShape* shape = nullptr;
    const CArticulatedJacobian* jacobian = nullptr;
    const CArticulatedLinkTransforms<TimeStep::Current>* linkTransforms = nullptr;
    const CArticulatedJointTransforms<TimeStep::Current>* jointTransforms = nullptr;
    const CArticulatedRestTransforms* rest = nullptr;
    const CRootTransform* root = nullptr;
    // The joint coordinates, for the pose spacing.
    const CArticulatedReducedPose<TimeStep::Current>* pose = nullptr;
    // Per member link, in the members' order (null for a link without one).
    std::vector<const CRigidBodyInertia*> linkInertias;
    // Formed at the look-up, checked against the link masses at every refresh.
    mutable ArticulatedWeightConstants constants;
};

// The sources of a robot's weights; false (out left as it was) for an actor that is no robot or
// lacks one of them.
bool LookUpArticulatedWeightSources(const entt::basic_registry<entt::entity>& reg, entt::entity actor,
                                    ArticulatedWeightSources& out);

// Fills outWeights for the actor and marks them valid; does nothing while the block is not used in
// the solver or the weights are still valid. Raises an assertion for a valid vector whose length
// is not the actor's DOF count (a forgotten invalidation) and for an actor kind without weights.
// The registry is only read.
void UpdateActorConvergenceWeights(const entt::basic_registry<entt::entity>& reg, entt::entity actor,
                                   const CActorSnle& snle, CActorConvergenceWeights& outWeights);
// The same for a robot from the sources looked up beforehand.
void UpdateArticulatedConvergenceWeights(const entt::basic_registry<entt::entity>& reg,
                                         const ArticulatedWeightSources& sources, const CActorSnle& snle,
                                         CActorConvergenceWeights& outWeights);
// The same for a rigid body that is no robot, from its layout, inertia and root transform found
// beforehand (null where the body has none).
void UpdateRigidConvergenceWeights(const entt::basic_registry<entt::entity>& reg, const CActorSnle& snle,
                                   const CActorDofInfo* info, const CRigidBodyInertia* inertia,
                                   const CRootTransform* root, CActorConvergenceWeights& outWeights);

// Fills the weights' `spacing` with the float spacing of every DOF's pose coordinate at the
// actor's current state: for a rigid body the spacing of each coordinate of its points (its
// position's plus its reach) for its translation and of a unit quaternion's components for the
// rotations; for soft bodies, shells
// and rods the spacing of the body's largest displacement for every node's position and, for a
// rod's twists, that of the twist angle or of a unit frame axis, whichever is coarser; for a
// robot that of each joint coordinate (its reduced pose holds one a DOF). Other kinds get no
// spacing (empty).
void UpdateActorPoseSpacing(const entt::basic_registry<entt::entity>& reg, entt::entity actor,
                            CActorConvergenceWeights& outWeights);
// The robot's part of UpdateActorPoseSpacing from the sources looked up beforehand.
void UpdateArticulatedPoseSpacing(const ArticulatedWeightSources& sources, CActorConvergenceWeights& outWeights);
// The rigid body's part of UpdateActorPoseSpacing from its root transform (null: no spacing) and
// the reach of its points from its centre of mass (RigidPointReach), for a caller that found the
// body's kind, root and inertia beforehand.
void UpdateRigidPoseSpacing(const CRootTransform* root, float reach, CActorConvergenceWeights& outWeights);
// The energy that rounding a link's pose by its spacings (each coordinate of its centre by its own,
// its rotation by twice that of 1, as a rigid body's) gives through the diagonal H_kk of a 6 x 6
// block (force then torque rows): sum over k of |H_kk| s_k^2, what rounding with scattered signs
// gives on the average. 0 when not finite.
double LinkPoseRoundingEnergy(const NdArray<float, 3>& centre, const float* diagonal);
// The root mean square distance of a rigid body's mass from its centre (0 for a point mass or
// none given).
float RigidPointReach(const CRigidBodyInertia* inertia);

// The next update recomputes the actor's weights; an actor without weights is left alone.
void InvalidateActorConvergenceWeights(entt::basic_registry<entt::entity>& reg, entt::entity actor);

} // namespace tarvo
