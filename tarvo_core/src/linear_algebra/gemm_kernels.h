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
// registers does not change any bit.
//
// The kernels exist twice, for AVX2 (the baseline) and for AVX-512 (gemm_isa_kernels.h, once per
// instruction set); the entry points below pick one per call, by the path chosen once at start-up
// from the processor (UseAvx512Kernels). Both run the same operations in the same order on every
// element, so the path changes the speed and never a bit of a result.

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

// A shape event of the trace seam (see GemmTraceKind for what each field holds).
template <typename T>
inline void TraceShape(GemmTraceKind kind, int32_t rows, int32_t start, int32_t cols, bool flag = false,
                       int32_t depth = 0) {
    if (GemmTraceOn()) [[unlikely]] {
        GemmTrace t;
        t.kind = kind;
        t.rows = rows;
        t.start = start;
        t.cols = cols;
        t.flag = flag;
        t.depth = depth;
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
// Kernel path

// The kernel path of the process: 0 AVX2, 1 AVX-512 (dense_kernels.cpp). Chosen at start-up; the
// test seam may change it between products.
extern std::atomic<int32_t> g_denseKernelPath;

inline bool UseAvx512Kernels() {
    return g_denseKernelPath.load(std::memory_order_relaxed) == int32_t(DenseKernelPath::Avx512);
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

template <typename Acc> inline Acc ShiftColumns(const Acc& a, int32_t c0) {
    return {a.data + c0 * ColStepOf(a), a.Stride()};
}

// The strips of the strip form, as the trace seam reports them: strips of 32 rows while 32 remain,
// then one strip of 16 if 16 remain, then one of the remaining 1..15 rows.
template <typename T> inline void TraceStripLayout(int32_t M, int32_t N) {
    if (!GemmTraceOn()) [[likely]] {
        return;
    }
    int32_t r0 = 0;
    for (; r0 + 32 <= M; r0 += 32) {
        TraceShape<T>(GemmTraceKind::StripPanel, 32, r0, N);
    }
    if (r0 + 16 <= M) {
        TraceShape<T>(GemmTraceKind::StripPanel, 16, r0, N);
        r0 += 16;
    }
    if (r0 < M) {
        TraceShape<T>(GemmTraceKind::StripPanel, M - r0, r0, N);
    }
}

// Panel height P of the blocked kernel (16 float, 8 double); a short remainder uses P/2.
template <typename T> inline constexpr int kBlockedPanelRows = 32 / int(sizeof(T)) * 2;

// The blocked kernel's panels of rows r0 .. r0 + rows - 1 and their column blocks, as the trace
// seam reports them: panels of P rows, a remainder of more than P/2 rows in a P-row panel, a shorter
// one in a P/2-row panel; per panel, 6-column blocks read in place and a last packed partial block.
template <typename T> inline void TraceBlockedPanels(int32_t r0, int32_t rows, int32_t M, int32_t N) {
    if (!GemmTraceOn()) [[likely]] {
        return;
    }
    constexpr int P = kBlockedPanelRows<T>;
    for (int32_t p = r0; p < r0 + rows; p += P) {
        const int32_t inUse = M - p < P ? M - p : P;
        TraceShape<T>(GemmTraceKind::BlockedPanel, inUse > P / 2 ? P : P / 2, p, inUse);
        int32_t c0 = 0;
        for (; c0 + 6 <= N; c0 += 6) {
            TraceShape<T>(GemmTraceKind::BlockedColumns, 0, c0, 6);
        }
        if (c0 < N) {
            TraceShape<T>(GemmTraceKind::BlockedColumns, 0, c0, N - c0, true);
        }
    }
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

} // namespace tarvo::details

// ---------------------------------------------------------------------------------------------
// The kernels, once per instruction set

namespace tarvo::details::avx2 {
#include "linear_algebra/gemm_isa_kernels.h"
} // namespace tarvo::details::avx2

TARVO_AVX512_BEGIN
#define TARVO_GEMM_KERNELS_AVX512
namespace tarvo::details::avx512 {
#include "linear_algebra/gemm_isa_kernels.h"
} // namespace tarvo::details::avx512
#undef TARVO_GEMM_KERNELS_AVX512
TARVO_AVX512_END

namespace tarvo::details {

// ---------------------------------------------------------------------------------------------
// Kernel entry points: one call, one instruction set.

// Tile stores: applies columns 0..w-1 of a Rows x 6 tile held in memory column by column (Rows = 16
// or 8 for float, 8 or 4 for double) to C rows r0.. and columns c0..c0+w-1: whole vectors when the
// tile lies above the row bound M, element by element (clipped) when it crosses it, nothing past it.
// The blocked kernel applies its tiles straight from the registers; the sparse direct solver's
// fronts use these.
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
                    L::Store(dst + v * W, avx2::ApplyVector<Op, L>(L::Load(dst + v * W), t));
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

// Small kernel, strip form: C op= X*Y for a column-major X; C and Y in either layout. Rows in
// strips of 32 while 32 remain, then one of 16 if 16 remain, then one of the remaining 1..15 rows.
template <typename T, GemmOp Op, int KFixed, bool Chain, typename CAcc, typename YAcc>
void MatMatStripKernel(const CAcc& C, const ColMajorAccessor<const T>& X, const YAcc& Y, int32_t M, int32_t N,
                       int32_t K) {
    TraceStripLayout<T>(M, N);
    if (UseAvx512Kernels()) {
        avx512::MatMatStrips<T, Op, KFixed, Chain>(C, X, Y, M, N, K);
    } else {
        avx2::MatMatStrips<T, Op, KFixed, Chain>(C, X, Y, M, N, K);
    }
}

// Small kernel, dot form: C op= A*B for a row-major A; rows in groups of 8, then one of 1..7.
template <typename T, GemmOp Op, int KFixed, typename CAcc, typename BAcc>
void MatMatDotKernel(const CAcc& C, const RowMajorAccessor<const T>& A, const BAcc& B, int32_t M, int32_t N,
                     int32_t K) {
    if (UseAvx512Kernels()) {
        avx512::MatMatDotKernel<T, Op, KFixed>(C, A, B, M, N, K);
    } else {
        avx2::MatMatDotKernel<T, Op, KFixed>(C, A, B, M, N, K);
    }
}

// Blocked kernel: C op= A*B with a column-major C over packed panels of A.
template <typename T, GemmOp Op, int KFixed, typename AAcc, typename BAcc>
void MatMatBlocked(const ColMajorAccessor<T>& C, const AAcc& A, const BAcc& B, int32_t M, int32_t N, int32_t K) {
    if (UseAvx512Kernels()) {
        avx512::MatMatBlocked<T, Op, KFixed>(C, A, B, M, N, K);
    } else {
        avx2::MatMatBlocked<T, Op, KFixed>(C, A, B, M, N, K);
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
