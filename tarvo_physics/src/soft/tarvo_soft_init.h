#pragma once

#include <memory>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor_params.h"

// Soft actors' creation: the soft module's components in a registry, and a fresh entity made into
// a tetrahedral finite-element soft actor.
namespace tarvo {

class TetrahedralMeshShape;
class WarpFlowShape;

namespace soft {

// Registers, in this order: CActorAsyncContactSemaphore, CRigidTransformEval (the only one with a
// description, captured), CRigidTransformEvalPointT<tetrahedral::Pk3DElement<1, 1>>,
// CSkinnedEnergy, CStressDisplacementRef, CSoftExportParams. Once per registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace soft

// Gives the empty entity every component of a soft actor: validates the parameters (at least one
// energy term unless forSkinnedActor, the material, the contact parameters), then its identity,
// material, energy tags, meshes, state vectors, nodal structure, map, sparsity and system block,
// discretizations, recentring pivot (with experimentalParams.useRecentering), boundary faces,
// bounds, collider and mass. Failures go to error; the caller destroys the entity then.
void InitSoftActor(entt::basic_registry<entt::entity>& registry, entt::entity entity, const SoftActorParams& params,
                   const experimental::ExperimentalSoftActorParams& experimentalParams, bool withContactComponents,
                   bool forSkinnedActor, std::shared_ptr<const TetrahedralMeshShape> shape,
                   std::shared_ptr<const WarpFlowShape> warpFlowShape, Error& error);

} // namespace tarvo
