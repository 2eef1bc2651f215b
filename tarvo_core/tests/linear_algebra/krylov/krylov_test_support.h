#pragma once

// Small dense operands of the Krylov and preconditioner tests, written out by rows, and the
// residual their solutions are judged by.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_fwd.h"

namespace tarvo::testing {

inline Matrix<float, -1, -1> FromRows(const std::vector<std::vector<float>>& rows) {
    Matrix<float, -1, -1> m(int32_t(rows.size()), int32_t(rows[0].size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < rows[i].size(); ++j) {
            m(int64_t(i), int64_t(j)) = rows[i][j];
        }
    }
    return m;
}

// A symmetric, diagonally dominant matrix with a non-trivial pattern: a 2D 5-point Laplacian on a
// g x g grid plus a small varying diagonal; with a non-zero `second`, rows also couple to their
// second neighbour along the grid row by -second (and the diagonal grows by 4 second, so that it
// stays dominant).
inline Matrix<float, -1, -1> Laplacian2D(int32_t g, float second = 0.0f) {
    const int32_t n = g * g;
    Matrix<float, -1, -1> a(n, n);
    a.SetZero();
    for (int32_t y = 0; y < g; ++y) {
        for (int32_t x = 0; x < g; ++x) {
            const int32_t i = y * g + x;
            a(i, i) = 4.0f + 0.1f * float(i % 5) + 4.0f * second;
            if (x > 0) {
                a(i, i - 1) = a(i - 1, i) = -1.0f;
            }
            if (x > 1 && second != 0.0f) {
                a(i, i - 2) = a(i - 2, i) = -second;
            }
            if (y > 0) {
                a(i, i - g) = a(i - g, i) = -1.0f;
            }
        }
    }
    return a;
}

inline Matrix<float, -1, 1> VecOf(const std::vector<float>& values) {
    Matrix<float, -1, 1> v(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        v[int64_t(i)] = values[i];
    }
    return v;
}

// max |a_i - b_i| / max |b_i|: how far a solution is from a reference one.
inline double MaxRelativeDifference(const Matrix<float, -1, 1>& a, const Matrix<float, -1, 1>& b) {
    double diff = 0.0;
    double scale = 0.0;
    for (int32_t i = 0; i < a.Rows(); ++i) {
        diff = std::max(diff, std::abs(double(a[i]) - double(b[i])));
        scale = std::max(scale, std::abs(double(b[i])));
    }
    return diff / scale;
}

// Residual ||b - A x|| / ||b|| in double.
inline double RelativeResidual(const Matrix<float, -1, -1>& a, const Matrix<float, -1, 1>& b,
                               const Matrix<float, -1, 1>& x) {
    double num = 0.0;
    double den = 0.0;
    for (int32_t i = 0; i < a.Rows(); ++i) {
        double s = b[i];
        for (int32_t j = 0; j < a.Cols(); ++j) {
            s -= double(a(i, j)) * double(x[j]);
        }
        num += s * s;
        den += double(b[i]) * double(b[i]);
    }
    return std::sqrt(num / den);
}

} // namespace tarvo::testing
