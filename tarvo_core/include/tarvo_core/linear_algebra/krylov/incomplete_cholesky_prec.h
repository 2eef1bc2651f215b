#pragma once

// Incomplete Cholesky. Over a dense operator, IC(0): R^T R ~ A + shift I on the entries that are not (numerically)
// zero. The right-looking elimination updates only entries whose current value is at least the smallest normal float,
// so an entry that has cancelled takes no further fill. A pivot below the smallest normal float is logged and ends the
// elimination; the rest is still mirrored and its diagonal inverted, so the object stays usable. The shift factor s > 0
// adds s times the mean diagonal. Over compressed rows and block compressed rows the fill is limited to the stored
// (block) pattern without a value test (incomplete_block_rows.h).

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/relaxed_ilu_prec.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov {

template <typename Op>
class IncompleteCholeskyPrec final : public incomplete_detail::IncompletePrecBase<PreconditionerType::IC0> {
public:
    IncompleteCholeskyPrec(const Op& A, int32_t level, float shiftFactor)
        : IncompletePrecBase(level), _shiftFactor(shiftFactor) {
        _n = A.Rows();
        _shift = shiftFactor;
        if (shiftFactor > 0.0f) {
            float sum = 0.0f;
            for (int32_t i = 0; i < _n; ++i) {
                sum += float(A(i, i));
            }
            _shift = shiftFactor * (sum / float(_n));
        }
        _factor = incomplete_detail::RowMajorCopy(A);
        incomplete_detail::CheckDenseFillLevel(level);
        Factorize();
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        incomplete_detail::TriangularSolves(_factor, _n, false, in.Data(), out.Data());
    }

    float Shift() const { return _shift; }
    // Row-major factor: strictly upper R, strictly lower R^T, diagonal 1/R(i,i).
    const std::vector<float>& Factor() const { return _factor; }

private:
    void Factorize() {
        constexpr float kTiny = std::numeric_limits<float>::min();
        const int32_t n = _n;
        float* a = _factor.data();
        auto at = [&](int32_t i, int32_t j) -> float& { return a[size_t(i) * size_t(n) + size_t(j)]; };
        if (_shift > 0.0f) {
            for (int32_t i = 0; i < n; ++i) {
                at(i, i) += _shift;
            }
        }
        for (int32_t k = 0; k < n; ++k) {
            const float c = at(k, k);
            if (c < kTiny) {
                TARVO_LOG_ERROR("Non-positive pivot at position %d", int(k));
                break;
            }
            const float root = std::sqrt(c);
            at(k, k) = root;
            const float inv = 1.0f / root;
            for (int32_t j = k + 1; j < n; ++j) {
                at(k, j) *= inv;
            }
            for (int32_t i = k + 1; i < n; ++i) {
                const float o = at(k, i);
                if (o == 0.0f) {
                    continue;
                }
                for (int32_t j = i; j < n; ++j) {
                    if (!(std::abs(at(i, j)) < kTiny)) {
                        at(i, j) = std::fma(-o, at(k, j), at(i, j));
                    }
                }
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < i; ++j) {
                at(i, j) = at(j, i);
            }
            at(i, i) = 1.0f / at(i, i);
        }
    }

    std::vector<float> _factor;
    float _shift = 0.0f;
    float _shiftFactor;
    int32_t _n = 0;
};

// Over compressed rows (B = 1) or block compressed rows: IC(level) on the (block) pattern.
template <typename Op>
requires(!details::IsMatrix<Op>::value) class IncompleteCholeskyPrec<Op> final
    : public incomplete_detail::IncompletePrecBase<PreconditionerType::IC0> {
public:
    static constexpr int B = incomplete_detail::SparseBlockSize<Op>::value;

    IncompleteCholeskyPrec(const Op& A, int32_t level, float shiftFactor)
        : IncompletePrecBase(level), _factor(incomplete_detail::CopyBlockRows<B>(A, level)), _shiftFactor(shiftFactor) {
        _shift = incomplete_detail::CholeskyShift<B>(_factor, shiftFactor);
        incomplete_detail::FactorizeCholesky<B>(_factor, A.Cols() / B, _shift);
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        incomplete_detail::SolveCholesky<B>(_factor, in.Data(), out.Data());
    }

    float Shift() const { return _shift; }

private:
    incomplete_detail::BlockRows<B> _factor;
    float _shift = 0.0f;
    float _shiftFactor;
};

} // namespace tarvo::krylov
