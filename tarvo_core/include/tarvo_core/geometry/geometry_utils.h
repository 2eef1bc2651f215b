#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The smallest box holding every point (w lanes 1); an empty span gives the degenerate box with
// both corners at the origin. None of these allocates; they make one pass over the points.
TARVO_CORE_API Aabb CalcAabb(Span<const NdArray<float, 3>> points);
// The box of coordinates[i] + displacements[i]; the spans must have the same size.
TARVO_CORE_API Aabb CalcAabbWithDisplacements(Span<const NdArray<float, 3>> coordinates,
                                              Span<const NdArray<float, 3>> displacements);
// The same over the listed i only (valid indices of both spans, in any order).
TARVO_CORE_API Aabb CalcAabbWithSortedIndices(Span<const NdArray<float, 3>> coordinates,
                                              Span<const NdArray<float, 3>> displacements, Span<const int> indices);

// The oriented box of the points along their principal directions (largest spread first, a
// proper rotation), each half extent widened by 1.1920929e-6 so that flat sets have a volume.
// An empty span gives the identity box at the origin with zero half extents.
TARVO_CORE_API Obb CalcObb(Span<const NdArray<float, 3>> points);
TARVO_CORE_API Obb CalcObb(Span<const Simd<float, 4>> points);

// The index of the triangle nearest to point (the first of equally near ones), or -1 when there
// is no triangle with a finite distance.
TARVO_CORE_API int ClosestFacePointTriangularMesh(const NdArray<float, 3>& point,
                                                  Span<const NdArray<float, 3>> coordinates,
                                                  Span<const NdArray<int, 3>> triangles);

// Eigen-decomposition of the symmetric 3x3 matrix with diagonal (xx, yy, zz) and off-diagonal
// (xy, xz, yz): eigenvalues in decreasing order, and (when eigenvectors is not null) the matching
// unit eigenvectors as the columns of a row-major 3x3 matrix. Negligible off-diagonal entries
// give the diagonal and the coordinate axes, ordered by the diagonal values.
TARVO_CORE_API void SymmetricEigen3(const Simd<float, 4>& diagonal, const Simd<float, 4>& offDiagonal,
                                    Simd<float, 4>& eigenvalues, NdArray<float, 3, 3>* eigenvectors);

} // namespace tarvo
