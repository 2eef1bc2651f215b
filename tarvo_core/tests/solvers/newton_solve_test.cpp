#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvo_core/solvers/newton_solver.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Solver = NewtonSolver<float>;
using Problem = SnleProblem<float>;
using Vec = Matrix<float, -1, 1>;
using Dense = Matrix<float, -1, -1>;

// A toy's increment prediction: with `set`, the problem has one (which never moves anything) and,
// where `may` is given, says through it whether one may come.
struct ToyPrediction {
    bool set = false;
    std::function<bool()> may;
};

// One actor holding every unknown, with scripted objective, residual and (dense) derivative; the
// increment is added to the solution. Records every assembly.
struct ToySystem {
    using Values = std::vector<float>;
    ToySystem(int32_t n, std::function<double(const Values&)> f, std::function<Values(const Values&)> r,
              std::function<Values(const Values&)> jacobian /* column-major n x n */, Values start = {},
              SaturationHessianParams choicesRead = {true, true, true}, ToyPrediction prediction = {})
        : objective(std::move(f)), residualOf(std::move(r)), jacobianOf(std::move(jacobian)),
          block(DResidualMatrix(std::in_place_index<3>, Dense(n, n))), weights(n),
          problem(n, n, Functions(choicesRead, prediction)) {
        for (int32_t i = 0; i < n; ++i) {
            weights.Data()[i] = 1.0f;
        }
        Vec x(n);
        x.SetZero();
        std::copy(start.begin(), start.end(), x.Data());
        problem.SetSolution(x.ConstView(), false);
    }

    Values X() const {
        const auto x = problem.GetSolution();
        return Values(x.Data(), x.Data() + x.Rows());
    }

    SnleProblemFunctions<float> Functions(const SaturationHessianParams& choicesRead, const ToyPrediction& prediction) {
        SnleProblemFunctions<float> functions;
        functions.fittedHessianChoicesRead = choicesRead;
        if (prediction.set) {
            functions.predictIncrement = [](Problem&) { return false; };
        }
        if (prediction.may) {
            functions.mayPredictIncrement = [may = prediction.may](const Problem&) { return may(); };
        }
        functions.assemble = [this](Problem& p, const AssemblyParams& params) {
            assemblies.push_back(params);
            const Values x = X();
            if (params.assembleObjective) {
                p.objective = objective(x);
            }
            if (params.assembleResidual) {
                const Values r = residualOf(x);
                std::copy(r.begin(), r.end(), block.fullResidual.Data());
                p.actorResiduals = {{0, block.fullResidual}};
                p.actorConvergenceWeights = {
                    {0, weights, spacing.Rows() != 0 ? &spacing : nullptr, 0, 0.0f, energyNorm, nullptr}};
            }
            if (params.assembleDResidual || (derivativeWithEveryResidual && params.assembleResidual)) {
                const Values j = jacobianOf(x);
                StoreDerivative(j);
                p.actorDResiduals = {{0, block.fullDResidual}};
                p.actorPreconditioners = {{0, block.fullPreconditioner, std::nullopt}};
            }
        };
        functions.onPostNewIncrement = [](Problem& p) {
            Vec x(p.GetSolution());
            for (int32_t i = 0; i < x.Rows(); ++i) {
                x.Data()[i] += p.GetIncrement().Data()[i];
            }
            p.SetSolution(x.ConstView(), false);
        };
        return functions;
    }

    // The derivative in the storage kind asked for (the index of DResidualMatrix); the sparse kinds
    // keep every entry, so the pattern never changes.
    void StoreDerivative(const Values& j) {
        const int32_t n = problem.GetDofsSize();
        Dense dense(n, n);
        std::copy(j.begin(), j.end(), dense.Data());
        switch (derivativeKind) {
        case 0:
            block.fullDResidual.emplace<0>(DenseToBlockSparse<3, float>(dense.ConstView(), false));
            break;
        case 1:
            block.fullDResidual.emplace<1>(DenseToBlockSparse<4, float>(dense.ConstView(), false));
            break;
        case 2:
            block.fullDResidual.emplace<2>(DenseToSparse<float>(dense.ConstView(), false));
            break;
        default:
            block.fullDResidual.emplace<3>(std::move(dense));
            break;
        }
    }

    int DerivativeAssemblies() const {
        int count = 0;
        for (const AssemblyParams& p : assemblies) {
            count += p.assembleDResidual ? 1 : 0;
        }
        return count;
    }

    std::function<double(const Values&)> objective;
    std::function<Values(const Values&)> residualOf;
    std::function<Values(const Values&)> jacobianOf;
    ActorSnle block;
    Vec weights;
    std::vector<AssemblyParams> assemblies;
    int derivativeKind = 3;
    // Whether the actor is held to the energy of its Newton directions (as a robot is), with its
    // pose spacings (none while empty: a robot's own joint floors are then not read).
    bool energyNorm = false;
    Vec spacing;
    // Whether every residual assembly also puts the derivative at its point in the block, so that
    // whatever reads the block reads the current point's (the solve is not told).
    bool derivativeWithEveryResidual = false;
    Problem problem;
};

// n masses (four by default) in a chain hanging from a wall by springs of stiffness 10, each with
// a stiffening quartic term c x^4 / 4 and a load g: E = sum 5 (x_i - x_{i-1})^2 + c x_i^4 / 4 - g x_i.
ToySystem SpringChain(float load, float c = 1.0f, int32_t n = 4) {
    constexpr float k = 10.0f;
    auto energy = [=](const ToySystem::Values& x) {
        double e = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double d = double(x[size_t(i)]) - (i > 0 ? double(x[size_t(i - 1)]) : 0.0);
            e += 0.5 * k * d * d + 0.25 * c * std::pow(double(x[size_t(i)]), 4) - load * double(x[size_t(i)]);
        }
        return e;
    };
    auto residual = [=](const ToySystem::Values& x) {
        ToySystem::Values r(n);
        for (int32_t i = 0; i < n; ++i) {
            const float left = x[size_t(i)] - (i > 0 ? x[size_t(i - 1)] : 0.0f);
            const float right = i + 1 < n ? x[size_t(i + 1)] - x[size_t(i)] : 0.0f;
            r[size_t(i)] = k * left - k * right + c * x[size_t(i)] * x[size_t(i)] * x[size_t(i)] - load;
        }
        return r;
    };
    auto jacobian = [=](const ToySystem::Values& x) {
        ToySystem::Values j(size_t(n * n), 0.0f);
        for (int32_t i = 0; i < n; ++i) {
            j[size_t(i * n + i)] = (i + 1 < n ? 2.0f * k : k) + 3.0f * c * x[size_t(i)] * x[size_t(i)];
            if (i > 0) {
                j[size_t(i * n + i - 1)] = -k;
                j[size_t((i - 1) * n + i)] = -k;
            }
        }
        return j;
    };
    return ToySystem(n, energy, residual, jacobian);
}

// A solve of a few unknowns by the direct LDLT without preconditioner, to an absolute tolerance.
NewtonSolverParams DirectSolveParams(int32_t maxIter, float absTol) {
    NewtonSolverParams params;
    params.maxIter = maxIter;
    params.absTol = absTol;
    params.relTol = 0.0f;
    params.linearSolver.solverType = LinearSolverType::LDLT;
    params.linearSolver.preconditionerType = PreconditionerType::None;
    return params;
}

class NewtonSolveTest : public testing::LogCaptureTest {
protected:
    std::vector<std::string> MessagesContaining(const std::string& text) {
        std::vector<std::string> out;
        for (const testing::LoggedMessage& m : Messages()) {
            if (m.message.find(text) != std::string::npos) {
                out.push_back(m.message);
            }
        }
        return out;
    }
};

TEST_F(NewtonSolveTest, SpringChainConvergesWithDefaults) {
    ToySystem chain = SpringChain(1.0f);
    Solver solver(NewtonSolverParams{}, nullptr);
    const Solver::Status status = solver.Solve(chain.problem);
    EXPECT_EQ(status.convergence, ConvergenceStatus::Converged);
    EXPECT_EQ(status.stopReason, "Converged");
    EXPECT_GE(status.iter, 1);
    EXPECT_LE(status.resNorm, 0.001f);
    EXPECT_FLOAT_EQ(status.resNorm0, 2.0f);
    EXPECT_GT(status.totalLinearIter, 0);
    ASSERT_EQ(status.actorStatus.size(), 1u);
    EXPECT_EQ(status.actorStatus[0], ConvergenceStatus::Converged);
    // The problem holds the converged solution: its residual, computed afresh, is small.
    float sum = 0.0f;
    for (float r : chain.residualOf(chain.X())) {
        sum += r * r;
    }
    EXPECT_LE(std::sqrt(sum), 0.001f);
    // Newton with period 1: one derivative per iteration.
    EXPECT_EQ(chain.DerivativeAssemblies(), status.iter);

    // A second solve from there is converged at once: no linear solve, the direction untouched.
    const Solver::Status again = solver.Solve(chain.problem);
    EXPECT_EQ(again.convergence, ConvergenceStatus::Converged);
    EXPECT_EQ(again.iter, 0);
    EXPECT_EQ(again.totalLinearIter, 0);
    EXPECT_TRUE(std::isinf(again.linearSolution.Data()[0]));
}

// A status solved into again (as an island keeps its own from step to step) ends exactly as a new
// one: nothing of the solve before it, a stop that came earlier or an actor more, stays in it.
TEST_F(NewtonSolveTest, AStatusSolvedIntoAgainEndsAsANewOne) {
    ToySystem fresh = SpringChain(1.0f);
    ToySystem reused = SpringChain(1.0f);
    Solver solver(NewtonSolverParams{}, nullptr);
    const Solver::Status expected = solver.Solve(fresh.problem);

    Solver::Status status;
    status.iter = 99;
    status.totalLinearIter = 7;
    status.convergence = ConvergenceStatus::Diverged;
    status.stopReason = "a reason left from a solve long before this one";
    status.actorResNorms0.resize(3, 5.0f);
    status.actorStatus.resize(3, ConvergenceStatus::Stopped);
    status.linearSolution.Resize(40);
    solver.Solve(reused.problem, status);

    EXPECT_EQ(status.convergence, expected.convergence);
    EXPECT_EQ(status.stopReason, expected.stopReason);
    EXPECT_EQ(status.iter, expected.iter);
    EXPECT_EQ(status.totalLinearIter, expected.totalLinearIter);
    EXPECT_EQ(status.resNorm, expected.resNorm);
    EXPECT_EQ(status.resNorm0, expected.resNorm0);
    ASSERT_EQ(status.actorStatus.size(), expected.actorStatus.size());
    ASSERT_EQ(status.actorResNorms0.size(), expected.actorResNorms0.size());
    for (size_t j = 0; j < status.actorStatus.size(); ++j) {
        EXPECT_EQ(status.actorStatus[j], expected.actorStatus[j]);
        EXPECT_EQ(status.actorResNorms0[j], expected.actorResNorms0[j]);
    }
    ASSERT_EQ(status.linearSolution.Rows(), expected.linearSolution.Rows());
    for (int32_t i = 0; i < status.linearSolution.Rows(); ++i) {
        EXPECT_EQ(status.linearSolution.Data()[i], expected.linearSolution.Data()[i]);
    }
    const ConstDenseVectorViewOf<float> a = fresh.problem.GetSolution();
    const ConstDenseVectorViewOf<float> b = reused.problem.GetSolution();
    for (int32_t i = 0; i < a.Rows(); ++i) {
        EXPECT_EQ(a.Data()[i], b.Data()[i]);
    }
}

// A time limit counts from the solve's own start, read anew for every solve, also into a status
// whose last solve began long ago.
TEST_F(NewtonSolveTest, ATimeLimitCountsFromTheSolvesOwnStart) {
    const struct {
        const char* name;
        double limitSeconds;
    } cases[] = {{"no limit", 0.0}, {"a limit of ten minutes", 600.0}};
    ToySystem fresh = SpringChain(1.0f);
    Solver reference(NewtonSolverParams{}, nullptr);
    const Solver::Status expected = reference.Solve(fresh.problem);
    // Past the first iteration the time limit is judged before the solve ends.
    ASSERT_GE(expected.iter, 2);
    for (const auto& c : cases) {
        ToySystem chain = SpringChain(1.0f);
        NewtonSolverParams params;
        params.maxElapsedTimeSeconds = c.limitSeconds;
        Solver solver(params, nullptr);
        Solver::Status status;
        status.startTime = std::chrono::steady_clock::now() - std::chrono::hours(1);
        solver.Solve(chain.problem, status);
        EXPECT_EQ(status.convergence, ConvergenceStatus::Converged) << c.name;
        EXPECT_EQ(status.stopReason, expected.stopReason) << c.name;
        EXPECT_EQ(status.iter, expected.iter) << c.name;
    }
}

// Matrix-free kinds without an assembled preconditioner work on the island operators; the others
// on the condensed derivative. Both solve the chain.
TEST_F(NewtonSolveTest, OperatorKindFollowsTheLinearSolver) {
    struct Case {
        LinearSolverType solver;
        PreconditionerType preconditioner;
        bool island;
    };
    const std::vector<Case> cases = {
        {LinearSolverType::CG, PreconditionerType::None, true},
        {LinearSolverType::CG, PreconditionerType::PerActor, true},
        {LinearSolverType::CG, PreconditionerType::Jacobi, false},
        {LinearSolverType::AugmentedCG, PreconditionerType::None, true},
        {LinearSolverType::LDLT, PreconditionerType::None, false},
        {LinearSolverType::LU, PreconditionerType::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.solver) * 100 + int(c.preconditioner));
        NewtonSolverParams params;
        params.linearSolver.solverType = c.solver;
        params.linearSolver.preconditionerType = c.preconditioner;
        params.linearSolver.normType = LinearSolverConvergenceNorm::ResidualL2;
        Solver solver(params, nullptr);
        EXPECT_EQ(solver.UsesIslandOperators(), c.island);
        ToySystem chain = SpringChain(1.0f);
        const Solver::Status status = solver.Solve(chain.problem);
        EXPECT_EQ(status.convergence, ConvergenceStatus::Converged);
        OperatorVariant op;
        solver.ResetLinearOperator(chain.problem, c.island, op);
        EXPECT_EQ(op.index() == 4, c.island);
    }
}

// Rank and capacity of whichever low-rank operator the variant holds; -1 for a plain one.
std::pair<int32_t, int32_t> LowRankShape(const OperatorVariant& op) {
    return std::visit(
        [](const auto& A) -> std::pair<int32_t, int32_t> {
            if constexpr (details::kIsLowRankAugmented<std::decay_t<decltype(A)>>) {
                return {A.Rank(), A.Capacity()};
            } else {
                return {-1, -1};
            }
        },
        op);
}

NewtonSolverParams ChainParams(NonLinearSolverType type, int32_t period, LinearSolverType linear,
                               PreconditionerType preconditioner) {
    NewtonSolverParams params;
    params.solverType = type;
    params.dResidualAssemblyPeriod = period;
    params.maxIter = 40;
    params.absTol = 1e-4f;
    params.linearToleranceStrategy = LinearToleranceStrategy::Constant;
    // Projection only on a retry: projected throughout, SR1 drops the corrections of negative
    // curvature, which a chain relaxing from the overshoot of its first step produces.
    params.psdProjMode = PsdProjectionMode::IfFailRetry;
    params.linearSolver.relTol = 1e-7;
    params.linearSolver.normType = LinearSolverConvergenceNorm::ResidualL2;
    params.linearSolver.solverType = linear;
    params.linearSolver.preconditionerType = preconditioner;
    return params;
}

// A heavily loaded chain of 12 or 13 masses, far into its stiffening range. With the derivative
// kept for 8 iterations, BFGS and SR1 correct it by secant updates and need fewer iterations than
// Newton with the same stale derivative, and fewer derivative assemblies than Newton assembling
// every iteration; all three reach the same solution. Each kind of condensed derivative (3x3 blocks
// for 12 unknowns, 4x4 blocks when the actor stores them, compressed rows for 13), and the island
// operators, gets its low-rank operator; the direct kinds factor base plus correction.
TEST_F(NewtonSolveTest, QuasiNewtonConvergesWithFewerDerivatives) {
    struct Case {
        const char* name;
        int32_t n;
        int derivativeKind;
        LinearSolverType linear;
        PreconditionerType preconditioner;
        size_t operatorIndex;
    };
    const std::vector<Case> cases = {
        {"3x3 blocks, CG with Jacobi", 12, 3, LinearSolverType::CG, PreconditionerType::Jacobi, 5},
        {"4x4 blocks, CG with block Jacobi", 12, 1, LinearSolverType::CG, PreconditionerType::BlockJacobi, 6},
        {"compressed rows, MINRES with Jacobi", 13, 2, LinearSolverType::MINRES, PreconditionerType::Jacobi, 7},
        {"compressed rows, LDLT", 13, 3, LinearSolverType::LDLT, PreconditionerType::None, 7},
        {"3x3 blocks, LU", 12, 0, LinearSolverType::LU, PreconditionerType::None, 5},
        {"island operators, CG", 12, 3, LinearSolverType::CG, PreconditionerType::None, 9},
        {"island operators, GMRES per actor", 13, 3, LinearSolverType::GMRES, PreconditionerType::PerActor, 9},
    };
    constexpr int32_t kPeriod = 8;
    for (const Case& c : cases) {
        for (NonLinearSolverType type : {NonLinearSolverType::BFGS, NonLinearSolverType::SR1}) {
            SCOPED_TRACE(std::string(c.name) + (type == NonLinearSolverType::BFGS ? ", BFGS" : ", SR1"));
            const auto solve = [&](NonLinearSolverType method, int32_t period) {
                ToySystem chain = SpringChain(20.0f, 1.0f, c.n);
                chain.derivativeKind = c.derivativeKind;
                Solver solver(ChainParams(method, period, c.linear, c.preconditioner), nullptr);
                const Solver::Status status = solver.Solve(chain.problem);
                EXPECT_EQ(status.convergence, ConvergenceStatus::Converged);
                return std::make_tuple(status.iter, chain.DerivativeAssemblies(), chain.X());
            };
            const auto [newtonIters, newtonDerivatives, newtonX] = solve(NonLinearSolverType::Newton, 1);
            const auto [chordIters, chordDerivatives, chordX] = solve(NonLinearSolverType::Newton, kPeriod);
            const auto [iters, derivatives, x] = solve(type, kPeriod);
            EXPECT_LT(derivatives, newtonDerivatives);
            EXPECT_LT(iters, chordIters);
            for (size_t i = 0; i < x.size(); ++i) {
                EXPECT_NEAR(x[i], newtonX[i], 1e-4f) << i;
            }

            // The operator a reset builds: the wrapper of the derivative's kind (or of the island
            // operators), empty, with room for one period of updates.
            ToySystem chain = SpringChain(20.0f, 1.0f, c.n);
            chain.derivativeKind = c.derivativeKind;
            Solver solver(ChainParams(type, kPeriod, c.linear, c.preconditioner), nullptr);
            solver.Solve(chain.problem);
            OperatorVariant op;
            solver.ResetLinearOperator(chain.problem, solver.UsesIslandOperators(), op);
            EXPECT_EQ(op.index(), c.operatorIndex);
            const int32_t capacity = type == NonLinearSolverType::BFGS ? 2 * kPeriod - 2 : kPeriod - 1;
            EXPECT_EQ(LowRankShape(op), std::make_pair(0, capacity));
            // The update from the solve's last step: B_new s = y with the workspace's pair.
            solver.AddLowRankUpdate(false, op);
            const int32_t rank = type == NonLinearSolverType::BFGS ? 2 : 1;
            EXPECT_EQ(LowRankShape(op), std::make_pair(rank, capacity));
            const Solver::Workspace& w = solver.GetWorkspace();
            Vec bs(c.n);
            std::visit(
                [&](const auto& A) {
                    if constexpr (details::kIsLowRankAugmented<std::decay_t<decltype(A)>>) {
                        A.ApplyToRowRange(w.deltaSol.Data(), bs.Data(), 0, c.n);
                    }
                },
                op);
            for (int32_t i = 0; i < c.n; ++i) {
                EXPECT_NEAR(bs.Data()[i], w.deltaResidual.Data()[i], 1e-4f) << i;
            }
        }
    }
}

// Capacities at a reset, and the plain operators between assemblies: kept under Newton, an
// assertion under a quasi-Newton type (which always holds a wrapper there). A period of 1 would
// log the once-per-process settings warning that another test owns.
TEST_F(NewtonSolveTest, ResetCapacityAndPlainOperatorUpdates) {
    struct Case {
        NonLinearSolverType type;
        int32_t period;
        int32_t capacity;
    };
    for (const Case& c : std::vector<Case>{{NonLinearSolverType::BFGS, 3, 4},
                                           {NonLinearSolverType::SR1, 3, 2},
                                           {NonLinearSolverType::BFGS, 2, 2},
                                           {NonLinearSolverType::SR1, 2, 1}}) {
        SCOPED_TRACE(int(c.type) * 10 + c.period);
        ToySystem chain = SpringChain(1.0f);
        Solver solver(ChainParams(c.type, c.period, LinearSolverType::LDLT, PreconditionerType::None), nullptr);
        chain.problem.UpdateObjResDRes(AssemblyParams{false, true, true, false, {}});
        OperatorVariant op;
        solver.ResetLinearOperator(chain.problem, false, op);
        // Four unknowns condense to 4x4 blocks.
        EXPECT_EQ(op.index(), 6u);
        EXPECT_EQ(LowRankShape(op), std::make_pair(0, c.capacity));
    }

    ToySystem chain = SpringChain(1.0f);
    chain.problem.UpdateObjResDRes(AssemblyParams{false, true, true, false, {}});
    auto& reports = testing::RecordAssertions();
    for (bool island : {false, true}) {
        SCOPED_TRACE(island);
        Solver newton(ChainParams(NonLinearSolverType::Newton, 3, LinearSolverType::CG, PreconditionerType::None),
                      nullptr);
        OperatorVariant op;
        newton.ResetLinearOperator(chain.problem, island, op);
        const size_t index = op.index();
        EXPECT_EQ(index, island ? 4u : 1u);
        newton.AddLowRankUpdate(true, op);
        EXPECT_EQ(op.index(), index);
        EXPECT_TRUE(reports.empty());

        Solver bfgs(ChainParams(NonLinearSolverType::BFGS, 3, LinearSolverType::CG, PreconditionerType::None), nullptr);
        bfgs.AddLowRankUpdate(false, op);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].expression, "_params.solverType == NonLinearSolverType::Newton");
        EXPECT_EQ(reports[0].message, "Unexpected solver type.");
        EXPECT_NE(reports[0].file.find("tarvo_core/src/solvers/newton_solver"), std::string::npos);
        EXPECT_EQ(op.index(), index);
        reports.clear();
    }

    // A wrapper reaching a Newton solver, or a solver whose workspace was never sized for it: the
    // update is refused and the wrapper stays as it was.
    {
        Solver bfgs(ChainParams(NonLinearSolverType::BFGS, 3, LinearSolverType::LDLT, PreconditionerType::None),
                    nullptr);
        OperatorVariant op;
        bfgs.ResetLinearOperator(chain.problem, false, op);
        bfgs.AddLowRankUpdate(false, op);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message.rfind("The secant update's buffers do not fit the 4 x 4 operator.", 0), 0u);
        Solver newton(ChainParams(NonLinearSolverType::Newton, 3, LinearSolverType::LDLT, PreconditionerType::None),
                      nullptr);
        newton.AddLowRankUpdate(false, op);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].expression, "false");
        EXPECT_EQ(reports[1].message, "Unexpected solver type.");
        EXPECT_NE(reports[1].file.find("tarvo_core/src/solvers/newton_solver"), std::string::npos);
        EXPECT_EQ(LowRankShape(op), std::make_pair(0, 4));
        reports.clear();
    }

    // An unknown nonlinear type: the reset reports it and builds an empty wrapper.
    NewtonSolverParams params =
        ChainParams(NonLinearSolverType::Newton, 3, LinearSolverType::LDLT, PreconditionerType::None);
    Solver solver(params, nullptr);
    params.solverType = static_cast<NonLinearSolverType>(3);
    solver.SetParams(params);
    reports.clear();
    OperatorVariant op;
    solver.ResetLinearOperator(chain.problem, false, op);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().message, "Unsupported solver type.");
    EXPECT_EQ(op.index(), 6u);
    EXPECT_EQ(LowRankShape(op), std::make_pair(0, 0));
}

TEST_F(NewtonSolveTest, ZeroIterationsAssembleOnceAndStop) {
    ToySystem chain = SpringChain(1.0f);
    NewtonSolverParams params;
    params.maxIter = 0;
    Solver solver(params, nullptr);
    const Solver::Status status = solver.Solve(chain.problem);
    EXPECT_EQ(status.convergence, ConvergenceStatus::Stopped);
    EXPECT_EQ(status.stopReason, "Maximum iterations");
    ASSERT_EQ(chain.assemblies.size(), 1u);
    EXPECT_TRUE(chain.assemblies[0].assembleResidual);
    EXPECT_TRUE(chain.assemblies[0].assembleDResidual);
    // The residual-norm line search needs no objective.
    EXPECT_FALSE(chain.assemblies[0].assembleObjective);
    EXPECT_EQ(status.totalLinearIter, 0);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isinf(status.linearSolution.Data()[i]));
        EXPECT_EQ(chain.X()[size_t(i)], 0.0f);
    }
}

// One unknown whose derivative is far too small: the first step lands near 1e10.
TEST_F(NewtonSolveTest, ExplosionEndsTheSolveDiverged) {
    struct Case {
        const char* name;
        std::function<float(float)> r;
        bool explosionControl;
    };
    const std::vector<Case> cases = {
        {"huge residual", [](float x) { return x - 1.0f; }, true},
        {"NaN residual", [](float x) { return x > 0.5f ? std::numeric_limits<float>::quiet_NaN() : x - 1.0f; }, true},
        // Without the residual check the next assembly finds the non-finite residual.
        {"NaN residual, no explosion control",
         [](float x) { return x > 0.5f ? std::numeric_limits<float>::quiet_NaN() : x - 1.0f; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToySystem toy(
            1, [](const ToySystem::Values&) { return 0.0; },
            [&](const ToySystem::Values& x) { return ToySystem::Values{c.r(x[0])}; },
            [](const ToySystem::Values&) { return ToySystem::Values{1e-10f}; });
        NewtonSolverParams params;
        params.explosionControl = c.explosionControl;
        params.lineSearchType = LineSearchType::None;
        params.linearSolver.solverType = LinearSolverType::LDLT;
        params.linearSolver.preconditionerType = PreconditionerType::None;
        Solver solver(params, nullptr);
        const size_t before = MessagesContaining("Solution explosion detected").size();
        const Solver::Status status = solver.Solve(toy.problem);
        EXPECT_EQ(status.convergence, ConvergenceStatus::Diverged);
        EXPECT_EQ(status.stopReason, "Diverged");
        EXPECT_EQ(status.iter, 1);
        // One Warning whose line is its text: no line break before it, one after.
        const std::vector<std::string> explosions = MessagesContaining("Solution explosion detected");
        ASSERT_EQ(explosions.size(), before + 1);
        EXPECT_EQ(explosions.back().rfind("Solution explosion detected (", 0), 0u) << explosions.back();
        EXPECT_EQ(explosions.back().find('\n'), explosions.back().size() - 1) << explosions.back();
    }
}

TEST_F(NewtonSolveTest, FailedLinearSolveRetriesOnceWithEverythingOn) {
    // Two coupled unknowns; one CG iteration cannot solve them.
    ToySystem toy(
        2, [](const ToySystem::Values&) { return 0.0; },
        [](const ToySystem::Values& x) {
            return ToySystem::Values{4.0f * x[0] + x[1] - 1.0f, x[0] + 3.0f * x[1] - 2.0f};
        },
        [](const ToySystem::Values&) {
            return ToySystem::Values{4.0f, 1.0f, 1.0f, 3.0f};
        });
    NewtonSolverParams params;
    params.maxIter = 1;
    params.verbosity = VerbosityLevel::Verbose;
    params.convergenceMode = NonLinearSolverConvergenceMode::Global;
    params.linearSolver.maxIter = 1;
    params.linearSolver.preconditionerType = PreconditionerType::None;
    params.linearToleranceStrategy = LinearToleranceStrategy::Constant;
    Solver solver(params, nullptr);
    const Solver::Status status = solver.Solve(toy.problem);

    // Not converged and not the last try: no step, straight to the retry (all fitted flags, PSD on,
    // a new derivative), which is the last try and takes its step.
    const std::vector<std::string> unconverged = MessagesContaining("Linear solver didn't converge after");
    ASSERT_EQ(unconverged.size(), 2u);
    EXPECT_EQ(unconverged[0].rfind("Linear solver didn't converge after 2 iterations: |r|=", 0), 0u) << unconverged[0];
    EXPECT_EQ(MessagesContaining("Retrying step.").size(), 1u);
    EXPECT_EQ(MessagesContaining("Successfully took a step").size(), 1u);
    ASSERT_EQ(toy.DerivativeAssemblies(), 2);
    const AssemblyParams& retry = toy.assemblies[1];
    EXPECT_TRUE(retry.assembleDResidual && retry.projectPsd);
    EXPECT_TRUE(retry.saturationHessian.contactFriction && retry.saturationHessian.jointFriction &&
                retry.saturationHessian.constraintSaturation);
    EXPECT_TRUE(status.stepTaken);
    EXPECT_EQ(status.stopReason, "Maximum iterations");
    EXPECT_LT(status.resNorm, status.resNorm0);
}

// A direct factorisation that fails on a singular derivative gives no direction, even after the
// retry: the solve ends Diverged with the failure counted and the solution where it started. A
// regular derivative under the same solver converges with nothing counted.
TEST_F(NewtonSolveTest, AFailedDirectFactorisationEndsTheSolveDivergedAndIsCounted) {
    struct Case {
        LinearSolverType solver;
        bool singular;
    };
    for (const Case c : {Case{LinearSolverType::LDLT, true}, Case{LinearSolverType::LU, true},
                         Case{LinearSolverType::LDLT, false}, Case{LinearSolverType::LU, false}}) {
        SCOPED_TRACE(::testing::Message() << int(c.solver) << (c.singular ? " singular" : " regular"));
        const float b = c.singular ? 1.0f : 3.0f;
        ToySystem toy(
            2, [](const ToySystem::Values&) { return 0.0; },
            [b](const ToySystem::Values& x) {
                return ToySystem::Values{x[0] + x[1] - 1.0f, x[0] + b * x[1] - 2.0f};
            },
            [b](const ToySystem::Values&) { return ToySystem::Values{1.0f, 1.0f, 1.0f, b}; }, {0.5f, 0.25f});
        NewtonSolverParams params;
        params.linearSolver.solverType = c.solver;
        Solver solver(params, nullptr);
        const Solver::Status status = solver.Solve(toy.problem);
        if (c.singular) {
            EXPECT_EQ(status.failedLinearSolves, 1);
            EXPECT_EQ(status.convergence, ConvergenceStatus::Diverged);
            EXPECT_EQ(status.stopReason, "Linear solve failed");
            EXPECT_FALSE(status.stepTaken);
            EXPECT_EQ(toy.X(), (ToySystem::Values{0.5f, 0.25f}));
            EXPECT_FALSE(MessagesContaining("Matrix is singular").empty());
        } else {
            EXPECT_EQ(status.failedLinearSolves, 0);
            EXPECT_EQ(status.convergence, ConvergenceStatus::Converged);
            EXPECT_NEAR(toy.X()[0], 0.5f, 1e-5f);
            EXPECT_NEAR(toy.X()[1], 0.5f, 1e-5f);
        }
    }
}

// r(x) = x^3 - 8 from x = 1: the full first step overshoots to 3.33 and is rejected, the half
// step is taken. The line search brings each iteration's derivative along with its residuals, so no
// iteration after the first assembles one on its own, and each linear solve still uses the
// derivative at its own iterate (a derivative from a rejected trial point would send the iterates
// elsewhere): the iterates are those of Newton's method with halving steps.
TEST_F(NewtonSolveTest, LineSearchBringsTheNextDerivativeAtTheAcceptedPoint) {
    const auto r = [](float x) { return x * x * x - 8.0f; };
    ToySystem toy(
        1, [](const ToySystem::Values& x) { return 0.25 * std::pow(double(x[0]), 4) - 8.0 * double(x[0]); },
        [&r](const ToySystem::Values& x) { return ToySystem::Values{r(x[0])}; },
        [](const ToySystem::Values& x) { return ToySystem::Values{3.0f * x[0] * x[0]}; }, {1.0f});
    NewtonSolverParams params;
    params.maxIter = 3;
    params.absTol = 0.0f;
    params.relTol = 0.0f;
    params.linearSolver.solverType = LinearSolverType::LDLT;
    params.linearSolver.preconditionerType = PreconditionerType::None;
    Solver solver(params, nullptr);
    const Solver::Status status = solver.Solve(toy.problem);

    float x = 1.0f;
    for (int k = 0; k < params.maxIter; ++k) {
        const float dx = -r(x) / (3.0f * x * x);
        float t = 1.0f;
        while (std::fabs(r(x + t * dx)) > std::fabs(r(x)) && t > 0.2f) {
            t *= 0.5f;
        }
        x += t * dx;
    }
    EXPECT_EQ(status.iter, params.maxIter);
    EXPECT_NEAR(toy.X()[0], x, 1e-5f);
    EXPECT_NEAR(x, 2.0f, 1e-3f) << "the reference itself nears the root";
    EXPECT_GE(status.totalLineSearchIter, 1) << "a trial was rejected";
    // The first assembly brings residual and derivative; every later derivative came with a
    // residual; the last iteration's trial (no iteration follows it) brings none.
    ASSERT_FALSE(toy.assemblies.empty());
    for (const AssemblyParams& a : toy.assemblies) {
        EXPECT_TRUE(a.assembleResidual) << "no assembly of the derivative alone";
    }
    EXPECT_FALSE(toy.assemblies.back().assembleDResidual);
    EXPECT_GE(toy.DerivativeAssemblies(), params.maxIter);
}

// r(x) = (x - s) + d with derivative 1. From s = 1000 with d = 1e-5 the Newton step lies below the
// float resolution of x and within the relative step tolerance (1.19e-6 x 1000): it is taken whole
// without a line search, whose trials would compare residuals that differ by rounding, and the
// solve stops at the next check. From s = 1 with d = 1 the step is far above the tolerance and its
// line-search trial brings the next derivative along (the residual test then ends the solve).
TEST_F(NewtonSolveTest, AStepWithinTheStepToleranceBringsNoDerivative) {
    const struct {
        float start;
        float offset;
        float absTol;
        const char* reason;
        int derivatives;
    } cases[] = {
        {1000.0f, 1e-5f, 0.0f, "|dx| <= solRelTol*|x|", 1},
        {1.0f, 1.0f, 1e-6f, "Converged", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ToySystem toy(
            1, [](const ToySystem::Values&) { return 0.0; },
            [c](const ToySystem::Values& x) { return ToySystem::Values{(x[0] - c.start) + c.offset}; },
            [](const ToySystem::Values&) { return ToySystem::Values{1.0f}; }, {c.start});
        NewtonSolverParams params;
        params.maxIter = 4;
        params.absTol = c.absTol;
        params.relTol = 0.0f;
        params.linearSolver.solverType = LinearSolverType::LDLT;
        params.linearSolver.preconditionerType = PreconditionerType::None;
        Solver solver(params, nullptr);
        const Solver::Status status = solver.Solve(toy.problem);
        EXPECT_EQ(status.stopReason, c.reason);
        EXPECT_EQ(status.iter, 1);
        EXPECT_EQ(toy.DerivativeAssemblies(), c.derivatives);
    }
}

// A residual with a rounding floor that any move raises, as a resting stack's contact forces sit a
// float step of its heights away from balance: r(x) = (x - 1000) + 4e-5, plus 1e-4 once x leaves
// 1000. The Newton step, -4e-5, is within the step tolerance; a line search would reject the full
// step and halve it, trial after trial. It is taken whole instead and the next check stops.
TEST_F(NewtonSolveTest, AStepWithinTheStepToleranceIsTakenWithoutALineSearch) {
    ToySystem toy(
        1, [](const ToySystem::Values&) { return 0.0; },
        [](const ToySystem::Values& x) {
            return ToySystem::Values{(x[0] - 1000.0f) + 4e-5f + (x[0] != 1000.0f ? 1e-4f : 0.0f)};
        },
        [](const ToySystem::Values&) { return ToySystem::Values{1.0f}; }, {1000.0f});
    NewtonSolverParams params;
    params.maxIter = 4;
    params.absTol = 0.0f;
    params.relTol = 0.0f;
    params.linearSolver.solverType = LinearSolverType::LDLT;
    params.linearSolver.preconditionerType = PreconditionerType::None;
    Solver solver(params, nullptr);
    const Solver::Status status = solver.Solve(toy.problem);
    EXPECT_EQ(status.stopReason, "|dx| <= solRelTol*|x|");
    EXPECT_EQ(status.iter, 1);
    EXPECT_EQ(status.totalLineSearchIter, 0);
    EXPECT_EQ(toy.X()[0], 1000.0f - 4e-5f) << "the whole step, rounded";
    // The start and the check after the step.
    EXPECT_EQ(toy.assemblies.size(), 2u);
}

// One solver, three solves of r(x) = x - target from where the last left x. The first starts at the
// root: it ends at its first check, whose assembly brought the derivative. The second, the target
// moved, leaves the derivative out of its first assembly (the last solve ended at its first check)
// and assembles that x again whole when the check fails, as a solve without the hint would have;
// it converges in one step, where a fresh solver from the same start ends, bit for bit. The third,
// after a solve that stepped, brings the derivative with its first residual again.
TEST_F(NewtonSolveTest, ASolveAfterOneEndedAtItsFirstCheckAssemblesTheDerivativeOnlyWhenItSteps) {
    float target = 2.0f;
    ToySystem toy(
        1, [](const ToySystem::Values&) { return 0.0; },
        [&target](const ToySystem::Values& x) { return ToySystem::Values{x[0] - target}; },
        [](const ToySystem::Values&) { return ToySystem::Values{1.0f}; }, {2.0f});
    Solver solver(DirectSolveParams(4, 1e-6f), nullptr);

    Solver::Status status = solver.Solve(toy.problem);
    EXPECT_EQ(status.iter, 0);
    EXPECT_EQ(status.stopReason, "Converged");
    ASSERT_EQ(toy.assemblies.size(), 1u);
    EXPECT_TRUE(toy.assemblies[0].assembleResidual && toy.assemblies[0].assembleDResidual);

    target = 3.0f;
    toy.assemblies.clear();
    const float from = toy.X()[0];
    status = solver.Solve(toy.problem);
    EXPECT_EQ(status.stopReason, "Converged");
    EXPECT_EQ(status.iter, 1);
    EXPECT_NEAR(toy.X()[0], 3.0f, 1e-6f);
    ASSERT_GE(toy.assemblies.size(), 2u);
    EXPECT_TRUE(toy.assemblies[0].assembleResidual);
    EXPECT_FALSE(toy.assemblies[0].assembleDResidual);
    EXPECT_TRUE(toy.assemblies[1].assembleResidual) << "the same x again whole";
    EXPECT_TRUE(toy.assemblies[1].assembleDResidual);
    {
        ToySystem other(
            1, [](const ToySystem::Values&) { return 0.0; },
            [&target](const ToySystem::Values& x) { return ToySystem::Values{x[0] - target}; },
            [](const ToySystem::Values&) { return ToySystem::Values{1.0f}; }, {from});
        Solver first(DirectSolveParams(4, 1e-6f), nullptr);
        const Solver::Status fresh = first.Solve(other.problem);
        EXPECT_EQ(fresh.iter, status.iter);
        EXPECT_EQ(fresh.resNorm0, status.resNorm0);
        EXPECT_EQ(other.X()[0], toy.X()[0]);
    }

    target = 4.0f;
    toy.assemblies.clear();
    status = solver.Solve(toy.problem);
    EXPECT_EQ(status.iter, 1);
    EXPECT_NEAR(toy.X()[0], 4.0f, 1e-6f);
    ASSERT_FALSE(toy.assemblies.empty());
    EXPECT_TRUE(toy.assemblies[0].assembleResidual && toy.assemblies[0].assembleDResidual);
    for (const AssemblyParams& a : toy.assemblies) {
        EXPECT_TRUE(a.assembleResidual) << "no assembly of the derivative alone";
    }
}

// A problem with an increment prediction starts each solve by its residual alone, to try the
// predicted point before any derivative; one that says no prediction may come solves as one without
// a prediction, its first derivative brought with its first residual. Either way the solve ends
// where the one without a prediction ends, bit for bit, in as many iterations.
TEST_F(NewtonSolveTest, AProblemThatPredictsNothingBringsItsFirstDerivativeWithItsFirstResidual) {
    struct Case {
        const char* name;
        ToyPrediction prediction;
        bool derivativeFirst;
    };
    const Case cases[] = {
        {"no prediction", {}, true},
        {"a prediction", {true, nullptr}, false},
        {"a prediction that may come", {true, [] { return true; }}, false},
        {"a prediction that may not come", {true, [] { return false; }}, true},
    };
    std::vector<float> reference;
    int32_t referenceIterations = -1;
    for (const Case& c : cases) {
        ToySystem toy(
            1, [](const ToySystem::Values&) { return 0.0; },
            [](const ToySystem::Values& x) { return ToySystem::Values{x[0] + x[0] * x[0] * x[0] / 10.0f - 2.0f}; },
            [](const ToySystem::Values& x) { return ToySystem::Values{1.0f + 0.3f * x[0] * x[0]}; }, {0.5f},
            {true, true, true}, c.prediction);
        Solver solver(DirectSolveParams(8, 1e-6f), nullptr);
        const Solver::Status status = solver.Solve(toy.problem);
        EXPECT_EQ(status.stopReason, "Converged") << c.name;
        ASSERT_GE(toy.assemblies.size(), 2u) << c.name;
        EXPECT_TRUE(toy.assemblies[0].assembleResidual) << c.name;
        EXPECT_EQ(toy.assemblies[0].assembleDResidual, c.derivativeFirst) << c.name;
        // The derivative alone at the start only where the first assembly left it out.
        EXPECT_EQ(!toy.assemblies[1].assembleResidual && toy.assemblies[1].assembleDResidual, !c.derivativeFirst)
            << c.name;
        if (referenceIterations < 0) {
            reference = toy.X();
            referenceIterations = status.iter;
        }
        EXPECT_EQ(status.iter, referenceIterations) << c.name;
        EXPECT_EQ(std::memcmp(toy.X().data(), reference.data(), sizeof(float)), 0) << c.name;
    }
}

// One solver, solves of r(x) = x + x^3 / 10 - target from where the last left x. After a solve that
// converged at the check after its first step, the next one's first line search assembles the
// residual alone; when its check fails, the second iteration assembles that x again whole, the
// residual with the derivative, as a solve without the hint would have. Each solve ends where a fresh solver from the same start ends, bit for bit, in as many
// iterations.
TEST_F(NewtonSolveTest, ASolveAfterOneThatConvergedInOneStepAssemblesItsFirstStepsDerivativeOnlyWhenItSteps) {
    float target = 0.0f;
    const auto residual = [&target](const ToySystem::Values& x) {
        return ToySystem::Values{x[0] + 0.1f * x[0] * x[0] * x[0] - target};
    };
    const auto jacobian = [](const ToySystem::Values& x) { return ToySystem::Values{1.0f + 0.3f * x[0] * x[0]}; };
    const auto zero = [](const ToySystem::Values&) { return 0.0; };
    ToySystem toy(1, zero, residual, jacobian, {0.0f});
    const NewtonSolverParams params = DirectSolveParams(8, 1e-4f);
    Solver solver(params, nullptr);
    const auto fresh = [&](float from) {
        ToySystem other(1, zero, residual, jacobian, {from});
        Solver first(params, nullptr);
        const Solver::Status status = first.Solve(other.problem);
        return std::make_pair(status.iter, other.X()[0]);
    };
    // A small move converges in one step; a large one (where x^3 bends r) takes more.
    const struct {
        float target;
        bool afterOneStep;
    } solves[] = {{0.01f, false}, {0.02f, true}, {2.0f, true}, {2.01f, false}};
    for (const auto& c : solves) {
        SCOPED_TRACE(c.target);
        const float from = toy.X()[0];
        target = c.target;
        toy.assemblies.clear();
        const Solver::Status status = solver.Solve(toy.problem);
        EXPECT_EQ(status.stopReason, "Converged");
        const auto [iterations, x] = fresh(from);
        EXPECT_EQ(status.iter, iterations);
        EXPECT_EQ(toy.X()[0], x);
        // The start's assembly brought the derivative; the first step's trial is the second.
        ASSERT_GE(toy.assemblies.size(), 2u);
        EXPECT_TRUE(toy.assemblies[0].assembleDResidual);
        EXPECT_TRUE(toy.assemblies[1].assembleResidual);
        EXPECT_EQ(toy.assemblies[1].assembleDResidual, !c.afterOneStep);
        if (c.afterOneStep && status.iter > 1) {
            ASSERT_GE(toy.assemblies.size(), 3u);
            EXPECT_TRUE(toy.assemblies[2].assembleResidual) << "the same x again whole";
            EXPECT_TRUE(toy.assemblies[2].assembleDResidual);
        }
    }
}

// A robot-like actor (held to the energy of its directions) whose direction's decrement is already
// within its energy bounds: the solve is expected to end at the next check, and that step's trials
// leave their derivative out. Where the solve ends there, no derivative goes unused; where it goes
// on (a residual tolerance out of reach), or where the check read the derivative's diagonal (the
// joints' own floors, with pose spacings), the point is assembled again whole. The outcome is bit
// for bit that of the same solve whose block always holds the current point's derivative.
TEST_F(NewtonSolveTest, ATrialExpectedToEndTheSolveLeavesItsDerivativeOutWithoutChangingTheOutcome) {
    const struct {
        const char* name;
        float absTol;
        float spacing; // 0: none
        const char* reason;
        bool againWhole;
        // Whether the point the solve ended at has its derivative (read by the stop tests).
        bool derivativeAtTheEnd;
    } cases[] = {
        {"the residual within its tolerance", 1e-3f, 0.0f, "Converged", false, false},
        {"a tolerance out of reach", 1e-30f, 0.0f, "|dx| <= solRelTol*|x|", true, false},
        {"the joints' own floors", 1e-30f, 1e-5f, "Converged at the rounding floor", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto solve = [&c](ToySystem& chain, bool reference) {
            chain.energyNorm = true;
            if (c.spacing > 0.0f) {
                chain.spacing = Vec(4);
                std::fill(chain.spacing.Data(), chain.spacing.Data() + 4, c.spacing);
            }
            chain.derivativeWithEveryResidual = reference;
            Solver solver(DirectSolveParams(8, c.absTol), nullptr);
            return solver.Solve(chain.problem);
        };
        ToySystem toy = SpringChain(8.0f);
        ToySystem reference = SpringChain(8.0f);
        const Solver::Status status = solve(toy, false);
        const Solver::Status referenceStatus = solve(reference, true);
        EXPECT_EQ(status.stopReason, c.reason);
        EXPECT_EQ(status.stopReason, referenceStatus.stopReason);
        EXPECT_EQ(status.iter, referenceStatus.iter);
        ASSERT_GE(status.iter, 2);
        const ToySystem::Values x = toy.X();
        const ToySystem::Values expected = reference.X();
        EXPECT_EQ(0, std::memcmp(x.data(), expected.data(), x.size() * sizeof(float))) << "bit for bit";
        // A derivative for each direction and each rejected trial (which the line search brought
        // with its residual), and for the end only where the stop tests read it.
        EXPECT_EQ(toy.DerivativeAssemblies(), status.iter + status.totalLineSearchIter + (c.derivativeAtTheEnd ? 1 : 0));
        EXPECT_EQ(toy.assemblies.back().assembleDResidual, c.derivativeAtTheEnd);
        // Trials that left the derivative out, and the points assembled again whole right after one.
        int leftOut = 0;
        int againWhole = 0;
        for (size_t i = 0; i < toy.assemblies.size(); ++i) {
            const AssemblyParams& a = toy.assemblies[i];
            const bool alone = a.assembleResidual && !a.assembleDResidual;
            leftOut += alone ? 1 : 0;
            againWhole += alone && i + 1 < toy.assemblies.size() && toy.assemblies[i + 1].assembleDResidual ? 1 : 0;
        }
        EXPECT_GE(leftOut, 1);
        EXPECT_EQ(againWhole > 0, c.againWhole) << againWhole << " of " << leftOut;
    }
}

// A robot-like unknown held to its own joint floor (|r| within |D| s), whose derivative grows
// along the step: the first check's floor reads the derivative the step started from, so a solve
// after one that converged in one step (whose hint leaves the first step's trial derivative out)
// ends as the same solve on a fresh solver, bit for bit. Read at the step's end, the floor would
// pass the fresh solve at its first check (0.8 within 2.2 x 0.5) and not the hinted one (1 x 0.5).
TEST_F(NewtonSolveTest, TheFirstChecksJointFloorEndsTheSameWhateverTheLastSolveLeft) {
    float target = 0.0f;
    const auto residual = [&target](const ToySystem::Values& x) {
        return ToySystem::Values{x[0] + 0.1f * x[0] * x[0] * x[0] - target};
    };
    const auto jacobian = [](const ToySystem::Values& x) { return ToySystem::Values{1.0f + 0.3f * x[0] * x[0]}; };
    const auto zero = [](const ToySystem::Values&) { return 0.0; };
    const auto robotLike = [](ToySystem& toy) {
        toy.energyNorm = true;
        toy.spacing = Vec(1);
        toy.spacing.Data()[0] = 0.5f;
    };
    const NewtonSolverParams params = DirectSolveParams(8, 1e-30f);
    ToySystem toy(1, zero, residual, jacobian, {0.0f});
    robotLike(toy);
    Solver solver(params, nullptr);
    target = 0.001f;
    const Solver::Status first = solver.Solve(toy.problem);
    ASSERT_EQ(first.stopReason, "Converged at the rounding floor");
    ASSERT_EQ(first.iter, 1) << "the hint for the next solve";

    target = 2.0f;
    ToySystem fresh(1, zero, residual, jacobian, toy.X());
    robotLike(fresh);
    Solver freshSolver(params, nullptr);
    toy.assemblies.clear();
    const Solver::Status hinted = solver.Solve(toy.problem);
    const Solver::Status unhinted = freshSolver.Solve(fresh.problem);
    ASSERT_GE(toy.assemblies.size(), 2u);
    EXPECT_FALSE(toy.assemblies[1].assembleDResidual) << "the hint left the first trial's derivative out";
    EXPECT_EQ(hinted.stopReason, unhinted.stopReason);
    EXPECT_EQ(hinted.iter, unhinted.iter);
    EXPECT_GE(hinted.iter, 2) << "0.8 is not within 1 x 0.5";
    const float x = toy.X()[0];
    const float expected = fresh.X()[0];
    EXPECT_EQ(0, std::memcmp(&x, &expected, sizeof(float))) << x << " against " << expected;
}

// A one-unknown system whose derivative has the wrong sign, so that every Newton step climbs,
// with the fitted-Hessian choices its assembly reads.
struct ClimbingToy : ToySystem {
    explicit ClimbingToy(SaturationHessianParams choicesRead = {true, true, true})
        : ToySystem(
              1, [](const Values& x) { return 0.5 * double(x[0] - 1.0f) * double(x[0] - 1.0f); },
              [](const Values& x) { return Values{x[0] - 1.0f}; }, [](const Values&) { return Values{-1.0f}; }, {},
              choicesRead) {}

    // One Newton iteration, solved directly, logging every step.
    Solver::Status SolveOneIteration() {
        NewtonSolverParams params;
        params.maxIter = 1;
        params.verbosity = VerbosityLevel::Verbose;
        params.linearSolver.solverType = LinearSolverType::LDLT;
        params.linearSolver.preconditionerType = PreconditionerType::None;
        Solver solver(params, nullptr);
        return solver.Solve(problem);
    }
};

TEST_F(NewtonSolveTest, LastTryKeepsAStepWithoutImprovement) {
    ClimbingToy toy;
    const Solver::Status status = toy.SolveOneIteration();

    // The first attempt's step fails and is undone; the retry is the last try, whose failed step
    // stays applied.
    EXPECT_EQ(MessagesContaining("Retrying step.").size(), 1u);
    const auto lastTry = MessagesContaining("This was the last try");
    ASSERT_EQ(lastTry.size(), 1u);
    EXPECT_EQ(lastTry[0],
              "\n\t\tUnable to take Newton-Raphson step with improvement. This was the last try in this Newton-Raphson "
              "iteration. Taking step without improvement (|dx|=1.25000e-01).\n\n");
    EXPECT_FALSE(status.stepTaken);
    EXPECT_EQ(status.totalLineSearchIter, 8);
    EXPECT_FLOAT_EQ(toy.X()[0], -0.125f);
    EXPECT_EQ(status.convergence, ConvergenceStatus::Stopped);
}

TEST_F(NewtonSolveTest, TheRetryIsSkippedWhenItWouldChangeNoHessianTheAssemblyReads) {
    // The default fitted Hessians leave the joints' friction off: a retry turns it on, which
    // changes the derivative only if the assembly reads it.
    struct Case {
        const char* name;
        SaturationHessianParams read;
        size_t retries;
        int lineSearchIterations;
        int derivativeAssemblies;
    };
    const Case cases[] = {
        {"reads contact friction only", {true, false, false}, 0, 4, 1},
        {"reads joint friction", {false, true, false}, 1, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClimbingToy toy(c.read);
        const size_t retriesBefore = MessagesContaining("Retrying step.").size();
        const size_t lastTriesBefore = MessagesContaining("This was the last try").size();
        const Solver::Status status = toy.SolveOneIteration();

        EXPECT_EQ(MessagesContaining("Retrying step.").size() - retriesBefore, c.retries);
        EXPECT_EQ(MessagesContaining("This was the last try").size() - lastTriesBefore, 1u);
        EXPECT_EQ(status.totalLineSearchIter, c.lineSearchIterations);
        EXPECT_EQ(toy.DerivativeAssemblies(), c.derivativeAssemblies);
        // Either way the last try's failed step stays applied.
        EXPECT_FLOAT_EQ(toy.X()[0], -0.125f);
        EXPECT_FALSE(status.stepTaken);
    }
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// E = x^T A x / 2 - b . x with A = [[4, 1], [1, 3]], b = (1, 2); the derivative handed to the
// problem is scaled by derivativeScale (1: exact).
ToySystem Quadratic2(float derivativeScale) {
    auto energy = [](const ToySystem::Values& x) {
        const double x0 = x[0], x1 = x[1];
        return 0.5 * (4.0 * x0 * x0 + 2.0 * x0 * x1 + 3.0 * x1 * x1) - x0 - 2.0 * x1;
    };
    auto residual = [](const ToySystem::Values& x) {
        return ToySystem::Values{4.0f * x[0] + x[1] - 1.0f, x[0] + 3.0f * x[1] - 2.0f};
    };
    auto jacobian = [derivativeScale](const ToySystem::Values&) {
        return ToySystem::Values{4.0f * derivativeScale, derivativeScale, derivativeScale, 3.0f * derivativeScale};
    };
    return ToySystem(2, energy, residual, jacobian, {0.3f, -0.2f});
}

// The numbers of the summary line: res ratio and Dres ratio.
std::pair<float, float> SummaryRatios(const std::string& line) {
    float res = -1.0f, dres = -1.0f, a, b, c, d;
    std::sscanf(line.c_str(), "res ratio: %e (%e / %e). Dres ratio: %e (%e / %e)", &res, &a, &b, &dres, &c, &d);
    return {res, dres};
}

class ConsistencyCheckTest : public NewtonSolveTest {};

TEST_F(ConsistencyCheckTest, ExactDerivativesGiveRoundingLevelRatios) {
    ToySystem exact = Quadratic2(1.0f);
    const ToySystem::Values x0 = exact.X();
    exact.problem.ConsistencyCheckResDRes(1e-3f, 1);
    auto messages = Messages();
    // printCount 1: one residual line and one derivative line for column 0, then the summary.
    ASSERT_EQ(messages.size(), 3u);
    char expected[128];
    std::snprintf(expected, sizeof(expected),
                  "res ( 0 ) | Analytical: %.10e, Finite Difference: ", double(4.0f * 0.3f - 0.2f - 1.0f));
    EXPECT_EQ(messages[0].message.rfind(expected, 0), 0u) << messages[0].message;
    EXPECT_EQ(messages[1].message.rfind("Dres ( 0,0 ) | Analytical: 4.0000000000e+00, Finite Difference: ", 0), 0u)
        << messages[1].message;
    const auto [res, dres] = SummaryRatios(messages[2].message);
    EXPECT_GE(res, 0.0f);
    EXPECT_LT(res, 1e-3f);
    EXPECT_GE(dres, 0.0f);
    EXPECT_LT(dres, 1e-3f);
    EXPECT_EQ(messages[0].file, "tarvo_core/src/solvers/snle_problem");
    // The solution is back and the caches are stale: the next residual request assembles.
    EXPECT_EQ(exact.X(), x0);
    const size_t assemblies = exact.assemblies.size();
    exact.problem.UpdateResidual();
    EXPECT_EQ(exact.assemblies.size(), assemblies + 1);

    const float ratio = exact.problem.ConsistencyCheckResNorm(1e-3f, VerbosityLevel::Verbose);
    EXPECT_LT(ratio, 1e-3f);
    messages = Messages();
    EXPECT_EQ(messages.back().message.rfind("\nConsistencyCheckResNorm: ||res|| = ", 0), 0u);
    EXPECT_EQ(exact.X(), x0);
    // Silent below Verbose.
    exact.problem.ConsistencyCheckResNorm(1e-3f, VerbosityLevel::Warning);
    EXPECT_EQ(Messages().size(), messages.size());
}

TEST_F(ConsistencyCheckTest, WrongDerivativeAndEdgeCases) {
    ToySystem wrong = Quadratic2(2.0f);
    wrong.problem.ConsistencyCheckResDRes(1e-3f, 5);
    const auto messages = Messages();
    // printCount beyond n: every column prints its residual line and both rows.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[4].message.rfind("Dres ( 0,1 ) | Analytical: 2.0000000000e+00", 0), 0u);
    const auto [res, dres] = SummaryRatios(messages.back().message);
    EXPECT_LT(res, 1e-3f);
    EXPECT_NEAR(dres, 0.5f, 1e-2f); // |2A - A| / |2A|

    // No DOFs: only the summary, all zeros.
    SnleProblemFunctions<float> f;
    f.assemble = [](Problem&, const AssemblyParams&) {};
    Problem empty(0, 0, std::move(f));
    empty.ConsistencyCheckResDRes(1e-4f, 10);
    EXPECT_EQ(Messages().back().message, "res ratio: 0.0000e+00 (0.0000e+00 / 0.0000e+00). Dres ratio: 0.0000e+00 "
                                         "(0.0000e+00 / 0.0000e+00)\n");
    EXPECT_EQ(Messages().size(), messages.size() + 1);
}

TEST_F(ConsistencyCheckTest, SolveKeepsTheLargestResNormError) {
    NewtonSolverParams params;
    params.consistencyResNorm = true;
    params.consistencyResNormStep = 1e-3f;
    params.convergenceMode = NonLinearSolverConvergenceMode::Global;
    // Checked once, at the start: a rounding-level error.
    params.maxIter = 0;
    ToySystem once = Quadratic2(1.0f);
    const float first = Solver(params, nullptr).Solve(once.problem).maxConsistencyError;
    EXPECT_GT(first, 0.0f);
    EXPECT_LT(first, 1e-3f);
    // Checked every iteration: at the converged point the residual is near zero, the check divides
    // by float epsilon and reports an error near 1; the status keeps the largest.
    params.maxIter = 4;
    ToySystem solved = Quadratic2(1.0f);
    const Solver::Status status = Solver(params, nullptr).Solve(solved.problem);
    EXPECT_EQ(status.convergence, ConvergenceStatus::Converged);
    EXPECT_GE(status.maxConsistencyError, first);
}

} // namespace
} // namespace tarvo
