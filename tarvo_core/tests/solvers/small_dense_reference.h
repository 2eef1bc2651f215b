#pragma once

// The coupled exact solve's dense LU written plainly, the reference its blocked factor must match to
// the bit: rows then columns equilibrated, for each pivot the first largest entry of its column
// exchanged in across whole rows, every row below with a multiplier that is not zero updated along
// the row (stride n in the column-major matrix), then the back substitution. Read by the factor's
// tests and its benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvo::testing {

// The elimination's dense solve as it was (`a` n x n column-major, factored in place; the column
// scales into `columnScale`).
inline bool SolveSmallDenseColumnStride(std::vector<double>& a, std::vector<double>& b, int32_t n,
                                 std::vector<double>& columnScale) {
    const auto at = [&a, n](int32_t r, int32_t c) -> double& { return a[size_t(r) + size_t(n) * size_t(c)]; };
    for (int32_t r = 0; r < n; ++r) {
        double row = 0.0;
        for (int32_t c = 0; c < n; ++c) {
            if (!std::isfinite(at(r, c))) {
                return false;
            }
            row = std::max(row, std::fabs(at(r, c)));
        }
        if (!(row > 0.0)) {
            return false;
        }
        for (int32_t c = 0; c < n; ++c) {
            at(r, c) /= row;
        }
        b[size_t(r)] /= row;
    }
    columnScale.assign(size_t(n), 0.0);
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t r = 0; r < n; ++r) {
            columnScale[size_t(c)] = std::max(columnScale[size_t(c)], std::fabs(at(r, c)));
        }
        if (!(columnScale[size_t(c)] > 0.0)) {
            return false;
        }
        for (int32_t r = 0; r < n; ++r) {
            at(r, c) /= columnScale[size_t(c)];
        }
    }
    for (int32_t k = 0; k < n; ++k) {
        int32_t pivot = k;
        for (int32_t r = k + 1; r < n; ++r) {
            if (std::fabs(at(r, k)) > std::fabs(at(pivot, k))) {
                pivot = r;
            }
        }
        if (!(std::fabs(at(pivot, k)) > 1e-13)) {
            return false;
        }
        if (pivot != k) {
            for (int32_t c = 0; c < n; ++c) {
                std::swap(at(k, c), at(pivot, c));
            }
            std::swap(b[size_t(k)], b[size_t(pivot)]);
        }
        for (int32_t r = k + 1; r < n; ++r) {
            const double f = at(r, k) / at(k, k);
            if (f == 0.0) {
                continue;
            }
            for (int32_t c = k + 1; c < n; ++c) {
                at(r, c) -= f * at(k, c);
            }
            b[size_t(r)] -= f * b[size_t(k)];
        }
    }
    for (int32_t k = n - 1; k >= 0; --k) {
        double v = b[size_t(k)];
        for (int32_t c = k + 1; c < n; ++c) {
            v -= at(k, c) * b[size_t(c)];
        }
        b[size_t(k)] = v / at(k, k);
    }
    for (int32_t c = 0; c < n; ++c) {
        b[size_t(c)] /= columnScale[size_t(c)];
    }
    return std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); });
}

} // namespace tarvo::testing
