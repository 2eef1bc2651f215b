#pragma once

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "shell/tarvo_shell.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

// A shell's share of a stage's incremental potential, eight triangle stencils at a time: inertia
// and mass damping through the consistent mass, gravity as the absolute potential of the
// triangles' centroids, membrane and bending energy with stiffness damping from the shell element
// kernel, and constant external point forces; and the shell's step and stage systems.
namespace tarvo::shell {

using Lanes = Simd<float, 8>;
using LaneDoubles = Simd<double, 8>;
using ElementIds = NdArray<int, 8>;
using StencilVector = NdArray<Lanes, 18>;
using StencilMatrix = NdArray<Lanes, 324>;
using OnePointTriangle = triangular::Pk2DElement<1, 1>;
using ThreePointTriangle = triangular::Pk2DElement<1, 3>;
using ShellElementOp = details::ElOpFn<fem::ShellStencilElement, 3, 8>::Type;
using ConstFloatColumn = Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using FloatColumn = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;

using ShellDisplacement = soft::SoftDisplacement;
using ShellDisplacementPrevious = soft::SoftDisplacementPrevious;
using ShellDisplacementStageStart = soft::SoftDisplacementStageStart;
using ShellVelocity = soft::SoftVelocity;
using ShellVelocityPrevious = soft::SoftVelocityPrevious;
using ShellVelocityStageStart = soft::SoftVelocityStageStart;
using ShellVelocitySlices = soft::SoftVelocitySlices;
using ShellFilter = entt::get_t<TagShellActor>;

// -rho g . x at each triangle's centroid (rest position plus the mean displacement of its three
// vertices, rows 0..8), into energy and gradient. True when either was given; no Hessian.
bool AddGravityTerm(const ElementIds& elementIds, Span<const OnePointTriangle> elements,
                    const StencilVector& displacements, LaneDoubles* energy, StencilVector* gradient,
                    const NdArray<float, 3>& gravity, float density);

// (rho s / 2) |sum_v N_v(q) (x_v - t_v)|^2 over the three points of each triangle, into energy and
// gradient (rows 0..8). True when either was given; the Hessian is s times the mass matrix.
bool AddInertiaTerm(const ElementIds& elementIds, Span<const ThreePointTriangle> elements,
                    const StencilVector& displacements, const NdArray<Lanes, 9>& target, LaneDoubles* energy,
                    StencilVector* gradient, float density, float scale);

// The element operation of one Newton assembly over the padded 18-entry stencil rows; the bending
// Hessian exact when exactBending and not projected, else its Gauss-Newton form. It writes the
// lane Hessian over whole (the inertia's Hessian is the mass matrix's part): the assembler need
// not clear it.
ShellElementOp MakeBatchedBodyOp(const Local2GlobalMap& map, Span<const OnePointTriangle> onePoint,
                                 Span<const ThreePointTriangle> threePoint, bool useGravity, float membraneLambda,
                                 float membraneMu, float bendingAlpha, float bendingBeta,
                                 const NdArray<float, 3>& localGravity, float density, float h,
                                 Span<const float> stageStartDisplacements, Span<const float> stageStartVelocities,
                                 float invH2, float massDampingRate, float stiffnessDampingRate,
                                 bool exactBending = false);

// Constant point forces given in world axes: three consecutive entries on 3n, 3n+1, 3n+2 are one
// force on node n, any other entry a force along its own dof's axis; each is brought into the
// actor's axes by the inverse root rotation. Objective -= F . u_n, residual rows of n -= F.
void AddExternalForces(const CExternalForces& forces, const TransformRT& worldFromLocal,
                       ConstFloatColumn displacements, double* objective, FloatColumn* residual);

// What the shell's element pass last evaluated (see ElementPassResults).
struct CShellElementResults {
    ElementPassResults<18> results;
    // Where each stencil's terms go in the body's gradient and Hessian.
    details::ElementSlotPlan<6> slots;
};

// The shell's body terms into its block: the requested outputs reset, the Hessian set to
// (1/h^2 + a) M, then the element pass and the external forces. h must be positive.
// exactBendingHessian chooses the bending Hessian as MakeBatchedBodyOp's exactBending does. With
// results, stencils whose nodes did not move since the pass that stored their terms are not
// evaluated again.
void AssembleBody(const AssemblyParams& params, ShellFilter, ecs::CtxGlobal<CSceneGravity const> gravity,
                  ecs::OptionalTag<TagUseGravity> useGravity, const CLocal2GlobalMap& map,
                  const CNodalBasedStructure& structure, const FemDiscretization<OnePointTriangle>& onePoint,
                  const FemDiscretization<ThreePointTriangle>& threePoint, const CRootTransform& root,
                  const CShellMaterialParams& material, const CTimeIntegratorState& intState,
                  const ShellDisplacement& current, const ShellDisplacementStageStart& stageStart,
                  const ShellVelocityStageStart& stageStartVelocity, const CMassMatrix& massMatrix,
                  const CExternalForces& externalForces, CActorSnle& snle, bool exactBendingHessian = false,
                  CShellElementResults* results = nullptr);
// The requested parts of the shell's block as the element assembler's outputs; the Hessian must
// be the 3 x 3 block-sparse matrix when requested.
AssemblyOutputs OutputsOf(const AssemblyParams& params, ActorSnle& snle);
// The same on an entity (the island assembly's hook); false when a component is missing.
bool AssembleBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry, entt::entity entity);

// ---- step and stage systems: a shell's slices step exactly as a soft body's do

void EntityIncrementStep(ShellFilter, const ShellDisplacement& current, ShellVelocity& currentVelocity,
                         ShellDisplacementPrevious& previous, ShellVelocityPrevious& previousVelocity);
void EntityPreFirstStage(ShellFilter, const CTimeIntegratorState& intState, const ShellDisplacementPrevious& previous,
                         const ShellVelocityPrevious& previousVelocity, CIntegrationDisplacementSlices& displacements,
                         ShellVelocitySlices& velocities);
void EntityPreStage(ShellFilter, const CTimeIntegratorState& intState,
                    const CIntegrationDisplacementSlices& displacements, const ShellVelocitySlices& velocities,
                    ShellDisplacementStageStart& stageStart, ShellVelocityStageStart& stageStartVelocity);
// v = (u - u0) / h; a diverged stage leaves the shell at its stage start, at its velocities.
void EntityPostStage(ShellFilter, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const ShellDisplacementStageStart& stageStart, const ShellVelocityStageStart& stageStartVelocity,
                     ShellDisplacement& current,
                     ShellVelocity& currentVelocity, CIntegrationDisplacementSlices& displacements,
                     ShellVelocitySlices& velocities);
void EntityPostLastStage(ShellFilter, const CTimeIntegratorState& intState, ShellDisplacement& current,
                         ShellVelocity& currentVelocity, const CIntegrationDisplacementSlices& displacements,
                         const ShellVelocitySlices& velocities);
void EntityPostNewSolution(ConstDenseVectorViewOf<float> solution, ShellFilter, const CDofOffset& offset,
                           const CActorDofInfo& info, ShellDisplacement& current);
void EntityPostNewIncrement(ConstDenseVectorViewOf<float> solution, ConstDenseVectorViewOf<float> increment,
                            ShellFilter, const CDofOffset& offset, const CActorDofInfo& info,
                            ShellDisplacement& current);

// The local box of every mesh vertex plus its displacement at step S, grown by the point-cloud
// radius when the shell collides as a point cloud.
template <TimeStep S>
void UpdateBounds(ShellFilter, const CTriangularMesh& mesh, const CFinalDisplacementRef<S>& displacement,
                  const CPointCloudColliderParams* pointCloud, CBoundingVolume<TimeStep::Current>& volume);

} // namespace tarvo::shell
