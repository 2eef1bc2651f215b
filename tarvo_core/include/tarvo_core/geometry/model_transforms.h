#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

// Operations that make a placement, a change of coordinate convention, a reversal of element
// orientation or a signed-distance grid part of a model's data. All of them do nothing when
// error already holds a failure, keep the first failure, and leave the model exactly as it was
// when they fail: every check runs before anything is changed.

namespace tarvo::model {

// One transform, built once and applied to every member: p' = R (scale o p) + translation.
struct BakeTransformSpec {
    NdArray<float, 3> scale{1.0f, 1.0f, 1.0f}; // signed: a negative component mirrors
    Quaternion rotation;                       // unit
    NdArray<float, 3> translation{};
    NdArray<float, 3, 3> rotationMatrix; // R, row-major
    NdArray<float, 3, 3> signedRotation; // R diag(sign(scale)), sign(0) = +1
    NdArray<float, 4, 4> affine;         // R diag(scale) with the translation column, row-major
};

// Normalises the rotation when its length is more than 1e-6 away from 1 (the identity's negative
// becomes the identity) and fills the matrices.
TARVO_CORE_API BakeTransformSpec MakeBakeTransformSpec(const NdArray<float, 3>& scale, const Quaternion& rotation,
                                                       const NdArray<float, 3>& translation);

// Applies the transform to the meshes, frame axes, implicit shapes and the grid's own placement.
// A grid that cannot take the transform (non-uniform scale, degenerate placement) is dropped with
// a Warning, so that it can be baked again from the transformed mesh. A transform that mirrors
// (negative scale product) also flips the element winding.
TARVO_CORE_API void ApplyBakeTransform(ModelData& model, const BakeTransformSpec& spec, Error& error);

TARVO_CORE_API void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const Quaternion& rotation,
                                  const NdArray<float, 3>& translation, Error& error);
TARVO_CORE_API void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const TransformRT& transform,
                                  Error& error);

// Moves the mesh nodes (or every member of the model) from one axis convention and unit to
// another; a change of handedness also flips the winding.
TARVO_CORE_API void BakeCoordinateSpaceTransform(MeshData& mesh, const CoordinateSpace& from, const CoordinateSpace& to,
                                                 Error& error);
TARVO_CORE_API void BakeCoordinateSpaceTransform(ModelData& model, const CoordinateSpace& from,
                                                 const CoordinateSpace& to, Error& error);

// Swaps the first two nodes of every triangle and tetrahedron; polylines stay as they are.
TARVO_CORE_API void FlipWindingOrder(MeshData& mesh, Error& error);
// The simulation mesh and the visual mesh, whichever are present.
TARVO_CORE_API void FlipWindingOrder(ModelData& model, Error& error);

// Replaces the model's grid by one sampled from its triangle mesh (or the boundary of its
// tetrahedral mesh), placed in model space.
TARVO_CORE_API void BakeSdf(ModelData& model, const GridSdfParams& params, Error& error);

} // namespace tarvo::model
