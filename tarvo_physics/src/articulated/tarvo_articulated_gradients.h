#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/time_step.h"

#include "articulated/tarvo_articulated_body.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_diff_components.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "system/tarvo_simulation.h"

// The articulated actor's share of back-propagation through a step: gradients moved between its
// reduced coordinates, its links' rigid coordinates and its derived state (the reduced dofs, then
// six entries per link in member order, translation before rotation).
namespace tarvo::articulated::compound {

// state = the derived gradient's first entries (the reduced dofs), plus J^T times its link blocks
// (its last J.Rows() entries).
void ProjectDerivedStateGradient(entt::get_t<TagArticulatedActor>, const CArticulatedJacobian& jacobian,
                                 const CDiffContainerDerivedState& derived, CDiffContainerState& state);

// In place, from the current state to the previous one: the reduced part through the derivative
// of the pose delta with respect to the old pose, each link block with its translation negated
// and its rotation turned by the transposed relative rotation of the link and negated.
void ShiftDerivedStateGradient(
    ecs::PartialRegistryRead<const CRigidState<TimeStep::Current>, const CRigidState<TimeStep::Previous>> links,
    entt::get_t<TagArticulatedActor>, const CArticulatedProps& props, const CArticulatedBodyShape& shape,
    const CArticulatedJointPoseInfo& poseInfo, const CGroupMembers& members,
    const CArticulatedReducedPose<TimeStep::Current>& current,
    const CArticulatedReducedPose<TimeStep::Previous>& previous, CDiffContainerDerivedState& derived);

// The gradient `out`, assembled after the increment `in`, carried back to the parametrisation
// before it: on the actor's slice of the island vectors, every 3D rotation block of `out` is
// multiplied by the transposed left Jacobian of `in`'s block. Links are never transported on their
// own: their body is.
void TransportGradient(ConstDenseVectorViewOf<float> in, DenseVectorViewOf<float> out, entt::get_t<TagArticulatedActor>,
                       const CArticulatedBodyShape& shape, const CDofOffset& offset, const CActorDofInfo& dofInfo);

// actor += sum over the links that hold an allocated adjoint of J[link rows]^T times the link's
// six values; not cleared first.
template <GradTarget G>
void ProjectContactForceAdjoints(ecs::PartialRegistryRead<const CDofOffset, const CDiffContactGrad<G>> links,
                                 entt::get_t<TagArticulatedActor>, const CGroupMembers& members,
                                 const CArticulatedJacobian& jacobian, CDiffContactGrad<G>& actor);

// The above on an entity that has every component named; each returns whether it ran.
bool TryProjectDerivedStateGradient(entt::basic_registry<entt::entity>& registry, entt::entity entity);
bool TryShiftDerivedStateGradient(entt::basic_registry<entt::entity>& registry, entt::entity entity);
template <GradTarget G>
bool TryProjectContactForceAdjoints(entt::basic_registry<entt::entity>& registry, entt::entity entity);
bool TryTransportGradient(const entt::basic_registry<entt::entity>& registry, entt::entity entity,
                          ConstDenseVectorViewOf<float> in, DenseVectorViewOf<float> out);

} // namespace tarvo::articulated::compound
