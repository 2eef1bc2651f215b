#pragma once

#include <cstdint>

// The layout records of a differentiable scene. A scene made differentiable carries
// TagDifferentiableScene in its registry context; its islands then stack, besides their unknowns,
// the derived state and the differentiable inputs of their top-level actors.
namespace tarvo {

// Registry context marker of a differentiable scene.
struct TagDifferentiableScene {};

// Island totals.
struct CIslandDerivedStateInfo {
    int32_t value = 0;
};
struct CIslandDiffInputInfo {
    int32_t value = 0;
};

// An actor's lengths and where they start in its island's vectors (written by the island
// pre-step for top-level actors).
struct CActorDerivedStateInfo {
    int32_t value = 0;
};
struct CActorDiffInputInfo {
    int32_t value = 0;
};
struct CDerivedStateOffset {
    int32_t value = 0;
};
struct CDiffInputOffset {
    int32_t value = 0;
};

// On a constraint whose targets are differentiable inputs (never one that joins an articulated
// link to an outside actor): its assembly then also differentiates with respect to its targets.
struct TagConstraintWithDifferentiableInput {};

} // namespace tarvo
