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
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (details::IsMatrix<M>::value) {
                for (int32_t j = 0; j < size; ++j) {
                    for (int32_t i = 0; i < size; ++i) {
                        dst[i + int64_t(j) * ld] += m(r0 + i, c0 + j);
                    }
                }
            } else if constexpr (requires { M::kBlockSize; }) {
                constexpr int B = M::kBlockSize;
                for (int32_t br = r0 / B; br <= (r0 + size - 1) / B && br < m.BlockRows(); ++br) {
                    const int32_t count = int32_t(m._ptr[br + 1] - m._ptr[br]);
                    for (int32_t k = 0; k < count; ++k) {
                        const int32_t bc = m._idx[m._ptr[br] + k];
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
        if (rowEnd <= rowBegin || colEnd <= colBegin) {
            continue;
        }
        const bool onDiagonal = record.rOffset == record.cOffset && rows == cols;
        TARVO_ASSERT_MSG(onDiagonal, "Unsupported interaction matrix layout.");
        if (!onDiagonal) {
            continue;
        }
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
        T* values = nullptr;
        if constexpr (B == 1) {
            values = blocks.data();
        } else {
            values = blocks.data()->Data();
        }
        const int minChunk = B == 1 ? std::min(n, 8192) : std::min(n, details::kExtractBlocksMinChunk<B>);
        ParallelForRange("ExtractBlockDiagonal", 0, n, minChunk, n, [&](int begin, int end) {
            for (int32_t k = begin; k < end; ++k) {
                AddWindow(*info.actorMatrix, B * k, B * k, B, values + int64_t(B) * B * k, B);
            }
        });
        for (const auto* record : records) {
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
    _failed = !_prec.SetInverseOf(block);
}

template <typename T> void IdentityActorPrec<T>::Apply(const ConstVector& in, const Vector& out) const {
    details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
}

template <typename T>
void IdentityActorPrec<T>::Apply(const ConstVector& in, const Vector& out,
                                 const krylov::ConcurrentSolveData& range) const {
    details::CopyRows(in.Data(), out.Data(), range.rBegin, range.rEnd);
}

template <typename T>
std::unique_ptr<ActorPreconditioner<T>> CreateActorPreconditioner(PreconditionerType type,
                                                                  const ActorMatrixInfo<T>& info) {
    using BSp3 = BlockSparseMatrixView<T const, 3>;
    using BSp4 = BlockSparseMatrixView<T const, 4>;
    const AnyMatrixView<T>& actor = *info.actorMatrix;
    const bool is3 = std::holds_alternative<BSp3>(actor);
    const bool is4 = std::holds_alternative<BSp4>(actor);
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
        return std::make_unique<SymInverseActorPrec<T>>(info, type);
    }
    TARVO_LOG_ONCE(LogChannel::Error,
                   "Per-actor preconditioner type (%i) is not available for this actor. The actor is not "
                   "preconditioned.",
                   int(type));
    return std::make_unique<IdentityActorPrec<T>>(type);
}

template <typename T> bool IslandOperators<T>::UpdateActorPreconditioners() const {
    const int32_t n = int32_t(_actorMatrices.size());
    const bool slotsSet = _actorPreconditioners.size() == _actorMatrices.size();
    TARVO_ASSERT_MSG(slotsSet,
                     "Actor preconditioners are not set. The per-actor preconditioner cannot be constructed.");
    if (!slotsSet) {
        return false;
    }
    ParallelForRange("PerActorPrecUpdate", 0, n, 1, 2147483647, [this](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            std::unique_ptr<ActorPreconditioner<T>>& slot = _actorPreconditioners[size_t(i)].get();
            const auto& [offset, block] = _actorMatrices[size_t(i)];
            std::optional<PreconditionerType> hint;
            if (!_actorPreconditionerTypeHints.empty() && size_t(i) < _actorPreconditionerTypeHints.size()) {
                hint = _actorPreconditionerTypeHints[size_t(i)];
            }
            const ActorMatrixInfo<T> info{offset, &block, &_interactionMatrices};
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

template <typename T>
void IslandOperators<T>::AppendPerActorSlots(std::vector<typename PerActorPrec<T>::Slot>& slots) const {
    const int32_t n = int32_t(_actorMatrices.size());
    slots.reserve(slots.size() + size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        const ActorPreconditioner<T>* preconditioner = _actorPreconditioners[size_t(i)].get().get();
        slots.push_back({_actorMatrices[size_t(i)].first, GetNumRows(_actorMatrices[size_t(i)].second), preconditioner,
                         preconditioner != nullptr ? preconditioner->DenseInverse() : nullptr});
    }
}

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
    slots.clear();
    if (UpdateActorPreconditioners()) {
        AppendPerActorSlots(slots);
    }
}

namespace {

// f(row, column, value) for every stored entry of the block, rows and columns its own.
template <typename T, typename F> void ForEachStored(const AnyMatrixView<T>& matrix, F&& f) {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (details::IsMatrix<M>::value) {
                for (int32_t c = 0; c < m.Cols(); ++c) {
                    for (int32_t r = 0; r < m.Rows(); ++r) {
                        f(r, c, m(r, c));
                    }
                }
            } else if constexpr (requires { M::kBlockSize; }) {
                constexpr int B = M::kBlockSize;
                for (int32_t br = 0; br < m.BlockRows(); ++br) {
                    const int32_t count = int32_t(m._ptr[br + 1] - m._ptr[br]);
                    for (int32_t k = 0; k < count; ++k) {
                        const int32_t bc = m._idx[m._ptr[br] + k];
                        for (int lr = 0; lr < B; ++lr) {
                            for (int lc = 0; lc < B; ++lc) {
                                f(br * B + lr, bc * B + lc, m.BlockValue(br, k, lr, lc));
                            }
                        }
                    }
                }
            } else {
                for (int32_t r = 0; r < m.Rows(); ++r) {
                    for (int64_t e = m._ptr[r]; e < int64_t(m._ptr[r + 1]); ++e) {
                        f(r, int32_t(m._idx[e]), m._v[e]);
                    }
                }
            }
        },
        matrix);
}

// LU with partial pivoting of the n x n column-major `a` in place (its rows equilibrated), then
// the solve of `b` in place; false for a row of zeros, a pivot that is not above 1e-13, or an
// entry or answer not finite.
bool SolveSmallDense(std::vector<double>& a, std::vector<double>& b, int32_t n) {
    const auto at = [&a, n](int32_t r, int32_t c) -> double& { return a[size_t(r) + size_t(n) * size_t(c)]; };
    // Each row scaled to a largest entry of 1 first: the rows of forces and of displacements
    // differ by many orders, which the pivot floor would otherwise read as singular.
    for (int32_t r = 0; r < n; ++r) {
        double row = 0.0;
        for (int32_t c = 0; c < n; ++c) {
            if (!std::isfinite(at(r, c))) {
                return false;
            }
            row = std::max(row, std::fabs(at(r, c)));
        }
        if (!(row > 0.0)) {
            return false;
        }
        for (int32_t c = 0; c < n; ++c) {
            at(r, c) /= row;
        }
        b[size_t(r)] /= row;
    }
    for (int32_t k = 0; k < n; ++k) {
        int32_t pivot = k;
        for (int32_t r = k + 1; r < n; ++r) {
            if (std::fabs(at(r, k)) > std::fabs(at(pivot, k))) {
                pivot = r;
            }
        }
        if (!(std::fabs(at(pivot, k)) > 1e-13)) {
            return false;
        }
        if (pivot != k) {
            for (int32_t c = 0; c < n; ++c) {
                std::swap(at(k, c), at(pivot, c));
            }
            std::swap(b[size_t(k)], b[size_t(pivot)]);
        }
        for (int32_t r = k + 1; r < n; ++r) {
            const double f = at(r, k) / at(k, k);
            if (f == 0.0) {
                continue;
            }
            for (int32_t c = k + 1; c < n; ++c) {
                at(r, c) -= f * at(k, c);
            }
            b[size_t(r)] -= f * b[size_t(k)];
        }
    }
    for (int32_t k = n - 1; k >= 0; --k) {
        double v = b[size_t(k)];
        for (int32_t c = k + 1; c < n; ++c) {
            v -= at(k, c) * b[size_t(c)];
        }
        b[size_t(k)] = v / at(k, k);
    }
    return std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); });
}

// A stored entry of the records, placed in the island.
struct PlacedEntry {
    int32_t row = 0;
    int32_t col = 0;
    double value = 0.0;
    // Its place in the order the records were read, which orders the sums on one place.
    int64_t order = 0;
};

// The exact solves of the blocks marked exact: result = each such block's solve of in, over its rows.
template <typename T, typename Matrices, typename Preconditioners>
void ApplyExactBlocks(const Matrices& matrices, const Preconditioners& preconditioners, const std::vector<char>& exact,
                      const T* in, T* result) {
    for (size_t i = 0; i < exact.size(); ++i) {
        if (exact[i] != 0) {
            const int32_t o = matrices[i].first;
            const int32_t size = GetNumRows(matrices[i].second);
            preconditioners[i].get()->Apply(krylov::ConstVectorView<T>(in + o, size),
                                            krylov::VectorView<T>(result + o, size));
        }
    }
}

// What one elimination works in, kept by the thread so that a steady island allocates nothing.
template <typename T> struct EliminationScratch {
    // Per island row: its actor, its place among the small rows (-1 for an exactly solved row)
    // and its place among the rows the exact blocks' coupling terms meet (-1 for none).
    std::vector<int32_t> rowActor;
    std::vector<int32_t> smallPlace;
    std::vector<int32_t> coupledPlace;
    std::vector<int32_t> smallRows;
    std::vector<int32_t> coupledRows;
    std::vector<int32_t> coupledStart;
    std::vector<char> exact;
    std::vector<char> withRecords;
    std::vector<char> chosen;
    std::vector<typename IslandOperators<T>::InteractionEntry> ownRecords;
    // Entries of records reaching past one block: among the rows of one exactly solved block,
    // from exactly solved rows to small columns, and from small rows to exactly solved columns.
    std::vector<PlacedEntry> coupling;
    std::vector<PlacedEntry> exactToSmall;
    std::vector<PlacedEntry> smallToExact;
    // The small rows' block (m x m), the coupling's factor U (coupled rows x rank) and pivots D.
    std::vector<double> smallBlock;
    std::vector<double> diagonal;
    std::vector<double> remaining;
    std::vector<double> factor;
    std::vector<double> pivots;
    std::vector<double> column;
    // The exact solves of the eliminated columns (island rows each) and of the right-hand side.
    std::vector<double> solved;
    std::vector<double> solvedRhs;
    std::vector<double> schur;
    std::vector<double> reduced;
    std::vector<T> in;
    std::vector<T> result;
};

template <typename T> EliminationScratch<T>& ThreadEliminationScratch() {
    thread_local EliminationScratch<T> scratch;
    return scratch;
}

// A coupling pivot below this share of the largest diagonal entry is the rounding of the records'
// single-precision entries: the coupling's rank ends there.
constexpr double kCouplingRankFloor = 1e-6;
// The largest entry the coupling's factor may leave out, as a share of its diagonal entries.
constexpr double kCouplingResidualShare = 1e-4;

} // namespace

template <typename T> bool IslandOperators<T>::SolveBlocksExactly(const T* rhs, T* out, bool* pastElimination) const {
    if (pastElimination != nullptr) {
        *pastElimination = false;
    }
    const size_t n = _actorMatrices.size();
    if (n == 0 || _actorPreconditioners.size() != n) {
        return false;
    }
    EliminationScratch<T>& s = ThreadEliminationScratch<T>();
    s.exact.assign(n, 0);
    int32_t smallDofs = 0;
    int32_t largestExact = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::unique_ptr<ActorPreconditioner<T>>& slot = _actorPreconditioners[i].get();
        const int32_t size = GetNumRows(_actorMatrices[i].second);
        if (slot && slot->SolvesBlockExactly()) {
            s.exact[i] = 1;
            largestExact = std::max(largestExact, size);
        } else {
            smallDofs += size;
        }
    }
    // Islands whose exactly solved blocks are all short keep the iteration on them (whose float
    // blocks survive rounding); so do those with more than a few small unknowns.
    const bool longExact = largestExact > kLargestIteratedBlock;
    const bool mayEliminate = longExact && smallDofs <= kLargestEliminatedDofs;
    if (smallDofs > 0 && !mayEliminate) {
        if (pastElimination != nullptr) {
            *pastElimination = longExact;
        }
        return false;
    }
    // The actor whose block holds rows [offset, offset + size), n when none does. The actors tile
    // the rows in offset order.
    const auto actorOf = [this, n](int32_t offset, int32_t size) {
        const auto after = std::upper_bound(_actorMatrices.begin(), _actorMatrices.end(), offset,
                                            [](int32_t row, const ActorEntry& actor) { return row < actor.first; });
        if (after == _actorMatrices.begin()) {
            return n;
        }
        const size_t i = size_t(after - _actorMatrices.begin()) - 1;
        return offset + size <= _actorMatrices[i].first + GetNumRows(_actorMatrices[i].second) ? i : n;
    };
    s.withRecords.assign(n, 0);
    bool anyReachingPast = false;
    for (const auto& record : _interactionMatrices) {
        if (record.rOffset < _actorMatrices.front().first || record.cOffset < _actorMatrices.front().first) {
            return false;
        }
        const size_t i = actorOf(record.rOffset, GetNumRows(record.matrix));
        if (i == n || actorOf(record.cOffset, GetNumCols(record.matrix)) != i) {
            anyReachingPast = true;
        } else {
            s.withRecords[i] = 1;
        }
    }
    if (anyReachingPast && !mayEliminate) {
        return false;
    }
    const std::vector<InteractionEntry>* ownRecords = &_interactionMatrices;
    if (anyReachingPast) {
        // The exact blocks fold in only the records that lie inside them.
        s.ownRecords.clear();
        for (const auto& record : _interactionMatrices) {
            const size_t i = actorOf(record.rOffset, GetNumRows(record.matrix));
            if (i != n && actorOf(record.cOffset, GetNumCols(record.matrix)) == i && s.exact[i] != 0) {
                s.ownRecords.push_back(record);
            }
        }
        ownRecords = &s.ownRecords;
    }
    for (size_t i = 0; i < n; ++i) {
        if (s.exact[i] == 0) {
            continue;
        }
        const ActorMatrixInfo<T> info{_actorMatrices[i].first, &_actorMatrices[i].second, ownRecords};
        if (!_actorPreconditioners[i].get()->PrepareExactSolve(info, s.withRecords[i] != 0)) {
            return false;
        }
    }
    if (smallDofs == 0 && !anyReachingPast) {
        ApplyExactBlocks(_actorMatrices, _actorPreconditioners, s.exact, rhs, out);
        return true;
    }
    return EliminateSmallBlocks(rhs, out, smallDofs, pastElimination);
}

template <typename T>
bool IslandOperators<T>::EliminateSmallBlocks(const T* rhs, T* out, int32_t smallDofs, bool* pastElimination) const {
    const auto refusePast = [pastElimination] {
        if (pastElimination != nullptr) {
            *pastElimination = true;
        }
        return false;
    };
    // With A the exactly solved blocks, R + C + D + B the records and small blocks (R among one
    // exact block's rows, C from exact rows to small columns, D back, B among the small rows):
    // R is a contact's few directions on a robot's joints (J^T K J), factored as U diag(p) U^T
    // with f = diag(p) U^T x (the contact's forces along them), so that the robot keeps its exact
    // solve and the small system over (f, y)
    //     diag(p)^-1 f - U^T x = 0,   D x + B y = b,   x = A^-1 (a - U f - C y)
    // is solved in double: stiff directions (large p) give small entries, not large ones. No
    // exact block is ever formed as a single-precision matrix, whose rounding a long robot's
    // conditioning does not survive.
    EliminationScratch<T>& s = ThreadEliminationScratch<T>();
    const size_t n = _actorMatrices.size();
    const int32_t rows = Rows();
    const int32_t m = smallDofs;
    s.rowActor.assign(size_t(rows), -1);
    s.smallPlace.assign(size_t(rows), -1);
    s.smallRows.clear();
    for (size_t i = 0; i < n; ++i) {
        const int32_t o = _actorMatrices[i].first;
        const int32_t size = GetNumRows(_actorMatrices[i].second);
        for (int32_t r = o; r < o + size && r < rows; ++r) {
            s.rowActor[size_t(r)] = int32_t(i);
            if (s.exact[i] == 0) {
                s.smallPlace[size_t(r)] = int32_t(s.smallRows.size());
                s.smallRows.push_back(r);
            }
        }
    }
    s.smallBlock.assign(size_t(m) * size_t(m), 0.0);
    s.coupling.clear();
    s.exactToSmall.clear();
    s.smallToExact.clear();
    bool crossesExactBlocks = false;
    const auto place = [&](int32_t row, int32_t col, T value) {
        if (value == T(0) || row < 0 || col < 0 || row >= rows || col >= rows) {
            return;
        }
        const int32_t sr = s.smallPlace[size_t(row)];
        const int32_t sc = s.smallPlace[size_t(col)];
        if (sr >= 0 && sc >= 0) {
            s.smallBlock[size_t(sr) + size_t(m) * size_t(sc)] += double(value);
        } else if (sr >= 0) {
            s.smallToExact.push_back({sr, col, double(value)});
        } else if (sc >= 0) {
            s.exactToSmall.push_back({row, sc, double(value)});
        } else if (s.rowActor[size_t(row)] != s.rowActor[size_t(col)]) {
            crossesExactBlocks = true;
        } else {
            s.coupling.push_back({row, col, double(value), int64_t(s.coupling.size())});
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (s.exact[i] == 0) {
            const int32_t o = _actorMatrices[i].first;
            ForEachStored(_actorMatrices[i].second, [&](int32_t r, int32_t c, T v) { place(o + r, o + c, v); });
        }
    }
    for (const auto& record : _interactionMatrices) {
        const int32_t r0 = record.rOffset;
        const int32_t c0 = record.cOffset;
        const int32_t a = r0 >= 0 && r0 < rows ? s.rowActor[size_t(r0)] : -1;
        // A record inside one exact block is that block's own (PrepareExactSolve folded it in).
        const bool own = a >= 0 && s.exact[size_t(a)] != 0 && r0 + GetNumRows(record.matrix) <= rows &&
                         s.rowActor[size_t(r0 + GetNumRows(record.matrix) - 1)] == a && c0 < rows &&
                         c0 + GetNumCols(record.matrix) <= rows && s.rowActor[size_t(c0)] == a &&
                         s.rowActor[size_t(c0 + GetNumCols(record.matrix) - 1)] == a;
        if (!own) {
            ForEachStored(record.matrix, [&](int32_t r, int32_t c, T v) { place(r0 + r, c0 + c, v); });
        }
        if (crossesExactBlocks) {
            return false;
        }
    }

    // The coupling summed per entry (records in their order, so the same bits on any run), then
    // factored by symmetric pivoting on the largest remaining diagonal entry.
    std::sort(s.coupling.begin(), s.coupling.end(), [](const PlacedEntry& x, const PlacedEntry& y) {
        return x.row != y.row ? x.row < y.row : x.col != y.col ? x.col < y.col : x.order < y.order;
    });
    size_t kept = 0;
    for (size_t e = 0; e < s.coupling.size(); ++e) {
        if (kept > 0 && s.coupling[kept - 1].row == s.coupling[e].row &&
            s.coupling[kept - 1].col == s.coupling[e].col) {
            s.coupling[kept - 1].value += s.coupling[e].value;
        } else {
            s.coupling[kept++] = s.coupling[e];
        }
    }
    s.coupling.resize(kept);
    s.coupledPlace.assign(size_t(rows), -1);
    s.coupledRows.clear();
    s.coupledStart.clear();
    for (size_t e = 0; e < s.coupling.size(); ++e) {
        if (s.coupledRows.empty() || s.coupledRows.back() != s.coupling[e].row) {
            s.coupledPlace[size_t(s.coupling[e].row)] = int32_t(s.coupledRows.size());
            s.coupledRows.push_back(s.coupling[e].row);
            s.coupledStart.push_back(int32_t(e));
        }
    }
    s.coupledStart.push_back(int32_t(s.coupling.size()));
    for (const PlacedEntry& e : s.coupling) {
        if (s.coupledPlace[size_t(e.col)] < 0) {
            // A column without a row of its own: not the symmetric coupling factored below.
            return false;
        }
    }
    const int32_t nc = int32_t(s.coupledRows.size());
    s.diagonal.assign(size_t(nc), 0.0);
    for (int32_t i = 0; i < nc; ++i) {
        for (int32_t e = s.coupledStart[size_t(i)]; e < s.coupledStart[size_t(i) + 1]; ++e) {
            if (s.coupling[size_t(e)].col == s.coupledRows[size_t(i)]) {
                s.diagonal[size_t(i)] = s.coupling[size_t(e)].value;
            }
        }
    }
    double largestDiagonal = 0.0;
    for (const double d : s.diagonal) {
        largestDiagonal = std::max(largestDiagonal, std::fabs(d));
    }
    const int32_t maxRank = kLargestEliminatedDofs;
    s.remaining.assign(s.diagonal.begin(), s.diagonal.end());
    s.chosen.assign(size_t(nc), 0);
    // Grown a direction at a time: most couplings have a few.
    s.factor.clear();
    s.pivots.clear();
    s.column.assign(size_t(nc), 0.0);
    while (true) {
        int32_t p = -1;
        for (int32_t i = 0; i < nc; ++i) {
            if (s.chosen[size_t(i)] == 0 &&
                (p < 0 || std::fabs(s.remaining[size_t(i)]) > std::fabs(s.remaining[size_t(p)]))) {
                p = i;
            }
        }
        if (p < 0 || !(std::fabs(s.remaining[size_t(p)]) > kCouplingRankFloor * largestDiagonal)) {
            break;
        }
        const int32_t k = int32_t(s.pivots.size());
        if (k == maxRank) {
            return refusePast();
        }
        std::fill(s.column.begin(), s.column.end(), 0.0);
        // Column p is row p: the coupling is symmetric (checked below).
        for (int32_t e = s.coupledStart[size_t(p)]; e < s.coupledStart[size_t(p) + 1]; ++e) {
            s.column[size_t(s.coupledPlace[size_t(s.coupling[size_t(e)].col)])] += s.coupling[size_t(e)].value;
        }
        for (int32_t q = 0; q < k; ++q) {
            const double* u = s.factor.data() + size_t(q) * size_t(nc);
            const double w = s.pivots[size_t(q)] * u[p];
            if (w == 0.0) {
                continue;
            }
            for (int32_t i = 0; i < nc; ++i) {
                s.column[size_t(i)] -= u[i] * w;
            }
        }
        const double pivot = s.remaining[size_t(p)];
        s.factor.resize(size_t(k + 1) * size_t(nc));
        double* u = s.factor.data() + size_t(k) * size_t(nc);
        for (int32_t i = 0; i < nc; ++i) {
            u[i] = s.column[size_t(i)] / pivot;
        }
        u[p] = 1.0;
        s.pivots.push_back(pivot);
        s.chosen[size_t(p)] = 1;
        for (int32_t i = 0; i < nc; ++i) {
            s.remaining[size_t(i)] = s.chosen[size_t(i)] != 0 ? 0.0 : s.remaining[size_t(i)] - pivot * u[i] * u[i];
        }
    }
    const int32_t rank = int32_t(s.pivots.size());
    for (const PlacedEntry& e : s.coupling) {
        const int32_t i = s.coupledPlace[size_t(e.row)];
        const int32_t j = s.coupledPlace[size_t(e.col)];
        double left = e.value;
        for (int32_t q = 0; q < rank; ++q) {
            const double* u = s.factor.data() + size_t(q) * size_t(nc);
            left -= u[i] * s.pivots[size_t(q)] * u[j];
        }
        const double scale = std::sqrt(std::fabs(s.diagonal[size_t(i)]) * std::fabs(s.diagonal[size_t(j)]));
        // What a semidefinite remainder below the floor can leave, or a small share of the entry's
        // scale: anything more is a coupling the factor does not hold (one not symmetric, say).
        if (!(std::fabs(left) <= kCouplingResidualShare * scale + 2.0 * kCouplingRankFloor * largestDiagonal)) {
            return false;
        }
    }

    // The exact solves: one per factor direction, one per small column, and the right-hand side's.
    const int32_t size = rank + m;
    const auto solveExact = [&](const std::vector<T>& in, std::vector<T>& result) {
        ApplyExactBlocks(_actorMatrices, _actorPreconditioners, s.exact, in.data(), result.data());
    };
    s.in.assign(size_t(rows), T(0));
    s.result.assign(size_t(rows), T(0));
    s.solved.assign(size_t(rows) * size_t(size), 0.0);
    for (int32_t q = 0; q < size; ++q) {
        std::fill(s.in.begin(), s.in.end(), T(0));
        if (q < rank) {
            const double* u = s.factor.data() + size_t(q) * size_t(nc);
            for (int32_t i = 0; i < nc; ++i) {
                s.in[size_t(s.coupledRows[size_t(i)])] = T(u[i]);
            }
        } else {
            for (const PlacedEntry& e : s.exactToSmall) {
                if (e.col == q - rank) {
                    s.in[size_t(e.row)] += T(e.value);
                }
            }
        }
        solveExact(s.in, s.result);
        double* w = s.solved.data() + size_t(q) * size_t(rows);
        for (int32_t r = 0; r < rows; ++r) {
            w[r] = s.smallPlace[size_t(r)] < 0 ? double(s.result[size_t(r)]) : 0.0;
        }
    }
    for (int32_t r = 0; r < rows; ++r) {
        s.in[size_t(r)] = s.smallPlace[size_t(r)] < 0 ? rhs[r] : T(0);
    }
    solveExact(s.in, s.result);
    s.solvedRhs.assign(size_t(rows), 0.0);
    for (int32_t r = 0; r < rows; ++r) {
        s.solvedRhs[size_t(r)] = s.smallPlace[size_t(r)] < 0 ? double(s.result[size_t(r)]) : 0.0;
    }
    // U_p^T v over the coupled rows.
    const auto alongFactor = [&](int32_t p, const double* v) {
        const double* u = s.factor.data() + size_t(p) * size_t(nc);
        double sum = 0.0;
        for (int32_t i = 0; i < nc; ++i) {
            sum += u[i] * v[s.coupledRows[size_t(i)]];
        }
        return sum;
    };
    s.schur.assign(size_t(size) * size_t(size), 0.0);
    s.reduced.assign(size_t(size), 0.0);
    const auto at = [&s, size](int32_t r, int32_t c) -> double& {
        return s.schur[size_t(r) + size_t(size) * size_t(c)];
    };
    for (int32_t p = 0; p < rank; ++p) {
        at(p, p) += 1.0 / s.pivots[size_t(p)];
        for (int32_t q = 0; q < size; ++q) {
            at(p, q) += alongFactor(p, s.solved.data() + size_t(q) * size_t(rows));
        }
        s.reduced[size_t(p)] = alongFactor(p, s.solvedRhs.data());
    }
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < m; ++j) {
            at(rank + i, rank + j) = s.smallBlock[size_t(i) + size_t(m) * size_t(j)];
        }
        s.reduced[size_t(rank + i)] = double(rhs[s.smallRows[size_t(i)]]);
    }
    for (const PlacedEntry& e : s.smallToExact) {
        const int32_t i = rank + e.row;
        for (int32_t q = 0; q < size; ++q) {
            at(i, q) -= e.value * s.solved[size_t(q) * size_t(rows) + size_t(e.col)];
        }
        s.reduced[size_t(i)] -= e.value * s.solvedRhs[size_t(e.col)];
    }
    if (!SolveSmallDense(s.schur, s.reduced, size)) {
        return refusePast();
    }
    // a - U f - C y, then its exact solves: the robots' last solves are those of their answers.
    s.column.assign(size_t(rows), 0.0);
    for (int32_t r = 0; r < rows; ++r) {
        s.column[size_t(r)] = s.smallPlace[size_t(r)] < 0 ? double(rhs[r]) : 0.0;
    }
    for (int32_t q = 0; q < rank; ++q) {
        const double* u = s.factor.data() + size_t(q) * size_t(nc);
        const double w = s.reduced[size_t(q)];
        for (int32_t i = 0; i < nc; ++i) {
            s.column[size_t(s.coupledRows[size_t(i)])] -= u[i] * w;
        }
    }
    for (const PlacedEntry& e : s.exactToSmall) {
        s.column[size_t(e.row)] -= e.value * s.reduced[size_t(rank + e.col)];
    }
    for (int32_t r = 0; r < rows; ++r) {
        s.in[size_t(r)] = T(s.column[size_t(r)]);
    }
    solveExact(s.in, s.result);
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t place = s.smallPlace[size_t(r)];
        out[r] = place < 0 ? s.result[size_t(r)] : T(s.reduced[size_t(rank + place)]);
    }
    return true;
}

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

template bool ApplyDenseInverse(const Matrix<float, -1, -1>&, const float*, float*, int32_t);
template bool ApplyDenseInverse(const Matrix<double, -1, -1>&, const double*, double*, int32_t);

template bool IslandOperators<float>::SolveBlocksExactly(const float*, float*, bool*) const;
template bool IslandOperators<double>::SolveBlocksExactly(const double*, double*, bool*) const;
template bool IslandOperators<float>::EliminateSmallBlocks(const float*, float*, int32_t, bool*) const;
template bool IslandOperators<double>::EliminateSmallBlocks(const double*, double*, int32_t, bool*) const;
template class SymInverseActorPrec<float>;
template class SymInverseActorPrec<double>;
template class IdentityActorPrec<float>;
template class IdentityActorPrec<double>;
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
template PerActorPrec<float> IslandOperators<float>::MakePerActorPrec() const;
template PerActorPrec<double> IslandOperators<double>::MakePerActorPrec() const;
template bool IslandOperators<float>::UpdateActorPreconditioners() const;
template bool IslandOperators<double>::UpdateActorPreconditioners() const;
template void IslandOperators<float>::AppendPerActorSlots(std::vector<PerActorPrec<float>::Slot>&) const;
template void IslandOperators<double>::AppendPerActorSlots(std::vector<PerActorPrec<double>::Slot>&) const;
template void IslandOperators<float>::UpdatePerActorPrec(PerActorPrec<float>&) const;
template void IslandOperators<double>::UpdatePerActorPrec(PerActorPrec<double>&) const;

} // namespace tarvo
