#pragma once

// Double-precision references for the factorization tests: test matrices and a Gaussian
// elimination with partial pivoting, independent of the engine's kernels, and their copies into
// engine matrices.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_fwd.h"

namespace tarvo::testing {

// A dense n x n matrix, element (i, j) at i * n + j.
struct RefMatrix {
    int32_t n = 0;
    std::vector<double> a;

    explicit RefMatrix(int32_t order) : n(order), a(size_t(order) * size_t(order), 0.0) {}
    double& operator()(int64_t i, int64_t j) { return a[size_t(i * n + j)]; }
    double operator()(int64_t i, int64_t j) const { return a[size_t(i * n + j)]; }
};

// Entries uniform in [-1, 1] plus `shift` on the diagonal: shift = n makes the matrix strictly
// diagonally dominant (no exchange needed, well conditioned); symmetric on request.
inline RefMatrix RandomMatrix(int32_t n, uint32_t seed, double shift, bool symmetric = false) {
    RefMatrix m(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            m(i, j) = dist(rng);
        }
    }
    if (symmetric) {
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < i; ++j) {
                m(j, i) = m(i, j);
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        m(i, i) += shift;
    }
    return m;
}

// The matrix in the element type and storage order of an engine matrix.
template <typename T, krylov::Direction D = krylov::Direction::ColMajor>
Matrix<T, -1, -1, D> ToMatrix(const RefMatrix& r) {
    Matrix<T, -1, -1, D> m(r.n, r.n);
    for (int32_t i = 0; i < r.n; ++i) {
        for (int32_t j = 0; j < r.n; ++j) {
            m(i, j) = T(r(i, j));
        }
    }
    return m;
}

// Values rounded to the element type and back, so that the reference solves the same system.
template <typename T> RefMatrix Rounded(RefMatrix m) {
    for (double& v : m.a) {
        v = double(T(v));
    }
    return m;
}

// Solves m x = b by Gaussian elimination with partial pivoting in double precision.
inline std::vector<double> ReferenceSolve(RefMatrix m, std::vector<double> b) {
    const int32_t n = m.n;
    for (int32_t k = 0; k < n; ++k) {
        int32_t p = k;
        for (int32_t i = k + 1; i < n; ++i) {
            if (std::abs(m(i, k)) > std::abs(m(p, k))) {
                p = i;
            }
        }
        if (p != k) {
            for (int32_t j = 0; j < n; ++j) {
                std::swap(m(k, j), m(p, j));
            }
            std::swap(b[size_t(k)], b[size_t(p)]);
        }
        for (int32_t i = k + 1; i < n; ++i) {
            const double l = m(i, k) / m(k, k);
            for (int32_t j = k; j < n; ++j) {
                m(i, j) -= l * m(k, j);
            }
            b[size_t(i)] -= l * b[size_t(k)];
        }
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double s = b[size_t(i)];
        for (int32_t j = i + 1; j < n; ++j) {
            s -= m(i, j) * b[size_t(j)];
        }
        b[size_t(i)] = s / m(i, i);
    }
    return b;
}

// The inverse, column by column.
inline RefMatrix ReferenceInverse(const RefMatrix& m) {
    RefMatrix inv(m.n);
    for (int32_t j = 0; j < m.n; ++j) {
        std::vector<double> e(size_t(m.n), 0.0);
        e[size_t(j)] = 1.0;
        const std::vector<double> x = ReferenceSolve(m, e);
        for (int32_t i = 0; i < m.n; ++i) {
            inv(i, j) = x[size_t(i)];
        }
    }
    return inv;
}

// Largest |got - want| relative to the largest |want| (1 when want is all zero).
template <typename Got> double RelativeError(const Got& got, const std::vector<double>& want) {
    double err = 0.0;
    double scale = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::abs(double(got(i)) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return err / (scale > 0.0 ? scale : 1.0);
}

} // namespace tarvo::testing
