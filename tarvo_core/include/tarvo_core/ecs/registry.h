#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/context.h"
#include "tarvo_core/ecs/entity.h"
#include "tarvo_core/ecs/signal.h"
#include "tarvo_core/ecs/sparse_set.h"
#include "tarvo_core/ecs/storage.h"
#include "tarvo_core/ecs/type_info.h"
#include "tarvo_core/ecs/view.h"
#include "tarvo_core/export.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::entity_store {

template <typename Entity> class basic_registry;

// The data store of one simulation scene: entities, one storage per component type and a context
// of scene-wide values.
//
// Entities: the first create() returns entity 0; destroy() releases the index with its version
// advanced, and create() reuses released indices last-in-first-out. valid(e) compares the whole
// value (index and version) with the entity list.
//
// Storages are made on first request (storage<T>(), an add, a non-const view or a signal sink)
// and are kept, and walked, in the order they were made. Look-ups (get, try_get, all_of, any_of,
// none_of, remove) never make a storage. Storage look-up by type is an indexed table.
//
// Not synchronised: concurrent readers are fine while nobody adds or removes entities,
// components, storages or context values.
template <> class TARVO_CORE_API basic_registry<entity> {
public:
    using entity_type = entity;
    using size_type = size_t;

    // (id, storage) pairs in creation order.
    class storage_range {
    public:
        class iterator {
        public:
            using value_type = std::pair<id_type, basic_sparse_set&>;
            iterator(const basic_registry* owner, size_t position) noexcept : _owner(owner), _position(position) {}
            value_type operator*() const noexcept {
                const auto& entry = _owner->_pools[_position];
                return {entry.first, *entry.second};
            }
            iterator& operator++() noexcept {
                ++_position;
                return *this;
            }
            friend bool operator==(const iterator& a, const iterator& b) noexcept { return a._position == b._position; }

        private:
            const basic_registry* _owner;
            size_t _position;
        };

        explicit storage_range(const basic_registry* owner) noexcept : _owner(owner) {}
        iterator begin() const noexcept { return iterator(_owner, 0); }
        // Storages made while walking are visited too.
        iterator end() const noexcept { return iterator(_owner, _owner->_pools.size()); }
        size_t size() const noexcept { return _owner->_pools.size(); }

    private:
        const basic_registry* _owner;
    };

    basic_registry() = default;
    // Storages go first, in the reverse order of their creation, each destroying its components
    // from the last packed to the first (no signals run); then the context values.
    ~basic_registry();
    // Storages point back at their registry, so a registry stays where it was made.
    basic_registry(const basic_registry&) = delete;
    basic_registry& operator=(const basic_registry&) = delete;

    // ---- entities

    entity create() {
        entity e;
        if (!_free.empty()) {
            const uint32_t index = _free.back();
            _free.pop_back();
            e = entity_traits::construct(index, entity_traits::to_version(_entities[index]));
            _entities[index] = e;
        } else {
            const size_t index = _entities.size();
            TARVO_ASSERT_MSG(index < entity_traits::index_mask, "The registry has no entity index left.");
            e = entity_traits::construct(static_cast<uint32_t>(index), 0);
            _entities.push_back(e);
        }
        ++_alive;
        return e;
    }
    // Removes e from every storage (in creation order, destruction signals included), then
    // releases its index with the version advanced. e must be valid.
    void destroy(entity e) {
        TARVO_ASSERT_MSG(valid(e), "Invalid entity.");
        // By index: destruction listeners may make new storages.
        for (size_t i = 0; i < _pools.size(); ++i) {
            _pools[i].second->remove(e);
        }
        // A listener may have destroyed the entity already.
        if (valid(e)) {
            release(e);
        }
    }
    bool valid(entity e) const noexcept {
        const uint32_t index = entity_traits::to_index(e);
        return index < _entities.size() && _entities[index] == e;
    }
    // The number of live entities.
    size_type alive() const noexcept { return _alive; }

    // Raised whenever an entity gains or loses a component (in any storage) and whenever a context
    // value is made or destroyed; never lowered. The same epoch again means that every entity has
    // the components it had and each component and context value is where it was, so what was
    // looked up then may be used without looking it up again. Changing a value raises nothing.
    uint64_t structure_epoch() const noexcept { return _structureEpoch.load(std::memory_order_relaxed) + _ctx.epoch(); }

    // Empties every storage in creation order (entities from the last packed to the first, with
    // destruction signals), then releases every entity.
    void clear();
    // Empties the storages of the given types.
    template <typename... T> void clear() { (clear_one<T>(), ...); }

    // ---- storages

    template <typename T> basic_storage<std::remove_const_t<T>>& storage() {
        using U = std::remove_const_t<T>;
        if (auto* existing = find_storage<U>()) {
            return *existing;
        }
        return static_cast<basic_storage<U>&>(
            add_storage(type_index<U>::value(), std::make_unique<basic_storage<U>>(*this)));
    }
    // A const registry makes nothing: null when the storage does not exist.
    template <typename T> const basic_storage<std::remove_const_t<T>>* storage() const noexcept {
        return find_storage<std::remove_const_t<T>>();
    }
    // The storage with this id, or null.
    basic_sparse_set* storage(id_type id) noexcept { return id < _byIndex.size() ? _byIndex[id] : nullptr; }
    const basic_sparse_set* storage(id_type id) const noexcept { return id < _byIndex.size() ? _byIndex[id] : nullptr; }
    storage_range storage() const noexcept { return storage_range(this); }

    // ---- components

    // Adds T to e (which must be valid and lack T) and runs the construction signal.
    template <typename T, typename... Args> decltype(auto) emplace(entity e, Args&&... args) {
        TARVO_ASSERT_MSG(valid(e), "Invalid entity.");
        return storage<T>().emplace(e, std::forward<Args>(args)...);
    }
    // Adds T (construction signal) or replaces it (update signal).
    template <typename T, typename... Args> decltype(auto) emplace_or_replace(entity e, Args&&... args) {
        TARVO_ASSERT_MSG(valid(e), "Invalid entity.");
        auto& pool = storage<T>();
        if (pool.contains(e)) {
            return replace_in(pool, e, std::forward<Args>(args)...);
        }
        return pool.emplace(e, std::forward<Args>(args)...);
    }
    // Replaces e's T with one built from args and runs the update signal. e must have T.
    template <typename T, typename... Args> decltype(auto) replace(entity e, Args&&... args) {
        auto* pool = find_storage<T>();
        TARVO_ASSERT_MSG(pool != nullptr && pool->contains(e), "The entity does not have this component.");
        return replace_in(*pool, e, std::forward<Args>(args)...);
    }
    // Calls each func with e's T and runs the update signal. e must have T.
    template <typename T, typename... Func> decltype(auto) patch(entity e, Func&&... func) {
        auto* pool = find_storage<T>();
        TARVO_ASSERT_MSG(pool != nullptr && pool->contains(e), "The entity does not have this component.");
        return pool->patch(e, std::forward<Func>(func)...);
    }
    template <typename T, typename... Args> decltype(auto) get_or_emplace(entity e, Args&&... args) {
        TARVO_ASSERT_MSG(valid(e), "Invalid entity.");
        auto& pool = storage<T>();
        if constexpr (std::is_empty_v<T>) {
            if (!pool.contains(e)) {
                pool.emplace(e, std::forward<Args>(args)...);
            }
        } else {
            if (T* existing = pool.try_get(e)) {
                return *existing;
            }
            return pool.emplace(e, std::forward<Args>(args)...);
        }
    }

    // Removes the given types from e where present (destruction signals first); returns how many
    // were removed.
    template <typename... T> size_type remove([[maybe_unused]] entity e) {
        return (size_type(0) + ... + size_type(remove_one<T>(e)));
    }
    // Removes the given types from e, which must have each of them.
    template <typename... T> void erase(entity e) {
        TARVO_ASSERT_MSG(all_of<T...>(e), "The entity does not have this component.");
        remove<T...>(e);
    }

    template <typename... T> TARVO_ECS_INLINE bool all_of([[maybe_unused]] entity e) const noexcept {
        return (has<T>(e) && ...);
    }
    template <typename... T> TARVO_ECS_INLINE bool any_of([[maybe_unused]] entity e) const noexcept {
        return (has<T>(e) || ...);
    }
    template <typename... T> bool none_of(entity e) const noexcept { return !any_of<T...>(e); }

    // e's components (e must have them): one reference, or a tuple of references. A const type
    // gives a const reference.
    template <typename... T> TARVO_ECS_INLINE decltype(auto) get(entity e) {
        if constexpr (sizeof...(T) == 1) {
            return (get_one<T...>(e));
        } else {
            return std::forward_as_tuple(get_one<T>(e)...);
        }
    }
    template <typename... T> TARVO_ECS_INLINE decltype(auto) get(entity e) const {
        if constexpr (sizeof...(T) == 1) {
            return (get_one<const T...>(e));
        } else {
            return std::forward_as_tuple(get_one<const T>(e)...);
        }
    }
    // e's components or null: one pointer, or a tuple of pointers.
    template <typename... T> TARVO_ECS_INLINE auto try_get(entity e) noexcept {
        if constexpr (sizeof...(T) == 1) {
            return try_get_one<T...>(e);
        } else {
            return std::make_tuple(try_get_one<T>(e)...);
        }
    }
    template <typename... T> TARVO_ECS_INLINE auto try_get(entity e) const noexcept {
        if constexpr (sizeof...(T) == 1) {
            return try_get_one<const T...>(e);
        } else {
            return std::make_tuple(try_get_one<const T>(e)...);
        }
    }

    // ---- views and signals

    template <typename... T, typename... X>
    basic_view<get_t<T...>, exclude_t<X...>> view(exclude_t<X...> = exclude_t<X...>{}) {
        return basic_view<get_t<T...>, exclude_t<X...>>(&storage<T>()...,
                                                        {static_cast<const basic_sparse_set*>(&storage<X>())...});
    }
    template <typename... T, typename... X>
    basic_view<get_t<const T...>, exclude_t<X...>> view(exclude_t<X...> = exclude_t<X...>{}) const {
        return basic_view<get_t<const T...>, exclude_t<X...>>(
            find_storage<T>()..., {static_cast<const basic_sparse_set*>(find_storage<X>())...});
    }

    template <typename T> sink on_construct() { return storage<T>().on_construct(); }
    template <typename T> sink on_update() { return storage<T>().on_update(); }
    template <typename T> sink on_destroy() { return storage<T>().on_destroy(); }

    // ---- context

    context& ctx() noexcept { return _ctx; }
    const context& ctx() const noexcept { return _ctx; }
    template <typename T> T* try_ctx() noexcept { return _ctx.find<T>(); }
    template <typename T> const T* try_ctx() const noexcept { return _ctx.find<T>(); }

private:
    template <typename T> TARVO_ECS_INLINE basic_storage<std::remove_const_t<T>>* find_storage() const noexcept {
        const id_type index = type_index<T>::value();
        return index < _byIndex.size() ? static_cast<basic_storage<std::remove_const_t<T>>*>(_byIndex[index]) : nullptr;
    }

    template <typename T> TARVO_ECS_INLINE bool has(entity e) const noexcept {
        const basic_sparse_set* pool = find_storage<T>();
        return pool != nullptr && pool->contains(e);
    }
    template <typename T> bool remove_one(entity e) {
        auto* pool = find_storage<T>();
        return pool != nullptr && pool->remove(e);
    }
    template <typename T> void clear_one() {
        if (basic_sparse_set* pool = find_storage<T>()) {
            pool->clear();
        }
    }
    template <typename T> TARVO_ECS_INLINE T& get_one(entity e) const {
        auto* pool = find_storage<T>();
        TARVO_ASSERT_MSG(pool != nullptr, "The entity does not have this component.");
        return pool->get(e);
    }
    template <typename T> TARVO_ECS_INLINE T* try_get_one(entity e) const noexcept {
        auto* pool = find_storage<T>();
        return pool == nullptr ? nullptr : pool->try_get(e);
    }

    template <typename Pool, typename... Args> static decltype(auto) replace_in(Pool& pool, entity e, Args&&... args) {
        using T = typename Pool::value_type;
        if constexpr (std::is_empty_v<T>) {
            pool.patch(e);
        } else {
            return pool.patch(e, [&](T& value) { value = detail::make_value<T>(std::forward<Args>(args)...); });
        }
    }

    basic_sparse_set& add_storage(id_type index, std::unique_ptr<basic_sparse_set> pool);
    void release(entity e) {
        const uint32_t index = entity_traits::to_index(e);
        _entities[index] = entity_traits::construct(entity_traits::index_mask,
                                                    entity_traits::next_version(entity_traits::to_version(e)));
        _free.push_back(index);
        --_alive;
    }

    // Per index: the live entity, or, for a released index, the null index with the version the
    // next entity at that index will carry.
    std::vector<entity> _entities;
    // Released indices; the last released is reused first.
    std::vector<uint32_t> _free;
    size_type _alive = 0;
    // Storages in creation order, and by type index.
    std::vector<std::pair<id_type, std::unique_ptr<basic_sparse_set>>> _pools;
    std::vector<basic_sparse_set*> _byIndex;
    context _ctx;
    // Raised by the storages (basic_sparse_set), atomically: storages of different types may gain
    // entities from different threads at once.
    std::atomic<uint64_t> _structureEpoch{0};
    friend class basic_sparse_set;
};

} // namespace tarvo::entity_store

// The names the scene code uses for the registry.
namespace entt = ::tarvo::entity_store;
