/*
 * Registers two group component types with the caller's registry through the shared ECS helper.
 */
#include "tarvo_group.h"

#include "tarvo_ecs_registry.h"

namespace tarvo::group {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CGroupMembers>(registry);
    ecs::RegisterComponent<CGroupMemberInfo>(registry);
}

} // namespace tarvo::group
