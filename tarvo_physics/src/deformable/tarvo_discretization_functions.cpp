/*
 * Turns a choice of mesh elements (a stored sample, a stride, a list or a subsampling density)
 * into active volume elements, boundary faces and nodes with weights. A factory first reduces its
 * input to an index list; BuildVolumeElements, or BuildTraceFaces with SetActiveFaces, then checks
 * that list and derives flags, weights and nodes from it. Flags and weights are dense, indexed by
 * element or face, while the active lists are compact. Without given weights, active entries share
 * one factor that scales their measure up to that of the whole mesh. CreateActiveUniqueNodes runs
 * last, since it merges the nodes of a finished volume set and face set. Bad input raises an
 * assertion and, where execution continues, mostly yields an empty component, so
 * ValidateSampleMeshInit exists to report such input through an Error instead.
 */
#include "deformable/tarvo_discretization_functions.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

namespace tarvo {
namespace {

// Densities are compared as the engine's reals.
constexpr float operator""_r(unsigned long long value) {
    return static_cast<float>(value);
}

// The stored sample mesh of that name, or null (after the assertion).
const rom::SampleMesh* FindSampleMesh(const experimental::SampleMeshInitFromFile& init,
                                      const TetrahedralMeshShape& tetMeshShape) {
    // The result points into the shape's own map, so it is valid only while the shape and that map
    // entry live. Callers use it at once and keep no copy of the pointer.
    const auto it = tetMeshShape.GetSampleMeshes().find(std::string(init.name.c_str()));
    TARVO_ASSERT_MSG(it != tetMeshShape.GetSampleMeshes().end(), "Could not find sample mesh");
    return it != tetMeshShape.GetSampleMeshes().end() ? &it->second : nullptr;
}

// 0, s, 2s, ... below n; nothing for kNoElements. False (after the assertion) for another step.
bool StrideSelection(int32_t stepSize, int n, DynamicArray<int32_t>& out) {
    out.Clear();
    // This test must come before the range check, because kNoElements would fail it. Returning
    // true with an empty list lets callers tell "select nothing" from a rejected step.
    if (stepSize == experimental::SampleMeshInitRandomSampling::kNoElements) {
        return true;
    }
    TARVO_ASSERT_MSG(stepSize >= 1, "Invalid stepSize: must be kNoElements (%d) or >= 1",
                     experimental::SampleMeshInitRandomSampling::kNoElements);
    if (stepSize < 1) {
        return false;
    }
    // With n = 10 and a step of 4 this gives 0, 4, 8. The counter is 64-bit so that adding a large
    // step near the int32 limit cannot overflow; the values pushed stay below n and fit.
    for (int64_t i = 0; i < n; i += stepSize) {
        out.push_back(static_cast<int32_t>(i));
    }
    return true;
}

// Guards the unchecked subscripts that follow in the builders. An empty list passes for any n,
// while n = 0 rejects every index.
bool IndicesInside(Span<const int32_t> indices, int n) {
    const bool inside = std::all_of(indices.begin(), indices.end(), [n](int32_t i) { return i >= 0 && i < n; });
    TARVO_ASSERT_MSG(inside, "Sample mesh element index out of range.");
    return inside;
}

// Appends the nodes of the elements not yet marked, in element then connectivity order.
void AppendUniqueNodes(const TetrahedralMesh& mesh, Span<const int32_t> elements, std::vector<bool>& taken,
                       DynamicArray<int32_t>& nodes) {
    // Connectivity holds four nodes per tetrahedron, so element 3 reads entries 12 to 15. Elements
    // must already be range checked. The caller owns the marks, sized to the mesh's node count,
    // and nodes marked beforehand are left out of the output.
    const auto& connectivity = mesh.GetElementConnectivity();
    for (const int32_t e : elements) {
        for (int a = 0; a < 4; ++a) {
            const int node = connectivity[static_cast<size_t>(4 * e + a)];
            if (!taken[static_cast<size_t>(node)]) {
                taken[static_cast<size_t>(node)] = true;
                nodes.push_back(node);
            }
        }
    }
}

// Total volume over active volume for every active element, or the given weights in list order.
// With no active element all weights stay 0.
void AssignVolumeWeights(const TetrahedralMesh& mesh, Span<const int32_t> active, Span<const float> given,
                         DynamicArray<float>& weights) {
    // Leaving here keeps the zero weights set by the caller and avoids dividing by an active
    // volume of zero.
    if (active.empty()) {
        return;
    }
    // Given weights are parallel to the active list, not to the mesh: given[i] belongs to element
    // active[i]. The list must be at least as long as active; the stored-sample factory checks
    // that the sizes are equal.
    if (!given.empty()) {
        for (size_t i = 0; i < active.size(); ++i) {
            weights[static_cast<size_t>(active[i])] = given[i];
        }
        return;
    }
    float activeSum = 0.0f;
    for (const int32_t e : active) {
        activeSum += mesh.GetElementVolumes()[static_cast<size_t>(e)];
    }
    TARVO_ASSERT_MSG(activeSum > 0, "Active measure must be positive.");
    // A mesh of volume 10 with active elements adding up to 2.5 gets weight 4, so the weighted
    // active volume is 10 again. All active elements share the factor, whatever their own size.
    const float weight = mesh.GetTotalVolume() / activeSum;
    for (const int32_t e : active) {
        weights[static_cast<size_t>(e)] = weight;
    }
}

// The faces subsampling keeps, in selection order; false (after the assertion) for a density
// outside [0, 1]. An unknown strategy is an assertion too but selects nothing.
bool SelectSubsampledFaces(const BoundarySubsamplingParams& params, const TriangularMesh& mesh,
                           DynamicArray<int32_t>& selected) {
    selected.Clear();
    TARVO_ASSERT_MSG(params.subsamplingDensity >= 0_r && params.subsamplingDensity <= 1_r,
                     "Invalid subsampling density.");
    // Written as a negated range test so that a NaN density, which fails both comparisons, is
    // rejected as well.
    if (!(params.subsamplingDensity >= 0.0f && params.subsamplingDensity <= 1.0f)) {
        return false;
    }
    const int n = mesh.GetNumElements();
    // Rounding up means that a positive density keeps at least one face of a non-empty mesh. With
    // density 0.35 and 10 faces, 3.5 becomes m = 4; density 0 gives m = 0 and an empty selection.
    const int m = static_cast<int>(std::ceil(params.subsamplingDensity * static_cast<float>(n)));
    switch (params.strategy) {
    case BoundarySubsamplingStrategy::UniformProbability:
        selected.Reserve(static_cast<size_t>(m));
        // Spreads the m picks evenly over the face numbering: n = 10 and m = 4 give 0, 2, 5, 7. As
        // m does not exceed n, no index repeats. The 64-bit k keeps k * n from overflowing, and
        // with m = 0 the division is never reached.
        for (int64_t k = 0; k < m; ++k) {
            selected.push_back(static_cast<int32_t>(k * n / m));
        }
        return true;
    case BoundarySubsamplingStrategy::AreaProportional: {
        // Weighted sampling without replacement: the m largest keys log(u) / area, u uniform in
        // [0, 1) from two 32-bit draws (low word first).
        std::mt19937 generator(21);
        const auto& areas = mesh.GetElementVolumes();
        std::vector<std::pair<double, int32_t>> keys(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            // The two draws are separate statements because their order decides which is the low
            // word; within one expression that order would be unspecified. Every face consumes two
            // draws whatever m is, so a lower density selects a prefix of what a higher one
            // selects.
            const double low = generator();
            const double high = generator();
            const double u = (low + high * 4294967296.0) * 0x1p-64;
            keys[static_cast<size_t>(j)] = {std::log(u) / double(areas[static_cast<size_t>(j)]), j};
        }
        // Only the first m keys need ordering. Equal keys fall back to the lower face index, which
        // keeps the selection order well defined.
        std::partial_sort(keys.begin(), keys.begin() + m, keys.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        selected.Reserve(static_cast<size_t>(m));
        for (int k = 0; k < m; ++k) {
            selected.push_back(keys[static_cast<size_t>(k)].second);
        }
        return true;
    }
    }
    TARVO_ASSERT_MSG(false, "Unsupported boundary subsampling strategy.");
    return true;
}

// Shared end of the volume factories. An empty `given` asks for the common volume ratio. The
// element list keeps the caller's order, and a repeated index stays repeated there while its flag
// is set once and its nodes are added once.
CActiveVolumeElements BuildVolumeElements(const TetrahedralMeshShape& shape, Span<const int32_t> active,
                                          Span<const float> given) {
    CActiveVolumeElements out;
    const std::shared_ptr<const TetrahedralMesh>& mesh = shape.GetMesh();
    if (mesh == nullptr) {
        TARVO_ASSERT_MSG(mesh, "Invalid tetrahedral mesh pointer.");
        return out;
    }
    const int numElements = mesh->GetNumElements();
    // Must precede the loops below, which use the indices as subscripts. The mesh is stored only
    // after this check, so a rejected list returns a component whose mesh is null.
    if (!IndicesInside(active, numElements)) {
        return out;
    }
    out.mesh = mesh;
    out.elements.Reserve(active.size());
    for (const int32_t e : active) {
        out.elements.push_back(e);
    }
    // One flag per mesh element, not per active one, so membership can be looked up by element
    // index without searching the list.
    out.flags.Resize(static_cast<size_t>(numElements), 0);
    for (const int32_t e : active) {
        out.flags[static_cast<size_t>(e)] = 1;
    }
    std::vector<bool> taken(static_cast<size_t>(mesh->GetNumNodes()), false);
    AppendUniqueNodes(*mesh, active, taken, out.uniqueNodes);
    // The zero fill is what inactive elements keep; AssignVolumeWeights writes only the active
    // entries and relies on the array already having full length.
    out.weights.Resize(static_cast<size_t>(numElements), 0.0f);
    AssignVolumeWeights(*mesh, active, given, out.weights);
    return out;
}

// The interior mesh and its boundary checked against the traces; false after the assertion.
template <typename Traces> bool CheckInterior(const std::shared_ptr<const TetrahedralMesh>& interiorMesh,
                                              const Traces& boundaryTraces) {
    TARVO_ASSERT_MSG(interiorMesh, "Invalid tetrahedral mesh pointer.");
    if (!interiorMesh) {
        return false;
    }
    TARVO_ASSERT_MSG(interiorMesh->GetBoundaryMesh(), "Invalid triangular mesh pointer.");
    if (!interiorMesh->GetBoundaryMesh()) {
        return false;
    }
    // Faces are addressed by one index in both the boundary mesh and the trace list, so differing
    // counts would make that index meaningless.
    TARVO_ASSERT_MSG(interiorMesh->GetBoundaryMesh()->GetNumElements() == isize(boundaryTraces),
                     "Inconsistent number of boundary faces.");
    return interiorMesh->GetBoundaryMesh()->GetNumElements() == isize(boundaryTraces);
}

// The faces of a tetrahedral mesh's boundary chosen by `select` (which sees the traces and
// returns the active list, or false to build nothing).
template <typename Select>
CActiveBoundaryFaces BuildTraceFaces(const TetrahedralMeshShape& shape, const CFemBoundaryDiscretization& boundary,
                                     Select&& select) {
    // The variant's alternative fixes the trace element type, and with it the quadrature count, at
    // compile time; the generic lambda is therefore instantiated once per alternative.
    return std::visit(
        [&](const auto& discretization) {
            using BoundaryFaceT = typename std::decay_t<decltype(discretization)>::ElementType;
            const auto& boundaryTraces = discretization.femElements;
            CActiveBoundaryFaces out;
            const std::shared_ptr<const TetrahedralMesh>& interiorMesh = shape.GetMesh();
            if (!CheckInterior(interiorMesh, boundaryTraces)) {
                return CActiveBoundaryFaces{};
            }
            DynamicArray<int32_t> active;
            // Stays empty unless `select` assigns it, and SetActiveFaces takes an empty span as
            // the request to compute the area ratio itself.
            Span<const float> weights;
            // The selection is range checked here, once for all selectors, so they may pass on
            // stored indices unchecked. The order matters: `select` fills the list that
            // IndicesInside then reads.
            if (!select(boundaryTraces, active, weights) ||
                !IndicesInside(Span<const int32_t>(active.data(), active.size()), isize(boundaryTraces))) {
                return CActiveBoundaryFaces{};
            }
            // These three members must be set before SetActiveFaces, which asserts on the
            // quadrature count, sizes its arrays from the boundary mesh and collects parents and
            // nodes only if the interior mesh is present.
            out._interiorMesh = interiorMesh;
            out._boundaryMesh = interiorMesh->GetBoundaryMesh();
            out._numQuadPerFace = BoundaryFaceT::kNumQuadPoints;
            out.SetActiveFaces(Span<const BoundaryFaceT>(boundaryTraces.data(), boundaryTraces.size()),
                               Span<const int32_t>(active.data(), active.size()), weights);
            return out;
        },
        boundary.value);
}

} // namespace

// ---- active boundary faces

template <typename BoundaryFaceT>
void CActiveBoundaryFaces::SetActiveFaces(Span<const BoundaryFaceT> faces, Span<const int32_t> activeFaces,
                                          Span<const float> weights) {
    // Replaces the whole active set. Needs the boundary mesh and quadrature count in place, one
    // entry in `faces` per boundary face, and indices within that range, since they are used as
    // subscripts without a check here.
    TARVO_ASSERT(_numQuadPerFace == BoundaryFaceT::kNumQuadPoints);
    TARVO_ASSERT_MSG(_boundaryMesh, "Invalid triangular mesh pointer.");
    if (!_boundaryMesh) {
        return;
    }
    TARVO_ASSERT_MSG(_boundaryMesh->GetNumElements() == isize(faces), "Inconsistent number of boundary faces.");
    // True for any element type other than the plain linear surface triangle with the same
    // quadrature count. Only traces know the tetrahedron they belong to.
    constexpr bool kIsTrace = !std::is_same_v<BoundaryFaceT, triangular::Pk2DElement<1, BoundaryFaceT::kNumQuadPoints>>;
    if constexpr (!kIsTrace) {
        // A plain triangle offers no parent index, so with an interior mesh the active volume
        // elements and nodes could not be derived.
        if (_interiorMesh) {
            TARVO_ASSERT_MSG(false, "Element type must be a boundary trace element.");
            return;
        }
    }
    const int numFaces = _boundaryMesh->GetNumElements();
    _activeFaces.Clear();
    _activeFaces.Reserve(activeFaces.size());
    for (const int32_t f : activeFaces) {
        _activeFaces.push_back(f);
    }
    // Clearing before the resize fills every entry anew, so no flag from an earlier call survives.
    _activeFaceFlags.Clear();
    _activeFaceFlags.Resize(static_cast<size_t>(numFaces), 0);
    for (const int32_t f : activeFaces) {
        _activeFaceFlags[static_cast<size_t>(f)] = 1;
    }
    // Both lists are emptied even when they are not refilled; for a surface without an interior
    // mesh they stay empty.
    _activeVolumeElements.Clear();
    _activeNodes.Clear();
    if constexpr (kIsTrace) {
        if (_interiorMesh) {
            std::vector<int32_t> parents;
            parents.reserve(activeFaces.size());
            for (const int32_t f : activeFaces) {
                parents.push_back(faces[static_cast<size_t>(f)].GetParentElementIndex());
            }
            // A tetrahedron can own several active faces, so parents are sorted and deduplicated:
            // 7, 2, 7 becomes 2, 7. The volume elements thus come out ascending, whatever the
            // order of the active faces.
            std::sort(parents.begin(), parents.end());
            parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
            for (const int32_t e : parents) {
                _activeVolumeElements.push_back(e);
            }
            // All four nodes of a parent tetrahedron count as active, including one that lies off
            // the active face.
            std::vector<bool> taken(static_cast<size_t>(_interiorMesh->GetNumNodes()), false);
            AppendUniqueNodes(*_interiorMesh, Span<const int32_t>(parents.data(), parents.size()), taken,
                              _activeNodes);
        }
    }
    _weights.Clear();
    _weights.Resize(static_cast<size_t>(numFaces), 0.0f);
    TARVO_ASSERT(isize(_weights) == _boundaryMesh->GetNumElements());
    // An empty selection ends with all weights at 0; going on would divide by an active measure of
    // zero.
    if (activeFaces.empty()) {
        return;
    }
    if (!weights.empty()) {
        // The given weights follow the order of the active list, whereas the stored ones are
        // indexed by face.
        for (size_t i = 0; i < activeFaces.size(); ++i) {
            _weights[static_cast<size_t>(activeFaces[i])] = weights[i];
        }
        return;
    }
    // For a triangular mesh the element volumes are areas. A boundary of area 6 with 1.5 active
    // gives each active face weight 4.
    const auto& areas = _boundaryMesh->GetElementVolumes();
    float activeMeasure = 0.0f;
    for (const int32_t f : activeFaces) {
        activeMeasure += areas[static_cast<size_t>(f)];
    }
    TARVO_ASSERT_MSG(activeMeasure > 0, "Active measure must be positive.");
    const float weight = _boundaryMesh->GetTotalVolume() / activeMeasure;
    for (const int32_t f : activeFaces) {
        _weights[static_cast<size_t>(f)] = weight;
    }
}

// The span is a view of the component's own list, so a later SetActiveFaces call invalidates it.
// Without an interior mesh the assertion fires, and the list behind it is empty.
Span<const int32_t> CActiveBoundaryFaces::GetActiveNodes() const {
    TARVO_ASSERT_MSG(_interiorMesh, "An interior mesh was not provided.");
    return Span<const int32_t>(_activeNodes.data(), _activeNodes.size());
}

// The template body lives in this source file, so other translation units can link only against
// the instances listed here. A new quadrature count needs a line for the trace element and one for
// the surface triangle.
template <int Q> using SurfaceTriangle = triangular::Pk2DElement<1, Q>;
#define TARVO_ACTIVE_FACES_INSTANCE(Face)                                                                              \
    template void CActiveBoundaryFaces::SetActiveFaces<Face>(Span<const Face>, Span<const int32_t>, Span<const float>);
TARVO_ACTIVE_FACES_INSTANCE(TraceElement<1>)
TARVO_ACTIVE_FACES_INSTANCE(TraceElement<3>)
TARVO_ACTIVE_FACES_INSTANCE(TraceElement<6>)
TARVO_ACTIVE_FACES_INSTANCE(TraceElement<7>)
TARVO_ACTIVE_FACES_INSTANCE(TraceElement<12>)
TARVO_ACTIVE_FACES_INSTANCE(TraceElement<16>)
TARVO_ACTIVE_FACES_INSTANCE(SurfaceTriangle<1>)
TARVO_ACTIVE_FACES_INSTANCE(SurfaceTriangle<3>)
TARVO_ACTIVE_FACES_INSTANCE(SurfaceTriangle<6>)
TARVO_ACTIVE_FACES_INSTANCE(SurfaceTriangle<7>)
TARVO_ACTIVE_FACES_INSTANCE(SurfaceTriangle<12>)
TARVO_ACTIVE_FACES_INSTANCE(SurfaceTriangle<16>)
#undef TARVO_ACTIVE_FACES_INSTANCE

// ---- factories

CActiveVolumeElements CreateActiveVolumeElements(const experimental::SampleMeshInitFromFile& init,
                                                 const TetrahedralMeshShape& tetMeshShape) {
    const rom::SampleMesh* sample = FindSampleMesh(init, tetMeshShape);
    if (sample == nullptr) {
        return {};
    }
    const auto& elems = sample->volumeElements;
    const auto& weights = sample->volumeElementWeights;
    // The two arrays are parallel, so a length mismatch would pair weights with the wrong elements
    // or read past the end.
    TARVO_ASSERT(elems.size() == weights.size());
    if (elems.size() != weights.size()) {
        return {};
    }
    return BuildVolumeElements(tetMeshShape, Span<const int32_t>(elems.data(), elems.size()),
                               Span<const float>(weights.data(), weights.size()));
}

CActiveVolumeElements CreateActiveVolumeElements(const experimental::SampleMeshInitRandomSampling& init,
                                                 const TetrahedralMeshShape& tetMeshShape) {
    // A null mesh counts as zero elements, so the stride can still be checked; BuildVolumeElements
    // then reports the missing mesh and returns an empty component.
    const int n = tetMeshShape.GetMesh() != nullptr ? tetMeshShape.GetMesh()->GetNumElements() : 0;
    DynamicArray<int32_t> active;
    if (!StrideSelection(init.volumeElementStep, n, active)) {
        return {};
    }
    return BuildVolumeElements(tetMeshShape, Span<const int32_t>(active.data(), active.size()), {});
}

CActiveVolumeElements CreateActiveVolumeElements(const experimental::SampleMeshInitFromSpecificVolumeElements& init,
                                                 const TetrahedralMeshShape& tetMeshShape) {
    // The init carries no weights, so the empty span makes the listed elements share the common
    // volume ratio.
    return BuildVolumeElements(tetMeshShape,
                               Span<const int32_t>(init.volumeElements.data(), init.volumeElements.size()), {});
}

CActiveBoundaryFaces CreateActiveBoundaryFaces(const experimental::SampleMeshInitFromFile& init,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary) {
    const rom::SampleMesh* sample = FindSampleMesh(init, tetMeshShape);
    if (sample == nullptr) {
        return {};
    }
    const auto& activeBoundaryFaceIndices = sample->boundaryElements;
    const auto& activeBoundaryFaceWeights = sample->boundaryElementWeights;
    TARVO_ASSERT(activeBoundaryFaceIndices.size() == activeBoundaryFaceWeights.size());
    if (activeBoundaryFaceIndices.size() != activeBoundaryFaceWeights.size()) {
        return {};
    }
    // The indices are copied, but `w` only views the sample's weights. That view outlives the
    // lambda because the sample is stored in the shape, which the caller holds throughout the
    // call.
    return BuildTraceFaces(tetMeshShape, boundary, [&](const auto&, DynamicArray<int32_t>& active, Span<const float>& w) {
        for (const int32_t f : activeBoundaryFaceIndices) {
            active.push_back(f);
        }
        w = Span<const float>(activeBoundaryFaceWeights.data(), activeBoundaryFaceWeights.size());
        return true;
    });
}

CActiveBoundaryFaces CreateActiveBoundaryFaces(const experimental::SampleMeshInitRandomSampling& init,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary) {
    return BuildTraceFaces(tetMeshShape, boundary,
                           [&](const auto& traces, DynamicArray<int32_t>& active, Span<const float>&) {
                               // Faces have their own step, independent of the one for volume
                               // elements, so the chosen faces need not belong to chosen
                               // tetrahedra.
                               return StrideSelection(init.boundaryFaceStep, isize(traces), active);
                           });
}

CActiveBoundaryFaces CreateActiveBoundaryFaces(const experimental::SampleMeshInitFromSpecificVolumeElements& init,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary) {
    return BuildTraceFaces(tetMeshShape, boundary, [&](const auto&, DynamicArray<int32_t>& active, Span<const float>&) {
        // The set makes repeated elements harmless and the lookup constant time on average. A
        // listed element without a boundary face, or with an index outside the mesh, matches
        // nothing and adds no face.
        const std::unordered_set<int32_t> listed(init.volumeElements.begin(), init.volumeElements.end());
        // The mesh pointer can be dereferenced because BuildTraceFaces runs CheckInterior before
        // it calls `select`.
        const auto& faces = tetMeshShape.GetMesh()->GetBoundaryFaces();
        // The position f becomes the active face index, so the mesh's boundary faces must be in
        // the same order as the traces. The result ascends by face, not in the order of the listed
        // elements.
        for (size_t f = 0; f < faces.size(); ++f) {
            if (listed.count(faces[f].element) != 0) {
                active.push_back(static_cast<int32_t>(f));
            }
        }
        return true;
    });
}

CActiveBoundaryFaces CreateActiveBoundaryFaces(const BoundarySubsamplingParams& params,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary) {
    const std::shared_ptr<const TetrahedralMesh>& mesh = tetMeshShape.GetMesh();
    // Checked ahead of BuildTraceFaces because the boundary mesh is dereferenced below, before
    // that function makes its own checks.
    if (mesh == nullptr || mesh->GetBoundaryMesh() == nullptr) {
        TARVO_ASSERT_MSG(mesh && mesh->GetBoundaryMesh(), "Invalid tetrahedral mesh pointer.");
        return {};
    }
    const TriangularMesh& boundaryMesh = *mesh->GetBoundaryMesh();
    const size_t numTraces = std::visit([](const auto& d) { return d.femElements.size(); }, boundary.value);
    TARVO_ASSERT_MSG(size_t(boundaryMesh.GetNumElements()) == numTraces,
                     "Inconsistent tetrahedral mesh and boundary discretization.");
    if (size_t(boundaryMesh.GetNumElements()) != numTraces) {
        return {};
    }
    // The selector reads face count and areas from the boundary mesh rather than from the traces,
    // hence the earlier check that both have the same number of faces.
    return BuildTraceFaces(tetMeshShape, boundary, [&](const auto&, DynamicArray<int32_t>& active, Span<const float>&) {
        return SelectSubsampledFaces(params, boundaryMesh, active);
    });
}

// Variant for a standalone surface. No interior mesh is set, so the component has active faces and
// weights but no volume elements or nodes, and GetActiveNodes must not be called on it.
CActiveBoundaryFaces CreateActiveBoundaryFaces(const BoundarySubsamplingParams& params,
                                               const std::shared_ptr<const TriangularMesh>& triMesh,
                                               const CFemSurfaceDiscretization& surface) {
    return std::visit(
        [&](const auto& discretization) {
            using BoundaryFaceT = typename std::decay_t<decltype(discretization)>::ElementType;
            const auto& boundaryFaces = discretization.femElements;
            CActiveBoundaryFaces out;
            TARVO_ASSERT_MSG(triMesh, "Invalid triangular mesh pointer.");
            if (!triMesh) {
                return out;
            }
            TARVO_ASSERT_MSG(triMesh->GetNumElements() == isize(boundaryFaces),
                             "Inconsistent triangular mesh and surface discretization.");
            if (triMesh->GetNumElements() != isize(boundaryFaces)) {
                return out;
            }
            DynamicArray<int32_t> active;
            // The selected indices need no further range check: both strategies produce values
            // from 0 up to the triangle count, which was just matched with the element list.
            if (!SelectSubsampledFaces(params, *triMesh, active)) {
                return out;
            }
            out._boundaryMesh = triMesh;
            out._numQuadPerFace = BoundaryFaceT::kNumQuadPoints;
            out.SetActiveFaces(Span<const BoundaryFaceT>(boundaryFaces.data(), boundaryFaces.size()),
                               Span<const int32_t>(active.data(), active.size()), {});
            return out;
        },
        surface.value);
}

// Union of both node lists without repeats: the volume nodes first in their order, then the face
// nodes not yet seen. Volume nodes 4, 1 and face nodes 1, 9 give 4, 1, 9.
CActiveUniqueNodes CreateActiveUniqueNodes(const CActiveVolumeElements& volume, const CActiveBoundaryFaces& faces) {
    CActiveUniqueNodes out;
    // Read before any mesh check, so `faces` must have an interior mesh even when the volume set
    // supplies the mesh; otherwise GetActiveNodes asserts.
    const Span<const int32_t> faceNodes = faces.GetActiveNodes();
    // The volume set's mesh takes precedence. The marks are sized from the mesh chosen here, so
    // both node lists must refer to the same node numbering.
    const std::shared_ptr<const TetrahedralMesh>& mesh = volume.mesh != nullptr ? volume.mesh : faces._interiorMesh;
    if (mesh == nullptr) {
        return out;
    }
    out.mesh = mesh;
    std::vector<bool> taken(static_cast<size_t>(mesh->GetNumNodes()), false);
    for (const Span<const int32_t> nodes :
         {Span<const int32_t>(volume.uniqueNodes.data(), volume.uniqueNodes.size()), faceNodes}) {
        for (const int32_t node : nodes) {
            if (!taken[static_cast<size_t>(node)]) {
                taken[static_cast<size_t>(node)] = true;
                out.nodes.push_back(node);
            }
        }
    }
    return out;
}

// ---- checks of caller input

void ValidateSampleMeshInit(const decltype(experimental::SampleMeshParams::initialSampleMesh)& init,
                            const TetrahedralMeshShape& tetMeshShape, Error& error) {
    // An error already present is kept, so the first failure in a chain of checks is the one
    // reported.
    if (!error.IsOK()) {
        return;
    }
    const std::shared_ptr<const TetrahedralMesh>& mesh = tetMeshShape.GetMesh();
    // A missing mesh or boundary counts as zero elements: any listed index is then reported as out
    // of range, while an empty list passes.
    const int numElements = mesh != nullptr ? mesh->GetNumElements() : 0;
    const int numFaces = mesh != nullptr && mesh->GetBoundaryMesh() != nullptr ? mesh->GetBoundaryMesh()->GetNumElements() : 0;
    // The same test as IndicesInside but without the assertion, because bad caller input is to be
    // returned as an error here.
    const auto inside = [](const auto& indices, int n) {
        return std::all_of(indices.begin(), indices.end(), [n](int32_t i) { return i >= 0 && i < n; });
    };
    std::visit(
        [&](const auto& rule) {
            using Rule = std::decay_t<decltype(rule)>;
            if constexpr (std::is_same_v<Rule, experimental::SampleMeshInitFromFile>) {
                const auto& stored = tetMeshShape.GetSampleMeshes();
                const auto it = stored.find(std::string(rule.name.c_str()));
                if (it == stored.end()) {
                    TARVO_SET_ERROR(error, "Could not find sample mesh");
                } else if (!inside(it->second.volumeElements, numElements) ||
                           !inside(it->second.boundaryElements, numFaces)) {
                    TARVO_SET_ERROR(error, "Sample mesh element index out of range.");
                }
            } else if constexpr (std::is_same_v<Rule, experimental::SampleMeshInitRandomSampling>) {
                // Applies the rule of StrideSelection to both steps in advance. The return leaves
                // after the first bad step, so the error is set only once.
                for (const int32_t step : {rule.boundaryFaceStep, rule.volumeElementStep}) {
                    if (step != Rule::kNoElements && step < 1) {
                        TARVO_SET_ERROR(error, "Invalid stepSize: must be kNoElements (-1) or >= 1");
                        return;
                    }
                }
            } else {
                // Only volume elements need checking for this rule, since its boundary faces are
                // derived from them and not given by the caller.
                if (!inside(rule.volumeElements, numElements)) {
                    TARVO_SET_ERROR(error, "Sample mesh element index out of range.");
                }
            }
        },
        init);
}

} // namespace tarvo
