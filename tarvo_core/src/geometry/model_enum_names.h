#pragma once

#include <string_view>

#include "tarvo_core/reflection/type_info.h"

namespace tarvo::model_detail {

// The enumeration item for text: the reflection lookup (exact name, name ignoring case, older name
// as recorded), then older names ignoring case, which model files written by hand also use
// ("stableneohookean"). Null when nothing matches.
const RIdidive::EnumItem* FindEnumItemLenient(const RIdidive::TypeInfo& enumType, std::string_view text);

// Whether value names an item of its enumeration. A number read from a file is taken as it
// stands, and one that names no item would index past the tables kept per item.
template <typename E> bool IsEnumItem(E value) {
    const auto& type = static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<E>::GetTypeInfo());
    return type.FindItemByValue(RIdidive::detail::EnumValueToUInt64(value)) != nullptr;
}

} // namespace tarvo::model_detail
