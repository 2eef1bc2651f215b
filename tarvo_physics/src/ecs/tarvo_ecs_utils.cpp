/*
 * Resolves actor and constraint handles through one shared template, which matches the handle's
 * scene against the registry's CSceneHandle before looking at the entity; the overloads differ
 * only in handle type and error text.
 */
#include "ecs/tarvo_ecs_utils.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;

template <typename Handle>
entt::entity GetEntityImpl(const Registry& registry, Handle handle, const char* message, Error& error) {
    if (!error.IsOK()) {
        return entt::null;
    }
    const CSceneHandle* sceneHandle = registry.ctx().find<CSceneHandle>();
    const uint64_t scene = sceneHandle != nullptr ? sceneHandle->value : 0;
    // A handle has 32 bits for its scene, so a scene value of 0x100000000 fits none; a missing
    // CSceneHandle reads as 0 and is refused too.
    if (handle.value == 0 || scene == 0 || scene > 0xFFFFFFFFull || handle.GetSceneHandleValue() != scene) {
        TARVO_SET_ERROR(error, message);
    }
    if (!error.IsOK()) {
        return entt::null;
    }
    const entt::entity e = static_cast<entt::entity>(handle.GetEntityValue());
    // The test covers the identifier's version as well as its index, so a reused index does not
    // revive an old handle.
    if (registry.valid(e)) {
        return e;
    }
    TARVO_SET_ERROR(error, message);
    return entt::null;
}

} // namespace

SceneHandle GetSceneHandle(const Registry& registry) {
    SceneHandle handle;
    if (const CSceneHandle* sceneHandle = registry.ctx().find<CSceneHandle>()) {
        handle.value = sceneHandle->value;
    }
    return handle;
}

entt::entity GetEntity(const Registry& registry, ActorHandle handle, Error& error) {
    return GetEntityImpl(registry, handle, "Invalid ActorHandle.", error);
}

entt::entity GetEntity(const Registry& registry, ConstraintHandle handle, Error& error) {
    return GetEntityImpl(registry, handle, "Invalid ConstraintHandle.", error);
}

} // namespace tarvo
