/*
 * Multiplies a column-major float matrix by a vector, either overwriting y with alpha A x or
 * adding A x for exactly three columns. Both kernels cut the rows into panels of 32, at most one
 * of 16, and a tail of 1 to 15 whose size DispatchTail turns into a template argument. Each panel
 * walks the full width of A and writes its own slice of y. Since x is read again for each panel, y
 * must not overlap x or A.
 */
#include "kernels/tarvo_dense_kernels.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "tarvo_core/utils/simd.h"

namespace tarvo::details {
namespace {

using Lanes = Simd<float, 4>;

// Copies element by element, so p needs no particular alignment; panel starts depend on the row
// offset and the leading dimension.
inline Lanes LoadLanes(const float* p) {
    Lanes v;
    for (size_t i = 0; i < 4; ++i) {
        v[i] = p[i];
    }
    return v;
}

inline void StoreLanes(float* p, const Lanes& v) {
    for (size_t i = 0; i < 4; ++i) {
        p[i] = v[i];
    }
}

// One panel of R rows (R a multiple of 4) held in R / 4 four-lane accumulators.
template <int R>
void ScaledMatVecPanel(float* y, const float* a, int32_t lda, const float* x, int32_t cols, float alpha) {
    constexpr int kVecs = R / 4;
    Lanes acc[kVecs]{};
    int32_t k = 0;
    // Takes four columns per pass and leaves 0 to 3 for the loop below: with cols = 10, columns 0
    // to 7 go here and 8 and 9 there. Columns are added in ascending order, as in the tail.
    for (; k + 4 <= cols; k += 4) {
        // The product is widened first because it can exceed 32 bits, as 50000 * 50000 does.
        const float* c0 = a + int64_t(k) * lda;
        const float* c1 = c0 + lda;
        const float* c2 = c1 + lda;
        const float* c3 = c2 + lda;
        const Lanes x0 = Lanes::Splat(x[k]);
        const Lanes x1 = Lanes::Splat(x[k + 1]);
        const Lanes x2 = Lanes::Splat(x[k + 2]);
        const Lanes x3 = Lanes::Splat(x[k + 3]);
        for (int v = 0; v < kVecs; ++v) {
            acc[v] = Fma(LoadLanes(c0 + 4 * v), x0, acc[v]);
            acc[v] = Fma(LoadLanes(c1 + 4 * v), x1, acc[v]);
            acc[v] = Fma(LoadLanes(c2 + 4 * v), x2, acc[v]);
            acc[v] = Fma(LoadLanes(c3 + 4 * v), x3, acc[v]);
        }
    }
    for (; k < cols; ++k) {
        const float* c = a + int64_t(k) * lda;
        const Lanes xk = Lanes::Splat(x[k]);
        for (int v = 0; v < kVecs; ++v) {
            acc[v] = Fma(LoadLanes(c + 4 * v), xk, acc[v]);
        }
    }
    // alpha is applied once per row, after the sum. The old contents of y are never read, and cols
    // = 0 stores the zero accumulators times alpha.
    const Lanes scale = Lanes::Splat(alpha);
    for (int v = 0; v < kVecs; ++v) {
        StoreLanes(y + 4 * v, acc[v] * scale);
    }
}

// The last 1 to 15 rows, one accumulator per row.
template <int R>
void ScaledMatVecTail(float* y, const float* a, int32_t lda, const float* x, int32_t cols, float alpha) {
    float acc[R]{};
    int32_t k = 0;
    for (; k + 4 <= cols; k += 4) {
        const float* c0 = a + int64_t(k) * lda;
        const float* c1 = c0 + lda;
        const float* c2 = c1 + lda;
        const float* c3 = c2 + lda;
        for (int i = 0; i < R; ++i) {
            acc[i] = std::fma(c0[i], x[k], acc[i]);
            acc[i] = std::fma(c1[i], x[k + 1], acc[i]);
            acc[i] = std::fma(c2[i], x[k + 2], acc[i]);
            acc[i] = std::fma(c3[i], x[k + 3], acc[i]);
        }
    }
    for (; k < cols; ++k) {
        const float* c = a + int64_t(k) * lda;
        for (int i = 0; i < R; ++i) {
            acc[i] = std::fma(c[i], x[k], acc[i]);
        }
    }
    for (int i = 0; i < R; ++i) {
        y[i] = acc[i] * alpha;
    }
}

// Unlike the scaled kernels, the sum starts from y itself, so y must hold valid values on entry.
template <int R> void MatVecAddRows(float* y, const float* a, int32_t lda, const float* x) {
    const float* c0 = a;
    const float* c1 = a + lda;
    const float* c2 = c1 + lda;
    for (int i = 0; i < R; ++i) {
        float sum = std::fma(c0[i], x[0], y[i]);
        sum = std::fma(c1[i], x[1], sum);
        y[i] = std::fma(c2[i], x[2], sum);
    }
}

template <int R> void MatVecAddPanel(float* y, const float* a, int32_t lda, const float* x) {
    constexpr int kVecs = R / 4;
    const Lanes x0 = Lanes::Splat(x[0]);
    const Lanes x1 = Lanes::Splat(x[1]);
    const Lanes x2 = Lanes::Splat(x[2]);
    for (int v = 0; v < kVecs; ++v) {
        Lanes sum = Fma(LoadLanes(a + 4 * v), x0, LoadLanes(y + 4 * v));
        sum = Fma(LoadLanes(a + lda + 4 * v), x1, sum);
        StoreLanes(y + 4 * v, Fma(LoadLanes(a + 2 * int64_t(lda) + 4 * v), x2, sum));
    }
}

// Compares count with 1, 2, 3 and so on, and the || fold stops at the first match. The size
// reaches tail as a type, so a generic lambda can use it as a template argument. A count of 0
// matches nothing and tail is not called.
template <typename Tail, int... Counts>
void DispatchTail(int32_t count, std::integer_sequence<int, Counts...>, const Tail& tail) {
    ((count == Counts + 1 ? (tail(std::integral_constant<int, Counts + 1>{}), true) : false) || ...);
}

} // namespace

template <>
void ScaledMatVecKernel<float>(DenseVecView<float> y, DenseMatView<const float> A, DenseVecView<const float> x,
                               int32_t rows, int32_t cols, float alpha) {
    int32_t i = 0;
    for (; i + 32 <= rows; i += 32) {
        ScaledMatVecPanel<32>(y.data + i, A.data + i, A.leadingDimension, x.data, cols, alpha);
    }
    // Fewer than 32 rows remain, so one test is enough and at most 15 are left for the tail. For
    // rows = 55 the split is 32, 16 and 7.
    if (i + 16 <= rows) {
        ScaledMatVecPanel<16>(y.data + i, A.data + i, A.leadingDimension, x.data, cols, alpha);
        i += 16;
    }
    DispatchTail(rows - i, std::make_integer_sequence<int, 15>{}, [&](auto r) {
        ScaledMatVecTail<decltype(r)::value>(y.data + i, A.data + i, A.leadingDimension, x.data, cols, alpha);
    });
}

template <>
void MatVecAddKernel<float>(DenseVecView<float> y, DenseMatView<const float> A, DenseVecView<const float> x,
                            int32_t rows) {
    int32_t i = 0;
    for (; i + 32 <= rows; i += 32) {
        MatVecAddPanel<32>(y.data + i, A.data + i, A.leadingDimension, x.data);
    }
    if (i + 16 <= rows) {
        MatVecAddPanel<16>(y.data + i, A.data + i, A.leadingDimension, x.data);
        i += 16;
    }
    // The lambda reads i by reference and runs at once, so it sees the offset after the last
    // panel.
    DispatchTail(rows - i, std::make_integer_sequence<int, 15>{},
                 [&](auto r) { MatVecAddRows<decltype(r)::value>(y.data + i, A.data + i, A.leadingDimension, x.data); });
}

} // namespace tarvo::details
