#pragma once

#include <cstdint>
#include <variant>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/soft_material_params.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_rom_params.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

// Soft bodies: the actors' materials (the actor-level record of the chosen model, the same
// parameters per element in the form the element kernels read, with Lame parameters in place of
// Young's modulus and Poisson ratio, and each element's stiffness at rest for stiffness damping),
// their own components, and the systems that carry a soft actor through the step: stage
// systems, mass, recentring and node state.
namespace tarvo {

namespace materials {

// A soft material's stiffness at rest, dS/dE in Voigt order (xx, yy, zz, yz, xz, xy) as 6 x 6
// floats row by row: none, one for every element, or one per element in element order.
// isotropic: built for a Lame material or ARAP (false for the active ones, and when empty).
struct PerElementReferenceMaterialStiffness {
    DynamicArray<NdArray<float, 6, 6>> matrices;
    bool isotropic = false;

    friend bool operator==(const PerElementReferenceMaterialStiffness&,
                           const PerElementReferenceMaterialStiffness&) = default;
};

} // namespace materials

// The rigid transform of a soft body at its evaluation point (below), in the actor's local frame:
// the rotation of the local deformation there and the point's current position. The identity at
// rest. Present only on actors created with recentring; captured.
struct CRigidTransformEval {
    using ReflectedComponent = CRigidTransformEval;
    TransformRT value;

    // The recentering turns and moves the body by it: a unit rotation and a placement, as every
    // step writes.
    static const char* CheckRestoredValue(const CRigidTransformEval& eval) {
        return IsSteppablePose(eval.value) ? nullptr : kRestoredPoseProblem;
    }
};

// A point inside one element of the rest mesh with what evaluating the body's motion there needs,
// computed once at creation: the element, the point's barycentric coordinates of nodes 1 to 3 (node
// 0 has one minus their sum), the point, the element's reference Jacobian J = sum_a x_a dN_a/dxi
// (row-major), the shape values and their rest-coordinate gradients at the point, J^-1 (row-major)
// and det J.
template <typename Element> struct CRigidTransformEvalPointT {
    int32_t elementIndex = -1;
    NdArray<float, 3> localCoordinates{};
    NdArray<float, 3> referencePoint{};
    NdArray<NdArray<float, 3>, 3> referenceJacobian{};
    NdArray<float, 4> shapeValues{};
    NdArray<NdArray<float, 3>, 4> shapeGradients{};
    NdArray<NdArray<float, 3>, 3> inverseJacobian{};
    float jacobianDeterminant = 0.0f;

    bool IsValid() const { return elementIndex >= 0; }
};

// How a reduced-order soft actor projects its assembly: the soft assembly reads it to project
// element by element.
struct CRomProjectionStrategy : NoCopy {
    experimental::RomProjectionStrategy value = experimental::RomProjectionStrategy::ActorLevelProjection;
};

// Which terms the posed configuration of a skinned soft body contributes; all false on a plain
// soft actor.
struct CSkinnedEnergy : NoCopy {
    bool hasGravity = false;
    bool hasInertia = false;
    bool hasStress = false;
};

// The displacements stresses and elastic energies are measured from: a view of the actor's current
// displacement slice, which is sized once at creation and never reallocated.
struct CStressDisplacementRef {
    int32_t size = 0;
    float* data = nullptr;
};

// What the export of a soft actor writes back into its parameters.
struct CSoftExportParams {
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::Default;
};

// Every per-element array of a soft material holds a single entry, which is every element's value,
// or one entry per element (six per element for shapeTargetTensor); a group of arrays is judged by
// one of them (lambda and mu by mu; alpha, length and anisoDir by alpha; stiffness and
// shapeTargetTensor by stiffness).
struct CSoftMaterialParams {
    // In SoftMaterialType order: the index is the actor's material type. Kept as it was set, so
    // its strategies may still say MaterialDefault.
    using Material = std::variant<SmithNeoHookeanMaterialParams, StVenantKirchhoffMaterialParams,
                                  LinearElasticMaterialParams, ActiveNeoHookeanMaterialParams,
                                  ActiveShapeTargetingArapMaterialParams, ArapMaterialParams>;
    // Empty until the material is first set; then the set of the material type (Lame parameters
    // for the three Lame materials), its strategies always resolved (never MaterialDefault).
    using PerElement =
        std::variant<std::monostate, materials::PerElementLameParams, materials::PerElementArapParams,
                     materials::PerElementActiveShapeTargetingArapParams, materials::PerElementActiveNeoHookeanParams>;

    Material material;
    PerElement perElement;
    // Empty while stiffnessDampingCoefficient is not positive.
    materials::PerElementReferenceMaterialStiffness referenceStiffness;
    float density = 0.0f;
    float massDampingCoefficient = 0.0f;
    float stiffnessDampingCoefficient = 0.0f;
    bool stiffnessDampingIncludeGeometricTerm = false;

    SoftMaterialType GetMaterialType() const { return static_cast<SoftMaterialType>(material.index()); }

    friend bool operator==(const CSoftMaterialParams&, const CSoftMaterialParams&) = default;
};

namespace soft {

// E, nu <-> lambda, mu in single precision (the inverse with one fused multiply-add), and the
// fibre direction (cos t cos p, sin p, sin t cos p) of the angles t, p in radians.
struct LameParameters {
    float lambda;
    float mu;
};
LameParameters LameFromYoungsModulus(float youngsModulus, float poissonRatio);
void YoungsModulusFromLame(float lambda, float mu, float& youngsModulus, float& poissonRatio);
NdArray<float, 3> AnisotropyDirection(float theta, float phi);

// Lame parameters for count entries, entry i from youngsModulus[i] and poissonRatio[i].
materials::PerElementLameParams MakePerElementLameParams(Span<const float> youngsModulus,
                                                         Span<const float> poissonRatio, size_t count,
                                                         MaterialPsdStrategy psdStrategy);

// The record of the actor: its type, the block of that type and the density and damping fields;
// the other blocks keep what the caller put there.
void GetMaterialParams(const CSoftMaterialParams& component, SoftMaterialParams& params);

// As GetMaterialParams, with the block of the material type holding element elementIndex's
// parameters and the stored (resolved) strategies. The caller checks the index.
void GetMaterialParamsField(const CSoftMaterialParams& component, int elementIndex, SoftMaterialParams& params);

// Applies a validated record: the block of its type, the density and damping fields, a uniform
// per-element set (any per-element values are dropped) and the reference stiffness.
void SetMaterialParams(const SoftMaterialParams& params, CSoftMaterialParams& component);

// Replaces the per-element set by per-element data for elementCount elements, of the actor's
// material type. A strategy in the data that contradicts an explicit one of the actor's record is
// refused; the reference stiffness is rebuilt whenever the data passed validation and its type.
void SetMaterialParamsField(const PerElementSoftMaterialData* data, int elementCount, CSoftMaterialParams& component,
                            Error& error);

// Sets one element from the block of params' type, whose strategies must agree with the stored
// ones (its density is ignored). A uniform set is widened to elementCount entries first, the new
// entries taking the actor-level values. On any failure nothing changes.
void SetMaterialParamsField(const SoftMaterialParams& params, int elementIndex, int elementCount,
                            CSoftMaterialParams& component, Error& error);

// Whether params is of the actor's material type and its strategies, resolved, are the stored
// ones (always, for the linear elastic material, which projects nothing).
bool IsMaterialParamsFieldCompatible(const CSoftMaterialParams& component, const SoftMaterialParams& params);

// The reference stiffness for elementCount elements from the per-element set (cleared while the
// stiffness-damping coefficient is not positive), and the update after element elementIndex was
// set: a single matrix is widened to elementCount copies, then that element's is recomputed.
void UpdateReferenceStiffness(CSoftMaterialParams& component, int elementCount);
void UpdateElementReferenceStiffness(CSoftMaterialParams& component, int elementIndex, int elementCount);


// ---- stage systems: the Default displacement layer of one soft actor, 3 floats per node

using SoftDisplacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using SoftDisplacementPrevious =
    CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Previous>;
using SoftDisplacementStageStart =
    CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::StageStart>;
using SoftVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using SoftVelocityPrevious = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Previous>;
using SoftVelocityStageStart =
    CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::StageStart>;
using SoftVelocitySlices = CIntegrationVelocitySlices<DisplacementLayer::Default>;
using SoftFilter = entt::get_t<TagSoftActor>;
using NotRom = entt::exclude_t<TagRomActor>;

// At the scene's pre-step: the current state becomes the previous one and the current velocity
// zero (nothing is resized).
void EntityIncrementStep(SoftFilter, NotRom, const SoftDisplacement& current, SoftVelocity& currentVelocity,
                         SoftDisplacementPrevious& previous, SoftVelocityPrevious& previousVelocity);
// Before the first stage: the stage store, the step history and the step start, for displacements
// and velocities, from the previous slices.
void EntityPreFirstStage(SoftFilter, NotRom, const CTimeIntegratorState& intState,
                         const SoftDisplacementPrevious& previous, const SoftVelocityPrevious& previousVelocity,
                         CIntegrationDisplacementSlices& displacements, SoftVelocitySlices& velocities);
// Before every stage: the stage-start slices from the step start and the solved stages.
void EntityPreStage(SoftFilter, NotRom, const CTimeIntegratorState& intState,
                    const CIntegrationDisplacementSlices& displacements, const SoftVelocitySlices& velocities,
                    SoftDisplacementStageStart& stageStart, SoftVelocityStageStart& stageStartVelocity);
// After every stage: velocity = (u - u_stageStart) / h, both the stage start's after a diverged
// stage, and both kept as the stage's result.
void EntityPostStage(SoftFilter, NotRom, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const SoftDisplacementStageStart& stageStart, const SoftVelocityStageStart& stageStartVelocity,
                     SoftDisplacement& current, SoftVelocity& currentVelocity,
                     CIntegrationDisplacementSlices& displacements,
                     SoftVelocitySlices& velocities);
// After the last stage: the step's result from the stages.
void EntityPostLastStage(SoftFilter, NotRom, const CTimeIntegratorState& intState, SoftDisplacement& current,
                         SoftVelocity& currentVelocity, const CIntegrationDisplacementSlices& displacements,
                         const SoftVelocitySlices& velocities);
// The island solution's view of the actor: its current displacements, as many as the view holds.
void EntityGetSolution(DenseVectorViewOf<float> solution, const SoftDisplacement& current);
// The view into the current displacements (resized to the view).
void EntitySetSolution(ConstDenseVectorViewOf<float> solution, SoftDisplacement& current);
// u = the actor's pose entries of the island solution, or that plus its increment entries.
void EntityPostNewSolution(ConstDenseVectorViewOf<float> solution, const CDofOffset& offset,
                           const CActorDofInfo& info, SoftDisplacement& current);
void EntityPostNewIncrement(ConstDenseVectorViewOf<float> solution, ConstDenseVectorViewOf<float> increment,
                            const CDofOffset& offset, const CActorDofInfo& info, SoftDisplacement& current);

// density x rest volume of the tetrahedral mesh; the entity must be a soft actor (an assertion).
float GetActorMass(const entt::basic_registry<entt::entity>& registry, entt::entity entity);

// The soft actor's weight over the face of a cube of its rest volume (density x gravity x that
// cube's edge), in Pa: the load its contacts' stiffness follows (CContactOwnWeightPressure), as a
// rigid body's weight over its footprint does. 0 without gravity on it.
float OwnWeightPressure(const entt::basic_registry<entt::entity>& registry, entt::entity entity);

// ---- mass

// The consistent mass matrix of every element (four-point quadrature, density times N_a N_b per
// component), the whole body's in the 3 x 3 block pattern of the actor's system block (whose
// derivative must be 3 x 3 block-sparse, else std::bad_variant_access before anything changes),
// and its row sums. With an active set only its elements count, each scaled by its weight.
void UpdateSoftMass(const CActorSnle& snle, const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                    const CSoftMaterialParams& material,
                    const FemDiscretization<tetrahedral::Pk3DElement<1, 4>>& discretization,
                    const CFullSparsityPattern& pattern, CMassMatrix& massMatrix,
                    CPerElementMassMatrix<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>& elementMatrices,
                    CLumpedMassMatrix& lumped, const CActiveVolumeElements* activeVolumeElements);
// The same over an entity's components; false (nothing changed) when it lacks any of them.
bool UpdateSoftMass(entt::basic_registry<entt::entity>& registry, entt::entity entity);

// ---- recentring

using EvalPoint = CRigidTransformEvalPointT<tetrahedral::Pk3DElement<1, 1>>;

// The evaluation point at `point` inside element `element` of the rest mesh.
EvalPoint MakeEvalPoint(const tetrahedral::Pk3DElement<1, 1>& element, const NdArray<float, 3>& point);

// The rotation of the polar decomposition of the deformation gradient at the point and the point's
// current position, from the displacements. The rotation is kept when the polar factor is not a
// proper rotation (an inverted or degenerate element there).
void ComputeTransformAtEvalPoint(ConstDenseVectorViewOf<float> displacements, const CLocal2GlobalMap& map,
                                 const EvalPoint& point, TransformRT& transform);
void UpdateRigidTransformEval(const SoftDisplacement& current, const CLocal2GlobalMap& map, const EvalPoint& point,
                              CRigidTransformEval& eval);

// When the rigid motion at the evaluation point exceeds the thresholds (inclusive), moves it into
// the root transform and re-expresses the displacements, velocities and bounding volumes in the new
// local frame.
void RecenterSolutionUsingRigidTransformEval(SoftFilter, NotRom, const RecenteringParams& params,
                                             const CSimplicialMesh& mesh, const EvalPoint& point, CRootTransform& root,
                                             SoftDisplacement& current, SoftDisplacementPrevious& previous,
                                             CIntegrationDisplacementSlices& displacements,
                                             SoftVelocity& currentVelocity, SoftVelocityPrevious& previousVelocity,
                                             SoftVelocitySlices& velocities, CRigidTransformEval& eval,
                                             CBoundingVolume<TimeStep::Current>* currentVolume,
                                             CBoundingVolume<TimeStep::Previous>* previousVolume);

// The rigid linear velocity of the local box centre and the angular velocity from the change of the
// root transform over the step just taken.
void UpdateRigidVelocity(SoftFilter, NotRom, ecs::CtxGlobal<CSceneTime const> time, const CRootTransform& root,
                         const CBoundingVolume<TimeStep::Current>& volume, CPrevRigidVelocity& velocity);

// The local axis-aligned box of the boundary nodes at rest plus the displacement at step S.
template <TimeStep S>
void UpdateBounds(const CColliderInfo& collider, const CTetrahedralMesh& mesh, const CFinalDisplacementRef<S>& displacement,
                  CBoundingVolume<TimeStep::Current>& volume);

// The actor's own tetrahedral map moved to its displacement at step S, so that others' points
// are looked up in the body where it is.
template <TimeStep S>
void UpdateMap(SoftFilter, NotRom,
               const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, S>& displacement,
               CSdfMapping<S>& mapping);

} // namespace soft

// F = R S with R orthogonal and S symmetric positive semi-definite; every matrix as three rows of
// four floats (the fourth not read). R is a reflection when det F < 0.
void ComputePolarDecomposition3x3(const NdArray<Simd<float, 4>, 3>& F, NdArray<Simd<float, 4>, 3>& R,
                                  NdArray<Simd<float, 4>, 3>& S);

// dst_k = A (X_k + src_k) + t - X_k for every node k of the flat 3-vectors, with the affine map
// given as four columns (A's three, then t); dst may be src.
void ArrayTransformDisplacements(DenseVectorViewOf<float> dst, ConstDenseVectorViewOf<float> src,
                                 ConstDenseVectorViewOf<float> refCoordsFlat, const NdArray<Simd<float, 4>, 4>& columns);
// dst_k = R src_k, R given as three columns; dst may be src.
void ArrayRotate(DenseVectorViewOf<float> dst, ConstDenseVectorViewOf<float> src,
                 const NdArray<Simd<float, 4>, 3>& columns);

// dst[i] = a[i] - b[i] over dst's length, in parallel chunks of at least 8192 values.
void ArraySub(Span<float> dst, Span<const float> a, Span<const float> b);

// The user's overwrites of a deformable actor's node state, in its local frame. Each does nothing
// when error already holds a failure, reports its failures without changing anything, and ends the
// actor's step history.
void SetNodePositionsLocal(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                           Span<const float> positions, Error& error);
void SetNodeVelocitiesLocal(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                            Span<const float> velocities, Error& error);
void SetZeroDisplacements(entt::basic_registry<entt::entity>& registry, entt::entity entity, Error& error);
void SetZeroVelocities(entt::basic_registry<entt::entity>& registry, entt::entity entity, Error& error);

} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CRigidTransformEval)
