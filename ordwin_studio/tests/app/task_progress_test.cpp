#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "studio_fixture.h"
#include "tarvo_renderer/image_io.h"

namespace ordwin::studio::testing {
namespace {

AsyncTask WaitForCancel(const char* name, std::atomic<bool>& started, std::atomic<bool>* sawCancel = nullptr) {
    return {name, [&started, sawCancel](const AsyncCancelToken& token) {
                started = true;
                // Bounded: a Cancel that never arrives fails the test instead of hanging it.
                for (int i = 0; i < 60000 && !token.IsCancelled(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (sawCancel != nullptr) {
                    *sawCancel = token.IsCancelled();
                }
                return false;
            }};
}

// The progress window of a running batch, pressed with a real pointer click from outside.
TEST_F(StudioTest, ProgressWindowCancelledByAClickEndsTheBatch) {
    TestStudio studio;
    studio.framesToRun = 100000; // stopped by the test below
    std::atomic<bool> waiting{false};
    bool startedBatch = false;
    bool refusedSecond = true;
    int shownFrames = 0;
    int clicks = 0;
    int lastClickFrame = 0;
    // Each click runs beside the frame loop, as the pointer of another program would; all of them
    // end before the test does, so that none lands in the window of the test after this one.
    std::vector<std::thread> clickers;
    std::atomic<int> failedClicks{0};
    int completions = 0;
    bool completedOk = true;
    std::thread::id completionThread;
    const std::thread::id uiThread = std::this_thread::get_id();
    Capture progress;
    ImRect modal;
    ImVec2 padding;
    float frameHeight = 0.0f;
    int framesAfterCompletion = 0;
    std::vector<std::pair<tarvo::LogChannel, std::string>> expectedLines = {
        {tarvo::LogChannel::Warning, "An async task batch is already running; ignoring 'Second'."},
        {tarvo::LogChannel::Info, "Async batch 'Progress Test' started (4 tasks)"},
        {tarvo::LogChannel::Warning, "Async task FAILED ("},
        {tarvo::LogChannel::Info, "Async batch 'Progress Test' cancellation requested by user"},
        {tarvo::LogChannel::Info, "s): Waits"},
        {tarvo::LogChannel::Info, "Async task cancelled (not started): Skipped"},
        {tarvo::LogChannel::Info, "Async batch 'Progress Test' finished: 1/4 succeeded"},
    };
    std::vector<std::string> missingLines;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 2) {
            std::vector<AsyncTask> tasks;
            tasks.push_back({"Succeeds", [](const AsyncCancelToken&) { return true; }});
            tasks.push_back({"Fails", [](const AsyncCancelToken&) { return false; }});
            tasks.push_back(WaitForCancel("Waits", waiting));
            tasks.push_back({"Skipped", [](const AsyncCancelToken&) { return true; }});
            startedBatch = s.BeginAsyncTasks("Progress Test", std::move(tasks), [&](bool ok) {
                ++completions;
                completedOk = ok;
                completionThread = std::this_thread::get_id();
            });
            refusedSecond = !s.BeginAsyncTasks("Second", {{"x", {}}}, {});
        }
        if (completions > 0) {
            if (++framesAfterCompletion == 3) {
                for (const auto& [channel, text] : expectedLines) {
                    if (!ConsoleHas(s, channel, text)) {
                        missingLines.push_back(text);
                    }
                }
                s.RequestStop();
            }
            return;
        }
        if (s.frames > 6000) {
            ADD_FAILURE() << "the batch did not complete: " << clicks << " clicks, the window shown for " << shownFrames
                          << " frames";
            s.RequestStop();
            return;
        }
        ImGuiWindow* window = ImGui::FindWindowByName("Progress Test");
        if (!waiting || window == nullptr || !window->Active) {
            return;
        }
        if (++shownFrames == 3) {
            modal = window->Rect();
            padding = ImGui::GetStyle().WindowPadding;
            frameHeight = ImGui::GetFrameHeight();
            s.RequestFrameCapture([&](int width, int height, std::vector<uint8_t> rgba) {
                progress = {width, height, std::move(rgba)};
            });
        }
        // A click the studio never saw (the shared display's pointer busy elsewhere, a frame that
        // took too long) is made again a while later, on the window where it is then.
        constexpr int kFramesBeforeAnotherClick = 120;
        if (shownFrames == 6 ||
            (clicks > 0 && clicks < 3 && shownFrames - lastClickFrame == kFramesBeforeAnotherClick)) {
            // The Cancel button is the window's last item, at its bottom left.
            const ImRect place = window->Rect();
            const ImGuiStyle& style = ImGui::GetStyle();
            int originX = 0;
            int originY = 0;
            glfwGetWindowPos(s.GetWindow()->GetNativeHandle(), &originX, &originY);
            const int x = originX + static_cast<int>(place.Min.x + style.WindowPadding.x + 60.0f);
            const int y =
                originY + static_cast<int>(place.Max.y - style.WindowPadding.y - ImGui::GetFrameHeight() * 0.5f);
            const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
            clickers.emplace_back([command, &failedClicks] {
                if (std::system(command.c_str()) != 0) {
                    failedClicks.fetch_add(1);
                }
            });
            ++clicks;
            lastClickFrame = shownFrames;
        }
    };
    studio.Run();
    for (std::thread& clicker : clickers) {
        clicker.join();
    }

    EXPECT_EQ(failedClicks.load(), 0);
    EXPECT_TRUE(startedBatch);
    EXPECT_TRUE(refusedSecond);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(completedOk);
    EXPECT_EQ(completionThread, uiThread);
    EXPECT_TRUE(missingLines.empty()) << "missing from the log: " << missingLines.front();
    EXPECT_FALSE(studio.IsTaskBatchRunning());

    // The capture shows the modal over the dimmed studio: its background is lighter than the
    // screen just outside it, and the progress bar's filled half (two of four finished) differs
    // from its empty half.
    const auto brightness = [&](float x, float y) {
        const uint8_t* p = progress.Pixel(static_cast<int>(x), static_cast<int>(y));
        return p[0] + p[1] + p[2];
    };
    ASSERT_GT(progress.width, 0);
    tarvo::Error error;
    tarvo_renderer::WritePng(tarvo::Path(std::string(ORDWIN_STUDIO_TEST_OUTPUT_DIR) + "/task_progress.png"),
                             progress.width, progress.height, 4, tarvo::Span<const uint8_t>(progress.rgba), error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_GT(brightness(modal.Max.x - padding.x - 4.0f, modal.Max.y - 4.0f),
              brightness(modal.Max.x + 20.0f, modal.Max.y - 4.0f) + 60);
    // Below the title bar (one frame high) and the padding.
    const float barY = modal.Min.y + frameHeight + padding.y + frameHeight * 0.5f;
    const uint8_t* filled = progress.Pixel(static_cast<int>(modal.Min.x + padding.x + 20.0f), static_cast<int>(barY));
    const uint8_t* empty = progress.Pixel(static_cast<int>(modal.Max.x - padding.x - 20.0f), static_cast<int>(barY));
    EXPECT_GT(std::abs(filled[0] - empty[0]) + std::abs(filled[1] - empty[1]) + std::abs(filled[2] - empty[2]), 60);
}

// Quitting while a task still runs: the task sees its cancel token and the studio shuts down.
TEST_F(StudioTest, QuittingDuringABatchCancelsItAndExitsCleanly) {
    TestStudio studio;
    studio.framesToRun = 100000;
    std::atomic<bool> waiting{false};
    std::atomic<bool> sawCancel{false};
    bool completed = false;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 1) {
            s.BeginAsyncTasks("Long", {WaitForCancel("Waits", waiting, &sawCancel)}, [&](bool) { completed = true; });
        }
        if (waiting || s.frames > 3000) {
            s.RequestStop();
        }
    };
    studio.Run();
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(sawCancel);
    // The UI is gone by then: the batch is dropped without its completion.
    EXPECT_FALSE(completed);
    EXPECT_EQ(studio.GetExitCode(), 0);
    EXPECT_FALSE(studio.IsTaskBatchRunning());
}

} // namespace
} // namespace ordwin::studio::testing
