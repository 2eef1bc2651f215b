/*
 * Checks how the joint type enum appears through reflection: qualified name, four-byte size, and
 * items whose values equal their positions.
 */
#include "tarvo_core/articulated_body/articulated_joint_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvo_core/reflection/reflection.h"

namespace {

TEST(ArticulatedJointType, IsReflectedWithItsItemsInOrder) {
    const RIdidive::TypeInfo& info = RIdidiveTypeTraits<tarvo::ArticulatedJointType>::GetTypeInfo();
    EXPECT_STREQ(info._nameWithNamespace, "tarvo::ArticulatedJointType");
    EXPECT_EQ(info._sizeInBytes, 4u);
    // A cast to a reference throws std::bad_cast if the type info does not describe an enum.
    const auto& enumInfo = dynamic_cast<const RIdidive::EnumTypeInfo&>(info);
    std::vector<std::string> names;
    for (size_t i = 0; i < enumInfo._items.size(); ++i) {
        names.push_back(enumInfo._items[i]._name);
        EXPECT_EQ(enumInfo._items[i]._value, i);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Free", "Prismatic", "Revolute", "Spherical", "Hard", "Cycle", "Invalid"}));
    // The item is named "Hard", so finding it by "hard" requires a lookup that ignores case.
    const RIdidive::EnumItem* hard = enumInfo.FindItemByName("hard");
    ASSERT_NE(hard, nullptr);
    EXPECT_EQ(hard->_value, static_cast<uint64_t>(tarvo::ArticulatedJointType::Hard));
}

} // namespace
