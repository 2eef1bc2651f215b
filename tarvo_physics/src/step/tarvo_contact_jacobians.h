#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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
// ContactType 2 record has a collider-side list and belongs to the same island. Records already
// matched to their entries, with no entry left over (the records of a pass like the last one),
// are checked and left as they are: returns whether anything was matched anew.
bool ReconcileCollisionJacobians(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);
// The same, calling afterCompacting with each island actor once its own two lists are final (on
// the thread that compacted or checked them).
bool ReconcileCollisionJacobians(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                                 void (*afterCompacting)(entt::basic_registry<entt::entity>&, entt::entity));

// When in the context, every reconcile that finds its lists already matched matches them anew all
// the same and compares what it made with what it found (for tests; islands on any worker add to
// it).
struct ContactJacobiansComparison {
    std::atomic<int64_t> reconciles{0};
    // Those that found their lists matched, and those of them that matching anew changed.
    std::atomic<int64_t> leftAsTheyWere{0};
    std::atomic<int64_t> mismatches{0};
};
struct CContactJacobiansCheck {
    std::shared_ptr<ContactJacobiansComparison> comparison = std::make_shared<ContactJacobiansComparison>();
};

// Reconciles, waits for the prerequisite work, then fills every entry's Jacobian records at the
// current state (target 0) or the stage-start state (any other target), from the current-step
// records and samples: free rigid bodies first, then the soft, shell and rod actors' set-ups.
void ContactJacobiansPipeline(entt::basic_registry<entt::entity>& registry, GradTarget target,
                              const CIslandDescendants& descendants, const TaskSemaphore& prerequisites);

} // namespace tarvo
