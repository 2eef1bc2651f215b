/*
 * Turns the command line into a requested window size and decides from it and the monitor's work
 * area how the main window is made. ParseStudioArguments splits the arguments and hands the text
 * of a size to ParseWindowSize, which checks both sides through ParseSide. A bad argument becomes
 * a message in the result, not an exception. PlaceMainWindow then takes the parsed size, if there
 * is one, ahead of what the monitor offers.
 */
#include "app/main_window_size.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ordwin::studio {

namespace {

std::optional<int> ParseSide(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // The whole text must be used up, so "1280px" and "1280 " fail, as do a leading space or plus
    // sign, which from_chars does not skip. A number too large for int comes back as an error.
    if (text.empty() || error != std::errc() || at != end || value < kSmallestWindowSide ||
        value > kLargestWindowSide) {
        return std::nullopt;
    }
    return value;
}

std::string BadSize(std::string_view text) {
    return "Invalid --size value '" + std::string(text) + "': expected WIDTHxHEIGHT, each a whole number from " +
           std::to_string(kSmallestWindowSide) + " to " + std::to_string(kLargestWindowSide) +
           " (for example --size 1280x720).";
}

} // namespace

std::optional<WindowSize> ParseWindowSize(std::string_view text) {
    // Splitting at the first cross is enough: "1280x720x2" leaves "720x2" as the height, which
    // ParseSide refuses.
    const size_t cross = text.find_first_of("xX");
    if (cross == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<int> width = ParseSide(text.substr(0, cross));
    const std::optional<int> height = ParseSide(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    return WindowSize{*width, *height};
}

StudioArguments ParseStudioArguments(int argc, const char* const* argv) {
    StudioArguments arguments;
    // Starts after the program name and stops at the first error; when --size is repeated, the
    // last valid one counts.
    for (int i = 1; i < argc && arguments.error.empty(); ++i) {
        const std::string_view argument(argv[i]);
        std::optional<std::string_view> value;
        if (argument == "--help" || argument == "-h") {
            arguments.help = true;
            continue;
        }
        if (argument == "--size") {
            if (i + 1 >= argc) {
                arguments.error = "--size needs a value: WIDTHxHEIGHT (for example --size 1280x720).";
                break;
            }
            // Steps over the value, so that the loop does not take it for an unknown argument.
            value = argv[++i];
        } else if (argument.rfind("--size=", 0) == 0) {
            value = argument.substr(std::strlen("--size="));
        } else {
            arguments.error = "Unknown argument '" + std::string(argument) + "'.";
            break;
        }
        arguments.size = ParseWindowSize(*value);
        if (!arguments.size) {
            arguments.error = BadSize(*value);
        }
    }
    return arguments;
}

const char* StudioUsage() {
    return "Usage: ordwin_studio [--size WIDTHxHEIGHT]\n"
           "  --size WIDTHxHEIGHT  open the window at this size in pixels (each side 320 to 16384).\n"
           "                       Without it the window is 1920 x 1080, maximised when the screen\n"
           "                       holds that, else as large as the screen's work area.\n"
           "  --help               show this text.\n";
}

MainWindowPlacement PlaceMainWindow(std::optional<WindowSize> requested, std::optional<ImGuios::ScreenArea> workArea) {
    MainWindowPlacement placement;
    if (requested) {
        placement.size = *requested;
        return placement;
    }
    if (!workArea) {
        placement.maximised = true;
        return placement;
    }
    // The window is scaled by the monitor's content scale when it is made.
    const float scale = workArea->scale > 0.0f ? workArea->scale : 1.0f;
    // Sides are compared in unscaled units. A 2560 x 1440 area at scale 1.5 gives 1706 x 960, too
    // small for the default, so the window gets that size at the area's corner; 3840 x 2160 at
    // scale 2 gives 1920 x 1080 and is maximised.
    const int width = static_cast<int>(std::floor(static_cast<float>(workArea->width) / scale));
    const int height = static_cast<int>(std::floor(static_cast<float>(workArea->height) / scale));
    if (width >= kDefaultWindowSize.width && height >= kDefaultWindowSize.height) {
        placement.maximised = true;
        return placement;
    }
    // Each side is limited by itself: an area of 2560 x 1000 at scale 1 gives 1920 x 1000.
    placement.size = {std::min(width, kDefaultWindowSize.width), std::min(height, kDefaultWindowSize.height)};
    placement.position = std::make_pair(workArea->x, workArea->y);
    return placement;
}

} // namespace ordwin::studio
