#pragma once

// Small dense operands of the Krylov and preconditioner tests, written out by rows, and the
// residual their solutions are judged by.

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

inline Matrix<float, -1, 1> VecOf(const std::vector<float>& values) {
    Matrix<float, -1, 1> v(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        v[int64_t(i)] = values[i];
    }
    return v;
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
