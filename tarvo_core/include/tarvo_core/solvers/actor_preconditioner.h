#pragma once

// Per-actor preconditioning of an island: every actor keeps a preconditioner of its own block
// (ActorPreconditioner), which lives in the actor's solver state and survives from one island
// operator to the next, and the island's preconditioner (PerActorPrec) applies each of them to the
// actor's slice of the vector. The island operator creates and refreshes them
// (IslandOperators::MakePerActorPrec, island_operators.h).

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"
#include "tarvo_core/tasks/parallel_for.h"

namespace tarvo {

// What an actor preconditioner is built or refreshed from (island_operators.h).
template <typename T> struct ActorMatrixInfo;

// The preconditioner of one actor's block inside an island operator. The vectors of Apply are as
// long as the actor's block; the ranged form writes only the rows [rBegin, rEnd) of out (relative
// to the actor) and passes the other fields of the range on unchanged.
template <typename T> class ActorPreconditioner {
public:
    using ConstVector = krylov::ConstVectorView<T>;
    using Vector = krylov::VectorView<T>;

    virtual ~ActorPreconditioner() = default;

    // out = P^-1 in.
    virtual void Apply(const ConstVector& in, const Vector& out) const = 0;
    virtual void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const = 0;

    // Whether the ranged Apply works; a kind that can only apply whole blocks answers false, and
    // the island's parallel solves then run serially.
    virtual bool SupportsRangedApply() const { return true; }

    // Whether the ranged Apply is one collective step of the whole worker group (it meets the
    // group's barrier): then every worker must call it, those without rows in the actor with an
    // empty range. Kinds whose workers only compute their own rows answer false.
    virtual bool RangedApplyIsCollective() const { return false; }

    // New values of the same actor (same sparsity).
    virtual void Update(const ActorMatrixInfo<T>& info) = 0;

    // The kind this preconditioner is; a block asking for another kind is an error.
    virtual PreconditionerType GetType() const = 0;

    // The dense inverse that Apply multiplies by, for a preconditioner that is one; it stays the
    // same object across Update (its values change). Null for every other kind.
    virtual const Matrix<T, -1, -1>* DenseInverse() const { return nullptr; }

    // Whether this is the exact solve or inverse of the block and its last factorisation failed (singular,
    // not finite, a pivot below its floor): no direction can be drawn from it, and the Newton
    // step that needed it is not taken.
    virtual bool FactorFailed() const { return false; }

    // Whether Apply is the exact solve of the actor's block as the assembly left it, so that an
    // island of such blocks, nothing between them, needs no iteration.
    virtual bool SolvesBlockExactly() const { return false; }

    // Makes Apply the exact solve of the actor's block plus the island's interaction records
    // that meet it (recordsOnBlock: there are some, each inside the block); false when it cannot,
    // and the island iterates. The default serves a block that solves itself exactly and carries
    // no record.
    virtual bool PrepareExactSolve(const ActorMatrixInfo<T>& info, bool recordsOnBlock) {
        static_cast<void>(info);
        return !recordsOnBlock && SolvesBlockExactly();
    }

    // The exact solve (SolvesBlockExactly, PrepareExactSolve) with its right-hand side and answer
    // in double, for an elimination whose sums of many solves the single-precision answers would
    // not survive; false, writing nothing, where the block's solve is not held in double.
    virtual bool SolveExactlyInDouble(const double* in, double* out) const {
        static_cast<void>(in);
        static_cast<void>(out);
        return false;
    }

    // A block whose assembled values were left incomplete (its exact solve needs only the
    // preconditioner's own form of it) gets them here, before anything else reads them; a no-op
    // once they are complete. True when the block's matrix was replaced by another kind of
    // storage: views of it taken before are stale and must be taken again.
    virtual bool CompleteBlock() { return false; }

    // out = block * in from the preconditioner's own form of the block while its assembled values
    // are incomplete (the block alone, without the island's records on it); false, writing
    // nothing, when they are complete (the matrix serves).
    virtual bool MultiplyBlock(const T* in, T* out) const {
        static_cast<void>(in);
        static_cast<void>(out);
        return false;
    }
};

// out = inverse * in for a square dense inverse of `size` rows, as the inverse's own Apply
// computes it (the same bits); false, writing nothing, for another size and for element types
// whose inverse takes the general product.
template <typename T>
TARVO_CORE_API bool ApplyDenseInverse(const Matrix<T, -1, -1>& inverse, const T* in, T* out, int32_t size);

// The island's block-diagonal preconditioner over the actors' own preconditioners, which it does
// not own: they must outlive it. Rows that belong to no actor are not written.
// Distinct slots may be solved at once on different threads, so a preconditioner fills one slot.
template <typename T> class PerActorPrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    struct Slot {
        int32_t offset = 0;
        int32_t size = 0;
        const ActorPreconditioner<T>* preconditioner = nullptr;
        // The preconditioner's DenseInverse, looked up once: the solve multiplies by it directly,
        // without the two calls through the preconditioner that cost more than a rigid body's
        // product.
        const Matrix<T, -1, -1>* denseInverse = nullptr;
    };

    PerActorPrec() = default;
    explicit PerActorPrec(std::vector<Slot> slots) : _slots(std::move(slots)) {}

    // Each actor's solve is its own: the slots are solved as a parallel loop (the same bits on any
    // worker count), in chunks of about kRowsPerSolveChunk rows so that a small island stays on the
    // calling thread.
    void Solve(const ConstVector& in, const Vector& out) const override {
        const int n = int(_slots.size());
        // Overlapping vectors go through the preconditioners' own checks, slot after slot.
        const T* inData = in.Data();
        T* outData = out.Data();
        const bool disjoint = inData + in.Rows() <= outData || outData + out.Rows() <= inData;
        if (!disjoint) {
            SolveSlots(in, out, false, 0, n);
            return;
        }
        const int64_t rows = std::max<int64_t>(int64_t(in.Rows()), 1);
        const int minChunk = int(std::clamp<int64_t>(kRowsPerSolveChunk * int64_t(n) / rows, 1, std::max(n, 1)));
        ParallelForRange("PerActorPrecSolve", 0, n, minChunk, INT_MAX,
                         [&](int begin, int end) { SolveSlots(in, out, true, begin, end); });
    }

    // Every actor meeting [rBegin, rEnd) computes its rows of that range; an actor whose ranged
    // apply is collective is called by every worker, in slot order, with an empty range where the
    // worker has none of its rows, so that all of them meet its barriers.
    void ConcurrentSolve(const ConstVector& in, const Vector& out,
                         const krylov::ConcurrentSolveData& range) const override {
        for (const Slot& slot : _slots) {
            const bool overlaps = slot.offset < range.rEnd && range.rBegin < slot.offset + slot.size;
            if (overlaps || slot.preconditioner->RangedApplyIsCollective()) {
                krylov::ConcurrentSolveData local = range;
                local.rBegin = overlaps ? std::max(range.rBegin - slot.offset, 0) : 0;
                local.rEnd = overlaps ? std::min(range.rEnd - slot.offset, slot.size) : 0;
                slot.preconditioner->Apply(ConstVector(in.Data() + slot.offset, slot.size),
                                           Vector(out.Data() + slot.offset, slot.size), local);
            }
        }
    }

    bool SupportsConcurrentSolve() const override {
        return std::all_of(_slots.begin(), _slots.end(),
                           [](const Slot& slot) { return slot.preconditioner->SupportsRangedApply(); });
    }

    PreconditionerType GetType() const override { return PreconditionerType::PerActor; }

    const std::vector<Slot>& Slots() const { return _slots; }
    void SetSlots(std::vector<Slot>&& slots) { _slots = std::move(slots); }
    // The slots to rewrite in place (their storage kept).
    std::vector<Slot>& EditSlots() { return _slots; }

private:
    // A rigid body's solve is a 6 x 6 product, far less than a loop's hand-out: a chunk takes
    // some 170 of them at the least, so a 250-body pile is solved on its own thread.
    static constexpr int64_t kRowsPerSolveChunk = 1024;

    void SolveSlots(const ConstVector& in, const Vector& out, bool disjoint, int begin, int end) const {
        const T* inData = in.Data();
        T* outData = out.Data();
        for (int i = begin; i < end; ++i) {
            const Slot& slot = _slots[size_t(i)];
            if (disjoint && slot.denseInverse != nullptr && slot.offset + slot.size <= in.Rows() &&
                slot.offset + slot.size <= out.Rows() &&
                ApplyDenseInverse(*slot.denseInverse, inData + slot.offset, outData + slot.offset, slot.size)) {
                continue;
            }
            slot.preconditioner->Apply(ConstVector(in.Data() + slot.offset, slot.size),
                                       Vector(out.Data() + slot.offset, slot.size));
        }
    }

    std::vector<Slot> _slots;
};

} // namespace tarvo
