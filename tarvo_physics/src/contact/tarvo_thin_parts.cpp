#include "contact/tarvo_thin_parts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"

#include "contact/tarvo_contact_crossings.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Marks the lattice cells the box [lo - grow, hi + grow] meets.
void MarkCells(FaceReadCells& reads, const Vec3& lo, const Vec3& hi, const Vec3& grow) {
    int first[3];
    int last[3];
    for (int k = 0; k < 3; ++k) {
        const float a = (lo[k] - grow[k] - reads.origin[k]) * reads.inverseCell[k];
        const float b = (hi[k] + grow[k] - reads.origin[k]) * reads.inverseCell[k];
        if (!(b >= 0.0f && a < float(reads.count[k]))) {
            return;
        }
        first[k] = int(std::max(a, 0.0f));
        last[k] = std::min(int(b), reads.count[k] - 1);
    }
    for (int k = 0; k < 3; ++k) {
        // A hundredth of a cell wider: a point the box's rounding leaves out lies that near it.
        const float lower = reads.origin[k] + (float(first[k]) - 0.01f) / reads.inverseCell[k];
        const float upper = reads.origin[k] + (float(last[k] + 1) + 0.01f) / reads.inverseCell[k];
        const bool firstMarked = reads.markedLo[k] > reads.markedHi[k];
        reads.markedLo[k] = firstMarked ? lower : std::min(reads.markedLo[k], lower);
        reads.markedHi[k] = firstMarked ? upper : std::max(reads.markedHi[k], upper);
    }
    for (int i = first[0]; i <= last[0]; ++i) {
        for (int j = first[1]; j <= last[1]; ++j) {
            const size_t row = (size_t(i) * size_t(reads.count[1]) + size_t(j)) * size_t(reads.count[2]);
            reads.MarkRun(row + size_t(first[2]), row + size_t(last[2]));
        }
    }
}

// Whether any of the points (in the points' frame, the collider placed there by colliderToPoints)
// may lie in the box [lo, hi] of the collider's frame: their box's corners carried into it overlap.
bool PointsMayMeetBox(Span<const NdArray<float, 3>> points, const TransformRT& colliderToPoints, const Vec3& lo,
                      const Vec3& hi) {
    if (points.empty() || !(lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2])) {
        return false;
    }
    Vec3 pointsLo = points[0];
    Vec3 pointsHi = points[0];
    for (const Vec3& p : points) {
        for (int k = 0; k < 3; ++k) {
            pointsLo[k] = std::min(pointsLo[k], p[k]);
            pointsHi[k] = std::max(pointsHi[k], p[k]);
        }
    }
    const TransformRT toCollider = colliderToPoints.Inverse();
    Vec3 placedLo{kInf, kInf, kInf};
    Vec3 placedHi{-kInf, -kInf, -kInf};
    for (int c = 0; c < 8; ++c) {
        const Vec3 corner{(c & 1) != 0 ? pointsHi[0] : pointsLo[0], (c & 2) != 0 ? pointsHi[1] : pointsLo[1],
                          (c & 4) != 0 ? pointsHi[2] : pointsLo[2]};
        const Vec3 placed = toCollider.TransformPoint(corner);
        for (int k = 0; k < 3; ++k) {
            placedLo[k] = std::min(placedLo[k], placed[k]);
            placedHi[k] = std::max(placedHi[k], placed[k]);
        }
    }
    // NaN compares false: such points are looked at one by one.
    for (int k = 0; k < 3; ++k) {
        if (placedHi[k] < lo[k] || placedLo[k] > hi[k]) {
            return false;
        }
    }
    return true;
}

// What the grid's nodes about a point (in the collider's frame) tell of the mesh's signed distance
// there. The distance changes at most as fast as the point moves, so it is at least each node's
// less that node's distance from the point: beyond the threshold, neither the faces nor the grid
// give a contact; above zero, the point is outside, and a face gives it a contact only within the
// threshold. (A closed surface's distance moves so; the open and overlapping link meshes of the
// real robots were checked to give the same contacts.)
enum class NodesSay { Nothing, Outside, Beyond };

class NodeDistanceBound {
public:
    NodeDistanceBound() = default;
    NodeDistanceBound(const GridSdf& sdf, float threshold) {
        const GridSdf::Grid& grid = *sdf.GetGrid();
        _values = grid.GetValues().data();
        _dims = grid.GetDims();
        _spacing = grid.GetSpacing();
        _inverseSpacing = grid.GetInverseSpacing();
        _gridFromActor = sdf.GetGridFromActor();
        for (int k = 0; k < 3; ++k) {
            _lo[k] = grid.GetBounds().min[k];
        }
        _diagonal = std::sqrt(_spacing[0] * _spacing[0] + _spacing[1] * _spacing[1] + _spacing[2] * _spacing[2]);
        // The distances' rounding grows with the coordinates' size (a mesh far from its origin).
        float farthest = 0.0f;
        for (int k = 0; k < 3; ++k) {
            farthest = std::max({farthest, std::fabs(grid.GetBounds().min[k]), std::fabs(grid.GetBounds().max[k])});
        }
        _margin = 1e-3f * _diagonal + 1e-6f * farthest;
        _threshold = threshold / sdf.GetScale();
    }

    NodesSay At(const Vec3& p) const {
        const Simd<float, 4> g =
            _gridFromActor[0] * p[0] + _gridFromActor[1] * p[1] + _gridFromActor[2] * p[2] + _gridFromActor[3];
        int index[3];
        float offset[3];
        for (int k = 0; k < 3; ++k) {
            const float u = (g[k] - _lo[k]) * _inverseSpacing[k];
            if (!(u >= 0.0f && u <= float(_dims[k] - 1))) {
                return NodesSay::Nothing;
            }
            index[k] = std::min(int(u), _dims[k] - 2);
            offset[k] = g[k] - (_lo[k] + float(index[k]) * _spacing[k]);
        }
        const size_t sy = size_t(_dims[2]);
        const size_t sx = size_t(_dims[1]) * sy;
        const float* c = _values + size_t(index[0]) * sx + size_t(index[1]) * sy + size_t(index[2]);
        const float nodes[8] = {c[0], c[1], c[sy], c[sy + 1], c[sx], c[sx + 1], c[sx + sy], c[sx + sy + 1]};
        // Each node's value less its rounding, and the margin.
        float sure[8];
        float least = kInf;
        for (int n = 0; n < 8; ++n) {
            sure[n] = nodes[n] - 1e-5f * std::fabs(nodes[n]) - _margin;
            least = std::min(least, sure[n]);
        }
        // No node lies farther from the point than the cell's diagonal.
        if (least - _diagonal > _threshold) {
            return NodesSay::Beyond;
        }
        bool outside = false;
        for (int n = 0; n < 8; ++n) {
            const float ex = offset[0] - float((n >> 2) & 1) * _spacing[0];
            const float ey = offset[1] - float((n >> 1) & 1) * _spacing[1];
            const float ez = offset[2] - float(n & 1) * _spacing[2];
            const float awaySqr = ex * ex + ey * ey + ez * ez;
            const float aboveThreshold = sure[n] - _threshold;
            if (aboveThreshold > 0.0f && aboveThreshold * aboveThreshold > awaySqr) {
                return NodesSay::Beyond;
            }
            outside = outside || (sure[n] > 0.0f && sure[n] * sure[n] > awaySqr);
        }
        return outside ? NodesSay::Outside : NodesSay::Nothing;
    }

private:
    const float* _values = nullptr;
    NdArray<int, 3> _dims{0, 0, 0};
    NdArray<float, 3> _lo{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> _spacing{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> _inverseSpacing{0.0f, 0.0f, 0.0f};
    NdArray<Simd<float, 4>, 4> _gridFromActor{};
    float _diagonal = 0.0f;
    // Beyond rounding: a thousandth of a cell's diagonal and a millionth of the farthest coordinate.
    float _margin = 0.0f;
    float _threshold = 0.0f;
};

} // namespace

namespace {

// The lattice over the grid, no cell marked yet.
void StartFaceReads(const GridCells& grid, FaceReadCells& reads) {
    reads.origin = grid.origin;
    reads.count = grid.count;
    for (int k = 0; k < 3; ++k) {
        reads.inverseCell[k] = 1.0f / grid.size[k];
    }
    const size_t cells = size_t(grid.count[0]) * size_t(grid.count[1]) * size_t(grid.count[2]);
    reads.marked.assign((cells + 63) / 64, 0);
    // An empty box until a cell is marked.
    reads.markedLo = {1.0f, 1.0f, 1.0f};
    reads.markedHi = {0.0f, 0.0f, 0.0f};
}

} // namespace

ThinParts ThinPartsOf(const MeshColliderBvh<Aabb>& mesh, const GridCells& grid, float reach,
                      Span<const std::array<NdArray<float, 3>, 2>> sharpEdges) {
    ThinParts out;
    const std::vector<FacePart> parts = MeasureFaceParts(mesh, grid.size, kLeastCellsAcross, kThinnestSolidPart);
    const Aabb& box = mesh.GetMesh()->GetAabb();
    out.thinnest = std::min(box.max[0] - box.min[0], std::min(box.max[1] - box.min[1], box.max[2] - box.min[2]));
    const bool hasGrid = grid.count[0] > 0 && grid.count[1] > 0 && grid.count[2] > 0;
    // Along the box's thinnest axis until a thinner part is found.
    Vec3 across{0.0f, 0.0f, 0.0f};
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
        axis = box.max[k] - box.min[k] < box.max[axis] - box.min[axis] ? k : axis;
    }
    across[size_t(axis)] = 1.0f;
    for (const FacePart& part : parts) {
        if (part.thickness >= kThinnestSolidPart && part.thickness < out.thinnest) {
            out.thinnest = part.thickness;
            across = part.normal;
        }
        const Vec3& n = part.normal;
        const float cellAlong =
            std::fabs(n[0]) * grid.size[0] + std::fabs(n[1]) * grid.size[1] + std::fabs(n[2]) * grid.size[2];
        if (!hasGrid || !(part.thickness < kLeastCellsAcross * cellAlong)) {
            continue;
        }
        if (out.thinFaces++ == 0) {
            StartFaceReads(grid, out.reads);
        }
        // A point within a cell of the face reads the grid's nodes about it.
        MarkCells(out.reads, part.lo, part.hi,
                  {grid.size[0] + reach, grid.size[1] + reach, grid.size[2] + reach});
    }
    // About a sharp edge the trilinear distances round it off: the top of a tile reads lower
    // within a cell of its end, and a box sliding over a seam sinks there and meets the next tile.
    for (const std::array<Vec3, 2>& edge : sharpEdges) {
        if (!hasGrid) {
            break;
        }
        if (out.thinFaces == 0 && out.reads.marked.empty()) {
            StartFaceReads(grid, out.reads);
        }
        Vec3 lo;
        Vec3 hi;
        for (size_t k = 0; k < 3; ++k) {
            lo[k] = std::min(edge[0][k], edge[1][k]);
            hi[k] = std::max(edge[0][k], edge[1][k]);
        }
        MarkCells(out.reads, lo, hi, {grid.size[0] + reach, grid.size[1] + reach, grid.size[2] + reach});
    }
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    for (const Vec3& x : mesh.GetMesh()->GetCoordinates()) {
        const float along = vec3::Dot(x, across);
        lo = std::min(lo, along);
        hi = std::max(hi, along);
    }
    out.thinAsAWhole = hi - lo <= 1.5f * out.thinnest;
    return out;
}

namespace {

// What one query of the faces or of the grid found, in the order of the points it was given.
struct FoundContacts {
    DynamicArray<int> indices;
    DynamicArray<NdArray<float, 3>> positions;
    SdfInfo info;
    bool unit = true;

    void Clear() {
        indices.Clear();
        positions.Clear();
        info.distances.Clear();
        info.gradients.Clear();
        unit = true;
    }
};

// The points of one query split between the faces and the grid, and what each found.
struct FaceReadSplit {
    DynamicArray<int> near;
    DynamicArray<uint8_t> outside;
    DynamicArray<int> beyond;
    DynamicArray<NdArray<float, 3>> nearPoints;
    DynamicArray<NdArray<float, 3>> farPoints;
    DynamicArray<int> far;
    FoundContacts fromFaces;
    FoundContacts fromGrid;

    void Clear() {
        near.Clear();
        outside.Clear();
        beyond.Clear();
        nearPoints.Clear();
        farPoints.Clear();
        far.Clear();
        fromFaces.Clear();
        fromGrid.Clear();
    }
};

thread_local FaceReadSplit t_faceReadSplit;

} // namespace

void FindSdfPointContacts(Span<const NdArray<float, 3>> points, const GridSdf& grid, const CSdfSideMesh* sides,
                          const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                          DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                          SdfInfo& outSdfInfo, bool& outUnitGradients) {
    const bool readsFaces = sides != nullptr && sides->collider != nullptr && !sides->faceReads.marked.empty();
    if (!readsFaces) {
        grid.FindPointContacts(points, colliderToPoints, params, outIndices, outPositions, outSdfInfo,
                               outUnitGradients);
        return;
    }
    const Quaternion toCollider = colliderToPoints.rotation.Conjugate();
    if (!PointsMayMeetBox(points, colliderToPoints, sides->faceReads.markedLo, sides->faceReads.markedHi)) {
        grid.FindPointContacts(points, colliderToPoints, params, outIndices, outPositions, outSdfInfo,
                               outUnitGradients);
        return;
    }
    // The points of the marked cells: those whose faces are read (with whether they are outside)
    // and those the grid's nodes put beyond the threshold, left out as the faces would leave them.
    // The split's buffers are the thread's own, kept between calls: a robot's links meet each
    // other's marked cells on every contact pass.
    FaceReadSplit& split = t_faceReadSplit;
    split.Clear();
    DynamicArray<int>& near = split.near;
    DynamicArray<uint8_t>& outside = split.outside;
    DynamicArray<int>& beyond = split.beyond;
    const NodeDistanceBound nodes = grid.HasGrid() ? NodeDistanceBound(grid, params.threshold) : NodeDistanceBound();
    for (size_t i = 0; i < points.size(); ++i) {
        const NdArray<float, 3>& p = points[i];
        const Vec3 local = toCollider.Rotate({p[0] - colliderToPoints.translation[0],
                                              p[1] - colliderToPoints.translation[1],
                                              p[2] - colliderToPoints.translation[2]});
        if (!sides->faceReads.Covers(local)) {
            continue;
        }
        const NodesSay said = grid.HasGrid() ? nodes.At(local) : NodesSay::Nothing;
        if (said == NodesSay::Beyond) {
            beyond.push_back(int(i));
        } else {
            near.push_back(int(i));
            outside.push_back(uint8_t(said == NodesSay::Outside ? 1 : 0));
        }
    }
    if (near.empty() && beyond.empty()) {
        grid.FindPointContacts(points, colliderToPoints, params, outIndices, outPositions, outSdfInfo,
                               outUnitGradients);
        return;
    }
    // The faces' points and the grid's, each queried in its own order, and the answers merged back
    // into the points' order.
    DynamicArray<NdArray<float, 3>>& nearPoints = split.nearPoints;
    DynamicArray<NdArray<float, 3>>& farPoints = split.farPoints;
    DynamicArray<int>& far = split.far;
    nearPoints.Reserve(near.size());
    farPoints.Reserve(points.size() - near.size() - beyond.size());
    size_t next = 0;
    size_t skipped = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (next < near.size() && size_t(near[next]) == i) {
            nearPoints.push_back(points[i]);
            ++next;
        } else if (skipped < beyond.size() && size_t(beyond[skipped]) == i) {
            ++skipped;
        } else {
            far.push_back(int(i));
            farPoints.push_back(points[i]);
        }
    }
    FoundContacts& fromFaces = split.fromFaces;
    FoundContacts& fromGrid = split.fromGrid;
    FindMeshPointContactsOutside(Span<const NdArray<float, 3>>(nearPoints.data(), nearPoints.size()),
                                 Span<const uint8_t>(outside.data(), outside.size()), sides->collider.get(), params,
                                 colliderToPoints, fromFaces.indices, fromFaces.positions, fromFaces.info,
                                 fromFaces.unit);
    if (!farPoints.empty()) {
        grid.FindPointContacts(Span<const NdArray<float, 3>>(farPoints.data(), farPoints.size()), colliderToPoints,
                               params, fromGrid.indices, fromGrid.positions, fromGrid.info, fromGrid.unit);
    }
    const size_t total = fromFaces.indices.size() + fromGrid.indices.size();
    outIndices.Reserve(outIndices.size() + total);
    outPositions.Reserve(outPositions.size() + total);
    outSdfInfo.distances.Reserve(outSdfInfo.distances.size() + total);
    outSdfInfo.gradients.Reserve(outSdfInfo.gradients.size() + total);
    const auto append = [&](const FoundContacts& found, size_t k, int index) {
        outIndices.push_back(index);
        outPositions.push_back(found.positions[k]);
        outSdfInfo.distances.push_back(found.info.distances[k]);
        outSdfInfo.gradients.push_back(found.info.gradients[k]);
    };
    size_t a = 0;
    size_t b = 0;
    while (a < fromFaces.indices.size() || b < fromGrid.indices.size()) {
        const int fromFace = a < fromFaces.indices.size() ? near[size_t(fromFaces.indices[a])] : -1;
        const int fromCell = b < fromGrid.indices.size() ? far[size_t(fromGrid.indices[b])] : -1;
        if (fromCell < 0 || (fromFace >= 0 && fromFace < fromCell)) {
            append(fromFaces, a++, fromFace);
        } else {
            append(fromGrid, b++, fromCell);
        }
    }
    outUnitGradients = fromGrid.indices.empty();
}

} // namespace tarvo
