// Matrix-vector products and the update kernels of the factorizations: single-column and
// single-row members of the strip and dot forms, called directly (no size dispatch).

#include <cmath>
#include <cstdlib>
#include <utility>
#include <cstring>

#include "linear_algebra/gemm_kernels.h"
#include "tarvo_core/linear_algebra/gemm.h"

namespace tarvo::details {

namespace {

// AVX-512 F, VL, DQ and BW, with the operating system saving the registers (the processor
// feature checks include that).
bool ProcessorRunsAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}

bool Avx2Forced() {
    const char* value = std::getenv("TARVO_FORCE_AVX2");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

int32_t StartupKernelPath() {
    return ProcessorRunsAvx512() && !Avx2Forced() ? int32_t(DenseKernelPath::Avx512) : int32_t(DenseKernelPath::Avx2);
}

} // namespace

GemmTraceSlot g_gemmTrace;

// Until this is initialised at load time it reads 0: products run by other initialisers take AVX2,
// which gives the same results.
std::atomic<int32_t> g_denseKernelPath{StartupKernelPath()};

DenseKernelPath GetDenseKernelPath() {
    return DenseKernelPath(g_denseKernelPath.load(std::memory_order_relaxed));
}

bool IsDenseKernelPathSupported(DenseKernelPath path) {
    return path == DenseKernelPath::Avx2 || (path == DenseKernelPath::Avx512 && ProcessorRunsAvx512());
}

bool SetDenseKernelPath(DenseKernelPath path) {
    if (!IsDenseKernelPathSupported(path)) {
        return false;
    }
    g_denseKernelPath.store(int32_t(path), std::memory_order_relaxed);
    return true;
}

void SetGemmTraceFn(GemmTraceFn fn, void* user) {
    g_gemmTrace.user.store(user, std::memory_order_relaxed);
    g_gemmTrace.fn.store(fn, std::memory_order_relaxed);
}

void DenseMatMulAddTransposed(const ColMajorAccessor<float>& C, const ColMajorAccessor<const float>& A,
                              const RowMajorAccessor<const float>& B, int32_t M, int32_t N, int32_t K) {
    GemmImpl<float, GemmOp::Add, krylov::Direction::ColMajor, krylov::Direction::ColMajor, krylov::Direction::RowMajor,
             -1, -1, -1>(C, A, B, M, N, K);
}

void DenseMatVec8(float* y, const RowMajorAccessor<const float>& A, const float* x, int32_t m, int32_t n) {
    MatMatDotKernel<float, GemmOp::Assign, -1>(ColMajorAccessor<float>{y, m}, A, ColMajorAccessor<const float>{x, n}, m,
                                               1, n);
}

template <typename T> void MatVecKernel(T* y, const RowMajorAccessor<const T>& A, const T* x, int32_t m, int32_t n) {
    MatMatDotKernel<T, GemmOp::Subtract, -1>(ColMajorAccessor<T>{y, m}, A, ColMajorAccessor<const T>{x, n}, m, 1, n);
}
template void MatVecKernel<float>(float*, const RowMajorAccessor<const float>&, const float*, int32_t, int32_t);

namespace {

// The rows that one register of the baseline instruction set holds.
constexpr int32_t kSmallMatVecRows = simd::Lanes<float>::kWidth;

// y = A x (or y += A x) for 1 to 8 rows in one register: the strip kernel's own tile, column by
// column in its order (for each group of four columns k .. k + 3: t = a_(k+1) x_(k+1), then a_k x_k,
// a_(k+2) x_(k+2) and a_(k+3) x_(k+3) fused into t, and acc += t; the remaining columns fused into
// acc one by one), so every row gets the general kernel's bits. The actor blocks of rigid bodies
// (6 x 6) are multiplied thousands of times per solve, where the general kernel's set-up costs more
// than the product.
template <bool Add>
void SmallMatVec(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t m, int32_t n) {
    using L = simd::Lanes<float>;
    TraceStripLayout<float>(m, 1);
    const L::Mask mask = L::MakeMask(m);
    const auto column = [&](int32_t k) { return L::LoadMasked(A.data + int64_t(k) * A.colStride, mask); };
    L::V acc = L::Zero();
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        L::V t = L::Mul(column(k + 1), L::Broadcast(x + k + 1));
        t = L::Fma(column(k), L::Broadcast(x + k), t);
        t = L::Fma(column(k + 2), L::Broadcast(x + k + 2), t);
        t = L::Fma(column(k + 3), L::Broadcast(x + k + 3), t);
        acc = L::Add(acc, t);
    }
    for (; k < n; ++k) {
        acc = L::Fma(column(k), L::Broadcast(x + k), acc);
    }
    if constexpr (Add) {
        acc = L::Add(L::LoadMasked(y, mask), acc);
    }
    L::StoreMasked(y, mask, acc);
}

} // namespace

void DenseMatVec(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t m, int32_t n) {
    if (m > 0 && m <= kSmallMatVecRows) {
        SmallMatVec<false>(y, A, x, m, n);
        return;
    }
    MatMatStripKernel<float, GemmOp::Assign, -1, false>(ColMajorAccessor<float>{y, m}, A,
                                                        ColMajorAccessor<const float>{x, n}, m, 1, n);
}

void DenseMatVec32(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t m, int32_t n) {
    if (m > 0 && m <= kSmallMatVecRows) {
        SmallMatVec<true>(y, A, x, m, n);
        return;
    }
    MatMatStripKernel<float, GemmOp::Add, -1, false>(ColMajorAccessor<float>{y, m}, A,
                                                     ColMajorAccessor<const float>{x, n}, m, 1, n);
}

namespace {

// R rows of y += alpha A x; the column loop is unrolled by 4 and every row keeps one accumulator,
// so the sums run in column order whatever R is.
template <int R>
inline void ScaledRows(float* y, const float* a, int32_t ld, const float* x, int32_t m, float alpha) {
    float acc[R] = {};
    int32_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const float* c0 = a + size_t(k) * size_t(ld);
        const float* c1 = c0 + ld;
        const float* c2 = c1 + ld;
        const float* c3 = c2 + ld;
        const float x0 = x[k];
        const float x1 = x[k + 1];
        const float x2 = x[k + 2];
        const float x3 = x[k + 3];
        for (int r = 0; r < R; ++r) {
            acc[r] = std::fma(c0[r], x0, acc[r]);
            acc[r] = std::fma(c1[r], x1, acc[r]);
            acc[r] = std::fma(c2[r], x2, acc[r]);
            acc[r] = std::fma(c3[r], x3, acc[r]);
        }
    }
    for (; k < m; ++k) {
        const float* c = a + size_t(k) * size_t(ld);
        for (int r = 0; r < R; ++r) {
            acc[r] = std::fma(c[r], x[k], acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        y[r] = std::fma(alpha, acc[r], y[r]);
    }
}

template <int... R>
void ScaledRemainder(int32_t rows, float* y, const float* a, int32_t ld, const float* x, int32_t m, float alpha,
                     std::integer_sequence<int, R...>) {
    using Kernel = void (*)(float*, const float*, int32_t, const float*, int32_t, float);
    static constexpr Kernel kKernels[] = {&ScaledRows<R + 1>...};
    kKernels[rows - 1](y, a, ld, x, m, alpha);
}

} // namespace

void ScaledMatVecAdd(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t n, int32_t m,
                     float alpha) {
    if (n <= 0) {
        return;
    }
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        ScaledRows<32>(y + i, A.data + i, A.colStride, x, m, alpha);
    }
    if (i + 16 <= n) {
        ScaledRows<16>(y + i, A.data + i, A.colStride, x, m, alpha);
        i += 16;
    }
    if (i < n) {
        ScaledRemainder(n - i, y + i, A.data + i, A.colStride, x, m, alpha, std::make_integer_sequence<int, 15>{});
    }
}

template <typename T>
void MatMatSubtractKernel(T* y, const ColMajorAccessor<const T>& A, const T* x, int32_t M, int32_t K) {
    if (K <= 0) {
        return;
    }
    MatMatStripKernel<T, GemmOp::Subtract, -1, false>(ColMajorAccessor<T>{y, M}, A, ColMajorAccessor<const T>{x, K}, M,
                                                      1, K);
}
template void MatMatSubtractKernel<float>(float*, const ColMajorAccessor<const float>&, const float*, int32_t, int32_t);
template void MatMatSubtractKernel<double>(double*, const ColMajorAccessor<const double>&, const double*, int32_t,
                                           int32_t);

void PanelMatMatKernel(float* y, const ColMajorAccessor<const float>& A, const RowMajorAccessor<const float>& x,
                       int32_t M, int32_t K) {
    if (K <= 0) {
        return;
    }
    MatMatStripKernel<float, GemmOp::Subtract, -1, false>(ColMajorAccessor<float>{y, M}, A, x, M, 1, K);
}

template <typename T>
void StridedDotKernel(T* y, const ColMajorAccessor<const T>& x, const RowMajorAccessor<const T>& B, int32_t M,
                      int32_t K) {
    if (M <= 0 || K <= 0) {
        return;
    }
    // y^T -= B^T x^T: B^T is a column-major M x K operand and x a strided column.
    MatMatStripKernel<T, GemmOp::Subtract, -1, false>(ColMajorAccessor<T>{y, M}, Transposed(B),
                                                      RowMajorAccessor<const T>{x.data, x.colStride}, M, 1, K);
}
template void StridedDotKernel<float>(float*, const ColMajorAccessor<const float>&,
                                      const RowMajorAccessor<const float>&, int32_t, int32_t);
template void StridedDotKernel<double>(double*, const ColMajorAccessor<const double>&,
                                       const RowMajorAccessor<const double>&, int32_t, int32_t);

void RowMajorOneRowUpdate(double* y, const double* x, const RowMajorAccessor<const double>& B, int32_t N, int32_t K) {
    if (N > 1 || K < 8) {
        MatMatSubtractKernel<double>(y, Transposed(B), x, N, K);
    } else {
        MatMatDotKernel<double, GemmOp::Subtract, -1>(RowMajorAccessor<double>{y, N},
                                                      RowMajorAccessor<const double>{x, K}, B, 1, N, K);
    }
}

} // namespace tarvo::details

namespace tarvo {

void StoreBlockStrided(float* dst, int32_t step, const float* src32) {
    if (step == 1) {
        std::memcpy(dst, src32, 32 * sizeof(float));
        return;
    }
    for (int64_t i = 0; i < 32; ++i) {
        dst[i * step] = src32[i];
    }
}

void LoadBlockStrided(float* dst32, const float* src, int32_t step) {
    if (step == 1) {
        std::memcpy(dst32, src, 32 * sizeof(float));
        return;
    }
    for (int64_t i = 0; i < 32; ++i) {
        dst32[i] = src[i * step];
    }
}

} // namespace tarvo
