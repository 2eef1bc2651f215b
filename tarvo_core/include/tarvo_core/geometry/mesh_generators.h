#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// A box from the origin to size, n cells along x, y and z, each cell cut into five positively
// oriented tetrahedra (the fifth the central one). The cut alternates with the parity of
// i + j + k so that neighbouring cells meet on the same face diagonals. Node (i, j, k) is at
// index i + (n0 + 1) (j + (n1 + 1) k). Counts below 1 are an assertion.
TARVO_CORE_API std::pair<std::vector<NdArray<float, 3>>, std::vector<NdArray<int, 4>>>
UniformCubeTetMeshData(NdArray<int, 3> n, NdArray<float, 3> size);

// A rectangle centred on the origin in the plane normal to axis (0, 1 or 2), n cells of two
// triangles each, normals along +axis. Node (i, j) is at index i + (n0 + 1) j; the first
// in-plane direction is axis (axis + 1) mod 3.
TARVO_CORE_API std::pair<std::vector<NdArray<float, 3>>, std::vector<NdArray<int, 3>>>
UniformSquareTriangularMeshData(NdArray<int, 2> n, NdArray<float, 2> size, int axis);

// Welds vertices of a triangle soup whose cell keys trunc(p / cellSize) are equal (the cell at
// the origin is twice as wide). Null when no vertex welds or when welding would collapse a
// triangle (all or nothing). Triangle indices are checked against the vertices: bad ones are
// recorded in error (or logged by the overload without one) and give null.
TARVO_CORE_API std::shared_ptr<TriangularMesh>
TriangularMeshFromClusteredVertices(Span<const NdArray<float, 3>> vertices, Span<const NdArray<int, 3>> triangles,
                                    float cellSize, Error& error);
TARVO_CORE_API std::shared_ptr<TriangularMesh>
TriangularMeshFromClusteredVertices(Span<const NdArray<float, 3>> vertices, Span<const NdArray<int, 3>> triangles,
                                    float cellSize);

} // namespace tarvo
