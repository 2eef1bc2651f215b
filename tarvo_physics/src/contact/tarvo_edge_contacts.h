#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

#include "tarvo_core/contact/contact_utils.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_volumes.h"

// The sharp edges of a static triangle mesh held against the faces of the bodies that meet them.
// A body's contact samples lie a sixth of a face apart and more: a table's 2 cm top met edge on
// by a 10 cm cube passes between the samples of its front face (at 1/6, 1/3, 2/3 and 5/6 of its
// height), and a box resting across a table's edge is held by its samples behind the edge only,
// so it tips before its centre of mass passes it. The static mesh has no samples of its own; its
// edges, as points along them, are tested here against the moving body's own faces, and each
// point that the body's face has reached gives that face's nearest sample a contact at the face's
// point over it, along the face's normal.
namespace tarvo {

// Points along a static mesh's sharp convex edges (collider frame): where two faces meet at more
// than kSharpEdgeDegrees, with the material on the inner side; each point with the outward normals
// of its two faces, and a tree over the points.
struct CColliderEdges : NoCopy {
    std::vector<NdArray<float, 3>> points;
    std::vector<NdArray<float, 3>> normals; // two a point: 2 i and 2 i + 1
    // The length of edge each point stands for.
    std::vector<float> lengths;
    std::unique_ptr<PointSetBvhObject<Aabb>> object;
    std::unique_ptr<BvhTree<Aabb>> tree;
};

// An edge is sharp where its faces' normals part by more than this.
constexpr float kSharpEdgeDegrees = 30.0f;
// The points lie at most this far apart along an edge, unless a mesh's edges would take more than
// kMostEdgePoints: a body's face sample then stands for a patch at least a few times as wide.
constexpr float kEdgePointSpacing = 0.01f;
constexpr size_t kMostEdgePoints = size_t(1) << 16;

// Whether a point of the mesh's frame lies in solid beside the mesh (its own other parts, another
// static mesh).
using SolidAt = std::function<bool(const NdArray<float, 3>&)>;

// The points of the mesh's sharp convex edges; none on an open edge (one face) or where more than
// two faces meet, and faces whose corners coincide as points are joined. None where one of the
// edge's faces lies against solid (`solid`, where given): a seam between level tiles, a step's
// riser against the next step, a shelf's end against the bookshelf's side.
void BuildColliderEdges(const TriangularMesh& mesh, CColliderEdges& out, const SolidAt& solid = {});

// Whether p (placed in the mesh's frame by meshFromPoint) lies inside the closed mesh.
bool InsideClosedMesh(const MeshColliderBvh<Aabb>& mesh, const TransformRT& meshFromPoint, const NdArray<float, 3>& p);

// The segments of the mesh's sharp convex edges (mesh frame), as BuildColliderEdges finds them.
std::vector<std::array<NdArray<float, 3>, 2>> SharpConvexEdgeSegments(const TriangularMesh& mesh);

// What the pass of a rigid body's samples against a static collider with edges reads: both placed
// in the world now (their stage-start placements are the registry's), the query's threshold, the
// collider's smoothing half-width and whether contacts keep their stage-start normals.
struct EdgeContactPass {
    const entt::basic_registry<entt::entity>& registry;
    entt::entity actor;
    entt::entity collider;
    const CContactSamples<TimeStep::Current>& samples;
    const BoundingVolume& actorVolume;
    const TransformRT& actorTransform;
    const TransformRT& colliderTransform;
    float threshold;
    float smoothing;
    bool explicitNormals;
};

// Appends to r (the record of the body's samples against the collider, its samples' own contacts'
// stage-start values set) a contact for each of the collider's edge points that lies over one of
// the body's faces, within the threshold in front of it or behind it, where it stood in front of it
// at the stage start or at most twice the contact band behind it (a stopped or resting contact) and
// half the body's thinnest part, facing it (one of the edge's faces turned against it by more than
// 60 degrees), the face it stood farthest in front of at the stage start (no deeper than a face
// it stood behind then that does not face it, and none it stood behind by more than a resting
// contact where it stood outside the body then, come in past the body's corner): the contact of the
// face's nearest sample at the body's point under the edge point, its distance along the face's
// normal, pushing along it, weighted (the record's own weights, one for the samples' own) by the
// strip of the face it stands for (its length along the edge times the face's sample spacing),
// with that body point's stage-start position (and, with explicit normals, distance and normal).
void AddEdgeContacts(const EdgeContactPass& pass, ContactDetectionResult& r);

} // namespace tarvo
