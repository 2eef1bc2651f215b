#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "step/tarvo_island.h"
#include "system/tarvo_integration.h"

// The per-island solve of a step: the time integration of each island and, stage by stage, the
// integrator state its actors read; the island's problem; the island's step, a Newton solve per
// implicit stage. Its pipelines are in tarvo_island_solution, tarvo_stage_pipelines,
// tarvo_derived_state and tarvo_island_assembly.
namespace tarvo {
struct CTimeIntegratorState;
} // namespace tarvo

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
// The same for one actor's state, with the scene's step size dt in single precision; `stage` must
// be one of the table's.
void SetStageOfIntegratorState(const TimeIntegratorParams& params, int32_t stage, float dt,
                               CTimeIntegratorState& state);

// ---- the island's problem

// The island's problem: sized from CIslandDofInfo, assembling through AssembleIslandPipeline, with
// the post-solution and post-increment pipelines when withSolutionHooks (a Newton solve), and the
// island's state gathered into its solution with the Dirichlet pose values imposed (then scattered
// back into the actors). Pose indices outside the actor's pose entries, and values missing for
// them, are skipped with one Error line per actor.
std::unique_ptr<SnleProblem<float>> InitIslandProblem(entt::basic_registry<entt::entity>& registry,
                                                      entt::entity island, const CIslandDescendants& descendants,
                                                      bool withSolutionHooks);

// One assembly of the island outside the step, with gradient target 0 under a one-stage method:
// the residual into `residual` and the dense derivative into `derivative` (Dirichlet rows and
// columns applied), as many entries as each buffer holds; an empty buffer is not assembled.
void AssembleIsland(entt::basic_registry<entt::entity>& registry, entt::entity island,
                    const CIslandDescendants& descendants, DenseVectorViewOf<float> residual,
                    DenseMatrixView derivative);

// The island problem of repeated assemblies of one island: kept from one AssembleIsland to the next
// while the island entity and its sizes stay, its solution gathered again at every call.
struct KeptIslandProblem {
    entt::entity island = entt::null;
    std::unique_ptr<SnleProblem<float>> problem;
    Matrix<float, -1, 1> solution;
};
void AssembleIsland(entt::basic_registry<entt::entity>& registry, entt::entity island,
                    const CIslandDescendants& descendants, DenseVectorViewOf<float> residual,
                    DenseMatrixView derivative, KeptIslandProblem& kept);

// ---- the island's step

// Reports a stage without a diagonal coefficient (an explicit stage); returns whether it has one.
bool CheckImplicitStage(const TimeIntegratorParams& params, int32_t stage);

// Each island actor with CConvergenceStatus takes the stage's outcome: the solver's per-actor
// result of the residual block at its dofsOffset when the solve gave per-actor results and did not
// diverge (and the actor's block is in the solve), else the island's; stepStatus keeps the worst
// outcome of the step (Diverged over Stopped over Converged). A status without an outcome is
// reported.
void SetActorStageOutcomes(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                           const SnleProblem<float>& problem, const NewtonSolverStatus<float>& result);

// Advances the island by one step of the scene's integration method: per implicit stage the stage
// state is published and prepared, the island's system solved by the Newton solver, the solution
// scattered into the actors and the outcome recorded in CIslandSolverStats and each actor's
// CConvergenceStatus; then the actors finish the step and, while the scene records, their states
// are recorded. A stage that diverges, or whose solution is not finite, scatters its stage-start
// solution instead, so that no actor state becomes NaN or infinite. Returns true when every stage
// converged; a method without stages returns false and marks the actors Diverged.
bool StepIslandNewtonAsync(entt::basic_registry<entt::entity>& registry, entt::entity island,
                           const CIslandDescendants& descendants);

// Where the data an island's step reads lies: its kept solver, problem and their arrays, the
// members' bindings and each member's system blocks, as ranges of lines (adjacent blocks merged),
// at most kMaxRanges of them and kMaxLines lines in all. An island of one free body, which the
// free-body batch steps, reads its body's binding and components instead (about 70 lines).
// Empty before the island's first step.
struct IslandWorkFootprint {
    static constexpr size_t kMaxRanges = 24;
    static constexpr uint32_t kMaxLines = 192;
    std::array<uintptr_t, kMaxRanges> begin{};
    std::array<uint32_t, kMaxRanges> lines{};
    uint32_t count = 0;
    // The lines of a free body's island.
    bool freeBody = false;
};
IslandWorkFootprint FootprintOfIslandWork(const entt::basic_registry<entt::entity>& registry, entt::entity island);

// Copies the island's contact query results into the recording once the step's query updates
// have filled them, so that a step records its own contacts.
void RecordIslandQueries(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

} // namespace tarvo::solver

namespace tarvo {

// Fills the Newton parameters of an island of numDofs DOFs from the scene's settings. The output
// is expected to hold the NewtonSolverParams defaults; fields not named by the settings keep their
// values. The automatic linear solver becomes an LDLT without preconditioner up to 50 DOFs or for a
// banded island (its plan found one chain of segments) and CG otherwise; for an island of small
// robots alone (`smallRobots`) it becomes CG with the per-actor preconditioner, whose robot blocks
// solve the system exactly in double where nothing couples them. A linear iteration limit of -1
// becomes min(numDofs, 1000). A negative resulting limit is reported (the other fields are filled
// all the same).
void GetIslandNewtonParams(int numDofs, const SolverParams& solverParams, NewtonSolverParams& outNewtonParams,
                           bool banded = false, bool smallRobots = false);

} // namespace tarvo
