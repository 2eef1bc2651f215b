#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/serialization_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using namespace RIdidive;
using reflection_test::MatrixType;
using reflection_test::RuntimeErrorText;

namespace golden {

struct OneFloat {
    float value = 0.0f;
};

struct Spring {
    float stiffness = 0.0f;
};

struct Chain {
    int32_t link = 0;
    std::vector<Chain> next;
};

} // namespace golden

SR_DeclareTypeInfo(, golden::OneFloat)
SR_DeclareTypeInfo(, golden::Spring)
SR_DeclareTypeInfo(, golden::Chain)

SR_BeginStruct(golden::OneFloat)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(golden::Spring)
    SR_Field(stiffness)
    SR_Attribute(RIdidive::Attribute_Units("Pa/m"))
    SR_Attribute(RIdidive::Attribute_FloatRange(0.0, 1.5))
SR_EndStruct()

SR_BeginStruct(golden::Chain)
    SR_Field(link)
    SR_Field(next)
SR_EndStruct()

namespace {

// The texts below follow the description rules: members in byte order of their keys, counts as
// plain integers, ids as 16 lowercase hex digits, "/" as it stands. Peers hash these texts, so a
// change to any of them changes the protocol version.

constexpr const char* kInt32 =
    R"({"int32":{"alignment":4,"coreType":"CT_int32","name":"int32","nameWithNamespace":"int32","sizeInBytes":4,"typeId":"55296aa0d24736b7"})"
    R"(})";

constexpr const char* kOneFloat =
    R"({"float":{"alignment":4,"coreType":"CT_float","name":"float","nameWithNamespace":"float","sizeInBytes":4,"typeId":"a1944c97a29bb6bc"})"
    R"(,"golden::OneFloat":{"alignment":4,"coreType":"CT_struct","fields":[{"innerType":"float","name":"value","offset":0}],"isMemCopySafe":true,"name":"OneFloat","nameWithNamespace":"golden::OneFloat","sizeInBytes":4,"typeId":"5d80934ac5e0e1dc"})"
    R"(})";

constexpr const char* kSpring =
    R"({"RIdidive::Attribute":{"alignment":8,"coreType":"CT_struct","isMemCopySafe":false,"name":"Attribute","nameWithNamespace":"RIdidive::Attribute","sizeInBytes":8,"typeId":"9c81de6ebda4deda"})"
    R"(,"RIdidive::Attribute_FloatRange":{"alignment":8,"baseClasses":["RIdidive::Attribute"],"coreType":"CT_struct","fields":[{"innerType":"double","name":"min","offset":8},{"innerType":"double","name":"max","offset":16}],"isMemCopySafe":false,"name":"Attribute_FloatRange","nameWithNamespace":"RIdidive::Attribute_FloatRange","sizeInBytes":24,"typeId":"913c3c4699893e74"})"
    R"(,"RIdidive::Attribute_Units":{"alignment":8,"baseClasses":["RIdidive::Attribute"],"coreType":"CT_struct","fields":[{"innerType":"std::string","name":"units","offset":8}],"isMemCopySafe":false,"name":"Attribute_Units","nameWithNamespace":"RIdidive::Attribute_Units","sizeInBytes":40,"typeId":"07d243f146bdce8b"})"
    R"(,"double":{"alignment":8,"coreType":"CT_double","name":"double","nameWithNamespace":"double","sizeInBytes":8,"typeId":"4cef1f8661c38fb1"})"
    R"(,"float":{"alignment":4,"coreType":"CT_float","name":"float","nameWithNamespace":"float","sizeInBytes":4,"typeId":"a1944c97a29bb6bc"})"
    R"(,"golden::Spring":{"alignment":4,"coreType":"CT_struct","fields":[{"attributes":{"RIdidive::Attribute_FloatRange":{"max":1.5,"min":0},"RIdidive::Attribute_Units":{"units":"Pa/m"}},"innerType":"float","name":"stiffness","offset":0}],"isMemCopySafe":true,"name":"Spring","nameWithNamespace":"golden::Spring","sizeInBytes":4,"typeId":"b2b6d5c67d23f7ca"})"
    R"(,"std::string":{"alignment":8,"coreType":"CT_string","isNullTerminated":true,"isReadOnly":false,"name":"string","nameWithNamespace":"std::string","sizeInBytes":32,"typeId":"b25f718f9bd4cd39"})"
    R"(})";

constexpr uint64_t kSpringHash = 1053014021769486447ULL;

picojson::value Document(const std::string& text) {
    picojson::value document;
    EXPECT_EQ(detail::ParseJsonText(text, document), "");
    return document;
}

const picojson::object& Description(const picojson::value& document, const std::string& name) {
    return document.get<picojson::object>().at(name).get<picojson::object>();
}

TEST(TypeDescriptionTest, GoldenPrimitive) {
    EXPECT_EQ(RIdidiveTypeTraits<int32_t>::GetTypeInfo().TypeInfoToJson(false), kInt32);
}

TEST(TypeDescriptionTest, GoldenStructureWithOneFloat) {
    EXPECT_EQ(RIdidiveTypeTraits<golden::OneFloat>::GetTypeInfo().TypeInfoToJson(false), kOneFloat);
}

TEST(TypeDescriptionTest, GoldenAttributesAndTheirHash) {
    const TypeInfo* types[] = {&RIdidiveTypeTraits<golden::Spring>::GetTypeInfo()};
    const std::string text = TypeInfoListToJson(types, 1, false);
    EXPECT_EQ(text, kSpring);
    EXPECT_EQ(CalcHash64(text.data(), text.size()), kSpringHash);
    EXPECT_EQ(TypeInfoListToJson(types, 1, true), detail::WriteJsonText(Document(text), true));
}

TEST(TypeDescriptionTest, KindSpecificMembers) {
    const picojson::value chain = Document(RIdidiveTypeTraits<golden::Chain>::GetTypeInfo().TypeInfoToJson(false));
    // Described once although it refers to itself through the vector.
    EXPECT_EQ(chain.get<picojson::object>().size(), 3u);
    const picojson::object& vector = Description(chain, "std::vector<golden::Chain>");
    EXPECT_EQ(vector.at("innerType").get<std::string>(), "golden::Chain");
    EXPECT_TRUE(vector.at("canResize").get<bool>());
    EXPECT_EQ(vector.count("numElements"), 0u);

    const picojson::value fixed =
        Document(RIdidiveTypeTraits<std::array<float, 3>>::GetTypeInfo().TypeInfoToJson(false));
    const picojson::object& array = Description(fixed, "std::array<float,3>");
    EXPECT_FALSE(array.at("canResize").get<bool>());
    EXPECT_EQ(array.at("numElements").get<int64_t>(), 3);

    const picojson::value phase =
        Document(RIdidiveTypeTraits<reflection_test::Phase>::GetTypeInfo().TypeInfoToJson(false));
    const picojson::array& items = Description(phase, "reflection_test::Phase").at("items").get<picojson::array>();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].get<picojson::object>().at("value").get<std::string>(), "ffffffffffffffff");
    EXPECT_EQ(items[2].get<picojson::object>().count("attributes"), 1u);
    EXPECT_EQ(items[0].get<picojson::object>().count("attributes"), 0u);

    const picojson::value column = Document(MatrixType(false, 0, 1, "test::DescribedColumn").TypeInfoToJson(false));
    const picojson::object& matrix = Description(column, "test::DescribedColumn");
    EXPECT_EQ(matrix.count("numRows"), 0u);
    EXPECT_EQ(matrix.at("numColumns").get<int64_t>(), 1);
    EXPECT_TRUE(matrix.at("isNumRowsDynamic").get<bool>());

    const picojson::value string = Document(RIdidiveTypeTraits<std::string>::GetTypeInfo().TypeInfoToJson(false));
    EXPECT_TRUE(Description(string, "std::string").at("isNullTerminated").get<bool>());
    const picojson::value variant =
        Document(RIdidiveTypeTraits<std::variant<int32_t, float>>::GetTypeInfo().TypeInfoToJson(false));
    EXPECT_EQ(Description(variant, "std::variant<int32,float>").at("innerTypes").get<picojson::array>().size(), 2u);
    const picojson::value pair =
        Document(RIdidiveTypeTraits<std::pair<int32_t, double>>::GetTypeInfo().TypeInfoToJson(false));
    EXPECT_EQ(Description(pair, "std::pair<int32,double>").at("offsetU").get<int64_t>(), 8);
}

TEST(TypeDescriptionTest, Lists) {
    EXPECT_EQ(TypeInfoListToJson(nullptr, 0, false), "{}");
    EXPECT_EQ(RuntimeErrorText([] { TypeInfoListToJson(nullptr, 2, false); }), "Null input array");
    const TypeInfo* withNull[] = {&RIdidiveTypeTraits<float>::GetTypeInfo(), nullptr};
    EXPECT_EQ(RuntimeErrorText([&] { TypeInfoListToJson(withNull, 2, false); }), "Null input");
    const TypeInfo* twice[] = {&RIdidiveTypeTraits<float>::GetTypeInfo(), &RIdidiveTypeTraits<float>::GetTypeInfo()};
    EXPECT_EQ(TypeInfoListToJson(twice, 2, false), TypeInfoListToJson(twice, 1, false));
}

} // namespace
