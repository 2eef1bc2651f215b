#pragma once

#include <algorithm>
#include <cmath>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvo_core/contact/collider_jac_dofs.h"
#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/contact/contact_partition.h"
#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/subset_map.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "actor/tarvo_restore_limits.h"
#include "contact/tarvo_contact_kept_candidates.h"

// The per-actor data that collision detection works on: which collider an actor carries and its
// geometry, the actor's contact samples, the potential colliders of the broad phase, the
// collisions of the narrow phase and the per-contact Jacobian slots. The broad phase refills the
// potential colliders once per step; the islands read the Sync lists to keep actors that may
// touch in one island.
namespace tarvo {

class GridSdfShape;
class BaseMap;

// The side an actor takes in a contact: its samples touch a collider, or its collider is touched.
enum class CollRole : int32_t {
    Colliding = 0,
    Collider = 1,
};

// Whether an actor of this collider type is something other actors' samples can touch (None
// carries no collider; point clouds have their own contact path).
bool IsCollider(ColliderType type);

// ---- detection records

// The detection record of one colliding actor against one collider (and one contact partition).
// The per-contact arrays have one entry per entry of sampleIndices once their writer has run.
struct ContactDetectionResult {
    int32_t partitionIndex = 0;
    DynamicArray<int> sampleIndices;
    // Each contacting sample in the collider frame, now and at the stage start.
    DynamicArray<NdArray<float, 3>> colliderPositions;
    DynamicArray<NdArray<float, 3>> stageStartPositions;
    SdfInfo sdfInfo;
    SdfInfo stageStartSdfInfo;
    DynamicArray<NdArray<float, 3>> sampleNormals;
    // Three four-lane columns per element.
    DynamicArray<NdArray<Simd<float, 4>, 3>> colliderRotations;
    DynamicArray<NdArray<Simd<float, 4>, 3>> stageStartColliderRotations;
    DynamicArray<ColliderJacDofs> colliderJacDofs;
    int32_t numColliderDofs = 0;
    bool unitGradients = true;
    // Scratch of the narrow phase.
    DynamicArray<NdArray<float, 3>> samplePositions;
    DynamicArray<int> stageStartIndices;
    // The response force on each contact (unweighted, collider frame), kept for queried actors.
    DynamicArray<NdArray<float, 3>> forcePerUnitArea;
    DynamicArray<float> weights;
    DynamicArray<int> colliderPointIndices;
    // The contacts of samples the stage carried into the collider whose side the pass kept (where
    // the query gave them another side, or none) and that a stage starting where they lie would
    // not find again: a stage that ends with any did not hold.
    int32_t lostSides = 0;
    // What the contacts' penalty coefficient is multiplied by: 1, or more where a stage is solved
    // again because it could not hold the actor's samples on their side (CActiveCollisions).
    float penaltyScale = 1.0f;
};

// One collider of the actor's potential colliders and one partition.
struct ActiveCollision {
    entt::entity collider = entt::null;
    ContactDetectionResult result;
    // The record's slot in the colliding actor's and in the collider's Jacobian lists.
    int32_t ownJacobianIndex = 0;
    int32_t partnerJacobianIndex = 0;
    // In back-propagation, the loss gradient with respect to each contact's force (unweighted,
    // collider frame): empty, or one entry per contact once back-propagation was prepared. It
    // lives for one backward pass and is never part of a captured state.
    DynamicArray<NdArray<float, 3>> forceAdjoints;
    // The narrow phase's candidates kept from its last pass (a rigid actor's first record of each
    // collider); not part of a captured state.
    KeptCandidates kept;
};

// Sorted by collider (unsigned), then partition.
template <ContactType T, TimeStep S> struct CActiveCollisions {
    std::vector<ActiveCollision> value;
    // The penalty scale the current passes give every record of the actor (see
    // ContactDetectionResult::penaltyScale); set by the island's stage, not part of a state.
    float penaltyScale = 1.0f;
};

// ---- colliders, in the actor's local frame

struct CColliderInfo {
    ColliderType type = ColliderType::None;
};
struct CSphereCollider {
    Sphere value;
};
// An Obb whose transform.rotation holds the rows of its box-to-local rotation, like the bounding
// volumes.
struct CBoxCollider {
    Obb value;
};
struct CPlaneCollider {
    Plane value;
};
// The triangle-mesh collider over the actor's surface mesh. Held through a pointer: the registry
// moves components when others are removed, and the collider's tree cannot move.
struct CMeshCollider : NoCopy {
    std::unique_ptr<MeshColliderBvh<Aabb>> collider;
    // Through the mesh where it is thinnest (MeasureThickness): the least motion that can carry a
    // sample past the middle of its material is half of it.
    float thickness = 0.0f;
    // A static mesh whose parts touch (HasBuriedFaces): a sample's path through a face that lies
    // against the mesh's own solid there crosses no face (FindSegmentSide).
    bool buriedFaces = false;
};
// The signed-distance collider; empty while no grid is available.
struct CSdfCollider {
    std::shared_ptr<const Sdf> sdf;
};
// The cells of a lattice over an SDF collider's shape (in its frame) where its grid cannot stand
// for the surface: around the parts that span too few of the grid's cells (ThinPartsOf), and
// about a static mesh's sharp convex edges, which the grid rounds off. None where the lattice has
// no cells.
struct FaceReadCells {
    NdArray<float, 3> origin{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> inverseCell{0.0f, 0.0f, 0.0f};
    NdArray<int, 3> count{0, 0, 0};
    // One bit a cell (cell (i, j, k) at bit (i count[1] + j) count[2] + k), 64 to a word: the
    // lattice is the grid's, up to its 131,072 nodes, kept by every link with a thin part and every
    // static mesh with a sharp edge. Empty where the shape has neither.
    std::vector<uint64_t> marked;
    // The box the marked cells fill: points placed outside it all read the grid at once.
    NdArray<float, 3> markedLo{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> markedHi{0.0f, 0.0f, 0.0f};

    bool Covers(const NdArray<float, 3>& p) const {
        int index[3];
        for (int k = 0; k < 3; ++k) {
            const float u = (p[k] - origin[k]) * inverseCell[k];
            if (!(u >= 0.0f && u < float(count[k]))) {
                return false;
            }
            index[k] = int(u);
        }
        const size_t cell =
            (size_t(index[0]) * size_t(count[1]) + size_t(index[1])) * size_t(count[2]) + size_t(index[2]);
        return ((marked[cell >> 6] >> (cell & 63)) & 1u) != 0;
    }
    // Whether a marked cell may meet the box [lo, hi]: true also where the box spans more than
    // kMostCellsLookedAt cells (the sample hierarchy's upper nodes, which the marked cells' box
    // settles no better), false for a NaN.
    bool MayMeetBox(const NdArray<float, 3>& lo, const NdArray<float, 3>& hi) const {
        constexpr size_t kMostCellsLookedAt = 512;
        int first[3];
        int last[3];
        size_t cells = 1;
        for (int k = 0; k < 3; ++k) {
            const float a = (lo[k] - origin[k]) * inverseCell[k];
            const float b = (hi[k] - origin[k]) * inverseCell[k];
            if (!(hi[k] >= markedLo[k] && lo[k] <= markedHi[k]) || !(b >= 0.0f && a < float(count[k]))) {
                return false;
            }
            first[k] = int(std::max(a, 0.0f));
            last[k] = std::min(int(b), count[k] - 1);
            cells *= size_t(last[k] - first[k] + 1);
        }
        if (cells > kMostCellsLookedAt) {
            return true;
        }
        for (int i = first[0]; i <= last[0]; ++i) {
            for (int j = first[1]; j <= last[1]; ++j) {
                const size_t row = (size_t(i) * size_t(count[1]) + size_t(j)) * size_t(count[2]);
                for (size_t cell = row + size_t(first[2]); cell <= row + size_t(last[2]); ++cell) {
                    if (((marked[cell >> 6] >> (cell & 63)) & 1u) != 0) {
                        return true;
                    }
                }
            }
        }
        return false;
    }
    // Marks the cells [first, last] of the lattice's order.
    void MarkRun(size_t first, size_t last) {
        for (size_t cell = first; cell <= last; ++cell) {
            marked[cell >> 6] |= uint64_t(1) << (cell & 63);
        }
    }
};
// The surface mesh beside a static or rigid actor's signed-distance collider, built once at
// creation: a grid's distances cannot tell which face a sample carried past the shape's middle came
// through, its faces can; and where a part is too thin for the grid (faceReads), the query reads
// the faces instead of the grid. Its thickness is the thinnest part's (ThinPartsOf).
struct CSdfSideMesh : CMeshCollider {
    FaceReadCells faceReads;
    // ThinParts::thinAsAWhole: its thickness bounds how far a sample moves before it crosses the
    // shape anywhere, not only at its thinnest part.
    bool thinAsAWhole = false;
    // Whether the collider's samples keep their sides by these faces (SdfKeepsSidesByItsFaces): a
    // static or free body's do; a robot link's only where it is a thin plate (SettleLinkSideMesh,
    // when the link joins its robot).
    bool keepsSides = true;
};
// Present while the actor's grid is being computed: the shape that will hold it.
struct CSdfColliderPending {
    std::shared_ptr<const GridSdfShape> shape;
};
// The point map through which a mapped SDF collider is evaluated at time step S.
template <TimeStep S> struct CSdfMapping {
    const BaseMap* map = nullptr;
    // The map when the actor owns it (a soft body's own tetrahedral map); `map` points at it.
    std::shared_ptr<BaseMap> owned;
};
// The actor's contacts are detected once per step by far-field evaluation out to farDistance.
struct CRequiresFarSdfEvaluation {
    float farDistance = 0.0f;
};
// Orders an actor's own contact detection before its contact assembly: the island assembly raises
// it once per changed solution, and the detection lowers it when the actor's contacts are ready.
struct CActorAsyncContactSemaphore {
    std::unique_ptr<TaskSemaphore> asyncContactUpToDate;
};

// ---- collision Jacobian slots

// One persistent Jacobian entry of an actor per matched collision record, found again from pass to
// pass by (_other, _key). Its two records (one actor side each) keep their storage while the
// entry lives; the set-up systems refill them every pass.
struct CollJacEntry {
    // ContactType of the record that matched the entry in the current pass; 0: not matched.
    int32_t _contactType = 0;
    // The matched record's contact data; null when not matched.
    const ContactDetectionResult* _contact = nullptr;
    // The first and second record of the entry's side, adjacent (the maps take them as one span of
    // slices) and held through a pointer, so that they keep their addresses while the list changes.
    std::unique_ptr<std::array<ContactJac, 2>> _jac;
    // Both the record's owner and its other actor are rigid bodies.
    bool _bothRigid = false;
    // Colliding role: the record's other actor; collider role: the record's owner.
    entt::entity _other = entt::null;
    // The matched record's partition.
    int32_t _key = 0;
};

template <CollRole R> struct CCollJacs {
    std::vector<CollJacEntry> value;
};

// Appends the entries a set-up has to fill this pass (matched, with samples and a Jacobian), in
// list order, to `out` (any list of CollJacEntry* with push_back).
template <CollRole R, class List> void AppendEntriesToFill(CCollJacs<R>& jacobians, List& out) {
    for (CollJacEntry& entry : jacobians.value) {
        if (entry._contact != nullptr && entry._jac && !entry._contact->sampleIndices.empty()) {
            out.push_back(&entry);
        }
    }
}

// ---- partitions and correspondences

// An actor's contact partitions (ContactPartition, from the core) and, per sample, the position
// of its partition; -1 for a sample no partition holds. Rigid actors have none: their samples form
// the one partition 0.
struct CContactPartitions {
    CContactPartitions() = default;
    explicit CContactPartitions(std::vector<ContactPartition> list);

    std::vector<ContactPartition> partitions;
    DynamicArray<int32_t> sampleToPartition;
};

// Which samples of one contact list went missing from the next.
class ContactCorrespondence {
public:
    struct MissingSample {
        int32_t sample = 0;
        int32_t position = 0;
    };

    ContactCorrespondence() = default;
    // Every sample's stamp 0, room for numSamples missing records.
    explicit ContactCorrespondence(int32_t numSamples);

    int32_t GetNumSamples() const { return _numSamples; }

    // Forgets every mark (the next generation) and empties the last result.
    void Clear();
    // The entries of previous whose sample does not occur in current, with their positions in
    // previous, ascending. The span views this object's storage until its next call.
    Span<const MissingSample> GetMissingSamplesImpl(Span<const int> previous, Span<const int> current);
    // The same over (sample, id) pairs (ids: the collider point of each contact). Repeats of a
    // sample in currentSamples must be adjacent.
    Span<const MissingSample> GetMissingSamplesImpl(Span<const int> previousSamples, Span<const int> previousIds,
                                                    Span<const int> currentSamples, Span<const int> currentIds);

protected:
    // Moves to the next generation (all marks forgotten at once; the stamps are zeroed only when
    // the generation counter would overflow) and empties the result.
    void NextGeneration();

    int32_t _numSamples = 0;
    DynamicArray<int32_t> _stamps;
    DynamicArray<MissingSample> _missing;
    DynamicArray<int32_t> _firstPosition;
    DynamicArray<int32_t> _occurrences;
    int32_t _stamp = 0;
};
template <ContactType T> struct CContactCorrespondence : ContactCorrespondence {
    using ContactCorrespondence::ContactCorrespondence;
};

// The Async contact response of a deformable actor's contact samples, summed per touched sample
// (a slot) in the actor's frame, for the actor kind's assembly to spread over its nodes. Slots are
// numbered in the order samples were first touched; energy, force and dforce have one entry per
// slot or none (when that output was not requested).
struct CDeformablePointAsyncCollisionsResponse {
    DynamicArray<double> energy;
    DynamicArray<NdArray<float, 3>> force;
    // Nine floats a slot: the derivative of the force with respect to the sample's position, row
    // by row.
    DynamicArray<float> dforce;
    // Per slot its sample.
    DynamicArray<int32_t> activeSamples;
    // Per sample of the discretization its slot, -1 when untouched.
    DynamicArray<int32_t> sampleSlots;
    int32_t samplesPerElement = 0;
    // Elements with a touched sample, in order of first touch, and the per-element flag.
    DynamicArray<int32_t> activeElements;
    DynamicArray<bool> elementIsActive;

    // Starts a refill for numElements elements of samplesPerElement samples: same-sized tables
    // are reset only where the last refill touched them, others are rebuilt.
    void Reset(int32_t numElements, int32_t numSamplesPerElement);
    // Adds one evaluation of sample s (null for an output not requested); a sample already
    // slotted sums into its slot.
    void AddSampleResponse(int32_t sample, const double* sampleEnergy, const NdArray<float, 3>* sampleForce,
                           const NdArray<Simd<float, 4>, 3>* sampleDForce);
    // Every list emptied, the tables included: the state of an actor without collisions.
    void Clear();
};

// The element subset of a contact pass: the response's elements that hold a touched sample and
// its per-element flags, viewed for as long as the response is not refilled. A response without
// any is an assertion, and gives the empty subset, which an element pass reads as every element.
struct AssemblyActiveSubset;
AssemblyActiveSubset ActiveContactElementsOf(const CDeformablePointAsyncCollisionsResponse& response);

// ---- broad phase

// Actors that may touch this one within the step's conservative bounds, in the order the broad
// phase appended them (no duplicates). Emptied, capacity kept, at the start of every refill.
template <ContactType T> struct CConservativePotentialColliders {
    std::vector<entt::entity> value;
};

// The colliders of the current detection pass, same rules, at most the actor's
// ContactParams::maxContactPairs of them: leftOut counts the others the pass found.
// A pass at the current state may instead keep a pair set, the step list's colliders within
// reach when it was made (see PreparePotentialColliders): then holdsPairSet is set. builtAt is
// the actor's pose when its island's pair sets of this type were made.
template <ContactType T> struct CPotentialColliders {
    std::vector<entt::entity> value;
    int32_t leftOut = 0;
    bool holdsPairSet = false;
    TransformRT builtAt;
    // How far the points of the actor's padded volume lie at most from its origin, then.
    float reach = 0.0f;
    // The step list the set was made from: a broad phase that gives the same list keeps the set.
    std::vector<entt::entity> madeFrom;
};

// The broad phase's arrays, reused by every run (emptied, not freed); one per registry.
struct BroadPhaseScratch {
    static constexpr size_t kInitialCapacity = 128;
    BroadPhaseScratch();

    DynamicArray<uint32_t> staticEntities;
    DynamicArray<Aabb> staticBounds;
    DynamicArray<uint32_t> dynamicEntities;
    DynamicArray<Aabb> dynamicBounds;
    DynamicArray<uint8_t> dynamicIsCollider;
    // Gathered beside the boxes so that the pairing loop reads no component: the layers, and the
    // lists of each non-static actor that uses contact (null for one that does not).
    DynamicArray<uint32_t> staticLayers;
    DynamicArray<uint32_t> dynamicLayers;
    DynamicArray<CConservativePotentialColliders<ContactType::Async>*> dynamicAsyncLists;
    DynamicArray<CConservativePotentialColliders<ContactType::Sync>*> dynamicSyncLists;
    // The sweep over the non-static boxes: the boxes that can take part in a pair, in order along
    // the sweep axis, and the overlapping pairs found, as (lower, higher) positions.
    DynamicArray<uint32_t> sweepOrder;
    DynamicArray<uint64_t> sweepPairs;
    // Where the sorting of the pairs counts them out (SortSweepPairs).
    DynamicArray<uint32_t> sweepRunStarts;
    DynamicArray<uint64_t> sweepSorted;
    // The last update found no collider in the scene, and left every conservative list empty, every
    // pair limit's count at 0 and every pair set made from the (empty) list it still has. Only an
    // update with a collider fills a conservative list, and without one a contact pass finds
    // nothing to count or to keep: until then an update without a collider has nothing to undo.
    bool listsLeftEmpty = false;
};

// ---- samples

// The points sampled on a surface and the sphere tree over them. The object views the positions
// it was made over, so both stay with the samples that own those positions.
struct SampleHierarchy {
    std::unique_ptr<PointSetBvhObject<Sphere>> object;
    std::unique_ptr<BvhTree<Sphere>> tree;
};

// The actor's contact samples at time step S. The sample updates of the contact pipelines add
// their own members; the fields below are the ones every reader shares.
template <TimeStep S> struct CContactSamples {
    CContactSamples() = default;
    // Weights and positions for numSamples samples (zero).
    explicit CContactSamples(int32_t numSamples)
        : weights(static_cast<size_t>(numSamples), 0.0f), positions(static_cast<size_t>(numSamples)) {}

    // Per sample: the quadrature weight of its boundary element (times the face's sampling scale
    // when only active faces are sampled).
    std::vector<float> weights;
    // Positions of all samples, by sample index: in the body frame as created, in the world once
    // the sample updates have run.
    std::vector<NdArray<float, 3>> positions;
    // The outward normal of each sample, by sample index, in the body frame.
    std::vector<NdArray<float, 3>> normals;
    // The samples on the actor's active boundary faces only, and the sample index of each.
    std::vector<NdArray<float, 3>> activePositions;
    std::vector<int32_t> activeIndices;
    std::optional<SampleHierarchy> bsh;
    // Of samples fixed in their body's frame (a rigid body's), measured once where they are made,
    // since the per-step load updates read them: the middle of their box and the farthest sample
    // from it (a ball around them), and their footprint (rigid::ContactFootprint).
    struct FixedExtent {
        NdArray<float, 3> centre{0.0f, 0.0f, 0.0f};
        float radius = 0.0f;
        float footprint = 0.0f;
    };
    std::optional<FixedExtent> fixedExtent;
};

// A rigid actor's velocity of the previous step, and the point it turns about: the centre of mass
// of a dynamic actor, the centre of a static actor's bounding sphere (1 in the fourth lane).
struct CPrevRigidVelocity {
    using ReflectedComponent = CPrevRigidVelocity;
    Simd<float, 4> linearVelocity{0.0f, 0.0f, 0.0f, 0.0f};
    Simd<float, 4> angularVelocity{0.0f, 0.0f, 0.0f, 0.0f};
    Simd<float, 4> pivot{0.0f, 0.0f, 0.0f, 0.0f};

    static const char* CheckRestoredValue(const CPrevRigidVelocity& v) {
        for (int k = 0; k < 4; ++k) {
            if (!IsRestorableSpeed(v.linearVelocity[k]) || !IsRestorableSpeed(v.angularVelocity[k]) ||
                !std::isfinite(v.pivot[k])) {
                return kRestoredVelocityProblem;
            }
        }
        return nullptr;
    }
};

namespace contact {

// Registers the 28 contact components (the four active-collision lists, the box collider, the
// collider info, both Jacobian slot lists, partitions, both sample instances, both
// correspondences, the mesh and plane colliders, the deformable response, the four potential
// collider lists, the previous rigid velocity, the carried contact load, the far-field marker, the SDF collider with its
// pending marker and mappings, and the sphere collider), then places an empty contact filter
// table and a fresh BroadPhaseScratch in the registry's context. Once per registry, before any actor exists.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace contact
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CPrevRigidVelocity)
