#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/sparse_set.h"
#include "tarvo_core/utils/allocator.h"

namespace tarvo::entity_store {

namespace detail {

// Constructs a T from args: with parentheses where T has such a constructor, else as an aggregate.
template <typename T, typename... Args> T* construct_value(T* where, Args&&... args) {
    if constexpr (std::is_constructible_v<T, Args&&...>) {
        return ::new (static_cast<void*>(where)) T(std::forward<Args>(args)...);
    } else {
        return ::new (static_cast<void*>(where)) T{std::forward<Args>(args)...};
    }
}

template <typename T, typename... Args> T make_value(Args&&... args) {
    if constexpr (std::is_constructible_v<T, Args&&...>) {
        return T(std::forward<Args>(args)...);
    } else {
        return T{std::forward<Args>(args)...};
    }
}

} // namespace detail

// The storage of one component type: the sparse set of its entities plus their components, in the
// same packed order. Components live in pages of page_size elements that never move, so a
// reference to a component stays valid until that component is removed or moved by a removal;
// growing the storage never moves components. Components need only be move-constructible.
template <typename T, typename = void> class basic_storage final : public basic_sparse_set {
    static_assert(!std::is_const_v<T> && !std::is_reference_v<T> && std::is_object_v<T>, "Invalid component type");
    static_assert(std::is_move_constructible_v<T> && std::is_destructible_v<T>,
                  "Components must be move-constructible and destructible");

public:
    using value_type = T;

    explicit basic_storage(registry& owner) noexcept : basic_sparse_set(type_id<T>(), owner) {}

    ~basic_storage() override {
        for (size_type position = size(); position != 0; --position) {
            std::destroy_at(slot(position - 1));
        }
        for (const auto& [block, numPages] : _blocks) {
            GetDefaultAllocator()->Deallocate(block, numPages * kPageBytes, alignof(T));
        }
    }

    // Adds e with a component built from args, then runs the construction signal. e must not be in
    // the storage yet.
    template <typename... Args> T& emplace(entity e, Args&&... args) {
        TARVO_ASSERT_MSG(!contains(e), "The entity already has this component.");
        const size_type position = size();
        if (position / page_size >= _pages.size()) [[unlikely]] {
            add_pages();
        }
        T* value = detail::construct_value(slot(position), std::forward<Args>(args)...);
        try {
            push_entity(e);
        } catch (...) {
            std::destroy_at(value);
            throw;
        }
        if (_onConstruct.empty()) {
            return *value;
        }
        _onConstruct.publish(owner(), e);
        return get(e);
    }

    // Calls each func with e's component, then runs the update signal.
    template <typename... Func> T& patch(entity e, Func&&... func) {
        T& value = get(e);
        (std::forward<Func>(func)(value), ...);
        if (_onUpdate.empty()) {
            return value;
        }
        _onUpdate.publish(owner(), e);
        return get(e);
    }

    // Removes e when present (destruction signal first); returns whether it was present.
    bool remove(entity e) {
        return remove_with(e, [this](size_type position) { this->basic_storage::pop_payload(position); });
    }

    TARVO_ECS_INLINE T& get(entity e) { return *slot(index(e)); }
    TARVO_ECS_INLINE const T& get(entity e) const { return *slot(index(e)); }
    TARVO_ECS_INLINE T* try_get(entity e) noexcept {
        const size_type position = find_index(e);
        return position == npos ? nullptr : slot(position);
    }
    TARVO_ECS_INLINE const T* try_get(entity e) const noexcept {
        const size_type position = find_index(e);
        return position == npos ? nullptr : slot(position);
    }

    // The component at a packed position (below size()).
    T& value_at(size_type position) noexcept { return *slot(position); }
    const T& value_at(size_type position) const noexcept { return *slot(position); }

    // The page table: pointers to pages of page_size components, in packed order.
    T* const* raw() noexcept { return _pages.data(); }
    const T* const* raw() const noexcept { return _pages.data(); }

private:
    static constexpr size_t kPageBytes = page_size * sizeof(T);
    // Pages are allocated in blocks of consecutive pages, twice as many each time up to about
    // 1 MiB a block: a large storage then lies in long runs of memory that the processor streams
    // through as fast as one array, while a small one takes a single page.
    static constexpr size_t kMaxPagesPerBlock = std::max<size_t>(1, (size_t(1) << 20) / kPageBytes);

    void add_pages() {
        const size_t numPages = std::clamp<size_t>(_pages.size(), 1, kMaxPagesPerBlock);
        _pages.reserve(_pages.size() + numPages);
        _blocks.reserve(_blocks.size() + 1);
        T* block = static_cast<T*>(GetDefaultAllocator()->Allocate(numPages * kPageBytes, alignof(T)));
        _blocks.emplace_back(block, numPages);
        for (size_t i = 0; i < numPages; ++i) {
            _pages.push_back(block + i * page_size);
        }
    }

    TARVO_ECS_INLINE T* slot(size_type position) const noexcept {
        return _pages[position / page_size] + position % page_size;
    }

    void pop_payload(size_type position) final {
        T* hole = slot(position);
        std::destroy_at(hole);
        const size_type last = size() - 1;
        if (position != last) {
            T* moved = slot(last);
            ::new (static_cast<void*>(hole)) T(std::move(*moved));
            std::destroy_at(moved);
        }
    }

    std::vector<T*> _pages;
    // The allocations behind the pages, with their page counts.
    std::vector<std::pair<T*, size_t>> _blocks;
};

// Empty types (tags) keep their entities only: no payload, no pages.
template <typename T> class basic_storage<T, std::enable_if_t<std::is_empty_v<T>>> final : public basic_sparse_set {
    static_assert(!std::is_const_v<T> && !std::is_reference_v<T>, "Invalid component type");

public:
    using value_type = T;

    explicit basic_storage(registry& owner) noexcept : basic_sparse_set(type_id<T>(), owner) {}

    // Adds e, then runs the construction signal. Arguments build a throw-away T, so a tag can be
    // added as emplace(e) or emplace(e, T{}).
    template <typename... Args> void emplace(entity e, Args&&... args) {
        TARVO_ASSERT_MSG(!contains(e), "The entity already has this component.");
        if constexpr (sizeof...(Args) != 0) {
            [[maybe_unused]] const T value = detail::make_value<T>(std::forward<Args>(args)...);
        }
        push_entity(e);
        _onConstruct.publish(owner(), e);
    }

    // Runs the update signal for e, which must be in the storage; the functions get a T to look at.
    template <typename... Func> void patch(entity e, Func&&... func) {
        TARVO_ASSERT_MSG(contains(e), "The entity is not in this storage.");
        if constexpr (sizeof...(Func) != 0) {
            T value{};
            (std::forward<Func>(func)(value), ...);
        }
        _onUpdate.publish(owner(), e);
    }

    // Removes e when present (destruction signal first); returns whether it was present.
    bool remove(entity e) {
        return remove_with(e, [](size_type) {});
    }

    // An empty object stands for the component of every entity in the storage, so generic code
    // can take a tag by reference or pointer.
    T& get(entity e) const {
        TARVO_ASSERT_MSG(contains(e), "The entity is not in this storage.");
        return shared_value();
    }
    T* try_get(entity e) const noexcept { return contains(e) ? &shared_value() : nullptr; }

private:
    static T& shared_value() noexcept {
        static T value{};
        return value;
    }
};

} // namespace tarvo::entity_store
