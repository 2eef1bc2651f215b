#pragma once

// Per-actor preconditioning of an island: every actor keeps a preconditioner of its own block
// (ActorPreconditioner), which lives in the actor's solver state and survives from one island
// operator to the next, and the island's preconditioner (PerActorPrec) applies each of them to the
// actor's slice of the vector. The island operator creates and refreshes them
// (IslandOperators::MakePerActorPrec, island_operators.h).

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"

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

    // New values of the same actor (same sparsity).
    virtual void Update(const ActorMatrixInfo<T>& info) = 0;

    // The kind this preconditioner is; a block asking for another kind is an error.
    virtual PreconditionerType GetType() const = 0;
};

// The island's block-diagonal preconditioner over the actors' own preconditioners, which it does
// not own: they must outlive it. Rows that belong to no actor are not written.
template <typename T> class PerActorPrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    struct Slot {
        int32_t offset = 0;
        int32_t size = 0;
        const ActorPreconditioner<T>* preconditioner = nullptr;
    };

    PerActorPrec() = default;
    explicit PerActorPrec(std::vector<Slot> slots) : _slots(std::move(slots)) {}

    void Solve(const ConstVector& in, const Vector& out) const override {
        for (const Slot& slot : _slots) {
            slot.preconditioner->Apply(ConstVector(in.Data() + slot.offset, slot.size),
                                       Vector(out.Data() + slot.offset, slot.size));
        }
    }

    // Every actor meeting [rBegin, rEnd) computes its rows of that range.
    void ConcurrentSolve(const ConstVector& in, const Vector& out,
                         const krylov::ConcurrentSolveData& range) const override {
        for (const Slot& slot : _slots) {
            if (slot.offset < range.rEnd && range.rBegin < slot.offset + slot.size) {
                krylov::ConcurrentSolveData local = range;
                local.rBegin = std::max(range.rBegin - slot.offset, 0);
                local.rEnd = std::min(range.rEnd - slot.offset, slot.size);
                slot.preconditioner->Apply(ConstVector(in.Data() + slot.offset, slot.size),
                                           Vector(out.Data() + slot.offset, slot.size), local);
            }
        }
    }

    PreconditionerType GetType() const override { return PreconditionerType::PerActor; }

    const std::vector<Slot>& Slots() const { return _slots; }
    void SetSlots(std::vector<Slot>&& slots) { _slots = std::move(slots); }

private:
    std::vector<Slot> _slots;
};

} // namespace tarvo
