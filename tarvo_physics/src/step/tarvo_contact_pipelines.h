#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/time_step.h"

#include "contact/tarvo_contact.h"
#include "system/tarvo_island_members.h"

// The contact work of one island inside its Newton solve: its actors' collisions brought up to
// date before an assembly (S Current), or detected at the stage start (S StageStart, for explicit
// normals).
namespace tarvo {

// For every actor of the island with TagUseContact, in list order: the potential colliders and the
// narrow phase of both contact types (Async, then Sync), and for the current step the contacts'
// sample normals. Each type is one task on a local semaphore; without a bound scheduler or another
// worker every task runs inline at once, in this order. Returns when all have finished.
template <TimeStep S>
void CollisionDetectionPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

// The island's stage-start contact data without a detection (the stage start's work when normals
// are not explicit): the soft actors' own maps moved to their stage-start displacements, inline
// in list order, then every deformable actor's stage-start contact samples. Stage-start contact
// evaluation maps partners through these maps, so a map left behind would measure a partner's
// stage motion against the wrong shape.
void UpdateStageStartDataPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

// Whether no actor of the island has anything for the collision detection or the contact Jacobians
// to do: no broad-phase partner, potential collider or collision record of either contact type
// (none from the stage start either, with explicit normals) and no contact Jacobian entry on either
// side. Partners come only from the broad phase, which runs before the islands step, so an island
// of which this holds at the start of its step has no contact to detect or assemble until the next.
bool IslandHasNoContactWork(const entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

// The components of one actor that IslandHasNoContactWork reads, each null when it has none.
struct ContactWorkComponents {
    const CConservativePotentialColliders<ContactType::Async>* asyncPartners = nullptr;
    const CConservativePotentialColliders<ContactType::Sync>* syncPartners = nullptr;
    const CPotentialColliders<ContactType::Async>* asyncPotential = nullptr;
    const CPotentialColliders<ContactType::Sync>* syncPotential = nullptr;
    const CActiveCollisions<ContactType::Async, TimeStep::Current>* asyncRecords = nullptr;
    const CActiveCollisions<ContactType::Sync, TimeStep::Current>* syncRecords = nullptr;
    const CActiveCollisions<ContactType::Async, TimeStep::StageStart>* asyncStageStartRecords = nullptr;
    const CActiveCollisions<ContactType::Sync, TimeStep::StageStart>* syncStageStartRecords = nullptr;
    const CCollJacs<CollRole::Colliding>* collidingJacobians = nullptr;
    const CCollJacs<CollRole::Collider>* colliderJacobians = nullptr;
};
ContactWorkComponents LookUpContactWorkComponents(const entt::basic_registry<entt::entity>& registry, entt::entity e);

// IslandHasNoContactWork for actors whose components were looked up before.
bool HasNoContactWork(const entt::basic_registry<entt::entity>& registry, Span<const ContactWorkComponents> actors);

// ---- stage-start contacts kept through the stage (explicit normals)

// Inserts, for every partner of the stage-start list with contacts that the current list lacks
// altogether, an empty record per stage-start record of that partner (collider and partition
// copied), keeping the current list sorted and its records in their order.
void AddMissingStageStartCollisions(const std::vector<ActiveCollision>& stageStart,
                                    std::vector<ActiveCollision>& current);

// Re-adds to each current record every contact its stage-start record held whose sample the
// current detection lost: at the contact threshold, at the sample's current position in the
// collider frame (the stage-start one for SDF-mapped colliders), with the stage-start gradient
// and the stage-start record's data. Vanished partners first get empty records.
template <ContactType T>
void AddStageStartCollisionDetection(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                     const CColliderInfo& info, const CContactSamples<TimeStep::Current>& samples,
                                     const CActiveCollisions<T, TimeStep::StageStart>& stageStart,
                                     CActiveCollisions<T, TimeStep::Current>& current,
                                     CContactCorrespondence<T>& correspondence);

} // namespace tarvo
