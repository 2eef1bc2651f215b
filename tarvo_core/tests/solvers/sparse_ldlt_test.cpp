// LDLT through LinearSolver<float> on compressed-row, 3 x 3 and 4 x 4 block operators and
// islands: where the sparse factorization takes over from the dense one, the analysis kept
// across changed operators of one pattern, failures, unsymmetric storage and worker counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>
#include <variant>
#include <memory>
#include <string>
#include <vector>

#include "linear_algebra/sparse_direct/sparse_direct_support.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tasks/bound_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using sparse_direct_test::BlockSystem;
using Vec = Matrix<float, -1, 1>;

// Matched as a whole message against the captured log, with a newline appended at the comparison,
// so it has to equal the logged text character for character.
const std::string kSlowDense = "Using dense LDLt solver with a large non-dense matrix. Performance may degrade.";

// A symmetric positive definite system on a chain of nodes, each coupled to the nodes `reach`
// and 1 away: (graph Laplacian + identity) (x) S, S a fixed SPD N x N block.
template <int N> BlockSystem<N> ChainSystem(int nodes, int reach = 7) {
    std::vector<std::vector<int>> rows(static_cast<size_t>(nodes));
    for (int v = 0; v < nodes; ++v) {
        // The five offsets are distinct only for a `reach` above 1; with 1, each neighbour would
        // be listed twice. Neighbours past either end are dropped, so with the default reach node
        // 0 keeps the columns 0, 1 and 7, while a node far from both ends has five blocks.
        for (const int d : {-reach, -1, 0, 1, reach}) {
            if (v + d >= 0 && v + d < nodes) {
                rows[v].push_back(v + d);
            }
        }
    }
    BlockSystem<N> system = sparse_direct_test::FromRows<N>(std::move(rows));
    for (int v = 0; v < nodes; ++v) {
        const int count = system.offsets[v + 1] - system.offsets[v];
        for (int k = 0; k < count; ++k) {
            const int column = system.columns[system.offsets[v] + k];
            // `count` includes the diagonal block, so the weights of each row sum to 1: an inner
            // node gets 5 - 4 = 1, and node 0 with three blocks gets 3 - 2 = 1. That strict
            // diagonal dominance makes the scalar factor positive definite for any number of
            // nodes.
            const double weight = column == v ? double(count) : -1.0;
            for (int r = 0; r < N; ++r) {
                for (int c = 0; c < N; ++c) {
                    // S is symmetric because the off-diagonal term depends only on r + c. For N =
                    // 3 its diagonal is 2, 2.25, 2.5 and its off-diagonal entries are 0.15, 0.1
                    // and 0.075, so it is diagonally dominant too. For N = 1 it is just 2, which
                    // gives an inner row 10 on the diagonal and -2 beside it.
                    const double s = r == c ? 2.0 + 0.25 * r : 0.3 / (1.0 + r + c);
                    system.Value(v, k, r, c) = weight * s;
                }
            }
        }
    }
    return system;
}

// 5-point Laplacian plus identity on an nx x ny grid, compressed rows.
BlockSystem<1> GridSystem(int nx, int ny) {
    std::vector<std::vector<int>> rows(static_cast<size_t>(nx * ny));
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int v = i + nx * j;
            // The diagonal comes first and the neighbours follow, so these lists are not in
            // ascending order when they are handed over.
            rows[v] = {v};
            if (i > 0) rows[v].push_back(v - 1);
            if (i + 1 < nx) rows[v].push_back(v + 1);
            if (j > 0) rows[v].push_back(v - nx);
            if (j + 1 < ny) rows[v].push_back(v + nx);
        }
    }
    BlockSystem<1> system = sparse_direct_test::FromRows<1>(std::move(rows));
    for (int v = 0; v < nx * ny; ++v) {
        for (int e = system.offsets[v]; e < system.offsets[v + 1]; ++e) {
            // The diagonal stays 5 at the border as well: an inner row sums to 5 - 4 = 1 and a
            // corner row to 5 - 2 = 3, so every row is strictly dominant.
            system.values[e] = system.columns[e] == v ? 5.0 : -1.0;
        }
    }
    return system;
}

// The float values of a system and the solver's view of them (compressed rows or N x N blocks).
template <int N> struct Operator {
    // Keeps its own copy of the system and narrows the double values to float. The double original
    // stays with the test, which measures residuals against it.
    explicit Operator(const BlockSystem<N>& s) : system(s), values(s.values.begin(), s.values.end()) {}
    // The returned view only points into `system` and `values`, so this object has to outlive each
    // solve that uses it.
    auto View() const {
        const Span<int const> ptr(system.offsets.data(), system.offsets.size());
        const Span<int const> idx(system.columns.data(), system.columns.size());
        const Span<float const> v(values.data(), values.size());
        // The two branches return different types, which a function returning `auto` allows only
        // when the choice is made at compile time.
        if constexpr (N == 1) {
            return SparseMatrixView<float const>(system.BlockRows(), ptr, idx, v);
        } else {
            return BlockSparseMatrixView<float const, N>(system.BlockRows(), ptr, idx, v);
        }
    }
    // An island of one actor whose block is this operator.
    IslandOperators<float> Island() const { return IslandOperators<float>({{0, AnyMatrixView<float>(View())}}, {}, {}, {}); }
    BlockSystem<N> system;
    // Separate from `system.values`, so a test can swap the numbers the solver sees while the
    // pattern stays as it was.
    std::vector<float> values;
};

// A smooth vector; the elasticity systems take A times it as their right-hand side, since their
// conditioning in float leaves no 1e-5 residual for an arbitrary one.
std::vector<double> RightHandSide(int rows) {
    std::vector<double> b(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        // Entries stay between 0.5 and 1.5, so the right-hand side is never zero, whatever the
        // size.
        b[i] = 1.0 + 0.5 * std::sin(0.37 * i);
    }
    return b;
}

KrylovSolverParams LdltParams() {
    KrylovSolverParams p;
    p.solverType = LinearSolverType::LDLT;
    p.preconditionerType = PreconditionerType::None;
    return p;
}

// `x` holds whatever the solve left in it, so after a failed solve it shows whether the starting
// values were touched.
struct Solution {
    bool converged = false;
    std::vector<float> x;
};

// `changed` is passed on as the caller's word on whether the operator differs from the one of the
// previous call; nothing here compares operators. `initial` fills x before the solve, and a value
// that is no plausible result makes an untouched x recognisable.
template <typename Op> Solution SolveOnce(LinearSolver<float>& solver, const Op& A, const std::vector<double>& b,
                                          bool changed = true, float initial = 0.0f) {
    const std::vector<float> bf(b.begin(), b.end());
    Solution s;
    s.x.assign(bf.size(), initial);
    const krylov::ConstVectorView<float> bv(bf.data(), int32_t(bf.size()));
    krylov::VectorView<float> xv(s.x.data(), int32_t(s.x.size()));
    s.converged = solver.Solve<3>(A, bv, xv, changed).converged;
    return s;
}

// Null both when the solver holds another alternative, such as a factor of a different block size,
// and when the pointer of this alternative is empty. The solver keeps ownership, so the result
// should be fetched again after a solve that may replace the factor.
template <int N> const details::SparseLdltFactor<N>* HeldFactor(const LinearSolver<float>& solver) {
    const auto* held = std::get_if<std::unique_ptr<details::SparseLdltFactor<N>>>(&solver.GetSparseFactorization());
    return held != nullptr ? held->get() : nullptr;
}

// Recovers N from the type of a system inside a generic lambda. Only the plain BlockSystem<N>
// matches the specialization; a const or reference type would yield 0.
template <typename S> constexpr int BlockSizeOf = 0;
template <int N> constexpr int BlockSizeOf<BlockSystem<N>> = N;

class SparseLdltTest : public testing::LogCaptureTest {};

// Below 200 scalar rows LDLT stays dense, from 200 it is sparse; both solve, and neither logs the
// slow-dense warning.
TEST_F(SparseLdltTest, ThresholdsOfEveryOperatorKind) {
    struct Case {
        const char* name;
        // Has to equal nodes times block size of the system in `run`, since the right-hand side is
        // built from it.
        int rows;
        bool sparse;
        // Type-erased because the closures for block sizes 1, 3 and 4 have different types. The
        // residual leaves through the reference, as only the closure knows its system.
        std::function<Solution(LinearSolver<float>&, const std::vector<double>&, double&)> run;
    };
    // The inner closure owns a copy of the system, so each table entry stands by itself. The
    // operator is built inside the call and lives until the solve is done.
    auto view = [](auto system, bool island) {
        return [system, island](LinearSolver<float>& solver, const std::vector<double>& b, double& residual) {
            const Operator<BlockSizeOf<decltype(system)>> op(system);
            const Solution s = island ? SolveOnce(solver, op.Island(), b) : SolveOnce(solver, op.View(), b);
            residual = sparse_direct_test::RelativeResidual(system, b, s.x);
            return s;
        };
    };
    // 200 is no multiple of 3, so the 3x3 cases bracket the limit with 66 * 3 = 198 and 67 * 3 =
    // 201. The 4x4 case with 50 * 4 = 200 and the compressed rows with 199 and 200 pin the limit
    // itself.
    const std::vector<Case> cases = {
        {"3x3 view, 66 block rows", 198, false, view(ChainSystem<3>(66), false)},
        {"3x3 view, 67 block rows", 201, true, view(ChainSystem<3>(67), false)},
        {"4x4 view, 49 block rows", 196, false, view(ChainSystem<4>(49), false)},
        {"4x4 view, 50 block rows", 200, true, view(ChainSystem<4>(50), false)},
        {"compressed rows, 199", 199, false, view(ChainSystem<1>(199), false)},
        {"compressed rows, 200", 200, true, view(ChainSystem<1>(200), false)},
        {"island, 198 rows", 198, false, view(ChainSystem<3>(66), true)},
        {"island, 201 rows", 201, true, view(ChainSystem<3>(67), true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new solver for each case, so a sparse factor held from an earlier one cannot decide
        // the index check below.
        LinearSolver<float> solver(LdltParams());
        // Starts above the limit, so the check fails unless `run` writes the residual.
        double residual = 1.0;
        const Solution s = c.run(solver, RightHandSide(c.rows), residual);
        EXPECT_TRUE(s.converged);
        EXPECT_LE(residual, 1e-5);
        // Index 0 is the alternative held when no sparse factor was made, so a dense solve has to
        // leave it there.
        EXPECT_EQ(solver.GetSparseFactorization().index() != 0, c.sparse);
    }
    int slow = 0;
    for (const auto& m : Messages()) {
        slow += m.message == kSlowDense + "\n" ? 1 : 0;
    }
    EXPECT_EQ(slow, 0);
}

// Systems far above the dense limit solve by LDLT.
TEST_F(SparseLdltTest, LargeSystemsSolve) {
    {
        const BlockSystem<1> grid = GridSystem(100, 200);
        ASSERT_EQ(grid.Rows(), 20000);
        const Operator<1> op(grid);
        LinearSolver<float> solver(LdltParams());
        const std::vector<double> b = RightHandSide(grid.Rows());
        const Solution s = SolveOnce(solver, op.View(), b);
        EXPECT_TRUE(s.converged);
        EXPECT_LE(sparse_direct_test::RelativeResidual(grid, b, s.x), 1e-5);
    }
    {
        const BlockSystem<3> elasticity = sparse_direct_test::MakeElasticity(14);
        ASSERT_EQ(elasticity.Rows(), 9450);
        const Operator<3> op(elasticity);
        LinearSolver<float> solver(LdltParams());
        const std::vector<double> b = elasticity.Multiply(RightHandSide(elasticity.Rows()));
        const Solution s = SolveOnce(solver, op.View(), b);
        EXPECT_TRUE(s.converged);
        EXPECT_LE(sparse_direct_test::RelativeResidual(elasticity, b, s.x), 1e-5);
    }
}

// An unchanged operator reuses the factor (even with other values); changed operators of one
// pattern are analysed once; a new pattern is analysed anew and solved right.
TEST_F(SparseLdltTest, FactorAndAnalysisCache) {
    const BlockSystem<3> first = ChainSystem<3>(120);
    // Twice the matrix with the same pattern and right-hand side has half the solution, which
    // makes a fresh factor easy to tell from a stale one.
    BlockSystem<3> doubled = first;
    for (double& v : doubled.values) {
        v *= 2.0;
    }
    const Operator<3> a(first);
    const Operator<3> a2(doubled);
    const std::vector<double> b = RightHandSide(first.Rows());
    LinearSolver<float> solver(LdltParams());

    const Solution x1 = SolveOnce(solver, a.View(), b);
    ASSERT_TRUE(x1.converged);
    // The flag says unchanged while the values are doubled, so exact equality with x1 shows that
    // the flag decides, not the numbers.
    const Solution stale = SolveOnce(solver, a2.View(), b, false);
    ASSERT_TRUE(stale.converged);
    EXPECT_EQ(stale.x, x1.x) << "no refactorization without a changed operator";
    const Solution x2 = SolveOnce(solver, a2.View(), b, true);
    ASSERT_TRUE(x2.converged);
    EXPECT_LE(sparse_direct_test::RelativeResidual(doubled, b, x2.x), 1e-5);
    // One entry is enough to show the halving; the tolerance scales with that entry.
    EXPECT_NEAR(x2.x[0], 0.5f * x1.x[0], 1e-5f * std::abs(x1.x[0]));
    solver.Reset(LdltParams());
    ASSERT_TRUE(SolveOnce(solver, a.View(), b, true).converged);
    ASSERT_NE(HeldFactor<3>(solver), nullptr);
    // `a` and `a2` share one pattern, so their solves, and the one after Reset, leave the count of
    // the held factor at 1.
    EXPECT_EQ(HeldFactor<3>(solver)->AnalysisCount(), 1);

    // Both systems have 360 rows, so the size does not give the change away. Only the pattern
    // differs: 584 blocks with reach 7, 576 with reach 11.
    const BlockSystem<3> other = ChainSystem<3>(120, 11);
    const Operator<3> c(other);
    const Solution x3 = SolveOnce(solver, c.View(), b, true);
    ASSERT_TRUE(x3.converged);
    EXPECT_LE(sparse_direct_test::RelativeResidual(other, b, x3.x), 1e-5);
    // A count of 2, not 1, means the held factor object was kept and analysed again, not replaced
    // by a new one.
    EXPECT_EQ(HeldFactor<3>(solver)->AnalysisCount(), 2);
}

// A zero pivot fails without touching x or keeping the factor; the next call factors again.
TEST_F(SparseLdltTest, ZeroPivotFailsAndNextCallFactorsAgain) {
    BlockSystem<3> singular = ChainSystem<3>(100);
    const int row = 50;
    // Clears block row 50 and its mirror column, the diagonal block included. Node 50 is then
    // coupled to nothing, so its pivot is zero in any elimination order. The blocks stay stored as
    // zeros, which leaves the pattern equal to that of an untouched chain.
    for (int k = 0; k < singular.offsets[row + 1] - singular.offsets[row]; ++k) {
        const int column = singular.columns[singular.offsets[row] + k];
        for (int r = 0; r < 3; ++r) {
            for (int cc = 0; cc < 3; ++cc) {
                singular.Value(row, k, r, cc) = 0.0;
                singular.Value(column, singular.Position(column, row), r, cc) = 0.0;
            }
        }
    }
    Operator<3> op(singular);
    const std::vector<double> b = RightHandSide(singular.Rows());
    LinearSolver<float> solver(LdltParams());
    const Solution failed = SolveOnce(solver, op.View(), b, true, 7.0f);
    EXPECT_FALSE(failed.converged);
    EXPECT_EQ(failed.x, std::vector<float>(size_t(singular.Rows()), 7.0f));
    // The factor object itself stays in the solver after the failure and carries the status; what
    // is gone is its factored state.
    ASSERT_NE(HeldFactor<3>(solver), nullptr);
    EXPECT_EQ(HeldFactor<3>(solver)->LastStatus(), MultifrontalStatus::BadPivot);
    EXPECT_FALSE(HeldFactor<3>(solver)->IsFactored());

    // The same pattern with sound values, reported unchanged: factored all the same.
    const BlockSystem<3> sound = ChainSystem<3>(100);
    op.values.assign(sound.values.begin(), sound.values.end());
    const Solution next = SolveOnce(solver, op.View(), b, false);
    EXPECT_TRUE(next.converged);
    EXPECT_LE(sparse_direct_test::RelativeResidual(sound, b, next.x), 1e-5);
}

// A block stored without its (zero) mirror solves as if the mirror were stored.
TEST_F(SparseLdltTest, MissingMirrorBlockIsAZero) {
    const int nodes = 90;
    BlockSystem<3> stored = ChainSystem<3>(nodes);
    // Zero the pair (10, 17) / (17, 10) in the fully stored matrix; it stays SPD.
    for (const auto& [r, c] : {std::pair{10, 17}, std::pair{17, 10}}) {
        const int k = stored.Position(r, c);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                stored.Value(r, k, i, j) = 0.0;
            }
        }
    }
    // The same matrix without block (10, 17).
    BlockSystem<3> missing;
    missing.offsets.push_back(0);
    for (int r = 0; r < nodes; ++r) {
        for (int k = 0; k < stored.offsets[r + 1] - stored.offsets[r]; ++k) {
            const int c = stored.columns[stored.offsets[r] + k];
            // Only one side is left out: block (17, 10) remains stored, with zeros, so the pattern
            // is no longer symmetric.
            if (r != 10 || c != 17) {
                missing.columns.push_back(c);
            }
        }
        missing.offsets.push_back(int(missing.columns.size()));
    }
    // Nine floats' worth of entries for each 3x3 block; the size has to be set before Value can
    // write into it.
    missing.values.assign(missing.columns.size() * 9, 0.0);
    for (int r = 0; r < nodes; ++r) {
        for (int k = 0; k < missing.offsets[r + 1] - missing.offsets[r]; ++k) {
            // Looked up by column, because k counts blocks in the row of `missing`, not in that of
            // `stored`.
            const int ks = stored.Position(r, missing.columns[missing.offsets[r] + k]);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    missing.Value(r, k, i, j) = stored.Value(r, ks, i, j);
                }
            }
        }
    }
    const std::vector<double> b = RightHandSide(stored.Rows());
    // Taken before the solves and read after both, so an assertion raised by either one fails the
    // test even if the numbers agree.
    auto& assertions = testing::RecordAssertions();
    LinearSolver<float> full(LdltParams());
    LinearSolver<float> partial(LdltParams());
    // The temporary operator lives to the end of the full expression, so its view is valid
    // throughout the solve. Separate solvers keep one pattern's analysis from serving the other.
    const Solution xs = SolveOnce(full, Operator<3>(stored).View(), b);
    const Solution xm = SolveOnce(partial, Operator<3>(missing).View(), b);
    ASSERT_TRUE(xs.converged);
    ASSERT_TRUE(xm.converged);
    EXPECT_LE(sparse_direct_test::RelativeResidual(stored, b, xm.x), 1e-5);
    for (size_t i = 0; i < xs.x.size(); ++i) {
        // The added 1 keeps the tolerance from shrinking to nothing for entries near zero.
        ASSERT_NEAR(xm.x[i], xs.x[i], 1e-5f * (1.0f + std::abs(xs.x[i]))) << i;
    }
    EXPECT_TRUE(assertions.empty());
}

// One solver moving between operator kinds holds the factor of the last one.
TEST_F(SparseLdltTest, SwitchingOperatorKindsReplacesTheFactor) {
    // With 240, 300 and 400 scalar rows, all three systems are above the dense limit, so each
    // solve has a sparse factor to leave behind.
    const BlockSystem<3> blocks = ChainSystem<3>(80);
    const BlockSystem<1> rows = ChainSystem<1>(300);
    const BlockSystem<4> island = ChainSystem<4>(100);
    const Operator<3> blockOp(blocks);
    const Operator<1> rowOp(rows);
    const Operator<4> islandOp(island);
    LinearSolver<float> solver(LdltParams());
    // The second round starts with the 4x4 factor held, so it also covers the way back to 3x3
    // blocks.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::vector<double> b3 = RightHandSide(blocks.Rows());
        const Solution s3 = SolveOnce(solver, blockOp.View(), b3);
        EXPECT_TRUE(s3.converged);
        EXPECT_LE(sparse_direct_test::RelativeResidual(blocks, b3, s3.x), 1e-5);
        EXPECT_NE(HeldFactor<3>(solver), nullptr);

        const std::vector<double> b1 = RightHandSide(rows.Rows());
        const Solution s1 = SolveOnce(solver, rowOp.View(), b1);
        EXPECT_TRUE(s1.converged);
        EXPECT_LE(sparse_direct_test::RelativeResidual(rows, b1, s1.x), 1e-5);
        EXPECT_NE(HeldFactor<1>(solver), nullptr);

        const std::vector<double> b4 = RightHandSide(island.Rows());
        ASSERT_EQ(island.Rows(), 400);
        const Solution s4 = SolveOnce(solver, islandOp.Island(), b4);
        EXPECT_TRUE(s4.converged);
        EXPECT_LE(sparse_direct_test::RelativeResidual(island, b4, s4.x), 1e-5);
        EXPECT_NE(HeldFactor<4>(solver), nullptr);
        EXPECT_EQ(HeldFactor<1>(solver), nullptr);
    }
}

// The factor, and so the solution, is bit for bit the same on any number of workers.
TEST_F(SparseLdltTest, WorkerCountsGiveIdenticalSolutions) {
    const BlockSystem<3> elasticity = sparse_direct_test::MakeElasticity(10);
    const Operator<3> op(elasticity);
    const std::vector<double> b = elasticity.Multiply(RightHandSide(elasticity.Rows()));
    std::vector<std::vector<float>> solutions;
    for (const int workers : {1, 2, 15}) {
        // Declared before the solver, so it is destroyed after it, and each worker count gets a
        // scheduler and a solver of its own.
        testing::BoundScheduler scheduler;
        scheduler.Bind(workers);
        LinearSolver<float> solver(LdltParams());
        const Solution s = SolveOnce(solver, op.View(), b);
        ASSERT_TRUE(s.converged) << workers;
        solutions.push_back(s.x);
    }
    // Checking the accuracy of the first solution covers all three once the comparisons below
    // hold.
    EXPECT_LE(sparse_direct_test::RelativeResidual(elasticity, b, solutions[0]), 1e-5);
    // Compares bytes, which is stricter than float equality: 0.0 and -0.0 would count as
    // different.
    EXPECT_EQ(0, std::memcmp(solutions[0].data(), solutions[1].data(), solutions[0].size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(solutions[0].data(), solutions[2].data(), solutions[0].size() * sizeof(float)));
}

} // namespace
} // namespace tarvo
