#include "tarvo_core/linear_algebra/sparse_direct/banded_ldlt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tarvo::details {

namespace {

// The largest |position(r) - position(c)| over the stored blocks.
int32_t HalfBandwidth(int32_t blockRows, Span<const int> offsets, Span<const int> columns,
                      const std::vector<int>& position) {
    int32_t w = 0;
    for (int32_t r = 0; r < blockRows; ++r) {
        for (int e = offsets[size_t(r)]; e < offsets[size_t(r) + 1]; ++e) {
            w = std::max<int32_t>(w, std::abs(position[size_t(r)] - position[size_t(columns[size_t(e)])]));
        }
    }
    return w;
}

// Whether every stored block (r, c) has its mirror (c, r) stored, in range and with rows
// ascending or not.
bool StructurallySymmetric(int32_t blockRows, Span<const int> offsets, Span<const int> columns) {
    std::vector<int> sorted(columns.begin(), columns.end());
    for (int32_t r = 0; r < blockRows; ++r) {
        std::sort(sorted.begin() + offsets[size_t(r)], sorted.begin() + offsets[size_t(r) + 1]);
    }
    for (int32_t r = 0; r < blockRows; ++r) {
        for (int e = offsets[size_t(r)]; e < offsets[size_t(r) + 1]; ++e) {
            const int c = sorted[size_t(e)];
            if (c < 0 || c >= blockRows) {
                return false;
            }
            const auto first = sorted.begin() + offsets[size_t(c)];
            const auto last = sorted.begin() + offsets[size_t(c) + 1];
            if (!std::binary_search(first, last, r)) {
                return false;
            }
        }
    }
    return true;
}

// Cuthill-McKee: breadth first from a vertex of least degree in each component, neighbours taken
// by ascending degree.
std::vector<int> CuthillMcKee(int32_t blockRows, Span<const int> offsets, Span<const int> columns) {
    std::vector<int> degree(static_cast<size_t>(blockRows));
    for (int32_t r = 0; r < blockRows; ++r) {
        degree[size_t(r)] = offsets[size_t(r) + 1] - offsets[size_t(r)];
    }
    std::vector<int> byDegree(static_cast<size_t>(blockRows));
    for (int32_t r = 0; r < blockRows; ++r) {
        byDegree[size_t(r)] = r;
    }
    std::stable_sort(byDegree.begin(), byDegree.end(), [&](int a, int b) { return degree[size_t(a)] < degree[size_t(b)]; });
    std::vector<char> seen(static_cast<size_t>(blockRows), 0);
    std::vector<int> order;
    order.reserve(size_t(blockRows));
    std::vector<int> next;
    for (const int start : byDegree) {
        if (seen[size_t(start)] != 0) {
            continue;
        }
        seen[size_t(start)] = 1;
        size_t head = order.size();
        order.push_back(start);
        while (head < order.size()) {
            const int v = order[head++];
            next.clear();
            for (int e = offsets[size_t(v)]; e < offsets[size_t(v) + 1]; ++e) {
                const int u = columns[size_t(e)];
                if (seen[size_t(u)] == 0) {
                    seen[size_t(u)] = 1;
                    next.push_back(u);
                }
            }
            std::stable_sort(next.begin(), next.end(), [&](int a, int b) { return degree[size_t(a)] < degree[size_t(b)]; });
            order.insert(order.end(), next.begin(), next.end());
        }
    }
    return order;
}

// Blocks of the lower band of n block rows with half bandwidth w.
int64_t BandBlocks(int64_t n, int64_t w) {
    return n * (w + 1) - w * (w + 1) / 2;
}

} // namespace

bool FindBandOrder(int32_t blockRows, Span<const int> offsets, Span<const int> columns, std::vector<int>& order,
                   int32_t& halfBandwidth) {
    order.clear();
    halfBandwidth = 0;
    if (blockRows <= 0) {
        return blockRows == 0;
    }
    if (offsets.size() != size_t(blockRows) + 1 || offsets[0] != 0 ||
        size_t(offsets[size_t(blockRows)]) != columns.size() ||
        !StructurallySymmetric(blockRows, offsets, columns)) {
        return false;
    }
    // Stored blocks on and below the diagonal: (all + diagonal) / 2 for a symmetric pattern.
    int64_t diagonal = 0;
    for (int32_t r = 0; r < blockRows; ++r) {
        for (int e = offsets[size_t(r)]; e < offsets[size_t(r) + 1]; ++e) {
            diagonal += columns[size_t(e)] == r ? 1 : 0;
        }
    }
    const int64_t lower = (int64_t(columns.size()) + diagonal) / 2 + (int64_t(blockRows) - diagonal);
    const auto narrow = [&](int32_t w) { return BandBlocks(blockRows, w) <= 2 * lower; };

    std::vector<int> position(static_cast<size_t>(blockRows));
    for (int32_t r = 0; r < blockRows; ++r) {
        position[size_t(r)] = r;
    }
    int32_t w = HalfBandwidth(blockRows, offsets, columns, position);
    if (narrow(w)) {
        order = position;
        halfBandwidth = w;
        return true;
    }
    std::vector<int> cm = CuthillMcKee(blockRows, offsets, columns);
    for (int32_t i = 0; i < blockRows; ++i) {
        position[size_t(cm[size_t(i)])] = i;
    }
    w = HalfBandwidth(blockRows, offsets, columns, position);
    if (!narrow(w)) {
        return false;
    }
    order = std::move(cm);
    halfBandwidth = w;
    return true;
}

bool BandedLdlt::Analyse(int32_t blockRows, int32_t blockSize, Span<const int> offsets, Span<const int> columns) {
    _factored = false;
    _blockSize = std::max<int32_t>(blockSize, 1);
    int32_t w = 0;
    _banded = FindBandOrder(blockRows, offsets, columns, _order, w);
    if (!_banded) {
        _rows = 0;
        _p = 0;
        _band.clear();
        return false;
    }
    _rows = blockRows * _blockSize;
    // Whole blocks are dense: a block w positions off the diagonal reaches N (w + 1) - 1 scalars.
    _p = _rows == 0 ? 0 : _blockSize * (w + 1) - 1;
    _position.assign(size_t(blockRows), 0);
    for (int32_t i = 0; i < blockRows; ++i) {
        _position[size_t(_order[size_t(i)])] = i;
    }
    // P rows of zeros past the end, and the work vector P zeros before the solution.
    _band.assign(size_t(_rows + _p) * (size_t(_p) + 1), 0.0);
    _work.assign(size_t(_rows) + size_t(_p) + 1, 0.0);
    // The band slots of the first P rows before column 0 and those the pattern leaves out: the
    // factor fills them in, and each factorisation starts them at zero again while it writes
    // every other slot of the matrix's rows over.
    const size_t stride = size_t(_p) + 1;
    std::vector<uint8_t> written(size_t(_rows) * stride, 0);
    for (int32_t r = 0; r < blockRows; ++r) {
        const int32_t pr = _position[size_t(r)];
        for (int e = offsets[size_t(r)]; e < offsets[size_t(r) + 1]; ++e) {
            const int32_t pc = _position[size_t(columns[size_t(e)])];
            if (pc > pr) {
                continue;
            }
            for (int lr = 0; lr < _blockSize; ++lr) {
                const int32_t i = pr * _blockSize + lr;
                const size_t first = size_t(i) * stride + size_t(pc * _blockSize - i + _p);
                const int count = pc == pr ? lr + 1 : _blockSize;
                std::fill(written.begin() + ptrdiff_t(first), written.begin() + ptrdiff_t(first) + count, uint8_t(1));
            }
        }
    }
    _unwritten.clear();
    for (size_t slot = 0; slot < written.size(); ++slot) {
        if (written[slot] == 0) {
            _unwritten.push_back(int32_t(slot));
        }
    }
    _scale.assign(size_t(_rows), 0.0);
    return true;
}

namespace {

// The band kernels, with the bandwidth P known at compile time (Pt > 0) for the common widths
// so that their short loops unroll, or read at run time (Pt = 0). The band has P rows of zeros
// past its end and the vector P zeros before its start, so that no
// row needs a shorter loop.

// Right looking: column j's pivot d_j, then each row i below it within the band takes
// l_ij = a_ij / d_j and subtracts l_ij a_kj from its columns k in (j, i].
// A pivot must exceed kPivotFloor times the largest magnitude its column held before the
// factorisation (scale[j]): below that the matrix is singular to its own precision, and the step
// solved with it would be rounding amplified.
template <int Pt>
BandedStatus FactorBandOf(double* a, int32_t n, int32_t p, const double* scale, double* work) {
    const int32_t P = Pt > 0 ? Pt : p;
    const size_t stride = size_t(P) + 1;
    // A fixed width keeps the column on the stack, where no row can alias it.
    double fixed[Pt > 0 ? Pt + 1 : 1];
    double* __restrict column = Pt > 0 ? fixed : work;
    for (int32_t j = 0; j < n; ++j) {
        double* pivotRow = a + size_t(j) * stride;
        const double d = pivotRow[P];
        // Written so that a NaN fails.
        if (!(std::isfinite(d) && std::fabs(d) > BandedLdlt::kPivotFloor * scale[j] && std::isfinite(1.0 / d))) {
            return BandedStatus::BadPivot;
        }
        // column[q] = a_(j+q, j), unscaled.
        for (int32_t q = 1; q <= P; ++q) {
            column[q] = pivotRow[size_t(q) * stride + size_t(P - q)];
        }
        const double inv = 1.0 / d;
        for (int32_t q = 1; q <= P; ++q) {
            // Row j + q; its column j + k sits at P - q + k.
            double* __restrict row = pivotRow + size_t(q) * stride + size_t(P - q);
            const double l = column[q] * inv;
            row[0] = l;
            for (int32_t k = 1; k <= q; ++k) {
                row[k] -= l * column[k];
            }
        }
    }
    return BandedStatus::Success;
}

// L z = y, z /= d, L^T x = z over y[0, n) with P zeros before y.
template <int Pt> void SolveBandOf(const double* a, int32_t n, int32_t p, double* y) {
    const int32_t P = Pt > 0 ? Pt : p;
    const size_t stride = size_t(P) + 1;
    for (int32_t i = 0; i < n; ++i) {
        const double* row = a + size_t(i) * stride;
        const double* before = y + i - P;
        double s = 0.0;
        for (int32_t k = 0; k < P; ++k) {
            s += row[k] * before[k];
        }
        y[i] -= s;
    }
    for (int32_t i = 0; i < n; ++i) {
        y[i] /= a[size_t(i) * stride + size_t(P)];
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        const double* row = a + size_t(i) * stride;
        double* before = y + i - P;
        const double yi = y[i];
        for (int32_t k = 0; k < P; ++k) {
            before[k] -= row[k] * yi;
        }
    }
}

// Calls f with the bandwidth as a compile-time constant when it is a common one, else with 0.
template <typename F> auto WithBandwidth(int32_t p, const F& f) {
    switch (p) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 5: return f(std::integral_constant<int, 5>{});
    case 7: return f(std::integral_constant<int, 7>{});
    case 8: return f(std::integral_constant<int, 8>{});
    case 11: return f(std::integral_constant<int, 11>{});
    case 15: return f(std::integral_constant<int, 15>{});
    case 19: return f(std::integral_constant<int, 19>{});
    default: return f(std::integral_constant<int, 0>{});
    }
}

} // namespace

template <int N> BandedStatus BandedLdlt::Factor(const MultifrontalMatrixView<N, float>& A) {
    _factored = false;
    if (!_banded || N != _blockSize) {
        return BandedStatus::NotBanded;
    }
    const size_t stride = size_t(_p) + 1;
    // The matrix's slots are written over below; the rest, and the rows of zeros past the end
    // (which a factorisation that met a value out of range may have left otherwise), start at zero.
    for (const int32_t slot : _unwritten) {
        _band[size_t(slot)] = 0.0;
    }
    std::fill(_band.begin() + ptrdiff_t(size_t(_rows) * stride), _band.end(), 0.0);
    const int32_t blockRows = _rows / N;
    // 0 times every value read: NaN once any is not finite.
    float poison = 0.0f;
    for (int32_t r = 0; r < blockRows; ++r) {
        const int64_t begin = A._ptr[size_t(r)];
        const int64_t count = A._ptr[size_t(r) + 1] - begin;
        const int32_t pr = _position[size_t(r)];
        for (int64_t k = 0; k < count; ++k) {
            const int32_t pc = _position[size_t(A._idx[size_t(begin + k)])];
            if (pc > pr) {
                continue;
            }
            for (int lr = 0; lr < N; ++lr) {
                const int32_t i = pr * N + lr;
                const float* src = A._v.data() + begin * N * N + int64_t(lr) * N * count + k * N;
                // Row i's column j sits at j - i + p; a diagonal block gives its lower half only.
                double* dst = _band.data() + size_t(i) * stride + size_t(pc * N - i + _p);
                const int columns = pc == pr ? lr + 1 : N;
                for (int lc = 0; lc < columns; ++lc) {
                    poison += 0.0f * src[lc];
                    dst[lc] = double(src[lc]);
                }
            }
        }
    }
    if (!std::isfinite(poison)) {
        return BandedStatus::NonFinite;
    }
    const BandedStatus status = FactorBand();
    _factored = status == BandedStatus::Success;
    return status;
}

BandedStatus BandedLdlt::FactorBand() {
    // Each column's scale: its largest magnitude, in its own row left of the diagonal and in the
    // rows below it (the lower triangle holds both halves of a symmetric column).
    const size_t stride = size_t(_p) + 1;
    std::fill(_scale.begin(), _scale.end(), 0.0);
    for (int32_t i = 0; i < _rows; ++i) {
        const double* row = _band.data() + size_t(i) * stride;
        for (int32_t k = std::max(0, _p - i); k <= _p; ++k) {
            const double v = std::fabs(row[k]);
            const int32_t column = i - _p + k;
            _scale[size_t(i)] = std::max(_scale[size_t(i)], v);
            _scale[size_t(column)] = std::max(_scale[size_t(column)], v);
        }
    }
    return WithBandwidth(_p, [this](auto pt) {
        return FactorBandOf<decltype(pt)::value>(_band.data(), _rows, _p, _scale.data(), _work.data());
    });
}

void BandedLdlt::Solve(float* rhs) const {
    if (!_factored || _rows == 0) {
        return;
    }
    const int32_t n = _rows;
    const int32_t N = _blockSize;
    double* y = _work.data() + _p;
    std::fill(_work.begin(), _work.begin() + _p, 0.0);
    for (int32_t b = 0; b < n / N; ++b) {
        const int32_t r = _order[size_t(b)];
        for (int l = 0; l < N; ++l) {
            y[b * N + l] = double(rhs[size_t(r * N + l)]);
        }
    }
    WithBandwidth(_p, [&](auto pt) { SolveBandOf<decltype(pt)::value>(_band.data(), n, _p, y); });
    for (int32_t b = 0; b < n / N; ++b) {
        const int32_t r = _order[size_t(b)];
        for (int l = 0; l < N; ++l) {
            rhs[size_t(r * N + l)] = float(y[b * N + l]);
        }
    }
}

template BandedStatus BandedLdlt::Factor<1>(const MultifrontalMatrixView<1, float>&);
template BandedStatus BandedLdlt::Factor<3>(const MultifrontalMatrixView<3, float>&);
template BandedStatus BandedLdlt::Factor<4>(const MultifrontalMatrixView<4, float>&);

} // namespace tarvo::details
