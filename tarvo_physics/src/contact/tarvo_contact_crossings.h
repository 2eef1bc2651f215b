#pragma once

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/nd_array.h"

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

} // namespace tarvo
