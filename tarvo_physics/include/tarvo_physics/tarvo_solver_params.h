#pragma once

#include <cstdint>

#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_physics/export.h"

// The solver settings as a scene stores them (SolverParams). Defaults are those of a new scene.
// The kinds, modes and switches of both solvers, and the run-time records that the solvers derive
// from these settings (NewtonSolverParams, KrylovSolverParams), are the engine core's
// (tarvo_core/solvers/linear_solver_params.h, tarvo_core/solvers/newton_solver_params.h).
namespace tarvo {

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
    // Rods' bending and twisting and shells' bending (when not projected) with their exact Hessians
    // instead of the Gauss-Newton forms: off, since they save no Newton iterations on the drapes
    // measured and cost the rod over twice its element work.
    bool exactBendingHessian = false;
    // Rigid bodies turn on the rotation group: a stage's inertia predicts the body turned by the
    // spin that keeps its world angular momentum (exp(dt [s]) R0, not the chord (I + dt L) R0 the
    // step projects back, which sheds spin every step) and the stage end reads the spin as the
    // turn's logarithm, for rigid actors, free bodies and robots' rigid joints (not differentiable
    // bodies). Off until contact is held to bodies that keep their spin: on, the contact sweep
    // has more bodies through floors and steps gaining energy (docs/decisions.md).
    bool rotationOnGroup = false;
};

struct SolverParams {
    NonLinearSolverParams nonLinearSolver;
    LinearSolverParams linearSolver;
    IntegrationMethod integrationMethod = IntegrationMethod::BackwardEuler;
    ExperimentalEvalParams experimentalEval;
};

} // namespace tarvo

// The one description of the solver settings, shared with applications that store or edit them.
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::SolverParams)
