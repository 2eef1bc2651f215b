#pragma once

#include <cstdint>

#include "tarvo_core/solvers/linear_solver_params.h"

// The solver settings as a scene stores them (SolverParams). Defaults are those of a new scene.
// The linear solver's section (LinearSolverParams, its kinds, norms and verbosity) is the engine
// core's (tarvo_core/solvers/linear_solver_params.h). The run-time records that the solvers derive
// from them are the engine's own (tarvo_physics/src/tarvo_solver_run_params.h).
namespace tarvo {

enum class NonLinearSolverType : int32_t {
    Newton = 0,
    BFGS = 1,
    SR1 = 2,
};

enum class NonLinearSolverConvergenceMode : int32_t {
    Global = 0,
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

enum class IntegrationMethod : int32_t {
    BackwardEuler = 0,
    BDF2 = 1,
    BDF3 = 2,
    DIRK22 = 3,
    DIRK23 = 4,
    DIRK33 = 5,
    SymplecticDIRK12 = 6,
    SymplecticDIRK22 = 7,
};

enum class CoulombFrictionModel : int32_t {
    C1Regularized = 0,
    CinfRegularized = 1,
};

// Saturation terms assembled with a globally fitted Hessian.
struct SaturationHessianParams {
    bool contactFriction = true;
    bool jointFriction = false;
    bool constraintSaturation = true;
};

struct NonLinearSolverParams {
    NonLinearSolverType solverType = NonLinearSolverType::Newton;
    int32_t dResidualAssemblyPeriod = 1;
    int32_t maxIter = 4;
    double maxElapsedTimeSeconds = 0.0;
    NonLinearSolverConvergenceMode convergenceMode = NonLinearSolverConvergenceMode::PerActorWeighted;
    float absTol = 0.001f;
    float relTol = 1e-6f;
    float relStepTol = 1.1920929e-6f;
    bool stopIfNoImprovement = false;
    PsdProjectionMode psdProjMode = PsdProjectionMode::Always;
    bool gradientDescentFallback = false;
    bool explosionControl = true;
    float absDivTol = 1e9f;
    float relDivTol = 1e4f;
    int32_t lineSearchMaxIter = 4;
    float lineSearchAlpha = 0.5f;
    float lineSearchWolfe1 = 1e-4f;
    float lineSearchWolfe2 = 0.9f;
    float lineSearchMaxRelIncrease = 0.0f;
    LineSearchType lineSearchType = LineSearchType::ResidualNorm;
    LinearToleranceStrategy linearToleranceStrategy = LinearToleranceStrategy::EisenstatWalker2;
    VerbosityLevel verbosity = VerbosityLevel::Warning;
};

struct ExperimentalEvalParams {
    bool explicitNormals = false;
    bool fadeFriction = true;
    bool implicitNormalForceForDissipation = false;
    SaturationHessianParams fittedSaturationHessian;
    CoulombFrictionModel frictionModel = CoulombFrictionModel::C1Regularized;
    bool consistencyResNorm = false;
    float consistencyResNormStep = 1e-4f;
};

struct SolverParams {
    NonLinearSolverParams nonLinearSolver;
    LinearSolverParams linearSolver;
    IntegrationMethod integrationMethod = IntegrationMethod::BackwardEuler;
    ExperimentalEvalParams experimentalEval;
};

} // namespace tarvo
