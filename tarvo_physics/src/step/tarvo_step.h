#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/span.h"

#include "step/tarvo_island.h"

// One simulation step of a scene's registry: PreStepEcs, StepEcs and PostStepEcs in this order
// for a step of positive size (they read its size from CSceneTime), or UpdateAllActorQueries
// alone for a step of size zero. The scene calls them on the thread that steps it.
//
// The pre-step and post-step run serially on the calling thread; the step runs the islands as
// tasks (a large island alone, consecutive small ones together) on the calling thread's scheduler
// (inline without another worker) and returns when all of them, and every task they started, have
// finished. Island tasks write only their own islands' actors, so the results depend neither on
// the number of workers nor on the grouping.
namespace tarvo {

// Prepares every actor for the new step (velocity helpers, conservative step bounds, static-actor
// velocities, step increments, previous transforms, pending grids) and brings the islands up to
// date. Also run after a captured pair of states has been restored. With islandTasksFollow
// (StepEcs is called next, with nothing in between) the walk of a scene without colliders is left
// to the island tasks for the bodies they step, and so is the pre-step of the robots they step
// with their links; that changes no result.
void PreStepEcs(entt::basic_registry<entt::entity>& registry, bool islandTasksFollow = false);
// Solves every island: its actors' pre-steps, the Newton step per implicit stage, the post-steps
// and the members' query updates.
void StepEcs(entt::basic_registry<entt::entity>& registry);
// Keeps what the next step needs: static actors' placements and rigid velocities.
void PostStepEcs(entt::basic_registry<entt::entity>& registry);

// The chunks of StepEcs' island loop, [first, last) of the islands each (islandDofs holds every
// island's dofs): the chunk of the most dofs, the first of equals, moves to the end, where the
// calling thread runs it; the others keep their order.
void PutLargestIslandChunkLast(std::vector<std::pair<size_t, size_t>>& chunks, Span<const int64_t> islandDofs);

// Each listed actor's per-kind pre-step (the step's Dirichlet rows from its position boundary
// conditions); returns when all of them have finished.
void PreStepIslandAsync(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

// Refreshes one actor's existing query outputs from its current state: the node positions inline,
// the outputs that read them as tasks counted on the semaphore (inline without another worker).
// Does not wait; the caller waits on the semaphore.
void ScheduleActorQueryUpdates(const TaskSemaphore& semaphore, entt::basic_registry<entt::entity>& registry,
                               entt::entity actor);
// Refreshes the query outputs of every actor in an island; returns when all of them are done.
void UpdateAllActorQueries(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo
