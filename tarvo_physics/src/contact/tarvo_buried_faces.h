#pragma once

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/utils/nd_array.h"

// A static mesh made of several closed parts (a bookshelf's sides and shelves, level tiles of one
// mesh, a table's top on its legs) has faces that lie against its own other parts: a shelf's end
// against the side, the side's inner face behind the shelf's end. A sample resting a fraction of a
// millimetre under the top passes through them as it slides across such a seam; taken for faces it
// enters there, they are a wall in the top (a cube sliding over the bookshelf's top was stopped and
// tipped at the seam, its energy rising).
namespace tarvo {

// Whether the closed mesh has parts (groups of triangles that share no corner) whose boxes touch:
// only there can a face lie against the mesh's own solid. Meshes of more than
// kMostBuriedFaceTriangles triangles are left unmarked (the solid test walks every triangle).
constexpr int kMostBuriedFaceTriangles = 1024;
bool HasBuriedFaces(const MeshColliderBvh<Aabb>& mesh);

// Whether p lies inside one of the closed mesh's parts, told by their winding numbers (the nearest
// face's side cannot tell where two parts' faces coincide); only for meshes of at most
// kMostBuriedFaceTriangles triangles.
bool InsideMeshParts(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& p);

// Whether solid lies just beyond the surface point `at` of a face with the outward normal given (of
// any length): the face is buried there.
bool BuriedAt(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& at, const NdArray<float, 3>& normal);

// The triangle of the nearest point of p on a face not buried there (-1 where none is found).
int NearestOpenTriangle(const MeshColliderBvh<Aabb>& mesh, const NdArray<float, 3>& p);

} // namespace tarvo
