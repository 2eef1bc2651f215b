#pragma once

#include <memory>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_physics/tarvo_actor.h"

namespace tarvo {

// The interface the engine's handle objects implement.
class ActorInterface : public Actor {};

// An opaque value the caller attaches to an actor. The engine never reads through it, copies its
// target or frees it; the component is absent until first set.
struct CUserData {
    void* value = nullptr;
};

// A new handle object for the actor entity e of the scene's registry. The handle caches nothing:
// every operation looks the entity's components up again.
std::unique_ptr<Actor> CreateActorInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            Scene* scene);

} // namespace tarvo

namespace tarvo::actor {

// Registers the actor module's own components with a scene registry whose table is still open.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

// Only articulated actors own nested actors (their links and skinned soft bodies).
bool CanOwnNestedActors(ActorType type);

} // namespace tarvo::actor
