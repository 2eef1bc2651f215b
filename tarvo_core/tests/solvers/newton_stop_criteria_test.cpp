#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/line_search.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Solver = NewtonSolver<float>;
using Problem = SnleProblem<float>;
using Status = NewtonSolverStatus<float>;
using Vec = Matrix<float, -1, 1>;

class NewtonSolverSetUpTest : public testing::LogCaptureTest {};

TEST_F(NewtonSolverSetUpTest, SetParamsBuildsCriteriaAndLineSearch) {
    NewtonSolverParams params;
    Solver solver(params, nullptr);
    const std::vector<Solver::StopCriterion> four = {
        &Solver::StopCriterionType::StopCriterion_ResNorm, &Solver::StopCriterionType::StopCriterion_MaxIters,
        &Solver::StopCriterionType::StopCriterion_MaxElapsedTime,
        &Solver::StopCriterionType::StopCriterion_RelStepNorm};
    EXPECT_EQ(solver.GetStopCriteria(), four);
    params.stopIfNoImprovement = true;
    solver.SetParams(params);
    std::vector<Solver::StopCriterion> five = four;
    five.push_back(&Solver::StopCriterionType::StopCriterion_NoImprovement);
    EXPECT_EQ(solver.GetStopCriteria(), five);

    const std::vector<std::pair<LineSearchType, Solver::LineSearchFunction>> searches = {
        {LineSearchType::None, &LineSearch<float>::None},
        {LineSearchType::Simple, &LineSearch<float>::Simple},
        {LineSearchType::Armijo, &LineSearch<float>::Armijo},
        {LineSearchType::WolfeWeak, &LineSearch<float>::WolfeWeak},
        {LineSearchType::WolfeStrong, &LineSearch<float>::WolfeStrong},
        {LineSearchType::ResidualNorm, &LineSearch<float>::ResidualNorm},
        {LineSearchType::ArmijoOrResidualNorm, &LineSearch<float>::ArmijoOrResidualNorm},
    };
    for (const auto& [type, function] : searches) {
        params.lineSearchType = type;
        solver.SetParams(params);
        EXPECT_EQ(solver.GetLineSearch(), function) << int(type);
        EXPECT_EQ(solver.GetParams().lineSearchType, type);
    }

    auto& reports = testing::RecordAssertions();
    params.lineSearchType = static_cast<LineSearchType>(7);
    solver.SetParams(params);
    EXPECT_EQ(solver.GetLineSearch(), &LineSearch<float>::None);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "Invalid line search type.");
    EXPECT_NE(reports[0].file.find("tarvo_core/src/solvers/newton_solver"), std::string::npos);
    // Default records warn about nothing.
    for (const testing::LoggedMessage& m : Messages()) {
        EXPECT_NE(m.channel, LogChannel::Warning) << m.message;
    }
}

TEST_F(NewtonSolverSetUpTest, LinearToleranceFollowsTheStrategy) {
    NewtonSolverParams params;
    params.linearSolver.relTol = 1e-3;
    Solver solver(params, nullptr);
    Status status;
    status.iter = 0;
    status.resNorm = 1.0f;
    solver.SetLinearSolverRelativeTolerance(status, 0.0f);
    EXPECT_EQ(solver.GetLinearSolver().GetParams().relTol, double(0.01f));
    // EW2 with F / Fprev = 0.001 and the 0.01 set before: ~1.26e-5.
    status.iter = 1;
    status.resNorm = 0.001f;
    status.prevResNorm = 1.0f;
    solver.SetLinearSolverRelativeTolerance(status, 0.0f);
    EXPECT_NEAR(solver.GetLinearSolver().GetParams().relTol, 1.26e-5, 0.005e-5);
    // A new SetParams starts from the configured tolerance again; Constant never changes it.
    params.linearToleranceStrategy = LinearToleranceStrategy::Constant;
    solver.SetParams(params);
    for (int k = 0; k < 3; ++k) {
        status.iter = k;
        solver.SetLinearSolverRelativeTolerance(status, 0.5f);
        EXPECT_EQ(solver.GetLinearSolver().GetParams().relTol, 1e-3);
    }
}

// Two actors of two DOFs each (offsets 0 and 2); the residual values and weights are set per test.
struct TwoActors {
    explicit TwoActors(bool withWeights = true) : problem(4, 4, Functions(withWeights)) {
        residuals[0] = Vec(2);
        residuals[1] = Vec(2);
        weights[0] = Vec(2);
        weights[1] = Vec(2);
        for (Vec& w : weights) {
            w.Data()[0] = w.Data()[1] = 1.0f;
        }
        Vec x(4);
        x.SetZero();
        x.Data()[0] = 1.0f;
        problem.SetSolution(x.ConstView(), false);
    }

    SnleProblemFunctions<float> Functions(bool withWeights) {
        SnleProblemFunctions<float> f;
        f.assemble = [this, withWeights](Problem& p, const AssemblyParams&) {
            p.actorResiduals = {{2, residuals[1]}, {0, residuals[0]}};
            p.actorConvergenceWeights.clear();
            if (withWeights) {
                p.actorConvergenceWeights = {
                    {2, weights[1], spacing[1].Rows() != 0 ? &spacing[1] : nullptr, 0, 0.0f, energyNorm[1],
                     roundingEnergy[1], oneHeavyPart[1]},
                    {0, weights[0], spacing[0].Rows() != 0 ? &spacing[0] : nullptr, 0, 0.0f, energyNorm[0],
                     roundingEnergy[0], oneHeavyPart[0]}};
            }
        };
        return f;
    }

    // Whether each actor is held to the energy of its Newton directions, and the energy of rounding
    // its pose its assembly found (none when null).
    bool energyNorm[2] = {false, false};
    const double* roundingEnergy[2] = {nullptr, nullptr};
    // Whether each actor's energy is one heavy part's, its directions then judged by their size.
    bool oneHeavyPart[2] = {false, false};

    // Sets the two actors' residuals and re-assembles.
    void Set(float a0, float a1, float b0, float b1) {
        residuals[0].Data()[0] = a0;
        residuals[0].Data()[1] = a1;
        residuals[1].Data()[0] = b0;
        residuals[1].Data()[1] = b1;
        problem.InvalidateCachedData();
        problem.UpdateResidual();
    }

    // Gives both actors the pose spacing s on every DOF.
    void SetSpacing(float s) {
        for (Vec& v : spacing) {
            v = Vec(2);
            v.Data()[0] = v.Data()[1] = s;
        }
    }

    Vec residuals[2];
    Vec weights[2];
    // Empty: no pose spacing.
    Vec spacing[2];
    Problem problem;
};

TEST_F(NewtonSolverSetUpTest, ResidualCriterionGlobalAndPerActor) {
    NewtonSolverParams global;
    global.convergenceMode = NonLinearSolverConvergenceMode::Global;
    const NewtonSolverParams perActor;
    const auto resNorm = &Solver::StopCriterionType::StopCriterion_ResNorm;

    TwoActors system;
    Status status;
    // Iteration 0: only absTol; 0.0005 passes before any linear solve.
    system.Set(0.0003f, 0.0004f, 0.0f, 0.0f);
    EXPECT_TRUE(resNorm(system.problem, status, global));
    EXPECT_EQ(status.convergence, ConvergenceStatus::Converged);
    EXPECT_EQ(status.stopReason, "Converged");
    EXPECT_FLOAT_EQ(status.resNorm, 0.0005f);
    // Relative to resNorm0 from iteration 1 on (absTol out of the way).
    NewtonSolverParams relativeOnly = global;
    relativeOnly.absTol = 0.0f;
    Status relative;
    relative.resNorm0 = 4.0f;
    system.Set(3.9e-6f, 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(resNorm(system.problem, relative, relativeOnly));
    relative.iter = 1;
    EXPECT_TRUE(resNorm(system.problem, relative, relativeOnly));
    system.Set(4.1e-6f, 0.0f, 0.0f, 0.0f);
    Status notYet;
    notYet.resNorm0 = 4.0f;
    notYet.iter = 1;
    EXPECT_FALSE(resNorm(system.problem, notYet, relativeOnly));
    EXPECT_EQ(notYet.convergence, ConvergenceStatus::None);
    // NaN never passes.
    system.Set(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(resNorm(system.problem, notYet, global));

    // Per actor, weights 1: actor 0 passes, actor 1 does not; the list order is by offset.
    Status actors;
    system.Set(0.0001f, 0.0f, 3.0f, 4.0f);
    EXPECT_FALSE(resNorm(system.problem, actors, perActor));
    ASSERT_EQ(actors.actorStatus.size(), 2u);
    EXPECT_EQ(actors.actorStatus[0], ConvergenceStatus::Converged);
    EXPECT_EQ(actors.actorStatus[1], ConvergenceStatus::Stopped);
    EXPECT_FLOAT_EQ(actors.actorResNorms0[1], 5.0f);
    EXPECT_NEAR(actors.resNorm, std::sqrt(25.0f + 1e-8f), 1e-6f);
    // Weights scale the per-actor norm only: 4 x 25 -> 10; relative 1e-6 x 10 at iteration 1.
    system.weights[1].Data()[0] = system.weights[1].Data()[1] = 4.0f;
    Status weighted;
    system.Set(0.0f, 0.0f, 3.0f, 4.0f);
    EXPECT_FALSE(resNorm(system.problem, weighted, perActor));
    EXPECT_FLOAT_EQ(weighted.actorResNorms0[1], 10.0f);
    EXPECT_FLOAT_EQ(weighted.resNorm, 5.0f);
    NewtonSolverParams relativePerActor = perActor;
    relativePerActor.absTol = 0.0f;
    weighted.iter = 1;
    // Actor 0 started at 0: after iteration 0 it passes only through absTol (0 here), never relatively.
    system.Set(1e-7f, 0.0f, 1e-6f, 0.0f);
    EXPECT_FALSE(resNorm(system.problem, weighted, relativePerActor));
    EXPECT_EQ(weighted.actorStatus[0], ConvergenceStatus::Stopped);
    EXPECT_EQ(weighted.actorStatus[1], ConvergenceStatus::Converged);
    EXPECT_TRUE(resNorm(system.problem, weighted, perActor));
    EXPECT_EQ(weighted.stopReason, "Converged");
}

// The explosion test that the island solve and the free-body batch share: past relDivTol times
// the first residual norm, past absDivTol, or not finite.
TEST_F(NewtonSolverSetUpTest, AResidualDivergesPastEitherDivergenceToleranceOrWhenNotFinite) {
    struct Case {
        const char* name;
        float resNorm, resNorm0;
        bool diverged;
    };
    const NewtonSolverParams p;
    for (const Case& c : {Case{"within both", 5.0f, 1.0f, false}, Case{"at relDivTol", 1e4f, 1.0f, false},
                          Case{"past relDivTol", 1.1e4f, 1.0f, true}, Case{"past absDivTol", 2e9f, 1e6f, true},
                          Case{"infinite", std::numeric_limits<float>::infinity(), 1.0f, true},
                          Case{"NaN", std::numeric_limits<float>::quiet_NaN(), 1.0f, true},
                          Case{"a NaN start", 1.0f, std::numeric_limits<float>::quiet_NaN(), true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newton::ResidualDiverged(c.resNorm, c.resNorm0, p.relDivTol, p.absDivTol), c.diverged);
    }
}

// What is left of a robot's step in the energy norm: after the first step the slope along the
// first direction against 1 % of its decrement, later the last decrement against 1e-4 of the
// first, either bound widened to 16 times the energy of rounding the pose, and downhill; never
// before the first step; a NaN fails.
TEST_F(NewtonSolverSetUpTest, TheEnergyLeftOfARobotsStepIsMeasuredAgainstItsFirstDecrement) {
    struct Case {
        const char* name;
        double decrement, decrement0, slope, floor;
        int32_t iter;
        bool passes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{"before the first step", nan, nan, nan, 0.0, 0, true},
                          Case{"first step, flat along its direction", 50.0, 50.0, -0.4, 0.0, 1, true},
                          Case{"first step, still falling along it", 50.0, 50.0, -75.0, 0.0, 1, false},
                          Case{"first step, slope within the floor", 50.0, 50.0, 1.0, 0.07, 1, true},
                          Case{"later, a small last decrement", 0.004, 50.0, 0.0, 0.0, 2, true},
                          Case{"later, a last decrement above 1e-4", 0.006, 50.0, 0.0, 0.0, 5, false},
                          Case{"later, the decrement of rounding", 0.5, 50.0, 0.0, 0.04, 3, true},
                          Case{"later, a small slope does not pass", 0.5, 50.0, 0.0, 0.0, 3, false},
                          Case{"later, uphill by little", -0.004, 50.0, 0.0, 0.0, 2, false},
                          Case{"later, uphill within the floor", -0.5, 50.0, 0.0, 0.04, 3, false},
                          Case{"a NaN decrement", nan, 50.0, 0.0, 0.0, 2, false},
                          Case{"a NaN slope", 50.0, 50.0, nan, 0.0, 1, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newton::EnergyWithinTolerance(c.decrement, c.decrement0, c.slope, c.floor, c.iter), c.passes);
    }
}

// A robot whose joints are each within their loads still iterates while its directions carry
// energy, unless its direction is within the relative step tolerance; the other actors keep the
// per-DOF test alone. Decrements recorded for another iteration than the last direction's do not
// pass.
TEST_F(NewtonSolverSetUpTest, ARobotPassesOnlyOnceItsStepsCarryLittleEnergy) {
    const auto resNorm = &Solver::StopCriterionType::StopCriterion_ResNorm;
    TwoActors system;
    // Actor 1 (rows 2 and 3, entry 1 of the lists sorted by offset) is the robot.
    system.energyNorm[1] = true;
    // Both within absTol.
    system.Set(1e-4f, 0.0f, 2e-4f, 0.0f);
    const auto status = [](int32_t iter, float direction, double decrement) {
        Status s;
        s.iter = iter;
        s.linearSolution = Vec(4);
        s.linearSolution.SetZero();
        s.linearSolution.Data()[2] = direction;
        s.decrementIter = iter - 1;
        s.actorDecrements0 = {0.0, 10.0};
        s.actorDecrements = {0.0, decrement};
        s.actorDecrementFloors = {0.0, 0.0};
        return s;
    };
    const NewtonSolverParams params;
    // Slope 2e-4 x 1e3 = 0.2, above 1 % of 10.
    Status steep = status(1, 1e3f, 10.0);
    EXPECT_FALSE(resNorm(system.problem, steep, params));
    EXPECT_EQ(steep.actorStatus[0], ConvergenceStatus::Converged);
    EXPECT_EQ(steep.actorStatus[1], ConvergenceStatus::Stopped);
    Status flat = status(1, 1e2f, 10.0);
    EXPECT_TRUE(resNorm(system.problem, flat, params));
    // Later: the last decrement against 1e-4 x 10.
    Status carrying = status(3, 1.0f, 2e-3);
    EXPECT_FALSE(resNorm(system.problem, carrying, params));
    Status spent = status(3, 1.0f, 5e-4);
    EXPECT_TRUE(resNorm(system.problem, spent, params));
    Status stale = status(3, 1.0f, 5e-4);
    stale.decrementIter = 1;
    EXPECT_FALSE(resNorm(system.problem, stale, params));
    // A direction within the relative step tolerance (of |x| = 1) is rounding, whatever it carries.
    Status rounding = status(3, 1e-7f, 2e-3);
    EXPECT_TRUE(resNorm(system.problem, rounding, params));
    // Not a robot: the per-DOF test alone.
    system.energyNorm[1] = false;
    system.Set(1e-4f, 0.0f, 2e-4f, 0.0f);
    Status other = status(3, 1.0f, 2e-3);
    EXPECT_TRUE(resNorm(system.problem, other, params));
}

// A robot of one heavy part whose joints are each within their loads and whose last direction
// carried little of its first direction's energy passes only once that direction is also within a
// tenth of the first's length, never right after the first step; a direction within the relative
// step tolerance is rounding. A robot of even parts keeps the energy test alone.
TEST_F(NewtonSolverSetUpTest, ARobotOfOneHeavyPartPassesOnlyOnceItsDirectionsHaveShrunk) {
    const auto resNorm = &Solver::StopCriterionType::StopCriterion_ResNorm;
    struct Case {
        const char* name;
        bool oneHeavyPart;
        int32_t iter;
        float direction;
        int32_t decrementIter;
        bool passes;
    };
    for (const Case& c : {Case{"shrunk to a twentieth", true, 3, 0.05f, 2, true},
                          Case{"at half the first", true, 3, 0.5f, 2, false},
                          Case{"just above a tenth", true, 3, 0.11f, 2, false},
                          Case{"after the first step, flat along it", true, 1, 1e-2f, 0, false},
                          Case{"a direction of rounding", true, 3, 1e-7f, 2, true},
                          Case{"even parts at half the first", false, 3, 0.5f, 2, true},
                          Case{"even parts after the first step", false, 1, 1e-2f, 0, true}}) {
        SCOPED_TRACE(c.name);
        TwoActors system;
        system.energyNorm[1] = true;
        system.oneHeavyPart[1] = c.oneHeavyPart;
        // Both within absTol.
        system.Set(1e-4f, 0.0f, 2e-4f, 0.0f);
        Status s;
        s.iter = c.iter;
        s.linearSolution = Vec(4);
        s.linearSolution.SetZero();
        s.linearSolution.Data()[2] = c.direction;
        s.decrementIter = c.decrementIter;
        // The last direction carried 5e-5 of the first's energy, within 1e-4 of it.
        s.actorDecrements0 = {0.0, 10.0};
        s.actorDecrements = {0.0, c.iter == 1 ? 10.0 : 5e-4};
        s.actorDecrementFloors = {0.0, 0.0};
        s.actorDirectionNorms0 = {0.0, 1.0};
        EXPECT_EQ(resNorm(system.problem, s, NewtonSolverParams{}), c.passes);
        EXPECT_EQ(s.actorStatus[1], c.passes ? ConvergenceStatus::Converged : ConvergenceStatus::Stopped);
    }
    EXPECT_TRUE(newton::DirectionWithinFirstTolerance(0.1, 1.0, 2));
    EXPECT_FALSE(newton::DirectionWithinFirstTolerance(0.01, 1.0, 1));
    EXPECT_FALSE(newton::DirectionWithinFirstTolerance(std::numeric_limits<double>::quiet_NaN(), 1.0, 2));
    EXPECT_FALSE(newton::DirectionWithinFirstTolerance(0.01, std::numeric_limits<double>::quiet_NaN(), 2));
}

// A robot whose joints' residuals stay far above their loads (in contact they stall at what
// rounding its links' positions gives) has converged at its rounding floor once its last direction
// carried no more energy than 16 times the energy of rounding its pose, as its assembly found it;
// above that, uphill (a negative decrement, however small), without a rounding energy, or with a
// decrement of another iteration, it iterates on.
TEST_F(NewtonSolverSetUpTest, ARobotWhoseDirectionsCarryOnlyItsRoundingEnergyHasConverged) {
    const auto resNorm = &Solver::StopCriterionType::StopCriterion_ResNorm;
    TwoActors system;
    system.energyNorm[1] = true;
    const double rounding = 1e-4;
    struct Case {
        const char* name;
        double decrement;
        bool withRounding;
        int32_t decrementIter;
        bool passes;
    };
    for (const Case c : {Case{"within the floor", 1.5e-3, true, 2, true}, Case{"above it", 1.7e-3, true, 2, false},
                         Case{"uphill within the floor", -1.5e-3, true, 2, false},
                         Case{"uphill by a rounding's worth", -1e-12, true, 2, false},
                         Case{"no rounding energy", 1e-9, false, 2, false},
                         Case{"decrement of another iteration", 1.5e-3, true, 1, false}}) {
        SCOPED_TRACE(c.name);
        system.roundingEnergy[1] = c.withRounding ? &rounding : nullptr;
        // The robot's rows 0.5 against absTol 1e-3, the other actor within it.
        system.Set(1e-4f, 0.0f, 0.5f, 0.0f);
        Status s;
        s.iter = 3;
        s.linearSolution = Vec(4);
        s.linearSolution.SetZero();
        s.linearSolution.Data()[2] = 1.0f;
        s.decrementIter = c.decrementIter;
        s.actorDecrements0 = {0.0, 10.0};
        s.actorDecrements = {0.0, c.decrement};
        s.actorDecrementFloors = {0.0, c.withRounding ? rounding : 0.0};
        EXPECT_EQ(resNorm(system.problem, s, NewtonSolverParams{}), c.passes);
        EXPECT_EQ(s.actorStatus[1], c.passes ? ConvergenceStatus::Converged : ConvergenceStatus::Stopped);
        if (c.passes) {
            EXPECT_EQ(s.stopReason, "Converged at the rounding floor");
        }
    }
}

// An actor whose last Newton direction measures a few float spacings of its pose (root mean
// square over its DOFs) has reached its rounding floor: it passes however far its residual is above the tolerances,
// and the solve says so. Before the first direction (infinite), with a direction a little larger,
// a NaN one, or without spacings, it does not.
TEST_F(NewtonSolverSetUpTest, ADirectionOfAFewPoseSpacingsIsTheRoundingFloor) {
    const NewtonSolverParams perActor;
    const auto resNorm = &Solver::StopCriterionType::StopCriterion_ResNorm;
    const float s = 1.0f / 8388608.0f;
    const float limit = newton::kRoundingFloorSpacings * s;
    struct Case {
        const char* name;
        float direction0;
        bool spacings;
        int32_t iter;
        bool converged;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{"at the floor", limit, true, 1, true}, Case{"above it", 1.01f * limit, true, 1, false},
                          Case{"no spacings", 0.0f, false, 1, false}, Case{"iteration 0", 0.0f, true, 0, false},
                          Case{"no direction yet", inf, true, 1, false}, Case{"NaN", nan, true, 1, false}}) {
        TwoActors system;
        if (c.spacings) {
            system.SetSpacing(s);
        }
        Status status;
        status.iter = c.iter;
        status.linearSolution = Vec(4);
        status.linearSolution.SetZero();
        // Actor 0 at |direction0| on both DOFs; actor 1 at the floor (root mean square 2.8 spacings).
        status.linearSolution.Data()[0] = c.direction0;
        status.linearSolution.Data()[1] = -c.direction0;
        status.linearSolution.Data()[3] = -limit;
        // Both residuals far above absTol and relTol x 5.
        system.Set(3.0f, 4.0f, 0.0f, 2.0f);
        system.problem.InvalidateCachedData();
        EXPECT_EQ(resNorm(system.problem, status, perActor), c.converged) << c.name;
        if (c.converged) {
            EXPECT_EQ(status.convergence, ConvergenceStatus::Converged) << c.name;
            EXPECT_EQ(status.stopReason, "Converged at the rounding floor") << c.name;
            EXPECT_TRUE(status.atRoundingFloor) << c.name;
        } else {
            EXPECT_EQ(status.convergence, ConvergenceStatus::None) << c.name;
        }
    }
    // One actor at its tolerance, the other at its floor: still reported as the floor.
    TwoActors mixed;
    mixed.SetSpacing(s);
    Status status;
    status.iter = 1;
    status.linearSolution = Vec(4);
    status.linearSolution.SetZero();
    status.linearSolution.Data()[0] = 1.0f;
    mixed.Set(3.0f, 4.0f, 0.0f, 0.0f);
    EXPECT_FALSE(resNorm(mixed.problem, status, perActor));
    EXPECT_EQ(status.actorStatus[0], ConvergenceStatus::Stopped);
    EXPECT_EQ(status.actorStatus[1], ConvergenceStatus::Converged);
    status.linearSolution.Data()[0] = s;
    EXPECT_TRUE(resNorm(mixed.problem, status, perActor));
    EXPECT_EQ(status.stopReason, "Converged at the rounding floor");
}

// A status of a body's iteration `iter` whose last direction measures `spacings` spacings of 1e-7
// on every DOF: above the direction test's floor (only the residual can pass) and, at 100, within
// what a residual at its floor may follow after the first step; at 2000 a direction still doing
// work. With a zero floor product of six rows from this iteration or an earlier one.
Status FloorStatus(bool fresh, float spacings = 100.0f, int32_t iter = 2) {
    Status status;
    status.iter = iter;
    status.linearSolution = Vec(6);
    for (int32_t i = 0; i < 6; ++i) {
        status.linearSolution.Data()[i] = spacings * 1e-7f;
    }
    status.floorIter = fresh ? iter : iter - 1;
    status.rowFloors = Vec(6);
    status.rowFloors.SetZero();
    return status;
}

// A body of two nodes of three DOFs whose residual is at its rounding floor: each row within 4
// times its own row of the derivative applied to its spacings, and its net along each axis within
// 4 times the root sum of squares of the rows of what resists its translation. A net above that
// (a free motion left unsolved), a row above its own floor (however far below the body's largest
// row), products of an earlier iteration, a body not made of nodes or a NaN do not pass.
TEST_F(NewtonSolverSetUpTest, ABodyOfNodesAtItsResidualFloorPasses) {
    struct Body {
        Vec residual = Vec(6);
        Vec weights = Vec(6);
        Vec spacing = Vec(6);
        int32_t stride = 3;
        Problem problem{6, 6, [this] {
                            SnleProblemFunctions<float> f;
                            f.assemble = [this](Problem& p, const AssemblyParams&) {
                                p.actorResiduals = {{0, residual}};
                                p.actorConvergenceWeights = {{0, weights, &spacing, stride}};
                            };
                            return f;
                        }()};
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // Node 0's x row, node 1's x row and node 1's y row of the residual; the other rows are 0.
        float r0, r3, r4;
        int32_t stride;
        bool fresh;
        bool converged;
        // Whether the last direction had come down near the floor.
        bool settled = true;
    };
    // The floor rows: 0.4 on both x rows, 2 on node 0's y row, 0 elsewhere; the translation
    // floor's x rows 0.1 each (net floor 4 x 0.1414).
    const float x = 4.0f * 0.4f;
    for (const Case& c : {Case{"opposed, each at its own row's floor", x, -x, 0.0f, 3, true, true},
                          Case{"net within its floor", 1.0f, -0.5f, 0.0f, 3, true, true},
                          Case{"net above its floor", 1.0f, -0.4f, 0.0f, 3, true, false},
                          Case{"a row above its own floor", 1.01f * x, -1.01f * x, 0.0f, 3, true, false},
                          Case{"a row whose floor is 0, within the largest row's", 0.0f, 0.0f, 1.0f, 3, true, false},
                          Case{"products of an earlier iteration", 1.0f, -1.0f, 0.0f, 3, false, false},
                          Case{"not a body of nodes", 1.0f, -1.0f, 0.0f, 0, true, false},
                          Case{"NaN", nan, -1.0f, 0.0f, 3, true, false},
                          Case{"at the floor after a direction still doing work", x, -x, 0.0f, 3, true, false,
                               false}}) {
        Body body;
        body.residual.SetZero();
        body.residual.Data()[0] = c.r0;
        body.residual.Data()[3] = c.r3;
        body.residual.Data()[4] = c.r4;
        for (int32_t i = 0; i < 6; ++i) {
            body.weights.Data()[i] = 1.0f;
            body.spacing.Data()[i] = 1e-7f;
        }
        body.stride = c.stride;
        body.problem.InvalidateCachedData();
        body.problem.UpdateResidual();
        Status status = FloorStatus(c.fresh, c.settled ? 100.0f : 2000.0f);
        status.rowFloors.Data()[0] = 0.4f;
        status.rowFloors.Data()[1] = 2.0f;
        status.rowFloors.Data()[3] = -0.4f;
        status.translationFloorProduct = Vec(6);
        status.translationFloorProduct.SetZero();
        status.translationFloorProduct.Data()[0] = 0.1f;
        status.translationFloorProduct.Data()[3] = 0.1f;
        EXPECT_EQ(Solver::StopCriterionType::StopCriterion_ResNorm(body.problem, status, NewtonSolverParams{}),
                  c.converged)
            << c.name;
        if (c.converged) {
            EXPECT_EQ(status.stopReason, "Converged at the rounding floor") << c.name;
        }
    }
}

// One actor of N rows at offset 0, with its weights and (where withSpacing) its pose spacings;
// its weights entry takes the spacing its contacts round by and whether it is held to the energy
// norm (a robot).
template <int32_t N> struct OneActor {
    Vec residual = Vec(N);
    Vec weights = Vec(N);
    Vec spacing = Vec(N);
    bool withSpacing = true;
    float contactSpacing = 0.0f;
    bool robot = false;
    Problem problem{N, N, [this] {
                        SnleProblemFunctions<float> f;
                        f.assemble = [this](Problem& p, const AssemblyParams&) {
                            p.actorResiduals = {{0, residual}};
                            p.actorConvergenceWeights = {
                                {0, weights, withSpacing ? &spacing : nullptr, 0, contactSpacing, robot, nullptr}};
                        };
                        return f;
                    }()};
};

// A rigid body in contact (six rows, force then torque, with pose spacings and the spacing its
// contacts round by) whose residual is at its rounding floor: each row within 4 times its own row
// of the derivative applied to its spacings. A force along a row the floor barely covers is not
// excused by a stiff row beside it (the normal contact stiffness sets the largest row); a torque
// within the force's floor, products of an earlier iteration, no spacings, a free body (whose
// solve resolves its inertia's floor) or a NaN do not pass.
TEST_F(NewtonSolverSetUpTest, ARigidBodyAtItsResidualFloorPasses) {
    using Body = OneActor<6>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // The force rows and the first rotation row of the residual.
        float force[3];
        float torque[3];
        bool fresh;
        bool spacing;
        bool contact;
        bool converged;
        bool settled = true;
    };
    // The floor rows: force (0.3, -0.4, 0), torque (0, 0, 0.01).
    const float fx = 4.0f * 0.3f;
    const float fy = 4.0f * -0.4f;
    for (const Case& c : {Case{"every row at 4 x its own", {fx, fy, 0.0f}, {0.0f, 0.0f, 0.04f}, true, true, true, true},
                          Case{"within the rows' norm, above its own row", {2.0f, 0.0f, 0.0f}, {}, true, true,
                               true, false},
                          Case{"a row above its own", {fx, 1.01f * fy, 0.0f}, {}, true, true, true, false},
                          Case{"a row whose floor is 0", {0.0f, 0.0f, 0.01f}, {}, true, true, true, false},
                          Case{"a torque within the force's floor", {0.0f, 0.0f, 0.0f}, {0.04f, 0.0f, 0.0f}, true, true, true,
                               false},
                          Case{"products of an earlier iteration", {0.1f, 0.0f, 0.0f}, {}, false, true, true, false},
                          Case{"no spacings", {0.1f, 0.0f, 0.0f}, {}, true, false, true, false},
                          Case{"a free body", {0.1f, 0.0f, 0.0f}, {}, true, true, false, false},
                          Case{"NaN", {nan, 0.0f, 0.0f}, {}, true, true, true, false},
                          Case{"at the floor after a direction still doing work", {fx, fy, 0.0f}, {}, true, true, true,
                               false, false}}) {
        Body body;
        body.residual.SetZero();
        for (int32_t i = 0; i < 3; ++i) {
            body.residual.Data()[i] = c.force[i];
            body.residual.Data()[3 + i] = c.torque[i];
        }
        for (int32_t i = 0; i < 6; ++i) {
            body.weights.Data()[i] = 1.0f;
            body.spacing.Data()[i] = 1e-7f;
        }
        body.withSpacing = c.spacing;
        body.contactSpacing = c.contact ? 1e-7f : 0.0f;
        body.problem.InvalidateCachedData();
        body.problem.UpdateResidual();
        Status status = FloorStatus(c.fresh, c.settled ? 100.0f : 2000.0f);
        status.rowFloors.Data()[0] = 0.3f;
        status.rowFloors.Data()[1] = -0.4f;
        status.rowFloors.Data()[5] = 0.01f;
        EXPECT_EQ(Solver::StopCriterionType::StopCriterion_ResNorm(body.problem, status, NewtonSolverParams{}),
                  c.converged)
            << c.name;
        if (c.converged) {
            EXPECT_EQ(status.stopReason, "Converged at the rounding floor") << c.name;
        }
    }
    // The first step from the stage start is the linear model's whole answer: a residual at its
    // floor after it passes however long the step was.
    Body body;
    body.contactSpacing = 1e-7f;
    body.residual.SetZero();
    body.residual.Data()[0] = fx;
    for (int32_t i = 0; i < 6; ++i) {
        body.weights.Data()[i] = 1.0f;
        body.spacing.Data()[i] = 1e-7f;
    }
    body.problem.InvalidateCachedData();
    body.problem.UpdateResidual();
    Status status = FloorStatus(true, 2000.0f, 1);
    status.rowFloors.Data()[0] = 0.3f;
    EXPECT_TRUE(Solver::StopCriterionType::StopCriterion_ResNorm(body.problem, status, NewtonSolverParams{}));
}

// A robot pressed against a body stalls at what rounding that body's pose gives through their
// contact, the rows' floors of the probe: every joint within 4 times its own row's floor passes
// at the rounding floor (after the first step, or once its direction is within what a residual at
// its floor may follow). A joint above its own floor (however far below the others'), one no
// contact reaches (floor 0), floors of an earlier iteration, a direction still doing work, a NaN,
// or an actor that is no robot do not.
TEST_F(NewtonSolverSetUpTest, ARobotAtWhatItsContactsRoundingGivesPasses) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float residual[3];
        float floor[3];
        int32_t iter;
        float spacings;
        bool fresh;
        bool robot;
        bool converged;
    };
    const float within[3] = {0.08f, -2.0f, 0.004f};
    for (const Case& c :
         {Case{"every joint at 4 x its own", {within[0], within[1], within[2]}, {0.02f, 0.5f, 0.001f}, 1, 1e5f, true,
               true, true},
          Case{"after the first step, a direction near the floor", {within[0], within[1], within[2]},
               {0.02f, 0.5f, 0.001f}, 2, 100.0f, true, true, true},
          Case{"a joint above its own", {0.01f, 0.1f, 0.0041f}, {0.02f, 0.5f, 0.001f}, 1, 100.0f, true, true, false},
          Case{"a joint no contact reaches", {0.01f, 0.1f, 1e-6f}, {0.02f, 0.5f, 0.0f}, 1, 100.0f, true, true, false},
          Case{"floors of an earlier iteration", {0.01f, 0.1f, 0.0f}, {0.02f, 0.5f, 0.001f}, 1, 100.0f, false, true,
               false},
          Case{"a direction still doing work", {0.01f, 0.1f, 0.0f}, {0.02f, 0.5f, 0.001f}, 2, 2000.0f, true, true,
               false},
          Case{"NaN", {nan, 0.1f, 0.0f}, {0.02f, 0.5f, 0.001f}, 1, 100.0f, true, true, false},
          Case{"no robot", {0.01f, 0.1f, 0.0f}, {0.02f, 0.5f, 0.001f}, 1, 100.0f, true, false, false}}) {
        SCOPED_TRACE(c.name);
        OneActor<3> robot;
        for (int32_t i = 0; i < 3; ++i) {
            robot.residual.Data()[i] = c.residual[i];
            robot.weights.Data()[i] = 1.0f;
            robot.spacing.Data()[i] = 1e-7f;
        }
        robot.robot = c.robot;
        robot.problem.InvalidateCachedData();
        robot.problem.UpdateResidual();
        Status status;
        status.iter = c.iter;
        status.linearSolution = Vec(3);
        status.rowFloors = Vec(3);
        for (int32_t i = 0; i < 3; ++i) {
            status.linearSolution.Data()[i] = c.spacings * 1e-7f;
            status.rowFloors.Data()[i] = c.floor[i];
        }
        status.floorIter = c.fresh ? c.iter : c.iter - 1;
        EXPECT_EQ(Solver::StopCriterionType::StopCriterion_ResNorm(robot.problem, status, NewtonSolverParams{}),
                  c.converged);
        if (c.converged) {
            EXPECT_EQ(status.stopReason, "Converged at the rounding floor");
        }
    }
}

// The rows' floors read from the assembled blocks, for every kind a block can be: each row sums the
// magnitudes of its terms D_ij v_j over the two actors' blocks and the interaction block between
// them (placed at its own row and column). Row 0's two terms cancel for the probe, where its floor
// must not; a row holding an infinite value has no floor; a block past the problem's rows is not
// read.
TEST(NewtonRowFloors, EachRowSumsItsTermsMagnitudesOverEveryKindOfBlock) {
    constexpr int32_t n = 24;
    constexpr int32_t m = 12;
    Vec spacing(n);
    Vec v(n);
    for (int32_t i = 0; i < n; ++i) {
        // Powers of two on the first two rows, so that row 0's terms cancel exactly.
        spacing.Data()[i] = std::ldexp(float(1 + i % 3), -20);
    }
    newton::FillFloorProbe(spacing.Data(), 0, n, v.Data());
    // Dense blocks of mixed signs: the two actors' and the interaction at rows 0 - 11, columns 12 - 23.
    const auto dense = [](float scale) {
        Matrix<float, -1, -1> a(m, m);
        for (int32_t j = 0; j < m; ++j) {
            for (int32_t i = 0; i < m; ++i) {
                a(i, j) = scale * float((i * 7 + j * 3) % 11 - 5);
            }
        }
        return a;
    };
    Matrix<float, -1, -1> first = dense(1e5f);
    Matrix<float, -1, -1> second = dense(3.0f);
    Matrix<float, -1, -1> between = dense(-20.0f);
    for (int32_t j = 0; j < m; ++j) {
        first(0, j) = 0.0f;
        between(0, j) = 0.0f;
    }
    first(0, 0) = 2.0f / v.Data()[0];
    first(0, 1) = -2.0f / v.Data()[1];
    second(5, 2) = std::numeric_limits<float>::infinity();
    std::vector<double> expected(n, 0.0);
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < m; ++j) {
            expected[i] += std::fabs(double(first(i, j)) * v.Data()[j]) + std::fabs(double(between(i, j)) * v.Data()[m + j]);
            expected[m + i] += std::fabs(double(second(i, j)) * v.Data()[m + j]);
        }
    }
    expected[m + 5] = 0.0;
    ASSERT_EQ(first(0, 0) * v.Data()[0] + first(0, 1) * v.Data()[1], 0.0f) << "the probe cancels on row 0";
    ASSERT_GT(expected[0], 3.9);

    const auto as = [](int kind, const Matrix<float, -1, -1>& a) -> DResidualMatrix {
        const ConstDenseMatrixViewOf<float> view(a.Data(), m, m);
        switch (kind) {
        case 0:
            return DenseToBlockSparse<3, float>(view, false);
        case 1:
            return DenseToBlockSparse<4, float>(view, false);
        case 2:
            return DenseToSparse<float>(view, false);
        default:
            return a;
        }
    };
    const char* names[] = {"3 x 3 blocks", "4 x 4 blocks", "compressed rows", "dense"};
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(names[kind]);
        const DResidualMatrix a = as(kind, first);
        const DResidualMatrix b = as(kind, second);
        const DResidualMatrix ab = as(kind, between);
        Problem problem(n, n, SnleProblemFunctions<float>{});
        problem.actorDResiduals = {{0, std::cref(a)}, {m, std::cref(b)}};
        problem.interactionDResiduals = {{0, m, std::cref(ab), std::nullopt}, {m + 6, 0, std::cref(ab), std::nullopt}};
        Vec y;
        newton::RowFloors(problem, v.Data(), y);
        ASSERT_EQ(y.Rows(), n);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_NEAR(y.Data()[i], expected[size_t(i)], 1e-5 * expected[size_t(i)]) << "row " << i;
        }
    }

    // Rows of many blocks (48 of 3 x 3, 36 of 4 x 4): an interaction across a whole island.
    constexpr int32_t wide = 144;
    Vec w(wide);
    for (int32_t i = 0; i < wide; ++i) {
        w.Data()[i] = newton::FloorProbeEntry(i, std::ldexp(float(1 + i % 5), -22));
    }
    Matrix<float, -1, -1> across(m, wide);
    std::vector<double> rows(m, 0.0);
    for (int32_t j = 0; j < wide; ++j) {
        for (int32_t i = 0; i < m; ++i) {
            across(i, j) = float((i * 5 + j * 13) % 17 - 8);
            rows[size_t(i)] += std::fabs(double(across(i, j)) * w.Data()[j]);
        }
    }
    const ConstDenseMatrixViewOf<float> view(across.Data(), m, wide);
    const DResidualMatrix kinds[] = {DenseToBlockSparse<3, float>(view, false), DenseToBlockSparse<4, float>(view, false),
                                     DenseToSparse<float>(view, false), across};
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(names[kind]);
        Problem problem(wide, wide, SnleProblemFunctions<float>{});
        problem.interactionDResiduals = {{0, 0, std::cref(kinds[kind]), std::nullopt}};
        Vec y;
        newton::RowFloors(problem, w.Data(), y);
        ASSERT_EQ(y.Rows(), wide);
        for (int32_t i = 0; i < wide; ++i) {
            EXPECT_NEAR(y.Data()[i], i < m ? rows[size_t(i)] : 0.0, 1e-5 * (i < m ? rows[size_t(i)] : 0.0)) << "row " << i;
        }
    }
}

// Once per process: the only test of this program whose weights do not match.
TEST_F(NewtonSolverSetUpTest, MissingWeightsFallBackToTheGlobalTest) {
    TwoActors system(false);
    const NewtonSolverParams perActor;
    Status status;
    system.Set(0.0f, 0.0005f, 0.0f, 0.0f);
    EXPECT_TRUE(Solver::StopCriterionType::StopCriterion_ResNorm(system.problem, status, perActor));
    EXPECT_TRUE(status.actorStatus.empty());
    EXPECT_TRUE(Solver::StopCriterionType::StopCriterion_ResNorm(system.problem, status, perActor));
    std::vector<std::string> warnings;
    for (const testing::LoggedMessage& m : Messages()) {
        if (m.channel == LogChannel::Warning) {
            warnings.push_back(m.message);
        }
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "PerActorWeighted convergence mode is active but actorConvergenceWeights size does not match "
                  "actorResiduals size. Falling back to Global mode. Either populate actorConvergenceWeights in the "
                  "assembly callback, or set convergenceMode = NonLinearSolverConvergenceMode::Global.\n"}));
}

TEST_F(NewtonSolverSetUpTest, LimitCriteria) {
    TwoActors system;
    NewtonSolverParams params;
    using Type = Solver::StopCriterionType;
    struct Case {
        const char* name;
        Solver::StopCriterion criterion;
        std::function<void(Status&, NewtonSolverParams&)> prepare;
        bool fires;
        const char* reason;
    };
    const auto step = [](float value) {
        return [value](Status& s, NewtonSolverParams&) {
            s.iter = 1;
            s.linearSolution = Vec(4);
            s.linearSolution.SetZero();
            s.linearSolution.Data()[0] = value;
        };
    };
    const std::vector<Case> cases = {
        {"iterations below the limit", &Type::StopCriterion_MaxIters, [](Status& s, auto&) { s.iter = 3; }, false, ""},
        {"iterations at the limit", &Type::StopCriterion_MaxIters, [](Status& s, auto&) { s.iter = 4; }, true,
         "Maximum iterations"},
        {"no time limit", &Type::StopCriterion_MaxElapsedTime,
         [](Status& s, auto&) {
             s.iter = 1;
             s.startTime = std::chrono::steady_clock::now() - std::chrono::hours(1);
         },
         false, ""},
        {"time limit passed", &Type::StopCriterion_MaxElapsedTime,
         [](Status& s, NewtonSolverParams& p) {
             s.iter = 1;
             p.maxElapsedTimeSeconds = 1e-6;
             s.startTime = std::chrono::steady_clock::now() - std::chrono::hours(1);
         },
         true, "Maximum elapsed time"},
        // Below a nanosecond, the clock's unit: no limit.
        {"time limit below a nanosecond", &Type::StopCriterion_MaxElapsedTime,
         [](Status& s, NewtonSolverParams& p) {
             s.iter = 1;
             p.maxElapsedTimeSeconds = 0.5e-9;
             s.startTime = std::chrono::steady_clock::now() - std::chrono::hours(1);
         },
         false, ""},
        {"time limit not measured at iteration 0", &Type::StopCriterion_MaxElapsedTime,
         [](Status& s, NewtonSolverParams& p) {
             p.maxElapsedTimeSeconds = 1e-6;
             s.startTime = std::chrono::steady_clock::now() - std::chrono::hours(1);
         },
         false, ""},
        // |x| = 1, relStepTol ~ 1.19e-6.
        {"step at iteration 0 (still infinite)", &Type::StopCriterion_RelStepNorm,
         [](Status& s, auto&) {
             s.linearSolution = Vec(4);
             s.linearSolution.SetZero();
         },
         false, ""},
        {"small step", &Type::StopCriterion_RelStepNorm, step(1e-6f), true, "|dx| <= solRelTol*|x|"},
        {"large step", &Type::StopCriterion_RelStepNorm, step(1e-5f), false, ""},
        {"step taken", &Type::StopCriterion_NoImprovement,
         [](Status& s, auto&) {
             s.iter = 1;
             s.stepTaken = true;
         },
         false, ""},
        {"no step at iteration 0", &Type::StopCriterion_NoImprovement, [](Status&, auto&) {}, false, ""},
        {"step failed", &Type::StopCriterion_NoImprovement, [](Status& s, auto&) { s.iter = 2; }, true,
         "No improvement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status;
        NewtonSolverParams p = params;
        c.prepare(status, p);
        EXPECT_EQ(c.criterion(system.problem, status, p), c.fires);
        EXPECT_EQ(status.stopReason, c.reason);
        EXPECT_EQ(status.convergence, c.fires ? ConvergenceStatus::Stopped : ConvergenceStatus::None);
    }
}

TEST_F(NewtonSolverSetUpTest, IsSolverDoneStopsAtTheFirstCriterionAndLogsAtVerbose) {
    TwoActors system;
    system.Set(3.0f, 4.0f, 0.0f, 0.0f);
    NewtonSolverParams params;
    params.convergenceMode = NonLinearSolverConvergenceMode::Global;
    params.verbosity = VerbosityLevel::Verbose;
    params.stopIfNoImprovement = true;
    Solver solver(params, nullptr);
    Vec x0(4);
    x0.SetZero();
    Status status;
    status.iter = 0;
    EXPECT_FALSE(solver.IsSolverDone({}, x0.ConstView(), system.problem, status));
    EXPECT_FALSE(solver.IsSolverDone(solver.GetStopCriteria(), x0.ConstView(), system.problem, status));
    EXPECT_TRUE(Messages().empty());

    status.iter = 4;
    status.objective = 2.5;
    status.linearSolution = Vec(4);
    status.linearSolution.SetZero();
    EXPECT_TRUE(solver.IsSolverDone(solver.GetStopCriteria(), x0.ConstView(), system.problem, status));
    // Maximum iterations came before the relative step and no-improvement criteria.
    EXPECT_EQ(status.stopReason, "Maximum iterations");
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Info);
    EXPECT_EQ(messages[0].message,
              "\nFinished Newton-Raphson solve with |res|=5.00000e+00, obj=2.50000e+00 |step|=1.00000e+00\nSolver "
              "finished after iter=4, with stopping reason: Maximum iterations\n\n");
}

} // namespace
} // namespace tarvo
