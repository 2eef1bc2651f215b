#pragma once

#include <optional>

#include "tarvo_physics/tarvo_actor_params.h"

// Colliders by name in the contact tests' traces and printed tables.
namespace tarvo::testing {

// "default" for the collider Auto resolves to.
inline const char* ColliderName(ColliderType collider) {
    switch (collider) {
    case ColliderType::Auto:
        return "default";
    case ColliderType::Mesh:
        return "mesh";
    case ColliderType::Box:
        return "box";
    case ColliderType::Sdf:
        return "sdf";
    default:
        return "other";
    }
}

// No collider given: the one RigidActorParams sets by default.
inline const char* ColliderName(std::optional<ColliderType> collider) {
    return collider.has_value() ? ColliderName(*collider) : "default";
}

} // namespace tarvo::testing
