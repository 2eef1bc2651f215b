/*
 * Maps the matrix blocks of each eliminated column to places in its front's row list, stored as
 * one flat pair array with an offset range per column.
 */
#include "tarvo_core/linear_algebra/sparse_direct/assembly_helper.h"

#include <algorithm>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

AssemblyHelper::AssemblyHelper(const GraphView& matrixGraph, const Graph<int const, size_t const, Span>& frontRows,
                               Span<int const> frontColumns, Span<int const> ordering,
                               Span<int const> inverseOrdering)
    : _frontColumns(frontColumns), _ordering(ordering) {
    // The span has one more entry than there are fronts, so an empty span and a lone entry both
    // give zero fronts.
    const int nf = frontColumns.size() == 0 ? 0 : static_cast<int>(frontColumns.size()) - 1;
    const int columns = nf == 0 ? 0 : frontColumns[nf];
    _offsets.Reserve(static_cast<size_t>(columns) + 1);
    _offsets.push_back(0);
    _pairs.Reserve((static_cast<size_t>(columns) + 2 * matrixGraph.targets.size()) / 2);
    for (int front = 0; front < nf; ++front) {
        const int* rows = frontRows.targets.data() + frontRows.offsets[front];
        const int rowCount = static_cast<int>(frontRows.offsets[front + 1] - frontRows.offsets[front]);
        for (int i = frontColumns[front]; i < frontColumns[front + 1]; ++i) {
            // A front's own columns open its row list, so this is also where row i sits in it.
            const int self = i - frontColumns[front];
            const int r = ordering[i];
            const int begin = matrixGraph.offsets[r];
            const int end = matrixGraph.offsets[r + 1];
            for (int e = begin; e < end; ++e) {
                const int u = inverseOrdering[matrixGraph.targets[e]];
                // With a symmetric pattern, column u already took this block's mirror.
                if (u < i) {
                    continue;
                }
                // The row list is strictly ascending: a binary search finds what a scan from the
                // column's own position would.
                const int position = static_cast<int>(std::lower_bound(rows + self, rows + rowCount, u) - rows);
                const bool found = position < rowCount && rows[position] == u;
                TARVO_ASSERT_MSG(found, "A matrix block lies outside the symbolic structure.");
                if (found) {
                    // Both numbers are relative: the block's index within its matrix row, and rows
                    // below the diagonal. With rows 4, 5, 9 and i = 5, u = 9 stores 2 - 1 = 1.
                    _pairs.push_back(Pair{e - begin, position - self});
                }
            }
            // Runs even for a column without pairs, keeping offsets aligned with columns.
            _offsets.push_back(static_cast<int>(_pairs.size()));
        }
    }
}

} // namespace tarvo
