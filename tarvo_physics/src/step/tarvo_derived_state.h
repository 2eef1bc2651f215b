#pragma once

#include <functional>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/span.h"

#include "step/tarvo_island.h"

// What an island's assembly reads besides the solution, refreshed before it: the kinds' derived
// state, the kinematic Jacobians, the collisions and the contact Jacobians.
namespace tarvo::solver {

struct PlannedRobots;

// The per-kind pipelines that refresh what an island's assembly reads besides the solution. Each
// kind's module provides its own (DefaultDerivedStatePipelines); a test may pass others. Lists are
// the island's member lists; the Jacobian pipelines may run on a worker thread, concurrently with
// the collision detection.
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
    // The same for all of them at once through the island step's bindings, when it has them
    // (empty: linkJacobian for each).
    std::function<void(const PlannedRobots&, GradTarget)> plannedLinkJacobians;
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

// The engine's pipelines, one of each kind's module for every entry. The contact Jacobians wait on
// the semaphore.
const DerivedStatePipelines& DefaultDerivedStatePipelines();

// Refreshes, for one island and one gradient target (0 to 4), the derived state, the kinematic
// Jacobians, the collisions and the contact Jacobians that the assembly for that target reads.
// Without `withContact` (an island known to have no contact work, IslandHasNoContactWork) the
// collisions and contact Jacobians are left alone. Returns when every update it started has
// finished.
void UpdateDerivedStateBeforeAssembly(entt::basic_registry<entt::entity>& registry, GradTarget target,
                                      const CIslandDescendants& descendants);
void UpdateDerivedStateBeforeAssembly(entt::basic_registry<entt::entity>& registry, GradTarget target,
                                      const CIslandDescendants& descendants, const DerivedStatePipelines& pipelines,
                                      bool withContact = true, const PlannedRobots* planned = nullptr);

// The kinematic Jacobians as one task on the semaphore (run inline, without touching the
// semaphore, when no other worker thread exists); nothing for an island of rigid bodies only. The
// caller waits on the semaphore before it reads the Jacobians, and keeps the island's lists and
// the pipelines alive until then.
void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, entt::basic_registry<entt::entity>& registry,
                                GradTarget target, const CIslandDescendants& descendants);
void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, entt::basic_registry<entt::entity>& registry,
                                GradTarget target, const CIslandDescendants& descendants,
                                const DerivedStatePipelines& pipelines, const PlannedRobots* planned = nullptr);

} // namespace tarvo::solver
