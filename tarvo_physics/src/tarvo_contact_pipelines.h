#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/time_step.h"

#include "tarvo_island.h"

// The contact work of one island inside its Newton solve: its actors' collisions brought up to
// date before an assembly (S Current), or detected at the stage start (S StageStart, for explicit
// normals).
namespace tarvo {

// For every actor of the island with TagUseContact, in list order: the potential colliders and the
// narrow phase of both contact types (Async, then Sync), and for the current step the contacts'
// sample normals. Each type is one task on a local semaphore; without a bound scheduler or another
// worker every task runs inline at once, in this order. Returns when all have finished.
template <TimeStep S>
void CollisionDetectionPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

} // namespace tarvo
