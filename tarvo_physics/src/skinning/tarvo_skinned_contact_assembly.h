#pragma once

// The asynchronous contacts of an actor whose contact surface is a skinned mesh (a rod's tube, an
// articulated skin, a soft-skinned actor): only the actor's own contact Jacobians apply, so the
// colliders' dofs take no part, and the energy, the residual over the island's dofs and the
// derivative over this actor's contacts go into the actor's CSkinnedContactSnle.

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

// One assembly request of the actor's island. Without any contact sample the block is marked
// unused and left alone; otherwise it holds exactly one residual piece (the island's dof count,
// when requested) and one derivative piece (3 x 3 blocks with blockHessian, else scalar, over the
// sparsity of this actor's contacts, when requested), zeroed by the request and then filled pair
// by pair. Queried actors get each pair's forces per unit area.
void AssembleAsyncSkinnedContact(const AssemblyParams& params, bool blockHessian, entt::get_t<TagSkinnedContact>,
                                 ecs::OptionalTag<TagQueryActiveContacts> query,
                                 const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                 ecs::CtxGlobal<const CSimulationParams> simulation,
                                 CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions,
                                 const CIslandMemberInfo& member, const CTimeIntegratorState& integrator,
                                 const CContactSamples<TimeStep::Current>& samples, const CColliderInfo& colliderInfo,
                                 const CCollJacs<CollRole::Colliding>& jacobians, CSkinnedContactSnle& snle);

} // namespace tarvo
