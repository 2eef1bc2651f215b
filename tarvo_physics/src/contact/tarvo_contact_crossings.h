#pragma once

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/nd_array.h"

// Where a point that moved along a segment over a stage first entered a collider's shape: the
// face it passed, so that a sample carried through a thin body keeps the side it came from.
// Everything is in the shape's own frame.
namespace tarvo {

// The plane normal . x = offset of an entered face, its normal unit and pointing out of the shape.
struct EntryPlane {
    NdArray<float, 3> normal{0.0f, 0.0f, 0.0f};
    float offset = 0.0f;
};

// Whether the segment from `from` to `to` enters the shape from outside (a start inside or on
// the far side of an entered face is no entry); the face it enters through into `out`.
bool FindEntryPlane(const Obb& box, const NdArray<float, 3>& from, const NdArray<float, 3>& to, EntryPlane& out);
bool FindEntryPlane(const Sphere& sphere, const NdArray<float, 3>& from, const NdArray<float, 3>& to,
                    EntryPlane& out);
bool FindEntryPlane(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& from, const NdArray<float, 3>& to,
                    EntryPlane& out);

// The least depth at which a point that entered the shape can lie nearer another face than the
// one it entered through: the box's smallest half side, the sphere's radius.
float HalfThickness(const Obb& box);
float HalfThickness(const Sphere& sphere);

} // namespace tarvo
