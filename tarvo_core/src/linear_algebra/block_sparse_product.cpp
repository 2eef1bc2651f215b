// Block-sparse (3 x 3 blocks) times dense products, by block rows.
//
// Every element of a block row's three result rows is one chain of fused multiply-adds from zero
// over the row's blocks in storage order and, within a block, over its three columns. The chains
// of neighbouring result columns are independent, so they are computed side by side in SIMD lanes:
// 16 columns at a time (two 8-lane vectors per result row), then 8, then 4, then the last 1 to 3
// through masked loads and stores. The grouping changes no bit of any element.

#include <immintrin.h>

#include <cstring>

#include "tarvo_core/linear_algebra/sparse_matrix.h"

namespace tarvo::details {
namespace {

// Result columns [j, j + 8 NV) (NV vectors of 8) of the three rows of one block row.
template <int NV>
__attribute__((always_inline)) inline void Chunk8(const int* cols, const float* values, int32_t n, const float* x,
                                                  int64_t xStride, float* y, int64_t yStride, int32_t j,
                                                  bool overwrite) {
    __m256 acc[3][NV];
    for (int r = 0; r < 3; ++r) {
        for (int v = 0; v < NV; ++v) {
            acc[r][v] = _mm256_setzero_ps();
        }
    }
    for (int32_t k = 0; k < n; ++k) {
        const float* xr = x + int64_t(3) * cols[k] * xStride + j;
        for (int c = 0; c < 3; ++c) {
            __m256 xv[NV];
            for (int v = 0; v < NV; ++v) {
                xv[v] = _mm256_loadu_ps(xr + c * xStride + 8 * v);
            }
            for (int r = 0; r < 3; ++r) {
                const __m256 a = _mm256_broadcast_ss(values + int64_t(r) * 3 * n + 3 * k + c);
                for (int v = 0; v < NV; ++v) {
                    acc[r][v] = _mm256_fmadd_ps(a, xv[v], acc[r][v]);
                }
            }
        }
    }
    for (int r = 0; r < 3; ++r) {
        float* yr = y + r * yStride + j;
        for (int v = 0; v < NV; ++v) {
            const __m256 out = overwrite ? acc[r][v] : _mm256_add_ps(_mm256_loadu_ps(yr + 8 * v), acc[r][v]);
            _mm256_storeu_ps(yr + 8 * v, out);
        }
    }
}

// Result columns [j, j + w), 1 <= w <= 4, in one 4-lane vector per result row.
inline void Chunk4(const int* cols, const float* values, int32_t n, const float* x, int64_t xStride, float* y,
                   int64_t yStride, int32_t j, int w, bool overwrite) {
    alignas(16) static constexpr int32_t kMask[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMask + 4 - w));
    __m128 acc[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (int32_t k = 0; k < n; ++k) {
        const float* xr = x + int64_t(3) * cols[k] * xStride + j;
        for (int c = 0; c < 3; ++c) {
            const __m128 xv = _mm_maskload_ps(xr + c * xStride, mask);
            for (int r = 0; r < 3; ++r) {
                acc[r] = _mm_fmadd_ps(_mm_broadcast_ss(values + int64_t(r) * 3 * n + 3 * k + c), xv, acc[r]);
            }
        }
    }
    for (int r = 0; r < 3; ++r) {
        float* yr = y + r * yStride + j;
        const __m128 out = overwrite ? acc[r] : _mm_add_ps(_mm_maskload_ps(yr, mask), acc[r]);
        _mm_maskstore_ps(yr, mask, out);
    }
}

} // namespace

void BlockSparseRowsTimesDense3(const int* offsets, const int* blockCols, const float* values, const float* x,
                                int32_t xStride, float* y, int32_t yStride, int32_t m, int32_t first, int32_t end,
                                bool overwrite) {
    for (int32_t i = first; i < end; ++i) {
        const int32_t b = offsets[i];
        const int32_t n = offsets[i + 1] - b;
        float* yi = y + int64_t(3) * i * yStride;
        if (n <= 0) {
            if (overwrite) {
                for (int r = 0; r < 3; ++r) {
                    std::memset(yi + int64_t(r) * yStride, 0, sizeof(float) * size_t(m > 0 ? m : 0));
                }
            }
            continue;
        }
        const int* cols = blockCols + b;
        const float* v = values + int64_t(9) * b;
        int32_t j = 0;
        for (; j + 16 <= m; j += 16) {
            Chunk8<2>(cols, v, n, x, xStride, yi, yStride, j, overwrite);
        }
        if (j + 8 <= m) {
            Chunk8<1>(cols, v, n, x, xStride, yi, yStride, j, overwrite);
            j += 8;
        }
        if (j + 4 <= m) {
            Chunk4(cols, v, n, x, xStride, yi, yStride, j, 4, overwrite);
            j += 4;
        }
        if (j < m) {
            Chunk4(cols, v, n, x, xStride, yi, yStride, j, m - j, overwrite);
        }
    }
}

} // namespace tarvo::details
