#pragma once

// Set-up and apply helpers shared by the Jacobi, block-Jacobi and SSOR families: element-wise
// reciprocals and scaling, the extraction of the B x B diagonal blocks of an operator, their
// inversion in place, and the block-diagonal product.
//
// The operators are the dense matrix (owning or view, either storage order), the compressed-row
// matrix and the block compressed-row matrix. Entries an operator does not store count as 0; a
// sparse row that stores one place twice contributes the sum, as in its product.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// x[i] = 1 / x[i] (IEEE division: a zero gives an infinity).
template <typename T, typename I> void ArrayInverts(Span<T, I> x) {
    T* data = x.data();
    ParallelForRange("Inverts", 0, int(x.size()), 8192, INT_MAX, [data](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            data[i] = T(1) / data[i];
        }
    });
}

// x[i] = alpha x[i].
template <typename T, typename I> void ArrayMulEquals(Span<T, I> x, T alpha) {
    T* data = x.data();
    ParallelForRange("MulAlphaEquals", 0, int(x.size()), 8192, INT_MAX, [data, alpha](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            data[i] = alpha * data[i];
        }
    });
}

} // namespace tarvo

namespace tarvo::details {

// Diagonal block k of an operator, column-major into block[c B + r] = A(B k + r, B k + c).
template <typename T, int B, typename M>
requires IsMatrix<M>::value void DiagonalBlockInto(const M& a, int32_t k, T* block) {
    const int64_t first = int64_t(B) * k;
    for (int c = 0; c < B; ++c) {
        for (int r = 0; r < B; ++r) {
            // A dense operator with fewer columns than rows has nothing beyond its last column.
            block[c * B + r] = first + c < a.Cols() ? T(a(first + r, first + c)) : T(0);
        }
    }
}

template <typename T, int B, typename TS, typename I, typename J, template <typename...> class S>
void DiagonalBlockInto(const SparseMatrix<TS, I, J, S>& a, int32_t k, T* block) {
    const int64_t first = int64_t(B) * k;
    std::fill(block, block + B * B, T(0));
    for (int r = 0; r < B; ++r) {
        const int64_t row = first + r;
        for (int64_t e = a._ptr[row]; e < int64_t(a._ptr[row + 1]); ++e) {
            const int64_t c = int64_t(a._idx[e]) - first;
            if (c >= 0 && c < B) {
                block[c * B + r] += T(a._v[e]);
            }
        }
    }
}

// A block operator gives its stored diagonal blocks (B equal to its block size), the diagonal of
// them (B = 1), or blocks of another size that straddle its own (3 x 3 blocks of a 4 x 4-block
// operator: block k covers scalar rows 3k .. 3k + 2, which may lie in two block rows).
template <typename T, int B, typename TS, int BO, typename I, typename J, template <typename...> class S>
void DiagonalBlockInto(const BlockSparseMatrix<TS, BO, I, J, S>& a, int32_t k, T* block) {
    if constexpr (B != 1 && B != BO) {
        std::fill(block, block + B * B, T(0));
        for (int r = 0; r < B; ++r) {
            const int64_t row = int64_t(B) * k + r;
            const int32_t blockRow = int32_t(row / BO);
            for (int32_t pos = 0; pos < int32_t(a._ptr[blockRow + 1] - a._ptr[blockRow]); ++pos) {
                const int64_t firstCol = int64_t(a._idx[a._ptr[blockRow] + pos]) * BO;
                for (int c = 0; c < B; ++c) {
                    const int64_t col = int64_t(B) * k + c;
                    if (col >= firstCol && col < firstCol + BO) {
                        block[c * B + r] +=
                            T(a.BlockValue(blockRow, pos, int(row - int64_t(blockRow) * BO), int(col - firstCol)));
                    }
                }
            }
        }
        return;
    }
    const int32_t blockRow = B == 1 ? k / BO : k;
    const int local = B == 1 ? k % BO : 0;
    std::fill(block, block + B * B, T(0));
    for (int32_t pos = 0; pos < int32_t(a._ptr[blockRow + 1] - a._ptr[blockRow]); ++pos) {
        if (a._idx[a._ptr[blockRow] + pos] != blockRow) {
            continue;
        }
        for (int c = 0; c < B; ++c) {
            for (int r = 0; r < B; ++r) {
                block[c * B + r] += T(a.BlockValue(blockRow, pos, local + r, local + c));
            }
        }
    }
}

template <int B> inline constexpr int32_t kExtractBlocksMinChunk = B == 3 ? 1024 : 576;
template <int B> inline constexpr int32_t kInvertBlocksMinChunk = B == 3 ? 555 : 234;

} // namespace tarvo::details

namespace tarvo::krylov {

// blocks[k] = the diagonal block of A at rows and columns B k .. B k + B - 1, for every block of the
// span, as parallel chunks of at least 1024 (B = 3) or 576 (B = 4) blocks.
template <typename T, int B, typename Op> void ExtractBlockDiagonal(const Op& A, Span<Matrix<T, B, B>> blocks) {
    const int32_t nb = int32_t(blocks.size());
    if (nb < 1) {
        return;
    }
    Matrix<T, B, B>* out = blocks.data();
    ParallelForRange("ExtractBlockDiagonal", 0, nb, std::min(nb, details::kExtractBlocksMinChunk<B>), nb,
                     [&A, out](int begin, int end) {
                         for (int k = begin; k < end; ++k) {
                             details::DiagonalBlockInto<T, B>(A, k, out[k].Data());
                         }
                     });
}

// Every block replaced by its inverse, as parallel chunks of at least 555 (B = 3) or 234 (B = 4)
// blocks. A singular block becomes zero after the singular message, so the rows it covers are
// mapped to 0.
template <typename T, int B> void BatchedInverse(Span<Matrix<T, B, B>> blocks) {
    const int32_t nb = int32_t(blocks.size());
    if (nb < 1) {
        return;
    }
    Matrix<T, B, B>* data = blocks.data();
    ParallelForRange("BatchedInverse", 0, nb, std::min(nb, details::kInvertBlocksMinChunk<B>), nb,
                     [data](int begin, int end) {
                         for (int k = begin; k < end; ++k) {
                             Matrix<T, B, B> inverse{};
                             Inverse(data[k], inverse);
                             data[k] = inverse;
                         }
                     });
}

// out[B k + r] = sum over c of M_k(r, c) in[B k + c] for the numBlocks blocks M_k from `blocks`;
// in and out point at the first row of the first block. Each sum is one chain of fused
// multiply-adds from 0 over the columns in order. in and out may be the same storage; any other
// overlap makes the input go through a copy first.
template <typename T, int B>
void BlockDiagonalProduct(const Matrix<T, B, B>* blocks, const T* in, T* out, int32_t numBlocks) {
    if (numBlocks <= 0) {
        return;
    }
    const int64_t count = int64_t(B) * numBlocks;
    Matrix<T, -1, 1> copy;
    const auto inBegin = reinterpret_cast<uintptr_t>(in);
    const auto outBegin = reinterpret_cast<uintptr_t>(out);
    const auto bytes = uintptr_t(count) * sizeof(T);
    // Each block reads only its own B inputs before writing its own B outputs, so the same
    // storage needs no copy; a shifted overlap does.
    if (in != out && inBegin < outBegin + bytes && outBegin < inBegin + bytes) {
        copy.Resize(int32_t(count));
        std::memcpy(copy.Data(), in, size_t(bytes));
        in = copy.Data();
    }
    for (int32_t k = 0; k < numBlocks; ++k) {
        const T* m = blocks[k].Data();
        T x[B];
        for (int c = 0; c < B; ++c) {
            x[c] = in[int64_t(B) * k + c];
        }
        for (int r = 0; r < B; ++r) {
            T acc = T(0);
            for (int c = 0; c < B; ++c) {
                acc = std::fma(m[c * B + r], x[c], acc);
            }
            out[int64_t(B) * k + r] = acc;
        }
    }
}

} // namespace tarvo::krylov
