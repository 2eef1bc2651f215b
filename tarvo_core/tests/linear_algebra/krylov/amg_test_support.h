#pragma once

// Dense double-precision forms of the multigrid tests' operands: block matrices, node matrices
// widened to unknowns, and their products, to check the sparse products against.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::testing {

using DenseD = std::vector<std::vector<double>>;

template <typename B> DenseD ToDenseD(const B& a) {
    DenseD d(size_t(a.Rows()), std::vector<double>(size_t(a.Cols()), 0.0));
    for (int32_t r = 0; r < a.BlockRows(); ++r) {
        for (int32_t k = 0; k < a._ptr[r + 1] - a._ptr[r]; ++k) {
            const int32_t c = a._idx[a._ptr[r] + k];
            for (int lr = 0; lr < 3; ++lr) {
                for (int lc = 0; lc < 3; ++lc) {
                    d[size_t(3 * r + lr)][size_t(3 * c + lc)] += a.BlockValue(r, k, lr, lc);
                }
            }
        }
    }
    return d;
}

// The node matrix S widened to unknowns: S(i, j) I.
inline DenseD Widened(const SparseMatrix<float, int, int, DynamicArray>& s) {
    DenseD d(size_t(3 * s.Rows()), std::vector<double>(size_t(3 * s.Cols()), 0.0));
    for (int32_t i = 0; i < s.Rows(); ++i) {
        for (int32_t e = s._ptr[i]; e < s._ptr[i + 1]; ++e) {
            for (int c = 0; c < 3; ++c) {
                d[size_t(3 * i + c)][size_t(3 * s._idx[e] + c)] += s._v[e];
            }
        }
    }
    return d;
}

inline DenseD Mul(const DenseD& a, const DenseD& b) {
    DenseD c(a.size(), std::vector<double>(b.empty() ? 0 : b[0].size(), 0.0));
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t k = 0; k < b.size(); ++k) {
            if (a[i][k] != 0.0) {
                for (size_t j = 0; j < b[0].size(); ++j) {
                    c[i][j] += a[i][k] * b[k][j];
                }
            }
        }
    }
    return c;
}

} // namespace tarvo::testing
