#include "tarvo_core/solvers/newton_solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/line_search.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::newton {

namespace {

// The float nearest the golden ratio, the order of convergence the first two strategies aim at.
constexpr float kGoldenRatio = 1.618034f;

// The safeguard of the first two strategies: a tolerance that was loose one iteration earlier is
// not tightened abruptly. Then the clamp to [min, max].
float SafeguardAndClamp(float eta, float safeguard) {
    if (safeguard > kForcingTermMax) {
        eta = std::max(eta, safeguard);
    }
    eta = std::max(eta, kForcingTermMin);
    return std::min(eta, kForcingTermMax);
}

} // namespace

std::optional<float> NextLinearRelativeTolerance(LinearToleranceStrategy strategy, int32_t k, float resNorm,
                                                 float prevResNorm, float linearResNorm, float currentRelTol,
                                                 float configuredRelTol) {
    float eta = kForcingTermMax;
    switch (strategy) {
    case LinearToleranceStrategy::Constant:
        return std::nullopt;
    case LinearToleranceStrategy::EisenstatWalker1:
        if (k != 0) {
            eta = SafeguardAndClamp(std::fabs(resNorm - linearResNorm) / prevResNorm,
                                    std::pow(currentRelTol, kGoldenRatio));
        }
        break;
    case LinearToleranceStrategy::EisenstatWalker2:
        if (k != 0) {
            eta = SafeguardAndClamp(0.9f * std::pow(resNorm / prevResNorm, kGoldenRatio),
                                    0.9f * std::pow(currentRelTol, kGoldenRatio));
        }
        break;
    case LinearToleranceStrategy::EisenstatWalker3:
        eta = std::max(configuredRelTol, std::min(1.0f / float(k + 2), std::sqrt(resNorm)));
        break;
    default:
        TARVO_ASSERT_MSG(false, "Invalid linear tolerance strategy.");
        break;
    }
    // std::max/min pass a NaN first argument through; a NaN tolerance would make every linear
    // solve fail its convergence test.
    if (std::isnan(eta)) {
        eta = kForcingTermMax;
    }
    return eta;
}

} // namespace tarvo::newton


namespace tarvo {

template struct LineSearch<float>;

using Solver = NewtonSolver<float>;

NewtonSolver<float>::NewtonSolver(const NewtonSolverParams& params,
                                  std::shared_ptr<PreconditionerRecyclingManager<float>> recyclingManager)
    : _recyclingManager(std::move(recyclingManager)) {
    SetParams(params);
}

void NewtonSolver<float>::SetParams(const NewtonSolverParams& params) {
    WarnInconsistentNewtonParams(params);
    _params = params;

    _stopCriteria.clear();
    _stopCriteria.push_back(&StopCriterionType::StopCriterion_ResNorm);
    _stopCriteria.push_back(&StopCriterionType::StopCriterion_MaxIters);
    _stopCriteria.push_back(&StopCriterionType::StopCriterion_MaxElapsedTime);
    _stopCriteria.push_back(&StopCriterionType::StopCriterion_RelStepNorm);
    if (_params.stopIfNoImprovement) {
        _stopCriteria.push_back(&StopCriterionType::StopCriterion_NoImprovement);
    }

    _linearSolver = std::make_unique<LinearSolver<float>>(_params.lParams, _recyclingManager);

    switch (_params.lineSearch.type) {
    case LineSearchType::None:
        _lineSearch = &LineSearch<float>::None;
        break;
    case LineSearchType::Simple:
        _lineSearch = &LineSearch<float>::Simple;
        break;
    case LineSearchType::Armijo:
        _lineSearch = &LineSearch<float>::Armijo;
        break;
    case LineSearchType::WolfeWeak:
        _lineSearch = &LineSearch<float>::WolfeWeak;
        break;
    case LineSearchType::WolfeStrong:
        _lineSearch = &LineSearch<float>::WolfeStrong;
        break;
    case LineSearchType::ResidualNorm:
        _lineSearch = &LineSearch<float>::ResidualNorm;
        break;
    case LineSearchType::ArmijoOrResidualNorm:
        _lineSearch = &LineSearch<float>::ArmijoOrResidualNorm;
        break;
    default:
        TARVO_ASSERT_MSG(false, "Invalid line search type.");
        _lineSearch = &LineSearch<float>::None;
        break;
    }
}

bool NewtonSolver<float>::IsSolverDone(const std::vector<StopCriterion>& criteria,
                                       ConstDenseVectorViewOf<float> x0, const Problem& problem,
                                       Status& status) const {
    for (StopCriterion criterion : criteria) {
        if (!criterion(problem, status, _params)) {
            continue;
        }
        if (_params.verbosity == VerbosityLevel::Verbose) {
            const ConstDenseVectorViewOf<float> x = problem.GetSolution();
            float sum = 0.0f;
            for (int32_t i = 0; i < x.Rows(); ++i) {
                const float d = x.Data()[i] - x0.Data()[i];
                sum += d * d;
            }
            TARVO_LOG(LogChannel::Info,
                      "\nFinished Newton-Raphson solve with |res|=%.5e, obj=%.5e |step|=%.5e\nSolver finished after "
                      "iter=%i, with stopping reason: %s\n",
                      double(status.resNorm), status.objective, double(std::sqrt(sum)), status.iter,
                      status.stopReason.c_str());
        }
        return true;
    }
    return false;
}

namespace {

bool Fire(Solver::Status& status, ConvergenceStatus convergence, const char* reason) {
    status.convergence = convergence;
    status.stopReason = reason;
    return true;
}

// The per-actor test applies only when every actor has its weights.
bool PerActorResidualTest(const Solver::Problem& problem, Solver::Status& status, const NewtonSolverParams& params) {
    const size_t actors = problem.actorResiduals.size();
    const int32_t k = status.iter;
    if (k == 0 || status.actorResNorms0.size() != actors) {
        // Sized on iteration 0; a count that changed mid-solve restarts the relative test.
        status.actorResNorms0.resize(actors);
        status.actorStatus.resize(actors);
    }
    const ConstDenseVectorViewOf<float> r = problem.GetResidual();
    float total = 0.0f;
    bool all = true;
    for (size_t j = 0; j < actors; ++j) {
        const auto& entry = problem.actorResiduals[j];
        const int32_t m = entry.residual.get().Rows();
        const Matrix<float, -1, 1>& w = problem.actorConvergenceWeights[j].weights.get();
        float s = 0.0f;
        float weighted = 0.0f;
        for (int32_t i = 0; i < m && entry.offset + i < r.Rows(); ++i) {
            const float ri = r.Data()[entry.offset + i];
            s += ri * ri;
            weighted += w.Data()[i] * ri * ri;
        }
        const float n = std::sqrt(weighted);
        bool converged = n <= params.absTol;
        if (k == 0) {
            status.actorResNorms0[j] = n;
        } else {
            const float n0 = status.actorResNorms0[j];
            converged = converged || (n <= params.relTol * n0 && n0 > 0.0f);
        }
        status.actorStatus[j] = converged ? ConvergenceStatus::Converged : ConvergenceStatus::Stopped;
        all = all && converged;
        total += s;
    }
    status.resNorm = std::sqrt(total);
    return all;
}

} // namespace

bool NewtonSolver<float>::StopCriterionType::StopCriterion_ResNorm(const Problem& problem, Status& status,
                                                                   const NewtonSolverParams& params) {
    bool perActor = params.convergenceMode == NonLinearSolverConvergenceMode::PerActorWeighted;
    // Entry j of the weights belongs to entry j of the residuals and must cover its segment.
    bool weightsMatch = problem.actorConvergenceWeights.size() == problem.actorResiduals.size();
    for (size_t j = 0; weightsMatch && j < problem.actorResiduals.size(); ++j) {
        weightsMatch = problem.actorConvergenceWeights[j].weights.get().Rows() >=
                       problem.actorResiduals[j].residual.get().Rows();
    }
    if (perActor && !weightsMatch) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "PerActorWeighted convergence mode is active but actorConvergenceWeights size does not match "
                       "actorResiduals size. Falling back to Global mode. Either populate actorConvergenceWeights in "
                       "the assembly callback, or set convergenceMode = NonLinearSolverConvergenceMode::Global.");
        perActor = false;
    }
    bool converged = false;
    if (perActor) {
        converged = PerActorResidualTest(problem, status, params);
    } else {
        status.resNorm = krylov::Norm(problem.GetResidual());
        converged = status.resNorm <= params.absTol ||
                    (status.resNorm <= params.relTol * status.resNorm0 && status.iter >= 1);
    }
    return converged && Fire(status, ConvergenceStatus::Converged, "Converged");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_MaxIters(const Problem&, Status& status,
                                                                    const NewtonSolverParams& params) {
    return status.iter >= params.maxIter && Fire(status, ConvergenceStatus::Stopped, "Maximum iterations");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_MaxElapsedTime(const Problem&, Status& status,
                                                                          const NewtonSolverParams& params) {
    if (status.iter < 1 || params.maxElapsedTime <= 0) {
        return false;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                              status.startTime);
    return elapsed.count() >= params.maxElapsedTime &&
           Fire(status, ConvergenceStatus::Stopped, "Maximum elapsed time");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_RelStepNorm(const Problem& problem, Status& status,
                                                                       const NewtonSolverParams& params) {
    if (status.iter == 0) {
        return false;
    }
    const float step = krylov::Norm(status.linearSolution);
    const float x = krylov::Norm(problem.GetSolution());
    return step <= params.solRelTol * x && Fire(status, ConvergenceStatus::Stopped, "|dx| <= solRelTol*|x|");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_NoImprovement(const Problem&, Status& status,
                                                                         const NewtonSolverParams& params) {
    if (status.iter < 1 || status.stepTaken) {
        return false;
    }
    if (params.verbosity == VerbosityLevel::Verbose) {
        TARVO_LOG(LogChannel::Info, "\n\tNo improvement in Newton iteration %i.\n", status.iter);
    }
    return Fire(status, ConvergenceStatus::Stopped, "No improvement");
}

void NewtonSolver<float>::SetLinearSolverRelativeTolerance(const Status& status, float linearResNorm) {
    const KrylovSolverParams& current = _linearSolver->GetParams();
    const std::optional<float> eta = newton::NextLinearRelativeTolerance(
        _params.linearToleranceStrategy, status.iter, status.resNorm, status.prevResNorm, linearResNorm,
        float(current.relTol), float(_params.lParams.relTol));
    if (!eta) {
        return;
    }
    KrylovSolverParams next = current;
    next.relTol = double(*eta);
    _linearSolver->SetParams(next);
}

} // namespace tarvo

// clang-format off
SR_BeginEnum(tarvo::ConvergenceStatus)
    SR_EnumItem(None)
    SR_EnumItem(Converged)
    SR_EnumItem(Stopped)
    SR_EnumItem(Diverged)
SR_EndEnum()
// clang-format on
