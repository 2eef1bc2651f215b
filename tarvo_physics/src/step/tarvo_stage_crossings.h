#pragma once

#include <optional>

#include "tarvo_core/ecs/registry.h"

#include "system/tarvo_island_members.h"

// The check at a stage's end that no contact sample was left past a collider: a sample the stage
// carried into a collider that its last detection found nearer a far face (or past it) only
// stood on its side by the crossing test of that detection; the next stage would start it on the
// far side and push it through.
namespace tarvo::solver {

struct PassedCollider {
    entt::entity actor = entt::null;
    entt::entity collider = entt::null;
};

// The first actor of the island (in member order) whose last detection kept a sample's side of a
// collider, with that collider; nothing when none did.
std::optional<PassedCollider> FindPassedCollider(const entt::basic_registry<entt::entity>& registry,
                                                 const CIslandDescendants& descendants);

// The Warning that the stage ends Diverged rather than carry the actor through the collider.
void WarnOfPassedCollider(const entt::basic_registry<entt::entity>& registry, const PassedCollider& passed);

} // namespace tarvo::solver
