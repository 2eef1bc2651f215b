/*
 * Pins down how structures look as JSON: which members are written and in what order, what a
 * reader accepts, and the exact text of its messages. Small structures are registered below with
 * the attributes under test and then go through WriteJson and ReadJson. In a registration,
 * position decides what an attribute applies to: before the first field it marks the structure,
 * after a field it marks that field. Problems in reading come back as a count and as console
 * lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/serialization_test_util.h"
#include "tarvo_core/reflection/reflection.h"
#include "tarvo_core/utils/file_utils.h"

using namespace RIdidive;
using reflection_test::CapturedStdout;
using reflection_test::Point;
using reflection_test::ReadJson;
using reflection_test::WriteJson;

namespace json_structs {

struct Sparse {
    int32_t a = 0;
    std::optional<int32_t> b;
};

// The defaults are not zero, so leaving out defaults cannot be mistaken for leaving out zeros.
struct Pair2 {
    int32_t x = 1;
    int32_t y = 2;
};

// Defaults left out for the whole structure.
struct AllDefaults {
    int32_t a = 1;
    int32_t b = 2;
    Pair2 nested;
    std::vector<Pair2> list;
    std::optional<Pair2> maybe;
};

// Defaults left out for one field only, not recursively.
struct OneFieldDefaults {
    int32_t plain = 0;
    Pair2 nested;
};

// In name order, alpha, middle and zeta mix base and derived fields and differ from the order of
// declaration.
struct BaseFields {
    int32_t zeta = 1;
    int32_t alpha = 2;
};
struct DerivedFields : BaseFields {
    int32_t middle = 3;
};

struct Renamed {
    int32_t value = 0;
    int32_t other = 0;
};

struct Hidden {
    int32_t shown = 0;
    int32_t secret = 5;
};

struct Three {
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
};

struct Payload {
    std::string json;
};

struct Lenient {
    int32_t a = 0;
};

struct Unsaved {
    int32_t a = 0;
};

} // namespace json_structs

SR_DeclareTypeInfo(, json_structs::Sparse)
SR_DeclareTypeInfo(, json_structs::Pair2)
SR_DeclareTypeInfo(, json_structs::AllDefaults)
SR_DeclareTypeInfo(, json_structs::OneFieldDefaults)
SR_DeclareTypeInfo(, json_structs::BaseFields)
SR_DeclareTypeInfo(, json_structs::DerivedFields)
SR_DeclareTypeInfo(, json_structs::Renamed)
SR_DeclareTypeInfo(, json_structs::Hidden)
SR_DeclareTypeInfo(, json_structs::Three)
SR_DeclareTypeInfo(, json_structs::Payload)
SR_DeclareTypeInfo(, json_structs::Lenient)
SR_DeclareTypeInfo(, json_structs::Unsaved)

SR_BeginStruct(json_structs::Sparse)
    SR_Field(a)
    SR_Field(b)
SR_EndStruct()

SR_BeginStruct(json_structs::Pair2)
    SR_Field(x)
    SR_Field(y)
SR_EndStruct()

SR_BeginStruct(json_structs::AllDefaults)
    SR_Attribute(RIdidive::Attribute_DoNotSerializeDefaults())
    SR_Field(a)
    SR_Field(b)
    SR_Field(nested)
    SR_Field(list)
    SR_Field(maybe)
SR_EndStruct()

SR_BeginStruct(json_structs::OneFieldDefaults)
    SR_Field(plain)
    SR_Field(nested)
    SR_Attribute(RIdidive::Attribute_DoNotSerializeDefaults(false))
SR_EndStruct()

SR_BeginStruct(json_structs::BaseFields)
    SR_Field(zeta)
    SR_Field(alpha)
SR_EndStruct()

SR_BeginStruct(json_structs::DerivedFields)
    SR_BaseClass(json_structs::BaseFields)
    SR_Field(middle)
SR_EndStruct()

SR_BeginStruct(json_structs::Renamed)
    SR_Field(value)
    SR_Attribute(RIdidive::Attribute_PreviouslyKnownAs({"oldValue", "olderValue"}))
    SR_Field(other)
SR_EndStruct()

SR_BeginStruct(json_structs::Hidden)
    SR_Field(shown)
    SR_Field(secret)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
SR_EndStruct()

SR_BeginStruct(json_structs::Three)
    SR_Field(a)
    SR_Field(b)
    SR_Field(c)
SR_EndStruct()

SR_BeginStruct(json_structs::Payload)
    SR_Field(json)
    SR_Attribute(RIdidive::Attribute_JsonString())
SR_EndStruct()

SR_BeginStruct(json_structs::Lenient)
    SR_Attribute(RIdidive::Attribute_IgnoreExtraneousFields())
    SR_Field(a)
SR_EndStruct()

SR_BeginStruct(json_structs::Unsaved)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
    SR_Field(a)
SR_EndStruct()

namespace {

using namespace json_structs;

constexpr DeserializeFlags kMissing = DeserializeFlags::ReportMissingFields;
constexpr DeserializeFlags kUnknown = DeserializeFlags::ReportUnknownFields;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Moves on by a single character after a hit, so overlapping occurrences count too.
int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(StructJsonTest, EmptyOptionalsHaveNoMemberAndAreNotMissing) {
    Sparse sparse;
    EXPECT_EQ(WriteJson(sparse), R"({"a":0})");
    // Even with missing fields reported, the absent b is no issue; otherwise an object could not
    // read back its own text cleanly.
    const auto result = ReadJson(R"({"a":0})", sparse, kMissing | kUnknown);
    EXPECT_EQ(result.issues, 0);
    EXPECT_EQ(result.output, "");
}

TEST(StructJsonTest, StructureDefaultsAreLeftOutRecursively) {
    AllDefaults value;
    // nested equals its default and is left out entirely, not written as an empty object.
    EXPECT_EQ(WriteJson(value), "{}");
    value.b = 5;
    value.nested.y = 7;
    // An element cannot be left out without shifting those behind it, so the default Pair2 is
    // written as {}. In the second one only y differs from its default, which leaves {"y":9}.
    value.list = {Pair2{}, Pair2{1, 9}};
    value.maybe = Pair2{4, 2};
    EXPECT_EQ(WriteJson(value), R"({"b":5,"list":[{},{"y":9}],"maybe":{"x":4},"nested":{"y":7}})");
    // Left-out members are missing by design: such files are read without ReportMissingFields.
    AllDefaults back;
    EXPECT_EQ(ReadJson(WriteJson(value), back, kUnknown).issues, 0);
    EXPECT_EQ(WriteJson(back), WriteJson(value));
    EXPECT_EQ(back.list[1].y, 9);
    EXPECT_EQ(back.maybe->x, 4);
}

TEST(StructJsonTest, FieldDefaultsWithoutRecursionWriteNestedValuesWhole) {
    OneFieldDefaults value;
    // plain is written although it is 0, because the attribute marks nested alone.
    EXPECT_EQ(WriteJson(value), R"({"plain":0})");
    value.nested.x = 3;
    // Once x differs, nested is written whole. The false given to the attribute stops it from
    // reaching inside, so y appears with its default of 2.
    EXPECT_EQ(WriteJson(value), R"({"nested":{"x":3,"y":2},"plain":0})");
}

TEST(StructJsonTest, BaseFieldsAreMembersOfTheSameObjectInNameOrder) {
    DerivedFields value;
    EXPECT_EQ(WriteJson(value), R"({"alpha":2,"middle":3,"zeta":1})");
}

TEST(StructJsonTest, PreviousNamesAreReadAndReportedOnlyAmongOtherUnknowns) {
    Renamed value;
    // The text has two members for two fields, and the old name fills value without being
    // reported.
    auto result = ReadJson(R"({"olderValue": 4, "other": 1})", value, kUnknown);
    EXPECT_EQ(value.value, 4);
    EXPECT_EQ(result.issues, 0);
    // With both old names present, the 5 under oldValue is taken and the 6 is not. The extra
    // member brings out the report, which then names both old names, also the one that was used.
    result = ReadJson(R"({"oldValue": 5, "olderValue": 6, "other": 1})", value, kUnknown);
    EXPECT_EQ(value.value, 5);
    EXPECT_EQ(result.issues, 2);
    EXPECT_TRUE(Contains(result.output, "JSON data for object [json_structs::Renamed] contains unknown field name "
                                        "[oldValue]. It may be a typo or it may be a field that was removed from the "
                                        "code. Please correct the JSON file or resave it. When resaved, any "
                                        "unsupported fields will be lost."));
    EXPECT_TRUE(Contains(result.output, "[olderValue]"));
}

TEST(StructJsonTest, DoNotSerializeFieldsAreNeitherWrittenNorRead) {
    Hidden value;
    // Differs from both the default 5 and the 2 in the text, so finding 9 afterwards rules out a
    // reset as well as a read.
    value.secret = 9;
    EXPECT_EQ(WriteJson(value), R"({"shown":0})");
    auto result = ReadJson(R"({"shown": 1, "secret": 2})", value, DeserializeFlags::None);
    EXPECT_EQ(result.issues, 0);
    EXPECT_EQ(value.secret, 9);
    // The same text now raises an issue, with a message of its own, because a hidden field is
    // known to the type and is no typo.
    result = ReadJson(R"({"shown": 1, "secret": 2})", value, kUnknown);
    EXPECT_EQ(result.issues, 1);
    EXPECT_TRUE(Contains(result.output, "JSON data for object [json_structs::Hidden] contains field [secret], which is "
                                        "marked as 'do not serialize'. Please correct the JSON file or resave it. "
                                        "When resaved, any unsupported fields will be lost."));
}

TEST(StructJsonTest, AFieldFailureEndsAtThatField) {
    Three value;
    // b gets a string where a number belongs. It keeps its 0 and is counted once, not also as
    // missing or unknown, and c after it is still read.
    const auto result = ReadJson(R"({"a": 1, "b": "two", "c": 3})", value, kMissing | kUnknown);
    EXPECT_EQ(result.issues, 1);
    EXPECT_EQ(value.a, 1);
    EXPECT_EQ(value.b, 0);
    EXPECT_EQ(value.c, 3);
    // The quoted middle part is picojson's own exception text, so it depends on that library's
    // wording.
    EXPECT_TRUE(Contains(result.output,
                         "Failure while getting json field 'b': '\"type mismatch! call is<type>() before get<type>()\" "
                         "&& is<int64_t>()'. Is the field type correct? Is there an extra comma in the json?"));
}

TEST(StructJsonTest, EveryMissingFieldIsReported) {
    Three value;
    const auto result = ReadJson("{}", value, kMissing);
    EXPECT_EQ(result.issues, 3);
    // Each missing field has a line of its own, so three fields give three matches.
    EXPECT_EQ(Count(result.output, "in json_structs::Three object"), 3);
    EXPECT_TRUE(Contains(result.output, "Missing json field 'b' in json_structs::Three object"));
}

TEST(StructJsonTest, IgnoreExtraneousFieldsStillReportsMissingOnes) {
    Lenient value;
    const auto result = ReadJson(R"({"x": 1})", value, kMissing | kUnknown);
    // The unknown x passes silently; the single issue is the missing a.
    EXPECT_EQ(result.issues, 1);
    EXPECT_TRUE(Contains(result.output, "Missing json field 'a'"));
}

TEST(StructJsonTest, JsonStringFields) {
    Payload value;
    value.json = R"({"k": [1, 2]})";
    // Text that is a JSON object is embedded as an object, not as a quoted string, and loses its
    // spacing.
    EXPECT_EQ(WriteJson(value), R"({"json":{"k":[1,2]}})");
    // These must come back character for character. "5" and the quoted "text" are valid JSON by
    // themselves, yet have to return as the same strings, quotes included.
    const std::string plain[] = {"not json", "5", "\"text\"", "[1] and more", ""};
    for (const std::string& text : plain) {
        value.json = text;
        Payload back;
        EXPECT_EQ(ReadJson(WriteJson(value), back).issues, 0);
        EXPECT_EQ(back.json, text) << WriteJson(value);
    }
    EXPECT_EQ(ReadJson(R"({"json": {"b": 1, "a": [true]}})", value).issues, 0);
    // The field gets compact text with its members in name order, so the original spelling of an
    // embedded object is not preserved.
    EXPECT_EQ(value.json, R"({"a":[true],"b":1})");
}

TEST(StructJsonTest, ARootOfTheWrongKindIsOneIssueAndTheFileStillLoads) {
    tarvo::Error error;
    const tarvo::TempDirCleanup folder = tarvo::CreateTempDirectory("struct_json", error);
    ASSERT_TRUE(error.IsOK());
    const std::string path = (folder.GetPath() / "root.json").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is loaded.
    std::ofstream(path) << "[1, 2]";
    Three value;
    int issues = 0;
    bool loaded = false;
    const std::string output = CapturedStdout([&] {
        loaded =
            detail::LoadFromJsonFile(&value, RIdidiveTypeTraits<Three>::GetTypeInfo(), path.c_str(), kUnknown, issues);
    });
    // Success means here that the file was read and parsed; the wrong kind of root shows only in
    // the issue count. A caller has to look at both.
    EXPECT_TRUE(loaded);
    EXPECT_EQ(issues, 1);
    EXPECT_TRUE(Contains(output, "Failure while deserializing type 'json_structs::Three': \"type mismatch! call "
                                 "is<type>() before get<type>()\" && is<object>()"));
    EXPECT_TRUE(Contains(output, "1 issues detected while deserializing from JSON file: " + path));
}

TEST(StructJsonTest, TypesMarkedDoNotSerializeAreLeftAlone) {
    Unsaved value;
    value.a = 4;
    EXPECT_EQ(WriteJson(value), "null");
    // Reading is skipped without an issue, and the 4 stays.
    EXPECT_EQ(ReadJson(R"({"a": 1})", value).issues, 0);
    EXPECT_EQ(value.a, 4);

    tarvo::Error error;
    const tarvo::TempDirCleanup folder = tarvo::CreateTempDirectory("struct_json", error);
    const std::string path = (folder.GetPath() / "unsaved.json").string();
    ASSERT_TRUE(detail::SaveToJsonFile(&value, RIdidiveTypeTraits<Unsaved>::GetTypeInfo(), path.c_str()));
    std::ifstream file(path);
    // The file form is an empty object where the string form above is null. Stream buffer
    // iterators skip no whitespace, so the final newline is compared too.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()), "{}\n");
}

TEST(StructJsonTest, GoldenPrettyText) {
    DerivedFields derived;
    derived.alpha = -4;
    // The pretty form indents by two spaces and ends with a newline, which the compact form does
    // not have.
    EXPECT_EQ(WriteJson(derived, true), "{\n  \"alpha\": -4,\n  \"middle\": 3,\n  \"zeta\": 1\n}\n");
    AllDefaults value;
    value.list = {Pair2{3, 2}};
    // A set optional with a default value is written as {}, unlike an empty optional, which has no
    // member at all.
    value.maybe = Pair2{};
    EXPECT_EQ(WriteJson(value, true), "{\n  \"list\": [\n    {\n      \"x\": 3\n    }\n  ],\n  \"maybe\": {}\n}\n");
}

} // namespace
