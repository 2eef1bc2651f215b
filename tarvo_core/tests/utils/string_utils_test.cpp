#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/utils/string_utils.h"
#include "utils/recording_allocator.h"

namespace tarvo {
namespace {

std::vector<std::string> ToStrings(const DynamicArray<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
}

TEST(Join, PutsTheSeparatorBetweenItems) {
    const std::string_view views[] = {"a", "", "ccc"};
    EXPECT_EQ(Join(Span<const std::string_view>(views), ", "), "a, , ccc");
    EXPECT_EQ(Join(Span<const std::string_view>(views, 1), ", "), "a");
    EXPECT_EQ(Join(Span<const std::string_view>(), ", "), "");
    const std::vector<std::string> strings{"x", "y"};
    EXPECT_EQ(Join(strings, ""), "xy");
    EXPECT_EQ(Join(strings, "--"), "x--y");
}

struct SplitCase {
    std::string_view text;
    std::string_view delimiters;
    bool keepEmpty;
    std::vector<std::string> expected;
};

TEST(Split, Cases) {
    const SplitCase cases[] = {
        {",a,,b,", ",", false, {"a", "b"}},
        {",a,,b,", ",", true, {"", "a", "", "b", ""}},
        {"no delimiter", ",", false, {"no delimiter"}},
        {"whole text", "", true, {"whole text"}},
        {"", ",", true, {}},
        {"a b\tc", " \t", false, {"a", "b", "c"}},
        {"a;b,c", ";,", true, {"a", "b", "c"}},
        {",", ",", true, {"", ""}},
        {",", ",", false, {}},
        {"tail,", ",", false, {"tail"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " keepEmpty " + std::to_string(c.keepEmpty));
        EXPECT_EQ(ToStrings(Split(c.text, c.delimiters, c.keepEmpty)), c.expected);
    }
}

TEST(Split, ViewsPointIntoTheTextAndStorageComesFromTheAllocator) {
    testing::RecordingAllocator recorder;
    const std::string text = "left|right";
    {
        const DynamicArray<std::string_view> pieces = Split(text, "|", false, &recorder);
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[1].data(), text.data() + 5);
        EXPECT_EQ(pieces.GetAllocator(), &recorder);
        EXPECT_EQ(Split(text, "", false, &recorder).capacity(), 8u);
    }
    EXPECT_EQ(recorder.LiveBlocks(), 0);
    EXPECT_GE(recorder.Events().size(), 2u);
    // An empty text takes no storage.
    recorder.ClearEvents();
    EXPECT_EQ(Split("", ",", true, &recorder).data(), nullptr);
    EXPECT_TRUE(recorder.Events().empty());
}

TEST(Trim, RemovesTheSixWhitespaceCharacters) {
    EXPECT_EQ(Trim(" \t\n\v\f\rinner text \r\n\t "), "inner text");
    EXPECT_EQ(Trim("plain"), "plain");
    EXPECT_EQ(Trim(""), "");
    const std::string_view spaces = "   \t ";
    const std::string_view trimmed = Trim(spaces);
    EXPECT_TRUE(trimmed.empty());
    EXPECT_EQ(trimmed.data(), spaces.data());
    EXPECT_EQ(Trim("\xa0x\xa0"), "\xa0x\xa0"); // no other characters count
}

TEST(EndsWithCaseInsensitive, Cases) {
    struct Case {
        std::string_view text;
        std::string_view suffix;
        bool expected;
    };
    const Case cases[] = {
        {"model.TARVO.H5", ".tarvo.h5", true},
        {"mesh.obj", ".OBJ", true},
        {"mesh.obj", "", true},
        {"", "", true},
        {"obj", ".obj", false},
        {"mesh.obj", ".stl", false},
        {"mesh.objx", ".obj", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EndsWithCaseInsensitive(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
    }
}

struct TokenizeCase {
    std::string_view line;
    std::vector<std::string> tokens;
    std::string error;
};

TEST(ConsoleTokenize, Cases) {
    const TokenizeCase cases[] = {
        {"", {}, ""},
        {"   ", {}, ""},
        {"load  scene.json\t now", {"load", "scene.json", "now"}, ""},
        {R"(say "hello \"world\" again" )", {"say", "hello \"world\" again"}, ""},
        {R"(a "" b)", {"a", "", "b"}, ""},
        {R"(pre"mid dle"post next)", {"premid dlepost", "next"}, ""},
        {R"('it"s' "it's")", {"it\"s", "it's"}, ""},
        {R"("\a\b\f\n\r\t\v\\\'")", {"\a\b\f\n\r\t\v\\'"}, ""},
        {R"(path\with\backslashes)", {R"(path\with\backslashes)"}, ""},
        {R"("unterminated section)", {"unterminated section"}, ""},
        {R"(x "\q\z")", {"x", "qz"}, R"(Unsupported escape sequence: "\q" (index 3))"},
        {R"("ab\)", {"ab"}, R"(Unsupported escape sequence: "\" (index 3))"},
        {R"(word")", {"word"}, ""},
        {R"(word ")", {"word", ""}, ""},
    };
    for (const TokenizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        std::string error = "stale";
        const DynamicArray<std::string> tokens = ConsoleTokenize(c.line, error);
        EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()), c.tokens);
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
} // namespace tarvo
