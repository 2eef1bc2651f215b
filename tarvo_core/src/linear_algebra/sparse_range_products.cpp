// Compressed-row and block compressed-row matrices times vectors over ranges of rows.
//
// Each destination row is one fixed computation over its own stored values, whichever chunk of
// the parallel loop it falls in, so the bits of the result never depend on the worker count.
// Float rows run in SIMD lanes with fused multiply-adds (the lane grouping is fixed per row
// length); double rows, which only the double instances of the island code use, run the plain
// loops below.

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstdint>

#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"

namespace tarvo::details {
namespace {

// ---- Plain loops (double, and float without AVX2) ---------------------------------------------

template <typename T> T SparseRowDotPlain(const int* idx, const T* values, int32_t count, const T* x) {
    T acc[4] = {T(0), T(0), T(0), T(0)};
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        for (int l = 0; l < 4; ++l) {
            acc[l] = std::fma(values[k + l], x[idx[k + l]], acc[l]);
        }
    }
    T sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; k < count; ++k) {
        sum = std::fma(values[k], x[idx[k]], sum);
    }
    return sum;
}

// The B sums of one block row: n blocks, panel row r at panel + r B n.
template <typename T, int B> void BlockRowPlain(const int* cols, const T* panel, int32_t n, const T* x, T* sums) {
    for (int r = 0; r < B; ++r) {
        const T* row = panel + int64_t(r) * B * n;
        T acc = T(0);
        for (int32_t k = 0; k < n; ++k) {
            const T* xs = x + int64_t(B) * cols[k];
            for (int c = 0; c < B; ++c) {
                acc = std::fma(row[B * k + c], xs[c], acc);
            }
        }
        sums[r] = acc;
    }
}

#if defined(__AVX2__) && defined(__FMA__)

// ---- Float rows in SIMD lanes ------------------------------------------------------------------

inline float HorizontalSum(__m128 v) {
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

inline __m128 FoldHalves(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

// One compressed row: eight entries a step into eight partial sums (the lanes of two 4-lane
// accumulators, kept in scalar registers: gathering x into vectors costs more than it saves), then
// four, then one at a time.
inline float SparseRowDot(const int* idx, const float* values, int32_t count, const float* x) {
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        for (int l = 0; l < 8; ++l) {
            acc[l] = std::fma(values[k + l], x[idx[k + l]], acc[l]);
        }
    }
    for (int l = 0; l < 4; ++l) {
        acc[l] += acc[l + 4];
    }
    if (k + 4 <= count) {
        for (int l = 0; l < 4; ++l) {
            acc[l] = std::fma(values[k + l], x[idx[k + l]], acc[l]);
        }
        k += 4;
    }
    float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; k < count; ++k) {
        sum = std::fma(values[k], x[idx[k]], sum);
    }
    return sum;
}

// Lanes 0..2 of a 4-lane vector; the fourth reads as zero and touches no memory.
inline __m128i Mask3() {
    return _mm_setr_epi32(-1, -1, -1, 0);
}

// One block row of 3 x 3 blocks. Four blocks a step: their x triples are packed into twelve
// consecutive lanes, which line up with twelve consecutive values of each panel row. The last
// one to three blocks go one at a time through masked loads.
inline void BlockRow3(const int* cols, const float* panel, int32_t n, const float* x, float* sums) {
    const __m128i mask3 = Mask3();
    const int64_t stride = int64_t(3) * n;
    const float* row0 = panel;
    const float* row1 = panel + stride;
    const float* row2 = panel + 2 * stride;
    __m128 acc0 = _mm_setzero_ps();
    __m128 acc1 = _mm_setzero_ps();
    __m128 acc2 = _mm_setzero_ps();
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 a = _mm_maskload_ps(x + 3 * int64_t(cols[k]), mask3);
        const __m128 b = _mm_maskload_ps(x + 3 * int64_t(cols[k + 1]), mask3);
        const __m128 c = _mm_maskload_ps(x + 3 * int64_t(cols[k + 2]), mask3);
        const __m128 d = _mm_maskload_ps(x + 3 * int64_t(cols[k + 3]), mask3);
        // (a0 a1 a2 b0) (b1 b2 c0 c1) (c2 d0 d1 d2)
        const __m128 x0 = _mm_blend_ps(a, _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 0, 0, 0)), 0x8);
        const __m128 x1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1));
        const __m128 x2 = _mm_blend_ps(_mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 1, 0, 3)),
                                       _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 2, 2, 2)), 0x1);
        const int64_t at = 3 * int64_t(k);
        acc0 = _mm_fmadd_ps(_mm_loadu_ps(row0 + at), x0, acc0);
        acc1 = _mm_fmadd_ps(_mm_loadu_ps(row1 + at), x0, acc1);
        acc2 = _mm_fmadd_ps(_mm_loadu_ps(row2 + at), x0, acc2);
        acc0 = _mm_fmadd_ps(_mm_loadu_ps(row0 + at + 4), x1, acc0);
        acc1 = _mm_fmadd_ps(_mm_loadu_ps(row1 + at + 4), x1, acc1);
        acc2 = _mm_fmadd_ps(_mm_loadu_ps(row2 + at + 4), x1, acc2);
        acc0 = _mm_fmadd_ps(_mm_loadu_ps(row0 + at + 8), x2, acc0);
        acc1 = _mm_fmadd_ps(_mm_loadu_ps(row1 + at + 8), x2, acc1);
        acc2 = _mm_fmadd_ps(_mm_loadu_ps(row2 + at + 8), x2, acc2);
    }
    for (; k < n; ++k) {
        const __m128 xs = _mm_maskload_ps(x + 3 * int64_t(cols[k]), mask3);
        const int64_t at = 3 * int64_t(k);
        acc0 = _mm_fmadd_ps(_mm_maskload_ps(row0 + at, mask3), xs, acc0);
        acc1 = _mm_fmadd_ps(_mm_maskload_ps(row1 + at, mask3), xs, acc1);
        acc2 = _mm_fmadd_ps(_mm_maskload_ps(row2 + at, mask3), xs, acc2);
    }
    sums[0] = HorizontalSum(acc0);
    sums[1] = HorizontalSum(acc1);
    sums[2] = HorizontalSum(acc2);
}

// One block row of 4 x 4 blocks: two blocks a step in eight lanes (the two x quadruples side
// by side against eight consecutive panel values), then one block in four lanes.
inline void BlockRow4(const int* cols, const float* panel, int32_t n, const float* x, float* sums) {
    const int64_t stride = int64_t(4) * n;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m256 xs =
            _mm256_set_m128(_mm_loadu_ps(x + 4 * int64_t(cols[k + 1])), _mm_loadu_ps(x + 4 * int64_t(cols[k])));
        const int64_t at = 4 * int64_t(k);
        for (int r = 0; r < 4; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(panel + r * stride + at), xs, acc[r]);
        }
    }
    __m128 folded[4];
    for (int r = 0; r < 4; ++r) {
        folded[r] = FoldHalves(acc[r]);
    }
    if (k < n) {
        const __m128 xs = _mm_loadu_ps(x + 4 * int64_t(cols[k]));
        const int64_t at = 4 * int64_t(k);
        for (int r = 0; r < 4; ++r) {
            folded[r] = _mm_fmadd_ps(_mm_loadu_ps(panel + r * stride + at), xs, folded[r]);
        }
    }
    for (int r = 0; r < 4; ++r) {
        sums[r] = HorizontalSum(folded[r]);
    }
}

#endif

template <typename T> T SparseRowDotAny(const int* idx, const T* values, int32_t count, const T* x) {
#if defined(__AVX2__) && defined(__FMA__)
    if constexpr (std::is_same_v<T, float>) {
        return SparseRowDot(idx, values, count, x);
    }
#endif
    return SparseRowDotPlain(idx, values, count, x);
}

template <typename T, int B> void BlockRowAny(const int* cols, const T* panel, int32_t n, const T* x, T* sums) {
#if defined(__AVX2__) && defined(__FMA__)
    if constexpr (std::is_same_v<T, float> && B == 3) {
        BlockRow3(cols, panel, n, x, sums);
        return;
    } else if constexpr (std::is_same_v<T, float> && B == 4) {
        BlockRow4(cols, panel, n, x, sums);
        return;
    }
#endif
    BlockRowPlain<T, B>(cols, panel, n, x, sums);
}

template <typename T>
void SparseRows(const int* ptr, const int* idx, const T* values, const ColMajorAccessor<const T>& in,
                const ColMajorAccessor<T>& out, int32_t numCols, int32_t first, int32_t end, bool assign) {
    for (int32_t c = 0; c < numCols; ++c) {
        const T* x = in.data + int64_t(c) * in.colStride;
        T* y = out.data + int64_t(c) * out.colStride;
        for (int32_t j = first; j < end; ++j) {
            const int32_t begin = ptr[j];
            const T sum = SparseRowDotAny<T>(idx + begin, values + begin, ptr[j + 1] - begin, x);
            y[j] = assign ? sum : y[j] + sum;
        }
    }
}

template <typename T, int B>
void BlockRows(const int* ptr, const int* idx, const T* values, const T* x, T* y, int32_t first, int32_t end,
               bool assign) {
    for (int32_t i = first; i < end; ++i) {
        const int32_t begin = ptr[i];
        const int32_t n = ptr[i + 1] - begin;
        T* yi = y + int64_t(B) * i;
        if (n <= 0) {
            if (assign) {
                for (int r = 0; r < B; ++r) {
                    yi[r] = T(0);
                }
            }
            continue;
        }
        T sums[B];
        BlockRowAny<T, B>(idx + begin, values + int64_t(B) * B * begin, n, x, sums);
        for (int r = 0; r < B; ++r) {
            yi[r] = assign ? sums[r] : yi[r] + sums[r];
        }
    }
}

} // namespace

template <typename T>
void SparseRangeProduct(const int* ptr, const int* idx, const T* values, const ColMajorAccessor<const T>& in,
                        const ColMajorAccessor<T>& out, int32_t numCols, int32_t rowBegin, int32_t rowEnd,
                        bool assign) {
    if (rowBegin >= rowEnd || numCols <= 0) {
        return;
    }
    const int32_t count = rowEnd - rowBegin;
    const int64_t stored = int64_t(ptr[rowEnd]) - ptr[rowBegin];
    const int32_t minChunk = RangeProductMinChunk(count, 2 * stored);
    ParallelForRange("SparseMatrixProduct", rowBegin, rowEnd, minChunk, count, [&](int first, int end) {
        SparseRows<T>(ptr, idx, values, in, out, numCols, first, end, assign);
    });
}

template <typename T, int B>
void BlockSparseRangeProduct(const int* ptr, const int* idx, const T* values, const T* x, T* y, int32_t blockRowBegin,
                             int32_t blockRowEnd, bool assign) {
    if (blockRowBegin >= blockRowEnd) {
        return;
    }
    const int32_t count = blockRowEnd - blockRowBegin;
    const int64_t stored = int64_t(ptr[blockRowEnd]) - ptr[blockRowBegin];
    const int32_t minChunk = RangeProductMinChunk(count, 2 * B * B * stored);
    ParallelForRange("BlockSparseMatrixProduct", blockRowBegin, blockRowEnd, minChunk, count,
                     [&](int first, int end) { BlockRows<T, B>(ptr, idx, values, x, y, first, end, assign); });
}

template void SparseRangeProduct<float>(const int*, const int*, const float*, const ColMajorAccessor<const float>&,
                                        const ColMajorAccessor<float>&, int32_t, int32_t, int32_t, bool);
template void SparseRangeProduct<double>(const int*, const int*, const double*, const ColMajorAccessor<const double>&,
                                         const ColMajorAccessor<double>&, int32_t, int32_t, int32_t, bool);
template void BlockSparseRangeProduct<float, 3>(const int*, const int*, const float*, const float*, float*, int32_t,
                                                int32_t, bool);
template void BlockSparseRangeProduct<float, 4>(const int*, const int*, const float*, const float*, float*, int32_t,
                                                int32_t, bool);
template void BlockSparseRangeProduct<double, 3>(const int*, const int*, const double*, const double*, double*, int32_t,
                                                 int32_t, bool);
template void BlockSparseRangeProduct<double, 4>(const int*, const int*, const double*, const double*, double*, int32_t,
                                                 int32_t, bool);

} // namespace tarvo::details
