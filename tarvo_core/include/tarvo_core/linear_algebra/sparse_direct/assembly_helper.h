#pragma once

// Where every block of an input matrix goes in the fronts of its multifrontal factorisation,
// computed once after the symbolic analysis so that the numeric assembly only adds.

#include <cstddef>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

class TARVO_CORE_API AssemblyHelper {
public:
    // One block of a matrix block row: its position k within the row, and how many block rows below
    // the elimination column's diagonal it lies in the column's front.
    struct Pair {
        int k = 0;
        int h = 0;
    };

    // matrixGraph: the matrix's block pattern (block row -> block columns); frontRows: the row
    // lists of the fronts (ascending elimination indices, own columns first); frontColumns: first
    // elimination column of each front with a closing entry; ordering: the matrix block row of each
    // elimination column; inverseOrdering: its inverse. For every elimination column i, front by
    // front, one pair per stored block of row ordering[i] whose column comes at or after i in the
    // elimination order, in the row's stored order. frontColumns and ordering are kept as views and
    // must outlive the plan. A block whose row is missing from the front (a pattern that is not
    // symmetric) asserts and is left out.
    AssemblyHelper(const GraphView& matrixGraph, const Graph<int const, size_t const, Span>& frontRows,
                   Span<int const> frontColumns, Span<int const> ordering, Span<int const> inverseOrdering);

    // The pairs of elimination column i.
    const Pair* PairsBegin(int i) const { return _pairs.data() + _offsets[i]; }
    const Pair* PairsEnd(int i) const { return _pairs.data() + _offsets[i + 1]; }

    DynamicArray<int> _offsets;
    DynamicArray<Pair> _pairs;
    Span<int const> _frontColumns;
    Span<int const> _ordering;
};

} // namespace tarvo
