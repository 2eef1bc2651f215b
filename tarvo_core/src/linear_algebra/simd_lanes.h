#pragma once

// Thin AVX2/FMA layer for the dense kernels: one full-width vector per element type (8 floats,
// 4 doubles) with the handful of operations the kernels need. Partial vectors are read with
// masked loads, whose inactive lanes read as zero and never touch memory.

#include <immintrin.h>

#include <cstdint>

namespace tarvo::details::simd {

template <typename T> struct Lanes;

template <> struct Lanes<float> {
    using V = __m256;
    using Mask = __m256i;
    static constexpr int kWidth = 8;

    static V Zero() { return _mm256_setzero_ps(); }
    static V Set1(float v) { return _mm256_set1_ps(v); }
    static V Broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static V Load(const float* p) { return _mm256_loadu_ps(p); }
    static V LoadMasked(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
    static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void StoreMasked(float* p, Mask m, V v) { _mm256_maskstore_ps(p, m, v); }
    static V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    // c - a * b, rounded once.
    static V Fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    // Lanes of `fresh` where m is set, of `old` elsewhere.
    static V Select(V old, V fresh, Mask m) { return _mm256_blendv_ps(old, fresh, _mm256_castsi256_ps(m)); }
    // Lanes 0..n-1 active (1 <= n <= 8).
    static Mask MakeMask(int n) {
        alignas(32) static constexpr int32_t kTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTable + 8 - n));
    }
};

template <> struct Lanes<double> {
    using V = __m256d;
    using Mask = __m256i;
    static constexpr int kWidth = 4;

    static V Zero() { return _mm256_setzero_pd(); }
    static V Set1(double v) { return _mm256_set1_pd(v); }
    static V Broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    static V Load(const double* p) { return _mm256_loadu_pd(p); }
    static V LoadMasked(const double* p, Mask m) { return _mm256_maskload_pd(p, m); }
    static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static void StoreMasked(double* p, Mask m, V v) { _mm256_maskstore_pd(p, m, v); }
    static V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V Fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V Select(V old, V fresh, Mask m) { return _mm256_blendv_pd(old, fresh, _mm256_castsi256_pd(m)); }
    static Mask MakeMask(int n) {
        alignas(32) static constexpr int64_t kTable[8] = {-1, -1, -1, -1, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTable + 4 - n));
    }
};

} // namespace tarvo::details::simd
