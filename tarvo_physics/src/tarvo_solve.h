#pragma once

#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "tarvo_integration.h"
#include "tarvo_island.h"

// The per-island solve of a step: the time integration of each island and, stage by stage, the
// integrator state its actors read.
namespace tarvo::solver {

// The table of the method the island actually uses. Multistep methods need history: BDF2 runs as
// Backward Euler until every actor of the island keeps one earlier state, BDF3 as Backward Euler,
// then BDF2, until every actor keeps two. Static actors and kinds without history of their own
// count as full history; an island without actors as none. Other methods are used as asked.
TimeIntegratorParams CreateIslandTimeIntegrationParams(const entt::basic_registry<entt::entity>& registry,
                                                       const CIslandDescendants& descendants,
                                                       IntegrationMethod method);

// Publishes stage `stage` of the table to every listed actor that has a CTimeIntegratorState:
// its step size (the scene's step size, scaled), the table's weights and the weights of the
// earlier stages of this step for its stage-start state. Vectors keep their storage unless their
// length changes.
void SetTimeIntegratorState(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                            const TimeIntegratorParams& params, int32_t stage);

} // namespace tarvo::solver
