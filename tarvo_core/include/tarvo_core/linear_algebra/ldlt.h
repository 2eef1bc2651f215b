#pragma once

// tarvo::LDLT: A = L D L^T of a dense symmetric matrix, without pivoting, with solves and the
// symmetric inverse.
//
// The factorization works in place on its own column-major copy of A, left-looking, in panels of
// PanelWidth columns (24 for the blocked instance, whose panel products reach OpenBLAS for large
// sizes; 4 for the small instance, which stays in the engine's register kernels). After a
// successful Compute, `factor` holds:
//   - below the diagonal: the multipliers L(i, j) of the unit lower factor;
//   - on the diagonal: 1/d_k, the reciprocal of each pivot (0 for a pivot judged zero), so that
//     solves and inverses multiply instead of dividing;
//   - above the diagonal: working values (d_j L(i, j)); nothing reads them afterwards.
// Only the diagonal and the strict lower triangle of A are read.
//
// A pivot d_k fails when |d_k| <= eps |a_kk| (eps the machine epsilon of T, a_kk the input's
// diagonal), and also when it is not a finite number: a NaN or an overflow never passes as a
// successful factorization. The factorization then finishes the panel (or the tail) where that
// happened, logs "Matrix is singular or needs pivoting." on the Error channel and stops; `status`
// holds the number of failed pivots of that panel. Solve and Inverse refuse a failed object with
// a message of their own.

#include <cstdint>
#include <type_traits>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

namespace details {

// The messages carry this header's name: callers meet them through the LDLT interface.
inline void LogLdltSingular() {
    TARVO_LOG_ERROR("Matrix is singular or needs pivoting.");
}

inline void LogLdltSolveRefused() {
    TARVO_LOG_ERROR("Factorization error prevents to compute the solution.");
}

inline void LogLdltInverseRefused() {
    TARVO_LOG_ERROR("Factorization error prevents to compute the inverse.");
}

// Factorizes the n x n column-major matrix a (leading dimension ld) in place; returns the number
// of failed pivots of the panel or tail where it stopped, 0 on success. With report set the
// failure is logged.
template <typename T, int PanelWidth> TARVO_CORE_API uint32_t LdltFactorize(T* a, int32_t n, int32_t ld, bool report);

// The same factorization in 24-column panels without any pivot test and without allocating: a
// zero pivot leaves an infinite reciprocal on the diagonal and non-finite values after it. The
// sparse direct solver's fronts use it (LdltInPlace) and judge the pivots themselves.
template <typename T> TARVO_CORE_API void LdltFactorizeUnchecked(T* a, int32_t n, int32_t ld);

// x := A^-1 x from the factors of a successful factorization (n values, contiguous).
template <typename T> TARVO_CORE_API void LdltSolve(const T* factor, int32_t n, int32_t ld, T* x);

// X := A^-1 from the factors of a successful factorization, X row-major with n rows and a row
// stride of cols >= n, already holding the identity. Blocks of BlockRows (4 or 24) rows.
template <typename T, int BlockRows>
TARVO_CORE_API void LdltInverse(const T* factor, int32_t n, int32_t ld, T* x, int32_t cols);

} // namespace details

template <typename T, int PanelWidth = 24> class LDLT {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "LDLT exists for float and double");
    static_assert(PanelWidth == 24 || PanelWidth == 4, "the panel width is 24 (blocked) or 4 (small)");

public:
    using Scalar = T;
    static constexpr int kPanelWidth = PanelWidth;

    // Copies a and factorizes the copy. An owning column-major source of the same type lends its
    // allocator to the copy; any other source is copied with the default one. A source that is not
    // square would make the kernels read past its storage, so it stops at an assertion.
    template <typename M> explicit LDLT(const M& a) : n(a.Rows()), factor(a) {
        TARVO_ASSERT_MSG(a.Rows() == a.Cols(), "LDLT needs a square matrix (%d x %d)", int(a.Rows()), int(a.Cols()));
        Compute(true);
    }
    // The same, also handing the resulting status to the caller.
    template <typename M> LDLT(const M& a, uint32_t& statusOut) : LDLT(a) { statusOut = status; }

    // Copies a into the storage held (grown only when too small) and factorizes it, as a new
    // LDLT(a) would: the factor and the status are the same.
    template <typename M> void Refactor(const M& a) {
        TARVO_ASSERT_MSG(a.Rows() == a.Cols(), "LDLT needs a square matrix (%d x %d)", int(a.Rows()), int(a.Cols()));
        n = a.Rows();
        factor = a;
        Compute(true);
    }

    // Factorizes `factor` in place and sets `status`. With report false a failure stops the
    // factorization in the same way but logs nothing.
    void Compute(bool report) { status = details::LdltFactorize<T, PanelWidth>(factor.Data(), n, n, report); }

    // x := A^-1 x for a vector (owning or view) of n elements. A failed factorization logs
    // "Factorization error prevents to compute the solution." and leaves x unchanged.
    template <typename V> void Solve(V&& x) const {
        static_assert(std::is_same_v<typename std::remove_cvref_t<V>::Scalar, T>, "x has the factor's element type");
        TARVO_ASSERT_MSG(int64_t(x.Rows()) * x.Cols() == n, "LDLT solve needs %d values", int(n));
        if (status != 0) {
            details::LogLdltSolveRefused();
            return;
        }
        details::LdltSolve<T>(factor.Data(), n, n, const_cast<T*>(x.Data()));
    }

    // X := A^-1 for a row-major X (owning or view) of n rows and at least n columns, in blocks of
    // PanelWidth rows. X first receives the identity; a failed factorization logs
    // "Factorization error prevents to compute the inverse." and leaves it so. The result is
    // exactly symmetric: its lower triangle is computed and mirrored.
    template <typename X> void Inverse(X&& x) const {
        using XT = std::remove_cvref_t<X>;
        static_assert(std::is_same_v<typename XT::Scalar, T>, "X has the factor's element type");
        static_assert(XT::kDirection == krylov::Direction::RowMajor, "X is row-major");
        T* data = const_cast<T*>(x.Data());
        const int32_t rows = x.Rows();
        const int32_t cols = x.Cols();
        // Anything smaller would be written past its end.
        TARVO_ASSERT_MSG(rows == n && cols >= n, "LDLT inverse needs %d rows and at least as many columns", int(n));
        if (data != nullptr) {
            for (int64_t i = 0, count = int64_t(rows) * cols; i < count; ++i) {
                data[i] = T(0);
            }
            for (int64_t i = 0; i < rows; ++i) {
                data[i * (int64_t(cols) + 1)] = T(1);
            }
        }
        if (status != 0) {
            details::LogLdltInverseRefused();
            return;
        }
        details::LdltInverse<T, PanelWidth>(factor.Data(), n, n, data, cols);
    }

    int32_t n = 0;
    Matrix<T, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::Owner> factor;
    uint32_t status = 0;
};

} // namespace tarvo
