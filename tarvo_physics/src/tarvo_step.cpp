/*
 * Each entry point does nothing but check that no entity carries TagIsland, so the calls can come
 * in any order as long as the registry has no islands.
 */
#include "tarvo_step.h"

#include "tarvo_core/utils/debug_inl.h"

#include "tarvo_island.h"

namespace tarvo {

namespace {

// Without islands a step has nothing to do.
void AssertNoIslands(entt::basic_registry<entt::entity>& registry) {
    // EnTT creates a missing pool when storage is asked of a non-const registry, so one that never
    // held the tag counts as empty.
    TARVO_ASSERT_MSG(registry.storage<TagIsland>().empty(),
                     "The step pipelines for islands of actors are not available in this build.");
}

} // namespace

void PreStepEcs(entt::basic_registry<entt::entity>& registry) {
    AssertNoIslands(registry);
}

void StepEcs(entt::basic_registry<entt::entity>& registry) {
    AssertNoIslands(registry);
}

void PostStepEcs(entt::basic_registry<entt::entity>& registry) {
    AssertNoIslands(registry);
}

void UpdateAllActorQueries(entt::basic_registry<entt::entity>& registry) {
    AssertNoIslands(registry);
}

} // namespace tarvo
