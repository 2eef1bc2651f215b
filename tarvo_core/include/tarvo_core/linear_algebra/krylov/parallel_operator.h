#pragma once

// What the parallel Krylov methods need of an operator besides its whole product: how many
// participants its product is worth, the rows in which its product can be cut, and the product of
// a row range (rows [begin, end) of y = A x written, nothing else).
//
// Work estimates count one participant per 25,000 floating-point operations of a product (two per
// stored value), and per 100,000 for dense operators, whose kernel is faster per operation. All
// of it is 64-bit: 2 rows cols overflows 32 bits from about 32768 rows.

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/solvers/island_operators.h"

namespace tarvo::krylov {

// Participants a product of A is worth (0 or 1: not worth splitting).
template <typename M> requires details::IsMatrix<M>::value int64_t ParallelWorkEstimate(const M& A) {
    return 2 * int64_t(A.Rows()) * int64_t(A.Cols()) / 100000;
}
template <typename TS, typename I, typename J, template <typename...> class S>
int64_t ParallelWorkEstimate(const SparseMatrix<TS, I, J, S>& A) {
    return A.NumNonZeros() / 12500;
}
template <typename TS, int B, typename I, typename J, template <typename...> class S>
int64_t ParallelWorkEstimate(const BlockSparseMatrix<TS, B, I, J, S>& A) {
    return A.NumNonZeros() / 12500;
}
template <typename T> int64_t ParallelWorkEstimate(const IslandOperators<T>& A) {
    int64_t stored = 0;
    for (const auto& actor : A.GetActorMatrices()) {
        stored += GetNumStoredValues(actor.second);
    }
    for (const auto& interaction : A.GetInteractionMatrices()) {
        stored += GetNumStoredValues(interaction.matrix);
    }
    return stored / 12500;
}

// The rows of A's row-range products come in units of this many rows (block operators: their block
// size). 0 means the product cannot be cut at all (an island whose blocks sit at offsets that no
// common unit divides); the parallel methods then run serially.
template <typename M> requires details::IsMatrix<M>::value int32_t ProductRowUnit(const M&) {
    return 1;
}
template <typename TS, typename I, typename J, template <typename...> class S>
int32_t ProductRowUnit(const SparseMatrix<TS, I, J, S>&) {
    return 1;
}
template <typename TS, int B, typename I, typename J, template <typename...> class S>
int32_t ProductRowUnit(const BlockSparseMatrix<TS, B, I, J, S>&) {
    return B;
}
// An island's range may end inside a block row of a block-sparse block only at a multiple of its
// block size counted from the block's first row: the unit is the common multiple of the block
// sizes, valid when every block with a block size starts at a multiple of it.
template <typename T> int32_t ProductRowUnit(const IslandOperators<T>& A) {
    int32_t unit = 1;
    auto blockSize = [](const AnyMatrixView<T>& m) { return m.index() == 0 ? 3 : m.index() == 1 ? 4 : 1; };
    for (const auto& actor : A.GetActorMatrices()) {
        unit = std::lcm(unit, blockSize(actor.second));
    }
    for (const auto& interaction : A.GetInteractionMatrices()) {
        unit = std::lcm(unit, blockSize(interaction.matrix));
    }
    if (unit == 1) {
        return 1;
    }
    for (const auto& actor : A.GetActorMatrices()) {
        if (blockSize(actor.second) != 1 && actor.first % unit != 0) {
            return 0;
        }
    }
    for (const auto& interaction : A.GetInteractionMatrices()) {
        if (blockSize(interaction.matrix) != 1 && interaction.rOffset % unit != 0) {
            return 0;
        }
    }
    return unit;
}

// Rows [begin, end) of y = A x; x holds A.Cols() values, y A.Rows().
template <typename M>
requires details::IsMatrix<M>::value void RangeProduct(const M& A, const float* x, float* y, int32_t begin,
                                                      int32_t end) {
    static_assert(M::kDirection == Direction::ColMajor, "dense operators are column-major");
    if (end > begin) {
        details::DenseMatVec(y + begin, details::ColMajorAccessor<const float>{A.Data() + begin, A.Rows()}, x,
                             end - begin, A.Cols());
    }
}
template <typename TS, typename I, typename J, template <typename...> class S>
void RangeProduct(const SparseMatrix<TS, I, J, S>& A, const float* x, float* y, int32_t begin, int32_t end) {
    if (end > begin) {
        A.AccessorApplyToRange(details::ColMajorAccessor<const float>{x, A.Cols()},
                               details::ColMajorAccessor<float>{y, A.Rows()}, 1, begin, end);
    }
}
template <typename TS, int B, typename I, typename J, template <typename...> class S>
void RangeProduct(const BlockSparseMatrix<TS, B, I, J, S>& A, const float* x, float* y, int32_t begin, int32_t end) {
    if (end > begin) {
        A.AccessorApplyToRange(details::ColMajorAccessor<const float>{x, A.Cols()},
                               details::ColMajorAccessor<float>{y, A.Rows()}, begin, end);
    }
}
inline void RangeProduct(const IslandOperators<float>& A, const float* x, float* y, int32_t begin, int32_t end) {
    A.ApplyToRowRange(ConstDenseVectorViewOf<float>(x, A.Cols()), DenseVectorViewOf<float>(y, A.Rows()), begin, end);
}

// Rows of share k of `shares` over `rows` rows cut in units of `unit` rows: the first row is
// trunc(k U / shares) unit for U = rows / unit whole units; the last share ends at `rows`.
inline int32_t ShareBegin(int64_t k, int64_t shares, int32_t rows, int32_t unit) {
    if (k >= shares) {
        return rows;
    }
    const int64_t units = rows / unit;
    return int32_t(k * units / shares * unit);
}

// The rows in which a preconditioner's concurrent apply must be cut: its block size (block
// Jacobi over 4 x 4 blocks, the 3 x 3 block kinds, the multigrid cycle's nodes and the block rows
// coloured SSOR colours), else 1.
inline int32_t PreconditionerRowUnit(const Preconditioner<float>& prec) {
    switch (prec.GetType()) {
    case PreconditionerType::BlockJacobi:
        return dynamic_cast<const BlockJacobiPrec<float, 4>*>(&prec) != nullptr ? 4 : 3;
    case PreconditionerType::BlockSSOR:
    case PreconditionerType::AMG:
        return 3;
    case PreconditionerType::ColoredSSOR:
        if (dynamic_cast<const colored_detail::ColoredSSORRows<4>*>(&prec) != nullptr) {
            return 4;
        }
        return dynamic_cast<const colored_detail::ColoredSSORRows<3>*>(&prec) != nullptr ? 3 : 1;
    default:
        return 1;
    }
}

} // namespace tarvo::krylov
