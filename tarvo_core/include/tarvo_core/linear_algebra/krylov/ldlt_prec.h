#pragma once

// Preconditioners from an exact dense factorization or inverse of the operator, so that a Krylov
// solver converges in one step up to rounding:
//   - LDLtPrec: the LDLT factorization (symmetric operators);
//   - LUPrec: the LU factorization without row exchanges;
//   - SymInversePrec: the explicit inverse, applied as one dense matrix-vector product; meant for
//     small symmetric operators, and the only one of the three that applies by row ranges.
//
// A factorization that fails is reported once, when the preconditioner is built, and the
// preconditioner then acts as the identity: factors that do not describe the operator are never
// applied.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov {

template <typename T> class LDLtPrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    // Factorizes a copy of the dense operator A (square, symmetric; only its lower triangle is
    // read).
    template <typename Op> explicit LDLtPrec(const Op& A) : _ldlt(A) {
        _status = int32_t(_ldlt.status);
        if (_status != 0) {
            TARVO_LOG_ERROR("LDLt factorization failed with status flag %i.", int(_status));
        }
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
        if (_status == 0) {
            _ldlt.Solve(out);
        }
    }
    PreconditionerType GetType() const override { return PreconditionerType::LDLT; }

    // 0 when the factorization succeeded.
    int32_t Status() const { return _status; }

private:
    int32_t _status = 0;
    LDLT<T> _ldlt;
};

template <typename T> class LUPrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    // Factorizes a copy of the dense square operator A. A zero or non-finite pivot (a singular
    // operator, or one that would need row exchanges) fails the factorization.
    template <typename Op> explicit LUPrec(const Op& A) {
        // The factorization reads an n x n copy; anything else would be read past its end.
        TARVO_ASSERT_MSG(A.Rows() == A.Cols(), "LU needs a square matrix (%d x %d)", int(A.Rows()), int(A.Cols()));
        if (A.Rows() != A.Cols()) {
            return;
        }
        if (!_lu.Compute(A)) {
            TARVO_LOG_ERROR("LU factorization failed with status flag %i.", int(_lu.status));
        }
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
        if (_lu.status == 0 && _lu.n > 0) {
            TARVO_ASSERT_MSG(out.Rows() == _lu.n, "LU solve needs %d values", int(_lu.n));
            if (out.Rows() == _lu.n) {
                _lu.Solve(out);
            }
        }
    }
    PreconditionerType GetType() const override { return PreconditionerType::LU; }

    // 0 when the factorization succeeded.
    int32_t Status() const { return int32_t(_lu.status); }

private:
    LU<T, -1, -1, PermuteAlg::None, 24, 6> _lu;
};

template <typename T> class SymInversePrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    // Takes over A^-1 (square), usually tarvo::Inverse(A): zero after a singular operator, which
    // then maps every vector to 0.
    explicit SymInversePrec(Matrix<T, -1, -1>&& inverse) { SetInverse(std::move(inverse)); }

    // Replaces the inverse, for an operator whose values changed.
    void SetInverse(Matrix<T, -1, -1>&& inverse) {
        TARVO_ASSERT_MSG(inverse.Rows() == inverse.Cols(), "The inverse is %d x %d", int(inverse.Rows()),
                         int(inverse.Cols()));
        _inverse = std::move(inverse);
    }

    // Replaces the inverse by that of a (tarvo::InverseInto), written over the old one's storage;
    // false when a was found singular.
    bool SetInverseOf(const Matrix<T, -1, -1>& a) { return InverseInto(a, _inverse); }

    // out = A^-1 in. in and out must not overlap: in is read while out is written.
    void Solve(const ConstVector& in, const Vector& out) const override { Apply(in, out, 0, out.Rows()); }

    // Rows [rBegin, rEnd) of out = A^-1 in; participants with disjoint ranges write disjoint rows.
    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        Apply(in, out, data.rBegin, data.rEnd);
    }
    bool SupportsConcurrentSolve() const override { return true; }

    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }

    const Matrix<T, -1, -1>& InverseMatrix() const { return _inverse; }

private:
    void Apply(const ConstVector& in, const Vector& out, int32_t rowBegin, int32_t rowEnd) const {
        const int32_t n = _inverse.Rows();
        TARVO_ASSERT_MSG(in.Rows() == n && out.Rows() == n && rowBegin >= 0 && rowEnd <= n,
                         "Rows [%d, %d) of vectors of %d and %d rows do not fit an inverse of order %d", int(rowBegin),
                         int(rowEnd), int(in.Rows()), int(out.Rows()), int(n));
        if (in.Rows() != n || out.Rows() != n || rowBegin < 0 || rowEnd > n || rowEnd <= rowBegin) {
            return;
        }
        const T* x = in.Data();
        const auto inBegin = reinterpret_cast<uintptr_t>(x);
        const auto outBegin = reinterpret_cast<uintptr_t>(out.Data());
        const uintptr_t bytes = uintptr_t(n) * sizeof(T);
        if (inBegin < outBegin + bytes && outBegin < inBegin + bytes) [[unlikely]] {
            TARVO_ASSERT_MSG(false, "The input and output of the inverse's product must not overlap");
            // When the handler lets the call go on, the product reads a copy of the input.
            const Matrix<T, -1, 1> copy = in.Clone();
            Product(copy.Data(), out.Data(), rowBegin, rowEnd);
            return;
        }
        Product(x, out.Data(), rowBegin, rowEnd);
    }

    // y[rowBegin, rowEnd) = rows [rowBegin, rowEnd) of the inverse times x, read down its columns.
    void Product(const T* x, T* y, int32_t rowBegin, int32_t rowEnd) const {
        const int32_t n = _inverse.Rows();
        const int32_t m = rowEnd - rowBegin;
        const details::ColMajorAccessor<const T> rows{_inverse.Data() + rowBegin, n};
        if constexpr (std::is_same_v<T, float>) {
            details::DenseMatVec(y + rowBegin, rows, x, m, n);
        } else {
            details::Gemm<T, details::GemmOp::Assign, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(
                details::ColMajorAccessor<T>{y + rowBegin, m}, rows, details::ColMajorAccessor<const T>{x, n}, m, 1, n);
        }
    }

    Matrix<T, -1, -1> _inverse;
};

} // namespace tarvo::krylov
