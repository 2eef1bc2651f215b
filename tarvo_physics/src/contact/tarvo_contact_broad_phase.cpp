#include "contact/tarvo_contact_broad_phase.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <immintrin.h>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_contact_volumes.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;

Aabb Widen(Aabb box, float by) {
    for (int k = 0; k < 3; ++k) {
        box.min[k] -= by;
        box.max[k] += by;
    }
    return box;
}

Aabb WithUnitW(Aabb box) {
    box.min[3] = 1.0f;
    box.max[3] = 1.0f;
    return box;
}

// Closed intervals on x, y and z; any NaN makes the boxes apart (ordered comparisons). Four lanes
// at once without branches: the pairing loop runs it for every pair of actors.
inline bool Overlap(const Aabb& a, const Aabb& b) {
    const __m128 aMin = _mm_loadu_ps(&a.min[0]);
    const __m128 aMax = _mm_loadu_ps(&a.max[0]);
    const __m128 bMin = _mm_loadu_ps(&b.min[0]);
    const __m128 bMax = _mm_loadu_ps(&b.max[0]);
    const __m128 meet = _mm_and_ps(_mm_cmpge_ps(aMax, bMin), _mm_cmpge_ps(bMax, aMin));
    return (_mm_movemask_ps(meet) & 7) == 7;
}

bool HasNaN(const Aabb& box) {
    for (int k = 0; k < 3; ++k) {
        if (std::isnan(box.min[k]) || std::isnan(box.max[k])) {
            return true;
        }
    }
    return false;
}

void ReportOutsideBounds(const Registry& registry, entt::entity e, double distance) {
    TARVO_LOG_INFO("[WARNING] Actor %u (\"%s\") has moved outside of the expected CConservativeStepBounds by a "
                   "distance of %g. Island culling may be incorrect.\n",
                   static_cast<unsigned>(entt::to_integral(e)), ActorNameForMessages(registry, e).c_str(), distance);
}

// Each list is its own actor's: the lists are emptied in parallel, as with thousands of actors
// the walk is a cache miss an actor.
constexpr int kListsPerChunk = 512;

template <ContactType T> void EmptyLists(Registry& registry) {
    if (auto* storage = std::as_const(registry).storage<CConservativePotentialColliders<T>>()) {
        ParallelForN("EmptyPotentialColliders", int(storage->size()), kListsPerChunk, [storage](int i) {
            const_cast<CConservativePotentialColliders<T>&>(storage->value_at(size_t(i))).value.clear();
        });
    }
}

// The pair limits' counts (CPotentialColliders::leftOut) start each step at 0, so that an actor
// whose contact passes do not run reports nothing left out.
template <ContactType T> void ClearLeftOutCounts(Registry& registry) {
    if (auto* storage = std::as_const(registry).storage<CPotentialColliders<T>>()) {
        for (size_t i = 0; i < storage->size(); ++i) {
            const_cast<CPotentialColliders<T>&>(storage->value_at(i)).leftOut = 0;
        }
    }
}

// A pair set made from a list the broad phase now gives otherwise is made again from the new one
// at its next pass. Until then it drops the colliders the new list left out that gave no contact, with their
// records and the Jacobian entries of those records on both sides: the per-pass test would not
// have kept them at the last pass, and a body with nothing left to detect is free of contact
// work at once (a free body is then stepped as one). The records' entry indices are found
// again by the next pass's matching, before anything reads them.
// Read through the const registry: a look-up must not add a storage (a change of structure).
template <ContactType T> void DropStalePairs(Registry& registry) {
    const Registry& lookUp = registry;
    const auto* storage = lookUp.storage<CPotentialColliders<T>>();
    if (storage == nullptr) {
        return;
    }
    std::vector<entt::entity> dropped;
    for (size_t i = 0; i < storage->size(); ++i) {
        auto& potential = const_cast<CPotentialColliders<T>&>(storage->value_at(i));
        if (!potential.holdsPairSet) {
            continue;
        }
        const entt::entity e = storage->data()[i];
        const auto* conservative = lookUp.try_get<CConservativePotentialColliders<T>>(e);
        // The same list: the set still holds every listed collider within reach of the island's
        // reference poses, and its island's motion bound goes on from them.
        if (conservative != nullptr && conservative->value == potential.madeFrom) {
            continue;
        }
        potential.holdsPairSet = false;
        auto* records = const_cast<CActiveCollisions<T, TimeStep::Current>*>(
            lookUp.try_get<CActiveCollisions<T, TimeStep::Current>>(e));
        const auto stale = [&](entt::entity c) {
            if (conservative != nullptr &&
                std::find(conservative->value.begin(), conservative->value.end(), c) != conservative->value.end()) {
                return false;
            }
            return records == nullptr ||
                   std::none_of(records->value.begin(), records->value.end(), [c](const ActiveCollision& r) {
                       return r.collider == c && !r.result.sampleIndices.empty();
                   });
        };
        dropped.clear();
        for (const entt::entity c : potential.value) {
            if (stale(c)) {
                dropped.push_back(c);
            }
        }
        if (dropped.empty()) {
            continue;
        }
        const auto isDropped = [&](entt::entity c) {
            return std::find(dropped.begin(), dropped.end(), c) != dropped.end();
        };
        std::erase_if(potential.value, isDropped);
        if (records != nullptr) {
            std::erase_if(records->value, [&](const ActiveCollision& r) { return isDropped(r.collider); });
        }
        if (auto* own = const_cast<CCollJacs<CollRole::Colliding>*>(lookUp.try_get<CCollJacs<CollRole::Colliding>>(e))) {
            std::erase_if(own->value, [&](const CollJacEntry& entry) { return isDropped(entry._other); });
        }
        for (const entt::entity c : dropped) {
            if (!lookUp.valid(c)) {
                continue;
            }
            if (auto* theirs =
                    const_cast<CCollJacs<CollRole::Collider>*>(lookUp.try_get<CCollJacs<CollRole::Collider>>(c))) {
                std::erase_if(theirs->value, [e](const CollJacEntry& entry) { return entry._other == e; });
            }
        }
    }
}

void CountListRebuild(const Registry& registry) {
    if (const auto* counters = registry.ctx().find<CBroadPhaseCounters>()) {
        counters->listRebuilds.fetch_add(1, std::memory_order_relaxed);
    }
}

// Point-cloud actors pair among themselves, each ordered pair on its own (an actor with itself when
// its self contact is on), after every other pairing; TagUseContact is not consulted there.
void PairPointCloudActors(Registry& registry, const CContactFilterTable& filter) {
    const auto view = registry.view<TagUsePointCloudContact, CConservativeStepBounds>();
    for (const entt::entity a : view) {
        const auto* params = registry.try_get<CPointCloudColliderParams>(a);
        const auto* layer = registry.try_get<CContactLayer>(a);
        auto* list = registry.try_get<CConservativePotentialColliders<ContactType::Sync>>(a);
        TARVO_ASSERT_MSG(params != nullptr && layer != nullptr,
                         "A point-cloud actor needs its point-cloud parameters and a contact layer.");
        if (params == nullptr || layer == nullptr || list == nullptr) {
            continue;
        }
        const Aabb& boundsA = view.get<CConservativeStepBounds>(a).box;
        for (const entt::entity b : view) {
            if (b == a && !params->enableSelfContact) {
                continue;
            }
            if (!IsContactEnabled(filter, a, b, layer->_layerId, ContactLayerOf(registry, b))) {
                continue;
            }
            if (Overlap(view.get<CConservativeStepBounds>(b).box, boundsA)) {
                list->value.push_back(b);
            }
        }
    }
    // The samples of the other contact-using bodies touch point clouds too (a box resting on rods, a
    // robot on a cloth): each point-cloud actor whose bounds overlap enters their Sync list.
    if (view.begin() == view.end()) {
        return;
    }
    const auto users = registry.view<TagUseContact, CConservativeStepBounds, CContactLayer,
                                     CConservativePotentialColliders<ContactType::Sync>>(
        entt::exclude<TagUsePointCloudContact, TagStaticActor>);
    for (const entt::entity a : users) {
        const Aabb& boundsA = users.get<CConservativeStepBounds>(a).box;
        const ContactLayerId layerA = users.get<CContactLayer>(a)._layerId;
        auto& list = users.get<CConservativePotentialColliders<ContactType::Sync>>(a);
        for (const entt::entity b : view) {
            if (IsContactEnabled(filter, a, b, layerA, ContactLayerOf(registry, b)) &&
                Overlap(view.get<CConservativeStepBounds>(b).box, boundsA)) {
                list.value.push_back(b);
            }
        }
    }
}

} // namespace

Aabb ExpandConservativeBoundsWithContactPadding(Aabb box, const ContactParams* params,
                                                const CPointCloudColliderParams* pointCloud,
                                                const CRequiresFarSdfEvaluation* far) {
    if (params != nullptr) {
        box = Widen(box, GetContactPadding(*params));
    }
    if (pointCloud != nullptr) {
        box = Widen(box, pointCloud->radius);
    }
    box = Widen(box, far != nullptr ? far->farDistance : 0.0f);
    return WithUnitW(box);
}

Aabb ExpandConservativeBoundsWithContactPadding(Aabb box, const Registry& registry, entt::entity e) {
    return ExpandConservativeBoundsWithContactPadding(box, registry.try_get<ContactParams>(e),
                                                      registry.try_get<CPointCloudColliderParams>(e),
                                                      registry.try_get<CRequiresFarSdfEvaluation>(e));
}

void FinishConservativeStepBounds(const Registry& registry, entt::entity e, const Aabb& box, const Aabb& currentBox,
                                  CConservativeStepBounds& bounds) {
    FinishConservativeStepBounds(registry.try_get<ContactParams>(e), registry.try_get<CPointCloudColliderParams>(e),
                                 registry.try_get<CRequiresFarSdfEvaluation>(e), box, currentBox, bounds);
}

void FinishConservativeStepBounds(const ContactParams* params, const CPointCloudColliderParams* pointCloud,
                                  const CRequiresFarSdfEvaluation* far, const Aabb& box, const Aabb& currentBox,
                                  CConservativeStepBounds& bounds) {
    Aabb result = Widen(ExpandConservativeBoundsWithContactPadding(box, params, pointCloud, far), 0.01f);
    bounds.relaxedThisStep = bounds.needsNextStepRelaxation;
    if (bounds.needsNextStepRelaxation) {
        float diagonal = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const float d = currentBox.max[k] - currentBox.min[k];
            diagonal += d * d;
        }
        result = Widen(result, 3.0f * std::sqrt(diagonal));
        bounds.needsNextStepRelaxation = false;
    }
    bounds.box = WithUnitW(result);
}

Aabb WorldBoxOf(const BoundingVolume& volume, const TransformRT& transform) {
    return BoundingAabbOfTransformed(volume, transform);
}

namespace contact {

bool SceneHasCollider(Registry& registry) {
    // A static collider of any type but None counts.
    const auto& infos = registry.storage<CColliderInfo>();
    for (size_t i = 0; i < infos.size(); ++i) {
        if (infos.value_at(i).type != ColliderType::None) {
            return true;
        }
    }
    return false;
}

void ReportDivergedStepBounds(const Registry& registry, entt::entity e) {
    const auto* bounds = registry.try_get<CConservativeStepBounds>(e);
    if (bounds != nullptr && HasNaN(bounds->box) && registry.all_of<CIslandMemberInfo, CContactLayer>(e) &&
        !registry.all_of<TagStaticActor>(e)) {
        ReportOutsideBounds(registry, e, std::numeric_limits<double>::quiet_NaN());
    }
}

void SortSweepPairs(size_t numBoxes, DynamicArray<uint64_t>& pairs, DynamicArray<uint32_t>& runStarts,
                    DynamicArray<uint64_t>& sorted) {
    // A pile's sweep finds a few thousand pairs, each box in a handful: counted out by their lower
    // box and then sorted within each box's short run, they come in the order one sort of them
    // all gives, in a fraction of its time (figures in bench/README.md).
    runStarts.Clear();
    runStarts.Resize(numBoxes + 1, 0);
    for (const uint64_t pair : pairs) {
        ++runStarts[size_t(pair >> 32) + 1];
    }
    for (size_t g = 0; g < numBoxes; ++g) {
        runStarts[g + 1] += runStarts[g];
    }
    sorted.Clear();
    sorted.Resize(pairs.size(), 0);
    for (const uint64_t pair : pairs) {
        sorted[runStarts[size_t(pair >> 32)]++] = pair;
    }
    // Each run now ends where the next begins.
    size_t begin = 0;
    for (size_t g = 0; g < numBoxes; ++g) {
        const size_t end = runStarts[g];
        std::sort(sorted.begin() + ptrdiff_t(begin), sorted.begin() + ptrdiff_t(end));
        begin = end;
    }
    std::swap(pairs, sorted);
}

namespace {

// Empties the scratch and every actor's lists and left-out counts before they are built anew.
void ClearBroadPhaseLists(Registry& registry, BroadPhaseScratch& scratch) {
    using enum ContactType;
    scratch.staticEntities.Clear();
    scratch.staticBounds.Clear();
    scratch.dynamicEntities.Clear();
    scratch.dynamicBounds.Clear();
    scratch.dynamicIsCollider.Clear();
    scratch.staticLayers.Clear();
    scratch.dynamicLayers.Clear();
    scratch.dynamicAsyncLists.Clear();
    scratch.dynamicSyncLists.Clear();
    EmptyLists<Async>(registry);
    EmptyLists<Sync>(registry);
    ClearLeftOutCounts<Async>(registry);
    ClearLeftOutCounts<Sync>(registry);
}

// In a scene without a collider only a diverged body is said: looked for in parallel, and only
// when there is one are they said, in the view's order.
void ReportDivergedBoundsOnly(Registry& registry) {
    std::atomic<bool> anyNaN{false};
    const auto* bounds = std::as_const(registry).storage<CConservativeStepBounds>();
    const int numBounds = bounds == nullptr ? 0 : int(bounds->size());
    ParallelForRange("FindDivergedBounds", 0, numBounds, kListsPerChunk, INT_MAX, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            if (HasNaN(bounds->value_at(size_t(i)).box)) {
                anyNaN.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    if (anyNaN.load(std::memory_order_relaxed)) {
        for (const entt::entity e : registry.view<CConservativeStepBounds, CIslandMemberInfo, CContactLayer>(
                 entt::exclude<TagStaticActor>)) {
            if (HasNaN(registry.get<CConservativeStepBounds>(e).box)) {
                ReportOutsideBounds(registry, e, std::numeric_limits<double>::quiet_NaN());
            }
        }
    }
}

// The static colliders' padded world boxes and the moving actors' step bounds, with what the
// pairing reads of each, into the scratch. A diverged body is said here, once.
void GatherBroadPhaseBoxes(Registry& registry, BroadPhaseScratch& scratch) {
    using enum ContactType;
    for (const entt::entity e : registry.view<TagStaticActor, CColliderInfo, CRootTransform,
                                              CBoundingVolume<TimeStep::Previous>, ContactParams>()) {
        if (registry.get<CColliderInfo>(e).type == ColliderType::None) {
            continue;
        }
        const Aabb world = WorldBoxOf(registry.get<CBoundingVolume<TimeStep::Previous>>(e).localShape,
                                      registry.get<CRootTransform>(e).worldFromLocalPrev);
        scratch.staticEntities.push_back(entt::to_integral(e));
        scratch.staticBounds.push_back(WithUnitW(Widen(world, GetContactPadding(registry.get<ContactParams>(e)))));
        scratch.staticLayers.push_back(static_cast<uint32_t>(ContactLayerOf(registry, e)));
    }
    for (const entt::entity e :
         registry.view<CConservativeStepBounds, CIslandMemberInfo, CContactLayer>(entt::exclude<TagStaticActor>)) {
        const Aabb& box = registry.get<CConservativeStepBounds>(e).box;
        if (HasNaN(box)) {
            // A diverged body: its box meets nothing, and it is said once, not once per pair.
            ReportOutsideBounds(registry, e, std::numeric_limits<double>::quiet_NaN());
        }
        const auto* collider = registry.try_get<CColliderInfo>(e);
        auto* asyncList = registry.try_get<CConservativePotentialColliders<Async>>(e);
        auto* syncList = registry.try_get<CConservativePotentialColliders<Sync>>(e);
        const bool usesContact = registry.all_of<TagUseContact>(e) && asyncList != nullptr && syncList != nullptr;
        scratch.dynamicEntities.push_back(entt::to_integral(e));
        scratch.dynamicBounds.push_back(box);
        scratch.dynamicIsCollider.push_back(collider != nullptr && IsCollider(collider->type) ? 1 : 0);
        scratch.dynamicLayers.push_back(static_cast<uint32_t>(registry.get<CContactLayer>(e)._layerId));
        scratch.dynamicAsyncLists.push_back(usesContact ? asyncList : nullptr);
        scratch.dynamicSyncLists.push_back(usesContact ? syncList : nullptr);
    }
}

// Each moving actor that uses contact against every static collider its box meets, into its
// asynchronous list.
void PairWithStaticColliders(const CContactFilterTable& filter, const BroadPhaseScratch& scratch) {
    const size_t numStatic = scratch.staticEntities.size();
    const size_t numDynamic = scratch.dynamicEntities.size();
    const Aabb* staticBounds = scratch.staticBounds.data();
    const Aabb* dynamicBounds = scratch.dynamicBounds.data();
    const uint32_t* staticEntities = scratch.staticEntities.data();
    const uint32_t* dynamicEntities = scratch.dynamicEntities.data();
    const uint32_t* staticLayers = scratch.staticLayers.data();
    const uint32_t* dynamicLayers = scratch.dynamicLayers.data();
    auto* const* asyncLists = scratch.dynamicAsyncLists.data();
    for (size_t g = 0; g < numDynamic; ++g) {
        if (asyncLists[g] == nullptr) {
            continue;
        }
        const Aabb& bg = dynamicBounds[g];
        const auto eg = static_cast<entt::entity>(dynamicEntities[g]);
        const auto lg = static_cast<ContactLayerId>(dynamicLayers[g]);
        for (size_t s = 0; s < numStatic; ++s) {
            if (Overlap(bg, staticBounds[s])) {
                const auto es = static_cast<entt::entity>(staticEntities[s]);
                if (IsContactEnabled(filter, eg, es, lg, static_cast<ContactLayerId>(staticLayers[s]))) {
                    asyncLists[g]->value.push_back(es);
                }
            }
        }
    }
}

// The axis along which the boxes of `order` spread most, over their finite lower corners only:
// an unbounded box (an infinite step) says nothing about how the others spread.
int SweepAxis(const DynamicArray<uint32_t>& order, const Aabb* dynamicBounds) {
    int axis = 0;
    constexpr float inf = std::numeric_limits<float>::infinity();
    float low[3] = {inf, inf, inf};
    float high[3] = {-inf, -inf, -inf};
    for (const uint32_t g : order) {
        for (int k = 0; k < 3; ++k) {
            const float c = dynamicBounds[g].min[k];
            if (std::isfinite(c)) {
                low[k] = std::min(low[k], c);
                high[k] = std::max(high[k], c);
            }
        }
    }
    float spread[3];
    for (int k = 0; k < 3; ++k) {
        spread[k] = high[k] >= low[k] ? high[k] - low[k] : 0.0f;
    }
    axis = spread[1] > spread[axis] ? 1 : axis;
    axis = spread[2] > spread[axis] ? 2 : axis;
    return axis;
}

// Non-static pairs by sweep and prune: the boxes sorted by their lower bound on the axis along
// which they spread most, each tested only against those that start before it ends there. A
// pair needs a collider on one side and an actor that uses contact on the other; a box with a
// NaN meets nothing. The pairs come out in the order of a test of every pair, in scratch.sweepPairs.
void SweepDynamicPairs(BroadPhaseScratch& scratch) {
    const size_t numDynamic = scratch.dynamicEntities.size();
    const Aabb* dynamicBounds = scratch.dynamicBounds.data();
    const uint8_t* isCollider = scratch.dynamicIsCollider.data();
    auto* const* syncLists = scratch.dynamicSyncLists.data();
    DynamicArray<uint32_t>& order = scratch.sweepOrder;
    DynamicArray<uint64_t>& pairs = scratch.sweepPairs;
    order.Clear();
    pairs.Clear();
    bool anyCollider = false;
    for (size_t g = 0; g < numDynamic; ++g) {
        if ((syncLists[g] != nullptr || isCollider[g] != 0) && !HasNaN(dynamicBounds[g])) {
            order.push_back(static_cast<uint32_t>(g));
            anyCollider = anyCollider || isCollider[g] != 0;
        }
    }
    const int axis = SweepAxis(order, dynamicBounds);
    if (!anyCollider) {
        return;
    }
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const float ma = dynamicBounds[a].min[axis];
        const float mb = dynamicBounds[b].min[axis];
        return ma != mb ? ma < mb : a < b;
    });
    const size_t numOrdered = order.size();
    for (size_t i = 0; i < numOrdered; ++i) {
        const uint32_t g = order[i];
        const Aabb& bg = dynamicBounds[g];
        const float end = bg.max[axis];
        for (size_t j = i + 1; j < numOrdered; ++j) {
            const uint32_t h = order[j];
            if (dynamicBounds[h].min[axis] > end) {
                break;
            }
            if ((isCollider[g] == 0 && isCollider[h] == 0) || !Overlap(bg, dynamicBounds[h])) {
                continue;
            }
            const uint64_t lo = std::min(g, h);
            const uint64_t hi = std::max(g, h);
            pairs.push_back(lo << 32 | hi);
        }
    }
    SortSweepPairs(numDynamic, pairs, scratch.sweepRunStarts, scratch.sweepSorted);
}

// Each swept pair into the synchronous list of either side that uses contact, when the other is
// a collider and the filter lets them meet.
void ApplyDynamicPairs(const CContactFilterTable& filter, const BroadPhaseScratch& scratch) {
    const uint32_t* dynamicEntities = scratch.dynamicEntities.data();
    const uint8_t* isCollider = scratch.dynamicIsCollider.data();
    const uint32_t* dynamicLayers = scratch.dynamicLayers.data();
    auto* const* syncLists = scratch.dynamicSyncLists.data();
    for (const uint64_t pair : scratch.sweepPairs) {
        const auto g = static_cast<size_t>(pair >> 32);
        const auto h = static_cast<size_t>(pair & 0xFFFFFFFFu);
        const auto eg = static_cast<entt::entity>(dynamicEntities[g]);
        const auto lg = static_cast<ContactLayerId>(dynamicLayers[g]);
        const auto eh = static_cast<entt::entity>(dynamicEntities[h]);
        const auto lh = static_cast<ContactLayerId>(dynamicLayers[h]);
        if (syncLists[g] != nullptr && isCollider[h] != 0 && IsContactEnabled(filter, eg, eh, lg, lh)) {
            syncLists[g]->value.push_back(eh);
        }
        if (syncLists[h] != nullptr && isCollider[g] != 0 && IsContactEnabled(filter, eh, eg, lh, lg)) {
            syncLists[h]->value.push_back(eg);
        }
    }
}

void RebuildConservativePotentialColliders(Registry& registry, bool boundsCheckedByCaller, bool anyCollider) {
    const auto& filter = registry.ctx().get<CContactFilterTable>();
    BroadPhaseScratch& scratch = registry.ctx().get<BroadPhaseScratch>();
    ClearBroadPhaseLists(registry, scratch);
    // Every pair needs a collider: in a scene without one (free bodies) the lists stay empty, and
    // only a diverged body is still said.
    if (!anyCollider) {
        if (!boundsCheckedByCaller) {
            ReportDivergedBoundsOnly(registry);
        }
        return;
    }
    GatherBroadPhaseBoxes(registry, scratch);
    PairWithStaticColliders(filter, scratch);
    SweepDynamicPairs(scratch);
    ApplyDynamicPairs(filter, scratch);
    PairPointCloudActors(registry, filter);
}

} // namespace

void UpdateConservativePotentialColliders(Registry& registry, bool boundsCheckedByCaller) {
    BroadPhaseScratch& scratch = registry.ctx().get<BroadPhaseScratch>();
    const bool anyCollider = SceneHasCollider(registry);
    // Still without a collider since an update left the lists empty: emptying them, clearing the
    // counts and dropping stale pairs would change nothing.
    if (!anyCollider && scratch.listsLeftEmpty) {
        if (!boundsCheckedByCaller) {
            ReportDivergedBoundsOnly(registry);
        }
        return;
    }
    RebuildConservativePotentialColliders(registry, boundsCheckedByCaller, anyCollider);
    DropStalePairs<ContactType::Async>(registry);
    DropStalePairs<ContactType::Sync>(registry);
    scratch.listsLeftEmpty = !anyCollider;
}

bool ConservativeListsLeftEmpty(const Registry& registry) {
    const auto* scratch = registry.ctx().find<BroadPhaseScratch>();
    return scratch != nullptr && scratch->listsLeftEmpty;
}

template <ContactType T>
bool RefreshesEveryPass(const Registry& registry, entt::entity actor,
                        const CConservativePotentialColliders<T>& conservative) {
    const auto* settings = registry.ctx().find<CPairSetSettings>();
    if (settings == nullptr || !settings->keepPairSets || !registry.all_of<TagRigidActor>(actor) ||
        registry.all_of<CRequiresFarSdfEvaluation>(actor)) {
        return true;
    }
    // Over the limit, the nearest colliders at the pass's state are picked: that needs the pass's volumes.
    const auto* params = registry.try_get<ContactParams>(actor);
    const size_t limit = size_t(std::max(params != nullptr ? params->maxContactPairs : 1, 1));
    return conservative.value.size() > limit;
}

namespace {

// How far a point of the entity's padded volume lies at most from its origin.
float ReachOf(const Registry& registry, entt::entity e) {
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
    const auto* params = registry.try_get<ContactParams>(e);
    if (volume == nullptr) {
        return std::numeric_limits<float>::infinity();
    }
    const Aabb box =
        BoundingAabb(params != nullptr ? ExpandBoundingVolume(volume->localShape, GetContactPadding(*params))
                                       : volume->localShape);
    double most = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double a = std::max(std::fabs(double(box.min[k])), std::fabs(double(box.max[k])));
        most += a * a;
    }
    return float(std::sqrt(most));
}

// Whether the island bounds the collider's motion between its pair sets' reference and now: a
// static collider does not move in a step, a rigid body of the island keeps its reference pose.
bool MotionBounded(const Registry& registry, entt::entity c, const CIslandMemberInfo& member) {
    if (registry.all_of<TagStaticActor>(c)) {
        return true;
    }
    const auto* island = registry.try_get<CIslandMemberInfo>(c);
    return island != nullptr && island->island == member.island && registry.all_of<TagRigidActor>(c) &&
           registry.all_of<CPotentialColliders<ContactType::Sync>, CRootTransform, TagUseContact>(c);
}

} // namespace

namespace {

// A bound on how far the body's points (within `reach` of its origin) moved between the poses:
// its translation, and the change of its rotation, 2 sin(angle / 2) times the reach (from the
// vector part of the relative turn, which keeps small angles exact).
struct BodyMotion {
    double translation[3] = {0.0, 0.0, 0.0};
    double turn = 0.0;
};

BodyMotion MotionOf(const TransformRT& from, const TransformRT& to, double reach) {
    BodyMotion m;
    for (int k = 0; k < 3; ++k) {
        m.translation[k] = double(to.translation[k]) - double(from.translation[k]);
    }
    const double aw = from.rotation.w, ax = from.rotation.x, ay = from.rotation.y, az = from.rotation.z;
    const double bw = to.rotation.w, bx = to.rotation.x, by = to.rotation.y, bz = to.rotation.z;
    // The vector part of conj(a) b.
    const double vx = aw * bx - bw * ax - (ay * bz - az * by);
    const double vy = aw * by - bw * ay - (az * bx - ax * bz);
    const double vz = aw * bz - bw * az - (ax * by - ay * bx);
    const double na = aw * aw + ax * ax + ay * ay + az * az;
    const double nb = bw * bw + bx * bx + by * by + bz * bz;
    // Quaternions a little off unit length: the norms divided out, and a margin for the rounding.
    const double sine = std::sqrt(vx * vx + vy * vy + vz * vz) / std::sqrt(na * nb);
    m.turn = (2.0 * sine + 1e-6) * reach;
    return m;
}

double Length(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Each list's pose and reach now, which the next passes measure the bodies' motion from.
template <ContactType T> void UpdateReferencePoses(Registry& registry, Span<const entt::entity> actors) {
    const Registry& lookUp = registry;
    for (const entt::entity e : actors) {
        auto* list = const_cast<CPotentialColliders<T>*>(lookUp.try_get<CPotentialColliders<T>>(e));
        const auto* root = lookUp.try_get<CRootTransform>(e);
        if (list != nullptr && root != nullptr) {
            list->builtAt = root->worldFromLocal;
            list->reach = ReachOf(lookUp, e);
        }
    }
}

float PairSetReach(const Registry& registry) {
    const auto* settings = registry.ctx().find<CPairSetSettings>();
    return settings != nullptr ? settings->reach : 0.0f;
}

// With a little more for the rounding of the bound; NaN fails.
bool Within(double closing, float reach) { return closing * (1.0 + 1e-4) + 1e-6 < double(reach); }

// Whether the list should hold a pair set and holds none.
template <ContactType T>
bool LacksPairSet(const Registry& registry, entt::entity e, const CPotentialColliders<T>& list) {
    if (list.holdsPairSet) {
        return false;
    }
    const auto* conservative = registry.try_get<CConservativePotentialColliders<T>>(e);
    return conservative != nullptr && !conservative->value.empty() && !RefreshesEveryPass<T>(registry, e, *conservative);
}

} // namespace

PairSetRebuilds StartPairSetPass(Registry& registry, Span<const entt::entity> actors) {
    const Registry& lookUp = registry;
    PairSetRebuilds rebuild;
    // Two bodies close by at most the difference of their translations plus both turns: from
    // any one translation, twice the largest difference. Static colliders stay put: a body closes
    // on one by at most its own motion (only bodies that list one count).
    double mostAsync = 0.0;
    double mostSync = 0.0;
    bool first = true;
    double origin[3] = {0.0, 0.0, 0.0};
    for (const entt::entity e : actors) {
        const auto* sync = lookUp.try_get<CPotentialColliders<ContactType::Sync>>(e);
        if (sync == nullptr || !lookUp.all_of<TagRigidActor, TagUseContact>(e)) {
            continue;
        }
        const auto* async = lookUp.try_get<CPotentialColliders<ContactType::Async>>(e);
        const auto* root = lookUp.try_get<CRootTransform>(e);
        if (root == nullptr) {
            continue;
        }
        rebuild.sync = rebuild.sync || LacksPairSet(lookUp, e, *sync);
        if (async != nullptr) {
            rebuild.async = rebuild.async || LacksPairSet(lookUp, e, *async);
            if (!rebuild.async && async->holdsPairSet) {
                const BodyMotion m = MotionOf(async->builtAt, root->worldFromLocal, async->reach);
                const double x = Length(m.translation) + m.turn;
                if (!(x <= mostAsync)) {
                    mostAsync = x; // a NaN stays and fails the test
                }
            }
        }
        if (!rebuild.sync) {
            const BodyMotion m = MotionOf(sync->builtAt, root->worldFromLocal, sync->reach);
            if (first) {
                std::copy(m.translation, m.translation + 3, origin);
                first = false;
            }
            const double d[3] = {m.translation[0] - origin[0], m.translation[1] - origin[1],
                                 m.translation[2] - origin[2]};
            const double x = Length(d) + m.turn;
            if (!(x <= mostSync)) {
                mostSync = x;
            }
        }
    }
    const float reach = PairSetReach(lookUp);
    rebuild.async = rebuild.async || !Within(mostAsync, reach);
    rebuild.sync = rebuild.sync || !Within(2.0 * mostSync, reach);
    if (rebuild.async) {
        UpdateReferencePoses<ContactType::Async>(registry, actors);
    }
    if (rebuild.sync) {
        UpdateReferencePoses<ContactType::Sync>(registry, actors);
    }
    return rebuild;
}

template <ContactType T, TimeStep S>
void PreparePotentialColliders(const Registry& registry, entt::entity actor,
                               const CBoundingVolume<TimeStep::Current>& volume,
                               const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                               const CIslandMemberInfo& member, CPotentialColliders<T>& potential,
                               const PlacedColliderVolumes* placed, bool rebuild) {
    // The per-pass test keeps the listed colliders whose padded volumes meet the actor's. While
    // no two bodies of the island closed by the reach since the set was made, each of those met
    // the actor's volume widened by the reach then: the set holds them all. A collider the
    // per-pass test would leave out gives no contact (a contact lies within the padding of both
    // volumes, and the narrow phase tests them in the actor's frame before it looks at a sample),
    // so the set gives the pass the same contacts, without a placement a collider and pass; the
    // records of the colliders out of reach stay empty.
    // A set is made only where RefreshesEveryPass is false, which holds through the step.
    if (S == TimeStep::Current && potential.holdsPairSet && !rebuild) {
        return;
    }
    if (S == TimeStep::Current && !RefreshesEveryPass<T>(registry, actor, conservative)) {
        potential.value.clear();
        potential.leftOut = 0;
        potential.holdsPairSet = true;
        potential.madeFrom.assign(conservative.value.begin(), conservative.value.end());
        CountListRebuild(registry);
        const float reach = PairSetReach(registry);
        const BoundingVolume own = TransformBoundingVolume(ExpandBoundingVolume(volume.localShape, reach),
                                                           registry.get<CRootTransform>(actor).worldFromLocal);
        // With what the actor swept past since the stage start: the per-pass test keeps the
        // colliders it passed whose side its samples keep.
        PassedColliders sweeps(registry, actor, volume.localShape, reach, true);
        for (const entt::entity c : conservative.value) {
            if (!MotionBounded(registry, c, member)) {
                potential.value.push_back(c);
                continue;
            }
            const BoundingVolume theirs = TransformBoundingVolume(
                ExpandBoundingVolume(registry.get<CBoundingVolume<TimeStep::Current>>(c).localShape,
                                     GetContactPadding(registry.get<ContactParams>(c))),
                registry.get<CRootTransform>(c).worldFromLocal);
            if (BoundingVolumesOverlap(own, theirs) ||
                sweeps.Passed(c, theirs)) {
                potential.value.push_back(c);
            }
        }
        return;
    }
    RefreshPotentialColliders<T, S>(registry, actor, volume, conservative, layer, member, potential, placed);
    potential.holdsPairSet = false;
    CountListRebuild(registry);
}

template <ContactType T>
void CheckPairSet(const Registry& registry, entt::entity actor, const CBoundingVolume<TimeStep::Current>& volume,
                    const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                    const CIslandMemberInfo& member, const CPotentialColliders<T>& potential,
                    const CActiveCollisions<T, TimeStep::Current>& records) {
    const auto* check = registry.ctx().find<CPairSetCheck>();
    if (check == nullptr || check->comparison == nullptr || !potential.holdsPairSet) {
        return;
    }
    CPotentialColliders<T> perPass;
    RefreshPotentialColliders<T, TimeStep::Current>(registry, actor, volume, conservative, layer, member, perPass,
                                                    nullptr);
    const auto listed = [](const std::vector<entt::entity>& list, entt::entity c) {
        return std::find(list.begin(), list.end(), c) != list.end();
    };
    std::string mismatch;
    for (const entt::entity c : perPass.value) {
        if (mismatch.empty() && !listed(potential.value, c)) {
            mismatch = "collider " + std::to_string(entt::to_integral(c)) + " is not in the pair set";
        }
    }
    int64_t extra = 0;
    for (const entt::entity c : potential.value) {
        if (listed(perPass.value, c)) {
            continue;
        }
        ++extra;
        for (const ActiveCollision& record : records.value) {
            if (mismatch.empty() && record.collider == c && !record.result.sampleIndices.empty()) {
                mismatch = "collider " + std::to_string(entt::to_integral(c)) + " has " +
                           std::to_string(record.result.sampleIndices.size()) +
                           " contacts though the per-pass test leaves it out";
            }
        }
    }
    PairSetComparison& comparison = *check->comparison;
    const std::lock_guard<std::mutex> lock(comparison.mutex);
    ++comparison.passes;
    comparison.pairs += int64_t(potential.value.size());
    comparison.extraPairs += extra;
    if (!mismatch.empty()) {
        ++comparison.mismatches;
        if (comparison.firstMismatch.empty()) {
            comparison.firstMismatch = "actor " + std::to_string(entt::to_integral(actor)) + ": " + mismatch;
        }
    }
}

int64_t TakePotentialListRebuilds(Registry& registry) {
    const auto* counters = registry.ctx().find<CBroadPhaseCounters>();
    return counters != nullptr ? counters->listRebuilds.exchange(0, std::memory_order_relaxed) : 0;
}

#define TARVO_BROAD_PHASE_MEMBERS(T)                                                                                   \
    template bool RefreshesEveryPass<T>(const Registry&, entt::entity, const CConservativePotentialColliders<T>&);     \
    template void PreparePotentialColliders<T, TimeStep::Current>(                                                     \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CConservativePotentialColliders<T>&, const CContactLayer&, const CIslandMemberInfo&,                     \
        CPotentialColliders<T>&, const PlacedColliderVolumes*, bool);                                                  \
    template void PreparePotentialColliders<T, TimeStep::StageStart>(                                                  \
        const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,                                      \
        const CConservativePotentialColliders<T>&, const CContactLayer&, const CIslandMemberInfo&,                     \
        CPotentialColliders<T>&, const PlacedColliderVolumes*, bool);                                                  \
    template void CheckPairSet<T>(const Registry&, entt::entity, const CBoundingVolume<TimeStep::Current>&,          \
                                    const CConservativePotentialColliders<T>&, const CContactLayer&,                   \
                                    const CIslandMemberInfo&, const CPotentialColliders<T>&,                           \
                                    const CActiveCollisions<T, TimeStep::Current>&);
TARVO_BROAD_PHASE_MEMBERS(ContactType::Async)
TARVO_BROAD_PHASE_MEMBERS(ContactType::Sync)
#undef TARVO_BROAD_PHASE_MEMBERS

} // namespace contact

void CheckConservativeStepBounds(const Registry& registry, entt::entity e) {
    if (!log_impl::IsLogChannelEnabled(LogChannel::Warning)) {
        return;
    }
    if (registry.all_of<TagIsland>(e)) {
        if (const auto* descendants = registry.try_get<CIslandDescendants>(e)) {
            for (const entt::entity member : descendants->actors) {
                CheckConservativeStepBounds(registry, member);
            }
        }
        return;
    }
    const auto* bounds = registry.try_get<CConservativeStepBounds>(e);
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
    const auto* root = registry.try_get<CRootTransform>(e);
    if (bounds == nullptr || volume == nullptr || root == nullptr) {
        return;
    }
    const Aabb widened =
        ExpandConservativeBoundsWithContactPadding(WorldBoxOf(volume->localShape, root->worldFromLocal), registry, e);
    const Aabb& box = bounds->box;
    bool inside = true;
    float distance = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k) {
        inside = inside && widened.min[k] >= box.min[k] && box.max[k] >= widened.max[k];
        distance = std::max({distance, box.min[k] - widened.min[k], widened.max[k] - box.max[k]});
    }
    if (inside || !log_impl::IsLogChannelEnabled(LogChannel::Info)) {
        return;
    }
    ReportOutsideBounds(registry, e, static_cast<double>(distance));
}

void WaitForPendingSdfCollider(const CActorInfo& info, CSdfColliderPending& pending, CSdfCollider& collider) {
    if (pending.shape == nullptr) {
        return;
    }
    {
        const TaskSemaphore semaphore = pending.shape->GetSemaphore();
        semaphore.Wait();
    }
    std::shared_ptr<const GridSdf> grid = pending.shape->GetGridSdf();
    collider.sdf = grid;
    if (grid != nullptr) {
        LogSdfColliderDiagnostics(*grid, info.name.c_str(),
                                  grid->IsClosedMesh() ||
                                      !ReportOpenColliderSource(*pending.shape, info.name, kOpenSdfColliderConsequence));
    }
}

void WaitForPendingSdfColliders(Registry& registry) {
    for (const entt::entity e : registry.view<CActorInfo, CSdfColliderPending, CSdfCollider>()) {
        WaitForPendingSdfCollider(registry.get<CActorInfo>(e), registry.get<CSdfColliderPending>(e),
                                  registry.get<CSdfCollider>(e));
    }
    registry.clear<CSdfColliderPending>();
}

void LogMeshColliderDiagnostics(const MeshColliderBvh<Aabb>& collider, const std::string& actorName) {
    if (!collider.IsClosed()) {
        TARVO_LOG_WARNING("Actor '%s': The collider mesh is not topologically closed (not a closed surface).\n  "
                          "Collision detection may be unreliable near the open boundaries.\n",
                          actorName.c_str());
    }
}

} // namespace tarvo
