#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/span.h"

#include "system/tarvo_diff_components.h"

// The dense derivative of one backward-Euler step of a scene of rigid bodies. The scene-wide
// matrices are column-major n x n over the caller's memory; every non-static actor owns the rows
// and columns [CSceneStateOffset, CSceneStateOffset + its dofs). J1 is the derivative of the end
// state with respect to the start state, J2 with respect to the state one step before it.
namespace tarvo {

struct CActorSnle;
struct CDofOffset;
struct CActorDerivedStateInfo;

using JacobianView = Matrix<float, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using IslandLu = LU<float, -1, -1, PermuteAlg::None, 24, 6>;

// On the end state (start state previous): zeroes J1, then for every island writes
// -A^-1 dR/d(start) into its members' blocks (A = dR/d(end)) and leaves in every member's
// CForwardPropContainerDerivedStateJac the island's derivative with respect to that member's
// derived state. Returns false when an island's A could not be factorised (a zero or non-finite
// pivot); that island's blocks and containers are then left zero.
bool StepJacobianSolve(entt::basic_registry<entt::entity>& registry, JacobianView J1);

// On the start state (the state before it previous), after StepJacobianSolve for the same step:
// adds to J1 the paths through the derived states and writes J2 (zeroed first).
void StepJacobianShiftAndProject(entt::basic_registry<entt::entity>& registry, JacobianView J1, JacobianView J2);

// One member's derived-state Jacobian Y = -A^-1 H (H its residual derivative with respect to its
// derived state, placed at its rows); false when the solve was refused.
bool ComputeDqDDerivedState(int32_t islandDofs, const IslandLu& lu, Span<const entt::entity> members,
                            const CActorSnle& snle, const CDofOffset& offset, const CActorDerivedStateInfo& info,
                            CForwardPropContainerDerivedStateJac& out);
// H alone: the member list and island size copied, the matrix sized islandDofs x f and zero but
// for the member's leading f x f derivative block at its rows.
void ComputeHqx(int32_t islandDofs, Span<const entt::entity> members, const CActorSnle& snle, const CDofOffset& offset,
                const CActorDerivedStateInfo& info, CForwardPropContainerDerivedStateJac& out);

} // namespace tarvo
