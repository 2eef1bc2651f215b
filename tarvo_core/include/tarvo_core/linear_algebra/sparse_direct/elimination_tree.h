#pragma once

// Symbolic analysis of the multifrontal sparse direct solver: the elimination tree of fronts of a
// symmetric block pattern under an ordering, and every front's row structure.
//
// Everything here counts block rows (one per graph vertex, a "node"); the scalar size per block
// enters only through ComputeFactorMetrics and the factor storage. The ordering is a pair of
// mutually inverse permutations (position -> vertex and vertex -> position) that the construction
// refines in place three times, so that on return they describe the order the factor uses:
//   1. a postorder of the column elimination tree;
//   2. each column's heaviest child (the one with the largest column count) moved next to it;
//   3. a postorder of the front tree with every front's children visited by decreasing size.
// Consecutive columns with a parent-child link and nested structures form one front.

#include <cstddef>
#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// A half-open range of front indices.
struct FrontRange {
    int begin = 0;
    int end = 0;
};

// Cost of a factorisation: floating-point operations and stored factor entries (diagonal included).
struct FactorMetrics {
    double flops = 0.0;
    size_t nonZeros = 0;
};

// The elimination tree of fronts. The graph must be symmetric (w listed by v exactly when v is
// listed by w); self entries have no effect here. Fronts are numbered in postorder: every subtree
// is a contiguous index range ending at its root, and the children of each front are ordered by
// decreasing front size, so a front's first (lowest-index) child has the largest front.
// A graph without vertices gives an empty tree (no fronts).
class TARVO_CORE_API EliminationTree {
public:
    // perm (position -> vertex) and iperm (vertex -> position) hold one entry per vertex and are
    // rewritten to the final order. Malformed input (wrong lengths, permutations that are not
    // inverse, a non-symmetric graph) is the caller's error and is not checked.
    EliminationTree(const GraphView& graph, const Span<int>& perm, const Span<int>& iperm);

    int NumFronts() const { return static_cast<int>(_parents.size()); }
    int NumColumns() const { return _frontColumns.empty() ? 0 : _frontColumns.back(); }
    int FrontWidth(int front) const { return _frontColumns[front + 1] - _frontColumns[front]; }

    // The fronts of the subtree rooted at front: it ends at front + 1 and begins at the leaf
    // reached by always descending to the first child. No bounds check.
    FrontRange SubtreeRange(int front) const;

    // For blocks of blockSize scalars, per front with d = blockSize * width, m = blockSize * size
    // and f = m - d: flops += f^2 d + 2/3 d^3 + d^2 f and nonZeros += d m - (d - 1) d / 2.
    FactorMetrics ComputeFactorMetrics(int blockSize) const;

    // First column of each front in the final order, closed by the column count.
    DynamicArray<int> _frontColumns;
    // Parent front, or -1 for a root.
    DynamicArray<int> _parents;
    // Height of each front's subtree (0 for a leaf); the last entry belongs to a virtual root
    // whose children are the roots.
    DynamicArray<int> _heights;
    // Children of front s: _children[_childOffsets[s]] .. _children[_childOffsets[s + 1] - 1], in
    // increasing index order; entry nf (the virtual root) lists the roots.
    DynamicArray<int> _childOffsets;
    DynamicArray<int> _children;
    // Block rows of each front: its own columns followed by the rows of its update matrix.
    DynamicArray<int> _frontSizes;
};

// The elimination tree together with the sorted row list of every front: the rows of front s are
// _rowIndices[_rowOffsets[s]] .. _rowIndices[_rowOffsets[s + 1] - 1] (final column numbers,
// strictly ascending), its own columns first, then its update rows.
//
// Each column is treated as listing itself, whether or not the graph stores the diagonal entry, so
// a pattern with a missing diagonal block still gets complete row lists.
class TARVO_CORE_API SymbolicEliminationTree : public EliminationTree {
public:
    SymbolicEliminationTree(const GraphView& graph, const Span<int>& perm, const Span<int>& iperm);

    // The rows of one front.
    Span<const int> FrontRows(int front) const {
        return Span<const int>(_rowIndices.data() + _rowOffsets[front], _rowOffsets[front + 1] - _rowOffsets[front]);
    }
    // The row lists as a graph view (size_t offsets), as the assembly plan reads them.
    Graph<int const, size_t const, Span> RowGraph() const {
        return {Span<size_t const>(_rowOffsets.data(), _rowOffsets.size()),
                Span<int const>(_rowIndices.data(), _rowIndices.size())};
    }

    DynamicArray<size_t> _rowOffsets;
    DynamicArray<int> _rowIndices;
};

} // namespace tarvo
