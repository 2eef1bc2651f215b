// The asynchronous solver ends converged only on a true residual: on operators where its product
// recurrence drifts in float (a dense Toeplitz matrix, Laplacians with a low-rank correction) it
// gives CG's solution, and the norm it reports is the one of b - A x.

#include "tarvo_core/linear_algebra/krylov/async_pcg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/low_rank_augmented_matrix.h"
#include "linear_algebra/krylov/krylov_test_support.h"
#include "linear_algebra/krylov/parallel_test_support.h"

namespace tarvo::testing {
namespace {

using Vec = Matrix<float, -1, 1>;
using Dense = Matrix<float, -1, -1>;
using L2 = krylov::StatusResidualL2<krylov::UsualDot, float>;
using LaplacianView = decltype(MakeConstView(std::declval<const OwningSparseMatrix&>()));

// ||b - A x|| / ||b|| in double.
template <typename Op> double TrueRelativeResidual(const Op& a, const Vec& b, const Vec& x) {
    Vec ax(a.Rows());
    krylov::RangeProduct(a, x.Data(), ax.Data(), 0, a.Rows());
    double num = 0.0;
    double den = 0.0;
    for (int32_t i = 0; i < a.Rows(); ++i) {
        num += (double(b[i]) - double(ax[i])) * (double(b[i]) - double(ax[i]));
        den += double(b[i]) * double(b[i]);
    }
    return std::sqrt(num / den);
}

// 1 / (1 + |i - j|) + 0.5 on the diagonal: symmetric positive definite and full. The recurrence
// ran away on it (x off by orders of magnitude).
Dense Toeplitz(int32_t n) {
    Dense a(n, n);
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            a(i, j) = 1.0f / (1.0f + std::abs(float(i - j))) + (i == j ? 0.5f : 0.0f);
        }
    }
    return a;
}

// The 29^3 grid Laplacian (24,389 rows; diagonal 6 is the plain one) plus s V V^T of rank 8.
LowRankAugmentedMatrix<LaplacianView> Corrected(const OwningSparseMatrix& laplacian, float scale) {
    constexpr int32_t kRank = 8;
    LowRankAugmentedMatrix<LaplacianView> op(MakeConstView(laplacian), kRank);
    const int32_t n = op.Rows();
    Dense u(n, kRank);
    Dense v(n, kRank);
    const float norm = 1.0f / std::sqrt(float(n) * 0.5f);
    for (int32_t j = 0; j < kRank; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            v(i, j) = norm * std::sin(0.37f * float(i) + 1.1f * float(j) + 0.5f);
            u(i, j) = scale * v(i, j);
        }
    }
    op.AppendLowRank(u, v);
    return op;
}

struct Run {
    LinearSolverStatus status;
    Vec x;
};

template <typename Op, typename Solve> Run Solved(const Op& a, const Vec& b, const Solve& solve) {
    Run run{{}, Vec(a.Cols())};
    run.x.SetZero();
    L2 criterion(0.0f, 1e-6f, 1e4f);
    run.status = solve(krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                       krylov::VectorView<float>(run.x.Data(), run.x.Rows()), criterion);
    return run;
}

// CG and the asynchronous solver (restart period 100, as the front end runs it) at relTol 1e-6,
// with and without workers for the product pool.
template <typename Op> void ExpectCgSolution(const Op& a, const details::PrecApplyer<float>& prec) {
    const Vec b = Ramp(a.Rows());
    const Run cg = Solved(a, b, [&](auto bv, auto xv, L2& c) {
        return krylov::PCG(a, bv, xv, prec, 2000, c, false, VerbosityLevel::Silent, true);
    });
    ASSERT_TRUE(cg.status.converged);
    for (int workers : {0, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::unique_ptr<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler = std::make_unique<TaskScheduler>(workers);
        }
        const Run async = Solved(a, b, [&](auto bv, auto xv, L2& c) {
            return krylov::AsyncPCG(a, bv, xv, prec, 2000, c, false, VerbosityLevel::Silent, true, 100);
        });
        EXPECT_TRUE(async.status.converged);
        EXPECT_LT(MaxRelativeDifference(async.x, cg.x), 1e-5);
        // The reported norm is the true one of the returned x.
        const double actual = TrueRelativeResidual(a, b, async.x);
        EXPECT_NEAR(async.status.relativeResidualNorm, actual, 0.05 * actual);
    }
}

TEST(AsyncPcgTrueResidual, DenseSpdMatrixGivesCgSolution) {
    const Dense a = Toeplitz(2000);
    const auto none = details::CreatePreconditioner<float, 3>(a, PreconditionerType::None);
    ExpectCgSolution(a, details::PrecApplyer<float>(*none));
}

// Diagonal 6 ran away; 6.5 with the small correction reported convergence with a true residual
// twenty times the tolerance.
TEST(AsyncPcgTrueResidual, LowRankCorrectedLaplaciansGiveCgSolution) {
    struct Case {
        float diagonal;
        float scale;
    };
    for (const Case& c : {Case{6.0f, 0.5f}, Case{6.0f, 50.0f}, Case{6.5f, 0.5f}, Case{6.5f, 5.0f}}) {
        SCOPED_TRACE("diagonal " + std::to_string(c.diagonal) + ", scale " + std::to_string(c.scale));
        const OwningSparseMatrix laplacian = Poisson3D(29, c.diagonal);
        const auto op = Corrected(laplacian, c.scale);
        const auto none = details::CreatePreconditioner<float, 3>(laplacian, PreconditionerType::None);
        ExpectCgSolution(op, details::PrecApplyer<float>(*none));
    }
}

} // namespace
} // namespace tarvo::testing
