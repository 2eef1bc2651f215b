#pragma once

// The linear solver's settings and result: the kinds, norms and verbosity it knows, the record a
// scene stores (LinearSolverParams), the record a solver runs with (KrylovSolverParams) and what
// each solve returns (LinearSolverStatus). Kept apart from linear_solver.h so that the scene
// settings can name them without the solver templates.

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"
#include "tarvo_core/reflection/registration.h"

namespace tarvo {

// Solver kinds. The codes are stored in scene settings, so they never change.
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

// The norm the conjugate-gradient family monitors.
enum class LinearSolverConvergenceNorm : int32_t {
    ResidualL2 = 0,
    PreconditionedResidualL2 = 1,
    ResidualPreconditionerInduced = 2,
};

enum class VerbosityLevel : int32_t {
    Silent = 0,
    Error = 1,
    Warning = 2,
    Verbose = 3,
};

// The linear-solver section of a scene's solver settings.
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

// What one LinearSolver runs with, derived from LinearSolverParams for a system of known size.
struct KrylovSolverParams {
    // The float values of 1e-9 and 1e-5, widened.
    double absTol = double(1e-9f);
    double relTol = double(1e-5f);
    double relDivTol = 1e10;
    int32_t maxIter = 1000;
    int32_t restartSize = 1000;
    LinearSolverType solverType = LinearSolverType::CG;
    PreconditionerType preconditionerType = PreconditionerType::Jacobi;
    LinearSolverConvergenceNorm normType = LinearSolverConvergenceNorm::PreconditionedResidualL2;
    // Augmented CG: Ritz vectors kept from the previous subspace, new directions collected per
    // solve (0 or less: none), and the recycling algorithm (only 0 exists).
    int32_t numRecycledVectors = 32;
    int32_t recyclingBinSize = 8;
    uint8_t recyclingAlgorithm = 0;
    bool abortIfNotSpd = false;
    // Operator versions one preconditioner serves before it is refreshed.
    int32_t preconditionerReuseCount = 1;
    VerbosityLevel verbosity = VerbosityLevel::Warning;
};

// The result of one solve. `iterations` is 0 when the initial check decided, k when iteration k
// ended the solve, maxIter + 1 when the limit did; a solve that did not converge with at most
// maxIter iterations stopped early (divergence, a zero preconditioned product, a curvature that
// was not positive). Refusals return all zeros.
struct LinearSolverStatus {
    int32_t iterations = 0;
    double residualNorm = 0.0;
    double relativeResidualNorm = 0.0;
    bool converged = false;
};

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::PreconditionerType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LinearSolverType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LinearSolverConvergenceNorm)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::VerbosityLevel)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LinearSolverParams)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::KrylovSolverParams)
