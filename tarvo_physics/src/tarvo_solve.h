#pragma once

#include <cstdint>
#include <functional>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "tarvo_integration.h"
#include "tarvo_island.h"

// The per-island solve of a step: the time integration of each island and, stage by stage, the
// integrator state its actors read.
namespace tarvo::solver {

// The table of the method the island actually uses. Multistep methods need history: BDF2 runs as
// Backward Euler until every actor of the island keeps one earlier state, BDF3 as Backward Euler,
// then BDF2, until every actor keeps two. Static actors and kinds without history of their own
// count as full history; an island without actors as none. Other methods are used as asked.
TimeIntegratorParams CreateIslandTimeIntegrationParams(const entt::basic_registry<entt::entity>& registry,
                                                       const CIslandDescendants& descendants,
                                                       IntegrationMethod method);

// Publishes stage `stage` of the table to every listed actor that has a CTimeIntegratorState:
// its step size (the scene's step size, scaled), the table's weights and the weights of the
// earlier stages of this step for its stage-start state. Vectors keep their storage unless their
// length changes.
void SetTimeIntegratorState(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                            const TimeIntegratorParams& params, int32_t stage);

// ---- the island's solution vector and the actors' states

// Writes each member's slice of the solution vector from its state: the slice of poseSize floats
// at poseOffset - base of the destination (element 0 of the destination stands for solution
// index base). Articulated links have no slice of their own, and members without CDofOffset or
// CActorDofInfo are skipped; a slice outside the destination is reported and not written.
void GetSolutions(DenseVectorViewOf<float> destination, entt::basic_registry<entt::entity>& registry,
                  Span<const entt::entity> members, int32_t base);

// Writes each member's primary state from its slice of the whole island solution (element 0 is
// solution index 0), with the same skip rules; nothing is normalised and derived state (root
// transforms) is left to the post-solution pipeline.
void SetSolutions(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> members,
                  ConstDenseVectorViewOf<float> solution);

// After the solution vector was replaced as a whole: every member of the island takes its state
// from its slice, derived state follows, and the vector is gathered again from the states.
void PostNewSolutionLocalPipeline(entt::basic_registry<entt::entity>& registry, entt::entity island,
                                  DenseVectorViewOf<float> solution);

// The Newton step's update: every member advances from its slice of the solution (the point at
// which the increment was computed) by its slice of the increment, prescribed values are
// re-imposed, derived state follows, and the updated states are gathered back into the solution.
// An increment without an element different from 0 (NaN counts as different) takes the
// post-solution path instead.
void PostNewIncrementLocalPipeline(entt::basic_registry<entt::entity>& registry, entt::entity island,
                                   ConstDenseVectorViewOf<float> increment, DenseVectorViewOf<float> solution);

// ---- derived state and Jacobians before assembly

// The per-kind pipelines that refresh what an island's assembly reads besides the solution. Each
// kind's module provides its own; the kinds whose modules do not exist yet have hooks that match
// no entity (DefaultDerivedStatePipelines). Lists are the island's member lists; the Jacobian
// pipelines may run on a worker thread, concurrently with the collision detection.
struct DerivedStatePipelines {
    using Registry = entt::basic_registry<entt::entity>;
    using ListFn = std::function<void(Registry&, Span<const entt::entity>)>;
    using EntityFn = std::function<void(Registry&, entt::entity)>;

    // Derived state of articulated compounds, skinned and blended actors (target 0 only).
    ListFn compoundDerivedState;
    ListFn skinnedDerivedState;
    ListFn blendedDerivedState;
    // Articulated Jacobians with respect to the state at the stage start or now, or to the inputs
    // now or at the previous step.
    ListFn compoundStateJacobiansStageStart;
    ListFn compoundStateJacobiansCurrent;
    ListFn compoundInputJacobiansCurrent;
    ListFn compoundInputJacobiansPrevious;
    // Called for each articulated link among the rigid actors; it checks its own components.
    EntityFn linkJacobian;
    ListFn skinnedJacobians;
    ListFn blendedJacobians;
    // Called for each rod actor; it checks its own components.
    EntityFn rodSkinningJacobian;
    // The island's current collisions, on the calling thread.
    std::function<void(Registry&, const CIslandDescendants&)> collisionDetection;
    // The contact Jacobians; waits on the semaphore before it reads the articulated links'
    // Jacobians and returns when all of its own work is done.
    std::function<void(Registry&, GradTarget, const CIslandDescendants&, const TaskSemaphore&)> contactJacobians;
};

// The engine's pipelines. The contact Jacobians wait on the semaphore; every other entry matches
// no entity until the module of its kind exists.
const DerivedStatePipelines& DefaultDerivedStatePipelines();

// Refreshes, for one island and one gradient target (0 to 4), the derived state, the kinematic
// Jacobians, the collisions and the contact Jacobians that the assembly for that target reads.
// Returns when every update it started has finished.
void UpdateDerivedStateBeforeAssembly(entt::basic_registry<entt::entity>& registry, GradTarget target,
                                      const CIslandDescendants& descendants);
void UpdateDerivedStateBeforeAssembly(entt::basic_registry<entt::entity>& registry, GradTarget target,
                                      const CIslandDescendants& descendants, const DerivedStatePipelines& pipelines);

// The kinematic Jacobians as one task on the semaphore (run inline, without touching the
// semaphore, when no other worker thread exists); nothing for an island of rigid bodies only. The
// caller waits on the semaphore before it reads the Jacobians, and keeps the island's lists and
// the pipelines alive until then.
void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, entt::basic_registry<entt::entity>& registry,
                                GradTarget target, const CIslandDescendants& descendants);
void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, entt::basic_registry<entt::entity>& registry,
                                GradTarget target, const CIslandDescendants& descendants,
                                const DerivedStatePipelines& pipelines);

} // namespace tarvo::solver
