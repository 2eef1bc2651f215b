#pragma once

// An operator B = A + U V^T: a base operator (a view of an assembled derivative, or island
// operators) with a thin low-rank correction kept beside it, never added into it. Quasi-Newton
// solves correct the operator of the last derivative assembly by one secant update per iteration
// (rank two for BFGS, one for SR1) instead of assembling a new derivative.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/solvers/island_operators.h"

namespace tarvo {
namespace details {

// Whether U[first, end) V^T x over m rows, N columns and rank k costs fewer multiply-adds with
// W = U V^T formed first ((m + m k) N) than as U (V^T x) ((N + m) k). In 64 bits: an island of
// 50000 unknowns would overflow 32-bit products and pick an m x N temporary of gigabytes.
inline bool LowRankExplicitIsCheaper(int64_t m, int64_t n, int64_t k) {
    return (m + m * k) * n < (n + m) * k;
}

// The same choice for p columns of X at once: U (V^T X) costs k p (n + m) multiply-adds, (U V^T) X
// costs (k + p) m n. Ties keep the factored order. With p = 1 this is LowRankExplicitIsCheaper.
inline bool LowRankBlockExplicitIsCheaper(int64_t m, int64_t n, int64_t k, int64_t p) {
    return k * p * (n + m) > (k + p) * m * n;
}

// One row range's share of a correction U V^T X: rows [first, first + m) of U (uRows, leading
// dimension ldU), the first k columns of V (n rows, leading dimension ldV) and X (n rows, columns
// columns, leading dimension ldX). Every low-rank operator kind fills one for its block products.
struct LowRankCorrectionArgs {
    int32_t m = 0;
    int32_t k = 0;
    int32_t ldU = 0;
    const float* uRows = nullptr;
    int32_t n = 0;
    int32_t ldV = 0;
    const float* v = nullptr;
    const float* x = nullptr;
    int32_t ldX = 0;
    int32_t columns = 0;
};

inline bool LowRankCorrectionIsEmpty(const LowRankCorrectionArgs& a) {
    return a.m <= 0 || a.k <= 0 || a.n <= 0 || a.columns <= 0;
}

// yRows (m rows, leading dimension ldY) += U_r (V^T X): T = V^T X (k x columns) first.
inline void AddLowRankCorrectionFactored(const LowRankCorrectionArgs& a, float* yRows, int32_t ldY) {
    using krylov::Direction;
    if (LowRankCorrectionIsEmpty(a)) {
        return;
    }
    Matrix<float, -1, -1> t(a.k, a.columns);
    // V^T: V's column-major memory read row by row.
    Gemm<float, GemmOp::Assign, Direction::ColMajor, Direction::RowMajor, Direction::ColMajor>(
        ColMajorAccessor<float>{t.Data(), a.k}, RowMajorAccessor<const float>{a.v, a.ldV},
        ColMajorAccessor<const float>{a.x, a.ldX}, a.k, a.columns, a.n);
    Gemm<float, GemmOp::Add, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(
        ColMajorAccessor<float>{yRows, ldY}, ColMajorAccessor<const float>{a.uRows, a.ldU},
        ColMajorAccessor<const float>{t.Data(), a.k}, a.m, a.columns, a.k);
}

// yRows += (U_r V^T) X: the m x n block W = U_r V^T first.
inline void AddLowRankCorrectionExpanded(const LowRankCorrectionArgs& a, float* yRows, int32_t ldY) {
    using krylov::Direction;
    if (LowRankCorrectionIsEmpty(a)) {
        return;
    }
    Matrix<float, -1, -1> w(a.m, a.n);
    Gemm<float, GemmOp::Assign, Direction::ColMajor, Direction::ColMajor, Direction::RowMajor>(
        ColMajorAccessor<float>{w.Data(), a.m}, ColMajorAccessor<const float>{a.uRows, a.ldU},
        RowMajorAccessor<const float>{a.v, a.ldV}, a.m, a.n, a.k);
    Gemm<float, GemmOp::Add, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(
        ColMajorAccessor<float>{yRows, ldY}, ColMajorAccessor<const float>{w.Data(), a.m},
        ColMajorAccessor<const float>{a.x, a.ldX}, a.m, a.columns, a.n);
}

} // namespace details

template <typename Base> class LowRankAugmentedMatrix {
public:
    using BaseType = Base;
    using Dense = Matrix<float, -1, -1>;

    // Rank 0; U and V get `capacity` columns (their contents unset).
    LowRankAugmentedMatrix(Base base, int32_t capacity) : _base(std::move(base)) {
        _u.Resize(Rows(), std::max(capacity, 0));
        _v.Resize(Cols(), std::max(capacity, 0));
    }

    int32_t Rows() const {
        if constexpr (std::is_same_v<Base, IslandOperators<float>>) {
            return _base.Rows();
        } else {
            return GetNumRows(DResidualView(_base));
        }
    }
    int32_t Cols() const {
        if constexpr (std::is_same_v<Base, IslandOperators<float>>) {
            return _base.Cols();
        } else {
            return GetNumCols(DResidualView(_base));
        }
    }
    int32_t Rank() const { return _rank; }
    int32_t Capacity() const { return _u.Cols(); }
    const Base& GetBase() const { return _base; }
    const Dense& U() const { return _u; }
    const Dense& V() const { return _v; }

    // y[first, end) = (A x)[first, end) + U[first, end) V^T x; x holds Cols() entries, y Rows().
    // Only y[first, end) is written, so disjoint ranges may run concurrently.
    void ApplyToRowRange(const float* x, float* y, int32_t first, int32_t end) const {
        ApplyBaseToRowRange(x, y, first, end);
        if (_rank <= 0 || end <= first) {
            return;
        }
        const int32_t m = end - first;
        const int32_t n = Cols();
        const details::ColMajorAccessor<const float> uRows{_u.Data() + first, Rows()};
        // V^T: V's column-major memory read row by row.
        const details::RowMajorAccessor<const float> vT{_v.Data(), n};
        if (details::LowRankExplicitIsCheaper(m, n, _rank)) {
            // W = U[first, end) V^T, then y += W x.
            Dense w(m, n);
            w.SetZero();
            details::DenseMatMulAddTransposed(details::ColMajorAccessor<float>{w.Data(), m}, uRows, vT, m, n, _rank);
            details::DenseMatVec32(y + first, details::ColMajorAccessor<const float>{w.Data(), m}, x, m, n);
        } else {
            // t = V^T x, then y += U[first, end) t.
            Matrix<float, -1, 1> t(_rank);
            details::DenseMatVec8(t.Data(), vT, x, _rank, n);
            details::DenseMatVec32(y + first, uRows, t.Data(), m, _rank);
        }
    }

    // The product over all rows, for the Krylov solvers.
    void Apply(const ConstDenseVectorViewOf<float>& x, const DenseVectorViewOf<float>& y) const {
        ApplyToRowRange(x.Data(), y.Data(), 0, Rows());
    }

    // Rows [first, end) of Y = A X for `columns` columns: X column-major with Cols() rows per
    // column, Y with Rows(). The base's rows of every column first (each the bits of its vector
    // product), then the correction of the whole block in the cheaper order; the correction sums
    // in another order than the vector product's, so columns agree with it to rounding only.
    void ApplyToRowRange(const float* x, float* y, int32_t columns, int32_t first, int32_t end) const {
        for (int32_t c = 0; c < columns; ++c) {
            ApplyBaseToRowRange(x + int64_t(c) * Cols(), y + int64_t(c) * Rows(), first, end);
        }
        if (_rank <= 0 || end <= first || columns <= 0) {
            return;
        }
        details::LowRankCorrectionArgs args;
        args.m = end - first;
        args.k = _rank;
        args.ldU = Rows();
        args.uRows = _u.Data() + first;
        args.n = Cols();
        args.ldV = Cols();
        args.v = _v.Data();
        args.x = x;
        args.ldX = Cols();
        args.columns = columns;
        if (details::LowRankBlockExplicitIsCheaper(args.m, args.n, args.k, columns)) {
            details::AddLowRankCorrectionExpanded(args, y + first, Rows());
        } else {
            details::AddLowRankCorrectionFactored(args, y + first, Rows());
        }
    }

    // Y = A X over all rows for a block of columns (augmented CG's recycled directions).
    void Apply(const ConstDenseMatrixViewOf<float>& x, const DenseMatrixViewOf<float>& y) const {
        ApplyToRowRange(x.Data(), y.Data(), x.Cols(), 0, Rows());
    }
    // Tells the Krylov methods that a block of columns is multiplied in one call.
    static constexpr bool kAppliesColumnBlocks = true;

    // dense += U V^T over the columns in use: with dense holding the base's values, the operator as
    // a dense Rows() x Cols() matrix for the direct solvers.
    void AddLowRankTo(Dense& dense) const {
        if (_rank <= 0) {
            return;
        }
        details::DenseMatMulAddTransposed(details::ColMajorAccessor<float>{dense.Data(), Rows()},
                                          details::ColMajorAccessor<const float>{_u.Data(), Rows()},
                                          details::RowMajorAccessor<const float>{_v.Data(), Cols()}, Rows(), Cols(),
                                          _rank);
    }

    // Appends the columns of newU to U and of newV to V after the rank-th column, growing the
    // capacity (at least doubling it) when needed.
    void AppendLowRank(const Dense& newU, const Dense& newV) {
        const int32_t c = newU.Cols();
        if (Capacity() < _rank + c) {
            ReserveRank(std::max(2 * Capacity(), _rank + c));
        }
        std::copy(newU.Data(), newU.Data() + int64_t(Rows()) * c, _u.Data() + int64_t(_rank) * Rows());
        std::copy(newV.Data(), newV.Data() + int64_t(Cols()) * c, _v.Data() + int64_t(_rank) * Cols());
        _rank += c;
    }

    // Grows U and V to c columns, keeping the first rank ones; capacity never shrinks.
    void ReserveRank(int32_t c) {
        if (Capacity() >= c) {
            return;
        }
        Dense u(Rows(), c);
        Dense v(Cols(), c);
        std::copy(_u.Data(), _u.Data() + int64_t(Rows()) * _rank, u.Data());
        std::copy(_v.Data(), _v.Data() + int64_t(Cols()) * _rank, v.Data());
        _u = std::move(u);
        _v = std::move(v);
    }

private:
    // y[first, end) = (A x)[first, end) for the base alone.
    void ApplyBaseToRowRange(const float* x, float* y, int32_t first, int32_t end) const {
        if constexpr (std::is_same_v<Base, IslandOperators<float>>) {
            _base.ApplyToRowRange(ConstDenseVectorViewOf<float>(x, Cols()), DenseVectorViewOf<float>(y, Rows()), first,
                                  end);
        } else {
            tarvo::ApplyToRowRange<details::DestOp::Assign, float>(DResidualView(_base), x, y, first, end);
        }
    }

    Base _base;
    Dense _u;
    Dense _v;
    int32_t _rank = 0;
};

namespace details {
// Whether an operator carries a low-rank correction (the linear solver builds preconditioners from
// its base and densifies base and correction together).
template <typename Op> constexpr bool kIsLowRankAugmented = false;
template <typename Base> constexpr bool kIsLowRankAugmented<LowRankAugmentedMatrix<Base>> = true;
} // namespace details

} // namespace tarvo
