#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/storage.h"

namespace tarvo::entity_store {

// Lists of component types for views and systems: required (get_t) and excluded (exclude_t).
template <typename... T> struct get_t { explicit constexpr get_t() = default; };
template <typename... T> struct exclude_t { explicit constexpr exclude_t() = default; };
template <typename... T> inline constexpr get_t<T...> get{};
template <typename... T> inline constexpr exclude_t<T...> exclude{};

// The storage a view uses for T: const for const T.
template <typename T>
using storage_for_t = std::conditional_t<std::is_const_v<T>, const basic_storage<std::remove_const_t<T>>,
                                         basic_storage<std::remove_const_t<T>>>;

namespace detail {

template <typename T> constexpr bool is_tag_v = std::is_empty_v<std::remove_const_t<T>>;

// The positions of the non-empty types of a list.
template <size_t I, typename Done, typename... T> struct payload_indices;
template <size_t I, size_t... Done> struct payload_indices<I, std::index_sequence<Done...>> {
    using type = std::index_sequence<Done...>;
};
template <size_t I, size_t... Done, typename Head, typename... Tail>
struct payload_indices<I, std::index_sequence<Done...>, Head, Tail...> {
    using type = typename payload_indices<
        I + 1, std::conditional_t<is_tag_v<Head>, std::index_sequence<Done...>, std::index_sequence<Done..., I>>,
        Tail...>::type;
};
template <typename... T> using payload_indices_t = typename payload_indices<0, std::index_sequence<>, T...>::type;

inline bool any_contains(const basic_sparse_set* const* sets, size_t count, entity e) noexcept {
    for (size_t i = 0; i < count; ++i) {
        if (sets[i] != nullptr && sets[i]->contains(e)) {
            return true;
        }
    }
    return false;
}

} // namespace detail

template <typename, typename> class basic_view;

namespace detail {

// Walks a view's lead storage with the storage's own iterator (last packed entity first, safe
// against removing the current entity) and stops only at entities the view contains.
template <typename View> class lead_walk_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = entity;
    using difference_type = std::ptrdiff_t;
    using pointer = const entity*;
    using reference = entity;

    lead_walk_iterator() = default;
    lead_walk_iterator(const View* view, const basic_sparse_set* lead) noexcept : _view(view), _it(lead->begin()) {
        skip();
    }

    entity operator*() const noexcept { return *_it; }
    lead_walk_iterator& operator++() noexcept {
        ++_it;
        skip();
        return *this;
    }
    lead_walk_iterator operator++(int) noexcept {
        lead_walk_iterator copy = *this;
        ++*this;
        return copy;
    }
    friend bool operator==(const lead_walk_iterator& a, const lead_walk_iterator& b) noexcept { return a._it == b._it; }

private:
    void skip() noexcept {
        while (_it != basic_sparse_set::iterator() && !_view->contains(*_it)) {
            ++_it;
        }
    }

    const View* _view = nullptr;
    basic_sparse_set::iterator _it;
};

} // namespace detail

// The entities that are in every included storage and in no excluded one.
//
// A walk follows the smallest included storage (chosen when the walk starts) from its last
// packed entity to its first and tests the others for each entity. Removing the current entity
// from any storage (or destroying it) during a walk is safe; removing other entities of the
// leading storage may make the walk skip entities. A missing storage (a view of a const registry
// that never made it) counts as empty when included and as absent when excluded.
template <typename... Get, typename... Exclude> class basic_view<get_t<Get...>, exclude_t<Exclude...>> {
    static_assert(sizeof...(Get) != 0, "A view needs at least one included type");
    static constexpr size_t kNumGet = sizeof...(Get);
    static constexpr size_t kNumExclude = sizeof...(Exclude);

public:
    using iterator = detail::lead_walk_iterator<basic_view>;

    basic_view() noexcept = default;
    basic_view(storage_for_t<Get>*... pools, std::array<const basic_sparse_set*, kNumExclude> filter) noexcept
        : _pools(pools...), _filter(filter) {}

    // The size of the smallest included storage: an upper bound of the number of entities.
    size_t size_hint() const noexcept {
        const basic_sparse_set* lead = find_lead();
        return lead == nullptr ? 0 : lead->size();
    }

    bool contains(entity e) const noexcept {
        const bool included =
            std::apply([e](auto*... pool) { return ((pool != nullptr && pool->contains(e)) && ...); }, _pools);
        return included && !detail::any_contains(_filter.data(), kNumExclude, e);
    }

    iterator begin() const noexcept {
        const basic_sparse_set* lead = find_lead();
        return lead == nullptr ? iterator() : iterator(this, lead);
    }
    iterator end() const noexcept { return iterator(); }

    // The components of e (which must be in the view), one reference, or a tuple of references.
    template <typename... T> decltype(auto) get(entity e) const {
        if constexpr (sizeof...(T) == 1) {
            return (pool_of<T...>()->get(e));
        } else {
            return std::forward_as_tuple(pool_of<T>()->get(e)...);
        }
    }

    // Calls func for every entity of the view, with (entity, components...) or (components...),
    // where the components are those of the non-empty included types, in the view's order.
    template <typename Func> void each(Func func) const {
        const basic_sparse_set* lead = find_lead();
        // An empty lead walks nothing: the storages' common prefixes (a locked cache) are not asked.
        if (lead == nullptr || lead->size() == 0) {
            return;
        }
        each_dispatch(func, lead, std::make_index_sequence<kNumGet>{});
    }

private:
    template <typename T> static constexpr size_t position_of() {
        constexpr std::array<bool, kNumGet> same{std::is_same_v<std::remove_const_t<T>, std::remove_const_t<Get>>...};
        for (size_t i = 0; i < kNumGet; ++i) {
            if (same[i]) {
                return i;
            }
        }
        return kNumGet;
    }
    template <typename T> auto* pool_of() const {
        constexpr size_t i = position_of<T>();
        static_assert(i < kNumGet, "The view does not include this type");
        return std::get<i>(_pools);
    }

    const basic_sparse_set* find_lead() const noexcept {
        const basic_sparse_set* lead = nullptr;
        bool missing = false;
        std::apply(
            [&](auto*... pool) {
                (
                    [&](const basic_sparse_set* candidate) {
                        if (candidate == nullptr) {
                            missing = true;
                        } else if (lead == nullptr || candidate->size() < lead->size()) {
                            lead = candidate;
                        }
                    }(pool),
                    ...);
            },
            _pools);
        return missing ? nullptr : lead;
    }

    template <typename Func, size_t... I>
    void each_dispatch(Func& func, const basic_sparse_set* lead, std::index_sequence<I...>) const {
        // One loop per possible lead, so the lead's components are read by position.
        (void)((static_cast<const basic_sparse_set*>(std::get<I>(_pools)) == lead ? (each_with_lead<I>(func), true)
                                                                                  : false) ||
               ...);
    }

    // The walk goes page by page from the last. Where every included storage holds the same
    // entities at the same positions as the lead (storages filled in the same order, the common
    // case), a page is walked by position alone; elsewhere each entity is looked up. A structural
    // change made by func (noticed through the storages' epochs) ends the fast walk of the page.
    template <size_t Lead, typename Func> void each_with_lead(Func& func) const {
        const auto* lead = std::get<Lead>(_pools);
        // Until func changes a storage, the remembered common prefixes tell which pages line up.
        const std::array<uint64_t, kNumGet> epochs = current_epochs();
        const size_t alignedEnd = common_prefix_with<Lead>(std::make_index_sequence<kNumGet>{});
        size_t offset = lead->size();
        while (offset != 0) {
            const size_t start = (offset - 1) / basic_sparse_set::page_size * basic_sparse_set::page_size;
            const bool aligned = unchanged(epochs)
                                     ? offset <= alignedEnd
                                     : aligned_with_lead<Lead>(start, offset, std::make_index_sequence<kNumGet>{});
            if (aligned) {
                walk_aligned<Lead>(func, start, offset, detail::payload_indices_t<Get...>{});
            }
            offset = walk_entities<Lead>(func, start, offset);
        }
    }

    template <size_t Lead, size_t... I> size_t common_prefix_with(std::index_sequence<I...>) const {
        const auto* lead = std::get<Lead>(_pools);
        size_t length = lead->size();
        ((length = I == Lead ? length : std::min(length, lead->common_prefix(*std::get<I>(_pools)))), ...);
        return length;
    }

    std::array<uint64_t, kNumGet> current_epochs() const noexcept {
        return std::apply([](auto*... pool) { return std::array<uint64_t, kNumGet>{pool->epoch()...}; }, _pools);
    }

    template <size_t Lead, size_t... I>
    bool aligned_with_lead(size_t start, size_t offset, std::index_sequence<I...>) const noexcept {
        const entity* packed = std::get<Lead>(_pools)->data() + start;
        const size_t bytes = (offset - start) * sizeof(entity);
        return ((I == Lead || (offset <= std::get<I>(_pools)->size() &&
                               std::memcmp(std::get<I>(_pools)->data() + start, packed, bytes) == 0)) &&
                ...);
    }

    // Walks positions offset - 1 down to start while nothing changes; leaves offset at the next
    // position to visit.
    template <size_t Lead, typename Func, size_t... P>
    void walk_aligned(Func& func, size_t start, size_t& offset, std::index_sequence<P...>) const {
        const auto* lead = std::get<Lead>(_pools);
        const std::array<uint64_t, kNumGet> epochs = current_epochs();
        const entity* packed = lead->data();
        const auto pages = pages_at(start / basic_sparse_set::page_size, std::make_index_sequence<kNumGet>{});
        for (size_t position = offset; position != start;) {
            --position;
            const entity e = packed[position];
            if constexpr (kNumExclude != 0) {
                if (detail::any_contains(_filter.data(), kNumExclude, e)) {
                    continue;
                }
            }
            call(func, e, std::get<P>(pages)[position - start]...);
            if (!unchanged(epochs)) {
                offset = std::min(position, lead->size());
                return;
            }
        }
        offset = start;
    }

    // The page of every included type (null for tags), indexed like the included types.
    template <size_t... I> auto pages_at(size_t page, std::index_sequence<I...>) const noexcept {
        return std::make_tuple(page_of<I>(page)...);
    }
    template <size_t I> auto page_of(size_t page) const noexcept {
        if constexpr (detail::is_tag_v<std::tuple_element_t<I, std::tuple<Get...>>>) {
            return nullptr;
        } else {
            return std::get<I>(_pools)->raw()[page];
        }
    }

    bool unchanged(const std::array<uint64_t, kNumGet>& epochs) const noexcept {
        return std::apply(
            [&epochs](auto*... pool) {
                size_t i = 0;
                return ((pool->epoch() == epochs[i++]) && ...);
            },
            _pools);
    }

    // Walks positions offset - 1 down to start (or less, when func shrank the lead below start)
    // looking every entity up; returns the next position to visit.
    template <size_t Lead, typename Func> size_t walk_entities(Func& func, size_t start, size_t offset) const {
        const auto* lead = std::get<Lead>(_pools);
        std::array<size_t, kNumGet> positions{};
        while (offset > start) {
            --offset;
            const entity e = lead->data()[offset];
            if (find_all<Lead>(e, offset, positions, std::make_index_sequence<kNumGet>{}) &&
                !detail::any_contains(_filter.data(), kNumExclude, e)) {
                invoke(func, e, positions, detail::payload_indices_t<Get...>{});
                offset = std::min(offset, lead->size());
            }
        }
        return offset;
    }

    template <typename Func, typename... C> static void call(Func& func, entity e, C&... components) {
        if constexpr (std::is_invocable_v<Func&, entity, C&...>) {
            func(e, components...);
        } else {
            func(components...);
        }
    }

    template <size_t Lead, size_t... I>
    bool find_all(entity e, size_t offset, std::array<size_t, kNumGet>& positions,
                  std::index_sequence<I...>) const noexcept {
        return ((I == Lead ? (positions[I] = offset, true)
                           : (positions[I] = position_in(*std::get<I>(_pools), e, offset)) != basic_sparse_set::npos) &&
                ...);
    }

    // Storages filled in the same order hold an entity at the same position: try that first.
    static size_t position_in(const basic_sparse_set& pool, entity e, size_t hint) noexcept {
        if (hint < pool.size() && pool.data()[hint] == e) {
            return hint;
        }
        return pool.find_index(e);
    }

    template <typename Func, size_t... P>
    void invoke(Func& func, entity e, const std::array<size_t, kNumGet>& positions, std::index_sequence<P...>) const {
        call(func, e, std::get<P>(_pools)->value_at(positions[P])...);
    }

    std::tuple<storage_for_t<Get>*...> _pools{};
    std::array<const basic_sparse_set*, kNumExclude> _filter{};
};

// A view over storages chosen at run time (type-independent code).
class runtime_view {
public:
    using iterator = detail::lead_walk_iterator<runtime_view>;

    runtime_view& iterate(const basic_sparse_set& pool) {
        _pools.push_back(&pool);
        return *this;
    }
    runtime_view& exclude(const basic_sparse_set& pool) {
        _filter.push_back(&pool);
        return *this;
    }

    size_t size_hint() const noexcept {
        const basic_sparse_set* lead = find_lead();
        return lead == nullptr ? 0 : lead->size();
    }
    bool contains(entity e) const noexcept {
        if (_pools.empty()) {
            return false;
        }
        for (const basic_sparse_set* pool : _pools) {
            if (!pool->contains(e)) {
                return false;
            }
        }
        return !detail::any_contains(_filter.data(), _filter.size(), e);
    }

    iterator begin() const noexcept {
        const basic_sparse_set* lead = find_lead();
        return lead == nullptr ? iterator() : iterator(this, lead);
    }
    iterator end() const noexcept { return iterator(); }

    template <typename Func> void each(Func func) const {
        for (const entity e : *this) {
            func(e);
        }
    }

private:
    const basic_sparse_set* find_lead() const noexcept {
        const basic_sparse_set* lead = nullptr;
        for (const basic_sparse_set* pool : _pools) {
            if (lead == nullptr || pool->size() < lead->size()) {
                lead = pool;
            }
        }
        return lead;
    }

    std::vector<const basic_sparse_set*> _pools;
    std::vector<const basic_sparse_set*> _filter;
};

} // namespace tarvo::entity_store
