/*
 * Maps points from a deformed tetrahedral body back to its rest shape. The constructor stores rest
 * edge matrices, and UpdateMap moves the nodes, refits the tree and recomputes the inverse
 * matrices, in that order. MapPoints then uses the tree to pair points with tetrahedra, tests each
 * pair by barycentric weights and writes rest positions, ids and optional matrices and Jacobians.
 * It reads what the last update left, so UpdateMap must finish before points are mapped.
 * ReindexResult separately turns positions in a subset into the caller's indices.
 */
#include "tarvo_core/geometry/tetrahedral_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

using Columns = NdArray<Simd<float, 4>, 3>;

Simd<float, 4> Point4(const NdArray<float, 3>& p) {
    return {p[0], p[1], p[2], 0.0f};
}

// The columns are the edges from node 3 to nodes 0, 1 and 2. Node 3 is therefore the reference
// point that must be subtracted before the inverse is applied, and its weight is the remainder.
Columns EdgeMatrix(const DynamicArray<NdArray<float, 3>>& x, const int* tet) {
    const Simd<float, 4> x3 = Point4(x[tet[3]]);
    return {Point4(x[tet[0]]) - x3, Point4(x[tet[1]]) - x3, Point4(x[tet[2]]) - x3};
}

// Inverse by cofactors: row i of C^-1 is the cross product of the other two columns over the
// determinant. No singularity guard: a flat tetrahedron gets non-finite entries, and then no
// point passes its weight test.
Columns Inverse(const Columns& c) {
    const Simd<float, 4> r0 = Cross3(c[1], c[2]);
    const Simd<float, 4> r1 = Cross3(c[2], c[0]);
    const Simd<float, 4> r2 = Cross3(c[0], c[1]);
    // The sign of det depends on the node order, but it cancels in the division, so either winding
    // gives the same weights.
    const float det = Dot3(c[0], r0);
    // Stored by columns: column j holds entry j of each row.
    Columns inverse;
    for (int j = 0; j < 3; ++j) {
        inverse[j] = {r0[j] / det, r1[j] / det, r2[j] / det, 0.0f};
    }
    return inverse;
}

// Matrix times vector, as a sum of the columns scaled by the components.
Simd<float, 4> Apply(const Columns& m, float v0, float v1, float v2) {
    return m[0] * v0 + m[1] * v1 + m[2] * v2;
}

Columns Multiply(const Columns& a, const Columns& b) {
    return {Apply(a, b[0][0], b[0][1], b[0][2]), Apply(a, b[1][0], b[1][1], b[1][2]),
            Apply(a, b[2][0], b[2][1], b[2][2])};
}

} // namespace

BaseMap::~BaseMap() = default;

// On entry outIndices holds ascending, distinct positions into indices; on return it holds the
// values found there. With indices {7, 9, 12} and outIndices {0, 2}, the Jacobian in slot 2 moves
// to slot 1 and outIndices becomes {7, 12}.
void BaseMap::ReindexResult(Span<const int> indices, Span<int> outIndices,
                            DynamicArray<NdArray<Simd<float, 4>, 3>>* jacobians,
                            DynamicArray<ColliderJacDofs>* jacobianDofs) {
    const size_t n = indices.size();
    const size_t m = outIndices.size();
    // With nothing dropped, ascending positions can only be 0 to n - 1, so the Jacobians are
    // already in place.
    if (m == n) {
        std::copy(indices.begin(), indices.end(), outIndices.begin());
        return;
    }
    // The results ascend, so outIndices[k] >= k and the gather can run in place.
    for (size_t k = 0; k < m; ++k) {
        const size_t from = static_cast<size_t>(outIndices[k]);
        if (jacobians != nullptr) {
            (*jacobians)[k] = (*jacobians)[from];
        }
        if (jacobianDofs != nullptr) {
            (*jacobianDofs)[k] = (*jacobianDofs)[from];
        }
    }
    if (jacobians != nullptr) {
        jacobians->Resize(m);
    }
    if (jacobianDofs != nullptr) {
        jacobianDofs->Resize(m);
    }
    // Runs after the gather, which still needs these entries as positions.
    for (size_t k = 0; k < m; ++k) {
        outIndices[k] = indices[static_cast<size_t>(outIndices[k])];
    }
}

TetrahedralMap::TetrahedralMap(const std::shared_ptr<const TetrahedralMesh>& mesh) : _mesh(mesh) {
    TARVO_ASSERT(_mesh != nullptr);
    // Four nodes with three displacement components each, matching the dofs that MapPoints fills.
    _numDofsPerPoint = 12;
    const std::vector<NdArray<float, 3>>& coordinates = _mesh->GetCoordinates();
    _restCoordinates.Reserve(coordinates.size());
    for (const NdArray<float, 3>& x : coordinates) {
        _restCoordinates.push_back(x);
    }
    // Must be filled before the tree object takes its span, and must not be reallocated
    // afterwards; UpdateMap overwrites the entries in place.
    _currentCoordinates = _restCoordinates;
    // The tree reads the current positions in place, so a refit follows every update.
    _bvhObject = std::make_unique<TetrahedralMeshBvhObject<Aabb>>(
        _mesh, Span<const NdArray<float, 3>>(_currentCoordinates.data(), _currentCoordinates.size()));
    // A mesh without elements gets no tree, so UpdateMap and MapPoints both test for null.
    if (_bvhObject->GetNumElements() > 0) {
        _bvh = std::make_unique<BvhTree<Aabb>>(_bvhObject.get(), BvhTreeParams{});
    }

    const size_t numTets = static_cast<size_t>(_mesh->GetNumElements());
    _restEdgeMatrices.Resize(numTets);
    _currentInverseEdgeMatrices.Resize(numTets);
    _restFromCurrent.Resize(numTets);
    _restReferenceNodes.Resize(numTets);
    _currentReferenceNodes.Resize(numTets);
    const int* connectivity = _mesh->GetElementConnectivity().data();
    for (size_t e = 0; e < numTets; ++e) {
        _restEdgeMatrices[e] = EdgeMatrix(_restCoordinates, connectivity + 4 * e);
        _restReferenceNodes[e] = Point4(_restCoordinates[connectivity[4 * e + 3]]);
    }
    UpdateCurrentMatrices();
}

TetrahedralMap::~TetrahedralMap() = default;

// Displacements are x, y, z per node and count from the rest position, so repeating a call with
// the same values does not accumulate.
void TetrahedralMap::UpdateMap(Span<const float> displacements) {
    const size_t numNodes = _restCoordinates.size();
    TARVO_ASSERT(displacements.size() >= 3 * numNodes);
    for (size_t i = 0; i < numNodes; ++i) {
        for (int k = 0; k < 3; ++k) {
            _currentCoordinates[i][k] = _restCoordinates[i][k] + displacements[3 * i + k];
        }
    }
    if (_bvh != nullptr) {
        _bvh->Refit();
    }
    UpdateCurrentMatrices();
}

// Rest edges times inverse current edges gives the linear part of the map from current to rest
// space, constant within a tetrahedron. It needs the rest matrices, so the constructor calls it
// last.
void TetrahedralMap::UpdateCurrentMatrices() {
    const int* connectivity = _mesh->GetElementConnectivity().data();
    const int numTets = static_cast<int>(_restEdgeMatrices.size());
    // Each iteration writes only the entries of its own tetrahedron, so ranges can run in
    // parallel.
    ParallelForRange("UpdateMap", 0, numTets, 2048, INT_MAX, [&](int begin, int end) {
        for (size_t e = static_cast<size_t>(begin); e < static_cast<size_t>(end); ++e) {
            const Columns inverse = Inverse(EdgeMatrix(_currentCoordinates, connectivity + 4 * e));
            _currentReferenceNodes[e] = Point4(_currentCoordinates[connectivity[4 * e + 3]]);
            _currentInverseEdgeMatrices[e] = inverse;
            _restFromCurrent[e] = Multiply(_restEdgeMatrices[e], inverse);
        }
    });
}

// Solves for the weights of the point and applies them to the rest shape. With node 3 at the
// origin and unit edges along the axes, (0.2, 0.3, 0.1) has weights 0.2, 0.3, 0.1 and 0.4; if the
// rest edges are twice as long, it maps to (0.4, 0.6, 0.2). A point outside gets at least one
// negative weight and is extrapolated by the same affine map.
TetrahedralMap::MappedPoint TetrahedralMap::ExtendTetrahedron(int tetrahedron, const NdArray<float, 3>& point) const {
    const size_t t = static_cast<size_t>(tetrahedron);
    const Simd<float, 4> offset = Point4(point) - _currentReferenceNodes[t];
    const Simd<float, 4> l = Apply(_currentInverseEdgeMatrices[t], offset[0], offset[1], offset[2]);
    const float l3 = 1.0f - (l[2] + (l[0] + l[1]));
    const Simd<float, 4> rest = _restReferenceNodes[t] + Apply(_restEdgeMatrices[t], l[0], l[1], l[2]);
    MappedPoint out;
    out.restPosition = {rest[0], rest[1], rest[2]};
    out.weights = {l[0], l[1], l[2], l3};
    return out;
}

// Zero weights count as inside, so a point on a shared face can be accepted by several tetrahedra.
// On failure out is left untouched.
bool TetrahedralMap::MapPointInTetrahedron(int tetrahedron, const NdArray<float, 3>& point, MappedPoint& out) const {
    const MappedPoint mapped = ExtendTetrahedron(tetrahedron, point);
    const NdArray<float, 4>& l = mapped.weights;
    // Written so that a NaN weight fails as well.
    if (!(l[0] >= 0.0f && l[1] >= 0.0f && l[2] >= 0.0f && l[3] >= 0.0f)) {
        return false;
    }
    out = mapped;
    return true;
}

// Writes one row per mapped point, in candidate order, with the same row index across all outputs;
// points that map nowhere are dropped. A given pointTree must index points in their own order,
// since its results are used directly as positions in that array.
void TetrahedralMap::MapPoints(Span<const NdArray<float, 3>> points, Span<const int> pointIds,
                               const BvhTree<Aabb>* pointTree, DynamicArray<NdArray<float, 3>>& outPoints,
                               DynamicArray<int>& outIds, DynamicArray<NdArray<Simd<float, 4>, 3>>* outMatrices,
                               DynamicArray<ColliderJacDofs>* outJacobians) const {
    const auto resizeAll = [&](size_t n) {
        outPoints.Resize(n);
        outIds.Resize(n);
        if (outMatrices != nullptr) {
            outMatrices->Resize(n);
        }
        if (outJacobians != nullptr) {
            outJacobians->Resize(n);
        }
    };

    // Candidate points: the given ones with their tree, or those inside the body's box with a
    // temporary tree over them.
    Span<const NdArray<float, 3>> candidates = points;
    Span<const int> candidateIds = pointIds;
    DynamicArray<NdArray<float, 3>> keptPoints;
    DynamicArray<int> keptIds;
    std::unique_ptr<PointSetBvhObject<Aabb>> tempObject;
    std::unique_ptr<BvhTree<Aabb>> tempTree;
    const BvhTree<Aabb>* tree = pointTree;
    if (_bvh == nullptr) {
        resizeAll(0);
        return;
    }
    // The body's box, grown by the outside reach.
    Aabb box = _bvh->GetRootBv();
    const Simd<float, 4> reach{_outsideReach, _outsideReach, _outsideReach, 0.0f};
    box.min = box.min - reach;
    box.max = box.max + reach;
    // Filtering renumbers the points, so their ids are compacted alongside. If points 1 and 3 of
    // ids {10, 11, 12, 13} are kept, candidate 1 leads back to id 13.
    if (tree == nullptr) {
        for (size_t i = 0; i < points.size(); ++i) {
            if (IsPointInShape(box, points[i])) {
                keptPoints.push_back(points[i]);
                keptIds.push_back(pointIds[i]);
            }
        }
        // Taken only after the loop, because push_back may move the storage the spans refer to.
        candidates = Span<const NdArray<float, 3>>(keptPoints.data(), keptPoints.size());
        candidateIds = Span<const int>(keptIds.data(), keptIds.size());
        if (!keptPoints.empty()) {
            tempObject = std::make_unique<PointSetBvhObject<Aabb>>(candidates);
            BvhTreeParams params;
            params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
            tempTree = std::make_unique<BvhTree<Aabb>>(tempObject.get(), params);
            tree = tempTree.get();
        }
    }
    if (candidates.empty() || tree == nullptr) {
        resizeAll(0);
        return;
    }

    struct Record {
        int point;
        int tetrahedron;
        MappedPoint mapped;
    };
    std::vector<Record> records;
    records.reserve(candidates.size());
    // The trees only propose pairs; the weight test decides whether the tetrahedron really holds
    // the point.
    _bvh->Intersect(*tree, [&](int tetrahedron, int point) {
        MappedPoint mapped;
        if (MapPointInTetrahedron(tetrahedron, candidates[static_cast<size_t>(point)], mapped)) {
            records.push_back({point, tetrahedron, mapped});
        }
    });
    // Being stable, the sort keeps the order in which tetrahedra were reported for a point, and
    // the erase below keeps the first of them. Each point thus ends up with one record.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.point < b.point; });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const Record& a, const Record& b) { return a.point == b.point; }),
                  records.end());
    if (_outsideReach > 0.0f) {
        // The points no tetrahedron holds, within the reach of the closest one.
        std::vector<Record> outside;
        // Walks the sorted records in step with i, which finds the unmapped points without a
        // search. Records for points 0 and 2 out of four candidates leave 1 and 3 to be handled.
        size_t next = 0;
        const float reachSqr = _outsideReach * _outsideReach;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (next < records.size() && static_cast<size_t>(records[next].point) == i) {
                ++next;
                continue;
            }
            // Candidates that came with their own tree have not been filtered yet. A point outside
            // the grown box is farther than the reach from every tetrahedron, so the closest
            // search can be skipped.
            if (!IsPointInShape(box, candidates[i])) {
                continue;
            }
            float distanceSqr = std::numeric_limits<float>::infinity();
            const int closest = _bvh->FindClosest(candidates[i], &distanceSqr);
            // Both sides are squared distances. The weights stored here may be negative, but the
            // row has the same form as one for an inside point.
            if (closest >= 0 && distanceSqr <= reachSqr) {
                outside.push_back({static_cast<int>(i), closest, ExtendTetrahedron(closest, candidates[i])});
            }
        }
        if (!outside.empty()) {
            const size_t inside = records.size();
            records.insert(records.end(), outside.begin(), outside.end());
            // Both halves ascend by point and share none, so a merge is enough to restore
            // candidate order.
            std::inplace_merge(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(inside), records.end(),
                               [](const Record& a, const Record& b) { return a.point < b.point; });
        }
    }

    const size_t n = records.size();
    resizeAll(n);
    const int* connectivity = _mesh->GetElementConnectivity().data();
    for (size_t r = 0; r < n; ++r) {
        const Record& record = records[r];
        // record.point is a position among the candidates, so it has to go through candidateIds to
        // become the caller's id.
        outIds[r] = candidateIds[static_cast<size_t>(record.point)];
        outPoints[r] = record.mapped.restPosition;
        if (outMatrices != nullptr) {
            (*outMatrices)[r] = _restFromCurrent[static_cast<size_t>(record.tetrahedron)];
        }
        if (outJacobians != nullptr) {
            ColliderJacDofs& jacobian = (*outJacobians)[r];
            for (int k = 0; k < 4; ++k) {
                const float w = record.mapped.weights[k];
                // The point moves with node k scaled by its weight, so the block is w times the
                // identity. Weight k belongs to local node k, with the remainder on node 3.
                jacobian.blocks[k] = {Simd<float, 4>{w, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, w, 0.0f, 0.0f},
                                      Simd<float, 4>{0.0f, 0.0f, w, 0.0f}};
                const int node = connectivity[4 * static_cast<size_t>(record.tetrahedron) + static_cast<size_t>(k)];
                for (int c = 0; c < 3; ++c) {
                    // Uses the same x, y, z per node layout as the displacements: component 2 of
                    // node 7 is dof 23.
                    jacobian.dofs[3 * k + c] = 3 * node + c;
                }
            }
        }
    }
}

} // namespace tarvo
