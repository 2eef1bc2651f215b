/*
 * Fixed-width vectors whose arithmetic, comparisons and choices run lane by lane in loops of
 * constant length, written without platform intrinsics. Code that would branch on a lane's value
 * works through masks instead: a comparison yields one integer lane per input lane, masks are
 * combined bitwise, and the result either picks values per lane or is reduced to a single bool for
 * ordinary control flow. Operations return new vectors and share no state, so the order of calls
 * matters only through the values passed on. The three-component products at the end read 4-lane
 * vectors as 3-vectors.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tarvo {

// Selects the portable lane-wise implementation of Simd (the compiler vectorises it).
struct SimdConcept {};

// N lanes of T, aligned to their whole size: Simd<float, 4> is a 16-byte register holding a
// 3-vector whose fourth lane carries no meaning, or a quaternion. An aggregate, zero by default.
template <typename T, size_t N, typename Concept = SimdConcept> struct alignas(sizeof(T) * N) Simd {
    // The alignment above is sizeof(T) * N, and alignas accepts only powers of two. For example 4
    // & 3 is 0 and passes, while 3 & 2 is 2 and is refused.
    static_assert((N & (N - 1)) == 0, "Simd lane counts are powers of two");

    using value_type = T;
    static constexpr size_t kNumLanes = N;

    // The initialiser also fills lanes a braced list leaves out: Simd<float, 4>{1, 2, 3} has 0 in
    // its fourth lane.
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

    // The left operand is taken by value and doubles as the result, so a + a is fine and the
    // caller's vector stays unchanged.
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
    // Divides each lane directly; multiplying by 1 / s would round twice and could change the last
    // bits.
    friend constexpr Simd operator/(Simd a, T s) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] /= s;
        }
        return a;
    }
    friend constexpr Simd operator/(Simd a, const Simd& b) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] /= b._lanes[i];
        }
        return a;
    }
    friend constexpr Simd operator+(Simd a, T s) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] += s;
        }
        return a;
    }
    friend constexpr Simd operator+(T s, const Simd& a) { return a + s; }
    friend constexpr Simd operator-(Simd a, T s) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] -= s;
        }
        return a;
    }
    // Subtraction does not commute, so this form needs its own loop instead of forwarding: 10 -
    // {1, 2, 3, 4} is {9, 8, 7, 6}.
    friend constexpr Simd operator-(T s, Simd a) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] = s - a._lanes[i];
        }
        return a;
    }
    friend constexpr Simd operator-(Simd a) {
        for (size_t i = 0; i < N; ++i) {
            a._lanes[i] = -a._lanes[i];
        }
        return a;
    }
    // Compares all N lanes, so two 3-vectors that differ only in a meaningless fourth lane are
    // unequal. A NaN lane makes a vector unequal even to itself, while -0 equals +0.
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

// ---- lane-wise functions and lane masks

// A comparison's result: every bit of a lane set where the lane passed, zero elsewhere.
template <size_t N, typename C = SimdConcept> using SimdMask = Simd<int32_t, N, C>;

// The smaller and the larger of two lanes; a NaN in either operand gives NaN.
template <typename T, size_t N, typename C>
constexpr Simd<T, N, C> Min(const Simd<T, N, C>& a, const Simd<T, N, C>& b) {
    Simd<T, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        // A NaN in a is caught by a != a; a NaN in b fails both tests and so is returned as b.
        // Ties return b as well. Compiler modes that assume no NaNs may drop the self-comparison.
        r[i] = (a[i] < b[i] || a[i] != a[i]) ? a[i] : b[i];
    }
    return r;
}
template <typename T, size_t N, typename C>
constexpr Simd<T, N, C> Max(const Simd<T, N, C>& a, const Simd<T, N, C>& b) {
    Simd<T, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        r[i] = (a[i] > b[i] || a[i] != a[i]) ? a[i] : b[i];
    }
    return r;
}
template <typename T, size_t N, typename C> inline Simd<T, N, C> Abs(const Simd<T, N, C>& a) {
    Simd<T, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        r[i] = std::fabs(a[i]);
    }
    return r;
}
template <typename T, size_t N, typename C> inline Simd<T, N, C> Sqrt(const Simd<T, N, C>& a) {
    Simd<T, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        // A negative lane gives NaN and leaves the other lanes unaffected.
        r[i] = std::sqrt(a[i]);
    }
    return r;
}
// a * b + c rounded once.
template <typename T, size_t N, typename C>
inline Simd<T, N, C> Fma(const Simd<T, N, C>& a, const Simd<T, N, C>& b, const Simd<T, N, C>& c) {
    Simd<T, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        r[i] = std::fma(a[i], b[i], c[i]);
    }
    return r;
}
// Each lane converted to U.
template <typename U, typename T, size_t N, typename C> constexpr Simd<U, N, C> SimdCast(const Simd<T, N, C>& a) {
    Simd<U, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        // Floating lanes converted to an integer type truncate toward zero (-1.7 becomes -1); a
        // NaN or out-of-range lane is undefined behaviour. Casting a mask to float turns set lanes
        // into -1.0.
        r[i] = static_cast<U>(a[i]);
    }
    return r;
}

// Comparisons; a NaN operand fails every one.
template <typename T, size_t N, typename C>
constexpr SimdMask<N, C> LessThan(const Simd<T, N, C>& a, const Simd<T, N, C>& b) {
    SimdMask<N, C> r;
    for (size_t i = 0; i < N; ++i) {
        // -1 has all 32 bits set, which lets masks be combined with plain & and |. Mask lanes are
        // 32 bits whatever T is, so the mask of a double vector is half its size.
        r[i] = a[i] < b[i] ? -1 : 0;
    }
    return r;
}
template <typename T, size_t N, typename C>
constexpr SimdMask<N, C> LessEqual(const Simd<T, N, C>& a, const Simd<T, N, C>& b) {
    SimdMask<N, C> r;
    for (size_t i = 0; i < N; ++i) {
        r[i] = a[i] <= b[i] ? -1 : 0;
    }
    return r;
}
template <typename T, size_t N, typename C>
constexpr SimdMask<N, C> GreaterThan(const Simd<T, N, C>& a, const Simd<T, N, C>& b) {
    // Swaps the operands rather than negating LessEqual, because a negation would pass for NaN
    // lanes.
    return LessThan(b, a);
}
template <typename T, size_t N, typename C>
constexpr SimdMask<N, C> GreaterEqual(const Simd<T, N, C>& a, const Simd<T, N, C>& b) {
    return LessEqual(b, a);
}
template <size_t N, typename C> constexpr SimdMask<N, C> MaskAnd(const SimdMask<N, C>& a, const SimdMask<N, C>& b) {
    SimdMask<N, C> r;
    for (size_t i = 0; i < N; ++i) {
        r[i] = a[i] & b[i];
    }
    return r;
}
template <size_t N, typename C> constexpr SimdMask<N, C> MaskOr(const SimdMask<N, C>& a, const SimdMask<N, C>& b) {
    SimdMask<N, C> r;
    for (size_t i = 0; i < N; ++i) {
        r[i] = a[i] | b[i];
    }
    return r;
}
// ifTrue where the mask is set, ifFalse elsewhere.
template <typename T, size_t N, typename C>
constexpr Simd<T, N, C> Select(const SimdMask<N, C>& mask, const Simd<T, N, C>& ifTrue, const Simd<T, N, C>& ifFalse) {
    Simd<T, N, C> r;
    for (size_t i = 0; i < N; ++i) {
        // Any nonzero lane counts as set. Both inputs are computed before the call, so a division
        // meant for only some lanes still runs in all of them, but its unselected results are
        // discarded.
        r[i] = mask[i] != 0 ? ifTrue[i] : ifFalse[i];
    }
    return r;
}
// Whether any (every) one of the first numLanes lanes is set: batches whose later lanes carry no
// data decide on the leading lanes alone.
template <size_t N, typename C> constexpr bool AnyLane(const SimdMask<N, C>& mask, size_t numLanes = N) {
    int32_t any = 0;
    for (size_t i = 0; i < N; ++i) {
        // Lanes from numLanes on contribute 0: {0, 0, 0, -1} with numLanes 3 gives false. A count
        // of 0 gives false, and one above N reads just the N lanes.
        any |= i < numLanes ? mask[i] : 0;
    }
    return any != 0;
}
template <size_t N, typename C> constexpr bool AllLanes(const SimdMask<N, C>& mask, size_t numLanes = N) {
    int32_t all = -1;
    for (size_t i = 0; i < N; ++i) {
        // Ignored lanes contribute -1, which leaves the AND unchanged, so a count of 0 gives true.
        // Set lanes must be -1, not merely nonzero: 1 & 2 is 0 and would read as a failed lane.
        all &= i < numLanes ? mask[i] : -1;
    }
    return all != 0;
}

// Products over the first three lanes of 4-lane vectors (the fourth lane is ignored).
template <typename T, typename C> constexpr T Dot3(const Simd<T, 4, C>& a, const Simd<T, 4, C>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <typename T, typename C> inline T Length3(const Simd<T, 4, C>& a) {
    // {3, 4, 0, x} gives 5 for any x. The squares are summed unscaled, so float components beyond
    // about 1.8e19 overflow to infinity.
    return std::sqrt(Dot3(a, a));
}
template <typename T, typename C> constexpr Simd<T, 4, C> Cross3(const Simd<T, 4, C>& a, const Simd<T, 4, C>& b) {
    // Right-handed: {1, 0, 0} with {0, 1, 0} gives {0, 0, 1}, and swapping the operands flips the
    // sign. The fourth lane is set to 0 whatever the inputs hold there.
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0], T(0)};
}

} // namespace tarvo
