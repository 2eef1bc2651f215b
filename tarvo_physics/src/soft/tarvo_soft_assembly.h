#pragma once

#include <optional>

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "actor/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_snle.h"

// The body terms of a soft actor, eight tetrahedra at a time: elasticity of its material,
// gravity, the inertia of the implicit stage, and Rayleigh damping (mass-proportional around the
// stage-start displacement, stiffness-proportional on the Green-strain change since stage start
// with the rest tangent), assembled into the actor's block in one element pass per Newton
// iteration; and the soft output queries (elastic energy, element deformation gradients,
// quadrature-point positions).
//
// Element kernels write element Hessians by one convention: they add into the diagonal and upper
// 3 x 3 blocks and then overwrite every lower block with the transpose of its upper partner.
namespace tarvo::soft {

// The element kind of a soft body's volume assembly: a tetrahedron's four nodes, three DOFs each.
struct SoftStencilElement {
    static constexpr int kNumNodes = 4;
};

using Lanes = Simd<float, 8>;
using LaneDoubles = Simd<double, 8>;
using ElementIds = NdArray<int, 8>;
using ElementVector = NdArray<Lanes, 12>;
using ElementMatrix = NdArray<Lanes, 144>;
using OnePointElement = tetrahedral::Pk3DElement<1, 1>;
using FourPointElement = tetrahedral::Pk3DElement<1, 4>;
using SoftElementOp = details::ElOpFn<SoftStencilElement, 3, 8>::Type;
// A 6 x 6 tangent per lane (entry 6r + c), Voigt order xx, yy, zz, yz, xz, xy.
using StiffnessBatch = NdArray<Lanes, 36>;

// The response of each soft material over its per-element parameters.
using NeoHookeanResponse = materials::BatchedConstitutiveResponse<SmithNeoHookeanMaterialParams, 8>;
using StVenantKirchhoffResponse = materials::BatchedConstitutiveResponse<StVenantKirchhoffMaterialParams, 8>;
using LinearElasticResponse = materials::BatchedConstitutiveResponse<LinearElasticMaterialParams, 8>;
using ActiveNeoHookeanResponse = materials::BatchedConstitutiveResponse<ActiveNeoHookeanMaterialParams, 8>;
using ShapeTargetingArapResponse = materials::BatchedConstitutiveResponse<ActiveShapeTargetingArapMaterialParams, 8>;
using ArapResponse = materials::BatchedConstitutiveResponse<ArapMaterialParams, 8>;

// The hyperelastic term of eight one-point tetrahedra: per lane w V psi(F) added to energy,
// w V P(F) g_a added to the gradient, w V g_a^T (dP/dF) g_b to the upper and diagonal Hessian
// blocks (the lower ones overwritten by transposes). Weights empty: weight 1. Null outputs are
// neither asked of the response nor computed. Always true.
template <typename Response>
bool EvaluateBatchedStressEnergy(const ElementIds& elementIds, Span<const OnePointElement> elements,
                                 const ElementVector& displacements, LaneDoubles* energy, ElementVector* gradient,
                                 ElementMatrix* hessian, bool projectToPsd, const Response& response,
                                 Span<const float> weights);

// The energy-only element operation of the elastic term (the gradient and Hessian buffers it is
// given are left alone). Holds the spans by value and the response by reference.
template <typename Response>
SoftElementOp MakeBatchedStressEnergyOp(Span<const OnePointElement> elements, const Response& response,
                                        Span<const float> weights);

// (rho c / 2) |sum_a N_a(q) (x_a - t_a)|^2 over the four points of each element, into energy
// and gradient. True when either was given.
bool BatchedMassTerm(const ElementIds& elementIds, Span<const FourPointElement> massElements, const ElementVector& x,
                     const ElementVector& target, LaneDoubles* energy, ElementVector* gradient, float density,
                     float coefficient, Span<const float> elementWeights);

// -rho g . p at the element's point p (its rest position plus the displacement there), into
// energy and gradient. True when either was given.
bool BatchedGravityTerm(const ElementIds& elementIds, Span<const OnePointElement> elements, const ElementVector& u,
                        LaneDoubles* energy, ElementVector* gradient, const NdArray<float, 3>& gravity, float density,
                        Span<const float> elementWeights);

// One lane batch of the stiffness-damping term: its elements, the positions x and U, the rate, the
// lanes' rest tangents and the switches below.
struct StiffnessDampingRequest {
    const ElementIds& elementIds;
    Span<const OnePointElement> elements;
    const ElementVector& x;
    const ElementVector& U;
    float rate = 0.0f;
    bool projectToPsd = false;
    bool includeGeometricTerm = false;
    const StiffnessBatch& stiffness;
    bool isotropic = true;
    Span<const float> elementWeights;
};

// (rate / 2) V w dE : C : dE with dE the Green-strain change from U to x and C the lane's rest
// tangent (only C[0][1] = lambda and C[3][3] = mu read when isotropic); its gradient; its
// Hessian, with the geometric part (S, or S projected positive definite with projectToPsd) when
// includeGeometricTerm. Always true.
bool BatchedStiffnessDampingTerm(const StiffnessDampingRequest& request, LaneDoubles* energy,
                                 ElementVector* gradient, ElementMatrix* hessian);

// The element operation of a Newton assembly: elasticity, gravity, inertia around
// u0 + h v0 (coefficient 1 / h^2), mass damping around u0 (massDampingRate) and stiffness damping
// (stiffnessDampingRate, on only with useStress and a positive rate), each when switched on and
// when it produces something wanted. The inertia and mass-damping Hessians are not among them:
// the mass matrix gives those. False only when no term ran.
template <typename Response>
SoftElementOp MakeBatchedBodyOp(Span<const OnePointElement> elements, Span<const FourPointElement> massElements,
                                const Response& response,
                                const materials::PerElementReferenceMaterialStiffness& referenceStiffness,
                                bool useStress, bool useGravity, bool useInertia, const NdArray<float, 3>& gravity,
                                float density, Span<const float> stageStartDisplacements,
                                Span<const float> stageStartVelocities, float timeStep, float massDampingRate,
                                float stiffnessDampingRate, bool includeGeometricTerm,
                                Span<const float> elementWeights);

using ConstFloatColumn = Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;

// Calls fn with the eight-lane response of the component's material over its per-element
// parameters (std::bad_variant_access when they are not that material's).
template <typename Fn> void VisitMaterialResponse(const CSoftMaterialParams& material, const Fn& fn) {
    std::visit(
        [&](const auto& block) {
            using Block = std::decay_t<decltype(block)>;
            using Model = materials::ConstitutiveModel<Block>;
            const auto& set = std::get<typename Model::PerElementParams>(material.perElement);
            if constexpr (Model::kTakesOracle) {
                fn(materials::MakeBatchedConstitutiveResponse<Block, 8>(set,
                                                                          materials::MaterialPsdOracle::MaxSingularValue));
            } else {
                fn(materials::MakeBatchedConstitutiveResponse<Block, 8>(set));
            }
        },
        material.material);
}

// The active elements of a sampled body (every element without the component) and their weights
// (none without the component or with an empty list).
AssemblyActiveSubset ActiveSubsetOf(const CActiveVolumeElements* active);
Span<const float> ActiveWeightsOf(const CActiveVolumeElements* active);

// What the soft body's element pass last evaluated (see ElementPassResults), with the material it
// was evaluated with: a material that differs evaluates every element again.
struct CSoftElementResults {
    ElementPassResults<12> results;
    // Where each element's terms go in the body's gradient and Hessian.
    details::ElementSlotPlan<4> slots;
    std::optional<CSoftMaterialParams> material;
};

// The slot plan of a body's element pass over every element (slots: where the body keeps it; null
// without) and what that pass then sets itself: the residual (with assembleResidual), cleared
// here instead when no plan covers it; and, with withHessian where the plan covers the Hessian,
// the Hessian's start hessianScale times the mass matrix, set a block row at a time just before
// the row's first element term (a copy of the whole matrix before the pass left most of it out of
// cache by the time the elements added into it). Otherwise the start is the caller's to write.
template <int K>
const details::ElementSlotPlan<K>* PlanBodyPass(details::ElementSlotPlan<K>* slots, const Local2GlobalMap& map,
                                                const NodalBasedStructure& structure, const CMassMatrix& massMatrix,
                                                float hessianScale, bool assembleResidual, bool withHessian,
                                                ActorSnle& snle, details::UnsetOutputs& unset) {
    const details::ElementSlotPlan<K>* plan = nullptr;
    const auto* blocks = std::get_if<OwningBlockSparseMatrix<3>>(&snle.fullDResidual);
    if (slots != nullptr) {
        plan = details::PlannedSlots<K, 3>(*slots, map, structure, blocks != nullptr ? blocks->_v.size() : 0,
                                           int(snle.fullResidual.Rows()));
    }
    if (assembleResidual && snle.fullResidual.Rows() > 0) {
        if (plan != nullptr) {
            unset.gradient = true;
        } else {
            snle.fullResidual.SetZero();
        }
    }
    const bool massFits = hessianScale == 0.0f || (blocks != nullptr && massMatrix.values.size() == blocks->_v.size());
    if (withHessian && plan != nullptr && plan->coversHessian && massFits) {
        unset.hessian = true;
        unset.hessianStart = hessianScale != 0.0f ? massMatrix.values.data() : nullptr;
        unset.hessianScale = hessianScale;
    }
    return plan;
}

// A soft body's terms into its block for one assembly pass: the requested objective, residual
// and Hessian reset, the Hessian's inertia and mass-damping part as c_M M (c_M = 1 / h^2 + alpha / h
// with inertia, else 0), and every element term in one parallel pass. h must be positive and
// finite. With results, elements whose nodes did not move since the pass that stored their terms
// are not evaluated again.
void AssembleBodyImpl(const AssemblyParams& params, ecs::CtxGlobal<CSceneGravity const> gravity, bool useGravity,
                      bool useInertia, bool useStress, const CLocal2GlobalMap& map,
                      const CNodalBasedStructure& structure, const FemDiscretization<OnePointElement>& elements,
                      const FemDiscretization<FourPointElement>& massElements, const TransformRT& rootTransform,
                      const CSoftMaterialParams& material, const CTimeIntegratorState& intState,
                      ConstFloatColumn displacements, ConstFloatColumn stageStartDisplacements,
                      ConstFloatColumn stageStartVelocities, const CMassMatrix& massMatrix, ActorSnle& snle,
                      const CActiveVolumeElements* activeVolumeElements, CSoftElementResults* results = nullptr);

// The per-actor system of the island assembly: the terms of the actor's tags that its skinned
// configuration does not take; nothing when none is left, or for a reduced-order actor whose
// projection assembles its body.
void AssembleBody(const AssemblyParams& params, ecs::CtxGlobal<CSceneGravity const> gravity,
                  ecs::OptionalTag<TagUseGravity> hasGravityTag, ecs::OptionalTag<TagUseInertia> hasInertiaTag,
                  ecs::OptionalTag<TagUseStress> hasStressTag, ecs::OptionalTag<TagRomActor> isRom,
                  const CSkinnedEnergy& skinned, const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                  const FemDiscretization<OnePointElement>& elements,
                  const FemDiscretization<FourPointElement>& massElements, const CRootTransform& root,
                  const CSoftMaterialParams& material, const CTimeIntegratorState& intState,
                  const SoftDisplacement& current, const SoftDisplacementStageStart& stageStart,
                  const SoftVelocityStageStart& stageStartVelocity, const CMassMatrix& massMatrix,
                  const CRomProjectionStrategy* romProjection, CActorSnle& snle,
                  const CActiveVolumeElements* activeVolumeElements, CSoftElementResults* results = nullptr);
// The same on an entity; false when it lacks a component the system needs.
bool AssembleBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry, entt::entity entity);

// The actor's contact terms into its block, once its detection has signalled: the response of its
// Async collisions at the boundary samples, then the boundary operation of its boundary element
// type over the touched faces (weighted by the active faces' weights when it samples a subset).
// Without collisions, or with an empty active-face list, the response is cleared and nothing is
// assembled; a reduced-order actor whose projection is per element is left untouched (its
// projection assembles its contact). Returns whether anything was assembled.
bool AssembleAsyncContact(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                          entt::entity entity);

// Adds sum over the (active) elements of w V psi(F) at the displacements to energy.
void AssembleElasticEnergy(const FemDiscretization<OnePointElement>& elements, Span<const float> weights,
                           const CSoftMaterialParams& material, const CLocal2GlobalMap& map,
                           const CNodalBasedStructure& structure, ConstFloatColumn displacements, double& energy,
                           const AssemblyActiveSubset& subset);

// ---- output queries, refreshed after every step

// The energy at the stress displacements, and once per registration the energy at rest.
void UpdateQueryElasticEnergy(entt::get_t<TagSoftActor>, ecs::OptionalTag<TagUseStress> hasStress,
                              const CStressDisplacementRef& displacement,
                              const FemDiscretization<OnePointElement>& elements, const CSoftMaterialParams& material,
                              const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                              CQueryElasticEnergy& query, const CActiveVolumeElements* activeVolumeElements);
// F of every element, nine floats row by row.
void UpdateQueryElementsDeformationGradient(entt::get_t<TagSoftActor>, entt::exclude_t<TagRomActor>,
                                            const CFinalDisplacementRef<TimeStep::Current>& displacement,
                                            const FemDiscretization<OnePointElement>& elements,
                                            const CLocal2GlobalMap& map, CQueryElementsDeformationGradient& query);
// Every element's quadrature point at rest (once) and now, in the actor's local frame.
void UpdateQueryQuadraturePointsPosition(entt::get_t<TagSoftActor>, entt::exclude_t<TagRomActor>,
                                         const CFinalDisplacementRef<TimeStep::Current>& displacement,
                                         const FemDiscretization<OnePointElement>& elements,
                                         const CLocal2GlobalMap& map, CQueryQuadraturePointsPosition& query);

// The soft fills of the query registrations and the step's query refresh.
void SetSoftQueryFills(QueryFillRoutines& routines);

} // namespace tarvo::soft
