#pragma once

#include <concepts>
#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"

#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"

namespace tarvo {

// The handle of the scene that owns the registry (its CSceneHandle); an invalid handle when the
// registry holds none.
SceneHandle GetSceneHandle(const entt::basic_registry<entt::entity>& registry);

// The entity that a handle of this scene names, or the null entity with "Invalid ActorHandle." (or
// "Invalid ConstraintHandle.") in error: for the handle 0, a handle of another scene, a scene
// without a usable handle, or an entity that no longer exists. With a failure already in error,
// returns the null entity at once.
entt::entity GetEntity(const entt::basic_registry<entt::entity>& registry, ActorHandle handle, Error& error);
entt::entity GetEntity(const entt::basic_registry<entt::entity>& registry, ConstraintHandle handle, Error& error);

namespace ecs {

// Components shared by several holders carry their holder count as a 32-bit signed
// referenceCount.
template <typename T>
concept RefCountedComponent = requires(T& component) {
    { component.referenceCount } -> std::convertible_to<int32_t>;
};

// Takes one reference to the entity's T: counts it up when present, else adds a default T
// (construction signals run) with the count 1. Returns the component.
template <RefCountedComponent T>
T& AddOrIncRefComponent(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    if (T* comp = registry.try_get<T>(entity)) {
        ++comp->referenceCount;
        return *comp;
    }
    T& comp = registry.emplace<T>(entity);
    comp.referenceCount = 1;
    return comp;
}

// Drops one reference taken by AddOrIncRefComponent; the last one removes T from the entity.
template <RefCountedComponent T>
void DecRefComponent(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    T* comp = registry.try_get<T>(entity);
    TARVO_ASSERT_MSG(comp != nullptr, "Component not found. Please make sure that DecRefComponent is called exactly "
                                      "once for each call to AddOrIncRefComponent.");
    if (comp == nullptr) {
        return;
    }
    TARVO_ASSERT_MSG(comp->referenceCount > 0, "It should have already been removed.");
    --comp->referenceCount;
    if (comp->referenceCount <= 0) {
        registry.remove<T>(entity);
    }
}

} // namespace ecs
} // namespace tarvo
