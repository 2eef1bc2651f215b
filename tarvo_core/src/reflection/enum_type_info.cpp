/*
 * Converts between the stored value of a reflected enumeration and its listed items. Copying,
 * validation and numeric access go to the underlying integer type, while lookups scan the item
 * list in order and return a pointer into it, or null when nothing matches.
 */
#include <string_view>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/string_utils.h"

namespace RIdidive {
namespace {

std::string_view ItemName(const EnumItem& item) {
    // A string_view must not be built from a null pointer, so an item without a name compares as
    // empty text.
    return item._name != nullptr ? std::string_view(item._name) : std::string_view();
}

} // namespace

bool EnumTypeInfo::IsMemCopySafe() const {
    return _innerType->IsMemCopySafe();
}

void EnumTypeInfo::SetInner(const void* source, void* destination) const {
    _innerType->SetInner(source, destination);
}

bool EnumTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    return _innerType->IsValidInner(object, attributes);
}

uint64_t EnumTypeInfo::GetValue(const void* object) const {
    return _innerType->ToUInt64(object);
}

void EnumTypeInfo::SetValue(void* object, uint64_t value) const {
    _innerType->FromUInt64(value, object);
}

const EnumItem* EnumTypeInfo::FindItemByValue(uint64_t value) const {
    // When several items share a value, the first one listed is returned.
    for (const EnumItem& item : _items) {
        if (item._value == value) {
            return &item;
        }
    }
    return nullptr;
}

const EnumItem* EnumTypeInfo::FindItemByName(const char* text, size_t length) const {
    const std::string_view wanted(text, length);
    // The exact pass covers the whole list before case is ignored. With items "on" and "ON", the
    // text "ON" finds the second one, although the first would match in the looser pass.
    for (const EnumItem& item : _items) {
        if (ItemName(item) == wanted) {
            return &item;
        }
    }
    for (const EnumItem& item : _items) {
        if (tarvo::EqualsCaseInsensitive(ItemName(item), wanted)) {
            return &item;
        }
    }
    // Aliases are matched exactly: an old name is found only as it was recorded.
    for (const EnumItem& item : _items) {
        const Attribute_PreviouslyKnownAs* aliases = FindAttribute<Attribute_PreviouslyKnownAs>(item._attributes);
        if (aliases == nullptr) {
            continue;
        }
        for (const std::string& alias : aliases->previousNames) {
            if (std::string_view(alias) == wanted) {
                return &item;
            }
        }
    }
    return nullptr;
}

} // namespace RIdidive
