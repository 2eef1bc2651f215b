#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "assets/asset.h"
#include "core/undo_history.h"

namespace ordwin::studio {

class OrdwinStudio;
class Renderer;
class Viewport;

// One tool window of an editor: its title (also its key in the studio's window-visibility map),
// whether it opens by default, where the default layout puts it (1 right column top, 2 right
// column bottom, 3 bottom strip, other values nowhere) and whether it is listed under
// Window > Debug.
struct EditorWindowInfo {
    const char* name;
    bool defaultOpen;
    int dockSlot;
    bool debugOnly;
};

// The base of every editor tab: it edits one asset that the asset manager owns, keeps the
// editor's undo history (disabled until the editor enables it in Initialize, at most 100
// snapshots) and is an asset referencer, so the edited asset counts as used while the tab is open.
// The studio owns the open editors and drives them only through these operations, in the order
// the tab and frame code gives (Initialize once, OnActivate / OnDeactivate as tabs change, the
// per-frame operations on the active editor, Shutdown before destruction).
class AssetEditor : public IAssetReferencer {
public:
    AssetEditor(OrdwinStudio* studio, Asset* asset) : _studio(studio), _asset(asset) {}
    ~AssetEditor() override = default;
    AssetEditor(const AssetEditor&) = delete;
    AssetEditor& operator=(const AssetEditor&) = delete;

    // As a referencer: named after its tab, it uses exactly the edited asset's file; a move of it
    // starts the undo history afresh (when enabled) and always counts as a change.
    const std::string& GetReferencerName() const override { return GetTabDisplayName(); }
    void ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const override;
    bool RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) override;

    // True when the asset is not null and is the edited one.
    virtual bool IsEditingAsset(const Asset* asset) const { return asset != nullptr && asset == _asset; }
    // The user opened the asset this editor already edits (after its tab was selected).
    virtual void OnAssetOpened(Asset* asset) { (void)asset; }
    // An asset the editor uses was reloaded or moved.
    virtual void Refresh() {}
    virtual void Initialize() {}
    // Every frame while active, unless the UI wants the keyboard.
    virtual void OnHandleInputs() {}
    // Every frame while active: draws debug geometry and renders the editor's viewport.
    virtual void OnRender(Renderer& renderer) { (void)renderer; }
    virtual void Shutdown() {}
    // The tab's label (the edited asset's name) and overline colour (its kind's; 0 without one).
    virtual const std::string& GetTabDisplayName() const;
    virtual uint32_t GetTabColor() const { return _asset != nullptr ? _asset->GetKindColor() : 0u; }
    // Each time the editor becomes the active tab, and when another tab takes its place.
    virtual void OnActivate() {}
    virtual void OnDeactivate() {}
    // The editor's content inside the "Editor" window; every editor draws its own.
    virtual void ShowTabContents() = 0;
    // The editor's tool windows, in the order the Window menu lists them.
    virtual std::vector<EditorWindowInfo> GetDefaultWindows() const { return {}; }
    virtual void ShowAuxiliaryWindows() {}
    // Menus of the editor, appended to the main menu bar.
    virtual void ShowMainMenuItems() {}
    // Whether the undo and redo chords and menu entries act on this editor.
    virtual bool SupportsUndo() const { return true; }
    // The graphics view settings, live while a value is being dragged.
    virtual void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) { (void)view; }
    // The whole settings record after a finished change (the drag spring, visualisation colours...).
    virtual void ApplySettings(const AppSettings& settings) { (void)settings; }
    virtual Viewport* GetViewport() const { return nullptr; }
    // Whether the edited asset has unsaved changes.
    virtual bool IsDirty() const { return _asset != nullptr && _asset->IsDirty(); }
    // Saves the edited asset through its own Save; on success its dirty flag clears and, when the
    // history is enabled, the present snapshot counts as saved. False without an asset.
    virtual bool SaveAsset();

    Asset* GetAsset() const { return _asset; }
    OrdwinStudio* GetStudio() const { return _studio; }
    UndoHistory& GetUndoHistory() { return _undoHistory; }
    bool IsReadOnly() const { return _asset != nullptr && _asset->IsReadOnly(); }
    // Gives the named tool window the focus when its visibility entry is open.
    void FocusWindowIfOpen(const char* name);
    // For each of the editor's tool windows whose flag is open, in order: places it in its slot
    // and hands it to show with its open flag.
    void ShowOpenToolWindows(const std::function<void(const EditorWindowInfo&, bool*)>& show);

    // Set by the studio when the tab must become the selected one; the tab bar takes it once.
    void RequestTabSelection() { _selectTabRequested = true; }
    bool TakeTabSelectionRequest() {
        const bool requested = _selectTabRequested;
        _selectTabRequested = false;
        return requested;
    }
    bool IsTabSelectionRequested() const { return _selectTabRequested; }

protected:
    OrdwinStudio* _studio = nullptr;
    Asset* _asset = nullptr;
    UndoHistory _undoHistory;
    bool _selectTabRequested = false;
};

} // namespace ordwin::studio
