/*
 * Checks the SSOR, block SSOR, incomplete LU, incomplete Cholesky and coloured SSOR
 * preconditioners against independent answers. Helpers at the top build test matrices and input
 * vectors, run one preconditioner solve, and compute SSOR straight from its formula in double
 * precision. The tests feed the same matrix as dense, compressed-row and block compressed-row
 * operators and compare the outputs with the reference, with each other or with numbers worked out
 * by hand. Failure paths are observed through captured log messages and recorded assertions. The
 * later tests run concurrent solves on a task scheduler and count Krylov iterations with and
 * without preconditioning.
 */
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/incomplete_cholesky_prec.h"
#include "tarvo_core/linear_algebra/krylov/relaxed_ilu_prec.h"
#include "tarvo_core/linear_algebra/krylov/ssor_prec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "linear_algebra/krylov/concurrent_apply.h"
#include "linear_algebra/krylov/krylov_test_support.h"
#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/gmres.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/run_on_idle_workers.h"

namespace tarvo::testing {
namespace {

using Dense = Matrix<float, -1, -1>;
using krylov::BlockSSORPrec;
using krylov::ColoredSSORPrec;
using krylov::IncompleteCholeskyPrec;
using krylov::RelaxedILUPrec;
using krylov::SSORPrec;

// The output starts at -99 in each entry, so a row the solve fails to write shows up as a plainly
// wrong value instead of passing as a zero.
std::vector<float> Apply(const Preconditioner<float>& prec, const std::vector<float>& in) {
    std::vector<float> out(in.size(), -99.0f);
    prec.Solve(krylov::ConstVectorView<float>(in.data(), int32_t(in.size())),
               krylov::VectorView<float>(out.data(), int32_t(out.size())));
    return out;
}

// off goes below the diagonal and offUpper above it, so different values give a non-symmetric
// matrix. The diagonal grows by 0.25 per row to make the pivots differ: with diag = 3 the first
// three entries are 3, 3.25 and 3.5.
Dense Tridiagonal(int32_t n, float diag, float off, float offUpper) {
    Dense a(n, n);
    a.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        a(i, i) = diag + 0.25f * float(i);
        if (i > 0) {
            a(i, i - 1) = off;
            a(i - 1, i) = offUpper;
        }
    }
    return a;
}

// Fixed, uneven values, not a monotone ramp: the entries start 1, 3.09, 1.11. Neighbouring rows
// get different inputs, so mixing up two rows changes the result, and repeated runs see the same
// data.
std::vector<float> Ramp(int32_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        v[size_t(i)] = 1.0f + 0.37f * float((i * 7) % 11) - 0.5f * float(i % 3);
    }
    return v;
}

// A g x g grid of nodes with b unknowns each: diagonally dominant diagonal blocks and full coupling
// blocks between grid neighbours, so every entry of a stored block is non-zero and the elimination
// drops fill between nodes. The lower coupling is 0.7 times the upper one unless symmetric.
Dense BlockGrid(int32_t g, int32_t b, bool symmetric) {
    const int32_t n = g * g * b;
    Dense a(n, n);
    a.SetZero();
    for (int32_t node = 0; node < g * g; ++node) {
        for (int32_t l = 0; l < b; ++l) {
            for (int32_t m = 0; m < b; ++m) {
                // The off-diagonal entries depend on l + m, which keeps each diagonal block
                // symmetric: (0, 1) and (1, 0) are both 0.25.
                a(node * b + l, node * b + m) = l == m ? 12.0f + 0.3f * float((node + l) % 4) : 0.5f / float(1 + l + m);
            }
        }
        const int32_t x = node % g;
        // Looks at the left and the upper neighbour, -1 standing for a missing one, so each grid
        // edge is handled once, from its higher-numbered node. With g = 4, node 5 couples to nodes
        // 4 and 1, while node 0 finds neither.
        for (int32_t other : {x > 0 ? node - 1 : -1, node >= g ? node - g : -1}) {
            if (other < 0) {
                continue;
            }
            for (int32_t l = 0; l < b; ++l) {
                for (int32_t m = 0; m < b; ++m) {
                    const float v = (l == m ? -1.0f : 0.0f) - 0.1f * float(1 + (l * b + m + node) % 3);
                    // other is smaller than node, so v lands below the diagonal and its mirrored
                    // entry, v or 0.7 v, lands above it. v is never zero: it lies between -1.1 and
                    // -1.3 where l == m and between -0.1 and -0.3 elsewhere.
                    a(node * b + l, other * b + m) = v;
                    a(other * b + m, node * b + l) = symmetric ? v : 0.7f * v;
                }
            }
        }
    }
    return a;
}

// Sums each row in double and rounds once at the end, so that the rounding of the check itself
// stays small beside the errors being measured.
std::vector<float> Product(const Dense& a, const std::vector<float>& x) {
    std::vector<float> y(size_t(a.Rows()), 0.0f);
    for (int32_t i = 0; i < a.Rows(); ++i) {
        double s = 0.0;
        for (int32_t j = 0; j < a.Cols(); ++j) {
            s += double(a(i, j)) * double(x[size_t(j)]);
        }
        y[size_t(i)] = float(s);
    }
    return y;
}

// The SSOR preconditioner by its definition, in double: out = (D/w + U)^-1 (2 - w)/w D (D/w + L)^-1
// in, with D the point diagonal (block = 1) or the 3 x 3 diagonal blocks (block = 3).
std::vector<double> ReferenceSsor(const Dense& a, const std::vector<float>& in, double w, int block) {
    const int32_t n = a.Rows();
    // Integer division groups the rows: with block = 3, rows 3 to 5 share the quotient 1. With
    // block = 1 the test reduces to i == j.
    auto inDiagonalBlock = [&](int32_t i, int32_t j) { return i / block == j / block; };
    // Solves (D/w + strict part) y = rhs, forward or backward, through the diagonal blocks.
    auto sweep = [&](const std::vector<double>& rhs, bool forward) {
        std::vector<double> y(size_t(n), 0.0);
        // n has to be a multiple of block, because the division would leave trailing rows unsolved
        // at 0. block may be at most 3, the size of r and m below.
        const int32_t nb = n / block;
        for (int32_t s = 0; s < nb; ++s) {
            const int32_t k = forward ? s : nb - 1 - s;
            double r[3];
            double m[3][3];
            for (int32_t l = 0; l < block; ++l) {
                const int32_t i = block * k + l;
                r[l] = rhs[size_t(i)];
                for (int32_t j = 0; j < n; ++j) {
                    // Moves the already solved blocks to the right-hand side: smaller columns when
                    // going forward, larger ones when going backward. Columns in the row's own
                    // diagonal block are left out here because the dense solve below treats them
                    // together.
                    if (!inDiagonalBlock(i, j) && (forward ? j < i : j > i)) {
                        r[l] -= double(a(i, j)) * y[size_t(j)];
                    }
                }
                for (int32_t c = 0; c < block; ++c) {
                    // The whole diagonal block is divided by w, including its off-diagonal
                    // entries, as D in D/w stands for the full block when block = 3.
                    m[l][c] = double(a(i, block * k + c)) / w;
                }
            }
            // Small dense solve (Gaussian elimination without pivoting; the test blocks are SPD).
            for (int32_t p = 0; p < block; ++p) {
                for (int32_t q = p + 1; q < block; ++q) {
                    const double f = m[q][p] / m[p][p];
                    for (int32_t c = p; c < block; ++c) {
                        m[q][c] -= f * m[p][c];
                    }
                    r[q] -= f * r[p];
                }
            }
            // Back substitution overwrites r with the solution from the last row up, so r[c] for c
            // > p already holds a solved value when row p reads it.
            for (int32_t p = block - 1; p >= 0; --p) {
                double v = r[p];
                for (int32_t c = p + 1; c < block; ++c) {
                    v -= m[p][c] * r[c];
                }
                r[p] = v / m[p][p];
            }
            for (int32_t l = 0; l < block; ++l) {
                y[size_t(block * k + l)] = r[l];
            }
        }
        return y;
    };
    std::vector<double> rhs(in.begin(), in.end());
    // The three factors are applied right to left: forward sweep, multiplication by (2 - w)/w D,
    // backward sweep. The middle step uses D itself, not D/w.
    const std::vector<double> y = sweep(rhs, true);
    std::vector<double> scaled(size_t(n), 0.0);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = i / block;
        for (int32_t c = 0; c < block; ++c) {
            scaled[size_t(i)] += (2.0 - w) / w * double(a(i, block * k + c)) * y[size_t(block * k + c)];
        }
    }
    return sweep(scaled, false);
}

// The allowed error is absolute for small values and relative for large ones: with tol = 1e-5, an
// expected 3 may be off by 4e-5. The size check comes first because the loop indexes both vectors.
// Its ASSERT leaves this helper but not the calling test.
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << "row " << i;
    }
}

// Adds nothing to its base. It gives the tests below one common suite name, which TEST_F takes
// from the fixture class.
class SsorIncompleteTest : public LogCaptureTest {};

// ---- SSOR and block SSOR

TEST_F(SsorIncompleteTest, SsorMatchesItsDefinition) {
    const Dense small = FromRows({{2, 1}, {1, 2}});
    const SSORPrec<float, Dense> gaussSeidel(small, 1.0f);
    // By hand with w = 1: the forward sweep gives 0.5 and (1 - 0.5)/2 = 0.25, multiplying by D
    // gives 1 and 0.5, and the backward sweep gives 0.25 for row 1 and (1 - 0.25)/2 = 0.375 for
    // row 0. These are exact in binary floating point, so an exact comparison works.
    EXPECT_EQ(Apply(gaussSeidel, {1, 1}), (std::vector<float>{0.375f, 0.25f}));
    EXPECT_EQ(gaussSeidel.GetType(), PreconditionerType::SSOR);

    const Dense a = Laplacian2D(5);
    const OwningSparseMatrix sparse = DenseToSparse<float>(ConstDenseMatrixViewOf<float>(a.Data(), 25, 25), true);
    const std::vector<float> in = Ramp(25);
    // Covers both sides of 1, where the middle factor (2 - w)/w changes direction: it is 1 for w =
    // 1, about 0.54 for 1.3 and about 1.86 for 0.7.
    for (float w : {1.0f, 1.3f, 0.7f}) {
        SCOPED_TRACE(w);
        const std::vector<double> want = ReferenceSsor(a, in, w, 1);
        ExpectNear(Apply(SSORPrec<float, Dense>(a, w), in), want, 1e-5);
        ExpectNear(Apply(SSORPrec<float, OwningSparseMatrix>(sparse, w), in), want, 1e-5);
    }

    // In place, and one participant over all rows, give the same as Solve.
    const SSORPrec<float, OwningSparseMatrix> prec(sparse, 1.2f);
    const std::vector<float> expected = Apply(prec, in);
    std::vector<float> inPlace = in;
    // Both views cover the same storage, so the result can match only if the solve reads each
    // input entry before writing over it.
    prec.Solve(krylov::ConstVectorView<float>(inPlace.data(), 25), krylov::VectorView<float>(inPlace.data(), 25));
    EXPECT_EQ(inPlace, expected);
    std::vector<float> ranged(25, 0.0f);
    // The third and fourth values of the braces are the first row and the end row of the
    // participant's range, here all 25 rows.
    prec.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), 25), krylov::VectorView<float>(ranged.data(), 25),
                         {0, 1, 0, 25, nullptr});
    EXPECT_EQ(ranged, expected);
    // Two participants: each applies SSOR of its own diagonal sub-matrix.
    std::vector<float> halves(25, 0.0f);
    // The two ranges are solved one after the other on this thread, yet the second must not pick
    // up the first one's results. The reference below has no coupling between the ranges, so any
    // such use would show.
    for (auto range : {std::pair{0, 10}, std::pair{10, 25}}) {
        prec.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), 25),
                             krylov::VectorView<float>(halves.data(), 25), {0, 2, range.first, range.second, nullptr});
    }
    Dense blockDiagonal = a;
    for (int32_t i = 0; i < 25; ++i) {
        for (int32_t j = 0; j < 25; ++j) {
            // True when i and j lie on opposite sides of row 10, which clears entries such as (9,
            // 10) and (10, 9). What remains are two independent diagonal sub-matrices of 10 and 15
            // rows.
            if ((i < 10) != (j < 10)) {
                blockDiagonal(i, j) = 0.0f;
            }
        }
    }
    ExpectNear(halves, ReferenceSsor(blockDiagonal, in, 1.2, 1), 1e-5);
}

TEST_F(SsorIncompleteTest, RelaxationCloseToOneCountsAsOne) {
    const Dense a = Laplacian2D(3);
    const std::vector<float> in = Ramp(9);
    const std::vector<float> one = Apply(SSORPrec<float, Dense>(a, 1.0f), in);
    const std::vector<float> blockOne = Apply(BlockSSORPrec<float, 3, Dense>(a, 1.0f), in);
    // 1 + 2^-23 is within 2^-22 of 1: no scaling pass runs, so the results are bit-identical.
    const float nearOne = 1.0f + 1.1920929e-7f;
    EXPECT_EQ(Apply(SSORPrec<float, Dense>(a, nearOne), in), one);
    EXPECT_EQ(Apply(BlockSSORPrec<float, 3, Dense>(a, nearOne), in), blockOne);
    // This is 1 + 2^-21, twice the 2^-22 tolerance away from 1. The scaling pass now runs, and
    // rounding makes at least one entry differ from the w = 1 result.
    const float beyond = 1.0f + 4.7683716e-7f;
    EXPECT_NE(Apply(SSORPrec<float, Dense>(a, beyond), in), one);
    EXPECT_NE(Apply(BlockSSORPrec<float, 3, Dense>(a, beyond), in), blockOne);
}

TEST_F(SsorIncompleteTest, BlockSsorMatchesItsDefinition) {
    const Dense a = Laplacian2D(3);
    const OwningSparseMatrix sparse = DenseToSparse<float>(ConstDenseMatrixViewOf<float>(a.Data(), 9, 9), true);
    const std::vector<float> in = Ramp(9);
    for (float w : {1.0f, 1.4f}) {
        SCOPED_TRACE(w);
        const std::vector<double> want = ReferenceSsor(a, in, w, 3);
        ExpectNear(Apply(BlockSSORPrec<float, 3, Dense>(a, w), in), want, 1e-5);
        ExpectNear(Apply(BlockSSORPrec<float, 3, OwningSparseMatrix>(sparse, w), in), want, 1e-5);
    }
    // The extra parentheses are needed: without them the preprocessor would split the macro
    // argument at the commas between the template arguments.
    EXPECT_EQ((BlockSSORPrec<float, 3, Dense>(a, 1.0f).GetType()), PreconditionerType::BlockSSOR);

    // One block: block Jacobi times w (2 - w).
    const Dense one = FromRows({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}});
    krylov::BlockJacobiPrec<float, 3> jacobi;
    jacobi.SetNumericalValues(one);
    const std::vector<float> j = Apply(jacobi, {1, 2, 3});
    const std::vector<float> s = Apply(BlockSSORPrec<float, 3, Dense>(one, 1.5f), {1, 2, 3});
    for (size_t i = 0; i < 3; ++i) {
        // With a single block there is no L or U, so the formula collapses to w D^-1 times (2 -
        // w)/w D times w D^-1, which is w (2 - w) D^-1. For w = 1.5 the factor is 1.5 * 0.5 =
        // 0.75.
        EXPECT_NEAR(s[i], 1.5f * 0.5f * j[i], 1e-6f);
    }

    // A singular diagonal block maps its rows to 0 in both sweeps, after the singular message.
    Dense singular = Laplacian2D(3);
    // Fills the middle 3 x 3 diagonal block with ones, which makes its three rows equal and the
    // block singular. The couplings to the other two blocks stay as they were.
    for (int32_t r = 3; r < 6; ++r) {
        for (int32_t c = 3; c < 6; ++c) {
            singular(r, c) = 1.0f;
        }
    }
    const std::vector<float> out = Apply(BlockSSORPrec<float, 3, Dense>(singular, 1.0f), in);
    for (int32_t r = 3; r < 6; ++r) {
        EXPECT_EQ(out[size_t(r)], 0.0f);
    }
    bool logged = false;
    for (const auto& m : Messages()) {
        // rfind with position 0 can match only at the start, so this is a prefix test that ignores
        // the number printed after the text. The loop accepts the message anywhere in the log.
        logged |= m.channel == LogChannel::Error && m.message.rfind("Matrix is numerically singular", 0) == 0;
    }
    EXPECT_TRUE(logged);

    // reports refers to the live list, so assertions raised after this line appear in it. The
    // recorded assertion does not stop the program, which lets the test go on to check that the
    // output still holds its 5s.
    auto& reports = RecordAssertions();
    std::vector<float> untouched(9, 5.0f);
    BlockSSORPrec<float, 3, Dense>(a, 1.0f).ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), 9),
                                                            krylov::VectorView<float>(untouched.data(), 9),
                                                            {0, 1, 0, 9, nullptr});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Parallel solve not supported for this preconditioner.");
    EXPECT_EQ(untouched, std::vector<float>(9, 5.0f));
}

// Over block compressed rows the SSOR sweeps read the block rows' scalar rows; block SSOR's
// 3 x 3 blocks straddle the operator's 4 x 4 ones.
template <int B> void ExpectBlockOperatorSsorMatches(int32_t g) {
    using BlockOp = OwningBlockSparseMatrix<B>;
    const Dense a = BlockGrid(g, B, false);
    // n must be divisible by 3 as well as by B, since block SSOR always uses 3 x 3 blocks here.
    // The callers' sizes satisfy this: 4 * 4 * 3 = 48 and 3 * 3 * 4 = 36.
    const int32_t n = a.Rows();
    const BlockOp block = DenseToBlockSparse<B, float>(ConstDenseMatrixViewOf<float>(a.Data(), n, n), true);
    const std::vector<float> in = Ramp(n);
    for (float w : {1.0f, 1.3f}) {
        SCOPED_TRACE(w);
        ExpectNear(Apply(SSORPrec<float, BlockOp>(block, w), in), ReferenceSsor(a, in, w, 1), 1e-5);
        ExpectNear(Apply(BlockSSORPrec<float, 3, BlockOp>(block, w), in), ReferenceSsor(a, in, w, 3), 1e-5);
    }
    // Point SSOR's participants (ranges cutting through blocks) give what they give over compressed rows.
    const OwningSparseMatrix scalar = ConvertBlockSparseToSparse<B, float>(MakeConstView(block));
    const SSORPrec<float, BlockOp> blocks(block, 1.2f);
    const SSORPrec<float, OwningSparseMatrix> rows(scalar, 1.2f);
    std::vector<float> got(size_t(n), 0.0f);
    std::vector<float> want(size_t(n), 0.0f);
    // Row 7 is a block boundary for neither size: it cuts the block of rows 6 to 8 when B = 3 and
    // the block of rows 4 to 7 when B = 4.
    for (auto range : {std::pair{0, 7}, std::pair{7, n}}) {
        const krylov::ConcurrentSolveData data{0, 2, range.first, range.second, nullptr};
        blocks.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), n), krylov::VectorView<float>(got.data(), n),
                               data);
        rows.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), n), krylov::VectorView<float>(want.data(), n),
                             data);
    }
    // Compared exactly, not within a tolerance: both forms hold the same values, and the storage
    // format must not change the order of the arithmetic.
    EXPECT_EQ(got, want);
}

TEST_F(SsorIncompleteTest, SsorOverBlockOperatorsMatchesItsDefinition) {
    ExpectBlockOperatorSsorMatches<3>(4);
    ExpectBlockOperatorSsorMatches<4>(3);
}

// ---- the block set-up steps of the solver stacks

TEST_F(SsorIncompleteTest, BlockSetUpOfAFourByFourBlockOperatorStraddlesItsBlocks) {
    // 3 block rows of 4 x 4 blocks: 12 scalar rows, so 4 diagonal 3 x 3 blocks, two of which lie
    // across a 4 x 4 block boundary.
    Dense a(12, 12);
    a.SetZero();
    for (int32_t i = 0; i < 12; ++i) {
        for (int32_t j = 0; j < 12; ++j) {
            // A band of width 2 fills every 3 x 3 diagonal block completely, so an entry fetched
            // from the wrong stored block cannot hide behind a zero. Blocks 1 (rows 3 to 5) and 2
            // (rows 6 to 8) are those crossing the 4 x 4 boundaries at rows 4 and 8.
            if (std::abs(i - j) <= 2) {
                a(i, j) = i == j ? 10.0f + float(i) : 1.0f / float(1 + i + j);
            }
        }
    }
    const OwningBlockSparseMatrix<4> blocks =
        DenseToBlockSparse<4, float>(ConstDenseMatrixViewOf<float>(a.Data(), 12, 12), true);
    krylov::BlockJacobiPrec<float, 3> fromBlocks;
    fromBlocks.SetNumericalValues(blocks);
    krylov::BlockJacobiPrec<float, 3> fromDense;
    fromDense.SetNumericalValues(a);
    ASSERT_EQ(fromBlocks.Blocks().size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        for (int32_t e = 0; e < 9; ++e) {
            EXPECT_EQ(fromBlocks.Blocks()[k].Data()[e], fromDense.Blocks()[k].Data()[e]) << "block " << k;
        }
    }
}

TEST_F(SsorIncompleteTest, IncompleteCholeskyBlockPivotTestsAllPivotsFirst) {
    // Rows of a block row: the 3 x 3 diagonal block followed by two more columns, stride 6.
    const std::vector<float> spd = {4, 2, 0, 1, 2, -1, //
                                    2, 5, 1, 0, 1, -1, //
                                    0, 1, 3, 2, 0, -1};
    std::vector<float> rows = spd;
    // The arguments are the row stride 6 and the 5 columns in use, which leaves the sixth value of
    // each row as padding. A result of 0 means success; otherwise it is the number of the failing
    // pivot, counted from 1.
    ASSERT_EQ(krylov::IncompleteCholeskyBlockPivot<3>(rows.data(), 6, 5), 0);
    // L = chol of the block; rows become L^-1 rows, the diagonal 1/l_jj.
    const double l00 = 2.0, l10 = 1.0, l11 = 2.0, l21 = 0.5, l22 = std::sqrt(3.0 - 0.25);
    EXPECT_NEAR(rows[0], 1.0 / l00, 1e-6);
    EXPECT_NEAR(rows[7], 1.0 / l11, 1e-6);
    EXPECT_NEAR(rows[14], 1.0 / l22, 1e-6);
    // Column 3 of the input is (1, 0, 2), and a forward substitution with L gives 0.5, then (0 - 1
    // * 0.5)/2 = -0.25, then (2 + 0.125)/1.658, about 1.281.
    const double r0 = 1.0 / l00;              // row 0, column 3
    const double r1 = (0.0 - l10 * r0) / l11; // row 1, column 3
    const double r2 = (2.0 - l21 * r1) / l22; // row 2, column 3
    EXPECT_NEAR(rows[3], r0, 1e-6);
    EXPECT_NEAR(rows[6 + 3], r1, 1e-6);
    EXPECT_NEAR(rows[12 + 3], r2, 1e-6);
    // The second 2.0 is 4/l00, row 0's transformed first entry before its place was taken by
    // 1/l00. The result is (2 - 1 * 2)/2 = 0. Using the stored 1/l00 = 0.5 instead would give
    // 0.75.
    EXPECT_NEAR(rows[6 + 0], (2.0 - l10 * 2.0) / l11, 1e-6); // the strict lower part is transformed too

    // entry is the flat position in the rows: 0, 7 and 14 are the three diagonal entries at stride
    // 6. index is the expected return value, counted from 1. With entry 7 set to 1, the second
    // pivot is 1 - 1 * 1 = 0, hence index 2.
    struct Case {
        int32_t entry;
        float value;
        int32_t index;
    };
    // The third pivot 3 - 0.25 - v: a bad value there is found only after the first two passed.
    for (const Case& c :
         {Case{0, 0.0f, 1}, Case{0, -1.0f, 1}, Case{0, 1e-39f, 1}, Case{7, 1.0f, 2}, Case{14, 0.25f, 3},
          Case{14, std::numeric_limits<float>::quiet_NaN(), 3}, Case{14, std::numeric_limits<float>::infinity(), 3}}) {
        SCOPED_TRACE(c.index);
        std::vector<float> bad = spd;
        bad[size_t(c.entry)] = c.value;
        const std::vector<float> before = bad;
        EXPECT_EQ(krylov::IncompleteCholeskyBlockPivot<3>(bad.data(), 6, 5), c.index);
        for (size_t e = 0; e < bad.size(); ++e) {
            // A failed pivot must leave the rows exactly as they were, even if it is the third
            // one, so no row may be changed before all pivots have passed. NaN compares unequal to
            // itself, which is why that entry needs its own test.
            EXPECT_TRUE(bad[e] == before[e] || (std::isnan(bad[e]) && std::isnan(before[e])));
        }
    }
}

// ---- incomplete factorisations

TEST_F(SsorIncompleteTest, IncompleteFactorsOfATridiagonalMatrixAreExact) {
    const int32_t n = 7;
    const Dense nonSymmetric = Tridiagonal(n, 3.0f, -1.0f, -0.5f);
    const Dense spd = Tridiagonal(n, 3.0f, -1.0f, -1.0f);
    const std::vector<float> in = Ramp(n);
    // No fill is dropped, so M^-1 in solves the system.
    auto residual = [&](const Dense& a, const std::vector<float>& x) {
        double worst = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            double s = in[size_t(i)];
            for (int32_t j = 0; j < n; ++j) {
                s -= double(a(i, j)) * double(x[size_t(j)]);
            }
            worst = std::max(worst, std::abs(s));
        }
        return worst;
    };
    // The second argument is the fill level. The third is the relaxation for ILU and the diagonal
    // shift factor for IC; 0 turns either one off.
    const RelaxedILUPrec<Dense> ilu(nonSymmetric, 0, 0.0f);
    EXPECT_LT(residual(nonSymmetric, Apply(ilu, in)), 1e-5);
    const IncompleteCholeskyPrec<Dense> ic(spd, 0, 0.0f);
    EXPECT_LT(residual(spd, Apply(ic, in)), 1e-5);
    EXPECT_EQ(ilu.GetType(), PreconditionerType::ILU0);
    EXPECT_EQ(ic.GetType(), PreconditionerType::IC0);

    // IC's factor is the exact Cholesky factor R (upper) with 1/R(i,i) on the diagonal.
    double d = std::sqrt(double(spd(0, 0)));
    // The factor is a dense n x n array in row order, so index 1 is entry (0, 1) and index n is
    // entry (1, 0). Diagonal places hold reciprocals: here 1/sqrt(3), about 0.577.
    EXPECT_NEAR(ic.Factor()[0], 1.0 / d, 1e-6);
    const double r01 = -1.0 / d;
    EXPECT_NEAR(ic.Factor()[1], r01, 1e-6);
    EXPECT_NEAR(ic.Factor()[size_t(n)], r01, 1e-6); // mirrored
    EXPECT_NEAR(ic.Factor()[size_t(n) + 1], 1.0 / std::sqrt(double(spd(1, 1)) - r01 * r01), 1e-6);
    // ILU's L multiplier l10 = a10 / a00 and U's second pivot.
    EXPECT_NEAR(ilu.Factor()[size_t(n)], -1.0 / 3.0, 1e-6);
    // The second pivot is 3.25 - (-1/3)(-0.5) = 3.0833, and its reciprocal, about 0.324, is what
    // the factor stores.
    EXPECT_NEAR(ilu.Factor()[size_t(n) + 1], 1.0 / (3.25 - 0.5 / 3.0), 1e-6);
}

TEST_F(SsorIncompleteTest, IncompleteFactorsDropFillAndReportPivots) {
    // A diagonal operator: the factor is the reciprocals.
    const Dense diagonal = FromRows({{2, 0}, {0, 4}});
    EXPECT_EQ(Apply(RelaxedILUPrec<Dense>(diagonal, 0, 0.0f), {1, 1}), (std::vector<float>{0.5f, 0.25f}));
    // Cholesky goes through sqrt(2), which is not exact in float, so these results get a tolerance
    // while the ILU ones above are compared exactly.
    const std::vector<float> icOut = Apply(IncompleteCholeskyPrec<Dense>(diagonal, 0, 0.0f), {1, 1});
    EXPECT_NEAR(icOut[0], 0.5f, 1e-7f);
    EXPECT_NEAR(icOut[1], 0.25f, 1e-7f);

    // Shift factor 0.5 on diagonal (2, 4): 0.5 * mean = 1.5 on both diagonal entries.
    const IncompleteCholeskyPrec<Dense> shifted(diagonal, 0, 0.5f);
    EXPECT_EQ(shifted.Shift(), 1.5f);
    EXPECT_NEAR(shifted.Factor()[0], 1.0 / std::sqrt(3.5), 1e-7);
    EXPECT_NEAR(shifted.Factor()[3], 1.0 / std::sqrt(5.5), 1e-7);

    // ILU with relaxation 1 keeps A's row sums: (L U) 1 = A 1 on a matrix whose elimination drops fill.
    const Dense arrow = FromRows({{4, 1, 1}, {1, 4, 0}, {1, 0, 4}});
    // Eliminating row 0 would create fill of 0 - 0.25 * 1 = -0.25 at (1, 2), where arrow has a
    // zero. Relaxation 1 adds it to the diagonal instead: 4 - 0.25 - 0.25 = 3.5. Row 1 of L U then
    // sums to 0.25 * (4 + 1 + 1) + 3.5 = 5, as in the matrix.
    const RelaxedILUPrec<Dense> modified(arrow, 0, 1.0f);
    const std::vector<float> rowSums = {6, 5, 5};
    const std::vector<float> ones = Apply(modified, rowSums);
    for (float v : ones) {
        EXPECT_NEAR(v, 1.0f, 1e-6f);
    }

    // cholesky selects which factorisation to build. message leaves out the line break that ends
    // the logged text; the comparison adds it.
    struct PivotCase {
        const char* name;
        Dense a;
        bool cholesky;
        std::string message;
    };
    // In the second case elimination would turn the zero at (1, 1) into 0 - 1 * 1 = -1, but a zero
    // entry is outside the pattern, so the update is dropped and the pivot stays zero. In the
    // third the second pivot is 1 - 2 * 2 = -3. Rows are counted from 0 in these messages.
    const std::vector<PivotCase> cases = {
        {"ILU zero first pivot", FromRows({{0, 1}, {1, 2}}), false, "Zero pivot at row 0."},
        {"ILU zero diagonal outside the pattern", FromRows({{1, 1}, {1, 0}}), false, "Zero pivot at row 1."},
        {"IC negative pivot", FromRows({{1, 2}, {2, 1}}), true, "Non-positive pivot at position 1"},
    };
    for (const PivotCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing through the loop, so each case compares the count before and after
        // its own construction.
        const size_t before = Messages().size();
        if (c.cholesky) {
            IncompleteCholeskyPrec<Dense> prec(c.a, 0, 0.0f);
            EXPECT_NEAR(prec.Factor()[0], 1.0f, 1e-7f); // the row before the stop is factorised
        } else {
            RelaxedILUPrec<Dense> prec(c.a, 0, 0.0f);
        }
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().channel, LogChannel::Error);
        EXPECT_EQ(messages.back().message, c.message + "\n");
    }

    auto& reports = RecordAssertions();
    const Dense a = Tridiagonal(3, 3.0f, -1.0f, -1.0f);
    // Fill level 1 is rejected for a dense operator by a recorded assertion, but construction
    // still completes. GetType raises another assertion for the non-zero level and returns the
    // zero-level type all the same.
    const RelaxedILUPrec<Dense> ilu(a, 1, 0.0f);
    const IncompleteCholeskyPrec<Dense> ic(a, 1, 0.0f);
    EXPECT_EQ(ilu.GetType(), PreconditionerType::ILU0);
    EXPECT_EQ(ic.GetType(), PreconditionerType::IC0);
    std::vector<float> out(3, 7.0f);
    const std::vector<float> in = {1, 1, 1};
    ilu.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), 3), krylov::VectorView<float>(out.data(), 3),
                        {0, 1, 0, 3, nullptr});
    ic.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), 3), krylov::VectorView<float>(out.data(), 3),
                       {0, 1, 0, 3, nullptr});
    // Neither ConcurrentSolve call writes to the output; both only raise their assertion.
    EXPECT_EQ(out, std::vector<float>(3, 7.0f));
    std::vector<std::string> texts;
    for (const auto& r : reports) {
        texts.push_back(r.message);
    }
    // The texts are compared in order, so the sequence of calls above matters: two constructors,
    // two GetType calls, then two solves, with ILU before IC each time.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Only zero fill-in level is supported for dense matrices.",
                         "Only zero fill-in level is supported for dense matrices.",
                         "RelaxedILUPrec::GetType assumes ILU0.", "IncompleteCholeskyPrec::GetType assumes IC0.",
                         "ConcurrentSolve not supported for incomplete LU preconditioner.",
                         "ConcurrentSolve not supported for incomplete Cholesky preconditioner."}));
}

// ---- incomplete factorisations over compressed rows and block compressed rows

template <int B> void ExpectSparseFormsAgree(int32_t g) {
    using BlockOp = OwningBlockSparseMatrix<B>;
    for (bool cholesky : {false, true}) {
        SCOPED_TRACE(cholesky ? "IC" : "ILU");
        // The flag doubles as the symmetry switch, since a Cholesky factor exists only for a
        // symmetric matrix, while ILU gets the non-symmetric one.
        const Dense a = BlockGrid(g, B, cholesky);
        const int32_t n = a.Rows();
        const BlockOp block = DenseToBlockSparse<B, float>(ConstDenseMatrixViewOf<float>(a.Data(), n, n), true);
        const OwningSparseMatrix scalar = ConvertBlockSparseToSparse<B, float>(MakeConstView(block));
        const std::vector<float> in = Ramp(n);
        std::vector<float> dense, rows, blocks;
        if (cholesky) {
            dense = Apply(IncompleteCholeskyPrec<Dense>(a, 0, 0.0f), in);
            rows = Apply(IncompleteCholeskyPrec<OwningSparseMatrix>(scalar, 0, 0.0f), in);
            blocks = Apply(IncompleteCholeskyPrec<BlockOp>(block, 0, 0.0f), in);
        } else {
            dense = Apply(RelaxedILUPrec<Dense>(a, 0, 0.0f), in);
            rows = Apply(RelaxedILUPrec<OwningSparseMatrix>(scalar, 0, 0.0f), in);
            blocks = Apply(RelaxedILUPrec<BlockOp>(block, 0, 0.0f), in);
        }
        const std::vector<double> want(dense.begin(), dense.end());
        ExpectNear(rows, want, 1e-5);
        ExpectNear(blocks, want, 1e-5);
        // Fill between nodes was dropped: the preconditioner is not the inverse.
        const std::vector<float> back = Product(a, blocks);
        double worst = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            worst = std::max(worst, double(std::abs(back[size_t(i)] - in[size_t(i)])));
        }
        // Guards the comparison above against becoming trivial. If no fill were dropped, each form
        // would give the exact inverse, and their agreement would say nothing about how they treat
        // dropped entries.
        EXPECT_GT(worst, 1e-3);
    }
    // Relaxation 1 lumps the dropped fill into the diagonal (block), so (L U) 1 = A 1 in every form.
    const Dense a = BlockGrid(g, B, false);
    const int32_t n = a.Rows();
    const BlockOp block = DenseToBlockSparse<B, float>(ConstDenseMatrixViewOf<float>(a.Data(), n, n), true);
    const OwningSparseMatrix scalar = ConvertBlockSparseToSparse<B, float>(MakeConstView(block));
    // The right-hand side is A times the vector of ones. A preconditioner that keeps the row sums
    // must therefore return ones, although it is not the inverse of A.
    const std::vector<float> rowSums = Product(a, std::vector<float>(size_t(n), 1.0f));
    for (const std::vector<float>& ones : {Apply(RelaxedILUPrec<OwningSparseMatrix>(scalar, 0, 1.0f), rowSums),
                                           Apply(RelaxedILUPrec<BlockOp>(block, 0, 1.0f), rowSums)}) {
        for (float v : ones) {
            EXPECT_NEAR(v, 1.0f, 1e-5f);
        }
    }
}

TEST_F(SsorIncompleteTest, SparseAndBlockIncompleteFactorsAgreeWithDenseOnes) {
    ExpectSparseFormsAgree<3>(4);
    ExpectSparseFormsAgree<4>(3);

    // Each fill level widens the pattern by one product with the operator's: on a 3 x 3 grid level
    // 3 reaches every pair of nodes, so ILU(3) is the exact LU, which ILU(0) is not.
    const Dense a = Laplacian2D(3);
    const OwningSparseMatrix sparse = DenseToSparse<float>(ConstDenseMatrixViewOf<float>(a.Data(), 9, 9), true);
    const std::vector<float> in = Ramp(9);
    auto worstResidual = [&](const std::vector<float>& x) {
        const std::vector<float> ax = Product(a, x);
        double worst = 0.0;
        for (size_t i = 0; i < ax.size(); ++i) {
            worst = std::max(worst, double(std::abs(ax[i] - in[i])));
        }
        return worst;
    };
    EXPECT_GT(worstResidual(Apply(RelaxedILUPrec<OwningSparseMatrix>(sparse, 0, 0.0f), in)), 1e-3);
    // Opposite corners of the 3 x 3 grid are four steps apart. The operator's own pattern covers
    // one step and the three levels add one each, which just reaches them.
    EXPECT_LT(worstResidual(Apply(RelaxedILUPrec<OwningSparseMatrix>(sparse, 3, 0.0f), in)), 1e-5);
    EXPECT_LT(worstResidual(Apply(IncompleteCholeskyPrec<OwningSparseMatrix>(sparse, 3, 0.0f), in)), 1e-5);
}

TEST_F(SsorIncompleteTest, SparseIncompleteFactorsReportPivots) {
    // Block operators: block row 1 has its diagonal block (a) not stored, (b) singular, (c) indefinite.
    auto blockCase = [](const std::vector<float>& secondDiagonal) {
        // Builds a block-diagonal 6 x 6 matrix: twice the identity first, then the nine given
        // values row by row. With no coupling between the two, the second block reaches its pivot
        // step unchanged and the first always factorises.
        Dense a(6, 6);
        a.SetZero();
        for (int32_t i = 0; i < 3; ++i) {
            a(i, i) = 2.0f;
            for (int32_t j = 0; j < 3; ++j) {
                a(3 + i, 3 + j) = secondDiagonal[size_t(3 * i + j)];
            }
        }
        return DenseToBlockSparse<3, float>(ConstDenseMatrixViewOf<float>(a.Data(), 6, 6), true);
    };
    auto sparseOf = [](const Dense& a) {
        return DenseToSparse<float>(ConstDenseMatrixViewOf<float>(a.Data(), a.Rows(), a.Cols()), true);
    };
    using Block3 = OwningBlockSparseMatrix<3>;
    struct PivotCase {
        const char* name;
        // Construction is what logs the message, so it is wrapped in a function and runs inside
        // the loop, after the message count was taken.
        std::function<void()> build;
        std::string message;
    };
    const std::vector<PivotCase> cases = {
        {"ILU no diagonal in row 0",
         [&] {
             RelaxedILUPrec<OwningSparseMatrix>(sparseOf(FromRows({{0, 1}, {1, 2}})), 0, 0.0f);
         },
         "Zero pivot at row 0."},
        {"ILU zero pivot after elimination",
         [&] {
             // The second pivot is 1 - 1 * 1 = 0. Unlike the case before, the diagonal entry is
             // stored and becomes zero through elimination.
             RelaxedILUPrec<OwningSparseMatrix>(sparseOf(FromRows({{1, 1}, {1, 1}})), 0, 0.0f);
         },
         "Zero pivot at row 1."},
        {"IC negative pivot",
         [&] {
             IncompleteCholeskyPrec<OwningSparseMatrix>(sparseOf(FromRows({{1, 2}, {2, 1}})), 0, 0.0f);
         },
         "Non-positive pivot at position 1"},
        {"block ILU without diagonal block",
         [&] {
             RelaxedILUPrec<Block3>(blockCase({0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 0.0f);
         },
         "Zero pivot at block row 1."},
        {"block ILU singular diagonal block",
         [&] {
             // The first two rows of the block are equal, so its determinant is exactly 0, which
             // is the number printed in the expected message.
             RelaxedILUPrec<Block3>(blockCase({1, 1, 0, 1, 1, 0, 0, 0, 1}), 0, 0.0f);
         },
         "Matrix is numerically singular (0.000000e+00)"},
        {"block IC indefinite diagonal block",
         [&] {
             // The block is diagonal with -1 in the middle: it can be inverted, yet it has no
             // Cholesky factor.
             IncompleteCholeskyPrec<Block3>(blockCase({1, 0, 0, 0, -1, 0, 0, 0, 1}), 0, 0.0f);
         },
         "Non positive pivot at block 1"},
    };
    for (const PivotCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Messages().size();
        c.build();
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().channel, LogChannel::Error);
        EXPECT_EQ(messages.back().message, c.message + "\n");
    }

    // The solves of a stopped factor stay finite where the rows before the stop were factorised.
    const IncompleteCholeskyPrec<Block3> stopped(blockCase({1, 0, 0, 0, -1, 0, 0, 0, 1}), 0, 0.0f);
    const std::vector<float> out = Apply(stopped, {2, 2, 2, 1, 1, 1});
    for (int32_t i = 0; i < 3; ++i) {
        // Block 0 is twice the identity, so an input of 2 gives 2/2 = 1. The three rows of the
        // block that stopped the factorisation are not checked.
        EXPECT_NEAR(out[size_t(i)], 1.0f, 1e-6f);
    }
}

// ---- coloured SSOR

TEST_F(SsorIncompleteTest, ColouringOfTridiagonalAndDiagonalMatrices) {
    const int32_t n = 6;
    const ColoredSSORPrec<Dense> tri(Tridiagonal(n, 3.0f, -1.0f, -1.0f), 1.0f);
    EXPECT_EQ(tri.GetType(), PreconditionerType::ColoredSSOR);
    const auto& sparse = tri.Sparse();
    ASSERT_EQ(sparse.NumColors(), 2);
    // Inner rows first, alternating from colour 0; row 0 then takes colour 1, row 5 the colour
    // row 4 does not have (row 4 has colour 1, so row 5 takes 0).
    const std::vector<int32_t> rows(sparse.ColorRows().begin(), sparse.ColorRows().end());
    // ColorRows lists the rows grouped by colour, in ascending order within each group.
    EXPECT_EQ(rows, (std::vector<int32_t>{1, 3, 5, 0, 2, 4}));
    // ColorPtr holds the start of each colour in ColorRows: colour 0 takes positions 0 to 2 and
    // colour 1 begins at 3.
    EXPECT_EQ(sparse.ColorPtr()[1], 3);

    // A diagonal matrix is one colour, and coloured SSOR is w (2 - w) Jacobi.
    const Dense diagonal = FromRows({{2, 0, 0}, {0, 4, 0}, {0, 0, 8}});
    const ColoredSSORPrec<Dense> diag(diagonal, 1.5f);
    EXPECT_EQ(diag.Sparse().NumColors(), 1);
    const std::vector<float> out = Apply(diag, {1, 1, 1});
    for (int32_t i = 0; i < 3; ++i) {
        // Here w (2 - w) = 1.5 * 0.5 = 0.75, so the three outputs are 0.375, 0.1875 and 0.09375.
        EXPECT_NEAR(out[size_t(i)], 0.75f / diagonal(i, i), 1e-6f);
    }

    // Empty operator: no colours, nothing written.
    const ColoredSSORPrec<Dense> empty(Dense(0, 0), 1.0f);
    EXPECT_EQ(empty.Sparse().NumColors(), 0);
    EXPECT_TRUE(Apply(empty, {}).empty());
}

// The SSOR of the renumbered matrix, computed by the point SSOR on the permuted operator.
TEST_F(SsorIncompleteTest, ColouredSsorIsSsorOfTheRenumberedMatrix) {
    const Dense a = Laplacian2D(6);
    const int32_t n = 36;
    const std::vector<float> in = Ramp(n);
    for (float w : {1.0f, 1.25f}) {
        SCOPED_TRACE(w);
        const ColoredSSORPrec<Dense> prec(a, w);
        // rows[p] is the original row at position p of the new order. The input and both matrix
        // indices are permuted with it, but the preconditioner returns its result in the original
        // numbering, hence got[rows[p]] is compared with want[p].
        const auto rows = prec.Sparse().ColorRows();
        Dense permuted(n, n);
        std::vector<float> permutedIn(static_cast<size_t>(n));
        for (int32_t p = 0; p < n; ++p) {
            permutedIn[size_t(p)] = in[size_t(rows[p])];
            for (int32_t q = 0; q < n; ++q) {
                permuted(p, q) = a(rows[p], rows[q]);
            }
        }
        const std::vector<double> want = ReferenceSsor(permuted, permutedIn, w, 1);
        const std::vector<float> got = Apply(prec, in);
        for (int32_t p = 0; p < n; ++p) {
            EXPECT_NEAR(got[size_t(rows[p])], want[size_t(p)], 1e-5 * (1.0 + std::abs(want[size_t(p)])));
        }
    }
}

// Coloured by block rows, each block's three rows relaxed in order: point SSOR of the matrix
// renumbered block row by block row.
TEST_F(SsorIncompleteTest, BlockColouredSsorIsSsorOfTheBlockRenumberedMatrix) {
    const Dense a = BlockGrid(5, 3, true);
    const int32_t n = a.Rows();
    const OwningBlockSparseMatrix<3> block =
        DenseToBlockSparse<3, float>(ConstDenseMatrixViewOf<float>(a.Data(), n, n), true);
    const std::vector<float> in = Ramp(n);
    for (float w : {1.0f, 1.25f}) {
        SCOPED_TRACE(w);
        const ColoredSSORPrec<OwningBlockSparseMatrix<3>> prec(block, w);
        // Coupled nodes may not share a colour, and this grid has neighbouring nodes, so one
        // colour can never be enough.
        EXPECT_GE(prec.NumColors(), 2);
        const auto blockRows = prec.ColorRows();
        std::vector<int32_t> order;
        for (int32_t p = 0; p < n / 3; ++p) {
            for (int32_t r = 0; r < 3; ++r) {
                // Expands the block order to scalar rows: if block row 2 comes first, the order
                // starts 6, 7, 8. Keeping a block's rows together and ascending matches the
                // sequence in which the block form relaxes them.
                order.push_back(3 * blockRows[p] + r);
            }
        }
        Dense permuted(n, n);
        std::vector<float> permutedIn(static_cast<size_t>(n));
        for (int32_t p = 0; p < n; ++p) {
            permutedIn[size_t(p)] = in[size_t(order[size_t(p)])];
            for (int32_t q = 0; q < n; ++q) {
                permuted(p, q) = a(order[size_t(p)], order[size_t(q)]);
            }
        }
        const std::vector<double> want = ReferenceSsor(permuted, permutedIn, w, 1);
        const std::vector<float> got = Apply(prec, in);
        for (int32_t p = 0; p < n; ++p) {
            EXPECT_NEAR(got[size_t(order[size_t(p)])], want[size_t(p)], 1e-5 * (1.0 + std::abs(want[size_t(p)])));
        }
    }
}

TEST_F(SsorIncompleteTest, ColouredSsorConcurrentSolveEqualsSolve) {
    const Dense a = Laplacian2D(7);
    const Dense grid = BlockGrid(4, 3, true);
    const OwningBlockSparseMatrix<3> block =
        DenseToBlockSparse<3, float>(ConstDenseMatrixViewOf<float>(grid.Data(), 48, 48), true);
    TaskScheduler scheduler(4);
    // The calling thread is bound before the first concurrent apply and unbound at the end while
    // the scheduler still exists. The checks in between use EXPECT, which does not return early,
    // so a mismatch cannot skip the unbinding.
    scheduler.BindThisThread();
    // granularity: the participants' ranges are whole block rows for the block form.
    auto check = [&](const Preconditioner<float>& prec, int32_t n, int32_t granularity) {
        const std::vector<float> in = Ramp(n);
        const std::vector<float> expected = Apply(prec, in);
        for (int32_t participants : {1, 2, 4}) {
            SCOPED_TRACE(participants);
            // Exact equality for every participant count: rows of one colour do not read each
            // other's new values, so dividing them among participants does not alter the
            // arithmetic of any row.
            EXPECT_EQ(ConcurrentApply(scheduler, prec, in, participants, granularity), expected);
        }
    };
    for (float w : {1.0f, 1.3f}) {
        SCOPED_TRACE(w);
        check(ColoredSSORPrec<Dense>(a, w), 49, 1);
        // The 48 rows form 16 blocks of three, so even with four participants each can get four
        // whole block rows.
        check(ColoredSSORPrec<OwningBlockSparseMatrix<3>>(block, w), 48, 3);
    }
    scheduler.UnbindThisThread();
}

// ---- each kind helps its Krylov method, and the factory builds them

TEST_F(SsorIncompleteTest, EachKindSpeedsUpItsKrylovMethod) {
    const Dense a = Laplacian2D(12);
    const int32_t n = 144;
    std::vector<float> b = Ramp(n);
    const OwningSparseMatrix sparse = DenseToSparse<float>(ConstDenseMatrixViewOf<float>(a.Data(), n, n), true);
    const OwningBlockSparseMatrix<3> block =
        DenseToBlockSparse<3, float>(ConstDenseMatrixViewOf<float>(a.Data(), n, n), true);
    // over: 0 the dense operator, 1 its compressed rows, 2 its 3 x 3 block rows.
    auto iterations = [&](LinearSolverType type, PreconditionerType kind, int over = 0) {
        // Each call uses a fresh solver and a zero start vector, so the iteration counts can be
        // compared and nothing carries over from an earlier run.
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = kind;
        params.relTol = 1e-6;
        LinearSolver<float> solver(params);
        std::vector<float> x(size_t(n), 0.0f);
        const krylov::ConstVectorView<float> bv(b.data(), n);
        krylov::VectorView<float> xv(x.data(), n);
        const LinearSolverStatus status = over == 0   ? solver.Solve<3>(a, bv, xv, true)
                                          : over == 1 ? solver.Solve<3>(sparse, bv, xv, true)
                                                      : solver.Solve<3>(block, bv, xv, true);
        // An unconverged run might stop at a low count and look like a speed-up, so convergence is
        // checked along with the count.
        EXPECT_TRUE(status.converged);
        return status.iterations;
    };
    // The baseline without a preconditioner. It is taken over the dense operator but also serves
    // the sparse runs below, since all three operators hold the same matrix and right-hand side.
    const int32_t cg = iterations(LinearSolverType::CG, PreconditionerType::None);
    for (PreconditionerType kind : {PreconditionerType::SSOR, PreconditionerType::BlockSSOR, PreconditionerType::IC0,
                                    PreconditionerType::ILU0, PreconditionerType::ColoredSSOR}) {
        SCOPED_TRACE(int(kind));
        EXPECT_LT(iterations(LinearSolverType::CG, kind), cg);
    }
    const int32_t gmres = iterations(LinearSolverType::GMRES, PreconditionerType::None);
    EXPECT_LT(iterations(LinearSolverType::GMRES, PreconditionerType::ILU0), gmres);
    for (int over : {1, 2}) {
        SCOPED_TRACE(over);
        for (PreconditionerType kind : {PreconditionerType::IC0, PreconditionerType::SSOR,
                                        PreconditionerType::BlockSSOR, PreconditionerType::ColoredSSOR}) {
            EXPECT_LT(iterations(LinearSolverType::CG, kind, over), cg) << int(kind);
        }
        EXPECT_LT(iterations(LinearSolverType::GMRES, PreconditionerType::ILU0, over), gmres);
    }
    const int32_t minres = iterations(LinearSolverType::MINRES, PreconditionerType::None);
    // MINRES needs a symmetric positive definite preconditioner, which the product of a Cholesky
    // factor and its transpose provides.
    EXPECT_LT(iterations(LinearSolverType::MINRES, PreconditionerType::IC0), minres);

    // Factory rows and the in-place refresh of the kinds that read the operator at every apply.
    for (PreconditionerType kind : {PreconditionerType::SSOR, PreconditionerType::BlockSSOR, PreconditionerType::IC0,
                                    PreconditionerType::ILU0, PreconditionerType::ColoredSSOR}) {
        EXPECT_EQ((details::CreatePreconditioner<float, 3>(a, kind)->GetType()), kind);
    }
    auto ssor = details::CreatePreconditioner<float, 3>(a, PreconditionerType::SSOR);
    // The update returns true when the existing object can serve the operator's new values. SSOR
    // can; ILU0 below returns false, because its factor was computed when it was created.
    EXPECT_TRUE((details::UpdatePreconditioner<float, 3>(a, PreconditionerType::SSOR, ssor)));
    auto ilu = details::CreatePreconditioner<float, 3>(a, PreconditionerType::ILU0);
    EXPECT_FALSE((details::UpdatePreconditioner<float, 3>(a, PreconditionerType::ILU0, ilu)));
    for (PreconditionerType kind : {PreconditionerType::IC0, PreconditionerType::ILU0, PreconditionerType::SSOR,
                                    PreconditionerType::BlockSSOR, PreconditionerType::ColoredSSOR}) {
        EXPECT_EQ((details::CreatePreconditioner<float, 3>(sparse, kind)->GetType()), kind);
        EXPECT_EQ((details::CreatePreconditioner<float, 3>(block, kind)->GetType()), kind);
    }
}

} // namespace
} // namespace tarvo::testing
