// The studio's editor tabs: opening assets in editors, activating, selecting and closing them,
// the "Editor" window with its tab bar and tab menu, and the notice of repointed references.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <typeinfo>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "tarvo_core/utils/log.h"
#include "ui/asset_browser.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

// Looks for an open editor first, so opening an asset twice reuses its tab. The request makes the
// tab bar follow, while FocusEditor switches the active editor at once. OnAssetOpened runs last,
// when the editor is already active.
void OrdwinStudio::OpenAssetInEditor(Asset* asset) {
    if (asset == nullptr) {
        TARVO_LOG_ERROR("Cannot open Asset for editing because it was null.");
        return;
    }
    if (const int index = FindEditorIndex(asset); index >= 0) {
        AssetEditor* editor = _editors[static_cast<size_t>(index)].get();
        editor->RequestTabSelection();
        FocusEditor(index);
        editor->OnAssetOpened(asset);
        return;
    }
    std::unique_ptr<AssetEditor> editor = asset->CreateEditor(*this);
    if (editor == nullptr) {
        TARVO_LOG_ERROR("Cannot open Asset %s (%s) because it provides no AssetEditor class.", asset->GetName().c_str(),
                        asset->GetKindName());
        return;
    }
    AddEditor(std::move(editor));
}

// Takes ownership. Initialize runs before the editor is registered or listed, so neither the asset
// manager nor FocusEditor, which calls GetDefaultWindows and OnActivate, meets an uninitialised
// one. The raw pointer is registered before the move empties editor; CloseEditor takes it out
// again.
void OrdwinStudio::AddEditor(std::unique_ptr<AssetEditor> editor) {
    if (editor == nullptr) {
        return;
    }
    editor->RequestTabSelection();
    editor->Initialize();
    if (_assetManager != nullptr) {
        _assetManager->RegisterReferencer(editor.get());
    }
    _editors.push_back(std::move(editor));
    FocusEditor(static_cast<int>(_editors.size()) - 1);
}

int OrdwinStudio::FindEditorIndex(const Asset* asset) const {
    if (asset == nullptr) {
        return -1;
    }
    // The first match wins. The test is the virtual IsEditingAsset, so an editor class can answer
    // for more than the asset it was built with.
    for (size_t i = 0; i < _editors.size(); ++i) {
        if (_editors[i]->IsEditingAsset(asset)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

AssetEditor* OrdwinStudio::GetActiveEditor() const {
    return _activeEditor >= 0 && _activeEditor < static_cast<int>(_editors.size())
               ? _editors[static_cast<size_t>(_activeEditor)].get()
               : nullptr;
}

// Hands activity from one editor to another: OnDeactivate on the old one, then the new index, then
// OnActivate. An index outside the list leaves no editor active. The tab bar is not told, so
// callers that did not start from the tab it shows request the selection as well.
void OrdwinStudio::FocusEditor(int index) {
    if (index < 0 || index >= static_cast<int>(_editors.size())) {
        _activeEditor = -1;
        return;
    }
    AssetEditor* previous = GetActiveEditor();
    if (previous != nullptr) {
        // Also when it is the one being focused: opening its asset again stops its simulation.
        previous->OnDeactivate();
    }
    _activeEditor = index;
    AssetEditor* next = _editors[static_cast<size_t>(index)].get();
    for (const EditorWindowInfo& info : next->GetDefaultWindows()) {
        // try_emplace adds a missing entry only: a window the user has closed stays closed even if
        // it opens by default.
        _settings.windowVisibility.try_emplace(info.name, info.defaultOpen);
    }
    // Another kind of editor has other tool windows: they come forward.
    if (previous == nullptr || std::strcmp(typeid(*previous).name(), typeid(*next).name()) != 0) {
        _refocusToolWindows = true;
    }
    next->OnActivate();
}

void OrdwinStudio::SelectEditor(int index) {
    if (index < 0 || index >= static_cast<int>(_editors.size())) {
        return;
    }
    _editors[static_cast<size_t>(index)]->RequestTabSelection();
    FocusEditor(index);
}

// The order matters: the manager must drop its raw pointer and Shutdown must run while the editor
// still exists, since erase destroys it.
void OrdwinStudio::CloseEditor(int index) {
    if (index < 0 || index >= static_cast<int>(_editors.size())) {
        return;
    }
    AssetEditor* editor = _editors[static_cast<size_t>(index)].get();
    if (_assetManager != nullptr) {
        _assetManager->UnregisterReferencer(editor);
    }
    editor->Shutdown();
    _editors.erase(_editors.begin() + index);
    // The active index keeps its number, clamped to the last tab: closing a tab left of the
    // active one makes the tab that slides into its place the active editor.
    const int old = _activeEditor;
    // After the erase the old number may name another editor; with it cleared, FocusEditor finds
    // no previous editor to deactivate. Closing the active tab 2 of tabs 0 to 2 gives min(2, 1) =
    // 1; closing the only tab gives min(0, -1) = -1, and nothing is focused.
    _activeEditor = -1;
    const int next = std::min(old, static_cast<int>(_editors.size()) - 1);
    if (next >= 0) {
        _editors[static_cast<size_t>(next)]->RequestTabSelection();
        FocusEditor(next);
    }
}

void OrdwinStudio::ApplyTabMenuChoice(TabMenuChoice choice, int index) {
    switch (choice) {
    case TabMenuChoice::Close:
        CloseEditor(index);
        break;
    case TabMenuChoice::CloseOthers: {
        if (index < 0 || index >= static_cast<int>(_editors.size())) {
            break;
        }
        // The editor is remembered by pointer because closing shifts the indices. Keeping B of A,
        // B, C closes index 0 (A); B is then in front, so index 1 (C) goes next.
        const AssetEditor* kept = _editors[static_cast<size_t>(index)].get();
        while (_editors.size() > 1) {
            CloseEditor(_editors.front().get() == kept ? 1 : 0);
        }
        break;
    }
    case TabMenuChoice::CloseAll:
        while (!_editors.empty()) {
            CloseEditor(0);
        }
        break;
    case TabMenuChoice::None:
        break;
    }
}

// Refreshes an editor when it is itself listed or when the asset it edits is, since an asset can
// be a referencer too. The two tests are combined, so an editor that meets both is refreshed once.
void OrdwinStudio::OnReferencersChanged(const std::vector<IAssetReferencer*>& changed) {
    std::vector<const Asset*> assets;
    for (IAssetReferencer* referencer : changed) {
        if (const auto* asset = dynamic_cast<const Asset*>(referencer)) {
            assets.push_back(asset);
        }
    }
    for (const auto& editor : _editors) {
        const bool listed = std::find(changed.begin(), changed.end(), editor.get()) != changed.end();
        const bool editsOne = std::any_of(assets.begin(), assets.end(),
                                          [&](const Asset* asset) { return editor->IsEditingAsset(asset); });
        if (listed || editsOne) {
            editor->Refresh();
        }
    }
}

void OrdwinStudio::SaveActiveEditor() {
    if (AssetEditor* active = GetActiveEditor()) {
        if (active->IsReadOnly()) {
            ReportReadOnlySave({active->GetAsset()});
            return;
        }
        active->SaveAsset();
    }
}

void OrdwinStudio::SaveAllEditors() {
    // Read-only assets are gathered so that one notice names them all; ReportReadOnlySave replaces
    // the previous text, so calling it per asset would leave just the last.
    std::vector<const Asset*> readOnly;
    for (const auto& editor : _editors) {
        if (!editor->IsDirty()) {
            continue;
        }
        if (editor->IsReadOnly()) {
            readOnly.push_back(editor->GetAsset());
        } else {
            editor->SaveAsset();
        }
    }
    if (!readOnly.empty()) {
        ReportReadOnlySave(readOnly);
    }
}

// Expects non-null assets. Each gives one line, both logged and joined to the notice with a line
// break; the closing sentence appears when at least one has unsaved changes.
void OrdwinStudio::ReportReadOnlySave(const std::vector<const Asset*>& assets) {
    _readOnlyNotice.clear();
    bool edited = false;
    for (const Asset* asset : assets) {
        edited = edited || asset->IsDirty();
        const std::string line = "'" + asset->GetName() + "' is read-only (" + asset->GetReadOnlyReason() +
                                 "): nothing was written.";
        TARVO_LOG_WARNING("Save: %s", line.c_str());
        _readOnlyNotice += (_readOnlyNotice.empty() ? "" : "\n") + line;
    }
    if (edited) {
        _readOnlyNotice += "\nThe edits stay unsaved.";
    }
    // Merely asks for the popup: ImGui ties a popup to the ID stack where it is opened, so
    // ShowReadOnlyNotice calls OpenPopup in the same place as BeginPopupModal.
    _readOnlyNoticeOpenRequest = true;
}

void OrdwinStudio::ShowReadOnlyNotice() {
    if (_readOnlyNoticeOpenRequest) {
        ImGui::OpenPopup("Read-Only");
        _readOnlyNoticeOpenRequest = false;
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("Read-Only", nullptr,
                                ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings)) {
        return;
    }
    ImGui::TextUnformatted(_readOnlyNotice.c_str());
    ImGui::Spacing();
    // The last argument turns key repeat off, so an Enter key already held down does not close the
    // notice.
    if (ImGui::Button("OK", ImVec2(140.0f, 0.0f)) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
        _readOnlyNotice.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Must run before another item follows the tab, because BeginPopupContextItem attaches to the last
// item. The close entries just record a choice: closing here would change _editors while the tab
// loop walks it, so ApplyTabMenuChoice acts after the bar ends.
void OrdwinStudio::ShowEditorTabContextMenu(int index, TabMenuChoice& choice, int& choiceIndex) {
    if (!ImGui::BeginPopupContextItem("##EditorTabMenu")) {
        return;
    }
    Asset* asset = _editors[static_cast<size_t>(index)]->GetAsset();
    if (ImGui::MenuItem("Close")) {
        choice = TabMenuChoice::Close;
        choiceIndex = index;
    }
    if (ImGui::MenuItem("Close Others")) {
        choice = TabMenuChoice::CloseOthers;
        choiceIndex = index;
    }
    if (ImGui::MenuItem("Close All")) {
        choice = TabMenuChoice::CloseAll;
    }
    ColoredSeparator(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    // A disabled MenuItem returns false, so asset is not dereferenced when it is null.
    if (ImGui::MenuItem("Copy Asset Filename", nullptr, false, asset != nullptr)) {
        ImGui::SetClipboardText(asset->GetPath().GetFilename().c_str());
    }
    if (ImGui::MenuItem("Copy Asset Path", nullptr, false, asset != nullptr)) {
        ImGui::SetClipboardText(asset->GetPath().ToString().c_str());
    }
    ColoredSeparator(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    if (ImGui::MenuItem("Select in Asset Browser", nullptr, false, asset != nullptr && _assetBrowser != nullptr)) {
        _assetBrowser->SelectAsset(asset);
    }
    if (ImGui::MenuItem("Reveal in File Explorer", nullptr, false, asset != nullptr && openInShell != nullptr)) {
        openInShell(asset->GetPath().GetParentPath().ToString());
    }
    ImGui::EndPopup();
}

void OrdwinStudio::ShowEditorTabs() {
    PlaceNextWindow(LayoutSlot::Centre);
    // The editor area stays behind the tool windows that float over it, and shows the renderer's
    // clear colour until an editor draws its viewport there.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoBackground;
    const bool visible = ImGui::Begin("Editor", nullptr, flags);
    if (!visible) {
        ImGui::End();
        return;
    }
    if (_editors.empty()) {
        const char* text = "Open a file or folder to get started (File > Open)";
        const ImVec2 available = ImGui::GetContentRegionAvail();
        const ImVec2 size = ImGui::CalcTextSize(text);
        const ImVec2 start = ImGui::GetCursorPos();
        // Half the spare space goes before the text: 800 wide with 300 of text shifts it by 250.
        // The max keeps text larger than the area at its start instead of at a negative offset.
        ImGui::SetCursorPos(ImVec2(start.x + std::max(0.0f, (available.x - size.x) * 0.5f),
                                   start.y + std::max(0.0f, (available.y - size.y) * 0.5f)));
        ImGui::TextDisabled("%s", text);
        ImGui::End();
        return;
    }
    // Draws the active editor without the tab bar; selection requests stay set until the bar is
    // drawn again.
    if (_focusMode) {
        if (AssetEditor* active = GetActiveEditor()) {
            active->ShowTabContents();
        }
        ImGui::End();
        return;
    }
    TabMenuChoice choice = TabMenuChoice::None;
    int choiceIndex = -1;
    // The tab bar shows a requested selection one frame late: until it does, the tab it still
    // shows as selected must not take the focus back from the editor just made active.
    const bool selectionPending = std::any_of(_editors.begin(), _editors.end(), [](const auto& editor) {
        return editor->IsTabSelectionRequested();
    });
    if (ImGui::BeginTabBar("EditorTabs", ImGuiTabBarFlags_AutoSelectNewTabs | ImGuiTabBarFlags_FittingPolicyScroll)) {
        for (int i = 0; i < static_cast<int>(_editors.size());) {
            AssetEditor* editor = _editors[static_cast<size_t>(i)].get();
            ImGui::PushID(i);
            ImGuiTabItemFlags tabFlags = editor->IsDirty() ? ImGuiTabItemFlags_UnsavedDocument : 0;
            // Taking the request clears it, which is why selectionPending is computed before this
            // loop.
            if (editor->TakeTabSelectionRequest()) {
                tabFlags |= ImGuiTabItemFlags_SetSelected;
            }
            bool open = true;
            // A read-only document says so on its tab, and why when pointed at.
            const std::string label =
                editor->IsReadOnly() ? editor->GetTabDisplayName() + " (read-only)" : editor->GetTabDisplayName();
            const bool selected = ImGui::BeginTabItem(label.c_str(), &open, tabFlags);
            if (editor->IsReadOnly() && ImGui::IsItemHovered()) {
                ImGui::SetTooltip("Read-only: %s. Saving writes nothing.", editor->GetAsset()->GetReadOnlyReason().c_str());
            }
            if (selected) {
                // This UI library draws no overline: the selected tab's top edge takes the kind colour.
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, min.y + 1.0f), ImVec2(max.x, min.y + 1.0f),
                                                    editor->GetTabColor(), 2.0f);
                // Follows a click on a tab. If editor 2 was just made active while the bar still
                // shows tab 0, the pending request keeps this from focusing 0 again.
                if (i != _activeEditor && !selectionPending) {
                    FocusEditor(i);
                }
            }
            ShowEditorTabContextMenu(i, choice, choiceIndex);
            if (selected) {
                ImGui::EndTabItem();
            }
            // Popped before the close check, so the ID stack stays balanced on the continue path
            // as well.
            ImGui::PopID();
            if (!open) {
                // The next editor slides into this position.
                CloseEditor(i);
                continue;
            }
            ++i;
        }
        ImGui::EndTabBar();
    }
    // Runs after EndTabBar, when nothing iterates over _editors. The active editor is looked up
    // afterwards, since the choice may have destroyed the earlier one or left none; the content
    // drawn is that of _activeEditor, whichever tab the bar shows.
    ApplyTabMenuChoice(choice, choiceIndex);
    if (AssetEditor* active = GetActiveEditor()) {
        active->ShowTabContents();
    }
    ImGui::End();
}

} // namespace ordwin::studio
