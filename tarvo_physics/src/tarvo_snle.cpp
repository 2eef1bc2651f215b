/*
 * Registers the component types of the nonlinear-system blocks, one call per type; a new block
 * type needs its own line here.
 */
#include "tarvo_snle.h"

#include "tarvo_ecs_registry.h"

namespace tarvo {
namespace snle {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CActorSnle>(registry);
    ecs::RegisterComponent<CCompoundConstraintSnle>(registry);
    ecs::RegisterComponent<CIslandContactSnle>(registry);
    ecs::RegisterComponent<CSkinnedContactSnle>(registry);
    ecs::RegisterComponent<CSkinnedInteractionSnle>(registry);
    ecs::RegisterComponent<CSoftSkinnedUnposedSnle>(registry);
}

} // namespace snle
} // namespace tarvo
