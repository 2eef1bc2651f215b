#pragma once

#include <cstdint>

#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"

// The solver settings as a scene stores them (SolverParams). Defaults are those of a new scene.
// The run-time records that the solvers derive from them are the engine's own
// (tarvo_physics/src/tarvo_solver_run_params.h).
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

enum class VerbosityLevel : int32_t {
    Silent = 0,
    Error = 1,
    Warning = 2,
    Verbose = 3,
};

enum class LinearSolverType : int32_t {
    CG = 0,
    GMRES = 1,
    CudaCG = 2,
    CudaGMRES = 3,
    AugmentedCG = 4,
    LDLT = 5,
    LU = 6,
    AsyncCG = 7,
    ParallelCG = 8,
    MINRES = 9,
    ExperimentalCudaSparseCholesky = 10,
    ExperimentalCudaSparseLDLT = 11,
    ExperimentalCudaSparseLU = 12,
    // Chosen from the system size by the caller; no solver accepts it.
    Auto = 13,
};

enum class LinearSolverConvergenceNorm : int32_t {
    ResidualL2 = 0,
    PreconditionedResidualL2 = 1,
    ResidualPreconditionerInduced = 2,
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

struct LinearSolverParams {
    LinearSolverType solverType = LinearSolverType::Auto;
    PreconditionerType preconditionerType = PreconditionerType::PerActor;
    LinearSolverConvergenceNorm normType = LinearSolverConvergenceNorm::PreconditionedResidualL2;
    float absTol = 1e-9f;
    float relTol = 1e-5f;
    float relDivTol = 1e10f;
    // -1: min(system size, 1000).
    int32_t maxIter = -1;
    int32_t restartSize = 1000;
    bool abortIfNotSpd = false;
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
