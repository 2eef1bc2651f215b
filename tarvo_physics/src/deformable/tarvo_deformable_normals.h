#pragma once

// The outward normals of a deformable actor's deformed surface at its touching contact samples,
// in each collider's frame, for the contact evaluation of tetrahedral and surface actors.

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "actor/tarvo_discretization.h"

namespace tarvo::deformable {

// The rows of the unit quaternion's rotation matrix (fourth lanes zero).
NdArray<Simd<float, 4>, 3> RotationRowsOf(const Quaternion& q);

// The outward unit normal of face `face` (0 to 3, the faces opposite nodes 3, 2, 1, 0) of a
// linear tetrahedron with current corners x: cof(F) N_face with F = dx/dxi, written through the
// cross products of F's columns so that a flat tetrahedron needs no division by det F. A face
// without area gives the zero vector.
NdArray<float, 3> TetrahedronFaceNormal(const NdArray<NdArray<float, 3>, 4>& x, int face);

// (x1 - x0) x (x2 - x0) over its length plus the smallest normal float: counter-clockwise nodes
// seen from outside point outward; a collapsed triangle gives the zero vector.
NdArray<float, 3> TriangleNormal(const NdArray<float, 3>& x0, const NdArray<float, 3>& x1,
                                 const NdArray<float, 3>& x2);

// Writes the normal list of every collision with touching samples: the element normal at the
// deformed nodes (rest corner plus the displacement, 3 floats a node), turned to world axes by the
// actor's current root rotation and then by the collision's to-collider rotations (the
// stage-start ones under explicit normals, which also take the stage-start displacement).
// Collisions without samples keep their list. Tetrahedral boundaries and triangle surfaces only.
template <ContactType T, typename Discretization>
void SetupActiveCollisionNormals(bool explicitNormals, const Discretization& discretization,
                                 const CFinalDisplacementRef<TimeStep::Current>& current,
                                 const CFinalDisplacementRef<TimeStep::StageStart>& stageStart,
                                 const CRootTransform& root, CActiveCollisions<T, TimeStep::Current>& collisions);

} // namespace tarvo::deformable
