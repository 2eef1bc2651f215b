/*
 * Checks the zeroing of matrix rows and columns, and the copying of a sparse matrix without its
 * zero blocks. Small cases compare stored values with results worked out by hand; larger random
 * ones expand the matrix to dense form and compare it with a plain dense elimination. Where both
 * directions are eliminated, columns go first and rows second, because the row pass writes the
 * diagonal value that a later column pass would wipe out. Entries may be overwritten but the
 * sparse pattern stays, so positions in the value array remain comparable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <variant>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/sparsity_utils.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::Rows;
using testing::ToVector;
using F = std::vector<float>;
using V = std::vector<int>;

class EliminationTest : public testing::LogCaptureTest {};

// A scalar matrix of the given pattern whose stored values are 1, 2, 3, ... in storage order.
OwningSparseMatrix Numbered(int cols, const Rows& pattern) {
    OwningSparseMatrix matrix(cols, MakeGraph(pattern));
    for (size_t k = 0; k < matrix._v.size(); ++k) {
        // Starting at 1 keeps every stored value non-zero, so a 0 found later was written by the
        // elimination, and the value tells its position.
        matrix._v[k] = static_cast<float>(k + 1);
    }
    return matrix;
}

// Dense copy of any sparse or block view, row-major.
std::vector<float> Dense(const SparseMatrixView<real const>& A) {
    std::vector<float> dense(static_cast<size_t>(A.Rows()) * A.Cols(), 0.0f);
    for (int r = 0; r < A.Rows(); ++r) {
        for (int k = A._ptr[r]; k < A._ptr[r + 1]; ++k) {
            // Adds instead of assigning, so a column stored twice in a row counts with its sum.
            dense[static_cast<size_t>(r) * A.Cols() + A._idx[k]] += A._v[k];
        }
    }
    return dense;
}

template <int B> std::vector<float> Dense(const BlockSparseMatrixView<real const, B>& A) {
    std::vector<float> dense(static_cast<size_t>(A.Rows()) * A.Cols(), 0.0f);
    for (int r = 0; r < A.BlockRows(); ++r) {
        for (int k = 0; k < A._ptr[r + 1] - A._ptr[r]; ++k) {
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    // k counts blocks within the row, so the row start is added to find the
                    // block's column. With B = 3, block row 1, block column 2, lr = 1 and lc = 0,
                    // the value lands in row 4, column 6.
                    dense[static_cast<size_t>(B * r + lr) * A.Cols() + B * A._idx[A._ptr[r] + k] + lc] =
                        A.BlockValue(r, k, lr, lc);
                }
            }
        }
    }
    return dense;
}

// The same elimination on a dense row-major copy: the reference.
void EliminateDense(std::vector<float>& dense, int cols, const std::vector<bool>& stored, const V& rowList,
                    const V& colList, int offset, float diagonalValue) {
    const int rows = static_cast<int>(dense.size()) / cols;
    // Columns are cleared before rows here as well; in the other order a listed column would erase
    // the diagonal value just written.
    for (const int listed : colList) {
        const int j = listed + offset;
        if (j >= 0 && j < cols) {
            for (int i = 0; i < rows; ++i) {
                dense[static_cast<size_t>(i) * cols + j] = 0.0f;
            }
        }
    }
    for (const int listed : rowList) {
        const int i = listed + offset;
        if (i >= 0 && i < rows) {
            for (int j = 0; j < cols; ++j) {
                dense[static_cast<size_t>(i) * cols + j] = 0.0f;
            }
            // The diagonal is written only where the matrix stored it, since elimination cannot
            // add entries to a sparse pattern. A dense 0 cannot tell this, hence the separate
            // mask. Rows beyond the last column have no diagonal.
            if (diagonalValue != 0.0f && i < cols && stored[static_cast<size_t>(i) * cols + i]) {
                dense[static_cast<size_t>(i) * cols + i] = diagonalValue;
            }
        }
    }
}

TEST_F(EliminationTest, ScalarRows) {
    OwningSparseMatrix matrix = Numbered(3, {{0, 1}, {1, 2}});
    // Row 1 holds 3 and 4 in columns 1 and 2. Column 1 is its diagonal and becomes 1, the other
    // entry 0.
    SetZeroOnRows(MakeView(matrix), V{1}, 0, 1.0f);
    EXPECT_EQ(ToVector(matrix._v), (F{1, 2, 1, 0}));

    OwningSparseMatrix zeroDiagonal = Numbered(3, {{0, 1}, {1, 2}});
    SetZeroOnRows(MakeView(zeroDiagonal), V{1}, 0, 0.0f);
    EXPECT_EQ(ToVector(zeroDiagonal._v), (F{1, 2, 0, 0}));

    // Row 0 does not store its diagonal: the whole row is 0. Shifted indices -1 and 2 are ignored.
    OwningSparseMatrix noDiagonal = Numbered(3, {{1, 2}, {0, 1}});
    SetZeroOnRows(MakeView(noDiagonal), V{0, 1, 3}, -1, 7.0f);
    EXPECT_EQ(ToVector(noDiagonal._v), (F{0, 0, 3, 4}));
    // Row 1 of the same matrix stores columns 0 and 1, so its diagonal is the second entry and
    // takes the 7.
    SetZeroOnRows(MakeView(noDiagonal), V{1}, 0, 7.0f);
    EXPECT_EQ(ToVector(noDiagonal._v), (F{0, 0, 0, 7}));
}

TEST_F(EliminationTest, DenseRowsColumnsAndVectors) {
    float values[6] = {1, 2, 3, 4, 5, 6};
    // 2 x 3, column-major.
    SetZeroOnRows(DenseMatrixView(values, 2, 3), V{1}, 0, 5.0f);
    EXPECT_EQ(F(values, values + 6), (F{1, 0, 3, 5, 5, 0}));

    float tall[6] = {1, 2, 3, 4, 5, 6};
    // Row 2 occupies indices 2 and 5 and has no diagonal in a matrix of two columns. The 5 in the
    // expected result is the untouched value at index 4, not the diagonal value.
    SetZeroOnRows(DenseMatrixView(tall, 3, 2), V{2}, 0, 5.0f);
    EXPECT_EQ(F(tall, tall + 6), (F{1, 2, 0, 4, 5, 0}));

    float square[4] = {1, 2, 3, 4};
    SetZeroOnRows(DenseMatrixView(square, 2, 2), V{0}, 0, 0.0f);
    EXPECT_EQ(F(square, square + 4), (F{0, 2, 0, 4}));

    float cols[6] = {1, 2, 3, 4, 5, 6};
    // 3 shifted by -1 is column 2, indices 4 and 5. A dense view needs neither a pair nor cached
    // positions to find its entries.
    SetZeroOnCols(DenseMatrixView(cols, 2, 3), V{3}, -1, ConstMatrixViewVariant{}, {});
    EXPECT_EQ(F(cols, cols + 6), (F{1, 2, 3, 4, 0, 0}));

    float vector[3] = {1, 2, 3};
    // Entry 5 is past the end and is skipped. A vector takes no diagonal value.
    SetZeroOnRows(DenseVectorView(vector, 3), V{0, 2, 5}, 0);
    EXPECT_EQ(F(vector, vector + 3), (F{0, 2, 0}));
}

TEST_F(EliminationTest, ColumnsThroughCachedPositionsOrAPair) {
    OwningSparseMatrix empty(3, MakeGraph({{}, {}}));
    // Positions 4 and 0 do not exist in an empty value array, so the call must not write through
    // them.
    SetZeroOnCols(MakeView(empty), V{0}, 0, ConstMatrixViewVariant{}, V{4, 0});
    EXPECT_TRUE(empty._v.empty());

    // Cached positions alone decide; the list, offset and pair are ignored.
    OwningSparseMatrix cached = Numbered(3, {{0, 1, 2}, {0, 1}});
    // Positions index the value array directly: 4 and 0 hold the values 5 and 1. The 2 in listed
    // column 1 survives, which shows that the list was not used.
    SetZeroOnCols(MakeView(cached), V{1}, 0, ConstMatrixViewVariant{}, V{4, 0});
    EXPECT_EQ(ToVector(cached._v), (F{0, 2, 3, 4, 0}));

    // The pair's row j lists the rows that store column j; rows are searched, unsorted ones too.
    OwningSparseMatrix matrix = Numbered(3, {{0, 1, 2}, {2, 0}, {1}});
    const OwningSparseMatrix pair(3, Transpose(MakeGraph({{0, 1, 2}, {2, 0}, {1}}), 3));
    // Columns 0 and 2 hold 1 and 3 in row 0 and 5 and 4 in row 1, where they are stored in the
    // order 2, 0. Row 2 stores neither and keeps its 6.
    SetZeroOnCols(MakeView(matrix), V{0, 2}, 0, ConstMatrixViewVariant(MakeConstView(pair)), {});
    EXPECT_EQ(ToVector(matrix._v), (F{0, 2, 0, 0, 0, 6}));
}

TEST_F(EliminationTest, ColumnsWithTheWrongPairKindAssert) {
    // Failed assertions are collected in this list while the call carries on to the variant
    // access, which then throws. Each call is therefore checked for both the report and the
    // exception.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    OwningSparseMatrix matrix = Numbered(3, {{0, 1, 2}});
    // A block matrix without rows is enough, as the kind held by the variant is what matters.
    const OwningBlockSparseMatrix<3> block(1, DynamicArray<int>{0}, DynamicArray<int>{}, DynamicArray<float>{});
    EXPECT_THROW(SetZeroOnCols(MakeView(matrix), V{0}, 0, ConstMatrixViewVariant(MakeConstView(block)), {}),
                 std::bad_variant_access);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "std::holds_alternative<SparseMatrixView<real const>>(symmetricPair)");

    DynamicArray<float> values;
    values.Resize(9);
    OwningBlockSparseMatrix<3> blocks(1, DynamicArray<int>{0, 1}, DynamicArray<int>{0}, std::move(values));
    EXPECT_THROW(SetZeroOnCols(MakeView(blocks), V{0}, 0, ConstMatrixViewVariant(MakeConstView(matrix)), {}),
                 std::bad_variant_access);
    ASSERT_EQ(reports.size(), 2u);
    // The expression is recorded as its source text, so it names kBlockSize and not 3. The outer
    // parentheses belong to it: without them the comma in the template arguments would split the
    // macro's argument.
    EXPECT_EQ(reports[1].expression,
              "(std::holds_alternative<BlockSparseMatrixView<real const, kBlockSize>>(symmetricPair))");
}

// A random symmetric block pattern with every diagonal block, random values.
template <int B> OwningBlockSparseMatrix<B> RandomBlockMatrix(int blockRows, std::mt19937& random) {
    Rows pattern(static_cast<size_t>(blockRows));
    for (int r = 0; r < blockRows; ++r) {
        pattern[r].push_back(r);
        for (int c = r + 1; c < blockRows; ++c) {
            // Takes about a quarter of the pairs above the diagonal and enters each in both rows,
            // which makes the pattern equal to its transpose.
            if (random() % 4 == 0) {
                pattern[r].push_back(c);
                pattern[c].push_back(r);
            }
        }
    }
    GraphBuilder builder(blockRows, 0);
    for (std::vector<int>& row : pattern) {
        std::sort(row.begin(), row.end());
        builder.PushBack(row.data(), row.data() + row.size());
    }
    Graph<int, int, DynamicArray> graph = std::move(builder).Finish();
    DynamicArray<float> values;
    values.Resize(graph.targets.size() * B * B);
    // Values from 1 upwards are never 0, so the caller can recover the stored pattern from the
    // dense copy.
    std::uniform_real_distribution<float> uniform(1.0f, 2.0f);
    for (float& v : values) {
        v = uniform(random);
    }
    // Moves the index arrays out of the graph; the value count had to be taken from the targets
    // before this.
    return OwningBlockSparseMatrix<B>(blockRows, std::move(graph.offsets), std::move(graph.targets), std::move(values));
}

// The flag reaches nothing but the failure message. Whether tasks can be used depends on a
// scheduler the caller keeps alive around the call.
template <int B> void CheckBlockElimination(int blockRows, bool parallel) {
    std::mt19937 random(B * 100 + blockRows);
    OwningBlockSparseMatrix<B> matrix = RandomBlockMatrix<B>(blockRows, random);
    const int n = matrix.Rows();
    std::vector<float> reference = Dense(MakeConstView(matrix));
    std::vector<bool> stored(reference.size(), false);
    for (size_t k = 0; k < reference.size(); ++k) {
        // Must be taken before the reference is eliminated, while non-zero still means stored.
        stored[k] = reference[k] != 0.0f;
    }
    // Whole block rows in order, lone rows, out-of-range entries.
    V fixed;
    for (int i = 0; i < n; ++i) {
        if (random() % 3 == 0) {
            fixed.push_back(i + 2);
        }
    }
    // Completes the second block row, so at least one block has all its rows listed. The missing
    // ones are appended behind the others, which may leave the list unsorted.
    for (int i = B; i < 2 * B; ++i) {
        if (std::find(fixed.begin(), fixed.end(), i + 2) == fixed.end()) {
            fixed.push_back(i + 2);
        }
    }
    // With the offset -2 these become -2 and n, one below the valid rows and one just past them.
    fixed.push_back(0);
    fixed.push_back(n + 2);
    EliminateDense(reference, n, stored, fixed, fixed, -2, 1.0f);

    // The symmetric pattern is its own pair.
    const BlockSparseMatrixView<real, B> view = MakeView(matrix);
    SetZeroOnCols(view, fixed, -2, ConstMatrixViewVariant(MakeConstView(matrix)), {});
    SetZeroOnRows(view, fixed, -2, 1.0f);
    // Exact comparison of floats is fine because entries are kept or overwritten, never computed.
    EXPECT_EQ(Dense(MakeConstView(matrix)), reference) << "B " << B << " parallel " << parallel;
}

TEST_F(EliminationTest, BlockRowsAndColumnsMatchDenseReference) {
    CheckBlockElimination<3>(7, false);
    CheckBlockElimination<4>(6, false);
    {
        // Large enough for several tasks.
        TaskScheduler scheduler(4);
        CheckBlockElimination<3>(400, true);
        CheckBlockElimination<4>(300, true);
    }
}

TEST_F(EliminationTest, ScalarRowsAndColumnsInParallelMatchDenseReference) {
    TaskScheduler scheduler(4);
    std::mt19937 random(5);
    const int n = 900;
    Rows pattern(n);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            // Draws each position separately, so within the band the pattern is in general not
            // symmetric. The column pass therefore needs a true transpose as its pair.
            if (r == c || (std::abs(r - c) < 40 && random() % 3 == 0)) {
                pattern[r].push_back(c);
            }
        }
    }
    OwningSparseMatrix matrix = Numbered(n, pattern);
    std::vector<float> reference = Dense(MakeConstView(matrix));
    std::vector<bool> stored(reference.size(), false);
    for (size_t k = 0; k < reference.size(); ++k) {
        stored[k] = reference[k] != 0.0f;
    }
    V fixed;
    for (int i = 0; i < n; i += 2) {
        fixed.push_back(i);
    }
    EliminateDense(reference, n, stored, fixed, fixed, 0, 3.0f);
    const OwningSparseMatrix pair(n, Transpose(MakeGraph(pattern), n));
    SetZeroOnCols(MakeView(matrix), fixed, 0, ConstMatrixViewVariant(MakeConstView(pair)), {});
    SetZeroOnRows(MakeView(matrix), fixed, 0, 3.0f);
    EXPECT_EQ(Dense(MakeConstView(matrix)), reference);
}

TEST_F(EliminationTest, VariantDispatchesToTheHeldKind) {
    OwningSparseMatrix matrix = Numbered(2, {{0, 1}, {0, 1}});
    const MatrixViewVariant variant(MakeView(matrix));
    // Both rows store both columns, so the pattern is symmetric and the matrix can be its own
    // pair. The column pass leaves 1, 0, 3, 0 and the row pass then turns the last two into 0, 1.
    SetZeroOnCols(variant, V{1}, 0, ConstMatrixViewVariant(MakeConstView(matrix)), {});
    SetZeroOnRows(variant, V{1}, 0, 1.0f);
    EXPECT_EQ(ToVector(matrix._v), (F{1, 0, 0, 1}));

    float dense[4] = {1, 2, 3, 4};
    SetZeroOnRows(MatrixViewVariant(DenseMatrixView(dense, 2, 2)), V{0}, 0, 9.0f);
    EXPECT_EQ(F(dense, dense + 4), (F{9, 2, 0, 4}));
}

TEST_F(EliminationTest, DuplicateAndPruneEntries) {
    OwningSparseMatrix matrix(2, MakeGraph({{0, 1}, {0, 1}}));
    matrix._v[0] = 1.0f;
    matrix._v[1] = 0.0f;
    matrix._v[2] = -0.0f;
    matrix._v[3] = 2.0f;
    // Both zeros are dropped whatever their sign, and the row offsets shrink to match, while the
    // column count stays 2.
    const OwningSparseMatrix pruned = DuplicateAndPrune(MakeConstView(matrix), 1);
    EXPECT_EQ(ToVector(pruned._ptr), (V{0, 1, 2}));
    EXPECT_EQ(ToVector(pruned._idx), (V{0, 1}));
    EXPECT_EQ(ToVector(pruned._v), (F{1, 2}));
    EXPECT_EQ(pruned.Cols(), 2);

    matrix._v[1] = std::nanf("");
    // NaN is not equal to 0 and is kept, so three of the four entries remain. A block size of 0
    // prunes single entries here, like 1.
    EXPECT_EQ(DuplicateAndPrune(MakeConstView(matrix), 0)._idx.size(), 3u);

    const OwningSparseMatrix none(5, DynamicArray<int>{0}, DynamicArray<int>{}, DynamicArray<float>{});
    EXPECT_EQ(ToVector(DuplicateAndPrune(MakeConstView(none), 1)._ptr), V{0});
}

TEST_F(EliminationTest, DuplicateAndPruneBlocks) {
    // Two full 3 x 3 blocks: the first +0.0, the second +0.0 but for one -0.0.
    const std::vector<int> row = {0, 1, 2, 3, 4, 5};
    OwningSparseMatrix matrix(6, MakeGraph({row, row, row}));
    // Row 1, column 4, which lies in the second block. For 3 x 3 blocks this sign alone keeps the
    // block, with all nine entries.
    matrix._v[1 * 6 + 4] = -0.0f;
    const OwningSparseMatrix blocks = DuplicateAndPrune(MakeConstView(matrix), 3);
    EXPECT_EQ(ToVector(blocks._ptr), (V{0, 3, 6, 9}));
    EXPECT_EQ(ToVector(blocks._idx), (V{3, 4, 5, 3, 4, 5, 3, 4, 5}));
    // Index 4 is the middle entry of the kept block after the first block's columns are gone; the
    // sign has to survive the copy.
    EXPECT_TRUE(std::signbit(blocks._v[4]));
    EXPECT_EQ(DuplicateAndPrune(MakeConstView(matrix), 1)._idx.size(), 0u);

    // Other block sizes compare by value: -0.0 drops the 2 x 2 block, NaN keeps it.
    OwningSparseMatrix pairs(4, MakeGraph({{0, 1, 2, 3}, {0, 1, 2, 3}}));
    pairs._v[1] = -0.0f;
    // Index 6 is row 1, column 2, inside the second 2 x 2 block, while index 1 lies in the first.
    pairs._v[6] = std::nanf("");
    const OwningSparseMatrix kept = DuplicateAndPrune(MakeConstView(pairs), 2);
    EXPECT_EQ(ToVector(kept._ptr), (V{0, 2, 4}));
    EXPECT_EQ(ToVector(kept._idx), (V{2, 3, 2, 3}));
}

} // namespace
} // namespace tarvo
