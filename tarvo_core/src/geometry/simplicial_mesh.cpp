/*
 * Stores a mesh of fixed-size elements and derives its lookup data once, at construction. Checked
 * construction runs CheckConnectivity before Build, while the TrustedInput constructor goes
 * straight to Build. Build copies the input, then computes barycenters, the bounding box,
 * node-to-element adjacency and a compact numbering of the nodes that elements use. That numbering
 * ascends by node id, and MapEdgesToActiveNodes reads it, so it can only run after Build. The
 * adjacency and boundary helpers work on their arguments alone.
 */
#include "tarvo_core/geometry/simplicial_mesh.h"

#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/utils/log.h"

#include "mesh_adjacency.h"

namespace tarvo {

// When the check fails, error is set and the coordinates are kept, but the mesh gets no elements
// and therefore no active nodes.
SimplicialMesh::SimplicialMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                               int numNodesPerElement, Error& error) {
    if (CheckConnectivity(coordinates.size(), connectivity, numNodesPerElement, error)) {
        Build(coordinates, connectivity, numNodesPerElement);
    } else {
        // Build divides by the node count, so a zero or negative count becomes 1 here.
        Build(coordinates, Span<const int>(), numNodesPerElement > 0 ? numNodesPerElement : 1);
    }
}

SimplicialMesh::SimplicialMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                               int numNodesPerElement)
    : SimplicialMesh(coordinates, connectivity, numNodesPerElement, ScopedError()) {}

// Skips the check: the caller must pass a positive node count and ids within the coordinates,
// because Build divides by the one and indexes with the other.
SimplicialMesh::SimplicialMesh(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                               int numNodesPerElement, TrustedInput) {
    Build(coordinates, connectivity, numNodesPerElement);
}

SimplicialMesh::~SimplicialMesh() = default;

// Accepts ids from 0 to numNodes - 1 and stops at the first one outside. Empty connectivity
// passes. The count is tested first because the message in the loop divides by it.
bool SimplicialMesh::CheckConnectivity(size_t numNodes, Span<const int> connectivity, int numNodesPerElement,
                                       Error& error) {
    if (numNodesPerElement < 1) {
        TARVO_LOG_ERROR("Mesh with %d nodes per element", numNodesPerElement);
        TARVO_SET_ERROR(error, "Mesh nodes per element must be positive.");
        return false;
    }
    for (size_t i = 0; i < connectivity.size(); ++i) {
        const int id = connectivity[i];
        if (id < 0 || static_cast<size_t>(id) >= numNodes) {
            TARVO_LOG_ERROR("Element %zu refers to node %d of a mesh with %zu nodes",
                            i / static_cast<size_t>(numNodesPerElement), id, numNodes);
            TARVO_SET_ERROR(error, "Mesh connectivity refers to a node outside the coordinates.");
            return false;
        }
    }
    return true;
}

void SimplicialMesh::Build(const Span<const NdArray<float, 3>>& coordinates, const Span<const int>& connectivity,
                           int numNodesPerElement) {
    _coordinates.assign(coordinates.begin(), coordinates.end());
    _elementConnectivity.assign(connectivity.begin(), connectivity.end());
    _numNodesPerElement = numNodesPerElement;

    const size_t numElements = _elementConnectivity.size() / static_cast<size_t>(_numNodesPerElement);
    const float divisor = static_cast<float>(_numNodesPerElement);
    _elementBarycenters.resize(numElements);
    for (size_t e = 0; e < numElements; ++e) {
        NdArray<float, 3> sum{};
        for (int k = 0; k < _numNodesPerElement; ++k) {
            const NdArray<float, 3>& x = _coordinates[_elementConnectivity[e * _numNodesPerElement + k]];
            sum[0] += x[0];
            sum[1] += x[1];
            sum[2] += x[2];
        }
        _elementBarycenters[e] = {sum[0] / divisor, sum[1] / divisor, sum[2] / divisor};
    }

    _aabb = CalcAabb(Span<const NdArray<float, 3>>(_coordinates));
    _nodeToElements = BuildSimplicialMeshAdjacency(_coordinates.size(), _elementConnectivity, _numNodesPerElement);

    // A dense id-to-active table does the per-entry work; the hash map is the kept lookup.
    std::vector<int> denseToActive(_coordinates.size(), -1);
    // First pass: 0 only marks a node as used, and repeated ids are harmless. The next pass
    // replaces the marks with real indices. With six nodes and connectivity {5, 2, 5}, the active
    // nodes become {2, 5} and the active connectivity {1, 0, 1}.
    for (int id : _elementConnectivity) {
        denseToActive[id] = 0;
    }
    // Set before reserve, which sizes the buckets from the load factor.
    _globalToActiveNode.max_load_factor(1.0f);
    for (size_t id = 0; id < denseToActive.size(); ++id) {
        // Each id is visited once, so the index 0 given to the first active node is not mistaken
        // for a mark.
        if (denseToActive[id] == 0) {
            denseToActive[id] = static_cast<int>(_activeNodes.size());
            _activeNodes.push_back(static_cast<int>(id));
        }
    }
    _globalToActiveNode.reserve(_activeNodes.size());
    _activeNodeCoordinates.reserve(_activeNodes.size());
    for (size_t a = 0; a < _activeNodes.size(); ++a) {
        _activeNodeCoordinates.push_back(_coordinates[_activeNodes[a]]);
        _globalToActiveNode.emplace(_activeNodes[a], static_cast<int>(a));
    }
    _activeElementConnectivity.resize(_elementConnectivity.size());
    for (size_t i = 0; i < _elementConnectivity.size(); ++i) {
        _activeElementConnectivity[i] = denseToActive[_elementConnectivity[i]];
    }
}

// Needs _edges and _activeNodes to be filled. It appends one pair per edge in the order of _edges,
// so both arrays share an index. An end node that no element uses maps to -1.
void SimplicialMesh::MapEdgesToActiveNodes() {
    std::vector<int> activeIndex(_coordinates.size(), -1);
    for (size_t a = 0; a < _activeNodes.size(); ++a) {
        activeIndex[_activeNodes[a]] = static_cast<int>(a);
    }
    _edgesActiveNodes.reserve(_edges.size());
    for (const NdArray<int, 2>& edge : _edges) {
        _edgesActiveNodes.push_back({activeIndex[edge[0]], activeIndex[edge[1]]});
    }
}

// Emits a (node, element) pair for every connectivity entry, bucketed by node. A non-positive node
// count yields no elements instead of a division by zero.
std::vector<int> SimplicialMesh::BuildSimplicialMeshAdjacency(size_t numNodes, Span<const int> connectivity,
                                                              int numNodesPerElement) {
    const size_t numElements =
        numNodesPerElement > 0 ? connectivity.size() / static_cast<size_t>(numNodesPerElement) : 0;
    const mesh_detail::BucketedPairs pairs = mesh_detail::BucketPairs(numNodes, [&](auto&& emit) {
        for (size_t e = 0; e < numElements; ++e) {
            for (int k = 0; k < numNodesPerElement; ++k) {
                emit(connectivity[e * numNodesPerElement + k], static_cast<int>(e));
            }
        }
    });
    return mesh_detail::PackUniqueRows(pairs);
}

// Collects the end nodes of the given edges, ascending and without duplicates; choosing which
// edges lie on the boundary is up to the caller. Edges {4, 1} and {1, 3} give {1, 3, 4}. Ids must
// lie below numNodes.
std::vector<int> SimplicialMesh::FindBoundaryNodes(size_t numNodes, Span<const NdArray<int, 2>> edges) {
    std::vector<int> marks(numNodes, -1);
    for (const NdArray<int, 2>& edge : edges) {
        marks[edge[0]] = edge[0];
        marks[edge[1]] = edge[1];
    }
    std::vector<int> nodes;
    for (int mark : marks) {
        if (mark != -1) {
            nodes.push_back(mark);
        }
    }
    return nodes;
}

// Recasts the axis-aligned box as centre and half extents, leaving the rest of the transform as
// Obb initialises it. An x range of -1 to 3 gives centre 1 and half extent 2.
Obb SimplicialMesh::GetObb() const {
    Obb box;
    box.transform.translation = {(_aabb.min[0] + _aabb.max[0]) / 2.0f, (_aabb.min[1] + _aabb.max[1]) / 2.0f,
                                 (_aabb.min[2] + _aabb.max[2]) / 2.0f, 1.0f};
    box.halfExtents = {(_aabb.max[0] - _aabb.min[0]) / 2.0f, (_aabb.max[1] - _aabb.min[1]) / 2.0f,
                       (_aabb.max[2] - _aabb.min[2]) / 2.0f, 0.0f};
    return box;
}

} // namespace tarvo
