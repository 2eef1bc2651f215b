#pragma once

// An operator B = A + U V^T: a base operator (a view of an assembled derivative, or island
// operators) with a thin low-rank correction kept beside it, never added into it. Quasi-Newton
// solves correct the operator of the last derivative assembly by one secant update per iteration
// (rank two for BFGS, one for SR1) instead of assembling a new derivative.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {
namespace details {

// Whether U[first, end) V^T x over m rows, N columns and rank k costs fewer multiply-adds with
// W = U V^T formed first ((m + m k) N) than as U (V^T x) ((N + m) k). In 64 bits: an island of
// 50000 unknowns would overflow 32-bit products and pick an m x N temporary of gigabytes.
inline bool LowRankExplicitIsCheaper(int64_t m, int64_t n, int64_t k) {
    return (m + m * k) * n < (n + m) * k;
}

} // namespace details

template <typename Base> class LowRankAugmentedMatrix {
public:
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
        if constexpr (std::is_same_v<Base, IslandOperators<float>>) {
            _base.ApplyToRowRange(ConstDenseVectorViewOf<float>(x, Cols()), DenseVectorViewOf<float>(y, Rows()),
                                  first, end);
        } else {
            tarvo::ApplyToRowRange<details::DestOp::Assign, float>(DResidualView(_base), x, y, first, end);
        }
        if (_rank <= 0 || end <= first) {
            return;
        }
        const int32_t m = end - first;
        const int32_t n = Cols();
        const int32_t rows = Rows();
        const float* u = _u.Data();
        const float* v = _v.Data();
        if (details::LowRankExplicitIsCheaper(m, n, _rank)) {
            // W = U[first, end) V^T, then y += W x row by row.
            Dense w(m, n);
            w.SetZero();
            for (int32_t j = 0; j < _rank; ++j) {
                for (int32_t c = 0; c < n; ++c) {
                    const float vc = v[int64_t(j) * n + c];
                    for (int32_t r = 0; r < m; ++r) {
                        w.Data()[int64_t(c) * m + r] += u[int64_t(j) * rows + first + r] * vc;
                    }
                }
            }
            for (int32_t r = 0; r < m; ++r) {
                float sum = 0.0f;
                for (int32_t c = 0; c < n; ++c) {
                    sum += w.Data()[int64_t(c) * m + r] * x[c];
                }
                y[first + r] += sum;
            }
        } else {
            // t = V^T x, then y += U[first, end) t.
            Matrix<float, -1, 1> t(_rank);
            for (int32_t j = 0; j < _rank; ++j) {
                float sum = 0.0f;
                for (int32_t c = 0; c < n; ++c) {
                    sum += v[int64_t(j) * n + c] * x[c];
                }
                t.Data()[j] = sum;
            }
            for (int32_t r = 0; r < m; ++r) {
                float sum = 0.0f;
                for (int32_t j = 0; j < _rank; ++j) {
                    sum += u[int64_t(j) * rows + first + r] * t.Data()[j];
                }
                y[first + r] += sum;
            }
        }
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
    Base _base;
    Dense _u;
    Dense _v;
    int32_t _rank = 0;
};

// The buffers a secant update reads and writes (the Newton solver's workspace): the residuals of
// this and the previous iteration, the last step s, and the scratch y, Bs and the new factors.
struct SecantUpdateBuffers {
    const Matrix<float, -1, 1>& residual;
    const Matrix<float, -1, 1>& prevResidual;
    const Matrix<float, -1, 1>& deltaSol;
    Matrix<float, -1, 1>& deltaResidual;
    Matrix<float, -1, 1>& opDeltaSol;
    Matrix<float, -1, -1>& factorU;
    Matrix<float, -1, -1>& factorV;
};

// One quasi-Newton update B += U_new V_new^T satisfying B_new s = y, y = r_k - r_(k-1): SR1
// adds u u^T / (u^T s) with u = y - Bs, BFGS y y^T / (y^T s) - Bs Bs^T / (s^T B s). Degenerate pairs
// (tiny curvature, or under PSD projection non-positive curvature, or NaN) are skipped. Returns
// whether the update was applied.
template <typename Base>
bool ApplySecantUpdate(NonLinearSolverType type, bool projectPsd, const SecantUpdateBuffers& b,
                       LowRankAugmentedMatrix<Base>& op) {
    const int32_t n = b.residual.Rows();
    float* y = b.deltaResidual.Data();
    for (int32_t i = 0; i < n; ++i) {
        y[i] = b.residual.Data()[i] - b.prevResidual.Data()[i];
    }
    float* bs = b.opDeltaSol.Data();
    op.ApplyToRowRange(b.deltaSol.Data(), bs, 0, op.Rows());
    const float* s = b.deltaSol.Data();
    const auto dot = [n](const float* p, const float* q) {
        float sum = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            sum += p[i] * q[i];
        }
        return sum;
    };
    const float normS = std::sqrt(dot(s, s));
    constexpr float kThreshold = 1e-6f;
    if (type == NonLinearSolverType::SR1) {
        float* u = b.factorU.Data();
        for (int32_t i = 0; i < n; ++i) {
            u[i] = y[i] - bs[i];
        }
        const float d = dot(u, s);
        const float normU = std::sqrt(dot(u, u));
        if (!(std::fabs(d) > (kThreshold * normS) * normU) || (projectPsd && !(d > 0.0f))) {
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            b.factorV.Data()[i] = u[i] * (1.0f / d);
        }
    } else if (type == NonLinearSolverType::BFGS) {
        const float a = dot(y, s);
        if (!(std::fabs(a) > (kThreshold * normS) * std::sqrt(dot(y, y)))) {
            return false;
        }
        const float c = dot(s, bs);
        if (!(std::fabs(c) > (kThreshold * normS) * std::sqrt(dot(bs, bs)))) {
            return false;
        }
        if (projectPsd && !(a > 0.0f && c > 0.0f)) {
            return false;
        }
        float* u = b.factorU.Data();
        float* v = b.factorV.Data();
        for (int32_t i = 0; i < n; ++i) {
            u[i] = y[i];
            u[n + i] = bs[i];
            v[i] = y[i] * (1.0f / a);
            v[n + i] = bs[i] * (-1.0f / c);
        }
    } else {
        TARVO_ASSERT_MSG(false, "Unexpected solver type.");
        return false;
    }
    op.AppendLowRank(b.factorU, b.factorV);
    return true;
}

} // namespace tarvo
