// The asset browser's menus and dialogs: the tile menu with the facts of the selection it acts
// on, the content area's menu of new items, the paste entry and drop targets of folders, the
// keyboard shortcuts, and the "Cannot Delete", "Batch Rename" and "Replace With" dialogs.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <system_error>

#include "app/asset_editor.h"
#include "app/file_dialog.h"
#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "imguios/imgui_compat.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/error.h"
#include "ui/asset_browser.h"
#include "ui/asset_browser_host.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlusGlyph = icons::kPlus;
constexpr const char* kLoadGlyph = icons::kLoad;
constexpr const char* kSaveGlyph = icons::kSave;
constexpr const char* kUnloadGlyph = icons::kUnload;
constexpr const char* kReloadGlyph = icons::kReload;
constexpr const char* kRenameGlyph = icons::kRename;
constexpr const char* kDuplicateGlyph = icons::kDuplicate;
constexpr const char* kBatchGlyph = icons::kBatchRename;
constexpr const char* kReplaceGlyph = icons::kReplace;
constexpr const char* kCutGlyph = icons::kCut;
constexpr const char* kCopyGlyph = icons::kCopy;
constexpr const char* kPasteGlyph = icons::kPaste;
constexpr const char* kDeleteGlyph = icons::kTrash;
constexpr const char* kCopyTextGlyph = icons::kCopyText;
constexpr const char* kImageGlyph = icons::kImage;
constexpr const char* kOpenFolderGlyph = icons::kOpenFolder;
constexpr const char* kFolderPlusGlyph = icons::kNewFolder;

constexpr float kIconColumn = 35.0f;
// ImGui colours run from 0 to 1, so the byte values are divided by 255: 230 becomes about 0.90 and
// 100 about 0.39, a soft red.
const ImVec4 kRefusalColor(230.0f / 255.0f, 100.0f / 255.0f, 100.0f / 255.0f, 1.0f);

void WindowColorSeparator() {
    ColoredSeparator(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
}

// The entry with its reason while it is disabled: the tooltip shows also over a disabled item.
bool MenuEntry(const char* label, const char* glyph, bool enabled = true, const char* disabledTip = nullptr) {
    ImGui::BeginDisabled(!enabled);
    const bool chosen = IconMenuItem(label, glyph, kIconColumn);
    ImGui::EndDisabled();
    // IsItemHovered asks about the item drawn last, so this must stay directly behind the entry.
    // EndDisabled draws nothing and does not get in between. Without a tip a disabled entry stays
    // silent.
    if (!enabled && disabledTip != nullptr && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("%s", disabledTip);
    }
    return chosen && enabled;
}

// A modal of a fixed width at the middle of the screen, its height following its contents; a
// request to open it is taken (and cleared) first.
bool BeginCentredModal(const char* name, float width, bool& openRequest) {
    // ImGui ties a popup to the ID stack where OpenPopup is called. The menus therefore just set a
    // flag, and the popup is opened here, at the same level as BeginPopupModal. Clearing the flag
    // keeps it from opening again on the next frame.
    if (openRequest) {
        ImGui::OpenPopup(name);
        openRequest = false;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The position is set on each frame with a pivot of one half, so the dialog stays centred
    // while its height changes with its contents.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum widths fix the width, while the height may run from 0 to whatever
    // the contents need.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
    // When this returns false the dialog is not shown and EndPopup must not be called, which is
    // why the callers return at once.
    return ImGui::BeginPopupModal(name, nullptr,
                                  ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
}

// Ctrl or Cmd with the key, and no other modifier.
bool PrimaryChord(int key) {
    const ImGuiIO& io = ImGui::GetIO();
    // The false turns key repeat off: holding Ctrl+V pastes once, not once per repeat.
    return (io.KeyCtrl || io.KeySuper) && !io.KeyShift && !io.KeyAlt && ImGui::IsKeyPressed(key, false);
}

std::string JoinLines(const std::set<tarvo::Path>& paths, bool fileNames) {
    std::string text;
    for (const tarvo::Path& path : paths) {
        // The newline goes in front of every path but the first, so the text has no trailing line
        // break and a single path is copied exactly as it is.
        if (!text.empty()) {
            text += '\n';
        }
        text += fileNames ? path.GetFilename() : path.ToString();
    }
    return text;
}

} // namespace

bool BatchRenamePlan::CanApply() const {
    // One conflict holds back the whole batch, and a batch in which no name changes has nothing to
    // apply.
    return changed > 0 && std::none_of(conflicts.begin(), conflicts.end(), [](bool conflict) { return conflict; });
}

// Works out the new names without renaming anything, so the dialog can call it on every frame. The
// first pass compares each target with the disk, the second compares the targets with each other.
// The names and conflict flags line up with the items by index, which ApplyBatchRenames relies on.
BatchRenamePlan PlanBatchRename(const std::vector<BatchRenameItem>& items, const BatchRenameOptions& options) {
    BatchRenamePlan plan;
    plan.newNames.reserve(items.size());
    plan.conflicts.assign(items.size(), false);
    // A target occupied by another item of the batch is no conflict with the disk, since that item
    // may move away in the same run. If it stays, as when a becomes b while b keeps its name, both
    // have the target b and the second pass marks them.
    std::set<tarvo::Path> batch;
    for (const BatchRenameItem& item : items) {
        batch.insert(item.path);
    }
    std::vector<tarvo::Path> targets;
    for (size_t k = 0; k < items.size(); ++k) {
        const BatchRenameItem& item = items[k];
        std::string name = ApplyBatchRename(item.stem, options);
        // A separator or a dot entry would move the item elsewhere: refused like an empty name.
        const bool unplain = name == "." || name == ".." || name.find('/') != std::string::npos;
        // A refused name keeps the item's present path as its target, so the list has one entry
        // per item and the second pass can index it.
        const tarvo::Path target =
            name.empty() || unplain ? item.path : item.path.GetParentPath() / (name + item.extension);
        if (name.empty() || unplain) {
            plan.conflicts[k] = true;
        } else if (name != item.stem) {
            ++plan.changed;
            std::error_code error;
            const bool exists = fs::exists(fs::symlink_status(target.AsFilesystemPath(), error));
            // On a file system that ignores case, changing "Rim" to "rim" finds the target
            // existing because it is the item itself; equivalent recognises that. If the target
            // does not exist, it gives false and the exists test has already settled the matter.
            const bool self = fs::equivalent(target.AsFilesystemPath(), item.path.AsFilesystemPath(), error);
            if (exists && batch.count(target) == 0 && !self) {
                plan.conflicts[k] = true;
            }
        }
        targets.push_back(target);
        plan.newNames.push_back(std::move(name));
    }
    for (size_t e = 0; e < items.size(); ++e) {
        // A marked item needs no turn of its own: with three equal targets, the first item's turn
        // marks all three because the inner loop does not stop at the first match.
        if (plan.conflicts[e]) {
            continue;
        }
        for (size_t j = e + 1; j < items.size(); ++j) {
            // Case is ignored so that "Rim" and "rim" clash in the plan, since on some file
            // systems they would be the same file.
            if (PathsEqualIgnoringCase(targets[e], targets[j])) {
                plan.conflicts[e] = true;
                plan.conflicts[j] = true;
            }
        }
    }
    return plan;
}

// Gathers what the tile menu needs to decide which entries to show and enable. A folder adds to
// the counts and to the blocked state; the facts about loading, saving and kinds come from the
// selected files alone.
SelectionFacts AssetBrowser::ComputeSelectionFacts() const {
    SelectionFacts facts;
    bool kindSet = false;
    for (const tarvo::Path& path : _selection) {
        ++facts.count;
        std::error_code error;
        if (fs::is_directory(path.AsFilesystemPath(), error)) {
            ++facts.folders;
            // Listing a folder and asking for the referencers of its files is the costly part, so
            // it stops once one blocking reference is known. The result just enables menu entries;
            // DeleteItems makes its own full check.
            if (!facts.blocked) {
                for (const tarvo::Path& file : CollectFilesRecursive(path)) {
                    if (IsReferencedOutsideSelection(file)) {
                        facts.blocked = true;
                        break;
                    }
                }
            }
            continue;
        }
        if (!facts.blocked && IsReferencedOutsideSelection(path)) {
            facts.blocked = true;
        }
        Asset* asset = _assetManager->FindAsset(path, true);
        if (asset == nullptr) {
            // A file that is not in memory counts as loadable if its name shows a known kind. It
            // then adds nothing to the kind, save and bot facts, which need the loaded asset.
            if (GetAssetKindFromFilename(path.GetFilename()) != AssetKind::Unknown) {
                ++facts.loadable;
            }
            continue;
        }
        ++facts.loaded;
        // The first loaded asset sets the kind and the later ones are compared with it. One that
        // differs clears sameKind, and the kind is reported as Unknown at the end.
        if (!kindSet) {
            facts.commonKind = asset->GetKind();
            kindSet = true;
        } else if (asset->GetKind() != facts.commonKind) {
            facts.sameKind = false;
        }
        // The conditions are joined over all loaded assets, so a single one without changes, or
        // one that can't be saved, disables Save for the selection.
        facts.saveable = facts.saveable && asset->CanSave() && asset->IsDirty();
        if (dynamic_cast<BotAsset*>(asset) != nullptr) {
            ++facts.bots;
        }
        // Uses of an asset that are counted without a listed referencer show up here. They keep
        // Unload and Reload disabled but, unlike blocked, not Delete.
        if (_assetManager->GetReferenceCount(path) > 0) {
            facts.counted = true;
        }
    }
    if (!facts.sameKind) {
        facts.commonKind = AssetKind::Unknown;
    }
    return facts;
}

void AssetBrowser::OpenBatchRename(const std::set<tarvo::Path>& items) {
    _batchRenameItems.clear();
    for (const tarvo::Path& path : items) {
        BatchRenameItem item;
        item.path = path;
        std::error_code error;
        item.isFolder = fs::is_directory(path.AsFilesystemPath(), error);
        if (item.isFolder) {
            item.stem = path.GetFilename();
        } else {
            item.stem = GetAssetStem(path);
            const std::string name = path.GetFilename();
            // The same split as in RenameAsset: wheel.tarvo.h5 gives the stem "wheel" and the
            // extension ".tarvo.h5". The two must join to the full name again, because the plan
            // builds its targets from them. A folder keeps an empty extension, so dots in its name
            // belong to the stem.
            item.extension = name.substr(std::min(item.stem.size(), name.size()));
        }
        _batchRenameItems.push_back(std::move(item));
    }
    // The paths come sorted by folder first, so they are ordered again by name alone. The
    // comparison is by bytes: "a10" comes before "a2", and "Z" before "a".
    std::sort(_batchRenameItems.begin(), _batchRenameItems.end(),
              [](const BatchRenameItem& a, const BatchRenameItem& b) { return a.stem < b.stem; });
    _batchRenameOptions = BatchRenameOptions{};
    _openBatchRenamePopup = true;
}

void AssetBrowser::OpenReplaceWith(const std::set<tarvo::Path>& targets, AssetKind kind) {
    _replaceTargets = targets;
    _replaceKind = kind;
    // An earlier choice must not carry over, as it may be of another kind or be among the new
    // targets.
    _replacementPath.clear();
    _openReplaceWithPopup = true;
}

// The entries act on the whole selection, while the tile and the asset are those that were
// clicked. Entries that use the tile are therefore offered just when one item is selected. The
// asset pointer is used down to the thumbnail entry, so nothing above it may unload the asset
// directly.
void AssetBrowser::ShowItemContextMenuContents(const TileItem& tile, const Asset* asset) {
    const SelectionFacts facts = ComputeSelectionFacts();
    const bool tileIsBot = asset != nullptr && dynamic_cast<const BotAsset*>(asset) != nullptr;
    if (tileIsBot && facts.count == 1 && facts.bots == 1) {
        if (MenuEntry("Create Mod Bot...", kPlusGlyph)) {
            CreateModBotAsset(tile.path.GetParentPath(), tile.path);
        }
        WindowColorSeparator();
    }
    if (facts.folders == 0) {
        bool drawn = false;
        if (facts.loadable > 0) {
            drawn = true;
            if (MenuEntry("Load", kLoadGlyph)) {
                // The loop walks a copy, so it does not depend on the selection staying unchanged
                // while assets load.
                for (const tarvo::Path& path : std::set<tarvo::Path>(_selection)) {
                    if (_assetManager->FindAsset(path, true) == nullptr) {
                        _assetManager->LoadAsset(path);
                    }
                }
            }
        }
        if (facts.loaded > 0) {
            drawn = true;
            if (MenuEntry("Save", kSaveGlyph, facts.saveable)) {
                for (const tarvo::Path& path : _selection) {
                    // The changed mark is cleared only after a successful save; an asset whose
                    // save fails stays marked.
                    if (Asset* loaded = _assetManager->FindAsset(path, true); loaded != nullptr && loaded->Save()) {
                        loaded->SetDirty(false);
                    }
                }
            }
            const bool free = !facts.blocked && !facts.counted;
            // The tip is given for references from other assets. When only counted holds the
            // asset, the entry is disabled without a tip.
            if (MenuEntry("Unload", kUnloadGlyph, free,
                          facts.blocked ? "Cannot unload: still referenced by another asset." : nullptr)) {
                RequestPendingOperation(PendingOperation::Unload, _selection);
            }
            if (MenuEntry("Reload", kReloadGlyph, free,
                          facts.blocked ? "Cannot reload: still referenced by another asset." : nullptr)) {
                RequestPendingOperation(PendingOperation::Reload, _selection);
            }
        }
        if (drawn) {
            WindowColorSeparator();
        }
    }
    if (facts.count == 1) {
        if (facts.folders == 1) {
            ShowPasteMenuItem(tile.path);
        }
        if (MenuEntry("Rename", kRenameGlyph)) {
            StartRenamingTile(tile);
        }
        if (MenuEntry("Duplicate", kDuplicateGlyph)) {
            DuplicateItem(tile);
        }
    } else if (facts.count >= 2) {
        if (MenuEntry("Batch Rename...", kBatchGlyph)) {
            OpenBatchRename(_selection);
        }
    }
    if (facts.OffersReplaceWith()) {
        if (MenuEntry("Replace With...", kReplaceGlyph)) {
            OpenReplaceWith(_selection, facts.commonKind);
        }
    }
    if (MenuEntry("Cut", kCutGlyph)) {
        SetClipboard(ClipboardMode::Cut, _selection);
    }
    if (MenuEntry("Copy", kCopyGlyph)) {
        SetClipboard(ClipboardMode::Copy, _selection);
    }
    if (MenuEntry("Delete", kDeleteGlyph, !facts.blocked,
                  facts.blocked ? "Cannot delete: still referenced by another asset." : nullptr)) {
        RequestPendingOperation(PendingOperation::Delete, _selection);
    }
    WindowColorSeparator();
    const std::string names =
        facts.count < 2 ? std::string("Copy Filename") : "Copy " + std::to_string(facts.count) + " Filenames";
    if (MenuEntry(names.c_str(), kCopyTextGlyph)) {
        ImGui::SetClipboardText(JoinLines(_selection, true).c_str());
    }
    const std::string paths =
        facts.count < 2 ? std::string("Copy Path") : "Copy " + std::to_string(facts.count) + " Paths";
    if (MenuEntry(paths.c_str(), kCopyTextGlyph)) {
        ImGui::SetClipboardText(JoinLines(_selection, false).c_str());
    }
    if (asset != nullptr && facts.count == 1 && asset->SupportsThumbnail()) {
        const std::string label = std::string(kImageGlyph) + "   Save Thumbnail";
        if (ImGui::BeginMenu(label.c_str())) {
            for (const int size : {64, 128, 256, 512, 1024, 2048}) {
                const std::string item = std::to_string(size) + " x " + std::to_string(size);
                if (ImGui::MenuItem(item.c_str())) {
                    // The dialog answers in a later frame: the asset is looked up again then.
                    const tarvo::Path assetPath = tile.path;
                    _host->GetFileDialog().OpenFile(
                        "Save Thumbnail", {"*.png"}, "PNG Image (*.png)", true,
                        tile.path.GetParentPath() / (asset->GetName() + ".png"),
                        [this, assetPath, size](const tarvo::Path& chosen) {
                            // The asset may have been unloaded while the dialog was open, so a
                            // null here ends the export, as does an empty path, which means that
                            // no file was chosen.
                            Asset* still = _assetManager->FindAsset(assetPath, true);
                            if (chosen.IsEmpty() || still == nullptr) {
                                return;
                            }
                            tarvo::ScopedError error(tarvo::LogChannel::Error);
                            _host->ExportThumbnail(still, size, chosen, error);
                        });
                }
            }
            ImGui::EndMenu();
        }
    }
    if (facts.count == 1) {
        WindowColorSeparator();
        if (MenuEntry("Open in File Browser", kOpenFolderGlyph)) {
            // A folder is opened itself; for a file it is the folder that holds it.
            _host->OpenInFileManager((tile.isFolder ? tile.path : tile.path.GetParentPath()).ToString());
        }
    }
}

void AssetBrowser::ShowPasteMenuItem(const tarvo::Path& folder) {
    // With an empty clipboard neither the entry nor its separator is drawn, so callers add no
    // separator of their own. Without an open folder the entry is shown but disabled.
    if (_clipboardMode == ClipboardMode::Empty) {
        return;
    }
    const std::string label =
        _clipboard.size() < 2 ? std::string("Paste Item") : "Paste " + std::to_string(_clipboard.size()) + " Items";
    if (MenuEntry(label.c_str(), kPasteGlyph, !folder.IsEmpty())) {
        PasteInto(folder);
    }
    WindowColorSeparator();
}

void AssetBrowser::AcceptItemDrop(const tarvo::Path& folder, bool notAllowed) {
    if (folder.IsEmpty() || !ImGui::BeginDragDropTarget()) {
        return;
    }
    // Accepting before delivery returns the payload already while the mouse hovers, so the cursor
    // can show a refusal. The drop itself is told apart further down by IsDelivery.
    const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(
        kAssetBrowserDragDropType, ImGuiDragDropFlags_AcceptBeforeDelivery | ImGuiDragDropFlags_AcceptNoDrawDefaultRect);
    if (payload != nullptr && payload->DataSize == sizeof(const std::vector<AssetBrowserDragItem>*)) {
        // ImGui copies the payload's bytes, and here those bytes are a pointer to the list, hence
        // the double pointer. The list itself is not copied, so the drag source must keep it alive
        // until the drop is done. The size test guards against a payload of another layout.
        const auto* items = *static_cast<const std::vector<AssetBrowserDragItem>* const*>(payload->Data);
        std::set<tarvo::Path> droppable;
        for (const AssetBrowserDragItem& item : *items) {
            // Dropping does nothing for the folder itself, for an item that already lies in it,
            // and for a folder dropped somewhere below itself. Dragging /p/a onto /p/a/b is
            // skipped by the last test.
            if (item.path == folder || item.path.GetParentPath() == folder ||
                (item.isFolder && folder.IsDescendantOf(item.path))) {
                continue;
            }
            droppable.insert(item.path);
        }
        if (droppable.empty()) {
            if (notAllowed) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
            }
        } else if (payload->IsDelivery()) {
            const ImGuiIO& io = ImGui::GetIO();
            // The modifier is read at the moment of the drop: Ctrl or Cmd copies, otherwise the
            // items are moved.
            if (io.KeyCtrl || io.KeySuper) {
                CopyItemsInto(droppable, folder);
            } else {
                MoveItemsInto(droppable, folder);
            }
        }
    }
    ImGui::EndDragDropTarget();
}

void AssetBrowser::ShowContentContextMenu() {
    // NoOpenOverItems leaves right clicks on tiles to the tiles' own menu; this one opens over
    // empty space.
    if (!ImGui::BeginPopupContextWindow("##ContentAreaContextMenu",
                                        ImGuiPopupFlags_MouseButtonRight | ImGuiPopupFlags_NoOpenOverItems)) {
        return;
    }
    // New items go into the open folder only: without one they would land beside the program.
    const bool folderOpen = !_currentFolder.IsEmpty();
    ShowPasteMenuItem(_currentFolder);
    if (MenuEntry("New Folder...", kFolderPlusGlyph, folderOpen)) {
        CreateNewFolder();
    }
    const std::string create = std::string(kPlusGlyph) + "    Create";
    if (ImGui::BeginMenu(create.c_str())) {
        ImGui::BeginDisabled(!folderOpen);
        if (ImGui::MenuItem("Bot...")) {
            CreateBot();
        }
        if (ImGui::MenuItem("Mod Bot...")) {
            CreateModBotAsset(_currentFolder, tarvo::Path());
        }
        if (ImGui::MenuItem("Prefab...")) {
            CreatePrefab();
        }
        ImGui::EndDisabled();
        // The marker is looked for only while the Create submenu is open and a folder is shown. A
        // folder that has one gets the entry disabled, with the tooltip as the reason.
        const bool marked = folderOpen && !robotics::FindRootMarker(_currentFolder.AsFilesystemPath()).empty();
        if (ImGui::MenuItem("Root", nullptr, false, folderOpen && !marked)) {
            CreateRootMarker();
        }
        if (marked && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            ImGui::SetTooltip("This folder is already a root.");
        }
        ImGui::EndMenu();
    }
    WindowColorSeparator();
    if (folderOpen && MenuEntry("Open in File Browser", kOpenFolderGlyph)) {
        _host->OpenInFileManager(_currentFolder.ToString());
    }
    ImGui::EndPopup();
}

void AssetBrowser::HandleKeyboard(bool renaming) {
    using namespace ImGuios;
    // A key that a menu, popup or text field took (Escape closing the tile menu) is not the
    // browser's.
    if (renaming || _host->IsKeyboardHeldByUi()) {
        return;
    }
    // Escape drops a pending cut or copy even when the mouse is elsewhere, so it is handled before
    // the hover test below.
    if (_clipboardMode != ClipboardMode::Empty && ImGui::IsKeyPressed(KeyEscape, true)) {
        _clipboard.clear();
        _clipboardMode = ClipboardMode::Empty;
    }
    // Keys typed into a text field (the name filter) are the field's: Backspace there must never
    // delete the selection.
    if (!ImGui::IsWindowHovered() || ImGui::GetIO().WantTextInput) {
        return;
    }
    // Select all replaces the selection by the visible tiles. _visibleTiles holds indices into
    // _tiles, so entries hidden at the moment are not selected and a following Delete does not
    // touch them.
    if (PrimaryChord(KeyA)) {
        _selection.clear();
        for (const int32_t index : _visibleTiles) {
            _selection.insert(_tiles[static_cast<size_t>(index)].path);
        }
    }
    if (!_selection.empty() && (ImGui::IsKeyPressed(KeyDelete, true) || ImGui::IsKeyPressed(KeyBackspace, true))) {
        // A copy is passed because DeleteItems may navigate and keeps reading its items
        // afterwards. Here the deletion runs at once instead of being requested, and the selection
        // is empty for the shortcuts below.
        const std::set<tarvo::Path> items = _selection;
        DeleteItems(items);
        ClearSelection();
    }
    if (!_selection.empty() && PrimaryChord(KeyC)) {
        SetClipboard(ClipboardMode::Copy, _selection);
    }
    if (!_selection.empty() && PrimaryChord(KeyX)) {
        SetClipboard(ClipboardMode::Cut, _selection);
    }
    if (_clipboardMode != ClipboardMode::Empty && !_currentFolder.IsEmpty() && PrimaryChord(KeyV)) {
        PasteInto(_currentFolder);
    }
    if (_selection.size() == 1 && PrimaryChord(KeyD)) {
        const tarvo::Path selected = *_selection.begin();
        for (const TileItem& tile : _tiles) {
            if (PathsEqualIgnoringCase(tile.path, selected)) {
                // The tile is copied so that DuplicateItem works on data of its own and not on an
                // element of _tiles. The break limits the work to the first match.
                const TileItem copy = tile;
                DuplicateItem(copy);
                break;
            }
        }
    }
}

// A referencer as the dialogs list it; with buttons, a click may select or bring it forward, and
// true asks to close the dialog.
bool AssetBrowser::ShowReferencerRow(IAssetReferencer* referencer, bool buttons) {
    bool close = false;
    ImGui::Bullet();
    if (auto* editor = dynamic_cast<AssetEditor*>(referencer)) {
        ImGui::TextDisabled("Open in Asset Editor:");
        ImGui::SameLine();
        const std::string& name = editor->GetReferencerName();
        // With buttons, a click on the name is the condition. Without them, the comma expression
        // draws the name as plain text and yields false, so the same branch covers both forms and
        // the row can't be clicked.
        if (buttons ? TextButton(name.c_str()) : (ImGui::TextUnformatted(name.c_str()), false)) {
            const int index = _host->FindEditorIndex(editor->GetAsset());
            // No tab may be editing the asset any more, in which case the index is -1 and nothing
            // is brought forward; the dialog is closed all the same.
            if (index >= 0) {
                _host->SelectEditor(index);
            }
            close = true;
        }
        if (ImGui::IsItemHovered() && editor->GetAsset() != nullptr) {
            ImGui::SetTooltip("%s", editor->GetAsset()->GetPath().ToString().c_str());
        }
    } else if (auto* asset = dynamic_cast<Asset*>(referencer)) {
        ImGui::TextDisabled("Referenced by Asset:");
        ImGui::SameLine();
        const std::string name = asset->GetPath().GetFilename();
        if (buttons ? TextButton(name.c_str()) : (ImGui::TextUnformatted(name.c_str()), false)) {
            SelectAsset(asset);
            close = true;
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", asset->GetPath().ToString().c_str());
        }
    } else {
        ImGui::TextDisabled("Referenced by:");
        ImGui::SameLine();
        ImGui::TextUnformatted(referencer->GetReferencerName().c_str());
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", referencer->GetReferencerName().c_str());
        }
    }
    return close;
}

void AssetBrowser::ShowCannotDeletePopup() {
    if (!BeginCentredModal("Cannot Delete", 600.0f, _openCannotDeletePopup)) {
        return;
    }
    ImGui::TextWrapped("Cannot delete the following asset(s) because they are still being referenced:");
    ImGui::Spacing();
    bool close = false;
    // Once a click asks to close, the remaining rows are not drawn: selecting something may have
    // changed what they show.
    for (size_t i = 0; i < _blockedDeletes.size() && !close; ++i) {
        const BlockedDelete& entry = _blockedDeletes[i];
        // The index makes the button IDs distinct, since two blocked files from different folders
        // can have the same file name. The inner loop does the same for the referencers.
        ImGui::PushID(static_cast<int>(i));
        ImGui::Bullet();
        if (TextButton(entry.path.GetFilename().c_str())) {
            // Only a loaded asset can be selected this way; for a file that is not in memory the
            // click does nothing and the dialog stays open.
            if (Asset* asset = _assetManager->FindAsset(entry.path, true)) {
                SelectAsset(asset);
                close = true;
            }
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", entry.path.ToString().c_str());
        }
        ImGui::Indent();
        for (size_t r = 0; r < entry.referencers.size() && !close; ++r) {
            ImGui::PushID(static_cast<int>(r));
            close = ShowReferencerRow(entry.referencers[r], true);
            ImGui::PopID();
        }
        ImGui::Unindent();
        ImGui::Spacing();
        ImGui::PopID();
    }
    ImGui::Separator();
    ImGui::Spacing();
    // The button stands on the left of the condition so that it is still drawn on the frame in
    // which a row asked to close.
    if (ImGui::Button("OK", ImVec2(120.0f, 0.0f)) || close) {
        _blockedDeletes.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void AssetBrowser::ShowBatchRenamePopup() {
    if (!BeginCentredModal("Batch Rename", 800.0f, _openBatchRenamePopup)) {
        return;
    }
    size_t longest = 0;
    std::vector<std::string> stems;
    for (const BatchRenameItem& item : _batchRenameItems) {
        longest = std::max(longest, item.stem.size());
        stems.push_back(item.stem);
    }
    ShowBatchRenameOptions(_batchRenameOptions, static_cast<int>(longest));
    ImGui::Spacing();
    // The plan is made after the options are drawn, so the preview, the Apply button and the names
    // applied belong to this frame's settings.
    const BatchRenamePlan plan = PlanBatchRename(_batchRenameItems, _batchRenameOptions);
    ShowBatchRenamePreview(stems, plan.newNames, plan.conflicts, 300.0f);
    ImGui::Separator();
    ImGui::BeginDisabled(!plan.CanApply());
    const bool apply = ImGui::Button("Apply", ImVec2(120.0f, 0.0f));
    ImGui::EndDisabled();
    ImGui::SameLine();
    const bool cancel = ImGui::Button("Cancel", ImVec2(120.0f, 0.0f));
    if (apply && plan.CanApply()) {
        // The items are moved out in their sorted order, the order the plan was made in, so that
        // newNames still matches them by index. The dialog closes after Apply even if single
        // renames fail; those are logged.
        const std::vector<BatchRenameItem> items = std::move(_batchRenameItems);
        ApplyBatchRenames(items, plan.newNames);
    }
    if (apply || cancel) {
        _batchRenameItems.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void AssetBrowser::ShowReplaceWithPopup() {
    if (!BeginCentredModal("Replace With", 500.0f, _openReplaceWithPopup)) {
        return;
    }
    const char* kindName = GetAssetKindDisplayName(_replaceKind);
    if (_replaceTargets.size() == 1) {
        ImGui::TextWrapped("Replace all references to \"%s\" (%s) with:",
                           _replaceTargets.begin()->GetFilename().c_str(), kindName);
    } else {
        ImGui::TextWrapped("Replace all references to %d selected %s assets with:",
                           static_cast<int>(_replaceTargets.size()), kindName);
    }
    ImGui::Spacing();
    ShowAssetSlotPicker("Replacement", &_replacementPath, _assetManager, _host, _replaceKind, true, true);
    // The replacement is looked up by path on every frame, so no pointer is kept between frames.
    // If it is not loaded, the result is null and both Replace buttons stay disabled.
    Asset* replacement = _replacementPath.empty() ? nullptr : _assetManager->FindAsset(tarvo::Path(_replacementPath), true);
    // A target can't replace itself, and with Replace and Delete it would be deleted right after
    // the references were pointed at it.
    if (replacement != nullptr && _replaceTargets.count(replacement->GetPath()) != 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, kRefusalColor);
        ImGui::TextWrapped("Pick an asset that is not among the ones being replaced.");
        ImGui::PopStyleColor();
        replacement = nullptr;
    }
    // A set, because one asset may refer to several of the targets and should be listed and
    // counted once. References among the targets themselves are left out of the list.
    std::set<IAssetReferencer*> referencers;
    for (const tarvo::Path& target : _replaceTargets) {
        for (IAssetReferencer* referencer : _assetManager->GetReferencers(target)) {
            const auto* asset = dynamic_cast<const Asset*>(referencer);
            if (asset == nullptr || _replaceTargets.count(asset->GetPath()) == 0) {
                referencers.insert(referencer);
            }
        }
    }
    ImGui::Spacing();
    if (!referencers.empty()) {
        ImGui::TextWrapped("%d referencing asset(s) will be updated:", static_cast<int>(referencers.size()));
        ImGui::Spacing();
        int row = 0;
        for (IAssetReferencer* referencer : referencers) {
            ImGui::PushID(row++);
            ShowReferencerRow(referencer, false);
            ImGui::PopID();
        }
    } else {
        ImGui::TextDisabled("No other assets currently reference the selection.");
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::BeginDisabled(replacement == nullptr);
    const bool replace = ImGui::Button("Replace", ImVec2(140.0f, 0.0f));
    ImGui::SameLine();
    const bool replaceAndDelete = ImGui::Button("Replace and Delete", ImVec2(160.0f, 0.0f));
    ImGui::EndDisabled();
    ImGui::SameLine();
    const bool cancel = ImGui::Button("Cancel", ImVec2(120.0f, 0.0f));
    if (replacement != nullptr && (replace || replaceAndDelete)) {
        // The path and the targets are copied first, so the work depends neither on the asset
        // pointer nor on _replaceTargets while references are repointed and files deleted.
        const tarvo::Path to = replacement->GetPath();
        const std::set<tarvo::Path> targets = _replaceTargets;
        for (const tarvo::Path& target : targets) {
            // The references are repointed before the deletion, which would otherwise be blocked
            // by the very assets listed above. DeleteItems still checks for itself, so a reference
            // that remains stops it and opens the "Cannot Delete" dialog.
            _assetManager->RepointReferences(target, to);
        }
        if (replaceAndDelete) {
            DeleteItems(targets);
            ClearSelection();
        }
    }
    if (replace || replaceAndDelete || cancel) {
        _replaceTargets.clear();
        _replacementPath.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace ordwin::studio
