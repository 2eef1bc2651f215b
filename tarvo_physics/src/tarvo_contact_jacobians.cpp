/*
 * Keeps the contact Jacobian entries of an island's actors in step with its current contact
 * records, then has the rigid Jacobians recomputed. Reconciliation marks old entries as unmatched,
 * matches records to entries by partner entity and partition index, drops whatever stayed
 * unmatched and rewrites the indices stored in the records. A sync record has an entry on both
 * actors and an async record only on the colliding one, so sync records carry a second index that
 * needs renumbering after the partner's list shrinks. Setup runs last, in parallel over the rigid
 * actors, because it works on the reconciled lists.
 */
#include "tarvo_contact_jacobians.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"

#include "tarvo_common_components.h"
#include "tarvo_rigid.h"
#include "tarvo_rigid_contact_jacobians.h"
#include "tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using AsyncRecords = CActiveCollisions<ContactType::Async, TimeStep::Current>;
using SyncRecords = CActiveCollisions<ContactType::Sync, TimeStep::Current>;

// The first of the first `searched` entries that belongs to (other, key); -1 when none does.
int32_t FindEntry(const std::vector<CollJacEntry>& entries, size_t searched, entt::entity other, int32_t key) {
    // The bound lets a caller hide entries appended during the current pass, since those sit past
    // `searched`.
    for (size_t i = 0; i < searched; ++i) {
        if (entries[i]._other == other && entries[i]._key == key) {
            return int32_t(i);
        }
    }
    return -1;
}

// Marks the entry of (other, key) as matched by record, appending a new one when the first
// `searched` entries hold none; returns its position.
int32_t MatchEntry(std::vector<CollJacEntry>& entries, size_t searched, ContactType type,
                   const ContactDetectionResult& record, entt::entity other, bool bothRigid) {
    const int32_t key = record.partitionIndex;
    int32_t at = FindEntry(entries, searched, other, key);
    if (at < 0) {
        at = int32_t(entries.size());
        CollJacEntry& entry = entries.emplace_back();
        // The Jacobian pair lives on the heap, so moving an entry during vector growth or
        // compaction moves only the pointer. A matched entry keeps its storage from one pass to
        // the next.
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        entry._bothRigid = bothRigid;
        entry._other = other;
        entry._key = key;
    }
    // A nonzero type is what makes an entry survive Compact. The type is rewritten on reused
    // entries too, so a pair that changes between async and sync keeps its entry.
    entries[size_t(at)]._contactType = int32_t(type);
    // Stores the address of the caller's record, so the record list must not reallocate or be
    // destroyed while the entry is in use.
    entries[size_t(at)]._contact = &record;
    return at;
}

// Stores in each record the position of its entry in the actor's list and, for sync records, of
// the mirrored entry in the collider's list. These positions hold only until Compact runs.
template <typename Records>
void MatchRecords(Registry& registry, entt::entity actor, Records* records, std::vector<CollJacEntry>& own,
                  size_t searched) {
    constexpr bool kSync = std::is_same_v<Records, SyncRecords>;
    if (!records) {
        return;
    }
    const bool actorRigid = registry.all_of<TagRigidActor>(actor);
    for (ActiveCollision& record : records->value) {
        const bool bothRigid = actorRigid && registry.all_of<TagRigidActor>(record.collider);
        const ContactType type = kSync ? ContactType::Sync : ContactType::Async;
        record.ownJacobianIndex = MatchEntry(own, searched, type, record.result, record.collider, bothRigid);
        if constexpr (kSync) {
            // The mirrored entry names the actor as its other side. The list is fetched anew for
            // each record, because a collider can receive entries from many actors and its vector
            // may grow each time.
            std::vector<CollJacEntry>& partner = registry.get<CCollJacs<CollRole::Collider>>(record.collider).value;
            record.partnerJacobianIndex =
                MatchEntry(partner, partner.size(), type, record.result, actor, bothRigid);
        }
    }
}

// Removes the unmatched entries keeping the survivors' order; table[old] is the new position of
// each entry, -1 for removed ones.
void Compact(std::vector<CollJacEntry>& entries, DynamicArray<int32_t>& table) {
    // Positions start at -1 and only survivors are overwritten. With types 1, 0, 2 the table
    // becomes 0, -1, 1 and two entries remain.
    table.Resize(entries.size(), -1);
    size_t j = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]._contactType == 0) {
            continue;
        }
        // Until the first removal both positions are equal, and the entry is already in place.
        if (i != j) {
            entries[j] = std::move(entries[i]);
        }
        table[i] = int32_t(j++);
    }
    // Cuts off the tail, which holds only removed or moved-from entries.
    entries.resize(j);
}

// A record's own entry was matched in the same pass, so it survived and the lookup does not yield
// -1.
template <typename Records> void RenumberOwn(Records* records, const DynamicArray<int32_t>& table) {
    if (records) {
        for (ActiveCollision& record : records->value) {
            record.ownJacobianIndex = table[size_t(record.ownJacobianIndex)];
        }
    }
}

// Pairs a collider with its old-to-new position table, kept until the sync records of all actors
// have been renumbered.
struct ColliderRemap {
    ColliderRemap(entt::entity e, Allocator* allocator) : entity(e), table(allocator) {}
    entt::entity entity = entt::null;
    DynamicArray<int32_t> table;
};

// Each actor's Jacobians are its own entries, computed from its own pose and the records it
// reads: the actors are cut into chunks across the workers.
template <TimeStep S> void SetupRigidJacobians(Registry& registry, const CIslandDescendants& descendants) {
    const std::vector<entt::entity>& actors = descendants.rigidActors;
    constexpr int kActorsPerChunk = 8;
    ParallelForN("SetupRigidJacobians", int(actors.size()), kActorsPerChunk, [&](int i) {
        const entt::entity e = actors[size_t(i)];
        // Articulated links are skipped here even when they also carry the rigid tag.
        if (!registry.all_of<TagRigidActor>(e) || registry.all_of<TagArticulatedLinkActor>(e) ||
            !registry.all_of<CRigidState<S>, CDofOffset>(e)) {
            return;
        }
        const TransformRT& pose = registry.get<CRigidState<S>>(e).value;
        const CDofOffset& offset = registry.get<CDofOffset>(e);
        // The samples are the current ones for either time step; only the pose and the root
        // transform follow S.
        if (registry.all_of<CRootTransform, CContactSamples<TimeStep::Current>, CCollJacs<CollRole::Colliding>>(e)) {
            const CRootTransform& root = registry.get<CRootTransform>(e);
            rigid::SetupCollidingJacobiansImpl(
                pose, S == TimeStep::Current ? root.worldFromLocal : root.worldFromLocalStageStart, offset,
                registry.get<CContactSamples<TimeStep::Current>>(e),
                registry.get<CCollJacs<CollRole::Colliding>>(e), {}, {});
        }
        // Independent of the block above: an actor can be the colliding side of some contacts and
        // the collider of others.
        if (registry.all_of<CRigidBodyInertia, CCollJacs<CollRole::Collider>>(e)) {
            rigid::SetupColliderJacobiansImpl(pose, offset, registry.get<CRigidBodyInertia>(e),
                                              registry.get<CCollJacs<CollRole::Collider>>(e), {}, {});
        }
    });
}

// Whether any actor of the island has a contact record or a Jacobian entry left from an earlier
// pass: without one there is nothing to match, remove or set up.
bool HasAnyContactJacobianWork(const Registry& registry, const CIslandDescendants& descendants) {
    const auto nonEmpty = [](const auto* component) { return component != nullptr && !component->value.empty(); };
    for (const entt::entity e : descendants.actors) {
        if (nonEmpty(registry.try_get<AsyncRecords>(e)) || nonEmpty(registry.try_get<SyncRecords>(e)) ||
            nonEmpty(registry.try_get<CCollJacs<CollRole::Colliding>>(e)) ||
            nonEmpty(registry.try_get<CCollJacs<CollRole::Collider>>(e))) {
            return true;
        }
    }
    return false;
}

} // namespace

// Runs in separate sweeps over the actors because matching a sync record also writes to another
// actor's list. Unmatching has to finish for everyone first, or a later actor's reset would wipe
// matches already made on it.
void ReconcileCollisionJacobians(Registry& registry, const CIslandDescendants& descendants) {
    const auto unmatch = [](auto* jacs) {
        if (jacs) {
            for (CollJacEntry& entry : jacs->value) {
                entry._contactType = 0;
                entry._contact = nullptr;
            }
        }
    };
    for (const entt::entity e : descendants.actors) {
        unmatch(registry.try_get<CCollJacs<CollRole::Colliding>>(e));
        unmatch(registry.try_get<CCollJacs<CollRole::Collider>>(e));
    }
    for (const entt::entity e : descendants.actors) {
        auto* async = registry.try_get<AsyncRecords>(e);
        auto* sync = registry.try_get<SyncRecords>(e);
        // Actors without record components still reach the compaction below, which removes their
        // stale entries.
        if (!async && !sync) {
            continue;
        }
        std::vector<CollJacEntry>& own = registry.get<CCollJacs<CollRole::Colliding>>(e).value;
        // Only entries from earlier passes are searched: a new pair of this pass never matches
        // another record of it.
        const size_t searched = own.size();
        // Each record adds at most one entry, so this is the upper bound: 3 old entries with 2
        // async and 4 sync records reserve 9.
        own.reserve(searched + (async ? async->value.size() : 0) + (sync ? sync->value.size() : 0));
        MatchRecords(registry, e, async, own, searched);
        MatchRecords(registry, e, sync, own, searched);
    }

    InlineFiloAllocator<4096> arena;
    {
        DynamicArray<ColliderRemap> remaps(&arena);
        // Reserving first places the array below the tables in the arena and keeps it from growing
        // after they are allocated, which would break the last-first release order.
        remaps.Reserve(descendants.actors.size());
        for (const entt::entity e : descendants.actors) {
            if (auto* other = registry.try_get<CCollJacs<CollRole::Collider>>(e)) {
                ColliderRemap& remap = remaps.emplace_back(e, &arena);
                Compact(other->value, remap.table);
            }
            if (auto* own = registry.try_get<CCollJacs<CollRole::Colliding>>(e)) {
                // Own indices are used by this actor's records alone, so this table can be applied
                // at once and released before the next actor allocates.
                DynamicArray<int32_t> table(&arena);
                Compact(own->value, table);
                RenumberOwn(registry.try_get<AsyncRecords>(e), table);
                RenumberOwn(registry.try_get<SyncRecords>(e), table);
            }
        }
        // Each sync record finds its partner's table by the partner's entity: through a flat table
        // over the span of the partners' entity indices when that span is compact (actors made
        // together, as piles are), else through a sorted list in log time. Either is freed before
        // the tables, the arena handing memory back last first.
        const auto renumberPartners = [&registry, &descendants, &remaps](const auto& findRemap) {
            for (const entt::entity e : descendants.actors) {
                if (auto* sync = registry.try_get<SyncRecords>(e)) {
                    for (ActiveCollision& record : sync->value) {
                        // Null means the collider's list was not compacted in this call, so the
                        // stored index is still right and stays as it is.
                        if (const ColliderRemap* remap = findRemap(record.collider)) {
                            record.partnerJacobianIndex = remap->table[size_t(record.partnerJacobianIndex)];
                        }
                    }
                }
            }
        };
        // The range starts inverted so that the first entity sets both ends; the check for empty
        // remaps keeps the inverted range from being used.
        uint32_t lowest = UINT32_MAX;
        uint32_t highest = 0;
        for (const ColliderRemap& remap : remaps) {
            lowest = std::min(lowest, entt::entity_traits::to_index(remap.entity));
            highest = std::max(highest, entt::entity_traits::to_index(remap.entity));
        }
        // With 10 remaps the limit is 104: indices 100 to 203 differ by 103 and get a flat table
        // of 104 slots, while one index more switches to the sorted list.
        if (!remaps.empty() && size_t(highest - lowest) < 4 * remaps.size() + 64) {
            DynamicArray<int32_t> byIndex(&arena);
            byIndex.Resize(size_t(highest - lowest) + 1, -1);
            for (size_t i = 0; i < remaps.size(); ++i) {
                byIndex[entt::entity_traits::to_index(remaps[i].entity) - lowest] = int32_t(i);
            }
            renumberPartners([&](entt::entity partner) -> const ColliderRemap* {
                const uint32_t index = entt::entity_traits::to_index(partner);
                // Checked before the subtraction, which is unsigned and would wrap for an index
                // below the lowest.
                if (index < lowest || index > highest) {
                    return nullptr;
                }
                const int32_t at = byIndex[index - lowest];
                // The index leaves out the entity's version, so the whole entity is compared to
                // reject a different one that shares the slot.
                return at >= 0 && remaps[size_t(at)].entity == partner ? &remaps[size_t(at)] : nullptr;
            });
        } else {
            DynamicArray<uint64_t> byEntity(&arena);
            byEntity.Reserve(remaps.size());
            for (size_t i = 0; i < remaps.size(); ++i) {
                // Packs the entity into the high half and its position into the low half, so
                // sorting orders by entity: entity value 5 at position 2 becomes 0x500000002.
                byEntity.push_back(uint64_t(entt::to_integral(remaps[i].entity)) << 32 | uint64_t(i));
            }
            std::sort(byEntity.begin(), byEntity.end());
            renumberPartners([&](entt::entity partner) -> const ColliderRemap* {
                // With a zero low half the key is not greater than any item of the same entity, so
                // the lower bound lands on that item if there is one.
                const uint64_t key = uint64_t(entt::to_integral(partner)) << 32;
                const auto at = std::lower_bound(byEntity.begin(), byEntity.end(), key);
                return at != byEntity.end() && (*at >> 32) == (key >> 32) ? &remaps[size_t(*at & 0xFFFFFFFFu)]
                                                                          : nullptr;
            });
        }
        // The arena hands memory back last first.
        while (!remaps.empty()) {
            // Popping from the back frees the tables in reverse order of allocation, before the
            // array that holds them.
            remaps.pop_back();
        }
    }
}

// Reconciliation runs ahead of the wait and so may overlap the prerequisite tasks, which must not
// touch the records or entries it changes. Setup starts only after the wait. The early exit waits
// as well, so the prerequisites are finished on every return.
void ContactJacobiansPipeline(Registry& registry, GradTarget target, const CIslandDescendants& descendants,
                              const TaskSemaphore& prerequisites) {
    if (!HasAnyContactJacobianWork(registry, descendants)) {
        prerequisites.Wait();
        return;
    }
    ReconcileCollisionJacobians(registry, descendants);
    prerequisites.Wait();
    if (target == GradTarget::CurrentState) {
        SetupRigidJacobians<TimeStep::Current>(registry, descendants);
    } else {
        SetupRigidJacobians<TimeStep::StageStart>(registry, descendants);
    }
}

} // namespace tarvo
