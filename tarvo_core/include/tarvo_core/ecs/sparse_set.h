#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvo_core/ecs/entity.h"
#include "tarvo_core/ecs/signal.h"
#include "tarvo_core/ecs/type_info.h"
#include "tarvo_core/export.h"
#include "tarvo_core/utils/debug_inl.h"

// Look-ups of an entity's components are the registry's hottest code (hundreds a body and step):
// they are small and always inlined, which gcc otherwise declines for a function used in so many
// places.
#if defined(__GNUC__)
#define TARVO_ECS_INLINE inline __attribute__((always_inline))
#else
#define TARVO_ECS_INLINE inline
#endif

namespace tarvo::entity_store {

// The type-independent part of a storage: a sparse set of entities.
//
// The packed list holds the storage's entities contiguously; the sparse table maps an entity's
// index to its position in the packed list together with the version that was added, so a stale
// entity is never taken for the live one. Removal moves the last packed entity into the hole
// (swap and pop): the packed list never has holes, positions 0 to size - 1 are all live.
//
// Iteration (begin/end) walks the packed list from its last element to its first, so removing
// the current entity while iterating neither skips nor repeats an entity.
class TARVO_CORE_API basic_sparse_set {
public:
    using size_type = size_t;
    static constexpr size_type npos = static_cast<size_type>(-1);

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = entity;
        using difference_type = std::ptrdiff_t;
        using pointer = const entity*;
        using reference = entity;

        iterator() = default;
        iterator(const basic_sparse_set* set, size_type offset) noexcept : _set(set), _offset(offset) {}

        entity operator*() const noexcept { return _set->_packed[_offset - 1]; }
        iterator& operator++() noexcept {
            // Removing the current entity shrinks the list by one; any further shrinking is
            // clamped so the walk never reads past the end.
            _offset = std::min(_offset - 1, _set->_packed.size());
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator copy = *this;
            ++*this;
            return copy;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a._offset == b._offset; }

    private:
        const basic_sparse_set* _set = nullptr;
        // One past the position of the current entity; 0 at the end.
        size_type _offset = 0;
    };

    basic_sparse_set(const basic_sparse_set&) = delete;
    basic_sparse_set& operator=(const basic_sparse_set&) = delete;
    virtual ~basic_sparse_set();

    // Whether e (index and version) is in the set.
    TARVO_ECS_INLINE bool contains(entity e) const noexcept { return find_index(e) != npos; }
    // The packed position of e, or npos.
    TARVO_ECS_INLINE size_type find_index(entity e) const noexcept {
        const uint32_t value = to_integral(e);
        const uint32_t index = value & entity_traits::index_mask;
        const size_t page = index / kSparsePage;
        if (page >= _sparse.size() || _sparse[page] == nullptr) {
            return npos;
        }
        const uint32_t slot = _sparse[page][index % kSparsePage];
        // The slot holds the position in its index bits and the stored version in its version
        // bits; an empty slot (all ones) never matches a live entity's version.
        if (slot == kEmptySlot || ((slot ^ value) >> entity_traits::version_shift) != 0) {
            return npos;
        }
        return slot & entity_traits::index_mask;
    }
    // The packed position of e, which must be in the set.
    TARVO_ECS_INLINE size_type index(entity e) const {
        const size_type position = find_index(e);
        TARVO_ASSERT_MSG(position != npos, "The entity is not in this storage.");
        return position;
    }

    size_type size() const noexcept { return _packed.size(); }
    bool empty() const noexcept { return _packed.empty(); }
    // The packed entities, in packed order.
    const entity* data() const noexcept { return _packed.data(); }

    iterator begin() const noexcept { return iterator(this, _packed.size()); }
    iterator end() const noexcept { return iterator(this, 0); }

    // Removes e when present, destruction signal first; returns whether it was present. A
    // destruction listener that removes e from this storage again only confirms the removal in
    // progress.
    bool remove(entity e) {
        return remove_with(e, [this](size_type position) { pop_payload(position); });
    }
    // Removes e, which must be present.
    void erase(entity e) {
        TARVO_ASSERT_MSG(contains(e), "The entity is not in this storage.");
        remove(e);
    }
    // Removes every entity, from the last packed one to the first, each with its destruction signal.
    void clear();
    // Removal never leaves holes, so there is nothing to compact; kept for code that wants the
    // packed list dense before it reads the pages.
    void compact() noexcept {}

    type_info type() const noexcept { return _type; }

    // Changes whenever an entity is added or removed; walks use it to notice that the packed list
    // changed under them.
    uint64_t epoch() const noexcept { return _epoch; }

    // Components are kept in pages of this many elements, and walks go page by page.
    static constexpr size_type page_size = 1024;

    // The number of leading positions at which this set and other hold the same entities. Walks
    // use it to read components by position; the answer is remembered for a few other sets until
    // either set changes, so walking the same storages again costs nothing extra. Safe to call
    // from several threads at once.
    size_type common_prefix(const basic_sparse_set& other) const;

    sink on_construct() noexcept { return sink(_onConstruct); }
    sink on_update() noexcept { return sink(_onUpdate); }
    sink on_destroy() noexcept { return sink(_onDestroy); }

protected:
    basic_sparse_set(type_info type, registry& owner) noexcept;

    // Appends e to the packed list; returns its position. e must not be in the set.
    size_type push_entity(entity e) {
        const uint32_t index = entity_traits::to_index(e);
        TARVO_ASSERT_MSG(index != entity_traits::index_mask, "The null entity cannot be stored.");
        const size_t page = index / kSparsePage;
        if (page >= _sparse.size() || _sparse[page] == nullptr) [[unlikely]] {
            add_sparse_page(index);
        }
        const size_type position = _packed.size();
        _packed.push_back(e);
        ++_epoch;
        _structure->fetch_add(1, std::memory_order_relaxed);
        _sparse[page][index % kSparsePage] = slot_value(e, position);
        return position;
    }
    // remove() with the payload removal given: typed storages pass their own, which the compiler
    // can inline, type-independent callers the virtual one.
    template <typename PopPayload> bool remove_with(entity e, PopPayload&& popPayload) {
        size_type position = find_index(e);
        if (position == npos) {
            return false;
        }
        if (!_onDestroy.empty()) {
            if (e == _removing) {
                return true;
            }
            const entity outer = _removing;
            _removing = e;
            try {
                _onDestroy.publish(*_owner, e);
            } catch (...) {
                _removing = outer;
                throw;
            }
            _removing = outer;
            // The listeners may have moved e inside this storage, or removed it.
            position = find_index(e);
            if (position == npos) {
                return true;
            }
        }
        popPayload(position);
        pop_entity_at(position);
        return true;
    }

    // Removes the entity at position from the entity list (swap and pop); the payload goes first.
    void pop_entity_at(size_type position) {
        const size_type last = _packed.size() - 1;
        const entity removed = _packed[position];
        if (position != last) {
            const entity moved = _packed[last];
            _packed[position] = moved;
            sparse_slot(entity_traits::to_index(moved)) = slot_value(moved, position);
        }
        _packed.pop_back();
        sparse_slot(entity_traits::to_index(removed)) = kEmptySlot;
        ++_epoch;
        _structure->fetch_add(1, std::memory_order_relaxed);
    }

    // Destroys the payload at position and moves the last payload into its place.
    virtual void pop_payload(size_type position) {}

    registry& owner() const noexcept { return *_owner; }

    sigh _onConstruct;
    sigh _onUpdate;
    sigh _onDestroy;

private:
    static constexpr uint32_t kSparsePage = 4096;
    static constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

    // A sparse slot: the entity's version bits over its packed position.
    static uint32_t slot_value(entity e, size_type position) noexcept {
        return (to_integral(e) & ~entity_traits::index_mask) | static_cast<uint32_t>(position);
    }
    // Makes the sparse page of index.
    void add_sparse_page(uint32_t index);
    uint32_t& sparse_slot(uint32_t index) noexcept { return _sparse[index / kSparsePage][index % kSparsePage]; }

    std::vector<std::unique_ptr<uint32_t[]>> _sparse;
    std::vector<entity> _packed;
    uint64_t _epoch = 0;
    type_info _type;
    registry* _owner;
    // The owner's count of entities added to and removed from any of its storages.
    std::atomic<uint64_t>* _structure;
    // The entity whose destruction listeners are running.
    entity _removing = null;

    // Entries name sets of the same registry, which live exactly as long as this one.
    struct prefix_entry {
        const basic_sparse_set* other = nullptr;
        uint64_t epoch = 0;
        uint64_t otherEpoch = 0;
        size_type length = 0;
    };
    static constexpr size_t kPrefixEntries = 4;
    mutable std::mutex _prefixMutex;
    mutable std::array<prefix_entry, kPrefixEntries> _prefixCache{};
    mutable size_t _prefixNext = 0;
};

} // namespace tarvo::entity_store
