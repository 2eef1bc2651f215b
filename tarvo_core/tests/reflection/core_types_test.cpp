/*
 * Pins the type descriptions of the core types and their stored JSON and binary forms. The tests
 * take descriptions from RIdidiveTypeTraits<T>::GetTypeInfo() and pass values through the
 * WriteJson, ReadJson, WriteBytes and ReadBytes helpers, then compare with literal text and bytes.
 * A changed name, size or field order in a covered type therefore fails here, as would a change to
 * the formats that existing data relies on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reflection/serialization_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using namespace RIdidive;
using reflection_test::CapturedStdout;
using reflection_test::ReadBytes;
using reflection_test::ReadJson;
using reflection_test::WriteBytes;
using reflection_test::WriteJson;

namespace {

using ByteVector = std::vector<unsigned char>;

// The type pointer refers to a description that GetTypeInfo() returns by reference, so a row owns
// nothing.
struct Expected {
    const TypeInfo* type;
    CoreType coreType;
    const char* name;
    const char* nameWithNamespace;
    uint64_t size;
    uint64_t alignment;
};

TEST(CoreTypesTest, NamesKindsAndLayouts) {
    // Template arguments are part of the expected name, with no space after the comma, and int is
    // spelled int32.
    const Expected cases[] = {
        {&RIdidiveTypeTraits<tarvo::TimeStep>::GetTypeInfo(), CT_enum, "TimeStep", "tarvo::TimeStep", 4, 4},
        {&RIdidiveTypeTraits<Attribute>::GetTypeInfo(), CT_struct, "Attribute", "RIdidive::Attribute", 8, 8},
        {&RIdidiveTypeTraits<tarvo::Simd<float, 4>>::GetTypeInfo(), CT_array, "Simd<float,4>", "tarvo::Simd<float,4>",
         16, 16},
        {&RIdidiveTypeTraits<tarvo::NdArray<float, 3>>::GetTypeInfo(), CT_array, "NdArray<float,3>",
         "tarvo::NdArray<float,3>", 12, 4},
        {&RIdidiveTypeTraits<tarvo::Quaternion>::GetTypeInfo(), CT_array, "Quaternion", "tarvo::Quaternion", 16, 16},
        {&RIdidiveTypeTraits<tarvo::TransformRT>::GetTypeInfo(), CT_struct, "TransformRT", "tarvo::TransformRT", 32,
         16},
        {&RIdidiveTypeTraits<tarvo::DynamicArray<float>>::GetTypeInfo(), CT_array, "DynamicArray<float>",
         "tarvo::DynamicArray<float>", sizeof(tarvo::DynamicArray<float>), 8},
        {&RIdidiveTypeTraits<tarvo::DynamicArray<int>>::GetTypeInfo(), CT_array, "DynamicArray<int32>",
         "tarvo::DynamicArray<int32>", sizeof(tarvo::DynamicArray<int>), 8},
        // libstdc++'s string over a stateful allocator is 40 bytes.
        {&RIdidiveTypeTraits<tarvo::DynamicString>::GetTypeInfo(), CT_string, "DynamicString", "tarvo::DynamicString",
         sizeof(tarvo::DynamicString), 8},
        {&RIdidiveTypeTraits<tarvo::Handle>::GetTypeInfo(), CT_struct, "Handle", "tarvo::Handle", 8, 8},
        {&RIdidiveTypeTraits<tarvo::ActorHandle>::GetTypeInfo(), CT_struct, "ActorHandle", "tarvo::ActorHandle", 8, 8},
    };
    for (const Expected& e : cases) {
        EXPECT_EQ(e.type->_coreType, e.coreType) << e.nameWithNamespace;
        EXPECT_STREQ(e.type->_name, e.name);
        EXPECT_STREQ(e.type->_nameWithNamespace, e.nameWithNamespace);
        // The id must match the one computed from the namespaced name, so moving a type to another
        // namespace changes the input of its id.
        EXPECT_EQ(e.type->_typeId, ComputeTypeId(e.nameWithNamespace));
        EXPECT_EQ(e.type->_sizeInBytes, e.size) << e.nameWithNamespace;
        EXPECT_EQ(e.type->_alignment, e.alignment) << e.nameWithNamespace;
    }
    // The downcast is unchecked and relies on the CT_enum kind compared in the table.
    const auto& timeStep = static_cast<const EnumTypeInfo&>(RIdidiveTypeTraits<tarvo::TimeStep>::GetTypeInfo());
    ASSERT_EQ(timeStep._items.size(), 3u);
    EXPECT_STREQ(timeStep._items[0]._name, "Current");
    EXPECT_STREQ(timeStep._items[1]._name, "StageStart");
    EXPECT_STREQ(timeStep._items[2]._name, "Previous");
    // Item values are 64 bits wide while the enum takes 4 bytes, so Previous, stored as four 0xff
    // bytes, appears here widened with its sign.
    EXPECT_EQ(timeStep._items[2]._value, UINT64_MAX);
    const auto& transform = static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<tarvo::TransformRT>::GetTypeInfo());
    EXPECT_TRUE(transform.IsMemCopySafe());
    ASSERT_EQ(transform._fields.size(), 2u);
    // The rotation fills bytes 0 to 15 and the translation 16 to 27; alignment 16 then rounds the
    // struct up to 32 bytes.
    EXPECT_EQ(transform._fields[1]->_offset, 16u);
    const auto& string = static_cast<const StringTypeInfo&>(RIdidiveTypeTraits<tarvo::DynamicString>::GetTypeInfo());
    EXPECT_TRUE(string._isNullTerminated);
    EXPECT_FALSE(string._isReadOnly);
}

TEST(CoreTypesTest, IdentityTransform) {
    const tarvo::TransformRT identity;
    EXPECT_EQ(WriteJson(identity), R"({"rotation":[0,0,0,1],"translation":[0,0,0]})");
    ByteVector expected(32, 0);
    // The rotation's w lies at bytes 12 to 15, and 1.0f is 0x3f800000, which in little-endian
    // order puts 0x80 at 14 and 0x3f at 15. All others are zero, including the four padding bytes
    // at the end.
    expected[14] = 0x80;
    expected[15] = 0x3f;
    EXPECT_EQ(WriteBytes(identity), expected);
    tarvo::TransformRT back;
    // Starts away from the identity, so a read that changed nothing would fail the comparison.
    back.translation = {1, 2, 3};
    ASSERT_TRUE(ReadBytes(expected, back));
    EXPECT_EQ(back, identity);
}

TEST(CoreTypesTest, ReadingTheCoreForms) {
    tarvo::TransformRT transform;
    transform.translation = {4, 5, 6};
    // A member missing from a file keeps the field's value; a wrong length is reported.
    auto result = ReadJson(R"({"rotation": [0, 1, 0, 0]})", transform);
    // Without ReportMissingFields the absent translation does not count as an issue.
    EXPECT_EQ(result.issues, 0);
    EXPECT_EQ(transform.translation[2], 6.0f);
    EXPECT_EQ(transform.rotation.y, 1.0f);
    result = ReadJson(R"({"translation": [1, 2]})", transform);
    EXPECT_EQ(result.issues, 1);
    EXPECT_NE(result.output.find("Array is the wrong size (got:2, expected:3)"), std::string::npos);

    tarvo::TimeStep step = tarvo::TimeStep::Current;
    // The lower-case spelling shows that item names are matched without regard to case.
    EXPECT_EQ(ReadJson("\"previous\"", step).issues, 0);
    EXPECT_EQ(step, tarvo::TimeStep::Previous);
    result = ReadJson("\"Next\"", step);
    EXPECT_EQ(result.issues, 1);
    EXPECT_NE(result.output.find("Enum value 'Next' not found, using default"), std::string::npos);
    // The default named in the message is the value the variable already held, so step stays
    // Previous.
    EXPECT_EQ(step, tarvo::TimeStep::Previous);
    // No item has the value 7, so the number is written in place of a name.
    EXPECT_EQ(WriteJson(static_cast<tarvo::TimeStep>(7)), "7");
    EXPECT_EQ(WriteBytes(tarvo::TimeStep::Previous), (ByteVector{0xff, 0xff, 0xff, 0xff}));
}

TEST(CoreTypesTest, ArraysAndVectors) {
    tarvo::DynamicArray<int> ints = {1, 2, 3};
    EXPECT_EQ(WriteJson(ints), "[1,2,3]");
    // An 8-byte little-endian element count comes first, then 4 bytes per int: 8 + 3 * 4 = 20
    // bytes.
    const ByteVector intBytes = {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(WriteBytes(ints), intBytes);
    tarvo::DynamicArray<int> back;
    ASSERT_TRUE(ReadBytes(intBytes, back));
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2], 3);

    tarvo::Simd<float, 4> lanes = {{1, 2, 3, 4}};
    EXPECT_EQ(WriteJson(lanes), "[1,2,3,4]");
    // Fixed-size arrays carry the 8-byte count too: 8 + 16 = 24 here, and 8 + 12 = 20 for three
    // floats.
    EXPECT_EQ(WriteBytes(lanes).size(), 24u);
    EXPECT_EQ(WriteBytes(tarvo::NdArray<float, 3>{}).size(), 20u);
    EXPECT_EQ(WriteJson(tarvo::Quaternion{}), "[0,0,0,1]");
}

TEST(CoreTypesTest, EngineStrings) {
    tarvo::DynamicString text("a/b \"c\"");
    EXPECT_EQ(WriteJson(text), R"("a/b \"c\"")");
    tarvo::DynamicString back;
    EXPECT_EQ(ReadJson(WriteJson(text), back).issues, 0);
    EXPECT_EQ(back, text);
    const ByteVector bytes = WriteBytes(text);
    // The length takes 8 bytes and no terminator is stored; the 7 characters here give 15 bytes.
    ASSERT_EQ(bytes.size(), 8u + text.size());
    // Bytes that end inside the characters leave the string as it was.
    const ByteVector cut(bytes.begin(), bytes.end() - 1);
    tarvo::DynamicString kept("kept");
    EXPECT_FALSE(ReadBytes(cut, kept));
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(ReadBytes(bytes, kept));
    EXPECT_EQ(kept, text);
}

TEST(CoreTypesTest, HandlesAreTheirValue) {
    tarvo::ShapeHandle shape;
    // The value is 2^32 + 2, so losing the upper half on either path would show.
    shape.value = 0x100000002ULL;
    EXPECT_EQ(WriteJson(shape), R"({"value":4294967298})");
    tarvo::ShapeHandle back;
    EXPECT_EQ(
        ReadJson(WriteJson(shape), back, DeserializeFlags::ReportMissingFields | DeserializeFlags::ReportUnknownFields)
            .issues,
        0);
    EXPECT_EQ(back, shape);
    const auto actor = tarvo::ActorHandle::FromParts(3, 7);
    // The second part fills the low 32 bits and the first the high ones, so 7 precedes 3 in
    // little-endian order.
    EXPECT_EQ(WriteBytes(actor), (ByteVector{7, 0, 0, 0, 3, 0, 0, 0}));
    const auto& shapeType = static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<tarvo::ShapeHandle>::GetTypeInfo());
    EXPECT_TRUE(shapeType.IsSameOrDerivedFrom(RIdidiveTypeTraits<tarvo::Handle>::GetTypeInfo()._typeId));
}

// No other test here requests CallbackHandle, so its description has not already been built by one
// of them.
TEST(CoreTypesTest, ConcurrentFirstRequestsBuildOneDescription) {
    std::vector<const TypeInfo*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The vector has its full size beforehand and i is captured by value, so each thread
        // writes only its own element and needs no lock.
        threads.emplace_back([&seen, i] { seen[i] = &RIdidiveTypeTraits<tarvo::CallbackHandle>::GetTypeInfo(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const TypeInfo* type : seen) {
        // Compares addresses, not contents: the threads must all have received the same object.
        EXPECT_EQ(type, seen[0]);
    }
}

} // namespace
