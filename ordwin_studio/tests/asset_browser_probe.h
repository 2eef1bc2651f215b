#pragma once

// Where the studio's asset browser window drew its tiles in the last frame, so that tests press on
// a tile and drag it like a user does.

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "ui/asset_browser.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {

// The browser's tile area drawn in the last frame, or null.
inline ImGuiWindow* AssetBrowserContent() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string(window->Name).find("/##AssetContent_") != std::string::npos && window->Active) {
            return window;
        }
    }
    return nullptr;
}

// The display position of the tile of the file or folder name in the open folder, -1 when none shows.
inline int AssetBrowserTileIndex(const AssetBrowser& browser, const std::string& name) {
    const std::vector<int32_t>& visible = browser.GetVisibleTiles();
    for (size_t i = 0; i < visible.size(); ++i) {
        if (browser.GetTiles()[static_cast<size_t>(visible[i])].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The middle of the picture of the tile at display position i of the grid's first row.
inline ImVec2 AssetBrowserTileCentre(const AssetBrowser& browser, int i) {
    const ImGuiWindow* content = AssetBrowserContent();
    const ImVec2 start = content != nullptr ? content->DC.CursorStartPos : ImVec2(0.0f, 0.0f);
    const TileGrid& grid = browser.GetTileGrid();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    return ImVec2(start.x + static_cast<float>(i) * (grid.tileSize + spacing) + grid.tileSize * 0.5f,
                  start.y + grid.tileSize * 0.5f);
}

// A press at from, the pointer carried to to in six frames with the button held, one more frame
// there, and the release.
inline void DragAcross(const ProbeFrame& frame, ImVec2 from, ImVec2 to) {
    frame(from, false);
    frame(from, true);
    for (int step = 1; step <= 6; ++step) {
        const float t = static_cast<float>(step) / 6.0f;
        frame(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t), true);
    }
    frame(to, true);
    frame(to, false);
}

} // namespace ordwin::studio::testing
