#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "imguios/window.h"

namespace ordwin::studio {

// A window size in screen coordinates.
struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize& other) const { return width == other.width && height == other.height; }
};

// The size the studio's window asks for when nothing else is given.
inline constexpr WindowSize kDefaultWindowSize{1920, 1080};
// The sizes --size takes, per side.
inline constexpr int kSmallestWindowSide = 320;
inline constexpr int kLargestWindowSide = 16384;

// "WIDTHxHEIGHT" (an x or X between two whole numbers within the bounds above); empty otherwise.
std::optional<WindowSize> ParseWindowSize(std::string_view text);

// What the studio's command line asks for. With an error, the program says it and ends with 2.
struct StudioArguments {
    std::optional<WindowSize> size;
    bool help = false;
    std::string error;
};
StudioArguments ParseStudioArguments(int argc, const char* const* argv);
// The command line's help text.
const char* StudioUsage();

// How the main window is made: its size, whether it is maximised and, when set, where it goes.
struct MainWindowPlacement {
    WindowSize size = kDefaultWindowSize;
    bool maximised = false;
    std::optional<std::pair<int, int>> position;
};

// A given size is taken as it is. Otherwise the default size, maximised, when the work area holds
// it (at the monitor's scale, by which the window is scaled); else the window fills the work
// area from its corner. Without a known work area the default size, maximised.
MainWindowPlacement PlaceMainWindow(std::optional<WindowSize> requested, std::optional<ImGuios::ScreenArea> workArea);

} // namespace ordwin::studio
