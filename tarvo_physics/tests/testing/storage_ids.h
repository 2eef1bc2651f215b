#pragma once

#include <vector>

#include "tarvo_core/ecs/registry.h"

namespace tarvo::testing {

// The ids of the registry's storages in the order the registry made them.
inline std::vector<entt::id_type> StorageIds(const entt::basic_registry<entt::entity>& registry) {
    std::vector<entt::id_type> ids;
    for (auto [id, storage] : registry.storage()) {
        ids.push_back(id);
    }
    return ids;
}

} // namespace tarvo::testing
