#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Common base of the triangle and tetrahedral meshes: a copy of the node coordinates and of the
// flat element connectivity, plus what every mesh kind derives from them (barycentres, bounding
// box, node-to-element adjacency, compaction to the "active" nodes that some element uses). The
// members after the adjacency data are filled by the derived meshes.
//
// Packed adjacency (node-to-element lists and the like): one std::vector<int> A over n rows;
// A[0..n] are absolute positions inside A, row i is A[A[i]] .. A[A[i+1] - 1], sorted ascending
// without repeats, and A[n] is the length of A.
//
// A mesh is built once and then only read; const access from many threads is safe.
class TARVO_CORE_API SimplicialMesh {
public:
    // Node ids of the connectivity are checked against the coordinates and nodes per element
    // must be positive; bad input is recorded in error (first failure wins, details logged) and
    // the mesh is built with no elements. The overload without an Error logs the failure on the
    // Error channel.
    SimplicialMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                   int numNodesPerElement, Error& error);
    SimplicialMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                   int numNodesPerElement);
    virtual ~SimplicialMesh();

    SimplicialMesh(const SimplicialMesh&) = default;
    SimplicialMesh& operator=(const SimplicialMesh&) = default;
    SimplicialMesh(SimplicialMesh&&) = default;
    SimplicialMesh& operator=(SimplicialMesh&&) = default;

    // Node-to-element adjacency over numNodes nodes; a node listed twice in one element yields
    // the element once. Ids must lie in [0, numNodes).
    static std::vector<int> BuildSimplicialMeshAdjacency(size_t numNodes, Span<const int> connectivity,
                                                         int numNodesPerElement);
    // Ascending ids of the nodes that some edge touches.
    static std::vector<int> FindBoundaryNodes(size_t numNodes, Span<const NdArray<int, 2>> edges);

    // True when nodes per element is positive and every id lies in [0, numNodes); otherwise
    // records the failure in error and logs the first offending element.
    static bool CheckConnectivity(size_t numNodes, Span<const int> connectivity, int numNodesPerElement, Error& error);

    // The bounding box as an oriented box with identity rotation.
    Obb GetObb() const;

    int GetNumNodes() const { return static_cast<int>(_coordinates.size()); }
    int GetNumElements() const {
        return _numNodesPerElement > 0 ? static_cast<int>(_elementConnectivity.size()) / _numNodesPerElement : 0;
    }
    const std::vector<int>& GetElementConnectivity() const { return _elementConnectivity; }

    const std::vector<NdArray<float, 3>>& GetCoordinates() const { return _coordinates; }
    const std::vector<NdArray<float, 3>>& GetActiveNodeCoordinates() const { return _activeNodeCoordinates; }
    const std::vector<int>& GetActiveElementConnectivity() const { return _activeElementConnectivity; }
    int GetNumNodesPerElement() const { return _numNodesPerElement; }
    const std::vector<NdArray<float, 3>>& GetElementBarycenters() const { return _elementBarycenters; }
    const Aabb& GetAabb() const { return _aabb; }
    const std::vector<NdArray<int, 2>>& GetEdges() const { return _edges; }
    const std::vector<NdArray<int, 2>>& GetEdgesActiveNodes() const { return _edgesActiveNodes; }
    const std::vector<NdArray<int, 2>>& GetBoundaryEdges() const { return _boundaryEdges; }
    const std::vector<int>& GetBoundaryNodes() const { return _boundaryNodes; }
    const std::vector<float>& GetElementVolumes() const { return _elementVolumes; }
    const std::vector<int>& GetNodeToElements() const { return _nodeToElements; }
    const std::vector<int>& GetActiveNodes() const { return _activeNodes; }
    const std::unordered_map<int, int>& GetGlobalToActiveNode() const { return _globalToActiveNode; }
    const NdArray<float, 3>& GetCentroid() const { return _centroid; }
    float GetTotalVolume() const { return _totalVolume; }
    int GetNumFaces() const { return _numFaces; }
    int GetNumNodesPerFace() const { return _numNodesPerFace; }
    int GetNumVolumeElements() const { return _numVolumeElements; }

protected:
    struct TrustedInput {};
    // For derived meshes that have checked their connectivity already.
    SimplicialMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                   int numNodesPerElement, TrustedInput);
    // Fills _edgesActiveNodes from _edges in the active numbering (every node of an edge is active).
    void MapEdgesToActiveNodes();

    std::vector<NdArray<float, 3>> _coordinates;
    std::vector<NdArray<float, 3>> _activeNodeCoordinates;
    std::vector<int> _elementConnectivity;
    std::vector<int> _activeElementConnectivity;
    int _numNodesPerElement = 0;
    std::vector<NdArray<float, 3>> _elementBarycenters;
    Aabb _aabb;
    std::vector<NdArray<int, 2>> _edges;
    std::vector<NdArray<int, 2>> _edgesActiveNodes;
    std::vector<NdArray<int, 2>> _boundaryEdges;
    std::vector<int> _boundaryNodes;
    std::vector<float> _elementVolumes;
    std::vector<int> _nodeToElements;
    std::vector<int> _activeNodes;
    std::unordered_map<int, int> _globalToActiveNode;
    NdArray<float, 3> _centroid{};
    float _totalVolume = 0.0f;
    int _numFaces = 0;
    int _numNodesPerFace = 0;
    int _numVolumeElements = 0;

private:
    void Build(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
               int numNodesPerElement);
};

} // namespace tarvo
