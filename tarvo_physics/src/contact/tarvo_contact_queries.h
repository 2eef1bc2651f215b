#pragma once

#include "tarvo_core/ecs/registry.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "actor/tarvo_query.h"

// What contact did in the last step, read back for the contact queries: world-space contact
// records and per-node forces, per-partner force and torque sums, the signed distances of the
// contacting samples, the sample positions and points on the zero level of an actor's own
// signed-distance collider. Each update writes only its own entity's output; the readers of other
// entities take only data that no running task writes.
namespace tarvo {

using ContactQueryRegistry = entt::basic_registry<entt::entity>;

// Samples of the actor (the current sample set, in the frame the step used; recentred soft actors
// re-express them in their new local frame).
void UpdateQueryContactSamples(const CContactSamples<TimeStep::Current>& samples, const CRootTransform& root,
                               const RecenteringParams* recentering, ecs::OptionalTag<TagSoftActor> isSoft,
                               CQueryContactSamples& output);

// The smallest signed distance of every contacting sample over both contact types, sorted by
// sample index.
void UpdateQuerySdfDistances(const CContactSamples<TimeStep::Current>& samples, const CRootTransform& root,
                             const CActiveCollisions<ContactType::Async, TimeStep::Current>* async,
                             const CActiveCollisions<ContactType::Sync, TimeStep::Current>* sync,
                             const CRequiresFarSdfEvaluation* farSdf, const CConvergenceStatus* status,
                             CQuerySdfDistances& output);

// Points on the zero level of the actor's own signed-distance grid, in the grid's actor frame.
void UpdateQuerySdfSurface(const CSdfCollider& collider, const CBoundingVolume<TimeStep::Current>& volume,
                           CQuerySdfSurface& output);

// World-space records of the actor's contacts (also those in which another actor's samples touch
// it) and the contact forces on its simulation nodes, sorted by node.
void UpdateQueryActiveContactsWorldSpace(const ContactQueryRegistry& registry, entt::entity entity,
                                         entt::get_t<TagQueryActiveContacts>,
                                         entt::exclude_t<CRequiresFarSdfEvaluation>,
                                         const CActiveCollisions<ContactType::Async, TimeStep::Current>& async,
                                         const CActiveCollisions<ContactType::Sync, TimeStep::Current>& sync,
                                         const CCollJacs<CollRole::Collider>* colliderJacs,
                                         const CConvergenceStatus* status, CQueryContactPoints* points,
                                         CQueryNodeContactForces* nodeForces);

// One force and torque sum per partner actor, in the order the partners are first met.
void UpdateQueryActorContactForces(const ContactQueryRegistry& registry, entt::entity entity,
                                   entt::exclude_t<CRequiresFarSdfEvaluation>,
                                   const CContactSamples<TimeStep::Current>& samples,
                                   const CActiveCollisions<ContactType::Async, TimeStep::Current>& async,
                                   const CActiveCollisions<ContactType::Sync, TimeStep::Current>& sync,
                                   const CCollJacs<CollRole::Collider>* colliderJacs,
                                   const CRigidState<TimeStep::Current>* rigidState, const CConvergenceStatus* status,
                                   ecs::OptionalTag<TagRigidActor> isRigid, CQueryActorContactForces& output);

} // namespace tarvo
