#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "tarvo_core/utils/log.h"
#include "ui/log_console.h"
#include "ui_probe.h"
#include "utils/log_capture.h"

namespace ordwin::studio {
namespace {

// Points std::cout and std::cerr at string streams for the test, so that what the console passes
// on to the "real" streams can be read back.
class LogConsoleTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _out = std::cout.rdbuf(_realOut.rdbuf());
        _err = std::cerr.rdbuf(_realErr.rdbuf());
    }
    void TearDown() override {
        std::cout.rdbuf(_out);
        std::cerr.rdbuf(_err);
        LogCaptureTest::TearDown();
    }

    static std::vector<LogEntry> Entries(LogView& view) {
        std::lock_guard<std::mutex> lock(view.GetMutex());
        const auto& entries = view.GetEntriesLocked();
        return std::vector<LogEntry>(entries.begin(), entries.end());
    }

    std::ostringstream _realOut;
    std::ostringstream _realErr;
    std::streambuf* _out = nullptr;
    std::streambuf* _err = nullptr;
};

TEST_F(LogConsoleTest, StreamLinesBecomeEntriesAndStillReachTheRealStreams) {
    LogView view;
    std::cout << "abc" << std::flush;
    EXPECT_TRUE(Entries(view).empty()) << "a line under way is not an entry yet";
    std::cout << "\n";
    std::cerr << "broken\r\n\n";
    const std::vector<LogEntry> entries = Entries(view);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].channel, tarvo::LogChannel::Info);
    EXPECT_EQ(entries[0].text, "abc");
    EXPECT_EQ(entries[0].file, nullptr);
    EXPECT_EQ(entries[1].channel, tarvo::LogChannel::Error);
    EXPECT_EQ(entries[1].text, "broken"); // carriage return and line break stripped
    EXPECT_EQ(entries[2].text, "");       // the second line break ends an empty line
    EXPECT_EQ(entries[2].sequence, 2u);
    EXPECT_EQ(_realOut.str(), "abc\n");
    EXPECT_EQ(_realErr.str(), "broken\r\n\n");
    EXPECT_TRUE(view.TakeErrorFlag());
    EXPECT_FALSE(view.TakeErrorFlag());
}

TEST_F(LogConsoleTest, EngineMessagesFromManyThreadsAllArriveAndAreEchoed) {
    LogView view;
    constexpr int kThreads = 8;
    constexpr int kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                TARVO_LOG_WARNING("worker %d message %d", t, i);
                std::cout << ("stream " + std::to_string(t) + "\n");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<LogEntry> entries = Entries(view);
    std::set<std::string> engineTexts;
    std::set<uint64_t> sequences;
    int streamLines = 0;
    for (const LogEntry& entry : entries) {
        sequences.insert(entry.sequence);
        if (entry.channel == tarvo::LogChannel::Warning) {
            engineTexts.insert(entry.text);
            EXPECT_NE(entry.file, nullptr);
            EXPECT_GT(entry.line, 0);
        } else if (entry.text.rfind("stream ", 0) == 0 && entry.text.size() == 8) {
            ++streamLines;
        }
    }
    EXPECT_EQ(engineTexts.size(), static_cast<size_t>(kThreads * kMessages));
    EXPECT_EQ(streamLines, kThreads * kMessages) << "stream lines were torn apart";
    EXPECT_EQ(sequences.size(), entries.size());
    EXPECT_EQ(*sequences.rbegin(), entries.size() - 1);
    // The echo goes to the real standard output as "file(line): message".
    EXPECT_NE(_realOut.str().find("log_console_test(") , std::string::npos);
    EXPECT_NE(_realOut.str().find("): worker 7 message 199\n"), std::string::npos);
}

TEST_F(LogConsoleTest, DestroyingTheViewRestoresStreamsAndEngineSink) {
    std::streambuf* const outBefore = std::cout.rdbuf();
    std::streambuf* const errBefore = std::cerr.rdbuf();
    {
        LogView view;
        EXPECT_NE(std::cout.rdbuf(), outBefore);
        TARVO_LOG_INFO("into the view");
        EXPECT_TRUE(Messages().empty());
    }
    EXPECT_EQ(std::cout.rdbuf(), outBefore);
    EXPECT_EQ(std::cerr.rdbuf(), errBefore);
    TARVO_LOG_INFO("after the view");
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "after the view\n");
}

TEST_F(LogConsoleTest, ClearEmptiesTheStoreButSequencesKeepCounting) {
    LogView view;
    view.AddEntry(tarvo::LogChannel::Info, "one", nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Info, "two", nullptr, 0);
    view.Clear();
    EXPECT_TRUE(Entries(view).empty());
    view.AddEntry(tarvo::LogChannel::Info, "three", nullptr, 0);
    const auto entries = Entries(view);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sequence, 2u);
}

TEST_F(LogConsoleTest, VisibleEntriesFollowTheWindowRangeLevelsAndFilter) {
    LogConsole console;
    LogView& view = *console.GetView();
    for (int i = 0; i < 1001; ++i) {
        view.AddEntry(i % 2 == 0 ? tarvo::LogChannel::Info : tarvo::LogChannel::Warning, "entry " + std::to_string(i),
                      nullptr, 0);
    }
    view.AddEntry(static_cast<tarvo::LogChannel>(7), "out of range channel", nullptr, 0);

    struct Case {
        const char* name;
        LogConsoleSettings settings;
        const char* filter;
        size_t expectedCount;
        const char* expectedFirst;
    };
    LogConsoleSettings infoOff;
    infoOff.showInfo = false;
    const Case cases[] = {
        // 1002 stored: the window looks at the last 1000, the unknown channel is never shown.
        {"all levels", LogConsoleSettings{}, "", 999, "entry 2"},
        {"info hidden", infoOff, "", 499, "entry 3"},
        {"filtered", LogConsoleSettings{}, "entry 100", 2, "entry 100"}, // "entry 100" and "entry 1000"
    };
    for (const Case& c : cases) {
        std::snprintf(console.GetFilter().InputBuf, sizeof(console.GetFilter().InputBuf), "%s", c.filter);
        console.GetFilter().Build();
        std::lock_guard<std::mutex> lock(view.GetMutex());
        const auto visible = console.VisibleEntriesLocked(c.settings);
        ASSERT_EQ(visible.size(), c.expectedCount) << c.name;
        EXPECT_EQ(visible.front()->text, c.expectedFirst) << c.name;
    }
    EXPECT_EQ(Entries(view).size(), 1002u) << "hidden entries stay stored";
}

TEST_F(LogConsoleTest, CopyingTakesSelectedVisibleEntriesInListOrder) {
    LogConsole console;
    LogView& view = *console.GetView();
    view.AddEntry(tarvo::LogChannel::Info, "alpha", nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Error, "beta", nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Info, "gamma", nullptr, 0);
    console.GetSelection() = {2, 0, 1};
    LogConsoleSettings errorsHidden;
    errorsHidden.showError = false;
    std::lock_guard<std::mutex> lock(view.GetMutex());
    const auto visible = console.VisibleEntriesLocked(errorsHidden);
    EXPECT_EQ(console.SelectedText(visible), "alpha\ngamma\n");
    EXPECT_EQ(LogConsole::JoinedText(console.VisibleEntriesLocked(LogConsoleSettings{})), "alpha\nbeta\ngamma\n");
}

// The list keeps its newest line in view as entries arrive, also after the window shrank (which
// moves the end away without the user scrolling); it stays where the user scrolled up to, and
// follows again once they scroll back to the end.
TEST_F(LogConsoleTest, TheListFollowsItsNewestLineUntilTheUserScrollsUp) {
    testing::ScopedUiContext ui(ImVec2(800.0f, 600.0f));
    ImGui::GetIO().IniFilename = nullptr;
    LogConsole console;
    LogView& view = *console.GetView();
    LogConsoleSettings settings;
    bool open = true;
    ImVec2 size(500.0f, 300.0f);
    ImVec2 mouse(-50.0f, -50.0f);
    float wheel = 0.0f;
    int added = 0;
    const auto add = [&](int count) {
        for (int i = 0; i < count; ++i) {
            view.AddEntry(tarvo::LogChannel::Info, "line " + std::to_string(added++), nullptr, 0);
        }
    };
    const auto frames = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = mouse;
            io.MouseWheel = wheel;
            wheel = 0.0f;
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(size);
            console.Show(&open, settings);
            ImGui::EndFrame();
        }
    };
    const auto list = [] {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (std::string(window->Name).find("ConsoleLog") != std::string::npos) {
                return window;
            }
        }
        return static_cast<ImGuiWindow*>(nullptr);
    };
    const auto atEnd = [&] { return list()->Scroll.y >= list()->ScrollMax.y - 1.0f; };

    add(100);
    frames(4);
    ASSERT_NE(list(), nullptr);
    ASSERT_GT(list()->ScrollMax.y, 0.0f);
    EXPECT_TRUE(atEnd()) << "at the first lines with the newest out of view";
    size = ImVec2(500.0f, 180.0f);
    frames(3);
    add(1);
    frames(3);
    EXPECT_TRUE(atEnd()) << list()->Scroll.y << " of " << list()->ScrollMax.y << " after the window shrank";

    // The user scrolls up: new lines leave the view where it is.
    mouse = ImVec2(200.0f, 120.0f);
    wheel = 3.0f;
    frames(3);
    const float readAt = list()->Scroll.y;
    EXPECT_LT(readAt, list()->ScrollMax.y - 1.0f);
    add(20);
    frames(3);
    EXPECT_FLOAT_EQ(list()->Scroll.y, readAt) << "the view jumped away from what the user reads";
    // Back at the end, it follows again.
    wheel = -1000.0f;
    frames(3);
    add(5);
    frames(3);
    EXPECT_TRUE(atEnd());
}

} // namespace
} // namespace ordwin::studio
