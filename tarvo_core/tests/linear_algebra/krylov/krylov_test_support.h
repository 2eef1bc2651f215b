#pragma once

// Small dense operands of the Krylov and preconditioner tests, written out by rows.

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

} // namespace tarvo::testing
