#pragma once

// Incomplete factorisations, and what they share:
//   RelaxedILUPrec          ILU(0): L U ~ A on A's non-zero pattern; with a relaxation w the
//                           dropped fill, weighted by w, is subtracted from the row's diagonal
//                           (w = 1 keeps the row sums of A).
//   IncompleteCholeskyPrec  IC(0) (incomplete_cholesky_prec.h).
// Over a dense operator the factor is a row-major copy of it, so the row-oriented elimination and
// both triangular solves stream contiguous rows; its diagonal holds reciprocals. Over compressed
// rows and block compressed rows the factor keeps the operator's (block) pattern
// (incomplete_block_rows.h). The operator is read only by the constructor. A zero pivot is logged
// and stops the factorisation; the object stays usable (its results are then meaningless).

#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/incomplete_block_rows.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov::incomplete_detail {

// A dense operator copied row-major: row i is the run [i n, i n + n).
template <typename Op> std::vector<float> RowMajorCopy(const Op& A) {
    const int32_t n = A.Rows();
    const int32_t cols = A.Cols();
    std::vector<float> factor(size_t(n) * size_t(cols));
    for (int32_t j = 0; j < cols; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            factor[size_t(i) * size_t(cols) + size_t(j)] = float(A(i, j));
        }
    }
    return factor;
}

// sum of row[k] x[k] for k in [0, count): four interleaved fused partial sums, tail folded in.
inline float SegmentDot(const float* row, const float* x, int32_t count) {
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        for (int l = 0; l < 4; ++l) {
            s[l] = std::fma(row[k + l], x[k + l], s[l]);
        }
    }
    for (int l = 0; k < count; ++k, ++l) {
        s[l] = std::fma(row[k], x[k], s[l]);
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Forward with a lower factor and backward with an upper one, both in the row-major n x n
// factor; the diagonal holds reciprocals. unitLower: the lower factor has an implied unit
// diagonal (ILU) instead of the stored one (IC).
inline void TriangularSolves(const std::vector<float>& factor, int32_t n, bool unitLower, const float* in, float* out) {
    if (n == 0) {
        return;
    }
    details::CopyRows(in, out, 0, n);
    const float* a = factor.data();
    for (int32_t i = 0; i < n; ++i) {
        const float* row = a + size_t(i) * size_t(n);
        const float v = out[i] - SegmentDot(row, out, i);
        out[i] = unitLower ? v : v * row[i];
    }
    out[n - 1] *= a[size_t(n - 1) * size_t(n) + size_t(n - 1)];
    for (int32_t i = n - 2; i >= 0; --i) {
        const float* row = a + size_t(i) * size_t(n);
        out[i] = (out[i] - SegmentDot(row + i + 1, out + i + 1, n - i - 1)) * row[i];
    }
}

// Dense operators support fill level 0 only; the assertion handler may let a higher level go on
// as level 0.
inline void CheckDenseFillLevel(int32_t p) {
    TARVO_ASSERT_MSG(p == 0, "Only zero fill-in level is supported for dense matrices.");
}

// What the dense and sparse forms of one incomplete factorisation share: the fill level, the
// refused ConcurrentSolve and the reported kind (ILU0 or IC0, which assumes level 0).
template <PreconditionerType Kind, typename T = float> class IncompletePrecBase : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    void ConcurrentSolve(const ConstVector&, const Vector&, const ConcurrentSolveData&) const override {
        if constexpr (Kind == PreconditionerType::ILU0) {
            TARVO_ASSERT_MSG(false, "ConcurrentSolve not supported for incomplete LU preconditioner.");
        } else {
            TARVO_ASSERT_MSG(false, "ConcurrentSolve not supported for incomplete Cholesky preconditioner.");
        }
    }

    PreconditionerType GetType() const override {
        if constexpr (Kind == PreconditionerType::ILU0) {
            TARVO_ASSERT_MSG(_level == 0, "RelaxedILUPrec::GetType assumes ILU0.");
        } else {
            TARVO_ASSERT_MSG(_level == 0, "IncompleteCholeskyPrec::GetType assumes IC0.");
        }
        return Kind;
    }

protected:
    explicit IncompletePrecBase(int32_t level) : _level(level) {}

    int32_t _level;
};

} // namespace tarvo::krylov::incomplete_detail

namespace tarvo::krylov {

template <typename Op>
class RelaxedILUPrec final : public incomplete_detail::IncompletePrecBase<PreconditionerType::ILU0> {
public:
    RelaxedILUPrec(const Op& A, int32_t level, float relaxation) : IncompletePrecBase(level), _relaxation(relaxation) {
        _n = A.Rows();
        _factor = incomplete_detail::RowMajorCopy(A);
        incomplete_detail::CheckDenseFillLevel(level);
        _pattern.resize(_factor.size());
        for (size_t e = 0; e < _factor.size(); ++e) {
            _pattern[e] = _factor[e] != 0.0f ? 1 : 0;
        }
        Factorize();
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        incomplete_detail::TriangularSolves(_factor, _n, true, in.Data(), out.Data());
    }

    // Row-major factor: strictly lower L (unit diagonal implied), strictly upper U, diagonal 1/U(i,i).
    const std::vector<float>& Factor() const { return _factor; }

private:
    void Factorize() {
        const int32_t n = _n;
        float* a = _factor.data();
        const uint8_t* pattern = _pattern.data();
        for (int32_t r = 0; r < n; ++r) {
            float* row = a + size_t(r) * size_t(n);
            const uint8_t* rowPattern = pattern + size_t(r) * size_t(n);
            for (int32_t i = 0; i < r; ++i) {
                if (rowPattern[i] == 0) {
                    continue;
                }
                const float* pivotRow = a + size_t(i) * size_t(n);
                const float l = row[i] * pivotRow[i];
                row[i] = l;
                const float dropped = _relaxation * l;
                for (int32_t j = i + 1; j < n; ++j) {
                    if (rowPattern[j] != 0) {
                        row[j] = std::fma(-l, pivotRow[j], row[j]);
                    } else {
                        row[r] = std::fma(-dropped, pivotRow[j], row[r]);
                    }
                }
            }
            const float p = row[r];
            if (p == 0.0f) {
                TARVO_LOG_ERROR("Zero pivot at row %d.", int(r));
                return;
            }
            row[r] = 1.0f / p;
        }
    }

    std::vector<float> _factor;
    std::vector<uint8_t> _pattern;
    float _relaxation;
    int32_t _n = 0;
};

// Over compressed rows (B = 1) or block compressed rows: ILU(level) on the (block) pattern, the
// pivot blocks kept inverted, in the operator's scalar type.
template <typename Op>
requires(!details::IsMatrix<Op>::value) class RelaxedILUPrec<Op> final
    : public incomplete_detail::IncompletePrecBase<PreconditionerType::ILU0, typename Op::Scalar> {
    using Base = incomplete_detail::IncompletePrecBase<PreconditionerType::ILU0, typename Op::Scalar>;

public:
    using Scalar = typename Op::Scalar;
    using typename Base::ConstVector;
    using typename Base::Vector;
    static constexpr int B = incomplete_detail::SparseBlockSize<Op>::value;

    RelaxedILUPrec(const Op& A, int32_t level, Scalar relaxation)
        : Base(level), _factor(incomplete_detail::CopyBlockRows<B, Scalar>(A, level)), _relaxation(relaxation) {
        _blockCols = A.Cols() / B;
        _invPivots = incomplete_detail::FactorizeLu<B>(_factor, _blockCols, relaxation);
    }

    // New values of an operator with the pattern of construction, factorised again in place.
    void SetNumericalValues(const Op& A) {
        incomplete_detail::LoadBlockValues<B>(A, _factor);
        incomplete_detail::FactorizeLuInto<B>(_factor, _blockCols, _relaxation, _invPivots);
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        incomplete_detail::SolveLu<B>(_factor, _invPivots, in.Data(), out.Data());
    }

    // The inverted pivot blocks, B x B row-major one after the other.
    const std::vector<Scalar>& InversePivots() const { return _invPivots; }

private:
    incomplete_detail::BlockRows<B, Scalar> _factor;
    std::vector<Scalar> _invPivots;
    Scalar _relaxation;
    int32_t _blockCols = 0;
};

} // namespace tarvo::krylov
