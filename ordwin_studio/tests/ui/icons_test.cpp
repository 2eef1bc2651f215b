// The icons the studio draws: every one has a glyph in every font the studio registers (a missing
// glyph draws as "?"), and no source writes a glyph beyond Latin-1 that the fonts lack, nor an
// icon glyph outside the icon list.

#include <gtest/gtest.h>

#include <imgui.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "studio_fixture.h"
#include "ui/icons.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// The code points of UTF-8 text (malformed bytes are skipped).
std::vector<unsigned> CodePoints(const std::string& text) {
    std::vector<unsigned> points;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80           ? 1
                           : (byte >> 5) == 0x6  ? 2
                           : (byte >> 4) == 0xE  ? 3
                           : (byte >> 3) == 0x1E ? 4
                                                 : 0;
        if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
            ++i;
            continue;
        }
        unsigned point = length == 1 ? byte : byte & (0x7Fu >> length);
        for (int k = 1; k < length; ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 0x3Fu);
        }
        points.push_back(point);
        i += static_cast<size_t>(length);
    }
    return points;
}

// The text a source file writes: its raw bytes with every run of "\xHH" escapes decoded, so that
// both spellings of a glyph are found.
std::string DecodedSource(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string decoded;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 3 < source.size() && source[i + 1] == 'x' && std::isxdigit(source[i + 2]) &&
            std::isxdigit(source[i + 3])) {
            decoded.push_back(static_cast<char>(std::stoi(source.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            decoded.push_back(source[i]);
        }
    }
    return decoded;
}

bool IsIconCodePoint(unsigned point) {
    return point >= 0xE000 && point <= 0xF8FF;
}

class IconsTest : public StudioTest {
protected:
    // Every font the framework and the studio register, each with the icon font merged.
    std::map<std::string, ImFont*> Fonts(TestStudio& studio) {
        std::map<std::string, ImFont*> fonts;
        for (const char* name :
             {"Roboto Regular", "Roboto Bold", "Roboto Italic", "Roboto Mono Regular", "Roboto Mono Bold",
              "Roboto Mono Italic", "Roboto Regular Small", "Roboto Bold Small", "Roboto Regular Large",
              "Roboto Bold Large", "Asset Tile Icons", "Folder Tile Icons", "Roboto Mono"}) {
            fonts[name] = studio.GetFont(name);
        }
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        if (!atlas->IsBuilt()) {
            atlas->Build();
        }
        return fonts;
    }
};

TEST_F(IconsTest, EveryIconTheStudioDrawsHasItsGlyphInEveryFont) {
    TestStudio studio;
    const std::map<std::string, ImFont*> fonts = Fonts(studio);
    for (const auto& [name, font] : fonts) {
        ASSERT_NE(font, nullptr) << name;
        for (const icons::Icon& icon : icons::kAllIcons) {
            const std::vector<unsigned> points = CodePoints(icon.text);
            ASSERT_EQ(points.size(), 1u) << icon.name;
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(points[0])), nullptr)
                << icon.name << " (U+" << std::hex << points[0] << ") in " << name;
        }
    }
}

// The sources of the studio and its framework: a glyph beyond Latin-1 that a label writes must
// be in the fonts, and an icon glyph must come from the icon list, which the test above covers.
TEST_F(IconsTest, NoSourceWritesAGlyphTheFontsLackOrAnIconOutsideTheList) {
    TestStudio studio;
    ImFont* font = Fonts(studio).at("Roboto Regular");
    const fs::path root = fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "../..";
    const fs::path iconList = fs::canonical(root / "ordwin_studio/src/ui/icons.h");
    int files = 0;
    for (const char* folder : {"ordwin_studio/src", "imguios/src", "imguios/include"}) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) {
                continue;
            }
            ++files;
            const bool isIconList = fs::canonical(entry.path()) == iconList;
            for (const unsigned point : CodePoints(DecodedSource(entry.path()))) {
                if (point <= 0xFF) {
                    continue;
                }
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(point)), nullptr)
                    << entry.path().string() << " writes U+" << std::hex << point << ", which the fonts lack";
                EXPECT_TRUE(isIconList || !IsIconCodePoint(point))
                    << entry.path().string() << " writes the icon U+" << std::hex << point
                    << ": icons come from ui/icons.h";
            }
        }
    }
    EXPECT_GT(files, 100) << "the sources were found";
}

} // namespace
} // namespace ordwin::studio::testing
