/*
 * Solves small dense float systems with GMRES and MINRES and checks the returned status, the
 * solution and the logged messages against values worked out by hand or recomputed in double. A
 * matrix builder supplies the system, a run helper copies or zeroes the start vector, lets the
 * solver overwrite it in place and returns it with the status. The GMRES helper stops on the L2
 * residual and the MINRES helper on the preconditioner-induced one, so their reported norms are
 * not the same quantity. The last test goes through the LinearSolver front end instead of calling
 * the methods directly.
 */
#include "tarvo_core/linear_algebra/krylov/gmres.h"
#include "tarvo_core/linear_algebra/krylov/minres.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "linear_algebra/krylov/krylov_test_support.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using Dense = Matrix<float, -1, -1>;
using Vec = Matrix<float, -1, 1>;
using L2 = krylov::StatusResidualL2<krylov::UsualDot, float>;
using Induced = krylov::StatusResidualPreconditionerInduced<krylov::UsualDot, float>;

Vec Filled(int32_t n, float value) {
    Vec v(n);
    for (int32_t i = 0; i < n; ++i) {
        v[i] = value;
    }
    return v;
}

// 1D convection-diffusion: -u'' + c u' by central differences, not symmetric for c != 0.
Dense ConvectionDiffusion(int32_t n, float c) {
    Dense a(n, n);
    a.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        // The diagonal cycles through 2.00 to 2.06. With c = 0.4 the entries beside it are -1.4
        // below and -0.6 above; their magnitudes sum to 2, so the diagonal still matches or
        // exceeds them.
        a(i, i) = 2.0f + 0.01f * float(i % 7);
        if (i > 0) {
            a(i, i - 1) = -1.0f - c;
        }
        if (i + 1 < n) {
            a(i, i + 1) = -1.0f + c;
        }
    }
    return a;
}

// A symmetric indefinite matrix: the tridiagonal Laplacian shifted by 1.5, which has eigenvalues
// of both signs.
Dense ShiftedLaplacian(int32_t n, float shift) {
    Dense a(n, n);
    a.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        // With shift 1.5 the diagonal is 0.5 and the eigenvalues are 0.5 - 2 cos(k pi / (n + 1)).
        // For n = 3 that is about -0.91, 0.5 and 1.91.
        a(i, i) = 2.0f - shift;
        if (i > 0) {
            a(i, i - 1) = -1.0f;
            a(i - 1, i) = -1.0f;
        }
    }
    return a;
}

bool AllFinite(const Vec& x) {
    for (int32_t i = 0; i < x.Rows(); ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
    }
    return true;
}

struct SolveRun {
    LinearSolverStatus status;
    Vec x;
};

// An x0 whose length differs from b, which includes the default empty one, is ignored and the
// solve starts from zero. The start vector is copied into the run, so the caller's x0 stays as it
// was.
SolveRun RunGmres(const Dense& a, const Vec& b, int32_t maxIter, int32_t restart, const Preconditioner<float>& prec,
             float relTol = 1e-6f, Vec x0 = {}) {
    SolveRun run{{}, x0.Rows() == b.Rows() ? x0 : Filled(b.Rows(), 0.0f)};
    L2 criterion(0.0f, relTol, 1e6f);
    run.status = krylov::GMRES(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                               krylov::VectorView<float>(run.x.Data(), run.x.Rows()),
                               details::PrecApplyer<float>(prec), maxIter, criterion, restart,
                               VerbosityLevel::Warning);
    return run;
}

// Starts from zero without a choice of x0. Because the criterion is the induced one,
// status.residualNorm is sqrt(r^T M^-1 r) and equals the Euclidean norm only when M is the
// identity.
SolveRun RunMinres(const Dense& a, const Vec& b, int32_t maxIter, const Preconditioner<float>& prec,
              float relTol = 1e-6f) {
    SolveRun run{{}, Filled(b.Rows(), 0.0f)};
    Induced criterion(0.0f, relTol, 1e6f);
    run.status = krylov::MINRES(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                                krylov::VectorView<float>(run.x.Data(), run.x.Rows()),
                                details::PrecApplyer<float>(prec), maxIter, criterion, VerbosityLevel::Warning);
    return run;
}

// Matches the whole message, not a part of it. Captured messages end in a newline, which is added
// here so that callers pass the text without it.
bool Logged(const std::vector<LoggedMessage>& messages, LogChannel channel, const std::string& text) {
    for (const auto& m : messages) {
        if (m.channel == channel && m.message == text + "\n") {
            return true;
        }
    }
    return false;
}

// The base class supplies Messages(), which keeps growing during a test; a check on one solve has
// to skip the entries that were there before it.
class KrylovMethodsTest : public LogCaptureTest {};

TEST_F(KrylovMethodsTest, GmresSolvesNonSymmetricSystemsWithAndWithoutRestarts) {
    const int32_t n = 60;
    const Dense a = ConvectionDiffusion(n, 0.4f);
    const Vec b = Filled(n, 1.0f);
    krylov::IdentityPrec<float> identity(n);
    const SolveRun full = RunGmres(a, b, 500, 1000, identity);
    EXPECT_TRUE(full.status.converged);
    // Without restarts the Krylov space is exhausted after n steps in exact arithmetic. The
    // restart length 1000 exceeds n = 60, so a single cycle covers the solve.
    EXPECT_LE(full.status.iterations, n);
    EXPECT_LT(RelativeResidual(a, b, full.x), 1e-5);
    // Cycles of 5 steps need more steps in all, but still converge; the count runs across cycles.
    const SolveRun restarted = RunGmres(a, b, 2000, 5, identity);
    EXPECT_TRUE(restarted.status.converged);
    EXPECT_GT(restarted.status.iterations, full.status.iterations);
    EXPECT_LT(RelativeResidual(a, b, restarted.x), 1e-5);
    // The limit reports maxIter + 1, with the correction of the last cycle folded into x.
    const SolveRun limited = RunGmres(a, b, 3, 1000, identity);
    EXPECT_FALSE(limited.status.converged);
    EXPECT_EQ(limited.status.iterations, 4);
    // From x = 0 the relative residual starts at 1, so a value below 1 shows that the three steps
    // did reach x. If the correction were dropped at the limit, this would be exactly 1.
    EXPECT_LT(RelativeResidual(a, b, limited.x), 1.0);
    EXPECT_NEAR(limited.status.relativeResidualNorm, RelativeResidual(a, b, limited.x), 1e-4);
}

TEST_F(KrylovMethodsTest, GmresCycleLengthIsMinOfSizeAndRestart) {
    // A diagonal system with n distinct values needs exactly n steps without restarts. With
    // restartSize 2 the cycle has 2 steps; restartSize >= maxIter or <= 0 means no restart.
    const int32_t n = 6;
    Dense a(n, n);
    a.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        a(i, i) = float(i + 1);
    }
    // Each entry of b is non-zero, so b has a part along all six eigenvectors. A zero entry would
    // remove one eigenvalue from the problem and the solve would end before step n.
    const Vec b = Filled(n, 1.0f);
    krylov::IdentityPrec<float> identity(n);
    for (int32_t restart : {0, -3, 50, 1000}) {
        SCOPED_TRACE(restart);
        const SolveRun run = RunGmres(a, b, 50, restart, identity, 1e-5f);
        EXPECT_TRUE(run.status.converged);
        EXPECT_EQ(run.status.iterations, n);
    }
    const SolveRun restarted = RunGmres(a, b, 50, 2, identity, 1e-5f);
    EXPECT_TRUE(restarted.status.converged);
    // Each two-step cycle discards the directions of the one before, so the six-step bound no
    // longer holds.
    EXPECT_GT(restarted.status.iterations, n);
}

TEST_F(KrylovMethodsTest, GmresEdgeCases) {
    krylov::IdentityPrec<float> identity(1);
    {
        SCOPED_TRACE("b = 0 zeroes x");
        // The start value 7 makes the zeroing visible: from the default zero start, a solver that
        // left x alone would pass as well.
        const SolveRun run = RunGmres(FromRows({{2, 1}, {0, 3}}), Filled(2, 0.0f), 10, 10, identity, 1e-6f,
                                 Filled(2, 7.0f));
        EXPECT_TRUE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 0);
        EXPECT_EQ(run.x[0], 0.0f);
        EXPECT_EQ(run.x[1], 0.0f);
    }
    {
        SCOPED_TRACE("1x1 finishes in iteration 1");
        // x = 2 / -4 = -0.5 is exact in float, which is why the residual norm can be compared with
        // 0 without a tolerance.
        const SolveRun run = RunGmres(FromRows({{-4}}), Filled(1, 2.0f), 10, 10, identity);
        EXPECT_TRUE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 1);
        EXPECT_EQ(run.status.residualNorm, 0.0);
        EXPECT_FLOAT_EQ(run.x[0], -0.5f);
    }
    {
        SCOPED_TRACE("maxIter 0 and negative");
        for (int32_t maxIter : {0, -2}) {
            const SolveRun run = RunGmres(FromRows({{2, 1}, {0, 3}}), Filled(2, 1.0f), maxIter, 10, identity);
            EXPECT_FALSE(run.status.converged);
            // The count is maxIter + 1 even for a negative limit: 0 gives 1 and -2 gives -1. x
            // keeps its zero start.
            EXPECT_EQ(run.status.iterations, maxIter + 1);
            EXPECT_EQ(run.x[0], 0.0f);
        }
    }
    {
        SCOPED_TRACE("degenerate rotations stop with the previous x");
        // [[0]]: the first direction vanishes at once. The nilpotent [[0, 0], [1, 0]] with
        // b = e_1: A^2 b = 0, so the second step meets the pair (0, 0).
        struct Case {
            Dense a;
            Vec b;
            float x0;
            int32_t iterations;
        };
        // In the second case the first direction is e_1 and A e_1 = e_2, so step 1 goes through
        // but cannot reduce the residual. Then A e_2 = 0 leaves nothing to rotate in step 2.
        // Neither system has a solution, so stopping unconverged is the right result.
        const std::vector<Case> cases = {{FromRows({{0}}), Filled(1, 1.0f), 0.25f, 1},
                                         {FromRows({{0, 0}, {1, 0}}), VecOf({1, 0}), 0.0f, 2}};
        for (const Case& c : cases) {
            // Both cases log the same rotation error. Remembering the count keeps the first case's
            // message from satisfying the check of the second.
            const size_t before = Messages().size();
            const SolveRun run = RunGmres(c.a, c.b, 10, 10, identity, 1e-6f, Filled(c.b.Rows(), c.x0));
            EXPECT_FALSE(run.status.converged);
            EXPECT_EQ(run.status.iterations, c.iterations);
            EXPECT_TRUE(AllFinite(run.x));
            EXPECT_EQ(run.x[0], c.x0);
            const auto messages = Messages();
            const std::vector<LoggedMessage> mine(messages.begin() + long(before), messages.end());
            EXPECT_TRUE(Logged(mine, LogChannel::Error, "Zero vector for Givens rotation matrix."));
            EXPECT_TRUE(Logged(mine, LogChannel::Error,
                               "Redundant Krylov direction without convergence at iteration " +
                                   std::to_string(c.iterations) + "."));
        }
    }
    {
        SCOPED_TRACE("restart residual already converged");
        // Exact convergence at the end of a cycle: the recomputed residual is 0 and must not be
        // normalised.
        Dense a(4, 4);
        a.SetZero();
        for (int32_t i = 0; i < 4; ++i) {
            a(i, i) = 1.0f + float(i % 2);
        }
        // The diagonal 1, 2, 1, 2 has two distinct values, so one cycle of two steps reaches x =
        // (1, 0.5, 1, 0.5). Tolerance 0 makes the stopping test as strict as it can be, so only x
        // is checked and not the converged flag.
        const SolveRun run = RunGmres(a, Filled(4, 1.0f), 20, 2, identity, 0.0f);
        EXPECT_TRUE(AllFinite(run.x));
        EXPECT_LT(RelativeResidual(a, Filled(4, 1.0f), run.x), 1e-6);
    }
    {
        SCOPED_TRACE("Givens pair (0, 0)");
        // Dividing by the length of the pair would be 0 / 0 here; the expected answer is the
        // identity rotation, which keeps NaN out of the solve.
        const auto [c, s] = krylov::GivensRotation(VerbosityLevel::Silent, 0.0f, 0.0f);
        EXPECT_EQ(c, 1.0f);
        EXPECT_EQ(s, 0.0f);
    }
}

TEST_F(KrylovMethodsTest, MinresSolvesSymmetricIndefiniteSystems) {
    const int32_t n = 40;
    const Dense a = ShiftedLaplacian(n, 1.5f);
    const Vec b = Filled(n, 1.0f);
    krylov::IdentityPrec<float> identity(n);
    const SolveRun run = RunMinres(a, b, 500, identity);
    EXPECT_TRUE(run.status.converged);
    EXPECT_LT(RelativeResidual(a, b, run.x), 1e-4);
    // The estimate is the M^-1 norm: with M = 2 I it is the Euclidean residual over sqrt(2).
    krylov::BlockJacobiPrec<float, 1> jacobi;
    Dense twice(n, n);
    twice.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        twice(i, i) = 2.0f;
    }
    // The preconditioner takes its values from `twice`, not from the matrix being solved, so M is
    // exactly 2 I.
    jacobi.SetNumericalValues(twice);
    const SolveRun limited = RunMinres(a, b, 5, jacobi);
    EXPECT_EQ(limited.status.iterations, 6);
    EXPECT_FALSE(limited.status.converged);
    // The residual is recomputed in double from a and x, independently of the estimate that the
    // solver carries along in float.
    double rr = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double s = b[i];
        for (int32_t j = 0; j < n; ++j) {
            s -= double(a(i, j)) * double(limited.x[j]);
        }
        rr += s * s;
    }
    EXPECT_NEAR(limited.status.residualNorm, std::sqrt(rr / 2.0), 1e-3 * std::sqrt(rr));
    // The start is x = 0, so the reference is the induced norm of b: sqrt(40 / 2), about 4.47. The
    // factor sqrt(2) cancels, and the ratio equals the plain relative residual.
    EXPECT_NEAR(limited.status.relativeResidualNorm, std::sqrt(rr / 2.0) / std::sqrt(double(n) / 2.0), 1e-4);
}

TEST_F(KrylovMethodsTest, MinresEdgeCases) {
    krylov::IdentityPrec<float> identity(3);
    {
        SCOPED_TRACE("iteration limit at n: L + 1");
        // The limit L is the smaller of n = 3 and maxIter = 100, so a solve that runs out reports
        // at most 4. With tolerance 0 either ending is accepted, provided x stays finite.
        const SolveRun run = RunMinres(ShiftedLaplacian(3, 1.5f), Filled(3, 1.0f), 100, identity, 0.0f);
        EXPECT_LE(run.status.iterations, 4);
        EXPECT_TRUE(AllFinite(run.x));
    }
    {
        SCOPED_TRACE("1x1 negative: invariant space at iteration 1");
        const SolveRun run = RunMinres(FromRows({{-4}}), Filled(1, 2.0f), 10, identity);
        EXPECT_TRUE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 1);
        EXPECT_EQ(run.status.residualNorm, 0.0);
        EXPECT_FLOAT_EQ(run.x[0], -0.5f);
    }
    {
        SCOPED_TRACE("b = 0");
        const SolveRun run = RunMinres(ShiftedLaplacian(3, 1.5f), Filled(3, 0.0f), 10, identity);
        EXPECT_TRUE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 0);
    }
    {
        SCOPED_TRACE("maxIter 0");
        const SolveRun run = RunMinres(ShiftedLaplacian(3, 1.5f), Filled(3, 1.0f), 0, identity);
        EXPECT_FALSE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 1);
        EXPECT_EQ(run.x[0], 0.0f);
    }
    {
        SCOPED_TRACE("a preconditioner that is not SPD");
        krylov::BlockJacobiPrec<float, 1> negative;
        Dense d(3, 3);
        d.SetZero();
        for (int32_t i = 0; i < 3; ++i) {
            d(i, i) = -1.0f;
        }
        negative.SetNumericalValues(d);
        const size_t before = Messages().size();
        // M = -I gives b^T M^-1 b = -3 for three ones, the number in the expected warning. MINRES
        // needs the square root of this product, so it stops before the first step. The reported
        // norm 0 does not mean success here; callers must look at converged.
        const SolveRun run = RunMinres(ShiftedLaplacian(3, 1.5f), Filled(3, 1.0f), 10, negative);
        EXPECT_FALSE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 0);
        EXPECT_EQ(run.status.residualNorm, 0.0);
        const auto messages = Messages();
        EXPECT_TRUE(Logged({messages.begin() + long(before), messages.end()}, LogChannel::Warning,
                           "Preconditioner does not seem to be SPD. P-dot product: -3.000000e+00"));
    }
}

TEST_F(KrylovMethodsTest, FrontEndDispatchesGmresAndMinres) {
    const int32_t n = 30;
    for (LinearSolverType type : {LinearSolverType::GMRES, LinearSolverType::MINRES}) {
        SCOPED_TRACE(int(type));
        // Jacobi must stay positive definite for MINRES even though the matrix is indefinite. A
        // shift of 1.5 leaves the diagonal at 0.5; a shift above 2 would turn it negative and make
        // the preconditioner invalid.
        const Dense a = type == LinearSolverType::GMRES ? ConvectionDiffusion(n, 0.3f) : ShiftedLaplacian(n, 1.5f);
        const Vec b = Filled(n, 1.0f);
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = PreconditionerType::Jacobi;
        params.relTol = 1e-4;
        // Neither method looks at the norm kind or the SPD abort.
        params.normType = LinearSolverConvergenceNorm::PreconditionedResidualL2;
        params.abortIfNotSpd = true;
        LinearSolver<float> solver(params);
        Vec x = Filled(n, 0.0f);
        const krylov::ConstVectorView<float> bv(b.Data(), n);
        // The view writes into x's own storage, so x holds the solution once Solve returns.
        krylov::VectorView<float> xv(x.Data(), n);
        const LinearSolverStatus status = solver.Solve<3>(a, bv, xv, true);
        EXPECT_TRUE(status.converged) << status.iterations << " " << status.relativeResidualNorm;
        // The bound is ten times relTol, since this is the Euclidean residual recomputed in double
        // and not the norm that the solver stopped on.
        EXPECT_LT(RelativeResidual(a, b, x), 1e-3);
    }
}

} // namespace
} // namespace tarvo::testing
