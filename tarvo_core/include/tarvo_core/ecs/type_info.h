#pragma once

#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "tarvo_core/ecs/entity.h"
#include "tarvo_core/export.h"

namespace tarvo::entity_store {

namespace detail {
// The sequence number of a type: the next free number at the type's first request in the process,
// the same number ever after. One counter in libtarvo_core.so serves every library, and requests
// may come from any thread.
TARVO_CORE_API id_type TypeIndexOf(const std::type_info& type);
} // namespace detail

// The dense per-process index of T (cv and reference qualifiers ignored), numbered at first use.
// Such ids hold for one run only.
template <typename T> struct type_index {
    static id_type value() {
        static const id_type index = detail::TypeIndexOf(typeid(std::remove_cvref_t<T>));
        return index;
    }
};

// What the registry knows of a type: its sequence number, which is also its hash. Types carry no
// names here.
class type_info {
public:
    constexpr explicit type_info(id_type index) noexcept : _index(index) {}

    constexpr id_type index() const noexcept { return _index; }
    constexpr id_type hash() const noexcept { return _index; }
    constexpr std::string_view name() const noexcept { return {}; }

    friend constexpr bool operator==(const type_info&, const type_info&) = default;

private:
    id_type _index;
};

template <typename T> type_info type_id() {
    return type_info{type_index<T>::value()};
}

} // namespace tarvo::entity_store
