#pragma once

// Thin SIMD layers for the dense kernels, one per instruction set: a full-width vector per element
// type with the handful of operations the kernels need. Partial vectors are read with masked loads,
// whose inactive lanes read as zero and never touch memory.
//
//   - tarvo::details::simd: AVX2 and FMA (8 floats, 4 doubles, 16 vector registers), the baseline
//     the library is built for.
//   - tarvo::details::avx512::simd: AVX-512 F/VL/DQ/BW (16 floats, 8 doubles, 32 vector registers,
//     mask registers). Its code is compiled for those instructions only, function by function
//     (TARVO_AVX512_BEGIN/END), and runs only where the processor has them (see
//     UseAvx512Kernels in gemm_kernels.h).
//
// Both layers do the same arithmetic per lane; only the width and the register count differ.

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

// Code between these two markers is compiled for AVX-512 F, VL, DQ and BW. Everything it calls
// from outside must have been declared before TARVO_AVX512_BEGIN (so that it keeps the baseline
// instruction set: the linker may merge its copies with those of other files).
#if defined(__clang__)
#define TARVO_AVX512_BEGIN                                                                                             \
    _Pragma(                                                                                                           \
        "clang attribute push(__attribute__((target(\"avx512f,avx512vl,avx512dq,avx512bw\"))), apply_to = function)")
#define TARVO_AVX512_END _Pragma("clang attribute pop")
#else
#define TARVO_AVX512_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512vl,avx512dq,avx512bw\")")
#define TARVO_AVX512_END _Pragma("GCC pop_options")
#endif

namespace tarvo::details::simd {

// Vector registers the kernels may plan their register tiles for.
inline constexpr int kVectorRegisters = 16;

template <typename T> struct Lanes;

template <> struct Lanes<float> {
    using Element = float;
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
    // The lanes above `lane` (0 <= lane < 8), and that lane alone.
    static Mask LanesAbove(int lane) {
        return _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(lane));
    }
    static Mask LaneAt(int lane) {
        return _mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(lane));
    }
    // A loaded value kept in a register: without it the compiler folds the load into every
    // multiply that uses it when registers run short, which costs one load per use.
    static V Keep(V v) {
        asm("" : "+x"(v));
        return v;
    }
};

template <> struct Lanes<double> {
    using Element = double;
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
    static Mask LanesAbove(int lane) {
        return _mm256_cmpgt_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(lane));
    }
    static Mask LaneAt(int lane) {
        return _mm256_cmpeq_epi64(_mm256_setr_epi64x(0, 1, 2, 3), _mm256_set1_epi64x(lane));
    }
    static V Keep(V v) {
        asm("" : "+x"(v));
        return v;
    }
};

// The vectors that hold a column of a register tile of `Rows` rows (the blocked kernel's panels are
// 2 or 1 full vectors tall here).
template <typename T, int Rows> using TileLanes = Lanes<T>;

// Vectors of the LDLT kernels' panels: they divide the panel width of 24 and their square tiles are
// transposed in registers (8 x 8 floats, 4 x 4 doubles).
template <typename T> using PanelLanes = Lanes<T>;

// Strip-form tiles: up to kStripTileVectors vectors of rows, rows taken kStripGroupRows at a time
// (one strip of 32), and kStripTileColumns result columns. With the group sums of the depth each
// result holds two registers (the accumulator and the group sum), with plain chains one.
inline constexpr int kStripTileVectors = 2;
inline constexpr int kStripGroupRows = 32;
// Result columns of one pass over the strips (a whole number of tiles of every width).
inline constexpr int kStripColumnChunk = 48;
template <bool Chain, int NV> inline constexpr int kStripTileColumns = Chain ? 6 : 3;

// Blocked-kernel tiles: up to kBlockedTileVectors vectors of rows by one or two 6-column blocks of
// B, at most 12 accumulators.
inline constexpr int kBlockedTileVectors = 2;
template <int NV> inline constexpr int kBlockedTileBlocks = NV == 1 ? 2 : 1;

} // namespace tarvo::details::simd

TARVO_AVX512_BEGIN

namespace tarvo::details::avx512::simd {

inline constexpr int kVectorRegisters = 32;

template <typename T> struct Lanes;

template <> struct Lanes<float> {
    using Element = float;
    using V = __m512;
    using Mask = __mmask16;
    static constexpr int kWidth = 16;

    static V Zero() { return _mm512_setzero_ps(); }
    static V Set1(float v) { return _mm512_set1_ps(v); }
    static V Broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static V Load(const float* p) { return _mm512_loadu_ps(p); }
    static V LoadMasked(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void Store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static void StoreMasked(float* p, Mask m, V v) { _mm512_mask_storeu_ps(p, m, v); }
    static V Fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V Fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
    static V Mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V Add(V a, V b) { return _mm512_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V Select(V old, V fresh, Mask m) { return _mm512_mask_blend_ps(m, old, fresh); }
    static Mask MakeMask(int n) { return Mask((1u << n) - 1u); }
    // The lanes above `lane` (0 <= lane < kWidth), and that lane alone.
    static Mask LanesAbove(int lane) { return Mask(~((2u << lane) - 1u)); }
    static Mask LaneAt(int lane) { return Mask(1u << lane); }
    // A loaded value kept in a register: without it the compiler folds the load into every
    // multiply that uses it when registers run short, which costs one load per use.
    static V Keep(V v) {
        asm("" : "+v"(v));
        return v;
    }
};

template <> struct Lanes<double> {
    using Element = double;
    using V = __m512d;
    using Mask = __mmask8;
    static constexpr int kWidth = 8;

    static V Zero() { return _mm512_setzero_pd(); }
    static V Set1(double v) { return _mm512_set1_pd(v); }
    static V Broadcast(const double* p) { return _mm512_set1_pd(*p); }
    static V Load(const double* p) { return _mm512_loadu_pd(p); }
    static V LoadMasked(const double* p, Mask m) { return _mm512_maskz_loadu_pd(m, p); }
    static void Store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static void StoreMasked(double* p, Mask m, V v) { _mm512_mask_storeu_pd(p, m, v); }
    static V Fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    static V Fnmadd(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
    static V Mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V Add(V a, V b) { return _mm512_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V Select(V old, V fresh, Mask m) { return _mm512_mask_blend_pd(m, old, fresh); }
    static Mask MakeMask(int n) { return Mask((1u << n) - 1u); }
    // The lanes above `lane` (0 <= lane < kWidth), and that lane alone.
    static Mask LanesAbove(int lane) { return Mask(~((2u << lane) - 1u)); }
    static Mask LaneAt(int lane) { return Mask(1u << lane); }
    // A loaded value kept in a register: without it the compiler folds the load into every
    // multiply that uses it when registers run short, which costs one load per use.
    static V Keep(V v) {
        asm("" : "+v"(v));
        return v;
    }
};

// Half-width vectors with mask registers, for register tiles shorter than a full vector (the
// narrow panels of the blocked kernel).
template <typename T> struct HalfLanes;

template <> struct HalfLanes<float> {
    using Element = float;
    using V = __m256;
    using Mask = __mmask8;
    static constexpr int kWidth = 8;

    static V Zero() { return _mm256_setzero_ps(); }
    static V Set1(float v) { return _mm256_set1_ps(v); }
    static V Broadcast(const float* p) { return _mm256_set1_ps(*p); }
    static V Load(const float* p) { return _mm256_loadu_ps(p); }
    static V LoadMasked(const float* p, Mask m) { return _mm256_maskz_loadu_ps(m, p); }
    static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void StoreMasked(float* p, Mask m, V v) { _mm256_mask_storeu_ps(p, m, v); }
    static V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V Fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V Select(V old, V fresh, Mask m) { return _mm256_mask_blend_ps(m, old, fresh); }
    static Mask MakeMask(int n) { return Mask((1u << n) - 1u); }
    // The lanes above `lane` (0 <= lane < kWidth), and that lane alone.
    static Mask LanesAbove(int lane) { return Mask(~((2u << lane) - 1u)); }
    static Mask LaneAt(int lane) { return Mask(1u << lane); }
    // A loaded value kept in a register: without it the compiler folds the load into every
    // multiply that uses it when registers run short, which costs one load per use.
    static V Keep(V v) {
        asm("" : "+v"(v));
        return v;
    }
};

template <> struct HalfLanes<double> {
    using Element = double;
    using V = __m256d;
    using Mask = __mmask8;
    static constexpr int kWidth = 4;

    static V Zero() { return _mm256_setzero_pd(); }
    static V Set1(double v) { return _mm256_set1_pd(v); }
    static V Broadcast(const double* p) { return _mm256_set1_pd(*p); }
    static V Load(const double* p) { return _mm256_loadu_pd(p); }
    static V LoadMasked(const double* p, Mask m) { return _mm256_maskz_loadu_pd(m, p); }
    static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static void StoreMasked(double* p, Mask m, V v) { _mm256_mask_storeu_pd(p, m, v); }
    static V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    static V Fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V Select(V old, V fresh, Mask m) { return _mm256_mask_blend_pd(m, old, fresh); }
    static Mask MakeMask(int n) { return Mask((1u << n) - 1u); }
    // The lanes above `lane` (0 <= lane < kWidth), and that lane alone.
    static Mask LanesAbove(int lane) { return Mask(~((2u << lane) - 1u)); }
    static Mask LaneAt(int lane) { return Mask(1u << lane); }
    // A loaded value kept in a register: without it the compiler folds the load into every
    // multiply that uses it when registers run short, which costs one load per use.
    static V Keep(V v) {
        asm("" : "+v"(v));
        return v;
    }
};

// A full-width vector for tiles at least that tall, else a half-width one.
template <typename T, int Rows>
using TileLanes = std::conditional_t<(Rows >= Lanes<T>::kWidth), Lanes<T>, HalfLanes<T>>;

// The LDLT kernels' panels of 24 take half-width vectors (a full one does not divide them).
template <typename T> using PanelLanes = HalfLanes<T>;

// Up to four vectors of rows (64 floats, two strips of 32), at most 24 accumulators: 12, 6, 4 or 3
// columns with the group sums, 12, 12, 8 or 6 with plain chains.
inline constexpr int kStripTileVectors = 4;
inline constexpr int kStripGroupRows = 64;
// A whole number of tiles of every width; seen transposed (a row-major result), one group of four
// vectors and one of two.
inline constexpr int kStripColumnChunk = 96;
template <bool Chain, int NV> inline constexpr int kStripTileColumns = Chain ? (NV <= 2 ? 12 : 24 / NV) : 12 / NV;

// Up to four vectors of rows (64 floats, 32 doubles) by 6 columns, or one or two vectors by 12: at
// most 24 accumulators.
inline constexpr int kBlockedTileVectors = 4;
template <int NV> inline constexpr int kBlockedTileBlocks = NV <= 2 ? 2 : 1;

} // namespace tarvo::details::avx512::simd

TARVO_AVX512_END
