#include "step/tarvo_contact_jacobians.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "step/tarvo_deformable_jacobian_setups.h"
#include "ecs/tarvo_entity_positions.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_contact_jacobians.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using AsyncRecords = CActiveCollisions<ContactType::Async, TimeStep::Current>;
using SyncRecords = CActiveCollisions<ContactType::Sync, TimeStep::Current>;

// The first of the entries [from, to) that belongs to (other, key); -1 when none does.
int32_t FindEntry(const std::vector<CollJacEntry>& entries, size_t from, size_t to, entt::entity other, int32_t key) {
    for (size_t i = from; i < to; ++i) {
        if (entries[i]._other == other && entries[i]._key == key) {
            return int32_t(i);
        }
    }
    return -1;
}

// Marks the entry at `at` as matched by record, appending a new one of (other, key) when `at` is
// -1; returns its position.
int32_t MarkEntry(std::vector<CollJacEntry>& entries, int32_t at, ContactType type,
                  const ContactDetectionResult& record, entt::entity other, bool bothRigid) {
    const int32_t key = record.partitionIndex;
    if (at < 0) {
        at = int32_t(entries.size());
        CollJacEntry& entry = entries.emplace_back();
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        entry._bothRigid = bothRigid;
        entry._other = other;
        entry._key = key;
    }
    entries[size_t(at)]._contactType = int32_t(type);
    entries[size_t(at)]._contact = &record;
    return at;
}

// Marks the entry of (other, key) as matched by record, appending a new one when the first
// `searched` entries hold none; returns its position.
int32_t MatchEntry(std::vector<CollJacEntry>& entries, size_t searched, ContactType type,
                   const ContactDetectionResult& record, entt::entity other, bool bothRigid) {
    return MarkEntry(entries, FindEntry(entries, 0, searched, other, record.partitionIndex), type, record, other,
                     bothRigid);
}

// Matches the actor's records to its own (colliding-side) entries.
template <typename Records>
void MatchOwnEntries(const Registry& registry, entt::entity actor, Records* records, std::vector<CollJacEntry>& own,
                     size_t searched) {
    constexpr ContactType kType = std::is_same_v<Records, SyncRecords> ? ContactType::Sync : ContactType::Async;
    if (!records) {
        return;
    }
    const bool actorRigid = registry.all_of<TagRigidActor>(actor);
    for (ActiveCollision& record : records->value) {
        const bool bothRigid = actorRigid && registry.all_of<TagRigidActor>(record.collider);
        record.ownJacobianIndex = MatchEntry(own, searched, kType, record.result, record.collider, bothRigid);
    }
}

// Removes the unmatched entries keeping the survivors' order; table[old] is the new position of
// each entry, -1 for removed ones (table has room for every entry).
void Compact(std::vector<CollJacEntry>& entries, int32_t* table) {
    std::fill(table, table + entries.size(), -1);
    size_t j = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]._contactType == 0) {
            continue;
        }
        if (i != j) {
            entries[j] = std::move(entries[i]);
        }
        table[i] = int32_t(j++);
    }
    entries.resize(j);
}

template <typename Records> void RenumberOwn(Records* records, const int32_t* table) {
    if (records) {
        for (ActiveCollision& record : records->value) {
            record.ownJacobianIndex = table[size_t(record.ownJacobianIndex)];
        }
    }
}

// A rigid body's Jacobians are its own entries, computed from its own pose and the records it
// reads.
// An articulated link's blocks refer to its robot's joint dofs: its six rigid dofs are mapped onto
// them by its rows of the robot's Jacobian, which the blocks carry as their basis.
template <TimeStep S> void SetupRigidJacobiansOf(Registry& registry, entt::entity e) {
    // Each component is looked up once: this runs for every body at every pass.
    const auto* state = registry.all_of<TagRigidActor>(e) ? registry.try_get<CRigidState<S>>(e) : nullptr;
    const CDofOffset* own = state != nullptr ? registry.try_get<CDofOffset>(e) : nullptr;
    if (own == nullptr) {
        return;
    }
    const TransformRT& pose = state->value;
    CDofOffset offset;
    offset.dofsOffset = own->dofsOffset;
    offset.poseOffset = own->poseOffset;
    dmap::AuxJacobianView basis;
    Span<const int> basisDofs;
    if (registry.all_of<TagArticulatedLinkActor>(e)) {
        const auto* owner = registry.try_get<CArticulatedEntity>(e);
        const auto* link = registry.try_get<CArticulatedRigidJacobian>(e);
        const CDofOffset* robot =
            owner != nullptr && registry.valid(owner->entity) ? registry.try_get<CDofOffset>(owner->entity) : nullptr;
        if (link == nullptr || robot == nullptr || link->dofs.empty()) {
            return;
        }
        offset.dofsOffset = robot->dofsOffset;
        basis = dmap::AuxJacobianView{link->jacobian.Rows(), link->jacobian.Cols(), link->jacobian.Data()};
        basisDofs = Span<const int>(link->dofs.data(), link->dofs.size());
    }
    if (auto* colliding = registry.try_get<CCollJacs<CollRole::Colliding>>(e)) {
        const auto* root = registry.try_get<CRootTransform>(e);
        const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(e);
        if (root != nullptr && samples != nullptr) {
            rigid::SetupCollidingJacobiansImpl(
                pose, S == TimeStep::Current ? root->worldFromLocal : root->worldFromLocalStageStart, offset, *samples,
                *colliding, basis, basisDofs);
        }
    }
    if (auto* collider = registry.try_get<CCollJacs<CollRole::Collider>>(e)) {
        if (const auto* inertia = registry.try_get<CRigidBodyInertia>(e)) {
            rigid::SetupColliderJacobiansImpl(pose, offset, *inertia, *collider, basis, basisDofs);
        }
    }
}

// The island's rigid bodies, cut into chunks across the workers.
template <TimeStep S> void SetupRigidJacobians(Registry& registry, const CIslandDescendants& descendants) {
    const std::vector<entt::entity>& actors = descendants.rigidActors;
    constexpr int kActorsPerChunk = 8;
    ParallelForN("SetupRigidJacobians", int(actors.size()), kActorsPerChunk,
                 [&](int i) { SetupRigidJacobiansOf<S>(registry, actors[size_t(i)]); });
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

// Whether the entry at `at` is the one matching the record gives: of (other, key), marked with the
// record's type and pointing at it.
bool EntryOf(const std::vector<CollJacEntry>& entries, int32_t at, ContactType type, const ActiveCollision& record,
             entt::entity other) {
    if (at < 0 || size_t(at) >= entries.size()) {
        return false;
    }
    const CollJacEntry& entry = entries[size_t(at)];
    return entry._other == other && entry._key == record.result.partitionIndex &&
           entry._contactType == int32_t(type) && entry._contact == &record.result;
}

// A record's pair, in the order the matching keeps an actor's record lists.
auto PairKey(const ActiveCollision& record) {
    return std::pair{entt::to_integral(record.collider), record.result.partitionIndex};
}

// Whether the records are in strictly increasing (collider, partition) order, as detection keeps
// them: then no two of them are of one pair.
bool StrictlyOrdered(const std::vector<ActiveCollision>& records) {
    for (size_t k = 1; k < records.size(); ++k) {
        if (!(PairKey(records[k - 1]) < PairKey(records[k]))) {
            return false;
        }
    }
    return true;
}

// Whether matching the island's records to its entries would leave every list and index as it is:
// each record's entries are the ones it names, no two records of an actor share an entry, and an
// island actor's lists hold no entry that no record names (so nothing would be appended, removed or
// renumbered). Between the passes of a step the records mostly stay where they were; whatever
// changed them (detection, a restore) shows here as a record naming another entry or a list of
// another length. Only reads, in parallel over the actors.
bool AlreadyReconciled(const Registry& registry, const CIslandDescendants& descendants,
                       const EntityPositions& positions) {
    const std::vector<entt::entity>& actors = descendants.actors;
    const int n = int(actors.size());
    constexpr int kActorsPerChunk = 16;
    std::atomic<bool> differs{false};
    // Sync records whose partner is an island actor, and the entries of the island's collider-side
    // lists: each such record names its own entry there, so equal counts leave no entry unnamed.
    std::atomic<int64_t> namedInIsland{0};
    std::atomic<int64_t> colliderEntries{0};
    ParallelForRange("CheckCollisionJacobians", 0, n, kActorsPerChunk, INT_MAX, [&](int begin, int end) {
        int64_t named = 0;
        int64_t entries = 0;
        for (int i = begin; i < end && !differs.load(std::memory_order_relaxed); ++i) {
            const entt::entity e = actors[size_t(i)];
            const auto* async = registry.try_get<AsyncRecords>(e);
            const auto* sync = registry.try_get<SyncRecords>(e);
            const auto* own = registry.try_get<CCollJacs<CollRole::Colliding>>(e);
            if (const auto* other = registry.try_get<CCollJacs<CollRole::Collider>>(e)) {
                entries += int64_t(other->value.size());
            }
            const size_t numAsync = async != nullptr ? async->value.size() : 0;
            const size_t numSync = sync != nullptr ? sync->value.size() : 0;
            const size_t numOwn = own != nullptr ? own->value.size() : 0;
            bool same = numOwn == numAsync + numSync && (own != nullptr || numOwn == 0) &&
                        (async == nullptr || StrictlyOrdered(async->value)) &&
                        (sync == nullptr || StrictlyOrdered(sync->value));
            // Two records of one pair would share an entry once matched again: one walk over the two
            // lists, both ordered by pair.
            for (size_t k = 0, j = 0; same && k < numSync && j < numAsync;) {
                const auto a = PairKey(sync->value[k]);
                const auto b = PairKey(async->value[j]);
                same = a != b;
                k += a < b ? 1 : 0;
                j += b < a ? 1 : 0;
            }
            for (size_t k = 0; same && k < numAsync; ++k) {
                const ActiveCollision& record = async->value[k];
                same = EntryOf(own->value, record.ownJacobianIndex, ContactType::Async, record, record.collider);
            }
            for (size_t k = 0; same && k < numSync; ++k) {
                const ActiveCollision& record = sync->value[k];
                same = EntryOf(own->value, record.ownJacobianIndex, ContactType::Sync, record, record.collider);
                const auto* partner = same ? registry.try_get<CCollJacs<CollRole::Collider>>(record.collider) : nullptr;
                same = partner != nullptr &&
                       EntryOf(partner->value, record.partnerJacobianIndex, ContactType::Sync, record, e);
                named += same && positions.Find(record.collider) >= 0 ? 1 : 0;
            }
            if (!same) {
                differs.store(true, std::memory_order_relaxed);
            }
        }
        namedInIsland.fetch_add(named, std::memory_order_relaxed);
        colliderEntries.fetch_add(entries, std::memory_order_relaxed);
    });
    return !differs.load(std::memory_order_relaxed) &&
           namedInIsland.load(std::memory_order_relaxed) == colliderEntries.load(std::memory_order_relaxed);
}

// What a reconcile sets, in actor order: each island actor's entries (key, mark, record and
// Jacobians) on both sides and its records' indices with the entries they name on the other side.
std::vector<uintptr_t> ReconciledState(const Registry& registry, const CIslandDescendants& descendants) {
    std::vector<uintptr_t> out;
    const auto entries = [&out](const auto* jacs) {
        out.push_back(jacs != nullptr ? jacs->value.size() : 0);
        if (jacs != nullptr) {
            for (const CollJacEntry& entry : jacs->value) {
                out.insert(out.end(), {uintptr_t(entt::to_integral(entry._other)), uintptr_t(uint32_t(entry._key)),
                                       uintptr_t(uint32_t(entry._contactType)), uintptr_t(entry._contact),
                                       uintptr_t(entry._jac.get()), uintptr_t(entry._bothRigid)});
            }
        }
    };
    for (const entt::entity e : descendants.actors) {
        entries(registry.try_get<CCollJacs<CollRole::Colliding>>(e));
        entries(registry.try_get<CCollJacs<CollRole::Collider>>(e));
        if (const auto* async = registry.try_get<AsyncRecords>(e)) {
            for (const ActiveCollision& record : async->value) {
                out.push_back(uintptr_t(uint32_t(record.ownJacobianIndex)));
            }
        }
        if (const auto* sync = registry.try_get<SyncRecords>(e)) {
            for (const ActiveCollision& record : sync->value) {
                out.insert(out.end(), {uintptr_t(uint32_t(record.ownJacobianIndex)),
                                       uintptr_t(uint32_t(record.partnerJacobianIndex))});
                const auto* partner = registry.try_get<CCollJacs<CollRole::Collider>>(record.collider);
                if (partner != nullptr && record.partnerJacobianIndex >= 0 &&
                    size_t(record.partnerJacobianIndex) < partner->value.size()) {
                    const CollJacEntry& entry = partner->value[size_t(record.partnerJacobianIndex)];
                    out.insert(out.end(), {uintptr_t(entt::to_integral(entry._other)), uintptr_t(entry._contact)});
                }
            }
        }
    }
    return out;
}

// An island's actors in a reconcile's parallel passes go this many to a chunk.
constexpr int kReconcileActorsPerChunk = 16;

// Marks every entry of the list as matched by no record.
template <CollRole R> void Unmatch(CCollJacs<R>* jacs) {
    if (jacs) {
        for (CollJacEntry& entry : jacs->value) {
            entry._contactType = 0;
            entry._contact = nullptr;
        }
    }
}

// What the passes of one reconcile share. Its arrays come from an arena on the reconcile's frame,
// each sized once, in the order of the passes, and freed last first.
struct ReconcileWork {
    ReconcileWork(Registry& registry, const std::vector<entt::entity>& actors, const EntityPositions& positions,
                  Allocator* arena)
        : registry(registry), actors(actors), positions(positions), n(int(actors.size())), syncOf(arena),
          recordStart(arena), recordActor(arena), recordPartner(arena), rigid(arena), namingStart(arena), naming(arena),
          colliderStart(arena), ownStart(arena), colliderTables(arena), ownTables(arena) {}

    // The sync record numbered r.
    ActiveCollision& RecordAt(int32_t r) const {
        const int32_t i = recordActor[size_t(r)];
        return syncOf[size_t(i)]->value[size_t(r - recordStart[size_t(i)])];
    }

    Registry& registry;
    const std::vector<entt::entity>& actors;
    // An island actor's position in the list from its entity; -1 for an entity outside the island.
    const EntityPositions& positions;
    const int n;
    // The sync records of all actors numbered in actor and record order: actor i's are
    // [recordStart[i], recordStart[i + 1]).
    DynamicArray<SyncRecords*> syncOf;
    DynamicArray<int32_t> recordStart;
    int32_t records = 0;
    // Per numbered record: the actor it belongs to and its partner's position (-1 outside).
    DynamicArray<int32_t> recordActor;
    DynamicArray<int32_t> recordPartner;
    // Per actor: whether it is a rigid body.
    DynamicArray<uint8_t> rigid;
    // The numbered records grouped by partner, in numbered order within each: island partner p's
    // are naming[namingStart[p], namingStart[p + 1]), then those of partners outside the island.
    DynamicArray<int32_t> namingStart;
    DynamicArray<int32_t> naming;
    // Each actor's renumbering tables of its two lists, in one array each: actor i's start at
    // colliderStart[i] and ownStart[i].
    DynamicArray<int32_t> colliderStart;
    DynamicArray<int32_t> ownStart;
    DynamicArray<int32_t> colliderTables;
    DynamicArray<int32_t> ownTables;
};

// Numbers the island's sync records and sizes what is kept per record.
void NumberSyncRecords(ReconcileWork& w) {
    const size_t n = size_t(w.n);
    w.syncOf.Resize(n, nullptr);
    w.recordStart.Resize(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        w.syncOf[i] = w.registry.try_get<SyncRecords>(w.actors[i]);
        w.recordStart[i + 1] = w.recordStart[i] + (w.syncOf[i] ? int32_t(w.syncOf[i]->value.size()) : 0);
    }
    w.records = w.recordStart[n];
    w.recordActor.Resize(size_t(w.records));
    w.recordPartner.Resize(size_t(w.records));
    w.rigid.Resize(n);
}

// Unmatches each actor's two lists and matches its records to its own (colliding-side) entries,
// noting each sync record's actor and partner. An actor's two lists are unmatched by its own task:
// its colliding-side list is matched only there, its collider-side list only in the partners'
// passes after this one.
void MatchOwnSides(ReconcileWork& w) {
    ParallelForN("MatchOwnCollisionJacobians", w.n, kReconcileActorsPerChunk, [&w](int i) {
        Registry& registry = w.registry;
        const entt::entity e = w.actors[size_t(i)];
        Unmatch(registry.try_get<CCollJacs<CollRole::Colliding>>(e));
        Unmatch(registry.try_get<CCollJacs<CollRole::Collider>>(e));
        w.rigid[size_t(i)] = registry.all_of<TagRigidActor>(e) ? 1 : 0;
        auto* async = registry.try_get<AsyncRecords>(e);
        SyncRecords* sync = w.syncOf[size_t(i)];
        if (!async && !sync) {
            return;
        }
        std::vector<CollJacEntry>& own = registry.get<CCollJacs<CollRole::Colliding>>(e).value;
        // Only entries from earlier passes are searched: a new pair of this pass never matches
        // another record of it.
        const size_t searched = own.size();
        own.reserve(searched + (async ? async->value.size() : 0) + (sync ? sync->value.size() : 0));
        MatchOwnEntries(registry, e, async, own, searched);
        MatchOwnEntries(registry, e, sync, own, searched);
        if (sync) {
            int32_t r = w.recordStart[size_t(i)];
            for (const ActiveCollision& record : sync->value) {
                w.recordActor[size_t(r)] = i;
                w.recordPartner[size_t(r)] = w.positions.Find(record.collider);
                ++r;
            }
        }
    });
}

// Each partner's records in numbered order (a counting sort), then those of partners outside the
// island.
void GroupRecordsByPartner(ReconcileWork& w, Allocator* arena) {
    const size_t n = size_t(w.n);
    w.namingStart.Resize(n + 2, 0);
    w.naming.Resize(size_t(w.records));
    for (int32_t r = 0; r < w.records; ++r) {
        const int32_t p = w.recordPartner[size_t(r)];
        ++w.namingStart[(p >= 0 ? size_t(p) : n) + 1];
    }
    for (size_t i = 0; i <= n; ++i) {
        w.namingStart[i + 1] += w.namingStart[i];
    }
    DynamicArray<int32_t> fill(arena);
    fill.Resize(n + 1);
    std::copy(w.namingStart.begin(), w.namingStart.begin() + (w.n + 1), fill.begin());
    for (int32_t r = 0; r < w.records; ++r) {
        const int32_t p = w.recordPartner[size_t(r)];
        w.naming[size_t(fill[p >= 0 ? size_t(p) : n]++)] = r;
    }
}

// Each island partner matches the records that name it in numbered order, the partners in
// parallel.
void MatchIslandPartners(ReconcileWork& w) {
    ParallelForN("MatchPartnerCollisionJacobians", w.n, kReconcileActorsPerChunk, [&w](int p) {
        const int32_t first = w.namingStart[size_t(p)];
        const int32_t last = w.namingStart[size_t(p) + 1];
        if (first == last) {
            return;
        }
        const bool partnerRigid = w.rigid[size_t(p)] != 0;
        std::vector<CollJacEntry>& partner = w.registry.get<CCollJacs<CollRole::Collider>>(w.actors[size_t(p)]).value;
        for (int32_t k = first; k < last; ++k) {
            const int32_t r = w.naming[size_t(k)];
            const int32_t i = w.recordActor[size_t(r)];
            ActiveCollision& record = w.RecordAt(r);
            record.partnerJacobianIndex = MatchEntry(partner, partner.size(), ContactType::Sync, record.result,
                                                     w.actors[size_t(i)], w.rigid[size_t(i)] != 0 && partnerRigid);
        }
    });
}

// Records whose partner lies outside the island (a pile's ground): each one's entry among the
// partner's entries of earlier passes is searched in parallel, then the records are marked in
// numbered order, a record without one searching only the entries appended since, so every list
// and index is the one the numbered order gives.
void MatchOutsidePartners(ReconcileWork& w, Allocator* arena) {
    Registry& registry = w.registry;
    const int32_t outsideFirst = w.namingStart[size_t(w.n)];
    const int32_t outside = w.records - outsideFirst;
    DynamicArray<int32_t> outsideFound(arena);
    DynamicArray<int32_t> outsideSearched(arena);
    outsideFound.Resize(size_t(outside));
    outsideSearched.Resize(size_t(outside));
    constexpr int kOutsideRecordsPerChunk = 8;
    ParallelForN("FindOutsidePartnerEntries", outside, kOutsideRecordsPerChunk, [&](int k) {
        const int32_t r = w.naming[size_t(outsideFirst + k)];
        const ActiveCollision& record = w.RecordAt(r);
        const std::vector<CollJacEntry>& partner =
            std::as_const(registry).get<CCollJacs<CollRole::Collider>>(record.collider).value;
        outsideSearched[size_t(k)] = int32_t(partner.size());
        outsideFound[size_t(k)] = FindEntry(partner, 0, partner.size(), w.actors[size_t(w.recordActor[size_t(r)])],
                                            record.result.partitionIndex);
    });
    for (int32_t k = 0; k < outside; ++k) {
        const int32_t r = w.naming[size_t(outsideFirst + k)];
        const int32_t i = w.recordActor[size_t(r)];
        ActiveCollision& record = w.RecordAt(r);
        const entt::entity other = record.collider;
        std::vector<CollJacEntry>& partner = registry.get<CCollJacs<CollRole::Collider>>(other).value;
        int32_t at = outsideFound[size_t(k)];
        if (at < 0) {
            at = FindEntry(partner, size_t(outsideSearched[size_t(k)]), partner.size(), w.actors[size_t(i)],
                           record.result.partitionIndex);
        }
        record.partnerJacobianIndex = MarkEntry(partner, at, ContactType::Sync, record.result, w.actors[size_t(i)],
                                                w.rigid[size_t(i)] != 0 && registry.all_of<TagRigidActor>(other));
    }
}

// Removes each actor's unmatched entries, renumbering its records' own indices, and hands the
// actor to afterCompacting once its two lists are final.
void CompactEntries(ReconcileWork& w, void (*afterCompacting)(Registry&, entt::entity)) {
    Registry& registry = w.registry;
    const size_t n = size_t(w.n);
    w.colliderStart.Resize(n + 1, 0);
    w.ownStart.Resize(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const auto* other = registry.try_get<CCollJacs<CollRole::Collider>>(w.actors[i]);
        const auto* own = registry.try_get<CCollJacs<CollRole::Colliding>>(w.actors[i]);
        w.colliderStart[i + 1] = w.colliderStart[i] + (other ? int32_t(other->value.size()) : 0);
        w.ownStart[i + 1] = w.ownStart[i] + (own ? int32_t(own->value.size()) : 0);
    }
    w.colliderTables.Resize(size_t(w.colliderStart[n]), -1);
    w.ownTables.Resize(size_t(w.ownStart[n]), -1);
    ParallelForN("CompactCollisionJacobians", w.n, kReconcileActorsPerChunk, [&](int i) {
        const entt::entity e = w.actors[size_t(i)];
        if (auto* other = registry.try_get<CCollJacs<CollRole::Collider>>(e)) {
            Compact(other->value, w.colliderTables.data() + w.colliderStart[size_t(i)]);
        }
        if (auto* own = registry.try_get<CCollJacs<CollRole::Colliding>>(e)) {
            const int32_t* table = w.ownTables.data() + w.ownStart[size_t(i)];
            Compact(own->value, w.ownTables.data() + w.ownStart[size_t(i)]);
            RenumberOwn(registry.try_get<AsyncRecords>(e), table);
            RenumberOwn(registry.try_get<SyncRecords>(e), table);
        }
        if (afterCompacting != nullptr) {
            afterCompacting(registry, e);
        }
    });
}

// A record whose partner is an island actor follows its entry through that partner's table;
// partners outside the island were not compacted, so their indices stand.
void RenumberIslandPartners(const ReconcileWork& w) {
    ParallelForN("RenumberCollisionPartners", w.n, kReconcileActorsPerChunk, [&w](int i) {
        if (SyncRecords* sync = w.syncOf[size_t(i)]) {
            int32_t r = w.recordStart[size_t(i)];
            for (ActiveCollision& record : sync->value) {
                const int32_t at = w.recordPartner[size_t(r++)];
                if (at >= 0) {
                    record.partnerJacobianIndex =
                        w.colliderTables[size_t(w.colliderStart[size_t(at)] + record.partnerJacobianIndex)];
                }
            }
        }
    });
}

// The context's comparison of reconciles, when tests ask for one, with this reconcile counted.
ContactJacobiansComparison* CountedComparison(const Registry& registry) {
    const auto* checking = registry.ctx().find<CContactJacobiansCheck>();
    ContactJacobiansComparison* check = checking != nullptr ? checking->comparison.get() : nullptr;
    if (check != nullptr) {
        check->reconciles.fetch_add(1, std::memory_order_relaxed);
    }
    return check;
}

} // namespace

bool ReconcileCollisionJacobians(Registry& registry, const CIslandDescendants& descendants) {
    return ReconcileCollisionJacobians(registry, descendants, nullptr);
}

bool ReconcileCollisionJacobians(Registry& registry, const CIslandDescendants& descendants,
                                 void (*afterCompacting)(Registry&, entt::entity)) {
    // An actor's colliding-side entries and its records are its own, and were last written by the
    // worker that detected its contacts: unmatching and matching them to its own entries (one
    // pass), compacting and renumbering run over the actors in parallel. The collider-side entries of a ContactType 2
    // partner are appended to by every actor touching it: each partner matches the records that
    // name it in actor and record order, the partners in parallel, so every list keeps the same
    // order whatever the number of workers.
    const std::vector<entt::entity>& actors = descendants.actors;
    // All scratch arrays come from an arena on this frame, each sized once, freed last first.
    InlineFiloAllocator<4096> arena;
    EntityPositions positions(&arena);
    positions.Build(Span<const entt::entity>(actors.data(), actors.size()));
    ContactJacobiansComparison* check = CountedComparison(std::as_const(registry));
    const bool matched = AlreadyReconciled(registry, descendants, positions);
    std::vector<uintptr_t> found;
    if (matched && check != nullptr) {
        check->leftAsTheyWere.fetch_add(1, std::memory_order_relaxed);
        found = ReconciledState(registry, descendants);
    }
    if (matched && check == nullptr) {
        if (afterCompacting != nullptr) {
            ParallelForN("CompactCollisionJacobians", int(actors.size()), kReconcileActorsPerChunk,
                         [&](int i) { afterCompacting(registry, actors[size_t(i)]); });
        }
        return false;
    }

    ReconcileWork work(registry, actors, positions, &arena);
    NumberSyncRecords(work);
    MatchOwnSides(work);
    GroupRecordsByPartner(work, &arena);
    MatchIslandPartners(work);
    MatchOutsidePartners(work, &arena);
    CompactEntries(work, afterCompacting);
    RenumberIslandPartners(work);
    if (matched) {
        if (found != ReconciledState(registry, descendants)) {
            check->mismatches.fetch_add(1, std::memory_order_relaxed);
        }
        return false;
    }
    return true;
}

void ContactJacobiansPipeline(Registry& registry, GradTarget target, const CIslandDescendants& descendants,
                              const TaskSemaphore& prerequisites) {
    if (!HasAnyContactJacobianWork(registry, descendants)) {
        prerequisites.Wait();
        return;
    }
    // An island of rigid bodies waits for nothing before their set-ups, and each body's set-up
    // reads only its own two lists, final once compacted: each runs right after its body's
    // compaction, on the same thread, without a loop of its own.
    if (HasOnlyRigidActors(descendants) && prerequisites.IsDone()) {
        ReconcileCollisionJacobians(registry, descendants,
                                    target == GradTarget::CurrentState ? &SetupRigidJacobiansOf<TimeStep::Current>
                                                                       : &SetupRigidJacobiansOf<TimeStep::StageStart>);
        return;
    }
    ReconcileCollisionJacobians(registry, descendants);
    prerequisites.Wait();
    if (target == GradTarget::CurrentState) {
        SetupRigidJacobians<TimeStep::Current>(registry, descendants);
    } else {
        SetupRigidJacobians<TimeStep::StageStart>(registry, descendants);
    }
    deformable::SetupDeformableContactJacobians(registry, descendants);
    articulated::compound::SetupSkinContactJacobians(registry, Span<const entt::entity>(descendants.compoundActors));
    skinned::SetupContactJacobians(registry, Span<const entt::entity>(descendants.softSkinnedActors));
    blended::SetupContactJacobians(registry, Span<const entt::entity>(descendants.blendedActors));
}

} // namespace tarvo
