/*
 * Checks how the names of reflected types are built, shortened and limited, and that ids follow
 * from the full name. The low-level builders are tested first with plain strings, then through
 * RIdidiveTypeTraits for standard containers, and last through the functions that fill in
 * descriptions of fixed and resizable arrays. In each case the full name is composed from the
 * element's full name, and the short name drops the namespaces at each nesting level. Generated
 * names are shared texts, so some checks compare addresses on purpose.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

// Point is described ahead of the tests, because container descriptions below are generated from
// it and embed its full name.
SR_BeginStruct(reflection_test::Point)
    SR_Field(x)
    SR_Field(y)
SR_EndStruct()

using reflection_test::KeepAlive;
using reflection_test::RuntimeErrorText;

namespace {

using namespace RIdidive;

TEST(TypeNameTest, ShortNames) {
    struct Case {
        const char* full;
        const char* shortName;
    };
    // Qualifiers are dropped from each identifier separately, also between angle brackets:
    // tarvo::DisplacementLayer::Default becomes Default, losing its enumeration name too. A
    // leading "::" has no identifier in front of it and stays, as in "::Outer<Inner>".
    const Case cases[] = {
        {"tarvo::TransformRT", "TransformRT"},
        {"int32", "int32"},
        {"a::b::c", "c"},
        {"tarvo::VectorComponent<float,tarvo::DisplacementVectorMetadata<tarvo::DisplacementLayer::Default>>",
         "VectorComponent<float,DisplacementVectorMetadata<Default>>"},
        {"::tarvo::Outer<tarvo::Inner>", "::Outer<Inner>"},
        {"std::map<std::string,tarvo::detail_2::Item>", "map<string,Item>"},
        {"Plain<int32>", "Plain<int32>"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(detail::MakeShortTypeName(c.full), c.shortName) << c.full;
    }
}

TEST(TypeNameTest, GeneratedNamesAreLimitedTo255Characters) {
    // The pieces are joined in the order given, without separators; brackets and commas are pieces
    // of their own.
    EXPECT_STREQ(detail::MakeTypeName("std::pair<", "int32", ",", "float", ">"), "std::pair<int32,float>");
    // Equal generated names share one text.
    EXPECT_EQ(detail::MakeTypeName("a", "b"), detail::MakeTypeName("ab", nullptr));
    const std::string name255(255, 'n');
    // 255 characters is the longest accepted name and 256 the first refused one. The right side is
    // a std::string, so this comparison is by content.
    EXPECT_EQ(detail::MakeTypeName(name255.c_str(), ""), name255);
    const std::string name256(256, 'n');
    EXPECT_EQ(RuntimeErrorText([&] { detail::MakeTypeName(name256.c_str(), ""); }), "Type name is too long");
    // An empty result is refused with the same message as an overlong one, so the message alone
    // does not tell the two cases apart.
    EXPECT_EQ(RuntimeErrorText([] { detail::MakeTypeName("", ""); }), "Type name is too long");
}

TEST(TypeNameTest, TemplateTypeNames) {
    // One trailing comma in the argument list is dropped before the closing bracket. Callers may
    // therefore end each argument with a comma; the next check shows that a list without one is
    // left as it is.
    EXPECT_STREQ(detail::MakeTemplateTypeName("tarvo::CRigidVel", "tarvo::TimeStep::Current,"),
                 "tarvo::CRigidVel<tarvo::TimeStep::Current>");
    EXPECT_STREQ(detail::MakeTemplateTypeName("tarvo::Pair", "float,int32"), "tarvo::Pair<float,int32>");
    const std::string longArguments(300, 'x');
    EXPECT_EQ(RuntimeErrorText([&] { detail::MakeTemplateTypeName("tarvo::T", longArguments.c_str()); }),
              "Type name is too long");
    // Null and the empty string are treated alike, for the name here and for the argument list
    // below, each with its own message.
    EXPECT_EQ(RuntimeErrorText([] { detail::MakeTemplateTypeName(nullptr, "float,"); }), "Missing type name");
    EXPECT_EQ(RuntimeErrorText([] { detail::MakeTemplateTypeName("", "float,"); }), "Missing type name");
    EXPECT_EQ(RuntimeErrorText([] { detail::MakeTemplateTypeName("tarvo::T", nullptr); }),
              "Missing template argument list");
    EXPECT_EQ(RuntimeErrorText([] { detail::MakeTemplateTypeName("tarvo::T", ""); }), "Missing template argument list");
}

// One expected description. The id has no member of its own because the test derives it from the
// full name.
struct ExpectedNames {
    const TypeInfo* info;
    CoreType coreType;
    const char* full;
    const char* shortName;
};

TEST(TypeNameTest, StandardContainersOverReflectedTypes) {
    using reflection_test::Point;
    // Later checks pick entries 3 (the vector of int32) and 6 (the vector of arrays of Point) by
    // index, so new cases belong at the end. Note that std::pair is reported as CT_other and that
    // C arrays, std::array and std::vector share CT_array.
    const ExpectedNames cases[] = {
        {&RIdidiveTypeTraits<float[3]>::GetTypeInfo(), CT_array, "float[3]", "float[3]"},
        {&RIdidiveTypeTraits<Point[2]>::GetTypeInfo(), CT_array, "reflection_test::Point[2]", "Point[2]"},
        {&RIdidiveTypeTraits<std::array<float, 3>>::GetTypeInfo(), CT_array, "std::array<float,3>", "array<float,3>"},
        {&RIdidiveTypeTraits<std::vector<int32_t>>::GetTypeInfo(), CT_array, "std::vector<int32>", "vector<int32>"},
        {&RIdidiveTypeTraits<std::vector<std::string>>::GetTypeInfo(), CT_array, "std::vector<std::string>",
         "vector<string>"},
        {&RIdidiveTypeTraits<std::vector<bool>>::GetTypeInfo(), CT_array, "std::vector<bool>", "vector<bool>"},
        {&RIdidiveTypeTraits<std::vector<std::array<Point, 4>>>::GetTypeInfo(), CT_array,
         "std::vector<std::array<reflection_test::Point,4>>", "vector<array<Point,4>>"},
        {&RIdidiveTypeTraits<std::pair<int32_t, double>>::GetTypeInfo(), CT_other, "std::pair<int32,double>",
         "pair<int32,double>"},
        {&RIdidiveTypeTraits<std::map<std::string, bool>>::GetTypeInfo(), CT_map, "std::map<std::string,bool>",
         "map<string,bool>"},
        {&RIdidiveTypeTraits<std::unordered_map<std::string, Point>>::GetTypeInfo(), CT_map,
         "std::unordered_map<std::string,reflection_test::Point>", "unordered_map<string,Point>"},
        {&RIdidiveTypeTraits<std::optional<float>>::GetTypeInfo(), CT_optional, "std::optional<float>",
         "optional<float>"},
        {&RIdidiveTypeTraits<std::variant<int32_t, std::string, Point>>::GetTypeInfo(), CT_variant,
         "std::variant<int32,std::string,reflection_test::Point>", "variant<int32,string,Point>"},
        {&RIdidiveTypeTraits<std::optional<std::vector<std::pair<std::string, uint8_t>>>>::GetTypeInfo(), CT_optional,
         "std::optional<std::vector<std::pair<std::string,uint8>>>", "optional<vector<pair<string,uint8>>>"},
    };
    for (const ExpectedNames& c : cases) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(c.info->_coreType, c.coreType);
        EXPECT_STREQ(c.info->_nameWithNamespace, c.full);
        EXPECT_STREQ(c.info->_name, c.shortName);
        // The id hashes the full name. Hashing the short one would give two types of the same name
        // in different namespaces a single id.
        EXPECT_EQ(c.info->_typeId, ComputeTypeId(c.full));
    }
    // One description per type.
    EXPECT_EQ(cases[3].info, &RIdidiveTypeTraits<std::vector<int32_t>>::GetTypeInfo());
    const TypeInfo* arrayOfPoints = &RIdidiveTypeTraits<std::array<Point, 4>>::GetTypeInfo();
    // The nested array inside entry 6 must be the very description that the traits return for it,
    // not an equal copy, which is why addresses are compared.
    EXPECT_EQ(static_cast<const ArrayTypeInfo*>(cases[6].info)->_innerType, arrayOfPoints);
}

// The builders below take the typeid of a native type, and these empty structs supply a distinct
// one for each description that is built. NdArrayTag appears a second time only in a call that is
// refused for its name.
struct NdArrayTag {};
struct NdArrayNoCountTag {};
struct QuaternionTag {};
struct DynamicTag {};
struct PlainDynamicTag {};

TEST(TypeNameTest, FixedAndResizableArrayBuilders) {
    const TypeInfo& element = *GetPrimitiveInfo(CT_float);
    // Three 4-byte floats give the 12 bytes passed here. With the flag after the name set, the
    // element name and the count are appended: "tarvo::NdArray" becomes "tarvo::NdArray<float,3>".
    FixedArrayTypeInfo* ndArray = KeepAlive(
        detail::MakeFixedArrayTypeInfoImpl("tarvo::NdArray", true, element, typeid(NdArrayTag), 12, 4, 3, true));
    EXPECT_STREQ(ndArray->_nameWithNamespace, "tarvo::NdArray<float,3>");
    EXPECT_STREQ(ndArray->_name, "NdArray<float,3>");
    EXPECT_EQ(ndArray->_typeId, ComputeTypeId("tarvo::NdArray<float,3>"));
    EXPECT_EQ(ndArray->_numElements, 3u);
    EXPECT_TRUE(ndArray->IsMemCopySafe());

    // A count of 0 is left out of the name, giving "<float>" and not "<float,0>".
    FixedArrayTypeInfo* noCount = KeepAlive(
        detail::MakeFixedArrayTypeInfoImpl("tarvo::NdArray", true, element, typeid(NdArrayNoCountTag), 0, 4, 0, true));
    EXPECT_STREQ(noCount->_nameWithNamespace, "tarvo::NdArray<float>");
    EXPECT_STREQ(noCount->_name, "NdArray<float>");

    // With the flag off, the name is taken as given although an element and a count of 4 are
    // passed. The last argument decides IsMemCopySafe, so it can be false even for float elements.
    FixedArrayTypeInfo* quaternion = KeepAlive(detail::MakeFixedArrayTypeInfoImpl(
        "tarvo::Quaternion", false, element, typeid(QuaternionTag), 16, 16, 4, false));
    EXPECT_STREQ(quaternion->_nameWithNamespace, "tarvo::Quaternion");
    EXPECT_STREQ(quaternion->_name, "Quaternion");
    EXPECT_FALSE(quaternion->IsMemCopySafe());

    // For resizable arrays the caller creates the description object and the function fills it in,
    // whereas the fixed-size builder returns a new one.
    auto* dynamic = KeepAlive(new VectorTypeInfo<std::vector<float>>());
    detail::InitDynamicArrayTypeInfoImpl(*dynamic, "tarvo::DynamicArray", true, element, typeid(DynamicTag), 32, 8);
    EXPECT_STREQ(dynamic->_nameWithNamespace, "tarvo::DynamicArray<float>");
    EXPECT_STREQ(dynamic->_name, "DynamicArray<float>");
    EXPECT_EQ(dynamic->_coreType, CT_array);
    EXPECT_EQ(dynamic->_innerType, &element);

    auto* plain = KeepAlive(new VectorTypeInfo<std::vector<float>>());
    detail::InitDynamicArrayTypeInfoImpl(*plain, "tarvo::FloatList", false, element, typeid(PlainDynamicTag), 24, 8);
    EXPECT_STREQ(plain->_nameWithNamespace, "tarvo::FloatList");
    EXPECT_STREQ(plain->_name, "FloatList");

    // 250 characters are within the limit alone, but "<float,3>" adds nine and makes 259. The
    // limit therefore applies to the composed name.
    const std::string longName(250, 'q');
    EXPECT_EQ(RuntimeErrorText([&] {
                  detail::MakeFixedArrayTypeInfoImpl(longName.c_str(), true, element, typeid(NdArrayTag), 12, 4, 3,
                                                     true);
              }),
              "Type name is too long");
}

} // namespace
