/*
 * Holds the contact module's setup and its small shared helpers. InitializeOnce registers the
 * component types, places the per-registry tables, scratch and settings in the registry's context,
 * and hooks in the restore callbacks and the image check defined just above it.
 * ContactCorrespondence finds which entries of an earlier contact list are gone from the current
 * one, using generation stamps in place of clearing its arrays. The two calibration functions at
 * the end are inverses of one law that ties restitution, damping and impact speed together.
 */
#include "contact/tarvo_contact.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_physics/tarvo_contact_calibration.h"

#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_contact_response.h"
#include "contact/tarvo_edge_contacts.h"
#include "contact/tarvo_restored_bounds.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"

// Captured as bytes: the three vectors are not reflected fields.
SR_BeginStructNamed("tarvo::CPrevRigidVelocity", tarvo::CPrevRigidVelocity)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

SR_BeginStructNamed("tarvo::CContactCarriedLoad", tarvo::CContactLoadFromAbove)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

SR_BeginStructNamed("tarvo::CContactRestingLoad", tarvo::CContactHandedDownLoad)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

SR_BeginStructNamed("tarvo::CContactBandState", tarvo::CContactBandState)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

namespace tarvo {

bool IsCollider(ColliderType type) {
    return type != ColliderType::None && type != ColliderType::PointCloud;
}

// The spans point into the response's own arrays, so the result is good only until those are
// resized or destroyed. Callers must test for an empty list first.
AssemblyActiveSubset ActiveContactElementsOf(const CDeformablePointAsyncCollisionsResponse& response) {
    TARVO_ASSERT_MSG(!response.activeElements.empty(),
                     "Cannot view an empty active contact element subset: empty AssemblyActiveSubset means all "
                     "elements.");
    if (response.activeElements.empty()) {
        return {};
    }
    return {Span<const int>(response.activeElements.data(), response.activeElements.size()),
            Span<const bool>(response.elementIsActive.data(), response.elementIsActive.size())};
}

// A stamp of 0 means never seen, as generations restart from 1. With a count of zero or less the
// stamps stay empty, and no sample index may then be passed in.
ContactCorrespondence::ContactCorrespondence(int32_t numSamples) : _numSamples(numSamples) {
    if (numSamples > 0) {
        _stamps.Resize(static_cast<size_t>(numSamples), 0);
        _missing.Reserve(static_cast<size_t>(numSamples));
    }
}

// Raising the stamp makes every earlier mark stale at once, without touching the array. At the
// largest int32 the marks are wiped before restarting at 1; otherwise a mark left from an old
// generation could match a new one. Clearing the list also ends the life of the span returned by
// the previous query.
void ContactCorrespondence::NextGeneration() {
    if (_stamp == std::numeric_limits<int32_t>::max()) {
        std::fill(_stamps.begin(), _stamps.end(), 0);
        _stamp = 1;
    } else {
        ++_stamp;
    }
    _missing.Clear();
}

void ContactCorrespondence::Clear() { NextGeneration(); }

// Marks the current samples, then reports each previous entry whose sample has no mark, with its
// position in the previous list. Previous {4, 7, 9} against current {7, 2} gives {4, 0} and {9,
// 2}. A sample repeated in the previous list is reported once per entry. Indices must lie below
// the sample count given at construction, since they address the stamps directly.
Span<const ContactCorrespondence::MissingSample> ContactCorrespondence::GetMissingSamplesImpl(Span<const int> previous,
                                                                                            Span<const int> current) {
    NextGeneration();
    for (const int s : current) {
        _stamps[static_cast<size_t>(s)] = _stamp;
    }
    const int32_t n = static_cast<int32_t>(previous.size());
    for (int32_t i = 0; i < n; ++i) {
        const int s = previous[static_cast<size_t>(i)];
        if (_stamps[static_cast<size_t>(s)] != _stamp) {
            _missing.push_back({s, i});
        }
    }
    return Span<const MissingSample>(_missing.data(), _missing.size());
}

// Here an entry survives only if the same sample still has the same id. All current entries of one
// sample must be adjacent, because they are kept as a first position and a count. With current
// samples {3, 3, 5} and ids {10, 11, 10}, sample 3 has first 0 and count 2: previous (3, 11) is
// found at position 1, while (5, 11) is missing.
Span<const ContactCorrespondence::MissingSample>
ContactCorrespondence::GetMissingSamplesImpl(Span<const int> previousSamples, Span<const int> previousIds,
                                             Span<const int> currentSamples, Span<const int> currentIds) {
    NextGeneration();
    const size_t numSamples = static_cast<size_t>(std::max(_numSamples, 0));
    // Sized on the first query with ids, so the sample-only form never needs them. Old contents do
    // no harm: both arrays are read only for samples that carry the current stamp.
    if (_firstPosition.size() < numSamples) {
        _firstPosition.Resize(numSamples, 0);
        _occurrences.Resize(numSamples, 0);
    }
    const int32_t m = static_cast<int32_t>(currentSamples.size());
    for (int32_t j = 0; j < m; ++j) {
        const size_t s = static_cast<size_t>(currentSamples[static_cast<size_t>(j)]);
        // The first sighting in this generation overwrites the position and count left by earlier
        // ones; later sightings only lengthen the run.
        if (_stamps[s] == _stamp) {
            ++_occurrences[s];
        } else {
            _stamps[s] = _stamp;
            _firstPosition[s] = j;
            _occurrences[s] = 1;
        }
    }
    const int32_t n = static_cast<int32_t>(previousSamples.size());
    for (int32_t i = 0; i < n; ++i) {
        const int s = previousSamples[static_cast<size_t>(i)];
        const int id = previousIds[static_cast<size_t>(i)];
        bool present = false;
        // Without a current stamp the sample has no contact left and its stored run is stale, so
        // it must not be read.
        if (_stamps[static_cast<size_t>(s)] == _stamp) {
            const int32_t first = _firstPosition[static_cast<size_t>(s)];
            const int32_t end = first + _occurrences[static_cast<size_t>(s)];
            for (int32_t k = first; k < end && !present; ++k) {
                present = currentIds[static_cast<size_t>(k)] == id;
            }
        }
        if (!present) {
            _missing.push_back({s, i});
        }
    }
    return Span<const MissingSample>(_missing.data(), _missing.size());
}

CContactPartitions::CContactPartitions(std::vector<ContactPartition> list) : partitions(std::move(list)) {
    // The sample count of a complete list; an incomplete one still gets an entry per sample.
    size_t numSamples = 0;
    // Example: subsets {0, 1} and {4} of a full set of 6 sum to 3 samples, so the full size wins
    // and the table becomes 0, 0, -1, -1, 1, -1.
    size_t fullSetSize = 0;
    for (const ContactPartition& partition : partitions) {
        numSamples += static_cast<size_t>(partition.sampleSubset.GetSize());
        // A negative full size is raised to 0 before the cast, which would otherwise turn it into
        // a huge count.
        fullSetSize = std::max(fullSetSize, static_cast<size_t>(std::max(partition.sampleSubset.GetFullSetSize(), 0)));
    }
    numSamples = std::max(numSamples, fullSetSize);
    sampleToPartition.Resize(numSamples, -1);
    for (size_t i = 0; i < partitions.size(); ++i) {
        // The table stores positions in the partition list, so reordering that list would make it
        // wrong. A sample in two subsets goes to the later one, and -1 remains for a sample in
        // none.
        for (const int32_t sample : partitions[i].sampleSubset.GetSubset()) {
            sampleToPartition[static_cast<size_t>(sample)] = static_cast<int32_t>(i);
        }
    }
}

// Sets aside capacity only; the arrays start empty and may grow past it.
BroadPhaseScratch::BroadPhaseScratch() {
    staticEntities.Reserve(kInitialCapacity);
    staticBounds.Reserve(kInitialCapacity);
    dynamicEntities.Reserve(kInitialCapacity);
    dynamicBounds.Reserve(kInitialCapacity);
    dynamicIsCollider.Reserve(kInitialCapacity);
    staticLayers.Reserve(kInitialCapacity);
    dynamicLayers.Reserve(kInitialCapacity);
    dynamicAsyncLists.Reserve(kInitialCapacity);
    dynamicSyncLists.Reserve(kInitialCapacity);
}

namespace contact {
namespace {

// An image written before the resting loads were kept apart holds the carried loads alone: the
// whole of each is taken as resting, which keeps the friction slope it was stepped with until
// the next step sets them.
void HandedDownLoadsFromOlderImage(entt::basic_registry<entt::entity>& registry) {
    // Acts only when the image has carried loads and no resting ones. If resting loads were
    // restored, copying over them would lose the split between the two.
    if (!capture::RestoredEntityRecordOf(registry, RIdidiveTypeTraits<CContactLoadFromAbove>::GetTypeInfo()._typeId) ||
        capture::RestoredEntityRecordOf(registry, RIdidiveTypeTraits<CContactHandedDownLoad>::GetTypeInfo()._typeId)) {
        return;
    }
    // Only bodies that already have both components are written; none is added here.
    const auto bodies = registry.view<const CContactLoadFromAbove, CContactHandedDownLoad>();
    for (const entt::entity body : bodies) {
        bodies.get<CContactHandedDownLoad>(body).pressure = bodies.get<const CContactLoadFromAbove>(body).pressure;
    }
}

// The resting load is the part of the carried load that the bodies above hand down: in an image
// that holds both, it exceeds the carried load by rounding at most.
const char* HandedDownLoadsWithinTheLoadsFromAbove(const entt::basic_registry<entt::entity>& registry,
                                             const capture::ImageRawRecords& image) {
    // The registry supplies the bodies, but the values compared are those in the image. The first
    // body that fails ends the check with its message, and nullptr means the image passes.
    for (const entt::entity body : registry.view<const CContactLoadFromAbove, const CContactHandedDownLoad>()) {
        CContactLoadFromAbove carried;
        CContactHandedDownLoad resting;
        // Both lookups must succeed before the values are compared, as the locals hold nothing
        // meaningful until then. The relative slack serves large loads and the absolute one loads
        // near zero: a carried 100 allows about 100.001, a carried 0 allows 1e-6.
        if (image.Find(registry, body, carried) && image.Find(registry, body, resting) &&
            resting.pressure > carried.pressure * (1.0f + 1e-5f) + 1e-6f) {
            return "The image holds a resting contact load above its carried load. Record: tarvo::CContactRestingLoad.";
        }
    }
    return nullptr;
}

} // namespace

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    using enum ContactType;
    // Each template instance is a component type of its own, so every pairing of Async or Sync
    // with Current or StageStart needs its own registration.
    ecs::RegisterComponent<CActiveCollisions<Async, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CActiveCollisions<Async, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CActiveCollisions<Sync, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CActiveCollisions<Sync, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CBoxCollider>(registry);
    ecs::RegisterComponent<CColliderInfo>(registry);
    ecs::RegisterComponent<CCollJacs<CollRole::Collider>>(registry);
    ecs::RegisterComponent<CCollJacs<CollRole::Colliding>>(registry);
    ecs::RegisterComponent<CContactPartitions>(registry);
    ecs::RegisterComponent<CContactSamples<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CContactSamples<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CContactCorrespondence<Async>>(registry);
    ecs::RegisterComponent<CContactCorrespondence<Sync>>(registry);
    ecs::RegisterComponent<CMeshCollider>(registry);
    ecs::RegisterComponent<CPlaneCollider>(registry);
    ecs::RegisterComponent<CDeformablePointAsyncCollisionsResponse>(registry);
    ecs::RegisterComponent<CConservativePotentialColliders<Async>>(registry);
    ecs::RegisterComponent<CConservativePotentialColliders<Sync>>(registry);
    ecs::RegisterComponent<CPotentialColliders<Async>>(registry);
    ecs::RegisterComponent<CPotentialColliders<Sync>>(registry);
    ecs::RegisterComponent<CPrevRigidVelocity>(registry);
    ecs::RegisterComponent<CContactLoadFromAbove>(registry);
    ecs::RegisterComponent<CContactHandedDownLoad>(registry);
    ecs::RegisterComponent<CContactBandState>(registry);
    ecs::RegisterComponent<CRequiresFarSdfEvaluation>(registry);
    ecs::RegisterComponent<CSdfCollider>(registry);
    ecs::RegisterComponent<CSdfColliderPending>(registry);
    ecs::RegisterComponent<CSdfSideMesh>(registry);
    ecs::RegisterComponent<CColliderEdges>(registry);
    ecs::RegisterComponent<CSdfMapping<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CSdfMapping<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CSphereCollider>(registry);
    // insert_or_assign replaces an object already in the context, so running this again would drop
    // the filter table's entries and put the settings and counters back to their defaults.
    registry.ctx().insert_or_assign(CContactFilterTable{});
    registry.ctx().insert_or_assign(BroadPhaseScratch{});
    registry.ctx().insert_or_assign(CNarrowPhaseCounters{});
    registry.ctx().insert_or_assign(CNarrowPhaseSettings{});
    registry.ctx().insert_or_assign(CBroadPhaseCounters{});
    registry.ctx().insert_or_assign(CPairSetSettings{});
    capture::details::RegisterPostRestoreCallback(registry, &HandedDownLoadsFromOlderImage);
    capture::details::RegisterPostRestoreCallback(registry, &RebuildStrayBoundingVolumes);
    capture::details::RegisterImageConsistencyCheck(registry, &HandedDownLoadsWithinTheLoadsFromAbove);
}

} // namespace contact

namespace experimental {

namespace {

// The law's two constants; the second is 8/3 rounded to a float, as both directions use it.
constexpr float kRestitutionLinear = 4.5f;
constexpr float kRestitutionQuadratic = 2.6666667f;

bool IsPositiveFinite(float value) { return std::isfinite(value) && value > 0.0f; }

} // namespace

// Solves the law for the damping: coefficient * speed = (1 - e)(1 + 4.5 e) / (e (1 + 8/3 e)). For
// e = 0.5 at speed 2 that is 1.625 / 1.16667 = 1.39286, so the coefficient is about 0.69643. The
// speed matters only through the product, hence the plain division at the end.
float CalibrateNormalViscousDampingCoefficient(float cor, float impactVelocity, Error& error) {
    // Zero is refused because the law divides by cor, and no finite damping stops a rebound
    // entirely. A cor of 1 is allowed and gives a coefficient of 0.
    if (!(std::isfinite(cor) && cor > 0.0f && cor <= 1.0f)) {
        TARVO_SET_ERROR(error, "Invalid CoR for normal viscous damping calibration: cor must be finite and in (0, 1].");
    }
    if (!IsPositiveFinite(impactVelocity)) {
        TARVO_SET_ERROR(error, "Invalid impact velocity for normal viscous damping calibration: impactVelocity "
                               "must be finite and positive.");
    }
    // This also catches an error the caller's object already held, so valid arguments still return
    // 0 then. As 0 is the true answer for a cor of 1 too, callers must look at the error and not
    // at the value.
    if (!error.IsOK()) {
        return 0.0f;
    }
    const float numerator = (1.0f - cor) * (1.0f + kRestitutionLinear * cor);
    const float denominator = cor * (1.0f + kRestitutionQuadratic * cor);
    const float coefficient = numerator / denominator / impactVelocity;
    // A restitution or a speed near the smallest floats gives a coefficient beyond the float range;
    // handing back infinity would read as a calibration that worked.
    if (!std::isfinite(coefficient)) {
        TARVO_SET_ERROR(error, "Normal viscous damping calibration overflowed: the coefficient for this cor and "
                               "impactVelocity is not a finite float.");
        return 0.0f;
    }
    return coefficient;
}

// Inverts the calibration above: 0.69643 at speed 2 gives x = 1.39286, b = -2.10714 and a =
// 8.21429, and 2 / (b + 6.10714) brings back 0.5. Any change to the law must be made in both
// functions or the round trip breaks.
float EffectiveCoefficientOfRestitution(float normalViscousDampingCoefficient, float impactVelocity, Error& error) {
    // Unlike the speed, the coefficient may be zero: then b = -3.5 and a = 4.5, the root is
    // sqrt(30.25) = 5.5, and the result is 2 / 2 = 1, a full rebound.
    if (!(std::isfinite(normalViscousDampingCoefficient) && normalViscousDampingCoefficient >= 0.0f)) {
        TARVO_SET_ERROR(
            error, "Invalid normal viscous damping coefficient for effective CoR: must be finite and non-negative.");
    }
    if (!IsPositiveFinite(impactVelocity)) {
        TARVO_SET_ERROR(error,
                        "Invalid impact velocity for effective CoR: impactVelocity must be finite and positive.");
    }
    if (!error.IsOK()) {
        return 0.0f;
    }
    // The positive root of a e^2 + b e - 1 = 0, written so that heavy damping (b large and
    // positive) does not cancel as (-b + sqrt(...)) / 2a would.
    const float x = normalViscousDampingCoefficient * impactVelocity;
    const float b = (x + 1.0f) - kRestitutionLinear;
    const float a = kRestitutionLinear + kRestitutionQuadratic * x;
    // a is at least 4.5, so the square root exceeds the size of b and the divisor stays positive.
    // If x is so large that b * b overflows, the division by infinity gives 0, the limit of ever
    // heavier damping, so no check for a finite result is needed.
    return 2.0f / (b + std::sqrt(b * b + 4.0f * a));
}

} // namespace experimental

} // namespace tarvo
