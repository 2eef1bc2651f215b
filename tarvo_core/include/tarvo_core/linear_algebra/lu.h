#pragma once

// Dense LU factorization without row or column exchanges: A = L U, L unit lower triangular, U
// upper triangular, computed in place in the object's own column-major copy of A.
//
// After Compute the factor holds the multipliers of L strictly below the diagonal, U strictly
// above it and the reciprocal 1/u(i,i) of every pivot on the diagonal, or 0 where the pivot was
// exactly 0. Solves, determinants and the inverse therefore multiply instead of dividing, and a
// zero pivot contributes 0 instead of an infinity.
//
// Without pivoting a pivot can be 0 either because A is singular or because A needs row
// exchanges; either way the factors do not describe A. Compute counts such pivots, and pivots
// that are not finite, in `status` and logs "Matrix is singular or needs pivoting."; Solve and
// Inverse refuse a factorization whose status is not 0, and the determinant is only meaningful
// for status 0 (a zero pivot gives 0, which is right only when A is singular).
//
// Panels are W columns wide (24, or 8 for the instance behind the inverse of orders 5 to 99):
// full panels run the fixed-width step, a last partial panel the any-width step, and the
// trailing update of each panel is a product of depth W.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

// Row and column exchanges of a factorization; only "none" exists.
enum class PermuteAlg : int32_t {
    None = 0,
};

namespace details {

// Factors `factor` (n x n, column-major, packed) in place with panels of width W; returns the
// number of pivots that were exactly 0 or not finite.
template <typename T, int W> TARVO_CORE_API uint32_t LuFactorize(T* factor, int32_t n);

// x := U^-1 L^-1 x over n values.
template <typename T> TARVO_CORE_API void LuSolve(const T* factor, int32_t n, T* x);

// X := A^-1 X for k right-hand columns (X column-major n x k, leading dimension n): 24-row panels
// whose updates are products C -= A B in three tiers (a plain kernel below 6 columns or depth 16,
// the packed kernels below 100000 multiply-adds, OpenBLAS above); one column takes LuSolve.
TARVO_CORE_API void LuSolveColumns(const float* factor, int32_t n, float* X, int32_t k);

// X := A^-1 (X row-major n x n, row stride n) from factors computed with panels of width B,
// inverted in blocks of B rows.
template <int B> TARVO_CORE_API void LuInverse(const float* factor, int32_t n, float* X);

// The messages carry this header's name: they describe the factorization, not its kernels.
inline void LogLuSingular() {
    TARVO_LOG_ERROR("Matrix is singular or needs pivoting.");
}

inline void LogDeterminantOverflow() {
    TARVO_LOG_WARNING("Determinant overflow. Please use LU::Determinant instead of LU::ScalarDeterminant to get a "
                      "mantissa-exponent representation without overflow.");
}

} // namespace details

template <typename T, int Rows = -1, int Cols = -1, PermuteAlg Permute = PermuteAlg::None, int PanelWidth = 24,
          int Unused = 6>
class LU {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "float or double");
    static_assert(Rows == -1 && Cols == -1, "dynamic sizes only");
    static_assert(Permute == PermuteAlg::None, "no row or column exchange");
    static_assert(PanelWidth == 24 || (PanelWidth == 8 && std::is_same_v<T, float>), "panels of 24, or of 8 for float");

public:
    using Scalar = T;
    static constexpr int kPanelWidth = PanelWidth;

    int32_t n = 0;
    Matrix<T, -1, -1> factor;
    // Pivots that were exactly 0 or not finite; 0 after a successful Compute.
    uint32_t status = 0;

    LU() = default;
    template <typename M> explicit LU(const M& a) { Compute(a); }

    // Copies a (square, n = its row count) and factors the copy. Returns status == 0.
    template <typename M> bool Compute(const M& a) {
        using Src = std::remove_cvref_t<M>;
        static_assert(std::is_same_v<typename Src::Scalar, T>, "same element type");
        n = a.Rows();
        status = 0;
        // A new factor is constructed rather than assigned, since assignment would keep the old
        // factor's allocator: an owning column-major operand lends its own allocator, any other
        // operand is copied with the default one. The old storage goes first.
        ReplaceFactor(Matrix<T, -1, -1>());
        try {
            // The copy constructor for an owning column-major operand, the converting one otherwise.
            ReplaceFactor(Matrix<T, -1, -1>(a));
            status = details::LuFactorize<T, PanelWidth>(factor.Data(), n);
        } catch (...) {
            ReplaceFactor(Matrix<T, -1, -1>());
            throw;
        }
        if (status != 0) {
            details::LogLuSingular();
        }
        return status == 0;
    }

    bool Succeeded() const { return status == 0; }

private:
    void ReplaceFactor(Matrix<T, -1, -1>&& m) noexcept {
        factor.~Matrix();
        new (&factor) Matrix<T, -1, -1>(std::move(m));
    }

public:
    // x := A^-1 x for a vector of n values. A failed factorization logs "Factorization error
    // prevents to compute the solution." and leaves x unchanged; the result says which.
    template <typename V> bool Solve(V&& x) const {
        if (status != 0) {
            TARVO_LOG_ERROR("Factorization error prevents to compute the solution.");
            return false;
        }
        if (n > 0) {
            details::LuSolve<T>(factor.Data(), n, const_cast<T*>(x.Data()));
        }
        return true;
    }

    // X := A^-1 X for every column of the column-major n x k view X, with the same refusal as Solve.
    template <typename M> bool SolveColumns(M&& X) const requires std::is_same_v<T, float> {
        if (status != 0) {
            TARVO_LOG_ERROR("Factorization error prevents to compute the solution.");
            return false;
        }
        if (n > 0) {
            details::LuSolveColumns(factor.Data(), n, const_cast<float*>(X.Data()), int32_t(X.Cols()));
        }
        return true;
    }

    // The determinant as mantissa times 2^exponent, free of overflow and underflow; (0.5, 1) for
    // order 0 and (0, 0) after a zero pivot.
    std::pair<T, int32_t> Determinant() const {
        if (n < 1) {
            return {T(0.5), 1};
        }
        T m = T(1);
        int32_t e = 0;
        const T* f = factor.Data();
        for (int32_t i = 0; i < n; ++i) {
            int k = 0;
            m = std::frexp(m * f[int64_t(i) * (n + 1)], &k);
            e += k;
        }
        if (m == T(0)) {
            return {T(0), 0};
        }
        int k = 0;
        const T mantissa = std::frexp(T(1) / m, &k);
        return {mantissa, k - e};
    }

    // The determinant as one value; a value beyond the range of T logs a warning and is returned
    // anyway.
    T ScalarDeterminant() const {
        const auto [mantissa, exponent] = Determinant();
        const T value = std::ldexp(mantissa, exponent);
        if (!(std::abs(value) <= std::numeric_limits<T>::max())) {
            details::LogDeterminantOverflow();
        }
        return value;
    }

    // Writes A^-1 into the row-major n x n view X (not sharing storage with the factor). A failed
    // factorization logs "Factorization error prevents to compute the inverse." and leaves X as
    // the identity; the result says which.
    bool Inverse(const Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>& X)
        const requires std::is_same_v<T, float> {
        float* x = X.Data();
        if (x != nullptr) {
            std::memset(x, 0, sizeof(float) * size_t(X.Rows()) * size_t(X.Cols()));
        }
        for (int32_t i = 0; i < X.Rows(); ++i) {
            x[int64_t(i) * (X.Cols() + 1)] = 1.0f;
        }
        if (status != 0) {
            TARVO_LOG_ERROR("Factorization error prevents to compute the inverse.");
            return false;
        }
        if (n > 0) {
            details::LuInverse<PanelWidth>(factor.Data(), n, x);
        }
        return true;
    }
};

} // namespace tarvo
