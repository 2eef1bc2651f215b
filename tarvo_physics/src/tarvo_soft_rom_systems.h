#pragma once

// The per-entity systems of reduced-order soft actors that turn the reduced state (basis B,
// amplitudes q, shift s, rigid state (R, t) about the pivot c) into world displacements
// u = R (X + B q + s - c) + t + c - X and the ROM Jacobian du/d(reduced dofs), and the stage-start
// recentring that moves the stage-start shape into the shift. Each call touches one entity's
// components only.

#include "tarvo_core/ecs/registry.h"

#include "tarvo_common_components.h"
#include "tarvo_discretization.h"
#include "tarvo_ecs_invoke.h"
#include "tarvo_soft.h"
#include "tarvo_soft_rom_components.h"
#include "tarvo_soft_rom_jacobian.h"
#include "tarvo_soft_rom_pivot.h"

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

} // namespace tarvo::rom
