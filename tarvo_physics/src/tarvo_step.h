#pragma once

#include "tarvo_core/ecs/registry.h"

// One simulation step of a scene's registry: PreStepEcs, StepEcs and PostStepEcs in this order
// for a step of positive size (they read its size from CSceneTime), or UpdateAllActorQueries
// alone for a step of size zero. The scene calls them on the thread that steps it.
//
// The pipelines that move actors through a step are not part of this build yet: on a registry
// without islands (a scene without actors) there is nothing to step and each call returns at
// once; a registry with islands is refused by an assertion, so that no scene with actors can
// seem to step.
namespace tarvo {

void PreStepEcs(entt::basic_registry<entt::entity>& registry);
void StepEcs(entt::basic_registry<entt::entity>& registry);
void PostStepEcs(entt::basic_registry<entt::entity>& registry);
// Refreshes the query outputs of every actor in an island.
void UpdateAllActorQueries(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo
