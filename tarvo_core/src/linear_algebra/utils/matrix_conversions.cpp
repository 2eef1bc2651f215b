/*
 * Converts matrices between dense, row-compressed and block-compressed storage, for float and
 * double and for block sizes 3 and 4. Each conversion builds three arrays, the row pointers, the
 * column indices and the values, and moves them into the owning result. When entries are dropped,
 * a first pass counts what is kept, a running sum turns the counts into row pointers, and a second
 * pass fills the rows. The values of a block row form one panel: its B scalar rows follow one
 * another, each running across all blocks of that block row. Input that fails a shape or count
 * check yields a default-constructed matrix after the assertion.
 */
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

// The pattern of a full rows x cols matrix: row pointers 0, cols, .., rows cols (appended to the
// leading 0 already in ptr) and the column run 0 .. cols - 1 written once, then copied per row.
void AppendFullPattern(int32_t rows, int32_t cols, DynamicArray<int>& ptr, DynamicArray<int>& idx) {
    // The product is formed in 64 bits but stored as an int, so rows * cols has to fit in int.
    // With 2 rows and 3 columns this appends 3 and 6 after the leading 0.
    for (int32_t i = 1; i <= rows; ++i) {
        ptr.push_back(int(int64_t(i) * cols));
    }
    idx.ResizeUninitialized(size_t(rows) * size_t(cols));
    for (int32_t k = 0; k < cols; ++k) {
        idx[k] = k;
    }
    // Row 0 is the source of the copies, so the loop starts at 1. Callers handle matrices without
    // elements before they get here.
    for (int32_t i = 1; i < rows; ++i) {
        std::memcpy(idx.data() + int64_t(i) * cols, idx.data(), sizeof(int) * size_t(cols));
    }
}

} // namespace

namespace details {

// Replaces the three arrays with fresh ones before filling them, so nothing of what the caller's
// arrays held, storage included, is carried into the result.
template <typename T>
void CompressDenseColumns(const T* data, int32_t rows, int32_t cols, bool skipZeros, DynamicArray<int>& ptr,
                          DynamicArray<int>& idx, DynamicArray<T>& values) {
    ptr = DynamicArray<int>();
    idx = DynamicArray<int>();
    values = DynamicArray<T>();
    CompressDenseColumnsInto(data, rows, cols, skipZeros, ptr, idx, values);
}

// Reads column-major data, where element (i, k) lies at i + k * rows, and writes it in row order.
// For a 2 x 2 matrix stored as 1, 0, 2, 3 with skipZeros set, the rows are (1, 2) and (0, 3),
// which gives ptr 0, 2, 3, idx 0, 1, 1 and values 1, 2, 3.
template <typename T>
void CompressDenseColumnsInto(const T* data, int32_t rows, int32_t cols, bool skipZeros, DynamicArray<int>& ptr,
                              DynamicArray<int>& idx, DynamicArray<T>& values) {
    ptr.Clear();
    idx.Clear();
    values.Clear();
    // A matrix without elements still needs rows + 1 row pointers, all zero. Resize supplies the
    // zeros here and for the counters further down; ResizeUninitialized would not do.
    if (int64_t(rows) * cols == 0) {
        ptr.Resize(size_t(rows) + 1);
        return;
    }
    ptr.Reserve(size_t(rows) + 1);
    ptr.push_back(0);
    if (!skipZeros) {
        const int64_t nnz = int64_t(rows) * cols;
        AppendFullPattern(rows, cols, ptr, idx);
        values.ResizeUninitialized(size_t(nnz));
        for (int32_t i = 0; i < rows; ++i) {
            T* out = values.data() + int64_t(i) * cols;
            for (int32_t k = 0; k < cols; ++k) {
                out[k] = data[i + int64_t(k) * rows];
            }
        }
        return;
    }
    // Row counts first, so that the arrays are sized once; then each column scatters its kept
    // elements to the write cursors of their rows, which leaves every row's columns ascending.
    ptr.Resize(size_t(rows) + 1);
    // The count of row i goes into slot i + 1 while slot 0 stays 0, so the running sum below can
    // turn counts into row starts in place. A NaN compares unequal to zero and is kept, whereas a
    // negative zero is dropped.
    for (int32_t k = 0; k < cols; ++k) {
        const T* column = data + int64_t(k) * rows;
        for (int32_t i = 0; i < rows; ++i) {
            ptr[size_t(i) + 1] += column[i] != T(0) ? 1 : 0;
        }
    }
    for (int32_t i = 0; i < rows; ++i) {
        ptr[size_t(i) + 1] += ptr[i];
    }
    const size_t nnz = size_t(ptr[rows]);
    idx.ResizeUninitialized(nnz);
    values.ResizeUninitialized(nnz);
    // The cursors start as a copy of the row starts, without the final total, because ptr itself
    // must stay intact while they advance. For ptr 0, 2, 3 they start at 0 and 2.
    std::vector<int> cursor(ptr.begin(), ptr.end() - 1);
    for (int32_t k = 0; k < cols; ++k) {
        const T* column = data + int64_t(k) * rows;
        for (int32_t i = 0; i < rows; ++i) {
            if (column[i] != T(0)) {
                const int at = cursor[size_t(i)]++;
                idx[at] = k;
                values[at] = column[i];
            }
        }
    }
}

// The template bodies live in this source file, so code elsewhere can link only against the
// element types instantiated here.
template void CompressDenseColumnsInto<float>(const float*, int32_t, int32_t, bool, DynamicArray<int>&,
                                              DynamicArray<int>&, DynamicArray<float>&);
template void CompressDenseColumnsInto<double>(const double*, int32_t, int32_t, bool, DynamicArray<int>&,
                                               DynamicArray<int>&, DynamicArray<double>&);
template void CompressDenseColumns<float>(const float*, int32_t, int32_t, bool, DynamicArray<int>&, DynamicArray<int>&,
                                          DynamicArray<float>&);
template void CompressDenseColumns<double>(const double*, int32_t, int32_t, bool, DynamicArray<int>&,
                                           DynamicArray<int>&, DynamicArray<double>&);

} // namespace details

namespace {

// Takes over the arrays by move. Only the column count is passed along; the row count is implied
// by the length of ptr, which must therefore be rows + 1 even for an empty matrix.
template <typename T>
OwningSparseMatrixOf<T> FromArrays(int32_t cols, DynamicArray<int>&& ptr, DynamicArray<int>&& idx,
                                   DynamicArray<T>&& values) {
    return OwningSparseMatrixOf<T>(cols, std::move(ptr), std::move(idx), std::move(values));
}

} // namespace

// Expands every block row into B scalar rows of B * n entries, n being its number of blocks. With
// B = 3 and n = 2 the three row pointers advance to 6, 12 and 18 past the running count. The
// values need no reordering, since a panel already stores its scalar rows one after another.
template <int B, typename T>
OwningSparseMatrixOf<T> ConvertBlockSparseToSparse(const BlockSparseMatrixView<T const, B>& mat) {
    constexpr int kBlockSize = B;
    const int32_t blockRows = mat.BlockRows();
    DynamicArray<int> ptr;
    ptr.Reserve(size_t(B) * blockRows + 1);
    ptr.push_back(0);
    int64_t count = 0;
    for (int32_t i = 0; i < blockRows; ++i) {
        const int64_t n = int64_t(mat._ptr[i + 1]) - mat._ptr[i];
        for (int r = 1; r <= B; ++r) {
            ptr.push_back(int(count + r * B * n));
        }
        count += int64_t(B) * B * n;
    }
    // This comes before the index expansion because the loops below use the same row pointers to
    // read the block indices and to write exactly count entries.
    if (count != mat.NumBlocks() * kBlockSize * kBlockSize) {
        // The block row pointers must account for exactly the stored blocks.
        if (assert_impl::ReportAssertFailureNoMessage(TARVO_SOURCE_FILE, __LINE__,
                                                      "count == mat.NumNonZeroBlocks() * kBlockSize * kBlockSize")) {
            TARVO_DEBUG_BREAK();
        }
        return OwningSparseMatrixOf<T>();
    }
    DynamicArray<int> idx;
    idx.ResizeUninitialized(size_t(count));
    int* out = idx.data();
    for (int32_t i = 0; i < blockRows; ++i) {
        const int32_t begin = mat._ptr[i];
        const int32_t end = mat._ptr[i + 1];
        // The scalar row is the outer loop and the block the inner one, to match the order of the
        // values in the panel. Block columns 0 and 2 with B = 3 give 0, 1, 2, 6, 7, 8, repeated
        // for each of the three rows. Ascending block columns thus stay ascending as scalar
        // columns.
        for (int r = 0; r < B; ++r) {
            for (int32_t k = begin; k < end; ++k) {
                const int c = B * mat._idx[k];
                for (int t = 0; t < B; ++t) {
                    *out++ = c + t;
                }
            }
        }
    }
    DynamicArray<T> values;
    values.ResizeUninitialized(mat._v.size());
    if (!mat._v.empty()) {
        std::memcpy(values.data(), mat._v.data(), sizeof(T) * mat._v.size());
    }
    return FromArrays<T>(B * mat.BlockCols(), std::move(ptr), std::move(idx), std::move(values));
}

// Column-major input: consecutive columns are taken to lie exactly Rows() elements apart, as no
// other stride is passed on.
template <typename T> OwningSparseMatrixOf<T> DenseToSparse(const ConstDenseMatrixViewOf<T>& mat, bool skipZeros) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<T> values;
    details::CompressDenseColumns<T>(mat.Data(), mat.Rows(), mat.Cols(), skipZeros, ptr, idx, values);
    return FromArrays<T>(mat.Cols(), std::move(ptr), std::move(idx), std::move(values));
}

// Row-major input is already in the order of the result, so the full case copies the values in one
// block and the zero-skipping case walks each row from left to right, without write cursors.
template <typename T> OwningSparseMatrixOf<T> DenseToSparse(const ConstRowMajorMatrixViewOf<T>& mat, bool skipZeros) {
    const int32_t rows = mat.Rows();
    const int32_t cols = mat.Cols();
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<T> values;
    if (int64_t(rows) * cols == 0) {
        ptr.Resize(size_t(rows) + 1);
        return FromArrays<T>(cols, std::move(ptr), std::move(idx), std::move(values));
    }
    const T* data = mat.Data();
    // The leading 0 has to be in place first: AppendFullPattern appends after it, and the counting
    // loop builds each pointer from ptr.back().
    ptr.Reserve(size_t(rows) + 1);
    ptr.push_back(0);
    if (!skipZeros) {
        const int64_t nnz = int64_t(rows) * cols;
        AppendFullPattern(rows, cols, ptr, idx);
        values.ResizeUninitialized(size_t(nnz));
        std::memcpy(values.data(), data, sizeof(T) * size_t(nnz));
        return FromArrays<T>(cols, std::move(ptr), std::move(idx), std::move(values));
    }
    for (int32_t i = 0; i < rows; ++i) {
        const T* row = data + int64_t(i) * cols;
        int kept = 0;
        for (int32_t k = 0; k < cols; ++k) {
            kept += row[k] != T(0) ? 1 : 0;
        }
        ptr.push_back(ptr.back() + kept);
    }
    // The last pointer is the total number of kept elements, so both arrays are reserved once. The
    // fill loop must use the same zero test as the counting loop, or the pointers would no longer
    // match the entries.
    idx.Reserve(size_t(ptr.back()));
    values.Reserve(size_t(ptr.back()));
    for (int32_t i = 0; i < rows; ++i) {
        const T* row = data + int64_t(i) * cols;
        for (int32_t k = 0; k < cols; ++k) {
            if (row[k] != T(0)) {
                idx.push_back(k);
                values.push_back(row[k]);
            }
        }
    }
    return FromArrays<T>(cols, std::move(ptr), std::move(idx), std::move(values));
}

// Both dimensions must be multiples of the block size. With skipZeroBlocks set, a block is dropped
// only if all its B * B elements are zero; a single nonzero element keeps the whole block, its
// zeros included.
template <int kBlockSizeOutput, typename T>
OwningBlockSparseMatrixOf<T, kBlockSizeOutput> DenseToBlockSparse(const ConstDenseMatrixViewOf<T>& mat,
                                                                  bool skipZeroBlocks) {
    constexpr int B = kBlockSizeOutput;
    const bool rowsOk = mat.Rows() % kBlockSizeOutput == 0;
    TARVO_ASSERT_MSG(mat.Rows() % kBlockSizeOutput == 0, "Incompatible number of rows (%ld) for blocksize (%d)",
                     long(mat.Rows()), kBlockSizeOutput);
    const bool colsOk = mat.Cols() % kBlockSizeOutput == 0;
    TARVO_ASSERT_MSG(mat.Cols() % kBlockSizeOutput == 0, "Incompatible number of columns (%ld) for blocksize (%d)",
                     long(mat.Cols()), kBlockSizeOutput);
    if (!rowsOk || !colsOk) {
        return OwningBlockSparseMatrixOf<T, B>();
    }
    const int32_t rows = mat.Rows();
    const int32_t cols = mat.Cols();
    const int32_t blockRows = rows / B;
    const int32_t blockCols = cols / B;
    const T* data = mat.Data();
    DynamicArray<int> ptr;
    // Can stay uninitialized because both branches below write all blockRows + 1 entries.
    ptr.ResizeUninitialized(size_t(blockRows) + 1);
    DynamicArray<int> idx;
    DynamicArray<T> values;
    if (!skipZeroBlocks) {
        // Every block row full: the panel order is the row-major order of the whole matrix.
        for (int32_t i = 0; i <= blockRows; ++i) {
            ptr[i] = int(int64_t(i) * blockCols);
        }
        idx.ResizeUninitialized(size_t(blockRows) * size_t(blockCols));
        for (int32_t i = 0; i < blockRows; ++i) {
            for (int32_t j = 0; j < blockCols; ++j) {
                idx[size_t(i) * blockCols + j] = j;
            }
        }
        // With every block present, n equals blockCols, and the place of an element in its panel
        // comes down to r * cols + c. Filling the values is then a plain transpose from
        // column-major to row-major.
        values.ResizeUninitialized(size_t(rows) * size_t(cols));
        for (int32_t r = 0; r < rows; ++r) {
            T* out = values.data() + int64_t(r) * cols;
            for (int32_t c = 0; c < cols; ++c) {
                out[c] = data[r + int64_t(c) * rows];
            }
        }
        return OwningBlockSparseMatrixOf<T, B>(blockCols, std::move(ptr), std::move(idx), std::move(values));
    }
    // Tests block (i, j), whose column c starts at (B * j + c) * rows + B * i. With B = 3 and 6
    // rows, block (1, 2) starts at 6 * 6 + 3 = 39. Both the counting and the filling pass call it,
    // which keeps their block counts equal.
    auto blockIsZero = [&](int32_t i, int32_t j) {
        for (int c = 0; c < B; ++c) {
            const T* column = data + int64_t(B * j + c) * rows + B * i;
            for (int r = 0; r < B; ++r) {
                if (column[r] != T(0)) {
                    return false;
                }
            }
        }
        return true;
    };
    ptr[0] = 0;
    for (int32_t i = 0; i < blockRows; ++i) {
        int kept = 0;
        for (int32_t j = 0; j < blockCols; ++j) {
            kept += blockIsZero(i, j) ? 0 : 1;
        }
        ptr[size_t(i) + 1] = ptr[i] + kept;
    }
    idx.ResizeUninitialized(size_t(ptr[blockRows]));
    values.Resize(size_t(ptr[blockRows]) * B * B);
    for (int32_t i = 0; i < blockRows; ++i) {
        const int64_t first = ptr[i];
        // The block count n of the row is the stride between scalar rows of the panel, so it must
        // be known before any value is written; this is why counting is a separate pass. With B =
        // 3 and n = 2, element (2, 1) of the second kept block lands at 2 * 3 * 2 + 3 * 1 + 1 =
        // 16.
        const int64_t n = int64_t(ptr[size_t(i) + 1]) - first;
        T* panel = values.data() + first * B * B;
        int64_t k = 0;
        for (int32_t j = 0; j < blockCols; ++j) {
            if (blockIsZero(i, j)) {
                continue;
            }
            idx[size_t(first + k)] = j;
            for (int r = 0; r < B; ++r) {
                for (int c = 0; c < B; ++c) {
                    panel[r * B * n + B * k + c] = data[B * i + r + int64_t(B * j + c) * rows];
                }
            }
            ++k;
        }
    }
    return OwningBlockSparseMatrixOf<T, B>(blockCols, std::move(ptr), std::move(idx), std::move(values));
}

template <int B, typename T> details::BlockSparsity MakeBlockSparsityOf(const SparseMatrixView<T const>& matrix) {
    // The block sparsity helpers read the column count, the row pointers and the column indices
    // only; a view of those arrays alone serves either element type.
    SparseMatrixView<real const> pattern;
    pattern.cols = matrix.cols;
    pattern._ptr = matrix._ptr;
    pattern._idx = matrix._idx;
    // Any B other than 3 takes the second branch, which is right for 4 only. Another block size
    // needs its own branch here as well as its own instantiations.
    if constexpr (B == 3) {
        return MakeBlockSparsity3(pattern);
    } else {
        return MakeBlockSparsity4(pattern);
    }
}

// Takes one of two routes. A matrix that already has block structure keeps its values as they are
// and only gets a block pattern. Any other matrix has its blocks discovered from the column
// indices, and the entries are scattered into zero-filled blocks, so with B = 3 a lone entry
// becomes a block with eight added zeros.
template <typename T, int kBlockSizeOutput>
OwningBlockSparseMatrixOf<T, kBlockSizeOutput> ConvertSparseToBlockSparse(const OwningSparseMatrixOf<T>& spmat) {
    constexpr int B = kBlockSizeOutput;
    // The plain copy of the values relies on the B rows of a block row holding the same full
    // blocks in the same order, for then row order and panel order coincide.
    if (HasBlockStructure<B>(spmat)) {
        details::BlockSparsity sparsity = MakeBlockSparsityOf<B, T>(MakeConstView(spmat));
        DynamicArray<T> values;
        values.ResizeUninitialized(spmat._v.size());
        if (!spmat._v.empty()) {
            std::memcpy(values.data(), spmat._v.data(), sizeof(T) * spmat._v.size());
        }
        return OwningBlockSparseMatrixOf<T, B>(sparsity.blockCols, std::move(sparsity.pattern.offsets),
                                               std::move(sparsity.pattern.targets), std::move(values));
    }
    // Any other matrix must at least have whole block rows and columns.
    const bool rowsOk = spmat.Rows() % kBlockSizeOutput == 0;
    TARVO_ASSERT_MSG(spmat.Rows() % kBlockSizeOutput == 0, "Incompatible number of rows (%ld) for blocksize (%d)",
                     long(spmat.Rows()), kBlockSizeOutput);
    const bool colsOk = spmat.Cols() % kBlockSizeOutput == 0;
    TARVO_ASSERT_MSG(spmat.Cols() % kBlockSizeOutput == 0, "Incompatible number of columns (%ld) for blocksize (%d)",
                     long(spmat.Cols()), kBlockSizeOutput);
    if (!rowsOk || !colsOk) {
        return OwningBlockSparseMatrixOf<T, B>();
    }
    const int32_t rows = spmat.Rows();
    const int32_t blockRows = rows / B;
    DynamicArray<int> ptr;
    // Starts out zeroed, as the discovery loop sets only the entries from 1 on and reads ptr[0] as
    // the first start.
    ptr.Resize(size_t(blockRows) + 1);
    DynamicArray<int> idx;
    // Each block found holds at least one stored entry, so the number of entries is an upper bound
    // for the number of blocks.
    idx.Reserve(spmat._idx.size());
    // Block discovery: the union of the block columns of a block row's B rows, ascending.
    std::vector<int> members;
    for (int32_t b = 0; b < blockRows; ++b) {
        members.clear();
        for (int32_t i = B * b; i < B * (b + 1); ++i) {
            for (int k = spmat._ptr[i]; k < spmat._ptr[size_t(i) + 1]; ++k) {
                // Integer division maps a column to its block: with B = 3, columns 0, 2 and 7 give
                // 0, 0 and 2, which sorting and removing repeats reduce to 0 and 2.
                members.push_back(spmat._idx[k] / B);
            }
        }
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        ptr[size_t(b) + 1] = ptr[b] + int(members.size());
        for (int c : members) {
            idx.push_back(c);
        }
    }
    DynamicArray<T> values;
    // Zero-filled, because the scatter below writes only the stored entries and the remaining
    // places of each block must read as zero.
    values.Resize(size_t(ptr[blockRows]) * B * B);
    // Scatter: each entry's block is searched from the block of the previous entry of the row on,
    // so a row with ascending columns is placed in one forward sweep; a row whose columns do not
    // ascend has the search wrap around to the start of the block row.
    for (int32_t i = 0; i < rows; ++i) {
        const int32_t I = i / B;
        const int32_t r = i - B * I;
        const int64_t p = ptr[I];
        const int64_t n = int64_t(ptr[size_t(I) + 1]) - p;
        if (n == 0) {
            continue;
        }
        // Start of scalar row r within the panel of block row I. With B = 3, p = 2, n = 2 and r =
        // 1 this is 18 + 6 = 24.
        T* base = values.data() + B * B * p + r * B * n;
        int64_t L = 0;
        for (int k = spmat._ptr[i]; k < spmat._ptr[size_t(i) + 1]; ++k) {
            const int c = spmat._idx[k];
            const int blockCol = c / B;
            int64_t found = L;
            while (found < n && idx[size_t(p + found)] != blockCol) {
                ++found;
            }
            if (found == n) {
                found = 0;
                // Needs no bound: discovery entered the block column of every stored entry into
                // this block row, so the search is sure to end.
                while (idx[size_t(p + found)] != blockCol) {
                    ++found;
                }
            }
            L = found;
            // Column 7 with B = 3 lies in block column 2 at offset 1; if that is the second block
            // of the row, the entry goes to base[4]. The value is assigned, not added, so of
            // several entries for one column the last one stays.
            base[B * L + (c - B * blockCol)] = spmat._v[k];
        }
    }
    return OwningBlockSparseMatrixOf<T, B>(spmat.Cols() / B, std::move(ptr), std::move(idx), std::move(values));
}

// Lists every conversion for one element type. The order of template arguments differs: the block
// size comes first for DenseToBlockSparse and MakeBlockSparsityOf, but second for
// ConvertSparseToBlockSparse.
#define TARVO_CONVERSIONS_FOR(T)                                                                                       \
    template OwningSparseMatrixOf<T> ConvertBlockSparseToSparse<3, T>(const BlockSparseMatrixView<T const, 3>&);       \
    template OwningSparseMatrixOf<T> ConvertBlockSparseToSparse<4, T>(const BlockSparseMatrixView<T const, 4>&);       \
    template OwningSparseMatrixOf<T> DenseToSparse<T>(const ConstDenseMatrixViewOf<T>&, bool);                         \
    template OwningSparseMatrixOf<T> DenseToSparse<T>(const ConstRowMajorMatrixViewOf<T>&, bool);                      \
    template OwningBlockSparseMatrixOf<T, 3> DenseToBlockSparse<3, T>(const ConstDenseMatrixViewOf<T>&, bool);         \
    template OwningBlockSparseMatrixOf<T, 4> DenseToBlockSparse<4, T>(const ConstDenseMatrixViewOf<T>&, bool);         \
    template OwningBlockSparseMatrixOf<T, 3> ConvertSparseToBlockSparse<T, 3>(const OwningSparseMatrixOf<T>&);         \
    template OwningBlockSparseMatrixOf<T, 4> ConvertSparseToBlockSparse<T, 4>(const OwningSparseMatrixOf<T>&);         \
    template details::BlockSparsity MakeBlockSparsityOf<3, T>(const SparseMatrixView<T const>&);                       \
    template details::BlockSparsity MakeBlockSparsityOf<4, T>(const SparseMatrixView<T const>&);

TARVO_CONVERSIONS_FOR(float)
TARVO_CONVERSIONS_FOR(double)

#undef TARVO_CONVERSIONS_FOR

} // namespace tarvo
