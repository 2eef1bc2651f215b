#pragma once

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

// The points of the mesh's sharp convex edges; none on an open edge (one face) or where more than
// two faces meet, and faces whose corners coincide as points are joined.
void BuildColliderEdges(const TriangularMesh& mesh, CColliderEdges& out);

// One contact an edge point gives a sample: kept from detection until its stage-start position is
// placed (the body's point under the edge, in the body's frame).
struct EdgeContact {
    int sample = 0;
    NdArray<float, 3> onFace{0.0f, 0.0f, 0.0f};
    float distance = 0.0f;
    // The edge point's distance from the face's plane at the stage start.
    float stageStartDistance = 0.0f;
    NdArray<float, 3> faceNormal{0.0f, 0.0f, 0.0f};
    // Its weight over the sample's own (the record's weights).
    float weight = 1.0f;
    // Its entry in the record.
    size_t entry = 0;
};

// What the pass of a rigid body's samples against a static collider with edges reads.
struct EdgeContactPass {
    const entt::basic_registry<entt::entity>& registry;
    entt::entity actor;
    entt::entity collider;
    const CContactSamples<TimeStep::Current>& samples;
    const BoundingVolume& actorVolume;
    // The collider placed in the body's frame, now and at the stage start.
    const TransformRT& rel;
    TransformRT relAtStart;
    float threshold;
    // How far behind a face at the stage start an edge point still counts as touching it (the
    // depth a resting or stopped contact keeps).
    float shallow;
};

// Adds to r (the record of the body's samples against the collider, sample order) the contacts of
// the collider's edge points that lie over one of the body's faces, within the threshold in front
// of it or behind it where they stood in front of it (or less than `shallow` behind it) at the
// stage start, facing it (one of the edge's faces turned against it by more than 60 degrees): each
// goes to the face's nearest sample, the deepest one a sample, in place of the sample's own contact
// where that is not deeper, at the face's point under the edge point with the face's normal turned
// back (the edge's push on the face). Returns the contacts kept, for PlaceEdgeContactsAtStageStart.
std::vector<EdgeContact> AddEdgeContacts(const EdgeContactPass& pass, ContactDetectionResult& r);

// Their stage-start positions (and, with explicit normals, distances and normals) in the collider's
// frame at the stage start, where the record's stage-start values were set for the sample's own.
void PlaceEdgeContactsAtStageStart(const std::vector<EdgeContact>& contacts, const TransformRT& colliderFromActorAtStart,
                                   bool explicitNormals, ContactDetectionResult& r);

} // namespace tarvo
