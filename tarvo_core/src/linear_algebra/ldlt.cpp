// LDLT factorization, solve and inverse kernels (see tarvo_core/linear_algebra/ldlt.h).
//
// Every element update is a fused multiply-subtract, and each element receives its updates in a
// fixed order, so a matrix of a given order always factors to the same bits. The kernels below
// vectorise along the contiguous rows of the column-major factor; lanes never mix, so the
// vectorisation does not change that order.

#include "tarvo_core/linear_algebra/ldlt.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "linear_algebra/gemm_kernels.h"
#include "linear_algebra/simd_lanes.h"

namespace tarvo::details {

namespace {

using krylov::Direction;

template <typename T> struct Fused;
template <> struct Fused<float> {
    // c - a * b, rounded once.
    static __m256 Nmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
};
template <> struct Fused<double> {
    static __m256d Nmadd(__m256d a, __m256d b, __m256d c) { return _mm256_fnmadd_pd(a, b, c); }
};

template <typename T> inline T FusedSub(T a, T b, T c) {
    return std::fma(-a, b, c);
}

// C -= A * B through the engine's size dispatch, C and A column-major.
template <typename T, int FixedN, Direction LB>
inline void SubtractProduct(T* c, const T* a, const T* b, int32_t ld, int32_t M, int32_t N, int32_t K) {
    GemmImpl<T, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, LB, -1, FixedN, -1>(
        ColMajorAccessor<T>{c, ld}, ColMajorAccessor<const T>{a, ld}, LayoutAccessor<const T, LB>{b, ld}, M, N, K);
}

// A pivot fails when it is zero relative to its column's input diagonal, or when it or its
// reciprocal is not a finite number.
template <typename T> inline bool PivotFails(T d, T threshold) {
    return !(std::abs(d) > threshold) || !std::isfinite(d) || !std::isfinite(T(1) / d);
}

// Rows [r0, r1) of a column: the loops below run whole vectors and one masked vector at the end.
template <typename T, typename F> inline void ForRows(int32_t r0, int32_t r1, F&& f) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    int32_t i = r0;
    for (; i + W <= r1; i += W) {
        f(i, true, typename L::Mask{});
    }
    if (i < r1) {
        f(i, false, L::MakeMask(r1 - i));
    }
}

template <typename T> struct ColumnOps {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    using Mask = typename L::Mask;
    static V Load(const T* p, bool full, Mask m) { return full ? L::Load(p) : L::LoadMasked(p, m); }
    static void Store(T* p, V v, bool full, Mask m) {
        if (full) {
            L::Store(p, v);
        } else if constexpr (std::is_same_v<T, float>) {
            _mm256_maskstore_ps(p, m, v);
        } else {
            _mm256_maskstore_pd(p, m, v);
        }
    }
};

// Diagonal block of the panel [p, p + P): column k receives, for j = p .. k-1 in order,
// A(i, k) -= L(i, j) u(j, k) on and below its diagonal, is tested and scaled. Done right-looking
// (each finished column is applied to the later ones at once), which gives every element the same
// sequence of fused updates. Rows above a column's diagonal inside the block are strict upper
// triangle, whose values are not part of the result, so whole vectors may run over them.
template <typename T, int P> uint32_t FactorDiagonalBlock(T* a, int32_t ld, int32_t p, const T* diag, T eps) {
    using Ops = ColumnOps<T>;
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    uint32_t zeros = 0;
    alignas(32) T u[P];
    for (int32_t kk = 0; kk < P; ++kk) {
        const int32_t k = p + kk;
        T* colk = a + int64_t(k) * ld + p;
        const T d = colk[kk];
        if (PivotFails(d, eps * diag[k])) {
            colk[kk] = T(0);
            ++zeros;
            // The column's unscaled values count as 0 in the later columns: nothing to apply.
            continue;
        }
        const T r = T(1) / d;
        colk[kk] = r;
        for (int32_t i = kk + 1; i < P; ++i) {
            u[i] = colk[i];
            colk[i] *= r;
        }
        const int32_t vStart = (kk + 1) / W * W;
        for (int32_t k2 = kk + 1; k2 < P; ++k2) {
            T* col2 = a + int64_t(p + k2) * ld + p;
            const auto ub = L::Set1(u[k2]);
            const int32_t r0 = std::max(vStart, k2 / W * W);
            ForRows<T>(r0, P, [&](int32_t i, bool full, typename L::Mask m) {
                Ops::Store(col2 + i, Fused<T>::Nmadd(Ops::Load(colk + i, full, m), ub, Ops::Load(col2 + i, full, m)),
                           full, m);
            });
        }
    }
    return zeros;
}

// Rows [r0, r1) below the panel, the panel's columns [c0, c0 + G) (a group): eliminated among
// themselves, column c ascending, A(i, c) -= A(i, c') L(c, c') for c' = c0 .. c-1 in order, with
// the still unscaled values A(i, c').
template <typename T, int G> void EliminateGroup(T* a, int32_t ld, int32_t r0, int32_t r1, int32_t c0) {
    using Ops = ColumnOps<T>;
    using L = simd::Lanes<T>;
    using V = typename L::V;
    T* cols[G];
    V lk[G][G];
    for (int c = 0; c < G; ++c) {
        cols[c] = a + int64_t(c0 + c) * ld;
        for (int c2 = 0; c2 < c; ++c2) {
            lk[c][c2] = L::Set1(a[(c0 + c) + int64_t(c0 + c2) * ld]);
        }
    }
    ForRows<T>(r0, r1, [&](int32_t i, bool full, typename L::Mask m) {
        V v[G];
        TARVO_UNROLL
        for (int c = 0; c < G; ++c) {
            v[c] = Ops::Load(cols[c] + i, full, m);
            TARVO_UNROLL
            for (int c2 = 0; c2 < c; ++c2) {
                v[c] = Fused<T>::Nmadd(v[c2], lk[c][c2], v[c]);
            }
            Ops::Store(cols[c] + i, v[c], full, m);
        }
    });
}

// Rows [r0, r1) below the panel [p, p + P): element (k, i) of the upper triangle takes the
// unscaled value A(i, k) for the later panels, and A(i, k) is scaled by the reciprocal pivot.
template <typename T, int P> void StoreUnscaledAndScale(T* a, int32_t ld, int32_t p, int32_t r0, int32_t r1) {
    constexpr int32_t kRowChunk = 16;
    for (int32_t i0 = r0; i0 < r1; i0 += kRowChunk) {
        const int32_t i1 = std::min(r1, i0 + kRowChunk);
        for (int32_t kk = 0; kk < P; ++kk) {
            const int32_t k = p + kk;
            T* col = a + int64_t(k) * ld;
            const T r = col[k];
            for (int32_t i = i0; i < i1; ++i) {
                const T v = col[i];
                a[k + int64_t(i) * ld] = v;
                col[i] = v * r;
            }
        }
    }
}

// Columns [q, n) one at a time, after the trailing update.
template <typename T> uint32_t FactorTail(T* a, int32_t n, int32_t ld, int32_t q, const T* diag, T eps) {
    uint32_t zeros = 0;
    for (int32_t k = q; k < n; ++k) {
        T* colk = a + int64_t(k) * ld;
        for (int32_t i = k; i < n; ++i) {
            T v = colk[i];
            for (int32_t j = q; j < k; ++j) {
                v = FusedSub(a[i + int64_t(j) * ld], colk[j], v);
            }
            colk[i] = v;
        }
        const T d = colk[k];
        if (PivotFails(d, eps * diag[k])) {
            colk[k] = T(0);
            ++zeros;
            for (int32_t i = k + 1; i < n; ++i) {
                a[k + int64_t(i) * ld] = T(0);
            }
            continue;
        }
        const T r = T(1) / d;
        for (int32_t i = k + 1; i < n; ++i) {
            a[k + int64_t(i) * ld] = colk[i];
            colk[i] *= r;
        }
        colk[k] = r;
    }
    return zeros;
}

} // namespace

template <typename T, int P> uint32_t LdltFactorize(T* a, int32_t n, int32_t ld, bool report) {
    if (n <= 0) {
        return 0;
    }
    const T eps = std::numeric_limits<T>::epsilon();
    Matrix<T, -1, 1> diagonal(n);
    T* diag = diagonal.Data();
    for (int32_t k = 0; k < n; ++k) {
        diag[k] = std::abs(a[k + int64_t(k) * ld]);
    }

    int32_t p = 0;
    for (; p + P <= n; p += P) {
        T* panel = a + int64_t(p) * ld;
        // Earlier columns' multipliers times their stored unscaled rows.
        if (p > 0) {
            SubtractProduct<T, P, Direction::ColMajor>(panel + p, a + p, panel, ld, n - p, P, p);
        }
        const uint32_t zeros = FactorDiagonalBlock<T, P>(a, ld, p, diag, eps);
        if (zeros != 0) {
            if (report) {
                LogLdltSingular();
            }
            return zeros;
        }
        const int32_t rb = p + P;
        if (rb < n) {
            if constexpr (P == 4) {
                EliminateGroup<T, 4>(a, ld, rb, n, p);
            } else {
                for (int32_t g = 0; g < P; g += 6) {
                    if (g > 0) {
                        // The group's columns of the rows below minus the earlier panel columns'
                        // unscaled values times the group's multipliers, read row-wise.
                        SubtractProduct<T, 6, Direction::RowMajor>(a + rb + int64_t(p + g) * ld,
                                                                   a + rb + int64_t(p) * ld,
                                                                   a + (p + g) + int64_t(p) * ld, ld, n - rb, 6, g);
                    }
                    EliminateGroup<T, 6>(a, ld, rb, n, p + g);
                }
            }
            StoreUnscaledAndScale<T, P>(a, ld, p, rb, n);
        }
    }

    const int32_t q = p;
    if (q == n) {
        return 0;
    }
    if (q > 0) {
        SubtractProduct<T, -1, Direction::ColMajor>(a + q + int64_t(q) * ld, a + q, a + int64_t(q) * ld, ld, n - q,
                                                    n - q, q);
    }
    const uint32_t zeros = FactorTail<T>(a, n, ld, q, diag, eps);
    if (zeros != 0 && report) {
        LogLdltSingular();
    }
    return zeros;
}

template uint32_t LdltFactorize<float, 24>(float*, int32_t, int32_t, bool);
template uint32_t LdltFactorize<float, 4>(float*, int32_t, int32_t, bool);
template uint32_t LdltFactorize<double, 24>(double*, int32_t, int32_t, bool);
template uint32_t LdltFactorize<double, 4>(double*, int32_t, int32_t, bool);

// ---------------------------------------------------------------------------------------------
// Solve

namespace {

constexpr int32_t kSolveBlock = 24;

// y(0..23) -= F(0..23, 0..k-1) x(0..k-1), F column-major: per row one chain of fused
// multiply-adds over the columns in order, subtracted at the end.
template <typename T> void SubtractMatVec24(T* y, const T* f, int64_t ld, const T* x, int32_t k) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    constexpr int NV = kSolveBlock / W;
    V acc[NV];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        acc[v] = L::Zero();
    }
    for (int32_t c = 0; c < k; ++c) {
        const V xb = L::Broadcast(x + c);
        const T* col = f + c * ld;
        TARVO_UNROLL
        for (int v = 0; v < NV; ++v) {
            acc[v] = L::Fma(L::Load(col + v * W), xb, acc[v]);
        }
    }
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        L::Store(y + v * W, L::Sub(L::Load(y + v * W), acc[v]));
    }
}

// x(s+i) -= F(s+i, s+k) x(s+k) for k < i, rows [s, e), applied column by column: every element
// receives its updates with k ascending, the order of the row-wise substitution.
template <typename T> void UnitLowerForward(const T* f, int64_t ld, T* x, int32_t s, int32_t e) {
    using Ops = ColumnOps<T>;
    using L = simd::Lanes<T>;
    for (int32_t k = s; k + 1 < e; ++k) {
        const auto xb = L::Set1(x[k]);
        const T* col = f + k * ld;
        ForRows<T>(k + 1, e, [&](int32_t i, bool full, typename L::Mask m) {
            Ops::Store(x + i, Fused<T>::Nmadd(Ops::Load(col + i, full, m), xb, Ops::Load(x + i, full, m)), full, m);
        });
    }
}

// x(i) -= sum over j in (i, e) of F(j, i) x(j), rows i = e-2 down to s; each sum a chain of fused
// multiply-subtracts with j ascending.
template <typename T> void UnitLowerTransposedBackward(const T* f, int64_t ld, T* x, int32_t s, int32_t e) {
    for (int32_t i = e - 2; i >= s; --i) {
        const T* col = f + i * ld;
        T v = x[i];
        for (int32_t j = i + 1; j < e; ++j) {
            v = FusedSub(col[j], x[j], v);
        }
        x[i] = v;
    }
}

} // namespace

template <typename T> void LdltSolve(const T* f, int32_t n, int32_t ld32, T* x) {
    const int64_t ld = ld32;
    if (n <= 0) {
        return;
    }
    // Forward sweep, L y = x.
    if (n >= kSolveBlock) {
        int32_t j = 0;
        for (; j + kSolveBlock <= n; j += kSolveBlock) {
            if (j > 0) {
                SubtractMatVec24(x + j, f + j, ld, x, j);
            }
            UnitLowerForward(f, ld, x, j, j + kSolveBlock);
        }
        if (j < n) {
            MatMatSubtractKernel<T>(x + j, ColMajorAccessor<const T>{f + j, ld32}, x, n - j, j);
            UnitLowerForward(f, ld, x, j, n);
        }
    } else {
        UnitLowerForward(f, ld, x, 0, n);
    }
    // Diagonal: the reciprocal pivots.
    for (int32_t k = 0; k < n; ++k) {
        x[k] *= f[k + k * ld];
    }
    // Backward sweep, L^T x = y, blocks aligned to the end.
    if (n >= kSolveBlock) {
        int32_t s = n - kSolveBlock;
        for (;; s -= kSolveBlock) {
            const int32_t e = s + kSolveBlock;
            if (e < n) {
                // Rows of L^T are columns of L below the block.
                MatMatDotKernel<T, GemmOp::Subtract, -1>(
                    ColMajorAccessor<T>{x + s, kSolveBlock}, RowMajorAccessor<const T>{f + e + s * ld, ld32},
                    ColMajorAccessor<const T>{x + e, n - e}, kSolveBlock, 1, n - e);
            }
            UnitLowerTransposedBackward(f, ld, x, s, e);
            if (s <= kSolveBlock - 1) {
                break;
            }
        }
        if (s > 0) {
            MatMatDotKernel<T, GemmOp::Subtract, -1>(ColMajorAccessor<T>{x, s}, RowMajorAccessor<const T>{f + s, ld32},
                                                     ColMajorAccessor<const T>{x + s, n - s}, s, 1, n - s);
            UnitLowerTransposedBackward(f, ld, x, 0, s);
        }
    } else {
        UnitLowerTransposedBackward(f, ld, x, 0, n);
    }
}

template void LdltSolve<float>(const float*, int32_t, int32_t, float*);
template void LdltSolve<double>(const double*, int32_t, int32_t, double*);

// ---------------------------------------------------------------------------------------------
// Inverse

namespace {

template <typename T> using RowAcc = RowMajorAccessor<T>;

// C -= A B, all row-major; a positive fixed size is compiled in.
template <typename T, int FixedM, int FixedK>
inline void SubtractRowMajor(T* c, int32_t ldc, const T* a, int32_t lda, const T* b, int32_t ldb, int32_t M, int32_t N,
                             int32_t K) {
    GemmImpl<T, GemmOp::Subtract, Direction::RowMajor, Direction::RowMajor, Direction::RowMajor, FixedM, -1, FixedK>(
        RowAcc<T>{c, ldc}, RowAcc<const T>{a, lda}, RowAcc<const T>{b, ldb}, M, N, K);
}

// One row of the in-block backward substitution: y(0..N-1) -= w(0..K-1) B(0..K-1, 0..N-1).
inline void OneRowUpdate(double* y, const double* w, const double* b, int32_t ldb, int32_t N, int32_t K) {
    RowMajorOneRowUpdate(y, w, RowAcc<const double>{b, ldb}, N, K);
}
inline void OneRowUpdate(float* y, const float* w, const float* b, int32_t ldb, int32_t N, int32_t K) {
    MatMatSubtractKernel<float>(y, ColMajorAccessor<const float>{b, ldb}, w, N, K);
}

// One row of the in-block forward substitution: X[row, 0:t) -= sum over j < r of
// L(row, s+j) X[s+j, 0:t).
inline void ForwardRowUpdate(double* y, const double* f, int32_t ld, const double* xs, int32_t cols, int32_t t,
                             int32_t r) {
    // Double: one dot product per element, down the columns of X.
    StridedDotKernel<double>(y, ColMajorAccessor<const double>{f, ld}, RowAcc<const double>{xs, cols}, t, r);
}
inline void ForwardRowUpdate(float* y, const float* f, int32_t ld, const float* xs, int32_t cols, int32_t t,
                             int32_t r) {
    // Float: the row kernel, the rows of X as the columns of its left operand.
    PanelMatMatKernel(y, ColMajorAccessor<const float>{xs, cols}, RowAcc<const float>{f, ld}, t, r);
}

template <typename T, int B, bool Full>
void ForwardBlock(const T* f, int32_t ld, T* x, int32_t cols, T* scratch, int32_t n, int32_t s, int32_t sizeArg) {
    const int32_t size = Full ? B : sizeArg;
    const int32_t t = s + size;
    T* xs = x + int64_t(s) * cols;
    for (int32_t r = 1; r < size; ++r) {
        ForwardRowUpdate(xs + int64_t(r) * cols, f + (s + r) + int64_t(s) * ld, ld, xs, cols, t, r);
    }
    if (t < n) {
        for (int32_t c = 0; c < size; ++c) {
            const T* col = f + int64_t(s + c) * ld;
            for (int32_t i = t; i < n; ++i) {
                scratch[int64_t(i) * B + c] = col[i];
            }
        }
        SubtractRowMajor<T, -1, Full ? B : -1>(x + int64_t(t) * cols, cols, scratch + int64_t(t) * B, B, xs, cols,
                                               n - t, t, size);
    }
}

template <typename T, int B, bool Full>
void BackwardBlock(const T* f, int32_t ld, T* x, int32_t cols, int32_t n, int32_t s, int32_t sizeArg) {
    const int32_t size = Full ? B : sizeArg;
    const int32_t t = s + size;
    T* xs = x + int64_t(s) * cols;
    if (t < n) {
        SubtractRowMajor<T, Full ? B : -1, -1>(xs, cols, f + t + int64_t(s) * ld, ld, x + int64_t(t) * cols, cols, size,
                                               t, n - t);
    }
    for (int32_t q = size - 2; q >= 0; --q) {
        OneRowUpdate(xs + int64_t(q) * cols, f + (s + q + 1) + int64_t(s + q) * ld, xs + int64_t(q + 1) * cols, cols, t,
                     size - 1 - q);
    }
}

} // namespace

template <typename T, int B> void LdltInverse(const T* f, int32_t n, int32_t ld, T* x, int32_t cols) {
    if (n <= 0) {
        return;
    }
    Matrix<T, -1, -1, Direction::RowMajor> scratch(n, B);
    T* S = scratch.Data();

    // Forward phase, X := L^-1 X, full blocks from the top.
    int32_t s = 0;
    for (; s + B <= n; s += B) {
        ForwardBlock<T, B, true>(f, ld, x, cols, S, n, s, B);
    }
    if (s != n) {
        ForwardBlock<T, B, false>(f, ld, x, cols, S, n, s, n - s);
    }
    // Diagonal phase, X := D^-1 X.
    for (int32_t i = 0; i < n; ++i) {
        const T r = f[i + int64_t(i) * ld];
        T* row = x + int64_t(i) * cols;
        for (int32_t j = 0; j < cols; ++j) {
            row[j] *= r;
        }
    }
    // Backward phase on the lower triangle, full blocks from the bottom.
    int32_t m = n;
    while (m >= B) {
        m -= B;
        BackwardBlock<T, B, true>(f, ld, x, cols, n, m, B);
    }
    if (m > 0) {
        BackwardBlock<T, B, false>(f, ld, x, cols, n, 0, m);
    }
    // Mirror the lower triangle into the upper one, in tiles to stay in cache.
    constexpr int32_t kTile = 32;
    for (int32_t i0 = 0; i0 < n; i0 += kTile) {
        const int32_t i1 = std::min(n, i0 + kTile);
        for (int32_t j0 = 0; j0 <= i0; j0 += kTile) {
            const int32_t j1 = std::min(n, j0 + kTile);
            for (int32_t i = i0; i < i1; ++i) {
                const T* row = x + int64_t(i) * cols;
                for (int32_t j = j0; j < j1 && j < i; ++j) {
                    x[int64_t(j) * cols + i] = row[j];
                }
            }
        }
    }
}

template void LdltInverse<float, 24>(const float*, int32_t, int32_t, float*, int32_t);
template void LdltInverse<float, 4>(const float*, int32_t, int32_t, float*, int32_t);
template void LdltInverse<double, 24>(const double*, int32_t, int32_t, double*, int32_t);
template void LdltInverse<double, 4>(const double*, int32_t, int32_t, double*, int32_t);

} // namespace tarvo::details
