#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

class GridSdf;
struct FaceReadCells;

// An actor's bounding volume in its root frame: Sphere, Aabb, Obb or Plane (index 0 to 3). A
// plane's solid side is normal . x <= distance.
using BoundingVolume = AnyShape;

// A grid signed-distance collider as seen from the colliding actor: nodes pass when the grid
// distance at their centre (times the grid's scale) is at most their radius plus threshold.
struct GridSdfQueryShape {
    const GridSdf* gridSdf = nullptr;
    float threshold = 0.0f;
    // Query frame (the colliding actor's root frame) to the grid's frame.
    MatrixTransformRT gridFromQuery;
    // The cells where the collider reads its faces rather than its grid (thin parts, a static
    // mesh's sharp edges), in the collider's frame, and the query frame to it: a node near them
    // passes whatever the grid says, since the grid does not resolve what is there.
    const FaceReadCells* faceReads = nullptr;
    TransformRT colliderFromQuery;
};

// What the sample hierarchy is searched with. The order differs from BoundingVolume's.
using QueryShape = std::variant<Plane, Sphere, Obb, Aabb, GridSdfQueryShape>;

// The volume widened by x (0 and +infinity allowed), of the same kind.
BoundingVolume ExpandBoundingVolume(const BoundingVolume& volume, float x);
// The volume placed by transform, of the same kind (a box grows to hold its turned corners).
BoundingVolume TransformBoundingVolume(const BoundingVolume& volume, const TransformRT& transform);
// Whether two volumes meet; touching counts, and a volume with a NaN field meets nothing. Two
// planes fail to meet only when their normals are exactly opposite and b's distance is below
// the negated distance of a.
bool BoundingVolumesOverlap(const BoundingVolume& a, const BoundingVolume& b);

// Whether any field of the volume is NaN.
bool BoundingVolumeHasNaN(const BoundingVolume& volume);

// BoundingVolumesOverlap of two volumes the caller has found free of NaN, for a volume tested
// against many: the check is made once rather than at every test.
bool NaNFreeBoundingVolumesOverlap(const BoundingVolume& a, const BoundingVolume& b);
// The box holding a volume now and one at the stage start, each in its own frame placed by its
// transform: what a body moved straight from one to the other swept through. Nothing for an
// unbounded volume (a plane).
std::optional<BoundingVolume> SweptVolume(const BoundingVolume& localNow, const TransformRT& now,
                                          const BoundingVolume& localAtStart, const TransformRT& start);
QueryShape ToQueryShape(const BoundingVolume& volume);
// Empties out, then appends the element indices of every leaf of the hierarchy whose sphere (and
// every ancestor's) the shape accepts, depth first, first child first.
void CollectSamplesInShape(const BvhTree<Sphere>& hierarchy, const QueryShape& shape, DynamicArray<int32_t>& out);

// The grid distance used by the hierarchy search: the trilinear value in the clamped cell, and
// beyond the grid box the length of (value, distance outside the box) when the value is not
// negative. In the grid's own units (not scaled).
float GridDistanceForQuery(const GridSdf& grid, const NdArray<float, 3>& pointInGrid);

} // namespace tarvo
