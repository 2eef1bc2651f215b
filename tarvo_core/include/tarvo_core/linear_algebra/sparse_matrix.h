#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The engine's scalar.
using real = float;

namespace details {

template <typename T> DynamicArray<T> CopyOnDefaultAllocator(const DynamicArray<T>& source) {
    DynamicArray<T> copy;
    copy.Resize(source.size());
    std::copy(source.begin(), source.end(), copy.begin());
    return copy;
}

// Zeroed in parallel pieces, so that the pages of a large value array are first touched by
// several threads.
template <typename T> DynamicArray<T> ZerosOnDefaultAllocator(size_t count) {
    DynamicArray<T> zeros;
    zeros.ResizeUninitialized(count);
    constexpr size_t kPiece = size_t(1) << 16;
    const int numPieces = static_cast<int>((count + kPiece - 1) / kPiece);
    T* data = zeros.data();
    ParallelForN("ZeroValues", numPieces, 4, [data, count](int piece) {
        const size_t begin = static_cast<size_t>(piece) * kPiece;
        const size_t end = std::min(count, begin + kPiece);
        std::memset(static_cast<void*>(data + begin), 0, (end - begin) * sizeof(T));
    });
    return zeros;
}

// The smallest chunk of a range product over n rows (or block rows) that hold `work`
// floating-point operations (two per stored value): about 50000 operations per chunk, at least
// one row, at most the whole range. 64-bit throughout, so that large ranges cannot overflow.
constexpr int64_t RangeProductGrain(int64_t n, int64_t work) {
    const int64_t grain = n * 50000 / (work < 1 ? 1 : work);
    return grain < 1 ? 1 : grain;
}
constexpr int32_t RangeProductMinChunk(int64_t n, int64_t work) {
    const int64_t grain = RangeProductGrain(n, work);
    return static_cast<int32_t>(grain < n ? grain : n);
}

// Rows [rowBegin, rowEnd) of out = A in (assign) or out += A in for a compressed-row A and the
// first numCols columns of the column-major in and out, as the parallel loop
// "SparseMatrixProduct". Every output element is summed the same way whatever the chunking.
template <typename T>
TARVO_CORE_API void SparseRangeProduct(const int* ptr, const int* idx, const T* values,
                                       const ColMajorAccessor<const T>& in, const ColMajorAccessor<T>& out,
                                       int32_t numCols, int32_t rowBegin, int32_t rowEnd, bool assign);

// Block rows [blockRowBegin, blockRowEnd) of y = A x (assign) or y += A x for a matrix of B x B
// blocks in the block-row panel layout, as the parallel loop "BlockSparseMatrixProduct".
template <typename T, int B>
TARVO_CORE_API void BlockSparseRangeProduct(const int* ptr, const int* idx, const T* values, const T* x, T* y,
                                            int32_t blockRowBegin, int32_t blockRowEnd, bool assign);

// The compressed rows of a dense column-major rows x cols matrix: with skipZeros every element
// that compares equal to 0 is left out (-0.0 too; a NaN stays), otherwise every element is
// stored. Columns ascend in every row. The arrays are replaced (default allocator).
template <typename T>
TARVO_CORE_API void CompressDenseColumns(const T* data, int32_t rows, int32_t cols, bool skipZeros,
                                         DynamicArray<int>& ptr, DynamicArray<int>& idx, DynamicArray<T>& values);
// The same into the arrays as they are: emptied, their storage kept.
template <typename T>
TARVO_CORE_API void CompressDenseColumnsInto(const T* data, int32_t rows, int32_t cols, bool skipZeros,
                                             DynamicArray<int>& ptr, DynamicArray<int>& idx, DynamicArray<T>& values);

} // namespace details

// Storage of the non-owning sparse forms: every array is a Span (pointer and count).
template <typename T, typename I, typename J> struct SparseMatrixViewType_ {
    template <typename... X> using Storage = Span<X...>;
};

// Compressed sparse rows: the entries of row i are positions _ptr[i] .. _ptr[i + 1] - 1 of
// _idx (column) and _v (value). Rows() is _ptr.size() - 1 (0 without row pointers). The type
// promises neither sorted columns, rows free of repeats nor a stored diagonal; the patterns the
// sparsity builders make are sorted and free of repeats, and the sub-block scatter relies on it.
// Storage is DynamicArray for the owning form; the views (read-only, or writable values over a
// fixed pattern) hold spans and are passed by value.
template <typename T, typename I, typename J, template <typename...> class Storage> struct SparseMatrix {
    using Scalar = std::remove_const_t<T>;

    int32_t cols = 0;
    Storage<I> _ptr;
    Storage<J> _idx;
    Storage<T> _v;

    SparseMatrix() = default;
    SparseMatrix(int32_t numCols, Storage<I> ptr, Storage<J> idx, Storage<T> v)
        : cols(numCols), _ptr(std::move(ptr)), _idx(std::move(idx)), _v(std::move(v)) {
        CheckInvariants();
    }

    // Copies the pattern into new arrays on the default allocator; every value is 0.
    SparseMatrix(int32_t numCols,
                 const Graph<int, int, DynamicArray>& pattern) requires(std::is_same_v<Storage<T>, DynamicArray<T>>)
        : cols(numCols), _ptr(details::CopyOnDefaultAllocator(pattern.offsets)),
          _idx(details::CopyOnDefaultAllocator(pattern.targets)), _v(details::ZerosOnDefaultAllocator<T>(_idx.size())) {
        CheckInvariants();
    }

    // Takes over the pattern's arrays with their allocators; the values (all 0) are on the default
    // allocator.
    SparseMatrix(int32_t numCols,
                 Graph<int, int, DynamicArray>&& pattern) requires(std::is_same_v<Storage<T>, DynamicArray<T>>)
        : cols(numCols), _ptr(std::move(pattern.offsets)), _idx(std::move(pattern.targets)),
          _v(details::ZerosOnDefaultAllocator<T>(_idx.size())) {
        CheckInvariants();
    }

    // A view of an owning matrix (or a read-only view of a writable view).
    template <typename T2, typename I2, typename J2, template <typename...> class Storage2>
    requires(!std::is_same_v<SparseMatrix, SparseMatrix<T2, I2, J2, Storage2>> && std::is_same_v<Storage<T>, Span<T>> &&
             std::is_convertible_v<T2*, T*>) explicit SparseMatrix(const SparseMatrix<T2, I2, J2, Storage2>& other)
        : cols(other.cols), _ptr(other._ptr.data(), other._ptr.size()), _idx(other._idx.data(), other._idx.size()),
          _v(const_cast<T2*>(other._v.data()), other._v.size()) {}

    // The compressed rows of a dense column-major matrix without its exact zeros (a -0.0 is left
    // out, a NaN kept); columns ascend in every row.
    static SparseMatrix
    FromDense(const Matrix<const Scalar, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>& a) requires(
        std::is_same_v<Storage<T>, DynamicArray<T>>) {
        DynamicArray<int> ptr;
        DynamicArray<int> idx;
        DynamicArray<T> values;
        details::CompressDenseColumns<Scalar>(a.Data(), a.Rows(), a.Cols(), true, ptr, idx, values);
        return SparseMatrix(a.Cols(), std::move(ptr), std::move(idx), std::move(values));
    }

    int32_t Rows() const { return _ptr.size() == 0 ? 0 : static_cast<int32_t>(_ptr.size()) - 1; }
    int32_t Cols() const { return cols; }
    int64_t NumNonZeros() const { return static_cast<int64_t>(_v.size()); }

    // out(j, c) = sum_k A(j, k) in(k, c) for the rows j of [rowBegin, rowEnd) and the columns
    // c < numCols; a plain destination is overwritten, a destination accessor adds when its
    // operation is Add. A row without entries gives 0 (or leaves out as it was). Only the rows of
    // the range are written; in must have at least Cols() rows. Runs as a parallel loop of chunks
    // of about 50000 operations; the result does not depend on the chunking.
    void AccessorApplyToRange(const details::ColMajorAccessor<const Scalar>& in,
                              const details::ColMajorAccessor<Scalar>& out, int32_t numCols, int32_t rowBegin,
                              int32_t rowEnd) const {
        details::SparseRangeProduct<Scalar>(_ptr.data(), _idx.data(), _v.data(), in, out, numCols, rowBegin, rowEnd,
                                            true);
    }
    template <details::DestOp Op>
    void AccessorApplyToRange(const details::ColMajorAccessor<const Scalar>& in,
                              const details::DestinationAccessor<Op, details::ColMajorAccessor<Scalar>>& out,
                              int32_t numCols, int32_t rowBegin, int32_t rowEnd) const {
        details::SparseRangeProduct<Scalar>(_ptr.data(), _idx.data(), _v.data(), in, out.acc, numCols, rowBegin, rowEnd,
                                            Op == details::DestOp::Assign);
    }

    // Zeroes every stored value; the pattern stays.
    void SetZero() {
        for (auto& value : _v) {
            value = std::remove_const_t<T>(0);
        }
    }

private:
    void CheckInvariants() const {
        TARVO_ASSERT_MSG(isize(_idx) == isize(_v), "Size mismatch");
        TARVO_ASSERT_MSG(_ptr.empty() || (_ptr.back() == isize(_v)), "Invalid pointer offset.");
    }
};

template <typename T>
using SparseMatrixView = SparseMatrix<T, int const, int const, SparseMatrixViewType_<T, int, int>::template Storage>;
using OwningSparseMatrix = SparseMatrix<float, int, int, DynamicArray>;

// A read-only view of a matrix, and a view with writable values over its fixed pattern.
template <typename T, typename I, typename J, template <typename...> class S>
SparseMatrixView<std::add_const_t<T>> MakeConstView(const SparseMatrix<T, I, J, S>& matrix) {
    return SparseMatrixView<std::add_const_t<T>>(matrix);
}
template <typename T, typename I, typename J, template <typename...> class S>
requires(!std::is_const_v<T>) SparseMatrixView<T> MakeView(SparseMatrix<T, I, J, S>& matrix) {
    return SparseMatrixView<T>(matrix.cols, Span<int const>(matrix._ptr.data(), matrix._ptr.size()),
                               Span<int const>(matrix._idx.data(), matrix._idx.size()),
                               Span<T>(matrix._v.data(), matrix._v.size()));
}

namespace details {

// Storage of the non-owning block forms, and the view with writable values over a fixed pattern.
template <typename T, int B, typename I, typename J> struct BlockSparseMatrixViewType_;

// The largest scalar row length of a block pattern: B times the most blocks in one block row.
template <typename P> int32_t ComputeMaxRowLength(const P& ptr, int blockSize) {
    if (ptr.size() < 2) {
        return 0;
    }
    int32_t longest = 0;
    for (size_t r = 0; r + 1 < ptr.size(); ++r) {
        const int32_t length = static_cast<int32_t>(ptr[r + 1] - ptr[r]);
        longest = length > longest ? length : longest;
    }
    return longest * blockSize;
}

// Block rows [first, end) of Y op= A X for a float matrix of 3 x 3 blocks: X and Y row-major with m
// columns (rows xStride and yStride apart); overwrite writes Y, otherwise adds into it.
TARVO_CORE_API void BlockSparseRowsTimesDense3(const int* offsets, const int* blockCols, const float* values,
                                               const float* x, int32_t xStride, float* y, int32_t yStride, int32_t m,
                                               int32_t first, int32_t end, bool overwrite);

} // namespace details

// Compressed sparse rows of B x B blocks (B = 2, 3 or 4; the engine's matrices use 3 and 4). Block row r holds the blocks at positions
// e = _ptr[r] .. _ptr[r + 1] - 1, with block columns _idx[e ..]. Its n = _ptr[r + 1] - e blocks
// store their values as one dense row-major strip of B scalar rows by B x n scalar columns at
// _v[e B B ..]: local row lr, local column lc of the block at position e + k is
//     _v[e B B + lr (B n) + B k + lc],
// so each scalar row of a block row is contiguous across all its blocks.
template <typename T, int B, typename I, typename J, template <typename...> class Storage> struct BlockSparseMatrix {
    static_assert(B >= 2 && B <= 4, "blocks are 2 x 2, 3 x 3 or 4 x 4");
    static constexpr int kBlockSize = B;
    using Scalar = std::remove_const_t<T>;

    int32_t blockCols = 0;
    Storage<I> _ptr;
    Storage<J> _idx;
    Storage<T> _v;
    int32_t maxRowLength = 0;

    BlockSparseMatrix() = default;
    // No consistency check is made between the arrays.
    BlockSparseMatrix(int32_t numBlockCols, Storage<I> ptr, Storage<J> idx, Storage<T> v)
        : blockCols(numBlockCols), _ptr(std::move(ptr)), _idx(std::move(idx)), _v(std::move(v)),
          maxRowLength(details::ComputeMaxRowLength(_ptr, B)) {}

    // A view of an owning matrix (or a read-only view of a writable view); carries maxRowLength.
    template <typename T2, typename I2, typename J2, template <typename...> class Storage2>
    requires(!std::is_same_v<BlockSparseMatrix, BlockSparseMatrix<T2, B, I2, J2, Storage2>> &&
             std::is_same_v<Storage<T>, Span<T>> &&
             std::is_convertible_v<T2*, T*>) explicit BlockSparseMatrix(const BlockSparseMatrix<T2, B, I2, J2,
                                                                                                Storage2>& other)
        : blockCols(other.blockCols), _ptr(other._ptr.data(), other._ptr.size()),
          _idx(other._idx.data(), other._idx.size()), _v(const_cast<T2*>(other._v.data()), other._v.size()),
          maxRowLength(other.maxRowLength) {}

    int32_t BlockRows() const { return _ptr.size() == 0 ? 0 : static_cast<int32_t>(_ptr.size()) - 1; }
    int32_t BlockCols() const { return blockCols; }
    int32_t Rows() const { return B * BlockRows(); }
    int32_t Cols() const { return B * blockCols; }
    int32_t MaxRowLength() const { return maxRowLength; }
    int64_t NumBlocks() const { return static_cast<int64_t>(_idx.size()); }
    // Stored scalar entries.
    int64_t NumNonZeros() const { return NumBlocks() * B * B; }

    // The value at local row lr and local column lc of the block at position k of block row r.
    auto& BlockValue(int r, int k, int lr, int lc) const {
        const int64_t e = _ptr[r];
        const int64_t n = _ptr[r + 1] - e;
        return _v[e * B * B + lr * (B * n) + B * k + lc];
    }

    // Scalar rows [rowBegin, rowEnd) of y = A x (a plain destination, or a destination accessor
    // whose operation is Assign) or y += A x (operation Add), x and y single column-major
    // vectors; x must have at least Cols() entries. Both ends must be multiples of the block size.
    // A block row without blocks gives zeros (or leaves y as it was). Runs as a parallel loop of
    // chunks of about 50000 operations; the result does not depend on the chunking.
    void AccessorApplyToRange(const details::ColMajorAccessor<const Scalar>& in,
                              const details::ColMajorAccessor<Scalar>& out, int32_t rowBegin, int32_t rowEnd) const {
        ApplyToBlockRows(in.data, out.data, rowBegin, rowEnd, true);
    }
    template <details::DestOp Op>
    void AccessorApplyToRange(const details::ColMajorAccessor<const Scalar>& in,
                              const details::DestinationAccessor<Op, details::ColMajorAccessor<Scalar>>& out,
                              int32_t rowBegin, int32_t rowEnd) const {
        ApplyToBlockRows(in.data, out.acc.data, rowBegin, rowEnd, Op == details::DestOp::Assign);
    }

    // Scalar rows [rowBegin, rowEnd) of dst = A src (or dst += A src, by the destination's DestOp)
    // for row-major float operands of m columns; a block row without blocks gives zeros. Both ends
    // must be multiples of the block size. The block rows run as the parallel loop
    // "BlockSparseMatrixProduct" in chunks of about 50000 units of work (18 per stored block and
    // pair of columns); each block row is computed by one chunk, so the result does not depend on
    // the chunking. Operand sizes are trusted; dst must not overlap src.
    template <details::DestOp Op>
    void AccessorApplyToRange(const details::RowMajorAccessor<const float>& src,
                              const details::DestinationAccessor<Op, details::RowMajorAccessor<float>>& dst,
                              int32_t rowBegin, int32_t rowEnd, int32_t m) const requires(B == 3) {
        TARVO_ASSERT_MSG(rowBegin % kBlockSize == 0 && rowEnd % kBlockSize == 0,
                         "Row ranges must be a multiple of the block size.");
        if (rowBegin % kBlockSize != 0 || rowEnd % kBlockSize != 0 || rowEnd <= rowBegin) {
            return;
        }
        const int32_t first = rowBegin / B;
        const int32_t end = rowEnd / B;
        const int64_t rows = end - first;
        const int64_t blocks = int64_t(_ptr[size_t(end)]) - _ptr[size_t(first)];
        const int32_t grain = details::RangeProductMinChunk(rows, 18 * blocks * ((int64_t(m) + 1) / 2));
        ParallelForRange("BlockSparseMatrixProduct", first, end, grain, int32_t(rows), [&](int begin, int stop) {
            details::BlockSparseRowsTimesDense3(_ptr.data(), _idx.data(), _v.data(), src.data, src.rowStride,
                                                dst.acc.data, dst.acc.rowStride, m, begin, stop,
                                                Op == details::DestOp::Assign);
        });
    }

private:
    void ApplyToBlockRows(const Scalar* x, Scalar* y, int32_t rowBegin, int32_t rowEnd, bool assign) const {
        TARVO_ASSERT_MSG(rowBegin % kBlockSize == 0 && rowEnd % kBlockSize == 0,
                         "Row ranges must be a multiple of the block size.");
        if (rowBegin % kBlockSize != 0 || rowEnd % kBlockSize != 0) {
            return;
        }
        details::BlockSparseRangeProduct<Scalar, B>(_ptr.data(), _idx.data(), _v.data(), x, y, rowBegin / B, rowEnd / B,
                                                    assign);
    }
};

namespace details {

template <typename T, int B, typename I, typename J> struct BlockSparseMatrixViewType_ {
    template <typename... X> using Storage = Span<X...>;
    using Type = BlockSparseMatrix<T, B, std::add_const_t<I>, std::add_const_t<J>, Storage>;
};

// The block pattern of a matrix: block row offsets and block column indices.
struct BlockSparsity {
    int32_t blockCols = 0;
    Graph<int, int, DynamicArray> pattern;
};

} // namespace details

// Spelled out (rather than through ::Type) so that T and B can be deduced from a view argument.
template <typename T, int B>
using BlockSparseMatrixView = BlockSparseMatrix<T, B, int const, int const,
                                                details::BlockSparseMatrixViewType_<T, B, int, int>::template Storage>;
template <int B> using OwningBlockSparseMatrix = BlockSparseMatrix<float, B, int, int, DynamicArray>;

template <typename T, int B, typename I, typename J, template <typename...> class S>
BlockSparseMatrixView<std::add_const_t<T>, B> MakeConstView(const BlockSparseMatrix<T, B, I, J, S>& matrix) {
    return BlockSparseMatrixView<std::add_const_t<T>, B>(matrix);
}
template <typename T, int B, typename I, typename J, template <typename...> class S>
requires(!std::is_const_v<T>) BlockSparseMatrixView<T, B> MakeView(BlockSparseMatrix<T, B, I, J, S>& matrix) {
    BlockSparseMatrixView<T, B> view;
    view.blockCols = matrix.blockCols;
    view._ptr = Span<int const>(matrix._ptr.data(), matrix._ptr.size());
    view._idx = Span<int const>(matrix._idx.data(), matrix._idx.size());
    view._v = Span<T>(matrix._v.data(), matrix._v.size());
    view.maxRowLength = matrix.maxRowLength;
    return view;
}

// The writable views an actor block can be (values writable, pattern fixed), and their read-only
// counterparts, in the same order.
using DenseMatrixView = Matrix<float, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;
using ConstDenseMatrixView = Matrix<float const, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;
using DenseVectorView = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;
using ConstRowMajorMatrixView = Matrix<float const, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View, 0>;

using MatrixViewVariant = std::variant<BlockSparseMatrixView<real, 3>, BlockSparseMatrixView<real, 4>,
                                       SparseMatrixView<real>, DenseMatrixView>;
using ConstMatrixViewVariant = std::variant<BlockSparseMatrixView<real const, 3>, BlockSparseMatrixView<real const, 4>,
                                            SparseMatrixView<real const>, ConstDenseMatrixView>;

// The 3 x 3 (or 4 x 4) block pattern of a scalar pattern made of full blocks: the scalar row
// count is a multiple of B, the B scalar rows of a block row store the same blocks, and the B
// columns of a block are consecutive from a multiple of B. Only cols, _ptr and _idx are read.
TARVO_CORE_API details::BlockSparsity MakeBlockSparsity3(const SparseMatrixView<real const>& matrix);
TARVO_CORE_API details::BlockSparsity MakeBlockSparsity4(const SparseMatrixView<real const>& matrix);

} // namespace tarvo
