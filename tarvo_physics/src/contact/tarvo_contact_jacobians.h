#pragma once

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/tasks/task_semaphore.h"

#include "contact/tarvo_contact.h"
#include "system/tarvo_island_members.h"

// The contact Jacobians of one island before an assembly: one persistent entry per collision
// record on each side it concerns, refilled by the actor kinds' set-ups.
namespace tarvo {

// Matches the island's current collision records to their actors' Jacobian entries, found again by
// (other actor, partition): ContactType 1 records on the colliding side only, ContactType 2 records
// also in the other actor's collider-side list. Matched entries keep their records (same objects,
// same storage) and their order; records without an entry get a new one appended; entries no
// record matched are removed. Afterwards every record's two indices name its entries. Invariants
// the caller keeps: an actor with records has a colliding-side list, and the other actor of a
// ContactType 2 record has a collider-side list and belongs to the same island.
void ReconcileCollisionJacobians(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);
// The same, calling afterCompacting with each island actor once its own two lists are final (on
// the thread that compacted them).
void ReconcileCollisionJacobians(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                                 void (*afterCompacting)(entt::basic_registry<entt::entity>&, entt::entity));

// Reconciles, waits for the prerequisite work, then fills every entry's Jacobian records at the
// current state (target 0) or the stage-start state (any other target), from the current-step
// records and samples: free rigid bodies first, then the soft, shell and rod actors' set-ups.
void ContactJacobiansPipeline(entt::basic_registry<entt::entity>& registry, GradTarget target,
                              const CIslandDescendants& descendants, const TaskSemaphore& prerequisites);

} // namespace tarvo
