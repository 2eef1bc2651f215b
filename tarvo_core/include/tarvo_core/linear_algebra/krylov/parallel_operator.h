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
#include <type_traits>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/low_rank_augmented_matrix.h"
#include "tarvo_core/tasks/task_scheduler.h"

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
// Values an island's blocks store (every entry of a dense block).
template <typename T> int64_t StoredValues(const IslandOperators<T>& A) {
    int64_t stored = 0;
    for (const auto& actor : A.GetActorMatrices()) {
        stored += GetNumStoredValues(actor.second);
    }
    for (const auto& interaction : A.GetInteractionMatrices()) {
        stored += GetNumStoredValues(interaction.matrix);
    }
    return stored;
}
template <typename T> int64_t ParallelWorkEstimate(const IslandOperators<T>& A) {
    return StoredValues(A) / 12500;
}
// A low-rank corrected operator: the base's stored values (rows x columns for a dense base) plus
// k (rows + columns) for the two factors' share of a product.
template <typename Base> int64_t ParallelWorkEstimate(const LowRankAugmentedMatrix<Base>& A) {
    int64_t stored = 0;
    if constexpr (std::is_same_v<Base, IslandOperators<float>>) {
        stored = StoredValues(A.GetBase());
    } else {
        stored = GetNumStoredValues(DResidualView(A.GetBase()));
    }
    return (stored + int64_t(A.Rank()) * (int64_t(A.Rows()) + int64_t(A.Cols()))) / 12500;
}

// The rows of A's row-range products come in units of this many rows (block operators: their block
// size).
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
// The base's rows, then the correction of those rows (each range computes its own V^T x).
template <typename Base>
void RangeProduct(const LowRankAugmentedMatrix<Base>& A, const float* x, float* y, int32_t begin, int32_t end) {
    A.ApplyToRowRange(x, y, begin, end);
}

// The whole product y = A x where no participant owns rows: a matrix on the calling thread (its
// own loops may spread the rows), an island through its parallel product over its cached split.
template <typename Op> void WholeProduct(const Op& A, const float* x, float* y) {
    RangeProduct(A, x, y, 0, A.Rows());
}
inline void WholeProduct(const IslandOperators<float>& A, const float* x, float* y) {
    A.Apply(ConstDenseVectorViewOf<float>(x, A.Cols()), DenseVectorViewOf<float>(y, A.Rows()));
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

// The rows of `shares` participants of a parallel method over A: shares + 1 non-decreasing bounds
// from 0 to A.Rows(), participant k owning [bounds[k], bounds[k + 1]). precUnit is the unit of rows
// the preconditioner's concurrent apply must be cut in (PreconditionerRowUnit). Matrices are cut
// evenly in whole units of both; an island by its own block-aligned split for that count, which
// serves only when every bound is also a whole number of the preconditioner's units: otherwise
// the result is empty and the method runs serially. Every participant computes the same split.
template <typename M>
std::vector<int32_t> ParticipantRowBounds(const M& A, int32_t shares, int32_t precUnit) {
    const int32_t unit = std::lcm(ProductRowUnit(A), std::max(precUnit, 1));
    std::vector<int32_t> bounds(size_t(std::max(shares, 0)) + 1);
    for (int32_t k = 0; k <= shares; ++k) {
        bounds[size_t(k)] = ShareBegin(k, shares, A.Rows(), unit);
    }
    return bounds;
}
template <typename T>
std::vector<int32_t> ParticipantRowBounds(const IslandOperators<T>& A, int32_t shares, int32_t precUnit) {
    std::vector<int32_t> bounds = A.PartitionRows(std::max(shares, 1));
    if (precUnit > 1 &&
        std::any_of(bounds.begin(), bounds.end(), [precUnit](int32_t bound) { return bound % precUnit != 0; })) {
        bounds.clear();
    }
    return bounds;
}

// A low-rank corrected operator is cut where its base is: in the base's row unit, an island by its
// own split.
template <typename Base>
std::vector<int32_t> ParticipantRowBounds(const LowRankAugmentedMatrix<Base>& A, int32_t shares, int32_t precUnit) {
    return ParticipantRowBounds(A.GetBase(), shares, precUnit);
}

// The participants a parallel PCG over A asks for, the calling thread included: one per 12,500
// stored values (its worth), at most one per row and one per thread of the calling thread's
// scheduler (one without a scheduler).
template <typename Op> int32_t NumParallelPCGWorkers(const Op& A) {
    const TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int64_t threads = scheduler != nullptr ? int64_t(scheduler->GetNumOtherThreads()) + 1 : 1;
    return int32_t(std::max<int64_t>(0, std::min<int64_t>({ParallelWorkEstimate(A), int64_t(A.Rows()), threads})));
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
        if (dynamic_cast<const colored_detail::ColoredSSORRows<float, 4>*>(&prec) != nullptr) {
            return 4;
        }
        return dynamic_cast<const colored_detail::ColoredSSORRows<float, 3>*>(&prec) != nullptr ? 3 : 1;
    default:
        return 1;
    }
}

} // namespace tarvo::krylov
