#pragma once

#include <memory>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor_params.h"

// Soft actors' creation: the soft module's components in a registry, and a fresh entity made into
// a tetrahedral finite-element soft actor.
namespace tarvo {

class TetrahedralMeshShape;

namespace soft {

// Registers, in this order: CActorAsyncContactSemaphore, CRigidTransformEval (the only one with a
// description, captured), CRigidTransformEvalPointT<tetrahedral::Pk3DElement<1, 1>>,
// CSkinnedEnergy, CStressDisplacementRef, CSoftExportParams. Once per registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace soft

// What a soft actor is made from: its parameters and shape; forSkinnedActor lifts the check for an
// energy term (the skinning moves the body), withContactComponents adds the contact samples.
struct SoftActorRequest {
    const SoftActorParams& params;
    const experimental::ExperimentalSoftActorParams& experimentalParams;
    bool withContactComponents = true;
    bool forSkinnedActor = false;
    std::shared_ptr<const TetrahedralMeshShape> shape;
};

// Gives the empty entity every component of a soft actor: validates the parameters (at least one
// energy term unless forSkinnedActor, the material, the contact parameters), then its identity,
// material, energy tags, meshes, state vectors, nodal structure, map, sparsity and system block,
// discretizations, recentring pivot (with experimentalParams.useRecentering), boundary faces,
// bounds, collider and mass. Failures go to error; the caller destroys the entity then.
void InitSoftActor(entt::basic_registry<entt::entity>& registry, entt::entity entity, const SoftActorRequest& request,
                   Error& error);

} // namespace tarvo
