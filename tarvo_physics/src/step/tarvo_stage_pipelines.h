#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "step/tarvo_island.h"

// The stage-local pipelines: each kind's stage operations around one implicit stage, on the
// calling thread; entities without an operation's components are skipped.
namespace tarvo::solver {

struct IslandStepBindings;

// Before the first stage of a step: convergence weights marked stale, step-start histories formed.
void PreFirstStageLocalPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);
// Before every stage: the stage-start states, then the gather of all actors into the problem's
// solution (the Newton solve's starting point).
void PreStageLocalPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                           SnleProblem<float>& problem);
// After every stage's scatter and status update: the stage's result into the actors' histories.
void PostStageLocalPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);
// After the last stage of a step: each kind's step end, then the soft actors' rigid-transform
// evaluation and the far-field detection, in member order; through the island step's bindings
// where given.
void PostLastStageLocalPipeline(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                                const IslandStepBindings* bound = nullptr);

} // namespace tarvo::solver
