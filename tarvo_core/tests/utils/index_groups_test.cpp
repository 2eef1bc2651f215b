/*
 * Checks how a list of global indices is split into runs, each given as {position in the list,
 * first global index, length}, and how a local matrix is added to a larger one run by run. The
 * first test pins down the runs; the others hand row runs and column runs to MatAddSubBlocks and
 * look at the stored values. Sparse, block and dense targets are compared with a plain
 * entry-by-entry sum. Runs that do not fit the target are reported and leave it unchanged.
 */
#include <gtest/gtest.h>

#include <random>

#include "tarvo_core/utils/index_groups.h"
#include "tarvo_core/utils/sparsity_utils.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::Rows;
using testing::ToVector;
using Groups = std::vector<IndexGroup>;
using F = std::vector<float>;
using V = std::vector<int>;

class IndexGroupsTest : public testing::LogCaptureTest {};

TEST_F(IndexGroupsTest, CreateIndexGroups) {
    // Positions 0 to 3 hold 4 5 6 7, position 4 holds 9 and positions 5 and 6 hold 2 3. The runs
    // come out ordered by global index, and 2 3 does not join 4 5 6 7 although the numbers
    // continue, because their positions in the list do not.
    const V indices = {4, 5, 6, 7, 9, 2, 3};
    EXPECT_EQ(ToVector(CreateIndexGroups(indices, false, nullptr)), (Groups{{5, 2, 2}, {0, 4, 4}, {4, 9, 1}}));
    // With the cut, a run ends after three entries counted from its own start: 4 5 6 7 becomes 4 5
    // 6 and 7. It is not cut at multiples of three, which would give 4 5 and 6 7.
    EXPECT_EQ(ToVector(CreateIndexGroups(indices, true, nullptr)),
              (Groups{{5, 2, 2}, {0, 4, 3}, {3, 7, 1}, {4, 9, 1}}));
    EXPECT_EQ(ToVector(CreateIndexGroups(V{6}, true, nullptr)), (Groups{{0, 6, 1}}));
    // The count sizes the runs' table before they are written in place.
    for (const V& list : {indices, V{6}, V{}, V{3, 3, 4}, V{0, 1, 2, 3, 4, 5}}) {
        for (const bool cut : {false, true}) {
            const DynamicArray<IndexGroup> made = CreateIndexGroups(list, cut, nullptr);
            EXPECT_EQ(CountIndexGroups(list, cut), int32_t(made.size()));
            // One slot more than needed holds a marker, so that a write beyond the counted runs is
            // noticed. The marker is checked and removed before the remaining runs are compared.
            Groups written(made.size() + 1, IndexGroup{-1, -1, -1});
            EXPECT_EQ(WriteIndexGroups(list, cut, written.data()), int32_t(made.size()));
            EXPECT_EQ(written.back(), (IndexGroup{-1, -1, -1}));
            written.pop_back();
            EXPECT_EQ(written, ToVector(made));
        }
    }

    InlineFiloAllocator<256> arena;
    const DynamicArray<IndexGroup> empty = CreateIndexGroups(V{}, false, &arena);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.GetAllocator(), &arena);
    const DynamicArray<IndexGroup> onArena = CreateIndexGroups(V{1, 2}, false, &arena);
    EXPECT_EQ(onArena.GetAllocator(), &arena);
}

// Row-major local matrix whose entry (r, c) is 100 r + c + 1.
std::vector<float> LocalValues(int rows, int cols) {
    std::vector<float> values(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Up to 100 columns the entries all differ and none is zero, so a swapped row and
            // column show up: entry (1, 2) is 103 and entry (2, 1) is 202.
            values[static_cast<size_t>(r) * cols + c] = static_cast<float>(100 * r + c + 1);
        }
    }
    return values;
}

TEST_F(IndexGroupsTest, ScalarSparseRow) {
    OwningSparseMatrix A(8, MakeGraph({{}, {}, {1, 2, 3, 7}}));
    const std::vector<float> local = LocalValues(1, 3);
    // Local columns 0 and 1 go to global columns 2 and 3, local column 2 goes to 7. Row 2 stores
    // columns 1, 2, 3 and 7 in that order, so the first value stays 0 and the others become 1, 2
    // and 3.
    MatAddSubBlocks(MakeView(A), Groups{{0, 2, 1}}, Groups{{0, 2, 2}, {2, 7, 1}},
                    ConstRowMajorMatrixView(local.data(), 1, 3));
    EXPECT_EQ(ToVector(A._v), (F{0, 1, 2, 3}));
}

TEST_F(IndexGroupsTest, BlockStripColumns) {
    // Block row 0 stores block columns 0 and 2; rows 1 and 2 of column group {0, 6, 3}.
    DynamicArray<float> values;
    values.Resize(18);
    OwningBlockSparseMatrix<3> A(3, DynamicArray<int>{0, 2}, DynamicArray<int>{0, 2}, std::move(values));
    const std::vector<float> local = LocalValues(2, 3);
    MatAddSubBlocks(MakeView(A), Groups{{0, 1, 2}}, Groups{{0, 6, 3}}, ConstRowMajorMatrixView(local.data(), 2, 3));
    F expected(18, 0.0f);
    for (int c = 0; c < 3; ++c) {
        // A block row keeps its blocks side by side, so one scalar row spans 2 * 3 = 6 values.
        // Global column 6 lies in block column 2, the second stored block, hence the offset 3;
        // entry (1, 6) is at 1 * 6 + 3 = 9.
        expected[1 * 6 + 3 + c] = local[c];
        expected[2 * 6 + 3 + c] = local[3 + c];
    }
    EXPECT_EQ(ToVector(A._v), expected);
}

// A scalar pattern, its 3-block and 4-block forms and a dense copy receive the same scatter.
template <int B> OwningBlockSparseMatrix<B> BlockFromScalar(const OwningSparseMatrix& scalar) {
    details::BlockSparsity sparsity =
        B == 3 ? MakeBlockSparsity3(MakeConstView(scalar)) : MakeBlockSparsity4(MakeConstView(scalar));
    // The value count is taken from targets before the return statement moves that array away.
    DynamicArray<float> values;
    values.Resize(sparsity.pattern.targets.size() * B * B);
    return OwningBlockSparseMatrix<B>(sparsity.blockCols, std::move(sparsity.pattern.offsets),
                                      std::move(sparsity.pattern.targets), std::move(values));
}

template <typename M> F DenseOf(const M& matrix, int rows, int cols) {
    F dense(static_cast<size_t>(rows) * cols, 0.0f);
    if constexpr (requires { matrix.BlockRows(); }) {
        constexpr int B = M::kBlockSize;
        for (int r = 0; r < matrix.BlockRows(); ++r) {
            // BlockValue takes the block's position within its row, counted from 0, while _idx is
            // addressed by the absolute position, so only the latter adds _ptr[r].
            for (int k = 0; k < matrix._ptr[r + 1] - matrix._ptr[r]; ++k) {
                for (int lr = 0; lr < B; ++lr) {
                    for (int lc = 0; lc < B; ++lc) {
                        dense[static_cast<size_t>(B * r + lr) * cols + B * matrix._idx[matrix._ptr[r] + k] + lc] =
                            matrix.BlockValue(r, k, lr, lc);
                    }
                }
            }
        }
    } else {
        for (int r = 0; r < matrix.Rows(); ++r) {
            for (int k = matrix._ptr[r]; k < matrix._ptr[r + 1]; ++k) {
                dense[static_cast<size_t>(r) * cols + matrix._idx[k]] = matrix._v[k];
            }
        }
    }
    return dense;
}

TEST_F(IndexGroupsTest, ElementScatterIntoEveryKindMatchesDirectAssembly) {
    // Elements of a 1D chain of 4-node "patches". With 12 degrees of freedom a node both block sizes
    // cover the pattern in full blocks; 6, the runs of rigid bodies, only the 3-blocks do, so the
    // 4-block form (which needs a pattern of whole blocks) is left out there.
    for (const int dofsPerNode : {12, 6}) {
        SCOPED_TRACE(dofsPerNode);
        const int numNodes = 40;
        Rows elements;
        std::mt19937 random(9);
        for (int e = 0; e < 30; ++e) {
            std::vector<int> nodes;
            // Nodes are drawn until four different ones are found. A repeated node would repeat
            // its global indices in the element.
            while (nodes.size() < 4) {
                const int node = static_cast<int>(random() % numNodes);
                if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
                    nodes.push_back(node);
                }
            }
            elements.push_back(nodes);
        }
        Local2GlobalMap map;
        map.Initialize(MakeGraph(elements), dofsPerNode);
        // The upper bound is one past the largest index in use, so it serves as the number of rows
        // and columns.
        const int n = map.GetGlobalRange()[1];
        OwningSparseMatrix scalar(n, MakeSparsityGraph(map, n));
        OwningBlockSparseMatrix<3> block3 = BlockFromScalar<3>(scalar);
        const bool withBlock4 = dofsPerNode % 4 == 0;
        OwningBlockSparseMatrix<4> block4 = withBlock4 ? BlockFromScalar<4>(scalar) : OwningBlockSparseMatrix<4>();
        std::vector<float> denseStorage(static_cast<size_t>(n) * n, 0.0f);
        MatrixViewVariant dense = DenseMatrixView(denseStorage.data(), n, n);
        F reference(static_cast<size_t>(n) * n, 0.0f);

        // The second pass adds on top of the first one without clearing, in the matrices and in
        // the reference alike, so the final comparison covers both ways of cutting.
        for (const bool cutAtThree : {false, true}) {
            for (int e = 0; e < map.GetNumElements(); ++e) {
                const Span<const int> indices = map.GetGlobalIndices(e);
                const int m = static_cast<int>(indices.size());
                std::vector<float> local(static_cast<size_t>(m) * m);
                for (float& v : local) {
                    // Whole numbers from 1 to 7 keep the sums exact in float: an entry gets at
                    // most 30 * 2 * 7 = 420. The results can then be compared for equality
                    // whatever the order of the additions.
                    v = static_cast<float>(random() % 7 + 1);
                }
                for (int r = 0; r < m; ++r) {
                    for (int c = 0; c < m; ++c) {
                        reference[static_cast<size_t>(indices[r]) * n + indices[c]] +=
                            local[static_cast<size_t>(r) * m + c];
                    }
                }
                const DynamicArray<IndexGroup> groups = CreateIndexGroups(indices, cutAtThree, nullptr);
                const ConstRowMajorMatrixView localView(local.data(), m, m);
                MatAddSubBlocks(MakeView(scalar), groups, groups, localView);
                MatAddSubBlocks(MakeView(block3), groups, groups, localView);
                if (withBlock4) {
                    MatAddSubBlocks(MakeView(block4), groups, groups, localView);
                }
                MatAddSubBlocks(dense, groups, groups, localView);
            }
        }
        EXPECT_EQ(DenseOf(scalar, n, n), reference);
        EXPECT_EQ(DenseOf(block3, n, n), reference);
        if (withBlock4) {
            EXPECT_EQ(DenseOf(block4, n, n), reference);
        }
        // The dense operator is column-major.
        F denseRowMajor(reference.size());
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                denseRowMajor[static_cast<size_t>(r) * n + c] = denseStorage[static_cast<size_t>(c) * n + r];
            }
        }
        EXPECT_EQ(denseRowMajor, reference);
    }
}

TEST_F(IndexGroupsTest, RowGroupAcrossBlockRows) {
    // Two block rows, each storing block column 0 only; rows 2, 3 and 4 of column group {0, 0, 3}.
    DynamicArray<float> values;
    values.Resize(18);
    OwningBlockSparseMatrix<3> A(1, DynamicArray<int>{0, 1, 2}, DynamicArray<int>{0, 0}, std::move(values));
    const std::vector<float> local = LocalValues(3, 3);
    // Row 2 is the last row of the first block and rows 3 and 4 are the first two of the second,
    // so the run has to be split between block rows. In the 18 values they start at 6, 9 and 12;
    // rows 0, 1 and 5 stay zero.
    MatAddSubBlocks(MakeView(A), Groups{{0, 2, 3}}, Groups{{0, 0, 3}}, ConstRowMajorMatrixView(local.data(), 3, 3));
    EXPECT_EQ(F(A._v.begin() + 6, A._v.begin() + 9), (F{1, 2, 3}));
    EXPECT_EQ(F(A._v.begin() + 9, A._v.begin() + 15), (F{101, 102, 103, 201, 202, 203}));
    EXPECT_EQ(F(A._v.begin(), A._v.begin() + 6), F(6, 0.0f));
    EXPECT_EQ(F(A._v.begin() + 15, A._v.end()), F(3, 0.0f));
}

TEST_F(IndexGroupsTest, EntriesOutsideThePatternAreNotWritten) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    OwningSparseMatrix A(8, MakeGraph({{1, 2, 3, 7}}));
    const std::vector<float> local = LocalValues(1, 3);
    // Column 4 is not stored; the run 2..4 would also reach into column 7's value.
    MatAddSubBlocks(MakeView(A), Groups{{0, 0, 1}}, Groups{{0, 2, 3}}, ConstRowMajorMatrixView(local.data(), 1, 3));
    // The run is refused as a whole with one report: columns 2 and 3 are stored, yet they stay
    // zero as well.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(ToVector(A._v), F(4, 0.0f));

    // A run off the end of the row and a row past the matrix.
    MatAddSubBlocks(MakeView(A), Groups{{0, 0, 1}, {0, 5, 1}}, Groups{{0, 7, 2}},
                    ConstRowMajorMatrixView(local.data(), 1, 3));
    // Each row adds its own report to the running total: row 0 because the run 7..8 leaves the 8
    // columns, row 5 because the matrix has a single row.
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(ToVector(A._v), F(4, 0.0f));

    DynamicArray<float> values;
    values.Resize(9);
    OwningBlockSparseMatrix<3> block(2, DynamicArray<int>{0, 1}, DynamicArray<int>{0}, std::move(values));
    // The run continues past block column 0 into block column 1, which is not stored.
    MatAddSubBlocks(MakeView(block), Groups{{0, 0, 1}}, Groups{{0, 1, 3}}, ConstRowMajorMatrixView(local.data(), 1, 3));
    EXPECT_EQ(reports.size(), 4u);
    EXPECT_EQ(ToVector(block._v), F(9, 0.0f));

    float dense[4] = {};
    MatAddSubBlocks(DenseMatrixView(dense, 2, 2), Groups{{0, 1, 2}}, Groups{{0, 0, 1}},
                    ConstRowMajorMatrixView(local.data(), 1, 3));
    // Rows 1..2 leave the 2 x 2 matrix at row 2. Row 1 exists, but it is not written either.
    EXPECT_EQ(reports.size(), 5u);
    EXPECT_EQ(F(dense, dense + 4), F(4, 0.0f));
}

TEST_F(IndexGroupsTest, EmptyAndNonPositiveGroupsAddNothing) {
    OwningSparseMatrix A(3, MakeGraph({{0, 1, 2}}));
    const std::vector<float> local = LocalValues(1, 3);
    const ConstRowMajorMatrixView view(local.data(), 1, 3);
    // One side without entries is enough for nothing to be added, whether its list is empty or
    // holds sizes of 0 or -1; the other side is a valid run each time.
    MatAddSubBlocks(MakeView(A), Groups{}, Groups{{0, 0, 3}}, view);
    MatAddSubBlocks(MakeView(A), Groups{{0, 0, 1}}, Groups{}, view);
    MatAddSubBlocks(MakeView(A), Groups{{0, 0, 0}}, Groups{{0, 0, 3}}, view);
    MatAddSubBlocks(MakeView(A), Groups{{0, 0, 1}}, Groups{{0, 0, -1}, {1, 1, 0}}, view);
    EXPECT_EQ(ToVector(A._v), F(3, 0.0f));
}

} // namespace
} // namespace tarvo
