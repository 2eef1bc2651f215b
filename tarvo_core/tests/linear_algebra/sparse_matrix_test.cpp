/*
 * Exercises the compressed row containers in scalar and block form: construction from a pattern or
 * from raw arrays, views over the same storage, block addressing, and the reduction of a scalar
 * pattern to 3 x 3 or 4 x 4 blocks. Expected arrays are written out by hand, so each case pins the
 * exact offsets and indices. Storage sharing is checked by comparing data pointers or by writing
 * through a view and reading the matrix. Row counts follow from the offsets, while column counts
 * are passed in.
 */
#include <gtest/gtest.h>

#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::ToVector;
using V = std::vector<int>;
using F = std::vector<float>;

class SparseMatrixTest : public testing::LogCaptureTest {};

TEST_F(SparseMatrixTest, FromPatternCopyOrTakeOver) {
    const Graph<int, int, DynamicArray> pattern = MakeGraph({{0, 2}, {1}});
    const OwningSparseMatrix copied(3, pattern);
    EXPECT_EQ(copied.Rows(), 2);
    EXPECT_EQ(copied.Cols(), 3);
    EXPECT_EQ(ToVector(copied._ptr), (V{0, 2, 3}));
    EXPECT_EQ(ToVector(copied._idx), (V{0, 2, 1}));
    EXPECT_EQ(ToVector(copied._v), (F{0, 0, 0}));
    // Different addresses show that a named graph is copied, so the caller's pattern stays usable.
    EXPECT_NE(copied._idx.data(), pattern.targets.data());
    EXPECT_EQ(pattern.targets.size(), 3u);

    Graph<int, int, DynamicArray> moved = MakeGraph({{0, 2}, {1}});
    // The address has to be read before the move, because the source array no longer owns the
    // buffer afterwards.
    const int* storage = moved.targets.data();
    const OwningSparseMatrix taken(3, std::move(moved));
    EXPECT_EQ(taken._idx.data(), storage);
    EXPECT_TRUE(moved.targets.empty());
    EXPECT_TRUE(moved.offsets.empty());
    EXPECT_EQ(ToVector(taken._v), (F{0, 0, 0}));
}

TEST_F(SparseMatrixTest, ConstructorInvariants) {
    // Failed checks are appended to this list through the reference and the constructors carry on,
    // so the expected size grows from 1 to 2. The ASSERT_EQ on the size guards the indexing that
    // follows it.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // The last offset, 3, matches the three values, so only the check of two indices against three
    // values reports.
    OwningSparseMatrix sizeMismatch(2, DynamicArray<int>{0, 3}, DynamicArray<int>{0, 1}, DynamicArray<float>{1, 2, 3});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "isize(_idx) == isize(_v)");
    EXPECT_EQ(reports[0].message, "Size mismatch");

    // Here indices and values agree at two, which leaves the final offset of 3 as the only
    // mismatch.
    OwningSparseMatrix badPointer(2, DynamicArray<int>{0, 3}, DynamicArray<int>{0, 1}, DynamicArray<float>{1, 2});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].expression, "_ptr.empty() || (_ptr.back() == isize(_v))");
    EXPECT_EQ(reports[1].message, "Invalid pointer offset.");

    // An empty offsets array is a valid form: it adds no report and gives 0 rows, not -1.
    const OwningSparseMatrix empty(4, DynamicArray<int>{}, DynamicArray<int>{}, DynamicArray<float>{});
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(empty.Rows(), 0);
}

TEST_F(SparseMatrixTest, ViewsShareTheArrays) {
    OwningSparseMatrix matrix(3, MakeGraph({{0, 2}, {1}}));
    const SparseMatrixView<real> view = MakeView(matrix);
    view._v[1] = 5.0f;
    EXPECT_EQ(matrix._v[1], 5.0f);
    const SparseMatrixView<real const> constView = MakeConstView(matrix);
    const SparseMatrixView<real const> fromView(view);
    EXPECT_EQ(constView._v.data(), matrix._v.data());
    EXPECT_EQ(fromView._idx.data(), matrix._idx.data());
    EXPECT_EQ(constView.Rows(), 2);
    EXPECT_EQ(fromView.Cols(), 3);
    static_assert(
        std::is_same_v<
            SparseMatrixView<real const>,
            SparseMatrix<float const, int const, int const, SparseMatrixViewType_<float const, int, int>::Storage>>);
}

TEST_F(SparseMatrixTest, BlockStripLayout) {
    // One block row of two 3 x 3 blocks at block columns 0 and 2.
    DynamicArray<float> values;
    values.Resize(18);
    for (int k = 0; k < 18; ++k) {
        values[k] = static_cast<float>(k);
    }
    OwningBlockSparseMatrix<3> matrix(3, DynamicArray<int>{0, 2}, DynamicArray<int>{0, 2}, std::move(values));
    EXPECT_EQ(matrix.BlockRows(), 1);
    EXPECT_EQ(matrix.Rows(), 3);
    EXPECT_EQ(matrix.Cols(), 9);
    // The length is counted in scalars: two blocks of width 3 give 6.
    EXPECT_EQ(matrix.MaxRowLength(), 6);
    // Scalar row 1, local column 2 of the second block: values[1 x 6 + 3 + 2].
    EXPECT_EQ(matrix.BlockValue(0, 1, 1, 2), 11.0f);

    const BlockSparseMatrixView<real, 3> view = MakeView(matrix);
    EXPECT_EQ(view.MaxRowLength(), 6);
    // Scalar row 2, column 0 of the first block lands at 2 x 6 + 0 = 12 in the strip.
    view.BlockValue(0, 0, 2, 0) = -1.0f;
    EXPECT_EQ(matrix._v[12], -1.0f);
    const BlockSparseMatrixView<real const, 3> constView(view);
    EXPECT_EQ(constView.BlockValue(0, 1, 1, 2), 11.0f);
    static_assert(
        std::is_same_v<BlockSparseMatrixView<real, 4>, details::BlockSparseMatrixViewType_<float, 4, int, int>::Type>);
}

TEST_F(SparseMatrixTest, MaxRowLength) {
    // The longest block row holds two blocks, hence 2 x 3 = 6 even with no values stored.
    const OwningBlockSparseMatrix<3> threeBlocks(2, DynamicArray<int>{0, 2, 3}, DynamicArray<int>{0, 1, 1},
                                                 DynamicArray<float>{});
    EXPECT_EQ(threeBlocks.MaxRowLength(), 6);
    const OwningBlockSparseMatrix<4> none(0, DynamicArray<int>{0}, DynamicArray<int>{}, DynamicArray<float>{});
    EXPECT_EQ(none.MaxRowLength(), 0);
    // Unlike the single zero offset above, this view has no offsets at all, and both forms must
    // give 0.
    const BlockSparseMatrixView<real const, 4> emptyView(0, Span<int const>(), Span<int const>(), Span<float const>());
    EXPECT_EQ(emptyView.MaxRowLength(), 0);
    EXPECT_EQ(emptyView.BlockRows(), 0);
}

TEST_F(SparseMatrixTest, BlockSparsityOfFullBlocks) {
    // Blocks (0, 0), (0, 1) and (1, 1) of a 6 x 6 matrix.
    const OwningSparseMatrix scalar(
        6, MakeGraph({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {3, 4, 5}, {3, 4, 5}, {3, 4, 5}}));
    // Scalar rows 0 to 2 merge into block row 0, where columns 0 to 5 divided by 3 give blocks 0
    // and 1; rows 3 to 5 leave only block 1.
    const details::BlockSparsity sparsity = MakeBlockSparsity3(MakeConstView(scalar));
    EXPECT_EQ(sparsity.blockCols, 2);
    EXPECT_EQ(ToVector(sparsity.pattern.offsets), (V{0, 2, 3}));
    EXPECT_EQ(ToVector(sparsity.pattern.targets), (V{0, 1, 1}));

    // Columns 4 to 7 divided by 4 all fall in block column 1, yet the 8 scalar columns still count
    // as two block columns.
    const OwningSparseMatrix four(8, MakeGraph({{4, 5, 6, 7}, {4, 5, 6, 7}, {4, 5, 6, 7}, {4, 5, 6, 7}}));
    const details::BlockSparsity sparsity4 = MakeBlockSparsity4(MakeConstView(four));
    EXPECT_EQ(sparsity4.blockCols, 2);
    EXPECT_EQ(ToVector(sparsity4.pattern.offsets), (V{0, 1}));
    EXPECT_EQ(ToVector(sparsity4.pattern.targets), (V{1}));
}

TEST_F(SparseMatrixTest, BlockSparsityOfEmptyForms) {
    // Seven equal offsets describe six empty scalar rows, which become two empty block rows and
    // therefore three offsets.
    const int ptr[7] = {};
    const SparseMatrixView<real const> noColumns(0, Span<int const>(ptr, 7), Span<int const>(), Span<float const>());
    const details::BlockSparsity none = MakeBlockSparsity3(noColumns);
    EXPECT_EQ(none.blockCols, 0);
    EXPECT_EQ(ToVector(none.pattern.offsets), (V{0, 0, 0}));
    EXPECT_TRUE(none.pattern.targets.empty());

    // With no offsets to read, the result still carries the leading 0.
    const SparseMatrixView<real const> noRows(9, Span<int const>(), Span<int const>(), Span<float const>());
    EXPECT_EQ(ToVector(MakeBlockSparsity3(noRows).pattern.offsets), V{0});
}

} // namespace
} // namespace tarvo
