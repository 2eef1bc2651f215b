#include "scene/tarvo_solver_settings.h"

#include <cmath>
#include <limits>

#include "tarvo_core/utils/coordinate_space.h"

namespace tarvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargestFloat = double(std::numeric_limits<float>::max());
constexpr double kLargestInt = double(std::numeric_limits<int32_t>::max());

constexpr SolverSettingPass kEnum = SolverSettingPass::Enumeration;
constexpr SolverSettingPass kValue = SolverSettingPass::Value;

// Reads one setting as a double: exact for every float, int32 and enumeration.
#define TARVO_SETTING(path) [](const SolverParams& p) { return double(p.path); }
#define TARVO_ENUM_SETTING(path) [](const SolverParams& p) { return double(static_cast<int32_t>(p.path)); }

// An enumeration's codes run from 0 to its last item.
constexpr SolverSettingRange Enumeration(const char* field, int32_t lastItem, const char* refusal,
                                         double (*value)(const SolverParams&)) {
    return {field, kEnum, 0.0, true, double(lastItem), true, refusal, value};
}

// The order is the order of the refusals: tests and callers see the first one.
const SolverSettingRange kRanges[] = {
    Enumeration("nonLinearSolver.solverType", 2,
                "Invalid non-linear solver type (NonLinearSolverParams::solverType).",
                TARVO_ENUM_SETTING(nonLinearSolver.solverType)),
    Enumeration("nonLinearSolver.psdProjMode", 3, "Invalid PSD projection mode (NonLinearSolverParams::psdProjMode).",
                TARVO_ENUM_SETTING(nonLinearSolver.psdProjMode)),
    Enumeration("nonLinearSolver.lineSearchType", 6,
                "Invalid line search type (NonLinearSolverParams::lineSearchType).",
                TARVO_ENUM_SETTING(nonLinearSolver.lineSearchType)),
    Enumeration("nonLinearSolver.linearToleranceStrategy", 3,
                "Invalid strategy for adaptive linear solver tolerance "
                "(NonLinearSolverParams::linearToleranceStrategy).",
                TARVO_ENUM_SETTING(nonLinearSolver.linearToleranceStrategy)),
    Enumeration("nonLinearSolver.convergenceMode", 1,
                "Invalid non-linear solver convergence mode (NonLinearSolverParams::convergenceMode).",
                TARVO_ENUM_SETTING(nonLinearSolver.convergenceMode)),
    Enumeration("linearSolver.solverType", 13, "Invalid linear solver type (LinearSolverParams::solverType).",
                TARVO_ENUM_SETTING(linearSolver.solverType)),
    Enumeration("linearSolver.preconditionerType", 12,
                "Invalid preconditioner type (LinearSolverParams::preconditionerType).",
                TARVO_ENUM_SETTING(linearSolver.preconditionerType)),
    Enumeration("linearSolver.normType", 2, "Invalid linear solver norm type (LinearSolverParams::normType).",
                TARVO_ENUM_SETTING(linearSolver.normType)),
    Enumeration("integrationMethod", 7, "Invalid time integration method.", TARVO_ENUM_SETTING(integrationMethod)),
    Enumeration("nonLinearSolver.verbosity", 3, "Invalid verbosity level (NonLinearSolverParams::verbosity).",
                TARVO_ENUM_SETTING(nonLinearSolver.verbosity)),
    Enumeration("linearSolver.verbosity", 3, "Invalid verbosity level (LinearSolverParams::verbosity).",
                TARVO_ENUM_SETTING(linearSolver.verbosity)),
    // Any other model leaves friction out altogether.
    Enumeration("experimentalEval.frictionModel", 1,
                "Invalid Coulomb friction model (ExperimentalEvalParams::frictionModel).",
                TARVO_ENUM_SETTING(experimentalEval.frictionModel)),

    // -1: the system's size, at most 1000.
    {"linearSolver.maxIter", kValue, -1.0, true, kLargestInt, true,
     "Maximum number of linear solver iterations (LinearSolverParams::maxIter) must not be negative.",
     TARVO_SETTING(linearSolver.maxIter)},
    // -0.0f compares equal to 0 and passes.
    {"linearSolver.absTol", kValue, 0.0, true, kLargestFloat, true,
     "Linear solver absolute tolerance (LinearSolverParams::absTol) must be non-negative and finite.",
     TARVO_SETTING(linearSolver.absTol)},
    {"linearSolver.relTol", kValue, 0.0, true, kLargestFloat, true,
     "Linear solver relative tolerance (LinearSolverParams::relTol) must be non-negative and finite.",
     TARVO_SETTING(linearSolver.relTol)},
    {"nonLinearSolver.maxIter", kValue, 1.0, true, kLargestInt, true,
     "At least 1 non-linear solver iteration (NonLinearSolverParams::maxIter) is required.",
     TARVO_SETTING(nonLinearSolver.maxIter)},
    {"nonLinearSolver.absTol", kValue, 0.0, true, kLargestFloat, true,
     "Non-linear solver absolute tolerance (NonLinearSolverParams::absTol) must be non-negative and finite.",
     TARVO_SETTING(nonLinearSolver.absTol)},
    {"nonLinearSolver.relTol", kValue, 0.0, true, kLargestFloat, true,
     "Non-linear solver relative tolerance (NonLinearSolverParams::relTol) must be non-negative and finite.",
     TARVO_SETTING(nonLinearSolver.relTol)},
    // The solver's own rule: any number (0 or less, or infinity, is no limit), NaN refused.
    {"nonLinearSolver.maxElapsedTimeSeconds", kValue, -kInf, true, kInf, true, kNewtonTimeLimitRefusal,
     TARVO_SETTING(nonLinearSolver.maxElapsedTimeSeconds), nullptr, nullptr, IsNewtonTimeLimit},
    {"nonLinearSolver.lineSearchMaxIter", kValue, 1.0, true, kLargestInt, true,
     "At least 1 line search iteration (NonLinearSolverParams::lineSearchMaxIter) is required. To run without line "
     "search, use 'LineSearchType::None'.",
     TARVO_SETTING(nonLinearSolver.lineSearchMaxIter), nullptr,
     [](const SolverParams& p) { return p.nonLinearSolver.lineSearchType != LineSearchType::None; }},
    // The residual norm is a force: a resting body's first one is about its weight, so a smaller
    // tolerance calls every step of a heavy body diverged (a resting 100 t body passes at 1e6).
    // Infinity turns the test off.
    {"nonLinearSolver.absDivTol", kValue, 1e6, true, kInf, true,
     "Non-linear solver absolute divergence tolerance (NonLinearSolverParams::absDivTol) must be at least 1e6.",
     TARVO_SETTING(nonLinearSolver.absDivTol)},
    // Below 1 a step that lowered the residual would count as diverged.
    {"nonLinearSolver.relDivTol", kValue, 1.0, true, kInf, true,
     "Non-linear solver relative divergence tolerance (NonLinearSolverParams::relDivTol) must be at least 1.",
     TARVO_SETTING(nonLinearSolver.relDivTol)},
    {"nonLinearSolver.relStepTol", kValue, 0.0, true, kLargestFloat, true,
     "Non-linear solver relative step tolerance (NonLinearSolverParams::relStepTol) must be non-negative and finite.",
     TARVO_SETTING(nonLinearSolver.relStepTol)},
    {"nonLinearSolver.lineSearchMaxRelIncrease", kValue, 0.0, true, kLargestFloat, true,
     "Line search relative increase (NonLinearSolverParams::lineSearchMaxRelIncrease) must be non-negative and "
     "finite.",
     TARVO_SETTING(nonLinearSolver.lineSearchMaxRelIncrease)},
    // The solver runs with line-search coefficients outside their ranges and only warns: a scene
    // refuses them, since such a step can launch a resting body and still report convergence.
    // Checked whatever the line search is.
    {"nonLinearSolver.lineSearchAlpha", kValue, 0.0, false, 1.0, false,
     "Line search alpha (NonLinearSolverParams::lineSearchAlpha) must lie in (0, 1).",
     TARVO_SETTING(nonLinearSolver.lineSearchAlpha)},
    {"nonLinearSolver.lineSearchWolfe1", kValue, 0.0, false, 1.0, false,
     "First Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe1) must lie in (0, 1).",
     TARVO_SETTING(nonLinearSolver.lineSearchWolfe1)},
    {"nonLinearSolver.lineSearchWolfe2", kValue, -kInf, false, 1.0, false,
     "Second Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe2) must lie in (lineSearchWolfe1, 1).",
     TARVO_SETTING(nonLinearSolver.lineSearchWolfe2), TARVO_SETTING(nonLinearSolver.lineSearchWolfe1)},
    // 0 or less would never assemble a derivative after the first.
    {"nonLinearSolver.dResidualAssemblyPeriod", kValue, 1.0, true, kLargestInt, true,
     "Derivative assembly period (NonLinearSolverParams::dResidualAssemblyPeriod) must be at least 1.",
     TARVO_SETTING(nonLinearSolver.dResidualAssemblyPeriod)},
    // Below 1 a linear solve that lowered its residual would count as diverged.
    {"linearSolver.relDivTol", kValue, 1.0, true, kLargestFloat, true,
     "Linear solver relative divergence tolerance (LinearSolverParams::relDivTol) must be at least 1 and finite.",
     TARVO_SETTING(linearSolver.relDivTol)},
    {"linearSolver.restartSize", kValue, 1.0, true, kLargestInt, true,
     "Linear solver restart size (LinearSolverParams::restartSize) must be at least 1.",
     TARVO_SETTING(linearSolver.restartSize)},
    {"experimentalEval.consistencyResNormStep", kValue, 0.0, false, kLargestFloat, true,
     "Residual-norm consistency step (ExperimentalEvalParams::consistencyResNormStep) must be positive and finite.",
     TARVO_SETTING(experimentalEval.consistencyResNormStep)},
};

#undef TARVO_SETTING
#undef TARVO_ENUM_SETTING

bool IsCudaSolver(LinearSolverType type) {
    switch (type) {
    case LinearSolverType::CudaCG:
    case LinearSolverType::CudaGMRES:
    case LinearSolverType::ExperimentalCudaSparseCholesky:
    case LinearSolverType::ExperimentalCudaSparseLDLT:
    case LinearSolverType::ExperimentalCudaSparseLU:
        return true;
    default:
        return false;
    }
}

void RefuseOutOfRange(const SolverParams& params, SolverSettingPass pass, Error& error) {
    for (const SolverSettingRange& range : kRanges) {
        if (range.pass == pass && !IsInRange(range, params)) {
            TARVO_SET_ERROR(error, range.refusal);
        }
    }
}

// The combinations of valid values that this build cannot run.
void CheckSolverCombinations(const SolverParams& params, Error& error) {
    const LinearSolverParams& linear = params.linearSolver;
    if (IsCudaSolver(linear.solverType)) {
        // This build has no GPU support: the first message is always the one that stays.
        TARVO_SET_ERROR(error, "CUDA solvers require building with CUDA. To build with CUDA, include the CUDA "
                               "dependencies in your build setup and define TARVO_USE_CUDA=1");
        if (!IsCudaAvailable()) {
            TARVO_SET_ERROR(error, "CUDA solvers require a CUDA device but no CUDA device was found.");
        }
        if ((linear.solverType == LinearSolverType::CudaCG || linear.solverType == LinearSolverType::CudaGMRES) &&
            static_cast<int32_t>(linear.preconditionerType) > 2) {
            TARVO_SET_ERROR(error, "CUDA iterative solvers only support None, Jacobi and BlockJacobi preconditioners.");
        }
    }
}

} // namespace

Span<const SolverSettingRange> SolverSettingRanges() {
    return Span<const SolverSettingRange>(kRanges);
}

bool IsInRange(const SolverSettingRange& range, const SolverParams& params) {
    if (range.applies != nullptr && !range.applies(params)) {
        return true;
    }
    const double value = range.value(params);
    if (range.accepts != nullptr) {
        return range.accepts(value);
    }
    const double lowest = range.lowestFrom != nullptr ? range.lowestFrom(params) : range.lowest;
    const bool lowestIncluded = range.lowestFrom == nullptr && range.lowestIncluded;
    // Written as in-range tests, so that NaN (of the value or of the other setting) is outside.
    const bool aboveLowest = lowestIncluded ? value >= lowest : value > lowest;
    const bool belowHighest = range.highestIncluded ? value <= range.highest : value < range.highest;
    return aboveLowest && belowHighest;
}

void CheckSolverParams(const SolverParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    RefuseOutOfRange(params, SolverSettingPass::Enumeration, error);
    if (!error.IsOK()) {
        return;
    }
    CheckSolverCombinations(params, error);
    RefuseOutOfRange(params, SolverSettingPass::Value, error);
    if (params.experimentalEval.implicitNormalForceForDissipation && params.experimentalEval.explicitNormals) {
        TARVO_SET_ERROR(error, "implicitNormalForceForDissipation = true with explicitNormals = true is not supported.");
    }
}

} // namespace tarvo
