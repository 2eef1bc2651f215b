/*
 * Checks the descriptions of single values: primitives, std::string, picojson::value and
 * enumerations. Two enumerations are registered through macros near the top, while other
 * descriptions are built by hand with MakePrimitiveInfo and the detail functions. Descriptions
 * work on untyped pointers, so the tests follow objects through New, Set, Clone, the validity
 * checks and Delete of their own description. Registered descriptions are shared, so tests that
 * add attributes or items do so only on descriptions they made themselves.
 */
#include <gtest/gtest.h>

#include <picojson.h>

#include <cmath>
#include <limits>
#include <string>

#include "reflection/reflection_test_types.h"
#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using reflection_test::CapturedStdout;
using reflection_test::KeepAlive;
using reflection_test::RuntimeErrorText;

namespace reflection_test {
// An unscoped enumeration stored in a uint8, the counterpart of the scoped Phase. Its description
// must take its size of 1 byte from that underlying type.
enum Plain : uint8_t { PlainFirst = 0, PlainSecond = 7 };
} // namespace reflection_test

SR_DeclareTypeInfo(, reflection_test::Plain)

SR_BeginEnum(reflection_test::Phase)
    SR_EnumItem(Current)
    SR_EnumItem(StageStart)
    SR_EnumItem(Previous)
    SR_Attribute(RIdidive::Attribute_PreviouslyKnownAs({"Old"}))
SR_EndEnum()

SR_BeginEnum(reflection_test::Plain)
    SR_Attribute(RIdidive::Attribute_DisplayName("Plain enumeration"))
    SR_EnumItem(PlainFirst)
    SR_EnumItem(PlainSecond)
SR_EndEnum()

namespace {

using namespace RIdidive;

// Objects of any primitive, held as their bytes.
template <typename T> uint64_t ToUInt64Of(T value) {
    // The template argument picks the description and with it how the bytes at &value are read, so
    // callers name T instead of leaving it to the literal.
    return RIdidiveTypeTraits<T>::GetTypeInfo().ToUInt64(&value);
}

template <typename T> T FromUInt64Into(uint64_t number) {
    T value{};
    RIdidiveTypeTraits<T>::GetTypeInfo().FromUInt64(number, &value);
    return value;
}

// Runs the same checks on one primitive. The ASSERT inside leaves only this helper, so the calling
// test still goes on to the remaining primitives; SCOPED_TRACE tells which one failed.
template <typename T> void ExpectPrimitive(CoreType coreType, const char* name) {
    SCOPED_TRACE(name);
    const TypeInfo* info = GetPrimitiveInfo(coreType);
    // Compares addresses, not contents: the lookup by kind and the traits must hand out one shared
    // description.
    EXPECT_EQ(info, &RIdidiveTypeTraits<T>::GetTypeInfo());
    EXPECT_EQ(info->_coreType, coreType);
    EXPECT_STREQ(info->_name, name);
    EXPECT_STREQ(info->_nameWithNamespace, name);
    EXPECT_EQ(info->_typeId, ComputeTypeId(name));
    EXPECT_EQ(info->_sizeInBytes, sizeof(T));
    // Natural alignment is expected, so sizeof(T) stands in for alignof(T). This holds for these
    // primitives on common 64-bit platforms.
    EXPECT_EQ(info->_alignment, sizeof(T));
    EXPECT_TRUE(info->_attributes.empty());
    EXPECT_TRUE(info->IsMemCopySafe());

    void* object = info->New();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(*static_cast<T*>(object), T{});
    *static_cast<T*>(object) = static_cast<T>(1);
    // The clone is an object of its own, so both pointers need their own Delete below.
    void* copy = info->Clone(object);
    EXPECT_EQ(*static_cast<T*>(copy), static_cast<T>(1));
    T assigned{};
    // Set takes the source first and the destination second: copy holds 1, and assigned goes from
    // 0 to 1.
    info->Set(copy, &assigned);
    EXPECT_EQ(assigned, static_cast<T>(1));
    info->Delete(object);
    info->Delete(copy);
}

TEST(PrimitiveTypeInfoTest, SharedDescriptionOfEveryPrimitive) {
    ExpectPrimitive<bool>(CT_bool, "bool");
    ExpectPrimitive<uint8_t>(CT_uint8, "uint8");
    ExpectPrimitive<int8_t>(CT_int8, "int8");
    ExpectPrimitive<uint16_t>(CT_uint16, "uint16");
    ExpectPrimitive<int16_t>(CT_int16, "int16");
    ExpectPrimitive<uint32_t>(CT_uint32, "uint32");
    ExpectPrimitive<int32_t>(CT_int32, "int32");
    ExpectPrimitive<uint64_t>(CT_uint64, "uint64");
    ExpectPrimitive<int64_t>(CT_int64, "int64");
    ExpectPrimitive<float>(CT_float, "float");
    ExpectPrimitive<double>(CT_double, "double");
    // Other integer spellings of the same width and sign share the description.
    EXPECT_EQ(&RIdidiveTypeTraits<long long>::GetTypeInfo(), GetPrimitiveInfo(CT_int64));
    EXPECT_EQ(&RIdidiveTypeTraits<char>::GetTypeInfo(), GetPrimitiveInfo(CT_int8));
}

TEST(PrimitiveTypeInfoTest, CoreTypesWithoutAPrimitive) {
    EXPECT_EQ(RuntimeErrorText([] { GetPrimitiveInfo(CT_string); }), "Not a primitive type");
    EXPECT_EQ(RuntimeErrorText([] { GetPrimitiveInfo(X_Invalid); }), "Not a primitive type");
    EXPECT_EQ(RuntimeErrorText([] { GetPrimitiveInfo(CT_other); }), "Not a primitive type");
    // X_Count gets a message of its own, which tells it apart from the kinds above that merely
    // have no primitive.
    EXPECT_EQ(RuntimeErrorText([] { GetPrimitiveInfo(X_Count); }), "Invalid CoreType for GetPrimitiveInfo");
    EXPECT_EQ(RuntimeErrorText([] { MakePrimitiveInfo(CT_string, "string"); }),
              "Expected a primitive CoreType for MakePrimitiveInfo");
    // Kinds that are not primitive are not treated alike: CT_string throws, while CT_struct and
    // X_Invalid give null. A caller has to be ready for both.
    EXPECT_EQ(MakePrimitiveInfo(CT_struct, "struct"), nullptr);
    EXPECT_EQ(MakePrimitiveInfo(X_Invalid, "Invalid"), nullptr);
}

TEST(PrimitiveTypeInfoTest, ToUInt64) {
    // Signed values are widened with their sign and then seen as unsigned, so -1 becomes 2^64 - 1
    // and -2 becomes 2^64 - 2.
    EXPECT_EQ(ToUInt64Of<int8_t>(-1), UINT64_MAX);
    EXPECT_EQ(ToUInt64Of<int32_t>(-2), UINT64_MAX - 1);
    EXPECT_EQ(ToUInt64Of<uint16_t>(65535), 65535u);
    EXPECT_EQ(ToUInt64Of<bool>(true), 1u);
    EXPECT_EQ(ToUInt64Of<int64_t>(INT64_MIN), 0x8000000000000000ULL);
    // Floating values are cut toward zero and clamped to the range of the result: -3.5 gives 0,
    // 3.99 gives 3 and 1e30 gives UINT64_MAX. NaN gives 0. A plain C++ cast would be undefined for
    // the values out of range and for NaN.
    EXPECT_EQ(ToUInt64Of<float>(-3.5f), 0u);
    EXPECT_EQ(ToUInt64Of<double>(3.99), 3u);
    EXPECT_EQ(ToUInt64Of<float>(0.75f), 0u);
    EXPECT_EQ(ToUInt64Of<double>(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(ToUInt64Of<float>(1e30f), UINT64_MAX);
    // This is 2^64, the smallest double that has to be clamped; UINT64_MAX itself has no exact
    // double.
    EXPECT_EQ(ToUInt64Of<double>(18446744073709551616.0), UINT64_MAX);
    // Doubles near 1e15 lie 0.125 apart, so the .75 is really present and is cut off, not rounded
    // up.
    EXPECT_EQ(ToUInt64Of<double>(1e15 + 0.75), 1000000000000000u);
}

TEST(PrimitiveTypeInfoTest, FromUInt64) {
    // Integers keep only the low bits that fit: 258 is 256 + 2, which leaves 2.
    EXPECT_EQ(FromUInt64Into<uint8_t>(258), 2);
    // A bool cannot simply take the low byte, because 2 is not a valid bool representation; 258
    // has to become true.
    EXPECT_EQ(FromUInt64Into<bool>(258), true);
    EXPECT_EQ(FromUInt64Into<bool>(0), false);
    // The low 16 bits are all ones, which is -1 in two's complement. Signed values therefore
    // survive a trip through ToUInt64 and back.
    EXPECT_EQ(FromUInt64Into<int16_t>(0xFFFF), -1);
    EXPECT_EQ(FromUInt64Into<int64_t>(UINT64_MAX), -1);
    EXPECT_EQ(FromUInt64Into<double>(7), 7.0);
    // Rounded to nearest: 2^24 + 1 is not a float.
    EXPECT_EQ(FromUInt64Into<float>(16777217), 16777216.0f);
}

TEST(PrimitiveTypeInfoTest, RangesOfTheKindsFamilyBoundValues) {
    // The lists are written out as pairs of type id and attribute and handed straight to
    // IsValidInner, so no registered type is involved.
    const AttributeList boolRange = {{AttributeTypeId<Attribute_UIntRange>(), new Attribute_UIntRange(1, 1)}};
    const AttributeList floatRange = {{AttributeTypeId<Attribute_FloatRange>(), new Attribute_FloatRange(0.0, 1.0)}};
    const AttributeList tenthRange = {{AttributeTypeId<Attribute_FloatRange>(), new Attribute_FloatRange(0.0, 0.1)}};
    const AttributeList intRange = {{AttributeTypeId<Attribute_IntRange>(), new Attribute_IntRange(-5, 5)}};
    const AttributeList nullRange = {{AttributeTypeId<Attribute_IntRange>(), nullptr}};
    // Keeps the attributes reachable after the lists are gone. nullRange stays out because it
    // holds no attribute.
    for (const AttributeList* list : {&boolRange, &floatRange, &tenthRange, &intRange}) {
        KeepAlive(list->front().attribute);
    }

    // The type of the argument selects the description, so the spelling of each literal matters:
    // 1.5f is checked as a float, -0.5 as a double.
    auto valid = [](auto value, const AttributeList& list) {
        return RIdidiveTypeTraits<decltype(value)>::GetTypeInfo().IsValidInner(&value, list);
    };
    EXPECT_FALSE(valid(false, boolRange));
    EXPECT_TRUE(valid(true, boolRange));
    EXPECT_FALSE(valid(1.5f, floatRange));
    EXPECT_FALSE(valid(-0.5, floatRange));
    // A NaN is neither below 0.0 nor above 1.0, so it passes.
    EXPECT_TRUE(valid(std::numeric_limits<float>::quiet_NaN(), floatRange));
    // Bounds are inclusive: -0.0 equals the lower bound, and 1.0 in the next check is the upper
    // one.
    EXPECT_TRUE(valid(-0.0f, floatRange));
    EXPECT_TRUE(valid(1.0, floatRange));
    // Bounds are compared in the value's precision: 0.1f lies above the double 0.1.
    EXPECT_TRUE(valid(0.1f, tenthRange));
    // As a double, 0.1f is about 0.1000000015 and exceeds the bound. In the float check above, the
    // bound itself becomes 0.1f and the two are equal.
    EXPECT_FALSE(valid(static_cast<double>(0.1f), tenthRange));
    EXPECT_FALSE(valid(int8_t{-6}, intRange));
    EXPECT_TRUE(valid(int64_t{5}, intRange));
    EXPECT_FALSE(valid(int32_t{6}, intRange));
    // A range of the wrong family bounds nothing; a null entry neither.
    EXPECT_TRUE(valid(uint16_t{60000}, intRange));
    EXPECT_TRUE(valid(int16_t{-1}, boolRange));
    EXPECT_TRUE(valid(int32_t{100}, nullRange));
}

TEST(PrimitiveTypeInfoTest, DoNotSerializeMakesAPrimitiveUnsafeToCopyAsBytes) {
    // A description separate from the shared int32 one. Marking the shared one would change the
    // answer for every other user of int32 in the process, which the last check guards.
    TypeInfo* marked = KeepAlive(MakePrimitiveInfo(CT_int32, "int32"));
    ASSERT_NE(marked, nullptr);
    EXPECT_NE(marked, GetPrimitiveInfo(CT_int32));
    EXPECT_TRUE(marked->IsMemCopySafe());
    detail::AddAttribute(*marked, KeepAlive(new Attribute_DoNotSerialize()));
    // The answer changes with an attribute added after creation, so it must not be remembered from
    // before the registration is complete.
    EXPECT_FALSE(marked->IsMemCopySafe());
    EXPECT_TRUE(marked->HasAttribute(AttributeTypeId<Attribute_DoNotSerialize>()));
    EXPECT_TRUE(GetPrimitiveInfo(CT_int32)->IsMemCopySafe());
}

TEST(StringTypeInfoTest, StandardString) {
    const TypeInfo& info = RIdidiveTypeTraits<std::string>::GetTypeInfo();
    ASSERT_EQ(info._coreType, CT_string);
    // static_cast does no check at run time, so the kind is asserted before it.
    const auto& string = static_cast<const StringTypeInfo&>(info);
    EXPECT_STREQ(string._name, "string");
    EXPECT_STREQ(string._nameWithNamespace, "std::string");
    EXPECT_EQ(string._typeId, ComputeTypeId("std::string"));
    EXPECT_EQ(string._sizeInBytes, sizeof(std::string));
    EXPECT_EQ(string._alignment, alignof(std::string));
    EXPECT_TRUE(string._isNullTerminated);
    EXPECT_FALSE(string._isReadOnly);
    EXPECT_FALSE(string.IsMemCopySafe());
    EXPECT_THROW(string.ToUInt64(&string), std::runtime_error);
    // The refusal does not depend on the object, so a null pointer will do here.
    EXPECT_EQ(RuntimeErrorText([&] { string.FromUInt64(1, nullptr); }),
              "TypeInfo::FromUInt64 not supported for this type");

    auto* text = static_cast<std::string*>(string.New());
    EXPECT_EQ(*text, "");
    // The length is passed explicitly, so the nul in the middle counts as an ordinary character.
    EXPECT_TRUE(string.SetString(text, "a\0b", 3));
    EXPECT_EQ(*text, std::string("a\0b", 3));
    EXPECT_EQ(string.GetStringView(text), std::string_view("a\0b", 3));
    // Source and destination are the same object, and the contents must survive that.
    string.Set(text, text);
    EXPECT_EQ(*text, std::string("a\0b", 3));
    std::string copy = "longer than the small string buffer of the standard string";
    // The direction is from text to copy: the long string is replaced by the three characters.
    string.Set(text, &copy);
    EXPECT_EQ(copy, std::string("a\0b", 3));
    EXPECT_TRUE(string.IsValid(text));
    string.Delete(text);
}

TEST(PicojsonValueTypeInfoTest, HeldAndCopiedWhole) {
    const TypeInfo& info = RIdidiveTypeTraits<picojson::value>::GetTypeInfo();
    EXPECT_EQ(info._coreType, CT_other);
    EXPECT_STREQ(info._name, "picojson_value");
    EXPECT_STREQ(info._nameWithNamespace, "picojson_value");
    // Fixed numbers that fit a type tag beside an 8-byte union on a 64-bit platform. A change in
    // the layout of picojson's value would show here.
    EXPECT_EQ(info._sizeInBytes, 16u);
    EXPECT_EQ(info._alignment, 8u);
    // A picojson value owns its strings, arrays and objects through pointers, so a byte copy would
    // leave two owners of the same memory.
    EXPECT_FALSE(info.IsMemCopySafe());

    auto* value = static_cast<picojson::value*>(info.New());
    EXPECT_TRUE(value->is<picojson::null>());
    picojson::value source;
    // picojson returns its error text, so an empty string means that parsing succeeded.
    ASSERT_EQ(picojson::parse(source, R"({"a":[1,2],"b":"x"})"), "");
    info.Set(&source, value);
    EXPECT_EQ(value->serialize(), source.serialize());
    info.Set(value, value);
    EXPECT_EQ(value->serialize(), R"({"a":[1,2],"b":"x"})");
    EXPECT_TRUE(info.IsValid(value));
    info.Delete(value);
}

const EnumTypeInfo& PhaseInfo() {
    return static_cast<const EnumTypeInfo&>(RIdidiveTypeTraits<reflection_test::Phase>::GetTypeInfo());
}

TEST(EnumTypeInfoTest, RegisteredEnumeration) {
    const EnumTypeInfo& phase = PhaseInfo();
    EXPECT_EQ(phase._coreType, CT_enum);
    EXPECT_STREQ(phase._nameWithNamespace, "reflection_test::Phase");
    EXPECT_STREQ(phase._name, "Phase");
    EXPECT_EQ(phase._innerType, GetPrimitiveInfo(CT_int32));
    EXPECT_EQ(phase._sizeInBytes, 4u);
    EXPECT_EQ(phase._alignment, 4u);
    EXPECT_EQ(phase.GetCppType(), typeid(reflection_test::Phase));
    EXPECT_TRUE(phase.IsMemCopySafe());
    // Asserted, not expected, because the checks below index the items. These keep the order of
    // registration, not the order of their values: 1, 0, -1.
    ASSERT_EQ(phase._items.size(), 3u);
    EXPECT_STREQ(phase._items[0]._name, "Current");
    EXPECT_EQ(phase._items[0]._value, 1u);
    EXPECT_STREQ(phase._items[1]._name, "StageStart");
    EXPECT_EQ(phase._items[1]._value, 0u);
    EXPECT_STREQ(phase._items[2]._name, "Previous");
    // Item values are held in 64 bits with the sign extended, so -1 from the int32 becomes
    // UINT64_MAX. Lookups by value must use the same form.
    EXPECT_EQ(phase._items[2]._value, UINT64_MAX);
    // An attribute that follows an item in the registration belongs to that item.
    EXPECT_NE(phase._items[2].GetAttribute(AttributeTypeId<Attribute_PreviouslyKnownAs>()), nullptr);

    const auto& plain = static_cast<const EnumTypeInfo&>(RIdidiveTypeTraits<reflection_test::Plain>::GetTypeInfo());
    EXPECT_EQ(plain._innerType, GetPrimitiveInfo(CT_uint8));
    EXPECT_EQ(plain._sizeInBytes, 1u);
    // An attribute given before the first item belongs to the enumeration itself.
    EXPECT_TRUE(plain.HasAttribute(AttributeTypeId<Attribute_DisplayName>()));
    EXPECT_TRUE(plain._items[0]._attributes.empty());
}

TEST(EnumTypeInfoTest, ValuesThroughTheUnderlyingType) {
    const EnumTypeInfo& phase = PhaseInfo();
    auto* value = static_cast<reflection_test::Phase*>(phase.New());
    // New gives the value zero, which is StageStart here and not the first registered item,
    // Current.
    EXPECT_EQ(*value, reflection_test::Phase::StageStart);
    *value = reflection_test::Phase::Previous;
    EXPECT_EQ(phase.GetValue(value), UINT64_MAX);
    // Enumerations give their number through GetValue; the general ToUInt64 refuses them.
    EXPECT_EQ(RuntimeErrorText([&] { phase.ToUInt64(value); }), "TypeInfo::ToUInt64 not supported for this type");
    phase.SetValue(value, 1);
    EXPECT_EQ(*value, reflection_test::Phase::Current);
    reflection_test::Phase copy = reflection_test::Phase::Previous;
    phase.Set(&copy, value);
    EXPECT_EQ(*value, reflection_test::Phase::Previous);
    // Validity bounds the number only: 7 names no item but is valid.
    phase.SetValue(value, 7);
    EXPECT_TRUE(phase.IsValid(value));
    const AttributeList range = {{AttributeTypeId<Attribute_IntRange>(), KeepAlive(new Attribute_IntRange(-1, 1))}};
    // With a range of -1 to 1 the same 7 fails: the signed range applies through the underlying
    // int32.
    EXPECT_FALSE(phase.IsValidInner(value, range));
    phase.Delete(value);

    EXPECT_STREQ(detail::EnumToStringImpl(phase, UINT64_MAX), "Previous");
    // A value without an item gives an empty string, not null, while FindItemByValue gives null
    // for it.
    EXPECT_STREQ(detail::EnumToStringImpl(phase, 7), "");
    EXPECT_EQ(phase.FindItemByValue(0), &phase._items[1]);
    EXPECT_EQ(phase.FindItemByValue(7), nullptr);
}

TEST(EnumTypeInfoTest, FindItemByName) {
    const EnumTypeInfo& phase = PhaseInfo();
    struct Case {
        const char* text;
        const char* found;
    };
    // Item names match in any case, aliases only exactly: "PREVIOUS" finds Previous, but "old"
    // does not find the alias "Old". Names must also match in full, so neither "Curren" nor
    // "Current " with its trailing space is found.
    const Case cases[] = {
        {"Current", "Current"}, {"current", "Current"}, {"PREVIOUS", "Previous"}, {"Old", "Previous"},
        {"old", nullptr},       {"", nullptr},          {"Curren", nullptr},      {"Current ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const EnumItem* item = phase.FindItemByName(c.text);
        if (c.found == nullptr) {
            EXPECT_EQ(item, nullptr);
        } else {
            // Guards the dereference on the next line.
            ASSERT_NE(item, nullptr);
            EXPECT_STREQ(item->_name, c.found);
        }
    }
}

// Empty types that only lend a distinct typeid to each enumeration built by hand, since no C++
// enumeration stands behind them.
struct BuiltEnumTag {};
struct BareEnumTag {};

TEST(EnumTypeInfoTest, BuildersCheckItemsAndAliases) {
    // The order of the steps below matters, because an attribute goes to the item added last. The
    // rejected calls in between must leave the description as it was, since later checks index its
    // items.
    EnumTypeInfo& mode =
        *KeepAlive(detail::MakeEnum("reflection_test::Mode", typeid(BuiltEnumTag), *GetPrimitiveInfo(CT_int32)));
    EXPECT_EQ(mode._typeId, ComputeTypeId("reflection_test::Mode"));
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddAttribute(mode, nullptr); }), "Attribute must not be null.");
    detail::AddEnumItem(mode, "Current", 1);
    // The value 2 is new, so the name alone causes the refusal: it differs from "Current" only in
    // case.
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddEnumItem(mode, "current", 2); }),
              "Attempting to add the same enum value more than once!");
    // Items may share a value; the first one names it.
    detail::AddEnumItem(mode, "Present", 1);
    EXPECT_STREQ(detail::EnumToStringImpl(mode, 1), "Current");

    detail::AddAttribute(mode, KeepAlive(new Attribute_PreviouslyKnownAs({"Old"})));
    // Index 1 is "Present", the item added last before the alias. "Current" has the same value but
    // does not get it.
    EXPECT_EQ(mode.FindItemByName("Old"), &mode._items[1]);
    // A new item may not take the exact spelling of an existing alias either.
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddEnumItem(mode, "Old", 3); }),
              "Attempting to add the same enum value more than once!");
    // Aliases are matched exactly, so an item may differ from one in case only.
    detail::AddEnumItem(mode, "old", 3);

    // One bad alias rejects the whole attribute, even though "Fine" before it is acceptable.
    EXPECT_EQ(RuntimeErrorText([&] {
                  detail::AddAttribute(mode, KeepAlive(new Attribute_PreviouslyKnownAs({"Fine", ""})));
              }),
              "Empty string not allowed for attribute PreviouslyKnownAs.");
    // An alias is compared with item names without regard to case, so "CURRENT" clashes with
    // "Current".
    EXPECT_EQ(
        RuntimeErrorText([&] { detail::AddAttribute(mode, KeepAlive(new Attribute_PreviouslyKnownAs({"CURRENT"}))); }),
        "Enum alias name clashes with an existing item or alias name.");
    EXPECT_EQ(
        RuntimeErrorText([&] { detail::AddAttribute(mode, KeepAlive(new Attribute_PreviouslyKnownAs({"Old"}))); }),
        "Enum alias name clashes with an existing item or alias name.");
    // The three rejected attributes left nothing behind on "old", the item they were meant for.
    EXPECT_TRUE(mode._items[2]._attributes.empty());

    detail::AddAttribute(mode, KeepAlive(new Attribute_DisplayName("Old style")));
    // An item holds at most one attribute of each type, even if the new one has a different value.
    EXPECT_EQ(RuntimeErrorText([&] { detail::AddAttribute(mode, KeepAlive(new Attribute_DisplayName("Again"))); }),
              "Adding an attribute of the same type more than once");
    EXPECT_EQ(mode._items[2]._attributes.size(), 1u);
    EXPECT_TRUE(mode._attributes.empty());
}

TEST(EnumTypeInfoTest, TemplateArgumentText) {
    const EnumTypeInfo& phase = PhaseInfo();
    std::string text = "<";
    // The text is appended, so the "<" already there stays. With the flag set, the enumeration's
    // own name stands before the item.
    detail::AppendTemplateArgStr_EnumValue(phase, 1, true, text);
    EXPECT_EQ(text, "<reflection_test::Phase::Current");
    text.clear();
    // Without the flag the enumeration's name is dropped but its namespace stays, the way items of
    // an unscoped enumeration are spelled.
    detail::AppendTemplateArgStr_EnumValue(phase, UINT64_MAX, false, text);
    EXPECT_EQ(text, "reflection_test::Previous");

    // An enumeration outside any namespace: without the flag nothing may remain before the item
    // name, not even "::".
    EnumTypeInfo& bare = *KeepAlive(detail::MakeEnum("Bare", typeid(BareEnumTag), *GetPrimitiveInfo(CT_int32)));
    detail::AddEnumItem(bare, "Only", 4);
    text.clear();
    detail::AppendTemplateArgStr_EnumValue(bare, 4, false, text);
    EXPECT_EQ(text, "Only");
    text.clear();
    detail::AppendTemplateArgStr_EnumValue(bare, 4, true, text);
    EXPECT_EQ(text, "Bare::Only");

    // A number without an item has no spelling, so this throws instead of appending an empty name.
    EXPECT_EQ(RuntimeErrorText([&] { detail::AppendTemplateArgStr_EnumValue(phase, 5, true, text); }),
              "Attempting to use SR_BeginClassTemplate or SR_BeginStructTemplate with a non-type template parameter, "
              "which is not known to Zedeve Zeziduziri. Please add an SR_BeginEnum/SR_EndEnum block and make sure you "
              "have an SR_EnumItem line for every relevant item.");
}

} // namespace
