/*
 * Compares reflected type information with expectations written out by hand: enums by qualified
 * name, item names and item values, structs by the ordered list of field names that a test can
 * compare itself.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvo_core/reflection/reflection.h"

namespace tarvo::testing {

// A reflected enum's qualified name and its items, numbered 0, 1, ... in this order.
struct ReflectedEnumCase {
    // Held by reference, so the type info must outlive the case.
    const RIdidive::TypeInfo& info;
    const char* name;
    std::vector<std::string> items;
};

inline void ExpectReflectedEnums(const std::vector<ReflectedEnumCase>& enums) {
    for (const ReflectedEnumCase& c : enums) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.info._nameWithNamespace, c.name);
        const auto& enumInfo = dynamic_cast<const RIdidive::EnumTypeInfo&>(c.info);
        // Stops here on a mismatch because the loop below indexes both lists; the remaining enums
        // are then not checked.
        ASSERT_EQ(enumInfo._items.size(), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(enumInfo._items[i]._name, c.items[i]);
            EXPECT_EQ(enumInfo._items[i]._value, i);
        }
    }
}

// A reflected struct's field names in order.
inline std::vector<std::string> ReflectedFieldNames(const RIdidive::TypeInfo& info) {
    std::vector<std::string> names;
    for (const auto& field : dynamic_cast<const RIdidive::StructTypeInfo&>(info)._fields) {
        names.push_back(field->_name);
    }
    return names;
}

} // namespace tarvo::testing
