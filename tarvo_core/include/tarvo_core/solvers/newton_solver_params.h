#pragma once

// The nonlinear solver's settings: its methods, convergence modes, PSD-projection modes, line
// searches and linear tolerance strategies, the saturation-Hessian switches, and the records a
// Newton solve runs with (NewtonSolverParams, LineSearchParams). Kept apart from the solver itself
// so that the scene settings can name them without the solver templates.

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/linear_solver_params.h"

namespace tarvo {

// The codes below are stored in scene settings, so they never change.
enum class NonLinearSolverType : int32_t {
    Newton = 0,
    // Quasi-Newton methods: between derivative assemblies the operator gets low-rank updates.
    BFGS = 1,
    SR1 = 2,
};

enum class NonLinearSolverConvergenceMode : int32_t {
    // One test over the whole residual.
    Global = 0,
    // Every actor's weighted residual must pass on its own.
    PerActorWeighted = 1,
};

enum class PsdProjectionMode : int32_t {
    Never = 0,
    Always = 1,
    IfFailRetry = 2,
    IfFailAlways = 3,
};

enum class LineSearchType : int32_t {
    None = 0,
    Simple = 1,
    Armijo = 2,
    WolfeWeak = 3,
    WolfeStrong = 4,
    ResidualNorm = 5,
    ArmijoOrResidualNorm = 6,
};

enum class LinearToleranceStrategy : int32_t {
    Constant = 0,
    EisenstatWalker1 = 1,
    EisenstatWalker2 = 2,
    EisenstatWalker3 = 3,
};

// Saturation terms assembled with a globally fitted Hessian.
struct SaturationHessianParams {
    bool contactFriction = true;
    bool jointFriction = false;
    bool constraintSaturation = true;
};

struct LineSearchParams {
    LineSearchType type = LineSearchType::ResidualNorm;
    // Trials per step.
    int32_t maxIter = 4;
    // Step reduction factor.
    float alpha = 0.5f;
    // Sufficient-decrease and curvature coefficients.
    float wolfe1 = 1e-4f;
    float wolfe2 = 0.9f;
    // Objective increase the Simple search tolerates, relative to the current objective.
    float maxRelIncrease = 0.0f;
};

struct NewtonSolverParams {
    NonLinearSolverType solverType = NonLinearSolverType::Newton;
    // An assembled derivative serves at most this many iterations.
    int32_t dResidualAssemblyPeriod = 1;
    int32_t maxIter = 4;
    // Wall-time limit of one solve in nanoseconds; 0 or less: none.
    int64_t maxElapsedTime = 0;
    NonLinearSolverConvergenceMode convergenceMode = NonLinearSolverConvergenceMode::PerActorWeighted;
    float absTol = 0.001f;
    // Relative to the residual norm of iteration 0.
    float relTol = 1e-6f;
    // Step tolerance relative to the solution norm: 10 float epsilons.
    float solRelTol = 1.1920929e-6f;
    bool stopIfNoImprovement = false;
    PsdProjectionMode psdProjMode = PsdProjectionMode::Always;
    // The last try steps along the negative residual.
    bool gradientDescentFallback = false;
    SaturationHessianParams fittedSaturationHessian;
    // Divergence check after every step.
    bool explosionControl = true;
    float absDivTol = 1e9f;
    float relDivTol = 1e4f;
    LineSearchParams lineSearch;
    LinearToleranceStrategy linearToleranceStrategy = LinearToleranceStrategy::EisenstatWalker2;
    VerbosityLevel verbosity = VerbosityLevel::Warning;
    // Residual/derivative and residual-norm consistency checks, run every iteration when on.
    bool checkResDRes = false;
    int32_t checkResDResCount = 10;
    float checkResDResStep = 1e-4f;
    bool consistencyResNorm = false;
    float consistencyResNormStep = 1e-4f;
    KrylovSolverParams lParams;
};

// Logs on the Warning channel, at most once per process each and whatever `verbosity` says, the
// settings that contradict each other or lie outside their range. Nothing is rejected or changed:
// the solver runs with the values as they are.
TARVO_CORE_API void WarnInconsistentNewtonParams(const NewtonSolverParams& params);

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::NonLinearSolverType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::NonLinearSolverConvergenceMode)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::PsdProjectionMode)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LineSearchType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LinearToleranceStrategy)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::SaturationHessianParams)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LineSearchParams)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::NewtonSolverParams)
