#pragma once

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "ui/log_console.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {

// A picture read back from the studio's swap chain.
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    const uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// The studio with a frame budget: after `framesToRun` frames it captures the window and stops.
// `onFrame` runs inside each frame after the studio's own drawing.
class TestStudio : public OrdwinStudio {
public:
    // The size the tests lay out for, whatever the test display's screen.
    TestStudio() : OrdwinStudio(kDefaultWindowSize) {}

    int framesToRun = 3;
    int frames = 0;
    Capture capture;
    std::function<void(TestStudio&)> onFrame;
    // Runs inside each frame before the studio's own drawing (after the UI read its input).
    std::function<void(TestStudio&)> beforeFrame;

    // The studio's start-up and shut-down without the frame loop, for tests of its services.
    void Start() { OnInitialize(); }
    void Finish() { OnShutdown(); }

protected:
    void OnInitialize() override {
        OrdwinStudio::OnInitialize();
        // Tests run side by side on one X display, and each new window takes the display's focus.
        // The UI library clears its keys when its window loses focus, which would drop the keys a
        // test has just set if another test's window opened in between: the test window leaves
        // focus changes unreported.
        if (GetWindow()->IsCreated()) {
            glfwSetWindowFocusCallback(GetWindow()->GetNativeHandle(), nullptr);
        }
    }

    void OnFrame() override {
        if (beforeFrame) {
            beforeFrame(*this);
        }
        OrdwinStudio::OnFrame();
        if (onFrame) {
            onFrame(*this);
        }
        if (++frames == framesToRun) {
            RequestFrameCapture([this](int width, int height, std::vector<uint8_t> rgba) {
                capture = {width, height, std::move(rgba)};
                RequestStop();
            });
        }
    }
};

// Whether the studio's log console holds a line on the channel that contains the text. Once the
// studio has started, the engine's log goes to its console; read it while the studio runs.
inline bool ConsoleHas(OrdwinStudio& studio, tarvo::LogChannel channel, const std::string& text) {
    LogView* view = studio.GetLogConsole()->GetView();
    std::lock_guard<std::mutex> lock(view->GetMutex());
    for (const LogEntry& entry : view->GetEntriesLocked()) {
        if (entry.channel == channel && entry.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The texts of the messages the console took on the channel, in order: a repeat the console keeps
// on one line with its count is there as often as it came.
inline std::vector<std::string> ConsoleLines(OrdwinStudio& studio, tarvo::LogChannel channel) {
    LogView* view = studio.GetLogConsole()->GetView();
    std::lock_guard<std::mutex> lock(view->GetMutex());
    std::vector<std::string> lines;
    for (const LogEntry& entry : view->GetEntriesLocked()) {
        if (entry.channel == channel) {
            lines.insert(lines.end(), entry.count, entry.text);
        }
    }
    return lines;
}

// Each test program run is one process per test (CTest), so the configuration folder, which the
// studio computes once per process, is this test's own temporary XDG_CONFIG_HOME.
class StudioTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the studio's tests need an X display";
        char pattern[] = "/tmp/ordwin_studio_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _configHome = pattern;
        setenv("XDG_CONFIG_HOME", _configHome.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(_configHome, ignored);
        LogCaptureTest::TearDown();
    }

    std::filesystem::path ConfigFolder() const { return _configHome / "ordwin"; }

    bool Logged(tarvo::LogChannel channel, const std::string& text) {
        for (const auto& message : Messages()) {
            if (message.channel == channel && message.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path _configHome;
};

} // namespace ordwin::studio::testing
