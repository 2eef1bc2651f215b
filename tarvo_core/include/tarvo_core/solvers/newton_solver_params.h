#pragma once

// The nonlinear solver's settings: its methods, convergence modes, PSD-projection modes, line
// searches and linear tolerance strategies, the saturation-Hessian switches, the record a Newton
// solve runs with (NewtonSolverParams) and the limits of its settings. Kept apart from the solver
// itself so that the scene settings can name them without the solver templates. A setting carries
// the name it has in the scene's settings, so that one check serves both records.

#include <cmath>
#include <cstdint>
#include <limits>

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

struct NewtonSolverParams {
    NonLinearSolverType solverType = NonLinearSolverType::Newton;
    // An assembled derivative serves at most this many iterations.
    int32_t dResidualAssemblyPeriod = 1;
    int32_t maxIter = 4;
    // Wall-time limit of one solve; 0 or less, or infinity: none. NaN is refused (IsNewtonTimeLimit).
    // The solver counts it in whole nanoseconds (NewtonTimeLimitNanoseconds).
    double maxElapsedTimeSeconds = 0.0;
    NonLinearSolverConvergenceMode convergenceMode = NonLinearSolverConvergenceMode::PerActorWeighted;
    float absTol = 0.001f;
    // Relative to the residual norm of iteration 0.
    float relTol = 1e-6f;
    // Step tolerance relative to the solution norm: 10 float epsilons.
    float relStepTol = 1.1920929e-6f;
    bool stopIfNoImprovement = false;
    PsdProjectionMode psdProjMode = PsdProjectionMode::Always;
    // The last try steps along the negative residual.
    bool gradientDescentFallback = false;
    SaturationHessianParams fittedSaturationHessian;
    // Divergence check after every step.
    bool explosionControl = true;
    float absDivTol = 1e9f;
    float relDivTol = 1e4f;
    LineSearchType lineSearchType = LineSearchType::ResidualNorm;
    // Trials per step.
    int32_t lineSearchMaxIter = 4;
    // Step reduction factor.
    float lineSearchAlpha = 0.5f;
    // Sufficient-decrease and curvature coefficients.
    float lineSearchWolfe1 = 1e-4f;
    float lineSearchWolfe2 = 0.9f;
    // Objective increase the Simple search tolerates, relative to the current objective.
    float lineSearchMaxRelIncrease = 0.0f;
    LinearToleranceStrategy linearToleranceStrategy = LinearToleranceStrategy::EisenstatWalker2;
    VerbosityLevel verbosity = VerbosityLevel::Warning;
    // Residual/derivative and residual-norm consistency checks, run every iteration when on.
    bool checkResDRes = false;
    int32_t checkResDResCount = 10;
    float checkResDResStep = 1e-4f;
    bool consistencyResNorm = false;
    float consistencyResNormStep = 1e-4f;
    KrylovSolverParams linearSolver;
};

// The time limit's rule, one for the solver's record and a scene's settings: 0 or less means no
// limit, and so does infinity (a limit never reached); NaN means nothing and is refused with
// kNewtonTimeLimitRefusal.
inline bool IsNewtonTimeLimit(double seconds) {
    return !std::isnan(seconds);
}
inline constexpr const char* kNewtonTimeLimitRefusal =
    "Non-linear solver time limit (NonLinearSolverParams::maxElapsedTimeSeconds) must not be NaN; 0 or less, or "
    "infinity, means no limit.";

// The time limit in whole nanoseconds, truncated toward zero; 0 for none (a limit of 0 or less,
// an infinite one, one below a nanosecond, or NaN, which a scene refuses). Limits beyond the
// 64-bit range (about 292 years) saturate.
inline int64_t NewtonTimeLimitNanoseconds(double seconds) {
    if (!(seconds > 0.0) || std::isinf(seconds)) {
        return 0;
    }
    const double nanoseconds = seconds * 1e9;
    // 2^63, the first value outside the range; every double below it converts exactly.
    constexpr double kOutOfRange = 9223372036854775808.0;
    if (nanoseconds >= kOutOfRange) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(nanoseconds);
}

// ---- the limits of the nonlinear settings

// What a broken limit leads to.
enum class NewtonLimitKind : int32_t {
    // An enumeration value that names no item: a scene refuses it before checking any value.
    Enumeration = 0,
    // A value a scene refuses.
    Refused = 1,
    // A value a scene refuses too (with `refusal`); a solver set up with it warns and runs with it.
    Warned = 2,
};

// One broken limit. `message` is printf-style, with one %g for `value` when the kind is Warned;
// `refusal` is the text a scene refuses the value with, naming its setting. `id` numbers the
// limits, so that each warning can be logged once.
struct NewtonLimitBreach {
    NewtonLimitKind kind;
    int32_t id;
    const char* message;
    double value;
    const char* refusal;
};

inline constexpr int32_t kNumNewtonLimits = 17;

// The nonlinear settings' limits, for either record (the scene's nonlinear section, NewtonSolverParams);
// the solver warns through it, a scene checks its own table of ranges, which narrows some. Calls
// report(NewtonLimitBreach) for every broken limit, each kind in the order its messages are reported.
template <typename Settings, typename Report> void CheckNewtonLimits(const Settings& s, Report&& report) {
    // Compared as unsigned, so that negative values fail too.
    const auto above = [](auto value, uint32_t largest) { return static_cast<uint32_t>(value) > largest; };
    const auto enumeration = [&](bool broken, int32_t id, const char* message) {
        if (broken) {
            report(NewtonLimitBreach{NewtonLimitKind::Enumeration, id, message, 0.0, message});
        }
    };
    enumeration(above(s.solverType, 2), 0, "Invalid non-linear solver type (NonLinearSolverParams::solverType).");
    enumeration(above(s.psdProjMode, 3), 1, "Invalid PSD projection mode (NonLinearSolverParams::psdProjMode).");
    enumeration(above(s.lineSearchType, 6), 2, "Invalid line search type (NonLinearSolverParams::lineSearchType).");
    enumeration(above(s.linearToleranceStrategy, 3), 3,
                "Invalid strategy for adaptive linear solver tolerance "
                "(NonLinearSolverParams::linearToleranceStrategy).");
    enumeration(above(s.convergenceMode, 1), 4,
                "Invalid non-linear solver convergence mode (NonLinearSolverParams::convergenceMode).");

    // -0.0f compares equal to 0 and passes.
    const auto nonNegativeAndFinite = [](float value) { return std::isfinite(value) && value >= 0.0f; };
    const auto refused = [&](bool broken, int32_t id, const char* message) {
        if (broken) {
            report(NewtonLimitBreach{NewtonLimitKind::Refused, id, message, 0.0, message});
        }
    };
    refused(s.maxIter < 1, 5, "At least 1 non-linear solver iteration (NonLinearSolverParams::maxIter) is required.");
    refused(!nonNegativeAndFinite(s.absTol), 6,
            "Non-linear solver absolute tolerance (NonLinearSolverParams::absTol) must be non-negative and finite.");
    refused(!nonNegativeAndFinite(s.relTol), 7,
            "Non-linear solver relative tolerance (NonLinearSolverParams::relTol) must be non-negative and finite.");
    refused(!IsNewtonTimeLimit(s.maxElapsedTimeSeconds), 8, kNewtonTimeLimitRefusal);
    refused(s.lineSearchType != LineSearchType::None && s.lineSearchMaxIter < 1, 9,
            "At least 1 line search iteration (NonLinearSolverParams::lineSearchMaxIter) is required. To run "
            "without line search, use 'LineSearchType::None'.");
    // A divergence tolerance of 0 or less calls every step diverged; infinity turns its test off.
    const auto positive = [](float value) { return value > 0.0f; };
    refused(!positive(s.absDivTol), 13,
            "Non-linear solver absolute divergence tolerance (NonLinearSolverParams::absDivTol) must be positive.");
    refused(!positive(s.relDivTol), 14,
            "Non-linear solver relative divergence tolerance (NonLinearSolverParams::relDivTol) must be positive.");
    refused(!nonNegativeAndFinite(s.relStepTol), 15,
            "Non-linear solver relative step tolerance (NonLinearSolverParams::relStepTol) must be non-negative and "
            "finite.");
    refused(!nonNegativeAndFinite(s.lineSearchMaxRelIncrease), 16,
            "Line search relative increase (NonLinearSolverParams::lineSearchMaxRelIncrease) must be non-negative and "
            "finite.");

    // Written as negated in-range tests so that NaN counts as out of range.
    const auto warned = [&](bool broken, int32_t id, const char* message, float value, const char* refusal) {
        if (broken) {
            report(NewtonLimitBreach{NewtonLimitKind::Warned, id, message, double(value), refusal});
        }
    };
    warned(!(s.lineSearchAlpha > 0.0f && s.lineSearchAlpha < 1.0f), 10,
           "Line search alpha (%g) is invalid. Valid range is (0, 1).", s.lineSearchAlpha,
           "Line search alpha (NonLinearSolverParams::lineSearchAlpha) must lie in (0, 1).");
    warned(!(s.lineSearchWolfe1 > 0.0f && s.lineSearchWolfe1 < 1.0f), 11,
           "First Wolfe coefficient (%g) is invalid. Valid range is (0, 1).", s.lineSearchWolfe1,
           "First Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe1) must lie in (0, 1).");
    warned(!(s.lineSearchWolfe2 > s.lineSearchWolfe1 && s.lineSearchWolfe2 < 1.0f), 12,
           "Second Wolfe coefficient (%g) is invalid. Valid range is (wolfe1, 1).", s.lineSearchWolfe2,
           "Second Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe2) must lie in (lineSearchWolfe1, 1).");
}

// Logs on the Warning channel, at most once per process each and whatever `verbosity` says, the
// settings that contradict each other and those CheckNewtonLimits warns about. Nothing is rejected
// or changed: the solver runs with the values as they are.
TARVO_CORE_API void WarnInconsistentNewtonParams(const NewtonSolverParams& params);

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::NonLinearSolverType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::NonLinearSolverConvergenceMode)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::PsdProjectionMode)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LineSearchType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::LinearToleranceStrategy)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::SaturationHessianParams)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::NewtonSolverParams)
