#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/simplicial_mesh.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Half-edge 3t + k of triangle t runs from its node k to its node (k + 1) mod 3.
struct HalfEdge {
    int edge = -1;   // index into HalfEdgeStructure::edges
    int vertex = -1; // the node at the head
    int face = -1;   // the triangle
    int next = -1;   // the half-edge leaving the head inside the same triangle
    int twin = -1;   // the opposite half-edge in a neighbouring triangle, or -1 on a boundary
};

struct HalfEdgeStructure {
    std::vector<HalfEdge> halfEdges;
    // One entry per undirected edge: (half-edge, its twin or -1), numbered in order of first
    // appearance while walking the triangles and their half-edges in order.
    std::vector<NdArray<int, 2>> edges;
    // Per node: the first outgoing half-edge met, or -1 for a node no triangle uses.
    std::vector<int> vertexHalfEdges;
    // Per triangle: the half-edge found for its node pair (0, 1).
    std::vector<int> faceHalfEdges;
};

// Hash of an edge key: the first id sign-extended to 64 bits OR the second shifted left by 32.
struct Int2Hash {
    size_t operator()(const NdArray<int, 2>& key) const {
        return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(key[0])) |
                                   (static_cast<uint64_t>(static_cast<uint32_t>(key[1])) << 32));
    }
};

// Edge (smaller id, larger id) to the ascending list of triangles that use it.
using EdgeToElementsMap = std::unordered_map<NdArray<int, 2>, std::vector<int>, Int2Hash>;

// Triangle surface mesh: the base data plus one unit normal and one area per triangle, with the
// derived structures that shells, contact and signed-distance baking need. Triangle t uses the
// nodes at 3t, 3t+1, 3t+2 of the connectivity; that winding gives its normal (right-hand rule).
// Built once and then shared read-only; EnsureOutwardNormals is the only operation that changes
// a built mesh.
class TARVO_CORE_API TriangularMesh : public SimplicialMesh {
public:
    // Node ids are checked as the base describes: bad input is recorded in error (or logged by
    // the overload without one) and the mesh is built with no triangles.
    TriangularMesh(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<int, 3>> triangles, Error& error);
    TriangularMesh(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<int, 3>> triangles);

    // Ray-parity repair of inward-facing triangles (quadratic in the triangle count: for one-off
    // preparation only). Changes only the connectivity and the normals.
    void EnsureOutwardNormals();

    // Logs a warning when the net flux sum(area * normal) is not near zero.
    void CheckMeshFlux() const;

    // The output spans are sized by the caller and written, never resized.
    void ComputeNodeCoordinates(Span<const NdArray<float, 3>> displacements, Span<NdArray<float, 3>> out) const;
    void ComputeElementNormals(Span<const NdArray<float, 3>> positions, Span<NdArray<float, 3>> out) const;
    void ComputeNodeNormals(Span<const NdArray<float, 3>> positions, Span<const NdArray<float, 3>> elementNormals,
                            Span<NdArray<float, 3>> out) const;
    void ComputeNodeNormals(Span<NdArray<float, 3>> out) const;
    // Output i belongs to edge i of the structure (numbered by first appearance, not the
    // ascending order of GetEdges()); out holds GetEdges().size() entries.
    void ComputeEdgeNormals(const HalfEdgeStructure& structure, Span<const NdArray<float, 3>> elementNormals,
                            Span<NdArray<float, 3>> out) const;
    void ComputeEdgeNormals(const HalfEdgeStructure& structure, Span<NdArray<float, 3>> out) const;

    HalfEdgeStructure GenerateHalfEdgeStructure() const;

    // Per triangle, connectivity row: its three nodes, then the flap node across each interior
    // edge; stencil row: 0, 1, 2, then 3 + k for the flap across the edge opposite local node k.
    std::pair<Graph<int, int, DynamicArray>, Graph<int, int, DynamicArray>>
    GenerateBendingConnectivityAndStencil() const;

    const std::vector<NdArray<float, 3>>& GetElementNormals() const { return _elementNormals; }

private:
    struct CheckedTag {};
    TriangularMesh(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<int, 3>> triangles, CheckedTag);

    std::vector<NdArray<float, 3>> _elementNormals;
};

TARVO_CORE_API EdgeToElementsMap GenerateEdgeToElementsMap(const Span<const NdArray<int, 3>>& triangles);

// True when no half-edge lacks a twin; an empty structure is closed.
TARVO_CORE_API bool IsMeshClosed(const HalfEdgeStructure& structure);
// True when every edge has at least two triangles; an empty map is closed.
TARVO_CORE_API bool IsMeshClosed(const EdgeToElementsMap& edgeToElements);

} // namespace tarvo
