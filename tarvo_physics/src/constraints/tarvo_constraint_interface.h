#pragma once

#include <memory>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_physics/tarvo_constraint.h"

namespace tarvo {

class Scene;

// The engine's side of the public constraint handle.
class ConstraintInterface : public Constraint {};

// The handle object of the constraint entity e of a scene's registry. It holds the registry, the
// entity and the scene, nothing of the constraint's values.
std::unique_ptr<Constraint> CreateConstraintInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                                      Scene* scene);

} // namespace tarvo
