#pragma once

#include <cstdint>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_physics/tarvo_solver_params.h"

// The run-time records the solvers take: the nonlinear solver's (NewtonSolverParams, derived per
// island from a scene's SolverParams by GetIslandNewtonParams) and what one assembly pass computes
// (AssemblyParams). The linear solver's KrylovSolverParams is the engine core's.
namespace tarvo {

struct LineSearchParams {
    LineSearchType type = LineSearchType::ResidualNorm;
    int32_t maxIter = 4;
    float alpha = 0.5f;
    float wolfe1 = 1e-4f;
    float wolfe2 = 0.9f;
    float maxRelIncrease = 0.0f;
};

struct NewtonSolverParams {
    NonLinearSolverType solverType = NonLinearSolverType::Newton;
    int32_t dResidualAssemblyPeriod = 1;
    int32_t maxIter = 4;
    // Wall-time limit of one solve in nanoseconds; 0 or less: none.
    int64_t maxElapsedTime = 0;
    NonLinearSolverConvergenceMode convergenceMode = NonLinearSolverConvergenceMode::PerActorWeighted;
    float absTol = 0.001f;
    float relTol = 1e-6f;
    float solRelTol = 1.1920929e-6f;
    bool stopIfNoImprovement = false;
    PsdProjectionMode psdProjMode = PsdProjectionMode::Always;
    bool gradientDescentFallback = false;
    SaturationHessianParams fittedSaturationHessian;
    bool explosionControl = true;
    float absDivTol = 1e9f;
    float relDivTol = 1e4f;
    LineSearchParams lineSearch;
    LinearToleranceStrategy linearToleranceStrategy = LinearToleranceStrategy::EisenstatWalker2;
    VerbosityLevel verbosity = VerbosityLevel::Warning;
    bool checkResDRes = false;
    int32_t checkResDResCount = 10;
    float checkResDResStep = 1e-4f;
    bool consistencyResNorm = false;
    float consistencyResNormStep = 1e-4f;
    KrylovSolverParams lParams;
};

// What one assembly pass computes: objective, residual, residual derivative (at least one), and
// the variable differentiated by in differentiable simulation.
struct AssemblyParams {
    bool assemObj = false;
    bool assemRes = false;
    bool assemDRes = false;
    GradTarget gradTarget = GradTarget::CurrentState;
};

} // namespace tarvo
