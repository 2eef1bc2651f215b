#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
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
#include "utils/scoped_thread.h"

namespace ordwin::studio {
namespace {

// The console's list, the child window its rows are drawn in; null before the first frame.
ImGuiWindow* ConsoleList() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string(window->Name).find("ConsoleLog") != std::string::npos) {
            return window;
        }
    }
    return nullptr;
}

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

// Entries lose the white space around them; an engine Warning that a solver repeats word for word
// from one place is kept once with its count, for as long as its thread logs nothing but
// Warnings; anything else from the thread ends the run. A Warning whose text differs, if only in
// a number, is a row of its own.
TEST_F(LogConsoleTest, RepeatedEngineWarningsAreKeptOnceWithTheirCount) {
    LogView view;
    static const char* const kPcg = "pcg.h";
    static const char* const kNewton = "newton_solver.cpp";
    const std::string spd = "Matrix does not seem to be SPD. A-dot product: -1.5e-03.";
    view.AddEntry(tarvo::LogChannel::Info, "\n\tLinear solver converged  \r\n", kNewton, 10);
    for (int step = 0; step < 2; ++step) {
        for (int k = 1; k <= 103; ++k) {
            view.AddEntry(tarvo::LogChannel::Warning, spd, kPcg, 237);
            if (k % 50 == 0) {
                view.AddEntry(tarvo::LogChannel::Warning, "\n\tLinear solver didn't converge after 50 iterations\n",
                              kNewton, 20);
            }
        }
        // The cause, said once, stays its own line.
        view.AddEntry(tarvo::LogChannel::Warning, "Mass span 1e6 between links", "articulation.cpp", 5);
        view.AddEntry(tarvo::LogChannel::Info, "step done", nullptr, 0);
    }
    // Another value, the same message from another line, and stream lines of the same text are
    // not repeats.
    view.AddEntry(tarvo::LogChannel::Warning, "Matrix does not seem to be SPD. A-dot product: -2.5e-03.", kPcg, 237);
    view.AddEntry(tarvo::LogChannel::Warning, spd, kPcg, 266);
    view.AddEntry(tarvo::LogChannel::Warning, spd, nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Warning, spd, nullptr, 0);

    const std::vector<LogEntry> entries = Entries(view);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const LogEntry& entry : entries) {
        got.emplace_back(entry.text, entry.count);
    }
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"Linear solver converged", 1},
        {spd, 103},
        {"Linear solver didn't converge after 50 iterations", 2},
        {"Mass span 1e6 between links", 1},
        {"step done", 1},
        {spd, 103},
        {"Linear solver didn't converge after 50 iterations", 2},
        {"Mass span 1e6 between links", 1},
        {"step done", 1},
        {"Matrix does not seem to be SPD. A-dot product: -2.5e-03.", 1},
        {spd, 1},
        {spd, 1},
        {spd, 1},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(entries.back().sequence, entries.size() - 1) << "a repeat takes no sequence number";
    EXPECT_EQ(ShownText(entries[1]), "(x103) " + spd);
    EXPECT_EQ(entries[1].latestText, spd);
    EXPECT_EQ(entries[0].latestText, "") << "a single message has no repeat";
    EXPECT_EQ(ShownText(entries[0]), "Linear solver converged");
}

// Warnings from one place whose texts differ only in the name they give (three wrist links, three
// missing meshes) or only in a number keep a row each, each naming its own; the same text again
// still folds onto its row.
TEST_F(LogConsoleTest, WarningsThatDifferOnlyInANameOrANumberKeepARowEach) {
    LogView view;
    static const char* const kUrdf = "urdf_loading.cpp";
    const auto missing = [](const char* link) {
        return std::string("URDF link '") + link + "': visual mesh 'package://ur_description/meshes/ur5/visual/" +
               link + ".dae' was not found: its package 'ur_description' was not found.";
    };
    for (const char* link : {"wrist_1_link", "wrist_2_link", "wrist_3_link"}) {
        view.AddEntry(tarvo::LogChannel::Warning, missing(link), kUrdf, 565);
    }
    view.AddEntry(tarvo::LogChannel::Warning, missing("wrist_3_link"), kUrdf, 565);
    view.AddEntry(tarvo::LogChannel::Warning, "Solution explosion detected (3929.519043,0.247659).", "newton.cpp", 9);
    view.AddEntry(tarvo::LogChannel::Warning, "Solution explosion detected (3930.710205,0.386129).", "newton.cpp", 9);

    const std::vector<LogEntry> entries = Entries(view);
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string link = "wrist_" + std::to_string(i + 1) + "_link";
        EXPECT_EQ(entries[i].text, missing(link.c_str()));
        EXPECT_EQ(ShownText(entries[i]), i < 2 ? entries[i].text : "(x2) " + entries[i].text);
    }
    EXPECT_EQ(entries[2].count, 2u);
    EXPECT_EQ(entries[3].count, 1u);
    EXPECT_EQ(entries[4].count, 1u);
    EXPECT_NE(entries[3].text, entries[4].text);
}

// Two threads repeating one Warning at once each keep their own line.
TEST_F(LogConsoleTest, RepeatsAreCountedPerThread) {
    LogView view;
    const auto repeat = [&view] {
        for (int i = 0; i < 100; ++i) {
            view.AddEntry(tarvo::LogChannel::Warning, "residual above tolerance", "solver.cpp", 3);
        }
    };
    {
        tarvo::testing::ScopedThread first(repeat);
        tarvo::testing::ScopedThread second(repeat);
    }
    const std::vector<LogEntry> entries = Entries(view);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].count, 100u);
    EXPECT_EQ(entries[1].count, 100u);
}

// Each entry takes a row of its own, as high as its lines: a message that began with a line break
// is drawn inside its row, not over the next one.
TEST_F(LogConsoleTest, EveryEntryIsDrawnInsideItsOwnRow) {
    testing::ScopedUiContext ui(ImVec2(800.0f, 600.0f));
    ImGui::GetIO().IniFilename = nullptr;
    LogConsole console;
    LogView& view = *console.GetView();
    view.AddEntry(tarvo::LogChannel::Info, "before", nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Warning, "\n\tLinear solver didn't converge after 50 iterations: |r|=1e-3\n",
                  "newton_solver.cpp", 20);
    view.AddEntry(tarvo::LogChannel::Info, "two lines\nthe second", nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Info, "after", nullptr, 0);
    LogConsoleSettings settings;
    bool open = true;
    const auto frame = [&](ImVec2 mouse) {
        testing::SetFrameInput(ImVec2(800.0f, 600.0f), mouse, false);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(500.0f, 300.0f));
        console.Show(&open, settings);
        ImGui::EndFrame();
    };
    frame(ImVec2(-50.0f, -50.0f));
    // The rows top to bottom, as the pointer finds them going down the list.
    struct Row {
        ImGuiID id;
        float top;
        float bottom;
    };
    std::vector<Row> rows;
    for (float y = 0.0f; y < 300.0f; y += 1.0f) {
        frame(ImVec2(100.0f, y));
        const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
        if (id == 0 || std::string(ImGui::GetCurrentContext()->HoveredWindow->Name).find("ConsoleLog") ==
                           std::string::npos) {
            continue;
        }
        if (rows.empty() || rows.back().id != id) {
            rows.push_back({id, y, y});
        }
        rows.back().bottom = y;
    }
    ASSERT_EQ(rows.size(), 4u);
    const float line = ImGui::GetTextLineHeight();
    EXPECT_LT(rows[1].bottom - rows[1].top, 1.5f * line) << "the trimmed message takes one line";
    EXPECT_GT(rows[2].bottom - rows[2].top, 2.0f * line) << "two lines take a row as high as both";
    // With the pointer away, the Warning's glyphs (yellow) lie in its row and no other text does.
    frame(ImVec2(-50.0f, -50.0f));
    const ImGuiWindow* list = ImGui::GetCurrentContext()->HoveredWindow;
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string(window->Name).find("ConsoleLog") != std::string::npos) {
            list = window;
        }
    }
    ASSERT_NE(list, nullptr);
    const ImU32 warning = IM_COL32(255, 255, 0, 255);
    int warningVertices = 0;
    for (const ImDrawVert& vertex : list->DrawList->VtxBuffer) {
        if (vertex.col == warning) {
            ++warningVertices;
            EXPECT_GE(vertex.pos.y, rows[1].top - 1.0f);
            EXPECT_LE(vertex.pos.y, rows[1].bottom + 1.0f);
        } else if (vertex.pos.y > rows[1].top + 1.0f && vertex.pos.y < rows[1].bottom - 1.0f) {
            EXPECT_NE(vertex.col >> IM_COL32_A_SHIFT, 255u) << "other text drawn in the Warning's row";
        }
    }
    EXPECT_GT(warningVertices, 40) << "the Warning's text was drawn";
    {
        std::lock_guard<std::mutex> lock(view.GetMutex());
        EXPECT_EQ(view.GetEntriesLocked()[1].text, "Linear solver didn't converge after 50 iterations: |r|=1e-3");
    }
}

// Two Warnings of one joint, word for word the same, fold into one row too long for the window: its
// count is still read off the screen at 800 x 600, and hovering the row shows the count and the
// latest text.
TEST_F(LogConsoleTest, AFoldedRowShowsItsCountInsideTheWindowAndItsLatestTextOnHover) {
    const ImVec2 display(800.0f, 600.0f);
    testing::ScopedUiContext ui(display);
    ImGui::GetIO().IniFilename = nullptr;
    LogConsole console;
    LogView& view = *console.GetView();
    const std::string clamp = "Joint 'FR_calf_joint' of bot 'go1': the target %s lies outside the joint's limits "
                              "[-2.81871, -0.888106] and is held at the nearer limit; the pose control clamps it.";
    const auto clampText = [&](const char* value) {
        std::string text = clamp;
        text.replace(text.find("%s"), 2, value);
        return text;
    };
    view.AddEntry(tarvo::LogChannel::Warning, clampText("-3.49066"), "bot_control.cpp", 40);
    view.AddEntry(tarvo::LogChannel::Warning, clampText("-3.49066"), "bot_control.cpp", 40);
    view.AddEntry(tarvo::LogChannel::Info, "after", nullptr, 0);
    LogConsoleSettings settings;
    bool open = true;
    const auto frame = [&](ImVec2 mouse) {
        testing::SetFrameInput(display, mouse, false);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 400.0f));
        ImGui::SetNextWindowSize(ImVec2(display.x, 200.0f));
        console.Show(&open, settings);
        ImGui::EndFrame();
    };
    frame(ImVec2(-50.0f, -50.0f));
    frame(ImVec2(-50.0f, -50.0f));
    ASSERT_NE(ConsoleList(), nullptr);
    ASSERT_GT(ImGui::CalcTextSize(clampText("-3.49066").c_str()).x, display.x) << "the row must reach past the edge";
    const std::string shown = testing::DrawnText(ConsoleList());
    EXPECT_NE(shown.find("(x2)"), std::string::npos) << shown;

    // The pointer on the folded row (the list's first) brings up the tooltip with the text whole.
    const ImVec2 row(ConsoleList()->InnerClipRect.Min.x + 40.0f,
                     ConsoleList()->InnerClipRect.Min.y + 0.5f * ImGui::GetTextLineHeight());
    frame(row);
    frame(row);
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    ASSERT_TRUE(tooltip->Active) << "no tooltip over the folded row";
    const std::string tip = testing::DrawnText(tooltip);
    EXPECT_NE(tip.find(testing::WithoutSpaces("Repeated 2 times")), std::string::npos) << tip;
    EXPECT_NE(tip.find("-3.49066"), std::string::npos) << tip;
}

// A row of 300 characters, far wider than the console, is drawn whole: wrapped onto lines inside
// the list, every glyph within its edges, the next row below all of it. A right click selects the
// row and "Copy selected" copies its text whole.
TEST_F(LogConsoleTest, ALongRowIsWrappedWholeInsideTheListAndCopiedWhole) {
    const ImVec2 display(800.0f, 600.0f);
    testing::ScopedUiContext ui(display);
    ImGui::GetIO().IniFilename = nullptr;
    LogConsole console;
    LogView& view = *console.GetView();
    std::string longRow = "Exported prefab /home/user/robots/panda/panda.tarvo_prefab; with its pose controller";
    for (int word = 0; longRow.size() < 300; ++word) {
        longRow += " part" + std::to_string(word);
    }
    longRow.resize(300);
    longRow.back() = 'Z'; // the last character is one that shows
    view.AddEntry(tarvo::LogChannel::Info, longRow, nullptr, 0);
    view.AddEntry(tarvo::LogChannel::Info, "after", nullptr, 0);
    LogConsoleSettings settings;
    bool open = true;
    bool rightDown = false;
    const auto frame = [&](ImVec2 mouse, bool down) {
        testing::SetFrameInput(display, mouse, down);
        ImGui::GetIO().MouseDown[1] = rightDown;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(500.0f, 300.0f));
        console.Show(&open, settings);
        ImGui::EndFrame();
    };
    const ImVec2 away(-50.0f, -50.0f);
    frame(away, false);
    frame(away, false);
    ImGuiWindow* list = ConsoleList();
    ASSERT_NE(list, nullptr);
    ASSERT_GT(ImGui::CalcTextSize(longRow.c_str()).x, 2.0f * list->InnerClipRect.GetWidth());
    const std::string shown = testing::DrawnText(list);
    EXPECT_NE(shown.find(testing::WithoutSpaces(longRow)), std::string::npos) << shown;
    float lowestGlyph = 0.0f;
    for (const ImDrawVert& vertex : list->DrawList->VtxBuffer) {
        if (vertex.col == ImGui::GetColorU32(ImVec4(0.8f, 0.8f, 0.8f, 1.0f)) ||
            (vertex.col >> IM_COL32_A_SHIFT) != 255u) {
            continue;
        }
        EXPECT_LE(vertex.pos.x, list->InnerClipRect.Max.x + 0.5f) << "a glyph past the list's right edge";
        lowestGlyph = std::max(lowestGlyph, vertex.pos.y);
    }
    const float line = ImGui::GetTextLineHeight();
    EXPECT_GT(lowestGlyph - list->InnerClipRect.Min.y, 3.0f * line) << "the row did not wrap onto lines";

    // The row takes the height of its lines: the pointer finds "after" below them all.
    std::vector<ImGuiID> rows;
    for (float y = list->InnerClipRect.Min.y + 1.0f; y < list->InnerClipRect.Max.y; y += 2.0f) {
        frame(ImVec2(list->InnerClipRect.Min.x + 40.0f, y), false);
        const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
        if (id != 0 && (rows.empty() || rows.back() != id)) {
            rows.push_back(id);
        }
    }
    ASSERT_EQ(rows.size(), 2u) << "the long row and the one after it";

    const ImVec2 onRow(list->InnerClipRect.Min.x + 40.0f, list->InnerClipRect.Min.y + 2.0f * line);
    frame(onRow, false);
    rightDown = true;
    frame(onRow, false);
    rightDown = false;
    frame(onRow, false);
    frame(onRow, false);
    EXPECT_EQ(console.GetSelection(), std::set<uint64_t>{0}) << "a right click selects the row";
    ImGuiWindow* menu = nullptr;
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && (window->Flags & ImGuiWindowFlags_Popup) != 0) {
            menu = window;
        }
    }
    ASSERT_NE(menu, nullptr) << "no context menu";
    const ImVec2 copy(menu->Pos.x + 20.0f, menu->Pos.y + ImGui::GetStyle().WindowPadding.y + 0.5f * line);
    frame(copy, false);
    frame(copy, true);
    frame(copy, false);
    ASSERT_NE(ImGui::GetClipboardText(), nullptr);
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), longRow + "\n");
}

// In a narrow console the tool row wraps: every button and the filter with its hint show whole.
TEST_F(LogConsoleTest, TheToolRowWrapsInANarrowWindow) {
    testing::ScopedUiContext ui(ImVec2(800.0f, 600.0f));
    ImGui::GetIO().IniFilename = nullptr;
    LogConsole console;
    LogConsoleSettings settings;
    bool open = true;
    for (const float width : {176.0f, 700.0f}) {
        SCOPED_TRACE(width);
        const auto frame = [&](ImVec2 mouse) {
            testing::SetFrameInput(ImVec2(800.0f, 600.0f), mouse, false);
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(width, 300.0f));
            console.Show(&open, settings);
            ImGui::EndFrame();
        };
        frame(ImVec2(-50.0f, -50.0f));
        ImGuiWindow* window = ImGui::FindWindowByName("Log Console");
        ASSERT_NE(window, nullptr);
        const float right = window->Pos.x + window->Size.x - window->WindowPadding.x + 0.5f;
        EXPECT_LE(window->DC.CursorMaxPos.x, right) << "a tool reaches beyond the window's edge";
        // Where the pointer finds each tool.
        const char* labels[] = {"Verbose", "Info", "Warning", "Error", "##Filter", "Clear Logs"};
        std::map<ImGuiID, ImRect> found;
        for (float y = 0.0f; y < 120.0f; y += 3.0f) {
            for (float x = 0.0f; x < width; x += 3.0f) {
                frame(ImVec2(x, y));
                const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
                auto [at, added] = found.try_emplace(id, ImRect(x, y, x, y));
                at->second.Add(ImVec2(x, y));
            }
        }
        float lowest = 0.0f;
        for (const char* label : labels) {
            const auto at = found.find(window->GetID(label));
            ASSERT_NE(at, found.end()) << label << " is not shown";
            EXPECT_LE(at->second.Max.x, right) << label;
            lowest = std::max(lowest, at->second.Min.y);
        }
        const ImRect filter = found.at(window->GetID("##Filter"));
        EXPECT_GE(filter.GetWidth() + 3.0f,
                  ImGui::CalcTextSize("Filter").x + 2.0f * ImGui::GetStyle().FramePadding.x)
            << "the hint is cut";
        if (width < 300.0f) {
            EXPECT_GT(lowest, found.at(window->GetID("Verbose")).Max.y) << "the row did not wrap";
        } else {
            EXPECT_LT(lowest, found.at(window->GetID("Verbose")).Max.y) << "a wide window keeps one row";
        }
    }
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
    const auto atEnd = [&] { return ConsoleList()->Scroll.y >= ConsoleList()->ScrollMax.y - 1.0f; };

    add(100);
    frames(4);
    ASSERT_NE(ConsoleList(), nullptr);
    ASSERT_GT(ConsoleList()->ScrollMax.y, 0.0f);
    EXPECT_TRUE(atEnd()) << "at the first lines with the newest out of view";
    size = ImVec2(500.0f, 180.0f);
    frames(3);
    add(1);
    frames(3);
    EXPECT_TRUE(atEnd()) << ConsoleList()->Scroll.y << " of " << ConsoleList()->ScrollMax.y
                         << " after the window shrank";

    // The user scrolls up: new lines leave the view where it is.
    mouse = ImVec2(200.0f, 120.0f);
    wheel = 3.0f;
    frames(3);
    const float readAt = ConsoleList()->Scroll.y;
    EXPECT_LT(readAt, ConsoleList()->ScrollMax.y - 1.0f);
    add(20);
    frames(3);
    EXPECT_FLOAT_EQ(ConsoleList()->Scroll.y, readAt) << "the view jumped away from what the user reads";
    // Back at the end, it follows again.
    wheel = -1000.0f;
    frames(3);
    add(5);
    frames(3);
    EXPECT_TRUE(atEnd());
}

} // namespace
} // namespace ordwin::studio
