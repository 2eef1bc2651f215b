/*
 * Sets up and translates the settings an island's solve runs on: it registers the simulation's
 * components and tags, turns the scene's solver settings into the Newton and linear solver
 * parameters of one island, and describes the settings types for reflection. The translation is
 * one-way and keeps no state: the scene's values are read, the caller's struct is filled, and
 * values such as Auto are settled from the island's dof count on the way. Two small helpers act on
 * an actor directly, one writing its prescribed pose values and one dropping what it remembers of
 * earlier steps.
 */
#include "step/tarvo_simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "scene/tarvo_capture_attributes.h"
#include "step/tarvo_integration.h"

namespace tarvo {

const RIdidive::TypeInfo& CActorConvergenceWeights::GetTypeInfo() {
    return RIdidiveTypeTraits<CActorConvergenceWeights>::GetTypeInfo();
}

const RIdidive::TypeInfo& CExternalForces::GetTypeInfo() {
    return RIdidiveTypeTraits<CExternalForces>::GetTypeInfo();
}

namespace {

// The Newton time limit in whole nanoseconds, truncated toward zero. A limit of 0 or less means
// none, and so does an infinite one; NaN, which the scene's settings check refuses, means none
// as well. Limits beyond the 64-bit range (about 292 years) saturate.
int64_t TimeLimitNanoseconds(double seconds) {
    // Negated rather than written as seconds <= 0, because each comparison with NaN is false: this
    // form sends NaN to the return, the other would let it reach the integer cast.
    if (!(seconds > 0.0) || std::isinf(seconds)) {
        return 0;
    }
    // For example 0.5 s gives 500000000, and 1.5e-9 s gives about 1.5, which the cast cuts to 1.
    const double nanoseconds = seconds * 1e9;
    // 2^63, the first value outside the range; every double below it converts exactly.
    constexpr double kOutOfRange = 9223372036854775808.0;
    // Must come before the cast, since converting a double outside the target's range is undefined
    // in C++. A limit of 1e10 s gives 1e19, above 2^63 (about 9.22e18), and saturates.
    if (nanoseconds >= kOutOfRange) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(nanoseconds);
}

} // namespace

namespace simulation {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CActorConvergenceWeights>(registry);
    ecs::RegisterComponent<CActorDofInfo>(registry);
    // Only the float instantiation is registered, the one SetDirichletBCs takes.
    ecs::RegisterComponent<CDirichletBC<float>>(registry);
    ecs::RegisterComponent<CDofOffset>(registry);
    ecs::RegisterComponent<CDofPositionsBC>(registry);
    ecs::RegisterComponent<CExternalForces>(registry);
    ecs::RegisterComponent<CMassMatrix>(registry);
    ecs::RegisterComponent<CLumpedMassMatrix>(registry);
    ecs::RegisterComponent<CTetrahedralElementMassMatrix>(registry);
    ecs::RegisterComponent<CTriangularElementMassMatrix>(registry);
    ecs::RegisterComponent<CSimulationParams>(registry);
    ecs::RegisterComponent<TagGlobalDofsChanged>(registry);
    ecs::RegisterComponent<TagUseContact>(registry);
    ecs::RegisterComponent<TagUseGravity>(registry);
    ecs::RegisterComponent<TagUseInertia>(registry);
    ecs::RegisterComponent<TagUseNewtonEulerInertia>(registry);
    ecs::RegisterComponent<TagUseStress>(registry);
}

} // namespace simulation

// Fills the parameters for an island of numDofs unknowns. The overload that also takes banded and
// smallRobots, which the island's step calls, repeats most of this mapping, so a setting added or
// changed here usually has to follow there too.
void GetIslandNewtonParams(int numDofs, const SolverParams& solverParams, NewtonSolverParams& outNewtonParams) {
    const NonLinearSolverParams& nonLinear = solverParams.nonLinearSolver;
    outNewtonParams.solverType = nonLinear.solverType;
    outNewtonParams.dResidualAssemblyPeriod = nonLinear.dResidualAssemblyPeriod;
    outNewtonParams.maxIter = nonLinear.maxIter;
    // The scene gives seconds and the solver takes whole nanoseconds; 0 stands for no limit.
    outNewtonParams.maxElapsedTime = TimeLimitNanoseconds(nonLinear.maxElapsedTimeSeconds);
    outNewtonParams.convergenceMode = nonLinear.convergenceMode;
    outNewtonParams.absTol = nonLinear.absTol;
    outNewtonParams.relTol = nonLinear.relTol;
    // The one tolerance whose name changes on the way: relStepTol becomes solRelTol.
    outNewtonParams.solRelTol = nonLinear.relStepTol;
    outNewtonParams.stopIfNoImprovement = nonLinear.stopIfNoImprovement;
    outNewtonParams.psdProjMode = nonLinear.psdProjMode;
    outNewtonParams.gradientDescentFallback = nonLinear.gradientDescentFallback;
    outNewtonParams.explosionControl = nonLinear.explosionControl;
    outNewtonParams.absDivTol = nonLinear.absDivTol;
    outNewtonParams.relDivTol = nonLinear.relDivTol;
    outNewtonParams.lineSearch.type = nonLinear.lineSearchType;
    outNewtonParams.lineSearch.maxIter = nonLinear.lineSearchMaxIter;
    outNewtonParams.lineSearch.alpha = nonLinear.lineSearchAlpha;
    outNewtonParams.lineSearch.wolfe1 = nonLinear.lineSearchWolfe1;
    outNewtonParams.lineSearch.wolfe2 = nonLinear.lineSearchWolfe2;
    outNewtonParams.lineSearch.maxRelIncrease = nonLinear.lineSearchMaxRelIncrease;
    outNewtonParams.linearToleranceStrategy = nonLinear.linearToleranceStrategy;
    outNewtonParams.verbosity = nonLinear.verbosity;

    const ExperimentalEvalParams& experimental = solverParams.experimentalEval;
    // Only these three experimental switches are handed to the Newton solver; the friction model,
    // explicit normals and the rest of the struct are not passed on here.
    outNewtonParams.fittedSaturationHessian = experimental.fittedSaturationHessian;
    outNewtonParams.consistencyResNorm = experimental.consistencyResNorm;
    outNewtonParams.consistencyResNormStep = experimental.consistencyResNormStep;

    // The linear solvers refuse Auto and -1: both are resolved here from the island's size. Small
    // systems are solved directly, which needs no preconditioner.
    const LinearSolverParams& linear = solverParams.linearSolver;
    KrylovSolverParams& out = outNewtonParams.lParams;
    // Set before the solver type is chosen, because the direct branch below replaces it with None;
    // assigned afterwards, the scene's preconditioner would come back.
    out.preconditionerType = linear.preconditionerType;
    if (linear.solverType == LinearSolverType::Auto) {
        // 50 unknowns still go to LDLT, 51 to CG, which keeps the scene's preconditioner.
        if (numDofs > 50) {
            out.solverType = LinearSolverType::CG;
        } else {
            out.solverType = LinearSolverType::LDLT;
            out.preconditionerType = PreconditionerType::None;
        }
    } else {
        // An explicit choice is taken whatever the island's size, together with the configured
        // preconditioner.
        out.solverType = linear.solverType;
    }
    out.normType = linear.normType;
    // With -1, 300 unknowns allow 300 iterations and 5000 allow 1000. An explicit limit is neither
    // raised nor capped.
    out.maxIter = linear.maxIter == -1 ? std::min(numDofs, 1000) : linear.maxIter;
    out.absTol = linear.absTol;
    out.relTol = linear.relTol;
    out.relDivTol = linear.relDivTol;
    out.restartSize = linear.restartSize;
    out.abortIfNotSpd = linear.abortIfNotSpd;
    out.verbosity = linear.verbosity;
    // -1 is already resolved here, so this catches explicit limits such as -2.
    TARVO_ASSERT_MSG(outNewtonParams.lParams.maxIter >= 0,
                     "Maximum number of linear solver iterations must not be negative.");
}

// Writes through the view into the caller's storage. The indices count from the start of that
// view, with no actor offset added, so the view has to begin at the actor's own pose entries.
void SetDirichletBCs(const CDirichletBC<float>& dirichlet,
                     Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> pose) {
    // The index list sets the count, so poseValues needs at least as many entries. An empty list
    // writes nothing, and where an index repeats, its last value stays.
    const size_t count = dirichlet.poseIndices.size();
    for (size_t i = 0; i < count; ++i) {
        pose[dirichlet.poseIndices[i]] = dirichlet.poseValues[i];
    }
}

// For use where an actor's past no longer leads to its present state. The island's method is
// chosen by the fewest earlier levels among its actors, so a single actor left with none takes its
// whole island from BDF2 or BDF3 down to Backward Euler.
void InvalidateActorStepHistory(entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    integration::ClearMultiStepIntegrationData(registry, actor);
    // Not each actor has these bounds. The bounds themselves stay as they are; only the request
    // for the next step is set.
    if (auto* bounds = registry.try_get<CConservativeStepBounds>(actor)) {
        bounds->needsNextStepRelaxation = true;
    }
}

} // namespace tarvo

// The descriptors stand outside the namespace, hence the qualified names. Fields and enumerators
// are listed by hand, so one added to a type needs its own line here. Only the last two structs
// carry the CaptureState attribute.
SR_BeginEnum(tarvo::IntegrationMethod)
    SR_EnumItem(BackwardEuler)
    SR_EnumItem(BDF2)
    SR_EnumItem(BDF3)
    SR_EnumItem(DIRK22)
    SR_EnumItem(DIRK23)
    SR_EnumItem(DIRK33)
    SR_EnumItem(SymplecticDIRK12)
    SR_EnumItem(SymplecticDIRK22)
SR_EndEnum()

SR_BeginEnum(tarvo::CoulombFrictionModel)
    SR_EnumItem(C1Regularized)
    SR_EnumItem(CinfRegularized)
SR_EndEnum()

SR_BeginStruct(tarvo::NonLinearSolverParams)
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
    SR_Field(explosionControl)
    SR_Field(absDivTol)
    SR_Field(relDivTol)
    SR_Field(lineSearchMaxIter)
    SR_Field(lineSearchAlpha)
    SR_Field(lineSearchWolfe1)
    SR_Field(lineSearchWolfe2)
    SR_Field(lineSearchMaxRelIncrease)
    SR_Field(lineSearchType)
    SR_Field(linearToleranceStrategy)
    SR_Field(verbosity)
SR_EndStruct()

SR_BeginStruct(tarvo::ExperimentalEvalParams)
    SR_Field(explicitNormals)
    SR_Field(fadeFriction)
    SR_Field(implicitNormalForceForDissipation)
    SR_Field(fittedSaturationHessian)
    SR_Field(frictionModel)
    SR_Field(consistencyResNorm)
    SR_Field(consistencyResNormStep)
SR_EndStruct()

SR_BeginStruct(tarvo::SolverParams)
    SR_Field(nonLinearSolver)
    SR_Field(linearSolver)
    SR_Field(integrationMethod)
    SR_Field(experimentalEval)
SR_EndStruct()

SR_BeginStruct(tarvo::CActorConvergenceWeights)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(values)
    SR_Field(isValid)
SR_EndStruct()

SR_BeginStruct(tarvo::CExternalForces)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(dofs)
    SR_Field(forces)
SR_EndStruct()
