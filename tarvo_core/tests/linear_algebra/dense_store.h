#pragma once

// Test matrices for the sparse product, conversion and island tests: dense column-major ones with
// holes (zero entries, zero rows and columns), their views and double-precision products, and
// compressed rows written out entry by entry.

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"

namespace tarvo::testing {

template <typename T> struct DenseStore {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<T> data; // (i, j) at i + j * rows

    DenseStore() = default;
    DenseStore(int32_t r, int32_t c, std::vector<T> values = {}) : rows(r), cols(c), data(std::move(values)) {
        data.resize(size_t(r) * size_t(c), T(0));
    }
    // From rows written out in the test, row by row.
    static DenseStore FromRows(const std::vector<std::vector<T>>& rowsOf) {
        DenseStore m(int32_t(rowsOf.size()), rowsOf.empty() ? 0 : int32_t(rowsOf[0].size()));
        for (int32_t i = 0; i < m.rows; ++i) {
            for (int32_t j = 0; j < m.cols; ++j) {
                m(i, j) = rowsOf[size_t(i)][size_t(j)];
            }
        }
        return m;
    }

    T& operator()(int64_t i, int64_t j) { return data[size_t(i + j * rows)]; }
    T operator()(int64_t i, int64_t j) const { return data[size_t(i + j * rows)]; }
    ConstDenseMatrixViewOf<T> View() const { return ConstDenseMatrixViewOf<T>(data.data(), rows, cols); }

    // A x in double precision.
    std::vector<double> Times(const std::vector<T>& x) const {
        std::vector<double> y(size_t(rows), 0.0);
        for (int32_t j = 0; j < cols; ++j) {
            for (int32_t i = 0; i < rows; ++i) {
                y[size_t(i)] += double((*this)(i, j)) * double(x[size_t(j)]);
            }
        }
        return y;
    }
};

// Entries uniform in [-1, 1], each left 0 with probability zeroFraction; the listed rows and
// columns all zero.
template <typename T>
DenseStore<T> RandomDense(int32_t rows, int32_t cols, uint32_t seed, double zeroFraction,
                          const std::vector<int32_t>& zeroRows = {}, const std::vector<int32_t>& zeroCols = {}) {
    DenseStore<T> m(rows, cols);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (int32_t j = 0; j < cols; ++j) {
        for (int32_t i = 0; i < rows; ++i) {
            const double v = value(rng);
            m(i, j) = chance(rng) < zeroFraction ? T(0) : T(v);
        }
    }
    for (int32_t i : zeroRows) {
        for (int32_t j = 0; j < cols; ++j) {
            m(i, j) = T(0);
        }
    }
    for (int32_t j : zeroCols) {
        for (int32_t i = 0; i < rows; ++i) {
            m(i, j) = T(0);
        }
    }
    return m;
}

// Compressed rows given row by row as (column, value) lists.
inline OwningSparseMatrix CompressedRowsOf(int32_t cols, const std::vector<std::vector<std::pair<int, float>>>& rows) {
    DynamicArray<int> ptr{0};
    DynamicArray<int> idx;
    DynamicArray<float> values;
    for (const auto& row : rows) {
        for (const auto& [c, v] : row) {
            idx.push_back(c);
            values.push_back(v);
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningSparseMatrix(cols, std::move(ptr), std::move(idx), std::move(values));
}

template <typename T> std::vector<T> RandomVector(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<T> v(static_cast<size_t>(n));
    for (T& e : v) {
        e = T(value(rng));
    }
    return v;
}

} // namespace tarvo::testing
