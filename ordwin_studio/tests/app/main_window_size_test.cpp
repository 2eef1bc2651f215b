/*
 * Runs two tables of cases, one of command lines through ParseStudioArguments and one of screens
 * through PlaceMainWindow. The two meet in an optional WindowSize: the parser yields one, and the
 * placement takes one as its request, where an empty value means that no size was given. Both are
 * checked on returned values alone, without opening a window.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/main_window_size.h"

namespace ordwin::studio {
namespace {

// Takes the list by value so that it can put a program name in front, as main receives it; the
// cases then list only what follows that name.
StudioArguments Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "ordwin_studio");
    return ParseStudioArguments(static_cast<int>(arguments.size()), arguments.data());
}

// Both ends of the range are accepted, as 320x16384 shows, while 319 and 16385 are refused. The
// separator may be a small or a capital x, and the value may follow a space or an equals sign.
TEST(MainWindowSize, TheCommandLineTakesASizeAndRefusesAnythingElseWithAMessage) {
    const struct {
        std::vector<const char*> arguments;
        std::optional<WindowSize> size;
        std::string error; // a part of the message; empty when the line is good
    } cases[] = {
        {{}, std::nullopt, ""},
        {{"--size", "800x600"}, WindowSize{800, 600}, ""},
        {{"--size=1280X720"}, WindowSize{1280, 720}, ""},
        {{"--size", "320x16384"}, WindowSize{320, 16384}, ""},
        {{"--size"}, std::nullopt, "--size needs a value"},
        {{"--size", "800"}, std::nullopt, "Invalid --size value '800'"},
        {{"--size", "800x"}, std::nullopt, "Invalid --size value '800x'"},
        {{"--size", "800x600x24"}, std::nullopt, "Invalid --size value '800x600x24'"},
        {{"--size", "-800x600"}, std::nullopt, "Invalid --size value '-800x600'"},
        {{"--size", "319x600"}, std::nullopt, "from 320 to 16384"},
        {{"--size", "800x16385"}, std::nullopt, "from 320 to 16384"},
        {{"--size", "99999999999x600"}, std::nullopt, "Invalid --size value"},
        {{"--size", " 800x600"}, std::nullopt, "Invalid --size value"},
        {{"scene.tarvo_scene"}, std::nullopt, "Unknown argument 'scene.tarvo_scene'"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* argument : c.arguments) {
            line += std::string(argument) + " ";
        }
        SCOPED_TRACE(line);
        const StudioArguments parsed = Parse(c.arguments);
        // An empty expected error needs its own branch: searching for an empty string succeeds in
        // any message, so a good line is compared exactly instead. For a refused line only the
        // message is checked, not the size.
        if (c.error.empty()) {
            EXPECT_EQ(parsed.error, "");
            EXPECT_EQ(parsed.size, c.size);
        } else {
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        }
    }
    EXPECT_TRUE(Parse({"--help"}).help);
    EXPECT_NE(std::string(StudioUsage()).find("--size WIDTHxHEIGHT"), std::string::npos);
}

// The window fits the screen's work area: maximised at the default size only where that fits.
TEST(MainWindowSize, TheWindowOpensWithinTheWorkArea) {
    const struct {
        const char* name;
        std::optional<WindowSize> requested;
        // Origin, width and height in pixels, then the scale they are divided by: 1920 x 1080 at
        // 1.5 leaves 1280 x 720, less than the default 1920 x 1080, so the window shrinks to that.
        // At scale 2, 3840 x 2160 gives exactly the default, which still counts as fitting and is
        // maximised.
        std::optional<ImGuios::ScreenArea> workArea;
        WindowSize size;
        bool maximised;
        // Set only where the default size had to shrink, to the work area's origin: a 32 pixel
        // panel on top gives (0, 32) and a height of 1048. It stays empty for a maximised window
        // and for a requested size, which is kept even when larger than the screen.
        std::optional<std::pair<int, int>> position;
    } cases[] = {
        {"a full HD screen", std::nullopt, ImGuios::ScreenArea{0, 0, 1920, 1080, 1.0f}, {1920, 1080}, true, {}},
        {"a 4K screen at scale 2", std::nullopt, ImGuios::ScreenArea{0, 0, 3840, 2160, 2.0f}, {1920, 1080}, true, {}},
        {"800 x 600", std::nullopt, ImGuios::ScreenArea{0, 0, 800, 600, 1.0f}, {800, 600}, false,
         std::make_pair(0, 0)},
        {"a panel on top", std::nullopt, ImGuios::ScreenArea{0, 32, 1920, 1048, 1.0f}, {1920, 1048}, false,
         std::make_pair(0, 32)},
        {"a full HD screen at scale 1.5", std::nullopt, ImGuios::ScreenArea{0, 0, 1920, 1080, 1.5f}, {1280, 720},
         false, std::make_pair(0, 0)},
        {"no work area known", std::nullopt, std::nullopt, {1920, 1080}, true, {}},
        {"a size given", WindowSize{800, 600}, ImGuios::ScreenArea{0, 0, 1920, 1080, 1.0f}, {800, 600}, false, {}},
        {"a size larger than the screen", WindowSize{1920, 1080}, ImGuios::ScreenArea{0, 0, 1280, 1024, 1.0f},
         {1920, 1080}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MainWindowPlacement placement = PlaceMainWindow(c.requested, c.workArea);
        EXPECT_EQ(placement.size, c.size);
        EXPECT_EQ(placement.maximised, c.maximised);
        EXPECT_EQ(placement.position, c.position);
    }
}

} // namespace
} // namespace ordwin::studio
