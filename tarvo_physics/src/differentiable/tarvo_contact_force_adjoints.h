#pragma once

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/nd_array.h"

#include "contact/tarvo_contact.h"
#include "actor/tarvo_query.h"

// Losses on reported contact forces in back-propagation. Preparing sizes and zeroes a force
// adjoint per contact in the collision records of every actor that queries its contact forces;
// the backward getters seed them with the transpose of the query's sum; accumulating turns them
// into rigid-state gradients (CDiffContactGrad) through the contact response's force derivative.
namespace tarvo {

// Sizes one actor's force adjoints to one zero entry per contact: its own records of both
// contact types and the records its collider-side Jacobian entries name (owned by the colliding
// actors, found in the registry).
void PrepareContactForceAdjoints(entt::basic_registry<entt::entity>& registry,
                                 CActiveCollisions<ContactType::Async, TimeStep::Current>& async,
                                 CActiveCollisions<ContactType::Sync, TimeStep::Current>& sync,
                                 const CCollJacs<CollRole::Collider>* colliderJacs);

// The above for every entity with a contact-force query and both record lists.
void PrepareAllContactForceAdjoints(entt::basic_registry<entt::entity>& registry);

// The colliding actor's record a collider-side Jacobian entry refers to; null when none.
ActiveCollision* FindReferencedRecord(entt::basic_registry<entt::entity>& registry, const CollJacEntry& entry);

// Adds the world-force gradient g of `entity`'s reported contact force to the force adjoints:
// only the contacts with `other` unless it is null. Records on the collider side take -g with
// the colliding actor's sample weights.
void SeedContactForceAdjoints(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                              const entt::entity* other, const NdArray<float, 3>& g);

// Overwrites CDiffContactGrad of both targets of every entity that holds both: the force
// adjoints carried back to the rigid states (end of step, stage start) that produced the forces.
void AccumulateContactForceAdjoints(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo
