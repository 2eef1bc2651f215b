#pragma once

#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/no_copy.h"

// Actor groups: an actor made of other actors. A compound couples member actors and the
// constraints between them into one body of the solver; an articulated actor is a compound whose
// members are its links. The compound operations keep the two components below in step.
namespace tarvo {

// On the group entity (tagged TagCompoundActor).
struct CGroupMembers : NoCopy {
    // Member actors in the order they joined; for an articulated actor the link order.
    std::vector<entt::entity> actors;
    // Member constraints in the order they joined.
    std::vector<entt::entity> constraints;
};

// On every member actor and member constraint: the group whose CGroupMembers lists it. An entity
// belongs to at most one group.
struct CGroupMemberInfo : NoCopy {
    CGroupMemberInfo() = default;
    explicit CGroupMemberInfo(entt::entity groupEntity) : group(groupEntity) {}

    entt::entity group = entt::null;
};

namespace group {

// Registers CGroupMembers, then CGroupMemberInfo (neither has a reflection description, so
// neither takes part in captured states).
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace group
} // namespace tarvo
