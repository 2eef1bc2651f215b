#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/span.h"

// Whole-array tests used when validating data read from files. Each is one pass without
// allocation, written branch-free so that the compiler can run it several lanes at a time.

namespace tarvo {

// A float is infinite or NaN exactly when its exponent bits are all ones.
inline bool IsFiniteBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return (bits & 0x7f800000u) != 0x7f800000u;
}

inline bool AllFinite(Span<const float> values) {
    const float* data = values.data();
    const size_t count = values.size();
    uint32_t nonFinite = 0;
    for (size_t i = 0; i < count; ++i) {
        nonFinite |= static_cast<uint32_t>(!IsFiniteBits(data[i]));
    }
    return nonFinite == 0;
}

// Smallest and largest value of a non-empty array.
template <typename T> std::pair<T, T> MinMaxOf(Span<const T> values) {
    TARVO_ASSERT_MSG(!values.empty(), "Cannot compute min/max of an empty array");
    T lo = values[0];
    T hi = values[0];
    const size_t count = values.size();
    for (size_t i = 1; i < count; ++i) {
        const T v = values[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return {lo, hi};
}

} // namespace tarvo
