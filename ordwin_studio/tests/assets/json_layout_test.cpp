// Saving a JSON document in the layout of its earlier text: only what changed is written anew.

#include <gtest/gtest.h>

#include <string>

#include "assets/json_layout.h"
#include <picojson.h>

#include "tarvo_core/reflection/json_form.h"

namespace ordwin::studio::testing {
namespace {

// The pretty text the core writes for the JSON.
std::string Canonical(const std::string& json) {
    picojson::value value;
    if (!RIdidive::detail::ParseJsonText(json, value).empty()) {
        return {};
    }
    return RIdidive::detail::WriteJsonText(value, true);
}

TEST(JsonLayoutTest, UnchangedValuesKeepTheirTextAndPlaceAndChangesAreWrittenWhereTheyStand) {
    const struct {
        const char* what;
        std::string earlier;
        std::string now; // the document as the writer has it
        std::string expected;
    } cases[] = {
        {"one number changed among unsorted keys",
         "{\n    \"b\": 0.0,\n    \"a\": [1.0, -2.25, 1.2]\n}\n", R"({"a": [1, -2.25, 2.5], "b": 0})",
         "{\n    \"b\": 0.0,\n    \"a\": [1.0, -2.25, 2.5]\n}\n"},
        {"a new member follows at its neighbours' indent",
         "{\n    \"z\": 1.0\n}\n", R"({"a": {"x": 1}, "z": 1})",
         "{\n    \"z\": 1.0,\n    \"a\": {\n      \"x\": 1\n    }\n}\n"},
        {"a removed first member", "{\n  \"a\": 1,\n  \"b\": 2.0\n}\n", R"({"b": 2})", "{\n  \"b\": 2.0\n}\n"},
        {"a removed last member", "{\n  \"a\": 1.0,\n  \"b\": 2\n}\n", R"({"a": 1})", "{\n  \"a\": 1.0\n}\n"},
        {"a compact text stays compact", R"({"b":0.0,"a":[0.0]})", R"({"a": [0, 1], "b": 0})",
         R"({"b":0.0,"a":[0.0,1]})"},
        {"a shorter array", "[1.0, 2.0, 3.0]", "[1, 2]", "[1.0, 2.0]"},
        {"a string changed, its neighbour's escapes kept", "{\"s\": \"caf\\u00e9\", \"t\": \"a\"}",
         "{\"s\": \"caf\xc3\xa9\", \"t\": \"b\"}", "{\"s\": \"caf\\u00e9\", \"t\": \"b\"}"},
        {"a new zero has no sign", "{\"a\": 1}", R"({"a": -0.0})", "{\"a\": 0}"},
        {"a value of another kind", "{\"a\": 1.0}", R"({"a": [2]})", "{\"a\": [2]}"},
        {"an earlier text that is not JSON", "{\"a\": ", R"({"a": -0.0})", "{\n  \"a\": 0\n}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeepJsonLayout(c.earlier, Canonical(c.now), Canonical), c.expected) << c.what;
    }
}

TEST(JsonLayoutTest, AnOmittedMemberStaysOnlyWhereTheDocumentReadsTheSameWithIt) {
    // The reader fills "scale" with its default 1 and the writer leaves the default out.
    const auto withDefaults = [](const std::string& text) {
        picojson::value value;
        if (!RIdidive::detail::ParseJsonText(text, value).empty() || !value.is<picojson::object>()) {
            return std::string();
        }
        picojson::object& members = value.get<picojson::object>();
        if (members.count("scale") != 0 && members["scale"] == picojson::value(1.0)) {
            members.erase("scale");
        }
        return RIdidive::detail::WriteJsonText(value, true);
    };
    const std::string earlier = "{\n  \"x\": 1.0,\n  \"scale\": 1.0\n}\n";
    // The default spelt out stays.
    EXPECT_EQ(KeepJsonLayout(earlier, Canonical(R"({"x": 2})"), withDefaults), "{\n  \"x\": 2,\n  \"scale\": 1.0\n}\n");
    // A member really gone (here one the reader keeps) goes.
    EXPECT_EQ(KeepJsonLayout("{\n  \"x\": 1.0,\n  \"y\": 3\n}\n", Canonical(R"({"x": 1})"), withDefaults),
              "{\n  \"x\": 1.0\n}\n");
}

} // namespace
} // namespace ordwin::studio::testing
