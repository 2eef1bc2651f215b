#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/storage.h"
#include "tarvo_core/ecs/type_info.h"
#include "tarvo_core/export.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::entity_store {

// The registry's context: at most one value per type, for scene-wide data. Lookup is by the
// type's sequence number (an indexed table); values never move while they are held and are
// destroyed in the reverse order of their insertion.
class TARVO_CORE_API context {
public:
    context() = default;
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    ~context();

    // The held T, or a new T built from args when there is none (an existing value is kept).
    template <typename T, typename... Args> T& emplace(Args&&... args) {
        static_assert(!std::is_const_v<T> && !std::is_reference_v<T>, "Context values are plain types");
        if (T* existing = find<T>()) {
            return *existing;
        }
        auto node = std::make_unique<value_node<T>>(std::forward<Args>(args)...);
        T& value = node->value;
        insert(type_index<T>::value(), std::move(node));
        return value;
    }

    // Stores value as the T of the context, replacing a held one.
    template <typename Type> std::decay_t<Type>& insert_or_assign(Type&& value) {
        using T = std::decay_t<Type>;
        if (T* existing = find<T>()) {
            *existing = std::forward<Type>(value);
            return *existing;
        }
        return emplace<T>(std::forward<Type>(value));
    }

    // Destroys the held T; returns whether there was one.
    template <typename T> bool erase() { return erase_index(type_index<T>::value()); }

    template <typename T> bool contains() const noexcept { return find<T>() != nullptr; }

    // Raised by every value made or destroyed, never lowered: the same epoch again means every
    // value held then is still held at the same address.
    uint64_t epoch() const noexcept { return _epoch; }

    // The held T (T may be const), or null.
    template <typename T> T* find() noexcept { return find_impl<T>(); }
    template <typename T> const T* find() const noexcept { return find_impl<T>(); }

    // The held T, which must exist.
    template <typename T> T& get() {
        T* value = find<T>();
        TARVO_ASSERT_MSG(value != nullptr, "The registry context holds no value of this type.");
        return *value;
    }
    template <typename T> const T& get() const {
        const T* value = find<T>();
        TARVO_ASSERT_MSG(value != nullptr, "The registry context holds no value of this type.");
        return *value;
    }

private:
    struct node_base {
        virtual ~node_base() = default;
        void* address = nullptr;
    };
    template <typename T> struct value_node final : node_base {
        template <typename... Args>
        explicit value_node(Args&&... args) : value(detail::make_value<T>(std::forward<Args>(args)...)) {
            address = &value;
        }
        T value;
    };

    template <typename T> std::remove_const_t<T>* find_impl() const noexcept {
        const id_type index = type_index<T>::value();
        if (index >= _byIndex.size() || _byIndex[index] == nullptr) {
            return nullptr;
        }
        return static_cast<std::remove_const_t<T>*>(_byIndex[index]->address);
    }

    void insert(id_type index, std::unique_ptr<node_base> node);
    bool erase_index(id_type index);

    // Insertion order, for destruction.
    std::vector<std::unique_ptr<node_base>> _nodes;
    std::vector<node_base*> _byIndex;
    uint64_t _epoch = 0;
};

} // namespace tarvo::entity_store
