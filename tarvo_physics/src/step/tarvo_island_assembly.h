#pragma once

#include <functional>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/tasks/task_semaphore.h"

#include "step/tarvo_derived_state.h"
#include "step/tarvo_island.h"

// The island's assembly: every member's blocks and the shared blocks listed into the island's
// problem, with the Dirichlet rows imposed.
namespace tarvo::solver {

// The assemblies of every kind but the rigid bodies (which the island assembly runs itself), and
// the island's contact blocks. An empty entry schedules nothing. Each task entry runs for one entity of its list, possibly on a
// worker thread beside the others, and writes only that entity's blocks (the island contact, the
// island's CIslandContactSnle).
struct IslandAssemblyHooks {
    using Registry = entt::basic_registry<entt::entity>;
    using EntityFn = std::function<void(const AssemblyParams&, Registry&, entt::entity)>;
    using Block3EntityFn = std::function<void(const AssemblyParams&, bool block3, Registry&, entt::entity)>;

    // Body terms, then (after the actor's own contact detection) its asynchronous contact terms.
    EntityFn softBody, softAsyncContact;
    EntityFn shellBody, shellAsyncContact;
    EntityFn rodBody, rodAsyncContact;
    // The island's synchronous contact block, given the island entity.
    Block3EntityFn islandSyncContact;
    // Per compound with constraints.
    EntityFn compoundConstraints;
    // Per compound, soft-skinned and rod actor.
    Block3EntityFn asyncSkinnedContact;
    // Per articulated compound.
    EntityFn articulatedBody;
    // Per soft-skinned actor, given the soft and articulated semaphores to wait on.
    std::function<void(const AssemblyParams&, const TaskSemaphore& soft, const TaskSemaphore& articulated, Registry&,
                       entt::entity)>
        skinnedBody;
};

// Every kind's terms and the island's synchronous contact block, from the kinds' modules. An
// IslandAssemblyHooks value in the registry's context takes their place in every assembly of that
// registry's islands (a test's own terms).
const IslandAssemblyHooks& DefaultIslandAssemblyHooks();

// Assembles the island's system at its current state into the problem: the actors' blocks (rigid
// bodies inline, the other kinds as tasks), the shared blocks, the convergence weights; then the
// problem's lists of the requested parts are rebuilt with references to the blocks, and the
// Dirichlet rows (and columns) are made those of the identity. Derived state, collisions and contact
// Jacobians are refreshed only when the solution changed since the last assembly; contact actors'
// semaphores are raised only for the targets that start contact work (0 and 1). Returns when every
// task it started has finished.
void AssembleIslandPipeline(entt::basic_registry<entt::entity>& registry, entt::entity island,
                            const AssemblyParams& params, SnleProblem<float>& problem);
void AssembleIslandPipeline(entt::basic_registry<entt::entity>& registry, entt::entity island,
                            const AssemblyParams& params, SnleProblem<float>& problem,
                            const IslandAssemblyHooks& hooks, const DerivedStatePipelines& derivedState);

// Zeroes, for every actor with Dirichlet DOFs, their residual entries and makes their derivative
// rows and columns those of the identity in the actor's block (0 in interaction blocks), through
// the problem's current lists. Indices outside the actor's DOFs are skipped with one Error line.
void ApplyDirichletRows(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                        const AssemblyParams& params, SnleProblem<float>& problem);

} // namespace tarvo::solver
