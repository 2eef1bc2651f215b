#pragma once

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
};

SegmentSide FindSegmentSide(const Obb& box, const NdArray<float, 3>& from, const NdArray<float, 3>& to);
SegmentSide FindSegmentSide(const Sphere& sphere, const NdArray<float, 3>& from, const NdArray<float, 3>& to);
// `toInside` says whether `to` lies inside the mesh (as its query found): a segment that meets no
// face starts inside exactly when it ends there, so only then is its start's nearest face looked up.
SegmentSide FindSegmentSide(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& from,
                            const NdArray<float, 3>& to, bool toInside);

// The least motion that can carry a point from the side it stood on to where the shape's nearest
// face is another: the box's smallest half side, the sphere's radius.
float HalfThickness(const Obb& box);
float HalfThickness(const Sphere& sphere);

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
    // The collider's volume in its own frame widened by its contact padding, and that padding.
    const BoundingVolume& widened;
    float padding;
    // The inverse of the actor's stage-start placement, and LeverBound of its volume.
    const TransformRT& actorFromWorldAtStart;
    double lever;
};

// A sample the stage carried into a static or rigid box, sphere or mesh collider keeps the side it
// came from (the face it entered by, or its nearest face when it stood inside at the stage start):
// where it lies behind that face and the pass's query found it nearer a face turned against it,
// or past the collider's far side, its contact in `r` becomes that with the plane of its side's
// face, and r.keptSides counts it. Every other contact of the query stands as it is. Tested only
// where the samples moved, relative to the collider, at least the collider's HalfThickness (a
// mesh's contact padding, its thickness not being known) since the stage start.
void KeepSidesOfCrossings(const SideKeepingPass& pass, ContactDetectionResult& r);

} // namespace tarvo
