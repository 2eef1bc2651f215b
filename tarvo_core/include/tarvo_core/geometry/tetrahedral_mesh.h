#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/simplicial_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Volume mesh of soft and reduced-order bodies. Construction makes every tetrahedron positively
// oriented (det[x1 - x0, x2 - x0, x3 - x0] >= 0), finds the boundary faces wound outward, and
// derives edges, boundary edges and nodes, adjacency, volumes and the volume-weighted centroid.
// It owns a triangle mesh of its boundary over all nodes (ids unchanged). Built once and shared
// read-only as std::shared_ptr<const TetrahedralMesh>.
//
// Local faces, wound so that their normal points away from the opposite node:
//   face 0: nodes 0, 2, 1 (opposite 3)   face 1: nodes 0, 1, 3 (opposite 2)
//   face 2: nodes 0, 3, 2 (opposite 1)   face 3: nodes 1, 2, 3 (opposite 0)
class TARVO_CORE_API TetrahedralMesh : public SimplicialMesh {
public:
    struct BoundaryFaceInfo {
        int element = 0; // the tetrahedron
        int face = 0;    // its local face, 0 to 3
    };

    static constexpr int kFaceNodes[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

    // boundaryFaces and boundaryFacesConnectivity are both null (the boundary is derived) or
    // both set (the given boundary is taken). Node ids, given boundary records and degenerate
    // (zero or non-finite volume) tetrahedra are checked: bad input is recorded in error, or
    // logged by the overload without one, and the mesh is built with no tetrahedra.
    TetrahedralMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const NdArray<int, 4>>& tetrahedra,
                    std::vector<BoundaryFaceInfo>* boundaryFaces,
                    std::vector<NdArray<int, 3>>* boundaryFacesConnectivity, Error& error);
    TetrahedralMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const NdArray<int, 4>>& tetrahedra,
                    std::vector<BoundaryFaceInfo>* boundaryFaces = nullptr,
                    std::vector<NdArray<int, 3>>* boundaryFacesConnectivity = nullptr);

    // Fills the boundary-derived members from the boundary faces; run once, by the constructor.
    void FindAllBoundaryInformation();

    // Index of the first tetrahedron containing the point (boundary included), or -1. A linear
    // scan: for set-up, not per-step queries.
    int GetElementAt(const NdArray<float, 3>& point) const;

    // The centroid when it lies in a tetrahedron, else the barycentre nearest to it. False (and
    // both outputs untouched) for a mesh without tetrahedra.
    bool GetRigidPivot(int& element, NdArray<float, 3>& pivot) const;

    const std::shared_ptr<TriangularMesh>& GetBoundaryMesh() const { return _boundaryMesh; }
    const std::vector<BoundaryFaceInfo>& GetBoundaryFaces() const { return _boundaryFaces; }
    size_t GetNumBoundaryFaces() const { return _numBoundaryFaces; }
    const std::vector<NdArray<int, 3>>& GetBoundaryFacesConnectivity() const { return _boundaryFacesConnectivity; }
    const std::vector<int>& GetNodeToBoundaryFaces() const { return _nodeToBoundaryFaces; }
    const std::vector<int>& GetNodeNeighbors() const { return _nodeNeighbors; }

private:
    struct CheckedTag {};
    TetrahedralMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const NdArray<int, 4>>& tetrahedra,
                    std::vector<BoundaryFaceInfo>* boundaryFaces,
                    std::vector<NdArray<int, 3>>* boundaryFacesConnectivity, bool valid, CheckedTag);

    // Barycentric coordinates of p in tetrahedron e (all >= 0 when it contains p).
    bool Contains(size_t element, const NdArray<float, 3>& point) const;

    std::vector<BoundaryFaceInfo> _boundaryFaces;
    std::shared_ptr<TriangularMesh> _boundaryMesh;
    size_t _numBoundaryFaces = 0;
    std::vector<NdArray<int, 3>> _boundaryFacesConnectivity;
    std::vector<int> _nodeToBoundaryFaces;
    std::vector<int> _nodeNeighbors;
};

// A triangle mesh of the boundary faces with compact node numbering (every node belongs to a
// triangle), faces in the same order and winding.
TARVO_CORE_API TriangularMesh CreateBoundaryMesh(const TetrahedralMesh& mesh);

namespace tet_mesh_detail {

struct BoundaryFaces {
    std::vector<TetrahedralMesh::BoundaryFaceInfo> faces;
    std::vector<NdArray<int, 3>> connectivity;
    int numFaces = 0; // distinct faces of all tetrahedra
};

// The faces used by exactly one tetrahedron, in order of first appearance, with the stored
// triple of their first use. The tetrahedra must already be positively oriented.
TARVO_CORE_API BoundaryFaces FindBoundaryFaces(Span<const NdArray<int, 4>> tetrahedra);

} // namespace tet_mesh_detail

} // namespace tarvo
