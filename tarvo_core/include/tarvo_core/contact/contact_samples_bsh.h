#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Bounding-sphere hierarchy over contact samples (the boundary faces of a tetrahedral mesh). A
// node stands for one sample (sampleId >= 0) or is internal (-1); every sphere is recomputed,
// children first, from the current sample positions by Update.
//
// Nodes are numbered in the order they are added, so a parent's index is smaller than its
// children's and each child list is strictly increasing; node 0 is the root and the only node
// without parent. Copies are deep; a moved-from hierarchy has no node at all.
class TARVO_CORE_API ContactSamplesBsh {
public:
    struct NodeData {
        int32_t sampleId = -1;
        float radius = 0.0f;
        NdArray<float, 3> center{};
    };

    // Only the root {-1, 0, (0, 0, 0)}.
    ContactSamplesBsh();

    int size() const { return static_cast<int>(_nodesData.size()); }

    // Appends node under parentIdx and returns its index. An invalid parent is an assertion;
    // where the assertion handler lets execution go on, nothing is added and -1 is returned.
    int AddNode(NodeData node, int parentIdx) {
        TARVO_ASSERT_MSG(parentIdx >= 0 && parentIdx < isize(_nodesData), "Invalid parent index.");
        if (parentIdx < 0 || parentIdx >= isize(_nodesData)) {
            return -1;
        }
        const int index = size();
        _nodesData.push_back(node);
        _children.emplace_back();
        _children[static_cast<size_t>(parentIdx)].push_back(index);
        _parents.push_back(parentIdx);
        if (node.sampleId >= 0) {
            if (isize(_sampleToNode) <= node.sampleId) {
                _sampleToNode.Resize(static_cast<size_t>(node.sampleId) + 1, -1);
            }
            _sampleToNode[static_cast<size_t>(node.sampleId)] = index;
        }
        return index;
    }

    // Checks flat hierarchy arrays as they come from a file: one id per node (N = rows of
    // childrenRanges), every root and child a node index below N, every non-empty children range
    // inside children, and no node reachable twice from the roots (no node under two parents, no
    // repeated root, no cycle). Records the first failure in error.
    static bool CheckNumpyArrays(Span<const int> children, Span<const NdArray<int, 2>> childrenRanges,
                                 Span<const int> ids, Span<const int> roots, Error& error);

    // Builds a hierarchy from flat arrays: array node r has ids[r] as its sample id (negative ids
    // give internal nodes) and, as children, children[childrenRanges[r][0] .. childrenRanges[r][1]);
    // roots are inserted under node 0 in order. Node numbers follow the depth-first pre-order of
    // that insertion. Arrays that CheckNumpyArrays rejects are an assertion (and give only the
    // root where the handler lets execution go on).
    static ContactSamplesBsh LoadFromNumpyArrays(Span<const int> children, Span<const NdArray<int, 2>> childrenRanges,
                                                 Span<int> ids, Span<int> roots);

    // Recomputes the spheres of the subtree under node from one position per sample id; the
    // ancestors of node keep their spheres. A sample node is centred on its sample; an internal
    // node on the unweighted mean of its children's centres (the origin when it has none). The
    // radius reaches the farthest child sphere (0 without children).
    void Update(Span<const NdArray<float, 3>> positions, int node);

    const DynamicArray<NodeData>& GetNodesData() const { return _nodesData; }
    const DynamicArray<DynamicArray<int32_t>>& GetChildren() const { return _children; }
    const DynamicArray<int32_t>& GetParents() const { return _parents; }
    // Per sample id, the node that carries it, or -1.
    const DynamicArray<int32_t>& GetSampleToNode() const { return _sampleToNode; }

private:
    DynamicArray<NodeData> _nodesData;
    DynamicArray<DynamicArray<int32_t>> _children;
    DynamicArray<int32_t> _parents;
    DynamicArray<int32_t> _sampleToNode;
};

} // namespace tarvo
