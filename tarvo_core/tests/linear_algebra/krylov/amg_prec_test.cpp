/*
 * Exercises the multigrid preconditioner against small grid problems whose answers can be worked
 * out independently. The helpers build a hierarchy by hand: an aggregation matrix groups nodes
 * into cells, a Galerkin product turns it into a level, and a set of step functions hands these
 * levels to the preconditioner in place of its own coarsening. Expected results come mostly from
 * dense double arithmetic or from the serial cycle, which then serves as the reference for the
 * concurrent one. Further tests cover the level loop, relaxation factors, refusals, the phase
 * barrier and the solver factory. The factory test installs its steps through a process-wide
 * pointer, so it has to reset that pointer before the steps go out of scope.
 */
#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_factory.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "linear_algebra/krylov/amg_test_support.h"
#include "linear_algebra/krylov/concurrent_apply.h"
#include "linear_algebra/krylov/parallel_test_support.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::AMGHierarchySteps;
using krylov::AMGLevel;
using krylov::AMGParams;
using krylov::AMGPrec;
using krylov::Smoother;
using Vec = Matrix<float, -1, 1>;
using Blocks = OwningBlockSparseMatrix<3>;
using Scalar = SparseMatrix<float, int, int, DynamicArray>;

// The node aggregation of a g^3 grid into (g/2)^3 cells of 2 x 2 x 2 nodes (a single cell when g
// is below 2): P(i, cell of i) = 1.
Scalar Aggregation(int32_t g) {
    // Integer halving drops the odd layer of an odd grid, and the clamps to h - 1 below put that
    // layer into the last cell. For g = 5, h is 2 and i = 4 gives 4 / 2 = 2, clamped to cell 1;
    // for g = 3 all 27 nodes share cell 0.
    const int32_t h = std::max(1, g / 2);
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int k = 0; k < g; ++k) {
        for (int j = 0; j < g; ++j) {
            for (int i = 0; i < g; ++i) {
                // Cells are numbered with i running fastest, the same order as the node loops. For
                // g = 4 (h = 2), node (3, 0, 2) lies in cell 1 + 2 * (0 + 2 * 1) = 5.
                const int c = std::min(i / 2, h - 1) + h * (std::min(j / 2, h - 1) + h * std::min(k / 2, h - 1));
                idx.push_back(c);
                v.push_back(1.0f);
                ptr.push_back(int(idx.size()));
            }
        }
    }
    // The first argument is the column count, here the number of cells; the row count follows from
    // the g^3 + 1 row pointers.
    return Scalar(h * h * h, std::move(ptr), std::move(idx), std::move(v));
}

// One aggregate holding every node.
Scalar SingleAggregate(int32_t nodes) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int i = 0; i < nodes; ++i) {
        idx.push_back(0);
        v.push_back(1.0f);
        ptr.push_back(i + 1);
    }
    return Scalar(1, std::move(ptr), std::move(idx), std::move(v));
}

// Buckets the entries by column. Rows are visited in ascending order, so the column indices of
// each transposed row come out ascending without a sort. A column with no entries becomes an empty
// row, which keeps the dimensions right.
Scalar Transposed(const Scalar& p) {
    std::vector<std::vector<std::pair<int, float>>> rows(size_t(p.Cols()));
    for (int32_t i = 0; i < p.Rows(); ++i) {
        for (int32_t e = p._ptr[i]; e < p._ptr[i + 1]; ++e) {
            rows[size_t(p._idx[e])].push_back({i, p._v[e]});
        }
    }
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (const auto& row : rows) {
        for (const auto& [c, value] : row) {
            idx.push_back(c);
            v.push_back(value);
        }
        ptr.push_back(int(idx.size()));
    }
    // The old row count becomes the new column count. It has to be passed explicitly, since
    // trailing empty columns could not be recovered from the indices.
    return Scalar(p.Rows(), std::move(ptr), std::move(idx), std::move(v));
}

// The blocks of a dense matrix that hold a non-zero, as a 3 x 3 block matrix (values zeroed when
// valuesToo is false: a pattern to compute into).
Blocks FromDenseD(const DenseD& d, bool valuesToo = true) {
    // The dimensions must be multiples of 3 and d needs at least one row, because d[0] supplies
    // the column count.
    const int32_t br = int32_t(d.size()) / 3;
    const int32_t bc = int32_t(d[0].size()) / 3;
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int32_t r = 0; r < br; ++r) {
        std::vector<int32_t> cols;
        for (int32_t c = 0; c < bc; ++c) {
            bool any = false;
            for (int lr = 0; lr < 3; ++lr) {
                for (int lc = 0; lc < 3; ++lc) {
                    // The test is for exact zero, so a block whose entries cancel completely in a
                    // product is left out of the pattern and reads back as zero.
                    any = any || d[size_t(3 * r + lr)][size_t(3 * c + lc)] != 0.0;
                }
            }
            if (any) {
                cols.push_back(c);
            }
        }
        const size_t base = v.size();
        v.Resize(base + 9 * cols.size(), 0.0f);
        for (size_t k = 0; k < cols.size(); ++k) {
            idx.push_back(cols[k]);
            for (int lr = 0; lr < 3; ++lr) {
                for (int lc = 0; lc < 3; ++lc) {
                    // Values are stored by scalar row across the whole block row, not block by
                    // block: first the top rows of all its blocks, then the middle rows, then the
                    // bottom ones. With two blocks in the row, entry (1, 2) of the second block (k
                    // = 1) sits at base + 1 * 3 * 2 + 3 + 2 = base + 11.
                    v[base + size_t(lr) * 3 * cols.size() + 3 * k + size_t(lc)] =
                        valuesToo ? float(d[size_t(3 * r + lr)][size_t(3 * cols[k] + lc)]) : 0.0f;
                }
            }
        }
        ptr.push_back(int(idx.size()));
    }
    return Blocks(bc, std::move(ptr), std::move(idx), std::move(v));
}

// A Galerkin level over P: R = P^T, R A through the product rows under test, A_c = R A P.
AMGLevel<float> GalerkinLevel(const BlockSparseMatrixView<float const, 3>& a, Scalar p) {
    AMGLevel<float> level;
    // The transpose and the widened product further down both read p, so p may be moved into the
    // level only after them.
    level.restriction = Transposed(p);
    const DenseD ra = Mul(Widened(level.restriction), ToDenseD(a));
    // Only the pattern comes from the dense product; the values start at zero and are filled by
    // the sparse product on the next line.
    level.restrictedOperator = FromDenseD(ra, false);
    krylov::details::SparseMatProduct<float>(level.restriction, a, level.restrictedOperator);
    // The coarse operator is taken from the dense double product, so it does not inherit an error
    // of the sparse product under test.
    level.coarseOperator = FromDenseD(Mul(ra, Widened(p)));
    level.prolongation = std::move(p);
    return level;
}

int32_t GridOf(int32_t nodes) {
    // Rounds instead of truncating, because a cube root that lands just below an integer would
    // otherwise lose a grid layer. The node count must be a perfect cube for the result to
    // describe the grid.
    return int32_t(std::lround(std::cbrt(double(nodes))));
}

// Aggregation hierarchy steps over grids; the eigenvalue estimate is the given function.
AMGHierarchySteps<float> GridSteps(std::function<float()> lambda = [] { return 2.0f; }) {
    AMGHierarchySteps<float> steps;
    steps.buildLevel = [](const BlockSparseMatrixView<float const, 3>& a, const AMGParams&) {
        return GalerkinLevel(a, Aggregation(GridOf(a.BlockRows())));
    };
    steps.coarsen = [](const AMGLevel<float>& last, const AMGParams&) {
        // The new aggregation covers the nodes of the last coarse operator, so its row count
        // matches that operator: 64 coarse nodes give a 4^3 grid and aggregate into 8 cells.
        return GalerkinLevel(MakeConstView(last.coarseOperator), Aggregation(GridOf(last.Size())));
    };
    // The function object is captured by value and so outlives this call, but whatever it captured
    // by reference stays shared. RelaxationFactors uses that to change the estimate after the
    // steps are built.
    steps.largestEigenvalue = [lambda](const BlockSparseMatrixView<float const, 3>&, const krylov::AMGBlocks<float>&,
                                       int32_t) { return lambda(); };
    return steps;
}

std::vector<float> Apply(const AMGPrec<float, 3>& prec, const Vec& in) {
    // The output starts at 99 so that a cycle which adds to it, or leaves rows unwritten, shows up
    // as a wrong value.
    std::vector<float> out(size_t(in.Rows()), 99.0f);
    prec.Solve(krylov::ConstVectorView<float>(in.Data(), in.Rows()), krylov::VectorView<float>(out.data(), in.Rows()));
    return out;
}

// Every participant runs ConcurrentSolve on its node-aligned rows, meeting at one barrier.
std::vector<float> ApplyConcurrently(TaskScheduler& scheduler, const AMGPrec<float, 3>& prec, const Vec& in,
                                     int participants) {
    return ConcurrentApply(scheduler, prec, std::vector<float>(in.Data(), in.Data() + in.Rows()), participants, 3);
}

void ExpectClose(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
    // A fatal assertion returns from this helper only; the calling test carries on. The size check
    // comes first because the loop indexes both vectors by the same i.
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (float w : want) {
        // The tolerance is relative to the largest expected magnitude, not to each entry, so small
        // entries are not held to their own scale. If all expected values are zero, the match must
        // be exact.
        scale = std::max(scale, std::abs(double(w)));
    }
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tolerance * scale) << i;
    }
}

// The fixture supplies Messages(), from which the relaxation test reads the logged warnings.
class AmgPrecTest : public LogCaptureTest {};

// 2 and 3 levels (8^3 nodes coarsen to 64, then 8; the next step, to a single node, is dropped),
// every smoother kind, 1 to 3 participants: the concurrent cycle is the cycle.
TEST_F(AmgPrecTest, ConcurrentSolveEqualsSolve) {
    TaskScheduler scheduler(4);
    for (int32_t g : {4, 8}) {
        const Blocks a = BlockPoisson3D(g);
        const Vec in = Ramp(a.Rows());
        for (Smoother smoother : {Smoother::BlockJacobi, Smoother::ApproximateJacobi, Smoother::ColoredSSOR}) {
            SCOPED_TRACE(g * 10 + int(smoother));
            AMGParams params;
            params.smoother = smoother;
            // Two sweeps make the second one start from a non-zero iterate, a path that a single
            // sweep from zero does not take.
            params.numPreSmooth = 2;
            const AMGPrec<float, 3> prec(MakeConstView(a), params, GridSteps());
            // NumLevels does not count the coarsest operator as a level of its own. For g = 4 the
            // one level maps 64 nodes to 8; for g = 8 the two levels map 512 to 64 and 64 to 8.
            EXPECT_EQ(prec.NumLevels(), g == 4 ? 1 : 2);
            const std::vector<float> serial = Apply(prec, in);
            for (int participants : {1, 2, 3}) {
                SCOPED_TRACE(participants);
                ExpectClose(ApplyConcurrently(scheduler, prec, in, participants), serial, 1e-5);
            }
        }
    }
}

// A one-level hierarchy whose coarse operator is one 3 x 3 block: smoothing, restriction to 3
// unknowns, the 3 x 3 coarse inverse and prolongation, against the two-grid cycle in double.
TEST_F(AmgPrecTest, OneLevelWithOneCoarseNodeIsTheTwoGridCycle) {
    const Blocks a = BlockPoisson3D(2);
    const int32_t n = a.Rows();
    AMGHierarchySteps<float> steps = GridSteps();
    // Replaces only the first level's construction. Its coarse operator has a single node, which
    // is below the two nodes needed to go on, so the coarsening step is not reached.
    steps.buildLevel = [](const BlockSparseMatrixView<float const, 3>& fine, const AMGParams&) {
        return GalerkinLevel(fine, SingleAggregate(fine.BlockRows()));
    };
    AMGParams params;
    // A given factor keeps the eigenvalue estimate out of the cycle, so the reference can use the
    // same 0.6. The sweep counts stay at their defaults, and the reference below assumes one sweep
    // before and one after the coarse correction.
    params.relaxationFactor = 0.6f;
    const AMGPrec<float, 3> prec(MakeConstView(a), params, steps);
    ASSERT_EQ(prec.NumLevels(), 1);
    EXPECT_EQ(prec.CoarseInverse().Rows(), 3);

    const DenseD A = ToDenseD(a);
    // The widened prolongation has three columns, one per unknown of the single coarse node, so
    // the triple product P^T A P below is 3 x 3.
    const DenseD P = Widened(SingleAggregate(a.BlockRows()));
    DenseD Ac(3, std::vector<double>(3, 0.0));
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    Ac[size_t(r)][size_t(c)] += P[size_t(i)][size_t(r)] * A[size_t(i)][size_t(j)] * P[size_t(j)][size_t(c)];
                }
            }
        }
    }
    // Inverse of the 3 x 3 coarse matrix and of each diagonal block, by cofactors.
    auto inverse3 = [](const double m[3][3], double inv[3][3]) {
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // The cyclic indices carry the cofactor signs, and swapping r and c gives the
                // transpose. For inv[0][1] they are r1 = 2, r2 = 0, c1 = 1, c2 = 2, which yields
                // (m21 m02 - m22 m01) / det. The determinant must be non-zero.
                const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
            }
        }
    };
    // Applies the inverse of the 3 x 3 diagonal blocks without any relaxation; the callers
    // multiply by w themselves.
    auto jacobi = [&](const std::vector<double>& v) {
        std::vector<double> out(static_cast<size_t>(n));
        for (int32_t k = 0; k < n / 3; ++k) {
            double m[3][3], inv[3][3];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    m[r][c] = A[size_t(3 * k + r)][size_t(3 * k + c)];
                }
            }
            inverse3(m, inv);
            for (int r = 0; r < 3; ++r) {
                out[size_t(3 * k + r)] = 0.0;
                for (int c = 0; c < 3; ++c) {
                    out[size_t(3 * k + r)] += inv[r][c] * v[size_t(3 * k + c)];
                }
            }
        }
        return out;
    };
    // Returns b - A x with the full dense operator. Taking b as the starting value leaves the
    // caller's vector untouched.
    auto residual = [&](const std::vector<double>& b, const std::vector<double>& x) {
        std::vector<double> r = b;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < n; ++j) {
                r[size_t(i)] -= A[size_t(i)][size_t(j)] * x[size_t(j)];
            }
        }
        return r;
    };
    const Vec in = Ramp(n);
    std::vector<double> b(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        b[size_t(i)] = in[i];
    }
    const double w = 0.6;
    // The first sweep starts from x = 0, where the residual is b itself, so x is simply w D^-1 b.
    std::vector<double> x = jacobi(b);
    for (double& value : x) {
        value *= w;
    }
    const std::vector<double> r = residual(b, x);
    // Restriction with P^T: the residual left by pre-smoothing is summed over all nodes,
    // separately for each of the three unknowns.
    double rc[3] = {0, 0, 0};
    for (int32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            rc[c] += P[size_t(i)][size_t(c)] * r[size_t(i)];
        }
    }
    double m[3][3], inv[3][3];
    for (int rr = 0; rr < 3; ++rr) {
        for (int c = 0; c < 3; ++c) {
            m[rr][c] = Ac[size_t(rr)][size_t(c)];
        }
    }
    inverse3(m, inv);
    for (int32_t i = 0; i < n; ++i) {
        for (int rr = 0; rr < 3; ++rr) {
            for (int c = 0; c < 3; ++c) {
                // Adds P A_c^-1 rc to the smoothed iterate. This must be complete before the
                // post-smoothing residual is formed, since that sweep works on the corrected x.
                x[size_t(i)] += P[size_t(i)][size_t(rr)] * inv[rr][c] * rc[c];
            }
        }
    }
    const std::vector<double> post = jacobi(residual(b, x));
    std::vector<float> want(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        want[size_t(i)] = float(x[size_t(i)] + w * post[size_t(i)]);
    }
    ExpectClose(Apply(prec, in), want, 1e-5);
}

// Without smoothing the cycle is the pure coarse correction P A_c^-1 R b (pre-smoothing 0: bc = R
// b), and it skips the post-smoothing.
TEST_F(AmgPrecTest, NoSmoothingIsTheCoarseCorrection) {
    const Blocks a = BlockPoisson3D(4);
    AMGParams params;
    params.numPreSmooth = 0;
    params.numPostSmooth = 0;
    AMGHierarchySteps<float> steps = GridSteps();
    // A copy of the last level has the same size, so the loop sees no progress and drops it,
    // leaving one level.
    steps.coarsen = [](const AMGLevel<float>& last, const AMGParams&) { return AMGLevel<float>(last); };
    const AMGPrec<float, 3> prec(MakeConstView(a), params, steps);
    ASSERT_EQ(prec.NumLevels(), 1);
    const Vec in = Ramp(a.Rows());
    // The reference reuses the preconditioner's own transfer operators and coarse inverse. It
    // therefore checks how the cycle combines them, not whether the inverse itself is accurate.
    const AMGLevel<float>& level = prec.GetLevel(0);
    const DenseD R = Widened(level.restriction);
    const DenseD P = Widened(level.prolongation);
    const int32_t nc = level.coarseOperator.Rows();
    std::vector<double> bc(size_t(nc), 0.0);
    for (int32_t i = 0; i < nc; ++i) {
        for (int32_t j = 0; j < a.Rows(); ++j) {
            bc[size_t(i)] += R[size_t(i)][size_t(j)] * in[j];
        }
    }
    std::vector<double> xc(size_t(nc), 0.0);
    for (int32_t i = 0; i < nc; ++i) {
        for (int32_t j = 0; j < nc; ++j) {
            xc[size_t(i)] += prec.CoarseInverse()(i, j) * bc[size_t(j)];
        }
    }
    std::vector<float> want(size_t(a.Rows()), 0.0f);
    for (int32_t i = 0; i < a.Rows(); ++i) {
        double s = 0.0;
        for (int32_t j = 0; j < nc; ++j) {
            s += P[size_t(i)][size_t(j)] * xc[size_t(j)];
        }
        want[size_t(i)] = float(s);
    }
    ExpectClose(Apply(prec, in), want, 1e-5);
}

// The level loop: level 0 always; a coarsening is kept while it makes progress and yields more than
// one node; a level below 2 nodes ends the list.
TEST(AmgLevelLoop, StopRules) {
    struct Case {
        std::vector<int32_t> sizes; // level 0's size, then what each coarsening returns
        int32_t levels;
    };
    // In {27, 8, 2, 2} the size 2 is still large enough to coarsen again, but the next result is
    // also 2 and is dropped, leaving 3 levels. In {64, 8, 1} the single-node result is dropped,
    // leaving 2.
    const std::vector<Case> cases = {
        {{1}, 1},
        {{8, 8}, 1},
        {{8, 1}, 1},
        {{27, 8, 2, 2}, 3},
        {{27, 8, 0}, 3},
        {{64, 8, 1}, 2},
    };
    for (const Case& c : cases) {
        size_t next = 0;
        auto levelOf = [&c, &next](const AMGParams&) {
            AMGLevel<float> level;
            // An operator with n block rows has n + 1 row pointers, so sizing this array is enough
            // to give the level its size; no blocks are needed. The checked at() throws if the
            // loop asks for more levels than the case lists.
            level.coarseOperator._ptr.Resize(size_t(c.sizes.at(next++)) + 1, 0);
            return level;
        };
        AMGHierarchySteps<float> steps;
        steps.buildLevel = [&](const BlockSparseMatrixView<float const, 3>&, const AMGParams& p) { return levelOf(p); };
        steps.coarsen = [&](const AMGLevel<float>&, const AMGParams& p) { return levelOf(p); };
        DynamicArray<AMGLevel<float>> levels;
        krylov::BuildLevelList<float>(BlockSparseMatrixView<float const, 3>(), AMGParams(), steps, levels);
        EXPECT_EQ(int32_t(levels.size()), c.levels) << c.sizes.size();
        // Together with the checked access this fixes the number of step calls exactly: a loop
        // that stops too early leaves sizes unread.
        EXPECT_EQ(next, c.sizes.size());
    }
}

// Relaxation: a given factor everywhere without an estimate; automatic block Jacobi takes
// (4/3) / (lambda 1.1) per level, and keeps 2/3 with a warning when the estimate or the factor is
// not positive and finite.
TEST_F(AmgPrecTest, RelaxationFactors) {
    const Blocks a = BlockPoisson3D(8);
    int estimates = 0;
    float lambda = 2.0f;
    // Captures by reference, so the counter sees every call and later assignments to lambda reach
    // the same steps object.
    const AMGHierarchySteps<float> steps = GridSteps([&] {
        ++estimates;
        return lambda;
    });
    AMGParams given;
    given.relaxationFactor = 0.5f;
    const AMGPrec<float, 3> fixed(MakeConstView(a), given, steps);
    EXPECT_EQ(estimates, 0);
    EXPECT_EQ(fixed.LevelRelaxation(0), 0.5f);
    EXPECT_EQ(fixed.LevelRelaxation(1), 0.5f);

    const AMGPrec<float, 3> automatic(MakeConstView(a), AMGParams(), steps);
    // One estimate per level of the two-level hierarchy. With lambda = 2 the factor is 1.3333 /
    // 2.2, about 0.606.
    EXPECT_EQ(estimates, 2);
    EXPECT_FLOAT_EQ(automatic.LevelRelaxation(1), (4.0f / 3.0f) / (2.0f * 1.1f));

    struct Case {
        float lambda;
        std::string message;
    };
    // The two cases fail at different points. Zero is rejected as an estimate; 1e-40 is positive
    // and passes, but dividing 4/3 by 1.1e-40 gives about 1.2e40, beyond the float range, so the
    // factor becomes infinite.
    for (const Case& c : {Case{0.0f, "Spectral-radius estimate was not positive and finite."},
                          Case{1e-40f, "Computed relaxation factor was not positive and finite."}}) {
        lambda = c.lambda;
        const size_t before = Messages().size();
        const AMGPrec<float, 3> skipped(MakeConstView(a), AMGParams(), steps);
        EXPECT_FLOAT_EQ(skipped.LevelRelaxation(0), 2.0f / 3.0f);
        const std::vector<LoggedMessage> logged = Messages();
        // Both levels log a warning, so the count rises by two and the last message belongs to
        // level 1. The count is taken relative to before because messages accumulate over the
        // cases.
        ASSERT_EQ(logged.size(), before + 2);
        EXPECT_EQ(logged.back().channel, LogChannel::Warning);
        EXPECT_EQ(logged.back().message, "AMG auto relaxation factor skipped at level 1: " + c.message +
                                             " Using the current relaxation factor for that level.\n");
    }
    // The other smoothers use 2/3.
    AMGParams ssor;
    ssor.smoother = Smoother::ColoredSSOR;
    const AMGPrec<float, 3> withSsor(MakeConstView(a), ssor, steps);
    EXPECT_FLOAT_EQ(withSsor.LevelRelaxation(0), 2.0f / 3.0f);
}

TEST_F(AmgPrecTest, RefusalsAndAlignment) {
    auto& reports = RecordAssertions();
    const Matrix<float, -1, -1> dense(6, 6);
    // A dense matrix is reported at construction, yet the object stays usable: its Solve writes
    // zeros, which the 99 prefilled by Apply makes visible.
    const AMGPrec<float, 3> refused(dense);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "AMG preconditioner is only supported for (Block)SparseMatrix types.");
    const Vec in = Ramp(6);
    for (float value : Apply(refused, in)) {
        EXPECT_EQ(value, 0.0f);
    }
    // Clears the recorded refusal so that the checks below see only what ConcurrentSolve reports.
    reports.clear();

    const Blocks a = BlockPoisson3D(2);
    const AMGPrec<float, 3> prec(MakeConstView(a), AMGParams(), GridSteps());
    std::vector<float> out(size_t(a.Rows()), 0.0f);
    const Vec x = Ramp(a.Rows());
    // A barrier for a single participant lets the test thread run the concurrent entry point
    // alone, without blocking. The first call covers rows 3 to 9, whole nodes; the second ends at
    // row 10, inside a node.
    krylov::BarrierHandle one(1);
    prec.ConcurrentSolve(krylov::ConstVectorView<float>(x.Data(), x.Rows()),
                         krylov::VectorView<float>(out.data(), a.Rows()), krylov::ConcurrentSolveData{0, 1, 3, 9, &one});
    EXPECT_TRUE(reports.empty());
    prec.ConcurrentSolve(krylov::ConstVectorView<float>(x.Data(), x.Rows()),
                         krylov::VectorView<float>(out.data(), a.Rows()),
                         krylov::ConcurrentSolveData{0, 1, 3, 10, &one});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].message, "Start and end rows must be a multiple of the number of DoFs per node.");
}

// C = S B into a given pattern, against the dense product.
TEST(AmgCoarseProducts, SparseTimesBlockRows) {
    const Blocks b = BlockPoisson3D(3);
    // A 3^3 grid aggregates into one cell, so s is a single row of 27 ones and the product is one
    // block row holding the column sums of b's blocks.
    const Scalar s = Transposed(Aggregation(3));
    const DenseD want = Mul(Widened(s), ToDenseD(b));
    Blocks c = FromDenseD(want, false);
    krylov::details::SparseMatProduct<float>(s, b, c);
    const DenseD got = ToDenseD(c);
    for (size_t i = 0; i < want.size(); ++i) {
        for (size_t j = 0; j < want[0].size(); ++j) {
            EXPECT_NEAR(got[i][j], want[i][j], 1e-5) << i << "," << j;
        }
    }
}

// The last participant to arrive at the phase barrier does not wait; the next phase's level moves
// on by the participant count.
TEST(AmgPhaseBarrier, LastArrivalPassesStraightThrough) {
    krylov::BarrierHandle first(3);
    krylov::BarrierHandle last = first.Share();
    // Presets the shared counter as if two of the three participants had already arrived. The call
    // below brings it to 3 and must return at once; with no other thread running, a wait would
    // hang the test.
    first.counter->store(2);
    krylov::ArriveAndWait(last);
    EXPECT_EQ(first.counter->load(), 3u);
    // The counter is not reset between phases. The handle's target moves up by the participant
    // count instead, from 3 to 6, so the next phase ends at six arrivals.
    EXPECT_EQ(last.target, 6u);
}

// The factory builds the cycle over 3 x 3 block operators with the installed hierarchy steps
// (else the built-in ones), and parallel CG applies it concurrently.
TEST_F(AmgPrecTest, FactoryRowAndParallelSolve) {
    const Blocks a = BlockPoisson3D(8);
    krylov::SetAMGHierarchySteps(nullptr);
    EXPECT_EQ(krylov::GetAMGHierarchySteps(), &krylov::BuiltInAMGHierarchySteps());
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((details::CreatePreconditioner<float, 3>(a, PreconditionerType::AMG)->GetType()), PreconditionerType::AMG);
    const AMGHierarchySteps<float> steps = GridSteps();
    // The installed pointer refers to this local object and is not a copy, as the next check
    // shows, so steps must stay alive for as long as it is installed.
    krylov::SetAMGHierarchySteps(&steps);
    EXPECT_EQ(krylov::GetAMGHierarchySteps(), &steps);
    EXPECT_EQ((details::CreatePreconditioner<float, 3>(a, PreconditionerType::AMG)->GetType()), PreconditionerType::AMG);
    const Vec b = Ramp(a.Rows());
    auto iterations = [&](LinearSolverType type, PreconditionerType kind) {
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = kind;
        params.relTol = 1e-6;
        params.maxIter = 500;
        LinearSolver<float> solver(params);
        Vec x(a.Rows());
        // Each run starts from zero, so the iteration counts of the different solvers and
        // preconditioners can be compared.
        x.SetZero();
        const LinearSolverStatus status = solver.Solve<3>(a, b, x, true);
        EXPECT_TRUE(status.converged);
        return status.iterations;
    };
    TaskScheduler scheduler(4);
    const int32_t jacobi = iterations(LinearSolverType::CG, PreconditionerType::BlockJacobi);
    const int32_t multigrid = iterations(LinearSolverType::CG, PreconditionerType::AMG);
    EXPECT_LT(multigrid, jacobi);
    // Allows a difference of two iterations, since summing in a different order changes rounding
    // and can shift the step at which the tolerance is met.
    EXPECT_NEAR(iterations(LinearSolverType::ParallelCG, PreconditionerType::AMG), multigrid, 2);
    // The cycle applied concurrently by a started group (a patient start deadline).
    const AMGPrec<float, 3> prec(MakeConstView(a), AMGParams(), steps);
    Vec x(a.Rows());
    x.SetZero();
    // Uses the same 1e-6 tolerance as the runs above, and the solve below has the same cap of 500
    // iterations, so its count can be compared with multigrid.
    krylov::StatusResidualL2<krylov::UsualDot, float> criterion(0.0f, 1e-6f, 1e4f);
    const LinearSolverStatus status = krylov::ParallelPCG(
        a, krylov::ConstVectorView<float>(b.Data(), b.Rows()), krylov::VectorView<float>(x.Data(), x.Rows()),
        details::PrecApplyer<float>(prec), 500, criterion, false, VerbosityLevel::Silent, true, 1000000000);
    EXPECT_TRUE(status.converged);
    EXPECT_NEAR(status.iterations, multigrid, 2);
    // Restores the built-in steps before the local ones are destroyed; otherwise later tests would
    // follow a dangling pointer. The checks in this test are non-fatal, so a failed one still
    // reaches this line.
    krylov::SetAMGHierarchySteps(nullptr);
}

} // namespace
} // namespace tarvo::testing
