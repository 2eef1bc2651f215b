#pragma once

#include <cmath>
#include <cstddef>

namespace tarvo {

// Selects the portable lane-wise implementation of Simd (the compiler vectorises it).
struct SimdConcept {};

// N lanes of T, aligned to their whole size: Simd<float, 4> is a 16-byte register holding a
// 3-vector whose fourth lane carries no meaning, or a quaternion. An aggregate, zero by default.
template <typename T, size_t N, typename Concept = SimdConcept> struct alignas(sizeof(T) * N) Simd {
    static_assert((N & (N - 1)) == 0, "Simd lane counts are powers of two");

    using value_type = T;
    static constexpr size_t kNumLanes = N;

    T _lanes[N]{};

    static constexpr Simd Splat(T value) {
        Simd result;
        for (size_t i = 0; i < N; ++i) {
            result._lanes[i] = value;
        }
        return result;
    }

    constexpr T& operator[](size_t lane) { return _lanes[lane]; }
    constexpr const T& operator[](size_t lane) const { return _lanes[lane]; }

    static constexpr size_t size() { return N; }
    constexpr T* data() { return _lanes; }
    constexpr const T* data() const { return _lanes; }
    constexpr T* begin() { return _lanes; }
    constexpr T* end() { return _lanes + N; }
    constexpr const T* begin() const { return _lanes; }
    constexpr const T* end() const { return _lanes + N; }

    friend constexpr Simd operator+(Simd a, const Simd& b) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] += b._lanes[i];
        }
        return a;
    }
    friend constexpr Simd operator-(Simd a, const Simd& b) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] -= b._lanes[i];
        }
        return a;
    }
    friend constexpr Simd operator*(Simd a, const Simd& b) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] *= b._lanes[i];
        }
        return a;
    }
    friend constexpr Simd operator*(Simd a, T s) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] *= s;
        }
        return a;
    }
    friend constexpr Simd operator*(T s, const Simd& a) { return a * s; }
    friend constexpr Simd operator/(Simd a, T s) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] /= s;
        }
        return a;
    }
    friend constexpr Simd operator-(Simd a) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] = -a._lanes[i];
        }
        return a;
    }
    friend constexpr bool operator==(const Simd& a, const Simd& b) {
        for (size_t i = 0; i < N; ++i) {
            if (!(a._lanes[i] == b._lanes[i])) {
                return false;
            }
        }
        return true;
    }
};

using Simd4f = Simd<float, 4, SimdConcept>;

// Products over the first three lanes of 4-lane vectors (the fourth lane is ignored).
template <typename T, typename C> constexpr T Dot3(const Simd<T, 4, C>& a, const Simd<T, 4, C>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <typename T, typename C> inline T Length3(const Simd<T, 4, C>& a) {
    return std::sqrt(Dot3(a, a));
}
template <typename T, typename C> constexpr Simd<T, 4, C> Cross3(const Simd<T, 4, C>& a, const Simd<T, 4, C>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0], T(0)};
}

} // namespace tarvo
