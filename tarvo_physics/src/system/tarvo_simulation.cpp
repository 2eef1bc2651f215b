/*
 * Gives the simulation components their shared plumbing: registration on a registry, checks on
 * convergence weights decoded from an image, prescribed values written into a pose, and the
 * discarding of an actor's step history. The two weight checks complement each other:
 * CheckRestoredValue looks at the numbers, MayRestoreAtImageLengths at whether their count fits
 * the actor. The tables at the end describe enums and structs to the reflection that the
 * GetTypeInfo methods draw on.
 */
#include "system/tarvo_simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture_attributes.h"
#include "system/tarvo_integration.h"

namespace tarvo {

const RIdidive::TypeInfo& CActorConvergenceWeights::GetTypeInfo() {
    return RIdidiveTypeTraits<CActorConvergenceWeights>::GetTypeInfo();
}

// Returns null when the weights are acceptable, otherwise a string literal that the caller must
// not free. Neither isValid nor the number of rows is considered here.
const char* CActorConvergenceWeights::CheckRestoredValue(const CActorConvergenceWeights& weights) {
    const float* values = weights.values.Data();
    // Zero and the largest finite float pass, while -1, infinity and NaN are refused; an empty
    // array passes because the loop does not run.
    for (int64_t i = 0; i < weights.values.Size(); ++i) {
        // Written as an in-range test, so that NaN fails it.
        if (!(values[i] >= 0.0f && values[i] <= std::numeric_limits<float>::max())) {
            return "The image holds convergence weights that are negative or not finite.";
        }
    }
    // One index runs over both arrays, bounded by the size of bodyInertia, so bodyInertiaRoot must
    // hold at least as many entries. Only finiteness is tested here: a negative entry passes,
    // unlike in the loop above.
    for (size_t i = 0; i < weights.bodyInertia.size(); ++i) {
        if (!std::isfinite(weights.bodyInertia[i]) || !std::isfinite(weights.bodyInertiaRoot[i])) {
            return "The image holds convergence weights that are negative or not finite.";
        }
    }
    return nullptr;
}

bool CActorConvergenceWeights::MayRestoreAtImageLengths(const entt::basic_registry<entt::entity>& registry,
                                                        entt::entity actor, const CActorConvergenceWeights& decoded,
                                                        const CActorConvergenceWeights& live) {
    // Weights not flagged valid are accepted at any length, before the actor or its live weights
    // are looked at.
    if (!decoded.isValid) {
        return true;
    }
    // Valid weights hold one value per DOF: an image of a scene of other actors is still refused.
    if (live.values.Rows() != 0 || !registry.valid(actor)) {
        // Live weights that already have rows are not replaced by ones of another length through
        // this path. The validity test also guards the lookup below, since EnTT requires a live
        // entity for try_get.
        return false;
    }
    const auto* dofs = registry.try_get<CActorDofInfo>(actor);
    // With dofsSize 12, an image of 12 rows is accepted and one of 9 refused. An actor without
    // CActorDofInfo, or with a dofsSize of 0, is refused even when the image has no rows.
    return dofs != nullptr && dofs->dofsSize > 0 && decoded.values.Rows() == dofs->dofsSize;
}

const RIdidive::TypeInfo& CExternalForces::GetTypeInfo() {
    return RIdidiveTypeTraits<CExternalForces>::GetTypeInfo();
}

namespace simulation {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CActorConvergenceWeights>(registry);
    ecs::RegisterComponent<CActorDofInfo>(registry);
    // A template component is registered per instantiation: this line covers float, and another
    // scalar type would need its own.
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

// The pose is a view passed by value, so the writes land in the caller's storage. Indices count
// from the start of that view and are not range-checked here, and poseValues must be at least as
// long as poseIndices. Indices {2, 5} with values {0.5, 1} set pose[2] to 0.5 and pose[5] to 1,
// leaving the rest alone; for a repeated index the later value wins.
void SetDirichletBCs(const CDirichletBC<float>& dirichlet,
                     Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> pose) {
    const size_t count = dirichlet.poseIndices.size();
    for (size_t i = 0; i < count; ++i) {
        pose[dirichlet.poseIndices[i]] = dirichlet.poseValues[i];
    }
}

// Needed when an actor's state no longer continues from its earlier steps: a multi-step method
// such as BDF2 builds the next step from stored past states, which would then describe a different
// motion.
void InvalidateActorStepHistory(entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    integration::ClearMultiStepIntegrationData(registry, actor);
    // The bounds are optional, and an actor without them just has its integration data cleared.
    // The flag is only raised here, so repeated calls before the next step have the same effect as
    // one.
    if (auto* bounds = registry.try_get<CConservativeStepBounds>(actor)) {
        bounds->needsNextStepRelaxation = true;
    }
}

} // namespace tarvo

// These tables stand outside namespace tarvo, so each type is spelled with its full name. Items
// and fields are listed by hand: a new enum value or struct member stays unknown to the reflection
// until it gets a line here.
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
    SR_Field(exactBendingHessian)
    SR_Field(rotationOnGroup)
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
