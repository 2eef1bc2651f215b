// The studio's input at a low frame rate: real key and pointer events from outside (xdotool on the
// test's own X display) reach it while each frame lasts a quarter of a second.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/config_paths.h"
#include "asset_browser_probe.h"
#include "studio_fixture.h"
#include "ui/asset_browser.h"
#include "ui/studio_widgets.h"
#include "utils/scoped_thread.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

std::string Point(int x, int y) {
    return std::to_string(x) + " " + std::to_string(y);
}

// Typing and clicking as fast as xdotool sends them, far faster than the frames: a Ctrl+click on
// a slider and a number, a click on a path field, Ctrl+A and a path, then a double click with 80
// ms between its clicks on a folder's tile of the asset browser.
std::string FastInput(const std::string& slider, const std::string& field, const std::string& typed,
                      const std::string& tile) {
    return "xdotool mousemove " + slider +
           " keydown ctrl click 1 keyup ctrl type --delay 20 123.25 && "
           "xdotool key Return && sleep 0.1 && "
           "xdotool mousemove " +
           field + " click 1 keydown ctrl key a keyup ctrl type --delay 20 '" + typed +
           "' && xdotool key Return && sleep 0.1 && "
           "xdotool mousemove " +
           tile + " click --repeat 2 --delay 80 1";
}

// Runs the shell command on a thread of its own; `sent` is set when it has ended, `failed` when
// it did not succeed.
std::unique_ptr<tarvo::testing::ScopedThread> SendInput(const std::string& command, std::atomic<bool>& sent,
                                                         std::atomic<int>& failed) {
    return std::make_unique<tarvo::testing::ScopedThread>([command, &sent, &failed] {
        if (std::system(command.c_str()) != 0) {
            failed.fetch_add(1);
        }
        sent.store(true);
    });
}

// Where on the screen a point of the studio's window is, as xdotool takes it.
std::string OnScreen(TestStudio& studio, ImVec2 at) {
    int originX = 0;
    int originY = 0;
    glfwGetWindowPos(studio.GetWindow()->GetNativeHandle(), &originX, &originY);
    return Point(originX + static_cast<int>(at.x), originY + static_cast<int>(at.y));
}

// A point 40 pixels into the last item drawn, halfway down.
ImVec2 IntoLastItem() {
    return ImVec2(ImGui::GetItemRectMin().x + 40.0f, ImGui::GetItemRectMin().y + ImGui::GetItemRectSize().y * 0.5f);
}

TEST_F(StudioTest, AtFourFramesASecondEveryTypedCharacterAndADoubleClickArrive) {
    const fs::path workspace = _configHome / "ws";
    fs::create_directories(workspace / "inner");
    fs::create_directories(GetSettingsFilePath().GetParentPath().AsFilesystemPath());
    std::ofstream(GetSettingsFilePath().AsFilesystemPath())
        << R"({"assetBrowser": {"rootPaths": [")" << workspace.string() << R"("], "lastPath": ")" << workspace.string()
        << R"("}})";

    // A path in the test's own temporary folder, which the fixture removes.
    const std::string typed = (_configHome / "typed_at_four_frames" / "new_folder").string();
    TestStudio studio;
    studio.framesToRun = INT_MAX;
    studio.SetFramePeriod(0.25);
    float number = 0.5f;
    std::string path = "/an/old/path";
    std::atomic<bool> inputSent{false};
    std::atomic<int> inputFailed{0};
    std::unique_ptr<tarvo::testing::ScopedThread> driver;
    int sentFrame = 0;
    bool opened = false;
    studio.onFrame = [&](TestStudio& s) {
        ImGui::SetNextWindowPos(ImVec2(300.0f, 200.0f));
        ImGui::SetNextWindowSize(ImVec2(420.0f, 110.0f));
        ImGui::Begin("Slow Input", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImGui::SliderFloat("Number", &number, 0.0f, 1000.0f);
        const ImVec2 slider = IntoLastItem();
        InputText("Path", &path);
        const ImVec2 field = IntoLastItem();
        ImGui::End();
        AssetBrowser& browser = *s.GetAssetBrowser();
        opened = opened || browser.GetCurrentFolder() == tarvo::Path(workspace / "inner");
        const int tile = AssetBrowserTileIndex(browser, "inner");
        // The window's first frames bring focus changes, which release every key.
        if (driver == nullptr && s.frames >= 8 && tile >= 0 && AssetBrowserContent() != nullptr) {
            const std::string command = FastInput(OnScreen(s, slider), OnScreen(s, field), typed,
                                                  OnScreen(s, AssetBrowserTileCentre(browser, tile)));
            driver = SendInput(command, inputSent, inputFailed);
        }
        if (inputSent.load() && sentFrame == 0) {
            sentFrame = s.frames;
        }
        // Every event sent waits in the queue for at most a few frames each; a minute's ceiling.
        const bool done = number == 123.25f && path == typed && opened;
        if ((sentFrame != 0 && done) || (sentFrame != 0 && s.frames - sentFrame > 240) || s.frames > 2000) {
            s.RequestStop();
        }
    };
    studio.Run();
    driver.reset();
    EXPECT_EQ(inputFailed.load(), 0) << "xdotool failed";
    ASSERT_TRUE(inputSent.load()) << "the input was never sent (no tile of the folder in the asset browser)";
    EXPECT_EQ(number, 123.25f);
    EXPECT_EQ(path, typed);
    EXPECT_TRUE(opened) << "the double click did not open the folder's tile";
}

TEST_F(StudioTest, AtFourFramesASecondAPathTypedIntoAFieldIsWholeWithinThreeFramesOfItsLastKey) {
    // 40 characters, Shift among them, in the test's own temporary folder.
    const std::string typed = (_configHome / "Typed_Dir").string();
    ASSERT_EQ(typed.size(), 40u) << typed;
    TestStudio studio;
    studio.framesToRun = INT_MAX;
    studio.SetFramePeriod(0.25);
    std::string path = "/an/old/path";
    std::atomic<bool> clicked{false};
    std::atomic<bool> typingSent{false};
    std::atomic<int> inputFailed{0};
    std::unique_ptr<tarvo::testing::ScopedThread> clicker;
    std::unique_ptr<tarvo::testing::ScopedThread> typist;
    int sentFrame = 0;
    int wholeFrame = 0;
    studio.onFrame = [&](TestStudio& s) {
        ImGui::SetNextWindowPos(ImVec2(300.0f, 200.0f));
        ImGui::SetNextWindowSize(ImVec2(420.0f, 80.0f));
        ImGui::Begin("Slow Typing", nullptr, ImGuiWindowFlags_NoSavedSettings);
        InputText("Path", &path);
        const bool editing = ImGui::IsItemActive();
        const ImVec2 field = IntoLastItem();
        ImGui::End();
        // The window's first frames bring focus changes, which release every key. The field is
        // clicked and its text selected first; the typing starts once the field is being edited.
        if (clicker == nullptr && s.frames >= 8) {
            clicker = SendInput("xdotool mousemove " + OnScreen(s, field) + " click 1 keydown ctrl key a keyup ctrl",
                                clicked, inputFailed);
        }
        if (typist == nullptr && clicked.load() && editing) {
            typist = SendInput("xdotool type --delay 12 '" + typed + "'", typingSent, inputFailed);
        }
        if (typingSent.load() && sentFrame == 0) {
            sentFrame = s.frames;
        }
        if (sentFrame != 0 && wholeFrame == 0 && path == typed) {
            wholeFrame = s.frames;
        }
        // A minute's ceiling for what should take a few frames.
        if (wholeFrame != 0 || (sentFrame != 0 && s.frames - sentFrame > 240) || s.frames > 2000 ||
            inputFailed.load() != 0) {
            s.RequestStop();
        }
    };
    studio.Run();
    clicker.reset();
    typist.reset();
    EXPECT_EQ(inputFailed.load(), 0) << "xdotool failed";
    ASSERT_TRUE(typingSent.load()) << "the field never took the keyboard after the click";
    EXPECT_EQ(path, typed);
    ASSERT_NE(wholeFrame, 0);
    EXPECT_LE(wholeFrame - sentFrame, 3) << "frames from the last key until the path was whole";
}

// A double click on a number field opens its text, at three and at four frames a second as at
// sixty: for the studio's slider (the Bot Control's joint targets) and for a drag field, neither
// moved by the clicks before the text opens.
TEST_F(StudioTest, AtThreeAndFourFramesASecondADoubleClickOnANumberFieldOpensItsText) {
    for (const double period : {0.25, 0.33, 1.0 / 60.0}) {
        for (const bool slider : {true, false}) {
            SCOPED_TRACE(std::to_string(period) + (slider ? " slider" : " drag"));
            TestStudio studio;
            studio.framesToRun = INT_MAX;
            studio.SetFramePeriod(period);
            float number = 0.5f;
            bool opened = false;
            float valueWhenOpened = -1.0f;
            std::atomic<bool> sent{false};
            std::atomic<int> failed{0};
            std::unique_ptr<tarvo::testing::ScopedThread> driver;
            int sentFrame = 0;
            studio.onFrame = [&](TestStudio& s) {
                ImGui::SetNextWindowPos(ImVec2(300.0f, 200.0f));
                ImGui::SetNextWindowSize(ImVec2(420.0f, 80.0f));
                ImGui::Begin("Slow Double Click", nullptr, ImGuiWindowFlags_NoSavedSettings);
                if (slider) {
                    SliderFloatField("Number", &number, -3.0f, 3.0f);
                } else {
                    ImGui::DragFloat("Number", &number, 0.01f);
                }
                if (!opened && ImGui::TempInputIsActive(ImGui::GetItemID())) {
                    opened = true;
                    valueWhenOpened = number;
                }
                const ImVec2 field = IntoLastItem();
                ImGui::End();
                if (driver == nullptr && s.frames >= 8) {
                    driver = SendInput("xdotool mousemove " + OnScreen(s, field) + " click --repeat 2 --delay 80 1",
                                       sent, failed);
                }
                if (sent.load() && sentFrame == 0) {
                    sentFrame = s.frames;
                }
                if (opened || (sentFrame != 0 && s.frames - sentFrame > 40) || s.frames > 2000 ||
                    failed.load() != 0) {
                    s.RequestStop();
                }
            };
            studio.Run();
            driver.reset();
            EXPECT_EQ(failed.load(), 0) << "xdotool failed";
            EXPECT_TRUE(opened) << "the double click did not open the field's text; the value is " << number;
            EXPECT_EQ(valueWhenOpened, 0.5f) << "the clicks moved the value";
        }
    }
}

} // namespace
} // namespace ordwin::studio::testing
