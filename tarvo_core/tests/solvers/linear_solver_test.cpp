/*
 * Runs LinearSolver and the pieces under it against small systems whose answers are known or can
 * be checked by a residual. Most solver tests go through SolveWith, which wraps plain vectors in
 * views and passes on the flag that tells the solver whether its operator changed. From there a
 * solve takes the direct or the Krylov path, over dense, sparse or island operators, and the test
 * reads the returned status, x, the log and the recorded assertions. Factors, preconditioners and
 * recycled directions outlive a solve, so many tests depend on the order of their calls and on
 * that flag. The later tests build islands whose actors keep their preconditioners in slots owned
 * by the test.
 */
#include "tarvo_core/solvers/linear_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "linear_algebra/krylov/krylov_test_support.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/reflection/reflection.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/reflection_checks.h"

namespace tarvo {
namespace {

using Dense = Matrix<float, -1, -1>;
using Vec = Matrix<float, -1, 1>;
using ConstView = krylov::ConstVectorView<float>;
using View = krylov::VectorView<float>;
using testing::FromRows;
using testing::RelativeResidual;
using testing::VecOf;

Vec Ones(int32_t n) {
    Vec v(n);
    for (int32_t i = 0; i < n; ++i) {
        v[i] = 1.0f;
    }
    return v;
}

// The copy lets whole vectors be compared with EXPECT_EQ, which is exact float equality and not a
// tolerance. Use it where x must be untouched or two results identical.
std::vector<float> ToStd(const Vec& v) {
    return std::vector<float>(v.Data(), v.Data() + v.Rows());
}

// A symmetric positive definite n x n matrix with condition number about `spread`: a random
// orthogonal-like mix of a graded diagonal, made diagonally dominant enough to stay SPD in float.
Dense SpdMatrix(int32_t n, float spread, uint32_t seed) {
    // Off-diagonal values stay within 0.1 / n, so those of one row add up to less than 0.1, while
    // the diagonal climbs evenly from 1 to `spread`. With n = 40 and spread = 50 it rises by 49 /
    // 39 a row. For spread >= 1 the eigenvalues therefore stay above 0.9, which is what makes the
    // matrix positive definite.
    Dense a(n, n);
    a.SetZero();
    uint32_t state = seed;
    auto next = [&state]() {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same matrix on any platform.
        // Dropping the low 8 bits leaves 24, which a float holds exactly, and the result lies in
        // [-0.5, 0.5).
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24) - 0.5f;
    };
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            const float v = 0.2f * next() / float(n);
            a(i, j) = v;
            a(j, i) = v;
        }
        // The max keeps a 1 x 1 matrix from dividing 0 by 0; its single entry is then 1.
        a(i, i) = 1.0f + (spread - 1.0f) * float(i) / float(std::max(n - 1, 1));
    }
    return a;
}

template <typename Op> LinearSolverStatus SolveWith(LinearSolver<float>& solver, const Op& a, const Vec& b, Vec& x,
                                                   bool operatorChanged = true) {
    // Both views refer to the callers' storage, so x is the starting guess of an iterative solve
    // and receives the result in place. Tests of refused solves rely on this: they fill x
    // beforehand and look for the same values afterwards.
    const ConstView bv(b.Data(), b.Rows());
    View xv(x.Data(), x.Rows());
    return solver.Solve<3>(a, bv, xv, operatorChanged);
}

// The preconditioner defaults to None here, whereas KrylovSolverParams itself defaults to Jacobi.
// A test that names only a solver type therefore runs unpreconditioned.
KrylovSolverParams ParamsOf(LinearSolverType type, PreconditionerType prec = PreconditionerType::None) {
    KrylovSolverParams p;
    p.solverType = type;
    p.preconditionerType = prec;
    return p;
}

// Every message ends with its line break.
bool HasMessage(const std::vector<testing::LoggedMessage>& messages, LogChannel channel, const std::string& text) {
    for (const auto& m : messages) {
        if (m.channel == channel && m.message == text + "\n") {
            return true;
        }
    }
    return false;
}

// Counts on any channel and matches the whole text, which suits the checks that a warning is given
// once over several solves.
int CountMessage(const std::vector<testing::LoggedMessage>& messages, const std::string& text) {
    int count = 0;
    for (const auto& m : messages) {
        count += m.message == text + "\n" ? 1 : 0;
    }
    return count;
}

// Finds the message anywhere in the recording and ignores other reports. A test that must exclude
// further assertions has to compare the list or its emptiness as well.
bool HasAssertion(const std::vector<testing::RecordedAssertion>& reports, const std::string& message) {
    for (const auto& r : reports) {
        if (r.message == message) {
            return true;
        }
    }
    return false;
}

// Messages() from the base gathers the log of the running test, so text from an earlier case is
// still there in a later one.
class LinearSolverTest : public testing::LogCaptureTest {};

// ---- set-up: parameters, reflection, SetParams checks

TEST_F(LinearSolverTest, DefaultsAndReflectedNames) {
    const KrylovSolverParams k;
    // The tolerances are doubles set from float literals, and 1e-9f widened to double is not 1e-9,
    // so the expected values take the same route. 1e10 is exact in float and needs no cast.
    EXPECT_EQ(k.absTol, double(1e-9f));
    EXPECT_EQ(k.relTol, double(1e-5f));
    EXPECT_EQ(k.relDivTol, 1e10);
    EXPECT_EQ(k.maxIter, 1000);
    EXPECT_EQ(k.restartSize, 1000);
    EXPECT_EQ(k.solverType, LinearSolverType::CG);
    EXPECT_EQ(k.preconditionerType, PreconditionerType::Jacobi);
    EXPECT_EQ(k.normType, LinearSolverConvergenceNorm::PreconditionedResidualL2);
    EXPECT_EQ(k.numRecycledVectors, 32);
    EXPECT_EQ(k.recyclingBinSize, 8);
    EXPECT_EQ(k.recyclingAlgorithm, 0);
    EXPECT_FALSE(k.abortIfNotSpd);
    EXPECT_EQ(k.preconditionerReuseCount, 1);
    EXPECT_EQ(k.verbosity, VerbosityLevel::Warning);

    const LinearSolverParams l;
    // Auto and a limit of -1 are values that LinearSolver reports when it finds them in its own
    // parameters, as the next test shows. They have to be replaced by a concrete kind and limit on
    // the way to a KrylovSolverParams.
    EXPECT_EQ(l.solverType, LinearSolverType::Auto);
    EXPECT_EQ(l.preconditionerType, PreconditionerType::PerActor);
    EXPECT_EQ(l.maxIter, -1);
    EXPECT_EQ(l.absTol, 1e-9f);
    EXPECT_EQ(l.relDivTol, 1e10f);

    // The names are listed in the order of their values, and other tests lean on those numbers:
    // logged messages show SSOR as 3, PerActor as 11 and ResidualPreconditionerInduced as 2, and
    // LinearSolverType(14) is meant to lie one past Auto. Inserting or moving an enumerator
    // changes those expectations too.
    testing::ExpectReflectedEnums({
        {RIdidiveTypeTraits<LinearSolverType>::GetTypeInfo(),
         "tarvo::LinearSolverType",
         {"CG", "GMRES", "CudaCG", "CudaGMRES", "AugmentedCG", "LDLT", "LU", "AsyncCG", "ParallelCG", "MINRES",
          "ExperimentalCudaSparseCholesky", "ExperimentalCudaSparseLDLT", "ExperimentalCudaSparseLU", "Auto"}},
        {RIdidiveTypeTraits<PreconditionerType>::GetTypeInfo(),
         "tarvo::PreconditionerType",
         {"None", "Jacobi", "BlockJacobi", "SSOR", "BlockSSOR", "LU", "AMG", "SymInverse", "LDLT", "ILU0", "IC0",
          "PerActor", "ColoredSSOR"}},
        {RIdidiveTypeTraits<LinearSolverConvergenceNorm>::GetTypeInfo(),
         "tarvo::LinearSolverConvergenceNorm",
         {"ResidualL2", "PreconditionedResidualL2", "ResidualPreconditionerInduced"}},
        {RIdidiveTypeTraits<VerbosityLevel>::GetTypeInfo(),
         "tarvo::VerbosityLevel",
         {"Silent", "Error", "Warning", "Verbose"}},
    });
    // The comparison covers order as well as spelling, so a new or moved field has to be entered
    // here at its place.
    EXPECT_EQ(testing::ReflectedFieldNames(RIdidiveTypeTraits<KrylovSolverParams>::GetTypeInfo()),
              (std::vector<std::string>{"absTol", "relTol", "relDivTol", "maxIter", "restartSize",
                                                "solverType", "preconditionerType", "normType", "numRecycledVectors",
                                                "recyclingBinSize", "recyclingAlgorithm", "abortIfNotSpd",
                                                "preconditionerReuseCount", "verbosity"}));
}

TEST_F(LinearSolverTest, SetParamsReportsInconsistentSettings) {
    // A case expects either an assertion or a log line, and the other pointer is null. The channel
    // counts only when `assertion` is null.
    struct Case {
        const char* name;
        KrylovSolverParams params;
        const char* assertion;
        LogChannel channel;
        const char* logged;
    };
    KrylovSolverParams negative;
    negative.maxIter = -1;
    KrylovSolverParams autoKind = ParamsOf(LinearSolverType::Auto);
    KrylovSolverParams cudaRecycling = ParamsOf(LinearSolverType::CudaCG);
    cudaRecycling.preconditionerReuseCount = 2;
    KrylovSolverParams cudaSsor = ParamsOf(LinearSolverType::CudaGMRES, PreconditionerType::SSOR);
    KrylovSolverParams unknown;
    // The fourteen kinds run from 0 to 13, so 14 is the first value that names none of them.
    unknown.solverType = LinearSolverType(14);
    const std::vector<Case> cases = {
        {"negative limit", negative, "Maximum number of linear iterations must not be negative.", LogChannel::Error,
         nullptr},
        {"auto", autoKind, "Solver type must have been set.", LogChannel::Error, nullptr},
        {"cuda recycling", cudaRecycling, nullptr, LogChannel::Warning,
         "Preconditioner recycling not supported with CUDA solvers."},
        {"cuda preconditioner", cudaSsor, nullptr, LogChannel::Error,
         "CUDA iterative solvers only support None, Jacobi and BlockJacobi preconditioners."},
        {"unknown kind", unknown, "Unsupported solver type.", LogChannel::Error, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new recording. The check for an empty list further down depends on
        // that, because the first two cases do record assertions.
        auto& reports = testing::RecordAssertions();
        LinearSolver<float> solver(c.params);
        EXPECT_EQ(solver.GetParams().maxIter, c.params.maxIter) << "stored anyway";
        if (c.assertion != nullptr) {
            EXPECT_TRUE(HasAssertion(reports, c.assertion));
        } else {
            EXPECT_TRUE(reports.empty());
            EXPECT_TRUE(HasMessage(Messages(), c.channel, c.logged));
        }
    }
}

// ---- direct kinds

TEST_F(LinearSolverTest, DirectKindsSolveASmallSpdSystem) {
    // The leading minors are 4, 11 and 18, so the matrix is positive definite and both
    // factorizations get through without exchanging rows.
    const Dense a = FromRows({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}});
    const Vec b = VecOf({1, 2, 3});
    for (LinearSolverType type : {LinearSolverType::LDLT, LinearSolverType::LU}) {
        SCOPED_TRACE(int(type));
        LinearSolver<float> solver(ParamsOf(type));
        Vec x = VecOf({0, 0, 0});
        const LinearSolverStatus status = SolveWith(solver, a, b, x);
        EXPECT_TRUE(status.converged);
        EXPECT_EQ(status.iterations, 0);
        // Direct kinds give 0 here and in the failing cases further down, so the field says
        // nothing about accuracy. That is why the residual is computed separately from a, b and x.
        EXPECT_EQ(status.residualNorm, 0.0);
        EXPECT_LT(RelativeResidual(a, b, x), 1e-6);
    }
}

// The factorization is reused until the caller says the operator changed: the matrix is changed
// in place behind the solver's back, so a reused factor answers for the old values.
TEST_F(LinearSolverTest, FactorizationIsKeptUntilTheOperatorChanges) {
    for (LinearSolverType type : {LinearSolverType::LDLT, LinearSolverType::LU}) {
        SCOPED_TRACE(int(type));
        Dense a = FromRows({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}});
        const Dense original = FromRows({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}});
        const Vec b = VecOf({1, 2, 3});
        LinearSolver<float> solver(ParamsOf(type));
        Vec x(3);
        ASSERT_TRUE(SolveWith(solver, a, b, x, true).converged);
        // The solver is not told of this change. The two solves that follow pass false and must
        // still answer for 4 in that place, giving x = (2/9, 1/9, 13/9).
        a(0, 0) = 8.0f;
        for (int solve = 2; solve <= 3; ++solve) {
            ASSERT_TRUE(SolveWith(solver, a, b, x, false).converged);
            EXPECT_LT(RelativeResidual(original, b, x), 1e-6) << "solve " << solve << " reuses the first factor";
        }
        ASSERT_TRUE(SolveWith(solver, a, b, x, true).converged);
        EXPECT_LT(RelativeResidual(a, b, x), 1e-6) << "a changed operator is factored again";
        // Guards the test itself: if the new entry hardly moved the solution, the checks above
        // would pass with either factor. With 8 the solution is (2/19, 3/19, 27/19), which misses
        // the first row of the old system by 8/19, a relative residual of about 0.11.
        EXPECT_GT(RelativeResidual(original, b, x), 1e-3);
    }
}

TEST_F(LinearSolverTest, FailedDirectSolvesLeaveXAndTheCacheAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Dense a;
        Vec b;
    };
    // The cases fail at different stages. The singular matrix leaves a second pivot of 4 - 2 x 2 =
    // 0, and the second matrix is invertible but starts with a zero pivot, so its failure shows
    // that neither kind exchanges rows. The last two factor without trouble and only the solution
    // comes out non-finite.
    const std::vector<Case> cases = {
        {"singular", FromRows({{1, 2}, {2, 4}}), VecOf({1, 1})},
        {"needs pivoting", FromRows({{0, 1}, {1, 0}}), VecOf({1, 2})},
        {"NaN matrix", FromRows({{1, 0}, {0, nan}}), VecOf({1, 2})},
        {"NaN right-hand side", FromRows({{2, 0}, {0, 3}}), VecOf({1, nan})},
        {"infinite right-hand side", FromRows({{2, 0}, {0, 3}}), VecOf({std::numeric_limits<float>::infinity(), 1})},
    };
    for (const Case& c : cases) {
        for (LinearSolverType type : {LinearSolverType::LDLT, LinearSolverType::LU}) {
            SCOPED_TRACE(std::string(c.name) + (type == LinearSolverType::LDLT ? " LDLT" : " LU"));
            LinearSolver<float> solver(ParamsOf(type));
            // Values that none of these systems has as its solution. For the bad right-hand sides
            // they survive only if the result is checked before it is written to x.
            Vec x = VecOf({7, -7});
            const LinearSolverStatus status = SolveWith(solver, c.a, c.b, x);
            EXPECT_FALSE(status.converged);
            EXPECT_EQ(status.iterations, 0);
            EXPECT_EQ(status.residualNorm, 0.0);
            EXPECT_EQ(status.relativeResidualNorm, 0.0);
            EXPECT_EQ(ToStd(x), (std::vector<float>{7, -7}));
        }
    }
    // After a failure the next solve factors again (nothing was cached).
    Dense a = FromRows({{1, 2}, {2, 4}});
    LinearSolver<float> solver(ParamsOf(LinearSolverType::LDLT));
    Vec x(2);
    const Vec b = VecOf({1, 1});
    EXPECT_FALSE(SolveWith(solver, a, b, x).converged);
    // Makes the determinant 5 - 4 = 1. The next solve passes false, so it can succeed only if the
    // failed factorization was not kept as the current one.
    a(1, 1) = 5.0f;
    EXPECT_TRUE(SolveWith(solver, a, b, x, false).converged);
}

TEST_F(LinearSolverTest, RefusedKindsReturnTheZeroStatus) {
    const Dense a = FromRows({{2, 0}, {0, 2}});
    const Vec b = VecOf({1, 1});
    struct Case {
        LinearSolverType type;
        std::vector<std::string> assertions;
    };
    // These messages are for a build without CUDA. Two of the kinds give a specific message
    // followed by a general one, and the lists are compared in order.
    const std::vector<Case> cases = {
        {LinearSolverType::CudaCG, {"CUDA iterative solvers require building with CUDA."}},
        {LinearSolverType::ExperimentalCudaSparseLDLT,
         {"CudaSparseLDLt requires building with CUDA and cudss.", "Unsupported solver."}},
        {LinearSolverType::Auto, {"Unsupported solver type.", "Unsupported solver."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        auto& reports = testing::RecordAssertions();
        LinearSolver<float> solver(ParamsOf(c.type));
        // Construction has its own complaints, for instance about Auto, and
        // SetParamsReportsInconsistentSettings covers those. Clearing here leaves just what Solve
        // reports.
        reports.clear();
        Vec x = VecOf({3, 4});
        const LinearSolverStatus status = SolveWith(solver, a, b, x);
        EXPECT_FALSE(status.converged);
        EXPECT_EQ(status.iterations, 0);
        EXPECT_EQ(ToStd(x), (std::vector<float>{3, 4}));
        std::vector<std::string> messages;
        for (const auto& r : reports) {
            messages.push_back(r.message);
        }
        EXPECT_EQ(messages, c.assertions);
    }
}

// LDLT factors sparse operators sparse from 200 rows, at any size and without the slow-dense
// warning; LU expands them to a dense matrix up to 5000 rows and refuses larger ones.
TEST_F(LinearSolverTest, SparseOperatorsUnderDirectKinds) {
    // With 4 on the diagonal against neighbours adding up to at most 2 the matrix is positive
    // definite at any size. It is filled densely before the conversion, so the 5001-row one
    // briefly takes about 100 MB.
    auto tridiagonal = [](int32_t n) {
        Dense d(n, n);
        d.SetZero();
        for (int32_t i = 0; i < n; ++i) {
            d(i, i) = 4.0f;
            if (i > 0) {
                d(i, i - 1) = -1.0f;
                d(i - 1, i) = -1.0f;
            }
        }
        return DenseToSparse<float>(ConstDenseMatrixViewOf<float>(d.Data(), n, n), true);
    };
    const std::string slow = "Using dense LDLt solver with a large non-dense matrix. Performance may degrade.";
    {
        // 199 and 200 rows lie on either side of the switch to the sparse factorization. One
        // solver takes both, and the default operatorChanged = true keeps the second solve from
        // using the factor of the first. Neither may log the slow-dense warning.
        const auto small = tridiagonal(199);
        LinearSolver<float> solver(ParamsOf(LinearSolverType::LDLT));
        const Vec b = Ones(199);
        Vec x(199);
        EXPECT_TRUE(SolveWith(solver, MakeConstView(small), b, x).converged);
        const auto large = tridiagonal(200);
        const Vec b2 = Ones(200);
        Vec x2(200);
        EXPECT_TRUE(SolveWith(solver, MakeConstView(large), b2, x2).converged);
        EXPECT_EQ(CountMessage(Messages(), slow), 0);
    }
    // One row more than LU is willing to expand.
    const auto huge = tridiagonal(5001);
    const Vec b = Ones(5001);
    {
        LinearSolver<float> solver(ParamsOf(LinearSolverType::LDLT));
        Vec x(5001);
        x.SetZero();
        EXPECT_TRUE(SolveWith(solver, huge, b, x).converged);
        // Row 0 of the tridiagonal system: 4 x0 - x1 = 1.
        EXPECT_NEAR(4.0f * x[0] - x[1], 1.0f, 1e-5f);
    }
    {
        LinearSolver<float> solver(ParamsOf(LinearSolverType::LU));
        Vec x(5001);
        x.SetZero();
        // A marker that the refused solves must leave in place. The second refusal has to be
        // silent, which the count below checks.
        x[0] = 9.0f;
        EXPECT_FALSE(SolveWith(solver, huge, b, x).converged);
        EXPECT_EQ(x[0], 9.0f);
        EXPECT_FALSE(SolveWith(solver, huge, b, x).converged);
    }
    int refusals = 0;
    // Only a fragment of the refusal is matched, and a message that also names LDLT is not
    // counted. Both refused solves pass the same operator type, hence a count of 1.
    for (const auto& m : Messages()) {
        refusals += m.channel == LogChannel::Error && m.message.find("LU is dense only") != std::string::npos &&
                            m.message.find("LDLT") == std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(refusals, 1) << "once per operator type";
}

// ---- stopping criteria

TEST_F(LinearSolverTest, CriterionThresholdsAndClassification) {
    krylov::StoppingCriterion<float> c(1e-9f, 1e-5f, 1e10f);
    // Initialize takes the squared norm of the right-hand side, so |b| = 2 here. The relative
    // tolerances are squared to match: 1e-10 x 4 = 4e-10 for convergence and 1e20 x 4 = 4e20 for
    // divergence.
    c.Initialize(4.0f);
    EXPECT_FLOAT_EQ(c.convergenceThresholdSq, 4e-10f);
    EXPECT_FLOAT_EQ(c.divergenceThresholdSq, 4e20f);

    using krylov::CheckResult;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // `stored` is what currentNormSq must hold afterwards. It equals the input except for a
    // slightly negative value, which rounding can produce: -1e-10 is smaller in size than the
    // threshold 4e-10, counts as converged and is stored as 0, while -1e-9 is larger and counts as
    // divergence.
    struct Case {
        float v;
        CheckResult expected;
        float stored;
    };
    const std::vector<Case> cases = {
        {nan, CheckResult::Diverged, nan},    {inf, CheckResult::Diverged, inf},
        {-inf, CheckResult::Diverged, -inf},  {5e20f, CheckResult::Diverged, 5e20f},
        {-1e-9f, CheckResult::Diverged, -1e-9f}, {-1e-10f, CheckResult::Converged, 0.0f},
        {c.convergenceThresholdSq, CheckResult::Converged, c.convergenceThresholdSq},
        {1e-3f, CheckResult::Continue, 1e-3f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.v);
        EXPECT_EQ(c.Classify(k.v), k.expected);
        // NaN compares unequal to itself, so EXPECT_EQ could not confirm that it was stored.
        if (std::isnan(k.stored)) {
            EXPECT_TRUE(std::isnan(c.currentNormSq));
        } else {
            EXPECT_EQ(c.currentNormSq, k.stored);
        }
    }

    // Update: 1 at or below absTol even when the relative threshold is larger.
    krylov::StoppingCriterion<float> u(1e-3f, 0.1f, 1e10f);
    u.Initialize(1.0f);
    // Update takes the norm itself, where Classify takes its square. With |b| = 1 the limits are
    // 1e-3 absolute and 0.1 relative: 1e-4 meets the absolute one and gives 1, 0.05 only the
    // relative one and gives 2, 0.5 meets neither and gives 0, and NaN gives 3 for divergence.
    EXPECT_EQ(u.Update(0, nullptr, 0, nullptr, 0, 1e-4f), 1);
    EXPECT_EQ(u.Update(0, nullptr, 0, nullptr, 0, 0.05f), 2);
    EXPECT_EQ(u.Update(0, nullptr, 0, nullptr, 0, 0.5f), 0);
    EXPECT_EQ(u.Update(0, nullptr, 0, nullptr, 0, nan), 3);

    // b = 0: any nonzero residual diverges at once, a zero one converges.
    krylov::StoppingCriterion<float> z(1e-9f, 1e-5f, 1e10f);
    z.Initialize(0.0f);
    EXPECT_EQ(z.divergenceThresholdSq, 0.0f);
    // 1e-30 is far below the squared absolute tolerance of 1e-18 and still counts as divergence,
    // so absTol does not help a zero right-hand side in Classify.
    EXPECT_EQ(z.Classify(1e-30f), CheckResult::Diverged);
    EXPECT_EQ(z.Classify(0.0f), CheckResult::Converged);
}

TEST_F(LinearSolverTest, RecyclingBinKeepsPositiveCurvatureDirections) {
    krylov::StoppingCriterion<float> c(1e-9f, 1e-5f, 1e10f);
    auto& reports = testing::RecordAssertions();
    EXPECT_EQ(c.Bin(), nullptr);
    EXPECT_TRUE(HasAssertion(reports, "Recycling bin has not been set."));
    c.EngageBin(8);
    const float p[2] = {1.0f, 2.0f};
    const float ap[2] = {2.0f, 1.0f}; // p.Ap = 4
    const float flat[2] = {1.0f, -0.5f}; // p.flat = 0
    // A direction with p.Ap = 0 cannot be scaled to unit curvature, so it must not use up a place
    // in the bin. If it did, one of the products checked below would not be 1.
    c.Update(1, p, 2, flat, 2, 1.0f);
    // Ten usable directions are offered to a bin of eight, so the last part of the test also shows
    // that the bin stops at its capacity.
    for (int i = 0; i < 10; ++i) {
        c.Update(1 + i, p, 2, ap, 2, 1.0f);
    }
    krylov::RecyclingBin<float>* bin = c.Bin();
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->count, 8);
    for (int32_t j = 0; j < 8; ++j) {
        const float w0 = bin->directions(0, j);
        const float w1 = bin->directions(1, j);
        // Stored pairs are scaled so that w.Aw = 1. Here p.Ap = 4, and dividing both vectors by
        // its root 2 gives (0.5, 1) and (1, 0.5), whose product is 0.5 + 0.5 = 1.
        EXPECT_NEAR(w0 * bin->operatorDirections(0, j) + w1 * bin->operatorDirections(1, j), 1.0f, 1e-6f);
    }
}

// ---- PCG

struct PcgRun {
    LinearSolverStatus status;
    Vec x;
};

template <typename Criterion>
PcgRun RunPcg(const Dense& a, const Vec& b, int32_t maxIter, bool abortIfNotSpd, bool flexible = true) {
    // The identity makes the preconditioned residual equal to the residual, so differences between
    // runs come from the criterion and the flags, not from a preconditioner.
    krylov::IdentityPrec<float> identity(a.Rows());
    const details::PrecApplyer<float> applier(identity);
    Criterion criterion(1e-9f, 1e-5f, 1e10f);
    PcgRun run{{}, Vec(a.Cols())};
    // Starting from zero makes the first residual b itself, on which the traced counts depend. It
    // is also the x that a run stopped before its first step must return.
    run.x.SetZero();
    run.status = krylov::PCG(a, ConstView(b.Data(), b.Rows()), View(run.x.Data(), run.x.Rows()), applier, maxIter,
                             criterion, abortIfNotSpd, VerbosityLevel::Warning, flexible);
    return run;
}

using L2 = krylov::StatusResidualL2<krylov::UsualDot, float>;
using Preconditioned = krylov::StatusPreconditionedResidualL2<krylov::UsualDot, float>;
using Induced = krylov::StatusResidualPreconditionerInduced<krylov::UsualDot, float>;

TEST_F(LinearSolverTest, PcgCasesGiveTheirCountsAndFlags) {
    // For diag(1, -2) and b = (1, 1) the first direction is p = (1, 1) with p.Ap = 1 - 2 = -1. A
    // continued run steps by 2 / -1 = -2 to x = (-2, -2) with r = (3, -3). The next direction (12,
    // 6) has curvature 72, and the step 18 / 72 = 0.25 lands on (1, -0.5), so the second iteration
    // solves it exactly.
    const std::string notSpd = "Matrix does not seem to be SPD at iteration 1. A-dot product: -1.000000e+00.";
    struct Case {
        const char* name;
        Dense a;
        Vec b;
        bool abortIfNotSpd;
        int32_t iterations;
        bool converged;
        std::vector<float> x; // empty: only checked for a small residual
        bool warns;
    };
    const std::vector<Case> cases = {
        {"SPD", FromRows({{4, 1, 0}, {1, 3, 1}, {0, 1, 2}}), VecOf({1, 2, 3}), false, 3, true, {}, false},
        {"indefinite, continued", FromRows({{1, 0}, {0, -2}}), VecOf({1, 1}), false, 2, true, {1.0f, -0.5f}, true},
        {"indefinite, aborted", FromRows({{1, 0}, {0, -2}}), VecOf({1, 1}), true, 1, false, {0, 0}, false},
        {"zero right-hand side", FromRows({{2, 0}, {0, 3}}), VecOf({0, 0}), false, 0, true, {0, 0}, false},
        // p.Ap = 0 at the first step: a step of infinite length is never taken.
        {"zero curvature", FromRows({{0, 1}, {1, 0}}), VecOf({1, 0}), false, 1, false, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The continued and the aborted case would give the same text, and the log keeps growing
        // through the loop. Searching only from this index on stops the aborted case from finding
        // the warning of the one before it.
        const size_t before = Messages().size();
        const PcgRun run = RunPcg<L2>(c.a, c.b, 100, c.abortIfNotSpd);
        EXPECT_EQ(run.status.iterations, c.iterations);
        EXPECT_EQ(run.status.converged, c.converged);
        for (int32_t i = 0; i < run.x.Rows(); ++i) {
            EXPECT_TRUE(std::isfinite(run.x[i]));
        }
        if (!c.x.empty()) {
            for (size_t i = 0; i < c.x.size(); ++i) {
                EXPECT_NEAR(run.x[int64_t(i)], c.x[i], 1e-5f);
            }
        } else {
            EXPECT_LT(RelativeResidual(c.a, c.b, run.x), 1e-5);
        }
        const auto messages = Messages();
        const bool warned = HasMessage(
            std::vector<testing::LoggedMessage>(messages.begin() + long(before), messages.end()), LogChannel::Warning,
            notSpd);
        EXPECT_EQ(warned, c.warns);
        // Only the zero right-hand side ends without an iteration. Its relative norm must be
        // reported as 0 and not as the NaN that 0 / 0 would give.
        if (c.iterations == 0) {
            EXPECT_EQ(run.status.residualNorm, 0.0);
            EXPECT_EQ(run.status.relativeResidualNorm, 0.0);
        }
    }
}

TEST_F(LinearSolverTest, PcgIterationCountsAndNorms) {
    const Dense a = SpdMatrix(40, 50.0f, 3);
    Vec b(40);
    for (int32_t i = 0; i < 40; ++i) {
        b[i] = 1.0f + 0.1f * float(i % 7);
    }
    // Every norm kind converges; k within the size of the system.
    const PcgRun l2 = RunPcg<L2>(a, b, 1000, false);
    const PcgRun pre = RunPcg<Preconditioned>(a, b, 1000, false);
    const PcgRun induced = RunPcg<Induced>(a, b, 1000, false);
    for (const PcgRun* run : {&l2, &pre, &induced}) {
        EXPECT_TRUE(run->status.converged);
        EXPECT_GE(run->status.iterations, 2);
        EXPECT_LE(run->status.iterations, 40);
        // Looser than the 1e-5 asked of the solver: this residual is recomputed from x, and in
        // float it drifts away from the one the recurrence carries along.
        EXPECT_LT(RelativeResidual(a, b, run->x), 1e-4);
        EXPECT_LE(run->status.relativeResidualNorm, 1e-5);
    }
    // The limit ends the solve with maxIter + 1; maxIter 0 gives 1 after the initial check.
    const PcgRun limited = RunPcg<L2>(a, b, 3, false);
    // A count above the limit is how this result shows that the limit was reached, so code that
    // uses `iterations` as a number of steps has to allow for the extra one.
    EXPECT_EQ(limited.status.iterations, 4);
    EXPECT_FALSE(limited.status.converged);
    EXPECT_GT(limited.status.relativeResidualNorm, 1e-5);
    const PcgRun none = RunPcg<L2>(a, b, 0, false);
    EXPECT_EQ(none.status.iterations, 1);
    EXPECT_FALSE(none.status.converged);
    // Flexible and plain coefficients agree up to rounding with a fixed preconditioner.
    const PcgRun plain = RunPcg<L2>(a, b, 1000, false, false);
    // The flexible formula subtracts a product of the new residual with the previous
    // preconditioned one. That product is zero in exact arithmetic when the preconditioner stays
    // fixed, so the two runs may differ only by rounding.
    ASSERT_TRUE(plain.status.converged);
    for (int32_t i = 0; i < 40; ++i) {
        EXPECT_NEAR(plain.x[i], l2.x[i], 1e-4f);
    }
}

TEST_F(LinearSolverTest, PcgWithKeptWorkVectorsGivesTheBitsOfFreshOnes) {
    // One set of work vectors through solves of other sizes and norms, left holding the last
    // solve's values each time: every solve gives the bits of a solve with vectors of its own.
    const Dense large = SpdMatrix(40, 50.0f, 3);
    const Dense small = SpdMatrix(7, 5.0f, 11);
    const auto rhs = [](int32_t n) {
        Vec b(n);
        for (int32_t i = 0; i < n; ++i) {
            b[i] = 1.0f + 0.1f * float(i % 7);
        }
        return b;
    };
    const Vec bLarge = rhs(40);
    const Vec bSmall = rhs(7);
    // The only state carried from one solve to the next, since the criterion is passed by value
    // and the preconditioner is made anew. The sizes go 40, 7, 40, 40: the small solve finds
    // vectors longer than it needs, and the large one after it finds vectors last used for 7 rows.
    krylov::PcgWork work;
    const auto kept = [&work]<typename Criterion>(const Dense& a, const Vec& b, Criterion criterion) {
        krylov::IdentityPrec<float> identity(a.Rows());
        const details::PrecApplyer<float> applier(identity);
        PcgRun run{{}, Vec(a.Cols())};
        run.x.SetZero();
        run.status = krylov::PCG(a, ConstView(b.Data(), b.Rows()), View(run.x.Data(), run.x.Rows()), applier, 1000,
                                 criterion, false, VerbosityLevel::Warning, true, work);
        return run;
    };
    // memcmp is stricter than comparing floats, as it tells 0 from -0. Equal iteration counts also
    // rule out a run that reaches the same x by another number of steps.
    const auto same = [](const PcgRun& x, const PcgRun& y) {
        return x.status.iterations == y.status.iterations && x.status.converged == y.status.converged &&
               x.x.Rows() == y.x.Rows() && std::memcmp(x.x.Data(), y.x.Data(), sizeof(float) * size_t(x.x.Rows())) == 0;
    };
    EXPECT_TRUE(same(kept(large, bLarge, L2(1e-9f, 1e-5f, 1e10f)), RunPcg<L2>(large, bLarge, 1000, false)));
    EXPECT_TRUE(same(kept(small, bSmall, Preconditioned(1e-9f, 1e-5f, 1e10f)),
                     RunPcg<Preconditioned>(small, bSmall, 1000, false)));
    EXPECT_TRUE(same(kept(large, bLarge, Induced(1e-9f, 1e-5f, 1e10f)), RunPcg<Induced>(large, bLarge, 1000, false)));
    EXPECT_TRUE(same(kept(large, bLarge, L2(1e-9f, 1e-5f, 1e10f)), RunPcg<L2>(large, bLarge, 1000, false)));
}

TEST_F(LinearSolverTest, AugmentedCgNeedsFewerIterationsOnTheSecondSolve) {
    const Dense a = SpdMatrix(80, 400.0f, 5);
    Vec b(80);
    for (int32_t i = 0; i < 80; ++i) {
        b[i] = std::sin(0.3f * float(i)) + 1.5f;
    }
    KrylovSolverParams params = ParamsOf(LinearSolverType::AugmentedCG, PreconditionerType::None);
    params.normType = LinearSolverConvergenceNorm::ResidualPreconditionerInduced;
    // Leaves the relative tolerance as the only way to converge, so the iteration counts of the
    // two solves are measured against the same target.
    params.absTol = 0.0;
    params.relTol = 1e-5;
    LinearSolver<float> solver(params);
    Vec x(80);
    x.SetZero();
    const LinearSolverStatus first = SolveWith(solver, a, b, x, true);
    ASSERT_TRUE(first.converged);
    // A solve that offers fewer directions than the bin holds could not fill it, and the subspace
    // count checked next would then fail for the wrong reason.
    ASSERT_GT(first.iterations, params.recyclingBinSize);
    EXPECT_EQ(solver.GetRecycledSubspace().count, params.recyclingBinSize);
    x.SetZero();
    // x starts from zero again, so the saving comes from the recycled directions and not from a
    // better first guess. They are scaled for this one matrix, and passing false says that it is
    // still the same.
    const LinearSolverStatus second = SolveWith(solver, a, b, x, false);
    EXPECT_TRUE(second.converged);
    EXPECT_LT(second.iterations, first.iterations);
    EXPECT_LT(RelativeResidual(a, b, x), 1e-4);
    // The norm was overridden with a warning, once.
    x.SetZero();
    SolveWith(solver, a, b, x, false);
    EXPECT_EQ(CountMessage(Messages(), "Augmented PCG requires the L2-norm of the residual to monitor convergence. "
                                       "The requested convergence norm type (2) is different and will be ignored."),
              1);
}

// ---- preconditioner factory and recycling manager

TEST_F(LinearSolverTest, FactoryKindsOnDenseOperators) {
    // Nine rows divide into blocks of 3 and ten do not, so the second matrix has to fall back to
    // no preconditioner.
    const Dense a9 = SpdMatrix(9, 4.0f, 1);
    const Dense a10 = SpdMatrix(10, 4.0f, 2);
    EXPECT_EQ((details::CreatePreconditioner<float, 3>(a9, PreconditionerType::BlockJacobi)->GetType()),
              PreconditionerType::BlockJacobi);
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ((details::CreatePreconditioner<float, 3>(a10, PreconditionerType::BlockJacobi)->GetType()),
                  PreconditionerType::None);
    }
    EXPECT_EQ(CountMessage(Messages(), "The requested preconditioner block size (3) is incompatible with the matrix "
                                       "dimension (10). No preconditioner will be used."),
              1);
    // A plain dense matrix has no actors to take preconditioners from, so this kind also ends up
    // as None, with an error in the log.
    EXPECT_EQ((details::CreatePreconditioner<float, 3>(a9, PreconditionerType::PerActor)->GetType()),
              PreconditionerType::None);
    EXPECT_TRUE(HasMessage(Messages(), LogChannel::Error,
                           "Preconditioner type (11) not supported. No preconditioner will be used."));
    for (PreconditionerType kind : {PreconditionerType::LU, PreconditionerType::LDLT, PreconditionerType::SymInverse,
                                    PreconditionerType::Jacobi}) {
        EXPECT_EQ((details::CreatePreconditioner<float, 3>(a9, kind)->GetType()), kind);
    }

    // UpdatePreconditioner returns true when it refreshed the held object in place and false when
    // the caller has to create one. LDLT is not refreshed, Jacobi is refreshed even from 9 to 10
    // rows, and an object of another kind is left for replacement.
    auto ldlt = details::CreatePreconditioner<float, 3>(a9, PreconditionerType::LDLT);
    EXPECT_FALSE((details::UpdatePreconditioner<float, 3>(a9, PreconditionerType::LDLT, ldlt)));
    auto jacobi = details::CreatePreconditioner<float, 3>(a9, PreconditionerType::Jacobi);
    const Preconditioner<float>* kept = jacobi.get();
    EXPECT_TRUE((details::UpdatePreconditioner<float, 3>(a10, PreconditionerType::Jacobi, jacobi)));
    EXPECT_EQ(jacobi.get(), kept);
    EXPECT_EQ((dynamic_cast<const krylov::BlockJacobiPrec<float, 1>&>(*jacobi).Blocks().size()), 10u);
    EXPECT_FALSE((details::UpdatePreconditioner<float, 3>(a9, PreconditionerType::SymInverse, jacobi)))
        << "a held object of another class";
}

// The Jacobi preconditioner's stored reciprocal tells which operator it was last built from.
float HeldDiagonalInverse(const LinearSolver<float>& solver) {
    // The result is -1 when nothing is held or when the held object is not a Jacobi one. The
    // diagonals used in the test are positive, so -1 cannot be mistaken for a reciprocal.
    const auto* jacobi =
        dynamic_cast<const krylov::BlockJacobiPrec<float, 1>*>(solver.GetRecyclingManager()->GetPreconditioner());
    return jacobi == nullptr ? -1.0f : jacobi->Blocks()[0];
}

TEST_F(LinearSolverTest, RecyclingManagerReusesAndRefreshes) {
    std::vector<Dense> versions;
    for (int v = 1; v <= 4; ++v) {
        Dense a = SpdMatrix(6, 2.0f, 9);
        // The four matrices differ only in this entry, 1 to 4, so its reciprocal identifies the
        // version a preconditioner was built from.
        a(0, 0) = float(v);
        versions.push_back(std::move(a));
    }
    const Vec b = VecOf({1, 1, 1, 1, 1, 1});
    KrylovSolverParams params = ParamsOf(LinearSolverType::CG, PreconditionerType::Jacobi);
    // A built preconditioner serves two solves although each solve reports a changed operator. The
    // second matrix has 2 in the corner but is solved with 1 / 1, and the third triggers the
    // refresh to 1 / 3. A stale preconditioner affects the speed of CG and not what it converges
    // to.
    params.preconditionerReuseCount = 2;
    LinearSolver<float> solver(params);
    const std::vector<float> expected = {1.0f, 1.0f, 1.0f / 3.0f, 1.0f / 3.0f}; // build, keep, refresh, keep
    const Preconditioner<float>* first = nullptr;
    for (size_t i = 0; i < versions.size(); ++i) {
        Vec x(6);
        x.SetZero();
        EXPECT_TRUE(SolveWith(solver, versions[i], b, x, true).converged);
        EXPECT_FLOAT_EQ(HeldDiagonalInverse(solver), expected[i]) << "solve " << i + 1;
        if (i == 0) {
            first = solver.GetRecyclingManager()->GetPreconditioner();
        }
        EXPECT_EQ(solver.GetRecyclingManager()->GetPreconditioner(), first) << "refreshed in place";
    }

    // A new kind rebuilds even without an operator change.
    params.preconditionerType = PreconditionerType::SymInverse;
    // The settings are replaced but the manager still holds the Jacobi object, so the solver has
    // to notice that the kind differs even though the next solve passes false.
    solver.SetParams(params);
    Vec x(6);
    x.SetZero();
    EXPECT_TRUE(SolveWith(solver, versions[0], b, x, false).converged);
    EXPECT_EQ(solver.GetRecyclingManager()->GetPreconditioner()->GetType(), PreconditionerType::SymInverse);

    // A second solver on the same manager keeps the first one's preconditioner.
    const Preconditioner<float>* shared = solver.GetRecyclingManager()->GetPreconditioner();
    LinearSolver<float> second(params, solver.GetRecyclingManager());
    x.SetZero();
    EXPECT_TRUE(SolveWith(second, versions[0], b, x, false).converged);
    EXPECT_EQ(second.GetRecyclingManager()->GetPreconditioner(), shared);
    EXPECT_EQ(second.GetRecycledSubspace().count, 0);
}

// ---- island operators and the per-actor preconditioner

// Two rigid bodies (dense 6 x 6 blocks) coupled by a joint-like record and its mirror.
class RigidPair {
public:
    // The same system is kept twice: as separate blocks for the island and as the dense 12 x 12
    // matrix with the coupling in the upper right and its transpose in the lower left. The dense
    // form lets a test check an island solve without using the island's own product.
    RigidPair() {
        _blocks[0] = SpdMatrix(6, 3.0f, 21);
        _blocks[1] = SpdMatrix(6, 5.0f, 22);
        _coupling = Dense(6, 6);
        _couplingT = Dense(6, 6);
        for (int32_t j = 0; j < 6; ++j) {
            for (int32_t i = 0; i < 6; ++i) {
                // Entries lie between -0.1 and 0.1, so the coupling adds at most 0.6 to a row, and
                // the rest of the block less than 0.1. Against a diagonal of at least 1 the full
                // matrix stays positive definite, as LDLT and CG need.
                _coupling(i, j) = 0.05f * float((i + 2 * j) % 5) - 0.1f;
                _couplingT(j, i) = _coupling(i, j);
            }
        }
        _full = Dense(12, 12);
        _full.SetZero();
        for (int32_t j = 0; j < 6; ++j) {
            for (int32_t i = 0; i < 6; ++i) {
                _full(i, j) = _blocks[0](i, j);
                _full(6 + i, 6 + j) = _blocks[1](i, j);
                _full(i, 6 + j) = _coupling(i, j);
                _full(6 + i, j) = _couplingT(i, j);
            }
        }
    }

    // The island gets views of the blocks and references to the slots, so this object must outlive
    // what it builds. Successive calls hand out the same slots, which is how an actor's
    // preconditioner survives from one island to the next. The coupling is entered at (0, 6) and
    // its mirror at (6, 0).
    IslandOperators<float> Build(std::vector<std::optional<PreconditionerType>> hints = {}) {
        std::vector<IslandOperators<float>::ActorEntry> actors = {{0, View(_blocks[0])}, {6, View(_blocks[1])}};
        std::vector<IslandOperators<float>::InteractionEntry> records = {
            {0, 6, View(_coupling), View(_couplingT)}, {6, 0, View(_couplingT), View(_coupling)}};
        std::vector<IslandOperators<float>::PreconditionerSlot> slots = {std::ref(_slots[0]), std::ref(_slots[1])};
        return IslandOperators<float>(std::move(actors), std::move(records), std::move(slots), std::move(hints));
    }

    const Dense& Full() const { return _full; }
    std::unique_ptr<ActorPreconditioner<float>>& Slot(int i) { return _slots[i]; }

private:
    static AnyMatrixView<float> View(const Dense& d) {
        return ConstDenseMatrixViewOf<float>(d.Data(), d.Rows(), d.Cols());
    }

    Dense _blocks[2];
    Dense _coupling;
    Dense _couplingT;
    Dense _full;
    std::unique_ptr<ActorPreconditioner<float>> _slots[2];
};

TEST_F(LinearSolverTest, IslandSolvesAgreeBetweenLdltAndPerActorCg) {
    RigidPair pair;
    const Vec b = VecOf({1, 2, 3, 4, 5, 6, -1, -2, -3, 0.5f, 0.25f, 2});

    LinearSolver<float> direct(ParamsOf(LinearSolverType::LDLT));
    Vec xDirect(12);
    const IslandOperators<float> island = pair.Build();
    ASSERT_TRUE(SolveWith(direct, island, b, xDirect).converged);

    KrylovSolverParams params = ParamsOf(LinearSolverType::CG, PreconditionerType::PerActor);
    // Tighter than the default 1e-5, to leave room for the comparison of the two solutions to
    // within 1e-4.
    params.relTol = 1e-6;
    LinearSolver<float> iterative(params);
    Vec xCg(12);
    xCg.SetZero();
    const IslandOperators<float> island2 = pair.Build();
    const LinearSolverStatus status = SolveWith(iterative, island2, b, xCg);
    ASSERT_TRUE(status.converged);
    EXPECT_EQ(iterative.GetRecyclingManager()->GetPreconditioner()->GetType(), PreconditionerType::PerActor);
    ASSERT_NE(pair.Slot(0), nullptr);
    EXPECT_EQ(pair.Slot(0)->GetType(), PreconditionerType::SymInverse) << "rigid bodies default to SymInverse";
    for (int32_t i = 0; i < 12; ++i) {
        EXPECT_NEAR(xCg[i], xDirect[i], 1e-4f);
    }
    // Checking against the separately assembled matrix would reveal a mistake in the island that
    // the direct and the iterative solve have in common.
    EXPECT_LT(RelativeResidual(pair.Full(), b, xDirect), 1e-5);

    // The next Newton iteration refreshes the same actor preconditioners.
    const ActorPreconditioner<float>* kept = pair.Slot(1).get();
    const IslandOperators<float> island3 = pair.Build();
    xCg.SetZero();
    // A different island over the same slots. The pointer compared next shows that the actor's
    // object was updated and not replaced.
    EXPECT_TRUE(SolveWith(iterative, island3, b, xCg).converged);
    EXPECT_EQ(pair.Slot(1).get(), kept);
}

TEST_F(LinearSolverTest, SsorOnAnIslandFallsBackToTheIdentity) {
    RigidPair pair;
    const Vec b = VecOf({1, 2, 3, 4, 5, 6, -1, -2, -3, 0.5f, 0.25f, 2});
    KrylovSolverParams params = ParamsOf(LinearSolverType::CG, PreconditionerType::SSOR);
    params.relTol = 1e-6;
    LinearSolver<float> solver(params);
    Vec x(12);
    x.SetZero();
    const IslandOperators<float> island = pair.Build();
    // The identity turns the solve into plain CG, which still converges on this matrix. The status
    // therefore does not reveal the fallback; only the held preconditioner's kind and the error in
    // the log do.
    EXPECT_TRUE(SolveWith(solver, island, b, x).converged);
    EXPECT_LT(RelativeResidual(pair.Full(), b, x), 1e-4);
    EXPECT_EQ(solver.GetRecyclingManager()->GetPreconditioner()->GetType(), PreconditionerType::None);
    EXPECT_TRUE(HasMessage(Messages(), LogChannel::Error,
                           "Preconditioner type (3) stores a reference/view into its input matrix and cannot be "
                           "safely created from an IslandOperators."));
}

TEST_F(LinearSolverTest, PerActorSlotsAndRanges) {
    // Ranged apply over actors at offsets 0 (10 rows) and 10 (30 rows): rows [5, 20).
    struct Recorder final : ActorPreconditioner<float> {
        // Mutable because the ranged Apply that fills it is const. That overload only notes the
        // rows it was asked for and writes no output.
        mutable std::vector<std::pair<int32_t, int32_t>> ranges;
        void Apply(const ConstVector& in, const Vector& out) const override {
            details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
        }
        void Apply(const ConstVector&, const Vector&, const krylov::ConcurrentSolveData& r) const override {
            ranges.emplace_back(r.rBegin, r.rEnd);
        }
        void Update(const ActorMatrixInfo<float>&) override {}
        PreconditionerType GetType() const override { return PreconditionerType::Jacobi; }
    };
    Recorder first;
    Recorder second;
    const PerActorPrec<float> prec({{0, 10, &first}, {10, 30, &second}});
    Vec in(40);
    Vec out(40);
    krylov::ConcurrentSolveData range;
    range.rBegin = 5;
    range.rEnd = 20;
    // The range is cut to each actor and then made relative to its first row. Rows [5, 20) meet
    // the first actor in [5, 10), and the second in [10, 20), which it sees as [0, 10).
    prec.ConcurrentSolve(ConstView(in.Data(), 40), View(out.Data(), 40), range);
    EXPECT_EQ(first.ranges, (std::vector<std::pair<int32_t, int32_t>>{{5, 10}}));
    EXPECT_EQ(second.ranges, (std::vector<std::pair<int32_t, int32_t>>{{0, 10}}));

    // A dense actor at offset 6 folds the overlapping window of a diagonal record at 9.
    Dense actor = SpdMatrix(6, 2.0f, 31);
    Dense record = SpdMatrix(6, 2.0f, 32);
    std::vector<InteractionMatrixInfoImpl<AnyMatrixView<float>, float const>> records = {
        {9, 9, ConstDenseMatrixViewOf<float>(record.Data(), 6, 6), std::nullopt}};
    const AnyMatrixView<float> actorView = ConstDenseMatrixViewOf<float>(actor.Data(), 6, 6);
    // The actor covers rows 6 to 11 and the record rows 9 to 14. They share 9 to 11, so the
    // record's leading 3 x 3 corner is added to the actor from local row 3 on, and the remainder
    // of the record must be left out.
    const SymInverseActorPrec<float> folded(ActorMatrixInfo<float>{6, &actorView, &records});
    Dense expected = actor;
    for (int32_t j = 0; j < 3; ++j) {
        for (int32_t i = 0; i < 3; ++i) {
            expected(3 + i, 3 + j) += record(i, j);
        }
    }
    const Dense product = folded.InverseMatrix() * expected;
    for (int32_t j = 0; j < 6; ++j) {
        for (int32_t i = 0; i < 6; ++i) {
            EXPECT_NEAR(product(i, j), i == j ? 1.0f : 0.0f, 1e-4f);
        }
    }

    // An off-diagonal record overlapping a 12-row actor is a layout error.
    auto& reports = testing::RecordAssertions();
    const Dense wide = SpdMatrix(12, 2.0f, 33);
    const AnyMatrixView<float> wideView = ConstDenseMatrixViewOf<float>(wide.Data(), 12, 12);
    std::vector<InteractionMatrixInfoImpl<AnyMatrixView<float>, float const>> offDiagonal = {
        {0, 6, ConstDenseMatrixViewOf<float>(record.Data(), 6, 6), std::nullopt}};
    // The record's rows 0 to 5 and columns 6 to 11 both fall inside the actor, but away from its
    // diagonal.
    SymInverseActorPrec<float> refused(ActorMatrixInfo<float>{0, &wideView, &offDiagonal});
    EXPECT_TRUE(HasAssertion(reports, "Unsupported interaction matrix layout."));
}

TEST_F(LinearSolverTest, PerActorKindsTheBlockRefusesNeverLeaveASlotEmpty) {
    auto& reports = testing::RecordAssertions();
    // A 6 x 6 block-sparse actor (3 x 3 blocks) and a dense one; hints ask for ILU0 (refused on
    // 3 x 3 blocks) and ColoredSSOR (refused on dense blocks) respectively.
    Dense blockValues = SpdMatrix(6, 2.0f, 41);
    const auto block3 = DenseToBlockSparse<3, float>(ConstDenseMatrixViewOf<float>(blockValues.Data(), 6, 6), true);
    Dense denseValues = SpdMatrix(6, 2.0f, 42);
    std::unique_ptr<ActorPreconditioner<float>> slots[2];
    // The slots are declared outside, so each call makes a new island over the preconditioners
    // left by the previous one. The island itself is a temporary, and the result of
    // MakePerActorPrec is used after it is gone.
    auto build = [&](std::vector<std::optional<PreconditionerType>> hints) {
        std::vector<IslandOperators<float>::ActorEntry> actors = {
            {0, MakeConstView(block3)}, {6, ConstDenseMatrixViewOf<float>(denseValues.Data(), 6, 6)}};
        return IslandOperators<float>(std::move(actors), {}, {std::ref(slots[0]), std::ref(slots[1])},
                                      std::move(hints));
    };
    const PerActorPrec<float> prec = build({PreconditionerType::ILU0, PreconditionerType::ColoredSSOR}).MakePerActorPrec();
    EXPECT_TRUE(HasAssertion(
        reports, "Per-actor ILU0 preconditioner is only enabled for block sparse actors with block size of 4."));
    EXPECT_TRUE(HasAssertion(
        reports,
        "Per-actor colored SSOR preconditioner is only enabled for block sparse actors with block size of 3."));
    ASSERT_NE(slots[0], nullptr);
    ASSERT_NE(slots[1], nullptr);
    // The slot reports the kind that was asked for although the block refused it. This fits with
    // the later call, where the same hints go through without an inconsistency report.
    EXPECT_EQ(slots[0]->GetType(), PreconditionerType::ILU0);
    EXPECT_EQ(slots[1]->GetType(), PreconditionerType::ColoredSSOR);
    ASSERT_EQ(prec.Slots().size(), 2u);

    // Applying it: identity on the block-sparse actor, the inverse on the dense one.
    Vec in(12);
    for (int32_t i = 0; i < 12; ++i) {
        in[i] = float(i + 1);
    }
    Vec out(12);
    prec.Solve(ConstView(in.Data(), 12), View(out.Data(), 12));
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], in[i]);
    }
    double back = 0.0;
    for (int32_t j = 0; j < 6; ++j) {
        // Row 0 of the dense block times its part of the output has to give back in[6] = 7, which
        // shows that this actor was solved with its real inverse despite the refused hint. The sum
        // is taken in double to keep its own rounding out of the check.
        back += double(denseValues(0, j)) * double(out[6 + j]);
    }
    EXPECT_NEAR(back, in[6], 1e-4);

    // A second call refreshes without complaint; a hint that changed kind is an error.
    reports.clear();
    build({PreconditionerType::ILU0, PreconditionerType::ColoredSSOR}).MakePerActorPrec();
    EXPECT_TRUE(reports.empty());
    // Only the second hint differs from the kind its slot already holds, so the report comes from
    // that actor.
    build({PreconditionerType::ILU0, PreconditionerType::SymInverse}).MakePerActorPrec();
    EXPECT_TRUE(HasAssertion(reports, "Inconsistent preconditioner type."));

    // Without preconditioner slots the island cannot make one.
    reports.clear();
    std::vector<IslandOperators<float>::ActorEntry> actors = {{0, MakeConstView(block3)}};
    const IslandOperators<float> noSlots(std::move(actors), {}, {}, {});
    EXPECT_TRUE(noSlots.MakePerActorPrec().Slots().empty());
    EXPECT_TRUE(HasAssertion(reports,
                             "Actor preconditioners are not set. The per-actor preconditioner cannot be constructed."));
}

// The actors' preconditioners are made one task per actor: on workers the result is the serial one.
TEST_F(LinearSolverTest, PerActorTasksOnWorkersGiveTheSerialResult) {
    constexpr int kActors = 16;
    std::vector<Dense> blocks;
    for (int i = 0; i < kActors; ++i) {
        // Seed and spread differ from actor to actor, so a task that worked on another actor's
        // block or slot would change the result.
        blocks.push_back(SpdMatrix(6, 2.0f + float(i), 100u + uint32_t(i)));
    }
    auto make = [&](std::vector<std::unique_ptr<ActorPreconditioner<float>>>& slots) {
        std::vector<IslandOperators<float>::ActorEntry> actors;
        std::vector<IslandOperators<float>::PreconditionerSlot> refs;
        for (int i = 0; i < kActors; ++i) {
            actors.push_back({6 * i, ConstDenseMatrixViewOf<float>(blocks[size_t(i)].Data(), 6, 6)});
            refs.push_back(std::ref(slots[size_t(i)]));
        }
        return IslandOperators<float>(std::move(actors), {}, std::move(refs), {}).MakePerActorPrec();
    };
    std::vector<std::unique_ptr<ActorPreconditioner<float>>> serialSlots(kActors);
    const PerActorPrec<float> serial = make(serialSlots);
    std::vector<std::unique_ptr<ActorPreconditioner<float>>> parallelSlots(kActors);
    TaskScheduler scheduler(4);
    // Until this call the thread has no scheduler bound, so the serial reference has to be made
    // before it. The two builds that follow cover both paths on workers: filling empty slots and
    // refreshing filled ones.
    scheduler.BindThisThread();
    const PerActorPrec<float> parallel = make(parallelSlots);
    const PerActorPrec<float> refreshed = make(parallelSlots);
    scheduler.UnbindThisThread();
    Vec in(6 * kActors);
    for (int32_t i = 0; i < in.Rows(); ++i) {
        in[i] = float(i % 5) - 2.0f;
    }
    Vec a(6 * kActors);
    Vec b(6 * kActors);
    serial.Solve(ConstView(in.Data(), in.Rows()), View(a.Data(), a.Rows()));
    for (const PerActorPrec<float>* prec : {&parallel, &refreshed}) {
        prec->Solve(ConstView(in.Data(), in.Rows()), View(b.Data(), b.Rows()));
        // Exact equality is a fair demand because an actor's inverse depends on its own block
        // alone, so the order in which tasks finish cannot change the rounding.
        EXPECT_EQ(ToStd(a), ToStd(b));
    }
    // The island's solve multiplies the small inverses itself: the bits of each actor's own Apply.
    Vec own(6 * kActors);
    for (int i = 0; i < kActors; ++i) {
        ASSERT_NE(serial.Slots()[size_t(i)].denseInverse, nullptr);
        // The pointer checked above gives the island's solve direct access to the inverse. Its
        // product must add the terms in a way that rounds like Apply, so a change to one of the
        // two has to be carried over to the other.
        serialSlots[size_t(i)]->Apply(ConstView(in.Data() + 6 * i, 6), View(own.Data() + 6 * i, 6));
    }
    EXPECT_EQ(ToStd(a), ToStd(own));
}

} // namespace
} // namespace tarvo
