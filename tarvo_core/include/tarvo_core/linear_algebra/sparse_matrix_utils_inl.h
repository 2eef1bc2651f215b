#pragma once

// Products of sparse and 3 x 3 block-sparse matrices as the multigrid set-up uses them: the
// pattern of a product (symbolic, once per pattern), the sparse x sparse product into a new matrix,
// the transpose, and the numeric sparse x block and block x sparse products that refill an
// existing result pattern (every numeric refresh after the operator's values changed).
//
// In the mixed products the sparse operand counts nodes and each of its entries acts as that
// scalar times the 3 x 3 identity.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The pattern of a matrix (its row offsets and column indices, or block row offsets and block
// columns) as a graph view; valid while the matrix lives unchanged.
template <typename M> GraphView PatternOf(const M& matrix) {
    return GraphView{Span<int const>(matrix._ptr.data(), matrix._ptr.size()),
                     Span<int const>(matrix._idx.data(), matrix._idx.size())};
}

// Row i of the result lists, once each and in first-seen order, every target of B's rows k for the
// targets k of A's row i. The targets are not sorted.
inline OwningGraph SymbolicGraphProduct(const GraphView& A, const GraphView& B) {
    const int rowsA = A.NumRows();
    const int rowsB = B.NumRows();
    int largest = -1;
    for (int t : B.targets) {
        largest = std::max(largest, t);
    }
    DynamicArray<int> marker;
    marker.Resize(size_t(largest + 1), -1);

    const double targetsA = double(A.NumTargets());
    const double targetsB = double(B.NumTargets());
    const double byDensity = std::floor(targetsB / double(std::max(rowsB, 1)) * 0.5 * targetsA);
    const double reserve = std::min(double(rowsA) * targetsB, byDensity);
    GraphBuilder result(rowsA, int(std::clamp(reserve, 0.0, double(1 << 30))));
    DynamicArray<int> row;
    for (int i = 0; i < rowsA; ++i) {
        row.Clear();
        for (int k : A.Row(i)) {
            for (int c : B.Row(k)) {
                if (marker[size_t(c)] != i) {
                    marker[size_t(c)] = i;
                    row.push_back(c);
                }
            }
        }
        result.PushBack(row.data(), row.data() + row.size());
    }
    return std::move(result).Finish();
}
inline OwningGraph SymbolicGraphProduct(const OwningGraph& A, const GraphView& B) {
    return SymbolicGraphProduct(MakeGraphView(A), B);
}

// The symbolic product with every row sorted ascending: the pattern every product result here is
// built on.
inline OwningGraph SortedProductPattern(const GraphView& A, const GraphView& B) {
    OwningGraph pattern = SymbolicGraphProduct(A, B);
    std::move(pattern).SortTargets(std::less<int>());
    return pattern;
}

namespace details {

// The smallest chunk of a product loop over `rows` result rows holding `stored` entries (or
// blocks): about 250 stored entries per task, at least one row, at most all of them.
inline int32_t ProductMinChunk(int32_t rows, int64_t stored) {
    const int64_t perRows = stored > 0 ? int64_t(rows) * 250 / stored : 0;
    return int32_t(std::min<int64_t>(rows, std::max<int64_t>(1, perRows)));
}

// C = A B for compressed-row A and B, as a new matrix on the sorted symbolic pattern, filled by
// the parallel loop "SparseMatProduct". A's column count must be B's row count.
template <typename T>
SparseMatrix<T, int, int, DynamicArray> SparseMatProduct(const SparseMatrix<T, int, int, DynamicArray>& A,
                                                         const SparseMatrix<T, int, int, DynamicArray>& B) {
    TARVO_ASSERT_MSG(A.Cols() == B.Rows(), "Inconsistent matrix dimensions");
    if (A.Cols() != B.Rows()) {
        return SparseMatrix<T, int, int, DynamicArray>(B.Cols(), DynamicArray<int>{0}, DynamicArray<int>(),
                                                       DynamicArray<T>());
    }
    SparseMatrix<T, int, int, DynamicArray> C(B.Cols(), SortedProductPattern(PatternOf(A), PatternOf(B)));
    const int32_t rows = C.Rows();
    if (C.NumNonZeros() == 0) {
        return C;
    }
    ParallelForRange("SparseMatProduct", 0, rows, ProductMinChunk(rows, C.NumNonZeros()), rows,
                     [&A, &B, &C](int begin, int end) {
                         DynamicArray<int> position;
                         position.Resize(size_t(C.Cols()), -1);
                         for (int32_t i = begin; i < end; ++i) {
                             const int32_t first = C._ptr[i];
                             for (int32_t e = first; e < C._ptr[i + 1]; ++e) {
                                 position[size_t(C._idx[e])] = e;
                                 C._v[e] = T(0);
                             }
                             for (int32_t ea = A._ptr[i]; ea < A._ptr[i + 1]; ++ea) {
                                 const T x = A._v[ea];
                                 const int32_t k = A._idx[ea];
                                 for (int32_t eb = B._ptr[k]; eb < B._ptr[k + 1]; ++eb) {
                                     T& target = C._v[position[size_t(B._idx[eb])]];
                                     target = std::fma(x, B._v[eb], target);
                                 }
                             }
                         }
                     });
    return C;
}

} // namespace details

namespace krylov {

// The transpose of a compressed-row matrix: rows of the result list their columns ascending, and
// empty rows and columns stay empty columns and rows.
template <typename T>
SparseMatrix<T, int, int, DynamicArray> Transpose(const SparseMatrix<T, int, int, DynamicArray>& P) {
    const int32_t n = P.Rows();
    const int32_t m = P.Cols();
    DynamicArray<int> ptr;
    ptr.Resize(size_t(m) + 1, 0);
    for (int32_t e = 0; e < (n > 0 ? P._ptr[n] : 0); ++e) {
        ++ptr[size_t(P._idx[e]) + 1];
    }
    for (int32_t c = 0; c < m; ++c) {
        ptr[size_t(c) + 1] += ptr[size_t(c)];
    }
    DynamicArray<int> idx;
    DynamicArray<T> v;
    idx.Resize(size_t(ptr[size_t(m)]));
    v.Resize(size_t(ptr[size_t(m)]));
    DynamicArray<int> next;
    next.Resize(size_t(m));
    std::copy(ptr.begin(), ptr.begin() + m, next.begin());
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t e = P._ptr[i]; e < P._ptr[i + 1]; ++e) {
            const int32_t at = next[size_t(P._idx[e])]++;
            idx[size_t(at)] = i;
            v[size_t(at)] = P._v[e];
        }
    }
    return SparseMatrix<T, int, int, DynamicArray>(n, std::move(ptr), std::move(idx), std::move(v));
}

namespace details {

// The solver helpers of the engine (tarvo::details) stay reachable as details:: from inside
// tarvo::krylov, where this namespace would otherwise hide them.
using namespace ::tarvo::details;

// A block-sparse result over a product pattern: the given block column count, the pattern's arrays
// taken over, zero values.
template <typename T>
BlockSparseMatrix<T, 3, int, int, DynamicArray> BlockProductResult(int32_t blockCols, OwningGraph&& pattern) {
    DynamicArray<T> values = tarvo::details::ZerosOnDefaultAllocator<T>(pattern.targets.size() * 9);
    return BlockSparseMatrix<T, 3, int, int, DynamicArray>(blockCols, std::move(pattern.offsets),
                                                           std::move(pattern.targets), std::move(values));
}

// Block rows [begin, end) of C = A B into C's pattern, for one sparse and one 3 x 3 block-sparse
// operand in either order. Each block row is cleared first, so this is the first fill and every
// numeric refresh. A block column C's row does not hold is a caller's error (asserted, skipped).
template <typename T, typename LS, typename RS, typename CS>
void SparseMatProductRows(const LS& A, const RS& B, CS& C, int32_t begin, int32_t end) {
    constexpr bool kLeftBlocks = requires { LS::kBlockSize; };
    DynamicArray<int> position;
    position.Resize(size_t(C.BlockCols()), -1);
    for (int32_t a = begin; a < end; ++a) {
        const int32_t first = C._ptr[a];
        const int32_t count = C._ptr[a + 1] - first;
        T* row = C._v.data() + int64_t(first) * 9;
        std::fill(row, row + int64_t(count) * 9, T(0));
        for (int32_t k = 0; k < count; ++k) {
            position[size_t(C._idx[first + k])] = k;
        }
        // Adds s times the block at position q of a block row of `count` blocks at `blockRow`
        // onto C's block in column c.
        auto add = [&](T s, const T* blockRow, int32_t blockCount, int32_t q, int32_t c) {
            const int32_t at = position[size_t(c)];
            TARVO_ASSERT_MSG(at >= 0, "The product's pattern lacks block column %d in block row %d.", int(c), int(a));
            if (at < 0) {
                return;
            }
            for (int lr = 0; lr < 3; ++lr) {
                const T* source = blockRow + lr * 3 * blockCount + 3 * q;
                T* target = row + lr * 3 * count + 3 * at;
                for (int lc = 0; lc < 3; ++lc) {
                    target[lc] = std::fma(s, source[lc], target[lc]);
                }
            }
        };
        if constexpr (kLeftBlocks) {
            // Block x sparse: C(a, j) += S(k, j) A(a, k).
            const int32_t aFirst = A._ptr[a];
            const int32_t aCount = A._ptr[a + 1] - aFirst;
            const T* aRow = A._v.data() + int64_t(aFirst) * 9;
            for (int32_t q = 0; q < aCount; ++q) {
                const int32_t k = A._idx[aFirst + q];
                for (int32_t e = B._ptr[k]; e < B._ptr[k + 1]; ++e) {
                    add(B._v[e], aRow, aCount, q, B._idx[e]);
                }
            }
        } else {
            // Sparse x block: C(a, c) += S(a, k) B(k, c).
            for (int32_t e = A._ptr[a]; e < A._ptr[a + 1]; ++e) {
                const int32_t k = A._idx[e];
                const int32_t bFirst = B._ptr[k];
                const int32_t bCount = B._ptr[k + 1] - bFirst;
                const T* bRow = B._v.data() + int64_t(bFirst) * 9;
                for (int32_t q = 0; q < bCount; ++q) {
                    add(A._v[e], bRow, bCount, q, B._idx[bFirst + q]);
                }
            }
        }
        for (int32_t k = 0; k < count; ++k) {
            position[size_t(C._idx[first + k])] = -1;
        }
    }
}

// C = A B over all block rows of C (one operand sparse over nodes, the other of 3 x 3 blocks),
// into the pattern C already has, as the parallel loop "SparseMatProduct".
template <typename T, typename LS, typename RS, typename CS> void SparseMatProduct(const LS& A, const RS& B, CS& C) {
    const int32_t rows = C.BlockRows();
    if (rows < 1) {
        return;
    }
    ParallelForRange("SparseMatProduct", 0, rows, tarvo::details::ProductMinChunk(rows, C.NumBlocks()), rows,
                     [&](int begin, int end) { SparseMatProductRows<T>(A, B, C, begin, end); });
}

} // namespace details
} // namespace krylov
} // namespace tarvo
