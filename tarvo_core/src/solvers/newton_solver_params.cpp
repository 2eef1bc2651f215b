#include "tarvo_core/solvers/newton_solver_params.h"

#include "tarvo_core/utils/log_once.h"

namespace tarvo {

void WarnInconsistentNewtonParams(const NewtonSolverParams& params) {
    const bool ewNeedsL2 = params.linearToleranceStrategy == LinearToleranceStrategy::EisenstatWalker1 ||
                           params.linearToleranceStrategy == LinearToleranceStrategy::EisenstatWalker3;
    if (ewNeedsL2 && params.lParams.normType != LinearSolverConvergenceNorm::ResidualL2) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Inconsistent solver settings: Eisenstat-Walker Choices #1 and #3 require using the L2-norm "
                       "of the residual to monitor convergence of the linear solver.");
    }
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
    // Written as negated in-range tests so that NaN counts as out of range.
    const LineSearchParams& ls = params.lineSearch;
    if (!(ls.alpha > 0.0f && ls.alpha < 1.0f)) {
        TARVO_LOG_ONCE(LogChannel::Warning, "Line search alpha (%g) is invalid. Valid range is (0, 1).",
                       double(ls.alpha));
    }
    if (!(ls.wolfe1 > 0.0f && ls.wolfe1 < 1.0f)) {
        TARVO_LOG_ONCE(LogChannel::Warning, "First Wolfe coefficient (%g) is invalid. Valid range is (0, 1).",
                       double(ls.wolfe1));
    }
    if (!(ls.wolfe2 > ls.wolfe1 && ls.wolfe2 < 1.0f)) {
        TARVO_LOG_ONCE(LogChannel::Warning, "Second Wolfe coefficient (%g) is invalid. Valid range is (wolfe1, 1).",
                       double(ls.wolfe2));
    }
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

SR_BeginStruct(tarvo::LineSearchParams)
    SR_Field(type)
    SR_Field(maxIter)
    SR_Field(alpha)
    SR_Field(wolfe1)
    SR_Field(wolfe2)
    SR_Field(maxRelIncrease)
SR_EndStruct()

SR_BeginStruct(tarvo::NewtonSolverParams)
    SR_Field(solverType)
    SR_Field(dResidualAssemblyPeriod)
    SR_Field(maxIter)
    SR_Field(maxElapsedTime)
    SR_Field(convergenceMode)
    SR_Field(absTol)
    SR_Field(relTol)
    SR_Field(solRelTol)
    SR_Field(stopIfNoImprovement)
    SR_Field(psdProjMode)
    SR_Field(gradientDescentFallback)
    SR_Field(fittedSaturationHessian)
    SR_Field(explosionControl)
    SR_Field(absDivTol)
    SR_Field(relDivTol)
    SR_Field(lineSearch)
    SR_Field(linearToleranceStrategy)
    SR_Field(verbosity)
    SR_Field(checkResDRes)
    SR_Field(checkResDResCount)
    SR_Field(checkResDResStep)
    SR_Field(consistencyResNorm)
    SR_Field(consistencyResNormStep)
    SR_Field(lParams)
SR_EndStruct()
// clang-format on
