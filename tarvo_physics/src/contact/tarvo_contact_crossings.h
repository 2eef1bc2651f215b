#pragma once

#include <limits>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_volumes.h"

// The side of a collider's shape that a point moving along a segment over a stage stood on, so that
// a sample carried through a thin body keeps the side it came from. Everything is in the shape's
// own frame.
namespace tarvo {

// The box a segment's end points span.
Aabb SegmentBox(const NdArray<float, 3>& from, const NdArray<float, 3>& to);

// The plane normal . x = offset of a face, its normal unit and pointing out of the shape.
struct FacePlane {
    NdArray<float, 3> normal{0.0f, 0.0f, 0.0f};
    float offset = 0.0f;
};

// What the segment tells of the side its start stood on: `found` when the start lies inside the
// shape (the side is then its nearest face) or the segment enters the shape (the face it enters
// through); `leftThroughFarSide` when, after that, the segment leaves the shape through a face
// turned against the side's.
struct SegmentSide {
    bool found = false;
    FacePlane side;
    bool leftThroughFarSide = false;
    // Whether the side is that of a start inside the shape rather than of a face entered.
    bool startedInside = false;
};

// `outward`, where given, is the outward normal of the body's surface at the point: a start inside
// whose nearest face is turned the same way (within 60 degrees: a body pressed past the middle of a
// thin plate) came through the face it leaves by when moved against that normal, back into its
// body, instead.
SegmentSide FindSegmentSide(const Obb& box, const NdArray<float, 3>& from, const NdArray<float, 3>& to,
                            const NdArray<float, 3>* outward = nullptr);
SegmentSide FindSegmentSide(const Sphere& sphere, const NdArray<float, 3>& from, const NdArray<float, 3>& to);
// `toInside` says whether `to` lies inside the mesh (as its query found): a segment that meets no
// face starts inside exactly when it ends there, so only then is its start's nearest face looked up.
// A mesh's face left by moving against `outward` is looked for within `thickness` (its thinnest
// part, MeasureThickness). With `buriedFaces` (a static mesh whose parts touch, HasBuriedFaces) a
// face met where it lies against the mesh's own solid is no face the segment enters or leaves by.
SegmentSide FindSegmentSide(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& from,
                            const NdArray<float, 3>& to, bool toInside, const NdArray<float, 3>* outward = nullptr,
                            float thickness = 0.0f, bool buriedFaces = false);

// The least motion that can carry a point from the side it stood on to where the shape's nearest
// face is another: the box's smallest half side, the sphere's radius.
float HalfThickness(const Obb& box);
float HalfThickness(const Sphere& sphere);
// The mesh's thickness where it is thinnest: the least distance from a face's centre straight into
// the mesh to another face, at most the thinnest side of its box (0 for a flat or empty mesh).
// `direction`, where given, gets the unit direction it is measured along (that face's normal, or
// the box's thinnest axis).
float MeasureThickness(const MeshColliderBvh<Aabb>& mesh, NdArray<float, 3>* direction = nullptr);

// How far a point of the volume (in its own frame) lies from the frame's origin at most; infinite
// for a plane.
double LeverBound(const BoundingVolume& volume);

// One narrow-phase pass of an actor against a collider at the current state, as the side keeping
// reads it.
struct SideKeepingPass {
    const entt::basic_registry<entt::entity>& registry;
    entt::entity actor;
    entt::entity collider;
    ColliderType kind;
    const CContactSamples<TimeStep::Current>& samples;
    // Null for an actor whose samples stay fixed in its frame.
    const CContactSamples<TimeStep::StageStart>* stageStartSamples;
    // The collider's placements, and its pose in the actor's frame now.
    const CRootTransform& colliderRoot;
    const TransformRT& rel;
    // The collider's volume in its own frame widened by its contact padding, that padding and its
    // contact's penaltySmoothingHalfDistance.
    const BoundingVolume& widened;
    float padding;
    float smoothing;
    // The inverse of the actor's stage-start placement, and LeverBound of its volume.
    const TransformRT& actorFromWorldAtStart;
    double lever;
};

// A face of a mesh and the thickness of the part under it: from the face's centre (and, on a face
// longer than 2 x `cellsAcross` cells, from points halfway to its corners) straight in to the
// nearest face the material ends at (one the way leaves by: a face lying on it or an inner face
// it enters ends nothing), looked for as far as `cellsAcross` cells along the face's normal (a
// cell reaches sum_k |n_k| cell_k along the unit n); where no part of at least `thinnestCounted`
// ends that near under any face, as far as the thinnest part found so far, the mesh's box's
// thinnest side at first. Infinite where none is met.
struct FacePart {
    NdArray<float, 3> lo{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> hi{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> normal{0.0f, 0.0f, 0.0f};
    float thickness = std::numeric_limits<float>::infinity();
};
std::vector<FacePart> MeasureFaceParts(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& cell,
                                       float cellsAcross, float thinnestCounted);

// A mesh link's SDF collider settled once the link joins its robot: its samples keep no sides by
// its surface mesh unless it is a thin plate (thin as a whole, and thin for its grid), and a link
// that neither keeps sides nor has a thin part for the query to read drops its surface's mesh
// collider (CSdfSideMesh).
void SettleLinkSideMesh(entt::basic_registry<entt::entity>& registry, entt::entity link);

// Whether a sample the stage carried into the collider (of this kind) keeps the side it came from:
// the one place that says which colliders do (static and rigid box, sphere and mesh colliders, and
// SDF colliders with their surface mesh beside them, CSdfSideMesh; and point clouds, each point's
// sphere held on the side the sample's path relative to the point entered it by; and grids read
// through their body's deformation map, the side a sample stood on at the stage start).
enum class SidesKept { No, OfStaticActor, OfRigidBody, OfPointCloud, OfMappedGrid };
SidesKept ColliderKeepsSides(const entt::basic_registry<entt::entity>& registry, entt::entity collider,
                             ColliderType kind);
// The kinds of those colliders.
bool ColliderKindKeepsSides(ColliderType kind);

// The least motion relative to the collider (of the given kind) that can carry a sample across it,
// as HoldSamplesOnTheirSide tests: half its thickness (a point cloud's radius); infinite for a kind
// that keeps no sides.
float HalfThicknessOf(const entt::basic_registry<entt::entity>& registry, entt::entity collider, ColliderType kind);

// Whether any of the points (placed in the collider's shape frame by `shapeFromPoints`), moved
// straight by `displacement` (in that frame), enters the collider's shape as the side test reads
// it (of a kind ColliderKeepsSides says keeps sides; false for the others).
bool AnyPathEntersShape(const entt::basic_registry<entt::entity>& registry, entt::entity collider, ColliderType kind,
                        const std::vector<NdArray<float, 3>>& points, const TransformRT& shapeFromPoints,
                        const NdArray<float, 3>& displacement);

// A sample the stage carried into a collider that keeps sides (ColliderKeepsSides) keeps the side it
// came from (the face it entered by, or when it stood inside at the stage start its nearest face,
// FindSegmentSide with a rigid body's outward normal): where it lies behind that face and the
// pass's query found it nearer a face turned against it, or past the collider's far side, its
// contact in `r` becomes that with the plane of its side's face, and r.lostSides counts those a
// stage starting where they lie would not find again. Every other contact of the query stands as
// it is. Tested where the samples moved, relative to the collider, at least half the collider's
// thickness (HalfThickness, half a mesh's MeasureThickness) since the stage start, or where the
// query pushed a rigid body's sample out through a face turned with it and that half thickness is
// under the contact's smoothing band (a body pressed past the middle of a thin plate).
void HoldSamplesOnTheirSide(const SideKeepingPass& pass, ContactDetectionResult& r);

} // namespace tarvo
