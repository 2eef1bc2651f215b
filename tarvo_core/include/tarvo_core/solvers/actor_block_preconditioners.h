#pragma once

// The per-actor preconditioners over an actor's own block with the island's interaction blocks
// on its diagonal folded in: block Jacobi of 1, 3 and 4 unknowns reading the blocks in place, and
// coloured SSOR, multigrid (3 x 3 blocks) and ILU(0) (4 x 4 blocks) over an owning block copy of
// the actor's block. The copy keeps the actor's pattern: interaction entries outside the blocks it
// stores are left out. CreateActorPreconditioner (island_operators.h) chooses among them.

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"
#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/relaxed_ilu_prec.h"
#include "tarvo_core/solvers/island_operators.h"

namespace tarvo {

namespace details {

// The actor's block view (B = 3 or 4) copied into an owning matrix, with the island's interaction
// blocks on the actor's diagonal added into the blocks it stores. An actor of another kind fails
// "Actor matrix type not supported for conversion to block sparse matrix." and gives the empty
// matrix (no row pointers).
template <int B, typename T> TARVO_CORE_API OwningBlockSparseMatrixOf<T, B> ToBlockSparseMatrix(const ActorMatrixInfo<T>& in);

// Adds into `matrix`, the owning copy of an actor block whose first row (and column) is `offset`
// in the island, every interaction of the list that overlaps it, into blocks the copy already
// stores (others are dropped). An overlapping interaction must be diagonal and square; block
// interactions of size B must share the actor's offset modulo B; those of the other block size
// must store nothing in the actor's rows; dense interactions are refused (the assembly never makes
// them for block actors). Each refusal is an assertion; the interactions that pass are added.
template <bool kIntoStoredBlocks, int B, typename T>
TARVO_CORE_API void AddInteractionToBlockSparseMatrix(
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>>* interactions,
    OwningBlockSparseMatrixOf<T, B>& matrix, int32_t offset);

} // namespace details

// Block Jacobi over the actor's B x B diagonal blocks (B = 1: its diagonal), each read straight
// from the actor's block plus the overlapping diagonal interaction blocks and inverted. A singular
// block gives zeros after "Matrix is numerically singular (%e)"; a zero diagonal entry (B = 1)
// an infinite reciprocal. The ranged Apply needs both bounds at multiples of B.
template <typename T, int B> class TARVO_CORE_API BlockJacobiActorPrec final : public ActorPreconditioner<T> {
public:
    using typename ActorPreconditioner<T>::ConstVector;
    using typename ActorPreconditioner<T>::Vector;

    explicit BlockJacobiActorPrec(const ActorMatrixInfo<T>& info) { Update(info); }

    void Apply(const ConstVector& in, const Vector& out) const override { _prec.Solve(in, out); }
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override {
        _prec.ConcurrentSolve(in, out, range);
    }
    void Update(const ActorMatrixInfo<T>& info) override;
    PreconditionerType GetType() const override { return _prec.GetType(); }

    const krylov::BlockJacobiPrec<T, B>& Inner() const { return _prec; }

private:
    krylov::BlockJacobiPrec<T, B> _prec;
};

// Coloured SSOR (relaxation 1) over the owning 3 x 3 block copy.
template <typename T, int B> class TARVO_CORE_API ColoredSSORActorPrec;
template <typename T> class TARVO_CORE_API ColoredSSORActorPrec<T, 3> final : public ActorPreconditioner<T> {
public:
    using typename ActorPreconditioner<T>::ConstVector;
    using typename ActorPreconditioner<T>::Vector;
    using Inner = krylov::ColoredSSORPrec<OwningBlockSparseMatrixOf<T, 3>>;

    explicit ColoredSSORActorPrec(const ActorMatrixInfo<T>& info);

    void Apply(const ConstVector& in, const Vector& out) const override;
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override;
    // Its colours end at the group's barrier.
    bool RangedApplyIsCollective() const override { return true; }
    // The actor must still be a 3 x 3 block view ("Actor matrix type not supported for colored SSOR
    // actor preconditioner."; nothing changes otherwise), with the pattern of construction.
    void Update(const ActorMatrixInfo<T>& info) override;
    PreconditionerType GetType() const override { return PreconditionerType::ColoredSSOR; }

    const OwningBlockSparseMatrixOf<T, 3>& Copy() const { return _matrix; }

private:
    OwningBlockSparseMatrixOf<T, 3> _matrix;
    std::unique_ptr<Inner> _prec;
};

// The algebraic multigrid over the owning 3 x 3 block copy, which it views (the copy never moves).
template <typename T, int B> class TARVO_CORE_API AMGActorPrec;
template <typename T> class TARVO_CORE_API AMGActorPrec<T, 3> final : public ActorPreconditioner<T> {
public:
    using typename ActorPreconditioner<T>::ConstVector;
    using typename ActorPreconditioner<T>::Vector;

    // The settings every actor's multigrid takes.
    static krylov::AMGParams DefaultParams();

    AMGActorPrec(const ActorMatrixInfo<T>& info, const krylov::AMGParams& params);

    void Apply(const ConstVector& in, const Vector& out) const override;
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override;
    // Its cycle meets the group's barrier between levels.
    bool RangedApplyIsCollective() const override { return true; }
    // "Actor matrix type not supported for AMG actor preconditioner." for another kind.
    void Update(const ActorMatrixInfo<T>& info) override;
    PreconditionerType GetType() const override { return PreconditionerType::AMG; }

    const OwningBlockSparseMatrixOf<T, 3>& Copy() const { return _matrix; }
    const krylov::AMGPrec<T, 3>* Multigrid() const { return _amg.get(); }

private:
    OwningBlockSparseMatrixOf<T, 3> _matrix;
    std::unique_ptr<krylov::AMGPrec<T, 3>> _amg;
};

// ILU(0) without relaxation over the owning 4 x 4 block copy. It has no ranged apply: the ranged
// form reports "ConcurrentSolve not supported for incomplete LU preconditioner." and computes
// nothing, and the island's parallel solves run serially over it.
template <typename T, int B> class TARVO_CORE_API ILU0ActorPrec;
template <typename T> class TARVO_CORE_API ILU0ActorPrec<T, 4> final : public ActorPreconditioner<T> {
public:
    using typename ActorPreconditioner<T>::ConstVector;
    using typename ActorPreconditioner<T>::Vector;
    using Inner = krylov::RelaxedILUPrec<OwningBlockSparseMatrixOf<T, 4>>;

    explicit ILU0ActorPrec(const ActorMatrixInfo<T>& info);

    void Apply(const ConstVector& in, const Vector& out) const override;
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override;
    bool SupportsRangedApply() const override { return false; }
    // "Actor matrix type not supported for ILU0 actor preconditioner." for another kind.
    void Update(const ActorMatrixInfo<T>& info) override;
    PreconditionerType GetType() const override { return PreconditionerType::ILU0; }

    const OwningBlockSparseMatrixOf<T, 4>& Copy() const { return _matrix; }

private:
    OwningBlockSparseMatrixOf<T, 4> _matrix;
    std::unique_ptr<Inner> _prec;
};

} // namespace tarvo
