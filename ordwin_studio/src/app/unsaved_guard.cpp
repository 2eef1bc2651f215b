// The unsaved-work guard: quitting and resetting ask first when an asset has unsaved changes.

#include <imgui.h>

#include <string>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "tarvo_core/utils/log.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

// Gathers the dirty assets into two lists and, when either has an entry, stores the continuation
// and asks for the popup. True means nothing is unsaved: the continuation is dropped uncalled and
// the caller goes ahead itself. False means ShowUnsavedAssetsModal runs it later, or never if the
// user cancels. The lists hold plain pointers, so the assets must stay alive while the popup is
// pending.
bool OrdwinStudio::GuardUnsavedAssets(const char* message, std::function<void()> continuation) {
    _guardEntries.clear();
    _guardReadOnly.clear();
    if (_assetManager != nullptr) {
        _assetManager->ForEachAsset([this](Asset* asset, const tarvo::Path&) {
            if (!asset->IsDirty()) {
                return;
            }
            // A read-only asset cannot be saved: it is listed apart, so no one believes it was.
            if (asset->IsReadOnly()) {
                _guardReadOnly.push_back(asset);
            } else {
                // Ticked by default, so pressing Save Selected straight away saves the whole list.
                _guardEntries.emplace_back(asset, true);
            }
        });
    }
    // Read-only assets alone still raise the question, because their edits would be lost.
    if (_guardEntries.empty() && _guardReadOnly.empty()) {
        return true;
    }
    // A request while another is pending replaces it.
    _guardContinuation = std::move(continuation);
    // Only the pointer is kept and it is read on each frame the popup shows, so the text must
    // outlive the popup, as a string literal does.
    _guardMessage = message;
    _guardOpenRequest = true;
    return false;
}

bool OrdwinStudio::RequestAppClose() {
    return GuardUnsavedAssets("Would you like to save your unsaved work before closing?", [this] { RequestStop(); });
}

void OrdwinStudio::ShowUnsavedAssetsModal() {
    // The popup is opened here rather than in GuardUnsavedAssets because ImGui resolves a popup
    // name against the current ID stack, so OpenPopup and BeginPopupModal must be called at the
    // same level.
    if (_guardOpenRequest) {
        ImGui::OpenPopup("Save Assets");
        _guardOpenRequest = false;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The 0.5 pivot places the window's middle, not its corner, at the viewport's centre: a 1920
    // by 1080 viewport at the origin gives (960, 540).
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(640.0f, 0.0f));
    // EndPopup may only be called when this returned true, hence the early return.
    if (!ImGui::BeginPopupModal("Save Assets", nullptr,
                                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings)) {
        return;
    }
    ImGui::TextUnformatted(_guardMessage);
    ImGui::Spacing();
    const ImGuiTableFlags tableFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders |
                                       ImGuiTableFlags_NoBordersInBody | ImGuiTableFlags_SizingFixedFit |
                                       ImGuiTableFlags_ScrollY;
    if (ImGui::BeginTable("##UnsavedAssets", 4, tableFlags,
                          ImVec2(0.0f, 10.0f * ImGui::GetTextLineHeightWithSpacing()))) {
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn("Save");
        ImGui::TableSetupColumn("Asset");
        ImGui::TableSetupColumn("Type");
        ImGui::TableSetupColumn("Path", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableHeadersRow();
        PushTransparentFrameStyle();
        for (size_t i = 0; i < _guardEntries.size(); ++i) {
            auto& [asset, save] = _guardEntries[i];
            // The rows reuse the labels "##save" and "##path"; the row index keeps their ImGui IDs
            // apart.
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            // Centres the square checkbox: a cell 60 wide with a frame height of 20 shifts it by
            // 20. A cell narrower than the box gets no shift.
            const float offset = (ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight()) * 0.5f;
            if (offset > 0.0f) {
                ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
            }
            ImGui::Checkbox("##save", &save);
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(asset->GetName().c_str());
            ImGui::TableNextColumn();
            ImGui::PushStyleColor(ImGuiCol_Text, asset->GetKindColor());
            ImGui::TextUnformatted(asset->GetKindName());
            ImGui::PopStyleColor();
            ImGui::TableNextColumn();
            // A read-only field, so the path can be selected and copied.
            std::string path = asset->GetPath().ToString();
            ImGui::SetNextItemWidth(-FLT_MIN);
            InputText("##path", &path, ImGuiInputTextFlags_ReadOnly);
            ImGui::PopID();
        }
        PopTransparentFrameStyle();
        ImGui::EndTable();
    }
    if (!_guardReadOnly.empty()) {
        ImGui::Spacing();
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_PlotHistogram));
        ImGui::TextUnformatted("Read-only, cannot be saved (their edits are lost):");
        ImGui::PopStyleColor();
        for (const Asset* asset : _guardReadOnly) {
            ImGui::BulletText("%s (%s): %s", asset->GetName().c_str(), asset->GetKindName(),
                              asset->GetReadOnlyReason().c_str());
        }
    }
    ImGui::Separator();
    ImGui::Spacing();

    // Ends the request whichever button was pressed. The continuation is moved to a local and the
    // members are cleared before it runs, so it may itself start a new guard request without
    // having that request wiped afterwards.
    const auto finish = [this](bool run) {
        std::function<void()> continuation = std::move(_guardContinuation);
        _guardContinuation = nullptr;
        _guardEntries.clear();
        _guardReadOnly.clear();
        ImGui::CloseCurrentPopup();
        if (run && continuation) {
            continuation();
        }
    };
    if (ImGui::Button("Save Selected", ImVec2(140.0f, 0.0f))) {
        bool failed = false;
        // Bound by reference, because the tick is changed below. Unticked assets are skipped and
        // do not hold back the continuation.
        for (auto& [asset, save] : _guardEntries) {
            if (!save) {
                continue;
            }
            // Through the editor of the asset when there is one, so that its history records the
            // saved state.
            const int index = FindEditorIndex(asset);
            AssetEditor* editor = index >= 0 ? _editors[static_cast<size_t>(index)].get() : nullptr;
            bool saved = false;
            if (editor != nullptr && editor->GetAsset() == asset) {
                saved = editor->SaveAsset();
            } else if (asset->Save()) {
                // Save leaves the dirty flag to its caller, so this direct route clears it.
                asset->SetDirty(false);
                saved = true;
            }
            if (saved) {
                // Unticking what was saved means a second press after a partial failure retries
                // only the rest: with three ticked and the second failing, only the second stays
                // ticked.
                save = false;
            } else {
                TARVO_LOG_WARNING("Failed to save asset '%s'.", asset->GetName().c_str());
                failed = true;
            }
        }
        // After a failure the popup stays open with the continuation still pending, so the user
        // can retry, go on without saving, or cancel.
        if (!failed) {
            finish(true);
        }
    }
    ImGui::SameLine();
    if (ImGui::Button("Don't Save", ImVec2(140.0f, 0.0f))) {
        // The continuation runs with the dirty flags still set.
        finish(true);
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(140.0f, 0.0f))) {
        finish(false);
    }
    ImGui::EndPopup();
}

} // namespace ordwin::studio
