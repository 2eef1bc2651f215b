/*
 * Multiplies small dense float matrices with one dimension fixed at compile time, using 4-lane
 * vectors and fused multiply-adds. The kernels cut the rows into panels; for each panel they build
 * one output column at a time in accumulators starting at zero and store it once. Results
 * therefore replace the output, which must not overlap the inputs, since later columns read those
 * again. The kernels work on column-major storage, and the Jacobian products at the end reach them
 * by reading row-major arrays as transposes. Applied in turn, JacobianTransposeStiffness and
 * JacobianTransposeProduct form J^T K J.
 */
#include "constraints/tarvo_constraint_products.h"

#include <immintrin.h>

#include <cmath>
#include <type_traits>
#include <utility>

namespace tarvo::details {

namespace {

// Calls f(std::integral_constant<int, 0>) .. f(std::integral_constant<int, Count - 1>) in order,
// so that every vector of a panel has its lane count at compile time.
template <int Count, typename F> __attribute__((always_inline)) inline void Unroll(F&& f) {
    // The index arrives as a type, so the callee can use its value as a template argument; a Count
    // of 0 expands to no call.
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (f(std::integral_constant<int, I>{}), ...);
    }
    (std::make_integer_sequence<int, Count>{});
}

// Lanes rows starting at p into the first lanes of a vector (the others zero), never touching a
// row beyond them: a pair of lanes and one single lane for three.
template <int Lanes> __attribute__((always_inline)) inline __m128 LoadRows(const float* p) {
    if constexpr (Lanes == 4) {
        return _mm_loadu_ps(p);
    } else if constexpr (Lanes == 3) {
        // Gives (p[0], p[1], p[2], 0). A full 4-lane load would also read p[3], which may lie past
        // the end of the matrix in its last column.
        const __m128 pair = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
        return _mm_movelh_ps(pair, _mm_load_ss(p + 2));
    } else if constexpr (Lanes == 2) {
        return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    } else {
        static_assert(Lanes == 1);
        return _mm_load_ss(p);
    }
}

// Counterpart of LoadRows: writes exactly Lanes floats, so the next column, which may start right
// behind this one, is not overwritten.
template <int Lanes> __attribute__((always_inline)) inline void StoreRows(float* p, __m128 v) {
    if constexpr (Lanes == 4) {
        _mm_storeu_ps(p, v);
    } else if constexpr (Lanes == 3) {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
        // movehl brings lane 2 down to lane 0, the lane that store_ss writes.
        _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
    } else if constexpr (Lanes == 2) {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    } else {
        static_assert(Lanes == 1);
        _mm_store_ss(p, v);
    }
}

// A panel of R rows: R / 4 full vectors and one partial one of R mod 4 lanes.
template <int R> struct Panel {
    // For R = 7: one full vector, a partial one of 3 lanes, two vectors in all. For R = 32: eight
    // full vectors and no partial one.
    static constexpr int kFull = R / 4;
    static constexpr int kPartial = R % 4;
    static constexpr int kVectors = kFull + (kPartial != 0 ? 1 : 0);
    // Asked only for V below kVectors, so the lane count is never 0, even when R is a multiple of
    // 4.
    template <int V> static constexpr int kLanes = V < kFull ? 4 : kPartial;
};

// Runs run(rows, firstRow), rows a std::integral_constant, over rows 0 .. n - 1: panels of 32, at
// most one of 16, then one tail of 1 to 15 rows; n <= 0 runs nothing.
template <typename F> void ForEachRowPanel(int32_t n, F&& run) {
    // For n = 55: 32 rows from row 0, 16 from row 32 and a tail of 7 from row 48.
    int32_t r0 = 0;
    for (; r0 + 32 <= n; r0 += 32) {
        run(std::integral_constant<int, 32>{}, r0);
    }
    // A single test is enough, as fewer than 32 rows are left after the loop.
    if (r0 + 16 <= n) {
        run(std::integral_constant<int, 16>{}, r0);
        r0 += 16;
    }
    const int32_t remainder = n - r0;
    // Turns the run-time remainder into a compile-time row count: at most one term of the fold
    // matches, and a remainder of 0 or less matches none.
    [&]<int... R>(std::integer_sequence<int, R...>) {
        ((remainder == R + 1 ? run(std::integral_constant<int, R + 1>{}, r0) : void()), ...);
    }
    (std::make_integer_sequence<int, 15>{});
}

} // namespace

// Computes R rows of T = L H, where T(r, i) is the sum over k < K of L(r, k) * H.data[i * M + k].
// H is read as packed columns of M values whatever strides its view carries, so K must not exceed
// M. Rows of L and T are taken as adjacent in memory; only their column strides are used.
template <int M, int R>
void FixedWidthMatMatRows(const StridedView<float>& T, const StridedView<const float>& L,
                          const StridedView<const float>& H, int32_t K, int32_t firstRow) {
    using P = Panel<R>;
    const int64_t ldL = L.colStride;
    const int64_t ldT = T.colStride;
    const float* l = L.data + firstRow;
    float* t = T.data + firstRow;
    // A K of 0 or less leaves the sums empty, and the columns are then stored as zeros.
    const int32_t depth = K > 0 ? K : 0;
    // The depth is taken four at a time, the rest singly: K = 11 makes two groups and three single
    // steps.
    const int32_t groups = depth / 4;
    for (int i = 0; i < M; ++i) {
        const float* h = H.data + int64_t(i) * M;
        __m128 acc[P::kVectors];
        Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) { acc[v] = _mm_setzero_ps(); });
        for (int32_t g = 0; g < groups; ++g) {
            const int64_t k = 4 * int64_t(g);
            const __m128 h0 = _mm_set1_ps(h[k]);
            const __m128 h1 = _mm_set1_ps(h[k + 1]);
            const __m128 h2 = _mm_set1_ps(h[k + 2]);
            const __m128 h3 = _mm_set1_ps(h[k + 3]);
            Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) {
                constexpr int lanes = P::template kLanes<decltype(v)::value>;
                const float* column = l + 4 * v;
                // The four products of a group are summed on their own, starting from the second,
                // and then added to the accumulator. Another order would be equal on paper but
                // could change the last bits of the result.
                __m128 p = _mm_mul_ps(LoadRows<lanes>(column + (k + 1) * ldL), h1);
                p = _mm_fmadd_ps(LoadRows<lanes>(column + k * ldL), h0, p);
                p = _mm_fmadd_ps(LoadRows<lanes>(column + (k + 2) * ldL), h2, p);
                p = _mm_fmadd_ps(LoadRows<lanes>(column + (k + 3) * ldL), h3, p);
                acc[v] = _mm_add_ps(acc[v], p);
            });
        }
        for (int64_t k = 4 * int64_t(groups); k < depth; ++k) {
            const __m128 hk = _mm_set1_ps(h[k]);
            Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) {
                constexpr int lanes = P::template kLanes<decltype(v)::value>;
                acc[v] = _mm_fmadd_ps(LoadRows<lanes>(l + 4 * v + k * ldL), hk, acc[v]);
            });
        }
        Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) {
            constexpr int lanes = P::template kLanes<decltype(v)::value>;
            StoreRows<lanes>(t + 4 * v + int64_t(i) * ldT, acc[v]);
        });
    }
}

// Picks the panel sizes for n rows; with n of 0 or less T is not touched.
template <int M>
void FixedWidthMatMatKernel(const StridedView<float>& T, const StridedView<const float>& L,
                            const StridedView<const float>& H, int32_t n, int32_t K) {
    ForEachRowPanel(
        n, [&](auto rows, int32_t firstRow) { FixedWidthMatMatRows<M, decltype(rows)::value>(T, L, H, K, firstRow); });
}

// Computes R rows of C = T B with the inner dimension K fixed and the number of columns b free.
// Here B is row-major: element (k, j) lies at j + k * rowStride, so its column stride is taken as
// 1.
template <int K, int R>
void FixedDepthMatMatRows(const StridedView<float>& C, const StridedView<const float>& T,
                          const StridedView<const float>& B, int32_t b, int32_t firstRow) {
    using P = Panel<R>;
    const int64_t sT = T.colStride;
    const int64_t sB = B.rowStride;
    const int64_t sC = C.colStride;
    const float* t = T.data + firstRow;
    float* c = C.data + firstRow;
    for (int32_t j = 0; j < b; ++j) {
        __m128 acc[P::kVectors];
        Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) { acc[v] = _mm_setzero_ps(); });
        // K is a compile-time constant, so the depth loop is unrolled whole, without the grouping
        // by four used above; each product is fused straight into the accumulator in order of k.
        Unroll<K>([&](auto k) __attribute__((always_inline)) {
            const __m128 bk = _mm_set1_ps(B.data[j + k * sB]);
            Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) {
                constexpr int lanes = P::template kLanes<decltype(v)::value>;
                acc[v] = _mm_fmadd_ps(LoadRows<lanes>(t + 4 * v + k * sT), bk, acc[v]);
            });
        });
        Unroll<P::kVectors>([&](auto v) __attribute__((always_inline)) {
            constexpr int lanes = P::template kLanes<decltype(v)::value>;
            StoreRows<lanes>(c + 4 * v + int64_t(j) * sC, acc[v]);
        });
    }
}

template <int K>
void FixedDepthMatMatKernel(const StridedView<float>& C, const StridedView<const float>& T,
                            const StridedView<const float>& B, int32_t a, int32_t b) {
    // Without columns each panel would do nothing, so the row split is skipped.
    if (b < 1) {
        return;
    }
    ForEachRowPanel(
        a, [&](auto rows, int32_t firstRow) { FixedDepthMatMatRows<K, decltype(rows)::value>(C, T, B, b, firstRow); });
}

// clang-format off
#define TARVO_ROWS_1_TO_15(Macro, W) \
    Macro(W, 1) Macro(W, 2) Macro(W, 3) Macro(W, 4) Macro(W, 5) Macro(W, 6) Macro(W, 7) Macro(W, 8) \
    Macro(W, 9) Macro(W, 10) Macro(W, 11) Macro(W, 12) Macro(W, 13) Macro(W, 14) Macro(W, 15) Macro(W, 16) Macro(W, 32)
// Instantiates one row count of a width. The list above supplies 1 to 15, 16 and 32, exactly the
// panel sizes ForEachRowPanel can ask for; a new panel size there needs an entry here too.
#define TARVO_WIDTH_ROWS(M, R)                                                                                         \
    template void FixedWidthMatMatRows<M, R>(const StridedView<float>&, const StridedView<const float>&,             \
                                             const StridedView<const float>&, int32_t, int32_t);
#define TARVO_DEPTH_ROWS(K, R)                                                                                         \
    template void FixedDepthMatMatRows<K, R>(const StridedView<float>&, const StridedView<const float>&,             \
                                             const StridedView<const float>&, int32_t, int32_t);
#define TARVO_WIDTH(M)                                                                                                 \
    template void FixedWidthMatMatKernel<M>(const StridedView<float>&, const StridedView<const float>&,              \
                                            const StridedView<const float>&, int32_t, int32_t);                     \
    TARVO_ROWS_1_TO_15(TARVO_WIDTH_ROWS, M)
// The templates are defined in a source file, so another file can link only against the sizes
// instantiated below. Depth 1 is among them for JacobianTransposeProduct<1, 1>; width 1 is not,
// since JacobianTransposeStiffness handles R = 1 without a kernel.
#define TARVO_DEPTH(K)                                                                                                 \
    template void FixedDepthMatMatKernel<K>(const StridedView<float>&, const StridedView<const float>&,              \
                                            const StridedView<const float>&, int32_t, int32_t);                     \
    TARVO_ROWS_1_TO_15(TARVO_DEPTH_ROWS, K)
// clang-format on

TARVO_WIDTH(3)
TARVO_WIDTH(6)
TARVO_WIDTH(9)
TARVO_WIDTH(11)
TARVO_WIDTH(12)
TARVO_DEPTH(1)
TARVO_DEPTH(3)
TARVO_DEPTH(6)
TARVO_DEPTH(9)
TARVO_DEPTH(11)
TARVO_DEPTH(12)

#undef TARVO_DEPTH
#undef TARVO_WIDTH
#undef TARVO_DEPTH_ROWS
#undef TARVO_WIDTH_ROWS
#undef TARVO_ROWS_1_TO_15

} // namespace tarvo::details

namespace tarvo {

// Writes the row-major N x N matrix J^T B for row-major R x N inputs: out[j * N + r] is the sum
// over k of B[k * N + r] * J[k * N + j].
template <int R, int N> void JacobianTransposeProduct(float* out, const float* B, const float* J) {
    // The row-major result is the column-major storage of its transpose, B^T J, whose depth-R
    // product multiplies the same pairs in the same order.
    details::FixedDepthMatMatKernel<R>({out, 0, N}, {B, 0, N}, {J, N, 0}, N, N);
}

// The case of 3 residual values over 9 DOFs: H becomes the 9 x 9 matrix J^T M.
void AssignTransposedProduct(float* H, const float* M, const float* J) {
    JacobianTransposeProduct<3, 9>(H, M, J);
}

// Writes the row-major R x N matrix K J: out[i * N + r] is the sum over k of K[i * R + k] * J[k *
// N + r]. This is the shape JacobianTransposeProduct expects as its B.
template <int R, int N> void JacobianTransposeStiffness(float* out, const float* J, const float* K) {
    if constexpr (R == 1) {
        for (int i = 0; i < N; ++i) {
            // Adding +0 matches the kernels, whose accumulators start at zero: a product of -0
            // comes out as +0.
            out[i] = std::fma(J[i], K[0], 0.0f);
        }
    } else {
        // J's row-major storage is J^T column-major with column stride N.
        details::FixedWidthMatMatKernel<R>({out, 0, N}, {J, 0, N}, {K, 0, R}, N, R);
    }
}

template void JacobianTransposeProduct<1, 1>(float*, const float*, const float*);
template void JacobianTransposeStiffness<1, 1>(float*, const float*, const float*);
// Three residual values are paired with each DOF count listed below; a new count also needs its
// kernels, unless the depth and width of 3 already serve it, as they do for any N.
#define TARVO_TRANSPOSE_PRODUCTS(N)                                                                                    \
    template void JacobianTransposeProduct<3, N>(float*, const float*, const float*);                                  \
    template void JacobianTransposeStiffness<3, N>(float*, const float*, const float*);
TARVO_TRANSPOSE_PRODUCTS(3)
TARVO_TRANSPOSE_PRODUCTS(6)
TARVO_TRANSPOSE_PRODUCTS(9)
TARVO_TRANSPOSE_PRODUCTS(11)
TARVO_TRANSPOSE_PRODUCTS(12)
#undef TARVO_TRANSPOSE_PRODUCTS

} // namespace tarvo
