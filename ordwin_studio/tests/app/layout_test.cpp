// The fixed layout's places, in windows of every size down to 800 x 600, and how the tool windows
// take them: after a resize of the studio's window, and at start from a layout file written for a
// larger window.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "studio_fixture.h"
#include "tarvo_core/utils/log.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

constexpr LayoutSlot kSlots[] = {LayoutSlot::Centre, LayoutSlot::RightTop, LayoutSlot::RightBottom,
                                 LayoutSlot::BottomStrip, LayoutSlot::BottomStripEnd};

bool Inside(const LayoutRect& rect, ImVec2 pos, ImVec2 size) {
    return rect.pos.x >= pos.x && rect.pos.y >= pos.y && rect.pos.x + rect.size.x <= pos.x + size.x + 1e-3f &&
           rect.pos.y + rect.size.y <= pos.y + size.y + 1e-3f;
}

bool Apart(const LayoutRect& a, const LayoutRect& b) {
    return a.pos.x + a.size.x <= b.pos.x + 1e-3f || b.pos.x + b.size.x <= a.pos.x + 1e-3f ||
           a.pos.y + a.size.y <= b.pos.y + 1e-3f || b.pos.y + b.size.y <= a.pos.y + 1e-3f;
}

// The five places tile the area below the menu bar at every size; the right column and the bottom
// strip keep their full sizes where the window has room and give way to the centre where not.
TEST(StudioLayout, ThePlacesTileTheWindowAndLeaveTheCentreRoomInASmallOne) {
    const struct {
        ImVec2 work;
        float scale;
        float column;
        float strip;
    } cases[] = {{{800.0f, 581.0f}, 1.0f, 360.0f, 232.4f},  {{1024.0f, 749.0f}, 1.0f, 460.8f, 237.6f},
                 {{1280.0f, 1005.0f}, 1.0f, 576.0f, 237.6f}, {{1920.0f, 1061.0f}, 1.0f, 576.0f, 237.6f},
                 {{1920.0f, 1061.0f}, 1.5f, 864.0f, 356.4f}, {{2560.0f, 1421.0f}, 2.0f, 1152.0f, 475.2f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.work.x) + " x " + std::to_string(c.work.y) + " at " + std::to_string(c.scale));
        const ImVec2 pos(0.0f, 19.0f);
        std::vector<LayoutRect> rects;
        float area = 0.0f;
        for (const LayoutSlot slot : kSlots) {
            rects.push_back(ComputeLayoutRect(slot, pos, c.work, c.scale));
            EXPECT_TRUE(Inside(rects.back(), pos, c.work)) << static_cast<int>(slot);
            EXPECT_GT(rects.back().size.x, 0.0f) << static_cast<int>(slot);
            EXPECT_GT(rects.back().size.y, 0.0f) << static_cast<int>(slot);
            area += rects.back().size.x * rects.back().size.y;
        }
        for (size_t i = 0; i < rects.size(); ++i) {
            for (size_t j = i + 1; j < rects.size(); ++j) {
                EXPECT_TRUE(Apart(rects[i], rects[j])) << i << " and " << j;
            }
        }
        EXPECT_NEAR(area, c.work.x * c.work.y, 1e-3f * c.work.x * c.work.y);
        EXPECT_NEAR(rects[1].size.x, c.column, 0.01f) << "the right column";
        EXPECT_NEAR(rects[3].size.y, c.strip, 0.01f) << "the bottom strip";
        EXPECT_GE(rects[0].size.x, 0.55f * c.work.x - 0.01f) << "the centre";
        EXPECT_GE(rects[0].size.y, 0.6f * c.work.y - 0.01f) << "the centre";
    }
}

// Where a window was drawn last frame; an empty rectangle when it was not.
ImRect DrawnRect(const char* name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window != nullptr && window->WasActive ? window->Rect() : ImRect();
}

// Within the UI library's rounding of window places to whole points.
bool SameRect(const ImRect& a, const ImRect& b) {
    return std::abs(a.Min.x - b.Min.x) <= 1.0f && std::abs(a.Min.y - b.Min.y) <= 1.0f &&
           std::abs(a.Max.x - b.Max.x) <= 1.0f && std::abs(a.Max.y - b.Max.y) <= 1.0f;
}

ImRect SlotRect(const OrdwinStudio& studio, LayoutSlot slot) {
    const LayoutRect rect = studio.GetLayoutRect(slot);
    return ImRect(rect.pos, ImVec2(rect.pos.x + rect.size.x, rect.pos.y + rect.size.y));
}

// A window the user moved stays where it is while the studio's window keeps its size; when that
// changes, the tool windows take their places in the new size.
TEST_F(StudioTest, ToolWindowsFollowTheStudiosWindowWhenItIsResized) {
    TestStudio studio;
    studio.framesToRun = 24;
    ImRect moved;
    ImRect keptWhileTheSizeStays;
    ImRect browserAfter;
    ImRect consoleAfter;
    ImRect editorAfter;
    ImVec2 sizeAfter;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 3) {
            ImGui::SetWindowPos("Asset Browser", ImVec2(300.0f, 200.0f));
        } else if (s.frames == 6) {
            moved = DrawnRect("Asset Browser");
        } else if (s.frames == 9) {
            keptWhileTheSizeStays = DrawnRect("Asset Browser");
            s.GetWindow()->SetSize({800.0f, 600.0f});
        } else if (s.frames == 20) {
            sizeAfter = ImGui::GetMainViewport()->Size;
            browserAfter = DrawnRect("Asset Browser");
            consoleAfter = DrawnRect("Log Console");
            editorAfter = DrawnRect("Editor");
        }
    };
    studio.Run();
    EXPECT_NEAR(moved.Min.x, 300.0f, 0.5f);
    EXPECT_NEAR(moved.Min.y, 200.0f, 0.5f);
    EXPECT_TRUE(SameRect(keptWhileTheSizeStays, moved)) << "the user's place is kept";
    ASSERT_EQ(sizeAfter.x, 800.0f);
    ASSERT_EQ(sizeAfter.y, 600.0f);
    // The places of the 800 x 600 window: its right column 360 wide, the bottom strip under the
    // editor area (within the library's rounding to whole points).
    EXPECT_NEAR(browserAfter.Max.y, 600.0f, 1.0f);
    EXPECT_NEAR(consoleAfter.Max.x, 800.0f - 360.0f, 1.0f);
    EXPECT_NEAR(editorAfter.Min.x, 0.0f, 1.0f);
    EXPECT_NEAR(editorAfter.Max.x, 800.0f - 360.0f, 1.0f);
    EXPECT_NEAR(browserAfter.Min.y, editorAfter.Max.y, 1.0f);
    EXPECT_NEAR(browserAfter.Max.x, consoleAfter.Min.x, 1.0f);
}

// In an 800 x 600 window the asset browser's kind buttons read whole, its folder tree (stacked
// above them in the narrow window) reads its folders' names, and the log console lists four rows
// or more under its wrapped tool row.
TEST_F(StudioTest, AtEightHundredBySixHundredTheKindButtonsAreWholeAndTheLogListsItsRows) {
    const std::filesystem::path workspace = ConfigFolder().parent_path() / "workspace" / "robots";
    std::filesystem::create_directories(workspace / "collision");
    std::filesystem::create_directories(ConfigFolder());
    std::ofstream(ConfigFolder() / "OrdwinStudio.json")
        << "{\"assetBrowser\": {\"rootPaths\": [\"" << workspace.string() << "\"], \"lastPath\": \""
        << workspace.string() << "\"}}\n";
    TestStudio studio;
    studio.framesToRun = 16;
    std::string browser;
    std::string tree;
    std::string console;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 2) {
            s.GetWindow()->SetSize({800.0f, 600.0f});
            for (int row = 0; row < 12; ++row) {
                TARVO_LOG_INFO("logged row %d", row);
            }
        } else if (s.frames == 14) {
            browser = DrawnText("Asset Browser");
            for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
                if (window->Active && std::string(window->Name).find("ConsoleLog") != std::string::npos) {
                    console = DrawnText(window);
                }
                if (window->Active && std::string(window->Name).find("##FolderTree") != std::string::npos) {
                    tree = DrawnText(window);
                }
            }
        }
    };
    studio.Run();
    for (const char* label : {"RenderModel", "CollisionModel"}) {
        EXPECT_NE(browser.find(label), std::string::npos) << label << " is cut: " << browser;
    }
    for (const char* name : {"robots", "collision"}) {
        EXPECT_NE(tree.find(name), std::string::npos) << name << " is cut: " << tree;
    }
    int rows = 0;
    for (int row = 0; row < 12; ++row) {
        rows += console.find("loggedrow" + std::to_string(row)) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(rows, 4) << console;
}

// A layout file written for a larger window (its asset browser below this window's bottom) does
// not keep the window off-screen: at start every tool window takes its place.
TEST_F(StudioTest, ALayoutFileForALargerWindowGivesWayToThePlaces) {
    std::filesystem::create_directories(ConfigFolder());
    {
        std::ofstream layout(ConfigFolder() / "OrdwinStudio.ini");
        layout << "[Window][Asset Browser]\nPos=40,1500\nSize=700,240\nCollapsed=0\n\n"
               << "[Window][Log Console]\nPos=760,1500\nSize=500,240\nCollapsed=0\n\n";
    }
    TestStudio studio;
    EXPECT_FALSE(studio.NeedsDefaultLayout());
    studio.framesToRun = 6;
    ImRect browser;
    ImRect console;
    ImRect browserSlot;
    ImRect consoleSlot;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 4) {
            browser = DrawnRect("Asset Browser");
            console = DrawnRect("Log Console");
            browserSlot = SlotRect(s, LayoutSlot::BottomStrip);
            consoleSlot = SlotRect(s, LayoutSlot::BottomStripEnd);
        }
    };
    studio.Run();
    EXPECT_TRUE(SameRect(browser, browserSlot)) << browser.Min.x << ", " << browser.Min.y;
    EXPECT_TRUE(SameRect(console, consoleSlot)) << console.Min.x << ", " << console.Min.y;
}

} // namespace
} // namespace ordwin::studio::testing
