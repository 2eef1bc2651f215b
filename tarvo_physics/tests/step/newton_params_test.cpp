#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "step/tarvo_solve.h"

namespace tarvo {
namespace {

// ---- island Newton parameters

NewtonSolverParams IslandParams(int numDofs, const SolverParams& params) {
    NewtonSolverParams out;
    GetIslandNewtonParams(numDofs, params, out);
    return out;
}

TEST(GetIslandNewtonParamsTest, LinearSolverChoice) {
    struct Case {
        LinearSolverType configured;
        PreconditionerType preconditioner;
        int numDofs;
        LinearSolverType solver;
        PreconditionerType resolvedPreconditioner;
    };
    const Case cases[] = {
        {LinearSolverType::Auto, PreconditionerType::PerActor, 50, LinearSolverType::LDLT, PreconditionerType::None},
        {LinearSolverType::Auto, PreconditionerType::PerActor, 0, LinearSolverType::LDLT, PreconditionerType::None},
        {LinearSolverType::Auto, PreconditionerType::PerActor, 51, LinearSolverType::CG, PreconditionerType::PerActor},
        {LinearSolverType::Auto, PreconditionerType::None, 51, LinearSolverType::CG, PreconditionerType::None},
        {LinearSolverType::LDLT, PreconditionerType::BlockJacobi, 10, LinearSolverType::LDLT,
         PreconditionerType::BlockJacobi},
        {LinearSolverType::GMRES, PreconditionerType::ILU0, 5000, LinearSolverType::GMRES, PreconditionerType::ILU0},
    };
    for (const Case& c : cases) {
        SolverParams params;
        params.linearSolver.solverType = c.configured;
        params.linearSolver.preconditionerType = c.preconditioner;
        const NewtonSolverParams out = IslandParams(c.numDofs, params);
        EXPECT_EQ(out.lParams.solverType, c.solver) << c.numDofs;
        EXPECT_EQ(out.lParams.preconditionerType, c.resolvedPreconditioner) << c.numDofs;
    }
}

TEST(GetIslandNewtonParamsTest, LinearIterationLimit) {
    struct Case {
        int configured;
        int numDofs;
        int expected;
    };
    const Case cases[] = {
        {-1, 0, 0}, {-1, 999, 999}, {-1, 1000, 1000}, {-1, 5000, 1000}, {0, 5000, 0}, {20, 3, 20}, {20, 5000, 20},
    };
    for (const Case& c : cases) {
        SolverParams params;
        params.linearSolver.maxIter = c.configured;
        EXPECT_EQ(IslandParams(c.numDofs, params).lParams.maxIter, c.expected) << c.configured << " " << c.numDofs;
    }
}

TEST(GetIslandNewtonParamsTest, TimeLimitInWholeNanoseconds) {
    struct Case {
        double seconds;
        int64_t nanoseconds;
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {0.0, 0},
        {1.5, 1500000000},
        {2.0e-9, 2},
        {1.9e-9, 1},
        {9.2e9, 9200000000000000000},
        // No limit: none given, an infinite one, or one that is no number.
        {-2.5, 0},
        {-0.0, 0},
        {kInfinity, 0},
        {-kInfinity, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        // Beyond the 64-bit range of nanoseconds: the longest limit.
        {9.3e9, kLongest},
        {1e300, kLongest},
        {std::numeric_limits<double>::max(), kLongest},
    };
    for (const Case& c : cases) {
        SolverParams params;
        params.nonLinearSolver.maxElapsedTimeSeconds = c.seconds;
        EXPECT_EQ(IslandParams(100, params).maxElapsedTime, c.nanoseconds) << c.seconds;
    }
}

TEST(GetIslandNewtonParamsTest, SettingsArriveInTheirFields) {
    SolverParams params;
    NonLinearSolverParams& n = params.nonLinearSolver;
    n.solverType = NonLinearSolverType::SR1;
    n.dResidualAssemblyPeriod = 3;
    n.maxIter = 17;
    n.convergenceMode = NonLinearSolverConvergenceMode::Global;
    n.absTol = 0.25f;
    n.relTol = 0.125f;
    n.relStepTol = 0.0625f;
    n.stopIfNoImprovement = true;
    n.psdProjMode = PsdProjectionMode::IfFailRetry;
    n.gradientDescentFallback = true;
    n.explosionControl = false;
    n.absDivTol = 7.0f;
    n.relDivTol = 9.0f;
    n.lineSearchType = LineSearchType::WolfeStrong;
    n.lineSearchMaxIter = 11;
    n.lineSearchAlpha = 0.75f;
    n.lineSearchWolfe1 = 0.01f;
    n.lineSearchWolfe2 = 0.8f;
    n.lineSearchMaxRelIncrease = 0.2f;
    n.linearToleranceStrategy = LinearToleranceStrategy::Constant;
    n.verbosity = VerbosityLevel::Verbose;
    params.experimentalEval.fittedSaturationHessian = {false, true, false};
    params.experimentalEval.consistencyResNorm = true;
    params.experimentalEval.consistencyResNormStep = 0.5f;
    LinearSolverParams& l = params.linearSolver;
    l.normType = LinearSolverConvergenceNorm::ResidualL2;
    l.absTol = 1e-7f;
    l.relTol = 0.3f;
    l.relDivTol = 1e5f;
    l.restartSize = 40;
    l.abortIfNotSpd = true;
    l.verbosity = VerbosityLevel::Silent;

    NewtonSolverParams out;
    // Fields the settings do not name keep what the caller put there.
    out.checkResDRes = true;
    out.checkResDResCount = 77;
    out.lParams.numRecycledVectors = 5;
    GetIslandNewtonParams(200, params, out);

    EXPECT_EQ(out.solverType, NonLinearSolverType::SR1);
    EXPECT_EQ(out.dResidualAssemblyPeriod, 3);
    EXPECT_EQ(out.maxIter, 17);
    EXPECT_EQ(out.convergenceMode, NonLinearSolverConvergenceMode::Global);
    EXPECT_EQ(out.absTol, 0.25f);
    EXPECT_EQ(out.relTol, 0.125f);
    EXPECT_EQ(out.solRelTol, 0.0625f);
    EXPECT_TRUE(out.stopIfNoImprovement);
    EXPECT_EQ(out.psdProjMode, PsdProjectionMode::IfFailRetry);
    EXPECT_TRUE(out.gradientDescentFallback);
    EXPECT_FALSE(out.explosionControl);
    EXPECT_EQ(out.absDivTol, 7.0f);
    EXPECT_EQ(out.relDivTol, 9.0f);
    EXPECT_EQ(out.lineSearch.type, LineSearchType::WolfeStrong);
    EXPECT_EQ(out.lineSearch.maxIter, 11);
    EXPECT_EQ(out.lineSearch.alpha, 0.75f);
    EXPECT_EQ(out.lineSearch.wolfe1, 0.01f);
    EXPECT_EQ(out.lineSearch.wolfe2, 0.8f);
    EXPECT_EQ(out.lineSearch.maxRelIncrease, 0.2f);
    EXPECT_EQ(out.linearToleranceStrategy, LinearToleranceStrategy::Constant);
    EXPECT_EQ(out.verbosity, VerbosityLevel::Verbose);
    EXPECT_FALSE(out.fittedSaturationHessian.contactFriction);
    EXPECT_TRUE(out.fittedSaturationHessian.jointFriction);
    EXPECT_FALSE(out.fittedSaturationHessian.constraintSaturation);
    EXPECT_TRUE(out.consistencyResNorm);
    EXPECT_EQ(out.consistencyResNormStep, 0.5f);
    EXPECT_EQ(out.lParams.normType, LinearSolverConvergenceNorm::ResidualL2);
    // The float tolerances arrive as the doubles of the same floats.
    EXPECT_EQ(out.lParams.absTol, double(1e-7f));
    EXPECT_NE(out.lParams.absTol, 1e-7);
    EXPECT_EQ(out.lParams.relTol, double(0.3f));
    EXPECT_EQ(out.lParams.relDivTol, double(1e5f));
    EXPECT_EQ(out.lParams.restartSize, 40);
    EXPECT_TRUE(out.lParams.abortIfNotSpd);
    EXPECT_EQ(out.lParams.verbosity, VerbosityLevel::Silent);
    EXPECT_TRUE(out.checkResDRes);
    EXPECT_EQ(out.checkResDResCount, 77);
    EXPECT_EQ(out.lParams.numRecycledVectors, 5);
}

class NewtonParamsAssertTest : public testing::LogCaptureTest {};

TEST_F(NewtonParamsAssertTest, NegativeLinearIterationLimitIsReported) {
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    SolverParams params;
    params.linearSolver.maxIter = -2;
    params.linearSolver.restartSize = 12;
    const NewtonSolverParams out = IslandParams(100, params);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "outNewtonParams.lParams.maxIter >= 0");
    EXPECT_EQ(reports[0].message, "Maximum number of linear solver iterations must not be negative.");
    EXPECT_EQ(reports[0].file, "tarvo_physics/src/step/tarvo_solve");
    // The other fields are filled all the same.
    EXPECT_EQ(out.lParams.maxIter, -2);
    EXPECT_EQ(out.lParams.restartSize, 12);
    EXPECT_EQ(out.lParams.solverType, LinearSolverType::CG);
}

} // namespace
} // namespace tarvo
