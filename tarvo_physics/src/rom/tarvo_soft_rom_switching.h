#pragma once

// What changes the make-up of a reduced-order actor between steps: switching between its reduced
// and its full-order model (in the pre-step), and the sample mesh that follows the contacts (in
// the post-step). Both add or change components, so they run on the stepping thread with the
// registry to themselves.

#include "tarvo_core/ecs/registry.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "rom/tarvo_soft_rom_components.h"
#include "soft/tarvo_soft.h"

namespace tarvo::rom {

// Reduced to full order (0) or full to reduced order (1).
enum class SwitchDirection : int32_t {
    ToFullOrder = 0,
    ToReducedOrder = 1,
};

// The active contact samples of the actor's current collisions, over both contact types.
int64_t CountActiveContactSamples(const entt::basic_registry<entt::entity>& registry, entt::entity actor);

// To full order when at least contactCountThreshold samples touch, back to reduced order when
// fewer do.
bool ShouldSwitchOnContactCount(const experimental::RomFomSwitchingContactInformedParams& params,
                                const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                SwitchDirection direction);

// Decides for one actor, from the scene's step counter or its contacts, and switches. Running full
// order, the actor has no TagRomActor, 3N dofs, no reduced system and its whole mesh's mass (its
// sample mesh parked in CSampleMeshCaching); every other reduced-order component stays, so that it
// resumes where it left off.
void RomFomSwitchingPipeline(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                             const CRomFomSwitchingParams& params);
// Every actor with switching parameters, last to first.
void RomFomSwitchingPipeline(entt::basic_registry<entt::entity>& registry);

using DynamicSampleMeshStrategy = CDynamicSampleMeshStrategy<experimental::DynamicSampleMeshBsh>;

// After a step: the faces' distance bounds from the step's collisions, then the active boundary
// faces those within activityDistance (at most maxSubsamplingDensity of them, weighted), and the
// active nodes. A boundary of another kind than single-point triangles, and an active set with
// fewer node dofs than reduced dofs, are logged as warnings; nothing fails.
void UpdateDynamicSampleMesh(const CRomCommonProperties& properties, const DynamicSampleMeshStrategy& strategy,
                             const CTetrahedralMesh& mesh, CActiveVolumeElements& volume, CActiveBoundaryFaces& faces,
                             CActiveUniqueNodes& nodes, CFemBoundaryDiscretization& boundary,
                             const soft::SoftDisplacement& displacement, const CRootTransform& root,
                             const CSceneTime& time,
                             const CActiveCollisions<ContactType::Async, TimeStep::Current>& asyncCollisions,
                             const CActiveCollisions<ContactType::Sync, TimeStep::Current>& syncCollisions,
                             const CRequiresFarSdfEvaluation& far, hyper::CDynamicSampleMeshBshManager& manager);

// UpdateDynamicSampleMesh on one reduced-order actor that has everything it needs; nothing
// otherwise.
void SwapActiveElements(entt::basic_registry<entt::entity>& registry, entt::entity actor);
// Every reduced-order actor, last to first.
void SwapActiveElements(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo::rom
