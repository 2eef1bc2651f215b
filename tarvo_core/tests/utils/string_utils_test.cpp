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

TEST(IsValidUtf8, TakesWellFormedTextOnly) {
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string_view("nul\0inside", 10), true},
        {"\xc3\xa9", true},              // U+00E9
        {"\xe2\x82\xac", true},          // U+20AC
        {"\xf0\x9f\xa4\x96", true},      // U+1F916
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF, the last code point
        {"\xed\x9f\xbf", true},          // U+D7FF, just below the surrogates
        {"arm\xc3", false},              // a two-byte character cut after its lead
        {"arm\xe2\x82", false},          // a three-byte one cut after two bytes
        {"\xf0\x9f\xa4", false},         // a four-byte one cut after three
        {"\xa9", false},                 // a continuation byte alone
        {"\xc3\x28", false},             // a lead followed by no continuation
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x9f\xbf", false},         // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte form
        {"\xed\xa0\x80", false},         // U+D800, a surrogate
        {"\xf4\x90\x80\x80", false},     // past U+10FFFF
        {"\xf5\x80\x80\x80", false},     // a lead byte UTF-8 never uses
        {"\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
    }
    // A 200-byte name whose last character is cut: the shape the name checks refuse.
    const std::string cut = std::string(198, 'u') + "\xe2\x82";
    EXPECT_FALSE(IsValidUtf8(cut));
    EXPECT_TRUE(IsValidUtf8(cut + "\xac"));
}

TEST(IsNameText, TakesUtf8WithoutControlCharacters) {
    const struct {
        std::string_view text;
        bool name;
    } cases[] = {
        {"", true},
        {"arm_2 link", true},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", true},   // U+00E9, U+20AC
        {"\xc2\xa0", true},                      // U+00A0, the first character past the C1 controls
        {"~", true},                             // U+007E, the last before DEL
        {"bot\nx", false},
        {"tab\there", false},
        {std::string_view("nul\0inside", 10), false},
        {"\x1f", false},                         // U+001F
        {"del\x7f", false},                      // U+007F
        {"\xc2\x80", false},                     // U+0080, the first C1 control
        {"c1\xc2\x9f", false},                   // U+009F, the last
        {"b\xffot", false},                      // not UTF-8
        {"\xc0\xae\xc0\xae", false},             // overlong ".."
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNameText(c.text), c.name) << ::testing::PrintToString(std::string(c.text));
    }
}

// A name a message quotes: its first control character named, and the name on one line with
// every control character and byte that is not UTF-8 escaped (a backslash doubled, so that an
// escape in the text cannot be mistaken for one made).
TEST(NameTextMessages, NameTheControlCharacterAndQuoteTheNameOnOneLine) {
    const struct {
        std::string_view text;
        const char* control;
        const char* printable;
    } cases[] = {
        {"arm", "", "arm"},
        {"\xc3\xa9t\xc3\xa9", "", "\xc3\xa9t\xc3\xa9"},
        {"upper\tarm", "a tab (U+0009)", "upper\\tarm"},
        {"a\nb\rc", "a line feed (U+000A)", "a\\nb\\rc"},
        {std::string_view("nul\0x", 5), "a NUL (U+0000)", "nul\\u0000x"},
        {"esc\x1b", "the control character U+001B", "esc\\u001B"},
        {"del\x7f", "the control character U+007F", "del\\u007F"},
        {"c1\xc2\x85", "the control character U+0085", "c1\\u0085"},
        {"back\\slash", "", "back\\\\slash"},
        {"b\xffot", "", "b\\xFFot"},
        {"cut\xe2\x82", "", "cut\\xE2\\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(ControlCharacterName(c.text), c.control);
        EXPECT_EQ(PrintableText(c.text), c.printable);
    }
}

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
