#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace span_impl {

template <typename C, typename T>
concept ContiguousSourceOf = requires(C& c) {
    std::data(c);
    std::size(c);
}
&&std::is_convertible_v<std::remove_pointer_t<decltype(std::data(std::declval<C&>()))> (*)[], T (*)[]>;

} // namespace span_impl

// A non-owning view of count consecutive elements. Element access and size queries use the
// standard spellings, so spans work with range-for, algorithms and generic container code.
template <typename T, typename SizeT = unsigned long> class Span {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = SizeT;
    using iterator = T*;
    using const_iterator = T*;
    using pointer = T*;
    using reference = T&;

    constexpr Span() = default;
    constexpr Span(T* data, SizeT count) : _data(data), _count(count) {}
    template <size_t N> constexpr Span(T (&array)[N]) : _data(array), _count(N) {}
    // Any contiguous container or view (std::vector, std::string, DynamicArray, NdArray, another
    // Span, ...). Views of mutable elements only bind to lvalues, so they cannot dangle at once.
    template <typename C>
    requires(!std::is_same_v<std::remove_cvref_t<C>, Span> &&
             span_impl::ContiguousSourceOf<std::remove_reference_t<C>, T> &&
             (std::is_const_v<T> || std::is_lvalue_reference_v<C>)) constexpr Span(C&& container)
        : _data(std::data(container)), _count(static_cast<SizeT>(std::size(container))) {}

    constexpr T* data() const { return _data; }
    constexpr SizeT size() const { return _count; }
    constexpr size_t size_bytes() const { return static_cast<size_t>(_count) * sizeof(T); }
    constexpr bool empty() const { return _count == 0; }

    constexpr T& operator[](SizeT index) const { return _data[index]; }
    constexpr T& front() const { return _data[0]; }
    constexpr T& back() const { return _data[_count - 1]; }

    constexpr T* begin() const { return _data; }
    constexpr T* end() const { return _data + _count; }

    // Elements [offset, offset + count); the range must lie inside the span.
    constexpr Span subspan(SizeT offset, SizeT count) const {
        TARVO_ASSERT(offset <= _count && count <= _count - offset);
        return Span(_data + offset, count);
    }
    constexpr Span subspan(SizeT offset) const {
        TARVO_ASSERT(offset <= _count);
        return Span(_data + offset, _count - offset);
    }

private:
    T* _data = nullptr;
    SizeT _count = 0;
};

template <typename T, size_t N> Span(T (&)[N]) -> Span<T>;
template <typename C>
requires requires(C& c) {
    std::data(c);
    std::size(c);
}
Span(C&)->Span<std::remove_pointer_t<decltype(std::data(std::declval<C&>()))>>;

} // namespace tarvo
