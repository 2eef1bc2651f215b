#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/geometry/any_shape.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_contact_volumes.h"
#include "system/tarvo_island_members.h"

// The pre-step side of collision detection, run on the stepping thread before any island task:
// the contact reach added to the step bounds, the all-pairs broad phase that fills every actor's
// conservative potential colliders for the whole step, the check that an actor stayed inside its
// bounds, and the completion of signed-distance colliders whose grid was still being computed.
namespace tarvo {

struct CPointCloudColliderParams;
struct PlacedColliderVolumes;

// The broad phase's counts (context): potential-collider lists filled (pair sets made, or the
// current volumes tested) since the last read; the scene reads it once a step. Added to from
// any worker.
struct CBroadPhaseCounters {
    CBroadPhaseCounters() = default;
    CBroadPhaseCounters(const CBroadPhaseCounters& other)
        : listRebuilds(other.listRebuilds.load(std::memory_order_relaxed)) {}
    CBroadPhaseCounters& operator=(const CBroadPhaseCounters& other) {
        listRebuilds.store(other.listRebuilds.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    mutable std::atomic<int64_t> listRebuilds{0};
};

// The broad phase's settings (context): whether rigid actors' passes at the current state keep
// pair sets (PreparePotentialColliders), or test every listed collider's current volume at every
// pass.
struct CPairSetSettings {
    bool keepPairSets = true;
    // How far the volumes of a pair set reach beyond the per-pass test: the sets of an island hold
    // while no two of its bodies can have closed more than this since they were made.
    float reach = 0.01f;
};

// How the pairs of the passes that kept a pair set compared with a per-pass test of the current
// volumes (for tests; the passes of any worker add to it).
struct PairSetComparison {
    std::mutex mutex;
    // Passes compared; pairs of the sets, and those the per-pass test would have left out.
    int64_t passes = 0;
    int64_t pairs = 0;
    int64_t extraPairs = 0;
    // Passes with a contact on a pair the per-pass test leaves out, or a pair it keeps missing
    // from the list; the first of them.
    int64_t mismatches = 0;
    std::string firstMismatch;
};

// When in the context, every pass that keeps a pair set also runs the per-pass test and records
// how the two differ.
struct CPairSetCheck {
    std::shared_ptr<PairSetComparison> comparison = std::make_shared<PairSetComparison>();
};

// The box widened by `by` on every side (min down, max up); its fourth lanes kept.
inline Aabb GrownBy(const Aabb& box, float by) {
    Aabb grown = box;
    for (int i = 0; i < 3; ++i) {
        grown.min[i] -= by;
        grown.max[i] += by;
    }
    return grown;
}

// The box widened (min down, max up) by the entity's contact padding (the three ContactParams
// distances, summed in order), its point-cloud radius and its far-field distance, each when the
// entity has the component; the fourth lanes become 1.
Aabb ExpandConservativeBoundsWithContactPadding(Aabb box, const entt::basic_registry<entt::entity>& registry,
                                                entt::entity e);
// The same with the entity's components given (each null when it has none).
Aabb ExpandConservativeBoundsWithContactPadding(Aabb box, const ContactParams* params,
                                                const CPointCloudColliderParams* pointCloud,
                                                const CRequiresFarSdfEvaluation* far);

// The end of an actor's step bounds: `box` (the current world box grown by the motion allowance)
// gains the contact padding and 0.01 on every side, and, once after a request, three times the
// diagonal of the current world box `currentBox`; the request is then cleared. The result is stored
// with fourth lanes 1.
void FinishConservativeStepBounds(const entt::basic_registry<entt::entity>& registry, entt::entity e, const Aabb& box,
                                  const Aabb& currentBox, CConservativeStepBounds& bounds);
// The same with the entity's components given (each null when it has none).
void FinishConservativeStepBounds(const ContactParams* params, const CPointCloudColliderParams* pointCloud,
                                  const CRequiresFarSdfEvaluation* far, const Aabb& box, const Aabb& currentBox,
                                  CConservativeStepBounds& bounds);

// The world box of a volume placed by transform (a plane gives the box BoundingAabb gives it).
Aabb WorldBoxOf(const BoundingVolume& volume, const TransformRT& transform);

// An actor's contact reach: (penaltyThresholdDefault + penaltyThresholdExtraPadding) +
// distanceErrorBound, the distance the broad phase and the narrow phase widen its volume by.
inline float GetContactPadding(const ContactParams& params) {
    return (params.penaltyThresholdDefault + params.penaltyThresholdExtraPadding) + params.distanceErrorBound;
}

namespace contact {

// Rebuilds every actor's CConservativePotentialColliders<Async> (static colliders whose padded
// previous box overlaps the actor's step bounds) and <Sync> (non-static colliders whose step
// bounds overlap), honouring TagUseContact and the contact filter. A plain all-pairs loop over
// the actors gathered once, in the registry's view order; lists follow that order. An actor whose
// step bounds hold a NaN overlaps nothing and is reported once on the Info channel. In a scene
// without a collider no list can gain an entry and only that report is left; with
// boundsCheckedByCaller the caller makes it (ReportDivergedStepBounds) for every actor as it sets
// the actor's bounds, and the search is skipped. A pair set (PreparePotentialColliders) made from
// a list the actor no longer gets is marked to be made again, and loses, with the actor's records
// and their Jacobian entries, the colliders the new list left out that gave no contact.
// An update that finds no collider, as the last update did, leaves the lists, the pair limits'
// counts and the pair sets as they are (that update left them empty, at 0 and made from empty
// lists, and nothing since could write them).
void UpdateConservativePotentialColliders(entt::basic_registry<entt::entity>& registry,
                                          bool boundsCheckedByCaller = false);
// Whether the last update found no collider: every actor's conservative lists are empty until the
// next update.
bool ConservativeListsLeftEmpty(const entt::basic_registry<entt::entity>& registry);

// Sorts the sweep's pairs (lower box << 32 | higher box, boxes below numBoxes, no pair twice)
// ascending, as std::sort would, counting them out by their lower box first; the two arrays are
// scratch.
void SortSweepPairs(size_t numBoxes, DynamicArray<uint64_t>& pairs, DynamicArray<uint32_t>& runStarts,
                    DynamicArray<uint64_t>& sorted);

// Fills the actor's potential colliders for a detection pass. A pass at the current state of a
// rigid actor whose step list fits its pair limit (and that has no far-field evaluation) keeps a
// pair set: the listed colliders whose padded volumes meet its own widened by CPairSetSettings::reach, and
// every listed collider whose motion the island does not bound (not a rigid body of its island,
// not static). It is made again when `rebuild` says so (StartPairSetPass) or the list holds none;
// every other pass is RefreshPotentialColliders. Each fill is counted.
template <ContactType T, TimeStep S>
void PreparePotentialColliders(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                               const CBoundingVolume<TimeStep::Current>& volume,
                               const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                               const CIslandMemberInfo& member, CPotentialColliders<T>& potential,
                               const PlacedColliderVolumes* placed, bool rebuild);

// Before an island's pass at the current state: whether its pair sets of each type must be made
// again, because a list that keeps sets holds none or because two of its bodies (a body and a
// static collider, for the static type) may have closed by CPairSetSettings::reach since the sets were
// made (each body's motion since then bounded by its translation plus the change of its rotation
// times its reach). The sets made again take each body's pose now as their reference.
struct PairSetRebuilds {
    bool async = false;
    bool sync = false;
};
PairSetRebuilds StartPairSetPass(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors);

// Whether the actor's passes at the current state test its listed colliders' volumes every pass.
template <ContactType T>
bool RefreshesEveryPass(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                        const CConservativePotentialColliders<T>& conservative);

// With CPairSetCheck in the context and the pass's list a pair set: the per-pass test of the
// current volumes, and a mismatch when a collider it leaves out has a contact in `records` or
// one it keeps is not listed.
template <ContactType T>
void CheckPairSet(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                    const CBoundingVolume<TimeStep::Current>& volume,
                    const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                    const CIslandMemberInfo& member, const CPotentialColliders<T>& potential,
                    const CActiveCollisions<T, TimeStep::Current>& records);

// Takes the count of rebuilt lists since the last call and starts it again at zero.
int64_t TakePotentialListRebuilds(entt::basic_registry<entt::entity>& registry);

// Whether any actor has a collider (a type other than ColliderType::None): without one no pair
// of actors can meet.
bool SceneHasCollider(entt::basic_registry<entt::entity>& registry);

// The report UpdateConservativePotentialColliders makes for an island member (not static, with a
// contact layer) whose step bounds hold a NaN; nothing for any other actor.
void ReportDivergedStepBounds(const entt::basic_registry<entt::entity>& registry, entt::entity e);

} // namespace contact

// Logs on the Info channel when the actor (or each member of an island) has left its step bounds.
// Changes nothing; not called by the step.
void CheckConservativeStepBounds(const entt::basic_registry<entt::entity>& registry, entt::entity e);

// Waits for the actor's grid, installs it in the collider and logs the grid's diagnostics.
void WaitForPendingSdfCollider(const CActorInfo& info, CSdfColliderPending& pending, CSdfCollider& collider);
// WaitForPendingSdfCollider on every entity that has a pending grid, then drops every
// CSdfColliderPending: from then on no grid is waited on again.
void WaitForPendingSdfColliders(entt::basic_registry<entt::entity>& registry);

// Warns when a mesh collider's surface is not closed.
void LogMeshColliderDiagnostics(const MeshColliderBvh<Aabb>& collider, const std::string& actorName);

} // namespace tarvo
