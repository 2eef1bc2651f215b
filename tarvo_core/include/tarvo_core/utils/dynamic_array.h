#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tarvo_core/utils/allocator.h"

namespace tarvo {

// The engine's growable array. Its storage is taken from and returned to the tarvo::Allocator
// chosen per array (the process-wide default allocator unless given), always with the byte size
// capacity x sizeof(T) and the alignment of T.
//
// Appends grow the capacity by half (8 at least) and move, never copy, the elements into the new
// storage, so arrays of arrays and of strings grow without deep copies. Element access,
// iteration and size queries use the standard sequence spellings, so range-for, algorithms and
// generic code written for std::vector accept the array too.
template <typename T> class DynamicArray {
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    DynamicArray() noexcept : _allocator(GetDefaultAllocator()) {}
    // A null allocator stands for the default allocator.
    explicit DynamicArray(Allocator* allocator) noexcept : _allocator(allocator ? allocator : GetDefaultAllocator()) {}
    DynamicArray(std::initializer_list<T> values, Allocator* allocator = nullptr) : DynamicArray(allocator) {
        if (values.size() != 0) {
            Reallocate(values.size());
            std::uninitialized_copy(values.begin(), values.end(), _begin);
            _end = _begin + values.size();
        }
    }

    // The copy lives on the source's allocator with capacity exactly the source's size.
    DynamicArray(const DynamicArray& other) : _allocator(other._allocator) {
        const size_t count = other.size();
        _begin = AllocateElements(count);
        _capacityEnd = _begin + count;
        _end = _begin;
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (count != 0) {
                std::memcpy(static_cast<void*>(_begin), other._begin, count * sizeof(T));
            }
            _end = _begin + count;
        } else {
            try {
                for (const T& value : other) {
                    ::new (static_cast<void*>(_end)) T(value);
                    ++_end;
                }
            } catch (...) {
                DestroyAndRelease();
                throw;
            }
        }
    }

    // Takes the storage; the source keeps its allocator and is left empty with no storage.
    DynamicArray(DynamicArray&& other) noexcept
        : _begin(std::exchange(other._begin, nullptr)), _end(std::exchange(other._end, nullptr)),
          _capacityEnd(std::exchange(other._capacityEnd, nullptr)), _allocator(other._allocator) {}

    ~DynamicArray() { DestroyAndRelease(); }

    // Keeps this array's allocator; storage is replaced (without carrying elements over) only when
    // too small for the source.
    DynamicArray& operator=(const DynamicArray& other) {
        if (this == &other) {
            return *this;
        }
        const size_t count = other.size();
        if (capacity() < count) {
            DestroyRange(_begin, _end);
            _end = _begin;
            Reallocate(count);
        }
        const size_t common = std::min(size(), count);
        std::copy(other._begin, other._begin + common, _begin);
        if (count > common) {
            std::uninitialized_copy(other._begin + common, other._end, _end);
        } else {
            DestroyRange(_begin + count, _end);
        }
        _end = _begin + count;
        return *this;
    }

    // Steals the storage when both allocators are equal (this array keeps its own allocator
    // pointer); otherwise moves the elements over and clears the source, whose storage stays.
    DynamicArray& operator=(DynamicArray&& other) {
        if (this == &other) {
            return *this;
        }
        DestroyRange(_begin, _end);
        _end = _begin;
        if (_allocator == other._allocator || _allocator->IsEqual(*other._allocator)) {
            ReleaseStorage();
            _begin = std::exchange(other._begin, nullptr);
            _end = std::exchange(other._end, nullptr);
            _capacityEnd = std::exchange(other._capacityEnd, nullptr);
            return *this;
        }
        const size_t count = other.size();
        if (capacity() < count) {
            Reallocate(count);
        }
        std::uninitialized_move(other._begin, other._end, _begin);
        _end = _begin + count;
        other.Clear();
        return *this;
    }

    // Storage and growth.

    // Reallocates to capacity exactly n when n exceeds the capacity.
    void Reserve(size_t n) {
        if (n > capacity()) {
            Reallocate(n);
        }
    }

    // New elements are value-initialised (zero for scalars); shrinking destroys from the back.
    // The capacity never shrinks.
    void Resize(size_t n) {
        if (n <= size()) {
            ShrinkTo(n);
            return;
        }
        GrowStorageForResize(n);
        std::uninitialized_value_construct(_end, _begin + n);
        _end = _begin + n;
    }

    // Grows to n elements without initialising the new ones, for trivial element types that the
    // caller writes right after: large arrays filled by parallel tasks then have their pages first
    // touched by the threads that write them instead of by one serial zero fill.
    void ResizeUninitialized(size_t n) requires(
        std::is_trivially_default_constructible_v<T>&& std::is_trivially_destructible_v<T>) {
        if (n <= size()) {
            _end = _begin + n;
            return;
        }
        GrowStorageForResize(n);
        _end = _begin + n;
    }

    void Resize(size_t n, const T& fill) {
        if (n <= size()) {
            ShrinkTo(n);
            return;
        }
        if (n > capacity() && IsInside(std::addressof(fill))) {
            // The fill value lives in the storage about to be released.
            const T copy(fill);
            GrowStorageForResize(n);
            std::uninitialized_fill(_end, _begin + n, copy);
        } else {
            GrowStorageForResize(n);
            std::uninitialized_fill(_end, _begin + n, fill);
        }
        _end = _begin + n;
    }

    // Destroys every element from the last to the first; the storage stays.
    void Clear() noexcept {
        DestroyRange(_begin, _end);
        _end = _begin;
    }

    void reserve(size_t n) { Reserve(n); }
    void resize(size_t n) { Resize(n); }
    void resize(size_t n, const T& fill) { Resize(n, fill); }
    void clear() noexcept { Clear(); }

    // Appending and inserting.

    template <typename... Args> T& emplace_back(Args&&... args) {
        if (_end == _capacityEnd) [[unlikely]] {
            // The arguments may refer to elements of this array: build the value before the
            // storage moves.
            T value(std::forward<Args>(args)...);
            Reallocate(GrowthCapacity());
            ::new (static_cast<void*>(_end)) T(std::move(value));
        } else {
            ::new (static_cast<void*>(_end)) T(std::forward<Args>(args)...);
        }
        return *_end++;
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    void pop_back() {
        --_end;
        std::destroy_at(_end);
    }

    // Inserts before position; returns the inserted element.
    template <typename... Args> iterator emplace(const_iterator position, Args&&... args) {
        const size_t index = static_cast<size_t>(position - _begin);
        if (index == size()) {
            emplace_back(std::forward<Args>(args)...);
            return _begin + index;
        }
        T value(std::forward<Args>(args)...);
        if (_end == _capacityEnd) {
            Reallocate(GrowthCapacity());
        }
        ::new (static_cast<void*>(_end)) T(std::move(_end[-1]));
        ++_end;
        std::move_backward(_begin + index, _end - 2, _end - 1);
        _begin[index] = std::move(value);
        return _begin + index;
    }
    iterator insert(const_iterator position, const T& value) { return emplace(position, value); }
    iterator insert(const_iterator position, T&& value) { return emplace(position, std::move(value)); }

    // Removes [first, last); later elements move down. Returns the element after the removed ones.
    iterator erase(const_iterator first, const_iterator last) {
        T* target = _begin + (first - _begin);
        T* source = _begin + (last - _begin);
        if (target != source) {
            T* newEnd = std::move(source, _end, target);
            DestroyRange(newEnd, _end);
            _end = newEnd;
        }
        return target;
    }
    iterator erase(const_iterator position) { return erase(position, position + 1); }

    // Element access and queries.

    T& operator[](size_t index) { return _begin[index]; }
    const T& operator[](size_t index) const { return _begin[index]; }
    T& front() { return *_begin; }
    const T& front() const { return *_begin; }
    T& back() { return _end[-1]; }
    const T& back() const { return _end[-1]; }
    T* data() noexcept { return _begin; }
    const T* data() const noexcept { return _begin; }

    iterator begin() noexcept { return _begin; }
    iterator end() noexcept { return _end; }
    const_iterator begin() const noexcept { return _begin; }
    const_iterator end() const noexcept { return _end; }
    const_iterator cbegin() const noexcept { return _begin; }
    const_iterator cend() const noexcept { return _end; }

    size_t size() const noexcept { return static_cast<size_t>(_end - _begin); }
    size_t capacity() const noexcept { return static_cast<size_t>(_capacityEnd - _begin); }
    bool empty() const noexcept { return _end == _begin; }
    Allocator* GetAllocator() const noexcept { return _allocator; }

    friend bool operator==(const DynamicArray& a, const DynamicArray& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    bool IsInside(const T* pointer) const {
        return std::less_equal<const T*>()(_begin, pointer) && std::less<const T*>()(pointer, _end);
    }

    // max(size + size / 2, size + 1), at least 8: capacities run 8, 12, 18, 27, 40, ...
    size_t GrowthCapacity() const {
        const size_t count = size();
        return std::max<size_t>(std::max(count + count / 2, count + 1), 8);
    }

    void GrowStorageForResize(size_t n) {
        if (n <= capacity()) {
            return;
        }
        // An array that never had storage takes exactly n; otherwise the capacity grows by half.
        const size_t newCapacity = _begin == nullptr ? n : std::max<size_t>(std::max(capacity() * 3 / 2, n), 8);
        Reallocate(newCapacity);
    }

    void ShrinkTo(size_t n) {
        DestroyRange(_begin + n, _end);
        _end = _begin + n;
    }

    T* AllocateElements(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(_allocator->Allocate(count * sizeof(T), alignof(T)));
    }

    void ReleaseStorage() noexcept {
        if (_begin != nullptr) {
            _allocator->Deallocate(_begin, capacity() * sizeof(T), alignof(T));
        }
        _begin = _end = _capacityEnd = nullptr;
    }

    // Destroys from the last element to the first.
    static void DestroyRange(T* first, T* last) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            while (last != first) {
                --last;
                std::destroy_at(last);
            }
        }
    }

    void DestroyAndRelease() noexcept {
        DestroyRange(_begin, _end);
        ReleaseStorage();
    }

    void Reallocate(size_t newCapacity) {
        if (_begin == _end) {
            // Nothing to carry over: release first, so an arena gets its memory back in order.
            ReleaseStorage();
            _begin = _end = AllocateElements(newCapacity);
            _capacityEnd = _begin + newCapacity;
            return;
        }
        T* newBegin = AllocateElements(newCapacity);
        const size_t count = size();
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(newBegin), _begin, count * sizeof(T));
        } else {
            // From the last element to the first, each old element destroyed right after its move.
            for (size_t i = count; i-- > 0;) {
                ::new (static_cast<void*>(newBegin + i)) T(std::move(_begin[i]));
                std::destroy_at(_begin + i);
            }
        }
        _end = _begin;
        ReleaseStorage();
        _begin = newBegin;
        _end = newBegin + count;
        _capacityEnd = newBegin + newCapacity;
    }

    T* _begin = nullptr;
    T* _end = nullptr;
    T* _capacityEnd = nullptr;
    Allocator* _allocator;
};

} // namespace tarvo
