// The multigrid hierarchy built from the operator: aggregation, the smoothed prolongation and its
// transpose, the Galerkin products and their numeric refresh, the eigenvalue estimate behind the
// relaxation factors, and the preconditioner it makes (symmetry, mesh-independent convergence,
// the solver front end).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"
#include "tarvo_core/linear_algebra/sparse_matrix_utils_inl.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "linear_algebra/krylov/amg_test_support.h"
#include "linear_algebra/krylov/concurrent_apply.h"
#include "linear_algebra/krylov/parallel_test_support.h"
#include "linear_algebra/sparse_direct/sparse_direct_support.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::AMGParams;
using krylov::AMGPrec;
using Blocks = OwningBlockSparseMatrix<3>;
using Nodes = SparseMatrix<float, int, int, DynamicArray>;
using Vec = Matrix<float, -1, 1>;

// Compressed rows from a list of rows of (column, value).
Nodes NodeMatrix(int32_t cols, const std::vector<std::vector<std::pair<int, float>>>& rows) {
    // Offsets start at 0 and gain one entry per row, so an empty row repeats the previous offset:
    // row lengths 2, 0, 1 give 0, 2, 2, 3. Columns stay in the order listed, unsorted and with
    // duplicates unmerged, which the product tests use to feed unsorted operands.
    DynamicArray<int> ptr{0};
    DynamicArray<int> idx;
    DynamicArray<float> v;
    for (const auto& row : rows) {
        for (const auto& [c, value] : row) {
            idx.push_back(c);
            v.push_back(value);
        }
        ptr.push_back(int(idx.size()));
    }
    return Nodes(cols, std::move(ptr), std::move(idx), std::move(v));
}

// Builds a pattern without values. The targets of a row are pushed in the order given, and the
// aggregation and symbolic product tests depend on that stored order.
OwningGraph GraphOf(const std::vector<std::vector<int>>& rows) {
    GraphBuilder builder(int(rows.size()), 0);
    for (const auto& row : rows) {
        builder.PushBack(row.data(), row.data() + row.size());
    }
    // Finish is called on an rvalue, so the builder is given up here and must not be used
    // afterwards.
    return std::move(builder).Finish();
}

// Widens to double, which is exact for float values, so results can be compared with zero
// tolerance. Entries that share a column are added together; a duplicate in the compressed form is
// therefore invisible here and has to be checked on the index arrays.
DenseD NodeDense(const Nodes& s) {
    DenseD d(size_t(s.Rows()), std::vector<double>(size_t(s.Cols()), 0.0));
    for (int32_t i = 0; i < s.Rows(); ++i) {
        for (int32_t e = s._ptr[i]; e < s._ptr[i + 1]; ++e) {
            d[size_t(i)][size_t(s._idx[e])] += s._v[e];
        }
    }
    return d;
}

// The column count is read from the first row, so the rows must have equal length. A matrix
// without rows transposes to one without rows, as its width cannot be known.
DenseD TransposeD(const DenseD& a) {
    DenseD t(a.empty() ? 0 : a[0].size(), std::vector<double>(a.size(), 0.0));
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < a[i].size(); ++j) {
            t[j][i] = a[i][j];
        }
    }
    return t;
}

// A tolerance of 0.0 asks for equal values. The fatal assertions leave this helper at the first
// difference, which keeps a large mismatch to one message, but the calling test carries on with
// its next statement.
void ExpectNear(const DenseD& got, const DenseD& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size());
        for (size_t j = 0; j < want[i].size(); ++j) {
            ASSERT_NEAR(got[i][j], want[i][j], tolerance) << i << "," << j;
        }
    }
}

// Every node's block row of a node matrix times the 3 x 3 block `block(i, j)`.
template <typename BlockFn> Blocks BlocksOver(const Nodes& nodes, BlockFn block) {
    // Expands a scalar node matrix to 3 x 3 blocks. The node pattern is taken over unchanged, so
    // stored order and empty rows survive, and the callback sees the node value as well as the
    // position inside the block.
    DynamicArray<int> ptr{0};
    DynamicArray<int> idx;
    DynamicArray<float> v;
    for (int32_t r = 0; r < nodes.Rows(); ++r) {
        const int32_t first = nodes._ptr[r];
        const int32_t count = nodes._ptr[r + 1] - first;
        const size_t base = v.size();
        // Room for the whole block row is made before any block is written, because the blocks of
        // a row are interleaved by scalar row rather than stored one after another.
        v.Resize(base + size_t(9 * count), 0.0f);
        for (int32_t k = 0; k < count; ++k) {
            const int32_t c = nodes._idx[first + k];
            idx.push_back(c);
            for (int lr = 0; lr < 3; ++lr) {
                for (int lc = 0; lc < 3; ++lc) {
                    // Values lie scalar row by scalar row across the block row. With count = 2,
                    // the entry k = 1, lr = 1, lc = 2 lands at base + 1 * 6 + 3 + 2 = base + 11,
                    // the last value of the second scalar row.
                    v[base + size_t(lr * 3 * count + 3 * k + lc)] = block(r, c, nodes._v[first + k], lr, lc);
                }
            }
        }
        ptr.push_back(int(idx.size()));
    }
    return Blocks(nodes.Cols(), std::move(ptr), std::move(idx), std::move(v));
}

// The vector Laplacian: the 7-point stencil on g^3 nodes times the 3 x 3 identity.
Blocks VectorLaplacian(int32_t g) {
    // Zero off-diagonal entries inside the blocks leave the three components uncoupled, so this is
    // three copies of the scalar problem.
    return BlocksOver(Poisson3D(g), [](int, int, float value, int lr, int lc) { return lr == lc ? value : 0.0f; });
}

// P1 elasticity on n^3 cells, clamped at z = 0.
Blocks Elasticity(int n) {
    return sparse_direct_test::AsBlocks<float>(sparse_direct_test::MakeElasticity(n));
}

// Block-diagonal: node i's block is (2 + i % 5) I plus a symmetric coupling of 0.5.
Blocks BlockDiagonal(int32_t nodes, float scale = 1.0f) {
    std::vector<std::vector<std::pair<int, float>>> rows(static_cast<size_t>(nodes));
    for (int i = 0; i < nodes; ++i) {
        rows[size_t(i)] = {{i, 1.0f}};
    }
    // lr + lc == 1 picks exactly the entries (0,1) and (1,0). Node 7 gets 4 on its diagonal and
    // 0.5 in those two places. The smallest eigenvalue over all blocks is 2 - 0.5 = 1.5, so with a
    // positive scale the matrix is positive definite and its blocks invert well.
    return BlocksOver(NodeMatrix(nodes, rows), [scale](int r, int, float, int lr, int lc) {
        return scale * (lr == lc ? 2.0f + float(r % 5) : (lr + lc == 1 ? 0.5f : 0.0f));
    });
}

// The output starts at 99 rather than zero, so a Solve that skips entries or adds to what it finds
// gives a visibly wrong vector.
std::vector<float> ApplyPrec(const Preconditioner<float>& prec, const std::vector<float>& in) {
    std::vector<float> out(in.size(), 99.0f);
    prec.Solve(krylov::ConstVectorView<float>(in.data(), int32_t(in.size())),
               krylov::VectorView<float>(out.data(), int32_t(in.size())));
    return out;
}

// The generator is taken by reference and advances, so successive calls give different vectors
// while the seed in the caller keeps the sequence repeatable.
std::vector<float> RandomVector(std::mt19937& random, int32_t n) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& value : v) {
        value = uniform(random);
    }
    return v;
}

// Sums in double to keep the accumulation error well below the float errors under test. The length
// comes from a, so b must be at least as long.
double Dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        s += double(a[i]) * double(b[i]);
    }
    return s;
}

double Norm(const std::vector<float>& a) {
    return std::sqrt(Dot(a, a));
}

// The log capture base supplies Texts(channel), which the tests below use to check the exact
// warnings and their number.
class AmgHierarchyTest : public LogCaptureTest {};

// ---- aggregation

TEST(AmgAggregation, ThreePassesInNodeOrder) {
    struct Case {
        std::string name;
        std::vector<std::vector<int>> rows;
        std::vector<int> marks;
        int32_t count;
    };
    // Expected marks of the 7-node path: node 0 takes its neighbour 1 as aggregate 0; node 2
    // already touches that aggregate, so node 3 founds aggregate 1 with 2 and 4; nodes 5 and 6 are
    // left to form aggregate 2. In the two phase 2 cases node 3 lists the taken node 1, so node 4
    // founds aggregate 1 and node 2 is left to choose.
    const std::vector<Case> cases = {
        {"7-node path", {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}, {5, 6}}, {0, 0, 1, 1, 1, 2, 2}, 3},
        {"diagonal only", {{0}, {1}, {2}}, {0, 1, 2}, 3},
        {"empty rows", {{}, {1, 2}, {1, 2}, {}}, {0, 1, 1, 2}, 3},
        // Node 2 joins in phase 2: its first aggregated neighbour in stored order decides.
        {"phase 2, stored order 3 1", {{0, 1}, {0, 1, 2}, {3, 1, 2}, {1, 3, 4}, {3, 4}}, {0, 0, 1, 1, 1}, 2},
        {"phase 2, stored order 1 3", {{0, 1}, {0, 1, 2}, {1, 2, 3}, {1, 3, 4}, {3, 4}}, {0, 0, 0, 1, 1}, 2},
        {"no nodes", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwningGraph graph = GraphOf(c.rows);
        DynamicArray<int> marks;
        // The return value is the number of aggregates and marks receives one aggregate index per
        // node. Both are checked, since the count becomes the column number of the prolongation.
        EXPECT_EQ(krylov::AggregateNodes(MakeGraphView(graph), marks), c.count);
        EXPECT_EQ(std::vector<int>(marks.begin(), marks.end()), c.marks);
    }
}

// ---- transfer operators

TEST(AmgTransfer, SmoothedProlongationRowsAndTranspose) {
    // Every diagonal stored: each row of P sums to 1, R is exactly P^T with ascending columns.
    const Blocks a = VectorLaplacian(6);
    // The level owns its transfer operators and products; P below is a reference into it.
    const krylov::AMGLevel<float> level = krylov::BuildAMGLevel<float>(MakeConstView(a), 2.0f / 3.0f);
    const Nodes& P = level.prolongation;
    ASSERT_EQ(P.Rows(), a.BlockRows());
    // Strictly between 1 and the node count: otherwise P could be an identity or a single column,
    // and the row sum and transpose checks would prove little.
    ASSERT_GT(P.Cols(), 1);
    ASSERT_LT(P.Cols(), a.BlockRows());
    for (int32_t i = 0; i < P.Rows(); ++i) {
        double sum = 0.0;
        for (int32_t e = P._ptr[i]; e < P._ptr[i + 1]; ++e) {
            sum += P._v[e];
        }
        // Rows that sum to 1 mean that a constant coarse vector is interpolated to the same
        // constant on the fine nodes.
        ASSERT_NEAR(sum, 1.0, 1e-6) << i;
    }
    // Exact equality is fair because transposing moves values without arithmetic. The dense form
    // would hide duplicate columns, which the strictly ascending check below rules out.
    EXPECT_EQ(NodeDense(level.restriction), TransposeD(NodeDense(P)));
    for (int32_t i = 0; i < level.restriction.Rows(); ++i) {
        // Starting one past the row offset compares neighbours within a row only; rows with no
        // entry or one entry are skipped.
        for (int32_t e = level.restriction._ptr[i] + 1; e < level.restriction._ptr[i + 1]; ++e) {
            ASSERT_LT(level.restriction._idx[e - 1], level.restriction._idx[e]);
        }
    }

    // A row with one stored entry gets 1 whatever its column; a row of three stored entries with
    // omega 2/3 gets 1/3 on each, a row of two 1/3 on itself and 2/3 on the other; omega 0 is the
    // pure injection, with explicit zeros.
    const OwningGraph pattern = GraphOf({{1}, {0, 1, 2}, {1, 2}});
    // Nodes 0 and 1 share aggregate 0 and node 2 is alone in aggregate 1. Row 1 has weight 1/3 on
    // each of nodes 0, 1 and 2, so its first two weights merge into 2/3 in column 0. Row 2 puts
    // 2/3 on node 1, hence column 0, and 1/3 on itself.
    DynamicArray<int> aggregates{0, 0, 1};
    const DenseD smoothed =
        NodeDense(krylov::TransferOperator<float, 3>::SmoothedProlongation(MakeGraphView(pattern), 3, aggregates, 2,
                                                                           2.0f / 3.0f));
    const DenseD wantSmoothed = {{1.0, 0.0}, {2.0 / 3.0, 1.0 / 3.0}, {2.0 / 3.0, 1.0 / 3.0}};
    ExpectNear(smoothed, wantSmoothed, 1e-6);
    const Nodes injection =
        krylov::TransferOperator<float, 3>::SmoothedProlongation(MakeGraphView(pattern), 3, aggregates, 2, 0.0f);
    ExpectNear(NodeDense(injection), {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, 0.0);
    // One entry in row 0 and two in each of the others. The zeros stay stored, so the pattern does
    // not depend on omega.
    EXPECT_EQ(injection.NumNonZeros(), 5);
}

// ---- products

TEST(AmgProducts, GalerkinOperatorIsTheDenseTripleProduct) {
    for (const Blocks& a : {VectorLaplacian(5), BlockPoisson3D(4), Elasticity(3)}) {
        SCOPED_TRACE(a.BlockRows());
        // The same relaxation weight is used for three matrices that differ in coupling: uncoupled
        // components, BlockPoisson3D and elasticity.
        const krylov::AMGLevel<float> level = krylov::BuildAMGLevel<float>(MakeConstView(a), 2.0f / 3.0f);
        const DenseD P = Widened(level.prolongation);
        // The reference is formed in double from P alone, with P^T in place of the stored
        // restriction, so an error in the restriction shows up here too.
        const DenseD RA = Mul(TransposeD(P), ToDenseD(a));
        ExpectNear(ToDenseD(level.restrictedOperator), RA, 1e-5);
        ExpectNear(ToDenseD(level.coarseOperator), Mul(RA, P), 1e-5);
        // Result patterns are sorted, and one block column per aggregate.
        EXPECT_EQ(level.coarseOperator.BlockCols(), level.prolongation.Cols());
        // Columns must ascend within a block row but may drop where a new one begins, so position
        // e is first looked up among the row offsets. The search is linear per entry, which is
        // acceptable at these sizes.
        for (int32_t e = 1; e < int32_t(level.coarseOperator._idx.size()); ++e) {
            const bool rowStart = std::find(level.coarseOperator._ptr.begin(), level.coarseOperator._ptr.end(), e) !=
                                  level.coarseOperator._ptr.end();
            ASSERT_TRUE(rowStart || level.coarseOperator._idx[e - 1] < level.coarseOperator._idx[e]) << e;
        }
    }
}

TEST(AmgProducts, SparseTimesSparseEdgeCases) {
    // Two paths to column 0 in row 0: one pattern entry, both terms summed.
    const Nodes a = NodeMatrix(2, {{{0, 2.0f}, {1, 3.0f}}, {}, {{1, 1.0f}}});
    // Row 0 stores column 2 before column 0, while the result below is expected in ascending
    // order. Entry (0,0) is 2 * 5 + 3 * 7 = 31, (0,2) is 2 * 1 = 2 and (2,0) is 1 * 7 = 7; the
    // empty row 1 of the left operand repeats offset 2.
    const Nodes b = NodeMatrix(3, {{{2, 1.0f}, {0, 5.0f}}, {{0, 7.0f}}});
    const Nodes c = tarvo::details::SparseMatProduct(a, b);
    EXPECT_EQ(c.Rows(), 3);
    EXPECT_EQ(c.Cols(), 3);
    EXPECT_EQ(std::vector<int>(c._ptr.begin(), c._ptr.end()), (std::vector<int>{0, 2, 2, 3}));
    EXPECT_EQ(std::vector<int>(c._idx.begin(), c._idx.end()), (std::vector<int>{0, 2, 0}));
    EXPECT_EQ(std::vector<float>(c._v.begin(), c._v.end()), (std::vector<float>{31.0f, 2.0f, 7.0f}));

    // A right operand without entries: every row empty, no values.
    const Nodes empty = tarvo::details::SparseMatProduct(a, NodeMatrix(4, {{}, {}}));
    EXPECT_EQ(empty.Rows(), 3);
    EXPECT_EQ(empty.Cols(), 4);
    EXPECT_EQ(empty.NumNonZeros(), 0);
    // A left operand without row offsets: the offsets hold the single 0.
    const Nodes none = tarvo::details::SparseMatProduct(Nodes(2, DynamicArray<int>(), DynamicArray<int>(),
                                                              DynamicArray<float>()),
                                                        b);
    EXPECT_EQ(std::vector<int>(none._ptr.begin(), none._ptr.end()), std::vector<int>{0});

    // Symbolic product: first-seen order, each target once; a right graph without targets.
    const OwningGraph left = GraphOf({{1, 0}, {}});
    const OwningGraph right = GraphOf({{2, 0}, {0, 3, 2}});
    // Row 0 of the left graph lists 1 before 0, so row 1 of the right graph is visited first and
    // contributes 0, 3, 2. Row 0 then offers 2 and 0, which are already present. Unlike the
    // numeric product above, this result is not sorted.
    const OwningGraph product = SymbolicGraphProduct(left, MakeGraphView(right));
    EXPECT_EQ(std::vector<int>(product.targets.begin(), product.targets.end()), (std::vector<int>{0, 3, 2}));
    EXPECT_EQ(std::vector<int>(product.offsets.begin(), product.offsets.end()), (std::vector<int>{0, 3, 3}));
    const OwningGraph noTargets = GraphOf({{}, {}});
    EXPECT_EQ(SymbolicGraphProduct(left, MakeGraphView(noTargets)).NumTargets(), 0);

    // The transpose keeps empty rows and columns.
    const Nodes t = krylov::Transpose(NodeMatrix(4, {{{3, 1.0f}}, {}, {{0, 2.0f}, {3, 4.0f}}}));
    // The 3 x 4 input becomes 4 x 3: its empty row 1 turns into a zero column, and its unused
    // columns 1 and 2 into empty rows.
    EXPECT_EQ(t.Rows(), 4);
    EXPECT_EQ(t.Cols(), 3);
    ExpectNear(NodeDense(t), {{0, 0, 2}, {0, 0, 0}, {0, 0, 0}, {1, 0, 4}}, 0.0);
}

TEST(AmgProducts, MismatchedSizesAreRefused) {
    // Diverts assertion reports into a list, so that the refused call returns here and its result
    // can be inspected.
    auto& reports = RecordAssertions();
    const Nodes product =
        tarvo::details::SparseMatProduct(NodeMatrix(3, {{{0, 1.0f}}}), NodeMatrix(1, {{{0, 1.0f}}, {{0, 1.0f}}}));
    // The left operand has 3 columns and the right one 2 rows. One report is expected, and an
    // empty product instead of one read past the shorter operand.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Inconsistent matrix dimensions");
    EXPECT_EQ(product.NumNonZeros(), 0);
    // The handler is shared by the whole process; clearing it stops later tests from reporting
    // into this recorder.
    assert_impl::SetOnAssertFn({});
}

TEST(AmgProducts, BlockProductsRefillTheirPatterns) {
    const Blocks b = BlockPoisson3D(3);
    // The identity over nodes reproduces B's blocks bit for bit, on either side.
    std::vector<std::vector<std::pair<int, float>>> ones(size_t(b.BlockRows()));
    // One unit entry per node, with the node count of B, so the same matrix fits on its left and
    // on its right.
    for (int i = 0; i < b.BlockRows(); ++i) {
        ones[size_t(i)] = {{i, 1.0f}};
    }
    const Nodes identity = NodeMatrix(b.BlockRows(), ones);
    Blocks left = krylov::details::BlockProductResult<float>(
        b.BlockCols(), SortedProductPattern(PatternOf(identity), PatternOf(b)));
    // Block products run in two steps: the sorted pattern and storage are made first, then this
    // call fills in the numbers. A refresh can repeat the second step alone.
    krylov::details::SparseMatProduct<float>(identity, b, left);
    Blocks right = krylov::details::BlockProductResult<float>(
        identity.Cols(), SortedProductPattern(PatternOf(b), PatternOf(identity)));
    krylov::details::SparseMatProduct<float>(b, identity, right);
    // Raw value arrays are compared, so the test also needs the sorted product pattern to place
    // the blocks in the order B stores them.
    const std::vector<float> want(b._v.begin(), b._v.end());
    EXPECT_EQ(std::vector<float>(left._v.begin(), left._v.end()), want);
    EXPECT_EQ(std::vector<float>(right._v.begin(), right._v.end()), want);

    // A refresh with unchanged values gives the same bits; a block row without blocks stays empty
    // (an aggregate-free coarse row: S's row 1 is empty).
    const Nodes s = NodeMatrix(b.BlockRows(), {{{0, 0.5f}, {4, 0.25f}}, {}, {{26, 2.0f}, {13, -1.0f}}});
    Blocks sb = krylov::details::BlockProductResult<float>(b.BlockCols(),
                                                           SortedProductPattern(PatternOf(s), PatternOf(b)));
    krylov::details::SparseMatProduct<float>(s, b, sb);
    const std::vector<float> first(sb._v.begin(), sb._v.end());
    // The result already holds values at this point. A product that added to them without clearing
    // first would return twice the expected numbers.
    krylov::details::SparseMatProduct<float>(s, b, sb);
    EXPECT_EQ(std::vector<float>(sb._v.begin(), sb._v.end()), first);
    EXPECT_EQ(sb._ptr[2] - sb._ptr[1], 0);
    // Row 2 of S lists column 26 before 13, so the dense comparison also covers a left operand
    // with unsorted columns.
    ExpectNear(ToDenseD(sb), Mul(Widened(s), ToDenseD(b)), 1e-6);
}

// ---- numeric refresh

TEST_F(AmgHierarchyTest, SetNumericalValuesEqualsANewBuild) {
    // Doubling changes the values and keeps the pattern. The prolongation is built from the
    // pattern and the aggregates without matrix values, so the one from the first build still fits
    // and a refresh can be compared with a new build.
    const Blocks a = BlockPoisson3D(10);
    Blocks doubled = a;
    for (float& value : doubled._v) {
        value *= 2.0f;
    }
    AMGPrec<float, 3> refreshed(MakeConstView(a), AMGParams());
    // With two or more levels the new values must also travel through a coarse operator, not just
    // replace the finest one.
    ASSERT_GE(refreshed.NumLevels(), 2);
    std::vector<const void*> arrays;
    // Gathers the addresses of the index arrays, the product values and the work buffer. They are
    // only compared, never read through.
    auto collect = [&arrays](const AMGPrec<float, 3>& p) {
        arrays.clear();
        for (int32_t l = 0; l < p.NumLevels(); ++l) {
            const krylov::AMGLevel<float>& level = p.GetLevel(l);
            for (const void* data : {(const void*)level.prolongation._idx.data(), (const void*)level.restriction._idx.data(),
                                     (const void*)level.restrictedOperator._idx.data(),
                                     (const void*)level.restrictedOperator._v.data(),
                                     (const void*)level.coarseOperator._idx.data(),
                                     (const void*)level.coarseOperator._v.data()}) {
                arrays.push_back(data);
            }
        }
        arrays.push_back(p.WorkBuffer());
    };
    collect(refreshed);
    // A copy is needed because the next collect clears and refills the same vector.
    const std::vector<const void*> before = arrays;
    refreshed.SetNumericalValues(MakeConstView(doubled));
    collect(refreshed);
    // Equal addresses show that the refresh wrote into the existing storage: nothing recorded here
    // was reallocated, and the patterns stayed in place.
    EXPECT_EQ(arrays, before);

    const AMGPrec<float, 3> fresh(MakeConstView(doubled), AMGParams());
    ASSERT_EQ(refreshed.NumLevels(), fresh.NumLevels());
    for (int32_t l = 0; l < fresh.NumLevels(); ++l) {
        SCOPED_TRACE(l);
        const DenseD got = ToDenseD(refreshed.GetLevel(l).coarseOperator);
        const DenseD want = ToDenseD(fresh.GetLevel(l).coarseOperator);
        // The largest magnitude on the level turns the absolute tolerance of ExpectNear into a
        // relative one.
        double scale = 0.0;
        for (const auto& row : want) {
            for (double value : row) {
                scale = std::max(scale, std::abs(value));
            }
        }
        ExpectNear(got, want, 1e-6 * scale);
        EXPECT_NEAR(refreshed.LevelRelaxation(l), fresh.LevelRelaxation(l), 1e-6 * fresh.LevelRelaxation(l));
    }
    const std::vector<float> in(size_t(a.Rows()), 1.0f);
    const std::vector<float> got = ApplyPrec(refreshed, in);
    const std::vector<float> want = ApplyPrec(fresh, in);
    for (size_t i = 0; i < in.size(); ++i) {
        // The bound is relative to the norm of the whole result, so entries that happen to be near
        // zero are not held to their own size.
        ASSERT_NEAR(got[i], want[i], 1e-6 * Norm(want)) << i;
    }
}

// ---- eigenvalue estimate

krylov::AMGBlocks<float> InverseDiagonal(const Blocks& a) {
    // Extracts the diagonal blocks and inverts them in place in the same storage. The result has
    // one 3 x 3 block per block row, the form the eigenvalue estimate expects as its second
    // argument.
    krylov::AMGBlocks<float> blocks;
    blocks.Resize(size_t(a.BlockRows()));
    krylov::ExtractBlockDiagonal<float, 3>(MakeConstView(a), Span<Matrix<float, 3, 3>>(blocks.data(), blocks.size()));
    krylov::BatchedInverse<float, 3>(Span<Matrix<float, 3, 3>>(blocks.data(), blocks.size()));
    return blocks;
}

TEST_F(AmgHierarchyTest, EigenvalueEstimate) {
    // A = D: one iteration, the estimate 1.
    const Blocks d = BlockDiagonal(40);
    // D^-1 A is the identity here, so the quotient p^T A p / r^T z is 1 for any start vector.
    EXPECT_NEAR(krylov::EstimateLargestEigenvalue<float>(MakeConstView(d), InverseDiagonal(d), 8), 1.0f, 1e-5f);

    // A limit of 1: p^T A p / r^T z for the fixed start vector, p = z.
    const Blocks a = BlockPoisson3D(4);
    const krylov::AMGBlocks<float> inv = InverseDiagonal(a);
    const int32_t n = a.Rows();
    std::vector<float> r(static_cast<size_t>(n));
    uint32_t state = 0x9E3779B9u;
    // Recreates the start vector with a 32-bit xorshift. The shift order and the scaling must
    // match the estimator's own, or the reference value below belongs to another vector. Dividing
    // by 2^31 and subtracting 1 maps the state to [-1, 1]; a state of 2^31 gives 0.
    for (int32_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        r[size_t(i)] = float(state) / 2147483648.0f - 1.0f;
    }
    std::vector<float> z(static_cast<size_t>(n));
    // z = D^-1 r is the first search direction of the preconditioned iteration.
    krylov::BlockDiagonalProduct<float, 3>(inv.data(), r.data(), z.data(), n / 3);
    const DenseD A = ToDenseD(a);
    double pAp = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            pAp += double(z[size_t(i)]) * A[size_t(i)][size_t(j)] * double(z[size_t(j)]);
        }
    }
    // This is the inverse of the first conjugate gradient step length, which equals the only entry
    // of the 1 x 1 Lanczos matrix and so is its eigenvalue.
    const double want = pAp / Dot(r, z);
    // Limits of 0 and below are expected to act like 1, so one iteration is the minimum.
    for (int32_t limit : {1, 0, -3}) {
        EXPECT_NEAR(krylov::EstimateLargestEigenvalue<float>(MakeConstView(a), inv, limit), want, 1e-5 * want) << limit;
    }
    // More iterations: the largest eigenvalue of D^-1 A from below, repeatable bit for bit.
    const float eight = krylov::EstimateLargestEigenvalue<float>(MakeConstView(a), inv, 8);
    // Further iterations enlarge the Krylov space, so the largest Ritz value can rise above the
    // one-step value but, apart from rounding, does not pass the true eigenvalue.
    EXPECT_GT(eight, float(want));
    EXPECT_LT(eight, 2.0f);
    EXPECT_EQ(krylov::EstimateLargestEigenvalue<float>(MakeConstView(a), inv, 8), eight);
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());

    // A zero operator (zero inverted blocks) and an indefinite one fail with their messages.
    struct Case {
        Blocks matrix;
        std::string message;
    };
    Blocks zero = a;
    // The copy keeps the pattern of a, so this case differs from the good one in its values alone.
    std::fill(zero._v.begin(), zero._v.end(), 0.0f);
    // Two nodes, [[I, c I], [c I, I]] with c chosen against the start vector so that p^T A p =
    // r^T r + 2 c r0^T r1 = -r^T r while r^T z = r^T r > 0.
    double rr = 0.0;
    double r01 = 0.0;
    // The start vector is drawn entry by entry from a fixed state, so the first six entries of r
    // are the start vector of a two-node matrix as well.
    for (int d = 0; d < 3; ++d) {
        rr += double(r[size_t(d)]) * r[size_t(d)] + double(r[size_t(3 + d)]) * r[size_t(3 + d)];
        r01 += double(r[size_t(d)]) * r[size_t(3 + d)];
    }
    // With c = -rr / r01 the term 2 c r01 equals -2 rr, which leaves p^T A p = rr - 2 rr = -rr.
    // The first check therefore passes and the second one must catch the matrix.
    const float coupling = float(-rr / r01);
    const Blocks indefinite = BlocksOver(NodeMatrix(2, {{{0, 1.0f}, {1, coupling}}, {{0, coupling}, {1, 1.0f}}}),
                                         [](int, int, float value, int lr, int lc) { return lr == lc ? value : 0.0f; });
    const std::vector<Case> cases = {
        {zero, "(non-positive initial r^T z)."},
        {indefinite, "(non-positive or non-finite p^T A p)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Captured messages accumulate over the cases, so each case is judged by the one warning
        // it adds.
        const size_t before = Texts(LogChannel::Warning).size();
        // An estimate of 0 is the failure value; the relaxation test below shows how the hierarchy
        // reacts to it.
        EXPECT_EQ(krylov::EstimateLargestEigenvalue<float>(MakeConstView(c.matrix), InverseDiagonal(c.matrix), 8), 0.0f);
        const std::vector<std::string> warnings = Texts(LogChannel::Warning);
        ASSERT_EQ(warnings.size(), before + 1);
        EXPECT_EQ(warnings.back(), "Could not estimate the largest eigenvalue when building AMG " + c.message);
    }
}

TEST_F(AmgHierarchyTest, RelaxationFactorsFromTheEstimate) {
    const Blocks a = BlockPoisson3D(10);
    AMGPrec<float, 3> prec(MakeConstView(a), AMGParams());
    ASSERT_GE(prec.NumLevels(), 2);
    std::vector<float> factors;
    for (int32_t l = 0; l < prec.NumLevels(); ++l) {
        // Level 0 works on the input matrix, and level l on the coarse operator stored with level
        // l - 1.
        const Blocks levelOperator = l == 0 ? a : prec.GetLevel(l - 1).coarseOperator;
        const float lambda =
            krylov::EstimateLargestEigenvalue<float>(MakeConstView(levelOperator), InverseDiagonal(levelOperator), 8);
        ASSERT_GT(lambda, 0.0f);
        // Equality is exact, so the expression must keep the order of its float operations and the
        // estimate its limit of 8. The factor 1.1 leaves room for an estimate that approaches from
        // below: lambda = 2 gives 1.3333 / 2.2 = 0.606.
        EXPECT_EQ(prec.LevelRelaxation(l), (4.0f / 3.0f) / (lambda * 1.1f)) << l;
        factors.push_back(prec.LevelRelaxation(l));
    }
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());

    // New values for which every estimate fails (-A: negative definite, r^T z < 0): each level
    // keeps the factor it had, after the estimate's warning and the skip warning.
    Blocks negated = a;
    for (float& value : negated._v) {
        value = -value;
    }
    // The coarse operators are P^T A P with the old transfer operators, so negating A negates each
    // of them and the estimate fails on every level.
    prec.SetNumericalValues(MakeConstView(negated));
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    // Two warnings per level, in level order: those of level 1 are at positions 2 and 3.
    ASSERT_EQ(warnings.size(), size_t(2 * prec.NumLevels()));
    for (int32_t l = 0; l < prec.NumLevels(); ++l) {
        EXPECT_EQ(prec.LevelRelaxation(l), factors[size_t(l)]) << l;
        EXPECT_EQ(warnings[size_t(2 * l)],
                  "Could not estimate the largest eigenvalue when building AMG (non-positive initial r^T z).");
        EXPECT_EQ(warnings[size_t(2 * l + 1)], "AMG auto relaxation factor skipped at level " + std::to_string(l) +
                                                   ": Spectral-radius estimate was not positive and finite. Using the "
                                                   "current relaxation factor for that level.");
    }
}

// ---- hierarchy shapes

TEST_F(AmgHierarchyTest, HierarchyEdgeCases) {
    // One block row: one level, one aggregate, a closed-form 3 x 3 coarse inverse.
    const Blocks one = BlockDiagonal(1);
    // The block is [[2, 0.5, 0], [0.5, 2, 0], [0, 0, 2]]. For the right-hand side 1, 2, 3 the
    // solution is about 0.267, 0.933, 1.5, and the loop below multiplies it back instead of
    // relying on these digits.
    const AMGPrec<float, 3> single(MakeConstView(one), AMGParams());
    EXPECT_EQ(single.NumLevels(), 1);
    ASSERT_EQ(single.CoarseInverse().Rows(), 3);
    const std::vector<float> x = ApplyPrec(single, {1.0f, 2.0f, 3.0f});
    const DenseD A = ToDenseD(one);
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(A[size_t(r)][0] * x[0] + A[size_t(r)][1] * x[1] + A[size_t(r)][2] * x[2], double(r + 1), 1e-5);
    }

    // Diagonal blocks only: P is the identity, the coarse operator is the input, one level.
    const Blocks diagonal = BlockDiagonal(12);
    const AMGPrec<float, 3> identity(MakeConstView(diagonal), AMGParams());
    EXPECT_EQ(identity.NumLevels(), 1);
    ExpectNear(NodeDense(identity.GetLevel(0).prolongation), NodeDense(krylov::Transpose(identity.GetLevel(0).prolongation)),
               0.0);
    // Each node is its own aggregate, so there are as many columns as nodes and nothing is
    // coarsened.
    EXPECT_EQ(identity.GetLevel(0).prolongation.Cols(), 12);
    // Multiplying by unit weights is exact, so the coarse operator must match with zero tolerance.
    ExpectNear(ToDenseD(identity.GetLevel(0).coarseOperator), ToDenseD(diagonal), 0.0);

    // A candidate whose coarse operator has one block row is discarded: a path of 7 nodes
    // aggregates to 3, whose coarse path aggregates to 1, which is dropped.
    std::vector<std::vector<std::pair<int, float>>> path(7);
    // The end nodes have one neighbour and the inner ones two. A diagonal of 2.5 against
    // off-diagonals of -1 keeps the matrix strictly diagonally dominant, and so positive definite.
    for (int i = 0; i < 7; ++i) {
        if (i > 0) path[size_t(i)].push_back({i - 1, -1.0f});
        path[size_t(i)].push_back({i, 2.5f});
        if (i < 6) path[size_t(i)].push_back({i + 1, -1.0f});
    }
    const Blocks chain =
        BlocksOver(NodeMatrix(7, path), [](int, int, float value, int lr, int lc) { return lr == lc ? value : 0.0f; });
    const AMGPrec<float, 3> discarded(MakeConstView(chain), AMGParams());
    EXPECT_EQ(discarded.NumLevels(), 1);
    EXPECT_EQ(discarded.GetLevel(0).coarseOperator.BlockRows(), 3);
    // Three block rows of three scalars each: the dense inverse belongs to the retained 3-node
    // operator and not to the dropped one.
    EXPECT_EQ(discarded.CoarseInverse().Rows(), 9);
}

// Above 5000 coarsest rows no dense inverse is formed: a 6000-row block-diagonal pattern keeps
// its single level, is solved with its inverted blocks (exact here) and warns once.
TEST_F(AmgHierarchyTest, LargeCoarsestLevelUsesItsBlockInverse) {
    // 2000 nodes of three scalars give 6000 rows, and without couplings aggregation cannot reduce
    // them, so the coarsest level stays above the limit.
    const Blocks a = BlockDiagonal(2000);
    const std::string warning = "The coarsest AMG level has 6000 rows, more than 5000: it is solved with its "
                                "block-diagonal inverse instead of a dense inverse.";
    // Building twice is what tests the single warning: a message logged per build would be counted
    // twice at the end.
    for (int build = 0; build < 2; ++build) {
        const AMGPrec<float, 3> prec(MakeConstView(a), AMGParams());
        EXPECT_EQ(prec.NumLevels(), 1);
        EXPECT_EQ(prec.CoarseInverse().Rows(), 0);
        EXPECT_EQ(int32_t(prec.CoarseBlocks().size()), 2000);
        const std::vector<float> b(size_t(a.Rows()), 1.0f);
        const std::vector<float> x = ApplyPrec(prec, b);
        std::vector<float> ax(x.size());
        // Checks the solution through the operator itself. The block inverse solves this matrix
        // exactly up to rounding, so A x must return the right-hand side of ones.
        a.AccessorApplyToRange(tarvo::details::ColMajorAccessor<const float>{x.data(), a.Cols()},
                               tarvo::details::ColMajorAccessor<float>{ax.data(), a.Rows()}, 0, a.Rows());
        for (size_t i = 0; i < ax.size(); ++i) {
            ASSERT_NEAR(ax[i], 1.0f, 1e-5f) << i;
        }
    }
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1);
}

// ---- the cycle on built hierarchies

TEST_F(AmgHierarchyTest, ConcurrentSolveEqualsSolve) {
    TaskScheduler scheduler(4);
    for (const Blocks& a : {VectorLaplacian(10), Elasticity(6)}) {
        const AMGPrec<float, 3> prec(MakeConstView(a), AMGParams());
        // 1000 block rows identify the Laplacian on 10^3 nodes, which must have at least two
        // levels. The elasticity matrix may stop at one.
        ASSERT_GE(prec.NumLevels(), a.BlockRows() == 1000 ? 2 : 1);
        std::mt19937 random(7);
        const std::vector<float> in = RandomVector(random, a.Rows());
        const std::vector<float> serial = ApplyPrec(prec, in);
        for (int participants : {1, 2, 4}) {
            SCOPED_TRACE(participants);
            const std::vector<float> together = ConcurrentApply(scheduler, prec, in, participants, 3);
            for (size_t i = 0; i < in.size(); ++i) {
                // The allowed difference is 1e-5 of the root mean square entry of the serial
                // result. Bitwise equality is not asked for, so rounding may depend on how the
                // work is divided.
                ASSERT_NEAR(together[i], serial[i], 1e-5 * Norm(serial) / std::sqrt(double(in.size()))) << i;
            }
        }
    }
}

// PCG needs a symmetric positive definite preconditioner: x^T M^-1 y = y^T M^-1 x and x^T M^-1 x > 0.
TEST_F(AmgHierarchyTest, CycleIsSymmetricPositiveDefinite) {
    for (const Blocks& a : {VectorLaplacian(9), Elasticity(8)}) {
        const AMGPrec<float, 3> prec(MakeConstView(a), AMGParams());
        // 729 = 9^3 singles out the Laplacian, so symmetry is also checked on a cycle that visits
        // a coarser level.
        ASSERT_GE(prec.NumLevels(), a.BlockRows() == 729 ? 2 : 1);
        std::mt19937 random(11);
        for (int pair = 0; pair < 10; ++pair) {
            const std::vector<float> x = RandomVector(random, a.Rows());
            const std::vector<float> y = RandomVector(random, a.Rows());
            const std::vector<float> mx = ApplyPrec(prec, x);
            const std::vector<float> my = ApplyPrec(prec, y);
            // Scaled by the Cauchy-Schwarz bound on |x^T M^-1 y|, so the tolerance does not depend
            // on the size of the vectors. An absolute bound would tighten or loosen with the
            // matrix.
            EXPECT_LE(std::abs(Dot(x, my) - Dot(y, mx)), 1e-4 * Norm(x) * Norm(my)) << pair;
            EXPECT_GT(Dot(x, mx), 0.0) << pair;
        }
    }
}

// ---- convergence and the front end

LinearSolverStatus FrontEndSolve(const Blocks& a, LinearSolverType type, PreconditionerType kind, double relTol,
                                 int32_t maxIter = 1000, bool randomRhs = false) {
    KrylovSolverParams params;
    params.solverType = type;
    params.preconditionerType = kind;
    params.relTol = relTol;
    params.maxIter = maxIter;
    LinearSolver<float> solver(params);
    Vec b = Ramp(a.Rows());
    if (randomRhs) {
        // The fixed seed gives solves on the same matrix the same right-hand side, so their
        // iteration counts can be compared.
        std::mt19937 random(3);
        const std::vector<float> values = RandomVector(random, a.Rows());
        std::copy(values.begin(), values.end(), b.Data());
    }
    Vec x(a.Rows());
    // A zero initial guess makes the first residual equal to b.
    x.SetZero();
    const BlockSparseMatrixView<float const, 3> view = MakeConstView(a);
    return solver.Solve<3>(view, b, x, true);
}

// CG with the multigrid cycle needs about as many iterations on every mesh of the vector
// Laplacian (a random right-hand side: every frequency), each reducing the residual at least by
// half; block-Jacobi counts are printed beside.
TEST_F(AmgHierarchyTest, ConvergenceDoesNotDependOnTheMesh) {
    TaskScheduler scheduler(4);
    std::vector<int32_t> iterations;
    for (int32_t g : {6, 12, 24, 48}) {
        const Blocks a = VectorLaplacian(g);
        const LinearSolverStatus amg =
            FrontEndSolve(a, LinearSolverType::CG, PreconditionerType::AMG, 1e-6, 1000, true);
        const LinearSolverStatus jacobi =
            FrontEndSolve(a, LinearSolverType::CG, PreconditionerType::BlockJacobi, 1e-6, 1000, true);
        // Convergence is required of the multigrid solve alone; the block-Jacobi run supplies a
        // number for the printout and may reach its iteration limit.
        ASSERT_TRUE(amg.converged) << g;
        ASSERT_GT(amg.iterations, 0);
        // The geometric mean reduction per iteration. A final residual of 1e-6 after 10 iterations
        // gives 0.251; after 20 it gives 0.501 and fails the bound of 0.5. The check above keeps
        // the division away from zero iterations.
        const double factor = std::pow(amg.relativeResidualNorm, 1.0 / amg.iterations);
        std::printf("vector Laplacian %d^3: AMG-PCG %d iterations (mean factor %.3f), block-Jacobi-PCG %d\n", int(g),
                    int(amg.iterations), factor, int(jacobi.iterations));
        EXPECT_LT(factor, 0.5) << g;
        iterations.push_back(amg.iterations);
    }
    // Compares 48^3 with 12^3 nodes, 64 times as many unknowns: 10 iterations on the smaller mesh
    // allow at most 15 on the larger. The 6^3 mesh has no part in this comparison.
    EXPECT_LE(iterations[3], 1.5 * iterations[1]);
}

TEST_F(AmgHierarchyTest, FrontEndSolversConverge) {
    TaskScheduler scheduler(4);
    const Blocks a = Elasticity(6);
    PreconditionerRecyclingManager<float> manager;
    manager.Update<3>(MakeConstView(a), true, PreconditionerType::AMG, 1);
    // Pins the numeric type id reported by the preconditioner that the manager made for AMG.
    EXPECT_EQ(int(manager.GetPreconditioner()->GetType()), 6);
    for (LinearSolverType type : {LinearSolverType::CG, LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
        SCOPED_TRACE(int(type));
        const LinearSolverStatus status = FrontEndSolve(a, type, PreconditionerType::AMG, 1e-5, 2000);
        EXPECT_TRUE(status.converged);
        // Ten times the requested 1e-5, so a reported residual slightly above the stopping
        // tolerance still passes.
        EXPECT_LT(status.relativeResidualNorm, 1e-4);
    }
    // Checked once after the loop, so an error logged by any of the three solver types fails the
    // test even if that solve converged.
    EXPECT_TRUE(Texts(LogChannel::Error).empty());
}

} // namespace
} // namespace tarvo::testing
