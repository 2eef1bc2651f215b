#include "contact/tarvo_contact_crossings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/tetrahedral_map.h"
#include "tarvo_core/geometry/vec3_ops.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "contact/tarvo_buried_faces.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_point_cloud_contact.h"

namespace tarvo {

Aabb SegmentBox(const NdArray<float, 3>& from, const NdArray<float, 3>& to) {
    Aabb box;
    for (int k = 0; k < 3; ++k) {
        box.min[k] = std::min(from[k], to[k]);
        box.max[k] = std::max(from[k], to[k]);
    }
    return box;
}

namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

using vec3::Cross;
using vec3::Dot;
using vec3::Sub;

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


// A mesh collider's tree and its triangles' corners.
struct MeshFaces {
    const BvhTree<Aabb>* tree = nullptr;
    const TriangularMeshBvhObject<Aabb>* object = nullptr;
    Span<const Vec3> nodes;
    const int* triangles = nullptr;

    const Vec3& Corner(int triangle, int k) const { return nodes[size_t(triangles[3 * triangle + k])]; }
};

// Nothing for a collider without a tree of triangles.
std::optional<MeshFaces> FacesOf(const MeshColliderBvh<Aabb>& mesh) {
    const BvhTree<Aabb>* tree = mesh.GetBvh();
    const auto* object = tree != nullptr ? dynamic_cast<const TriangularMeshBvhObject<Aabb>*>(tree->GetObject()) : nullptr;
    if (object == nullptr || object->GetTriangles() == nullptr) {
        return std::nullopt;
    }
    return MeshFaces{tree, object, object->GetCoordinates(), object->GetTriangles()};
}

} // namespace

SegmentSide FindSegmentSide(const Obb& box, const Vec3& from, const Vec3& to, const Vec3* outward) {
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
        float sign = b0[nearest] >= 0.0f ? 1.0f : -1.0f;
        if (outward != nullptr) {
            // A face turned the way the body's own surface faces is one the sample cannot have come
            // through: it came through the face it leaves by when moved back into its body.
            float back[3];
            for (int k = 0; k < 3; ++k) {
                back[k] = -(r[0][k] * (*outward)[0] + r[1][k] * (*outward)[1] + r[2][k] * (*outward)[2]);
            }
            if (sign * back[nearest] < -0.5f) {
                float least = kInfinity;
                for (int k = 0; k < 3; ++k) {
                    if (back[k] != 0.0f) {
                        const float bound = back[k] > 0.0f ? box.halfExtents[k] : -box.halfExtents[k];
                        const float t = (bound - b0[k]) / back[k];
                        if (t < least) {
                            least = t;
                            nearest = k;
                            sign = back[k] > 0.0f ? 1.0f : -1.0f;
                        }
                    }
                }
            }
        }
        enterAxis = nearest;
        out.side.normal = faceNormal(nearest, sign);
        out.startedInside = true;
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
        out.startedInside = true;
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

SegmentSide FindSegmentSide(const MeshColliderBvh<Aabb>& mesh, const Vec3& from, const Vec3& to, bool toInside,
                            const Vec3* outward, float thickness, bool buriedFaces) {
    SegmentSide out;
    const std::optional<MeshFaces> faces = FacesOf(mesh);
    if (!faces.has_value()) {
        return out;
    }
    const BvhTree<Aabb>* tree = faces->tree;
    const auto corner = [&](int triangle, int k) -> const Vec3& { return faces->Corner(triangle, k); };
    const Vec3 d = Sub(to, from);
    std::vector<MeshHit> hits;
    tree->Query(SegmentBox(from, to), [&](int triangle) {
        const Vec3& a = corner(triangle, 0);
        const Vec3& b = corner(triangle, 1);
        const Vec3& c = corner(triangle, 2);
        const float t = SegmentTriangle(from, d, a, b, c);
        const Vec3 normal = Cross(Sub(b, a), Sub(c, a));
        if (t >= 0.0f && !(buriedFaces && BuriedAt(mesh, vec3::Add(from, vec3::Scale(d, t)), normal))) {
            hits.push_back({t, normal, a});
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
        int nearest = mesh.FindClosestTriangle(p, -1, distanceSqr);
        if (buriedFaces && nearest >= 0) {
            // The nearest face may lie against another part: the side is the open face's.
            nearest = InsideMeshParts(mesh, from) ? NearestOpenTriangle(mesh, from) : -1;
        } else if (nearest < 0 || !(mesh.ComputeSign(p, nearest, nullptr, nullptr) < 0.0f)) {
            return out;
        }
        if (nearest < 0) {
            return out;
        }
        const Vec3& a = corner(nearest, 0);
        if (!PlaneThrough(Cross(Sub(corner(nearest, 1), a), Sub(corner(nearest, 2), a)), a, out.side)) {
            return out;
        }
        if (outward != nullptr && Dot(out.side.normal, *outward) > 0.5f) {
            // A face turned the way the body's own surface faces is one the sample cannot have come
            // through: it came through the first face it leaves by when moved back into its body,
            // within the mesh's thickness.
            const Vec3 back = vec3::Scale(*outward, -thickness);
            MeshHit exit{kInfinity, {}, {}};
            tree->Query(SegmentBox(from, vec3::Add(from, back)), [&](int triangle) {
                const Vec3& p = corner(triangle, 0);
                const Vec3& q = corner(triangle, 1);
                const Vec3& w = corner(triangle, 2);
                const Vec3 n = Cross(Sub(q, p), Sub(w, p));
                if (!(Dot(n, back) > 0.0f)) {
                    return;
                }
                const float t = SegmentTriangle(from, back, p, q, w);
                if (t >= 0.0f && t < exit.t) {
                    exit = {t, n, p};
                }
            });
            FacePlane side;
            if (exit.t < kInfinity && PlaneThrough(exit.normal, exit.corner, side)) {
                out.side = side;
            }
        }
        out.startedInside = true;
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

float MeasureThickness(const MeshColliderBvh<Aabb>& mesh, Vec3* direction) {
    const std::optional<MeshFaces> faces = FacesOf(mesh);
    if (!faces.has_value() || mesh.GetMesh() == nullptr) {
        return 0.0f;
    }
    const Aabb& box = mesh.GetMesh()->GetAabb();
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
        if (box.max[k] - box.min[k] < box.max[axis] - box.min[axis]) {
            axis = k;
        }
    }
    float thinnest = box.max[axis] - box.min[axis];
    if (!(thinnest > 0.0f) || !std::isfinite(thinnest)) {
        return 0.0f;
    }
    Vec3 across{0.0f, 0.0f, 0.0f};
    across[size_t(axis)] = 1.0f;
    const BvhTree<Aabb>* tree = faces->tree;
    const auto corner = [&](int triangle, int k) -> const Vec3& { return faces->Corner(triangle, k); };
    const int count = faces->object->GetNumElements();
    for (int i = 0; i < count; ++i) {
        const Vec3& a = corner(i, 0);
        const Vec3& b = corner(i, 1);
        const Vec3& c = corner(i, 2);
        FacePlane face;
        if (!PlaneThrough(Cross(Sub(b, a), Sub(c, a)), a, face)) {
            continue;
        }
        // From the face's centre straight in, no farther than the thinnest part found so far.
        const Vec3 from{(a[0] + b[0] + c[0]) / 3.0f, (a[1] + b[1] + c[1]) / 3.0f, (a[2] + b[2] + c[2]) / 3.0f};
        const Vec3 d = vec3::Scale(face.normal, -thinnest);
        float nearest = 1.0f;
        tree->Query(SegmentBox(from, vec3::Add(from, d)), [&](int other) {
            if (other == i) {
                return;
            }
            const float t = SegmentTriangle(from, d, corner(other, 0), corner(other, 1), corner(other, 2));
            if (t > 0.0f) {
                nearest = std::min(nearest, t);
            }
        });
        if (nearest < 1.0f) {
            thinnest *= nearest;
            across = face.normal;
        }
    }
    if (direction != nullptr) {
        *direction = across;
    }
    return thinnest;
}

namespace {

// Whether the segment from + s d, s in [0, 1], meets the box (its faces included).
bool SegmentMeetsBox(const Vec3& from, const Vec3& d, const Aabb& box) {
    float lo = 0.0f;
    float hi = 1.0f;
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(d[k]) < 1e-30f) {
            if (from[k] < box.min[k] || from[k] > box.max[k]) {
                return false;
            }
            continue;
        }
        const float inverse = 1.0f / d[k];
        float a = (box.min[k] - from[k]) * inverse;
        float b = (box.max[k] - from[k]) * inverse;
        if (a > b) {
            std::swap(a, b);
        }
        lo = std::max(lo, a);
        hi = std::min(hi, b);
        if (!(lo <= hi)) {
            return false;
        }
    }
    return true;
}

// fn(element) for the elements of every leaf whose box the segment from + s d, s in [0, 1], meets:
// every triangle it meets among them, and far fewer than the leaves its own box overlaps when it
// runs across the tree's boxes.
template <typename Fn> void QuerySegment(const BvhTree<Aabb>& tree, const Vec3& from, const Vec3& d, const Fn& fn) {
    if (tree.GetNodeCount() == 0) {
        return;
    }
    // The tree is at most maxDepth deep: each level leaves one sibling on the stack.
    std::vector<int> stack;
    stack.reserve(64);
    stack.push_back(0);
    while (!stack.empty()) {
        const BvhTree<Aabb>::Node& node = tree.GetNode(stack.back());
        stack.pop_back();
        if (!SegmentMeetsBox(from, d, node.bv)) {
            continue;
        }
        if (node.isLeaf) {
            for (const int e : tree.GetElements(node)) {
                fn(e);
            }
        } else {
            stack.push_back(node.right);
            stack.push_back(node.left);
        }
    }
}

} // namespace

std::vector<FacePart> MeasureFaceParts(const MeshColliderBvh<Aabb>& mesh, const Vec3& cell, float cellsAcross,
                                       float thinnestCounted) {
    std::vector<FacePart> parts;
    const std::optional<MeshFaces> faces = FacesOf(mesh);
    if (!faces.has_value() || mesh.GetMesh() == nullptr) {
        return parts;
    }
    const Aabb& box = mesh.GetMesh()->GetAabb();
    float thinnest = std::min(box.max[0] - box.min[0], std::min(box.max[1] - box.min[1], box.max[2] - box.min[2]));
    if (!(thinnest > 0.0f) || !std::isfinite(thinnest)) {
        thinnest = 0.0f;
    }
    const float longFace = 2.0f * cellsAcross * std::min(cell[0], std::min(cell[1], cell[2]));
    const BvhTree<Aabb>* tree = faces->tree;
    const auto corner = [&](int triangle, int k) -> const Vec3& { return faces->Corner(triangle, k); };
    const int count = faces->object->GetNumElements();
    // The part under face i within `reach` of it, infinite where none ends within it.
    const auto measure = [&](int i, const FacePart& part, float reach) {
        const Vec3 d = vec3::Scale(part.normal, -reach);
        // The centre, and on a face longer than two thin parts across the points halfway to its
        // corners: such a face may span a thin part and a thick one. (A finely cut mesh, whose
        // faces are a few cells long, is measured at their centres alone.)
        const Vec3& a = corner(i, 0);
        const Vec3& b = corner(i, 1);
        const Vec3& c = corner(i, 2);
        const Vec3 centre{(a[0] + b[0] + c[0]) / 3.0f, (a[1] + b[1] + c[1]) / 3.0f, (a[2] + b[2] + c[2]) / 3.0f};
        Vec3 from[4] = {centre, centre, centre, centre};
        int points = 1;
        if (part.hi[0] - part.lo[0] > longFace || part.hi[1] - part.lo[1] > longFace ||
            part.hi[2] - part.lo[2] > longFace) {
            for (int k = 0; k < 3; ++k) {
                const Vec3& q = corner(i, k);
                from[k + 1] = {0.5f * (centre[0] + q[0]), 0.5f * (centre[1] + q[1]), 0.5f * (centre[2] + q[2])};
            }
            points = 4;
        }
        float nearest = kInfinity;
        for (int s = 0; s < points; ++s) {
            QuerySegment(*tree, from[s], d, [&](int other) {
                if (other == i) {
                    return;
                }
                const Vec3& p = corner(other, 0);
                const Vec3& q = corner(other, 1);
                const Vec3& w = corner(other, 2);
                // Only a face the segment leaves the material by ends the part: one turned against
                // it (a face lying on this one, or an inner surface it enters) does not.
                if (!(Dot(Cross(Sub(q, p), Sub(w, p)), d) > 0.0f)) {
                    return;
                }
                const float t = SegmentTriangle(from[s], d, p, q, w);
                if (t > 0.0f) {
                    nearest = std::min(nearest, t * reach);
                }
            });
        }
        return nearest;
    };
    // First as far as a thin part reaches (cellsAcross cells along the normal): that finds every
    // thin part, and the thinnest part where any is thin. Segments as deep as the box a face made a
    // finely cut robot link's creation a third slower.
    parts.resize(size_t(count));
    bool anyPart = false;
    for (int i = 0; i < count; ++i) {
        FacePart& part = parts[size_t(i)];
        const Vec3& a = corner(i, 0);
        const Vec3& b = corner(i, 1);
        const Vec3& c = corner(i, 2);
        for (int k = 0; k < 3; ++k) {
            part.lo[k] = std::min(a[k], std::min(b[k], c[k]));
            part.hi[k] = std::max(a[k], std::max(b[k], c[k]));
        }
        FacePlane face;
        if (!PlaneThrough(Cross(Sub(b, a), Sub(c, a)), a, face)) {
            continue;
        }
        part.normal = face.normal;
        const Vec3& n = face.normal;
        const float cellAlong = std::fabs(n[0]) * cell[0] + std::fabs(n[1]) * cell[1] + std::fabs(n[2]) * cell[2];
        part.thickness = measure(i, part, cellsAcross * cellAlong);
        anyPart = anyPart || part.thickness >= thinnestCounted;
    }
    if (anyPart) {
        return parts;
    }
    // No part thin: the thinnest is looked for as deep as the thinnest found so far.
    for (int i = 0; i < count; ++i) {
        FacePart& part = parts[size_t(i)];
        if (part.thickness < kInfinity || (part.normal[0] == 0.0f && part.normal[1] == 0.0f && part.normal[2] == 0.0f)) {
            continue;
        }
        part.thickness = measure(i, part, thinnest);
        if (part.thickness >= thinnestCounted) {
            thinnest = std::min(thinnest, part.thickness);
        }
    }
    return parts;
}

namespace {

double Length(const Vec3& v) { return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]); }

// The sum of the components' magnitudes: at least the length, without a root.
double SumOfMagnitudes(float x, float y, float z) { return double(std::fabs(x)) + std::fabs(y) + std::fabs(z); }

// A bound on how far a point at most `lever` from the actor's origin moves in the collider's frame
// between the poses rel0 and rel1 of the collider in the actor's frame (the point's collider-frame
// position is conj(q) (p - t)): the translations' difference plus the turn's chord, 2 |vec(q1
// conj(q0))|, times the point's reach from t0.
double MotionBound(const TransformRT& rel1, const TransformRT& rel0, double lever) {
    const Quaternion turn = rel1.rotation * rel0.rotation.Conjugate();
    const double chord = 2.0 * SumOfMagnitudes(turn.x, turn.y, turn.z);
    const Vec3 shift = Sub(rel1.translation, rel0.translation);
    const Vec3& t0 = rel0.translation;
    // A little more covers the rounding of the placements.
    return (SumOfMagnitudes(shift[0], shift[1], shift[2]) + chord * (lever + SumOfMagnitudes(t0[0], t0[1], t0[2]))) *
               (1.0 + 1e-5) +
           1e-7;
}

// A sample the stage carried into the collider (or that stood inside it at the stage start),
// where it now lies and the side it came from.
struct Crossing {
    int sample = 0;
    Vec3 position;
    SegmentSide way;
    // Whether a stage starting where the sample lies now would find the same side.
    bool refound = false;
};

// The samples a pass tests, as the narrow phase takes them: the active ones with their sample
// indices, or all of them.
struct TestedSamples {
    Span<const Vec3> positions;
    Span<const int32_t> indexMap;
};

TestedSamples SamplesOf(const SideKeepingPass& pass) {
    const auto* active = pass.registry.try_get<CActiveBoundaryFaces>(pass.actor);
    const CContactSamples<TimeStep::Current>& samples = pass.samples;
    if (active == nullptr) {
        return {Span<const Vec3>(samples.positions.data(), samples.positions.size()), {}};
    }
    return {Span<const Vec3>(samples.activePositions.data(), samples.activePositions.size()),
            Span<const int32_t>(samples.activeIndices.data(), samples.activeIndices.size())};
}

// Each of the `count` tested samples (by its place in the set) that lies within `motion` of the
// collider's widened volume, where one that passed through the collider lies: those the samples'
// tree finds where it holds them all, else every one.
template <typename Fn> void ForSamplesInReach(const SideKeepingPass& pass, size_t count, double motion, const Fn& fn) {
    const BoundingVolume reach = TransformBoundingVolume(ExpandBoundingVolume(pass.widened, float(motion)), pass.rel);
    const auto& bsh = pass.samples.bsh;
    if (bsh.has_value() && bsh->tree != nullptr && size_t(bsh->tree->GetObject()->GetNumElements()) == count) {
        DynamicArray<int32_t> near;
        CollectSamplesInShape(*bsh->tree, ToQueryShape(reach), near);
        for (const int32_t j : near) {
            fn(size_t(j));
        }
    } else {
        for (size_t j = 0; j < count; ++j) {
            fn(j);
        }
    }
}

// The query's contacts by sample, sorted when first asked for.
class ReportedContacts {
public:
    explicit ReportedContacts(const ContactDetectionResult& r) : _r(r) {}
    std::optional<size_t> Find(int sample) {
        if (!_sorted) {
            _bySample.reserve(_r.sampleIndices.size());
            for (size_t i = 0; i < _r.sampleIndices.size(); ++i) {
                _bySample.emplace_back(_r.sampleIndices[i], i);
            }
            std::sort(_bySample.begin(), _bySample.end());
            _sorted = true;
        }
        const auto at = std::lower_bound(_bySample.begin(), _bySample.end(), std::pair<int, size_t>{sample, 0});
        return at != _bySample.end() && at->first == sample ? std::optional<size_t>(at->second) : std::nullopt;
    }

private:
    const ContactDetectionResult& _r;
    std::vector<std::pair<int, size_t>> _bySample;
    bool _sorted = false;
};

// The samples in reach of the collider now whose way from their stage-start position stands on a
// side of it they now lie behind; `motion` bounds their motion relative to the collider (infinite:
// measured here).
// The outward normals of a rigid body's samples (fixed in its frame); empty for other bodies.
Span<const Vec3> OutwardNormalsOf(const SideKeepingPass& pass) {
    const std::vector<Vec3>& normals = pass.samples.normals;
    return pass.stageStartSamples == nullptr && normals.size() == pass.samples.positions.size()
               ? Span<const Vec3>(normals.data(), normals.size())
               : Span<const Vec3>();
}

// Whether the query gave a sample of the body a contact pushing it out through a face turned the
// way its own surface faces, toward the inside of the body: it lies past the middle of a collider
// thinner than the depth it was pressed to.
bool AnyContactTurnedWithItsSample(const SideKeepingPass& pass, Span<const Vec3> outward,
                                   const ContactDetectionResult& r) {
    if (outward.empty()) {
        return false;
    }
    const Quaternion colliderFromActor = pass.rel.rotation.Conjugate();
    for (size_t i = 0; i < r.sampleIndices.size(); ++i) {
        const size_t sample = size_t(r.sampleIndices[i]);
        if (sample < outward.size() && r.sdfInfo.distances[i] < 0.0f &&
            Dot(colliderFromActor.Rotate(outward[sample]), r.sdfInfo.gradients[i]) > 0.0f) {
            return true;
        }
    }
    return false;
}

// Whether the collider is a static mesh whose parts touch (CMeshCollider::buriedFaces).
bool MeshHasBuriedFaces(const entt::basic_registry<entt::entity>& registry, entt::entity collider) {
    if (const auto* sides = registry.try_get<CSdfSideMesh>(collider)) {
        return sides->buriedFaces;
    }
    const auto* mesh = registry.try_get<CMeshCollider>(collider);
    return mesh != nullptr && mesh->buriedFaces;
}

template <typename Shape>
void FindCrossings(const SideKeepingPass& pass, const Shape& shape, float least, bool pressedPast, double motion,
                   const TransformRT& colliderFromActorAtStart, ReportedContacts& reported,
                   const ContactDetectionResult& r, std::vector<Crossing>& crossings) {
    const TransformRT colliderFromActor = pass.rel.Inverse();
    const Span<const Vec3> outward = OutwardNormalsOf(pass);
    const TestedSamples set = SamplesOf(pass);
    const std::vector<Vec3>& startPositions =
        pass.stageStartSamples != nullptr ? pass.stageStartSamples->positions : pass.samples.positions;
    const auto sampleOf = [&](size_t j) { return set.indexMap.empty() ? int(j) : set.indexMap[j]; };
    const auto startOf = [&](size_t j) -> const Vec3* {
        const size_t s = size_t(sampleOf(j));
        return s < startPositions.size() ? &startPositions[s] : nullptr;
    };
    if (!std::isfinite(motion)) {
        // Where the actor's frame stayed put relative to the collider, its samples' own motion.
        const bool samePlacement = colliderFromActor == colliderFromActorAtStart;
        double most = 0.0;
        for (size_t j = 0; j < set.positions.size(); ++j) {
            if (const Vec3* start = startOf(j)) {
                const Vec3 d = samePlacement ? Sub(set.positions[j], *start)
                                             : Sub(colliderFromActor.TransformPoint(set.positions[j]),
                                                   colliderFromActorAtStart.TransformPoint(*start));
                most = std::max(most, double(Dot(d, d)));
            }
        }
        motion = std::sqrt(most);
    }
    if (!pressedPast && !(motion >= double(least))) {
        return;
    }
    const auto test = [&](size_t j) {
        const Vec3* start = startOf(j);
        if (start == nullptr) {
            return;
        }
        const int sample = sampleOf(j);
        const Vec3 now = colliderFromActor.TransformPoint(set.positions[j]);
        const Vec3 then = colliderFromActorAtStart.TransformPoint(*start);
        const bool normal = size_t(sample) < outward.size();
        const Vec3 outwardThen = normal ? colliderFromActorAtStart.rotation.Rotate(outward[size_t(sample)]) : Vec3{};
        const Vec3 outwardNow = normal ? colliderFromActor.rotation.Rotate(outward[size_t(sample)]) : Vec3{};
        // The side from the stage start, and the one a stage starting now would find.
        SegmentSide way;
        SegmentSide again;
        if constexpr (std::is_same_v<Shape, MeshColliderBvh<Aabb>>) {
            const std::optional<size_t> i = reported.Find(sample);
            const bool inside = i.has_value() && r.sdfInfo.distances[*i] < 0.0f;
            const bool buried = MeshHasBuriedFaces(pass.registry, pass.collider);
            way = FindSegmentSide(shape, then, now, inside, normal ? &outwardThen : nullptr, 2.0f * least, buried);
            if (way.found && inside) {
                again = FindSegmentSide(shape, now, now, true, normal ? &outwardNow : nullptr, 2.0f * least, buried);
            }
        } else if constexpr (std::is_same_v<Shape, Obb>) {
            way = FindSegmentSide(shape, then, now, normal ? &outwardThen : nullptr);
            if (way.found) {
                again = FindSegmentSide(shape, now, now, normal ? &outwardNow : nullptr);
            }
        } else {
            way = FindSegmentSide(shape, then, now);
        }
        // A sample in front of its side's face is where the query finds it.
        const float behind = way.side.offset - Dot(way.side.normal, now);
        if (way.found && !(behind < 0.0f)) {
            // Only a sample that stood inside at the stage start: one the stage carried in from
            // outside past the middle of the collider was driven there by the stage's own step.
            // Nor one pressed on past three quarters of the collider's thickness: the next stage
            // could carry it on to the far face and out (a 10 kg box on a 1 mm plate at 1/240 s,
            // resting on its middle, sank through it step by step after landing).
            const bool refound =
                way.startedInside && again.found && Dot(again.side.normal, way.side.normal) > 0.999f &&
                std::fabs(again.side.offset - way.side.offset) <= 1e-6f * (1.0f + std::fabs(way.side.offset)) &&
                !(behind > 1.5f * least);
            crossings.push_back({sample, now, way, refound});
        }
    };
    ForSamplesInReach(pass, set.positions.size(), motion, test);
}

// Where an SDF collider's samples keep their sides by its surface mesh (CSdfSideMesh): a static or
// free body's always; a robot link's only where the link is a thin plate (CSdfSideMesh::keepsSides,
// SettleLinkSideMesh). A link lies against the colliders of the links about it on every step, and
// one thin only in parts (a shell or fin 1 mm thick in a link 10 cm across) would open the side
// test for every sample near it on every pass (a limp iCub's first step took 0.64 s against 6 ms):
// its thin parts are held by the query reading their faces.
[[gnu::always_inline]] inline bool SdfKeepsSidesByItsFaces(const entt::basic_registry<entt::entity>& registry,
                                                           entt::entity collider) {
    const auto* sides = registry.try_get<CSdfSideMesh>(collider);
    return sides != nullptr && sides->keepsSides;
}

} // namespace

void SettleLinkSideMesh(entt::basic_registry<entt::entity>& registry, entt::entity link) {
    auto* sides = registry.try_get<CSdfSideMesh>(link);
    if (sides == nullptr) {
        return;
    }
    // A link keeps sides where it is a thin plate: thin as a whole and thinner than its grid holds
    // (a part across fewer than kLeastCellsAcross cells). A box or a cylinder is as thick as a whole
    // as where it is thinnest, and its grid holds it: keeping sides there opened the side test for
    // every sample of a limp robot's links lying against one another (the simple humanoid's first
    // step took 0.37 s against 2 ms).
    sides->keepsSides = sides->thinAsAWhole && !sides->faceReads.marked.empty();
    // Nothing reads a link's faces that neither keep sides nor hold a thin part: kept, they cost
    // its robot memory and each contact pass a look at them.
    if (!sides->keepsSides && sides->faceReads.marked.empty()) {
        registry.remove<CSdfSideMesh>(link);
    }
}

namespace {

// The collider's shape as the side test reads it, and the least motion that can carry an entering
// sample to where the query would give it another side.
template <typename Fn>
void WithShape(const entt::basic_registry<entt::entity>& registry, entt::entity collider, ColliderType kind,
               const Fn& fn) {
    switch (kind) {
    case ColliderType::Box: {
        const Obb& box = registry.get<CBoxCollider>(collider).value;
        fn(box, HalfThickness(box));
        return;
    }
    case ColliderType::Sphere: {
        const Sphere& sphere = registry.get<CSphereCollider>(collider).value;
        fn(sphere, HalfThickness(sphere));
        return;
    }
    case ColliderType::Mesh:
    case ColliderType::Sdf: {
        // An SDF collider's samples take their sides from its surface mesh; its query stays the
        // grid's (none while the grid is being computed).
        if (kind == ColliderType::Sdf && registry.get<CSdfCollider>(collider).sdf == nullptr) {
            return;
        }
        // A grid given as such has no surface mesh beside it.
        const CMeshCollider* mesh = kind == ColliderType::Mesh             ? &registry.get<CMeshCollider>(collider)
                                    : SdfKeepsSidesByItsFaces(registry, collider) ? &registry.get<CSdfSideMesh>(collider)
                                                                                  : nullptr;
        if (mesh != nullptr && mesh->collider != nullptr) {
            fn(*mesh->collider, 0.5f * mesh->thickness);
        }
        return;
    }
    default:
        return;
    }
}

// Where the segment is first inside the sphere of `radius` about the origin, as a fraction of it
// (0 for a start inside), or a negative value where it never is.
float EntryIntoSphere(const Vec3& from, const Vec3& to, float radius) {
    const Vec3 d = Sub(to, from);
    const float a = Dot(d, d);
    const float b = Dot(from, d);
    const float c = Dot(from, from) - radius * radius;
    if (!(c > 0.0f)) {
        return c <= 0.0f ? 0.0f : -1.0f;
    }
    const float discriminant = b * b - a * c;
    if (!(a > 0.0f) || b >= 0.0f || !(discriminant >= 0.0f)) {
        return -1.0f;
    }
    const float t = (-b - std::sqrt(discriminant)) / a;
    return t <= 1.0f ? t : -1.0f;
}

// What a pass against a point cloud reads: the collider points now and at the stage start, and
// the frames that carry the actor's samples into the collider's then and now.
struct CloudPass {
    const SideKeepingPass& pass;
    const CColliderPointCloudDiscretization& discretization;
    DisplacementView now;
    float radius;
    TransformRT colliderFromActor;
    TransformRT colliderFromActorAtStart;
    const std::vector<Vec3>& startPositions;
    DynamicArray<Vec3> pointsNow;
    DynamicArray<Vec3> pointsThen;

    // The sample's offset from collider point j at the stage start.
    Vec3 OffsetAtStart(int sample, int j) const {
        return Sub(colliderFromActorAtStart.TransformPoint(startPositions[size_t(sample)]), pointsThen[size_t(j)]);
    }
};

// The side of a collider point's sphere a sample came from: the plane facing the sample's offset at
// the stage start, where its path relative to the point since then meets the sphere heading into
// it (a cloud has no faces: the point stands for the patch of the body around it).
std::optional<FacePlane> CloudSide(const Vec3& then, const Vec3& now, float radius) {
    FacePlane side;
    if (!(EntryIntoSphere(then, now, radius) >= 0.0f) || !PlaneThrough(then, {0.0f, 0.0f, 0.0f}, side) ||
        !(Dot(Sub(now, then), side.normal) < 0.0f)) {
        return std::nullopt;
    }
    side.offset = radius;
    return side;
}

// Whether the sphere's push at the offset has turned more than 60 degrees from the side the sample
// came from: near the point's middle plane it pushes the sample along the cloud, past it on
// through, and a stage that starts there no longer finds the side.
bool TurnedFromItsSide(const FacePlane& side, const Vec3& offset) {
    return !(Dot(side.normal, offset) > 0.5f * std::sqrt(Dot(offset, offset)));
}

// A sample whose push from a collider point's sphere turned from the side it entered the sphere by
// (or, where it stood inside at the stage start, the side it stood on) keeps that side's plane as
// its contact.
void HoldReportedOnTheirSide(const CloudPass& cloud, ContactDetectionResult& r) {
    for (size_t i = 0; i < r.sampleIndices.size(); ++i) {
        const int sample = r.sampleIndices[i];
        const int j = r.colliderPointIndices[i];
        if (size_t(sample) >= cloud.startPositions.size() || size_t(j) >= cloud.pointsThen.size()) {
            continue;
        }
        const Vec3& offset = r.colliderPositions[i];
        const std::optional<FacePlane> side = CloudSide(cloud.OffsetAtStart(sample, j), offset, cloud.radius);
        if (!side.has_value() || !TurnedFromItsSide(*side, offset)) {
            continue;
        }
        r.sdfInfo.distances[i] = Dot(side->normal, offset) - side->offset;
        r.sdfInfo.gradients[i] = side->normal;
        ++r.lostSides;
    }
}

// A sample the stage carried whole through a collider point's sphere (the query found it near no
// point) gets the contact of the side it met the first such sphere on.
void HoldPassedOnTheirSide(const CloudPass& cloud, double motion, ContactDetectionResult& r) {
    const SideKeepingPass& pass = cloud.pass;
    const TestedSamples set = SamplesOf(pass);
    ReportedContacts reported(r);
    std::vector<int> samples;
    std::vector<int> points;
    std::vector<FacePlane> sides;
    const auto test = [&](size_t k) {
        const int sample = set.indexMap.empty() ? int(k) : set.indexMap[k];
        if (size_t(sample) >= cloud.startPositions.size() || reported.Find(sample).has_value()) {
            return;
        }
        const Vec3 at = cloud.colliderFromActor.TransformPoint(set.positions[k]);
        const Vec3 from = cloud.colliderFromActorAtStart.TransformPoint(cloud.startPositions[size_t(sample)]);
        float first = kInfinity;
        int met = -1;
        for (size_t j = 0; j < cloud.pointsNow.size(); ++j) {
            const Vec3 a = Sub(from, cloud.pointsThen[j]);
            const Vec3 b = Sub(at, cloud.pointsNow[j]);
            bool apart = false;
            for (int c = 0; c < 3 && !apart; ++c) {
                apart = std::min(a[c], b[c]) > cloud.radius || std::max(a[c], b[c]) < -cloud.radius;
            }
            const float t = apart ? -1.0f : EntryIntoSphere(a, b, cloud.radius);
            if (t >= 0.0f && t < first) {
                first = t;
                met = int(j);
            }
        }
        if (met < 0) {
            return;
        }
        const Vec3 offset = Sub(at, cloud.pointsNow[size_t(met)]);
        const std::optional<FacePlane> side = CloudSide(Sub(from, cloud.pointsThen[size_t(met)]), offset, cloud.radius);
        if (side.has_value() && TurnedFromItsSide(*side, offset)) {
            samples.push_back(sample);
            points.push_back(met);
            sides.push_back(*side);
        }
    };
    ForSamplesInReach(pass, set.positions.size(), motion, test);
    if (samples.empty()) {
        return;
    }
    // The new contacts' fields as the query gives them, their distance and normal the side's.
    DynamicArray<Vec3> queryPoints;
    DynamicArray<int> queryIndices;
    for (size_t i = 0; i < samples.size(); ++i) {
        queryPoints.push_back(pass.samples.positions[size_t(samples[i])]);
        queryIndices.push_back(int(i));
    }
    const TransformRT& colliderWorld = pass.colliderRoot.worldFromLocal;
    const TransformRT actorWorld = colliderWorld * pass.rel.Inverse();
    DynamicArray<Vec3> offsets;
    DynamicArray<float> weights;
    DynamicArray<ColliderJacDofs> jacobians;
    int numDofs = 0;
    ComputePointCloudContactDetectionFields(cloud.discretization, cloud.now, colliderWorld,
                                            Span<const Vec3>(queryPoints.data(), queryPoints.size()), actorWorld,
                                            Span<const int>(queryIndices.data(), queryIndices.size()),
                                            Span<const int>(points.data(), points.size()), cloud.radius, offsets,
                                            nullptr, &numDofs, &weights, nullptr, &jacobians);
    if (r.colliderRotations.empty()) {
        r.colliderRotations.push_back(RotationColumns(colliderWorld));
    }
    r.numColliderDofs = numDofs;
    for (size_t i = 0; i < samples.size(); ++i) {
        r.sampleIndices.push_back(samples[i]);
        r.colliderPointIndices.push_back(points[i]);
        r.colliderPositions.push_back(offsets[i]);
        r.sdfInfo.distances.push_back(Dot(sides[i].normal, offsets[i]) - sides[i].offset);
        r.sdfInfo.gradients.push_back(sides[i].normal);
        r.weights.push_back(weights[i]);
        r.colliderJacDofs.push_back(jacobians[i]);
        ++r.lostSides;
    }
}

// How far the actor's samples moved relative to the collider since the stage start, at most: a
// rigid actor's closed bound, a body of nodes' samples one by one (`relAtStart`: the collider's
// pose in the actor's frame at the stage start).
double SampleMotionSinceStart(const SideKeepingPass& pass, const TransformRT& relAtStart,
                              const std::vector<Vec3>& startPositions) {
    if (pass.stageStartSamples == nullptr) {
        return MotionBound(pass.rel, relAtStart, pass.lever);
    }
    const TransformRT colliderFromActor = pass.rel.Inverse();
    const TransformRT colliderFromActorAtStart = relAtStart.Inverse();
    const TestedSamples set = SamplesOf(pass);
    double most = 0.0;
    for (size_t k = 0; k < set.positions.size(); ++k) {
        const size_t sample = set.indexMap.empty() ? k : size_t(set.indexMap[k]);
        if (sample < startPositions.size()) {
            const Vec3 d = Sub(colliderFromActor.TransformPoint(set.positions[k]),
                               colliderFromActorAtStart.TransformPoint(startPositions[sample]));
            most = std::max(most, double(Dot(d, d)));
        }
    }
    return std::sqrt(most);
}

// Whether the actor is a rigid or static body whose own collider keeps sides: a deformable body's
// samples keeping their side of it hold it against that body, so its own samples are not tested
// against the deformable body's cloud or grid for a pass.
bool HeldByItsOwnCollider(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const auto* own = registry.try_get<CColliderInfo>(actor);
    if (own == nullptr) {
        return false;
    }
    const SidesKept kept = ColliderKeepsSides(registry, actor, own->type);
    return kept == SidesKept::OfRigidBody || kept == SidesKept::OfStaticActor;
}

// Against a point cloud each collider point is a sphere of the cloud's radius that moves with its
// body, so a sample's path is taken relative to the point it meets. Tested where the samples and
// the points together moved at least that radius since the stage start.
void HoldSamplesOnTheirSideOfCloud(const SideKeepingPass& pass, ContactDetectionResult& r) {
    const auto& registry = pass.registry;
    // A cloud's own samples are kept apart by its self-contact exclusion instead.
    if (pass.actor == pass.collider) {
        return;
    }
    // A rigid body is held by the cloud's samples keeping their side of its collider; its own
    // samples, sparse against the cloud's points, meet the spheres at their rims.
    if (HeldByItsOwnCollider(registry, pass.actor)) {
        return;
    }
    const auto& discretization = registry.get<CColliderPointCloudDiscretization>(pass.collider);
    const float radius = registry.get<CPointCloudColliderParams>(pass.collider).radius;
    const auto* now = registry.try_get<CFinalDisplacementRef<TimeStep::Current>>(pass.collider);
    const auto* then = registry.try_get<CFinalDisplacementRef<TimeStep::StageStart>>(pass.collider);
    if (now == nullptr || then == nullptr || !(radius > 0.0f)) {
        return;
    }
    const TransformRT& colliderAtStart = GetStageStartTransform(registry, pass.collider, pass.colliderRoot);
    const TransformRT relAtStart = pass.actorFromWorldAtStart * colliderAtStart;
    const TransformRT colliderFromActor = pass.rel.Inverse();
    const TransformRT colliderFromActorAtStart = relAtStart.Inverse();
    const std::vector<Vec3>& startPositions =
        pass.stageStartSamples != nullptr ? pass.stageStartSamples->positions : pass.samples.positions;
    double motion = SampleMotionSinceStart(pass, relAtStart, startPositions);
    const DisplacementView viewNow = ViewOf(*now);
    const DisplacementView viewThen = ViewOf(*then);
    motion += double(ColliderPointMotionBound(discretization, viewNow, viewThen));
    if (!(motion >= double(radius))) {
        return;
    }
    CloudPass cloud{
        pass, discretization, viewNow, radius, colliderFromActor, colliderFromActorAtStart, startPositions, {}, {}};
    GetColliderPointPositions(discretization, viewNow, cloud.pointsNow);
    GetColliderPointPositions(discretization, viewThen, cloud.pointsThen);
    HoldReportedOnTheirSide(cloud, r);
    HoldPassedOnTheirSide(cloud, motion, r);
}

// A point in a mapped grid's rest frame: where it lies, its distance and the grid's gradient
// there, (for a sample of a body with outward normals) where a short step out of that body lands,
// and its entry in the map's matrices and Jacobians where they were asked for.
struct GridPoint {
    Vec3 at;
    float distance = 0.0f;
    Vec3 gradient;
    std::optional<Vec3> outwardStep;
    int entry = -1;
};

constexpr float kStepOut = 1e-3f;

// The map's matrix from current-space to rest-space offsets and its Jacobian, per mapped point.
struct MapJacobians {
    DynamicArray<NdArray<Simd<float, 4>, 3>> matrices;
    DynamicArray<ColliderJacDofs> dofs;
};

// The points (in the frame `pointsFromCollider` places the collider in) carried through the map
// into the grid, and `outward`'s steps from them where given: nothing for one the map leaves out.
std::vector<std::optional<GridPoint>> MapIntoGrid(const MappedSdfCollider& grid, const TransformRT& pointsFromCollider,
                                                  const std::vector<Vec3>& points,
                                                  const std::vector<std::optional<Vec3>>& outward,
                                                  MapJacobians* jacobians = nullptr) {
    const size_t n = points.size();
    DynamicArray<Vec3> all;
    all.Reserve(2 * n);
    for (const Vec3& p : points) {
        all.push_back(p);
    }
    const Vec3 nowhere{kInfinity, kInfinity, kInfinity};
    for (size_t i = 0; i < n && !outward.empty(); ++i) {
        all.push_back(outward[i].has_value() ? vec3::Add(points[i], vec3::Scale(*outward[i], kStepOut)) : nowhere);
    }
    ContactDetectionParams everywhere;
    everywhere.threshold = kInfinity;
    const AnyShape unbounded = Sphere{{0.0f, 0.0f, 0.0f}, kInfinity};
    DynamicArray<int> found;
    DynamicArray<Vec3> at;
    SdfInfo info;
    bool unit = false;
    FindPointContactsMapped(Span<const Vec3>(all.data(), all.size()), &grid, everywhere, pointsFromCollider, unbounded,
                            found, at, &info, unit, nullptr, jacobians != nullptr ? &jacobians->matrices : nullptr,
                            jacobians != nullptr ? &jacobians->dofs : nullptr);
    std::vector<int> landed(all.size(), -1);
    for (size_t k = 0; k < found.size(); ++k) {
        landed[size_t(found[k])] = int(k);
    }
    std::vector<std::optional<GridPoint>> out(n);
    for (size_t i = 0; i < n; ++i) {
        if (const int k = landed[i]; k >= 0) {
            GridPoint p{at[size_t(k)], info.distances[size_t(k)], info.gradients[size_t(k)], std::nullopt,
                        jacobians != nullptr ? k : -1};
            if (const int j = outward.empty() ? -1 : landed[n + i]; j >= 0) {
                p.outwardStep = Sub(at[size_t(j)], p.at);
            }
            out[i] = p;
        }
    }
    return out;
}

// The grid's distance and gradient at single points of its frame, its query's buffers kept
// between the points of a march.
class GridProbe {
public:
    explicit GridProbe(const Sdf& shape) : _shape(shape) { _everywhere.threshold = kInfinity; }
    std::optional<std::pair<float, Vec3>> At(const Vec3& at) {
        _found.Clear();
        _where.Clear();
        _info.distances.Clear();
        _info.gradients.Clear();
        bool unit = false;
        _shape.FindPointContacts(Span<const Vec3>(&at, 1), TransformRT{}, _everywhere, _found, _where, _info, unit);
        if (_found.empty()) {
            return std::nullopt;
        }
        return std::make_pair(_info.distances[0], _info.gradients[0]);
    }

private:
    const Sdf& _shape;
    ContactDetectionParams _everywhere;
    DynamicArray<int> _found;
    DynamicArray<Vec3> _where;
    SdfInfo _info;
};

// The plane through `at` facing along the gradient there, offset to the surface by its distance.
std::optional<FacePlane> SurfacePlane(const Vec3& at, float distance, const Vec3& gradient) {
    FacePlane face;
    if (!PlaneThrough(gradient, at, face)) {
        return std::nullopt;
    }
    face.offset -= distance;
    return face;
}

// The face the grid's shape is left by along the unit `direction` from `from` inside it, marched
// by its distances (none is further than the nearest surface).
std::optional<FacePlane> FaceAlong(GridProbe& grid, Vec3 from, const Vec3& direction) {
    for (int k = 0; k < 32; ++k) {
        const auto value = grid.At(from);
        if (!value.has_value()) {
            return std::nullopt;
        }
        if (value->first >= 0.0f) {
            return SurfacePlane(from, value->first, value->second);
        }
        from = vec3::Add(from, vec3::Scale(direction, 1e-5f - value->first));
    }
    return std::nullopt;
}

// The face by which the segment from `from` (outside the grid's shape) first enters it, marched by
// its distances; nothing where it never does.
std::optional<FacePlane> FaceEntered(GridProbe& grid, const Vec3& from, const Vec3& to) {
    const Vec3 way = Sub(to, from);
    const float length = std::sqrt(Dot(way, way));
    if (!(length > 0.0f)) {
        return std::nullopt;
    }
    const Vec3 direction = vec3::Scale(way, 1.0f / length);
    float along = 0.0f;
    for (int k = 0; k < 64 && along <= length; ++k) {
        const Vec3 at = vec3::Add(from, vec3::Scale(direction, along));
        const auto value = grid.At(at);
        if (!value.has_value()) {
            return std::nullopt;
        }
        if (value->first <= 0.0f) {
            return SurfacePlane(at, value->first, value->second);
        }
        along += std::max(value->first, 1e-4f * length);
    }
    return std::nullopt;
}

// The side of the grid's shape a point stands on: the plane through the surface point nearest it,
// or, for a body's sample inside whose push drives it out along the body's own outward normal
// (pressed past the middle of a thin part), the face it came through, back along that normal.
std::optional<FacePlane> SideInGrid(GridProbe& grid, const GridPoint& p) {
    const std::optional<FacePlane> side = SurfacePlane(p.at, p.distance, p.gradient);
    if (side.has_value() && p.distance < 0.0f && p.outwardStep.has_value()) {
        const Vec3& out = *p.outwardStep;
        const float length = std::sqrt(Dot(out, out));
        if (length > 0.0f && Dot(out, side->normal) > 0.5f * length) {
            return FaceAlong(grid, p.at, vec3::Scale(out, -1.0f / length));
        }
    }
    return side;
}

// The most any node of the grid's body moved between the two maps (unbounded where they are not
// tetrahedral maps of one mesh).
double NodeMotion(const BaseMap& then, const BaseMap& now) {
    const auto* a = dynamic_cast<const TetrahedralMap*>(&then);
    const auto* b = dynamic_cast<const TetrahedralMap*>(&now);
    if (a == nullptr || b == nullptr || a->GetCurrentCoordinates().size() != b->GetCurrentCoordinates().size()) {
        return double(kInfinity);
    }
    float most = 0.0f;
    const auto& from = a->GetCurrentCoordinates();
    const auto& to = b->GetCurrentCoordinates();
    for (size_t i = 0; i < from.size(); ++i) {
        const Vec3 d = Sub(to[i], from[i]);
        most = std::max(most, Dot(d, d));
    }
    return std::sqrt(double(most));
}

// What a pass against a mapped grid reads: the grid, its maps at the stage start and now, and
// where the actor's samples lie in the collider's frame then and now.
struct MappedGridPass {
    const SideKeepingPass& pass;
    const Sdf& shape;
    const BaseMap& then;
    const BaseMap& now;
    TransformRT relAtStart;
    const std::vector<Vec3>& startPositions;
};

// A sample the query gave a contact whose push turned against the side it stood on at the stage
// start (SideInGrid, through the stage-start map) keeps that side's plane as its contact.
void HoldReportedOnTheirSideOfGrid(const MappedGridPass& grid, ContactDetectionResult& r) {
    const Span<const Vec3> normals = OutwardNormalsOf(grid.pass);
    const Vec3 nowhere{kInfinity, kInfinity, kInfinity};
    std::vector<Vec3> starts;
    std::vector<std::optional<Vec3>> outward;
    starts.reserve(r.sampleIndices.size());
    outward.reserve(r.sampleIndices.size());
    for (const int sample : r.sampleIndices) {
        starts.push_back(size_t(sample) < grid.startPositions.size() ? grid.startPositions[size_t(sample)] : nowhere);
        outward.push_back(size_t(sample) < normals.size() ? std::optional<Vec3>(normals[size_t(sample)])
                                                          : std::nullopt);
    }
    const std::vector<std::optional<GridPoint>> atStart =
        MapIntoGrid(MappedSdfCollider{&grid.shape, &grid.then}, grid.relAtStart, starts, outward);
    GridProbe probe(grid.shape);
    for (size_t i = 0; i < atStart.size(); ++i) {
        const std::optional<FacePlane> side = atStart[i].has_value() ? SideInGrid(probe, *atStart[i]) : std::nullopt;
        if (side.has_value() && Dot(r.sdfInfo.gradients[i], side->normal) < 0.0f) {
            r.sdfInfo.distances[i] = Dot(side->normal, r.colliderPositions[i]) - side->offset;
            r.sdfInfo.gradients[i] = side->normal;
        }
    }
}

// A sample the stage carried from outside the grid's body wholly through it (the query found it
// beyond the far side, near nothing) gets the contact of the face its path in the grid's rest
// frame entered by. Only where the map places it both at the stage start and now (within a
// boundary edge of the body), and only where the samples and the body's nodes together moved
// more than the contact's padding since the stage start.
void HoldPassedThroughGrid(const MappedGridPass& grid, ContactDetectionResult& r) {
    const SideKeepingPass& pass = grid.pass;
    const TestedSamples set = SamplesOf(pass);
    const double motion = SampleMotionSinceStart(pass, grid.relAtStart, grid.startPositions) +
                          NodeMotion(grid.then, grid.now);
    if (!(motion > double(pass.padding)) || !std::isfinite(motion)) {
        return;
    }
    ReportedContacts reported(r);
    std::vector<int> samples;
    std::vector<Vec3> starts;
    std::vector<Vec3> nows;
    ForSamplesInReach(pass, set.positions.size(), motion, [&](size_t k) {
        const int sample = set.indexMap.empty() ? int(k) : set.indexMap[k];
        if (size_t(sample) < grid.startPositions.size() && !reported.Find(sample).has_value()) {
            samples.push_back(sample);
            starts.push_back(grid.startPositions[size_t(sample)]);
            nows.push_back(set.positions[k]);
        }
    });
    if (samples.empty() || r.colliderRotations.size() != r.sampleIndices.size()) {
        return;
    }
    const std::vector<std::optional<GridPoint>> atStart =
        MapIntoGrid(MappedSdfCollider{&grid.shape, &grid.then}, grid.relAtStart, starts, {});
    MapJacobians jacobians;
    const std::vector<std::optional<GridPoint>> atNow =
        MapIntoGrid(MappedSdfCollider{&grid.shape, &grid.now}, pass.rel, nows, {}, &jacobians);
    GridProbe probe(grid.shape);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (!atStart[i].has_value() || !atNow[i].has_value() || !(atStart[i]->distance > 0.0f)) {
            continue;
        }
        const GridPoint& here = *atNow[i];
        const std::optional<FacePlane> face = FaceEntered(probe, atStart[i]->at, here.at);
        if (!face.has_value() || !(Dot(here.gradient, face->normal) < 0.0f)) {
            continue;
        }
        r.sampleIndices.push_back(samples[i]);
        r.colliderPositions.push_back(here.at);
        r.sdfInfo.distances.push_back(Dot(face->normal, here.at) - face->offset);
        r.sdfInfo.gradients.push_back(face->normal);
        r.colliderRotations.push_back(jacobians.matrices[size_t(here.entry)]);
        r.colliderJacDofs.push_back(jacobians.dofs[size_t(here.entry)]);
        r.numColliderDofs = grid.now._numDofsPerPoint;
        r.unitGradients = false;
    }
}

// Against a grid read through its body's deformation map (a soft body's `Sdf` collider) a sample's
// side is the one it stood on at the stage start, through the stage-start map, in the grid's rest
// frame. A stage that carries the sample past the middle of a thin part turns the grid's push
// against that side, and the far side pushes it on out; one that carries it wholly through leaves
// it near nothing. Both keep their side's plane as their contact. None counts as lost: a body
// thrown fast at a soft one and held back by those planes would find its stiffer solves only
// deepen the body it dents, and the stage that starts past the middle takes the side back from the
// sample's own outward normal.
void HoldSamplesOnTheirSideOfMappedGrid(const SideKeepingPass& pass, ContactDetectionResult& r) {
    const auto& registry = pass.registry;
    const auto* then = registry.try_get<CSdfMapping<TimeStep::StageStart>>(pass.collider);
    const auto* now = registry.try_get<CSdfMapping<TimeStep::Current>>(pass.collider);
    const auto* collider = registry.try_get<CSdfCollider>(pass.collider);
    if (then == nullptr || then->map == nullptr || now == nullptr || now->map == nullptr || collider == nullptr ||
        collider->sdf == nullptr) {
        return;
    }
    const TransformRT& colliderAtStart = GetStageStartTransform(registry, pass.collider, pass.colliderRoot);
    const MappedGridPass grid{pass,
                              *collider->sdf,
                              *then->map,
                              *now->map,
                              pass.actorFromWorldAtStart * colliderAtStart,
                              pass.stageStartSamples != nullptr ? pass.stageStartSamples->positions
                                                                : pass.samples.positions};
    if (!r.sampleIndices.empty()) {
        HoldReportedOnTheirSideOfGrid(grid, r);
    }
    // A rigid body is held by the grid's body's samples keeping their side of its collider.
    if (!HeldByItsOwnCollider(registry, pass.actor)) {
        HoldPassedThroughGrid(grid, r);
    }
}

} // namespace

double LeverBound(const BoundingVolume& volume) {
    return std::visit(
        [](const auto& shape) -> double {
            using V = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<V, Sphere>) {
                return Length(shape.center) + double(shape.radius);
            } else if constexpr (std::is_same_v<V, Aabb>) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double far = std::max(std::fabs(double(shape.min[k])), std::fabs(double(shape.max[k])));
                    sum += far * far;
                }
                return std::sqrt(sum);
            } else if constexpr (std::is_same_v<V, Obb>) {
                const Vec3 c{shape.transform.translation[0], shape.transform.translation[1],
                             shape.transform.translation[2]};
                const Vec3 h{shape.halfExtents[0], shape.halfExtents[1], shape.halfExtents[2]};
                return Length(c) + Length(h);
            } else {
                return double(kInfinity);
            }
        },
        volume);
}

bool ColliderKindKeepsSides(ColliderType kind) {
    return kind == ColliderType::Box || kind == ColliderType::Sphere || kind == ColliderType::Mesh ||
           kind == ColliderType::Sdf;
}

SidesKept ColliderKeepsSides(const entt::basic_registry<entt::entity>& registry, entt::entity collider,
                             ColliderType kind) {
    if (kind == ColliderType::PointCloud) {
        return registry.all_of<CColliderPointCloudDiscretization, CPointCloudColliderParams>(collider)
                   ? SidesKept::OfPointCloud
                   : SidesKept::No;
    }
    if (!ColliderKindKeepsSides(kind)) {
        return SidesKept::No;
    }
    // An SDF collider without a surface mesh beside it has no faces to read: a grid read through its
    // body's deformation map keeps sides by the grid itself, one given as such none.
    if (kind == ColliderType::Sdf && !SdfKeepsSidesByItsFaces(registry, collider)) {
        return registry.all_of<CSdfMapping<TimeStep::Current>, CSdfMapping<TimeStep::StageStart>>(collider)
                   ? SidesKept::OfMappedGrid
                   : SidesKept::No;
    }
    if (registry.all_of<TagRigidActor>(collider)) {
        return SidesKept::OfRigidBody;
    }
    return registry.all_of<TagStaticActor>(collider) ? SidesKept::OfStaticActor : SidesKept::No;
}

float HalfThicknessOf(const entt::basic_registry<entt::entity>& registry, entt::entity collider, ColliderType kind) {
    if (kind == ColliderType::PointCloud) {
        const auto* cloud = registry.try_get<CPointCloudColliderParams>(collider);
        return cloud != nullptr ? cloud->radius : kInfinity;
    }
    float half = kInfinity;
    WithShape(registry, collider, kind, [&](const auto&, float least) { half = least; });
    return half;
}

bool AnyPathEntersShape(const entt::basic_registry<entt::entity>& registry, entt::entity collider, ColliderType kind,
                        const std::vector<NdArray<float, 3>>& points, const TransformRT& shapeFromPoints,
                        const NdArray<float, 3>& displacement) {
    bool enters = false;
    WithShape(registry, collider, kind, [&](const auto& shape, float) {
        for (const NdArray<float, 3>& point : points) {
            const NdArray<float, 3> from = shapeFromPoints.TransformPoint(point);
            const NdArray<float, 3> to = vec3::Add(from, displacement);
            SegmentSide side;
            if constexpr (std::is_same_v<std::decay_t<decltype(shape)>, MeshColliderBvh<Aabb>>) {
                side = FindSegmentSide(shape, from, to, false, nullptr, 0.0f, MeshHasBuriedFaces(registry, collider));
            } else {
                side = FindSegmentSide(shape, from, to);
            }
            if (side.found) {
                enters = true;
                return;
            }
        }
    });
    return enters;
}

void HoldSamplesOnTheirSide(const SideKeepingPass& pass, ContactDetectionResult& r) {
    const auto& registry = pass.registry;
    const SidesKept kept = ColliderKeepsSides(registry, pass.collider, pass.kind);
    if (kept == SidesKept::No) {
        return;
    }
    if (kept == SidesKept::OfPointCloud) {
        HoldSamplesOnTheirSideOfCloud(pass, r);
        return;
    }
    if (kept == SidesKept::OfMappedGrid) {
        HoldSamplesOnTheirSideOfMappedGrid(pass, r);
        return;
    }
    // A static collider is placed once a step.
    const bool fixed = kept == SidesKept::OfStaticActor;
    const CRootTransform& root = pass.colliderRoot;
    const TransformRT& colliderAtStart = fixed ? root.worldFromLocalPrev : root.worldFromLocalStageStart;
    // The collider's pose in the actor's frame at the stage start.
    const TransformRT relAtStart = pass.actorFromWorldAtStart * colliderAtStart;
    // Samples that move in the actor's frame are measured one by one.
    const double motion =
        pass.stageStartSamples == nullptr ? MotionBound(pass.rel, relAtStart, pass.lever) : double(kInfinity);
    ReportedContacts reported(r);
    std::vector<Crossing> crossings;
    WithShape(registry, pass.collider, pass.kind, [&](const auto& shape, float least) {
        // Also where a sample at rest was pressed past the middle of a collider thinner than the
        // band a contact's force rises over.
        if (motion >= double(least)) {
            FindCrossings(pass, shape, least, false, motion, relAtStart.Inverse(), reported, r, crossings);
            return;
        }
        if (least < 2.0f * pass.smoothing && AnyContactTurnedWithItsSample(pass, OutwardNormalsOf(pass), r)) {
            FindCrossings(pass, shape, least, true, motion, relAtStart.Inverse(), reported, r, crossings);
        }
    });
    for (const Crossing& c : crossings) {
        const FacePlane& side = c.way.side;
        const float distance = Dot(side.normal, c.position) - side.offset;
        if (const std::optional<size_t> at = reported.Find(c.sample)) {
            const size_t i = *at;
            if (Dot(r.sdfInfo.gradients[i], side.normal) >= 0.0f) {
                continue;
            }
            r.sdfInfo.distances[i] = distance;
            r.sdfInfo.gradients[i] = side.normal;
            r.lostSides += c.refound ? 0 : 1;
            continue;
        }
        // Out of the query's reach: kept only when it left through the far side.
        if (!c.way.leftThroughFarSide) {
            continue;
        }
        if (r.colliderRotations.empty()) {
            r.colliderRotations.push_back(RotationColumns(root.worldFromLocal));
        }
        r.sampleIndices.push_back(c.sample);
        r.colliderPositions.push_back(c.position);
        r.sdfInfo.distances.push_back(distance);
        r.sdfInfo.gradients.push_back(side.normal);
        ++r.lostSides;
    }
}

} // namespace tarvo
