#pragma once

#include <cstddef>

namespace tarvo {

// A fixed-size array of the product of its extents, stored contiguously in row-major order with
// no header: NdArray<float, 3> is a 3-vector of 12 bytes, NdArray<float, 6, 6> a 6 x 6 block.
// An aggregate: NdArray<float, 3>{1, 2, 3}; a default-constructed array is zero.
template <typename T, size_t... N> struct NdArray {
    static_assert(sizeof...(N) >= 1, "NdArray needs at least one extent");
    static_assert(((N > 0) && ...), "NdArray extents must be positive");

    using value_type = T;
    static constexpr size_t kNumElements = (N * ...);
    static constexpr size_t kRank = sizeof...(N);

    T _elements[kNumElements]{};

    // Flat (row-major) element access.
    constexpr T& operator[](size_t index) { return _elements[index]; }
    constexpr const T& operator[](size_t index) const { return _elements[index]; }

    // Element access by one index per extent.
    template <typename... I>
    requires(sizeof...(I) == sizeof...(N)) constexpr T& operator()(I... indices) {
        return _elements[FlatIndex(static_cast<size_t>(indices)...)];
    }
    template <typename... I>
    requires(sizeof...(I) == sizeof...(N)) constexpr const T& operator()(I... indices) const {
        return _elements[FlatIndex(static_cast<size_t>(indices)...)];
    }

    static constexpr size_t size() { return kNumElements; }
    constexpr T* data() { return _elements; }
    constexpr const T* data() const { return _elements; }
    constexpr T* begin() { return _elements; }
    constexpr T* end() { return _elements + kNumElements; }
    constexpr const T* begin() const { return _elements; }
    constexpr const T* end() const { return _elements + kNumElements; }

    friend constexpr bool operator==(const NdArray& a, const NdArray& b) {
        for (size_t i = 0; i < kNumElements; ++i) {
            if (!(a._elements[i] == b._elements[i])) {
                return false;
            }
        }
        return true;
    }

private:
    template <typename... I> static constexpr size_t FlatIndex(I... indices) {
        const size_t extents[] = {N...};
        const size_t values[] = {indices...};
        size_t flat = 0;
        for (size_t d = 0; d < kRank; ++d) {
            flat = flat * extents[d] + values[d];
        }
        return flat;
    }
};

} // namespace tarvo
