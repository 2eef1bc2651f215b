// LU factorization without exchanges: panel steps, the solve and the blocked inverse.

#include "tarvo_core/linear_algebra/lu.h"

#include <algorithm>
#include <cmath>

#include "linear_algebra/gemm_kernels.h"
#include "linear_algebra/simd_lanes.h"
#include "tarvo_core/linear_algebra/gemm.h"

namespace tarvo::details {
namespace {

using krylov::Direction;

template <typename T> bool IsFailedPivot(T p) {
    return p == T(0) || !std::isfinite(p);
}

// ---- Panel step ---------------------------------------------------------------------------

// U12 := L11^-1 A12 for a panel of w columns at s: row j of A12 minus the dot product of row j of
// L11 (entries 0 .. j-1) with the rows above it, the sum formed first. The columns of A12 are
// taken 4 vectors wide into a transposed buffer so that the substitution runs across columns in
// SIMD lanes: each column's sums keep their order, and four independent chains hide the latency
// of the fused multiply-adds.
template <typename T, int WMax> void SolveUpperRowBlock(T* f, int64_t n, int32_t s, int32_t w, int32_t c) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int kV = 4;
    constexpr int kCols = kV * L::kWidth;
    alignas(32) T buffer[WMax][kCols] = {};
    alignas(32) T lower[WMax][WMax];
    for (int32_t j = 0; j < w; ++j) {
        for (int32_t k = 0; k < j; ++k) {
            lower[j][k] = f[s + j + (s + k) * n];
        }
    }
    const int64_t c0 = int64_t(s) + w;
    for (int32_t col0 = 0; col0 < c; col0 += kCols) {
        const int32_t cols = std::min<int32_t>(kCols, c - col0);
        for (int32_t cc = 0; cc < cols; ++cc) {
            const T* column = f + s + (c0 + col0 + cc) * n;
            for (int32_t j = 0; j < w; ++j) {
                buffer[j][cc] = column[j];
            }
        }
        for (int32_t j = 1; j < w; ++j) {
            V acc[kV];
            for (int q = 0; q < kV; ++q) {
                acc[q] = L::Zero();
            }
            for (int32_t k = 0; k < j; ++k) {
                const V l = L::Set1(lower[j][k]);
                for (int q = 0; q < kV; ++q) {
                    acc[q] = L::Fma(l, L::Load(&buffer[k][q * L::kWidth]), acc[q]);
                }
            }
            for (int q = 0; q < kV; ++q) {
                L::Store(&buffer[j][q * L::kWidth], L::Sub(L::Load(&buffer[j][q * L::kWidth]), acc[q]));
            }
        }
        for (int32_t cc = 0; cc < cols; ++cc) {
            T* column = f + s + (c0 + col0 + cc) * n;
            for (int32_t j = 1; j < w; ++j) {
                column[j] = buffer[j][cc];
            }
        }
    }
}

// One panel [s, s + w) of the n x n factor. W > 0 compiles the width in (full panels); W = -1
// takes the run-time width (the last, partial panel). Returns the number of failed pivots.
template <typename T, int W> uint32_t PanelStep(T* f, int32_t n, int32_t s, int32_t wArg) {
    const int32_t w = W > 0 ? W : wArg;
    const int64_t ld = n;
    auto at = [&](int64_t i, int64_t j) -> T& { return f[i + j * ld]; };
    uint32_t failed = 0;

    // a. Diagonal block, right-looking, no exchange. A zero pivot is skipped: no scaling, no
    // update, and its diagonal keeps the 0.
    for (int32_t i = 0; i + 1 < w; ++i) {
        const T p = at(s + i, s + i);
        if (IsFailedPivot(p)) {
            ++failed;
        }
        if (p == T(0)) {
            continue;
        }
        for (int32_t r = i + 1; r < w; ++r) {
            at(s + r, s + i) = at(s + r, s + i) / p;
        }
        at(s + i, s + i) = T(1) / p;
        for (int32_t cc = i + 1; cc < w; ++cc) {
            const T u = at(s + i, s + cc);
            T* column = &at(s, s + cc);
            const T* multipliers = &at(s, s + i);
            for (int32_t r = i + 1; r < w; ++r) {
                column[r] = column[r] - multipliers[r] * u;
            }
        }
    }
    {
        T& last = at(s + w - 1, s + w - 1);
        if (IsFailedPivot(last)) {
            ++failed;
        }
        if (last != T(0)) {
            last = T(1) / last;
        }
    }

    // b. Nothing to the right of or below the last panel.
    const int32_t c = n - s - w;
    if (c <= 0) {
        return failed;
    }
    const int32_t t = s + w;

    if (c == 1) {
        // c, d. One trailing row and column: plain scalar substitutions.
        for (int32_t j = 1; j < w; ++j) {
            T sum = T(0);
            for (int32_t k = 0; k < j; ++k) {
                sum = std::fma(at(s + j, s + k), at(s + k, t), sum);
            }
            at(s + j, t) = at(s + j, t) - sum;
        }
        for (int32_t j = 0; j < w; ++j) {
            T sum = T(0);
            for (int32_t k = 0; k < j; ++k) {
                sum = std::fma(at(t, s + k), at(s + k, s + j), sum);
            }
            at(t, s + j) = (at(t, s + j) - sum) * at(s + j, s + j);
        }
    } else {
        // c. U12 := L11^-1 A12.
        SolveUpperRowBlock<T, (W > 0 ? W : 24)>(f, ld, s, w, c);
        // d. L21 := A21 U11^-1, column by column, each scaled by the stored reciprocal pivot.
        for (int32_t j = 0; j < w; ++j) {
            T* column = &at(t, s + j);
            MatMatSubtractKernel<T>(column, ColMajorAccessor<const T>{&at(t, s), n}, &at(s, s + j), c, j);
            const T d = at(s + j, s + j);
            for (int32_t r = 0; r < c; ++r) {
                column[r] *= d;
            }
        }
    }

    // f. A22 -= A21 A12 with depth w.
    const ColMajorAccessor<T> C{&at(t, t), n};
    const ColMajorAccessor<const T> A{&at(t, s), n};
    const ColMajorAccessor<const T> B{&at(s, t), n};
    if constexpr (W > 0) {
        Gemm<T, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor, -1, -1, W>(C, A, B, c,
                                                                                                            c, W);
    } else {
        Gemm<T, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(C, A, B, c, c, w);
    }
    return failed;
}

// ---- Solve --------------------------------------------------------------------------------

constexpr int32_t kSolveBlock = 24;

// y(0 .. 23) -= A(0 .. 23, 0 .. k-1) x(0 .. k-1), A column-major with leading dimension lda:
// one chain of fused multiply-adds per row over the columns in order, subtracted at the end.
template <typename T> void SubtractMatVec24(T* y, const T* a, int64_t lda, const T* x, int32_t k) {
    T acc[kSolveBlock] = {};
    for (int32_t j = 0; j < k; ++j) {
        const T xj = x[j];
        const T* column = a + j * lda;
        for (int32_t r = 0; r < kSolveBlock; ++r) {
            acc[r] = std::fma(column[r], xj, acc[r]);
        }
    }
    for (int32_t r = 0; r < kSolveBlock; ++r) {
        y[r] -= acc[r];
    }
}

// Rows [s, s + 24) of the forward sweep L y = x: the rows above first, then the unit-lower
// substitution inside the block with fused multiply-subtracts.
template <typename T> void UnitLowerForwardBlock24(T* x, int32_t s, const T* f, int64_t n) {
    if (s > 0) {
        SubtractMatVec24(x + s, f + s, n, x, s);
    }
    for (int32_t i = 1; i < kSolveBlock; ++i) {
        T v = x[s + i];
        for (int32_t k = 0; k < i; ++k) {
            v = std::fma(-f[s + i + (s + k) * n], x[s + k], v);
        }
        x[s + i] = v;
    }
}

// x(i) := (x(i) - sum over k in (i, end) of F(i, k) x(k)) d(i) for i from last down to first.
template <typename T> void BackwardRows(T* x, const T* f, int64_t n, int32_t first, int32_t last, int32_t end) {
    for (int32_t i = last; i >= first; --i) {
        T sum = T(0);
        for (int32_t k = i + 1; k < end; ++k) {
            sum = std::fma(f[i + k * n], x[k], sum);
        }
        x[i] = (x[i] - sum) * f[i + i * n];
    }
}

// x(i) -= sum over k in [first, i) of F(i, k) x(k) for i in (first, end).
template <typename T> void ForwardRows(T* x, const T* f, int64_t n, int32_t first, int32_t end) {
    for (int32_t i = first + 1; i < end; ++i) {
        T sum = T(0);
        for (int32_t k = first; k < i; ++k) {
            sum = std::fma(f[i + k * n], x[k], sum);
        }
        x[i] -= sum;
    }
}

// ---- Solve of many right-hand columns ------------------------------------------------------

// C(0..23, 0..K-1) -= A(0..23, 0..d-1) B(0..d-1, 0..K-1), all column-major with leading dimension
// ld, for small K or d: per column of C, 24 accumulators over the depth, four depth steps at a time.
void SubtractProduct24Plain(float* c, const float* a, const float* b, int64_t ld, int32_t K, int32_t d) {
    for (int32_t j = 0; j < K; ++j) {
        const float* bj = b + j * ld;
        float acc[kSolveBlock] = {};
        int32_t k = 0;
        for (; k + 4 <= d; k += 4) {
            const float* a0 = a + k * ld;
            const float* a1 = a0 + ld;
            const float* a2 = a1 + ld;
            const float* a3 = a2 + ld;
            const float b0 = bj[k], b1 = bj[k + 1], b2 = bj[k + 2], b3 = bj[k + 3];
            for (int32_t r = 0; r < kSolveBlock; ++r) {
                acc[r] = std::fma(a0[r], b0, acc[r]);
                acc[r] = std::fma(a1[r], b1, acc[r]);
                acc[r] = std::fma(a2[r], b2, acc[r]);
                acc[r] = std::fma(a3[r], b3, acc[r]);
            }
        }
        for (; k < d; ++k) {
            const float* ak = a + k * ld;
            const float bk = bj[k];
            for (int32_t r = 0; r < kSolveBlock; ++r) {
                acc[r] = std::fma(ak[r], bk, acc[r]);
            }
        }
        float* cj = c + j * ld;
        for (int32_t r = 0; r < kSolveBlock; ++r) {
            cj[r] -= acc[r];
        }
    }
}

// The same product for a 24-row panel at any size: the plain kernel for few columns or a shallow
// depth, the packed kernels up to 100000 multiply-adds, OpenBLAS above.
void SubtractProduct24(float* c, const float* a, const float* b, int64_t ld, int32_t K, int32_t d) {
    if (K <= 0 || d <= 0) {
        return;
    }
    const int32_t stride = int32_t(ld);
    if (K < 6 || d < 16) {
        SubtractProduct24Plain(c, a, b, ld, K, d);
    } else if (int64_t(kSolveBlock) * K * d < 100000) {
        Gemm<float, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(
            ColMajorAccessor<float>{c, stride}, ColMajorAccessor<const float>{a, stride},
            ColMajorAccessor<const float>{b, stride}, kSolveBlock, K, d);
    } else {
        BlasGemm(kCblasColMajor, kCblasNoTrans, kCblasNoTrans, kSolveBlock, K, d, -1.0f, a, stride, b, stride, 1.0f, c, stride);
    }
}

// C(0..m-1, 0..K-1) -= A(0..m-1, 0..d-1) B(0..d-1, 0..K-1) for the partial panels.
void SubtractProduct(float* c, const float* a, const float* b, int64_t ld, int32_t m, int32_t K, int32_t d) {
    if (m <= 0 || K <= 0 || d <= 0) {
        return;
    }
    const int32_t stride = int32_t(ld);
    Gemm<float, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(
        ColMajorAccessor<float>{c, stride}, ColMajorAccessor<const float>{a, stride},
        ColMajorAccessor<const float>{b, stride}, m, K, d);
}

// ---- Inverse ------------------------------------------------------------------------------

// Forward step of the inverse on rows [s, s + size) of X (n x n, row-major).
template <int B> void InverseForwardBlock(float* X, const float* f, int32_t n, int32_t s, int32_t sizeArg) {
    const int32_t size = B > 0 ? B : sizeArg;
    const int32_t t = s + size;
    const int64_t ld = n;
    // In-block substitution over columns [0, t): the rows are still zero from column t on.
    for (int32_t i = 1; i < size; ++i) {
        PanelMatMatKernel(X + (s + i) * ld, ColMajorAccessor<const float>{X + s * ld, n},
                          RowMajorAccessor<const float>{f + (s + i) + s * ld, n}, t, i);
    }
    // Rows below: X[t:n, 0:t) -= L[t:n, s:t) X[s:t, 0:t).
    const RowMajorAccessor<float> C{X + t * ld, n};
    const ColMajorAccessor<const float> A{f + t + s * ld, n};
    const RowMajorAccessor<const float> Bm{X + s * ld, n};
    if constexpr (B > 0) {
        Gemm<float, GemmOp::Subtract, Direction::RowMajor, Direction::ColMajor, Direction::RowMajor, -1, -1, B>(
            C, A, Bm, n - t, t, B);
    } else {
        Gemm<float, GemmOp::Subtract, Direction::RowMajor, Direction::ColMajor, Direction::RowMajor>(C, A, Bm, n - t, t,
                                                                                                     size);
    }
}

// Backward step of the inverse on rows [s, s + size) of X.
template <int B> void InverseBackwardBlock(float* X, const float* f, int32_t n, int32_t s, int32_t sizeArg) {
    const int32_t size = B > 0 ? B : sizeArg;
    const int32_t t = s + size;
    const int64_t ld = n;
    if (t < n) {
        // X[s:t, :] -= U[s:t, t:n) X[t:n, :].
        const RowMajorAccessor<float> C{X + s * ld, n};
        const ColMajorAccessor<const float> A{f + s + t * ld, n};
        const RowMajorAccessor<const float> Bm{X + t * ld, n};
        if constexpr (B > 0) {
            Gemm<float, GemmOp::Subtract, Direction::RowMajor, Direction::ColMajor, Direction::RowMajor, B, -1, -1>(
                C, A, Bm, B, n, n - t);
        } else {
            Gemm<float, GemmOp::Subtract, Direction::RowMajor, Direction::ColMajor, Direction::RowMajor>(C, A, Bm, size,
                                                                                                         n, n - t);
        }
    }
    for (int32_t i = size - 1; i >= 0; --i) {
        float* row = X + (s + i) * ld;
        const int32_t depth = size - 1 - i;
        if (depth > 0) {
            PanelMatMatKernel(row, ColMajorAccessor<const float>{X + (s + i + 1) * ld, n},
                              RowMajorAccessor<const float>{f + (s + i) + (s + i + 1) * ld, n}, n, depth);
        }
        const float d = f[(s + i) * (ld + 1)];
        for (int32_t j = 0; j < n; ++j) {
            row[j] *= d;
        }
    }
}

} // namespace

template <typename T, int W> uint32_t LuFactorize(T* factor, int32_t n) {
    uint32_t failed = 0;
    int32_t s = 0;
    for (; s + W <= n; s += W) {
        failed += PanelStep<T, W>(factor, n, s, W);
    }
    if (s < n) {
        failed += PanelStep<T, -1>(factor, n, s, n - s);
    }
    return failed;
}
template TARVO_CORE_API uint32_t LuFactorize<float, 24>(float*, int32_t);
template TARVO_CORE_API uint32_t LuFactorize<float, 8>(float*, int32_t);
template TARVO_CORE_API uint32_t LuFactorize<double, 24>(double*, int32_t);

template <typename T> void LuSolve(const T* f, int32_t n, T* x) {
    if (n <= 0) {
        return;
    }
    const int64_t ld = n;
    if (n < kSolveBlock) {
        ForwardRows(x, f, ld, 0, n);
        BackwardRows(x, f, ld, 0, n - 1, n);
        return;
    }
    // Forward: 24-row blocks from the top, then the rows left at the bottom.
    int32_t a = 0;
    for (; a + kSolveBlock <= n; a += kSolveBlock) {
        UnitLowerForwardBlock24(x, a, f, ld);
    }
    if (a < n) {
        MatMatSubtractKernel<T>(x + a, ColMajorAccessor<const T>{f + a, n}, x, n - a, a);
        ForwardRows(x, f, ld, a, n);
    }
    // Backward: 24-row blocks from the bottom, then the rows left at the top.
    int32_t g = n;
    int32_t h = 0;
    for (;;) {
        h = g - kSolveBlock;
        if (g < n) {
            SubtractMatVec24(x + h, f + h + int64_t(g) * ld, ld, x + g, n - g);
        }
        BackwardRows(x, f, ld, h, g - 1, g);
        if (h < kSolveBlock) {
            break;
        }
        g = h;
    }
    if (h > 0) {
        MatMatSubtractKernel<T>(x, ColMajorAccessor<const T>{f + int64_t(h) * ld, n}, x + h, h, n - h);
        BackwardRows(x, f, ld, 0, h - 1, h);
    }
}
template TARVO_CORE_API void LuSolve<float>(const float*, int32_t, float*);
template TARVO_CORE_API void LuSolve<double>(const double*, int32_t, double*);

void LuSolveColumns(const float* f, int32_t n, float* X, int32_t k) {
    if (n <= 0 || k <= 0) {
        return;
    }
    if (k == 1) {
        LuSolve<float>(f, n, X);
        return;
    }
    const int64_t ld = n;
    const auto forEachColumn = [&](auto&& rows) {
        for (int32_t j = 0; j < k; ++j) {
            rows(X + j * ld);
        }
    };
    // Forward: 24-row panels from the top, then the rows left at the bottom.
    int32_t a = 0;
    for (; a + kSolveBlock <= n; a += kSolveBlock) {
        SubtractProduct24(X + a, f + a, X, ld, k, a);
        forEachColumn([&](float* x) { ForwardRows(x, f, ld, a, a + kSolveBlock); });
    }
    if (a < n) {
        SubtractProduct(X + a, f + a, X, ld, n - a, k, a);
        forEachColumn([&](float* x) { ForwardRows(x, f, ld, a, n); });
    }
    // Backward: 24-row panels from the bottom, then the rows left at the top.
    int32_t g = n;
    while (g >= kSolveBlock) {
        const int32_t h = g - kSolveBlock;
        SubtractProduct24(X + h, f + h + int64_t(g) * ld, X + g, ld, k, n - g);
        forEachColumn([&](float* x) { BackwardRows(x, f, ld, h, g - 1, g); });
        g = h;
    }
    if (g > 0) {
        SubtractProduct(X, f + int64_t(g) * ld, X + g, ld, g, k, n - g);
        forEachColumn([&](float* x) { BackwardRows(x, f, ld, 0, g - 1, g); });
    }
}

template <int B> void LuInverse(const float* f, int32_t n, float* X) {
    int32_t s = 0;
    for (; s + B <= n; s += B) {
        InverseForwardBlock<B>(X, f, n, s, B);
    }
    if (s != n) {
        InverseForwardBlock<-1>(X, f, n, s, n - s);
    }
    int32_t m = n;
    while (m >= B) {
        m -= B;
        InverseBackwardBlock<B>(X, f, n, m, B);
    }
    if (m > 0) {
        InverseBackwardBlock<-1>(X, f, n, 0, m);
    }
}
template TARVO_CORE_API void LuInverse<8>(const float*, int32_t, float*);
template TARVO_CORE_API void LuInverse<24>(const float*, int32_t, float*);

} // namespace tarvo::details
