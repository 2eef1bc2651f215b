#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include <imgui.h>

#include "ui/log_console.h"

#include "imguios/imgui_compat.h"
#include "studio_fixture.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/image_io.h"

namespace ordwin::studio::testing {
namespace {

void SaveCapture(const Capture& capture, const std::string& name) {
    tarvo::Error error;
    tarvo_renderer::WritePng(tarvo::Path(std::string(ORDWIN_STUDIO_TEST_OUTPUT_DIR) + "/" + name), capture.width,
                             capture.height, 4, tarvo::Span<const uint8_t>(capture.rgba),
                             error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(StudioTest, FirstStartDrawsTheThemedMenuBarAndReportsTheMissingLayout) {
    TestStudio studio;
    EXPECT_TRUE(studio.NeedsDefaultLayout());
    studio.framesToRun = 4;
    bool lineInConsole = false;
    studio.onFrame = [&lineInConsole](TestStudio& s) {
        if (s.frames == 0) {
            std::cout << "written by the test\n";
        }
        LogView* view = s.GetLogConsole()->GetView();
        std::lock_guard<std::mutex> lock(view->GetMutex());
        for (const LogEntry& entry : view->GetEntriesLocked()) {
            lineInConsole |= entry.channel == tarvo::LogChannel::Info && entry.text == "written by the test";
        }
    };
    studio.Run();
    EXPECT_EQ(studio.GetExitCode(), 0);
    ASSERT_GT(studio.capture.width, 0);
    SaveCapture(studio.capture, "first_start.png");

    const std::string layout = (ConfigFolder() / "OrdwinStudio.ini").string();
    EXPECT_TRUE(Logged(tarvo::LogChannel::Info, layout + " layout not found.")) << layout;

    // The menu bar runs along the top in the studio theme's menu bar colour (0.098, 0.102, 0.129);
    // its right end holds no text.
    const uint8_t* menu = studio.capture.Pixel(1000, 4);
    EXPECT_NEAR(menu[0], 25, 3);
    EXPECT_NEAR(menu[1], 26, 3);
    EXPECT_NEAR(menu[2], 33, 3);

    EXPECT_TRUE(lineInConsole) << "the line written to standard output is no Info entry of the console";

    // The "Log Console" window takes the bottom strip's right 40 %, beside the asset browser, and
    // lists the line in the Info colour (46, 134, 233).
    const int stripTop = static_cast<int>(studio.capture.height * 0.7) + 10;
    const int consoleLeft = studio.capture.width - 576 - static_cast<int>((studio.capture.width - 576) * 0.4f);
    int infoPixels = 0;
    for (int y = stripTop; y < studio.capture.height; ++y) {
        for (int x = consoleLeft; x < studio.capture.width - 576; ++x) {
            const uint8_t* p = studio.capture.Pixel(x, y);
            if (std::abs(p[0] - 46) < 25 && std::abs(p[1] - 134) < 25 && std::abs(p[2] - 233) < 25) {
                ++infoPixels;
            }
        }
    }
    EXPECT_GT(infoPixels, 20) << "no Info-coloured text in the log console";
    // Inside the console's left edge, below its title in the bottom strip (237.6 high): the studio
    // theme's window background.
    const uint8_t* consoleBackground = studio.capture.Pixel(consoleLeft + 4, studio.capture.height - 238 + 40);
    EXPECT_NEAR(consoleBackground[0], 40, 3);
    EXPECT_NEAR(consoleBackground[1], 42, 3);
    EXPECT_NEAR(consoleBackground[2], 54, 3);

    // The window defaults of a first start.
    EXPECT_TRUE(studio.GetWindowOpenFlag("Asset Browser"));
    EXPECT_TRUE(studio.GetWindowOpenFlag("Log Console"));
    EXPECT_FALSE(studio.GetWindowOpenFlag("Settings"));
    EXPECT_FALSE(studio.GetWindowOpenFlag("ImGui Demo"));
    EXPECT_FALSE(studio.GetWindowOpenFlag("ImPlot Demo"));
}

// F10 and F11 act once per press, whatever window has focus.
TEST_F(StudioTest, F10FlipsFocusModeAndF11TheFullScreen) {
    TestStudio studio;
    studio.framesToRun = 8;
    std::vector<bool> focusMode;
    std::vector<bool> fullscreen;
    studio.onFrame = [&](TestStudio& s) {
        focusMode.push_back(s.IsFocusMode());
        fullscreen.push_back(s.GetWindow()->IsFullscreen());
        // Keys set now are seen as pressed by the next frame.
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[ImGuios::KeyF10] = s.frames == 1 || s.frames == 2;
        io.KeysDown[ImGuios::KeyF11] = s.frames == 3 || s.frames == 5;
    };
    studio.Run();
    // The loop stops once the last frame's capture has arrived, a few frames later.
    ASSERT_GE(focusMode.size(), 8u);
    focusMode.resize(8);
    fullscreen.resize(8);
    EXPECT_EQ(focusMode, (std::vector<bool>{false, false, true, true, true, true, true, true}));
    EXPECT_EQ(fullscreen, (std::vector<bool>{false, false, false, false, true, true, false, false}));
}

} // namespace
} // namespace ordwin::studio::testing
