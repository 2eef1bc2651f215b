#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "system/tarvo_snle.h"

// A robot's system in its joint coordinates: the blocks of its links (assembled in their own six
// coordinates by the rigid-body assembly) and of its internal constraints, gathered over the full
// coordinates (6 per link, in member order) and projected onto the joints through the actor's
// Jacobian J: reduced residual J^T r, reduced Hessian J^T H J; then the joint terms on top.
namespace tarvo::articulated::compound {

using Registry = entt::basic_registry<entt::entity>;

// Assembles the actor's CActorSnle for one request. The link blocks must already be assembled
// (the island runs the link pass before this one). Gradient targets:
// - 0, 1: links, internal constraints, projection, then damping, inertia, friction (and external
//   forces for 0) where some joint has their parameters;
// - 2 (derived state): the residual in the layout [zeros for the joint DOFs | the full residual],
//   links only, and the inertia term;
// - 3, 4 (differentiable inputs): nothing while the actor has no differentiable input (the reduced
//   residual is emptied), else the internal constraints and, for 3, external forces.
// An infinite stage step (a static solve) has no inertia to keep the reduced Hessian regular: its
// diagonal is raised by 1e-6 times its largest entry. Layout faults (a link block that is not a
// 6-vector and a dense 6x6 matrix, blocks outside the full system, an internal constraint block
// of more than one piece) fail assertions.
void EntityAssemble(const AssemblyParams& params, Registry& registry, entt::entity actor);

// The joint-space terms of EntityAssemble's last step (damping, armature, friction, external
// forces, transmissions, each under its conditions), added to the reduced residual and block.
void AddJointTerms(const AssemblyParams& params, Registry& registry, entt::entity actor, CActorSnle& out);

// Robots of at most this many dofs sit in islands that are solved directly from the assembled
// block: theirs is always formed whole.
constexpr int32_t kLargestDirectlySolvedDofs = 50;
// The regularisation of a static solve's reduced Hessian, relative to its largest diagonal entry.
constexpr float kStaticRegularisation = 9.99999997e-7f;

} // namespace tarvo::articulated::compound
