#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_contact_volumes.h"
#include "ecs/tarvo_entity_positions.h"
#include "system/tarvo_island_members.h"

// Detection inside an island's stage: the refresh of an actor's potential colliders from the
// broad phase's step lists, the narrow phase of its contact samples against each of them (with the
// same contacts evaluated at the stage start), the point-contact query of each collider kind, and
// the once-per-step far-field detection. A pass writes only its own actor's components and reads
// the others', so passes of different actors run at the same time.
namespace tarvo {

using Registry = entt::basic_registry<entt::entity>;

// Points of the primitive and mesh queries are split into parallel chunks of at least this many.
constexpr int kPointQueryGrain = 5000;
// The stage-start change of frame splits its points into chunks of at least this many.
constexpr int kTransformPointsGrain = 8192;

// Where an entity is evaluated at the stage start: a static actor at the end of the previous step,
// a rigid actor at its stage start, every other actor where it is now.
const TransformRT& GetStageStartTransform(const Registry& registry, entt::entity e, const CRootTransform& root);

// What the sweep of an actor past a moving collider reads of the collider: whether it is static
// (it is swept past in the world instead), half its thickness (HalfThicknessOf; infinite where no
// sample keeps its side or the collider is neither a rigid body nor a point cloud), its stage-start
// translation, its translation since then and the chord of its turn.
struct ColliderStageMotion {
    bool isStatic = false;
    // A body of nodes whose grid keeps sides (a soft body's mapped one): its own volume sweeps
    // through the stage, in the world.
    bool sweepsInWorld = false;
    float halfThickness = std::numeric_limits<float>::infinity();
    NdArray<float, 3> startTranslation{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> shift{0.0f, 0.0f, 0.0f};
    double turn = 0.0;
};
ColliderStageMotion StageMotionOf(const Registry& registry, entt::entity collider);

// The colliders an actor's volume swept past since the stage start without meeting them now, of
// those whose sides its samples keep (ColliderKeepsSides): they stay potential ones. A
// static collider is swept past in the world; a rigid body or a point cloud in its own frame (the
// relative motion, so that bodies falling together do not sweep through each other's places), and
// only where that motion could carry a sample of a rigid actor across it (HalfThicknessOf); a soft
// body's mapped grid where the two sweeps in the world meet.
// `forPairSet`: the sweeps of a pair set, which is kept while no two bodies closed by its reach
// (`widen`), so that the motion counts as that much more (a later pass's motion can have reached
// that far).
class PassedColliders {
public:
    // The actor's volume in its frame, widened by `widen` in every sweep.
    PassedColliders(const Registry& registry, entt::entity actor, const BoundingVolume& localNow, float widen,
                    bool forPairSet = false);
    // `theirs` is the collider's volume placed in the world, widened by its padding. Inline: most
    // colliders an actor is tested against are neither static nor swept past.
    bool Passed(entt::entity collider, const BoundingVolume& theirs) {
        if (_registry.all_of<TagStaticActor>(collider)) {
            return PassedStatic(collider, theirs);
        }
        return PassedMoving(collider, StageMotionOf(_registry, collider));
    }
    // The same for a collider that is not static, with its motion read once for the pass.
    bool PassedMoving(entt::entity collider, const ColliderStageMotion& motion);

private:
    bool PassedStatic(entt::entity collider, const BoundingVolume& theirs);
    bool PassedBodyOfNodes(entt::entity collider);

    const Registry& _registry;
    entt::entity _actor;
    const BoundingVolume& _localNow;
    float _widen;
    bool _forPairSet;
    // The actor's sweep in the world, made when first needed.
    std::optional<BoundingVolume> _swept;
    bool _sweptMade = false;
    // The actor's placements and its motion since the stage start, read when first needed.
    struct OwnMotion {
        const TransformRT* now = nullptr;
        const TransformRT* start = nullptr;
        double lever = 0.0;
        double turn = 0.0;
        NdArray<float, 3> shift{0.0f, 0.0f, 0.0f};
        bool rigid = false;
    };
    std::optional<OwnMotion> _own;
};

// The box the actor's volume swept through from its stage-start placement (and, for a body whose
// volume follows its nodes, the volume it had there) to now, widened by `widen`; nothing for an
// actor whose stage has not moved it or whose volume is unbounded.
std::optional<BoundingVolume> StageSweptVolume(const Registry& registry, entt::entity actor,
                                               const BoundingVolume& localNow, float widen);

// The rotation of a transform as three four-lane columns (the frame's axes, fourth lanes 0).
NdArray<Simd<float, 4>, 3> RotationColumns(const TransformRT& transform);

// The scene's narrow-phase counts (context): samples a collider's query measured, summed over
// every pass of every island since the last read (the scene reads it once a step). Added to from
// any worker, one addition a pair and pass.
struct CNarrowPhaseCounters {
    CNarrowPhaseCounters() = default;
    CNarrowPhaseCounters(const CNarrowPhaseCounters& other)
        : sampleEvaluations(other.sampleEvaluations.load(std::memory_order_relaxed)) {}
    CNarrowPhaseCounters& operator=(const CNarrowPhaseCounters& other) {
        sampleEvaluations.store(other.sampleEvaluations.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    mutable std::atomic<int64_t> sampleEvaluations{0};
};

// The narrow phase's setting (context): whether rigid actors' passes keep their candidates from
// one pass to the next (else every pass searches every collider's samples anew).
struct CNarrowPhaseSettings {
    bool keepCandidates = true;
};

// How a pass's contacts from kept candidates compared with the full search's.
struct NarrowPhaseComparison {
    std::mutex mutex;
    // Pairs compared, and the full search's contacts over them.
    int64_t comparisons = 0;
    int64_t contacts = 0;
    // Pairs whose contact samples (count or sample indices, in order) differed; the first of them.
    int64_t mismatches = 0;
    std::string firstMismatch;
    // The largest difference of a contact's distance, in metres.
    double maxDistanceDifference = 0.0;
    // The largest difference of a component of a contact's normal.
    double maxNormalDifference = 0.0;
};

// When in the context, every pass that takes kept candidates also runs the full search beside
// them and records how the two differ (for tests; the passes of any worker add to it).
struct CNarrowPhaseCheck {
    std::shared_ptr<NarrowPhaseComparison> comparison = std::make_shared<NarrowPhaseComparison>();
};

// Adds to the scene's count of measured samples (a registry without the counters counts nothing).
void CountSampleEvaluations(const Registry& registry, size_t samples);

// Takes the count of measured samples since the last call and starts it again at zero.
int64_t TakeSampleEvaluations(Registry& registry);

// ---- potential colliders

// A collider's current volume as a refresh tests it: widened by its contact padding and placed by
// its current transform, and whether it holds a NaN (then it meets nothing).
struct PlacedColliderVolume {
    BoundingVolume volume;
    bool hasNaN = false;
    ColliderStageMotion motion;
};

// The placed volumes of a pass's colliders, found by entity: a pass places each collider once and
// every actor that lists it reads the same volume. Not copyable (the look-up refers to its own list).
struct PlacedColliderVolumes {
    PlacedColliderVolumes() = default;
    PlacedColliderVolumes(const PlacedColliderVolumes&) = delete;
    PlacedColliderVolumes& operator=(const PlacedColliderVolumes&) = delete;

    // The collider's entry, or null when the pass did not place it.
    const PlacedColliderVolume* Find(entt::entity collider) const {
        const int32_t at = positions.Find(collider);
        return at >= 0 ? &volumes[size_t(at)] : nullptr;
    }

    std::vector<entt::entity> colliders;
    std::vector<PlacedColliderVolume> volumes; // in the order of `colliders`
    EntityPositions positions;                 // over `colliders`
};

// Places the colliders' volumes (each listed once), in parallel chunks.
void PlaceColliderVolumes(const Registry& registry, Span<const entt::entity> colliders, PlacedColliderVolumes& placed);

// The entries of the step list whose volume, widened by their contact padding and placed by their
// current (S Current) or stage-start transform, meets the actor's placed volume; list order kept.
// The stage-start member of Async reads the colliders' previous volumes. The Current members take
// a collider's volume from `placed` when it is there and place it otherwise.
template <ContactType T, TimeStep S>
void RefreshPotentialColliders(const Registry& registry, entt::entity actor,
                               const CBoundingVolume<TimeStep::Current>& volume,
                               const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                               const CIslandMemberInfo& member, CPotentialColliders<T>& potential,
                               const PlacedColliderVolumes* placed = nullptr);

// Every collider of the scene (not the actor, not of kind None, not filtered out, not of the
// actor's own island) whose widened current volume meets the actor's volume widened by its far
// distance.
template <ContactType T>
void RefreshFarPotentialColliders(const Registry& registry, entt::entity actor,
                                  const CBoundingVolume<TimeStep::Current>& volume,
                                  const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                                  const CIslandMemberInfo& member, CPotentialColliders<T>& potential);

// ---- narrow phase

// One pass for the actor: lines its records up with the potential colliders (one per collider and
// partition, sorted by collider as unsigned, then partition; arrays emptied, capacity kept), then
// runs the query of each collider's kind on the samples near it, one collider per task. The
// Current members without far evaluation also evaluate each contact at the stage start.
template <ContactType T, TimeStep S, bool kFarEvaluation>
void DetectCollisionsWithPotentialColliders(const Registry& registry, entt::entity actor,
                                            const CBoundingVolume<TimeStep::Current>& volume,
                                            const CContactSamples<TimeStep::Current>& samples,
                                            const CContactSamples<TimeStep::StageStart>* stageStartSamples,
                                            const CContactPartitions* partitions,
                                            const CPotentialColliders<T>& potential, CActiveCollisions<T, S>& active);

// The size of the chunks the narrow phase gives each task for n colliders and `others` workers
// besides the caller: max(n / min(2 others + 2, n), 1).
int NarrowPhaseChunkSize(int numColliders, int others);

// Step 2 of a pass, on its own for callers that line records up without detecting.
void PrepareActiveCollisions(std::vector<ActiveCollision>& records, const std::vector<entt::entity>& potential,
                             int numPartitions);

// Moves the contacts of partition-0 result results[0] whose samples belong to another partition
// into that partition's result. stageStart: the stage-start positions (and, with explicitNormals,
// the stage-start distances) move with them.
void DistributeContactsToPartitions(bool explicitNormals, bool stageStart, Span<ContactDetectionResult* const> results,
                                    const CContactPartitions& partitions);

// Evaluates the contacts of result (non-empty sampleIndices) at the stage start: their stage-start
// positions in the collider's stage-start frame, and with explicitNormals the collider's full
// query without distance culling.
void EvaluateStageStartContacts(const Registry& registry, entt::entity actor, bool explicitNormals,
                                const CContactSamples<TimeStep::StageStart>& stageStartSamples,
                                const TransformRT& actorStageStart, entt::entity collider,
                                ContactDetectionResult& result);
// The same over the actor's current samples, for an actor without stage-start samples.
void EvaluateStageStartContacts(const Registry& registry, entt::entity actor, bool explicitNormals,
                                const CContactSamples<TimeStep::Current>& samples, const TransformRT& actorStageStart,
                                entt::entity collider, ContactDetectionResult& result);

// ---- queries per collider kind

struct ContactQueryInputs {
    const Registry* registry = nullptr;
    entt::entity collider = entt::null;
    entt::entity colliding = entt::null;
    // The collider's widened volume in its own frame.
    const BoundingVolume* colliderVolume = nullptr;
    TransformRT collidingTransform;
    TransformRT colliderTransform;
    // Points in the colliding actor's frame, and their sample indices (empty: the samples).
    Span<const NdArray<float, 3>> points;
    Span<const int> sampleIndices;
    ContactDetectionParams params;
    // A fixed collider point per point (point clouds only).
    Span<const int> colliderPointIndices;
};
// Null: not wanted. The primitive, mesh and grid queries need the first four and the flag.
struct ContactQueryOutputs {
    DynamicArray<int>* contactIndices = nullptr;
    DynamicArray<int>* colliderPointIndices = nullptr;
    DynamicArray<NdArray<float, 3>>* positions = nullptr;
    SdfInfo* sdfInfo = nullptr;
    bool* unitGradients = nullptr;
    int32_t* numColliderDofs = nullptr;
    DynamicArray<float>* weights = nullptr;
    DynamicArray<NdArray<Simd<float, 4>, 3>>* jacobianRows = nullptr;
    DynamicArray<ColliderJacDofs>* jacDofs = nullptr;
};
using ContactQuery = void (*)(const ContactQueryInputs&, const ContactQueryOutputs&);

// The query for the collider's kind at time step S (the SDF query reads the mapping of S, the
// point-cloud query the collider's displacement of S); asserts for None and Auto.
template <TimeStep S> ContactQuery GetColliderContactQuery(const Registry& registry, entt::entity collider);

// ---- distances to an actor's collider

// The signed distance (negative inside) of every world point to the actor's sphere, box, mesh,
// plane or grid collider, in input order. A point that is not finite in the world or in the
// actor's frame gets NaN. A grid still being computed is waited for and used for this call only.
// Fails, leaving distances untouched, on a size mismatch, an actor without collider, a mapped
// (soft) actor, a point cloud and a grid whose computation gave none. Does nothing once error
// holds a failure.
void FindColliderPointDistances(const Registry& registry, entt::entity actor, Span<const NdArray<float, 3>> points,
                                Span<float> distances, Error& error);

// ---- far field

// For an actor with TagUseContact and CRequiresFarSdfEvaluation, after its island's last stage:
// the far refresh and the far narrow phase of Async, then of Sync, each when the actor has the
// components it takes.
void FarSdfCollisionDetection(Registry& registry, entt::entity e);

} // namespace tarvo
