#pragma once

// Symmetric positive definite test matrices of the dense factorization benchmarks: M M^T / n + I
// for a random M, column-major, built once per order (forming M M^T costs more than the
// factorizations measured).

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_fwd.h"

namespace tarvo::bench {

inline std::vector<float> MakeSpdMatrix(int n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> m(size_t(n) * n);
    for (double& v : m) {
        v = dist(rng);
    }
    std::vector<float> a(size_t(n) * n);
    for (int j = 0; j < n; ++j) {
        for (int i = j; i < n; ++i) {
            double s = i == j ? 1.0 : 0.0;
            for (int k = 0; k < n; ++k) {
                s += m[i + size_t(k) * n] * m[j + size_t(k) * n] / n;
            }
            a[i + size_t(j) * n] = a[j + size_t(i) * n] = float(s);
        }
    }
    return a;
}

inline const std::vector<float>& SpdMatrix(int n) {
    static std::map<int, std::vector<float>> cache;
    auto it = cache.find(n);
    if (it == cache.end()) {
        it = cache.emplace(n, MakeSpdMatrix(n)).first;
    }
    return it->second;
}

// The n x n column-major values as an engine matrix.
inline Matrix<float, -1, -1> ToDense(const std::vector<float>& a, int n) {
    Matrix<float, -1, -1> m(n, n);
    std::memcpy(m.Data(), a.data(), sizeof(float) * a.size());
    return m;
}

} // namespace tarvo::bench
