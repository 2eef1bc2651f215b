#pragma once

#include "tarvo_core/utils/simd.h"

// First-order dual numbers over SIMD lanes: a value and its derivative along one direction. The
// element kernels run their own templated gradient code on them to get exact Hessian columns
// without a second hand-written derivative. Comparisons (Max) follow the values; a derivative
// through a floor is the derivative of the branch taken. Forced inline like the lane vectors:
// called out of line, each operation returns its registers through memory.
namespace tarvo::lanes {

template <typename V> struct Dual {
    static constexpr size_t kNumLanes = V::kNumLanes;
    V v{};
    V d{};

    [[gnu::always_inline]] static Dual Splat(float value) { return {V::Splat(value), V{}}; }

    [[gnu::always_inline]] friend Dual operator+(const Dual& a, const Dual& b) { return {a.v + b.v, a.d + b.d}; }
    [[gnu::always_inline]] friend Dual operator-(const Dual& a, const Dual& b) { return {a.v - b.v, a.d - b.d}; }
    [[gnu::always_inline]] friend Dual operator*(const Dual& a, const Dual& b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
    [[gnu::always_inline]] friend Dual operator/(const Dual& a, const Dual& b) {
        const V q = a.v / b.v;
        return {q, (a.d - q * b.d) / b.v};
    }
    [[gnu::always_inline]] friend Dual operator-(const Dual& a) { return {-a.v, -a.d}; }
    [[gnu::always_inline]] friend Dual operator+(const Dual& a, float s) { return {a.v + s, a.d}; }
    [[gnu::always_inline]] friend Dual operator+(float s, const Dual& a) { return {a.v + s, a.d}; }
    [[gnu::always_inline]] friend Dual operator-(const Dual& a, float s) { return {a.v - s, a.d}; }
    [[gnu::always_inline]] friend Dual operator-(float s, const Dual& a) { return {s - a.v, -a.d}; }
    [[gnu::always_inline]] friend Dual operator*(const Dual& a, float s) { return {a.v * s, a.d * s}; }
    [[gnu::always_inline]] friend Dual operator*(float s, const Dual& a) { return {a.v * s, a.d * s}; }
    [[gnu::always_inline]] friend Dual operator/(const Dual& a, float s) { return {a.v / s, a.d / s}; }
};

template <typename V> [[gnu::always_inline]] inline Dual<V> Constant(const V& value) {
    return {value, V{}};
}

template <typename V> [[gnu::always_inline]] inline Dual<V> Sqrt(const Dual<V>& a) {
    const V r = Sqrt(a.v);
    // The derivative of a zero root is taken as zero: lengths of collapsed edges stay finite.
    const V inv = Select(GreaterThan(r, V{}), V::Splat(0.5f) / r, V{});
    return {r, a.d * inv};
}

template <typename V> [[gnu::always_inline]] inline Dual<V> Max(const Dual<V>& a, const Dual<V>& b) {
    const auto first = GreaterThan(a.v, b.v);
    return {Select(first, a.v, b.v), Select(first, a.d, b.d)};
}

template <typename V, typename M> [[gnu::always_inline]] inline Dual<V> Select(const M& mask, const Dual<V>& a, const Dual<V>& b) {
    return {Select(mask, a.v, b.v), Select(mask, a.d, b.d)};
}

} // namespace tarvo::lanes
