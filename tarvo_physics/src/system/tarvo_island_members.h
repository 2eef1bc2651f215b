#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/no_copy.h"

#include "actor/tarvo_group.h"

// Islands: the actors of a scene that are solved together as one nonlinear system in a step. Each
// island is an entity of the scene's registry; every actor belongs to exactly one, either as a
// top-level member (listed in CIslandMembers) or nested inside a compound that is. Islands are the
// unit of parallelism of a step: a task per island, or per run of small islands.
//
// Membership changes (creation, add, remove, the single-island switch) and the pre-step run on
// the thread that edits or steps the scene, never while island tasks run; island tasks only read
// these components.
namespace tarvo {

// Marks an island entity. An island is never an actor.
struct TagIsland {};

// actors: the island's top-level actors, each once (nested members are never listed);
// constraints: carried along by merges, never added by the island code. Both sorted by entity
// value after every pre-step.
struct CIslandMembers : CGroupMembers {};

// Every actor of the island, top-level and nested, depth-first (a compound before its members),
// and the entries of actors that carry each kind tag, in the same order. Rebuilt by the pre-step
// whenever the island's composition changed.
struct CIslandDescendants : NoCopy {
    std::vector<entt::entity> actors;
    std::vector<entt::entity> compoundActors;
    std::vector<entt::entity> rigidActors;
    std::vector<entt::entity> softActors;
    std::vector<entt::entity> shellActors;
    std::vector<entt::entity> rodActors;
    std::vector<entt::entity> softSkinnedActors;
    std::vector<entt::entity> blendedActors;
};

// Rigid bodies and links only: nothing kinematic to refresh before an assembly, so no Jacobian
// task is started and nothing is waited for before the rigid contact set-ups.
inline bool HasOnlyRigidActors(const CIslandDescendants& descendants) {
    return descendants.rigidActors.size() == descendants.actors.size();
}

// Unknowns of the island's system and length of its solution vector: the sums of CActorDofInfo
// over the top-level actors.
struct CIslandDofInfo : NoCopy {
    int32_t dofsSize = 0;
    int32_t solutionSize = 0;
};

// One implicit stage of the island's last step.
struct IslandStageSolverStats {
    float residualNorm = 0.0f;
    int32_t iterations = 0;
    // The Newton solve's convergence status code.
    int32_t convergence = 0;
    // Line-search iterations accumulated over the solve.
    int32_t lineSearchIterations = 0;
    // Linear solves of the stage whose factorisation failed.
    int32_t failedLinearSolves = 0;
    // The stage's assembly passes with the derivative and without it (none counted for the free
    // bodies stepped in batches, which assemble in their own lanes).
    int32_t derivativeAssemblies = 0;
    int32_t residualAssemblies = 0;
};

struct IslandNewtonWork;

// One record per implicit stage of the island's last step; the scene's statistics expect as many
// as the integration method has stages.
struct CIslandSolverStats : NoCopy {
    // The records, added through AddStage so that the summary follows them.
    DynamicArray<IslandStageSolverStats> stages;
    // The records folded as the scene's statistics read them, held in the component itself:
    // gathering them over many islands (free bodies are one each) then walks one packed array
    // instead of every island's record list.
    struct Summary {
        double sumOfSquaredResidualNorms = 0.0;
        int32_t numStages = 0;
        int32_t maxIterations = 0;
        int32_t maxLineSearchIterations = 0;
        int32_t maxConvergence = 0;
        int32_t failedLinearSolves = 0;
        int64_t derivativeAssemblies = 0;
        int64_t residualAssemblies = 0;
    } summary;

    void ClearStages() {
        stages.Resize(0);
        summary = Summary{};
    }
    void AddStage(const IslandStageSolverStats& stage) {
        stages.push_back(stage);
        summary.sumOfSquaredResidualNorms += double(stage.residualNorm) * double(stage.residualNorm);
        ++summary.numStages;
        summary.maxIterations = std::max(summary.maxIterations, stage.iterations);
        summary.maxLineSearchIterations = std::max(summary.maxLineSearchIterations, stage.lineSearchIterations);
        summary.maxConvergence = std::max(summary.maxConvergence, stage.convergence);
        summary.failedLinearSolves += stage.failedLinearSolves;
        summary.derivativeAssemblies += stage.derivativeAssemblies;
        summary.residualAssemblies += stage.residualAssemblies;
    }

    // The island's Newton solver, problem and scratch vectors, kept from one step to the next so
    // that a steady step allocates almost nothing. Made by the island's first step and rebuilt by
    // its solve whenever the island's layout (DOF and solution sizes, preconditioner store, so its
    // members) changes. Only the island's own task touches it.
    std::shared_ptr<IslandNewtonWork> work;
};

// The island's store of reusable preconditioners, shared with the Newton solver of the running
// step. Never null: every island is made with a new store, and the store is replaced by a new one
// whenever the island's members change, so that no preconditioner outlives them.
struct CIslandPreconditioner : std::shared_ptr<PreconditionerRecyclingManager<float>> {
    CIslandPreconditioner() = default;
    explicit CIslandPreconditioner(std::shared_ptr<PreconditionerRecyclingManager<float>> store)
        : std::shared_ptr<PreconditionerRecyclingManager<float>>(std::move(store)) {}
};

// Set by every change of the island's members; cleared from all islands at the end of the
// pre-step.
struct TagIslandCompositionChanged {};

// While any entity carries it, the pre-step gathers every actor into one island.
struct TagForceSingleIsland {};

// On every island member: its island, and whether it is reached through a compound (nested)
// rather than listed in the island's CIslandMembers.
struct CIslandMemberInfo : NoCopy {
    CIslandMemberInfo() = default;
    CIslandMemberInfo(entt::entity islandEntity, bool nested) : island(islandEntity), isNested(nested) {}

    entt::entity island = entt::null;
    bool isNested = false;
};

namespace island {

using Registry = entt::basic_registry<entt::entity>;

// A new island without members: TagIsland, CIslandMembers, CIslandDescendants, CIslandDofInfo,
// CIslandContactSnle, CIslandPreconditioner, CIslandSolverStats, in a differentiable scene the derived-state and input totals, and last TagFullyInitialized.
entt::entity CreateEmpty(Registry& reg);

// A new island with the actor as its only top-level member.
entt::entity CreateForActor(Registry& reg, entt::entity actor);

// Adds a top-level actor (not yet in any island, not a group member) to the island; a compound's
// members, recursively, become nested members of the same island.
void AddActor(Registry& reg, entt::entity island, entt::entity actor);

// Makes nestedChild, a member of parentCompound's group, a nested member of the compound's island.
void AddNestedActor(Registry& reg, entt::entity island, entt::entity parentCompound, entt::entity nestedChild);

// Takes the actor (and, for a compound, its nested members) out of its island; an island left
// without actors and constraints is destroyed. An actor in no island is left as it is.
void RemoveActor(Registry& reg, entt::entity actor);

// Gives an island that existed before its scene became differentiable the derived-state and input
// totals (0 until the next pre-step).
void InitDifferentiableIsland(Registry& reg, entt::entity island);

// Marks the island's members as changed (TagIslandCompositionChanged): the next pre-step rebuilds
// its lists and lays it out again.
void MarkChanged(Registry& reg, entt::entity island);

// A new, empty store of reusable preconditioners for an island whose members changed.
std::shared_ptr<PreconditionerRecyclingManager<float>> NewPreconditionerStore();

} // namespace island
} // namespace tarvo
