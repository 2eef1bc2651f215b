/*
 * Multiplies each node's 3x3 block by that node's three reduced-basis rows, splitting the nodes
 * over parallel ranges. Each node writes only its own three result rows, so ranges need no locking
 * as long as the list holds no duplicates.
 */
#include "tarvo_soft_skinned.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::skinned {

template <>
void MultiplyJacobians<3>(const Matrix<const float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>& blocks,
                          const rom::CRomJacobian& romJacobian,
                          Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result,
                          Span<const int> nodes) {
    const int32_t numRows = blocks.Rows();
    const rom::CRomJacobian::Dense& basis = romJacobian.GetDense();
    const int32_t romJCols = basis.Cols();
    TARVO_ASSERT_MSG((numRows % kNumDofsPerNode == 0) && result.Rows() == numRows, "Unexpected number of matrix rows");
    TARVO_ASSERT_MSG(result.Cols() == romJCols, "Unexpected number of matrix cols");
    // Repeats the asserted conditions so that a mismatch leaves the result untouched; the basis
    // may have more rows than the blocks.
    if (numRows % kNumDofsPerNode != 0 || result.Rows() != numRows || result.Cols() != romJCols ||
        basis.Rows() < numRows) {
        return;
    }
    const int32_t r = romJCols;
    const int32_t count = nodes.empty() ? numRows / kNumDofsPerNode : int32_t(nodes.size());
    // Wider bases get smaller chunks: r = 20 gives 100000 / 300 = 333 nodes. The inner test avoids
    // dividing by zero columns.
    const int32_t minChunk = std::min(count, std::max(1, r > 0 ? 100000 / (15 * r) : 0));
    const float* b = blocks.Data();
    const float* j = basis.Data();
    float* out = result.Data();
    ParallelForRange("MultiplyJacobians", 0, count, minChunk, std::max(count, 1), [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            const int64_t v = nodes.empty() ? i : nodes[size_t(i)];
            const float* B = b + 9 * v;
            const float* j0 = j + (3 * v) * r;
            const float* j1 = j0 + r;
            const float* j2 = j1 + r;
            for (int a = 0; a < 3; ++a) {
                float* row = out + (3 * v + a) * r;
                for (int32_t c = 0; c < r; ++c) {
                    // A block row (1, 2, 3) against a basis column (4, 5, 6) accumulates 4, 14,
                    // then 32.
                    row[c] = std::fma(B[3 * a + 2], j2[c], std::fma(B[3 * a + 1], j1[c], std::fma(B[3 * a], j0[c], 0.0f)));
                }
            }
        }
    });
}

} // namespace tarvo::skinned
