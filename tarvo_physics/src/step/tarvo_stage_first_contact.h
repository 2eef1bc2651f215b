#pragma once

#include <optional>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/nd_array.h"

#include "step/tarvo_stage_crossings.h"
#include "system/tarvo_island_members.h"

// What a stage that cannot hold hands on: the island's bodies where their way from the stage start
// first meets something they did not touch at its start, each at its stage-start velocity with the
// part of it into what it met taken off. A body kept at its start with the velocity that carried it
// too far would meet the same stage at the next step, and the next, and never move again.
namespace tarvo::solver {

// An actor's samples that came into a collider on the way.
struct PairMet {
    entt::entity actor = entt::null;
    entt::entity collider = entt::null;
    // Out of the collider toward the actor's samples where they came in, in the world, unit.
    NdArray<float, 3> normal{0.0f, 0.0f, 0.0f};
};

struct FirstContact {
    // The share of the way the island went: 0 at the stage start, 1 at the way's end.
    float along = 0.0f;
    std::vector<PairMet> met;
    // The other pairs pressed into each other where the island was handed on: a body that met
    // another in a row of touching ones passes its impact on along the row.
    std::vector<PairMet> touching;
};

// Fills each robot's zero slice of `way` (the island's DOFs) with its joints' move from
// `stageStart` to `reached` (solutions of the island), where its pose holds one value a DOF: a
// robot driven from rest by its controller has no way of its own. Every other body's way is its
// stage-start velocity's (a diverged solve's iterate, read as a way, would carry a body wherever
// the solve threw it).
void AddMovesToReached(const entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                       ConstDenseVectorViewOf<float> stageStart, ConstDenseVectorViewOf<float> reached,
                       DenseVectorViewOf<float> way);

// Moves the island from `stageStart` along `way` (an increment of its DOFs) to the farthest share
// of it where no pair of actor and collider has a sample inside deeper than the pair's deepest at
// the stage start (where `untouchedOnly`, no pair that did not touch then has one inside), within
// 1/65536 of the way, and leaves the problem's solution, the actors' states and their contacts
// there. Nothing when no such pair is met on the whole way; the island is then back at
// `stageStart` with the contacts it came with.
std::optional<FirstContact> MoveToFirstContact(entt::basic_registry<entt::entity>& registry,
                                               const CIslandDescendants& descendants, SnleProblem<float>& problem,
                                               const Matrix<float, -1, 1>& stageStart, const Matrix<float, -1, 1>& way,
                                               bool untouchedOnly);

// Whether a pair of `pairs` has a sample of one inside the other deeper than the pair's allowance,
// as the stage's last assembly left their contacts: the bodies whose volumes a stage left deep in
// each other are in each other indeed.
bool PressedInEachOther(const entt::basic_registry<entt::entity>& registry, const std::vector<DeepPair>& pairs);

// After the stage's post-stage work, every rigid body, soft body, shell and rod of the island at its
// stage-start velocity, robots at theirs, and then for each pair met, in turn, the pair's closing
// speed along its normal taken off as a perfectly plastic impact shares it: a static collider, a
// body held by prescribed values and a robot (which comes to rest where it met something) take
// none of it. The pairs pressed into each other there (`touching`) and those met are then swept the
// same way a few times over. The stage stores of the velocities follow.
void TakeOffSpeedIntoWhatWasMet(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                                const FirstContact& contact);

} // namespace tarvo::solver
