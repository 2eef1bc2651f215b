#pragma once

// Bases that reduced-order actors derive again before every step. Each system only stages the
// new basis in CRomLinearBasis (the alternative basis with the staging flag set, or the
// reference basis with it cleared); the staging pass of the pre-step makes it active.
//
// - Contact-force-informed: the candidate modes that the last step's node contact forces excite
//   most, next to the always-kept affine modes.
// - Neural affine: the tangent space of a neural CROM's decoder at a latent state found from the
//   current displacement by the model's encoder, by a Gauss-Newton fit of the decoder, or by the
//   encoder with a blend towards the subspace regressed from its recent inputs and outputs.

#include "tarvo_core/ecs/registry.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "rom/tarvo_soft_rom_components.h"
#include "actor/tarvo_query.h"
#include "soft/tarvo_soft.h"

namespace tarvo::rom {

// Stages the reference basis when no contact force acted; otherwise the required modes followed
// by the numAdaptiveBasis candidates of largest |sum over contacts of mode . force|, the forces
// brought into the basis frame by f' = R_rigid^T R_root^T f. Equal excitations keep the lower
// candidate first, so equal inputs give equal bases. Both pointers must be given (assertion).
void UpdateContactForceInformedBasis(entt::get_t<TagRomActor>, CRomAdaptiveBasisContactForceInformed& strategy,
                                     const CQueryNodeContactForces* contactForces, const CRootTransform* rootTransform,
                                     const CRigidState<TimeStep::Current>& rigid, CRomLinearBasis& basis);

// Stages the decoder's local tangent space (3N x L) at the latent state the strategy's method
// finds for the current displacement. The Gauss-Newton method warm-starts from the previous
// latent state and leaves it unchanged when no trial of a line search reduces the residual.
void ProjectNeuralAffineRom(entt::get_t<TagRomActor>, CNeuralAffineRomStrategy& strategy,
                            const soft::SoftDisplacement& displacement, CRomLinearBasis& basis,
                            const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                            const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions);

} // namespace tarvo::rom
