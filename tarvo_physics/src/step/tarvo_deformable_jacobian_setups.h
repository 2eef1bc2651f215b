#pragma once

// The contact Jacobian set-ups of soft, shell and rod actors: the colliding side (the actor's own
// samples touching another simulated actor, ContactType 2 entries only) through the sample, root
// rotation and node maps, and the collider side (other actors' points hitting this one) through
// the derivatives detection left in each record.

#include "tarvo_core/ecs/registry.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rod/tarvo_rod.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_simulation.h"

namespace tarvo::deformable {

// Slice 0 of every ContactType 2 entry: one block per sample of its record, in record order, with
// the three position columns of each of the sample's element nodes (dof offset + D node + 0, 1,
// 2; D = 4 for rods, whose twist never gets a column), each entry w_a(q) R_i R_root e_c in the
// collider's frame; then the slice's index groups are compressed. Slice 1 is left as it was, and
// so is slice 0 of an entry whose record has no samples. Entries are spread over the workers two
// at least a task.
template <typename Tag, typename Discretization>
void SetupCollidingJacobians(entt::get_t<Tag>, entt::exclude_t<TagRomActor, TagSoftSkinnedActor, TagUseVisualMeshContact>,
                             const Discretization& discretization, const CRootTransform& root,
                             const CDofOffset& dofOffset, CCollJacs<CollRole::Colliding>& jacobians);

// Slice 0 of every collider-side entry from its record's collider derivatives, turned into the
// record's collider frame and negated; a reduced-order collider shares one index row. Serial.
void SetupColliderJacobians(ecs::OptionalTag<TagSoftActor>, ecs::OptionalTag<TagShellActor>,
                            ecs::OptionalTag<TagRodActor>, ecs::OptionalTag<TagRomActor> isRom,
                            const CDofOffset& dofOffset, CCollJacs<CollRole::Collider>& jacobians);

// The six set-ups over the island's soft, shell and rod actors, one task an entity; returns when
// all have finished.
void SetupDeformableContactJacobians(entt::basic_registry<entt::entity>& registry,
                                     const CIslandDescendants& descendants);

} // namespace tarvo::deformable
