/*
 * Applies and assembles an operator built from actor blocks on the diagonal and interaction blocks
 * at (row, column) offsets, each block held in one of four storage kinds behind a variant.
 * Products go by row range: the rows are cut once, then every range assigns the actors' products
 * and adds the interactions' on top, so ranges write disjoint rows and can run in parallel.
 * Assembly sums the interactions into one matrix first, then appends the actors' rows in ascending
 * order, each merged with the matching rows of that sum. Scalar and block assembly share one row
 * merger, which fixes the order of every floating-point sum.
 */
#include "tarvo_core/solvers/island_operators.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <queue>
#include <type_traits>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

namespace tarvo {

namespace {

// Block views are told apart by their kBlockSize member alone; the product dispatch tests for
// dense views first, then for this, and treats what is left as compressed rows.
template <typename V> constexpr bool kIsBlockView = requires {
    V::kBlockSize;
};
template <typename V> constexpr bool kIsDenseView = details::IsMatrix<V>::value;

// ---- Merging rows of placed matrices ------------------------------------------------------------
//
// Compressed rows are the block rows of 1 x 1 blocks, so one set of merge routines serves the
// scalar assembly (B = 1) and the block condensation (B = 3, 4). A (block) row of n blocks stores
// its values as a row-major panel of B scalar rows of B n values each.

template <typename T> using RowRef = details::MergedRowRef<T>;
template <typename T> using PlacedRows = details::PlacedRows<T>;

template <typename T, int B>
RowRef<T> RowOf(const int* ptr, const int* idx, const T* values, int32_t row, int32_t shift) {
    // The panel offset is widened to 64 bits before multiplying. With B = 3 and ptr[row] = 4 the
    // panel starts at value 36. The shift travels beside the columns and is added only when they
    // are read, so the source indices stay untouched.
    const int begin = ptr[row];
    return {idx + begin, values + int64_t(B) * B * begin, ptr[row + 1] - begin, shift};
}

// Writes merged rows to the column and value arrays of a matrix under construction. Panel row 0 of
// the row being merged goes straight to the values; rows 1 .. B-1 wait in scratch rows and follow
// once the row is complete, so the values are written once, already in panel order.
template <typename T, int B> class RowMerger {
public:
    // Rows are appended behind whatever the two arrays already hold. Row pointers are left to the
    // caller, which pushes the new index count after each merged row.
    RowMerger(DynamicArray<int>& idx, DynamicArray<T>& values) : _idx(idx), _values(values) {}

    // Merges the rows by shifted column; blocks on one column are summed in list order (the first
    // copied, each further one added to the running sum). Each row's columns must ascend.
    void MergeRow(const RowRef<T>* rows, int32_t m) {
        // A lone row needs no merging, and its panel is contiguous for any B, so it skips the
        // scratch rows altogether.
        if (m == 1) {
            AppendWholeRow(rows[0]);
            return;
        }
        // No row at all appends nothing; the caller then pushes an unchanged pointer, which is how
        // an empty row is stored.
        if (m == 0) {
            return;
        }
        // The sum of the lengths is the merged length if no columns coincide, so it bounds what
        // each scratch row can need.
        int64_t width = 0;
        for (int32_t l = 0; l < m; ++l) {
            width += rows[l].n;
        }
        StartRow(width);
        if (m <= kLinearScanLimit) {
            MergeByScan(rows, m);
        } else {
            MergeByHeap(rows, m);
        }
        FinishRow();
    }

    // A row on its own: columns shifted, the panel copied in one piece.
    void AppendWholeRow(const RowRef<T>& row) {
        AppendWithOffset(_idx, Span<int const>(row.cols, size_t(row.n)), row.shift);
        const size_t count = size_t(B) * B * size_t(row.n);
        const size_t at = _values.size();
        _values.ResizeUninitialized(at + count);
        // An empty row may come with a null panel, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (count != 0) {
            std::memcpy(_values.data() + at, row.panel, sizeof(T) * count);
        }
    }

private:
    // This is also the length of the head array in MergeByScan, so a longer list must go to the
    // heap.
    static constexpr int32_t kLinearScanLimit = 8;

    // Drops what the previous row left in the scratch rows. For B = 1 the loop does not run,
    // because the only panel row goes straight to the values.
    void StartRow(int64_t width) {
        for (int t = 0; t + 1 < B; ++t) {
            _scratch[t].Clear();
            _scratch[t].Reserve(size_t(width) * B);
        }
    }
    // Scratch row t holds panel row t + 1, and each is as long as the panel row 0 just written.
    // Appending them in order completes the row-major panel, so this must follow the last block of
    // the row and precede the next StartRow.
    void FinishRow() {
        for (int t = 0; t + 1 < B; ++t) {
            const size_t at = _values.size();
            _values.ResizeUninitialized(at + _scratch[t].size());
            if (!_scratch[t].empty()) {
                std::memcpy(_values.data() + at, _scratch[t].data(), sizeof(T) * _scratch[t].size());
            }
        }
    }

    // Blocks k .. k + count - 1 of a row.
    void AppendRun(const RowRef<T>& row, int32_t k, int32_t count) {
        AppendWithOffset(_idx, Span<int const>(row.cols + k, size_t(count)), row.shift);
        // One panel row spans B * n values, so block k of panel row t begins at t * B * n + B * k.
        // With B = 3, n = 4, t = 1 and k = 2 that is 12 + 6 = 18.
        const int64_t stride = int64_t(B) * row.n;
        for (int t = 0; t < B; ++t) {
            DynamicArray<T>& out = t == 0 ? _values : _scratch[t - 1];
            const size_t at = out.size();
            out.ResizeUninitialized(at + size_t(B) * count);
            std::memcpy(out.data() + at, row.panel + t * stride + int64_t(B) * k, sizeof(T) * size_t(B) * count);
        }
    }

    // Adds block k of a row onto the block appended last.
    void AddToLast(const RowRef<T>& row, int32_t k) {
        // The index array is left alone, since the block's column is already there. A block of the
        // same merged column must have been appended before, because the last B values of every
        // output row are taken as its own.
        const int64_t stride = int64_t(B) * row.n;
        for (int t = 0; t < B; ++t) {
            DynamicArray<T>& out = t == 0 ? _values : _scratch[t - 1];
            T* last = out.data() + out.size() - B;
            const T* in = row.panel + t * stride + int64_t(B) * k;
            for (int c = 0; c < B; ++c) {
                last[c] = last[c] + in[c];
            }
        }
    }

    // Few rows: each step scans the heads. The smallest column of one row alone is taken with the
    // run of its blocks below every other head (found by binary search); a column held by several
    // rows becomes one block summed in list order.
    void MergeByScan(const RowRef<T>* rows, int32_t m) {
        int32_t heads[kLinearScanLimit] = {};
        for (;;) {
            // Columns are compared in 64 bits, so adding a shift cannot overflow and INT64_MAX can
            // stand for no column at all.
            int64_t smallest = INT64_MAX;
            int64_t second = INT64_MAX;
            int32_t first = -1;
            int32_t holders = 0;
            for (int32_t l = 0; l < m; ++l) {
                if (heads[l] >= rows[l].n) {
                    continue;
                }
                const int64_t c = int64_t(rows[l].cols[heads[l]]) + rows[l].shift;
                // The former smallest becomes the runner-up and the count of holders starts over.
                // Heads 5, 2, 2, 7 end with smallest 2, second 5, two holders and first = 1, the
                // earliest row in the list on that column.
                if (c < smallest) {
                    second = smallest;
                    smallest = c;
                    first = l;
                    holders = 1;
                } else if (c == smallest) {
                    ++holders;
                } else if (c < second) {
                    second = c;
                }
            }
            // No row had a head left, so all of them are used up.
            if (first < 0) {
                return;
            }
            const RowRef<T>& row = rows[first];
            if (holders == 1) {
                // Every block of this row below the next other head goes as one run.
                int32_t end = row.n;
                // The runner-up is turned back into this row's own numbering before the search.
                // For columns 0, 1, 4 with shift 10 and a second head at 13, the key is 3 and the
                // run is the two blocks at 10 and 11. The row's head lies below the key, so at
                // least one block is taken. Without a runner-up the whole remainder goes.
                if (second != INT64_MAX) {
                    const int key = int(second - row.shift);
                    end = int32_t(std::lower_bound(row.cols + heads[first], row.cols + row.n, key) - row.cols);
                }
                AppendRun(row, heads[first], end - heads[first]);
                heads[first] = end;
                continue;
            }
            // The earliest holder is copied, and this block becomes the target of the additions
            // below.
            AppendRun(row, heads[first], 1);
            ++heads[first];
            // Rows before first cannot hold this column, since the scan would have picked them, so
            // the additions start behind it and follow list order.
            for (int32_t l = first + 1; l < m; ++l) {
                if (heads[l] < rows[l].n && int64_t(rows[l].cols[heads[l]]) + rows[l].shift == smallest) {
                    AddToLast(rows[l], heads[l]);
                    ++heads[l];
                }
            }
        }
    }

    // Many rows (a block row that many records touch): a heap ordered by (column, row in the list)
    // hands out the blocks by column and, on one column, in list order.
    void MergeByHeap(const RowRef<T>* rows, int32_t m) {
        using Entry = std::pair<int64_t, int32_t>;
        // std::greater turns the queue into a min-heap. It holds at most one entry per input row,
        // that row's current head, so each step costs the logarithm of the number of rows instead
        // of a scan over all of them.
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
        std::vector<int32_t> heads(size_t(m), 0);
        for (int32_t l = 0; l < m; ++l) {
            if (rows[l].n > 0) {
                heap.emplace(int64_t(rows[l].cols[0]) + rows[l].shift, l);
            }
        }
        // No shifted column can equal this value, so the first block popped is appended and not
        // added to something from an earlier row.
        int64_t lastColumn = INT64_MIN;
        while (!heap.empty()) {
            // The entry is copied out, not bound by reference, because pop destroys the top
            // element.
            const auto [column, l] = heap.top();
            heap.pop();
            const RowRef<T>& row = rows[l];
            if (column == lastColumn) {
                AddToLast(row, heads[size_t(l)]);
            } else {
                AppendRun(row, heads[size_t(l)], 1);
                lastColumn = column;
            }
            // A row comes back into the heap only with its next block, which keeps the one entry
            // per row; a finished row drops out.
            if (++heads[size_t(l)] < row.n) {
                heap.emplace(int64_t(row.cols[heads[size_t(l)]]) + row.shift, l);
            }
        }
    }

    DynamicArray<int>& _idx;
    DynamicArray<T>& _values;
    // Panel rows 1 to B - 1. With B = 1 none is needed, but an array cannot have zero length, so
    // one unused element is declared.
    DynamicArray<T> _scratch[B > 1 ? B - 1 : 1];
};

// The sum of placed matrices at (0, 0), in one pass over the rows of the result: each row merges
// the rows of every input that meets it, in input order. No input gives no row pointers.
template <typename T, int B>
void SumPlacedRows(const std::vector<PlacedRows<T>>& inputs, details::RowMergeScratch<T>& scratch, int32_t& cols,
                   DynamicArray<int>& ptr, DynamicArray<int>& idx, DynamicArray<T>& values) {
    // The output arrays are appended to, starting with the leading zero pointer, so they must
    // arrive empty.
    cols = 0;
    if (inputs.empty()) {
        return;
    }
    int32_t rows = 0;
    int64_t blocks = 0;
    for (const PlacedRows<T>& in : inputs) {
        rows = std::max(rows, in.rowStart + in.rows);
        cols = std::max(cols, in.cols + in.colShift);
        // Counts every input block, which bounds the result because coinciding blocks only make it
        // smaller. An input without rows is skipped before its pointers are read.
        blocks += in.rows > 0 ? int64_t(in.ptr[in.rows]) - in.ptr[0] : 0;
    }
    // The inputs meeting each row of the result, in input order (a counting sort by row).
    std::vector<int32_t>& first = scratch.first;
    // Each count is stored one slot late, so the running sum turns first[i] into the start of row
    // i's references. Input A on rows 0 and 1 and input B on rows 1 and 2, none of them empty,
    // give 0, 1, 3, 4: row 1 owns slots 1 and 2.
    first.assign(size_t(rows) + 1, 0);
    for (const PlacedRows<T>& in : inputs) {
        for (int32_t k = 0; k < in.rows; ++k) {
            first[size_t(in.rowStart + k) + 1] += in.ptr[k + 1] > in.ptr[k] ? 1 : 0;
        }
    }
    for (int32_t i = 0; i < rows; ++i) {
        first[size_t(i) + 1] += first[size_t(i)];
    }
    const size_t numRefs = size_t(first[size_t(rows)]);
    std::vector<RowRef<T>>& refs = scratch.refs;
    refs.assign(numRefs, RowRef<T>{});
    {
        std::vector<int32_t>& cursor = scratch.cursor;
        // The fill advances a copy of the starts, because the merge loop below still needs the
        // originals.
        cursor.assign(first.begin(), first.end() - 1);
        // Taking the inputs in the outer loop places the references of each row in input order,
        // and that order decides how the merged values are summed.
        for (const PlacedRows<T>& in : inputs) {
            for (int32_t k = 0; k < in.rows; ++k) {
                if (in.ptr[k + 1] > in.ptr[k]) {
                    refs[size_t(cursor[size_t(in.rowStart + k)]++)] =
                        RowOf<T, B>(in.ptr, in.idx, in.values, k, in.colShift);
                }
            }
        }
    }
    ptr.Reserve(size_t(rows) + 1);
    idx.Reserve(size_t(blocks));
    values.Reserve(size_t(blocks) * B * B);
    ptr.push_back(0);
    RowMerger<T, B> merger(idx, values);
    // Each pointer is pushed after its row is merged. A row that no input meets hands over an
    // empty list and repeats the previous pointer.
    for (int32_t i = 0; i < rows; ++i) {
        merger.MergeRow(refs.data() + first[size_t(i)], first[size_t(i) + 1] - first[size_t(i)]);
        ptr.push_back(int(idx.size()));
    }
}

// Only pointers are passed on, so the arrays behind the view must outlive the merge. Here rows and
// columns are scalar ones.
template <typename T> PlacedRows<T> Placed(const OffsetSparseView<T>& v) {
    return {v.rOffset,          v.cOffset,          v.view.Rows(),   v.view.Cols(),
            v.view._ptr.data(), v.view._idx.data(), v.view._v.data()};
}

// Offsets change from scalar to block units, so scalar row 12 with B = 3 becomes block row 4. They
// must be multiples of B, because the division drops a remainder silently.
template <typename T, int B> PlacedRows<T> Placed(const OffsetBlockView<T, B>& v) {
    return {v.rOffset / B,      v.cOffset / B,      v.view.BlockRows(), v.view.BlockCols(),
            v.view._ptr.data(), v.view._idx.data(), v.view._v.data()};
}

// Appends the rows of a diagonal block A at (o, o) merged with the same rows of the interaction
// sum Q (already in final columns), in (block) rows; coinciding blocks as A's + Q's.
template <typename T, int B>
void AppendDiagonalRows(int32_t o, int32_t rowsA, const int* aPtr, const int* aIdx, const T* aValues, int32_t rowsQ,
                        const int* qPtr, const int* qIdx, const T* qValues, DynamicArray<int>& outPointers,
                        DynamicArray<int>& outIndices, DynamicArray<T>& outValues, const char* emptyPointersMessage) {
    // Q's rows among the actor's (clamped, so that a misplaced actor reads nothing outside Q).
    const int32_t lo = std::clamp(o, 0, rowsQ);
    // The interaction sum ends at its last covered row, so an actor beyond it gets an empty range.
    // With 6 rows in Q and three actor rows at 6, lo and hi are both 6.
    const int32_t hi = std::clamp(o + rowsA, lo, rowsQ);
    // The first test also guards the second: without interactions the sum has no row pointers to
    // read. Equal pointers at lo and hi mean that Q's rows in between are all empty.
    const bool untouched = lo == hi || qPtr[lo] == qPtr[hi];
    if (untouched) {
        // Three bulk appends: no interaction block meets the actor's rows.
        TARVO_ASSERT_MSG(!outPointers.empty(), "%s", emptyPointersMessage);
        if (outPointers.empty() || rowsA <= 0) {
            return;
        }
        // The actor's leading pointer is skipped because the last pointer already written stands
        // for it. Behind a last pointer of 10, actor pointers 0, 2, 5 append 12 and 15.
        AppendWithOffset(outPointers, Span<int const>(aPtr + 1, size_t(rowsA)), outPointers.back());
        // Shifting the columns by the row offset is what puts the block on the diagonal.
        AppendWithOffset(outIndices, Span<int const>(aIdx, size_t(aPtr[rowsA])), o);
        const size_t count = size_t(aPtr[rowsA]) * B * B;
        const size_t at = outValues.size();
        outValues.ResizeUninitialized(at + count);
        if (count != 0) {
            std::memcpy(outValues.data() + at, aValues, sizeof(T) * count);
        }
        return;
    }
    RowMerger<T, B> merger(outIndices, outValues);
    for (int32_t k = 0; k < rowsA; ++k) {
        const int32_t row = o + k;
        // The actor's row comes first in the pair, so a coinciding block is computed as A + Q.
        RowRef<T> pair[2] = {RowOf<T, B>(aPtr, aIdx, aValues, k, o), {}};
        // An empty actor row leaves slot 0 free for Q's row, so the pair is filled from the front
        // and m tells how many rows to merge, from zero to two.
        int32_t m = pair[0].n > 0 ? 1 : 0;
        // Rows of the actor outside Q's range have no interaction to add and must not index Q's
        // pointers.
        if (row >= 0 && row < rowsQ && qPtr[row + 1] > qPtr[row]) {
            pair[m++] = RowOf<T, B>(qPtr, qIdx, qValues, row, 0);
        }
        merger.MergeRow(pair, m);
        outPointers.push_back(int(outIndices.size()));
    }
}

// ---- Row-range products of one block --------------------------------------------------------------

template <details::DestOp Op, typename T>
void ApplyDenseRows(const ConstDenseMatrixViewOf<T>& view, const T* x, T* y, int32_t rowBegin, int32_t rowEnd) {
    if (rowBegin >= rowEnd) {
        return;
    }
    const int32_t m = rowEnd - rowBegin;
    const int32_t n = view.Cols();
    T* out = y + rowBegin;
    // A product over no columns is zero. Assign still has to write those zeros, since y may hold
    // old values, while Add leaves y as it is.
    if (n == 0) {
        if constexpr (Op == details::DestOp::Assign) {
            std::fill(out, out + m, T(0));
        }
        return;
    }
    // The rows are picked by moving the start and keeping the full row count as the column stride.
    // In a block of 4 rows with rowBegin = 1, entry (0, 2) of the range is read at 1 + 2 * 4 = 9.
    const details::ColMajorAccessor<const T> a{view.Data() + rowBegin, view.Rows()};
    if constexpr (std::is_same_v<T, float>) {
        if constexpr (Op == details::DestOp::Assign) {
            details::DenseMatVec(out, a, x, m, n);
        } else {
            details::DenseMatVec32(out, a, x, m, n);
        }
    } else {
        constexpr details::GemmOp kOp = Op == details::DestOp::Assign ? details::GemmOp::Assign : details::GemmOp::Add;
        // The general product is used with x as an n x 1 matrix and the output as m x 1, so the
        // sizes passed are m, 1, n.
        details::Gemm<T, kOp, krylov::Direction::ColMajor, krylov::Direction::ColMajor, krylov::Direction::ColMajor>(
            details::ColMajorAccessor<T>{out, m}, a, details::ColMajorAccessor<const T>{x, n}, m, 1, n);
    }
}

} // namespace

// ---- Block queries and products -------------------------------------------------------------------

template <typename T> int32_t GetNumRows(const AnyMatrixView<T>& matrix) {
    return std::visit([](const auto& view) -> int32_t { return view.Rows(); }, matrix);
}

template <typename T> int32_t GetNumCols(const AnyMatrixView<T>& matrix) {
    return std::visit([](const auto& view) -> int32_t { return view.Cols(); }, matrix);
}

template <typename T> int64_t GetNumStoredValues(const AnyMatrixView<T>& matrix) {
    return std::visit(
        [](const auto& view) -> int64_t {
            using V = std::decay_t<decltype(view)>;
            if constexpr (kIsDenseView<V>) {
                // Dense blocks count every entry, zeros included. The sparse kinds count the
                // values they store, which for block kinds means all B * B values of each block.
                // The totals weigh the blocks when rows are split and bound the reservations
                // during assembly.
                return int64_t(view.Rows()) * view.Cols();
            } else {
                return int64_t(view._v.size());
            }
        },
        matrix);
}

template <details::DestOp Op, typename T>
void ApplyToRowRange(const AnyMatrixView<T>& matrix, const T* x, T* y, int32_t rowBegin, int32_t rowEnd) {
    std::visit(
        [&](const auto& view) {
            using V = std::decay_t<decltype(view)>;
            const details::ColMajorAccessor<const T> in{x, view.Cols()};
            // The accessor starts at the block's row 0, so y must point there and not at rowBegin;
            // the range is counted in the block's own rows. Whether a result replaces or adds is
            // part of the accessor's type.
            const details::DestinationAccessor<Op, details::ColMajorAccessor<T>> out{{y, view.Rows()}};
            if constexpr (kIsDenseView<V>) {
                ApplyDenseRows<Op, T>(view, x, y, rowBegin, rowEnd);
            } else if constexpr (kIsBlockView<V>) {
                view.AccessorApplyToRange(in, out, rowBegin, rowEnd);
            } else {
                view.AccessorApplyToRange(in, out, 1, rowBegin, rowEnd);
            }
        },
        matrix);
}

// ---- Sums and appends of placed matrices ------------------------------------------------------------

void AppendWithOffset(DynamicArray<int>& out, Span<int const> in, int32_t offset) {
    // The source must not lie inside the destination, whose storage may move when it grows; the
    // source is read only after the resize.
    const size_t at = out.size();
    out.ResizeUninitialized(at + in.size());
    if (in.empty()) {
        return;
    }
    int* dst = out.data() + at;
    // Without an offset the values are unchanged and can be copied in one piece.
    if (offset == 0) {
        std::memcpy(dst, in.data(), sizeof(int) * in.size());
        return;
    }
    for (size_t k = 0; k < in.size(); ++k) {
        dst[k] = in[k] + offset;
    }
}

namespace {

// SumOffsetSparse into `out`, its arrays and the scratch reused.
template <typename T>
void SumOffsetSparseInto(Span<const OffsetSparseView<T>> views, details::RowMergeScratch<T>& scratch,
                         OwningSparseMatrixOf<T>& out) {
    scratch.inputs.clear();
    for (const OffsetSparseView<T>& v : views) {
        scratch.inputs.push_back(Placed(v));
    }
    // SumPlacedRows appends, so leftovers from an earlier use must go first.
    out._ptr.Clear();
    out._idx.Clear();
    out._v.Clear();
    // The input list lives in the same scratch that is passed on. This works because the merge
    // rewrites only the first, refs and cursor members and leaves the list alone.
    SumPlacedRows<T, 1>(scratch.inputs, scratch, out.cols, out._ptr, out._idx, out._v);
}

} // namespace

template <typename T> OwningSparseMatrixOf<T> SumOffsetSparse(Span<const OffsetSparseView<T>> views) {
    details::RowMergeScratch<T> scratch;
    scratch.inputs.reserve(views.size());
    OwningSparseMatrixOf<T> sum;
    SumOffsetSparseInto<T>(views, scratch, sum);
    return sum;
}

template <typename T, int B>
OwningBlockSparseMatrixOf<T, B> SumOffsetBlockSparse(Span<const OffsetBlockView<T, B>> views) {
    std::vector<PlacedRows<T>> inputs;
    inputs.reserve(views.size());
    for (const OffsetBlockView<T, B>& v : views) {
        inputs.push_back(Placed<T, B>(v));
    }
    // Counted in block columns, as the block offsets are, which is the unit the matrix constructor
    // below is given.
    int32_t blockCols = 0;
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<T> values;
    details::RowMergeScratch<T> scratch;
    SumPlacedRows<T, B>(inputs, scratch, blockCols, ptr, idx, values);
    return OwningBlockSparseMatrixOf<T, B>(blockCols, std::move(ptr), std::move(idx), std::move(values));
}

template <typename T>
OwningSparseMatrixOf<T> AddOffsetSparse(const OffsetSparseView<T>& a, const OffsetSparseView<T>& b) {
    // The order of the pair is the order of summation, so a coinciding entry is a + b. The result
    // starts at (0, 0) and reaches as far as the farther of the two.
    const OffsetSparseView<T> both[2] = {a, b};
    return SumOffsetSparse<T>(Span<const OffsetSparseView<T>>(both, 2));
}

template <typename T, int B>
OwningBlockSparseMatrixOf<T, B> AddOffsetBlockSparse(const OffsetBlockView<T, B>& a, const OffsetBlockView<T, B>& b) {
    const OffsetBlockView<T, B> both[2] = {a, b};
    return SumOffsetBlockSparse<T, B>(Span<const OffsetBlockView<T, B>>(both, 2));
}

template <typename T>
void AppendActorRows(int32_t actorOffset, const SparseMatrixView<T const>& actor,
                     const SparseMatrixView<T const>& interactions, DynamicArray<int>& outPointers,
                     DynamicArray<int>& outIndices, DynamicArray<T>& outValues) {
    // One leading pointer plus one per row already written: an actor at row 6 needs exactly 7
    // pointers. Actors must therefore be appended in ascending order without gaps; a misplaced one
    // appends nothing.
    TARVO_ASSERT(isize(outPointers) == actorOffset + 1);
    if (isize(outPointers) != actorOffset + 1) {
        return;
    }
    AppendDiagonalRows<T, 1>(actorOffset, actor.Rows(), actor._ptr.data(), actor._idx.data(), actor._v.data(),
                             interactions.Rows(), interactions._ptr.data(), interactions._idx.data(),
                             interactions._v.data(), outPointers, outIndices, outValues,
                             "This array should not be empty because the calling function adds the first value "
                             "(always zero).");
}

template <typename T, int B>
void AppendActorBlockRows(int32_t actorBlockRowOffset, const BlockSparseMatrixView<T const, B>& actor,
                          const BlockSparseMatrixView<T const, B>& interactions, DynamicArray<int>& outPointers,
                          DynamicArray<int>& outIndices, DynamicArray<T>& outValues) {
    // The same rule as for scalar rows, counted in block rows. An actor at scalar row 6 with B = 3
    // is block row 2 and needs 3 pointers.
    TARVO_ASSERT(isize(outPointers) == actorBlockRowOffset + 1);
    if (isize(outPointers) != actorBlockRowOffset + 1) {
        return;
    }
    AppendDiagonalRows<T, B>(actorBlockRowOffset, actor.BlockRows(), actor._ptr.data(), actor._idx.data(),
                             actor._v.data(), interactions.BlockRows(), interactions._ptr.data(),
                             interactions._idx.data(), interactions._v.data(), outPointers, outIndices, outValues,
                             "Pointers should not be empty. The calling function must have added the first value "
                             "(always zero).");
}

// ---- The island operator ------------------------------------------------------------------------------

template <typename T>
IslandOperators<T>::IslandOperators(std::vector<ActorEntry> actorMatrices,
                                    std::vector<InteractionEntry> interactionMatrices,
                                    std::vector<PreconditionerSlot> actorPreconditioners,
                                    std::vector<std::optional<PreconditionerType>> actorPreconditionerTypeHints)
    : _actorMatrices(std::move(actorMatrices)), _interactionMatrices(std::move(interactionMatrices)),
      _actorPreconditioners(std::move(actorPreconditioners)),
      _actorPreconditionerTypeHints(std::move(actorPreconditionerTypeHints)) {
    // Runs after the members are moved in, since it reads the stored actor list and keeps pointers
    // to the values of its dense blocks.
    IndexDirectDense();
    MakeCoupledExactSolve();
}

template <typename T> void IslandOperators<T>::MakeCoupledExactSolve() {
    // A solve object that already exists is kept, so calling this again does not discard it.
    if (_coupledExactSolve == nullptr) {
        _coupledExactSolve = std::make_unique<details::CoupledExactSolve<T>>();
    }
}

template <typename T> void IslandOperators<T>::IndexDirectDense() {
    // Only the float product has the direct path (the double one goes through the general
    // product either way).
    if constexpr (std::is_same_v<T, float>) {
        // Entry k belongs to actor k. Null values mark an actor without a direct path, and
        // resetting all entries first gives every non-dense actor that mark.
        _directDense.assign(_actorMatrices.size(), DirectDenseBlock{});
        for (size_t k = 0; k < _actorMatrices.size(); ++k) {
            if (const auto* dense = std::get_if<ConstDenseMatrixViewOf<T>>(&_actorMatrices[k].second)) {
                // A dense block without columns stays on the general path, where ApplyDenseRows
                // writes the zeros its rows need.
                if (dense->Rows() > 0 && dense->Cols() > 0) {
                    _directDense[k] = {dense->Data(), dense->Rows(), dense->Cols()};
                }
            }
        }
    }
}

template <typename T> int32_t IslandOperators<T>::Rows() const {
    if (_actorMatrices.empty()) {
        return 0;
    }
    // Only the last actor is looked at, so the list must be sorted by offset. A last actor at 9
    // with 3 rows gives 12 rows.
    return _actorMatrices.back().first + GetNumRows(_actorMatrices.back().second);
}

template <typename T> int32_t IslandOperators<T>::Cols() const {
    if (_actorMatrices.empty()) {
        return 0;
    }
    return _actorMatrices.back().first + GetNumCols(_actorMatrices.back().second);
}

template <typename T>
void IslandOperators<T>::ApplyToRowRange(const ConstDenseVectorViewOf<T>& x, const DenseVectorViewOf<T>& y,
                                         int32_t rowBegin, int32_t rowEnd) const {
    // An empty range touches nothing; it must not reach a block's alignment check either.
    if (rowBegin >= rowEnd) {
        return;
    }
    // Block rows [lo - d, hi - d) of a block whose row 0 and column 0 sit at (d, c).
    auto applyBlock = [&](const AnyMatrixView<T>& block, int32_t d, int32_t c, bool assign) {
        const int32_t r = GetNumRows(block);
        // Blocks that do not meet the range are dropped here, before any alignment or bounds
        // matter to their own product.
        if (d >= rowEnd || d + r <= rowBegin) {
            return;
        }
        // The overlap is expressed in the block's own rows. A block of 6 rows at d = 6 and a range
        // of 8 to 20 give lo = 2 and hi = 6.
        const int32_t lo = std::max(d, rowBegin) - d;
        const int32_t hi = std::min(d + r, rowEnd) - d;
        if (assign) {
            tarvo::ApplyToRowRange<details::DestOp::Assign, T>(block, x.Data() + c, y.Data() + d, lo, hi);
        } else {
            tarvo::ApplyToRowRange<details::DestOp::Add, T>(block, x.Data() + c, y.Data() + d, lo, hi);
        }
    };
    // The actors go first because they assign. Their products overwrite the old contents of y, so
    // a row that no actor covers would keep them and have the interactions added to them.
    for (size_t k = 0; k < _actorMatrices.size(); ++k) {
        const ActorEntry& actor = _actorMatrices[k];
        // A whole dense block: the product its variant would reach, the same bits.
        if constexpr (std::is_same_v<T, float>) {
            const DirectDenseBlock& direct = _directDense[k];
            // Valid only when the range holds the entire actor, since this product writes all of
            // its rows. An actor cut by a range boundary goes through applyBlock, which limits the
            // rows.
            if (direct.values != nullptr && actor.first >= rowBegin && actor.first + direct.rows <= rowEnd) {
                details::DenseMatVec(y.Data() + actor.first,
                                     details::ColMajorAccessor<const T>{direct.values, direct.rows},
                                     x.Data() + actor.first, direct.rows, direct.cols);
                continue;
            }
        }
        applyBlock(actor.second, actor.first, actor.first, true);
    }
    // Interactions add to what the actors assigned, so this loop cannot be moved before the
    // previous one.
    for (const InteractionEntry& interaction : _interactionMatrices) {
        applyBlock(interaction.matrix, interaction.rOffset, interaction.cOffset, false);
    }
}

namespace {

// Rows per block row of a block kind: 3 or 4 for the block-sparse kinds, 1 for compressed rows and
// dense blocks, 0 for a block without rows.
template <typename T> int32_t BlockSizeOf(const AnyMatrixView<T>& matrix) {
    if (GetNumRows(matrix) == 0) {
        return 0;
    }
    // The position in the variant identifies the kind: 0 and 1 are blocks of size 3 and 4, 2 is
    // compressed rows and 3 is dense. The other switches on index() here depend on the same order.
    switch (matrix.index()) {
    case 0:
        return 3;
    case 1:
        return 4;
    default:
        return 1;
    }
}

// A range of this many stored values is worth a task of its own: a settled pile's island (some
// 29,000 values) is then applied in three ranges instead of by the calling thread alone. Finer
// ranges made the product cost more in all (each worker fetches its rows' values anew) without
// stepping faster.
constexpr int64_t kStoredValuesPerApplyRange = 8192;

} // namespace

template <typename T> std::vector<int32_t> IslandOperators<T>::PartitionRows(int32_t numWorkers) const {
    std::vector<int32_t> bounds;
    PartitionRowsInto(numWorkers, bounds);
    return bounds;
}

template <typename T>
void IslandOperators<T>::PartitionRowsInto(int32_t numWorkers, std::vector<int32_t>& bounds) const {
    // The block size of the first block-sparse interaction block: a bound must not cut its rows.
    int32_t seed = 1;
    for (const InteractionEntry& interaction : _interactionMatrices) {
        if (interaction.matrix.index() == 0 || interaction.matrix.index() == 1) {
            seed = BlockSizeOf(interaction.matrix);
            break;
        }
    }
    // There is one more bound than there are workers, and range i runs from bound i to bound i +
    // 1. Without workers a single bound remains, which receives the row count.
    bounds.assign(size_t(std::max(numWorkers, 0)) + 1, 0);
    const int32_t rows = Rows();
    int32_t i = 0;
    for (const ActorEntry& actor : _actorMatrices) {
        if (i >= numWorkers) {
            break;
        }
        const int32_t offset = actor.first;
        const int32_t actorRows = GetNumRows(actor.second);
        const int32_t blockSize = BlockSizeOf(actor.second);
        // A cut must respect both the actor's blocks and the interaction blocks, hence the least
        // common multiple: sizes 3 and 4 give 12, and a dense actor under 4 x 4 interactions gives
        // 4. Zero marks an actor without rows and keeps the remainder below from dividing by zero.
        const int32_t alignment = blockSize == 0 ? 0 : std::lcm(seed, blockSize);
        while (i < numWorkers) {
            // Evenly spaced cuts, multiplied in 64 bits so that large row counts do not overflow.
            const int32_t target = int32_t(int64_t(i) * rows / numWorkers);
            const int32_t d = target - offset;
            // The target lies beyond this actor, so the next actor decides where that cut goes; i
            // is not advanced.
            if (d > actorRows) {
                break;
            }
            // The cut moves down to a multiple of the alignment, counted from the actor's first
            // row. For one actor of 21 rows with B = 3 and 4 workers, targets 0, 5, 10, 15 become
            // 0, 3, 9, 15. Small operators can get equal neighbours: 6 rows and 4 workers give 0,
            // 0, 3, 3, 6, and the product returns at once on the empty ranges.
            bounds[size_t(i)] = alignment == 0 ? offset : target - d % alignment;
            ++i;
        }
    }
    TARVO_ASSERT_MSG(i == numWorkers, "Unexpected index.");
    // The last bound is the row count itself, unrounded, so the ranges together cover every row.
    bounds[size_t(std::max(numWorkers, 0))] = rows;
}

template <typename T> const std::vector<int32_t>& IslandOperators<T>::ApplyRowSplits() const {
    // The split is computed on first use and then kept; an empty list means it has not been
    // computed. A finished split has at least two bounds, so it is not mistaken for a missing one.
    if (_applyRowSplits.empty()) {
        const TaskScheduler* scheduler = TaskScheduler::TryGet();
        // Without another thread the product runs as one range: every cut walks the blocks again.
        const int64_t others = scheduler != nullptr ? int64_t(scheduler->GetNumOtherThreads()) : 0;
        // A little more than two ranges per other thread at most; 3 other threads allow 8.
        const int64_t cap = others == 0 ? 1 : 2 * others + 2;
        int64_t values = 0;
        for (const ActorEntry& actor : _actorMatrices) {
            values += GetNumStoredValues(actor.second);
        }
        for (const InteractionEntry& interaction : _interactionMatrices) {
            values += GetNumStoredValues(interaction.matrix);
        }
        // The division rounds down, so an operator below two full shares of values stays in one
        // range. The row count is a limit too, since more ranges than rows would leave some empty.
        int64_t n = std::min<int64_t>(values / kStoredValuesPerApplyRange, Rows());
        n = std::min(n, cap);
        PartitionRowsInto(n < 2 ? 1 : int32_t(n), _applyRowSplits);
    }
    return _applyRowSplits;
}

template <typename T>
void IslandOperators<T>::Apply(const ConstDenseVectorViewOf<T>& x, const DenseVectorViewOf<T>& y) const {
    if (Rows() == 0) {
        return;
    }
    // Fetched before the parallel loop, so the split is already in place and the tasks only read
    // it.
    const std::vector<int32_t>& bounds = ApplyRowSplits();
    // Each task writes its own rows of y and no others, so no locking is needed. The vectors must
    // not overlap, because x is still read after parts of y have been written.
    ParallelForN("IslandOperatorsApply", int(bounds.size()) - 1, 1, [&](int i) {
        const ScopedLocalSingleThreadedMode serial;
        ApplyToRowRange(x, y, bounds[size_t(i)], bounds[size_t(i) + 1]);
    });
}

template <typename T>
void IslandOperators<T>::Apply(const ConstDenseMatrixViewOf<T>& x, const DenseMatrixViewOf<T>& y) const {
    const int32_t rows = Rows();
    // The output decides how many columns are computed, so x must have at least as many.
    const int32_t columns = y.Cols();
    if (rows == 0 || columns == 0) {
        return;
    }
    // Each range takes every column in turn with the vector's range product: column j is the
    // product of column j alone, to the bit, and the operator's blocks are walked once a range.
    const std::vector<int32_t>& bounds = ApplyRowSplits();
    // Columns are stepped by each view's own row count. The column offset below is formed in 64
    // bits, as column times stride can exceed an int.
    const int32_t xStride = x.Rows();
    const int32_t yStride = y.Rows();
    ParallelForN("IslandOperatorsApply", int(bounds.size()) - 1, 1, [&](int i) {
        const ScopedLocalSingleThreadedMode serial;
        for (int32_t j = 0; j < columns; ++j) {
            ApplyToRowRange(ConstDenseVectorViewOf<T>(x.Data() + int64_t(j) * xStride, Cols()),
                            DenseVectorViewOf<T>(y.Data() + int64_t(j) * yStride, rows), bounds[size_t(i)],
                            bounds[size_t(i) + 1]);
        }
    });
}

namespace {

// The compressed rows of one block: a compressed-row block as it is, any other kind converted into
// `owner` (its arrays reused where the kind allows). Dense blocks are read in their own orientation,
// as the product reads them.
template <typename T>
SparseMatrixView<T const> CompressedRowsOf(const AnyMatrixView<T>& matrix, OwningSparseMatrixOf<T>& owner) {
    switch (matrix.index()) {
    case 0:
        owner = ConvertBlockSparseToSparse<3, T>(std::get<0>(matrix));
        break;
    case 1:
        owner = ConvertBlockSparseToSparse<4, T>(std::get<1>(matrix));
        break;
    case 2: {
        // This view points at the block's own arrays and leaves owner untouched. Views of the
        // other kinds point into owner and hold only until it is used again.
        const SparseMatrixView<T const>& view = std::get<2>(matrix);
        return SparseMatrixView<T const>(view.cols, view._ptr, view._idx, view._v);
    }
    case 3: {
        const ConstDenseMatrixViewOf<T>& dense = std::get<3>(matrix);
        // Only the three arrays are filled by this call, so the column count has to be set
        // separately afterwards.
        details::CompressDenseColumnsInto<T>(dense.Data(), dense.Rows(), dense.Cols(), false, owner._ptr, owner._idx,
                                             owner._v);
        owner.cols = dense.Cols();
        break;
    }
    default:
        throw std::bad_variant_access();
    }
    return MakeConstView(owner);
}

} // namespace

template <typename T> OwningSparseMatrixOf<T> IslandOperators<T>::FullSparseMatrix() const {
    // The scratch is local to the call, so the operator's shared one is left alone.
    details::FullMatrixScratch<T> scratch;
    OwningSparseMatrixOf<T> full;
    BuildFullSparseMatrix(full, scratch);
    return full;
}

template <typename T> void IslandOperators<T>::FullSparseMatrixInto(OwningSparseMatrixOf<T>& out) const {
    // Keeps its working arrays in the operator between calls, which saves allocations when the
    // matrix is rebuilt often. Because that scratch is shared, calls on the same operator must not
    // overlap in time.
    BuildFullSparseMatrix(out, _fullScratch);
}

template <typename T>
void IslandOperators<T>::BuildFullSparseMatrix(OwningSparseMatrixOf<T>& out,
                                               details::FullMatrixScratch<T>& scratch) const {
    const int32_t n = Rows();
    // Sized before any view is taken, because the views below point into these matrices and a
    // later resize could move them. The list only grows, so arrays from earlier calls stay
    // available for reuse.
    if (scratch.interactionRows.size() < _interactionMatrices.size()) {
        scratch.interactionRows.resize(_interactionMatrices.size());
    }
    scratch.placed.clear();
    scratch.placed.reserve(_interactionMatrices.size());
    for (size_t k = 0; k < _interactionMatrices.size(); ++k) {
        const InteractionEntry& interaction = _interactionMatrices[k];
        // Every interaction has an owner of its own, since all the converted views must be alive
        // together until they are summed.
        scratch.placed.push_back(
            {interaction.rOffset, interaction.cOffset, CompressedRowsOf(interaction.matrix, scratch.interactionRows[k])});
    }
    SumOffsetSparseInto<T>(Span<const OffsetSparseView<T>>(scratch.placed.data(), scratch.placed.size()),
                           scratch.merge, scratch.interactionSum);
    const OwningSparseMatrixOf<T>& sum = scratch.interactionSum;
    const SparseMatrixView<T const> interactions(sum.cols, Span<int const>(sum._ptr.data(), sum._ptr.size()),
                                                 Span<int const>(sum._idx.data(), sum._idx.size()),
                                                 Span<T const>(sum._v.data(), sum._v.size()));

    // Actor values plus interaction values, before coinciding entries are merged, so the arrays
    // reserved from it are large enough for the finished matrix.
    int64_t bound = interactions.NumNonZeros();
    for (const ActorEntry& actor : _actorMatrices) {
        bound += GetNumStoredValues(actor.second);
    }
    out.cols = 0;
    out._ptr.Clear();
    out._idx.Clear();
    out._v.Clear();
    out._ptr.Reserve(size_t(n) + 1);
    // The leading zero is required by AppendActorRows, which expects one pointer before an actor
    // at row 0.
    out._ptr.push_back(0);
    out._idx.Reserve(size_t(bound));
    out._v.Reserve(size_t(bound));
    for (const ActorEntry& actor : _actorMatrices) {
        // One owner serves all actors, because each view is used up by the append before the next
        // conversion overwrites it.
        const SparseMatrixView<T const> rows = CompressedRowsOf(actor.second, scratch.actorRows);
        AppendActorRows<T>(actor.first, rows, interactions, out._ptr, out._idx, out._v);
    }
    out.cols = n;
}

template <typename T> template <int B> bool IslandOperators<T>::IsBlockAligned() const {
    // Tests a block on its own. Block kinds must already have size B, compressed rows must have
    // columns grouped in blocks, and a dense block only needs both dimensions divisible by B.
    auto acceptable = [](const AnyMatrixView<T>& matrix) {
        switch (matrix.index()) {
        case 0:
            return B == 3;
        case 1:
            return B == 4;
        case 2:
            return HasBlockStructure<B>(std::get<2>(matrix));
        case 3:
            return std::get<3>(matrix).Rows() % B == 0 && std::get<3>(matrix).Cols() % B == 0;
        default:
            return false;
        }
    };
    for (const InteractionEntry& interaction : _interactionMatrices) {
        // A well-formed block still does not fit if it starts between block boundaries, so both
        // offsets are tested as well.
        if (interaction.rOffset % B != 0 || interaction.cOffset % B != 0 || !acceptable(interaction.matrix)) {
            return false;
        }
    }
    // Actor offsets are not tested here. Actors laid end to end from row 0, each with a row count
    // divisible by B, start on multiples of B by themselves.
    for (const ActorEntry& actor : _actorMatrices) {
        if (!acceptable(actor.second)) {
            return false;
        }
    }
    return true;
}

template <typename T>
template <int B>
OwningBlockSparseMatrixOf<T, B> IslandOperators<T>::CondenseToBlockSparse() const {
    const int32_t n = Rows();
    // An operator that does not fit blocks of size B yields an empty matrix and no error, so
    // callers that need to know ask IsBlockAligned first.
    if (n % B != 0 || !IsBlockAligned<B>()) {
        return OwningBlockSparseMatrixOf<T, B>();
    }
    // What the block views of compressed-row and dense blocks point into; moving keeps the arrays
    // in place.
    // The variant position of block views of size B.
    constexpr size_t kOwnKind = B == 3 ? 0 : 1;
    std::vector<details::BlockSparsity> patterns;
    std::vector<OwningBlockSparseMatrixOf<T, B>> converted;
    bool unexpected = false;
    auto blockView = [&](const AnyMatrixView<T>& matrix) -> BlockSparseMatrixView<T const, B> {
        switch (matrix.index()) {
        case 0:
        case 1:
            // The alignment test above already rules out blocks of the other size. The flag lets
            // the lambda still return a view of the right type while the enclosing method gives
            // up.
            if (matrix.index() != kOwnKind) {
                TARVO_ASSERT_MSG(false, "Unexpected matrix type.");
                unexpected = true;
                return BlockSparseMatrixView<T const, B>();
            }
            return std::get<kOwnKind>(matrix);
        case 2: {
            // Block structure: the compressed-row values already are the block values.
            const SparseMatrixView<T const>& view = std::get<2>(matrix);
            // The scalar rows of one block row share the same columns, so storing them one after
            // another is the row-major panel. Two 3 x 3 blocks side by side are 18 values in both
            // forms, six per scalar row. Only a new block pattern is needed, and the values are
            // borrowed.
            patterns.push_back(MakeBlockSparsityOf<B, T>(view));
            const details::BlockSparsity& pattern = patterns.back();
            const Span<int const> offsets(pattern.pattern.offsets.data(), pattern.pattern.offsets.size());
            const Span<int const> blockCols(pattern.pattern.targets.data(), pattern.pattern.targets.size());
            // The block count is the last offset, and each block has B * B values: 5 blocks of
            // size 3 give 45.
            const size_t count = size_t(B) * B * size_t(offsets.empty() ? 0 : offsets.back());
            return BlockSparseMatrixView<T const, B>(pattern.blockCols, offsets, blockCols,
                                                     Span<T const>(view._v.data(), count));
        }
        case 3:
            converted.push_back(DenseToBlockSparse<B, T>(std::get<3>(matrix), false));
            return MakeConstView(converted.back());
        default:
            throw std::bad_variant_access();
        }
    };

    std::vector<OffsetBlockView<T, B>> placed;
    placed.reserve(_interactionMatrices.size());
    for (const InteractionEntry& interaction : _interactionMatrices) {
        placed.push_back({interaction.rOffset, interaction.cOffset, blockView(interaction.matrix)});
    }
    if (unexpected) {
        return OwningBlockSparseMatrixOf<T, B>();
    }
    // The view taken of this sum below is read by every append, so the sum must stay alive until
    // the last actor is done.
    const OwningBlockSparseMatrixOf<T, B> sum =
        SumOffsetBlockSparse<T, B>(Span<const OffsetBlockView<T, B>>(placed.data(), placed.size()));
    const BlockSparseMatrixView<T const, B> interactions = MakeConstView(sum);

    int64_t bound = int64_t(sum._v.size());
    for (const ActorEntry& actor : _actorMatrices) {
        bound += GetNumStoredValues(actor.second);
    }
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<T> values;
    ptr.Reserve(size_t(n / B) + 1);
    // Values come in whole blocks here, so dividing by B * B turns the value bound into a block
    // bound; 45 values with B = 3 allow 5 indices.
    idx.Reserve(size_t(bound / (B * B)));
    values.Reserve(size_t(bound));
    ptr.push_back(0);
    for (const ActorEntry& actor : _actorMatrices) {
        // Remembers how many helpers the interactions own, so those made for this actor can be
        // dropped once its rows are copied. That keeps at most one actor's conversion in memory at
        // a time.
        const size_t ownedPatterns = patterns.size();
        const size_t ownedConversions = converted.size();
        const BlockSparseMatrixView<T const, B> rows = blockView(actor.second);
        if (unexpected) {
            return OwningBlockSparseMatrixOf<T, B>();
        }
        AppendActorBlockRows<T, B>(actor.first / B, rows, interactions, ptr, idx, values);
        patterns.resize(ownedPatterns);
        while (converted.size() > ownedConversions) {
            converted.pop_back();
        }
    }
    return OwningBlockSparseMatrixOf<T, B>(n / B, std::move(ptr), std::move(idx), std::move(values));
}

template <typename T> CondensedMatrix<T> IslandOperators<T>::CondenseFullMatrix() const {
    // Size 3 is tried before 4, so an operator that fits both, such as one of dense 12 x 12
    // blocks, comes out with 3 x 3 blocks. An operator without any blocks passes this test too.
    if (IsBlockAligned<3>()) {
        return CondensedMatrix<T>(std::in_place_index<0>, CondenseToBlockSparse<3>());
    }
    if (IsBlockAligned<4>()) {
        return CondensedMatrix<T>(std::in_place_index<1>, CondenseToBlockSparse<4>());
    }
    // Blocks that do not fit by themselves can still add up to a blocked matrix. Dense
    // interactions of 2 x 3 at row 0 and 1 x 3 at row 2 both fail the test, yet together they fill
    // one 3 x 3 block. The assembled matrix is therefore tested once more.
    OwningSparseMatrixOf<T> full = FullSparseMatrix();
    if (HasBlockStructure<3>(full)) {
        return CondensedMatrix<T>(std::in_place_index<0>, ConvertSparseToBlockSparse<T, 3>(full));
    }
    if (HasBlockStructure<4>(full)) {
        return CondensedMatrix<T>(std::in_place_index<1>, ConvertSparseToBlockSparse<T, 4>(full));
    }
    return CondensedMatrix<T>(std::in_place_index<2>, std::move(full));
}

template <typename T> void IslandOperators<T>::CondenseFullMatrixInto(CondensedMatrix<T>& out) const {
    // A block result is built as a new matrix and replaces what out held; only the compressed-row
    // path below reuses its arrays.
    if (IsBlockAligned<3>() || IsBlockAligned<4>()) {
        out = CondenseFullMatrix();
        return;
    }
    // The compressed rows are built in the matrix `out` holds, when it holds compressed rows.
    if (out.index() != 2) {
        out.template emplace<2>();
    }
    OwningSparseMatrixOf<T>& full = std::get<2>(out);
    FullSparseMatrixInto(full);
    if (HasBlockStructure<3>(full)) {
        // The conversion finishes before the assignment replaces the contents of out, which
        // matters because full refers to the matrix inside it. Afterwards out holds blocks, so a
        // later call on the compressed-row path starts with fresh arrays.
        out = CondensedMatrix<T>(std::in_place_index<0>, ConvertSparseToBlockSparse<T, 3>(full));
    } else if (HasBlockStructure<4>(full)) {
        out = CondensedMatrix<T>(std::in_place_index<1>, ConvertSparseToBlockSparse<T, 4>(full));
    }
}

// ---- Instances ------------------------------------------------------------------------------------------

#define TARVO_ISLAND_OPERATORS_FOR(T)                                                                                  \
    template int32_t GetNumRows<T>(const AnyMatrixView<T>&);                                                           \
    template int32_t GetNumCols<T>(const AnyMatrixView<T>&);                                                           \
    template int64_t GetNumStoredValues<T>(const AnyMatrixView<T>&);                                                   \
    template void ApplyToRowRange<details::DestOp::Assign, T>(const AnyMatrixView<T>&, const T*, T*, int32_t,          \
                                                              int32_t);                                                \
    template void ApplyToRowRange<details::DestOp::Add, T>(const AnyMatrixView<T>&, const T*, T*, int32_t, int32_t);   \
    template OwningSparseMatrixOf<T> SumOffsetSparse<T>(Span<const OffsetSparseView<T>>);                              \
    template OwningSparseMatrixOf<T> AddOffsetSparse<T>(const OffsetSparseView<T>&, const OffsetSparseView<T>&);       \
    template void AppendActorRows<T>(int32_t, const SparseMatrixView<T const>&, const SparseMatrixView<T const>&,      \
                                     DynamicArray<int>&, DynamicArray<int>&, DynamicArray<T>&);                        \
    template class IslandOperators<T>;                                                                                 \
    template bool IslandOperators<T>::IsBlockAligned<3>() const;                                                       \
    template bool IslandOperators<T>::IsBlockAligned<4>() const;                                                       \
    template OwningBlockSparseMatrixOf<T, 3> IslandOperators<T>::CondenseToBlockSparse<3>() const;                     \
    template OwningBlockSparseMatrixOf<T, 4> IslandOperators<T>::CondenseToBlockSparse<4>() const;

// The block size is a second parameter because these functions exist per size. Their definitions
// are in this source file, so a size used elsewhere needs an instance here to link.
#define TARVO_ISLAND_BLOCK_KERNELS_FOR(T, B)                                                                           \
    template OwningBlockSparseMatrixOf<T, B> SumOffsetBlockSparse<T, B>(Span<const OffsetBlockView<T, B>>);            \
    template OwningBlockSparseMatrixOf<T, B> AddOffsetBlockSparse<T, B>(const OffsetBlockView<T, B>&,                  \
                                                                        const OffsetBlockView<T, B>&);                 \
    template void AppendActorBlockRows<T, B>(int32_t, const BlockSparseMatrixView<T const, B>&,                        \
                                             const BlockSparseMatrixView<T const, B>&, DynamicArray<int>&,             \
                                             DynamicArray<int>&, DynamicArray<T>&);

TARVO_ISLAND_BLOCK_KERNELS_FOR(float, 3)
TARVO_ISLAND_BLOCK_KERNELS_FOR(float, 4)
TARVO_ISLAND_BLOCK_KERNELS_FOR(double, 3)
TARVO_ISLAND_BLOCK_KERNELS_FOR(double, 4)
TARVO_ISLAND_OPERATORS_FOR(float)
TARVO_ISLAND_OPERATORS_FOR(double)

#undef TARVO_ISLAND_BLOCK_KERNELS_FOR
#undef TARVO_ISLAND_OPERATORS_FOR

} // namespace tarvo
