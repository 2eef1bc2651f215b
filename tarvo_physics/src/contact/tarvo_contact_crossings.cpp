#include "contact/tarvo_contact_crossings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvo_core/geometry/bvh_tree.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The segment's parameter where it meets the triangle (Moller-Trumbore), or a negative value.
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
    if (u < 0.0f || u > 1.0f) {
        return -1.0f;
    }
    const Vec3 q = Cross(s, e1);
    const float v = Dot(d, q) * inv;
    if (v < 0.0f || u + v > 1.0f) {
        return -1.0f;
    }
    const float t = Dot(e2, q) * inv;
    return t >= 0.0f && t <= 1.0f ? t : -1.0f;
}

} // namespace

bool FindEntryPlane(const Obb& box, const Vec3& from, const Vec3& to, EntryPlane& out) {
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
    float enter = -std::numeric_limits<float>::infinity();
    float exit = std::numeric_limits<float>::infinity();
    int axis = -1;
    float side = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float half = box.halfExtents[k];
        const float d = b1[k] - b0[k];
        if (d == 0.0f) {
            if (!(std::fabs(b0[k]) <= half)) {
                return false;
            }
            continue;
        }
        const float a = (-half - b0[k]) / d;
        const float b = (half - b0[k]) / d;
        const float near = std::min(a, b);
        if (near > enter) {
            enter = near;
            axis = k;
            side = d > 0.0f ? -1.0f : 1.0f;
        }
        exit = std::min(exit, std::max(a, b));
    }
    // A start inside the box has its entry behind it.
    if (axis < 0 || !(enter >= 0.0f && enter <= 1.0f && enter <= exit)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        out.normal[i] = side * r[i][axis];
    }
    out.offset = Dot(out.normal, c) + box.halfExtents[axis];
    return true;
}

bool FindEntryPlane(const Sphere& sphere, const Vec3& from, const Vec3& to, EntryPlane& out) {
    const Vec3 f = Sub(from, sphere.center);
    const Vec3 d = Sub(to, from);
    const float rr = sphere.radius * sphere.radius;
    const float c = Dot(f, f) - rr;
    const float a = Dot(d, d);
    if (!(c >= 0.0f) || !(a > 0.0f)) {
        return false;
    }
    const float b = Dot(f, d);
    const float discriminant = b * b - a * c;
    if (b >= 0.0f || !(discriminant >= 0.0f)) {
        return false;
    }
    const float t = (-b - std::sqrt(discriminant)) / a;
    if (!(t >= 0.0f && t <= 1.0f) || !(sphere.radius > 0.0f)) {
        return false;
    }
    const Vec3 at{from[0] + t * d[0], from[1] + t * d[1], from[2] + t * d[2]};
    const Vec3 n = Sub(at, sphere.center);
    const float length = std::sqrt(Dot(n, n));
    if (!(length > 0.0f)) {
        return false;
    }
    out.normal = {n[0] / length, n[1] / length, n[2] / length};
    out.offset = Dot(out.normal, at);
    return true;
}

bool FindEntryPlane(const MeshColliderBvh<Aabb>& mesh, const Vec3& from, const Vec3& to, EntryPlane& out) {
    const BvhTree<Aabb>* tree = mesh.GetBvh();
    const auto* object = tree != nullptr ? dynamic_cast<const TriangularMeshBvhObject<Aabb>*>(tree->GetObject()) : nullptr;
    if (object == nullptr || object->GetTriangles() == nullptr) {
        return false;
    }
    const Span<const Vec3> nodes = object->GetCoordinates();
    const int* triangles = object->GetTriangles();
    Aabb span;
    for (int k = 0; k < 3; ++k) {
        span.min[k] = std::min(from[k], to[k]);
        span.max[k] = std::max(from[k], to[k]);
    }
    const Vec3 d = Sub(to, from);
    float first = std::numeric_limits<float>::infinity();
    Vec3 normal{0.0f, 0.0f, 0.0f};
    Vec3 corner{0.0f, 0.0f, 0.0f};
    tree->Query(span, [&](int triangle) {
        const Vec3& a = nodes[size_t(triangles[3 * triangle])];
        const Vec3& b = nodes[size_t(triangles[3 * triangle + 1])];
        const Vec3& c = nodes[size_t(triangles[3 * triangle + 2])];
        const float t = SegmentTriangle(from, d, a, b, c);
        if (t >= 0.0f && t < first) {
            first = t;
            normal = Cross(Sub(b, a), Sub(c, a));
            corner = a;
        }
    });
    // The first face met must be crossed inwards: one crossed outwards had the start inside.
    const float length = std::sqrt(Dot(normal, normal));
    if (!(first <= 1.0f) || !(length > 0.0f) || !(Dot(normal, d) < 0.0f)) {
        return false;
    }
    out.normal = {normal[0] / length, normal[1] / length, normal[2] / length};
    out.offset = Dot(out.normal, corner);
    return true;
}

float HalfThickness(const Obb& box) {
    return std::min(box.halfExtents[0], std::min(box.halfExtents[1], box.halfExtents[2]));
}

float HalfThickness(const Sphere& sphere) { return sphere.radius; }

} // namespace tarvo
