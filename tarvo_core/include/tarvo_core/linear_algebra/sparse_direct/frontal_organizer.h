#pragma once

// The plan of a multifrontal factorisation for one panel width B and block size N: per-front cost
// estimates and workspace peaks, where each front's update rows land in its parent, and a split of
// the tree into independent branches of bounded work for a parallel factorisation.

#include <cstddef>
#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/sparse_direct/elimination_tree.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"

namespace tarvo {

// Per front (the last entry of the table belongs to the virtual root and holds the totals).
struct FrontCost {
    // Sum over the subtree of 2/3 k^3 + k^2 l + l^2 k (k the width, l the update rows, blocks).
    double factorFlops = 0.0;
    // Sum over the subtree of 3 k^3 + 2 k^2 l + l^2 k: the work the branch split balances.
    double branchWork = 0.0;
    // Scalars of the front's update matrix in the tiled layout: with u = N l, q = u / B and
    // r = u mod B, r u + B^2 q (q + 1) / 2.
    size_t updateSize = 0;
    // Scalars of update-matrix workspace that factorising the subtree from this front needs.
    size_t peakWorkspace = 0;
};

// A run of consecutive update rows of a front that land at consecutive positions of its parent:
// update rows first .. first + length - 1 go to parent positions parent .. parent + length - 1.
struct IndexRun {
    int first = 0;
    int parent = 0;
    int length = 0;
};

// Subtree roots that can be factorised independently, and how many fronts were split into their
// children instead of being taken whole (those are left to factorise after the branches).
struct BranchSelection {
    DynamicArray<int> branches;
    int splitCount = 0;
};

class TARVO_CORE_API FrontalOrganizer {
public:
    FrontalOrganizer(const SymbolicEliminationTree& tree, size_t panelWidth, size_t blockSize);

    // From root (a front, or the number of fronts for the virtual root), takes every reached
    // front whose branchWork is at most the whole forest's work / (2 threads), or that has no
    // children, and splits the others into their children (visited in reverse list order). No
    // branches for threads < 1.
    BranchSelection PickBranches(const SymbolicEliminationTree& tree, int root, int threads) const;

    // The runs of one front.
    const IndexRun* Runs(int front) const { return _runs.data() + _runOffsets[front]; }
    int RunCount(int front) const { return _runOffsets[front + 1] - _runOffsets[front]; }

    size_t _panelWidth = 0;
    size_t _blockSize = 0;
    DynamicArray<FrontCost> _frontCosts;
    // Row s: for each update row of front s, its position in the parent's row list.
    Graph<int, int, DynamicArray> _relativeIndices;
    DynamicArray<int> _runOffsets;
    DynamicArray<IndexRun> _runs;
};

} // namespace tarvo
