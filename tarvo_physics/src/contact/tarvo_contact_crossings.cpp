#include "contact/tarvo_contact_crossings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvo_core/geometry/bvh_tree.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The segment's parameter in [0, 1] where it meets the triangle (Moller-Trumbore), or a negative
// value.
float SegmentTriangle(const Vec3& from, const Vec3& d, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 e1 = Sub(b, a);
    const Vec3 e2 = Sub(c, a);
    const Vec3 p = Cross(d, e2);
    const float det = Dot(e1, p);
    if (!(std::fabs(det) > 0.0f)) {
        return -1.0f;
    }
    const float inv = 1.0f / det;
    const Vec3 s = Sub(from, a);
    const float u = Dot(s, p) * inv;
    if (!(u >= 0.0f && u <= 1.0f)) {
        return -1.0f;
    }
    const Vec3 q = Cross(s, e1);
    const float v = Dot(d, q) * inv;
    if (!(v >= 0.0f && u + v <= 1.0f)) {
        return -1.0f;
    }
    const float t = Dot(e2, q) * inv;
    return t >= 0.0f && t <= 1.0f ? t : -1.0f;
}

// The plane through `at` with the direction of n, or nothing for a zero or non-finite n.
bool PlaneThrough(const Vec3& n, const Vec3& at, FacePlane& out) {
    const float length = std::sqrt(Dot(n, n));
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return false;
    }
    out.normal = {n[0] / length, n[1] / length, n[2] / length};
    out.offset = Dot(out.normal, at);
    return true;
}

struct MeshHit {
    float t = 0.0f;
    Vec3 normal;
    Vec3 corner;
};

} // namespace

SegmentSide FindSegmentSide(const Obb& box, const Vec3& from, const Vec3& to) {
    SegmentSide out;
    // The box's rotation holds the rows of its box-to-local map: b = R^T (x - c).
    const auto& r = box.transform.rotation;
    const Vec3 c{box.transform.translation[0], box.transform.translation[1], box.transform.translation[2]};
    const Vec3 f = Sub(from, c);
    const Vec3 g = Sub(to, c);
    float b0[3];
    float b1[3];
    for (int k = 0; k < 3; ++k) {
        b0[k] = r[0][k] * f[0] + r[1][k] * f[1] + r[2][k] * f[2];
        b1[k] = r[0][k] * g[0] + r[1][k] * g[1] + r[2][k] * g[2];
    }
    // The slabs: where the segment's line is inside each, and which face it enters and leaves by.
    float enter = -kInfinity;
    float exit = kInfinity;
    int enterAxis = -1;
    int exitAxis = -1;
    float enterSign = 0.0f;
    float exitSign = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float half = box.halfExtents[k];
        const float d = b1[k] - b0[k];
        if (d == 0.0f) {
            if (!(std::fabs(b0[k]) <= half)) {
                return out;
            }
            continue;
        }
        const float a = (-half - b0[k]) / d;
        const float b = (half - b0[k]) / d;
        if (std::min(a, b) > enter) {
            enter = std::min(a, b);
            enterAxis = k;
            enterSign = d > 0.0f ? -1.0f : 1.0f;
        }
        if (std::max(a, b) < exit) {
            exit = std::max(a, b);
            exitAxis = k;
            exitSign = d > 0.0f ? 1.0f : -1.0f;
        }
    }
    if (!(enter <= exit) || !(exit >= 0.0f)) {
        return out;
    }
    const auto faceNormal = [&](int axis, float sign) {
        return Vec3{sign * r[0][axis], sign * r[1][axis], sign * r[2][axis]};
    };
    if (enter >= 0.0f) {
        if (!(enter <= 1.0f)) {
            return out;
        }
        out.side.normal = faceNormal(enterAxis, enterSign);
    } else {
        // The start is inside (a segment along a face's plane counts it inside): its nearest face.
        int nearest = 0;
        for (int k = 1; k < 3; ++k) {
            if (box.halfExtents[k] - std::fabs(b0[k]) < box.halfExtents[nearest] - std::fabs(b0[nearest])) {
                nearest = k;
            }
        }
        enterAxis = nearest;
        out.side.normal = faceNormal(nearest, b0[nearest] >= 0.0f ? 1.0f : -1.0f);
    }
    out.found = true;
    out.side.offset = Dot(out.side.normal, c) + box.halfExtents[enterAxis];
    out.leftThroughFarSide = exitAxis >= 0 && exit <= 1.0f && Dot(faceNormal(exitAxis, exitSign), out.side.normal) < 0.0f;
    return out;
}

SegmentSide FindSegmentSide(const Sphere& sphere, const Vec3& from, const Vec3& to) {
    SegmentSide out;
    const Vec3 f = Sub(from, sphere.center);
    const Vec3 d = Sub(to, from);
    const float c = Dot(f, f) - sphere.radius * sphere.radius;
    const float a = Dot(d, d);
    if (!(sphere.radius > 0.0f)) {
        return out;
    }
    if (c < 0.0f) {
        // Inside: the side of its nearest surface point.
        const Vec3 surface = {sphere.center[0], sphere.center[1], sphere.center[2]};
        if (!PlaneThrough(f, surface, out.side)) {
            return out;
        }
        out.side.offset += sphere.radius;
    } else {
        const float b = Dot(f, d);
        const float discriminant = b * b - a * c;
        if (!(a > 0.0f) || b >= 0.0f || !(discriminant >= 0.0f)) {
            return out;
        }
        const float t = (-b - std::sqrt(discriminant)) / a;
        if (!(t >= 0.0f && t <= 1.0f)) {
            return out;
        }
        const Vec3 at{from[0] + t * d[0], from[1] + t * d[1], from[2] + t * d[2]};
        if (!PlaneThrough(Sub(at, sphere.center), at, out.side)) {
            return out;
        }
    }
    out.found = true;
    // Where the segment leaves the sphere, if it does.
    const Vec3 end = Sub(to, sphere.center);
    if (Dot(end, end) > sphere.radius * sphere.radius) {
        out.leftThroughFarSide = Dot(end, out.side.normal) < 0.0f;
    }
    return out;
}

SegmentSide FindSegmentSide(const MeshColliderBvh<Aabb>& mesh, const Vec3& from, const Vec3& to, bool toInside) {
    SegmentSide out;
    const BvhTree<Aabb>* tree = mesh.GetBvh();
    const auto* object = tree != nullptr ? dynamic_cast<const TriangularMeshBvhObject<Aabb>*>(tree->GetObject()) : nullptr;
    if (object == nullptr || object->GetTriangles() == nullptr) {
        return out;
    }
    const Span<const Vec3> nodes = object->GetCoordinates();
    const int* triangles = object->GetTriangles();
    const auto corner = [&](int triangle, int k) -> const Vec3& { return nodes[size_t(triangles[3 * triangle + k])]; };
    Aabb span;
    for (int k = 0; k < 3; ++k) {
        span.min[k] = std::min(from[k], to[k]);
        span.max[k] = std::max(from[k], to[k]);
    }
    const Vec3 d = Sub(to, from);
    std::vector<MeshHit> hits;
    tree->Query(span, [&](int triangle) {
        const Vec3& a = corner(triangle, 0);
        const Vec3& b = corner(triangle, 1);
        const Vec3& c = corner(triangle, 2);
        const float t = SegmentTriangle(from, d, a, b, c);
        if (t >= 0.0f) {
            hits.push_back({t, Cross(Sub(b, a), Sub(c, a)), a});
        }
    });
    std::sort(hits.begin(), hits.end(), [](const MeshHit& x, const MeshHit& y) { return x.t < y.t; });
    size_t next = 0;
    if (!hits.empty() && Dot(hits[0].normal, d) < 0.0f) {
        // Entered from outside through the first face met.
        if (!PlaneThrough(hits[0].normal, hits[0].corner, out.side)) {
            return out;
        }
        next = 1;
    } else {
        // Inside at the start (or never inside): the side of its nearest face when it is inside.
        if (hits.empty() && !toInside) {
            return out;
        }
        float distanceSqr = 0.0f;
        const Simd<float, 4> p{from[0], from[1], from[2], 1.0f};
        const int nearest = mesh.FindClosestTriangle(p, -1, distanceSqr);
        if (nearest < 0 || !(mesh.ComputeSign(p, nearest, nullptr, nullptr) < 0.0f)) {
            return out;
        }
        const Vec3& a = corner(nearest, 0);
        if (!PlaneThrough(Cross(Sub(corner(nearest, 1), a), Sub(corner(nearest, 2), a)), a, out.side)) {
            return out;
        }
    }
    out.found = true;
    for (size_t i = next; i < hits.size(); ++i) {
        if (Dot(hits[i].normal, d) > 0.0f) {
            out.leftThroughFarSide = Dot(hits[i].normal, out.side.normal) < 0.0f;
            break;
        }
    }
    return out;
}

float HalfThickness(const Obb& box) {
    return std::min(box.halfExtents[0], std::min(box.halfExtents[1], box.halfExtents[2]));
}

float HalfThickness(const Sphere& sphere) { return sphere.radius; }

} // namespace tarvo
