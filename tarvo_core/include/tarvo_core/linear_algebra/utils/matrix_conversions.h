#pragma once

// Conversions between the block compressed-row, compressed-row and dense forms of a matrix.
//
// Every conversion reads its source, allocates new arrays on the default allocator and returns an
// owning matrix that shares nothing with the source. They rely on one property of the block
// layout: the values of a block row form one row-major panel of B scalar rows, which is exactly the
// value order of the compressed rows holding the same entries. So a block matrix becomes
// compressed rows (and a compressed-row matrix whose B rows of every block row share one pattern
// of aligned runs of B columns becomes a block matrix) by rebuilding the index arrays and copying
// the values as they are. Instances exist for float and double, and for B = 3 and 4.

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo {

// The owning forms and the read-only dense views for either element type (OwningSparseMatrix,
// OwningBlockSparseMatrix<B>, ConstDenseMatrixView and ConstRowMajorMatrixView are the float ones).
template <typename T> using OwningSparseMatrixOf = SparseMatrix<T, int, int, DynamicArray>;
template <typename T, int B> using OwningBlockSparseMatrixOf = BlockSparseMatrix<T, B, int, int, DynamicArray>;
template <typename T>
using ConstDenseMatrixViewOf = Matrix<T const, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;
template <typename T>
using ConstRowMajorMatrixViewOf = Matrix<T const, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View, 0>;

// The compressed rows of a block matrix: B (block rows) rows, B (block columns) columns, every
// stored block contributing its B x B entries, zeros included. Row pointers that do not end at the
// number of stored blocks fail "count == mat.NumNonZeroBlocks() * kBlockSize * kBlockSize" (an
// empty matrix when the handler lets the call go on).
template <int B, typename T>
TARVO_CORE_API OwningSparseMatrixOf<T> ConvertBlockSparseToSparse(const BlockSparseMatrixView<T const, B>& mat);

// The compressed rows of a dense matrix with its rows and columns. With skipZeros the elements
// that compare equal to 0 are left out (a -0.0 too, a NaN stays); otherwise every element is
// stored. Columns ascend in every row. The row-major form reads a column-major matrix transposed
// when given its storage with the two counts exchanged.
template <typename T>
TARVO_CORE_API OwningSparseMatrixOf<T> DenseToSparse(const ConstDenseMatrixViewOf<T>& mat, bool skipZeros);
template <typename T>
TARVO_CORE_API OwningSparseMatrixOf<T> DenseToSparse(const ConstRowMajorMatrixViewOf<T>& mat, bool skipZeros);

// The B x B block matrix of a dense matrix whose row and column counts are multiples of B
// (checked: "Incompatible number of rows (%ld) for blocksize (%d)", then the same for columns;
// an empty matrix when the handler lets the call go on). With skipZeroBlocks a block whose entries
// all compare equal to zero is left out; otherwise every block is stored.
template <int kBlockSizeOutput, typename T>
TARVO_CORE_API OwningBlockSparseMatrixOf<T, kBlockSizeOutput> DenseToBlockSparse(const ConstDenseMatrixViewOf<T>& mat,
                                                                                 bool skipZeroBlocks);

// Whether a compressed-row matrix is a matrix of B x B blocks written out row by row: its row and
// column counts are multiples of B, and the B rows of every block row hold the same columns,
// made of runs c, c + 1, .., c + B - 1 with c a multiple of B, the runs strictly ascending. (The
// block kernels need ascending block columns, so a row whose runs do not ascend does not count.)
// Only the column count, the row pointers and the column indices are read.
template <int B, typename M> bool HasBlockStructure(const M& matrix) {
    const int64_t rows = matrix.Rows();
    if (rows % B != 0 || matrix.Cols() % B != 0) {
        return false;
    }
    for (int64_t i = 0; i < rows; i += B) {
        const int64_t begin = matrix._ptr[i];
        const int64_t n = int64_t(matrix._ptr[i + 1]) - begin;
        if (n % B != 0) {
            return false;
        }
        int64_t previous = -1;
        for (int64_t k = 0; k < n; k += B) {
            const int64_t c = matrix._idx[begin + k];
            if (c % B != 0 || c <= previous) {
                return false;
            }
            for (int64_t t = 1; t < B; ++t) {
                if (matrix._idx[begin + k + t] != c + t) {
                    return false;
                }
            }
            previous = c;
        }
        for (int64_t r = 1; r < B; ++r) {
            const int64_t rowBegin = matrix._ptr[i + r];
            if (int64_t(matrix._ptr[i + r + 1]) - rowBegin != n) {
                return false;
            }
            for (int64_t k = 0; k < n; ++k) {
                if (matrix._idx[rowBegin + k] != matrix._idx[begin + k]) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The B x B block matrix of a compressed-row matrix. A matrix with block structure keeps its value
// array as it is under a rebuilt block pattern. Any other matrix whose counts are multiples of B
// ("Incompatible number of rows (%ld) for blocksize (%d)", then columns, otherwise; an empty
// matrix when the handler lets the call go on) gets, in every block row, the blocks that any of
// its entries touch, in ascending block columns; each entry is stored at its place (the later of
// two entries at one place wins) and the rest of those blocks is 0.
template <typename T, int kBlockSizeOutput>
TARVO_CORE_API OwningBlockSparseMatrixOf<T, kBlockSizeOutput>
ConvertSparseToBlockSparse(const OwningSparseMatrixOf<T>& spmat);

// The block pattern of a compressed-row matrix with block structure (the block sparsity helpers
// read no values, so this works for either element type).
template <int B, typename T>
TARVO_CORE_API details::BlockSparsity MakeBlockSparsityOf(const SparseMatrixView<T const>& matrix);

} // namespace tarvo
