#pragma once

// The line searches a Newton step goes through: how much of the full step dx to apply. They work
// only through the problem: on entry its increment holds dx and its solution is the point x0 the
// step starts from; a trial puts x0 back, scales the increment and applies it. Each returns whether
// a step was accepted; on failure the problem holds the last trial point and the caller decides
// whether to restore x0. Dot products and norms are single precision, objectives double.

#include <cmath>
#include <limits>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

template <typename T> struct TARVO_CORE_API LineSearch {
    using Problem = SnleProblem<T>;
    using Status = NewtonSolverStatus<T>;

    // The full step, whatever it does to the objective.
    static bool None(Problem& problem, Status&, const NewtonSolverParams&) {
        problem.UpdateSolution();
        return true;
    }

    // Backtracks until the objective grows by no more than lineSearchMaxRelIncrease of its magnitude.
    static bool Simple(Problem& problem, Status& status, const NewtonSolverParams& params) {
        if (!HasTrials(params, status)) {
            return false;
        }
        const double f0 = status.objective;
        const double allowed = f0 + std::fabs(f0 * double(params.lineSearchMaxRelIncrease));
        return Backtrack(problem, status, params, [&](int32_t, T) {
            problem.UpdateObjective();
            return Accept(status, problem.GetObjective(), problem.GetObjective() <= allowed);
        });
    }

    // Backtracks until the objective decreases sufficiently: f <= f0 + c1 t (r . dx).
    static bool Armijo(Problem& problem, Status& status, const NewtonSolverParams& params) {
        if (!HasTrials(params, status)) {
            return false;
        }
        const double f0 = status.objective;
        const double c = double(Slope(problem)) * double(params.lineSearchWolfe1);
        return Backtrack(problem, status, params, [&](int32_t, T t) {
            problem.UpdateObjective();
            const double f = problem.GetObjective();
            return Accept(status, f, f <= f0 + c * double(t));
        });
    }

    // Bracketing search for a step with sufficient decrease and a slope no longer below c2 g0.
    static bool WolfeWeak(Problem& problem, Status& status, const NewtonSolverParams& params) {
        return Wolfe(problem, status, params, false);
    }

    // The same with the strong curvature condition |r(x0 + t dx) . dx| <= c2 |g0|.
    static bool WolfeStrong(Problem& problem, Status& status, const NewtonSolverParams& params) {
        return Wolfe(problem, status, params, true);
    }

    // Backtracks until the residual norm is no larger than at the start; the objective is untouched.
    static bool ResidualNorm(Problem& problem, Status& status, const NewtonSolverParams& params) {
        if (!HasTrials(params, status)) {
            return false;
        }
        const T start = newton::LineSearchBound(krylov::Norm(problem.GetResidual()), status.residualNormFloor);
        return Backtrack(problem, status, params, [&](int32_t, T) {
            problem.UpdateResidual();
            return newton::TrialWithinBound(krylov::Norm(problem.GetResidual()), start);
        });
    }

    // Armijo, or a strictly smaller residual norm; only the residual test when dx is not a descent
    // direction.
    static bool ArmijoOrResidualNorm(Problem& problem, Status& status, const NewtonSolverParams& params) {
        if (!HasTrials(params, status)) {
            return false;
        }
        const T g0 = Slope(problem);
        if (g0 > T(0)) {
            return ResidualNorm(problem, status, params);
        }
        const double f0 = status.objective;
        const double c = double(g0) * double(params.lineSearchWolfe1);
        const T start = newton::LineSearchBound(krylov::Norm(problem.GetResidual()), status.residualNormFloor);
        return Backtrack(problem, status, params, [&](int32_t, T t) {
            AssemblyParams assembly = ObjectiveAndResidual();
            assembly.projectPsd = true;
            problem.UpdateObjResDRes(assembly);
            const double f = problem.GetObjective();
            const T n = krylov::Norm(problem.GetResidual());
            return Accept(status, f, f <= f0 + c * double(t) || n < start);
        });
    }

private:
    // Every search but None needs a trial; without one it fails and leaves the problem as it is.
    static bool HasTrials(const NewtonSolverParams& params, Status& status) {
        TARVO_ASSERT_MSG(params.lineSearchMaxIter > 0,
                         "At least 1 line search iteration is required. To run without line search, 'None' line "
                         "search type must be used.");
        if (params.lineSearchMaxIter > 0) {
            return true;
        }
        status.lineSearchIter = 0;
        return false;
    }

    // r . dx with the problem's current residual and increment.
    static T Slope(const Problem& problem) { return krylov::Dot(problem.GetResidual(), problem.GetIncrement()); }

    static bool Accept(Status& status, double f, bool accepted) {
        if (accepted) {
            status.objective = f;
        }
        return accepted;
    }

    static AssemblyParams ObjectiveAndResidual() {
        AssemblyParams assembly;
        assembly.assembleObjective = true;
        assembly.assembleResidual = true;
        return assembly;
    }

    // Trials at t = lineSearchAlpha^a, a = 0 .. lineSearchMaxIter - 1, until `test` (trial index, t) accepts.
    template <typename Test>
    static bool Backtrack(Problem& problem, Status& status, const NewtonSolverParams& params, Test&& test) {
        Matrix<T, -1, 1>& x0 = status.lineSearchStart;
        x0 = problem.GetSolution();
        T t = 1;
        for (int32_t a = 0; a < params.lineSearchMaxIter; ++a) {
            if (a > 0) {
                problem.SetSolution(x0.ConstView(), false);
                problem.ScaleIncrement(params.lineSearchAlpha);
                t *= params.lineSearchAlpha;
            }
            problem.UpdateSolution();
            if (test(a, t)) {
                status.lineSearchIter = a;
                return true;
            }
        }
        status.lineSearchIter = params.lineSearchMaxIter;
        return false;
    }

    static bool Wolfe(Problem& problem, Status& status, const NewtonSolverParams& params, bool strong) {
        if (!HasTrials(params, status)) {
            return false;
        }
        Matrix<T, -1, 1>& x0 = status.lineSearchStart;
        x0 = problem.GetSolution();
        const double f0 = status.objective;
        const double g0 = double(Slope(problem));
        const double c1g = g0 * double(params.lineSearchWolfe1);
        const double c2g = g0 * double(params.lineSearchWolfe2);
        T scaleMin = 0;
        T scaleMax = std::numeric_limits<T>::infinity();
        T t = 1;
        status.lineSearchIter = 0;
        while (true) {
            TARVO_ASSERT_MSG(scaleMin <= scaleMax, "Inconsistent scale bounds: [%.5e, %.5e].\n", double(scaleMin),
                             double(scaleMax));
            if (status.lineSearchIter >= 1) {
                problem.SetSolution(x0.ConstView(), false);
            }
            problem.UpdateSolution();
            AssemblyParams assembly = ObjectiveAndResidual();
            problem.UpdateObjResDRes(assembly);
            // The increment holds t dx.
            const T g = Slope(problem);
            const double f = problem.GetObjective();

            T next = t;
            const auto shrink = [&] {
                next = scaleMin + (t - scaleMin) * params.lineSearchAlpha;
                scaleMax = t;
            };
            const auto grow = [&] {
                next = std::isinf(scaleMax) ? t / params.lineSearchAlpha : (t + scaleMax) * T(0.5);
                scaleMin = t;
            };
            if (!std::isfinite(g) || !std::isfinite(f) || f > f0 + c1g * double(t)) {
                shrink();
            } else if (!strong) {
                if (double(g) >= c2g * double(t)) {
                    status.objective = f;
                    return true;
                }
                grow();
            } else {
                const double bound = std::fabs(c2g * double(t));
                if (double(g) > bound) {
                    shrink();
                } else if (double(g) >= -bound) {
                    status.objective = f;
                    return true;
                } else {
                    grow();
                }
            }
            problem.ScaleIncrement(next / t);
            status.lineSearchIter += 1;
            if (status.lineSearchIter >= params.lineSearchMaxIter) {
                return false;
            }
            t = next;
        }
    }
};

// One copy for the whole process (the solver compares and hands out these functions).
extern template struct LineSearch<float>;

} // namespace tarvo
