#pragma once

#include <string>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/any_shape.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_volumes.h"

// The pre-step side of collision detection, run on the stepping thread before any island task:
// the contact reach added to the step bounds, the all-pairs broad phase that fills every actor's
// conservative potential colliders for the whole step, the check that an actor stayed inside its
// bounds, and the completion of signed-distance colliders whose grid was still being computed.
namespace tarvo {

struct CPointCloudColliderParams;

// The box widened (min down, max up) by the entity's contact padding (the three ContactParams
// distances, summed in order), its point-cloud radius and its far-field distance, each when the
// entity has the component; the fourth lanes become 1.
Aabb ExpandConservativeBoundsWithContactPadding(Aabb box, const entt::basic_registry<entt::entity>& registry,
                                                entt::entity e);
// The same with the entity's components given (each null when it has none).
Aabb ExpandConservativeBoundsWithContactPadding(Aabb box, const ContactParams* params,
                                                const CPointCloudColliderParams* pointCloud,
                                                const CRequiresFarSdfEvaluation* far);

// The end of an actor's step bounds: `box` (the current world box grown by the motion allowance)
// gains the contact padding and 0.01 on every side, and, once after a request, three times the
// diagonal of the current world box `currentBox`; the request is then cleared. The result is stored
// with fourth lanes 1.
void FinishConservativeStepBounds(const entt::basic_registry<entt::entity>& registry, entt::entity e, const Aabb& box,
                                  const Aabb& currentBox, CConservativeStepBounds& bounds);
// The same with the entity's components given (each null when it has none).
void FinishConservativeStepBounds(const ContactParams* params, const CPointCloudColliderParams* pointCloud,
                                  const CRequiresFarSdfEvaluation* far, const Aabb& box, const Aabb& currentBox,
                                  CConservativeStepBounds& bounds);

// The world box of a volume placed by transform (a plane gives the box BoundingAabb gives it).
Aabb WorldBoxOf(const BoundingVolume& volume, const TransformRT& transform);

// An actor's contact reach: (penaltyThresholdDefault + penaltyThresholdExtraPadding) +
// distanceErrorBound, the distance the broad phase and the narrow phase widen its volume by.
inline float GetContactPadding(const ContactParams& params) {
    return (params.penaltyThresholdDefault + params.penaltyThresholdExtraPadding) + params.distanceErrorBound;
}

namespace contact {

// Rebuilds every actor's CConservativePotentialColliders<Async> (static colliders whose padded
// previous box overlaps the actor's step bounds) and <Sync> (non-static colliders whose step
// bounds overlap), honouring TagUseContact and the contact filter. A plain all-pairs loop over
// the actors gathered once, in the registry's view order; lists follow that order. An actor whose
// step bounds hold a NaN overlaps nothing and is reported once on the Info channel. In a scene
// without a collider no list can gain an entry and only that report is left; with
// boundsCheckedByCaller the caller makes it (ReportDivergedStepBounds) for every actor as it sets
// the actor's bounds, and the search is skipped.
void UpdateConservativePotentialColliders(entt::basic_registry<entt::entity>& registry,
                                          bool boundsCheckedByCaller = false);

// Sorts the sweep's pairs (lower box << 32 | higher box, boxes below numBoxes, no pair twice)
// ascending, as std::sort would, counting them out by their lower box first; the two arrays are
// scratch.
void SortSweepPairs(size_t numBoxes, DynamicArray<uint64_t>& pairs, DynamicArray<uint32_t>& runStarts,
                    DynamicArray<uint64_t>& sorted);

// Whether any actor has a collider (a type other than ColliderType::None): without one no pair
// of actors can meet.
bool SceneHasCollider(entt::basic_registry<entt::entity>& registry);

// The report UpdateConservativePotentialColliders makes for an island member (not static, with a
// contact layer) whose step bounds hold a NaN; nothing for any other actor.
void ReportDivergedStepBounds(const entt::basic_registry<entt::entity>& registry, entt::entity e);

} // namespace contact

// Logs on the Info channel when the actor (or each member of an island) has left its step bounds.
// Changes nothing; not called by the step.
void CheckConservativeStepBounds(const entt::basic_registry<entt::entity>& registry, entt::entity e);

// Waits for the actor's grid, installs it in the collider and logs the grid's diagnostics.
void WaitForPendingSdfCollider(const CActorInfo& info, CSdfColliderPending& pending, CSdfCollider& collider);
// WaitForPendingSdfCollider on every entity that has a pending grid, then drops every
// CSdfColliderPending: from then on no grid is waited on again.
void WaitForPendingSdfColliders(entt::basic_registry<entt::entity>& registry);

// Warns when a mesh collider's surface is not closed.
void LogMeshColliderDiagnostics(const MeshColliderBvh<Aabb>& collider, const std::string& actorName);

} // namespace tarvo
