#pragma once

#include <vector>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/rod_nodes.h"

// Where a body's nodes are in the world.
namespace tarvo::testing {

// The body's nodes in the world, from their local positions (three floats a node).
inline std::vector<NdArray<float, 3>> WorldNodes(Scene* scene, Actor* body, Span<const float> local) {
    const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const auto e = static_cast<entt::entity>(body->GetHandle().GetEntityValue());
    const TransformRT& worldFromLocal = registry.get<CRootTransform>(e).worldFromLocal;
    std::vector<NdArray<float, 3>> out;
    for (size_t i = 0; i + 2 < local.size(); i += 3) {
        out.push_back(worldFromLocal.TransformPoint({local[i], local[i + 1], local[i + 2]}));
    }
    return out;
}

// The nodes of a soft body or a shell whose node query is registered.
inline std::vector<NdArray<float, 3>> QueriedWorldNodes(Scene* scene, Actor* body) {
    Error error;
    return WorldNodes(scene, body, body->GetNodePositions(error));
}

// The nodes of a rod, which its actor has no query for.
inline std::vector<NdArray<float, 3>> RodWorldNodes(Scene* scene, Actor* rod) {
    const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const std::vector<float> local =
        RodNodesLocal(registry, static_cast<entt::entity>(rod->GetHandle().GetEntityValue()));
    return WorldNodes(scene, rod, Span<const float>(local.data(), local.size()));
}

} // namespace tarvo::testing
