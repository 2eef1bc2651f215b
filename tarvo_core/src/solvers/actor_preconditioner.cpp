/*
 * Gives the actors of an island their preconditioners and packs them into the slots of a
 * PerActorPrec. A refresh sums the actor's stored matrix and the interaction records on its
 * diagonal into dense storage, either the whole block or small diagonal windows, which the inverse
 * or the block Jacobi solver then takes over. The factory chooses a kind from the requested type
 * and the storage format, and falls back to another kind when the two do not fit.
 * UpdateActorPreconditioners has to succeed before AppendPerActorSlots runs, because the slots
 * hold raw pointers to the preconditioners it creates or refreshes.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/preconditioner_factory.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/actor_block_preconditioners.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo {

namespace {

// dst[i + j ld] += M(r0 + i, c0 + j) for i, j < size, whatever the block's kind.
template <typename T>
void AddWindow(const AnyMatrixView<T>& matrix, int32_t r0, int32_t c0, int32_t size, T* dst, int32_t ld) {
    // The window is added to dst and never stored over it, so the windows of several matrices can
    // be stacked in the same place. The destination is column-major with ld values from one column
    // to the next.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // This branch has no bounds check of its own: the caller has to keep r0 + size and c0
            // + size within the matrix.
            if constexpr (details::IsMatrix<M>::value) {
                for (int32_t j = 0; j < size; ++j) {
                    for (int32_t i = 0; i < size; ++i) {
                        dst[i + int64_t(j) * ld] += m(r0 + i, c0 + j);
                    }
                }
            } else if constexpr (requires { M::kBlockSize; }) {
                constexpr int B = M::kBlockSize;
                // The window need not line up with the block grid. With B = 3, r0 = 4 and size =
                // 3, block rows 1 and 2 are visited, which cover rows 3 to 8, and the test on i
                // below drops rows 3, 7 and 8.
                for (int32_t br = r0 / B; br <= (r0 + size - 1) / B && br < m.BlockRows(); ++br) {
                    const int32_t count = int32_t(m._ptr[br + 1] - m._ptr[br]);
                    for (int32_t k = 0; k < count; ++k) {
                        const int32_t bc = m._idx[m._ptr[br] + k];
                        // Passes over blocks whose columns all miss the window. With B = 3 and the
                        // window on columns 3 to 5, block column 2 begins at 6 and is skipped,
                        // while block column 1 is read.
                        if (bc * B >= c0 + size || bc * B + B <= c0) {
                            continue;
                        }
                        for (int lr = 0; lr < B; ++lr) {
                            const int32_t i = br * B + lr - r0;
                            if (i < 0 || i >= size) {
                                continue;
                            }
                            for (int lc = 0; lc < B; ++lc) {
                                const int32_t j = bc * B + lc - c0;
                                if (j >= 0 && j < size) {
                                    dst[i + int64_t(j) * ld] += m.BlockValue(br, k, lr, lc);
                                }
                            }
                        }
                    }
                }
            } else {
                for (int32_t i = 0; i < size && r0 + i < m.Rows(); ++i) {
                    // The whole row is scanned, so the column indices need not be sorted, and
                    // entries stored twice for one place add up.
                    for (int64_t e = m._ptr[r0 + i]; e < int64_t(m._ptr[r0 + i + 1]); ++e) {
                        const int32_t j = m._idx[e] - c0;
                        if (j >= 0 && j < size) {
                            dst[i + int64_t(j) * ld] += m._v[e];
                        }
                    }
                }
            }
        },
        matrix);
}

// The actor's block with the interaction records on its diagonal folded in, as a dense matrix
// written into D (resized, its storage kept when the order is unchanged).
template <typename T> void ActorDenseBlock(const ActorMatrixInfo<T>& info, Matrix<T, -1, -1>& D) {
    const int32_t o = info.actorOffset;
    const int32_t n = GetNumRows(*info.actorMatrix);
    D.Resize(n, n);
    // Needed on every call: Resize may keep the old storage, and AddWindow would add to the values
    // of the previous block.
    D.SetZero();
    AddWindow(*info.actorMatrix, 0, 0, n, D.Data(), n);
    if (info.interactionMatrices == nullptr) {
        return;
    }
    for (const auto& record : *info.interactionMatrices) {
        const int32_t rows = GetNumRows(record.matrix);
        const int32_t cols = GetNumCols(record.matrix);
        const int32_t rowBegin = std::max(o, record.rOffset);
        const int32_t rowEnd = std::min(o + n, record.rOffset + rows);
        const int32_t colBegin = std::max(o, record.cOffset);
        const int32_t colEnd = std::min(o + n, record.cOffset + cols);
        // A record that joins this actor to another one has rows here but columns elsewhere, so it
        // is left out at this point, before the layout check. Only its absence from the diagonal
        // block follows, not an assertion.
        if (rowEnd <= rowBegin || colEnd <= colBegin) {
            continue;
        }
        const bool onDiagonal = record.rOffset == record.cOffset && rows == cols;
        TARVO_ASSERT_MSG(onDiagonal, "Unsupported interaction matrix layout.");
        if (!onDiagonal) {
            continue;
        }
        // The overlap is addressed twice, from the record's first row and from the actor's. With o
        // = 10, n = 6 and a 6-row record at 12, the overlap is rows 12 to 15, so first = 0, d0 = 2
        // and a 4 by 4 window lands at entry (2, 2) of D.
        const int32_t first = rowBegin - record.rOffset;
        const int32_t d0 = rowBegin - o;
        AddWindow(record.matrix, first, first, rowEnd - rowBegin, D.Data() + d0 + int64_t(d0) * n, n);
    }
}

// The interaction records whose rows and columns both meet the actor's [offset, offset + n), each
// checked to sit on the diagonal and be square ("Unsupported interaction matrix layout."; left out
// when the handler lets the call go on).
template <typename T>
std::vector<const InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>*> DiagonalRecords(const ActorMatrixInfo<T>& info,
                                                                                       int32_t n) {
    // The pointers lead into the caller's record list, so the result is good only while that list
    // stays unchanged.
    std::vector<const InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>*> records;
    if (info.interactionMatrices == nullptr) {
        return records;
    }
    const int32_t o = info.actorOffset;
    for (const auto& record : *info.interactionMatrices) {
        const int32_t rows = GetNumRows(record.matrix);
        const int32_t cols = GetNumCols(record.matrix);
        if (record.rOffset >= o + n || record.rOffset + rows <= o || record.cOffset >= o + n ||
            record.cOffset + cols <= o) {
            continue;
        }
        const bool onDiagonal = record.rOffset == record.cOffset && rows == cols;
        TARVO_ASSERT_MSG(onDiagonal, "Unsupported interaction matrix layout.");
        if (onDiagonal) {
            records.push_back(&record);
        }
    }
    return records;
}

} // namespace

template <typename T, int B> void BlockJacobiActorPrec<T, B>::Update(const ActorMatrixInfo<T>& info) {
    // Each block is the actor's window plus, in list order, the overlap of every diagonal record:
    // the actor's windows are read in parallel, then each record adds into the windows it meets.
    const int32_t rows = GetNumRows(*info.actorMatrix);
    const int32_t n = B == 1 ? rows : rows / B;
    const auto records = DiagonalRecords(info, B * n);
    const int32_t o = info.actorOffset;
    _prec.SetDiagonalBlocks(n, [&](Span<typename krylov::BlockJacobiPrec<T, B>::Block> blocks) {
        // The blocks are addressed as one flat array in which block k starts at B * B * k, each
        // block column-major. This rests on the blocks lying back to back without padding.
        T* values = nullptr;
        if constexpr (B == 1) {
            values = blocks.data();
        } else {
            values = blocks.data()->Data();
        }
        // The smallest chunk is capped at the number of blocks: an actor of 100 rows with B = 1
        // asks for 100, not 8192.
        const int minChunk = B == 1 ? std::min(n, 8192) : std::min(n, details::kExtractBlocksMinChunk<B>);
        // Block k is written by its own index alone, so the chunks can run in any order without
        // locking.
        ParallelForRange("ExtractBlockDiagonal", 0, n, minChunk, n, [&](int begin, int end) {
            for (int32_t k = begin; k < end; ++k) {
                AddWindow(*info.actorMatrix, B * k, B * k, B, values + int64_t(B) * B * k, B);
            }
        });
        // Kept serial because two records may add into the same window. The fixed order also keeps
        // the rounded sums the same however the loop above was split.
        for (const auto* record : records) {
            // From here on rows count from the actor's first row. With o = 30, B = 3, n = 4 and a
            // 3-row record at 34, first = 4 and last = 7, so windows 1 and 2 are met. Window 1
            // takes the record's rows 0 and 1 at its entry (1, 1), and window 2 takes row 2 at its
            // entry (0, 0). The record's entries between rows 5 and 6 of the actor straddle two
            // windows and are not taken up.
            const int32_t first = std::max(o, record->rOffset) - o;
            const int32_t last = std::min(o + B * n, record->rOffset + GetNumRows(record->matrix)) - o;
            for (int32_t k = first / B; k * B < last; ++k) {
                // The overlap of this record with window k, in actor rows.
                const int32_t w0 = std::max(B * k, first);
                const int32_t w1 = std::min(B * k + B, last);
                const int32_t local = w0 + o - record->rOffset;
                AddWindow(record->matrix, local, local, w1 - w0,
                          values + int64_t(B) * B * k + (w0 - B * k) + int64_t(w0 - B * k) * B, B);
            }
        }
    });
}

// Starts from an empty matrix and lets Update fill it, so construction and later refreshes share
// one path. The reported type may differ from what is computed, which the factory's fallback
// relies on.
template <typename T>
SymInverseActorPrec<T>::SymInverseActorPrec(const ActorMatrixInfo<T>& info, PreconditionerType reportedType)
    : _prec(Matrix<T, -1, -1>()), _reportedType(reportedType) {
    Update(info);
}

template <typename T> void SymInverseActorPrec<T>::Apply(const ConstVector& in, const Vector& out) const {
    _prec.Solve(in, out);
}

template <typename T>
void SymInverseActorPrec<T>::Apply(const ConstVector& in, const Vector& out,
                                   const krylov::ConcurrentSolveData& range) const {
    _prec.ConcurrentSolve(in, out, range);
}

template <typename T> void SymInverseActorPrec<T>::Update(const ActorMatrixInfo<T>& info) {
    // Refreshed for every Newton iteration. The dense block goes to this thread's scratch, which
    // stays in its cache from one actor to the next; the inverse is written over the actor's old
    // one, so that a steady step allocates nothing.
    thread_local Matrix<T, -1, -1> block;
    ActorDenseBlock(info, block);
    // A failed inversion is recorded and not raised. The flag is written anew on each update, so a
    // later success clears it.
    _failed = !_prec.SetInverseOf(block);
}

template <typename T> void IdentityActorPrec<T>::Apply(const ConstVector& in, const Vector& out) const {
    details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
}

template <typename T>
void IdentityActorPrec<T>::Apply(const ConstVector& in, const Vector& out,
                                 const krylov::ConcurrentSolveData& range) const {
    // Copies just the rows of the given range, so the output is complete only once the ranges
    // handed out cover all of its rows.
    details::CopyRows(in.Data(), out.Data(), range.rBegin, range.rEnd);
}

// Returns a preconditioner on every path, never null. A case whose storage format does not fit
// leaves the switch by break and reaches the fallbacks below it.
template <typename T>
std::unique_ptr<ActorPreconditioner<T>> CreateActorPreconditioner(PreconditionerType type,
                                                                  const ActorMatrixInfo<T>& info) {
    using BSp3 = BlockSparseMatrixView<T const, 3>;
    using BSp4 = BlockSparseMatrixView<T const, 4>;
    const AnyMatrixView<T>& actor = *info.actorMatrix;
    const bool is3 = std::holds_alternative<BSp3>(actor);
    const bool is4 = std::holds_alternative<BSp4>(actor);
    // Where a kind needs a certain block size, the assertion reports the mismatch and the test
    // after it decides again, so that a handler that lets the call go on cannot lead to a
    // preconditioner for the wrong block size.
    switch (type) {
    case PreconditionerType::SymInverse:
        return std::make_unique<SymInverseActorPrec<T>>(info);
    case PreconditionerType::Jacobi:
        return std::make_unique<BlockJacobiActorPrec<T, 1>>(info);
    case PreconditionerType::BlockJacobi:
        if (is3) {
            return std::make_unique<BlockJacobiActorPrec<T, 3>>(info);
        }
        TARVO_ASSERT_MSG(is4, "Per-actor block Jacobi preconditioner is only enabled for block sparse actors.");
        if (is4) {
            return std::make_unique<BlockJacobiActorPrec<T, 4>>(info);
        }
        break;
    case PreconditionerType::AMG:
        TARVO_ASSERT_MSG(is3,
                         "Per-actor AMG preconditioner is only enabled for block sparse actors with block size of 3.");
        if (is3) {
            return std::make_unique<AMGActorPrec<T, 3>>(info, AMGActorPrec<T, 3>::DefaultParams());
        }
        break;
    case PreconditionerType::ILU0:
        TARVO_ASSERT_MSG(is4,
                         "Per-actor ILU0 preconditioner is only enabled for block sparse actors with block size of 4.");
        if (is4) {
            return std::make_unique<ILU0ActorPrec<T, 4>>(info);
        }
        break;
    case PreconditionerType::ColoredSSOR:
        TARVO_ASSERT_MSG(
            is3, "Per-actor colored SSOR preconditioner is only enabled for block sparse actors with block size of 3.");
        if (is3) {
            return std::make_unique<ColoredSSORActorPrec<T, 3>>(info);
        }
        break;
    default:
        TARVO_ASSERT_MSG(false, "Per-actor preconditioner type (%i) not supported.", int(type));
        break;
    }
    // A refused kind still fills the slot, since PerActorPrec applies every slot; it reports the
    // kind asked for.
    if (std::holds_alternative<ConstDenseMatrixViewOf<T>>(actor)) {
        TARVO_LOG_ONCE(LogChannel::Error,
                       "Per-actor preconditioner type (%i) is not available for this actor. Its dense block is "
                       "preconditioned by its inverse.",
                       int(type));
        // The requested type is passed along because UpdateActorPreconditioners compares the hint
        // with GetType on later updates. A dense actor hinted as ILU0 that reported SymInverse
        // would trip that assertion on its second update.
        return std::make_unique<SymInverseActorPrec<T>>(info, type);
    }
    TARVO_LOG_ONCE(LogChannel::Error,
                   "Per-actor preconditioner type (%i) is not available for this actor. The actor is not "
                   "preconditioned.",
                   int(type));
    return std::make_unique<IdentityActorPrec<T>>(type);
}

// Creates the preconditioner of an empty slot and refreshes the values of a filled one. It is
// const although it fills the slots, and it returns false, touching nothing, unless there is
// exactly one slot per actor.
template <typename T> bool IslandOperators<T>::UpdateActorPreconditioners() const {
    const int32_t n = int32_t(_actorMatrices.size());
    const bool slotsSet = _actorPreconditioners.size() == _actorMatrices.size();
    TARVO_ASSERT_MSG(slotsSet,
                     "Actor preconditioners are not set. The per-actor preconditioner cannot be constructed.");
    if (!slotsSet) {
        return false;
    }
    // An index writes its own slot and only reads the matrices and the shared record list, so the
    // actors can be handled in any order.
    ParallelForRange("PerActorPrecUpdate", 0, n, 1, 2147483647, [this](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            std::unique_ptr<ActorPreconditioner<T>>& slot = _actorPreconditioners[size_t(i)].get();
            const auto& [offset, block] = _actorMatrices[size_t(i)];
            std::optional<PreconditionerType> hint;
            // The hint list may be empty or shorter than the actor list; actors past its end go
            // without a hint.
            if (!_actorPreconditionerTypeHints.empty() && size_t(i) < _actorPreconditionerTypeHints.size()) {
                hint = _actorPreconditionerTypeHints[size_t(i)];
            }
            const ActorMatrixInfo<T> info{offset, &block, &_interactionMatrices};
            // The kind is settled when the slot is first filled. A later hint is only compared
            // with it, so changing the kind takes emptying the slot first.
            if (!slot) {
                PreconditionerType type = PreconditionerType::SymInverse;
                if (hint.has_value()) {
                    type = *hint;
                } else if (block.index() == 0 || block.index() == 1) {
                    type = PreconditionerType::BlockJacobi;
                } else if (block.index() == 2) {
                    type = PreconditionerType::Jacobi;
                }
                slot = CreateActorPreconditioner<T>(type, info);
            } else {
                TARVO_ASSERT_MSG(!hint.has_value() || *hint == slot->GetType(), "Inconsistent preconditioner type.");
                slot->Update(info);
            }
        }
    });
    return true;
}

// Adds one slot per actor, in actor order, after those already in the list. It does not check the
// number of preconditioners itself, so call it only after UpdateActorPreconditioners has returned
// true.
template <typename T>
void IslandOperators<T>::AppendPerActorSlots(std::vector<typename PerActorPrec<T>::Slot>& slots) const {
    const int32_t n = int32_t(_actorMatrices.size());
    slots.reserve(slots.size() + size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        // The first get reaches the stored unique_ptr and the second its raw pointer. The island
        // operators keep ownership, so a slot must not outlive the preconditioner it points to.
        const ActorPreconditioner<T>* preconditioner = _actorPreconditioners[size_t(i)].get().get();
        slots.push_back({_actorMatrices[size_t(i)].first, GetNumRows(_actorMatrices[size_t(i)].second), preconditioner,
                         preconditioner != nullptr ? preconditioner->DenseInverse() : nullptr});
    }
}

// When the update is refused, the caller receives a default-constructed PerActorPrec and not an
// error.
template <typename T> PerActorPrec<T> IslandOperators<T>::MakePerActorPrec() const {
    if (!UpdateActorPreconditioners()) {
        return PerActorPrec<T>();
    }
    std::vector<typename PerActorPrec<T>::Slot> slots;
    AppendPerActorSlots(slots);
    return PerActorPrec<T>(std::move(slots));
}

template <typename T> void IslandOperators<T>::UpdatePerActorPrec(PerActorPrec<T>& prec) const {
    std::vector<typename PerActorPrec<T>::Slot>& slots = prec.EditSlots();
    // Clearing keeps the vector's capacity, so refilling it for the same number of actors needs no
    // new storage. It also means a refused update leaves no slots behind, where old ones could
    // point to replaced preconditioners.
    slots.clear();
    if (UpdateActorPreconditioners()) {
        AppendPerActorSlots(slots);
    }
}

// Returns whether the product was written. On false, out is untouched and the caller has to apply
// the inverse another way. That is the result for double in all cases, and for float when the
// inverse is empty, not square or not of the given size.
template <typename T> bool ApplyDenseInverse(const Matrix<T, -1, -1>& inverse, const T* in, T* out, int32_t size) {
    const int32_t n = inverse.Rows();
    if constexpr (std::is_same_v<T, float>) {
        if (n > 0 && n == size && inverse.Cols() == n) {
            details::DenseMatVec(out, details::ColMajorAccessor<const T>{inverse.Data(), n}, in, n, n);
            return true;
        }
    }
    return false;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed from here on. A new scalar type needs its own lines.
template bool ApplyDenseInverse(const Matrix<float, -1, -1>&, const float*, float*, int32_t);
template bool ApplyDenseInverse(const Matrix<double, -1, -1>&, const double*, double*, int32_t);

template class SymInverseActorPrec<float>;
template class SymInverseActorPrec<double>;
template class IdentityActorPrec<float>;
template class IdentityActorPrec<double>;
// The block sizes 1, 3 and 4 are those the factory creates; a further size has to be added both
// there and here.
template class BlockJacobiActorPrec<float, 1>;
template class BlockJacobiActorPrec<float, 3>;
template class BlockJacobiActorPrec<float, 4>;
template class BlockJacobiActorPrec<double, 1>;
template class BlockJacobiActorPrec<double, 3>;
template class BlockJacobiActorPrec<double, 4>;
template std::unique_ptr<ActorPreconditioner<float>> CreateActorPreconditioner(PreconditionerType,
                                                                               const ActorMatrixInfo<float>&);
template std::unique_ptr<ActorPreconditioner<double>> CreateActorPreconditioner(PreconditionerType,
                                                                                const ActorMatrixInfo<double>&);
// Instantiated member by member and not as a whole class, because other members of
// IslandOperators, such as SolveBlocksExactly, are defined in a different source file.
template PerActorPrec<float> IslandOperators<float>::MakePerActorPrec() const;
template PerActorPrec<double> IslandOperators<double>::MakePerActorPrec() const;
template bool IslandOperators<float>::UpdateActorPreconditioners() const;
template bool IslandOperators<double>::UpdateActorPreconditioners() const;
template void IslandOperators<float>::AppendPerActorSlots(std::vector<PerActorPrec<float>::Slot>&) const;
template void IslandOperators<double>::AppendPerActorSlots(std::vector<PerActorPrec<double>::Slot>&) const;
template void IslandOperators<float>::UpdatePerActorPrec(PerActorPrec<float>&) const;
template void IslandOperators<double>::UpdatePerActorPrec(PerActorPrec<double>&) const;

} // namespace tarvo
