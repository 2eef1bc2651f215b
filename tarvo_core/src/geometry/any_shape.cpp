/*
 * Answers questions about a shape variant: which points lie inside it, which axis-aligned box
 * encloses it, and what it becomes under a rigid transform. Each public function uses std::visit
 * to reach the helper overload for the held shape, so a new alternative needs its own BoxOf and
 * Moved here as well as an IsPointInShape. The reflection blocks at the end describe the shapes'
 * fields, with box corners exposed as three numbers although they occupy four lanes.
 */
#include "tarvo_core/geometry/any_shape.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

// Hits are packed at the front of both outputs in input order and their number is returned; slots
// past it are left untouched. If only points 1 and 4 are inside, outIndices starts 1, 4 and the
// result is 2. The points written are the transformed ones.
template <typename Shape>
int CollectInside(const Shape& shape, Span<const NdArray<float, 3>> inPoints, const TransformRT& transform,
                  Span<NdArray<float, 3>> outPointsInShape, Span<int> outIndices) {
    int n = 0;
    const int count = static_cast<int>(inPoints.size());
    for (int i = 0; i < count; ++i) {
        const NdArray<float, 3> p = transform.TransformPoint(inPoints[i]);
        if (IsPointInShape(shape, p)) {
            outIndices[n] = i;
            outPointsInShape[n] = p;
            ++n;
        }
    }
    return n;
}

} // namespace

// The transform must take the points into the shape's own frame. Both outputs need the full input
// length, because every point may be inside and CollectInside does not check for room.
int FindPointsInAnyShape(const AnyShape& shape, Span<const NdArray<float, 3>> inPoints, const TransformRT& transform,
                         Span<NdArray<float, 3>> outPointsInShape, Span<int> outIndices) {
    TARVO_ASSERT_MSG(inPoints.size() == outPointsInShape.size(), "Incorrect output size");
    TARVO_ASSERT_MSG(inPoints.size() == outIndices.size(), "Incorrect output size");
    return std::visit(
        [&](const auto& s) { return CollectInside(s, inPoints, transform, outPointsInShape, outIndices); }, shape);
}

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// How close to a coordinate axis a plane's normal must be for the plane to bound that axis.
constexpr float kAxisAlignedNormal = 0.99999f;

Aabb BoxAround(const NdArray<float, 3>& lo, const NdArray<float, 3>& hi) {
    return {Simd<float, 4>{lo[0], lo[1], lo[2], 1.0f}, Simd<float, 4>{hi[0], hi[1], hi[2], 1.0f}};
}

Aabb BoxOf(const Sphere& s) {
    const float r = s.radius;
    return BoxAround({s.center[0] - r, s.center[1] - r, s.center[2] - r},
                     {s.center[0] + r, s.center[1] + r, s.center[2] + r});
}

Aabb BoxOf(const Aabb& b) {
    return b;
}

// The axes of the box are the columns of its rotation: along world axis i it reaches
// sum_k |R[i][k]| h_k from its centre.
Aabb BoxOf(const Obb& b) {
    NdArray<float, 3> lo{};
    NdArray<float, 3> hi{};
    for (int i = 0; i < 3; ++i) {
        float reach = 0.0f;
        for (int k = 0; k < 3; ++k) {
            reach += std::fabs(b.transform.rotation[i][k]) * b.halfExtents[k];
        }
        lo[i] = b.transform.translation[i] - reach;
        hi[i] = b.transform.translation[i] + reach;
    }
    return BoxAround(lo, hi);
}

// The plane stands for the half-space normal . x <= distance. Normal (0, 0, -1) with distance 2
// means z >= -2, so lo[2] becomes -2; a tilted normal leaves all six sides infinite.
Aabb BoxOf(const Plane& p) {
    NdArray<float, 3> lo{-kInfinity, -kInfinity, -kInfinity};
    NdArray<float, 3> hi{kInfinity, kInfinity, kInfinity};
    for (int k = 0; k < 3; ++k) {
        if (p.normal[k] > kAxisAlignedNormal) {
            hi[k] = p.distance;
            return BoxAround(lo, hi);
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (p.normal[k] < -kAxisAlignedNormal) {
            lo[k] = -p.distance;
            return BoxAround(lo, hi);
        }
    }
    return BoxAround(lo, hi);
}

NdArray<float, 3> Lanes(const Simd<float, 4>& v) {
    return {v[0], v[1], v[2]};
}

Sphere Moved(const Sphere& s, const TransformRT& t) {
    return Sphere{t.TransformPoint(s.center), s.radius};
}

// Boxes the eight moved corners; bits 0, 1 and 2 of c pick max over min on x, y and z, so c = 5 is
// max x, min y, max z. Rotation enlarges the result: a box from -1 to 1 reaches about 1.41 on x
// and y after 45 degrees about z.
Aabb Moved(const Aabb& b, const TransformRT& t) {
    NdArray<float, 3> lo{kInfinity, kInfinity, kInfinity};
    NdArray<float, 3> hi{-kInfinity, -kInfinity, -kInfinity};
    for (int c = 0; c < 8; ++c) {
        const NdArray<float, 3> corner{(c & 1) != 0 ? b.max[0] : b.min[0], (c & 2) != 0 ? b.max[1] : b.min[1],
                                       (c & 4) != 0 ? b.max[2] : b.min[2]};
        const NdArray<float, 3> p = t.TransformPoint(corner);
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], p[i]);
            hi[i] = std::max(hi[i], p[i]);
        }
    }
    return BoxAround(lo, hi);
}

Obb Moved(const Obb& b, const TransformRT& t) {
    // The copy carries halfExtents over unchanged, since a rigid motion preserves lengths.
    Obb moved = b;
    // Each column (box axis) is turned by the transform's rotation.
    for (int k = 0; k < 3; ++k) {
        const NdArray<float, 3> axis =
            t.TransformVector({b.transform.rotation[0][k], b.transform.rotation[1][k], b.transform.rotation[2][k]});
        for (int i = 0; i < 3; ++i) {
            moved.transform.rotation[i][k] = axis[i];
        }
    }
    const NdArray<float, 3> centre = t.TransformPoint(Lanes(b.transform.translation));
    moved.transform.translation = Simd<float, 4>{centre[0], centre[1], centre[2], 1.0f};
    return moved;
}

// A point with n . x = d moves to R x + t, so the new distance is d plus the turned normal's dot
// product with t. Normal (1, 0, 0) at distance 2, moved by (3, 0, 0), ends at distance 5.
Plane Moved(const Plane& p, const TransformRT& t) {
    const NdArray<float, 3> n = t.TransformVector(p.normal);
    return Plane{n, p.distance + n[0] * t.translation[0] + n[1] * t.translation[1] + n[2] * t.translation[2]};
}

} // namespace

Aabb BoundingAabb(const AnyShape& shape) {
    return std::visit([](const auto& s) { return BoxOf(s); }, shape);
}

AnyShape TransformShape(const AnyShape& shape, const TransformRT& transform) {
    return std::visit([&](const auto& s) { return AnyShape(Moved(s, transform)); }, shape);
}

// Moving before boxing keeps the result tight for an Obb; moving its box instead could enlarge it.
Aabb BoundingAabbOfTransformed(const AnyShape& shape, const TransformRT& transform) {
    return std::visit([&](const auto& s) { return BoxOf(Moved(s, transform)); }, shape);
}

} // namespace tarvo

namespace {

// A point held in a four-lane slot: saved as its x, y and z only.
struct alignas(16) PointInFourLanes {
    float lanes[4];
};
// Box corners are reflected through this type at the offsets of the real Simd members, so both
// layouts must agree.
static_assert(sizeof(PointInFourLanes) == sizeof(tarvo::Simd<float, 4>) &&
              alignof(PointInFourLanes) == alignof(tarvo::Simd<float, 4>));

const RIdidive::TypeInfo& PointInFourLanesTypeInfo() {
    static RIdidive::detail::TypeInfoSlot slot;
    return RIdidive::detail::GetTypeInfoOnce(slot, [] {
        return std::cref(RIdidive::detail::BuildFixedArray<PointInFourLanes, float>("tarvo::Vec3r", false, 3, false));
    });
}

} // namespace

SR_BeginStruct(tarvo::Sphere)
    SR_Field(center)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(radius)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()

SR_BeginStruct(tarvo::Aabb)
    sr.Field("min", offsetof(SR_Self, min), PointInFourLanesTypeInfo());
    sr.Field("max", offsetof(SR_Self, max), PointInFourLanesTypeInfo());
SR_EndStruct()

SR_BeginStruct(tarvo::MatrixTransformRT)
    SR_Field(rotation)
    SR_Field(translation)
SR_EndStruct()

SR_BeginStruct(tarvo::Obb)
    SR_Field(transform)
    SR_Field(halfExtents)
SR_EndStruct()

SR_BeginStruct(tarvo::Plane)
    SR_Field(normal)
    SR_Field(distance)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()
