/*
 * Pins down the Newton solver's parameter record and the free functions that read it: default
 * values, reflected names, warnings, limit checks, the time limit in nanoseconds and the adaptive
 * linear tolerances. Most checks start from a default NewtonSolverParams, change a few fields and
 * pass it to one function, so the defaults themselves must break no limit. The larger tests are
 * tables of cases run by a loop at the end. Warnings are flagged per process rather than per
 * record or per test, so the order of calls in the warning test is part of what it checks.
 */
#include "tarvo_core/solvers/newton_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_core/reflection/reflection.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/reflection_checks.h"

namespace tarvo {
namespace {

// Fixture for tests that read the log. The LogCaptureTest base supplies Messages(), which holds
// text from more than one channel, so the tests compare against the filtered list from Warnings()
// instead.
class NewtonSolverParamsTest : public testing::LogCaptureTest {
protected:
    // Rebuilds the list from the whole capture at each call and keeps the logging order. Results
    // therefore accumulate within a test: after two warnings, a silent call still gives two
    // entries, and a later comparison has to list the earlier ones again.
    std::vector<std::string> Warnings() {
        std::vector<std::string> out;
        for (const testing::LoggedMessage& m : Messages()) {
            if (m.channel == LogChannel::Warning) {
                out.push_back(m.message);
            }
        }
        return out;
    }
};

TEST_F(NewtonSolverParamsTest, DefaultsAndReflectedNames) {
    // A const object with no initializer compiles only while the record's own members or
    // constructor set the values, so this line also guards against a field left without a default.
    const NewtonSolverParams p;
    EXPECT_EQ(p.solverType, NonLinearSolverType::Newton);
    EXPECT_EQ(p.dResidualAssemblyPeriod, 1);
    EXPECT_EQ(p.maxIter, 4);
    EXPECT_EQ(p.maxElapsedTimeSeconds, 0.0);
    EXPECT_EQ(p.convergenceMode, NonLinearSolverConvergenceMode::PerActorWeighted);
    // Float fields are compared exactly, which works because the literals have the f suffix and
    // round the same way as the stored value. A plain 0.001 is a double and would differ from
    // 0.001f after promotion.
    EXPECT_EQ(p.absTol, 0.001f);
    EXPECT_EQ(p.relTol, 1e-6f);
    // About 1.19e-6, ten times the float epsilon of 1.19e-7, so slightly above relTol.
    EXPECT_EQ(p.relStepTol, 10.0f * std::numeric_limits<float>::epsilon());
    EXPECT_EQ(p.psdProjMode, PsdProjectionMode::Always);
    EXPECT_TRUE(p.fittedSaturationHessian.contactFriction);
    EXPECT_FALSE(p.fittedSaturationHessian.jointFriction);
    EXPECT_TRUE(p.fittedSaturationHessian.constraintSaturation);
    EXPECT_TRUE(p.explosionControl);
    EXPECT_EQ(p.absDivTol, 1e9f);
    EXPECT_EQ(p.relDivTol, 1e4f);
    EXPECT_EQ(p.lineSearchType, LineSearchType::ResidualNorm);
    EXPECT_EQ(p.lineSearchMaxIter, 4);
    EXPECT_EQ(p.lineSearchAlpha, 0.5f);
    EXPECT_EQ(p.lineSearchWolfe1, 1e-4f);
    EXPECT_EQ(p.lineSearchWolfe2, 0.9f);
    EXPECT_EQ(p.lineSearchMaxRelIncrease, 0.0f);
    EXPECT_EQ(p.linearToleranceStrategy, LinearToleranceStrategy::EisenstatWalker2);
    EXPECT_EQ(p.verbosity, VerbosityLevel::Warning);
    EXPECT_EQ(p.checkResDResCount, 10);
    EXPECT_EQ(p.checkResDResStep, 1e-4f);
    EXPECT_EQ(p.consistencyResNormStep, 1e-4f);

    // The lists also fix the ranges that the limits test relies on: with three solver types, 3 is
    // the first value that names no item, as are 7 for the line-search type and 4 for the
    // tolerance strategy. Adding an item here means moving those values too.
    testing::ExpectReflectedEnums({
        {RIdidiveTypeTraits<NonLinearSolverType>::GetTypeInfo(), "tarvo::NonLinearSolverType",
         {"Newton", "BFGS", "SR1"}},
        {RIdidiveTypeTraits<NonLinearSolverConvergenceMode>::GetTypeInfo(), "tarvo::NonLinearSolverConvergenceMode",
         {"Global", "PerActorWeighted"}},
        {RIdidiveTypeTraits<PsdProjectionMode>::GetTypeInfo(), "tarvo::PsdProjectionMode",
         {"Never", "Always", "IfFailRetry", "IfFailAlways"}},
        {RIdidiveTypeTraits<LineSearchType>::GetTypeInfo(), "tarvo::LineSearchType",
         {"None", "Simple", "Armijo", "WolfeWeak", "WolfeStrong", "ResidualNorm", "ArmijoOrResidualNorm"}},
        {RIdidiveTypeTraits<LinearToleranceStrategy>::GetTypeInfo(), "tarvo::LinearToleranceStrategy",
         {"Constant", "EisenstatWalker1", "EisenstatWalker2", "EisenstatWalker3"}},
        {RIdidiveTypeTraits<ConvergenceStatus>::GetTypeInfo(), "tarvo::ConvergenceStatus",
         {"None", "Converged", "Stopped", "Diverged"}},
    });
    // Whole vectors are compared, so a field that is added, removed, renamed or moved fails the
    // test even when its default is unchanged.
    EXPECT_EQ(testing::ReflectedFieldNames(RIdidiveTypeTraits<SaturationHessianParams>::GetTypeInfo()),
              (std::vector<std::string>{"contactFriction", "jointFriction", "constraintSaturation"}));
    EXPECT_EQ(testing::ReflectedFieldNames(RIdidiveTypeTraits<NewtonSolverParams>::GetTypeInfo()),
              (std::vector<std::string>{
                  "solverType", "dResidualAssemblyPeriod", "maxIter", "maxElapsedTimeSeconds", "convergenceMode",
                  "absTol", "relTol", "relStepTol", "stopIfNoImprovement", "psdProjMode", "gradientDescentFallback",
                  "fittedSaturationHessian", "explosionControl", "absDivTol", "relDivTol", "lineSearchType",
                  "lineSearchMaxIter", "lineSearchAlpha", "lineSearchWolfe1", "lineSearchWolfe2",
                  "lineSearchMaxRelIncrease", "linearToleranceStrategy", "verbosity", "checkResDRes",
                  "checkResDResCount", "checkResDResStep", "consistencyResNorm", "consistencyResNormStep",
                  "linearSolver"}));
}

// The warnings are logged once per process, so the whole sequence lives in one test: every other
// test of this program uses consistent settings.
TEST_F(NewtonSolverParamsTest, InconsistentSettingsWarnOncePerProcess) {
    // The messages are matched in full, including the closing newline, so any rewording in the
    // solver has to be repeated here.
    const std::string ew =
        "Inconsistent solver settings: Eisenstat-Walker Choices #1 and #3 require using the L2-norm of the residual "
        "to monitor convergence of the linear solver.\n";
    const std::string quasiPeriod =
        "Inconsistent solver settings: Quasi-Newton methods require dResidualAssemblyPeriod > 1. Using "
        "dResidualAssemblyPeriod = 1 is equivalent to using Newton's method.\n";
    const std::string quasiStrategy =
        "Suboptimal solver settings: When using a Quasi-Newton method, the linear tolerance strategy "
        "(linearToleranceStrategy) should be set to 'Constant' with a relatively loose linear relative tolerance. "
        "Adaptive linear tolerance strategies are designed for Newton's method.\n";

    // A default record is silent, and so is EW3 over the plain residual norm.
    WarnInconsistentNewtonParams(NewtonSolverParams{});
    // Kept for later: the same record is passed again with another norm, which shows that the norm
    // alone decides whether this strategy warns.
    NewtonSolverParams ew3;
    ew3.linearToleranceStrategy = LinearToleranceStrategy::EisenstatWalker3;
    ew3.linearSolver.normType = LinearSolverConvergenceNorm::ResidualL2;
    WarnInconsistentNewtonParams(ew3);
    EXPECT_TRUE(Warnings().empty());

    // Changing only the solver type is enough for two warnings, because the default period of 1
    // and the default EisenstatWalker2 strategy both conflict with a Quasi-Newton method. The
    // period is reported first.
    NewtonSolverParams bfgs;
    bfgs.solverType = NonLinearSolverType::BFGS;
    WarnInconsistentNewtonParams(bfgs);
    EXPECT_EQ(Warnings(), (std::vector<std::string>{quasiPeriod, quasiStrategy}));
    // A second solver with the same record logs nothing more, even with the Warning verbosity off.
    bfgs.verbosity = VerbosityLevel::Silent;
    WarnInconsistentNewtonParams(bfgs);
    EXPECT_EQ(Warnings().size(), 2u);

    // This is the first record to trip the Eisenstat-Walker check, so its message must appear
    // although the verbosity is Silent: the setting does not hold these warnings back.
    ew3.linearSolver.normType = LinearSolverConvergenceNorm::PreconditionedResidualL2;
    ew3.verbosity = VerbosityLevel::Silent;
    WarnInconsistentNewtonParams(ew3);
    // Checked whatever the line-search type.
    NewtonSolverParams wolfe;
    // The valid range is open, so a second coefficient equal to the first is already outside it.
    // With the default 1e-4 the message prints 0.0001.
    wolfe.lineSearchWolfe2 = wolfe.lineSearchWolfe1;
    wolfe.lineSearchType = LineSearchType::None;
    WarnInconsistentNewtonParams(wolfe);
    // A NaN coefficient is out of range too (and would also fail the second check, already logged).
    NewtonSolverParams lineSearch;
    // Alpha sits on the excluded upper end of (0, 1). This record has to come after the one above:
    // its second coefficient is still 0.9, and if it ran first, the single second-Wolfe message
    // would print 0.9 instead of 0.0001.
    lineSearch.lineSearchAlpha = 1.0f;
    lineSearch.lineSearchWolfe1 = std::numeric_limits<float>::quiet_NaN();
    WarnInconsistentNewtonParams(lineSearch);
    // From here on, records that have already warned are repeated. Each check has used up its one
    // message, so the list below gains nothing from these three calls.
    WarnInconsistentNewtonParams(lineSearch);
    WarnInconsistentNewtonParams(wolfe);
    WarnInconsistentNewtonParams(ew3);
    EXPECT_EQ(Warnings(), (std::vector<std::string>{
                              quasiPeriod, quasiStrategy, ew,
                              "Second Wolfe coefficient (0.0001) is invalid. Valid range is (wolfe1, 1).\n",
                              "Line search alpha (1) is invalid. Valid range is (0, 1).\n",
                              "First Wolfe coefficient (nan) is invalid. Valid range is (0, 1).\n"}));
}

// Runs CheckNewtonLimits on one changed record per case and compares the breaches, in order, with
// the expected kinds and message starts. A case with an empty list states that the values are
// accepted, which fixes the allowed side of a boundary.
TEST(NewtonLimitsTest, EachBrokenLimitIsReportedWithItsKind) {
    // Being constexpr, these can be read by value in lambdas with an empty capture list, as the
    // minus-infinity time limit does.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void(NewtonSolverParams&)> change;
        // The limits broken, in report order; each a kind and the start of its message.
        std::vector<std::pair<NewtonLimitKind, std::string>> expected;
    };
    // These three helpers only pair a kind with the start of a message. The text is turned into a
    // std::string so that the pair has the exact element type of Case::expected.
    const auto refused = [](const char* start) { return std::pair{NewtonLimitKind::Refused, std::string(start)}; };
    const auto enumeration = [](const char* start) {
        return std::pair{NewtonLimitKind::Enumeration, std::string(start)};
    };
    const auto warned = [](const char* start) { return std::pair{NewtonLimitKind::Warned, std::string(start)}; };
    const std::vector<Case> cases = {
        {"defaults", [](NewtonSolverParams&) {}, {}},
        {"solver type", [](NewtonSolverParams& p) { p.solverType = NonLinearSolverType(3); },
         {enumeration("Invalid non-linear solver type")}},
        // Negative values name no item either.
        {"negative PSD mode", [](NewtonSolverParams& p) { p.psdProjMode = PsdProjectionMode(-1); },
         {enumeration("Invalid PSD projection mode")}},
        {"line search type", [](NewtonSolverParams& p) { p.lineSearchType = LineSearchType(7); },
         {enumeration("Invalid line search type")}},
        {"tolerance strategy", [](NewtonSolverParams& p) { p.linearToleranceStrategy = LinearToleranceStrategy(4); },
         {enumeration("Invalid strategy for adaptive")}},
        {"convergence mode", [](NewtonSolverParams& p) { p.convergenceMode = NonLinearSolverConvergenceMode(-3); },
         {enumeration("Invalid non-linear solver convergence mode")}},
        {"no iteration", [](NewtonSolverParams& p) { p.maxIter = 0; },
         {refused("At least 1 non-linear solver iteration")}},
        {"tolerances", [=](NewtonSolverParams& p) {
             // Any value below zero is refused, however small, and so is infinity. Zero is
             // accepted, and the next case shows that negative zero counts as zero.
             p.absTol = -1e-9f;
             p.relTol = inf;
         },
         {refused("Non-linear solver absolute tolerance"), refused("Non-linear solver relative tolerance")}},
        {"negative zero tolerance", [](NewtonSolverParams& p) { p.absTol = -0.0f; }, {}},
        {"time limit NaN", [](NewtonSolverParams& p) { p.maxElapsedTimeSeconds = std::nan(""); },
         {refused("Non-linear solver time limit")}},
        {"time limit of minus infinity", [](NewtonSolverParams& p) { p.maxElapsedTimeSeconds = -inf; }, {}},
        // 0 or less and infinity are no limit, as a scene takes them.
        {"time limit of -1", [](NewtonSolverParams& p) { p.maxElapsedTimeSeconds = -1.0; }, {}},
        {"infinite time limit", [](NewtonSolverParams& p) { p.maxElapsedTimeSeconds = double(inf); }, {}},
        {"no line-search trial", [](NewtonSolverParams& p) { p.lineSearchMaxIter = 0; },
         {refused("At least 1 line search iteration")}},
        {"no line search, no trial", [](NewtonSolverParams& p) {
             // The trial count matters only when a line search runs. The same count of 0 is
             // refused in the case above, where the type keeps its default, ResidualNorm.
             p.lineSearchType = LineSearchType::None;
             p.lineSearchMaxIter = 0;
         },
         {}},
        {"divergence tolerances", [=](NewtonSolverParams& p) {
             // Unlike the convergence tolerances, these must be strictly positive, so 0 is
             // refused, while infinity is accepted in the next case but one step, which leaves the
             // test without an upper bound. NaN is refused as well.
             p.absDivTol = 0.0f;
             p.relDivTol = nan;
         },
         {refused("Non-linear solver absolute divergence tolerance"),
          refused("Non-linear solver relative divergence tolerance")}},
        {"infinite divergence tolerances", [=](NewtonSolverParams& p) {
             p.absDivTol = inf;
             p.relDivTol = inf;
         },
         {}},
        {"step tolerance and allowed increase", [=](NewtonSolverParams& p) {
             // A NaN fails every ordered comparison, so a limit has to be written as a condition
             // that must hold; testing only for values below zero would let it through.
             p.relStepTol = nan;
             p.lineSearchMaxRelIncrease = -0.5f;
         },
         {refused("Non-linear solver relative step tolerance"), refused("Line search relative increase")}},
        {"infinite allowed increase", [=](NewtonSolverParams& p) { p.lineSearchMaxRelIncrease = inf; },
         {refused("Line search relative increase")}},
        {"coefficients", [=](NewtonSolverParams& p) {
             // Two changes give three breaches: the second coefficient is still 0.9, but 0.9 > NaN
             // is false, so its range (wolfe1, 1) is broken too. The expected starts contain a
             // literal %g because a breach carries the format text, not the printed value.
             p.lineSearchAlpha = 0.0f;
             p.lineSearchWolfe1 = nan;
         },
         {warned("Line search alpha (%g)"), warned("First Wolfe coefficient (%g)"),
          warned("Second Wolfe coefficient (%g)")}},
        {"second coefficient at 1", [](NewtonSolverParams& p) { p.lineSearchWolfe2 = 1.0f; },
         {warned("Second Wolfe coefficient (%g)")}},
        // Each kind is reported in its own order, whatever else is broken.
        {"one of each", [](NewtonSolverParams& p) {
             // The fields are broken in the reverse of the expected order, so the result shows
             // that reports come as enumerations, then refusals, then warnings.
             p.lineSearchAlpha = 1.0f;
             p.maxIter = -1;
             p.solverType = NonLinearSolverType(-1);
         },
         {enumeration("Invalid non-linear solver type"), refused("At least 1 non-linear solver iteration"),
          warned("Line search alpha (%g)")}},
    };
    // Collects the ids over the whole table, for the coverage check after the loop.
    std::vector<int32_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new default record for each case, so that a change made by one case cannot reach the
        // next.
        NewtonSolverParams params;
        c.change(params);
        std::vector<NewtonLimitBreach> found;
        CheckNewtonLimits(params, [&](const NewtonLimitBreach& breach) { found.push_back(breach); });
        // Must be an ASSERT: the loop below indexes both lists with the same i, and a longer found
        // list would read past the end of the expected one.
        ASSERT_EQ(found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].kind, c.expected[i].first) << i;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test and the rest of the message is left free.
            EXPECT_EQ(std::string(found[i].message).rfind(c.expected[i].second, 0), 0u) << found[i].message;
            // What a scene refuses with names the setting; only the warnings differ from it.
            EXPECT_NE(std::string(found[i].refusal).find("(NonLinearSolverParams::"), std::string::npos)
                << found[i].refusal;
            // True on both sides or false on both: a warned limit needs a refusal text that
            // differs from its message, and the other kinds need the two to be equal. The
            // std::string makes this a comparison of text rather than of pointers.
            EXPECT_EQ(found[i].kind == NewtonLimitKind::Warned, std::string(found[i].refusal) != found[i].message);
            ASSERT_GE(found[i].id, 0);
            ASSERT_LT(found[i].id, kNumNewtonLimits);
            seen.push_back(found[i].id);
        }
    }
    // Every limit was broken at least once, and the ids keep one warning flag each.
    std::sort(seen.begin(), seen.end());
    // std::unique drops only neighbouring duplicates, hence the sort before it. Since each id lies
    // in [0, kNumNewtonLimits), as many distinct ids as limits means that none is left out, so a
    // new limit needs a case in the table.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), size_t(kNumNewtonLimits));
}

// Seconds are converted by cutting off the fraction of a nanosecond, so 1.9e-9 gives 1, not 2. A
// result of 0 stands for no limit, which is why anything under one nanosecond ends up unlimited.
TEST(NewtonLimitsTest, TimeLimitInWholeNanoseconds) {
    struct Case {
        double seconds;
        int64_t nanoseconds;
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // About 9.22e18 nanoseconds, or 9.22e9 seconds. The cases 9.2e9 and 9.3e9 lie on either side
    // of it. Converting a double beyond this range to int64_t is undefined behaviour, so the cap
    // has to apply before the cast.
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {0.0, 0},
        {1.5, 1500000000},
        {2.0e-9, 2},
        {1.9e-9, 1},
        {9.2e9, 9200000000000000000},
        // No limit: none given, an infinite one, one that is no number, or one below a nanosecond.
        {-2.5, 0},
        {-0.0, 0},
        {0.5e-9, 0},
        {kInfinity, 0},
        {-kInfinity, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        // Beyond the 64-bit range of nanoseconds: the longest limit.
        {9.3e9, kLongest},
        {1e300, kLongest},
        {std::numeric_limits<double>::max(), kLongest},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NewtonTimeLimitNanoseconds(c.seconds), c.nanoseconds) << c.seconds;
    }
}

// Feeds norms straight into NextLinearRelativeTolerance, without running a solver. The table
// covers the three adaptive choices; the constant strategy and a value that names no strategy
// follow on their own.
TEST_F(NewtonSolverParamsTest, EisenstatWalkerTolerances) {
    using newton::NextLinearRelativeTolerance;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Float to double and back is exact, so this equals 1e-5f.
    const float configured = float(double(1e-5f));
    // The members from strategy to currentRelTol follow the argument order of the tested function.
    // Four neighbouring floats are easy to swap without a compile error, so keep new rows in this
    // order.
    struct Case {
        const char* name;
        LinearToleranceStrategy strategy;
        int32_t k;
        float resNorm, prevResNorm, linearResNorm, currentRelTol;
        float expected;
        // Allowed absolute difference. A 0 demands an exact match, used where a clamp or a simple
        // fraction decides the result.
        float tolerance;
    };
    // Choices 1 and 2 end up within [1.1920929e-5, 0.01]. Choice 3 takes the smaller of 1/(k+2)
    // and the square root of the residual norm, but no less than the configured value: a norm of 4
    // at k = 2 gives min(0.25, 2) = 0.25, and a norm of 0 gives 1e-5.
    const std::vector<Case> cases = {
        // The first iteration starts from the loosest tolerance.
        {"EW1 first", LinearToleranceStrategy::EisenstatWalker1, 0, 5.0f, 0.0f, 0.0f, 1e-5f, 0.01f, 0.0f},
        {"EW2 first", LinearToleranceStrategy::EisenstatWalker2, 0, 5.0f, 0.0f, 0.0f, 1e-5f, 0.01f, 0.0f},
        // 0.9 * 0.1^phi ~ 0.0217, clamped to the maximum.
        {"EW2 ratio 0.1", LinearToleranceStrategy::EisenstatWalker2, 1, 0.1f, 1.0f, 0.0f, 0.01f, 0.01f, 0.0f},
        // 0.9 * 0.001^phi ~ 1.26e-5; the safeguard 0.9 * 0.01^phi ~ 5.2e-4 stays below the maximum.
        {"EW2 ratio 0.001", LinearToleranceStrategy::EisenstatWalker2, 1, 0.001f, 1.0f, 0.0f, 0.01f,
         0.9f * std::pow(0.001f, 1.618034f), 1e-9f},
        // Below the minimum: clamped up.
        {"EW2 ratio 1e-6", LinearToleranceStrategy::EisenstatWalker2, 2, 1e-6f, 1.0f, 0.0f, 1e-5f, 1.1920929e-5f,
         0.0f},
        // |F - rLin| / Fprev = |0.5 - 0.49| / 1 = 0.01 -> 0.01; = |0.5 - 0.4995| = 5e-4.
        {"EW1 ratio", LinearToleranceStrategy::EisenstatWalker1, 1, 0.5f, 1.0f, 0.4995f, 1e-5f, 5e-4f, 1e-7f},
        // A loose previous tolerance (0.5^phi ~ 0.326 > max) keeps eta up, then the clamp to max.
        {"EW1 safeguard", LinearToleranceStrategy::EisenstatWalker1, 1, 0.5f, 1.0f, 0.4995f, 0.5f, 0.01f, 0.0f},
        // max(t, min(1/2, sqrt(0.01))) = 0.1, at k = 0 as well; no upper clamp.
        {"EW3 first", LinearToleranceStrategy::EisenstatWalker3, 0, 0.01f, 0.0f, 0.0f, 1e-5f, 0.1f, 1e-7f},
        {"EW3 large", LinearToleranceStrategy::EisenstatWalker3, 2, 4.0f, 1.0f, 0.0f, 1e-5f, 0.25f, 0.0f},
        {"EW3 floor", LinearToleranceStrategy::EisenstatWalker3, 2, 0.0f, 1.0f, 0.0f, 1e-5f, configured, 0.0f},
        // NaN norms (a previous norm of 0 for EW1 gives 0/0) give the loosest tolerance, not NaN.
        {"EW1 0/0", LinearToleranceStrategy::EisenstatWalker1, 1, 0.0f, 0.0f, 0.0f, 1e-5f, 0.01f, 0.0f},
        {"EW2 NaN", LinearToleranceStrategy::EisenstatWalker2, 1, nan, 1.0f, 0.0f, 1e-5f, 0.01f, 0.0f},
        // std::min passes its first argument through when the other is NaN: 1/(k+2) decides.
        {"EW3 NaN", LinearToleranceStrategy::EisenstatWalker3, 1, nan, 1.0f, 0.0f, 1e-5f, 1.0f / 3.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<float> eta = NextLinearRelativeTolerance(c.strategy, c.k, c.resNorm, c.prevResNorm,
                                                                     c.linearResNorm, c.currentRelTol, configured);
        // Stops the test before an empty optional is dereferenced.
        ASSERT_TRUE(eta.has_value());
        EXPECT_NEAR(*eta, c.expected, c.tolerance);
    }
    // Same arguments as the "EW2 ratio 0.001" row, whose expected value is computed with the
    // formula itself. The written-out number checks that formula independently: 0.9 *
    // 0.001^1.618034 is about 1.26e-5.
    EXPECT_NEAR(*NextLinearRelativeTolerance(LinearToleranceStrategy::EisenstatWalker2, 1, 0.001f, 1.0f, 0.0f, 0.01f,
                                             configured),
                1.26e-5f, 0.005e-5f);
    // The constant strategy has nothing to adapt, so the result is empty rather than a copy of the
    // configured tolerance.
    EXPECT_FALSE(NextLinearRelativeTolerance(LinearToleranceStrategy::Constant, 3, 1.0f, 2.0f, 0.1f, 0.5f, configured));

    // Recording has to start before the call that fails the assertion. The reference lets the
    // entry added by that call be seen afterwards.
    auto& reports = testing::RecordAssertions();
    // With four strategies, 7 names none of them. The call still returns, with the loosest
    // tolerance of 0.01. Comparing the optional with a float also fails if it is empty.
    EXPECT_EQ(NextLinearRelativeTolerance(static_cast<LinearToleranceStrategy>(7), 1, 1.0f, 2.0f, 0.1f, 0.5f,
                                          configured),
              0.01f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "Invalid linear tolerance strategy.");
    // Only part of the path is matched, so the check depends neither on the directory of the build
    // nor on the file's extension.
    EXPECT_NE(reports[0].file.find("tarvo_core/src/solvers/newton_solver"), std::string::npos);
}

} // namespace
} // namespace tarvo
