#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/span.h"

// The island's solution vector and the actors' states: the gather of the members' states into
// their slices of the vector, the scatter back, and the pipelines that follow a new solution or a
// Newton increment through every kind.
namespace tarvo::solver {

// Writes each member's slice of the solution vector from its state: the slice of poseSize floats
// at poseOffset - base of the destination (element 0 of the destination stands for solution
// index base). Articulated links have no slice of their own, and members without CDofOffset or
// CActorDofInfo are skipped; a slice outside the destination is reported and not written.
void GetSolutions(DenseVectorViewOf<float> destination, entt::basic_registry<entt::entity>& registry,
                  Span<const entt::entity> members, int32_t base);

// Writes each member's primary state from its slice of the whole island solution (element 0 is
// solution index 0), with the same skip rules; nothing is normalised and derived state (root
// transforms) is left to the post-solution pipeline.
void SetSolutions(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> members,
                  ConstDenseVectorViewOf<float> solution);

// After the solution vector was replaced as a whole: every member of the island takes its state
// from its slice, derived state follows, and the vector is gathered again from the states.
void PostNewSolutionLocalPipeline(entt::basic_registry<entt::entity>& registry, entt::entity island,
                                  DenseVectorViewOf<float> solution);

// The Newton step's update: every member advances from its slice of the solution (the point at
// which the increment was computed) by its slice of the increment, prescribed values are
// re-imposed, derived state follows, and the updated states are gathered back into the solution.
// An increment without an element different from 0 (NaN counts as different) takes the
// post-solution path instead.
void PostNewIncrementLocalPipeline(entt::basic_registry<entt::entity>& registry, entt::entity island,
                                   ConstDenseVectorViewOf<float> increment, DenseVectorViewOf<float> solution);

} // namespace tarvo::solver
