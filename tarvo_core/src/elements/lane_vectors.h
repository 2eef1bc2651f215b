#pragma once

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"

// 3-vectors of SIMD lanes for the element kernels. The helpers are forced inline: called out of
// line, each returns its three registers through memory, and they come to dominate a kernel's time.
namespace tarvo::lanes {

template <typename V> using Vec = NdArray<V, 3>;

template <typename V> [[gnu::always_inline]] inline Vec<V> Add(const Vec<V>& a, const Vec<V>& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
template <typename V> [[gnu::always_inline]] inline Vec<V> Sub(const Vec<V>& a, const Vec<V>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
template <typename V> [[gnu::always_inline]] inline Vec<V> Scale(const Vec<V>& a, const V& s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
template <typename V> [[gnu::always_inline]] inline Vec<V> Divide(const Vec<V>& a, const V& s) {
    return {a[0] / s, a[1] / s, a[2] / s};
}
template <typename V> [[gnu::always_inline]] inline V Dot(const Vec<V>& a, const Vec<V>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <typename V> [[gnu::always_inline]] inline Vec<V> Cross(const Vec<V>& a, const Vec<V>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
template <typename V> [[gnu::always_inline]] inline V Length(const Vec<V>& a) {
    return Sqrt(Dot(a, a));
}
template <typename V> [[gnu::always_inline]] inline V Splat(float value) {
    return V::Splat(value);
}

// out += value on the lanes of the mask.
template <typename V>
[[gnu::always_inline]] inline void AddMasked(V& out, const SimdMask<V::kNumLanes>& active, const V& value) {
    out = out + Select(active, value, V{});
}
template <typename V>
[[gnu::always_inline]] inline void SubtractMasked(V& out, const SimdMask<V::kNumLanes>& active, const V& value) {
    out = out - Select(active, value, V{});
}

} // namespace tarvo::lanes
