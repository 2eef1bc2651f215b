/*
 * Reports questionable combinations of nonlinear solver settings as warnings, then lists the
 * solver's enums and parameter structs item by item in SR_ macro blocks. The checks take the
 * parameters by const reference and return nothing, so a caller gets no signal and the settings
 * stay as they were. Three checks look at how settings fit together; a last step hands the
 * parameters to CheckNewtonLimits and logs what it passes back.
 */
#include "tarvo_core/solvers/newton_solver_params.h"

#include <atomic>

#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo {

// The checks are independent, with no early return: BFGS with dResidualAssemblyPeriod 1,
// EisenstatWalker1 and a norm other than ResidualL2 meets all three conditions in one call.
void WarnInconsistentNewtonParams(const NewtonSolverParams& params) {
    // EisenstatWalker2 is left out on purpose of this test, so it can be paired with another norm
    // without a message.
    const bool ewNeedsL2 = params.linearToleranceStrategy == LinearToleranceStrategy::EisenstatWalker1 ||
                           params.linearToleranceStrategy == LinearToleranceStrategy::EisenstatWalker3;
    if (ewNeedsL2 && params.linearSolver.normType != LinearSolverConvergenceNorm::ResidualL2) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Inconsistent solver settings: Eisenstat-Walker Choices #1 and #3 require using the L2-norm "
                       "of the residual to monitor convergence of the linear solver.");
    }
    // Quasi-Newton types are named one by one here, while the last combination check tests for
    // anything but Newton. A new solver type would fall under that check at once, but under this
    // one only when added.
    const bool quasiNewton =
        params.solverType == NonLinearSolverType::BFGS || params.solverType == NonLinearSolverType::SR1;
    if (quasiNewton && params.dResidualAssemblyPeriod == 1) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Inconsistent solver settings: Quasi-Newton methods require dResidualAssemblyPeriod > 1. Using "
                       "dResidualAssemblyPeriod = 1 is equivalent to using Newton's method.");
    }
    if (params.solverType != NonLinearSolverType::Newton &&
        params.linearToleranceStrategy != LinearToleranceStrategy::Constant) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Suboptimal solver settings: When using a Quasi-Newton method, the linear tolerance strategy "
                       "(linearToleranceStrategy) should be set to 'Constant' with a relatively loose linear relative "
                       "tolerance. Adaptive linear tolerance strategies are designed for Newton's method.");
    }
    // One flag per limit: each warning is logged at most once per process.
    static std::atomic<bool> logged[kNumNewtonLimits] = {};
    // The lambda can use `logged` without a capture because the array is static. Each breach.id
    // indexes it, so ids must stay in [0, kNumNewtonLimits).
    CheckNewtonLimits(params, [](const NewtonLimitBreach& breach) {
        // The kind is tested first, so a breach of another kind does not use up the flag. exchange
        // returns the old value: of several threads arriving together, one sees false and logs.
        // Relaxed order is enough, as the flag guards no other data. A later breach of the same
        // limit stays silent even with a different value.
        if (breach.kind == NewtonLimitKind::Warned && !logged[breach.id].exchange(true, std::memory_order_relaxed)) {
            TARVO_LOG(LogChannel::Warning, breach.message, breach.value);
        }
    });
}

} // namespace tarvo

// clang-format off
SR_BeginEnum(tarvo::NonLinearSolverType)
    SR_EnumItem(Newton)
    SR_EnumItem(BFGS)
    SR_EnumItem(SR1)
SR_EndEnum()

SR_BeginEnum(tarvo::NonLinearSolverConvergenceMode)
    SR_EnumItem(Global)
    SR_EnumItem(PerActorWeighted)
SR_EndEnum()

SR_BeginEnum(tarvo::PsdProjectionMode)
    SR_EnumItem(Never)
    SR_EnumItem(Always)
    SR_EnumItem(IfFailRetry)
    SR_EnumItem(IfFailAlways)
SR_EndEnum()

SR_BeginEnum(tarvo::LineSearchType)
    SR_EnumItem(None)
    SR_EnumItem(Simple)
    SR_EnumItem(Armijo)
    SR_EnumItem(WolfeWeak)
    SR_EnumItem(WolfeStrong)
    SR_EnumItem(ResidualNorm)
    SR_EnumItem(ArmijoOrResidualNorm)
SR_EndEnum()

SR_BeginEnum(tarvo::LinearToleranceStrategy)
    SR_EnumItem(Constant)
    SR_EnumItem(EisenstatWalker1)
    SR_EnumItem(EisenstatWalker2)
    SR_EnumItem(EisenstatWalker3)
SR_EndEnum()

SR_BeginStruct(tarvo::SaturationHessianParams)
    SR_Field(contactFriction)
    SR_Field(jointFriction)
    SR_Field(constraintSaturation)
SR_EndStruct()

SR_BeginStruct(tarvo::NewtonSolverParams)
    SR_Field(solverType)
    SR_Field(dResidualAssemblyPeriod)
    SR_Field(maxIter)
    SR_Field(maxElapsedTimeSeconds)
    SR_Field(convergenceMode)
    SR_Field(absTol)
    SR_Field(relTol)
    SR_Field(relStepTol)
    SR_Field(stopIfNoImprovement)
    SR_Field(psdProjMode)
    SR_Field(gradientDescentFallback)
    SR_Field(fittedSaturationHessian)
    SR_Field(explosionControl)
    SR_Field(absDivTol)
    SR_Field(relDivTol)
    SR_Field(lineSearchType)
    SR_Field(lineSearchMaxIter)
    SR_Field(lineSearchAlpha)
    SR_Field(lineSearchWolfe1)
    SR_Field(lineSearchWolfe2)
    SR_Field(lineSearchMaxRelIncrease)
    SR_Field(linearToleranceStrategy)
    SR_Field(verbosity)
    SR_Field(checkResDRes)
    SR_Field(checkResDResCount)
    SR_Field(checkResDResStep)
    SR_Field(consistencyResNorm)
    SR_Field(consistencyResNormStep)
    SR_Field(linearSolver)
SR_EndStruct()
// clang-format on
