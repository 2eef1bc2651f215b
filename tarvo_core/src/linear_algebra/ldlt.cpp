// LDLT factorization, solve and inverse kernels (see tarvo_core/linear_algebra/ldlt.h).
//
// Every element update of the factorization is a fused multiply-subtract, and each element receives its
// updates in a fixed order, so a matrix of a given order always factors to the same bits. The kernels
// vectorise along the contiguous rows of the column-major factor; lanes never mix, so the vectorisation
// does not change that order.

#include "tarvo_core/linear_algebra/ldlt.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "linear_algebra/gemm_kernels.h"
#include "linear_algebra/simd_lanes.h"

namespace tarvo::details {

namespace avx2 {
namespace {
#include "linear_algebra/ldlt_isa_kernels.h"
} // namespace
} // namespace avx2

} // namespace tarvo::details

TARVO_AVX512_BEGIN
namespace tarvo::details::avx512 {
namespace {
#include "linear_algebra/ldlt_isa_kernels.h"
} // namespace
} // namespace tarvo::details::avx512
TARVO_AVX512_END

namespace tarvo::details {

// The panels and the tail, on the instruction set of the dense products' kernel path.
template <typename T, int P> uint32_t FactorizePanels(T* a, int32_t n, int32_t ld, const T* diag, bool report) {
    return UseAvx512Kernels() ? avx512::FactorizePanels<T, P>(a, n, ld, diag, report)
                              : avx2::FactorizePanels<T, P>(a, n, ld, diag, report);
}

template <typename T, int P> uint32_t LdltFactorize(T* a, int32_t n, int32_t ld, bool report) {
    if (n <= 0) {
        return 0;
    }
    // The small factors of single bodies and joints are made many times a step: their diagonal
    // stays on the stack.
    constexpr int32_t kStackDiagonal = 64;
    T stackDiagonal[kStackDiagonal];
    Matrix<T, -1, 1> heapDiagonal;
    if (n > kStackDiagonal) {
        heapDiagonal.Resize(n);
    }
    T* diag = n > kStackDiagonal ? heapDiagonal.Data() : stackDiagonal;
    for (int32_t k = 0; k < n; ++k) {
        diag[k] = std::abs(a[k + int64_t(k) * ld]);
    }
    return FactorizePanels<T, P>(a, n, ld, diag, report);
}

template <typename T> void LdltFactorizeUnchecked(T* a, int32_t n, int32_t ld) {
    if (n > 0) {
        FactorizePanels<T, 24>(a, n, ld, nullptr, false);
    }
}

template void LdltFactorizeUnchecked<float>(float*, int32_t, int32_t);
template void LdltFactorizeUnchecked<double>(double*, int32_t, int32_t);

template uint32_t LdltFactorize<float, 24>(float*, int32_t, int32_t, bool);
template uint32_t LdltFactorize<float, 4>(float*, int32_t, int32_t, bool);
template uint32_t LdltFactorize<double, 24>(double*, int32_t, int32_t, bool);
template uint32_t LdltFactorize<double, 4>(double*, int32_t, int32_t, bool);

// ---------------------------------------------------------------------------------------------
// Solve

namespace {

// The solve runs on the AVX2 kernels.
using avx2::ColumnOps;
using avx2::ForRows;
using avx2::FusedSub;
using avx2::TransposeTile;

constexpr int32_t kSolveBlock = 24;

// acc(r0 .. r1-1) += F(r0 .. r1-1, k) x(k) for the 24 columns k of [k0, k0 + 24), in order: once
// every earlier block has been added, acc holds for each row exactly the chain of fused
// multiply-adds over the columns of the finished blocks that the row-block form would build, but
// the factor is read down its long contiguous columns instead of in 24-row pieces. Eight columns
// per pass over the rows.
template <typename T>
void AccumulateColumns24(T* acc, const T* f, int64_t ld, const T* x, int32_t k0, int32_t r0, int32_t r1) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    using Ops = ColumnOps<L>;
    constexpr int kColumns = 8;
    for (int32_t k = k0; k < k0 + kSolveBlock; k += kColumns) {
        V xs[kColumns];
        const T* cols[kColumns];
        TARVO_UNROLL
        for (int c = 0; c < kColumns; ++c) {
            xs[c] = L::Set1(x[k + c]);
            cols[c] = f + (k + c) * ld;
        }
        ForRows<L>(r0, r1, [&](int32_t i, bool full, typename L::Mask m) {
            V a = Ops::Load(acc + i, full, m);
            TARVO_UNROLL
            for (int c = 0; c < kColumns; ++c) {
                a = L::Fma(Ops::Load(cols[c] + i, full, m), xs[c], a);
            }
            Ops::Store(acc + i, a, full, m);
        });
    }
}

// y(c) -= sum over r < m of F(r, c) x(r) for the 24 columns c of a block (F pointing at the first
// row below it): three panels of eight dot products down the factor's contiguous columns, each
// summed in vector lanes and then across the lanes pairwise.
template <typename T> void SubtractTransposedMatVec24(T* y, const T* f, int64_t ld, const T* x, int32_t m) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    for (int c0 = 0; c0 < kSolveBlock; c0 += 8) {
        V acc[8];
        TARVO_UNROLL
        for (int c = 0; c < 8; ++c) {
            acc[c] = L::Zero();
        }
        const T* col = f + c0 * ld;
        int32_t r = 0;
        for (; r + W <= m; r += W) {
            const V xv = L::Load(x + r);
            TARVO_UNROLL
            for (int c = 0; c < 8; ++c) {
                acc[c] = L::Fma(L::Load(col + c * ld + r), xv, acc[c]);
            }
        }
        if (r < m) {
            const auto mask = L::MakeMask(m - r);
            const V xv = L::LoadMasked(x + r, mask);
            TARVO_UNROLL
            for (int c = 0; c < 8; ++c) {
                acc[c] = L::Fma(L::LoadMasked(col + c * ld + r, mask), xv, acc[c]);
            }
        }
        alignas(32) T lanes[8][W];
        TARVO_UNROLL
        for (int c = 0; c < 8; ++c) {
            L::Store(lanes[c], acc[c]);
        }
        for (int c = 0; c < 8; ++c) {
            int width = W;
            while (width > 1) {
                width /= 2;
                for (int l = 0; l < width; ++l) {
                    lanes[c][l] = lanes[c][2 * l] + lanes[c][2 * l + 1];
                }
            }
            y[c0 + c] -= lanes[c][0];
        }
    }
}

// x(i) -= sum over k in [s, i) of F(i, k) x(k), rows i = s+1 .. e-1 ascending; each sum a chain of
// fused multiply-subtracts with k ascending. Only the last step of row i waits for x(i-1), so the
// chains of successive rows overlap. With an Order known when compiling, the whole factor of that
// order (s = 0, e = Order), its loops unrolled; so for the two sweeps and the pivots below.
template <typename T, int Order = 0> void UnitLowerForward(const T* f, int64_t ld, T* x, int32_t s, int32_t e) {
    if constexpr (Order > 0) {
        s = 0;
        e = Order;
    }
    TARVO_UNROLL
    for (int32_t i = s + 1; i < e; ++i) {
        const T* row = f + i;
        T v = x[i];
        TARVO_UNROLL
        for (int32_t k = s; k < i; ++k) {
            v = FusedSub(row[k * ld], x[k], v);
        }
        x[i] = v;
    }
}

// x(i) -= sum over j in (i, e) of F(j, i) x(j), rows i = e-2 down to s; each sum a chain of fused
// multiply-subtracts with j descending, so that only its last step waits for x(i+1).
template <typename T, int Order = 0>
void UnitLowerTransposedBackward(const T* f, int64_t ld, T* x, int32_t s, int32_t e) {
    if constexpr (Order > 0) {
        s = 0;
        e = Order;
    }
    TARVO_UNROLL
    for (int32_t i = e - 2; i >= s; --i) {
        const T* col = f + i * ld;
        T v = x[i];
        TARVO_UNROLL
        for (int32_t j = e - 1; j > i; --j) {
            v = FusedSub(col[j], x[j], v);
        }
        x[i] = v;
    }
}

// x(k) times the reciprocal pivot F(k, k), k in [0, n).
template <typename T, int Order = 0> void ScaleByPivots(const T* f, int64_t ld, T* x, int32_t n) {
    if constexpr (Order > 0) {
        n = Order;
    }
    TARVO_UNROLL
    for (int32_t k = 0; k < n; ++k) {
        x[k] *= f[k + k * ld];
    }
}

// Lane `lane` of v in every lane.
inline __m256 BroadcastLane(__m256 v, int lane) {
    return _mm256_permutevar8x32_ps(v, _mm256_set1_epi32(lane));
}
inline __m256d BroadcastLane(__m256d v, int lane) {
    const __m256i pair = _mm256_setr_epi32(2 * lane, 2 * lane + 1, 2 * lane, 2 * lane + 1, 2 * lane, 2 * lane + 1,
                                           2 * lane, 2 * lane + 1);
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), pair));
}

// Mask of the lanes above `lane` (above = true) or below it.
template <typename T> inline __m256i LanesBeyond(int lane, bool above) {
    constexpr int W = simd::Lanes<T>::kWidth;
    alignas(32) int64_t l64[4];
    alignas(32) int32_t l32[8];
    if constexpr (W == 8) {
        for (int i = 0; i < 8; ++i) {
            l32[i] = (above ? i > lane : i < lane) ? -1 : 0;
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(l32));
    } else {
        for (int i = 0; i < 4; ++i) {
            l64[i] = (above ? i > lane : i < lane) ? -1 : 0;
        }
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(l64));
    }
}

// A full 24-row block of the forward substitution with x held in registers: column k of the
// block is applied to the rows below k, so every x(i) receives its updates with k ascending.
template <typename T> void UnitLowerForwardBlock24(const T* f, int64_t ld, T* x, int32_t s) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    constexpr int NV = kSolveBlock / W;
    V xv[NV];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        xv[v] = L::Load(x + s + v * W);
    }
#pragma GCC unroll 24
    for (int k = 0; k + 1 < kSolveBlock; ++k) {
        const V xk = BroadcastLane(xv[k / W], k % W);
        const T* col = f + (s + k) * ld + s;
        TARVO_UNROLL
        for (int v = k / W; v < NV; ++v) {
            const V fresh = L::Fnmadd(L::Load(col + v * W), xk, xv[v]);
            xv[v] = v == k / W ? L::Select(xv[v], fresh, LanesBeyond<T>(k % W, true)) : fresh;
        }
    }
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        L::Store(x + s + v * W, xv[v]);
    }
}

// A full 24-row block of the backward substitution with x held in registers: row j of the block's
// L (gathered into a transposed copy) is applied to the rows above j, j descending, so every x(i)
// receives its updates in the same order as the row-wise UnitLowerTransposedBackward.
template <typename T> void UnitLowerTransposedBackwardBlock24(const T* f, int64_t ld, T* x, int32_t s) {
    using L = simd::Lanes<T>;
    using V = typename L::V;
    constexpr int W = L::kWidth;
    constexpr int NV = kSolveBlock / W;
    // rows[j * 24 + i] = F(s + j, s + i) for the tiles on and below the diagonal; the lanes on and
    // above the diagonal are never selected below.
    alignas(32) T rows[kSolveBlock * kSolveBlock];
    for (int bi = 0; bi < NV; ++bi) {
        for (int bj = 0; bj <= bi; ++bj) {
            V tile[W];
            for (int c = 0; c < W; ++c) {
                tile[c] = L::Load(f + (s + bj * W + c) * ld + s + bi * W);
            }
            TransposeTile(tile);
            for (int r = 0; r < W; ++r) {
                L::Store(rows + (bi * W + r) * kSolveBlock + bj * W, tile[r]);
            }
        }
    }
    V xv[NV];
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        xv[v] = L::Load(x + s + v * W);
    }
#pragma GCC unroll 24
    for (int j = kSolveBlock - 1; j > 0; --j) {
        const V xj = BroadcastLane(xv[j / W], j % W);
        const T* row = rows + j * kSolveBlock;
        TARVO_UNROLL
        for (int v = 0; v <= j / W; ++v) {
            const V fresh = L::Fnmadd(L::Load(row + v * W), xj, xv[v]);
            xv[v] = v == j / W ? L::Select(xv[v], fresh, LanesBeyond<T>(j % W, false)) : fresh;
        }
    }
    TARVO_UNROLL
    for (int v = 0; v < NV; ++v) {
        L::Store(x + s + v * W, xv[v]);
    }
}

} // namespace

template <typename T> void LdltSolve(const T* f, int32_t n, int32_t ld32, T* x) {
    const int64_t ld = ld32;
    if (n <= 0) {
        return;
    }
    // Single bodies' and joints' factors are solved many times a step: their sweeps run with the
    // order known when compiling.
    if (n <= avx2::kLargestSmallOrder) {
        avx2::WithSmallOrder(n, [&](auto order) {
            constexpr int N = decltype(order)::value;
            UnitLowerForward<T, N>(f, ld, x, 0, N);
            ScaleByPivots<T, N>(f, ld, x, N);
            UnitLowerTransposedBackward<T, N>(f, ld, x, 0, N);
        });
        return;
    }
    // Forward sweep, L y = x.
    if (n >= kSolveBlock) {
        // Sums of the finished blocks' columns for the rows of the later full blocks.
        const int32_t g = n / kSolveBlock * kSolveBlock;
        constexpr int32_t kStackRows = 2048;
        alignas(32) T stackAcc[kStackRows];
        Matrix<T, -1, 1> heapAcc(g > kStackRows ? g : 0);
        T* acc = g > kStackRows ? heapAcc.Data() : stackAcc;
        std::fill(acc, acc + g, T(0));
        int32_t j = 0;
        for (; j + kSolveBlock <= n; j += kSolveBlock) {
            if (j > 0) {
                using L = simd::Lanes<T>;
                for (int v = 0; v < kSolveBlock; v += L::kWidth) {
                    L::Store(x + j + v, L::Sub(L::Load(x + j + v), L::Load(acc + j + v)));
                }
            }
            UnitLowerForwardBlock24(f, ld, x, j);
            if (j + kSolveBlock < g) {
                AccumulateColumns24(acc, f, ld, x, j, j + kSolveBlock, g);
            }
        }
        if (j < n) {
            MatMatSubtractKernel<T>(x + j, ColMajorAccessor<const T>{f + j, ld32}, x, n - j, j);
            UnitLowerForward(f, ld, x, j, n);
        }
    } else {
        UnitLowerForward(f, ld, x, 0, n);
    }
    // Diagonal: the reciprocal pivots.
    ScaleByPivots(f, ld, x, n);
    // Backward sweep, L^T x = y, blocks aligned to the end.
    if (n >= kSolveBlock) {
        int32_t s = n - kSolveBlock;
        for (;; s -= kSolveBlock) {
            const int32_t e = s + kSolveBlock;
            if (e < n) {
                // Rows of L^T are columns of L below the block.
                SubtractTransposedMatVec24(x + s, f + e + s * ld, ld, x + e, n - e);
            }
            UnitLowerTransposedBackwardBlock24(f, ld, x, s);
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

using krylov::Direction;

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
