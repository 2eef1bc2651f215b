#pragma once

// Kernel templates behind tarvo::details::Gemm. Private to libtarvo_core: the instances that the
// engine uses are compiled in gemm_instances_*.cpp.
//
// Summation orders are fixed so that a product of given sizes always gives the same bits:
//   - strip form (column-major left operand): per result element, the depth in groups of four,
//     each group summed as t = a(k+1)b(k+1), t = fma(a(k), b(k), t), t = fma(a(k+2), b(k+2), t),
//     t = fma(a(k+3), b(k+3), t), then acc = acc + t; the 1..3 leftover steps fused into acc one at
//     a time. With a compile-time depth below 16 (8 or 4) each result is one plain chain of fused
//     multiply-adds instead.
//   - dot form (row-major left operand), float: a 4-lane accumulator takes four depth elements
//     per fused multiply-add, the last 1..3 as a zero-padded partial vector; the result is
//     (l0 + l1) + (l2 + l3). Double: a 2-lane accumulator, two depth elements per fused
//     multiply-add, an odd last element fused into lane 0; the result is l0 + l1.
//   - blocked kernel: per result element one chain of fused multiply-adds over the whole depth.
// Every result lane is independent of the others, so how rows and columns are grouped into
// registers below does not change any bit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "linear_algebra/simd_lanes.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/simd.h"

// Loops over register tiles must be unrolled completely so that their arrays live in registers.
#define TARVO_UNROLL _Pragma("GCC unroll 16")
// Helpers inside the kernels are always inlined: a call would put the register tile in memory.
#define TARVO_ALWAYS_INLINE __attribute__((always_inline))

namespace tarvo::details {

// ---------------------------------------------------------------------------------------------
// Trace seam

struct GemmTraceSlot {
    std::atomic<GemmTraceFn> fn{nullptr};
    std::atomic<void*> user{nullptr};
};
extern GemmTraceSlot g_gemmTrace;

inline bool GemmTraceOn() {
    return g_gemmTrace.fn.load(std::memory_order_relaxed) != nullptr;
}

inline void EmitGemmTrace(const GemmTrace& trace) {
    const GemmTraceFn fn = g_gemmTrace.fn.load(std::memory_order_relaxed);
    if (fn != nullptr) {
        fn(trace, g_gemmTrace.user.load(std::memory_order_relaxed));
    }
}

template <typename T> inline void TraceShape(GemmTraceKind kind, int32_t rows, int32_t start, int32_t cols) {
    if (GemmTraceOn()) [[unlikely]] {
        GemmTrace t;
        t.kind = kind;
        t.rows = rows;
        t.start = start;
        t.cols = cols;
        t.isDouble = std::is_same_v<T, double>;
        EmitGemmTrace(t);
    }
}

template <typename T> inline void TracePath(GemmPath path, int32_t m, int32_t n, int32_t k) {
    if (GemmTraceOn()) [[unlikely]] {
        GemmTrace t;
        t.kind = GemmTraceKind::Path;
        t.path = path;
        t.rows = m;
        t.cols = n;
        t.depth = k;
        t.isDouble = std::is_same_v<T, double>;
        EmitGemmTrace(t);
    }
}

// ---------------------------------------------------------------------------------------------
// OpenBLAS bridge (blas_bridge.cpp). OpenBLAS runs single-threaded: the engine parallelises
// around it.

enum : int32_t { kCblasRowMajor = 101, kCblasColMajor = 102, kCblasNoTrans = 111, kCblasTrans = 112 };

void BlasGemm(int32_t order, int32_t transA, int32_t transB, int32_t M, int32_t N, int32_t K, float alpha,
              const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C, int32_t ldc);
void BlasGemm(int32_t order, int32_t transA, int32_t transB, int32_t M, int32_t N, int32_t K, double alpha,
              const double* A, int32_t lda, const double* B, int32_t ldb, double beta, double* C, int32_t ldc);

// ---------------------------------------------------------------------------------------------
// Operand helpers

// Element steps of an accessor: element (i, j) at data[i * RowStep + j * ColStep].
template <typename T> inline int64_t RowStepOf(const ColMajorAccessor<T>&) {
    return 1;
}
template <typename T> inline int64_t ColStepOf(const ColMajorAccessor<T>& a) {
    return a.colStride;
}
template <typename T> inline int64_t RowStepOf(const RowMajorAccessor<T>& a) {
    return a.rowStride;
}
template <typename T> inline int64_t ColStepOf(const RowMajorAccessor<T>&) {
    return 1;
}

template <GemmOp Op, typename T> inline T ApplyScalar(T c, T v) {
    if constexpr (Op == GemmOp::Assign) {
        return v;
    } else if constexpr (Op == GemmOp::Add) {
        return c + v;
    } else {
        return c - v;
    }
}

template <GemmOp Op, typename T>
inline typename simd::Lanes<T>::V ApplyVector(typename simd::Lanes<T>::V c, typename simd::Lanes<T>::V v) {
    using L = simd::Lanes<T>;
    if constexpr (Op == GemmOp::Assign) {
        return v;
    } else if constexpr (Op == GemmOp::Add) {
        return L::Add(c, v);
    } else {
        return L::Sub(c, v);
    }
}

// Applies `lanes` consecutive result rows held in v to the destination at (row, col).
template <typename T, GemmOp Op, typename CAcc>
inline void ApplyRows(const CAcc& C, int32_t row, int32_t col, typename simd::Lanes<T>::V v, int lanes) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    const int64_t rowStep = RowStepOf(C);
    T* p = C.data + row * rowStep + col * ColStepOf(C);
    if (rowStep == 1 && lanes == W) {
        if constexpr (Op == GemmOp::Assign) {
            L::Store(p, v);
        } else {
            L::Store(p, ApplyVector<Op, T>(L::Load(p), v));
        }
        return;
    }
    alignas(32) T tmp[W];
    L::Store(tmp, v);
    for (int i = 0; i < lanes; ++i) {
        p[i * rowStep] = ApplyScalar<Op>(p[i * rowStep], tmp[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Strip form: C op= X*Y for a column-major X; C and Y in either layout.

// One register tile: NV vectors of rows (the last one partial when Masked) by NC result columns,
// over the whole depth.
template <typename T, GemmOp Op, int KFixed, bool Chain, int NV, int NC, bool Masked, typename CAcc, typename YAcc>
inline void StripTile(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t row, int32_t j0,
                      int32_t depth, typename simd::Lanes<T>::Mask mask, int lastLanes) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    const int32_t K = KFixed > 0 ? KFixed : depth;

    const T* x = X.data + row;
    const int64_t xs = X.colStride;
    const int64_t yk = RowStepOf(Y);
    const T* yc[NC];
    TARVO_UNROLL
    for (int c = 0; c < NC; ++c) {
        yc[c] = Y.data + (j0 + c) * ColStepOf(Y);
    }
    auto loadX = [&](int v, int64_t k) TARVO_ALWAYS_INLINE -> V {
        const T* p = x + v * W + k * xs;
        if constexpr (Masked) {
            if (v == NV - 1) {
                return L::LoadMasked(p, mask);
            }
        }
        return L::Load(p);
    };

    V acc[NV][NC];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        TARVO_UNROLL
        for (int c = 0; c < NC; ++c) {
            acc[v][c] = L::Zero();
        }
    }

    int32_t k = 0;
    if constexpr (Chain) {
        for (; k < K; ++k) {
            V a[NV];
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                a[v] = loadX(v, k);
            }
            TARVO_UNROLL
            for (int c = 0; c < NC; ++c) {
                const V b = L::Broadcast(yc[c] + k * yk);
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    acc[v][c] = L::Fma(a[v], b, acc[v][c]);
                }
            }
        }
    } else {
        for (; k + 4 <= K; k += 4) {
            V t[NV][NC];
            {
                V a[NV];
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    a[v] = loadX(v, k + 1);
                }
                TARVO_UNROLL
                for (int c = 0; c < NC; ++c) {
                    const V b = L::Broadcast(yc[c] + (k + 1) * yk);
                    TARVO_UNROLL
                    for (int v = 0; v < NV; ++v) {
                        t[v][c] = L::Mul(a[v], b);
                    }
                }
            }
            auto fuseStep = [&](int32_t kk) TARVO_ALWAYS_INLINE {
                V a[NV];
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    a[v] = loadX(v, kk);
                }
                TARVO_UNROLL
                for (int c = 0; c < NC; ++c) {
                    const V b = L::Broadcast(yc[c] + kk * yk);
                    TARVO_UNROLL
                    for (int v = 0; v < NV; ++v) {
                        t[v][c] = L::Fma(a[v], b, t[v][c]);
                    }
                }
            };
            fuseStep(k);
            fuseStep(k + 2);
            fuseStep(k + 3);
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                TARVO_UNROLL
                for (int c = 0; c < NC; ++c) {
                    acc[v][c] = L::Add(acc[v][c], t[v][c]);
                }
            }
        }
        for (; k < K; ++k) {
            V a[NV];
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                a[v] = loadX(v, k);
            }
            TARVO_UNROLL
            for (int c = 0; c < NC; ++c) {
                const V b = L::Broadcast(yc[c] + k * yk);
                TARVO_UNROLL
                for (int v = 0; v < NV; ++v) {
                    acc[v][c] = L::Fma(a[v], b, acc[v][c]);
                }
            }
        }
    }

    TARVO_UNROLL
    for (int c = 0; c < NC; ++c) {
        TARVO_UNROLL
        for (int v = 0; v < NV; ++v) {
            const int lanes = (Masked && v == NV - 1) ? lastLanes : W;
            ApplyRows<T, Op>(C, row + v * W, j0 + c, acc[v][c], lanes);
        }
    }
}

// Result columns per register tile: with the group sums of the depth each result needs two
// registers (acc and the group sum), with plain chains one.
template <bool Chain> inline constexpr int kStripTileColumns = Chain ? 6 : 3;

template <typename T, GemmOp Op, int KFixed, bool Chain, int NV, bool Masked, typename CAcc, typename YAcc>
inline void StripTileColumns(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t row, int32_t N,
                             int32_t K, typename simd::Lanes<T>::Mask mask, int lastLanes) {
    constexpr int NC = kStripTileColumns<Chain>;
    int32_t j = 0;
    for (; j + NC <= N; j += NC) {
        StripTile<T, Op, KFixed, Chain, NV, NC, Masked>(C, X, Y, row, j, K, mask, lastLanes);
    }
    switch (N - j) {
    case 5:
        StripTile<T, Op, KFixed, Chain, NV, (NC > 5 ? 5 : 1), Masked>(C, X, Y, row, j, K, mask, lastLanes);
        break;
    case 4:
        StripTile<T, Op, KFixed, Chain, NV, (NC > 4 ? 4 : 1), Masked>(C, X, Y, row, j, K, mask, lastLanes);
        break;
    case 3:
        StripTile<T, Op, KFixed, Chain, NV, (NC > 3 ? 3 : 1), Masked>(C, X, Y, row, j, K, mask, lastLanes);
        break;
    case 2:
        StripTile<T, Op, KFixed, Chain, NV, 2, Masked>(C, X, Y, row, j, K, mask, lastLanes);
        break;
    case 1:
        StripTile<T, Op, KFixed, Chain, NV, 1, Masked>(C, X, Y, row, j, K, mask, lastLanes);
        break;
    default:
        break;
    }
}

// A single result column: up to four vectors of rows per tile, the last one partial.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void StripBlockOneColumn(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t K, int32_t row0,
                         int32_t rows) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    for (int32_t done = 0; done < rows; done += 4 * W) {
        const int32_t n = rows - done < 4 * W ? rows - done : 4 * W;
        const int32_t row = row0 + done;
        const int nv = (n + W - 1) / W;
        const int lastLanes = n - (nv - 1) * W;
        const auto mask = L::MakeMask(lastLanes);
        const bool masked = lastLanes < W;
        switch (nv * 2 + (masked ? 1 : 0)) {
        case 8:
            StripTile<T, Op, KFixed, Chain, 4, 1, false>(C, X, Y, row, 0, K, mask, W);
            break;
        case 9:
            StripTile<T, Op, KFixed, Chain, 4, 1, true>(C, X, Y, row, 0, K, mask, lastLanes);
            break;
        case 6:
            StripTile<T, Op, KFixed, Chain, 3, 1, false>(C, X, Y, row, 0, K, mask, W);
            break;
        case 7:
            StripTile<T, Op, KFixed, Chain, 3, 1, true>(C, X, Y, row, 0, K, mask, lastLanes);
            break;
        case 4:
            StripTile<T, Op, KFixed, Chain, 2, 1, false>(C, X, Y, row, 0, K, mask, W);
            break;
        case 5:
            StripTile<T, Op, KFixed, Chain, 2, 1, true>(C, X, Y, row, 0, K, mask, lastLanes);
            break;
        case 2:
            StripTile<T, Op, KFixed, Chain, 1, 1, false>(C, X, Y, row, 0, K, mask, W);
            break;
        case 3:
            StripTile<T, Op, KFixed, Chain, 1, 1, true>(C, X, Y, row, 0, K, mask, lastLanes);
            break;
        default:
            break;
        }
    }
}

// Rows row0 .. row0 + rows - 1 of C over all N columns, held in registers as pairs of full-width
// vectors of rows, the last one partial when the count is not a multiple of the width.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void StripBlock(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t N, int32_t K, int32_t row0,
                int32_t rows) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    if (N == 1) {
        StripBlockOneColumn<T, Op, KFixed, Chain>(C, X, Y, K, row0, rows);
        return;
    }
    for (int32_t done = 0; done < rows; done += 2 * W) {
        const int32_t n = rows - done < 2 * W ? rows - done : 2 * W;
        const int32_t row = row0 + done;
        const int lastLanes = n > W ? n - W : n;
        const auto mask = L::MakeMask(lastLanes);
        if (n == 2 * W) {
            StripTileColumns<T, Op, KFixed, Chain, 2, false>(C, X, Y, row, N, K, mask, W);
        } else if (n > W) {
            StripTileColumns<T, Op, KFixed, Chain, 2, true>(C, X, Y, row, N, K, mask, lastLanes);
        } else if (n == W) {
            StripTileColumns<T, Op, KFixed, Chain, 1, false>(C, X, Y, row, N, K, mask, W);
        } else {
            StripTileColumns<T, Op, KFixed, Chain, 1, true>(C, X, Y, row, N, K, mask, lastLanes);
        }
    }
}

// A strip of R rows (32, 16, or the last 1..15) starting at r0, over N result columns.
// With a row-major C and a row-wise right factor the strip's registers may run along the
// contiguous rows of C and Y instead (the strip seen transposed), which saves scattering every
// result; every result keeps its summation order.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void StripPanelColumns(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t N, int32_t K,
                       int32_t r0, int32_t R) {
    if (N <= 0 || R <= 0) {
        return;
    }
    if constexpr (CAcc::kDirection == krylov::Direction::RowMajor && YAcc::kDirection == krylov::Direction::RowMajor) {
        // Worth it when the columns fill at least one vector, or outnumber the strip's rows.
        if (N >= simd::Lanes<T>::kWidth || N >= R) {
            const ColMajorAccessor<T> ct{C.data + int64_t(r0) * C.rowStride, C.rowStride};
            const ColMajorAccessor<const T> xt{Y.data, Y.rowStride};
            const RowMajorAccessor<const T> yt{X.data + r0, X.colStride};
            StripBlock<T, Op, KFixed, Chain>(ct, xt, yt, R, K, 0, N);
            return;
        }
    }
    StripBlock<T, Op, KFixed, Chain>(C, X, Y, N, K, r0, R);
}

template <typename Acc> inline Acc ShiftColumns(const Acc& a, int32_t c0) {
    return {a.data + c0 * ColStepOf(a), a.Stride()};
}

// Rows in strips of 32 while 32 remain, then one of 16 if 16 remain, then one of the remaining
// 1..15 rows. Each element of a strip is computed on its own, so the columns are walked in chunks
// (every strip of one chunk before the next chunk): the chunk of C being written stays within a
// few pages and the chunk of Y in the first-level cache.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void MatMatStripKernel(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t M, int32_t N,
                       int32_t K) {
    constexpr int32_t kColumnChunk = 48;
    int32_t starts[3] = {0, 0, 0};
    int32_t heights[3] = {0, 0, 0};
    int numTails = 0;
    int32_t r0 = M > 0 ? M / 32 * 32 : 0;
    if (r0 + 16 <= M) {
        starts[numTails] = r0;
        heights[numTails++] = 16;
        r0 += 16;
    }
    if (r0 < M) {
        starts[numTails] = r0;
        heights[numTails++] = M - r0;
    }
    if (GemmTraceOn()) [[unlikely]] {
        for (int32_t r = 0; r + 32 <= M; r += 32) {
            TraceShape<T>(GemmTraceKind::StripPanel, 32, r, N);
        }
        for (int i = 0; i < numTails; ++i) {
            TraceShape<T>(GemmTraceKind::StripPanel, heights[i], starts[i], N);
        }
    }
    for (int32_t c0 = 0; c0 < N; c0 += kColumnChunk) {
        const int32_t n = N - c0 < kColumnChunk ? N - c0 : kColumnChunk;
        const CAcc c = ShiftColumns(C, c0);
        const YAcc y = ShiftColumns(Y, c0);
        for (int32_t r = 0; r + 32 <= M; r += 32) {
            StripPanelColumns<T, Op, KFixed, Chain>(c, X, y, n, K, r, 32);
        }
        for (int i = 0; i < numTails; ++i) {
            StripPanelColumns<T, Op, KFixed, Chain>(c, X, y, n, K, starts[i], heights[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dot form: C op= A*B for a row-major A; B and C in either layout. Two result columns share one
// 256-bit register (one 128-bit half each); every half is the accumulator of one result.

// n (1..4) contiguous floats from p, the rest of the vector zero.
inline __m128 LoadRow4(const float* p, int n) {
    if (n == 4) {
        return _mm_loadu_ps(p);
    }
    alignas(16) static constexpr int32_t kTable[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
    return _mm_maskload_ps(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTable + 4 - n)));
}

template <typename BAcc> inline __m128 LoadDotColumn4(const BAcc& B, int32_t k, int32_t j, int n) {
    const float* p = B.data + k * RowStepOf(B) + j * ColStepOf(B);
    if constexpr (BAcc::kDirection == krylov::Direction::ColMajor) {
        return LoadRow4(p, n);
    } else {
        const int64_t s = B.rowStride;
        alignas(16) float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < n; ++i) {
            v[i] = p[i * s];
        }
        return _mm_load_ps(v);
    }
}

template <typename BAcc> inline __m128d LoadDotColumn2(const BAcc& B, int32_t k, int32_t j) {
    const double* p = B.data + k * RowStepOf(B) + j * ColStepOf(B);
    if constexpr (BAcc::kDirection == krylov::Direction::ColMajor) {
        return _mm_loadu_pd(p);
    } else {
        return _mm_set_pd(p[B.rowStride], p[0]);
    }
}

template <int R, int NCOL, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void DotTile(const CAcc& C, const RowMajorAccessor<const float>& A, const BAcc& B, int32_t r0, int32_t j,
                    int32_t depth) {
    const int32_t K = KFixed > 0 ? KFixed : depth;
    __m256 acc[R];
    const float* arow[R];
    TARVO_UNROLL
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_ps();
        arow[r] = A.data + int64_t(r0 + r) * A.rowStride;
    }
    auto loadB = [&](int32_t k, int n) -> __m256 {
        const __m128 lo = LoadDotColumn4(B, k, j, n);
        const __m128 hi = NCOL == 2 ? LoadDotColumn4(B, k, j + 1, n) : _mm_setzero_ps();
        return _mm256_set_m128(hi, lo);
    };
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        const __m256 b = loadB(k, 4);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(arow[r] + k));
            acc[r] = _mm256_fmadd_ps(a, b, acc[r]);
        }
    }
    if (k < K) {
        const int n = K - k;
        const __m256 b = loadB(k, n);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m128 a4 = LoadRow4(arow[r] + k, n);
            acc[r] = _mm256_fmadd_ps(_mm256_set_m128(a4, a4), b, acc[r]);
        }
    }
    // Lane sums of eight accumulators at once: hadd(hadd(a0, a1), hadd(a2, a3)) leaves
    // (l0 + l1) + (l2 + l3) of a0..a3 in lanes 0..3 of each 128-bit half.
    __m256 full[8];
    TARVO_UNROLL
    for (int r = 0; r < 8; ++r) {
        full[r] = r < R ? acc[r] : _mm256_setzero_ps();
    }
    const __m256 g1 = _mm256_hadd_ps(_mm256_hadd_ps(full[0], full[1]), _mm256_hadd_ps(full[2], full[3]));
    const __m256 g2 = _mm256_hadd_ps(_mm256_hadd_ps(full[4], full[5]), _mm256_hadd_ps(full[6], full[7]));
    ApplyRows<float, Op>(C, r0, j, _mm256_permute2f128_ps(g1, g2, 0x20), R);
    if constexpr (NCOL == 2) {
        ApplyRows<float, Op>(C, r0, j + 1, _mm256_permute2f128_ps(g1, g2, 0x31), R);
    }
}

template <int R, int NCOL, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void DotTile(const CAcc& C, const RowMajorAccessor<const double>& A, const BAcc& B, int32_t r0, int32_t j,
                    int32_t depth) {
    const int32_t K = KFixed > 0 ? KFixed : depth;
    __m256d acc[R];
    const double* arow[R];
    TARVO_UNROLL
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_pd();
        arow[r] = A.data + int64_t(r0 + r) * A.rowStride;
    }
    int32_t k = 0;
    for (; k + 2 <= K; k += 2) {
        const __m128d lo = LoadDotColumn2(B, k, j);
        const __m128d hi = NCOL == 2 ? LoadDotColumn2(B, k, j + 1) : _mm_setzero_pd();
        const __m256d b = _mm256_set_m128d(hi, lo);
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m256d a = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(arow[r] + k));
            acc[r] = _mm256_fmadd_pd(a, b, acc[r]);
        }
    }
    if (k < K) {
        // The odd last step goes into lane 0 of each half only.
        const __m256d b = _mm256_set_pd(0.0, NCOL == 2 ? B(k, j + 1) : 0.0, 0.0, B(k, j));
        TARVO_UNROLL
        for (int r = 0; r < R; ++r) {
            const __m256d f = _mm256_fmadd_pd(_mm256_set1_pd(arow[r][k]), b, acc[r]);
            acc[r] = _mm256_blend_pd(acc[r], f, 0b0101);
        }
    }
    // hadd(a0, a1) holds l0 + l1 of a0 and a1 per half; two of them give four rows of a column.
    __m256d full[8];
    TARVO_UNROLL
    for (int r = 0; r < 8; ++r) {
        full[r] = r < R ? acc[r] : _mm256_setzero_pd();
    }
    TARVO_UNROLL
    for (int q = 0; q < (R + 3) / 4; ++q) {
        const __m256d h01 = _mm256_hadd_pd(full[4 * q], full[4 * q + 1]);
        const __m256d h23 = _mm256_hadd_pd(full[4 * q + 2], full[4 * q + 3]);
        const int lanes = R - 4 * q < 4 ? R - 4 * q : 4;
        ApplyRows<double, Op>(C, r0 + 4 * q, j, _mm256_permute2f128_pd(h01, h23, 0x20), lanes);
        if constexpr (NCOL == 2) {
            ApplyRows<double, Op>(C, r0 + 4 * q, j + 1, _mm256_permute2f128_pd(h01, h23, 0x31), lanes);
        }
    }
}

template <typename T, int R, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
inline void MatMatDotPanelFixed(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t N, int32_t K,
                                int32_t r0) {
    int32_t j = 0;
    for (; j + 2 <= N; j += 2) {
        DotTile<R, 2, Op, KFixed>(C, A, B, r0, j, K);
    }
    if (j < N) {
        DotTile<R, 1, Op, KFixed>(C, A, B, r0, j, K);
    }
}

// A group of R rows (8, or the remaining 1..7), each height its own kernel.
template <typename T, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
void MatMatDotPanel(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t N, int32_t K, int32_t r0,
                    int32_t R) {
    TraceShape<T>(GemmTraceKind::DotPanel, R, r0, N);
    switch (R) {
    case 8:
        MatMatDotPanelFixed<T, 8, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 7:
        MatMatDotPanelFixed<T, 7, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 6:
        MatMatDotPanelFixed<T, 6, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 5:
        MatMatDotPanelFixed<T, 5, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 4:
        MatMatDotPanelFixed<T, 4, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 3:
        MatMatDotPanelFixed<T, 3, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 2:
        MatMatDotPanelFixed<T, 2, Op, KFixed>(C, A, B, N, K, r0);
        break;
    case 1:
        MatMatDotPanelFixed<T, 1, Op, KFixed>(C, A, B, N, K, r0);
        break;
    default:
        break;
    }
}

template <typename T, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
void MatMatDotKernel(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t M, int32_t N,
                     int32_t K) {
    int32_t r0 = 0;
    for (; r0 + 8 <= M; r0 += 8) {
        MatMatDotPanel<T, Op, KFixed>(C, A, B, N, K, r0, 8);
    }
    if (r0 < M) {
        MatMatDotPanel<T, Op, KFixed>(C, A, B, N, K, r0, M - r0);
    }
}

// ---------------------------------------------------------------------------------------------
// Blocked kernel

// Micro-kernel: a Rows x 6 tile (Rows = 16 or 8 for float, 8 or 4 for double) from a packed A
// panel (Rows values per depth step) and B read with two steps. The tile is written column by
// column, overwriting it; with k < 1 it is all zeros.
template <typename T, int Rows, typename Sink>
inline void MatMatKernelInto(const T* a, const T* b, int32_t k, int32_t bStrideK, int32_t bStrideCol, Sink&& sink) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    constexpr int NV = Rows / W;
    static_assert(NV * W == Rows && (NV == 1 || NV == 2));
    V acc[NV][6];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        TARVO_UNROLL
        for (int j = 0; j < 6; ++j) {
            acc[v][j] = L::Zero();
        }
    }
    const int64_t sc = bStrideCol;
    const int64_t sk = bStrideK;
    const T* bp = b;
    const T* ap = a;
#pragma GCC unroll 2
    for (int32_t d = 0; d < k; ++d) {
        V av[NV];
        TARVO_UNROLL
        for (int v = 0; v < NV; ++v) {
            av[v] = L::Load(ap + v * W);
        }
        TARVO_UNROLL
        for (int j = 0; j < 6; ++j) {
            const V bv = L::Broadcast(bp + j * sc);
            TARVO_UNROLL
            for (int v = 0; v < NV; ++v) {
                acc[v][j] = L::Fma(av[v], bv, acc[v][j]);
            }
        }
        ap += Rows;
        bp += sk;
    }
    sink(acc);
}

template <typename T, int Rows>
inline void MatMatKernel(const T* a, const T* b, T* c, int32_t k, int32_t bStrideK, int32_t bStrideCol) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    MatMatKernelInto<T, Rows>(a, b, k, bStrideK, bStrideCol, [c](const typename L::V(&acc)[Rows / W][6]) {
        TARVO_UNROLL
        for (int j = 0; j < 6; ++j) {
            TARVO_UNROLL
            for (int v = 0; v < Rows / W; ++v) {
                L::Store(c + j * Rows + v * W, acc[v][j]);
            }
        }
    });
}

// The micro-kernel named by a tarvo::Simd: a Simd<T, W> selects the 2W x 6 tile (Simd<float, 8>:
// 16 x 6, Simd<float, 4>: 8 x 6, Simd<double, 4>: 8 x 6, Simd<double, 2>: 4 x 6).
template <typename S>
requires requires {
    S::kNumLanes;
}
inline void MatMatKernel(const typename S::value_type* a, const typename S::value_type* b, typename S::value_type* c,
                         int32_t k, int32_t bStrideK, int32_t bStrideCol) {
    MatMatKernel<typename S::value_type, int(2 * S::kNumLanes)>(a, b, c, k, bStrideK, bStrideCol);
}

// The wide tile of full panels and the narrow tile of short remainders.
template <typename T> using WideSimd = Simd<T, 32 / sizeof(T)>;
template <typename T> using NarrowSimd = Simd<T, 16 / sizeof(T)>;

// Applies tile columns 0..w-1 to C rows r0.. and columns c0..c0+w-1: whole vectors when the tile
// lies above the row bound M, element by element (clipped) when it crosses it, nothing past it.
template <typename T, int Rows, GemmOp Op>
inline void ApplyDenseBlock(const T* tile, int32_t r0, int32_t c0, int32_t M, int32_t w, const ColMajorAccessor<T>& C) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    if (r0 + Rows <= M) {
        for (int32_t j = 0; j < w; ++j) {
            T* dst = &C(r0, c0 + j);
            TARVO_UNROLL
            for (int v = 0; v < Rows / W; ++v) {
                const auto t = L::Load(tile + j * Rows + v * W);
                if constexpr (Op == GemmOp::Assign) {
                    L::Store(dst + v * W, t);
                } else {
                    L::Store(dst + v * W, ApplyVector<Op, T>(L::Load(dst + v * W), t));
                }
            }
        }
    } else if (r0 < M) {
        const int32_t n = M - r0;
        for (int32_t j = 0; j < w; ++j) {
            T* dst = &C(r0, c0 + j);
            for (int32_t i = 0; i < n; ++i) {
                dst[i] = ApplyScalar<Op>(dst[i], tile[j * Rows + i]);
            }
        }
    }
}

// A whole tile inside C is applied straight from the registers; any other goes through the tile
// buffer and the clipping store.
template <typename T, int Rows, GemmOp Op>
inline void MatMatTile(const T* a, const T* b, int32_t k, int32_t bStrideK, int32_t bStrideCol, int32_t r0, int32_t c0,
                       int32_t M, int32_t w, const ColMajorAccessor<T>& C) {
    using L = simd::Lanes<T>;
    constexpr int W = L::kWidth;
    if (w == 6 && r0 + Rows <= M) {
        T* dst = &C(r0, c0);
        const int64_t cs = C.colStride;
        MatMatKernelInto<T, Rows>(a, b, k, bStrideK, bStrideCol, [dst, cs](const typename L::V(&acc)[Rows / W][6]) {
            TARVO_UNROLL
            for (int j = 0; j < 6; ++j) {
                TARVO_UNROLL
                for (int v = 0; v < Rows / W; ++v) {
                    T* p = dst + j * cs + v * W;
                    if constexpr (Op == GemmOp::Assign) {
                        L::Store(p, acc[v][j]);
                    } else {
                        L::Store(p, ApplyVector<Op, T>(L::Load(p), acc[v][j]));
                    }
                }
            }
        });
        return;
    }
    alignas(32) T tile[Rows * 6];
    MatMatKernel<Simd<T, Rows / 2>>(a, b, tile, k, bStrideK, bStrideCol);
    ApplyDenseBlock<T, Rows, Op>(tile, r0, c0, M, w, C);
}

// Frame-held scratch of the blocked kernel: a first-in-last-out arena whose first block lies in the
// kernel's own frame, sized for (P + 6) * K elements at depths up to 200 plus 16 bytes of alignment
// (17616 bytes for float, 22416 for double). A deeper product takes a heap block, released on return.
template <typename T> inline constexpr size_t kBlockedFrameBytes = std::is_same_v<T, float> ? 17616 : 22416;

template <typename T> class BlockedScratch {
public:
    explicit BlockedScratch(size_t bytes) : _bytes(bytes) { _block = static_cast<T*>(_arena.Allocate(_bytes, 16)); }
    ~BlockedScratch() { _arena.Deallocate(_block, _bytes, 16); }
    BlockedScratch(const BlockedScratch&) = delete;
    BlockedScratch& operator=(const BlockedScratch&) = delete;

    T* Get() const { return _block; }
    bool OnHeap() const { return !_arena.IsCurrentBlockInitial(); }

private:
    InlineFiloAllocator<kBlockedFrameBytes<T>> _arena;
    size_t _bytes;
    T* _block;
};

// Packs rows r0..r0+rows-1 of A (either layout) into a panel of P values per depth step; rows
// rows..P-1 are zero.
template <typename T, int P, typename AAcc>
inline void PackPanelA(T* panel, const AAcc& A, int32_t r0, int32_t rows, int32_t K) {
    if constexpr (AAcc::kDirection == krylov::Direction::ColMajor) {
        using L = simd::Lanes<T>;
        constexpr int W = L::kWidth;
        const int64_t cs = A.colStride;
        const T* src = A.data + r0;
        if (rows == P) {
            for (int32_t d = 0; d < K; ++d) {
                TARVO_UNROLL
                for (int v = 0; v < P / W; ++v) {
                    L::Store(panel + int64_t(d) * P + v * W, L::Load(src + d * cs + v * W));
                }
            }
        } else {
            typename L::Mask masks[P / W];
            int lanes[P / W];
            TARVO_UNROLL
            for (int v = 0; v < P / W; ++v) {
                const int n = rows - v * W;
                lanes[v] = n < 0 ? 0 : n > W ? W : n;
                masks[v] = L::MakeMask(lanes[v] > 0 ? lanes[v] : 1);
            }
            for (int32_t d = 0; d < K; ++d) {
                TARVO_UNROLL
                for (int v = 0; v < P / W; ++v) {
                    const T* p = src + d * cs + v * W;
                    const auto x = lanes[v] == W ? L::Load(p) : lanes[v] > 0 ? L::LoadMasked(p, masks[v]) : L::Zero();
                    L::Store(panel + int64_t(d) * P + v * W, x);
                }
            }
        }
    } else {
        const int64_t rs = A.rowStride;
        for (int32_t i = 0; i < rows; ++i) {
            const T* src = A.data + (r0 + i) * rs;
            for (int32_t d = 0; d < K; ++d) {
                panel[int64_t(d) * P + i] = src[d];
            }
        }
        if (rows < P) {
            for (int32_t d = 0; d < K; ++d) {
                for (int32_t i = rows; i < P; ++i) {
                    panel[int64_t(d) * P + i] = T(0);
                }
            }
        }
    }
}

template <typename T, GemmOp Op, int Rows, typename BAcc>
inline void BlockedRowPanel(const ColMajorAccessor<T>& C, const T* aPanel, T* bPanel, bool& bPacked, const BAcc& B,
                            int32_t r0, int32_t M, int32_t N, int32_t K) {
    const int32_t sK = static_cast<int32_t>(RowStepOf(B));
    const int32_t sC = static_cast<int32_t>(ColStepOf(B));
    for (int32_t c0 = 0; c0 < N; c0 += 6) {
        const int32_t w = N - c0 < 6 ? N - c0 : 6;
        if (w == 6) {
            TraceShape<T>(GemmTraceKind::BlockedColumns, 0, c0, 6);
            MatMatTile<T, Rows, Op>(aPanel, &B(0, c0), K, sK, sC, r0, c0, M, 6, C);
        } else {
            if (GemmTraceOn()) [[unlikely]] {
                GemmTrace t;
                t.kind = GemmTraceKind::BlockedColumns;
                t.start = c0;
                t.cols = w;
                t.flag = true;
                t.isDouble = std::is_same_v<T, double>;
                EmitGemmTrace(t);
            }
            if (!bPacked) {
                for (int32_t d = 0; d < K; ++d) {
                    for (int32_t j = 0; j < w; ++j) {
                        bPanel[int64_t(d) * 6 + j] = B(d, c0 + j);
                    }
                }
                bPacked = true;
            }
            MatMatTile<T, Rows, Op>(aPanel, bPanel, K, 6, 1, r0, c0, M, w, C);
        }
    }
}

// C op= A*B with a column-major C; A and B in either layout. Panels of P rows of A (P = 16 float,
// 8 double) are packed once and run against every 6-column block of B; full blocks of B are read
// in place, a last partial block is packed with zero columns. K is never split, so every result
// element is written exactly once.
template <typename T, GemmOp Op, int KFixed, typename AAcc, typename BAcc>
void MatMatBlocked(const ColMajorAccessor<T>& C, const AAcc& A, const BAcc& B, int32_t M, int32_t N, int32_t depth) {
    // Panel heights: the wide tile's rows for full panels, the narrow tile's for short remainders.
    constexpr int P = int(2 * WideSimd<T>::kNumLanes);
    constexpr int W = int(2 * NarrowSimd<T>::kNumLanes);
    static_assert(P == 2 * simd::Lanes<T>::kWidth && W == simd::Lanes<T>::kWidth);
    const int32_t K = KFixed > 0 ? KFixed : depth;
    if (M <= 0 || N <= 0) {
        return;
    }
    // Taken before anything is written: a failed heap block leaves C unchanged.
    BlockedScratch<T> scratch(sizeof(T) * size_t(P + 6) * size_t(K > 0 ? K : 0));
    T* aPanel = scratch.Get();
    if (GemmTraceOn()) [[unlikely]] {
        GemmTrace t;
        t.kind = GemmTraceKind::BlockedScratch;
        t.depth = K;
        t.flag = scratch.OnHeap();
        t.isDouble = std::is_same_v<T, double>;
        EmitGemmTrace(t);
    }
    T* bPanel = aPanel + int64_t(P) * K;
    const int32_t rem = N % 6;
    if (rem != 0) {
        for (int32_t d = 0; d < K; ++d) {
            for (int32_t j = rem; j < 6; ++j) {
                bPanel[int64_t(d) * 6 + j] = T(0);
            }
        }
    }
    bool bPacked = false;

    int32_t r0 = 0;
    for (; r0 + P <= M; r0 += P) {
        TraceShape<T>(GemmTraceKind::BlockedPanel, P, r0, P);
        PackPanelA<T, P>(aPanel, A, r0, P, K);
        BlockedRowPanel<T, Op, P>(C, aPanel, bPanel, bPacked, B, r0, M, N, K);
    }
    const int32_t R = M - r0;
    if (R > W) {
        TraceShape<T>(GemmTraceKind::BlockedPanel, P, r0, R);
        PackPanelA<T, P>(aPanel, A, r0, R, K);
        BlockedRowPanel<T, Op, P>(C, aPanel, bPanel, bPacked, B, r0, M, N, K);
    } else if (R > 0) {
        TraceShape<T>(GemmTraceKind::BlockedPanel, W, r0, R);
        PackPanelA<T, W>(aPanel, A, r0, R, K);
        BlockedRowPanel<T, Op, W>(C, aPanel, bPanel, bPacked, B, r0, M, N, K);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

template <typename T, GemmOp Op, typename CAcc, typename AAcc, typename BAcc>
inline void CallBlas(const CAcc& C, const AAcc& A, const BAcc& B, int32_t M, int32_t N, int32_t K) {
    constexpr int32_t order = CAcc::kDirection == krylov::Direction::ColMajor ? kCblasColMajor : kCblasRowMajor;
    constexpr int32_t transA = AAcc::kDirection == CAcc::kDirection ? kCblasNoTrans : kCblasTrans;
    constexpr int32_t transB = BAcc::kDirection == CAcc::kDirection ? kCblasNoTrans : kCblasTrans;
    constexpr T alpha = Op == GemmOp::Subtract ? T(-1) : T(1);
    constexpr T beta = Op == GemmOp::Assign ? T(0) : T(1);
    if (GemmTraceOn()) [[unlikely]] {
        GemmTrace t;
        t.kind = GemmTraceKind::Blas;
        t.path = GemmPath::Blas;
        t.rows = M;
        t.cols = N;
        t.depth = K;
        t.isDouble = std::is_same_v<T, double>;
        t.order = order;
        t.transA = transA;
        t.transB = transB;
        t.lda = A.Stride();
        t.ldb = B.Stride();
        t.ldc = C.Stride();
        t.alpha = alpha;
        t.beta = beta;
        EmitGemmTrace(t);
    }
    BlasGemm(order, transA, transB, M, N, K, alpha, A.data, A.Stride(), B.data, B.Stride(), beta, C.data, C.Stride());
}

template <typename T, GemmOp Op, krylov::Direction LC, krylov::Direction LA, krylov::Direction LB, int FixedM,
          int FixedN, int FixedK>
inline void GemmImpl(const LayoutAccessor<T, LC>& C, const LayoutAccessor<const T, LA>& A,
                     const LayoutAccessor<const T, LB>& B, int32_t mArg, int32_t nArg, int32_t kArg) {
    using krylov::Direction;
    constexpr bool kFloat = std::is_same_v<T, float>;
    // A compile-time depth below the small-kernel bound makes each result one chain of fused
    // multiply-adds.
    constexpr bool kChain = FixedK > 0 && FixedK < 16;
    const int32_t M = FixedM > 0 ? FixedM : mArg;
    const int32_t N = FixedN > 0 ? FixedN : nArg;
    const int32_t K = FixedK > 0 ? FixedK : kArg;

    if (M < 16 || N < 6 || K < 16) {
        if constexpr (LA == Direction::ColMajor && LB == Direction::ColMajor) {
            TracePath<T>(GemmPath::Strip, M, N, K);
            MatMatStripKernel<T, Op, FixedK, kChain>(C, A, B, M, N, K);
        } else if constexpr (LA == Direction::ColMajor) {
            // A one-row result wider than tall runs its N values down the SIMD strips.
            if (kFloat && FixedN < 0 && M <= 1 && M < N) {
                TracePath<T>(GemmPath::StripTransposed, N, M, K);
                MatMatStripKernel<T, Op, FixedK, kChain>(Transposed(C), Transposed(B), Transposed(A), N, M, K);
            } else {
                TracePath<T>(GemmPath::Strip, M, N, K);
                MatMatStripKernel<T, Op, FixedK, kChain>(C, A, B, M, N, K);
            }
        } else if constexpr (LB == Direction::ColMajor) {
            TracePath<T>(GemmPath::Dot, M, N, K);
            MatMatDotKernel<T, Op, FixedK>(C, A, B, M, N, K);
        } else {
            // Both operands row-major: a narrow result with a long depth is a few long dot
            // products; anything else runs down the contiguous columns of the transposed problem.
            const bool dot = kFloat ? (N <= 3 && K >= 16) : (N <= 1 && K >= 8);
            if (dot) {
                TracePath<T>(GemmPath::Dot, M, N, K);
                MatMatDotKernel<T, Op, FixedK>(C, A, B, M, N, K);
            } else {
                TracePath<T>(GemmPath::StripTransposed, N, M, K);
                MatMatStripKernel<T, Op, FixedK, kChain>(Transposed(C), Transposed(B), Transposed(A), N, M, K);
            }
        }
        return;
    }
    if (int64_t(M) * int64_t(N) * int64_t(K) < 100000) {
        if constexpr (LC == Direction::ColMajor) {
            TracePath<T>(GemmPath::Blocked, M, N, K);
            MatMatBlocked<T, Op, FixedK>(C, A, B, M, N, K);
        } else {
            TracePath<T>(GemmPath::BlockedTransposed, N, M, K);
            MatMatBlocked<T, Op, FixedK>(Transposed(C), Transposed(B), Transposed(A), N, M, K);
        }
        return;
    }
    TracePath<T>(GemmPath::Blas, M, N, K);
    CallBlas<T, Op>(C, A, B, M, N, K);
}

} // namespace tarvo::details
