/*
 * Checks the JSON form of reflected values, from text to value and back. Raw text goes through the
 * parse and write functions in detail, typed values through the ReadJson and WriteJson helpers,
 * and matrices through a type description called directly. A read reports trouble as an issue
 * count plus printed text, so the tests compare both and then look at the target to see which old
 * content was kept. The last tests use the load and save entry points, on a string and on files in
 * a temporary directory. The tests share constants and small helpers but no mutable state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/serialization_test_util.h"
#include "tarvo_core/reflection/reflection.h"
#include "tarvo_core/utils/file_utils.h"

using namespace RIdidive;
using reflection_test::CapturedStdout;
using reflection_test::MakeMatrix;
using reflection_test::MatrixType;
using reflection_test::Phase;
using reflection_test::Point;
using reflection_test::ReadJson;
using reflection_test::WriteJson;

namespace {

// These are the texts picojson raises when get<T>() is called on a value of another kind: the
// failed condition, quotes included. The tail after && tells which kind the reader wanted, so a
// test can tell an integer reader's complaint from a floating-point one.
constexpr const char* kMismatchInt = "\"type mismatch! call is<type>() before get<type>()\" && is<int64_t>()";
constexpr const char* kMismatchDouble = "\"type mismatch! call is<type>() before get<type>()\" && is<double>()";
constexpr const char* kMismatchBool = "\"type mismatch! call is<type>() before get<type>()\" && is<bool>()";
constexpr const char* kMismatchObject = "\"type mismatch! call is<type>() before get<type>()\" && is<object>()";

// For texts that must be valid. It uses EXPECT because gtest's ASSERT macros return without a
// value and so cannot stand in a function that returns one; after a parse error the test is marked
// failed but carries on with whatever value holds.
picojson::value Parse(const std::string& text) {
    picojson::value value;
    EXPECT_EQ(detail::ParseJsonText(text, value), "") << text;
    return value;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Text form.

TEST(JsonTextTest, PrettyAndCompactLayout) {
    // Pretty form indents by two spaces per level and ends in a line break; compact form has
    // neither spaces nor a final break. Saved files are compared byte for byte further down, so a
    // layout change shows up there too.
    const picojson::value document = Parse(R"({"a":[1,2]})");
    EXPECT_EQ(detail::WriteJsonText(document, true), "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
    EXPECT_EQ(detail::WriteJsonText(document, false), "{\"a\":[1,2]}");
    EXPECT_EQ(detail::WriteJsonText(Parse("{}"), true), "{}\n");
    // Empty containers stay on one line at any depth instead of opening an indented block. The
    // members come out as a, b, c although the text has b first, because a picojson object is a
    // std::map sorted by key.
    EXPECT_EQ(detail::WriteJsonText(Parse(R"({"b":{},"a":[],"c":[{}]})"), true),
              "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    {}\n  ]\n}\n");
}

TEST(JsonTextTest, StringsEscapeOnlyWhatTheRulesSay) {
    const std::string raw = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xc3\xa9";
    const std::string text = detail::WriteJsonText(picojson::value(raw), false);
    EXPECT_EQ(text, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\\u007f / \xc3\xa9\"");
    picojson::value back;
    ASSERT_EQ(detail::ParseJsonText(text, back), "");
    EXPECT_EQ(back.get<std::string>(), raw);
}

TEST(JsonTextTest, Numbers) {
    // The second value is a float widened to double, so it needs 17 digits to read back exactly.
    // Whole numbers are written without a fraction, while 1e20 takes the exponent form. Negative
    // zero keeps its ".0" because as a JSON integer it would lose its sign.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {-2.5, "-2.5"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {1e20, "1e+20"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {0.05, "0.05"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(detail::WriteJsonText(picojson::value(value), false), text);
        double back = 0.0;
        EXPECT_EQ(ReadJson(text, back).issues, 0);
        EXPECT_EQ(back, value);
        // Needed beside the equality check, since -0.0 == 0.0 is true and a lost sign would go
        // unnoticed.
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << text;
    }
    // picojson stores int64_t separately from double, and this takes the integer path at its
    // lowest value, where negating the number to print its digits would overflow.
    EXPECT_EQ(detail::WriteJsonText(picojson::value(INT64_MIN), false), "-9223372036854775808");
}

TEST(JsonTextTest, ParseFailuresNeverThrow) {
    // A mix of causes: text that ends early, numbers beyond the double range in both directions
    // and inside an object, half a surrogate pair, a cut-off literal and single quotes. Each must
    // give an error text and leave the value null rather than half built.
    const char* texts[] = {"", "{", "[1,", "1e999", "-1e999", "{\"a\":1e400}", "\"\\ud800\"", "nul", "{'a':1}"};
    for (const char* text : texts) {
        picojson::value value;
        EXPECT_NE(detail::ParseJsonText(text, value), "") << text;
        EXPECT_TRUE(value.is<picojson::null>());
    }
    // Nesting beyond the parser's depth is a parse error, not a deep recursion.
    picojson::value value;
    EXPECT_NE(detail::ParseJsonText(std::string(100000, '[') + std::string(100000, ']'), value), "");
    // Text behind the first value is not looked at.
    EXPECT_EQ(detail::ParseJsonText("[1] trailing", value), "");
}

// A number beyond the double range is refused naming the innermost key that holds it, made
// printable and at most 64 bytes long; one outside any object names none.
TEST(JsonTextTest, ANumberOutOfRangeNamesItsKey) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"relTol": 1e400})", R"(number out of range at key "relTol")"},
        {R"({"a": {"b": [1, {"deep": -1e999}]}, "c": 1e400})", R"(number out of range at key "deep")"},
        {R"({"scale": [1, 1e999, 1]})", R"(number out of range at key "scale")"},
        {"{\"ctl\\u0001\\\"q\": 1e999}", R"(number out of range at key "ctl??q")"},
        {"{\"" + std::string(100, 'k') + "\": 1e999}", "number out of range at key \"" + std::string(64, 'k') + "\""},
        {"[1, 1e999]", "number out of range"},
        {"1e999", "number out of range"},
        {"{\"n\": 1" + std::string(400, '0') + "}", R"(number out of range at key "n")"},
    };
    for (const auto& c : cases) {
        picojson::value value;
        EXPECT_EQ(detail::ParseJsonText(c.text, value), c.error) << c.text;
        EXPECT_TRUE(value.is<picojson::null>()) << c.text;
    }
}

// Primitives.

TEST(PrimitiveJsonTest, IntegersAreRangeCheckedAndKeepTheirValueWhenOutside) {
    // 300 is above the uint8 maximum of 255. Wrapping would give 44 and clamping 255, so finding 7
    // afterwards proves that the target was not written at all.
    uint8_t u8 = 7;
    auto result = ReadJson("300", u8);
    EXPECT_EQ(result.issues, 1);
    EXPECT_EQ(u8, 7);
    EXPECT_TRUE(Contains(result.output, "Value 300 is out of range for type 'uint8'")) << result.output;
    int8_t i8 = 1;
    // The two reads sit on either side of the int8 minimum: -129 is refused and -128 is the last
    // value accepted.
    EXPECT_EQ(ReadJson("-129", i8).issues, 1);
    EXPECT_EQ(ReadJson("-128", i8).issues, 0);
    EXPECT_EQ(i8, -128);
    uint32_t u32 = 3;
    EXPECT_EQ(ReadJson("-1", u32).issues, 1);
    EXPECT_EQ(u32, 3u);
    EXPECT_EQ(ReadJson("4294967295", u32).issues, 0);
    EXPECT_EQ(u32, UINT32_MAX);
}

TEST(PrimitiveJsonTest, Uint64TravelsAsItsBits) {
    // JSON integers are held as int64_t, so the upper half of the uint64 range is written as
    // negative numbers with the same bits: 2^64 - 1 becomes -1. Reading reverses this, which is
    // why -1 is fine here but out of range for a uint32.
    uint64_t value = UINT64_MAX;
    EXPECT_EQ(WriteJson(value), "-1");
    value = 0;
    EXPECT_EQ(ReadJson("-1", value).issues, 0);
    EXPECT_EQ(value, UINT64_MAX);
    // A literal beyond the signed range parses as a double, which no integer reads.
    const auto result = ReadJson("18446744073709551615", value);
    EXPECT_EQ(result.issues, 1);
    EXPECT_TRUE(Contains(result.output, std::string("Failure while deserializing type 'uint64': ") + kMismatchInt));
    EXPECT_EQ(value, UINT64_MAX);
}

TEST(PrimitiveJsonTest, KindsThatDoNotFitAreTypeMismatches) {
    int32_t integer = 4;
    // The kind of a number follows from its spelling, not its value: "1e2" equals 100 but parses
    // as a double because of the exponent, so an integer refuses it just like "1.5". Quoted
    // numbers and booleans are not converted either.
    for (const char* text : {"1.5", "1e2", "\"1\"", "true"}) {
        const auto result = ReadJson(text, integer);
        EXPECT_EQ(result.issues, 1) << text;
        EXPECT_TRUE(Contains(result.output, kMismatchInt)) << result.output;
    }
    EXPECT_EQ(integer, 4);
    bool flag = false;
    EXPECT_TRUE(Contains(ReadJson("1", flag).output, kMismatchBool));
    // Only the accepted spellings stand for non-finite values, and lower-case "nan" is not one of
    // them, so it counts as a string where a number is wanted. The reverse of the integer rule
    // does not hold: an integer literal such as 3 is a valid float.
    float number = 2.0f;
    EXPECT_TRUE(Contains(ReadJson("\"nan\"", number).output, kMismatchDouble));
    EXPECT_EQ(ReadJson("3", number).issues, 0);
    EXPECT_EQ(number, 3.0f);
}

TEST(PrimitiveJsonTest, FloatsAndNonFiniteValuesRoundTrip) {
    EXPECT_EQ(WriteJson(1.0f), "1");
    // Floats are written in their shortest form that reads back as the same float.
    EXPECT_EQ(WriteJson(0.1f), "0.1");
    // Widened to double first, 1.2f would print as 1.2000000476837158. The float writer has to
    // work on the float itself, down to the smallest subnormal, 1e-45f.
    EXPECT_EQ(WriteJson(1.2f), "1.2");
    EXPECT_EQ(WriteJson(3.4028235e38f), "3.4028235e+38");
    EXPECT_EQ(WriteJson(1e-45f), "1e-45");
    // NaN is left out of this list because it is unequal to itself and would fail the comparison
    // below; it is checked separately with std::isnan. Infinities belong here since they compare
    // equal after the round trip.
    const float floats[] = {0.1f,
                            -3.75f,
                            1e-40f,
                            std::numeric_limits<float>::max(),
                            -0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (const float value : floats) {
        float back = 1.0f;
        EXPECT_EQ(ReadJson(WriteJson(value), back).issues, 0);
        EXPECT_EQ(back, value);
        EXPECT_EQ(std::signbit(back), std::signbit(value));
    }
    EXPECT_EQ(WriteJson(std::numeric_limits<double>::quiet_NaN()), "\"NaN\"");
    EXPECT_EQ(WriteJson(-std::numeric_limits<double>::infinity()), "\"-Infinity\"");
    double nan = 0.0;
    EXPECT_EQ(ReadJson("\"NaN\"", nan).issues, 0);
    EXPECT_TRUE(std::isnan(nan));
    // A double beyond float's range would become infinite: reported, value kept.
    float narrow = 5.0f;
    EXPECT_EQ(ReadJson("1e300", narrow).issues, 1);
    EXPECT_EQ(narrow, 5.0f);
}

// Enumerations (reflection_test::Phase: Current 1, StageStart 0, Previous -1 alias "Old").

TEST(EnumJsonTest, NamesNumbersAndUnknownNames) {
    Phase phase = Phase::Current;
    EXPECT_EQ(WriteJson(phase), "\"Current\"");
    // 7 has no name in the enumeration, so it is written as a bare number, and the reader takes
    // that number back without an issue. Values unknown to the description thus survive a round
    // trip.
    phase = static_cast<Phase>(7);
    EXPECT_EQ(WriteJson(phase), "7");
    EXPECT_EQ(ReadJson("7", phase).issues, 0);
    EXPECT_EQ(static_cast<int32_t>(phase), 7);

    // Names match regardless of case and an alias works like the name itself, so "previous" and
    // "Old" both give -1. A bare 0 is accepted, yet the quoted "7" is refused: digits inside a
    // string are neither a name nor a number.
    const struct {
        const char* text;
        int issues;
        int32_t value;
        const char* message;
    } cases[] = {
        {"\"previous\"", 0, -1, ""},
        {"\"Old\"", 0, -1, ""},
        {"\"\"", 0, 1, ""},
        {"0", 0, 0, ""},
        {"\"7\"", 1, 1, kMismatchInt},
        {"\"Later\"", 1, 1, "Enum value 'Later' not found, using default"},
        {"[1]", 1, 1, kMismatchInt},
    };
    for (const auto& c : cases) {
        // Reset for each row, since earlier rows change the value. A result of 1 in a failing row
        // therefore means that the value from before the read was kept.
        phase = Phase::Current;
        const auto result = ReadJson(c.text, phase);
        EXPECT_EQ(result.issues, c.issues) << c.text;
        EXPECT_EQ(static_cast<int32_t>(phase), c.value) << c.text;
        EXPECT_TRUE(Contains(result.output, c.message)) << result.output;
    }
    // Read by names only, a number is a value of the wrong kind, named or not.
    for (const char* number : {"0", "7"}) {
        phase = Phase::Current;
        const auto result = ReadJson(number, phase, RIdidive::DeserializeFlags::EnumNamesOnly);
        EXPECT_EQ(result.issues, 1) << number;
        EXPECT_EQ(phase, Phase::Current) << number;
        EXPECT_TRUE(Contains(result.output, "is<std::string>()")) << result.output;
    }
    // The flag changes which kind of value is accepted, not how names are matched: lower case
    // still finds StageStart.
    EXPECT_EQ(ReadJson("\"stagestart\"", phase, RIdidive::DeserializeFlags::EnumNamesOnly).issues, 0);
    EXPECT_EQ(phase, Phase::StageStart);
}

// Arrays.

TEST(ArrayJsonTest, FixedArraysKeepTheirValuesWhenTheLengthDiffers) {
    // The length is checked before any element is stored. If elements were copied first, the 4
    // from the text would already sit in the first slot when the mismatch was found.
    std::array<int32_t, 3> fixed = {1, 2, 3};
    const auto result = ReadJson("[4, 5, 6, 7]", fixed);
    EXPECT_EQ(result.issues, 1);
    EXPECT_TRUE(Contains(result.output, "Array is the wrong size (got:4, expected:3)"));
    EXPECT_EQ(fixed, (std::array<int32_t, 3>{1, 2, 3}));
    EXPECT_EQ(ReadJson("[4, 5, 6]", fixed).issues, 0);
    EXPECT_EQ(fixed, (std::array<int32_t, 3>{4, 5, 6}));
}

TEST(ArrayJsonTest, VectorsTakeTheJsonLength) {
    // Starts longer than the text so that the read has to shrink the vector; the old third and
    // fourth elements must not remain.
    std::vector<int32_t> values = {9, 9, 9, 9};
    EXPECT_EQ(ReadJson("[1, 2]", values).issues, 0);
    EXPECT_EQ(values, (std::vector<int32_t>{1, 2}));
    // A failing element keeps the elements read before it.
    const auto result = ReadJson("[5, \"x\", 7]", values);
    EXPECT_EQ(result.issues, 1);
    EXPECT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], 5);

    // vector<bool> packs its elements into bits and cannot hand out a bool pointer to read into.
    // It also ends differently after a failure: the 1 at the third position stops the read with
    // two elements, not four, and the final true is not added.
    std::vector<bool> bits;
    EXPECT_EQ(WriteJson(std::vector<bool>{true, false}), "[true,false]");
    EXPECT_EQ(ReadJson("[true, false, 1, true]", bits).issues, 1);
    EXPECT_EQ(bits, (std::vector<bool>{true, false}));
}

// Maps.

TEST(MapJsonTest, MembersAreInByteOrderOfTheKeyTexts) {
    // JSON keys are strings, so the integer keys are ordered as text: "1", "10", "2" rather than
    // 1, 2, 10. Reading restores the numeric order because the std::map sorts by the integers
    // again.
    const std::map<int32_t, int32_t> map = {{2, 20}, {10, 100}, {1, 10}};
    EXPECT_EQ(WriteJson(map), R"({"1":10,"10":100,"2":20})");
    std::map<int32_t, int32_t> back;
    EXPECT_EQ(ReadJson(WriteJson(map), back).issues, 0);
    EXPECT_EQ(back, map);
    // One key has a name and the other, 5, has none, so both ways of writing an enumeration value
    // must also work as a key.
    const std::map<Phase, int32_t> byPhase = {{Phase::Previous, 1}, {static_cast<Phase>(5), 2}};
    std::map<Phase, int32_t> phasesBack;
    EXPECT_EQ(ReadJson(WriteJson(byPhase), phasesBack).issues, 0);
    EXPECT_EQ(phasesBack, byPhase);
}

TEST(MapJsonTest, EveryEntryStartsFromDefaultValues) {
    // Entry "b" gives no y. If one Point were reused from entry to entry, it would carry over the
    // 2 read for "a"; a fresh one leaves 0.
    std::map<std::string, Point> points;
    EXPECT_EQ(ReadJson(R"({"a": {"x": 1, "y": 2}, "b": {"x": 5}})", points).issues, 0);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points["b"].x, 5.0f);
    EXPECT_EQ(points["b"].y, 0.0f);
}

TEST(MapJsonTest, WrongShapesAndMalformedKeys) {
    // The map starts with one entry to show that a text of the wrong kind empties it. This differs
    // from fixed arrays, which keep their content when the shape is wrong.
    std::map<int32_t, int32_t> map = {{1, 1}};
    auto result = ReadJson("[1]", map);
    EXPECT_EQ(result.issues, 1);
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(Contains(result.output, kMismatchObject));
    // For a key type that is not a string, the key's text is itself parsed as JSON: "1" gives the
    // number 1, while a bare x is malformed. This single bad key adds two issues to the count, not
    // one.
    result = ReadJson(R"({"x": 1})", map);
    EXPECT_TRUE(Contains(result.output, "Attempting to parse malformed JSON in map key.\n  JSON: x\n  error: "));
    EXPECT_EQ(result.issues, 2);
}

// Pairs, optionals and variants.

TEST(PairJsonTest, KeyAndValueMembers) {
    // Both members are required, and nothing is stored until both are present. Without "value",
    // the first half stays 5 although the text offered a valid 6.
    std::pair<int32_t, std::string> pair = {5, "five"};
    EXPECT_EQ(WriteJson(pair), R"({"key":5,"value":"five"})");
    const auto result = ReadJson(R"({"key": 6})", pair);
    EXPECT_EQ(result.issues, 1);
    EXPECT_EQ(pair.first, 5);
    EXPECT_EQ(ReadJson(R"({"key": 6, "value": "six"})", pair).issues, 0);
    EXPECT_EQ(pair, (std::pair<int32_t, std::string>{6, "six"}));
}

TEST(OptionalJsonTest, NullEmptiesAnyOtherValueEngages) {
    // Starts empty so that the first object has to create the Point. The second read must then
    // work on that same Point: replacing it by a new one would reset x from 3 to 0.
    std::optional<Point> point;
    EXPECT_EQ(WriteJson(point), "null");
    EXPECT_EQ(ReadJson(R"({"x": 3})", point).issues, 0);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->x, 3.0f);
    // Members missing from the JSON keep the current value's content.
    EXPECT_EQ(ReadJson(R"({"y": 4})", point).issues, 0);
    EXPECT_EQ(point->x, 3.0f);
    EXPECT_EQ(point->y, 4.0f);
    EXPECT_EQ(ReadJson("null", point).issues, 0);
    EXPECT_FALSE(point.has_value());
}

TEST(VariantJsonTest, OneMemberNamedByTheAlternative) {
    using V = std::variant<int32_t, std::string>;
    // Holds the string alternative first, so reading {"int32": 5} has to switch the variant to the
    // alternative named by the key and not just assign a value.
    V variant = std::string("text");
    EXPECT_EQ(WriteJson(variant), R"({"string":"text"})");
    EXPECT_EQ(ReadJson(R"({"int32": 5})", variant).issues, 0);
    EXPECT_EQ(std::get<int32_t>(variant), 5);

    // Three separate refusals: the value is no object, the object has more than one member, or its
    // one member names a type outside this variant. "float" is a well-formed name, but V holds
    // only int32 and string.
    const std::pair<const char*, const char*> failures[] = {
        {"5", "Failed to deserialize variant. Expected {} braces."},
        {R"({"int32": 1, "string": "s"})",
         "Failed to deserialize variant. Expected a JSON object like { \"TypeName\": value }."},
        {R"({"float": 1})", "Failed to deserialize variant. \"float\" is not one of the supported types."},
    };
    for (const auto& [text, message] : failures) {
        const auto result = ReadJson(text, variant);
        EXPECT_EQ(result.issues, 1) << text;
        EXPECT_TRUE(Contains(result.output, message)) << result.output;
        // Checks the alternative as well as the number, since std::get throws if a failed read
        // left the variant holding the string.
        EXPECT_EQ(std::get<int32_t>(variant), 5);
    }
}

// Matrices.

TEST(MatrixJsonTest, FlatFormForSingleFixedRowsAndColumnsNestedOtherwise) {
    using reflection_test::FloatMatrix;
    // A count of 0 leaves that dimension open, so this type has any number of rows and exactly one
    // column. That fixed single column is what allows the flat list; the nested form is accepted
    // on reading as well.
    const auto& column = MatrixType(false, 0, 1, "test::Column");
    const FloatMatrix three = MakeMatrix(3, 1, {1, 2, 3});
    picojson::value json;
    column.Serialize(&three, json);
    EXPECT_EQ(detail::WriteJsonText(json, false), "[1,2,3]");
    for (const char* text : {"[1,2,3]", "[[1],[2],[3]]"}) {
        // Starts with no rows, so the row count of 3 has to come from the text.
        FloatMatrix back = MakeMatrix(0, 1, {});
        int issues = 0;
        column.Deserialize(Parse(text), &back, DeserializeFlags::None, issues);
        EXPECT_EQ(issues, 0);
        EXPECT_EQ(back.rows, 3u);
        EXPECT_EQ(back.storage, three.storage);
    }

    // Rows outermost whatever the storage order; a strided layout skips its gaps.
    const auto& general = MatrixType(false, 0, 0, "test::General");
    // Columns are stored one after another, three slots apart, with -1 in the unused third slot.
    // The element at row r and column c sits at r + 3 * c, so row 0 reads slots 0, 3 and 6, giving
    // 1, 2, 3. Any -1 in the output would mean that a gap was read.
    const FloatMatrix strided = MakeMatrix(2, 3, {1, 4, -1, 2, 5, -1, 3, 6, -1}, 3);
    general.Serialize(&strided, json);
    EXPECT_EQ(detail::WriteJsonText(json, false), "[[1,2,3],[4,5,6]]");
    FloatMatrix back;
    int issues = 0;
    general.Deserialize(json, &back, DeserializeFlags::None, issues);
    EXPECT_EQ(issues, 0);
    // The read packs the columns without gaps, so the storage shrinks from nine slots to six and
    // the original stride is not restored.
    EXPECT_EQ(back.storage, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(MatrixJsonTest, ShapesThatDoNotFitAreReportedAndChangeNothing) {
    const auto& general = MatrixType(true, 0, 0, "test::General");
    const auto& fixed = MatrixType(true, 3, 3, "test::Fixed");
    // The flat "[1, 2]" fails here because neither dimension is fixed at one, so it could be a row
    // or a column. The last text is a proper 2 x 2 matrix and fails only against the fixed 3 x 3
    // type.
    const struct {
        const reflection_test::FloatMatrixTypeInfo* type;
        const char* text;
        const char* message;
    } cases[] = {
        {&general, "5", "Failed to deserialize matrix. Expected an array of arrays in JSON."},
        {&general, "[1, 2]", "Failed to deserialize matrix. Expected an array of arrays in JSON."},
        {&general, "[[1, 2], 3]", "Failed to deserialize matrix. Expected an array of arrays in JSON."},
        {&general, "[[1, 2], [3]]", "Failed to deserialize matrix. Inconsistent row width."},
        {&fixed, "[[1, 2], [3, 4]]", "Incompatible matrix dimensions. Expected (3 x 3) but got (2 x 2)."},
    };
    for (const auto& c : cases) {
        // Nine sevens appear in none of the texts, so even one element written before the shape
        // was refused would show.
        reflection_test::FloatMatrix matrix = MakeMatrix(3, 3, std::vector<float>(9, 7.0f));
        int issues = 0;
        const std::string output =
            CapturedStdout([&] { c.type->Deserialize(Parse(c.text), &matrix, DeserializeFlags::None, issues); });
        EXPECT_EQ(issues, 1) << c.text;
        EXPECT_TRUE(Contains(output, c.message)) << output;
        EXPECT_EQ(matrix.storage, std::vector<float>(9, 7.0f));
    }
}

// Entry points.

TEST(JsonEntryPointTest, MalformedTextAddsAnIssueWithoutClearing) {
    // The count starts at 2 and must end at 3: loading from a string adds to the caller's count
    // instead of resetting it. The text breaks off after the key, so parsing fails before the
    // Point is touched.
    Point point{1, 2};
    int issues = 2;
    const std::string output = CapturedStdout([&] {
        detail::LoadFromJsonString(&point, RIdidiveTypeTraits<Point>::GetTypeInfo(), "{\"x\": ", DeserializeFlags::None,
                                   issues);
    });
    EXPECT_EQ(issues, 3);
    EXPECT_EQ(point.x, 1.0f);
    EXPECT_TRUE(
        Contains(output, "[Zedeve Zeziduziri] Attempting to parse malformed JSON.\n  error: syntax error at line 1"));
}

TEST(JsonEntryPointTest, FilesAreReplacedWholeOrNotAtAll) {
    tarvo::Error error;
    const tarvo::TempDirCleanup folder = tarvo::CreateTempDirectory("json_form", error);
    // Stops the test here on failure, because every path below is built from this directory.
    ASSERT_TRUE(error.IsOK());
    const std::string path = (folder.GetPath() / "point.json").string();
    const auto& pointType = RIdidiveTypeTraits<Point>::GetTypeInfo();

    Point point{1.5f, -2.0f};
    EXPECT_TRUE(detail::SaveToJsonFile(&point, pointType, path.c_str()));
    // Reads the raw characters rather than loading the file through reflection, so the exact
    // layout is compared, including the final line break and -2 without a fraction.
    std::ifstream file(path);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, "{\n  \"x\": 1.5,\n  \"y\": -2\n}\n");

    Point loaded;
    // Starts at -1 to show that loading from a file sets the count rather than adding to it,
    // unlike loading from a string. The later failures confirm this: two in a row both end at 1.
    int issues = -1;
    EXPECT_TRUE(
        detail::LoadFromJsonFile(&loaded, pointType, path.c_str(), DeserializeFlags::ReportUnknownFields, issues));
    EXPECT_EQ(issues, 0);
    EXPECT_EQ(loaded.x, 1.5f);

    // A value that cannot be written costs nothing of the previous file.
    const auto& badMatrix = MatrixType(true, 0, 0, "test::Bad");
    // A leading dimension of 1 is too short for a 2 x 3 matrix in either storage order. Converting
    // it fails, so the save must give up before it opens or truncates the file that holds the
    // Point.
    const reflection_test::FloatMatrix broken = MakeMatrix(2, 3, std::vector<float>(6), 1);
    std::string output =
        CapturedStdout([&] { EXPECT_FALSE(detail::SaveToJsonFile(&broken, badMatrix, path.c_str())); });
    EXPECT_TRUE(Contains(output, "Invalid leading dimension"));
    std::ifstream again(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), saved);

    // A target that cannot be written is a failure.
    output = CapturedStdout([&] { EXPECT_FALSE(detail::SaveToJsonFile(&point, pointType, folder.GetPath().c_str())); });
    EXPECT_TRUE(Contains(output, "Failed to open JSON file for writing: "));

    output = CapturedStdout([&] {
        EXPECT_FALSE(
            detail::LoadFromJsonFile(&loaded, pointType, (path + ".missing").c_str(), DeserializeFlags::None, issues));
    });
    EXPECT_EQ(issues, 1);
    EXPECT_TRUE(Contains(output, "Failed to open JSON file for reading: "));

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load below opens it.
    std::ofstream(path) << "{\"x\": [";
    output = CapturedStdout([&] {
        EXPECT_FALSE(detail::LoadFromJsonFile(&loaded, pointType, path.c_str(), DeserializeFlags::None, issues));
    });
    EXPECT_EQ(issues, 1);
    // Loading from a file adds a line with the path to the message, between the heading and the
    // parser's error.
    EXPECT_TRUE(Contains(output, "Attempting to parse malformed JSON.\n  file: " + path + "\n  error: "));
}

TEST(JsonEntryPointTest, NonFiniteValuesSave) {
    tarvo::Error error;
    const tarvo::TempDirCleanup folder = tarvo::CreateTempDirectory("json_form", error);
    const std::string path = (folder.GetPath() / "nan.json").string();
    // JSON has no number for either value, so both travel as quoted strings inside the object. The
    // save must still succeed and the load must report no issue.
    Point point{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    ASSERT_TRUE(detail::SaveToJsonFile(&point, RIdidiveTypeTraits<Point>::GetTypeInfo(), path.c_str()));
    Point back;
    int issues = 0;
    EXPECT_TRUE(detail::LoadFromJsonFile(&back, RIdidiveTypeTraits<Point>::GetTypeInfo(), path.c_str(),
                                         DeserializeFlags::None, issues));
    EXPECT_EQ(issues, 0);
    EXPECT_TRUE(std::isnan(back.x));
    EXPECT_EQ(back.y, std::numeric_limits<float>::infinity());
}

} // namespace
