#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "tarvo_solver_run_params.h"

// Nonlinear-system blocks: every participant of an island's Newton iteration writes its objective,
// residual and residual derivative into a block held as a component on its entity, and the island
// assembly collects the blocks of its members. Blocks keep their storage between passes: a pass
// zeroes values in place and the producer adds its terms, so a Newton iteration allocates nothing.
namespace tarvo {

// A residual derivative: 3x3 block-sparse, 4x4 block-sparse, sparse or dense, in this alternative
// order (the island and the solvers test the index).
using ResidualDerivative =
    std::variant<OwningBlockSparseMatrix<3>, OwningBlockSparseMatrix<4>, OwningSparseMatrix, Matrix<float, -1, -1>>;

// Sets every stored value to zero and keeps the structure (block pattern, sparsity, dense shape).
// A derivative without an active alternative throws std::bad_variant_access.
void SetValuesToZero(ResidualDerivative& matrix);

// The root of the blocks.
class BaseSnle : public NoCopy {
public:
    BaseSnle() = default;
    BaseSnle(BaseSnle&&) = default;
    BaseSnle& operator=(BaseSnle&&) = default;
    virtual ~BaseSnle();

    // Clears what a pass with these requests recomputes: the objective, the residual values, the
    // derivative values. Sizes and structures stay.
    virtual void ResetForAssembly(const AssemblyParams& params) = 0;

    // The block's contribution to the island's objective.
    double objective = 0.0;
    // The island assembly skips a block whose flag is false.
    bool useInSolver = true;
};

// The terms of one actor in its own DOFs, with an optional second, reduced form of the same
// system; the island takes the reduced form while UseReduced().
class ActorSnle : public BaseSnle {
public:
    // From the initial full derivative (its structure is kept, its values are zeroed) and the
    // preconditioner kind the block asks for, if any: a zero residual of as many rows, no
    // preconditioner, an empty reduced form.
    explicit ActorSnle(ResidualDerivative fullDResidual, std::optional<PreconditionerType> fullHint = std::nullopt);
    // Both forms, each built as above; the island takes the reduced one.
    ActorSnle(ResidualDerivative fullDResidual, ResidualDerivative reducedDResidual,
              std::optional<PreconditionerType> fullHint, std::optional<PreconditionerType> reducedHint);
    ActorSnle(ActorSnle&&) = default;
    ActorSnle& operator=(ActorSnle&&) = default;
    ~ActorSnle() override;

    void ResetForAssembly(const AssemblyParams& params) override;
    bool UseReduced() const { return useReduced; }

    Matrix<float, -1, 1> fullResidual;
    ResidualDerivative fullDResidual;
    // Made and updated by the island's per-actor preconditioner, kept between solves.
    std::unique_ptr<ActorPreconditioner<float>> fullPreconditioner;
    std::optional<PreconditionerType> fullPreconditionerHint;

    Matrix<float, -1, 1> reducedResidual;
    ResidualDerivative reducedDResidual;
    std::unique_ptr<ActorPreconditioner<float>> reducedPreconditioner;
    std::optional<PreconditionerType> reducedPreconditionerHint;

    bool useReduced = false;
};

// A residual piece placed at `offset` in the island's DOF vector.
struct SnleResidualPiece {
    int32_t offset = 0;
    Matrix<float, -1, 1> values;
};

// A derivative piece whose first row and column sit at (rowOffset, colOffset) of the island's
// system. An off-diagonal piece carries a view of its transposed counterpart.
struct SnleDResidualPiece {
    int32_t rowOffset = 0;
    int32_t colOffset = 0;
    ResidualDerivative matrix;
    std::optional<ConstMatrixViewVariant> symmetricPair;
};

// Terms that couple DOFs of several actors or span a whole island.
class InteractionSnle : public BaseSnle {
public:
    InteractionSnle() = default;
    InteractionSnle(InteractionSnle&&) = default;
    InteractionSnle& operator=(InteractionSnle&&) = default;
    ~InteractionSnle() override;

    void ResetForAssembly(const AssemblyParams& params) override;

    std::vector<SnleResidualPiece> residuals;
    std::vector<SnleDResidualPiece> dresiduals;
};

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
// An island's synchronous contacts.
struct CIslandContactSnle : InteractionSnle {};
// Colliding skin meshes.
struct CSkinnedContactSnle : InteractionSnle {};
// A soft-skinned actor's coupling of the soft body and its skeleton.
struct CSkinnedInteractionSnle : InteractionSnle {};

namespace snle {

// Registers CActorSnle, CCompoundConstraintSnle, CIslandContactSnle, CSkinnedContactSnle,
// CSkinnedInteractionSnle, CSoftSkinnedUnposedSnle, in this order, none with a reflection
// description: blocks are rebuilt every pass and never captured.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace snle
} // namespace tarvo
