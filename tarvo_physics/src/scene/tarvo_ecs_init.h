#pragma once

#include "tarvo_core/ecs/registry.h"

namespace tarvo::ecs {

// Registers every component type of the engine in a new scene registry, module by module in the
// engine's fixed order. The registry's component table must exist and be open; this neither
// creates nor seals it. Once per registry: every scene runs it for its own registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo::ecs
