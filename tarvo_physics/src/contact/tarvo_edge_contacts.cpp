#include "contact/tarvo_edge_contacts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "tarvo_core/geometry/vec3_ops.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_crossings.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_volumes.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

using vec3::Cross;
using vec3::Dot;
using vec3::Sub;

// A body whose faces are tested one by one rather than through a tree has at most this many.
constexpr int kMostUntreedFaces = 64;
// An edge faces a body's face where one of its faces is turned against it by more than 60 degrees.
constexpr float kFacingCosine = -0.5f;
// A point lies over a face where its barycentric weights there are at least this (a little
// outside the face still counts: the point over a face's border edge is held by either face).
constexpr float kOverFaceTolerance = -1e-4f;

Vec3 Scaled(const Vec3& v, float s) { return {v[0] * s, v[1] * s, v[2] * s}; }
Vec3 Plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The unit normal of a triangle, or nothing for a degenerate one.
bool UnitNormal(const Vec3& a, const Vec3& b, const Vec3& c, Vec3& out) {
    const Vec3 n = Cross(Sub(b, a), Sub(c, a));
    const float length = std::sqrt(Dot(n, n));
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return false;
    }
    out = Scaled(n, 1.0f / length);
    return true;
}

// The corners' indices, joined where they lie at the same point (+0 and -0 alike): a mesh built of
// separate faces still has its edges.
std::vector<int> JoinedCorners(const std::vector<Vec3>& coordinates) {
    struct Key {
        uint32_t bits[3];
        bool operator==(const Key& o) const {
            return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2];
        }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return (size_t(k.bits[0]) * 73856093u) ^ (size_t(k.bits[1]) * 19349663u) ^ (size_t(k.bits[2]) * 83492791u);
        }
    };
    std::unordered_map<Key, int, KeyHash> first;
    first.reserve(coordinates.size());
    std::vector<int> joined(coordinates.size());
    for (size_t i = 0; i < coordinates.size(); ++i) {
        Key key;
        for (int k = 0; k < 3; ++k) {
            const float x = coordinates[i][k] == 0.0f ? 0.0f : coordinates[i][k];
            std::memcpy(&key.bits[k], &x, sizeof(float));
        }
        joined[i] = first.try_emplace(key, int(i)).first->second;
    }
    return joined;
}

struct SharpEdge {
    Vec3 from;
    Vec3 to;
    // Its ends' joined corners.
    int fromCorner = 0;
    int toCorner = 0;
    Vec3 normals[2];
    float length = 0.0f;
};

std::vector<SharpEdge> FindSharpConvexEdges(const TriangularMesh& mesh) {
    const std::vector<Vec3>& x = mesh.GetCoordinates();
    const std::vector<int>& triangles = mesh.GetElementConnectivity();
    const std::vector<int> joined = JoinedCorners(x);
    struct HalfEdge {
        int lo;
        int hi;
        int triangle;
        int far;
    };
    std::vector<HalfEdge> halves;
    halves.reserve(triangles.size());
    const size_t count = triangles.size() / 3;
    for (size_t t = 0; t < count; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int a = joined[size_t(triangles[3 * t + size_t(k)])];
            const int b = joined[size_t(triangles[3 * t + size_t((k + 1) % 3)])];
            const int c = joined[size_t(triangles[3 * t + size_t((k + 2) % 3)])];
            if (a != b) {
                halves.push_back({std::min(a, b), std::max(a, b), int(t), c});
            }
        }
    }
    std::sort(halves.begin(), halves.end(), [](const HalfEdge& p, const HalfEdge& q) {
        return p.lo != q.lo ? p.lo < q.lo : (p.hi != q.hi ? p.hi < q.hi : p.triangle < q.triangle);
    });
    const float sharp = std::cos(kSharpEdgeDegrees * 3.14159265f / 180.0f);
    const auto corner = [&](int triangle, int k) -> const Vec3& {
        return x[size_t(triangles[3 * size_t(triangle) + size_t(k)])];
    };
    std::vector<SharpEdge> edges;
    for (size_t i = 0; i < halves.size();) {
        size_t end = i;
        while (end < halves.size() && halves[end].lo == halves[i].lo && halves[end].hi == halves[i].hi) {
            ++end;
        }
        if (end - i == 2) {
            const HalfEdge& p = halves[i];
            const HalfEdge& q = halves[i + 1];
            Vec3 np;
            Vec3 nq;
            if (UnitNormal(corner(p.triangle, 0), corner(p.triangle, 1), corner(p.triangle, 2), np) &&
                UnitNormal(corner(q.triangle, 0), corner(q.triangle, 1), corner(q.triangle, 2), nq) &&
                Dot(np, nq) < sharp) {
                const Vec3& a = x[size_t(p.lo)];
                const Vec3& b = x[size_t(p.hi)];
                const float length = std::sqrt(Dot(Sub(b, a), Sub(b, a)));
                // Convex: each face's far corner lies behind the other's plane.
                const float scale = 1e-5f * std::max(length, 1e-6f);
                if (Dot(Sub(x[size_t(q.far)], a), np) < -scale && Dot(Sub(x[size_t(p.far)], a), nq) < -scale) {
                    edges.push_back({a, b, p.lo, p.hi, {np, nq}, length});
                }
            }
        }
        i = end;
    }
    return edges;
}

// The faces of the moving body, in its frame: a tree over its surface mesh's triangles where its
// collider keeps one, else a few triangles one by one.
struct BodyFaces {
    const BvhTree<Aabb>* tree = nullptr;
    Span<const Vec3> nodes;
    const int* triangles = nullptr;
    int count = 0;

    const Vec3& Corner(int triangle, int k) const { return nodes[size_t(triangles[3 * triangle + k])]; }

    template <typename Fn> void Near(const Aabb& box, const Fn& fn) const {
        if (tree != nullptr) {
            tree->Query(box, fn);
            return;
        }
        for (int t = 0; t < count; ++t) {
            fn(t);
        }
    }
};

bool FacesOfBody(const entt::basic_registry<entt::entity>& registry, entt::entity actor, BodyFaces& out) {
    const CMeshCollider* mesh = registry.try_get<CSdfSideMesh>(actor);
    if (mesh == nullptr) {
        mesh = registry.try_get<CMeshCollider>(actor);
    }
    if (mesh != nullptr && mesh->collider != nullptr) {
        const BvhTree<Aabb>* tree = mesh->collider->GetBvh();
        const auto* object =
            tree != nullptr ? dynamic_cast<const TriangularMeshBvhObject<Aabb>*>(tree->GetObject()) : nullptr;
        if (object != nullptr && object->GetTriangles() != nullptr) {
            out = {tree, object->GetCoordinates(), object->GetTriangles(), object->GetNumElements()};
            return true;
        }
    }
    const auto* lite = registry.try_get<CFemSurfaceDiscretizationLite>(actor);
    if (lite == nullptr || lite->numTriangles > kMostUntreedFaces ||
        lite->connectivity.size() < size_t(3 * lite->numTriangles)) {
        return false;
    }
    out = {nullptr, lite->nodes, lite->connectivity.data(), lite->numTriangles};
    return true;
}

// The body's thinnest part as its collider measured it: its mesh collider's, the box's thinnest
// side; infinite where none was measured.
float ThinnestPartOf(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const CMeshCollider* mesh = registry.try_get<CSdfSideMesh>(actor);
    if (mesh == nullptr) {
        mesh = registry.try_get<CMeshCollider>(actor);
    }
    if (mesh != nullptr && mesh->thickness > 0.0f) {
        return mesh->thickness;
    }
    if (const auto* box = registry.try_get<CBoxCollider>(actor)) {
        const auto& h = box->value.halfExtents;
        return 2.0f * std::min(h[0], std::min(h[1], h[2]));
    }
    return std::numeric_limits<float>::infinity();
}


// The barycentric weights of p's projection onto the triangle's plane.
Vec3 Barycentric(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 e1 = Sub(b, a);
    const Vec3 e2 = Sub(c, a);
    const Vec3 r = Sub(p, a);
    const float d11 = Dot(e1, e1);
    const float d12 = Dot(e1, e2);
    const float d22 = Dot(e2, e2);
    const float det = d11 * d22 - d12 * d12;
    if (!(det > 0.0f)) {
        return {-1.0f, -1.0f, -1.0f};
    }
    const float b1 = (d22 * Dot(r, e1) - d12 * Dot(r, e2)) / det;
    const float b2 = (d11 * Dot(r, e2) - d12 * Dot(r, e1)) / det;
    return {1.0f - b1 - b2, b1, b2};
}

// The face of the body an edge point at `then` (stage start) and `now` (body frame) holds against:
// over the face where it reached the contact's reach of it (or now), facing it, within reach of
// it now, and of those the one it stood farthest in front of at the stage start (the face it came
// through). Its distance now, its normal and the body's point under the edge point.
struct HeldFace {
    int triangle = -1;
    float distance = 0.0f;
    float before = -std::numeric_limits<float>::infinity();
    Vec3 normal{0.0f, 0.0f, 0.0f};
    Vec3 onFace{0.0f, 0.0f, 0.0f};
};

HeldFace FindHeldFace(const BodyFaces& faces, const Vec3& then, const Vec3& now, const Vec3 (&edgeNormals)[2],
                      float threshold, float shallow, float resting) {
    HeldFace best;
    float leastDeep = -std::numeric_limits<float>::infinity();
    float leastDeepBefore = -std::numeric_limits<float>::infinity();
    float outsideThen = -std::numeric_limits<float>::infinity();
    faces.Near(GrownBy(SegmentBox(then, now), threshold + shallow), [&](int t) {
        const Vec3& a = faces.Corner(t, 0);
        const Vec3& b = faces.Corner(t, 1);
        const Vec3& c = faces.Corner(t, 2);
        Vec3 n;
        if (!UnitNormal(a, b, c, n)) {
            return;
        }
        const float before = Dot(Sub(then, a), n);
        const float after = Dot(Sub(now, a), n);
        outsideThen = std::max(outsideThen, before);
        if (!(after < threshold) || !(before > -shallow)) {
            return;
        }
        // Where the point came within reach of the face's plane, or now where it stood within it.
        Vec3 at = now;
        if (before > threshold) {
            const float s = (before - threshold) / (before - after);
            at = Plus(then, Scaled(Sub(now, then), s));
        }
        const Vec3 w = Barycentric(at, a, b, c);
        if (!(w[0] >= kOverFaceTolerance && w[1] >= kOverFaceTolerance && w[2] >= kOverFaceTolerance)) {
            return;
        }
        if (!(Dot(edgeNormals[0], n) < kFacingCosine || Dot(edgeNormals[1], n) < kFacingCosine)) {
            if (!(before > threshold)) {
                leastDeep = std::max(leastDeep, after);
                leastDeepBefore = std::max(leastDeepBefore, before);
            }
            return;
        }
        if (!(before > best.before)) {
            return;
        }
        best.triangle = t;
        best.distance = after;
        best.before = before;
        best.normal = n;
        best.onFace = Sub(now, Scaled(n, after));
    });
    // A face it stands deeper behind than one it stood behind at the stage start that does not
    // face the edge holds it only as deep as that one: a cube turning on a table's corner was
    // pushed from the 1.5 mm its near face read to the 7.5 mm of the next one as the near face
    // turned away from the edge (and spun up to 48 rad/s).
    best.distance = std::max(best.distance, leastDeep);
    best.before = std::max(best.before, leastDeepBefore);
    // A face it stood deeper behind at the stage start than a resting contact holds it only where
    // it stood behind every face then, inside the body: one that came in past a corner of the
    // body, between the faces it came by, is no contact of the face it ends behind (a die hitting
    // a table's rim with its vertical edge was pushed out through its top, 1 cm deep). One that
    // came in along the face's own plane (under a box sliding over a step's nosing) holds it.
    if (best.triangle >= 0 && best.before < -resting && outsideThen > threshold) {
        best.triangle = -1;
    }
    return best;
}

// The sample nearest `at` among those on the face's plane (normal within 8 degrees of n), looked
// for within `reach`; -1 where none is.
int NearestSampleOnFace(const CContactSamples<TimeStep::Current>& samples, const Vec3& at, const Vec3& n, float reach,
                        DynamicArray<int32_t>& scratch) {
    int best = -1;
    float nearest = std::numeric_limits<float>::infinity();
    const auto consider = [&](int s) {
        if (Dot(samples.normals[size_t(s)], n) < 0.99f) {
            return;
        }
        const Vec3 d = Sub(samples.positions[size_t(s)], at);
        const float d2 = Dot(d, d);
        if (d2 < nearest) {
            nearest = d2;
            best = s;
        }
    };
    if (samples.bsh.has_value() && samples.bsh->tree != nullptr) {
        Aabb box;
        for (int k = 0; k < 3; ++k) {
            box.min[k] = at[k] - reach;
            box.max[k] = at[k] + reach;
        }
        CollectSamplesInShape(*samples.bsh->tree, QueryShape(box), scratch);
        for (const int32_t s : scratch) {
            consider(s);
        }
    } else {
        for (size_t s = 0; s < samples.positions.size(); ++s) {
            consider(int(s));
        }
    }
    return best;
}

// The longest side of the triangle: its samples lie within that of any point over it.
float LongestSide(const BodyFaces& faces, int t) {
    float longest = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const Vec3 d = Sub(faces.Corner(t, (k + 1) % 3), faces.Corner(t, k));
        longest = std::max(longest, std::sqrt(Dot(d, d)));
    }
    return longest;
}

// The collider's rotation as three four-lane columns (what a record's colliderRotations hold).
NdArray<Simd<float, 4>, 3> RotationColumnsOf(const TransformRT& transform) {
    NdArray<Simd<float, 4>, 3> columns;
    for (int k = 0; k < 3; ++k) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[size_t(k)] = 1.0f;
        const Vec3 c = transform.rotation.Rotate(axis);
        columns[size_t(k)] = Simd<float, 4>{c[0], c[1], c[2], 0.0f};
    }
    return columns;
}

float TriangleArea(const BodyFaces& faces, int t) {
    const Vec3 n = Cross(Sub(faces.Corner(t, 1), faces.Corner(t, 0)), Sub(faces.Corner(t, 2), faces.Corner(t, 0)));
    return 0.5f * std::sqrt(Dot(n, n));
}

} // namespace

std::vector<std::array<Vec3, 2>> SharpConvexEdgeSegments(const TriangularMesh& mesh) {
    std::vector<std::array<Vec3, 2>> out;
    for (const SharpEdge& edge : FindSharpConvexEdges(mesh)) {
        out.push_back({edge.from, edge.to});
    }
    return out;
}

namespace {

// How far beside an edge's face the solid that covers it is looked for: a seam's faces meet to
// float rounding.
constexpr float kCoveredReach = 2e-3f;

void BuildEdgeTree(CColliderEdges& edges) {
    edges.object.reset();
    edges.tree.reset();
    if (edges.points.empty()) {
        return;
    }
    edges.object =
        std::make_unique<PointSetBvhObject<Aabb>>(Span<const Vec3>(edges.points.data(), edges.points.size()));
    BvhTreeParams params;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    edges.tree = std::make_unique<BvhTree<Aabb>>(edges.object.get(), params);
}

} // namespace

bool InsideClosedMesh(const MeshColliderBvh<Aabb>& mesh, const TransformRT& meshFromPoint, const NdArray<float, 3>& p) {
    if (mesh.GetBvh() == nullptr || !mesh.IsClosed()) {
        return false;
    }
    const Vec3 q = meshFromPoint.TransformPoint(p);
    const Aabb& box = mesh.GetMesh()->GetAabb();
    for (int k = 0; k < 3; ++k) {
        if (!(q[size_t(k)] >= box.min[k] && q[size_t(k)] <= box.max[k])) {
            return false;
        }
    }
    const Simd<float, 4> at{q[0], q[1], q[2], 1.0f};
    float distanceSqr = 0.0f;
    const int nearest = mesh.FindClosestTriangle(at, -1, distanceSqr);
    return nearest >= 0 && mesh.ComputeSign(at, nearest, nullptr, nullptr) < 0.0f;
}

void BuildColliderEdges(const TriangularMesh& mesh, CColliderEdges& out, const SolidAt& solid) {
    out = CColliderEdges{};
    const std::vector<SharpEdge> edges = FindSharpConvexEdges(mesh);
    double total = 0.0;
    for (const SharpEdge& edge : edges) {
        total += double(edge.length);
    }
    if (edges.empty()) {
        return;
    }
    // A segment a point, and one more at each edge's end: past kMostEdgePoints the segments grow
    // (a mesh of more sharp edges than that keeps their ends alone).
    const double room = std::max(double(kMostEdgePoints) - 2.0 * double(edges.size()), 1.0);
    const double spacing = std::max(double(kEdgePointSpacing), total / room);
    // A corner where several sharp edges end gets one point.
    std::vector<char> cornerTaken(mesh.GetCoordinates().size(), 0);
    for (const SharpEdge& edge : edges) {
        const int segments = std::max(1, int(std::ceil(double(edge.length) / spacing)));
        for (int k = 0; k <= segments; ++k) {
            const float s = float(k) / float(segments);
            const Vec3 point = Plus(edge.from, Scaled(Sub(edge.to, edge.from), s));
            // Where an edge's face lies against solid (just outside it, under the other face's
            // plane), the surfaces meet as one there and the edge is none.
            const Vec3 across = Scaled(Sub(edge.normals[0], edge.normals[1]), kCoveredReach);
            if (solid && (solid(Plus(point, across)) || solid(Sub(point, across)))) {
                continue;
            }
            if (k == 0 || k == segments) {
                char& taken = cornerTaken[size_t(k == 0 ? edge.fromCorner : edge.toCorner)];
                if (taken != 0) {
                    continue;
                }
                taken = 1;
            }
            out.points.push_back(point);
            out.lengths.push_back(edge.length / float(segments) * (k == 0 || k == segments ? 0.5f : 1.0f));
            out.normals.push_back(edge.normals[0]);
            out.normals.push_back(edge.normals[1]);
        }
    }
    BuildEdgeTree(out);
}

void AddEdgeContacts(const EdgeContactPass& pass, ContactDetectionResult& r) {
    const auto& registry = pass.registry;
    const auto* edges = registry.try_get<CColliderEdges>(pass.collider);
    const auto* lite = registry.try_get<CFemSurfaceDiscretizationLite>(pass.actor);
    const size_t own = r.sampleIndices.size();
    // A grid read through a map (a soft body's) stands for another shape than the mesh's edges.
    const bool mapped = registry.any_of<CSdfMapping<TimeStep::Current>, CSdfMapping<TimeStep::StageStart>>(pass.collider);
    const bool stageStartValues =
        r.stageStartPositions.size() == own &&
        (!pass.explicitNormals ||
         (r.stageStartSdfInfo.distances.size() == own && r.stageStartSdfInfo.gradients.size() == own));
    if (edges == nullptr || edges->tree == nullptr || edges->points.empty() || lite == nullptr || mapped ||
        !stageStartValues || !registry.all_of<TagRigidActor>(pass.actor) ||
        registry.all_of<CActiveBoundaryFaces>(pass.actor) ||
        pass.samples.normals.size() != pass.samples.positions.size() || !r.colliderPointIndices.empty() ||
        (!r.weights.empty() && r.weights.size() != own)) {
        return;
    }
    BodyFaces faces;
    if (!FacesOfBody(registry, pass.actor, faces)) {
        return;
    }
    // A point still holds a face it stood behind at the stage start by the contact band twice over
    // (a contact that stopped or rests there), but not by more than half the body's thinnest part: a
    // point past a thin body's far face (a box resting on a 7 mm finger, over its back face's edge)
    // holds nothing.
    const float smoothing =
        std::max(pass.smoothing, registry.get<ContactParams>(pass.actor).penaltySmoothingHalfDistance);
    const float shallow = std::max(pass.threshold, std::min(pass.threshold + 4.0f * smoothing,
                                                            0.5f * ThinnestPartOf(registry, pass.actor)));
    // The depth of a resting contact: the threshold and the penalty's smoothing band.
    const float resting = pass.threshold + smoothing;
    const float pointsPerFace = float(std::max(GetNumQuadraturePoints(lite->elementType), 1));
    // The collider in the body's frame and the body in the collider's, now and at the stage start.
    const TransformRT& actorAtStart =
        GetStageStartTransform(registry, pass.actor, registry.get<CRootTransform>(pass.actor));
    const TransformRT& colliderAtStart =
        GetStageStartTransform(registry, pass.collider, registry.get<CRootTransform>(pass.collider));
    const TransformRT rel = pass.actorTransform.Inverse() * pass.colliderTransform;
    const TransformRT relAtStart = actorAtStart.Inverse() * colliderAtStart;
    const TransformRT colliderFromActor = rel.Inverse();
    const TransformRT colliderFromActorAtStart = relAtStart.Inverse();
    const std::optional<BoundingVolume> swept =
        SweptVolume(pass.actorVolume, colliderFromActor, pass.actorVolume, colliderFromActorAtStart);
    if (!swept.has_value() || !std::holds_alternative<Aabb>(*swept)) {
        return;
    }
    const Aabb within = GrownBy(std::get<Aabb>(*swept), pass.threshold + shallow);
    DynamicArray<int32_t> scratch;
    bool any = false;
    edges->tree->Query(within, [&](int j) {
        const Vec3& q = edges->points[size_t(j)];
        const Vec3 now = rel.TransformPoint(q);
        const Vec3 then = relAtStart.TransformPoint(q);
        const Vec3 normals[2] = {rel.rotation.Rotate(edges->normals[2 * size_t(j)]),
                                 rel.rotation.Rotate(edges->normals[2 * size_t(j) + 1])};
        const HeldFace face = FindHeldFace(faces, then, now, normals, pass.threshold, shallow, resting);
        if (face.triangle < 0) {
            return;
        }
        const int sample =
            NearestSampleOnFace(pass.samples, face.onFace, face.normal, LongestSide(faces, face.triangle), scratch);
        if (sample < 0 || !(pass.samples.weights[size_t(sample)] > 0.0f)) {
            return;
        }
        // The samples' own contacts weigh one.
        if (!any && r.weights.empty()) {
            r.weights.Resize(own);
            for (size_t i = 0; i < own; ++i) {
                r.weights[i] = 1.0f;
            }
        }
        any = true;
        // The edge's strip over the face: its length along the edge times the spacing of the
        // face's samples (its share of the triangle's area a sample takes).
        const float strip = edges->lengths[size_t(j)] * std::sqrt(TriangleArea(faces, face.triangle) / pointsPerFace);
        const Vec3 push = Scaled(face.normal, -1.0f);
        r.sampleIndices.push_back(sample);
        r.colliderPositions.push_back(colliderFromActor.TransformPoint(face.onFace));
        r.sdfInfo.distances.push_back(face.distance);
        r.sdfInfo.gradients.push_back(colliderFromActor.rotation.Rotate(push));
        r.weights.push_back(strip / pass.samples.weights[size_t(sample)]);
        // Friction reads the slip of the body's point under the edge point.
        r.stageStartPositions.push_back(colliderFromActorAtStart.TransformPoint(face.onFace));
        if (pass.explicitNormals) {
            r.stageStartSdfInfo.distances.push_back(face.before);
            r.stageStartSdfInfo.gradients.push_back(colliderFromActorAtStart.rotation.Rotate(push));
        }
    });
    if (any && r.colliderRotations.empty()) {
        r.colliderRotations.push_back(RotationColumnsOf(pass.colliderTransform));
    }
}

} // namespace tarvo
