#include "tarvo_core/solvers/line_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

// Trial points up to float rounding of the step-length ratios.
void ExpectTrials(const std::vector<float>& got, const std::vector<float>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-5f * std::max(1.0f, std::fabs(expected[i]))) << "trial " << i;
    }
}

using Problem = SnleProblem<float>;
using Status = NewtonSolverStatus<float>;
using Search = bool (*)(Problem&, Status&, const NewtonSolverParams&);

// One unknown x with a scripted objective f(x) and residual r(x); the increment is added to x.
// Records the point of every trial and the requests of every assembly.
struct ScalarSystem {
    ScalarSystem(std::function<double(float)> f, std::function<float(float)> r, float x0, float dx)
        : objective(std::move(f)), residualOf(std::move(r)), residual(1), problem(1, 1, Functions()) {
        Matrix<float, -1, 1> start(1);
        start.Data()[0] = x0;
        problem.SetSolution(start.ConstView(), true);
        problem.GetIncrement().Data()[0] = dx;
        problem.UpdateResidual();
        status.objective = objective(x0);
        assemblies.clear();
    }

    SnleProblemFunctions<float> Functions() {
        SnleProblemFunctions<float> functions;
        functions.assemble = [this](Problem& p, const AssemblyParams& params) {
            const float x = p.GetSolution().Data()[0];
            assemblies.push_back(params);
            if (params.assembleObjective) {
                p.objective = objective(x);
            }
            if (params.assembleResidual) {
                residual.Data()[0] = residualOf(x);
                p.actorResiduals = {{0, residual}};
            }
        };
        functions.onPostNewIncrement = [this](Problem& p) {
            Matrix<float, -1, 1> x(p.GetSolution());
            x.Data()[0] += p.GetIncrement().Data()[0];
            p.SetSolution(x.ConstView(), false);
            trials.push_back(x.Data()[0]);
        };
        return functions;
    }

    float X() const { return problem.GetSolution().Data()[0]; }
    bool AskedForObjective() const {
        for (const AssemblyParams& p : assemblies) {
            if (p.assembleObjective) {
                return true;
            }
        }
        return false;
    }

    std::function<double(float)> objective;
    std::function<float(float)> residualOf;
    Matrix<float, -1, 1> residual;
    std::vector<float> trials;
    std::vector<AssemblyParams> assemblies;
    Problem problem;
    Status status;
};

// f = (x - 4)^2 / 2, r = x - 4: a descent problem whose minimum is at 4.
double Quadratic(float x) {
    return 0.5 * double(x - 4.0f) * double(x - 4.0f);
}
float QuadraticSlope(float x) {
    return x - 4.0f;
}

TEST(LineSearchTest, NoneAppliesTheFullStepWhateverTheObjective) {
    ScalarSystem s(Quadratic, QuadraticSlope, 0.0f, 20.0f);
    s.status.lineSearchIter = 7;
    EXPECT_TRUE(LineSearch<float>::None(s.problem, s.status, {}));
    EXPECT_EQ(s.X(), 20.0f);
    EXPECT_EQ(s.status.lineSearchIter, 7);
    EXPECT_TRUE(s.assemblies.empty());
}

TEST(LineSearchTest, BacktrackingSearches) {
    struct Case {
        const char* name;
        Search search;
        std::function<double(float)> f;
        std::function<float(float)> r;
        float x0, dx;
        NewtonSolverParams params;
        bool accepted;
        std::vector<float> trials;
        double objective; // after the call
    };
    NewtonSolverParams simpleTolerant;
    simpleTolerant.lineSearchMaxRelIncrease = 0.01f;
    // Objectives picked per trial point.
    const auto scripted = [](double atFull, double atHalf) {
        return [=](float x) { return x == 0.0f ? 10.0 : (x == 1.0f ? atFull : atHalf); };
    };
    const auto rising = [](float x) { return 10.0 + double(x) * double(x); };
    const auto flat = [](float) { return 0.0f; };
    const std::vector<Case> cases = {
        // f0 = 10, allowance |10 x 0.01| = 0.1.
        {"Simple accepts within the allowance", &LineSearch<float>::Simple, scripted(10.05, 99.0), flat, 0.0f, 1.0f,
         simpleTolerant, true, {1.0f}, 10.05},
        {"Simple backtracks past too large an increase", &LineSearch<float>::Simple, scripted(10.2, 10.05), flat,
         0.0f, 1.0f, simpleTolerant, true, {1.0f, 0.5f}, 10.05},
        // f0 = -10: the allowance is still +0.1.
        {"Simple with a negative objective", &LineSearch<float>::Simple,
         [](float x) { return x == 0.0f ? -10.0 : -9.95; }, flat, 0.0f, 1.0f, simpleTolerant, true, {1.0f}, -9.95},
        {"Simple asks for no increase by default", &LineSearch<float>::Simple, scripted(10.05, 10.0), flat, 0.0f,
         1.0f, {}, true, {1.0f, 0.5f}, 10.0},
        // Defaults: trials at t = 1, 0.5, 0.25, 0.125, then failure.
        {"Armijo runs out of trials", &LineSearch<float>::Armijo, rising, QuadraticSlope, 0.0f, 1.0f, {}, false,
         {1.0f, 0.5f, 0.25f, 0.125f}, 10.0},
        // x = 8 gives f = f0 = 8, not a sufficient decrease; x = 4 does.
        {"Armijo accepts sufficient decrease", &LineSearch<float>::Armijo, Quadratic, QuadraticSlope, 0.0f, 16.0f,
         {}, true, {16.0f, 8.0f, 4.0f}, 0.0},
        // Equal residual norm |0 - 4| = |8 - 4| is accepted.
        {"ResidualNorm accepts an equal norm", &LineSearch<float>::ResidualNorm, Quadratic, QuadraticSlope, 0.0f,
         8.0f, {}, true, {8.0f}, 8.0},
        {"ResidualNorm backtracks", &LineSearch<float>::ResidualNorm, Quadratic, QuadraticSlope, 0.0f, 10.0f, {},
         true, {10.0f, 5.0f}, 8.0},
        // r . dx = -4 x -1 > 0: the residual test alone, which fails (|r| grows) and never reads f.
        {"ArmijoOrResidualNorm off a descent direction", &LineSearch<float>::ArmijoOrResidualNorm, Quadratic,
         QuadraticSlope, 0.0f, -1.0f, {}, false, {-1.0f, -0.5f, -0.25f, -0.125f}, 8.0},
        // Descent: the residual norm |9 - 4| is larger, but f = 12.5 fails too; at t = 0.5 f = 0.125.
        {"ArmijoOrResidualNorm on a descent direction", &LineSearch<float>::ArmijoOrResidualNorm, Quadratic,
         QuadraticSlope, 0.0f, 9.0f, {}, true, {9.0f, 4.5f}, 0.125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScalarSystem s(c.f, c.r, c.x0, c.dx);
        EXPECT_EQ(c.search(s.problem, s.status, c.params), c.accepted);
        EXPECT_EQ(s.trials, c.trials);
        EXPECT_EQ(s.X(), c.trials.back());
        EXPECT_EQ(s.status.lineSearchIter, c.accepted ? int32_t(c.trials.size()) - 1 : c.params.lineSearchMaxIter);
        EXPECT_EQ(s.status.objective, c.objective);
    }
}

TEST(LineSearchTest, ArmijoOrResidualNormBranchesOnTheSlopeSign) {
    // g0 > 0: exactly the residual search, no objective assembled.
    ScalarSystem uphill(Quadratic, QuadraticSlope, 0.0f, -1.0f);
    LineSearch<float>::ArmijoOrResidualNorm(uphill.problem, uphill.status, {});
    EXPECT_FALSE(uphill.AskedForObjective());
    // g0 = 0 (a zero residual at the start) takes the Armijo branch, which assembles the objective
    // with the PSD projection.
    ScalarSystem flat(Quadratic, QuadraticSlope, 4.0f, 1.0f);
    EXPECT_FALSE(LineSearch<float>::ArmijoOrResidualNorm(flat.problem, flat.status, {}));
    ASSERT_FALSE(flat.assemblies.empty());
    EXPECT_TRUE(flat.AskedForObjective());
    EXPECT_TRUE(flat.assemblies[0].projectPsd);
    EXPECT_FALSE(flat.assemblies[0].assembleDResidual);
}

TEST(LineSearchTest, WolfeSearchesBracketTheStep) {
    struct Case {
        const char* name;
        Search search;
        float dx;
        NewtonSolverParams params;
        bool accepted;
        std::vector<float> trials;
        int32_t iterations;
    };
    NewtonSolverParams curvatureHalf;
    curvatureHalf.lineSearchWolfe2 = 0.5f;
    NewtonSolverParams bisect = curvatureHalf;
    bisect.lineSearchAlpha = 0.1f;
    NewtonSolverParams strongTight;
    strongTight.lineSearchWolfe2 = 0.1f;
    NewtonSolverParams oneTrial = curvatureHalf;
    oneTrial.lineSearchMaxIter = 1;
    const std::vector<Case> cases = {
        // From x0 = 0 with f = (x - 4)^2 / 2 (g0 = -4 dx).
        // dx = 1: t = 1 decreases f but its slope -3 is below c2 g0 = -2: too short, t doubles (hi
        // infinite); at t = 2 the slope r(2) . 2 = -4 meets c2 g0 t = -4.
        {"weak: too short doubles", &LineSearch<float>::WolfeWeak, 1.0f, curvatureHalf, true, {1.0f, 2.0f}, 1},
        // dx = 10: t = 1 (x = 10) is too long, t = 0.1 (x = 1) too short, then bisection to 0.55.
        {"weak: bisects after a long step", &LineSearch<float>::WolfeWeak, 10.0f, bisect, true,
         {10.0f, 1.0f, 5.5f}, 2},
        // dx = 7: x = 7 decreases f and a weak search takes it...
        {"weak: takes a positive slope", &LineSearch<float>::WolfeWeak, 7.0f, strongTight, true, {7.0f}, 0},
        // ...a strong one rejects it as too long (slope 21 > c2 |g0| = 2.8), then brackets 4.375.
        {"strong: rejects a large positive slope", &LineSearch<float>::WolfeStrong, 7.0f, strongTight, true,
         {7.0f, 3.5f, 5.25f, 4.375f}, 3},
        {"weak: out of trials", &LineSearch<float>::WolfeWeak, 1.0f, oneTrial, false, {1.0f}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScalarSystem s(Quadratic, QuadraticSlope, 0.0f, c.dx);
        EXPECT_EQ(c.search(s.problem, s.status, c.params), c.accepted);
        ExpectTrials(s.trials, c.trials);
        EXPECT_EQ(s.status.lineSearchIter, c.iterations);
        if (c.accepted) {
            EXPECT_EQ(s.status.objective, Quadratic(s.X()));
        }
        for (const AssemblyParams& p : s.assemblies) {
            EXPECT_TRUE(p.assembleResidual);
            EXPECT_FALSE(p.assembleDResidual);
            EXPECT_FALSE(p.projectPsd);
        }
    }
    // A non-finite objective counts as too long.
    ScalarSystem s([](float x) { return x > 5.0f ? std::numeric_limits<double>::quiet_NaN() : Quadratic(x); },
                   QuadraticSlope, 0.0f, 8.0f);
    EXPECT_TRUE(LineSearch<float>::WolfeWeak(s.problem, s.status, curvatureHalf));
    EXPECT_EQ(s.trials, (std::vector<float>{8.0f, 4.0f}));
}

class LineSearchAssertTest : public testing::LogCaptureTest {};

TEST_F(LineSearchAssertTest, NoTrialsFailWithoutTouchingTheProblem) {
    const std::vector<std::pair<const char*, Search>> searches = {
        {"Simple", &LineSearch<float>::Simple},
        {"Armijo", &LineSearch<float>::Armijo},
        {"WolfeWeak", &LineSearch<float>::WolfeWeak},
        {"WolfeStrong", &LineSearch<float>::WolfeStrong},
        {"ResidualNorm", &LineSearch<float>::ResidualNorm},
        {"ArmijoOrResidualNorm", &LineSearch<float>::ArmijoOrResidualNorm},
    };
    NewtonSolverParams none;
    none.lineSearchMaxIter = 0;
    for (const auto& [name, search] : searches) {
        SCOPED_TRACE(name);
        auto& reports = testing::RecordAssertions();
        ScalarSystem s(Quadratic, QuadraticSlope, 0.0f, 1.0f);
        s.status.lineSearchIter = 5;
        EXPECT_FALSE(search(s.problem, s.status, none));
        EXPECT_EQ(s.status.lineSearchIter, 0);
        EXPECT_TRUE(s.trials.empty());
        EXPECT_EQ(s.X(), 0.0f);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].expression, "params.lineSearchMaxIter > 0");
        EXPECT_EQ(reports[0].message, "At least 1 line search iteration is required. To run without line search, "
                                      "'None' line search type must be used.");
        EXPECT_NE(reports[0].file.find("tarvo_core/include/tarvo_core/solvers/line_search"), std::string::npos);
    }
    // None needs no trial count.
    ScalarSystem s(Quadratic, QuadraticSlope, 0.0f, 1.0f);
    EXPECT_TRUE(LineSearch<float>::None(s.problem, s.status, none));
    EXPECT_EQ(s.X(), 1.0f);
}

} // namespace
} // namespace tarvo
