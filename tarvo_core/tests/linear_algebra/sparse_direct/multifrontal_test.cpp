/*
 * Tests the multifrontal solver from the bottom up: first the storage layouts and the walks over
 * them, then the single front steps on small hand-computed fronts, then complete factorisations
 * and solves. The later tests let DirectSolver build an ordering and tree from a block system,
 * factorise the matrix serially or on a bound TaskScheduler, and solve in place on a right-hand
 * side made from a known solution. Failure reporting, the empty system and the fill-reducing
 * orderings are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "linear_algebra/sparse_direct/sparse_direct_support.h"
#include "tarvo_core/linear_algebra/sparse_direct/multifrontal.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace tarvo {
namespace {

using sparse_direct_test::BlockSystem;
using sparse_direct_test::DirectSolver;
using sparse_direct_test::MakeElasticity;
using sparse_direct_test::MakeKronecker;
using sparse_direct_test::MakePoisson;
using sparse_direct_test::MatrixHolder;
using sparse_direct_test::RelativeResidual;

// -------------------------------------------------------------------------------------------------
// Layouts and walks

TEST(FactorStorage, FrontPanelsAndUpdateTiles) {
    // The front is stored in panels of up to 96 columns, each without the rows above its diagonal
    // block: 300 x 96 + 204 x 96 + 108 x 8 = 49248. The 20-row front with panel width 6 gives 20 x
    // 6 + 14 x 3 = 162.
    EXPECT_EQ(FrontStorageSize(300, 200, 96), 49248u);
    EXPECT_EQ(FrontStorageSize(20, 9, 6), 162u);
    EXPECT_EQ(FrontStorageSize(7, 0, 96), 0u);
    // The narrow remainder tile is counted with its full height: 100 x 4 + 96 x 96 = 9616, and for
    // width 6, 11 x 5 + 6 x 6 = 91.
    EXPECT_EQ(UpdateStorageSize(100, 96), 9616u);
    EXPECT_EQ(UpdateStorageSize(11, 6), 91u);
    EXPECT_EQ(UpdateStorageSize(0, 96), 0u);

    std::vector<float> front(49248);
    PanelWalk<float, 96> panels(FrontView<float>{front.data(), 300, 200, 96});
    Tile<float> tile;
    // Each entry is {rows, columns, offset from the start of the front}. The offsets are running
    // sums of the tile sizes: 300 x 96 = 28800, then 28800 + 204 x 96 = 48384.
    const size_t expected[3][3] = {{300, 96, 0}, {204, 96, 28800}, {108, 8, 48384}};
    for (const auto& e : expected) {
        ASSERT_TRUE(panels.Next(tile));
        EXPECT_EQ(tile.rows, e[0]);
        EXPECT_EQ(tile.cols, e[1]);
        EXPECT_EQ(static_cast<size_t>(tile.data - front.data()), e[2]);
    }
    EXPECT_FALSE(panels.Next(tile));
    // A front without pivot columns yields no panel, so the walk has to end on its first call.
    PanelWalk<float, 96> none(FrontView<float>{front.data(), 5, 0, 0});
    EXPECT_FALSE(none.Next(tile));

    // Update tiles: {dimension, B, [rows, cols, elements before the anchor]...}.
    struct TileCase {
        size_t u;
        std::vector<std::array<size_t, 3>> tiles;
    };
    const std::vector<TileCase> wide = {
        {100, {{100, 4, 9616}, {96, 96, 9216}}},
        {96, {{96, 96, 9216}}},
        {97, {{97, 1, 9313}, {96, 96, 9216}}},
        {0, {}},
    };
    std::vector<double> buffer(20000);
    // An update matrix is located by its end: the anchor is one past its last element and the
    // tiles are found by counting down from there. The first tile is therefore the one farthest
    // from the anchor, and the final tile ends exactly at it.
    double* anchor = buffer.data() + buffer.size();
    for (const TileCase& c : wide) {
        SCOPED_TRACE(c.u);
        TileWalk<double, 96> walk(MakeUpdateView<double, 96>(anchor, c.u));
        Tile<double> t;
        for (const auto& e : c.tiles) {
            ASSERT_TRUE(walk.Next(t));
            EXPECT_EQ(t.rows, e[0]);
            EXPECT_EQ(t.cols, e[1]);
            EXPECT_EQ(static_cast<size_t>(anchor - t.data), e[2]);
        }
        EXPECT_FALSE(walk.Next(t));
    }
    // B = 6: u = 11 gives a 5-column tile of 11 rows 91 elements below the anchor, then a 6 x 6 tile.
    TileWalk<double, 6> narrow(MakeUpdateView<double, 6>(anchor, 11));
    Tile<double> t;
    ASSERT_TRUE(narrow.Next(t));
    EXPECT_EQ(t.rows, 11u);
    EXPECT_EQ(t.cols, 5u);
    EXPECT_EQ(anchor - t.data, 91);
    ASSERT_TRUE(narrow.Next(t));
    EXPECT_EQ(t.rows, 6u);
    EXPECT_EQ(anchor - t.data, 36);
    EXPECT_FALSE(narrow.Next(t));
}

TEST(FactorStorage, NodeColumnsOfAnUpdateMatrix) {
    // N = 3, B = 96, u = 99: node 0 fills the 3-wide first tile, nodes 1..32 the 96-wide one.
    std::vector<float> buffer(UpdateStorageSize(99, 96));
    float* anchor = buffer.data() + buffer.size();
    const UpdateView<float> view = MakeUpdateView<float, 96>(anchor, 99);
    UpdateNodeColumns<3, float, 96> walk(view);
    NodeColumns<float> node;
    // A node covers N scalar columns and its data starts at its own diagonal entry. Node 0 has the
    // remainder tile to itself, so its rows and leading dimension are both 99.
    ASSERT_TRUE(walk.Next(node));
    EXPECT_EQ(node.node, 0);
    EXPECT_EQ(node.rows, 99);
    EXPECT_EQ(node.ld, 99);
    EXPECT_EQ(node.data, buffer.data());
    float* secondTile = buffer.data() + 99 * 3;
    for (int k = 1; k <= 32; ++k) {
        ASSERT_TRUE(walk.Next(node));
        // j is the node's first column within the second tile. Node 2 has j = 3, so it starts 3 x
        // 96 + 3 = 291 elements into the tile and has 93 rows left, while the leading dimension
        // stays at 96.
        const int j = 3 * (k - 1);
        EXPECT_EQ(node.node, k);
        EXPECT_EQ(node.rows, 96 - j);
        EXPECT_EQ(node.ld, 96);
        EXPECT_EQ(node.data, secondTile + j * 96 + j);
    }
    EXPECT_FALSE(walk.Next(node));
    UpdateNodeColumns<3, float, 96> empty(MakeUpdateView<float, 96>(anchor, 0));
    EXPECT_FALSE(empty.Next(node));
}

// -------------------------------------------------------------------------------------------------
// Front steps on hand-sized fronts

TEST(FrontSteps, FactoriseSmallFrontsAndFormTheirUpdate) {
    // The scratch buffer is shared by all the front steps below, so no step may rely on what an
    // earlier one left in it.
    std::vector<double> scratchData(96 * 96);
    Scratch<double> scratch{scratchData.size(), scratchData.data()};
    const double a = 4.0;
    const double b = 2.0;
    const double c = 3.0;
    {
        std::vector<double> front = {a};
        // The diagonal keeps the reciprocal of the pivot instead of the pivot itself, here 1/4. In
        // the next block the entry below it becomes b / a = 0.5.
        EXPECT_EQ((FactoriseFront<double, 96>(scratch, FrontView<double>{front.data(), 1, 1, 1})), 0);
        EXPECT_EQ(front[0], 1.0 / a);
    }
    {
        std::vector<double> front = {a, b};
        FactoriseFront<double, 96>(scratch, FrontView<double>{front.data(), 2, 1, 1});
        EXPECT_EQ(front[0], 1.0 / a);
        EXPECT_EQ(front[1], b / a);
    }
    {
        // The columns are stored one after the other, so 99 sits above the diagonal of column 1
        // and must not influence the result. The second pivot is 3 - 2 x 2 / 4 = 2, stored as 0.5.
        std::vector<double> front = {a, b, 99.0, c};
        FactoriseFront<double, 96>(scratch, FrontView<double>{front.data(), 2, 2, 2});
        EXPECT_EQ(front[0], 1.0 / a);
        EXPECT_EQ(front[1], b / a);
        EXPECT_DOUBLE_EQ(front[3], 1.0 / (c - b * b / a));
    }
    {
        // A zero pivot leaves an infinite reciprocal and non-finite values below it.
        std::vector<double> front = {0.0, b};
        FactoriseFront<double, 96>(scratch, FrontView<double>{front.data(), 2, 1, 1});
        EXPECT_TRUE(std::isinf(front[0]));
        EXPECT_FALSE(std::isfinite(front[1]));
    }
    // One pivot column with reciprocal 1/a and update rows l1, l2: the 2 x 2 tile gets
    // -a l1 l1, -a l2 l1 and -a l2 l2, overwritten or added.
    const double l1 = 0.5;
    const double l2 = -1.5;
    std::vector<double> front = {1.0 / a, l1, l2};
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        // In numbers the products are -1, 3 and -9: overwriting leaves exactly these, adding gives
        // 9, 23 and 31. Element 2 lies above the diagonal and is left out of the checks.
        std::vector<double> tile = {10.0, 20.0, 30.0, 40.0};
        FormUpdate<double, 96>(scratch, FrontView<double>{front.data(), 3, 1, 1},
                               MakeUpdateView<double, 96>(tile.data() + 4, 2), overwrite);
        const double base0 = overwrite ? 0.0 : 10.0;
        const double base1 = overwrite ? 0.0 : 20.0;
        const double base3 = overwrite ? 0.0 : 40.0;
        EXPECT_DOUBLE_EQ(tile[0], base0 - a * l1 * l1);
        EXPECT_DOUBLE_EQ(tile[1], base1 - a * l2 * l1);
        EXPECT_DOUBLE_EQ(tile[3], base3 - a * l2 * l2);
    }
    // A root front has no update matrix: nothing is written.
    std::vector<double> untouched = {7.0};
    // The anchor sits just behind the single element, so even one value written below it would
    // replace the 7.
    FormUpdate<double, 96>(scratch, FrontView<double>{front.data(), 1, 1, 1},
                           MakeUpdateView<double, 96>(untouched.data() + 1, 0), true);
    EXPECT_EQ(untouched[0], 7.0);
}

// The first example of the extend-add: a parent with 6 rows and 2 pivot columns, a child of
// dimension 3 whose rows land at parent positions 1, 3 and 4.
TEST(FrontSteps, ExtendAddIntoPivotColumnsAndUpdateMatrix) {
    // A run is {first child row, parent row, length}: child row 0 goes to parent row 1, and child
    // rows 1 and 2 go to parent rows 3 and 4.
    const IndexRun runs[2] = {{0, 1, 1}, {1, 3, 2}};
    const double U00 = 1, U10 = 2, U20 = 3, U11 = 4, U21 = 5, U22 = 6;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first);
        // Parent: 2 pivot columns (12 elements), update matrix 4 x 4 (16 elements); child 3 x 3 (9)
        // in memory of its own.
        const double stale = first ? -7.0 : 1.0;
        std::vector<double> pivots(12, stale);
        std::vector<double> parentUpdate(16, stale);
        std::vector<double> child = {U00, U10, U20, 0.0, U11, U21, 0.0, 0.0, U22};
        // The fields are data, rows, pivot columns and panel width. In the fronts built here the
        // panel width is the smaller of the column count and the tile width, hence 2.
        const FrontView<double> parent{pivots.data(), 6, 2, 2};
        const UpdateView<double> childView = MakeUpdateView<double, 96>(child.data() + 9, 3);
        const UpdateView<double> parentView = MakeUpdateView<double, 96>(parentUpdate.data() + 16, 4);
        if (first) {
            ExtendAddFirstChild<1, double, 96>(childView, parent, parentView, runs, 2);
        } else {
            ExtendAddNextChild<1, double, 96>(childView, parent, parentView, runs, 2);
        }
        const double b = first ? 0.0 : 1.0;
        // Pivot column 0 (rows 0..5) gets nothing; pivot column 1 (rows 1..5): U00 at row 1, U10 and
        // U20 at rows 3 and 4. The entry above column 1's diagonal is not touched.
        EXPECT_EQ(std::vector<double>(pivots.begin(), pivots.begin() + 6), std::vector<double>(6, b));
        // Element 6 is row 0 of column 1, above the diagonal. It must keep its stale value even
        // for the first child, which clears the rest of the column.
        EXPECT_EQ(pivots[6], stale);
        EXPECT_EQ(std::vector<double>(pivots.begin() + 7, pivots.end()),
                  (std::vector<double>{b + U00, b, b + U10, b + U20, b}));
        // Update column 0 (position 2) gets nothing; column 1 (position 3): U11, U21; column 2: U22.
        std::vector<double> lower;
        // Only entries on or below the diagonal are collected, since the content above it is not
        // specified. Parent rows 2..5 become update rows 0..3, so child row 1, at parent row 3, is
        // found at index 1.
        for (int j = 0; j < 4; ++j) {
            for (int i = j; i < 4; ++i) {
                lower.push_back(parentUpdate[i + 4 * j]);
            }
        }
        EXPECT_EQ(lower, (std::vector<double>{b, b, b, b, b + U11, b + U21, b, b + U22, b, b}));
    }
}

// The compaction example: a child with u = 200 (tiles 8, 96, 96 wide) whose rows 0..159 land in
// the parent's pivot columns 0..159 and rows 160..199 in its update matrix (40 x 40), both anchored
// at the same end. The parent's update matrix ends up as the child's last 40 x 40 block, in place.
TEST(FrontSteps, FirstChildMergeCompactsInPlace) {
    constexpr size_t u = 200;
    // Parent columns 160..169 receive nothing from this child, so they test that gaps are cleared.
    // The child's rows 160..199 skip over them to the parent rows 170..209.
    const IndexRun runs[2] = {{0, 0, 160}, {160, 170, 40}};
    // The child's entry (i, j), i >= j, by a formula.
    auto value = [](size_t i, size_t j) { return 1.0 + static_cast<double>(i) + 1000.0 * static_cast<double>(j); };
    // With shared memory the order of the moves matters. Parent column 1 is written from 1560
    // elements below the anchor, which is where child column 183 lies, and that column still has
    // to move to parent column 23. Separate memory checks the same result without the overlap.
    for (const bool sameMemory : {true, false}) {
        SCOPED_TRACE(sameMemory);
        // The 16 extra elements lie beyond the anchor, outside both update matrices. The last one
        // is compared with -5 at the end to catch a write past the anchor.
        std::vector<double> workspace(UpdateStorageSize(u, 96) + 16, -5.0);
        double* end = workspace.data() + UpdateStorageSize(u, 96);
        const UpdateView<double> childView = MakeUpdateView<double, 96>(end, u);
        // Fill the child's lower triangle through the column walk.
        UpdateNodeColumns<1, double, 96> walk(childView);
        NodeColumns<double> column;
        while (walk.Next(column)) {
            for (int r = 0; r < column.rows; ++r) {
                column.data[r] = value(column.node + r, column.node);
            }
        }
        std::vector<double> separate(1600, -5.0);
        double* parentEnd = sameMemory ? end : separate.data() + separate.size();
        const UpdateView<double> parentView = MakeUpdateView<double, 96>(parentEnd, 40);
        std::vector<double> pivots(FrontStorageSize(210, 170, 96), -9.0);
        const FrontView<double> parent{pivots.data(), 210, 170, 96};
        ExtendAddFirstChild<1, double, 96>(childView, parent, parentView, runs, 2);

        // Pivot columns: child column j lands in pivot column j, its rows 160.. at rows 170...
        for (size_t j = 0; j < 170; ++j) {
            // Finds column j from its diagonal down in the panel layout. For j = 100 the panel is
            // 1, its leading dimension is 210 - 96 = 114, and the offset is 210 x 96 + 4 x 114 + 4
            // = 20620.
            const size_t p = j / 96;
            const size_t ld = 210 - p * 96;
            const double* col = pivots.data() + (p == 0 ? 0 : 210 * 96) + (j - p * 96) * ld + (j - p * 96);
            for (size_t r = j; r < 210; ++r) {
                double expected = 0.0;
                if (j < 160) {
                    // Maps a parent row back to the child: rows below 160 are the same, rows from
                    // 170 are shifted by 10, and the gap 160..169 gets 1000. That is outside the
                    // child, so 0 is expected there.
                    const size_t childRow = r < 160 ? r : (r >= 170 ? r - 10 : 1000);
                    expected = childRow < u && childRow >= j ? value(childRow, j) : 0.0;
                }
                ASSERT_EQ(col[r - j], expected) << "column " << j << " row " << r;
            }
        }
        const double* tile = parentEnd - 1600;
        for (size_t j = 0; j < 40; ++j) {
            for (size_t i = j; i < 40; ++i) {
                ASSERT_EQ(tile[i + 40 * j], value(160 + i, 160 + j)) << i << " " << j;
            }
        }
        EXPECT_EQ(workspace.back(), -5.0);
    }
}

// -------------------------------------------------------------------------------------------------
// Factorisation and solve

std::vector<double> KnownSolution(int n) {
    std::vector<double> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0 + 0.5 * std::sin(0.37 * i);
    }
    return x;
}

// Solves with the identity and the nested-dissection order; both reach the residual bound and agree.
template <int N, typename T, size_t B> void ExpectSolves(const char* name, const BlockSystem<N>& system) {
    SCOPED_TRACE(testing::Message() << name << " N=" << N << " " << (sizeof(T) == 4 ? "float" : "double") << " B=" << B);
    // The bounds follow the precision of T, while the right-hand side is made in double and only
    // converted when it is copied into x.
    const double tolerance = sizeof(T) == 4 ? 1e-5 : 1e-12;
    const MatrixHolder<N, T> matrix(system);
    const std::vector<double> b = system.Multiply(KnownSolution(system.Rows()));
    std::vector<std::vector<T>> solutions;
    for (const FillReducingMethod method : {FillReducingMethod::Identity, FillReducingMethod::NestedDissection}) {
        DirectSolver<N, T, B> solver(system.Graph(), method);
        const MultifrontalResult result = solver.Factorize(matrix.view, false);
        ASSERT_EQ(result.status, MultifrontalStatus::Success);
        // Solve works in place: x goes in as the right-hand side and comes out as the solution. It
        // is in the original numbering whatever the ordering was, which is what makes the two
        // solutions comparable entry by entry.
        std::vector<T> x(b.begin(), b.end());
        solver.Solve(x);
        EXPECT_LE(RelativeResidual(system, b, x), tolerance);
        solutions.push_back(x);
    }
    double difference = 0.0;
    double norm = 0.0;
    for (size_t i = 0; i < solutions[0].size(); ++i) {
        difference += std::pow(double(solutions[0][i]) - double(solutions[1][i]), 2);
        norm += std::pow(double(solutions[0][i]), 2);
    }
    // This bound is looser than the residual bound because a small residual still allows a larger
    // error in the solution, depending on the conditioning of the matrix.
    EXPECT_LE(std::sqrt(difference / norm), sizeof(T) == 4 ? 1e-3 : 1e-10);
}

template <typename T, size_t B> void ExpectBlockSizeThreeSolves() {
    ExpectSolves<3, T, B>("elasticity", MakeElasticity(5));
    ExpectSolves<3, T, B>("Kronecker", MakeKronecker<3>(6, false));
    ExpectSolves<3, T, B>("quasi-definite", MakeKronecker<3>(6, true));
}

template <int N, typename T, size_t B> void ExpectScalarOrBlockSolves() {
    // The Poisson system has scalar entries, so it takes part only for N = 1. The Kronecker
    // systems run for each N.
    if constexpr (N == 1) {
        ExpectSolves<1, T, B>("Poisson", MakePoisson(9));
    }
    ExpectSolves<N, T, B>("Kronecker", MakeKronecker<N>(7, false));
    ExpectSolves<N, T, B>("quasi-definite", MakeKronecker<N>(7, true));
}

// In each pair used here the tile width is a multiple of the block size, so no node is divided
// between two tiles: 96 holds 24 nodes of size 4, and 6 holds two nodes of size 3.
TEST(Multifrontal, EveryInstanceSolvesDefiniteAndQuasiDefiniteSystems) {
    ExpectBlockSizeThreeSolves<float, 96>();
    ExpectBlockSizeThreeSolves<double, 96>();
    ExpectBlockSizeThreeSolves<float, 6>();
    ExpectBlockSizeThreeSolves<double, 6>();
    ExpectScalarOrBlockSolves<1, float, 96>();
    ExpectScalarOrBlockSolves<1, double, 96>();
    ExpectScalarOrBlockSolves<1, double, 6>();
    ExpectScalarOrBlockSolves<2, double, 96>();
    ExpectScalarOrBlockSolves<4, float, 96>();
    ExpectScalarOrBlockSolves<4, double, 96>();
}

// A dense matrix is one front: panel widths 23, 24, 25, 48 and 96, several panels, no update rows.
TEST(Multifrontal, DenseMatricesAreSolvedWithinOneFront) {
    for (const int n : {1, 2, 23, 24, 25, 48, 97, 200}) {
        SCOPED_TRACE(n);
        std::vector<std::vector<int>> rows(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                rows[i].push_back(j);
            }
        }
        BlockSystem<1> system = sparse_direct_test::FromRows<1>(std::move(rows));
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                // Each row lists all columns in ascending order, so entry (i, j) is at i * n + j.
                // The off-diagonal values are at most 1/2 and the diagonal is n + 1, which makes
                // the matrix symmetric, diagonally dominant and positive definite.
                system.values[i * n + j] = i == j ? n + 1.0 : 1.0 / (1.0 + i + j);
            }
        }
        DirectSolver<1, double, 96> solver(system.Graph(), FillReducingMethod::Identity);
        EXPECT_EQ(solver.tree->NumFronts(), 1);
        const MatrixHolder<1, double> matrix(system);
        ASSERT_EQ(solver.Factorize(matrix.view, false).status, MultifrontalStatus::Success);
        const std::vector<double> b = system.Multiply(KnownSolution(n));
        std::vector<double> x = b;
        solver.Solve(x);
        EXPECT_LE(RelativeResidual(system, b, x), 1e-13);
    }
}

template <int N, typename T, size_t B>
void ExpectParallelFactorsBitIdentical(const char* name, const BlockSystem<N>& system) {
    SCOPED_TRACE(name);
    const MatrixHolder<N, T> matrix(system);
    DirectSolver<N, T, B> solver(system.Graph(), FillReducingMethod::NestedDissection);
    ASSERT_EQ(solver.Factorize(matrix.view, false).status, MultifrontalStatus::Success);
    // The serial factor has to be copied, because the later calls factorise into the storage of
    // the same solver.
    const std::vector<T> serial(solver.factor->_data, solver.factor->_data + solver.factor->_size);
    // hardware_concurrency may return 0 when the count is unknown, and the scheduler should still
    // get at least one worker.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (const int workers : {1, 2, 8, all}) {
        SCOPED_TRACE(workers);
        TaskScheduler scheduler(workers);
        scheduler.BindThisThread();
        const MultifrontalResult result = solver.Factorize(matrix.view, true);
        // The thread is unbound before the assertion, which may leave this function early, and
        // before the scheduler goes out of scope at the end of the loop body.
        scheduler.UnbindThisThread();
        ASSERT_EQ(result.status, MultifrontalStatus::Success);
        // Comparing bytes is stricter than comparing values: it even separates 0.0 from -0.0.
        // Floating-point addition is not associative, so contributions have to be added in the
        // same order for any number of workers.
        EXPECT_EQ(std::memcmp(serial.data(), solver.factor->_data, serial.size() * sizeof(T)), 0);
    }
}

TEST(Multifrontal, ParallelFactorsAreBitIdenticalToTheSerialOnes) {
    // Large enough for split fronts with several row blocks and tiles spread over the workers.
    ExpectParallelFactorsBitIdentical<1, double, 96>("Poisson", MakePoisson(26));
    ExpectParallelFactorsBitIdentical<3, float, 96>("elasticity", MakeElasticity(7));
    ExpectParallelFactorsBitIdentical<3, double, 6>("elasticity, narrow panels", MakeElasticity(4));
}

// A node whose whole block row and column are zero gives a zero pivot wherever it is eliminated;
// a NaN gives a NaN pivot. Both are reported, serial and parallel, instead of a factor of
// non-finite values.
TEST(Multifrontal, ZeroAndNonFinitePivotsReportFailure) {
    struct FailureCase {
        const char* name;
        int node;
        bool nan;
    };
    const int n = 12;
    // Nodes of the grid are numbered x + n * (y + n * z). Node 0 is a corner, and the middle one
    // is 6 + 12 x (6 + 12 x 6) = 942.
    const std::vector<FailureCase> cases = {
        {"zero row at a corner", 0, false},
        {"zero row in the middle", n / 2 + n * (n / 2 + n * (n / 2)), false},
        {"NaN on a diagonal", 5, true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        BlockSystem<1> system = MakePoisson(n);
        for (int row = 0; row < system.BlockRows(); ++row) {
            for (int e = system.offsets[row]; e < system.offsets[row + 1]; ++e) {
                const bool diagonal = row == c.node && system.columns[e] == c.node;
                if (c.nan && diagonal) {
                    system.values[e] = std::numeric_limits<double>::quiet_NaN();
                } else if (!c.nan && (row == c.node || system.columns[e] == c.node)) {
                    // Row and column are both cleared, which keeps the matrix symmetric and
                    // removes each coupling to the node. Eliminating other nodes then adds nothing
                    // to its pivot, which stays exactly zero under any ordering.
                    system.values[e] = 0.0;
                }
            }
        }
        const MatrixHolder<1, float> matrix(system);
        DirectSolver<1, float, 96> solver(system.Graph(), FillReducingMethod::NestedDissection);
        const MultifrontalResult serial = solver.Factorize(matrix.view, false);
        EXPECT_EQ(serial.status, MultifrontalStatus::BadPivot);
        // A failed factorisation also names a front, so the index must not be negative.
        EXPECT_GE(serial.front, 0);
        TaskScheduler scheduler(4);
        scheduler.BindThisThread();
        const MultifrontalResult parallel = solver.Factorize(matrix.view, true);
        scheduler.UnbindThisThread();
        EXPECT_EQ(parallel.status, MultifrontalStatus::BadPivot);
    }
}

TEST(Multifrontal, EmptySystemIsANoOp) {
    BlockSystem<3> system;
    // Even without rows the offsets need their one closing entry, the same form that a compressed
    // graph with zero vertices has.
    system.offsets = {0};
    DirectSolver<3, float, 96> solver(system.Graph(), FillReducingMethod::Automatic);
    EXPECT_EQ(solver.tree->NumFronts(), 0);
    const MatrixHolder<3, float> matrix(system);
    EXPECT_EQ(solver.Factorize(matrix.view, false).status, MultifrontalStatus::Success);
    // The parallel call succeeds although this test binds no scheduler to the thread.
    EXPECT_EQ(solver.Factorize(matrix.view, true).status, MultifrontalStatus::Success);
    std::vector<float> rhs;
    solver.Solve(rhs);
    EXPECT_TRUE(rhs.empty());
}

// -------------------------------------------------------------------------------------------------
// Orderings

TEST(FillReducingOrdering, EveryMethodGivesAPermutation) {
    const BlockSystem<1> grid = MakePoisson(11);
    const int n = grid.BlockRows();
    // Filled in the order of the method list: 0 is the identity, 1 minimum degree, 2 nested
    // dissection and 3 the automatic choice. The comparisons at the end depend on these positions.
    std::vector<size_t> fill;
    for (const FillReducingMethod method :
         {FillReducingMethod::Identity, FillReducingMethod::MinimumDegree, FillReducingMethod::NestedDissection,
          FillReducingMethod::Automatic}) {
        SCOPED_TRACE(static_cast<int>(method));
        DynamicArray<int> order = ComputeFillReducingOrdering(grid.Graph(), method);
        ASSERT_EQ(order.size(), static_cast<size_t>(n));
        // Sorting a copy proves the permutation: with n entries that read 0..n - 1 in order, no
        // vertex can be missing or listed twice.
        std::vector<int> sorted(order.begin(), order.end());
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(sorted[i], i);
        }
        std::vector<int> iperm(n);
        for (int i = 0; i < n; ++i) {
            iperm[order[i]] = i;
        }
        // The tree gets writable spans and may reorder the permutation, so the inverse has to be
        // complete before this call. The fill is then counted for block size 1.
        const EliminationTree tree(grid.Graph(), Span<int>(order.data(), order.size()),
                                   Span<int>(iperm.data(), iperm.size()));
        fill.push_back(tree.ComputeFactorMetrics(1).nonZeros);
    }
    // Both fill-reducing orders beat the natural one on a 3-D grid; the automatic choice is one of
    // them and never worse than minimum degree.
    EXPECT_LT(fill[1], fill[0]);
    EXPECT_LT(fill[2], fill[0]);
    EXPECT_TRUE(fill[3] == fill[1] || fill[3] == fill[2]);
    EXPECT_LE(fill[3], fill[1]);
    // A graph without vertices gives an empty order.
    EXPECT_EQ(ComputeFillReducingOrdering(GraphView{}, FillReducingMethod::Automatic).size(), 0u);
}

} // namespace
} // namespace tarvo
