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

} // namespace

ThinParts ThinPartsOf(const MeshColliderBvh<Aabb>& mesh, const GridCells& grid, float reach) {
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
            FaceReadCells& reads = out.reads;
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
        // A point within a cell of the face reads the grid's nodes about it.
        MarkCells(out.reads, part.lo, part.hi,
                  {grid.size[0] + reach, grid.size[1] + reach, grid.size[2] + reach});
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
    DynamicArray<int> near;
    for (size_t i = 0; i < points.size(); ++i) {
        const NdArray<float, 3>& p = points[i];
        const Vec3 local = toCollider.Rotate({p[0] - colliderToPoints.translation[0],
                                              p[1] - colliderToPoints.translation[1],
                                              p[2] - colliderToPoints.translation[2]});
        if (sides->faceReads.Covers(local)) {
            near.push_back(int(i));
        }
    }
    if (near.empty()) {
        grid.FindPointContacts(points, colliderToPoints, params, outIndices, outPositions, outSdfInfo,
                               outUnitGradients);
        return;
    }
    // The points split in two, each queried in its own order, and the answers merged back into
    // the points' order.
    DynamicArray<NdArray<float, 3>> nearPoints;
    DynamicArray<NdArray<float, 3>> farPoints;
    DynamicArray<int> far;
    nearPoints.Reserve(near.size());
    farPoints.Reserve(points.size() - near.size());
    size_t next = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (next < near.size() && size_t(near[next]) == i) {
            nearPoints.push_back(points[i]);
            ++next;
        } else {
            far.push_back(int(i));
            farPoints.push_back(points[i]);
        }
    }
    struct Found {
        DynamicArray<int> indices;
        DynamicArray<NdArray<float, 3>> positions;
        SdfInfo info;
        bool unit = true;
    };
    Found fromFaces;
    Found fromGrid;
    FindPointContactsT<MeshColliderBvh<Aabb>>(Span<const NdArray<float, 3>>(nearPoints.data(), nearPoints.size()),
                                              sides->collider.get(), params, colliderToPoints, fromFaces.indices,
                                              fromFaces.positions, fromFaces.info, fromFaces.unit);
    if (!farPoints.empty()) {
        grid.FindPointContacts(Span<const NdArray<float, 3>>(farPoints.data(), farPoints.size()), colliderToPoints,
                               params, fromGrid.indices, fromGrid.positions, fromGrid.info, fromGrid.unit);
    }
    const size_t total = fromFaces.indices.size() + fromGrid.indices.size();
    outIndices.Reserve(outIndices.size() + total);
    outPositions.Reserve(outPositions.size() + total);
    outSdfInfo.distances.Reserve(outSdfInfo.distances.size() + total);
    outSdfInfo.gradients.Reserve(outSdfInfo.gradients.size() + total);
    const auto append = [&](const Found& found, size_t k, int index) {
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
