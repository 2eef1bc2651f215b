/*
 * Builds preconditioners for one actor's block sparse matrix with the interaction matrices that
 * overlap it added in. Each class owns a copy of the actor's matrix, made by ToBlockSparseMatrix,
 * and builds an inner solver from that copy if it has block rows. Apply hands vectors to the inner
 * solver. Update writes the actor's current values over the copy, adds the interactions again and
 * passes the result on, so the block pattern must stay as it was at construction. Interactions
 * only change blocks the copy already stores and never extend its pattern.
 */
#include "tarvo_core/solvers/actor_block_preconditioners.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace details {

namespace {

// a / b rounded toward minus infinity (b > 0).
int32_t FloorDiv(int32_t a, int32_t b) {
    // Plain integer division rounds toward zero, which is wrong for negative offsets: -4 / 3 gives
    // -1, while this gives -((4 + 2) / 3) = -2.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The position of block column `column` in block row r of the copy, searching from `from` on
// (positions before it hold smaller columns); -1 when the row does not store it.
template <typename T, int B>
int64_t FindBlock(const OwningBlockSparseMatrixOf<T, B>& matrix, int32_t r, int32_t column, int64_t from) {
    // The binary search needs the columns of a row in ascending order.
    const int* first = matrix._idx.data() + std::max<int64_t>(from, matrix._ptr[r]);
    const int* last = matrix._idx.data() + matrix._ptr[r + 1];
    const int* hit = std::lower_bound(first, last, column);
    return hit != last && *hit == column ? int64_t(hit - matrix._idx.data()) : -1;
}

// Entry (lr, lc) of the block at position e of block row r.
template <typename T, int B> T& At(OwningBlockSparseMatrixOf<T, B>& matrix, int32_t r, int64_t e, int lr, int lc) {
    // Values lie scalar row by scalar row across the whole block row, not block by block. With B =
    // 3, two blocks and rowStart 0, entry (1, 2) of the second block is at 1 * 6 + 3 * 1 + 2 = 11.
    const int64_t rowStart = matrix._ptr[r];
    const int64_t count = matrix._ptr[r + 1] - rowStart;
    return matrix._v[rowStart * B * B + lr * (B * count) + B * (e - rowStart) + lc];
}

} // namespace

// Works in two passes: the first checks the layout of every record that overlaps the actor, the
// second adds the values. offset is the actor's first row and column in the numbering that the
// records' rOffset and cOffset use. Values are added with +=, so calling this twice on the same
// copy counts the interactions twice.
template <bool kIntoStoredBlocks, int B, typename T>
void AddInteractionToBlockSparseMatrix(
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>>* interactions,
    OwningBlockSparseMatrixOf<T, B>& matrix, int32_t offset) {
    static_assert(kIntoStoredBlocks, "interactions are only added into blocks the copy stores");
    // A null list means there are no interactions and is a normal case.
    if (interactions == nullptr || matrix.BlockRows() == 0) {
        return;
    }
    constexpr int kBlockSize = B;
    constexpr int kOtherBlockSize = B == 3 ? 4 : 3;
    const int32_t AOffset = offset;
    const int32_t rows = matrix.Rows();
    const int32_t cols = B * matrix.BlockCols();
    // Compares half-open ranges, so a record that ends exactly where the actor begins does not
    // overlap.
    auto overlaps = [&](const auto& record) {
        const int32_t r = GetNumRows(record.matrix);
        const int32_t c = GetNumCols(record.matrix);
        return !(offset >= record.rOffset + r || record.rOffset >= offset + rows || offset >= record.cOffset + c ||
                 record.cOffset >= offset + cols);
    };

    for (const auto& record : *interactions) {
        // Records that do not touch the actor may have any layout, because nothing is read from
        // them.
        if (!overlaps(record)) {
            continue;
        }
        const int32_t rOffset = record.rOffset;
        const int32_t cOffset = record.cOffset;
        const AnyMatrixView<T>& interactionMatrix = record.matrix;
        TARVO_ASSERT_MSG(rOffset == cOffset && GetNumRows(interactionMatrix) == GetNumCols(interactionMatrix),
                         "Unsupported interaction matrix layout.");
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, BlockSparseMatrixView<T const, kBlockSize>>) {
                    // Both block grids must line up, or one interaction block would straddle
                    // several blocks of the copy. With B = 3, offsets 6 and 0 agree, while 6 and 1
                    // do not.
                    TARVO_ASSERT_MSG(rOffset % kBlockSize == AOffset % kBlockSize &&
                                         cOffset % kBlockSize == AOffset % kBlockSize,
                                     "Offset of interaction matrix incompatible with offset of block sparse actor "
                                     "matrix");
                } else if constexpr (std::is_same_v<M, BlockSparseMatrixView<T const, kOtherBlockSize>>) {
                    const auto* otherBSp = &m;
                    // Finds the block rows of the other size that touch the actor, rounding the
                    // start down and the end up; the double negation turns the floor into a
                    // ceiling. With block size 4, rOffset 0, offset 6 and 9 rows, the range is 1
                    // to ceil(15 / 4) = 4. Such a record is accepted only if these rows store no
                    // blocks.
                    const int32_t brBegin = std::max(0, FloorDiv(offset - rOffset, kOtherBlockSize));
                    const int32_t brEnd = std::min(
                        m.BlockRows(), -FloorDiv(-(offset + rows - rOffset), kOtherBlockSize));
                    auto NumNonZeroBlocks = [otherBSp](int32_t b, int32_t e) {
                        return e <= b ? int64_t(0) : int64_t(otherBSp->_ptr[e]) - int64_t(otherBSp->_ptr[b]);
                    };
                    TARVO_ASSERT_MSG(NumNonZeroBlocks(brBegin, brEnd) == 0,
                                     "Cannot add block sparse interaction matrix to block sparse actor matrix with "
                                     "different block size.");
                } else if constexpr (details::IsMatrix<M>::value) {
                    TARVO_ASSERT_MSG(false, "Cannot add dense interaction matrix to block sparse actor matrix.");
                }
            },
            interactionMatrix);
    }

    for (const auto& record : *interactions) {
        const int32_t rOffset = record.rOffset;
        const int32_t cOffset = record.cOffset;
        // Clips the record to the actor, still in the shared numbering; an empty result means
        // there is no overlap.
        const int32_t r0 = std::max(rOffset, offset);
        const int32_t r1 = std::min(offset + rows, rOffset + GetNumRows(record.matrix));
        const int32_t c0 = std::max(cOffset, offset);
        const int32_t c1 = std::min(offset + cols, cOffset + GetNumCols(record.matrix));
        if (r1 <= r0 || c1 <= c0) {
            continue;
        }
        if (const auto* block = std::get_if<BlockSparseMatrixView<T const, B>>(&record.matrix)) {
            const auto& m = *block;
            // These are block rows of the interaction. The same b0 to b1 range limits its columns
            // below, which relies on the record and the copy both being square and on equal row
            // and column offsets.
            const int32_t b0 = (r0 - rOffset) / B;
            const int32_t b1 = (r1 - rOffset) / B;
            const int64_t stored = b1 > b0 ? int64_t(m._ptr[b1]) - int64_t(m._ptr[b0]) : 0;
            // Also keeps the chunk size below from dividing by zero.
            if (stored <= 0) {
                continue;
            }
            // Turns an interaction block index into one of the copy. With B = 3, offset 6 and
            // rOffset 0 it is -2, so block row 2 of the interaction lands in row 0 of the copy.
            // The division is exact because the grids line up.
            const int32_t shift = FloorDiv(rOffset - offset, B);
            // Sizes chunks by work rather than by rows: 50 rows with 1000 blocks give 50 * 100 /
            // 1000 = 5 rows, about 100 blocks.
            const int minChunk = int(std::max<int64_t>(1, int64_t(b1 - b0) * 100 / stored));
            // Each interaction row writes to a block row of its own, so the parallel ranges need
            // no locking.
            ParallelForRange("AddBlockSparseInteraction", b0, b1, minChunk, 2147483647, [&](int begin, int end) {
                for (int32_t i = begin; i < end; ++i) {
                    const int* first = m._idx.data() + m._ptr[i];
                    const int* last = m._idx.data() + m._ptr[i + 1];
                    const int32_t target = i + shift;
                    int64_t from = matrix._ptr[target];
                    for (const int* it = std::lower_bound(first, last, b0); it != last && *it < b1; ++it) {
                        const int64_t e = FindBlock(matrix, target, *it + shift, from);
                        // A block missing from the copy is dropped, and from stays put for the
                        // next search.
                        if (e < 0) {
                            continue;
                        }
                        // Columns ascend, so the next search can start past this hit. They must
                        // not repeat within a row, since a second copy of a column would no longer
                        // be found.
                        from = e + 1;
                        // BlockValue takes the position within the row, not within the whole index
                        // array.
                        const int k = int(it - first);
                        for (int lr = 0; lr < B; ++lr) {
                            for (int lc = 0; lc < B; ++lc) {
                                At(matrix, target, e, lr, lc) += m.BlockValue(i, k, lr, lc);
                            }
                        }
                    }
                }
            });
        } else if (const auto* sparse = std::get_if<SparseMatrixView<T const>>(&record.matrix)) {
            // Scalar entries need no grid alignment, since each one is mapped to its block and its
            // place in it separately.
            const auto& m = *sparse;
            const int32_t q0 = r0 - rOffset;
            const int32_t q1 = r1 - rOffset;
            const int64_t stored = int64_t(m._ptr[q1]) - int64_t(m._ptr[q0]);
            if (stored <= 0) {
                continue;
            }
            // The same sizing by work, now in scalar entries: 600 rows with 6000 entries give 30
            // rows, about 300 entries.
            const int minChunk = int(std::max<int64_t>(1, int64_t(q1 - q0) * 300 / stored));
            // Scalar rows of one block row may fall into different chunks, but they differ in lr
            // and so write to different values.
            ParallelForRange("AddSparseInteraction", q0, q1, minChunk, 2147483647, [&](int begin, int end) {
                for (int32_t i = begin; i < end; ++i) {
                    // The row relative to the actor. Clipping keeps it at zero or above, so plain
                    // / and % give the right block and inner row.
                    const int32_t rho = rOffset + i - offset;
                    const int32_t br = rho / B;
                    const int lr = rho % B;
                    const int* first = m._idx.data() + m._ptr[i];
                    const int* last = m._idx.data() + m._ptr[i + 1];
                    int64_t from = matrix._ptr[br];
                    int32_t lastColumn = -1;
                    int64_t e = -1;
                    for (const int* it = std::lower_bound(first, last, c0 - cOffset);
                         it != last && *it < c1 - cOffset; ++it) {
                        // The column is shifted in the same way: with B = 3, offset 6 and cOffset
                        // 0, column 10 becomes 4, which is block column 1, inner column 1.
                        const int32_t kappa = *it + cOffset - offset;
                        const int32_t bc = kappa / B;
                        // Neighbouring entries often share a block, so a hit is reused until the
                        // block column changes. The reuse is also needed for correctness, because
                        // from already points past that block.
                        if (bc != lastColumn || e < 0) {
                            e = FindBlock(matrix, br, bc, from);
                            lastColumn = bc;
                            if (e >= 0) {
                                from = e + 1;
                            }
                        }
                        if (e >= 0) {
                            At(matrix, br, e, lr, kappa % B) += m._v[it - m._idx.data()];
                        }
                    }
                }
            });
        }
        // Block interactions of the other block size and dense ones add nothing.
    }
}

// Copies pattern and values into owned arrays so that interactions can be added without touching
// the actor's read-only view. A null matrix or one of another type gives a default-constructed
// result, which the constructors below recognise by its lack of block rows.
template <int B, typename T> OwningBlockSparseMatrixOf<T, B> ToBlockSparseMatrix(const ActorMatrixInfo<T>& in) {
    using BSpMatrixView = BlockSparseMatrixView<T const, B>;
    constexpr int kBlockSize = B;
    const bool isBlockView = in.actorMatrix != nullptr && std::holds_alternative<BSpMatrixView>(*in.actorMatrix);
    TARVO_ASSERT_MSG(isBlockView, "Actor matrix type not supported for conversion to block sparse matrix.");
    if (!isBlockView) {
        return OwningBlockSparseMatrixOf<T, B>();
    }
    const BSpMatrixView& view = std::get<BSpMatrixView>(*in.actorMatrix);
    TARVO_ASSERT_MSG(view.Rows() % kBlockSize == 0, "Number of rows must be a multiple of the block size.");
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<T> values;
    ptr.Resize(view._ptr.size());
    std::copy(view._ptr.data(), view._ptr.data() + view._ptr.size(), ptr.data());
    idx.Resize(view._idx.size());
    std::copy(view._idx.data(), view._idx.data() + view._idx.size(), idx.data());
    values.Resize(view._v.size());
    std::copy(view._v.data(), view._v.data() + view._v.size(), values.data());
    OwningBlockSparseMatrixOf<T, B> copy(view.BlockCols(), std::move(ptr), std::move(idx), std::move(values));
    // The row length limit stays right after the interactions are added, since they create no new
    // blocks.
    copy.maxRowLength = view.maxRowLength;
    AddInteractionToBlockSparseMatrix<true, B, T>(in.interactionMatrices, copy, in.actorOffset);
    return copy;
}

} // namespace details

namespace {

// The refresh of an owning copy: the actor's values over the copy's (same pattern), the
// interactions added again. False, changing nothing, when the actor is no longer a B block view.
template <int B, typename T>
bool RefreshCopy(const ActorMatrixInfo<T>& actorMatrix, OwningBlockSparseMatrixOf<T, B>& copy, const char* message) {
    using BSpMatrixView = BlockSparseMatrixView<T const, B>;
    const bool isBlockView =
        actorMatrix.actorMatrix != nullptr && std::holds_alternative<BSpMatrixView>(*actorMatrix.actorMatrix);
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    TARVO_ASSERT_MSG(isBlockView, "%s", message);
    if (!isBlockView) {
        return false;
    }
    const BSpMatrixView& view = std::get<BSpMatrixView>(*actorMatrix.actorMatrix);
    // Compares sizes only, so the caller must keep the row pointers and column indices themselves
    // unchanged.
    const bool samePattern = view._v.size() == copy._v.size() && view._ptr.size() == copy._ptr.size();
    TARVO_ASSERT_MSG(samePattern, "The actor's block pattern changed since its preconditioner was made.");
    if (!samePattern) {
        return false;
    }
    // Overwriting must come before adding: it removes the interaction values of the previous
    // round, which would otherwise pile up with each refresh.
    std::copy(view._v.data(), view._v.data() + view._v.size(), copy._v.data());
    details::AddInteractionToBlockSparseMatrix<true, B, T>(actorMatrix.interactionMatrices, copy,
                                                           actorMatrix.actorOffset);
    return true;
}

template <typename T> void CopyThrough(const krylov::ConstVectorView<T>& in, const krylov::VectorView<T>& out,
                                       int32_t begin, int32_t end) {
    // When solving in place the values are already there, and std::copy does not allow its output
    // to start inside the input range.
    if (end > begin && in.Data() != out.Data()) {
        std::copy(in.Data() + begin, in.Data() + end, out.Data() + begin);
    }
}

// The inner preconditioner's apply, or the identity when the copy could not be made.
template <typename P, typename T>
void ApplyInner(const std::unique_ptr<P>& inner, const krylov::ConstVectorView<T>& in, const krylov::VectorView<T>& out) {
    if (inner) {
        inner->Solve(in, out);
    } else {
        CopyThrough(in, out, 0, out.Rows());
    }
}

template <typename P, typename T>
void ApplyInner(const std::unique_ptr<P>& inner, const krylov::ConstVectorView<T>& in, const krylov::VectorView<T>& out,
                const krylov::ConcurrentSolveData& range) {
    if (inner) {
        inner->ConcurrentSolve(in, out, range);
    } else {
        // Only the rows of this range are written; the rest of the output is left alone.
        CopyThrough(in, out, range.rBegin, range.rEnd);
    }
}

} // namespace

// ---- coloured SSOR

template <typename T>
ColoredSSORActorPrec<T, 3>::ColoredSSORActorPrec(const ActorMatrixInfo<T>& info)
    : _matrix(details::ToBlockSparseMatrix<3, T>(info)) {
    // Without block rows the inner solver stays null, and Apply passes its input through
    // unchanged.
    if (_matrix.BlockRows() > 0) {
        _prec = std::make_unique<Inner>(_matrix, T(1));
    }
}

template <typename T> void ColoredSSORActorPrec<T, 3>::Apply(const ConstVector& in, const Vector& out) const {
    ApplyInner(_prec, in, out);
}

template <typename T>
void ColoredSSORActorPrec<T, 3>::Apply(const ConstVector& in, const Vector& out,
                                       const krylov::ConcurrentSolveData& range) const {
    ApplyInner(_prec, in, out, range);
}

template <typename T> void ColoredSSORActorPrec<T, 3>::Update(const ActorMatrixInfo<T>& info) {
    // If the refresh is refused, the inner solver keeps its earlier values. Otherwise it must be
    // given the new ones here, as changing the copy alone is not relied on to reach it.
    if (RefreshCopy<3, T>(info, _matrix, "Actor matrix type not supported for colored SSOR actor preconditioner.") &&
        _prec) {
        _prec->SetNumericalValues(_matrix);
    }
}

// ---- multigrid

template <typename T> krylov::AMGParams AMGActorPrec<T, 3>::DefaultParams() {
    krylov::AMGParams params;
    params.smoother = krylov::Smoother::BlockJacobi;
    params.eigenSafetyFactor = 1.1f;
    params.eigenIterations = 8;
    params.relaxationFactor = -1.0f;
    // Equal numbers of sweeps before and after let a multigrid cycle with a symmetric smoother
    // stay symmetric, which conjugate gradients depends on.
    params.numPreSmooth = 1;
    params.numPostSmooth = 1;
    params.prolongationWeight = 2.0f / 3.0f;
    return params;
}

template <typename T>
AMGActorPrec<T, 3>::AMGActorPrec(const ActorMatrixInfo<T>& info, const krylov::AMGParams& params)
    : _matrix(details::ToBlockSparseMatrix<3, T>(info)) {
    if (_matrix.BlockRows() > 0) {
        // The hierarchy is built from the copy, so it includes the interactions and not just the
        // actor's own values.
        _amg = std::make_unique<krylov::AMGPrec<T, 3>>(MakeConstView(_matrix), params);
    }
}

template <typename T> void AMGActorPrec<T, 3>::Apply(const ConstVector& in, const Vector& out) const {
    ApplyInner(_amg, in, out);
}

template <typename T>
void AMGActorPrec<T, 3>::Apply(const ConstVector& in, const Vector& out,
                               const krylov::ConcurrentSolveData& range) const {
    ApplyInner(_amg, in, out, range);
}

template <typename T> void AMGActorPrec<T, 3>::Update(const ActorMatrixInfo<T>& info) {
    // RefreshCopy stands first in the condition, so the copy is brought up to date even when there
    // is no inner solver.
    if (RefreshCopy<3, T>(info, _matrix, "Actor matrix type not supported for AMG actor preconditioner.") && _amg) {
        _amg->SetNumericalValues(MakeConstView(_matrix));
    }
}

// ---- ILU(0)

template <typename T>
ILU0ActorPrec<T, 4>::ILU0ActorPrec(const ActorMatrixInfo<T>& info) : _matrix(details::ToBlockSparseMatrix<4, T>(info)) {
    // The copy is complete at this point, because the initializer list runs before the body; the
    // factorization therefore sees the interactions too.
    if (_matrix.BlockRows() > 0) {
        _prec = std::make_unique<Inner>(_matrix, 0, T(0));
    }
}

template <typename T> void ILU0ActorPrec<T, 4>::Apply(const ConstVector& in, const Vector& out) const {
    ApplyInner(_prec, in, out);
}

template <typename T>
void ILU0ActorPrec<T, 4>::Apply(const ConstVector& in, const Vector& out,
                                const krylov::ConcurrentSolveData& range) const {
    if (_prec) {
        _prec->ConcurrentSolve(in, out, range);
    } else {
        TARVO_ASSERT_MSG(false, "ConcurrentSolve not supported for incomplete LU preconditioner.");
    }
}

template <typename T> void ILU0ActorPrec<T, 4>::Update(const ActorMatrixInfo<T>& info) {
    // Incomplete LU factors depend on the matrix values, so new values have to be handed over
    // before the next Apply can reflect them.
    if (RefreshCopy<4, T>(info, _matrix, "Actor matrix type not supported for ILU0 actor preconditioner.") && _prec) {
        _prec->SetNumericalValues(_matrix);
    }
}

namespace details {
// The template bodies are in this source file, so other translation units can link only to the
// combinations listed here. Another scalar type or block size needs its own line.
template OwningBlockSparseMatrixOf<float, 3> ToBlockSparseMatrix<3, float>(const ActorMatrixInfo<float>&);
template OwningBlockSparseMatrixOf<float, 4> ToBlockSparseMatrix<4, float>(const ActorMatrixInfo<float>&);
template OwningBlockSparseMatrixOf<double, 3> ToBlockSparseMatrix<3, double>(const ActorMatrixInfo<double>&);
template OwningBlockSparseMatrixOf<double, 4> ToBlockSparseMatrix<4, double>(const ActorMatrixInfo<double>&);
template void AddInteractionToBlockSparseMatrix<true, 3, float>(
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<float>, float const>>*, OwningBlockSparseMatrixOf<float, 3>&,
    int32_t);
template void AddInteractionToBlockSparseMatrix<true, 4, float>(
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<float>, float const>>*, OwningBlockSparseMatrixOf<float, 4>&,
    int32_t);
template void AddInteractionToBlockSparseMatrix<true, 3, double>(
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<double>, double const>>*,
    OwningBlockSparseMatrixOf<double, 3>&, int32_t);
template void AddInteractionToBlockSparseMatrix<true, 4, double>(
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<double>, double const>>*,
    OwningBlockSparseMatrixOf<double, 4>&, int32_t);
} // namespace details

// The members above are defined for block size 3 in the SSOR and multigrid classes and for 4 in
// the ILU class, so only the scalar type varies here.
template class ColoredSSORActorPrec<float, 3>;
template class ColoredSSORActorPrec<double, 3>;
template class AMGActorPrec<float, 3>;
template class AMGActorPrec<double, 3>;
template class ILU0ActorPrec<float, 4>;
template class ILU0ActorPrec<double, 4>;

} // namespace tarvo
