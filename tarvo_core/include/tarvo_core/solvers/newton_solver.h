#pragma once

// The Newton solver of the nonlinear system of an island stage and its helpers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo {

// How a solve (or one actor's residual test) ended.
enum class ConvergenceStatus : int32_t {
    // Nothing has ended the solve.
    None = 0,
    Converged = 1,
    // A limit ended the solve.
    Stopped = 2,
    Diverged = 3,
};

// What a solve reports, written while it runs by the stop criteria, the line searches and the steps.
template <typename T> struct NewtonSolverStatus {
    double objective0 = 0.0;
    double objective = 0.0;
    T resNorm0 = 0;
    T prevResNorm = 0;
    T resNorm = 0;
    // Per actor, in DOF-offset order: the weighted residual norm of iteration 0 and the result of
    // the last residual test.
    DynamicArray<T> actorResNorms0;
    DynamicArray<ConvergenceStatus> actorStatus;
    // The last Newton direction, before any line-search scaling.
    Matrix<T, -1, 1> linearSolution;
    int32_t iter = 0;
    int32_t lineSearchIter = 0;
    int32_t totalLineSearchIter = 0;
    int32_t totalLinearIter = 0;
    bool stepTaken = false;
    int32_t itersSinceDResidual = 0;
    std::string stopReason;
    ConvergenceStatus convergence = ConvergenceStatus::None;
    T maxConsistencyError = 0;
    std::chrono::steady_clock::time_point startTime;
};

template <typename T> class NewtonSolver;

// Solves the nonlinear system of a problem by Newton's method or a quasi-Newton variant, with a
// line search per step, an adaptive linear tolerance and a list of stop criteria.
template <> class TARVO_CORE_API NewtonSolver<float> {
public:
    using Problem = SnleProblem<float>;
    using Status = NewtonSolverStatus<float>;
    // Sets the status's outcome and reason and returns true when it ends the solve.
    using StopCriterion = bool (*)(const Problem&, Status&, const NewtonSolverParams&);
    using LineSearchFunction = bool (*)(Problem&, Status&, const LineSearchParams&);

    // The stop criteria, evaluated in this order.
    struct StopCriterionType {
        // The residual test, per actor (weighted) or global; overwrites the status's resNorm.
        static bool StopCriterion_ResNorm(const Problem& problem, Status& status, const NewtonSolverParams& params);
        static bool StopCriterion_MaxIters(const Problem& problem, Status& status, const NewtonSolverParams& params);
        static bool StopCriterion_MaxElapsedTime(const Problem& problem, Status& status,
                                                 const NewtonSolverParams& params);
        // The last Newton direction (before line-search scaling) is small against the solution.
        static bool StopCriterion_RelStepNorm(const Problem& problem, Status& status,
                                              const NewtonSolverParams& params);
        // The previous iteration's step failed.
        static bool StopCriterion_NoImprovement(const Problem& problem, Status& status,
                                                const NewtonSolverParams& params);
    };

    // The manager may be empty; every linear solver the solver builds shares it.
    NewtonSolver(const NewtonSolverParams& params,
                 std::shared_ptr<PreconditionerRecyclingManager<float>> recyclingManager);

    // Warns once per process about inconsistent settings, copies them, and rebuilds the stop
    // criteria, the linear solver (dropping its cached factorizations and preconditioners) and
    // the line search.
    void SetParams(const NewtonSolverParams& params);
    const NewtonSolverParams& GetParams() const { return _params; }
    const std::vector<StopCriterion>& GetStopCriteria() const { return _stopCriteria; }
    LineSearchFunction GetLineSearch() const { return _lineSearch; }
    const LinearSolver<float>& GetLinearSolver() const { return *_linearSolver; }

    // Evaluates the criteria in order up to the first that fires; x0 is the solution the solve
    // started from (for the step length logged at Verbose).
    bool IsSolverDone(const std::vector<StopCriterion>& criteria, ConstDenseVectorViewOf<float> x0,
                      const Problem& problem, Status& status) const;

    // Sets the linear solver's relative tolerance for the next linear solve by the configured
    // strategy, from the last linear solve's absolute residual norm (0 before the first).
    void SetLinearSolverRelativeTolerance(const Status& status, float linearResNorm);

private:
    NewtonSolverParams _params;
    std::unique_ptr<LinearSolver<float>> _linearSolver;
    std::vector<StopCriterion> _stopCriteria;
    LineSearchFunction _lineSearch = nullptr;
    std::shared_ptr<PreconditionerRecyclingManager<float>> _recyclingManager;
};

} // namespace tarvo

namespace tarvo::newton {

// Bounds of the adaptive (Eisenstat-Walker) linear tolerances: the loosest tolerance and 100 float
// epsilons.
inline constexpr float kForcingTermMax = 0.01f;
inline constexpr float kForcingTermMin = 1.1920929e-5f;

// The relative tolerance the next linear solve of a Newton iteration should reach, by the strategy:
// k iterations begun before this one, the residual norms of this and the previous iteration, the
// absolute residual norm the last linear solve reported (0 before the first), the tolerance the
// linear solver holds now and the configured one. No value for Constant: the linear solver keeps
// its configured tolerance. A strategy the formulas cannot evaluate (NaN norms) gets the loosest
// tolerance rather than a NaN one.
TARVO_CORE_API std::optional<float> NextLinearRelativeTolerance(LinearToleranceStrategy strategy, int32_t k,
                                                                float resNorm, float prevResNorm,
                                                                float linearResNorm, float currentRelTol,
                                                                float configuredRelTol);

} // namespace tarvo::newton

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ConvergenceStatus)
