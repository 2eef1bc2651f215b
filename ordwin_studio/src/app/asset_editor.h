#pragma once

#include <vector>

#include "app/app_settings.h"
#include "core/undo_history.h"

namespace ordwin::studio {

// One tool window of an editor: its title, whether it opens by default, where the default layout
// puts it (1 right column top, 2 right column bottom, 3 bottom strip, other values nowhere) and
// whether it is listed under Window > Debug.
struct EditorWindowInfo {
    const char* name;
    bool defaultOpen;
    int dockSlot;
    bool debugOnly;
};

// What the studio asks of every open editor. The editor tabs own the editors; the studio keeps
// them in tab order.
class AssetEditor {
public:
    virtual ~AssetEditor() = default;
    // The whole settings record after a finished change (the drag spring, visualisation colours...).
    virtual void ApplySettings(const AppSettings& settings) = 0;
    // The graphics view settings, live while a value is being dragged.
    virtual void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) = 0;
    // Whether the edited asset has unsaved changes.
    virtual bool IsDirty() const { return false; }
    // Saves the edited asset; true on success. On success the undo history, when enabled, counts
    // the present state as saved.
    virtual bool SaveAsset() { return false; }
    virtual bool SupportsUndo() const { return true; }
    // The editor's tool windows, in the order the Window menu lists them.
    virtual std::vector<EditorWindowInfo> GetDefaultWindows() const { return {}; }
    UndoHistory& GetUndoHistory() { return _undoHistory; }

protected:
    UndoHistory _undoHistory;
};

} // namespace ordwin::studio
