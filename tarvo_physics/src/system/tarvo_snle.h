#pragma once

#include <memory>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/graph.h"

// The nonlinear-system blocks as components: every participant of an island's Newton iteration
// writes its terms into one of these on its entity (the block classes are the engine core's), and
// the island assembly collects the blocks of its members into the island's problem.
namespace tarvo {

// Every actor with DOFs.
struct CActorSnle : ActorSnle {
    using ActorSnle::ActorSnle;
};
// The unposed system of a soft-skinned actor.
struct CSoftSkinnedUnposedSnle : ActorSnle {
    using ActorSnle::ActorSnle;
};
// A compound with constraints: one residual piece over the compound's full DOFs, one matrix piece.
struct CCompoundConstraintSnle : InteractionSnle {};
// The last contact graph an island's contact assembly made, with the pair rows it was made from:
// a settled island's contacts touch the same dofs assembly after assembly, and the same rows give
// the same graph.
struct ContactGraphCache {
    int32_t blockSize = 0;
    OwningGraph rows;
    OwningGraph graph;
};

// The lists an island's contact assembly keeps between assemblies (defined with the assembly).
struct ContactAssemblyScratch;

// An island's synchronous contacts.
struct CIslandContactSnle : InteractionSnle {
    ContactGraphCache graphCache;
    // Shared rather than unique only so that the lists' type stays private to the assembly; the
    // block is never copied.
    std::shared_ptr<ContactAssemblyScratch> assemblyScratch;
};
// Colliding skin meshes.
struct CSkinnedContactSnle : InteractionSnle {};
// A soft-skinned actor's coupling of the soft body and its skeleton.
struct CSkinnedInteractionSnle : InteractionSnle {};

namespace snle {

// Registers CActorSnle, CCompoundConstraintSnle, CIslandContactSnle, CSkinnedContactSnle,
// CSkinnedInteractionSnle, CSoftSkinnedUnposedSnle, in this order, none with a reflection
// description: blocks are rebuilt every pass and never captured.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

// The values a derivative stores: every entry of a dense one, the stored ones of the others.
int64_t NumStoredValues(const DResidualMatrix& matrix);

} // namespace snle
} // namespace tarvo
