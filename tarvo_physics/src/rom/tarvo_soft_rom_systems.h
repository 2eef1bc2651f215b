#pragma once

// The per-entity systems of reduced-order soft actors that turn the reduced state (basis B,
// amplitudes q, shift s, rigid state (R, t) about the pivot c) into world displacements
// u = R (X + B q + s - c) + t + c - X and the ROM Jacobian du/d(reduced dofs), and the stage-start
// recentring that moves the stage-start shape into the shift. Each call touches one entity's
// components only.

#include "tarvo_core/ecs/registry.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "rom/tarvo_soft_rom_pivot.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::rom {

using RomFilter = entt::get_t<TagRomActor>;
using FixRigidTransform = ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>;

namespace linear {
namespace details {

// displacement rows = basis rows * amplitudes over the node set (every row for every node).
void ApplyBasis(NodeSet nodes, RowMatrixView<const float> basis, RomConstVectorView amplitudes,
                RomVectorView displacement);

} // namespace details

// u and J over the active nodes (every node without the component, or with an empty list): the
// other nodes' entries and rows are zero. J holds the translation and rotation columns first unless
// the rigid transform is held fixed; the auxiliary positions keep X + B q + s of the resolved nodes.
// A Jacobian without its dense form throws std::bad_variant_access.
void ResolveDisplacementAndJacobian(RomFilter, FixRigidTransform fixed, const CRomLinearBasis& basis,
                                    const CRomModeAmplitudes& amplitudes, const CRomShiftVector& shift,
                                    soft::SoftDisplacement& displacement, CRomJacobian& jacobian,
                                    const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                                    const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                                    const CActiveUniqueNodes* activeNodes);

// u alone, always over every node (the active nodes are not looked at).
void ResolveDisplacement(RomFilter, const CRomLinearBasis& basis, const CRomModeAmplitudes& amplitudes,
                         const CRomShiftVector& shift, soft::SoftDisplacement& displacement,
                         const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                         const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                         const CActiveUniqueNodes* activeNodes);

} // namespace linear

// At the start of an integration stage: fits the rigid state to the stage-start displacement at
// the evaluation point (the pivot lands on the fitted translation), copies it to the stage-start
// rigid state when the rigid transform is solved, and moves the stage-start shape into the shift
// (its local displacement) with the amplitudes zeroed, so that the resolution gives back the
// stage-start displacement and the stage's amplitudes measure the change from it.
void RecenterSolutionUsingRigidTransformEval(FixRigidTransform fixed, CRomModeAmplitudes& amplitudes,
                                             CRomShiftVector& shift, CRigidState<TimeStep::Current>& rigid,
                                             const soft::SoftDisplacementStageStart& stageStart,
                                             const CLocal2GlobalMap& map, const soft::EvalPoint& evalPoint,
                                             const CTetrahedralMesh& mesh, const CMeshPivot& pivot,
                                             CAuxiliaryPositionsForRomRigidTransform& positions,
                                             CRigidState<TimeStep::StageStart>* stageStartRigidState);

// ---- step pipelines
//
// A reduced-order actor's segment of the island vectors: in solution vectors numPoseEntries
// entries from its pose offset (translation 3, quaternion x y z w, then the amplitudes; the
// amplitudes alone when the rigid transform is held fixed), in increment vectors numDofs entries
// from its dof offset (translation 3, rotation vector 3, then the amplitude increments).

using RomVelocityCurrent = CRomVelocitySlice<TimeStep::Current>;
using RomVelocityPrevious = CRomVelocitySlice<TimeStep::Previous>;
using ConstSegment = Matrix<const float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using SoftOrRom = entt::get_t<TagSoftActor, TagRomActor>;

// Once per scene step, on the stepping thread: activates the staged basis (rebuilding what
// depends on the mode count when it changed), then moves the current state to the previous one.
void PreStepPipeline(entt::basic_registry<entt::entity>& registry);

// The staging pass alone, on one actor.
void StageActiveBasis(RomFilter, CRomModeAmplitudes& amplitudes, CRomLinearBasis& basis,
                      CRomCommonProperties& properties, CActorDofInfo& dofInfo, CRomJacobian& jacobian,
                      CReducedSparsityPattern& pattern, CActorSnle& snle);

// previous := current for the rigid state, the displacement and the velocity (then zero), and the
// ROM velocities when the actor has them (both or neither).
void EntityIncrementStep(RomFilter, const soft::SoftDisplacement& current, soft::SoftDisplacementPrevious& previous,
                         soft::SoftVelocity& velocity, soft::SoftVelocityPrevious& previousVelocity,
                         const CRigidState<TimeStep::Current>& rigid, CRigidState<TimeStep::Previous>& previousRigid,
                         RomVelocityCurrent* romVelocity, RomVelocityPrevious* previousRomVelocity);

void EntityPreFirstStage(RomFilter, const CTimeIntegratorState& intState,
                         const soft::SoftDisplacementPrevious& previous, const soft::SoftVelocityPrevious& previousVelocity,
                         CIntegrationDisplacementSlices& displacements, soft::SoftVelocitySlices& velocities);

// Island passes, over the island's soft actors in order; an empty span does nothing.
// Before every stage: stage-start prediction, recentring, resolution of u and J.
void PreStagePipeline(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors);
// After the solver wrote a new island solution x.
void PostNewSolutionPipeline(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                             ConstSegment solution);
// After a nonzero increment dx from x.
void PostNewIncrementPipeline(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                              ConstSegment x, ConstSegment dx);
// After every stage: u from the final amplitudes, the stage velocity, the stage slots.
void PostStagePipeline(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors);

void EntityPostLastStage(RomFilter, const CTimeIntegratorState& intState,
                         const CIntegrationDisplacementSlices& displacements, soft::SoftDisplacement& current,
                         const soft::SoftVelocitySlices& velocities, soft::SoftVelocity& velocity);

// "romAmplitudes" [m] and "romRigidTransform" [7] (translation, then the quaternion).
void RecordingPipeline(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors);

// The actor's segment of a solution vector into its state.
void EntitySetSolution(ConstSegment segment, SoftOrRom, FixRigidTransform fixed, CRomModeAmplitudes& amplitudes,
                       CRigidState<TimeStep::Current>& rigid);
// x + dx into the state; a rotation increment multiplies the rotation on the left.
void EntitySetIncrement(ConstSegment x, ConstSegment dx, SoftOrRom, FixRigidTransform fixed,
                        CRomModeAmplitudes& amplitudes, CRigidState<TimeStep::Current>& rigid);
// The state into the actor's segment of a solution vector (the inverse of EntitySetSolution).
void EntityGetSolution(Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> segment,
                       FixRigidTransform fixed, const CRomModeAmplitudes& amplitudes,
                       const CRigidState<TimeStep::Current>& rigid);
// The rate of the amplitudes over the stage, q / h; only actors whose rigid transform is held
// fixed have one (asserted).
void UpdateCurrentRomVelocity(SoftOrRom, FixRigidTransform fixed, const CRomCommonProperties& properties,
                              const CTimeIntegratorState& intState, const CRomModeAmplitudes& amplitudes,
                              const CRigidState<TimeStep::Current>* rigid,
                              const CRigidState<TimeStep::StageStart>* stageStartRigid, RomVelocityCurrent& velocity);

} // namespace tarvo::rom

