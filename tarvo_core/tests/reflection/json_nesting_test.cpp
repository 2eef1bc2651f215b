// How deep JSON may nest, and that every JSON reader of the core refuses a deeper text through its
// own JSON error instead of recursing off the stack.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reflection/reflection_test_util.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/json_utils.h"
#include "utils/deep_json.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using RIdidive::detail::kMaxJsonNestingDepth;
using testing::DeeplyNestedJson;
using testing::JsonNesting;

// Ends in a line number, so it fits only texts that cross the limit on their first line; the test
// with line breaks spells out its own message.
const std::string kTooDeep = "arrays and objects nested deeper than 256 levels at line 1";

// Returns the error text, empty on success, and drops the value. On failure it also checks that
// the value is null, so every refusal in this file that passes through here covers that as well.
std::string Parse(const std::string& text) {
    picojson::value value;
    const std::string error = RIdidive::detail::ParseJsonText(text, value);
    if (!error.empty()) {
        EXPECT_TRUE(value.is<picojson::null>());
    }
    return error;
}

TEST(JsonNestingTest, ArraysAndObjectsCountAlikeUpToTheLimit) {
    // The limit is written out in kTooDeep and in the 128 and 129 below. If the constant changes,
    // this stops the test at once instead of letting those numbers fail one by one.
    ASSERT_EQ(kMaxJsonNestingDepth, 256);
    const size_t limit = kMaxJsonNestingDepth;
    for (JsonNesting nesting : {JsonNesting::Arrays, JsonNesting::Objects}) {
        EXPECT_EQ(Parse(DeeplyNestedJson(nesting, limit)), "");
        EXPECT_EQ(Parse(DeeplyNestedJson(nesting, limit + 1)), kTooDeep);
    }
    // Mixed: 128 objects around 128 arrays is the limit, one array more is beyond it.
    const std::string objects = DeeplyNestedJson(JsonNesting::Objects, 128);
    // Puts another text in place of the innermost 0 of the nested objects, so the depths add up:
    // 128 + 128 = 256 is accepted and 128 + 129 = 257 is refused.
    const auto around = [&](const std::string& inner) {
        const size_t zero = objects.find('0');
        return objects.substr(0, zero) + inner + objects.substr(zero + 1);
    };
    EXPECT_EQ(Parse(around(DeeplyNestedJson(JsonNesting::Arrays, 128))), "");
    EXPECT_EQ(Parse(around(DeeplyNestedJson(JsonNesting::Arrays, 129))), kTooDeep);

    // Closed levels give their depth back, however many there were before.
    std::string siblings = "[";
    // Each element opens three levels and closes them again. A parser that forgot to count down
    // would pass 256 within the first hundred elements, while the true depth here is at most 4.
    for (int i = 0; i < 1000; ++i) {
        siblings += "{\"a\":[{}]},";
    }
    // The outer bracket takes one level itself, so 255 more reach the limit exactly and 256 more,
    // on the next line, exceed it.
    EXPECT_EQ(Parse(siblings + DeeplyNestedJson(JsonNesting::Arrays, limit - 1) + "]"), "");
    EXPECT_EQ(Parse(siblings + DeeplyNestedJson(JsonNesting::Objects, limit) + "]"), kTooDeep);

    // The line is where the limit was reached.
    EXPECT_EQ(Parse("{\n\"x\":\n" + DeeplyNestedJson(JsonNesting::Arrays, limit)),
              "arrays and objects nested deeper than 256 levels at line 3");
    // A document at the limit reads and writes back unchanged.
    picojson::value value;
    // The generated text is already in compact form, so it can be compared directly with the
    // writer's output. This also takes the writer through the full permitted depth.
    const std::string deepest = DeeplyNestedJson(JsonNesting::Objects, limit);
    ASSERT_EQ(RIdidive::detail::ParseJsonText(deepest, value), "");
    EXPECT_EQ(RIdidive::detail::WriteJsonText(value, false), deepest);
}

// Builds on the log capture because some readers give the reason only as a logged warning, and
// adds a directory for the readers that take a path.
class JsonReaderNestingTest : public testing::LogCaptureTest {
protected:
    // The stream is a temporary, closed before the path is returned, so a reader sees the whole
    // text. Reusing a name replaces the old content, which the readers sharing "deep.json" depend
    // on.
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = (_dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    testing::Hdf5TestDir _dir;
};

// 100,000 levels, deep enough to run a recursive reader off the stack: each of these readers fails
// through its usual JSON error, and the log or printed text names the nesting as the reason.
TEST_F(JsonReaderNestingTest, EveryReaderRefusesHundredThousandLevelsWithItsJsonError) {
    struct Outcome {
        std::string error;   // the reader's usual failure
        std::string printed; // what it printed on standard output
    };
    // One row per way into the parser. read runs it and condenses the result into an Outcome,
    // whose error must equal the error given here; reasonPrinted selects where the nesting message
    // is looked for.
    struct Reader {
        const char* name;
        std::function<Outcome(const std::string& text)> read;
        std::string error;
        bool reasonPrinted; // else logged at Warning as "JSON parsing error: ..."
    };
    const RIdidive::TypeInfo& modelType = RIdidiveTypeTraits<ModelData>::GetTypeInfo();
    // Folds two checks into one string: if a failed load hands back anything but a default
    // ModelData, the suffix makes the comparison with the plain message fail and shows why.
    const auto modelError = [](const Error& error, const ModelData& model) {
        return std::string(error.GetMessage()) + (model == ModelData() ? "" : " (and a model)");
    };
    const std::vector<Reader> readers = {
        {"ParseJsonText",
         [](const std::string& text) { return Outcome{Parse(text), ""}; }, kTooDeep, false},
        {"LoadFromJsonString",
         [&](const std::string& text) {
             ModelData model;
             int issues = 0;
             const std::string printed = reflection_test::CapturedStdout([&] {
                 RIdidive::detail::LoadFromJsonString(&model, modelType, text, RIdidive::DeserializeFlags(0), issues);
             });
             return Outcome{"issues " + std::to_string(issues) + (model == ModelData() ? "" : " (and a model)"),
                            printed};
         },
         "issues 1", true},
        {"LoadFromJsonFile",
         [&](const std::string& text) {
             const std::string path = Write("deep.json", text);
             ModelData model;
             int issues = 0;
             // Starts as true, so "refused" can only come from the value the call returned.
             bool read = true;
             const std::string printed = reflection_test::CapturedStdout([&] {
                 read = RIdidive::detail::LoadFromJsonFile(&model, modelType, path.c_str(),
                                                           RIdidive::DeserializeFlags(0), issues);
             });
             return Outcome{std::string(read ? "read" : "refused") + ", issues " + std::to_string(issues), printed};
         },
         "refused, issues 1", true},
        {"json_utils::ParseJsonFile",
         [&](const std::string& text) {
             picojson::value value;
             Error error;
             json_utils::ParseJsonFile(Write("deep.json", text), value, error);
             return Outcome{error.GetMessage(), ""};
         },
         "Failed to parse JSON stream.", false},
        {"model_utils::LoadFromBytes",
         [&](const std::string& text) {
             Error error;
             const ModelData model =
                 model_utils::LoadFromBytes(Span<const char>(text.data(), text.size()), MeshFileType::Model, error);
             return Outcome{modelError(error, model), ""};
         },
         "Failed to parse JSON stream.", false},
        {"model_utils::LoadFromFile",
         [&](const std::string& text) {
             Error error;
             const ModelData model = model_utils::LoadFromFile(Write("deep.tarvo.json", text), error);
             return Outcome{modelError(error, model), ""};
         },
         "Failed to parse JSON stream.", false},
    };
    for (JsonNesting nesting : {JsonNesting::Arrays, JsonNesting::Objects}) {
        const std::string text = DeeplyNestedJson(nesting, 100000);
        for (const Reader& reader : readers) {
            // The same assertions run for six readers and two kinds of nesting, so a failure needs
            // this label to tell which combination it belongs to.
            SCOPED_TRACE(std::string(reader.name) + (nesting == JsonNesting::Arrays ? ", arrays" : ", objects"));
            // The log keeps growing over the whole test, so the check below counts from here:
            // exactly one new warning per call.
            const size_t warningsBefore = Texts(LogChannel::Warning).size();
            const Outcome outcome = reader.read(text);
            EXPECT_EQ(outcome.error, reader.error);
            const std::vector<std::string> warnings = Texts(LogChannel::Warning);
            if (reader.reasonPrinted) {
                EXPECT_NE(outcome.printed.find("Attempting to parse malformed JSON."), std::string::npos)
                    << outcome.printed;
                EXPECT_NE(outcome.printed.find("error: " + kTooDeep), std::string::npos) << outcome.printed;
            } else if (reader.error != kTooDeep) {
                // Must be an ASSERT, since back() on an empty vector is undefined. The first row,
                // ParseJsonText, is left out of this branch by its error text because it returns
                // the reason directly.
                ASSERT_EQ(warnings.size(), warningsBefore + 1);
                // The reader's line ends in its own line break.
                EXPECT_EQ(warnings.back(), "JSON parsing error: " + kTooDeep + "\n");
            }
        }
    }
}

} // namespace
} // namespace tarvo
