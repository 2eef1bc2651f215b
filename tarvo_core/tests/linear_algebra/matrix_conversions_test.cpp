/*
 * Checks the conversions between dense, compressed-row and block compressed-row matrices by
 * comparing row pointers, column indices and values exactly. Results are also expanded back to
 * dense through DenseOf and compared entry by entry, which ties the stored layout to the matrix it
 * stands for. For inputs that must be refused, RecordAssertions is called before the conversion;
 * the list it returns by reference then receives the reports, and the returned matrix is expected
 * to be empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "linear_algebra/dense_store.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::CompressedRowsOf;
using testing::DenseStore;
using testing::RandomDense;
using testing::ToVector;
using V = std::vector<int>;
using F = std::vector<float>;

class MatrixConversionsTest : public testing::LogCaptureTest {};

// The column count is handed over separately because trailing empty columns leave no trace in the
// arrays; the number of rows follows from the row pointers.
template <typename T> Matrix<T, -1, -1> DenseOf(const OwningSparseMatrixOf<T>& m) {
    return details::ToDense(details::CompressedRows<T>{m.cols, m._ptr, m._idx, m._v});
}
template <typename T, int B> Matrix<T, -1, -1> DenseOf(const OwningBlockSparseMatrixOf<T, B>& m) {
    return details::ToDense(details::BlockCompressedRows<T, B>{m.blockCols, m._ptr, m._idx, m._v});
}

template <typename T, typename M> void ExpectEqualsDense(const M& got, const DenseStore<T>& want) {
    // Dimensions are checked first so that the loops stay inside `got`. The first mismatch ends
    // this helper but not the calling test, and `want` must hold no NaN, which would compare
    // unequal to itself.
    ASSERT_EQ(got.Rows(), want.rows);
    ASSERT_EQ(got.Cols(), want.cols);
    for (int32_t i = 0; i < want.rows; ++i) {
        for (int32_t j = 0; j < want.cols; ++j) {
            ASSERT_EQ(got(i, j), want(i, j)) << i << ", " << j;
        }
    }
}

// A block view over arrays written out in the test.
template <int B> struct BlockArrays {
    // Counted in blocks, not scalars: 3 with B = 3 means 9 columns. `ptr` and `idx` count blocks
    // too, while `values` holds B * B scalars per block.
    int32_t blockCols = 0;
    std::vector<int> ptr;
    std::vector<int> idx;
    std::vector<float> values;

    BlockSparseMatrixView<float const, B> View() const {
        // The view borrows the vectors, so this object must outlive it and stay unchanged while it
        // is used.
        return BlockSparseMatrixView<float const, B>(blockCols, Span<int const>(ptr.data(), ptr.size()),
                                                     Span<int const>(idx.data(), idx.size()),
                                                     Span<float const>(values.data(), values.size()));
    }
};

// The two dimension refusals of a conversion to blocks whose argument is called `name`.
void ExpectDimensionRefusals(const std::vector<testing::RecordedAssertion>& reports, const std::string& name, int rows,
                             int cols) {
    // Both dimensions are reported, rows before columns, so the first failure must not end the
    // checking. The texts fix the block size at 3, which limits this helper to such conversions.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, name + ".Rows() % kBlockSizeOutput == 0");
    EXPECT_EQ(reports[0].message, "Incompatible number of rows (" + std::to_string(rows) + ") for blocksize (3)");
    EXPECT_EQ(reports[1].expression, name + ".Cols() % kBlockSizeOutput == 0");
    EXPECT_EQ(reports[1].message, "Incompatible number of columns (" + std::to_string(cols) + ") for blocksize (3)");
}

TEST_F(MatrixConversionsTest, BlockSparseToCompressedRowsKeepsEveryStoredEntry) {
    // Block row 0: one stored block of zeros; block row 1: no block; block row 2: blocks at
    // columns 0 and 2 holding 1 .. 18 in panel order.
    BlockArrays<3> a{3, {0, 1, 1, 3}, {1, 0, 2}, F(27, 0.0f)};
    for (int k = 0; k < 18; ++k) {
        // The first nine values belong to the stored zero block and stay 0.
        a.values[size_t(9 + k)] = float(k + 1);
    }
    const OwningSparseMatrix m = ConvertBlockSparseToSparse<3, float>(a.View());
    EXPECT_EQ(m.Rows(), 9);
    EXPECT_EQ(m.Cols(), 9);
    // A stored block gives three entries to each of its three rows, zeros included. Block row 0
    // therefore advances by 3 per row, the empty block row 1 by 0, and block row 2 with its two
    // blocks by 6.
    EXPECT_EQ(ToVector(m._ptr), (V{0, 3, 6, 9, 9, 9, 9, 15, 21, 27}));
    // Block column 1 covers columns 3 to 5, and block columns 0 and 2 together give 0, 1, 2, 6, 7,
    // 8 in each row.
    EXPECT_EQ(ToVector(m._idx), (V{3, 4, 5, 3, 4, 5, 3, 4, 5, 0, 1, 2, 6, 7, 8, 0, 1, 2, 6, 7, 8, 0, 1, 2, 6, 7, 8}));
    EXPECT_EQ(ToVector(m._v), a.values); // the panel order is the compressed-row order
    // The result owns a copy of the values rather than referring to the input.
    EXPECT_NE(m._v.data(), a.values.data());
    const Matrix<float, -1, -1> dense = DenseOf(m);
    // A panel stores row 0 of all blocks in its block row, then row 1, and so on. With two blocks
    // a panel row is 6 long, so (7, 1) lies at offset 6 + 1 = 7 of the panel and holds 8.
    EXPECT_EQ(dense(6, 6), 4.0f);  // row 0 of the second block
    EXPECT_EQ(dense(7, 1), 8.0f);  // row 1, column 1 of the first block
    EXPECT_EQ(dense(8, 8), 18.0f); // last entry of the panel

    const BlockArrays<4> empty{2, {}, {}, {}};
    const OwningSparseMatrix none = ConvertBlockSparseToSparse<4, float>(empty.View());
    // Even without any row pointers in the input, the result has the single leading 0 that a
    // matrix with no rows needs; the columns are still 2 * 4 = 8.
    EXPECT_EQ(ToVector(none._ptr), (V{0}));
    EXPECT_EQ(none.Cols(), 8);

    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // The row pointers announce two blocks, but there is one index and values for one block.
    const BlockArrays<3> wrongCount{1, {0, 2}, {0}, F(9, 1.0f)};
    const OwningSparseMatrix refused = ConvertBlockSparseToSparse<3, float>(wrongCount.View());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "count == mat.NumNonZeroBlocks() * kBlockSize * kBlockSize");
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(refused.Rows(), 0);
}

TEST_F(MatrixConversionsTest, DenseToCompressedRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        DenseStore<float> dense;
        bool skipZeros;
        V ptr;
        V idx;
    };
    // Skipping compares with zero, so -0 is dropped and NaN, unequal to everything, is kept. A
    // matrix without columns still has one pointer per row plus one.
    const std::vector<Case> cases = {
        {"zeros kept", DenseStore<float>::FromRows({{0, 2}, {3, 0}}), false, {0, 2, 4}, {0, 1, 0, 1}},
        {"zeros skipped, -0 too, NaN kept",
         DenseStore<float>::FromRows({{0, 0, 0}, {-0.0f, nan, 1}}),
         true,
         {0, 0, 2},
         {1, 2}},
        {"no rows", DenseStore<float>(0, 4), false, {0}, {}},
        {"no columns", DenseStore<float>(3, 0), true, {0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwningSparseMatrix m = DenseToSparse<float>(c.dense.View(), c.skipZeros);
        // The column count must survive even where no entry is stored.
        EXPECT_EQ(m.Cols(), c.dense.cols);
        EXPECT_EQ(ToVector(m._ptr), c.ptr);
        EXPECT_EQ(ToVector(m._idx), c.idx);
        for (int32_t i = 0; i < m.Rows(); ++i) {
            for (int k = m._ptr[i]; k < m._ptr[i + 1]; ++k) {
                const float want = c.dense(i, m._idx[k]);
                // The second alternative is needed because NaN does not equal itself.
                EXPECT_TRUE(m._v[k] == want || (std::isnan(want) && std::isnan(m._v[k])));
            }
        }
    }

    // The row-major form over a column-major matrix's storage, the counts exchanged, reads the
    // transpose; both forms agree on what they keep.
    const DenseStore<float> a = RandomDense<float>(5, 3, 2, 0.5, {1});
    // Entry (i, j) of the 5 x 3 column-major matrix lies at 5 * j + i, which is entry (j, i) of a
    // row-major 3 x 5 matrix over the same storage.
    for (bool skipZeros : {false, true}) {
        const OwningSparseMatrix byColumns = DenseToSparse<float>(a.View(), skipZeros);
        const OwningSparseMatrix transposed =
            DenseToSparse<float>(ConstRowMajorMatrixView(a.data.data(), a.cols, a.rows), skipZeros);
        ExpectEqualsDense(DenseOf(byColumns), a);
        const Matrix<float, -1, -1> t = DenseOf(transposed);
        ASSERT_EQ(t.Rows(), 3);
        for (int32_t i = 0; i < 5; ++i) {
            for (int32_t j = 0; j < 3; ++j) {
                EXPECT_EQ(t(j, i), a(i, j));
            }
        }
        EXPECT_EQ(byColumns.NumNonZeros(), transposed.NumNonZeros());
        EXPECT_EQ(byColumns.Rows(), 5);
        // Row 1 holds zeros only: its three entries are stored when zeros are kept and none when
        // they are skipped.
        EXPECT_EQ(byColumns._ptr[2] - byColumns._ptr[1], skipZeros ? 0 : 3); // the zero row
    }
}

TEST_F(MatrixConversionsTest, DenseToBlocks) {
    // Every block kept: 6 x 6 zeros in 3 x 3 blocks.
    const OwningBlockSparseMatrix<3> zeros = DenseToBlockSparse<3, float>(DenseStore<float>(6, 6).View(), false);
    EXPECT_EQ(ToVector(zeros._ptr), (V{0, 2, 4}));
    EXPECT_EQ(ToVector(zeros._idx), (V{0, 1, 0, 1}));
    EXPECT_EQ(ToVector(zeros._v), F(36, 0.0f));
    // The row length is counted in scalars, two blocks of width 3, whereas BlockCols counts
    // blocks.
    EXPECT_EQ(zeros.maxRowLength, 6);
    EXPECT_EQ(zeros.BlockCols(), 2);

    // Kept blocks are the dense matrix in panel order, with or without skipping.
    const DenseStore<float> a = RandomDense<float>(8, 12, 4, 0.3, {4, 5, 6, 7}, {0, 1, 2, 3});
    const OwningBlockSparseMatrix<4> all = DenseToBlockSparse<4, float>(a.View(), false);
    const OwningBlockSparseMatrix<4> kept = DenseToBlockSparse<4, float>(a.View(), true);
    ExpectEqualsDense(DenseOf(all), a);
    ExpectEqualsDense(DenseOf(kept), a);
    // 8 x 12 in blocks of 4 is 2 x 3 blocks.
    EXPECT_EQ(all.NumBlocks(), 6);
    // Rows 4 to 7 and columns 0 to 3 are zero, which empties block row 1 and block column 0; only
    // blocks 1 and 2 of the first block row remain.
    EXPECT_EQ(ToVector(kept._ptr), (V{0, 2, 2}));
    EXPECT_EQ(ToVector(kept._idx), (V{1, 2}));
    EXPECT_EQ(kept.maxRowLength, 8);

    // Skipping compares with zero: a block of -0.0 goes, a block holding a NaN stays.
    DenseStore<float> special(3, 6);
    for (int32_t i = 0; i < 3; ++i) {
        for (int32_t j = 0; j < 3; ++j) {
            special(i, j) = -0.0f;
        }
    }
    // A single NaN keeps its whole block, including the eight zeros around it.
    special(2, 4) = std::numeric_limits<float>::quiet_NaN();
    const OwningBlockSparseMatrix<3> s = DenseToBlockSparse<3, float>(special.View(), true);
    EXPECT_EQ(ToVector(s._idx), (V{1}));
    EXPECT_EQ(s._v.size(), 9u);
    // Entry (2, 4) is row 2, column 1 within block 1, so it lies at 2 * 3 + 1 = 7.
    EXPECT_TRUE(std::isnan(s._v[7]));
    const OwningBlockSparseMatrix<3> none = DenseToBlockSparse<3, float>(DenseStore<float>(6, 3).View(), true);
    // Block rows whose blocks were all skipped keep their pointers, so the two block rows can
    // still be counted.
    EXPECT_EQ(ToVector(none._ptr), (V{0, 0, 0}));
    EXPECT_EQ(none.NumBlocks(), 0);

    // No rows: one row pointer, no block, the block columns of the columns.
    const OwningBlockSparseMatrix<4> flat = DenseToBlockSparse<4, float>(DenseStore<float>(0, 8).View(), false);
    EXPECT_EQ(ToVector(flat._ptr), (V{0}));
    EXPECT_EQ(flat.BlockCols(), 2);
    EXPECT_EQ(flat.maxRowLength, 0);

    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // Neither 7 nor 5 is a multiple of 3, so both refusals are expected from one call.
    const OwningBlockSparseMatrix<3> refused = DenseToBlockSparse<3, float>(DenseStore<float>(7, 5).View(), false);
    ExpectDimensionRefusals(reports, "mat", 7, 5);
    // No pointer at all marks a refusal; a valid matrix without rows has the single pointer 0, as
    // checked above.
    EXPECT_TRUE(refused._ptr.empty());
}

TEST_F(MatrixConversionsTest, BlockStructureTest) {
    using R = std::vector<std::vector<std::pair<int, float>>>;
    // A run is three consecutive columns starting at c, which is one row of a 3 x 3 block when c
    // is a multiple of 3.
    auto run = [](int c) { return std::vector<std::pair<int, float>>{{c, 1}, {c + 1, 1}, {c + 2, 1}}; };
    auto twoRuns = [](int c0, int c1) {
        return std::vector<std::pair<int, float>>{{c0, 1}, {c0 + 1, 1}, {c0 + 2, 1}, {c1, 1}, {c1 + 1, 1}, {c1 + 2, 1}};
    };
    struct Case {
        const char* name;
        OwningSparseMatrix m;
        bool blocks;
    };
    // Block structure needs dimensions divisible by the block size, aligned consecutive runs,
    // equal columns in all rows of a block row, and strictly ascending runs: 6 then 0 is refused,
    // and so is 3 then 3. Empty block rows are allowed.
    const std::vector<Case> cases = {
        {"aligned runs, one block row empty",
         CompressedRowsOf(9, R{twoRuns(0, 6), twoRuns(0, 6), twoRuns(0, 6), {}, {}, {}}), true},
        {"no rows", CompressedRowsOf(6, R{}), true},
        {"rows not a multiple", CompressedRowsOf(6, R{run(0), run(0)}), false},
        {"columns not a multiple", CompressedRowsOf(7, R{run(0), run(0), run(0)}), false},
        {"run not aligned", CompressedRowsOf(6, R{run(1), run(1), run(1)}), false},
        {"run not consecutive", CompressedRowsOf(6, R{{{0, 1}, {1, 1}, {3, 1}}, run(0), run(0)}), false},
        {"rows of a block row differ", CompressedRowsOf(6, R{run(0), run(3), run(0)}), false},
        {"runs descend", CompressedRowsOf(9, R{twoRuns(6, 0), twoRuns(6, 0), twoRuns(6, 0)}), false},
        {"runs repeat", CompressedRowsOf(9, R{twoRuns(3, 3), twoRuns(3, 3), twoRuns(3, 3)}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasBlockStructure<3>(c.m), c.blocks);
        // The owning matrix and its view must give the same answer.
        EXPECT_EQ(HasBlockStructure<3>(MakeConstView(c.m)), c.blocks);
    }
    // The first case has 6 rows and 9 columns, neither divisible by 4, so it fails for blocks of 4
    // although it passes for 3.
    EXPECT_FALSE(HasBlockStructure<4>(cases[0].m));
}

TEST_F(MatrixConversionsTest, CompressedRowsToBlocks) {
    // Recording starts before the first conversion so that the checks for empty reports cover the
    // valid inputs as well.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();

    // With block structure the value array is taken over as it is.
    const DenseStore<float> a = RandomDense<float>(12, 12, 8, 0.0);
    // The temporary block matrix lives until the end of this full expression, long enough for the
    // conversion to copy from its view. The repeated RandomDense call must reproduce `a`, which
    // the dense comparison below depends on.
    const OwningSparseMatrix structured = ConvertBlockSparseToSparse<3, float>(
        MakeConstView(DenseToBlockSparse<3, float>(RandomDense<float>(12, 12, 8, 0.0).View(), false)));
    const OwningBlockSparseMatrix<3> reread = ConvertSparseToBlockSparse<float, 3>(structured);
    // Equal arrays are possible because the panel order of the blocks is the compressed-row order.
    EXPECT_EQ(ToVector(reread._v), ToVector(structured._v));
    ExpectEqualsDense(DenseOf(reread), a);
    const OwningBlockSparseMatrix<3> flat = ConvertSparseToBlockSparse<float, 3>(CompressedRowsOf(9, {}));
    EXPECT_EQ(ToVector(flat._ptr), (V{0}));
    EXPECT_EQ(flat.BlockCols(), 3);
    EXPECT_EQ(flat.maxRowLength, 0);
    EXPECT_TRUE(reports.empty());

    // General path: blocks are the union of the rows' blocks, ascending, missing entries 0; of two
    // entries on one place the later stays; a block row without entries stores nothing; a row
    // whose columns do not ascend is placed all the same.
    using R = std::vector<std::vector<std::pair<int, float>>>;
    const OwningSparseMatrix general = CompressedRowsOf(
        9, R{{{7, 1}}, {{1, 2}}, {{4, 3}, {8, 4}}, {}, {}, {}, {{2, 5}, {2, 6}}, {{8, 7}, {0, 8}}, {}});
    const OwningBlockSparseMatrix<3> g = ConvertSparseToBlockSparse<float, 3>(general);
    // Columns 7, 1, 4 and 8 of the first three rows fall into blocks 2, 0, 1 and 2, whose union is
    // 0, 1, 2. Block row 1 is empty, and block row 2 uses blocks 0 and 2.
    EXPECT_EQ(ToVector(g._ptr), (V{0, 3, 3, 5}));
    EXPECT_EQ(ToVector(g._idx), (V{0, 1, 2, 0, 2}));
    // Five blocks of nine values; places without an entry are filled with 0.
    EXPECT_EQ(g._v.size(), 45u);
    const Matrix<float, -1, -1> d = DenseOf(g);
    DenseStore<float> want(9, 9);
    want(0, 7) = 1;
    want(1, 1) = 2;
    want(2, 4) = 3;
    want(2, 8) = 4;
    // Row 6 has 5 and then 6 at column 2, and the later one stays.
    want(6, 2) = 6;
    want(7, 8) = 7;
    // Column 0 follows column 8 in its input row, yet lands in the lower block.
    want(7, 0) = 8;
    ExpectEqualsDense(d, want);
    EXPECT_EQ(g.maxRowLength, 9);
    EXPECT_TRUE(reports.empty());

    // Five blocks in the widest block row.
    const OwningSparseMatrix wide =
        CompressedRowsOf(20, R{{{0, 1}, {4, 1}, {8, 1}, {12, 1}, {16, 1}}, {}, {}, {}, {{1, 1}}, {}, {}, {}});
    // Five blocks of width 4 make 20 scalars. The extra parentheses keep the comma between the
    // template arguments from splitting the macro arguments.
    EXPECT_EQ((ConvertSparseToBlockSparse<float, 4>(wide).maxRowLength), 20);
    EXPECT_EQ((ConvertSparseToBlockSparse<float, 3>(
                   CompressedRowsOf(15, R{{{0, 1}, {3, 1}, {6, 1}, {9, 1}, {12, 1}}, {}, {}}))
                   .maxRowLength),
              15);
    EXPECT_TRUE(reports.empty());

    // Wrong dimensions: rows first, then columns; the result has no row pointers.
    const OwningBlockSparseMatrix<3> refused =
        ConvertSparseToBlockSparse<float, 3>(CompressedRowsOf(5, R{{{0, 1}}, {}}));
    // The list was empty until here, so the helper's count of two covers this call alone.
    ExpectDimensionRefusals(reports, "spmat", 2, 5);
    EXPECT_TRUE(refused._ptr.empty());
    EXPECT_EQ(refused.NumBlocks(), 0);
}

} // namespace
} // namespace tarvo
