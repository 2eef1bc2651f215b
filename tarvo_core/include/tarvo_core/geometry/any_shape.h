#pragma once

#include <variant>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

// Sphere: p is inside when |p - center|^2 <= radius^2 (the surface counts as inside).
struct Sphere {
    NdArray<float, 3> center{};
    float radius = 0.0f;
};

// Axis-aligned box. Each corner is a point in a 16-byte four-lane slot; boxes the engine builds
// set the w lane to 1 and no test reads it (the saved form has x, y, z only). A box with
// min > max on an axis contains nothing; the engine never normalises one.
struct Aabb {
    Simd<float, 4> min{0.0f, 0.0f, 0.0f, 1.0f};
    Simd<float, 4> max{0.0f, 0.0f, 0.0f, 1.0f};
};

// Rigid transform held as a 3x3 rotation (three rows of four lanes, w lanes 0) and a
// translation (w lane 1): p -> R p + t. The default is the identity.
struct MatrixTransformRT {
    NdArray<Simd<float, 4>, 3> rotation{Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
                                        Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
    Simd<float, 4> translation{0.0f, 0.0f, 0.0f, 1.0f};
};

// Oriented box: the columns of the rotation are the box axes in world space, the translation is
// the centre, halfExtents the half side lengths along the box's own axes (w lane 0).
struct Obb {
    MatrixTransformRT transform;
    Simd<float, 4> halfExtents{0.0f, 0.0f, 0.0f, 0.0f};
};

// Half-space normal . p <= distance. The normal is used as stored (not normalised), so the
// distance is measured in units of |normal|.
struct Plane {
    NdArray<float, 3> normal{0.0f, 1.0f, 0.0f};
    float distance = 0.0f;
};

// Exactly one of the four shapes; alternative indices 0 to 3 in this order.
using AnyShape = std::variant<Sphere, Aabb, Obb, Plane>;

// Inclusive point tests; the w lanes of the shapes never take part.
inline bool IsPointInShape(const Sphere& s, const NdArray<float, 3>& p) {
    const float dx = p[0] - s.center[0];
    const float dy = p[1] - s.center[1];
    const float dz = p[2] - s.center[2];
    return dx * dx + dy * dy + dz * dz <= s.radius * s.radius;
}
inline bool IsPointInShape(const Aabb& b, const NdArray<float, 3>& p) {
    return b.min[0] <= p[0] && p[0] <= b.max[0] && b.min[1] <= p[1] && p[1] <= b.max[1] && b.min[2] <= p[2] &&
           p[2] <= b.max[2];
}
inline bool IsPointInShape(const Obb& b, const NdArray<float, 3>& p) {
    const float dx = p[0] - b.transform.translation[0];
    const float dy = p[1] - b.transform.translation[1];
    const float dz = p[2] - b.transform.translation[2];
    // The rows of R weighted by the offset components: l = R^T (p - t).
    const NdArray<Simd<float, 4>, 3>& r = b.transform.rotation;
    for (int k = 0; k < 3; ++k) {
        const float l = dx * r[0][k] + dy * r[1][k] + dz * r[2][k];
        if (!(std::fabs(l) <= b.halfExtents[k])) {
            return false;
        }
    }
    return true;
}
inline bool IsPointInShape(const Plane& plane, const NdArray<float, 3>& p) {
    return plane.normal[0] * p[0] + plane.normal[1] * p[1] + plane.normal[2] * p[2] <= plane.distance;
}

// Places every point by transform (rotation, then translation) and keeps those inside the shape:
// returns their count n, with their indices (ascending) in outIndices[0, n) and the placed points
// in outPointsInShape[0, n). Both outputs must be as long as inPoints; entries from n on are left
// as they were.
TARVO_CORE_API int FindPointsInAnyShape(const AnyShape& shape, Span<const NdArray<float, 3>> inPoints,
                                        const TransformRT& transform, Span<NdArray<float, 3>> outPointsInShape,
                                        Span<int> outIndices);

// The smallest axis-aligned box around the shape (w lanes 1). A plane whose normal lies within
// 0.99999 of a coordinate axis (tested +x, +y, +z, then -x, -y, -z) bounds only that axis, by its
// distance; any other plane gives the unbounded box.
TARVO_CORE_API Aabb BoundingAabb(const AnyShape& shape);

// The shape moved by transform, kept of its kind: a sphere's centre moves, a box becomes the box
// around its eight moved corners, an oriented box composes its frame, a plane turns its normal
// and moves its distance with the translation.
TARVO_CORE_API AnyShape TransformShape(const AnyShape& shape, const TransformRT& transform);

// BoundingAabb(TransformShape(shape, transform)), the same operations on the same values, without
// the moved shape in between.
TARVO_CORE_API Aabb BoundingAabbOfTransformed(const AnyShape& shape, const TransformRT& transform);

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Sphere)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Aabb)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::MatrixTransformRT)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Obb)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Plane)
