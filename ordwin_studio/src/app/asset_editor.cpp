/*
 * Supplies the default behaviour that editor tabs share: reporting the one asset they use, saving
 * it, and showing the tool windows the studio marks open. Saving and repointing also keep the undo
 * history in step, but touch it just when it is enabled.
 */
#include "app/asset_editor.h"

#include <imgui.h>

#include "app/app.h"

namespace ordwin::studio {

void AssetEditor::ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const {
    if (_asset != nullptr) {
        fn(_asset->GetPath());
    }
}

bool AssetEditor::RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) {
    (void)from;
    (void)to;
    // Snapshots taken under the old path would restore a document that no longer exists there.
    if (_undoHistory.IsEnabled()) {
        _undoHistory.Reset();
    }
    return true;
}

const std::string& AssetEditor::GetTabDisplayName() const {
    static const std::string kNoName;
    return _asset != nullptr ? _asset->GetName() : kNoName;
}

bool AssetEditor::SaveAsset() {
    if (_asset == nullptr || !_asset->Save()) {
        return false;
    }
    // Reached once Save has succeeded: after a failure the dirty flag and the saved mark stay as
    // they were.
    _asset->SetDirty(false);
    if (_undoHistory.IsEnabled()) {
        _undoHistory.MarkSaved();
    }
    return true;
}

void AssetEditor::FocusWindowIfOpen(const char* name) {
    if (_studio != nullptr && _studio->GetWindowOpenFlag(name)) {
        ImGui::SetWindowFocus(name);
    }
}

void AssetEditor::ShowOpenToolWindows(const std::function<void(const EditorWindowInfo&, bool*)>& show) {
    for (const EditorWindowInfo& window : GetDefaultWindows()) {
        // Bound by reference, so a flag that show clears through its pointer is cleared in the
        // studio too.
        bool& open = _studio->GetWindowOpenFlag(window.name);
        if (!open) {
            continue;
        }
        if (window.dockSlot >= 1 && window.dockSlot <= 3) {
            _studio->PlaceNextWindow(static_cast<LayoutSlot>(window.dockSlot));
        }
        show(window, &open);
    }
}

} // namespace ordwin::studio
