/*
 * Makes both directions of group membership, group to members and member to group, known to a
 * registry.
 */
#include "actor/tarvo_group.h"

#include "ecs/tarvo_ecs_registry.h"

namespace tarvo::group {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CGroupMembers>(registry);
    ecs::RegisterComponent<CGroupMemberInfo>(registry);
}

} // namespace tarvo::group
