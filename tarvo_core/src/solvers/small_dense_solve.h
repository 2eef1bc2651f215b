#pragma once

// The dense solve of the coupled exact solve's small system (the small blocks' unknowns and the
// coupling's directions, up to several hundred): an LU with partial pivoting in double of the
// column-major matrix, its rows then its columns equilibrated. Internal to the core; its tests and
// benchmarks include it by path.
//
// The factor is blocked by panels of columns: a panel is factored on its own columns, and every
// column right of it then takes the panel's row exchanges and its updates in one pass while it
// sits in the cache. Each entry still receives the same subtractions f * x, with the same f and x,
// in the same order of pivots as a plain right-looking elimination that exchanges whole rows, so
// the answers are the same to the bit.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tarvo::details {

// The bits of |v|: for finite values and infinities they order as the sizes do, and every value
// not finite has bits at or above those of infinity, so the sizes' maxima are taken in integer
// lanes.
inline int64_t SizeBits(double v) {
    return std::bit_cast<int64_t>(v) & std::numeric_limits<int64_t>::max();
}
constexpr int64_t kInfiniteBits = 0x7ff0000000000000;

// Each row of the n x n column-major `a` and of `b` scaled to a largest entry of 1: the rows of
// forces and of displacements differ by many orders, which the pivot floor would otherwise read as
// singular. False for a row of zeros or an entry not finite. The rows' largest entries are
// gathered column by column into `rowScale`.
inline bool EquilibrateRows(std::vector<double>& a, std::vector<double>& b, int32_t n, std::vector<double>& rowScale) {
    rowScale.assign(size_t(n), 0.0);
    double* __restrict largest = rowScale.data();
    for (int32_t c = 0; c < n; ++c) {
        const double* __restrict col = a.data() + size_t(n) * size_t(c);
        int64_t columnLargest = 0;
        for (int32_t r = 0; r < n; ++r) {
            const int64_t size = SizeBits(col[r]);
            columnLargest = std::max(columnLargest, size);
            largest[r] = std::bit_cast<double>(std::max(std::bit_cast<int64_t>(largest[r]), size));
        }
        if (columnLargest >= kInfiniteBits) {
            return false;
        }
    }
    for (int32_t r = 0; r < n; ++r) {
        if (!(largest[r] > 0.0)) {
            return false;
        }
    }
    for (int32_t c = 0; c < n; ++c) {
        double* __restrict col = a.data() + size_t(n) * size_t(c);
        for (int32_t r = 0; r < n; ++r) {
            col[r] /= largest[r];
        }
    }
    for (int32_t r = 0; r < n; ++r) {
        b[size_t(r)] /= largest[r];
    }
    return true;
}

// Then each column of `a` scaled to a largest entry of 1, the scales kept: the unknowns (contact
// forces along the coupling's directions, the small blocks' displacements) differ by as many
// orders. False for a column of zeros.
inline bool EquilibrateColumns(std::vector<double>& a, int32_t n, std::vector<double>& scale) {
    scale.assign(size_t(n), 0.0);
    for (int32_t c = 0; c < n; ++c) {
        double* col = a.data() + size_t(n) * size_t(c);
        int64_t largestBits = 0;
        for (int32_t r = 0; r < n; ++r) {
            largestBits = std::max(largestBits, SizeBits(col[r]));
        }
        const double largest = std::bit_cast<double>(largestBits);
        scale[size_t(c)] = largest;
        if (!(largest > 0.0)) {
            return false;
        }
        for (int32_t r = 0; r < n; ++r) {
            col[r] /= largest;
        }
    }
    return true;
}

// The columns a panel of the factor spans: its multipliers (n x kDensePanel doubles) stay in the
// core's nearest caches beside the column they update. Its pivots update a column kDenseGroup at
// a time where they can.
constexpr int32_t kDensePanel = 16;
constexpr int32_t kDenseGroup = 4;

// What one panel's pivots did, for the columns right of it: pivot k = first + i exchanged row k
// with rows[i]; its multipliers are not zero only in rows [begin[i], end[i]) (empty for none);
// dense[i] when none in there is zero either, full[i] when they are also every row below k;
// zeroIsNoOp[i] when subtracting its multiples of a zero entry of row k leaves every entry as it
// was (its multipliers finite, no entry -0).
struct DensePanel {
    int32_t first = 0;
    int32_t count = 0;
    std::array<int32_t, kDensePanel> rows{};
    std::array<int32_t, kDensePanel> begin{};
    std::array<int32_t, kDensePanel> end{};
    std::array<bool, kDensePanel> dense{};
    std::array<bool, kDensePanel> full{};
    std::array<bool, kDensePanel> zeroIsNoOp{};
    // Every pivot's zeroIsNoOp: a column whose rows [first, first + count) hold zeros after the
    // exchanges takes nothing from the panel.
    bool zerosAreNoOp = false;
};

// col[r] -= l[r] * x over rows [begin, end), except where the multiplier l[r] is zero: such a row
// is left as it is, which subtracting 0 * x is not for an x not finite nor for an entry of -0. The
// difference is taken on every row and then chosen by bit mask, so that the loop runs in vector
// lanes.
inline void SubtractMultiples(double* col, const double* l, double x, int32_t begin, int32_t end) {
    for (int32_t r = begin; r < end; ++r) {
        const double f = l[r];
        const uint64_t updated = std::bit_cast<uint64_t>(col[r] - f * x);
        const uint64_t kept = std::bit_cast<uint64_t>(col[r]);
        const uint64_t take = uint64_t(0) - uint64_t(f != 0.0);
        col[r] = std::bit_cast<double>((updated & take) | (kept & ~take));
    }
}

// The same where no multiplier in [begin, end) is zero.
inline void SubtractAllMultiples(double* __restrict col, const double* __restrict l, double x, int32_t begin,
                                 int32_t end) {
    for (int32_t r = begin; r < end; ++r) {
        col[r] -= l[r] * x;
    }
}

// Pivot i's update of the column whose row k holds x (nothing where it changes nothing).
inline void SubtractPivot(const DensePanel& panel, int32_t i, const double* l, double x, double* col) {
    const int32_t begin = panel.begin[size_t(i)];
    const int32_t end = panel.end[size_t(i)];
    if (begin >= end || (x == 0.0 && panel.zeroIsNoOp[size_t(i)])) {
        return;
    }
    if (panel.dense[size_t(i)]) {
        SubtractAllMultiples(col, l, x, begin, end);
    } else {
        SubtractMultiples(col, l, x, begin, end);
    }
}

// Pivot k's multipliers, stored below it in column k: their reach and kind in the panel's slot i.
inline void NoteMultipliers(const double* l, int32_t k, int32_t n, bool noNegativeZero, DensePanel& panel, int32_t i) {
    // In 64-bit integer lanes alone, so that the walk runs in vector lanes.
    int64_t begin = n;
    int64_t last = k;
    int64_t nonzero = 0;
    int64_t largest = 0;
    for (int64_t r = k + 1; r < n; ++r) {
        const int64_t size = SizeBits(l[r]);
        const bool kept = size != 0;
        begin = std::min(begin, kept ? r : int64_t(n));
        last = std::max(last, kept ? r : int64_t(k));
        nonzero += kept ? 1 : 0;
        largest = std::max(largest, size);
    }
    const int32_t end = nonzero > 0 ? int32_t(last) + 1 : int32_t(begin);
    const bool dense = nonzero == end - begin;
    panel.begin[size_t(i)] = int32_t(begin);
    panel.end[size_t(i)] = end;
    panel.dense[size_t(i)] = dense;
    panel.full[size_t(i)] = dense && begin == k + 1 && end == n;
    panel.zeroIsNoOp[size_t(i)] = noNegativeZero && largest < kInfiniteBits;
}

// Factors the panel's columns [first, first + count) of the column-major `a` in place: for each
// pivot k the largest entry of column k at or below row k (the first such), exchanged into row k
// across the panel's columns, the multipliers a(r, k) / a(k, k) stored below it and subtracted
// from the panel's columns right of k. The columns left of the panel are done with and not
// exchanged. False for a pivot that is not above 1e-13.
inline bool FactorPanel(double* a, int32_t n, bool noNegativeZero, DensePanel& panel) {
    const int32_t last = panel.first + panel.count;
    for (int32_t k = panel.first; k < last; ++k) {
        double* colK = a + size_t(n) * size_t(k);
        int32_t pivot = k;
        for (int32_t r = k + 1; r < n; ++r) {
            if (std::fabs(colK[r]) > std::fabs(colK[pivot])) {
                pivot = r;
            }
        }
        if (!(std::fabs(colK[pivot]) > 1e-13)) {
            return false;
        }
        const int32_t i = k - panel.first;
        panel.rows[size_t(i)] = pivot;
        if (pivot != k) {
            for (int32_t c = panel.first; c < last; ++c) {
                double* col = a + size_t(n) * size_t(c);
                std::swap(col[k], col[pivot]);
            }
        }
        const double diagonal = colK[k];
        for (int32_t r = k + 1; r < n; ++r) {
            colK[r] = colK[r] / diagonal;
        }
        NoteMultipliers(colK, k, n, noNegativeZero, panel, i);
        for (int32_t c = k + 1; c < last; ++c) {
            double* col = a + size_t(n) * size_t(c);
            SubtractPivot(panel, i, colK, col[k], col);
        }
    }
    // The later pivots' exchanges moved the earlier ones' multipliers: their reach is noted again
    // in the final row order, the one the columns right of the panel are updated in.
    for (int32_t k = panel.first; k < last; ++k) {
        NoteMultipliers(a + size_t(n) * size_t(k), k, n, noNegativeZero, panel, k - panel.first);
    }
    return true;
}

// The updates of pivots k .. k + G - 1 on one column, each pivot's multipliers filling every row
// below it: the rows down to k + G - 1 in turn, then each row below takes the G in their order
// while it stays in a register. Where one of the rows k .. k + G - 1 holds zero its update is still
// taken, which changes nothing where SubtractPivot would skip it.
template <int32_t G> inline void SubtractPivotGroup(const double* a, int32_t n, int32_t k, double* __restrict col) {
    const double* __restrict l[G];
    double x[G];
    for (int32_t j = 0; j < G; ++j) {
        l[j] = a + size_t(n) * size_t(k + j);
    }
    for (int32_t j = 0; j < G; ++j) {
        x[j] = col[k + j];
        for (int32_t r = k + j + 1; r < k + G; ++r) {
            col[r] -= l[j][r] * x[j];
        }
    }
    for (int32_t r = k + G; r < n; ++r) {
        double v = col[r];
        for (int32_t j = 0; j < G; ++j) {
            v -= l[j][r] * x[j];
        }
        col[r] = v;
    }
}

// One column right of a factored panel (or the right-hand side): the panel's row exchanges in
// their order, then its pivots' updates in theirs, kDenseGroup at a time where their multipliers
// fill every row below them.
inline void ApplyPanel(const double* a, int32_t n, const DensePanel& panel, double* col) {
    uint64_t bits = 0;
    for (int32_t i = 0; i < panel.count; ++i) {
        const int32_t k = panel.first + i;
        const int32_t other = panel.rows[size_t(i)];
        if (other != k) {
            std::swap(col[k], col[other]);
        }
        bits |= std::bit_cast<uint64_t>(col[k]);
    }
    if (bits == 0 && panel.zerosAreNoOp) {
        return;
    }
    int32_t i = 0;
    while (i < panel.count) {
        const int32_t k = panel.first + i;
        const auto full = [&panel, i](int32_t count) {
            return i + count <= panel.count &&
                   std::all_of(panel.full.begin() + i, panel.full.begin() + i + count, [](bool f) { return f; });
        };
        if (full(kDenseGroup)) {
            SubtractPivotGroup<kDenseGroup>(a, n, k, col);
            i += kDenseGroup;
        } else {
            SubtractPivot(panel, i, a + size_t(n) * size_t(k), col[k], col);
            ++i;
        }
    }
}

// Whether no entry of `v` is -0. Without one none appears in the elimination (a difference is -0
// only of -0 and +0), so that subtracting multiples of a zero changes nothing.
inline bool NoNegativeZero(const std::vector<double>& v) {
    uint64_t found = 0;
    for (const double x : v) {
        found |= uint64_t(std::bit_cast<uint64_t>(x) == (uint64_t(1) << 63));
    }
    return found == 0;
}

// x = U^-1 b in place from the factor's upper triangle, each row's sum taken in increasing columns.
inline void SubstituteUpper(const std::vector<double>& a, std::vector<double>& b, int32_t n) {
    const auto at = [&a, n](int32_t r, int32_t c) { return a[size_t(r) + size_t(n) * size_t(c)]; };
    for (int32_t k = n - 1; k >= 0; --k) {
        double v = b[size_t(k)];
        for (int32_t c = k + 1; c < n; ++c) {
            v -= at(k, c) * b[size_t(c)];
        }
        b[size_t(k)] = v / at(k, k);
    }
}

// LU with partial pivoting of the n x n column-major `a` in place (its rows, then its columns
// equilibrated, the column scales in `columnScale`), then the solve of `b` in place; false for a
// row or column of zeros, a pivot that is not above 1e-13, or an entry or answer not finite. `a`
// is left with U above its diagonal and on it; what lies below is the factor's scratch.
inline bool SolveSmallDense(std::vector<double>& a, std::vector<double>& b, int32_t n,
                            std::vector<double>& columnScale) {
    if (!EquilibrateRows(a, b, n, columnScale) || !EquilibrateColumns(a, n, columnScale)) {
        return false;
    }
    const bool noNegativeZero = NoNegativeZero(a) && NoNegativeZero(b);
    DensePanel panel;
    for (int32_t first = 0; first < n; first += kDensePanel) {
        panel.first = first;
        panel.count = std::min(kDensePanel, n - first);
        if (!FactorPanel(a.data(), n, noNegativeZero, panel)) {
            return false;
        }
        panel.zerosAreNoOp = std::all_of(panel.zeroIsNoOp.begin(), panel.zeroIsNoOp.begin() + panel.count,
                                         [](bool noOp) { return noOp; });
        for (int32_t c = first + panel.count; c < n; ++c) {
            ApplyPanel(a.data(), n, panel, a.data() + size_t(n) * size_t(c));
        }
        ApplyPanel(a.data(), n, panel, b.data());
    }
    SubstituteUpper(a, b, n);
    for (int32_t c = 0; c < n; ++c) {
        b[size_t(c)] /= columnScale[size_t(c)];
    }
    return std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); });
}

} // namespace tarvo::details
