#pragma once

#include <string_view>

#include "tarvo_core/reflection/type_info.h"

namespace tarvo::model_detail {

// The enumeration item for text: the reflection lookup (exact name, name ignoring case, older name
// as recorded), then older names ignoring case, which model files written by hand also use
// ("stableneohookean"). Null when nothing matches.
const RIdidive::EnumItem* FindEnumItemLenient(const RIdidive::TypeInfo& enumType, std::string_view text);

} // namespace tarvo::model_detail
