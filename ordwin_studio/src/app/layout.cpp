// The studio's fixed window layout: the UI library here has no docking, so the tool windows take
// fixed places around the central "Editor" window, and the library's layout file keeps where the
// user moved them since.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/app.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

namespace {

// The largest shares of the area below the menu bar that the right column and the bottom strip
// take: at 1280 x 1024 and above (at scale 1) they keep their full 576 and 237.6, the strip also
// in windows 615 or more high. In an 800 x 600 window the strip's 40 % leaves the log console,
// whose tool row wraps there, rows of its list to read.
constexpr float kRightColumnShare = 0.45f;
constexpr float kBottomStripShare = 0.4f;

} // namespace

LayoutRect ComputeLayoutRect(LayoutSlot slot, ImVec2 workPos, ImVec2 workSize, float scale) {
    // A small window keeps its centre for the editor's view: the column and the strip give way.
    const float right = std::min(576.0f * scale, kRightColumnShare * workSize.x);
    const float bottom = std::min(237.6f * scale, kBottomStripShare * workSize.y);
    const float mainWidth = workSize.x - right;
    const float rightTop = workSize.y * 0.4f;
    const float stripEnd = std::floor(mainWidth * 0.4f);
    const float stripTop = workPos.y + workSize.y - bottom;
    switch (slot) {
    case LayoutSlot::RightTop:
        return {ImVec2(workPos.x + mainWidth, workPos.y), ImVec2(right, rightTop)};
    case LayoutSlot::RightBottom:
        return {ImVec2(workPos.x + mainWidth, workPos.y + rightTop), ImVec2(right, workSize.y - rightTop)};
    case LayoutSlot::BottomStrip:
        return {ImVec2(workPos.x, stripTop), ImVec2(mainWidth - stripEnd, bottom)};
    case LayoutSlot::BottomStripEnd:
        return {ImVec2(workPos.x + mainWidth - stripEnd, stripTop), ImVec2(stripEnd, bottom)};
    case LayoutSlot::Centre:
        break;
    }
    return {workPos, ImVec2(mainWidth, workSize.y - bottom)};
}

LayoutRect OrdwinStudio::GetLayoutRect(LayoutSlot slot) const {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Measured in UI units: on a high-density framebuffer the library already scales them.
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x > 1.0f ? 1.0f : GetContentScale();
    // The menu bar takes the top of the viewport.
    const float menuBar = ImGui::GetFrameHeight();
    const ImVec2 workPos(viewport->Pos.x, viewport->Pos.y + menuBar);
    const ImVec2 workSize(viewport->Size.x, viewport->Size.y - menuBar);
    return ComputeLayoutRect(slot, workPos, workSize, scale);
}

void OrdwinStudio::PlaceNextWindow(LayoutSlot slot) {
    const LayoutRect rect = GetLayoutRect(slot);
    const ImGuiCond condition = _applyDefaultLayout ? ImGuiCond_Always : ImGuiCond_FirstUseEver;
    ImGui::SetNextWindowPos(rect.pos, condition);
    ImGui::SetNextWindowSize(rect.size, condition);
}

bool OrdwinStudio::IsWindowCovered(const char* name) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (window == nullptr || !window->WasActive || window->Hidden) {
        return false;
    }
    // The library keeps its windows in display order, back to front; menus, popups and tooltips
    // come and go over everything and cover nothing for good.
    const ImRect rect = window->Rect();
    float covered = 0.0f;
    bool above = false;
    for (const ImGuiWindow* other : g.Windows) {
        if (other == window) {
            above = true;
            continue;
        }
        constexpr ImGuiWindowFlags kPassing =
            ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Modal;
        if (!above || !other->WasActive || other->Hidden || (other->Flags & kPassing) != 0) {
            continue;
        }
        ImRect overlap = rect;
        overlap.ClipWithFull(other->Rect());
        covered = std::max(covered, overlap.GetWidth() * overlap.GetHeight());
    }
    return covered > 0.5f * rect.GetWidth() * rect.GetHeight();
}

void OrdwinStudio::ChooseWindowMenuEntry(const char* name) {
    bool& open = GetWindowOpenFlag(name);
    // The console is where one looks for what just happened: its ticked entry always brings it to
    // the front (its own close button hides it), whether or not another window covers it.
    const bool alwaysToFront = std::strcmp(name, "Log Console") == 0;
    if (open && (alwaysToFront || IsWindowCovered(name))) {
        ImGui::SetWindowFocus(name);
        return;
    }
    open = !open;
}

bool OrdwinStudio::SavedWindowOutsideWorkArea() const {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const LayoutRect centre = GetLayoutRect(LayoutSlot::Centre);
    const ImVec2 viewportMax(ImGui::GetMainViewport()->Pos.x + ImGui::GetMainViewport()->Size.x,
                             ImGui::GetMainViewport()->Pos.y + ImGui::GetMainViewport()->Size.y);
    for (ImGuiWindowSettings* saved = g.SettingsWindows.begin(); saved != nullptr;
         saved = g.SettingsWindows.next_chunk(saved)) {
        const float left = saved->Pos.x;
        const float top = saved->Pos.y;
        if (left < centre.pos.x || top < centre.pos.y || left + saved->Size.x > viewportMax.x + 0.5f ||
            top + saved->Size.y > viewportMax.y + 0.5f) {
            return true;
        }
    }
    return false;
}

void OrdwinStudio::UpdateLayout() {
    // The places follow the window: after a resize, and when the layout file was written for a
    // larger window, every tool window takes its place again (their open flags stay).
    const ImVec2 size = ImGui::GetMainViewport()->Size;
    const bool firstFrame = _layoutViewportSize.x <= 0.0f && _layoutViewportSize.y <= 0.0f;
    if (size.x > 0.0f && size.y > 0.0f) {
        const bool resized = !firstFrame && (size.x != _layoutViewportSize.x || size.y != _layoutViewportSize.y);
        if (resized || (firstFrame && !_needDefaultLayout && SavedWindowOutsideWorkArea())) {
            _applyDefaultLayout = true;
        }
        _layoutViewportSize = size;
    }
    if (!_needDefaultLayout) {
        return;
    }
    TARVO_LOG_INFO("Initializing default layout.");
    BuildDefaultLayout();
    _needDefaultLayout = false;
    _refocusToolWindows = true;
}

void OrdwinStudio::BuildDefaultLayout() {
    // Every window drawn this frame takes its default place.
    _applyDefaultLayout = true;
    _settings.windowVisibility.clear();
    _settings.windowVisibility["Asset Browser"] = true;
    _settings.windowVisibility["Log Console"] = true;
    _settings.windowVisibility["Settings"] = false;
    _settings.windowVisibility["ImGui Demo"] = false;
    _settings.windowVisibility["ImPlot Demo"] = false;
    if (const AssetEditor* active = GetActiveEditor()) {
        for (const EditorWindowInfo& info : active->GetDefaultWindows()) {
            _settings.windowVisibility[info.name] = info.defaultOpen;
        }
    }
    ImGui::MarkIniSettingsDirty();
}

void OrdwinStudio::RefocusToolWindows() {
    if (_firstFrameDone && !_refocusToolWindows) {
        return;
    }
    // Focusing a window closes the popups over it, the unsaved-work modal among them: the windows
    // come forward once no popup is open.
    if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) {
        return;
    }
    // The bottom strip's windows come forward, the asset browser last so that it ends on top.
    if (!_focusMode) {
        for (const char* name : {"Log Console", "Asset Browser"}) {
            if (GetWindowOpenFlag(name)) {
                ImGui::SetWindowFocus(name);
            }
        }
    }
    // Then the active editor's windows, from the last to the first, so that the first ones end on
    // top of their places.
    if (const AssetEditor* active = GetActiveEditor()) {
        const std::vector<EditorWindowInfo> windows = active->GetDefaultWindows();
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            const auto [entry, added] = _settings.windowVisibility.try_emplace(it->name, it->defaultOpen);
            if (entry->second && !_focusMode) {
                ImGui::SetWindowFocus(it->name);
            }
        }
    }
    _firstFrameDone = true;
    _refocusToolWindows = false;
}

} // namespace ordwin::studio
