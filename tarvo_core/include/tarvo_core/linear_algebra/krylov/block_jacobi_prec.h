#pragma once

// Point and block Jacobi preconditioners: M = diag(A) (B = 1) or the block diagonal of A made of
// its B x B diagonal blocks (B = 3, and 4 for block operators of 4 x 4 blocks). The set-up keeps
// the inverted blocks (for B = 1 the reciprocals of the diagonal); an apply is one block-diagonal
// product. The operator is only read by SetNumericalValues.

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_utils.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::krylov {

template <typename T, int B> class BlockJacobiPrec final : public Preconditioner<T> {
    static_assert(B == 1 || B == 3 || B == 4, "point Jacobi, or blocks of 3 or 4");

public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;
    using Block = std::conditional_t<B == 1, T, Matrix<T, B, B>>;

    static constexpr int kPrecBlockSize = B;

    // Recomputes the inverted blocks from the current values of A: n / B blocks for n = A's row
    // count (rows beyond the last whole block are not preconditioned; callers hand in multiples of
    // B). A zero diagonal entry gives an infinite reciprocal; a singular block gives zeros after
    // the singular message.
    template <typename Op> void SetNumericalValues(const Op& A) {
        const int32_t n = A.Rows();
        if constexpr (B == 1) {
            _blocks.Resize(size_t(n));
            const int32_t m = std::min(n, A.Cols());
            for (int32_t k = 0; k < n; ++k) {
                T value = T(0);
                if (k < m) {
                    details::DiagonalBlockInto<T, 1>(A, k, &value);
                }
                _blocks[k] = value;
            }
            ArrayInverts(Span<T>(_blocks.data(), _blocks.size()));
        } else {
            const int32_t nb = n / B;
            _blocks.Resize(size_t(nb));
            Span<Block> blocks(_blocks.data(), _blocks.size());
            ExtractBlockDiagonal<T, B>(A, blocks);
            BatchedInverse<T, B>(blocks);
        }
    }

    // The same from blocks the caller writes: fill(blocks) receives the n zeroed diagonal blocks
    // (column-major; for B = 1 the n diagonal entries) and writes them, then they are inverted.
    template <typename Fill> void SetDiagonalBlocks(int32_t n, const Fill& fill) {
        _blocks.Resize(size_t(std::max(n, 0)));
        Span<Block> blocks(_blocks.data(), _blocks.size());
        for (Block& block : blocks) {
            if constexpr (B == 1) {
                block = T(0);
            } else {
                block.SetZero();
            }
        }
        if (n <= 0) {
            return;
        }
        fill(blocks);
        if constexpr (B == 1) {
            ArrayInverts(blocks);
        } else {
            BatchedInverse<T, B>(blocks);
        }
    }

    // out = M^-1 in over the whole vector; in and out may be the same storage.
    void Solve(const ConstVector& in, const Vector& out) const override { Apply(in, out, 0, in.Rows()); }

    // Rows [rBegin, rEnd) only; for blocks the bounds must be multiples of B. Participants with
    // disjoint ranges need no synchronisation.
    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        const int32_t rowBegin = data.rBegin;
        const int32_t rowEnd = data.rEnd;
        if constexpr (B > 1) {
            TARVO_ASSERT_MSG(rowBegin % kPrecBlockSize == 0 && rowEnd % kPrecBlockSize == 0,
                             "The start and end rows must be a multiple of the preconditioner block size");
            if (rowBegin % kPrecBlockSize != 0 || rowEnd % kPrecBlockSize != 0) {
                return;
            }
        }
        Apply(in, out, rowBegin, rowEnd);
    }
    bool SupportsConcurrentSolve() const override { return true; }

    PreconditionerType GetType() const override {
        return B == 1 ? PreconditionerType::Jacobi : PreconditionerType::BlockJacobi;
    }

    // The inverted blocks (for B = 1, the reciprocals of the diagonal).
    Span<const Block> Blocks() const { return Span<const Block>(_blocks.data(), _blocks.size()); }

private:
    // Rows [rowBegin, rowEnd), whole blocks only: rows past the last whole block are left out.
    void Apply(const ConstVector& in, const Vector& out, int32_t rowBegin, int32_t rowEnd) const {
        const int64_t rows = int64_t(_blocks.size()) * B;
        int64_t end = int64_t(rowEnd) / B * B;
        TARVO_ASSERT_MSG(rowBegin >= 0 && end <= rows && end <= in.Rows() && end <= out.Rows(),
                         "Rows [%d, %d) of vectors of %d and %d rows do not fit a preconditioner of %d rows",
                         int(rowBegin), int(rowEnd), int(in.Rows()), int(out.Rows()), int(rows));
        end = std::min<int64_t>({end, rows, in.Rows(), out.Rows()});
        if (rowBegin < 0 || end <= rowBegin) {
            return;
        }
        rowEnd = int32_t(end);
        const T* x = in.Data();
        T* y = out.Data();
        if constexpr (B == 1) {
            const T* d = _blocks.data();
            for (int32_t i = rowBegin; i < rowEnd; ++i) {
                y[i] = d[i] * x[i];
            }
        } else {
            const int32_t first = rowBegin / B;
            BlockDiagonalProduct<T, B>(_blocks.data() + first, x + rowBegin, y + rowBegin, rowEnd / B - first);
        }
    }

    DynamicArray<Block> _blocks;
};

} // namespace tarvo::krylov
