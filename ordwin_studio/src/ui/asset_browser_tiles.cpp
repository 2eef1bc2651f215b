// One tile of the asset browser's grid: how folders, loaded assets and other files are drawn, their
// tooltip, what a drag carries, and how clicks change the selection or open what was clicked.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "io/importer.h"
#include "ui/asset_browser.h"
#include "ui/asset_browser_host.h"
#include "ui/icons.h"

namespace ordwin::studio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileGlyph = icons::kFile;
constexpr const char* kWarningGlyph = icons::kWarning;
constexpr const char* kPlusGlyph = icons::kPlus;

constexpr ImU32 kFolderColor = IM_COL32(230, 190, 100, 255);
constexpr ImU32 kInvalidBotBadgeColor = IM_COL32(255, 255, 0, 255);
const ImVec4 kDifferingPathColor(1.0f, 1.0f, 0.0f, 1.0f);
constexpr int kCheckerCount = 10;
// How long the pointer rests on a tile before its tooltip shows, in seconds.
constexpr float kTooltipDelay = 0.5f;

// Ctrl and Super both count on every platform, so range selection, toggling and the copy hint
// share one test.
bool CommandModifierHeld() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.KeyCtrl || io.KeySuper;
}

} // namespace

// Runs one tile for one frame: draw it, then ask ImGui about it as the last item for the right
// click, drop, tooltip, drag and left click. False means a rescan is pending and the path is gone
// from disk; true covers a tile that was skipped as well as one that was drawn. clicked and toOpen
// are written only when something happens, so the caller must initialise them. index is the tile's
// position in _visibleTiles, not in _tiles.
bool AssetBrowser::ShowTile(const TileItem& tile, int index, float size, bool& clicked, Asset*& toOpen) {
    if (_rescanNeeded) {
        std::error_code error;
        // The error_code overload does not throw; a failed query returns false and counts as
        // missing.
        if (!fs::exists(tile.path.AsFilesystemPath(), error)) {
            return false;
        }
    }
    // Taken before any click is handled. The handlers below reason from the selection as it was
    // drawn, even after a press in this frame has changed it.
    const bool selected = _selection.count(tile.path) != 0;
    Asset* asset = tile.isFolder ? nullptr : _assetManager->FindAsset(tile.path, true);
    // Both later exits must pop this ID, while the early return above comes before it and must
    // not.
    ImGui::PushID(tile.path.AsFilesystemPath().native().c_str());
    // A cut item shows faded until it is pasted or the clipboard is emptied.
    const bool cut = _clipboardMode == ClipboardMode::Cut && _clipboard.count(tile.path) != 0;
    if (cut) {
        // Scales the current alpha instead of replacing it, so a style at 0.8 gives 0.4. It is
        // popped before the tooltip and menu, which stay at normal strength.
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
    }

    const bool renaming = !_renameTarget.IsEmpty() && PathsEqualIgnoringCase(_renameTarget, tile.path);
    // Declared outside the branch because the drawing calls get a pointer to it and the edited
    // text is read back from it afterwards.
    TileRenameState rename;
    if (renaming) {
        // Judges the text as it stood after the previous frame, since this frame's typing is
        // copied into _renameText only once the tile is drawn.
        _renameRefusal = RenameRefusal(tile);
        _renameValid = _renameRefusal.empty();
        rename.name = _renameText;
        rename.valid = _renameValid;
        rename.refusal = _renameRefusal;
        rename.onCommit = [this](TileRenameState& state) { CommitRenameEdit(state.name); };
        rename.onCancel = [this] { CancelRenameEdit(); };
    }
    TileRenameState* renameState = renaming ? &rename : nullptr;

    // The tile's widget identifies itself by this label within the path's scope.
    const char* label = tile.isFolder      ? tile.name.c_str()
                        : asset != nullptr ? asset->GetName().c_str()
                                           : tile.file->name.c_str();
    // Must be computed inside the pushed scope to match the widget's own ID; it is compared with
    // the last item further down.
    const ImGuiID id = ImGui::GetID(label);
    if (tile.isFolder) {
        FolderTile(label, _fonts.folderTileIcons, tile.name.c_str(), _fonts.regularSmall, kFolderColor, selected,
                   renameState, size);
    } else if (asset != nullptr) {
        // Read-only wins: an asset that is both read-only and dirty shows only the read-only
        // badge.
        const TileBadge badge = asset->IsReadOnly() ? TileBadge::ReadOnly
                                : asset->IsDirty()  ? TileBadge::Unsaved
                                                    : TileBadge::None;
        const auto* bot = asset->GetKind() == AssetKind::Bot ? dynamic_cast<const BotAsset*>(asset) : nullptr;
        const char* corner = bot != nullptr && !bot->IsValid() ? kWarningGlyph : nullptr;
        AssetTile(label, asset->GetThumbnailTexture(), asset->GetName().c_str(), asset->GetKindName(),
                  _fonts.regularSmall, asset->GetKindColor(), badge, selected, size, corner, kInvalidBotBadgeColor,
                  ImGui::kDefaultRenderTargetUV0, ImGui::kDefaultRenderTargetUV1, kCheckerCount, renameState);
        // The request is used up by the first selected tile of a loaded asset that gets here;
        // folders and unloaded files leave it pending.
        if (_scrollToSelection && selected) {
            ImGui::SetScrollHereY(0.5f);
            _scrollToSelection = false;
        }
    } else {
        const FileEntry& file = *tile.file;
        // Lives outside the branches because subtitle may point into it until the tile is drawn.
        std::string extension;
        const char* subtitle = nullptr;
        ImU32 color = 0;
        // An importer decides subtitle and colour first, then a kind up to CadModel. The test
        // relies on the numeric order of AssetKind: a kind placed after CadModel shows its file
        // extension in the Unknown colour.
        if (file.importer != nullptr) {
            subtitle = file.importer->GetName().c_str();
            color = file.importer->GetColor();
        } else if (static_cast<int32_t>(file.kind) <= static_cast<int32_t>(AssetKind::CadModel)) {
            subtitle = GetAssetKindDisplayName(file.kind);
            color = GetAssetKindColor(file.kind);
        } else {
            extension = tile.path.GetExtension();
            subtitle = extension.c_str();
            color = GetAssetKindColor(AssetKind::Unknown);
        }
        GlyphAssetTile(label, kFileGlyph, _fonts.assetTileIcons, file.displayName.c_str(), subtitle,
                       _fonts.regularSmall, color, selected, size, renameState);
    }
    // Tested again because a commit or cancel callback may have changed _renameTarget during
    // drawing; the old text must not then overwrite the rename state.
    if (renaming && PathsEqualIgnoringCase(_renameTarget, tile.path)) {
        _renameText = rename.name;
    }
    if (cut) {
        ImGui::PopStyleVar();
    }

    // A tile that the window skipped is no item this frame: what follows would ask about the item
    // drawn before it.
    if (ImGui::GetItemID() != id) {
        ImGui::PopID();
        return true;
    }
    // A right click selects the tile alone unless it is selected, and opens its menu.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right) && !selected) {
        _selection = {tile.path};
        _selectionAnchor = index;
    }
    if (tile.isFolder) {
        AcceptItemDrop(tile.path, true);
    }
    // While the tile is renamed, its tooltip place belongs to the rename field's refusal.
    if (!renaming && ImGui::IsItemHovered() && !ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
        ImGui::GetCurrentContext()->HoveredIdTimer >= kTooltipDelay) {
        ShowTileTooltip(tile, asset);
    }
    ShowTileDragSource(tile, asset, selected, size);
    HandleTileClick(tile, index, asset, selected, renaming, clicked, toOpen);
    // Last: an open menu is a window of its own, after which no item of the tile can be asked about.
    if (ImGui::BeginPopupContextItem("##TilePopup")) {
        ShowItemContextMenuContents(tile, asset);
        ImGui::EndPopup();
    }
    ImGui::PopID();
    return true;
}

// Returns the reason the typed name is refused, or an empty string if it is acceptable. ShowTile
// derives _renameValid from that emptiness.
std::string AssetBrowser::RenameRefusal(const TileItem& tile) const {
    // A separator would name another folder's item.
    if (_renameText.find('/') != std::string::npos) {
        return "A name cannot hold \"/\".";
    }
    const tarvo::Path parent = _renameTarget.GetParentPath();
    tarvo::Path candidate;
    if (tile.isFolder) {
        candidate = parent / _renameText;
    } else {
        // The extension stays whole: wheel.tarvo.h5 keeps ".tarvo.h5".
        const std::string fileName = _renameTarget.GetFilename();
        // With displayName "wheel" and file "wheel.tarvo.h5" the stem is 5, so typing "rim" gives
        // "rim.tarvo.h5". The min keeps substr from throwing when the display name is longer than
        // the file name.
        const size_t stem = std::min(tile.file->displayName.size(), fileName.size());
        candidate = parent / (_renameText + fileName.substr(stem));
    }
    // Must precede the search below: the item's own tile is in _tiles and would count as taken.
    // This also lets a change of case alone, such as "Wheel" to "wheel", through.
    if (PathsEqualIgnoringCase(candidate, _renameTarget)) {
        return std::string();
    }
    // Searches _tiles rather than _visibleTiles, so a tile that is not currently visible still
    // blocks the name.
    const bool taken = std::any_of(_tiles.begin(), _tiles.end(), [&](const TileItem& other) {
        return PathsEqualIgnoringCase(other.path, candidate);
    });
    return taken ? "\"" + candidate.GetFilename() + "\" already exists in this folder." : std::string();
}

void AssetBrowser::ShowTileTooltip(const TileItem& tile, Asset* asset) {
    ImGui::BeginTooltip();
    ImGui::Text("Path: %s", tile.path.ToString().c_str());
    if (!tile.isFolder) {
        ImGui::Text("References: %d", _assetManager->GetReferenceCount(tile.path));
        if (asset == nullptr) {
            ImGui::TextDisabled("(double-click to load)");
        } else {
            // The asset found for this path may report another path of its own; both are then
            // shown, the second highlighted.
            if (!PathsEqualIgnoringCase(asset->GetPath(), tile.path)) {
                ImGui::TextColored(kDifferingPathColor, "Asset Path: %s", asset->GetPath().ToString().c_str());
            }
            asset->ShowDetails();
        }
    }
    ImGui::EndTooltip();
}

// Rebuilds _dragItems on each frame in which ImGui reports this tile as the drag source, then
// draws the preview. Dragging an unselected tile carries that tile alone, whatever else is
// selected.
void AssetBrowser::ShowTileDragSource(const TileItem& tile, Asset* asset, bool selected, float size) {
    if (!ImGui::BeginDragDropSource(ImGuiDragDropFlags_None)) {
        return;
    }
    _dragItems.clear();
    if (selected && _selection.size() >= 2) {
        // Files that are not loaded travel as Unknown: their kind is not looked up for a group.
        for (const tarvo::Path& path : _selection) {
            std::error_code error;
            Asset* loaded = _assetManager->FindAsset(path, true);
            // A path that can no longer be queried counts as a non-folder instead of throwing.
            _dragItems.push_back({fs::is_directory(path.AsFilesystemPath(), error),
                                  loaded != nullptr ? loaded->GetKind() : AssetKind::Unknown, path, loaded});
        }
        const std::string count = std::to_string(_selection.size());
        GlyphTile("##MultiDrag", count.c_str(), _fonts.assetTileIcons, IM_COL32_WHITE, size);
    } else if (tile.isFolder) {
        _dragItems.push_back({true, AssetKind::Unknown, tile.path, nullptr});
        FolderGlyphTile(tile.name.c_str(), _fonts.folderTileIcons, kFolderColor, size);
    } else if (asset != nullptr) {
        _dragItems.push_back({false, asset->GetKind(), tile.path, asset});
        ThumbnailTile(asset->GetName().c_str(), asset->GetThumbnailTexture(), asset->GetKindColor(),
                      ImGui::kDefaultRenderTargetUV0, ImGui::kDefaultRenderTargetUV1, kCheckerCount, size);
    } else {
        _dragItems.push_back({false, tile.file->kind, tile.path, nullptr});
        GlyphTile(tile.name.c_str(), kFileGlyph, _fonts.assetTileIcons, GetAssetKindColor(tile.file->kind), size);
    }
    const std::vector<AssetBrowserDragItem>* items = &_dragItems;
    // ImGui copies only the pointer's bytes, so the payload data is a pointer to the vector
    // pointer and the local may go out of scope. The vector itself is not copied: _dragItems must
    // stay alive and unchanged until the drop is handled.
    ImGui::SetDragDropPayload(kAssetBrowserDragDropType, &items, sizeof(items), ImGuiCond_Always);
    // With Ctrl (or Cmd) a drop onto a folder copies: the preview says so.
    if (CommandModifierHeld()) {
        ImFont* font = _fonts.boldLarge != nullptr ? _fonts.boldLarge : ImGui::GetFont();
        const float fontSize = font->FontSize * ImGui::GetIO().FontGlobalScale;
        const float width = font->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, kPlusGlyph).x;
        // Places the plus 5 pixels inside the preview's top right corner: with a right edge at 200
        // and a glyph 16 wide, x is 179.
        const ImVec2 at(ImGui::GetItemRectMax().x - width - 5.0f, ImGui::GetItemRectMin().y + 5.0f);
        ImGui::GetWindowDrawList()->AddText(font, fontSize, at, IM_COL32_WHITE, kPlusGlyph);
    }
    ImGui::EndDragDropSource();
}

// Selection changes and opening happen on the press; reducing a group to one tile waits for the
// release. Relies on the tile still being ImGui's last item.
void AssetBrowser::HandleTileClick(const TileItem& tile, int index, Asset* asset, bool selected, bool renaming,
                                   bool& clicked, Asset*& toOpen) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = ImGui::IsItemHovered();
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        // During a rename a double click is handled as a plain click, so it neither navigates nor
        // opens anything.
        if (!renaming && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            ClearSelection();
            if (tile.isFolder) {
                NavigateTo(tile.path);
            } else if (tile.file->importer != nullptr) {
                _host->StartImport(tile.file->importer, tile.path);
            } else if (asset != nullptr) {
                toOpen = asset;
            } else if (Asset* loaded = _assetManager->LoadAsset(tile.path)) {
                toOpen = loaded;
            }
        } else {
            const bool modifier = CommandModifierHeld();
            const int visible = static_cast<int>(_visibleTiles.size());
            // An anchor of -1, or one past the end of a shortened list, falls through to the
            // branches below. The range leaves the anchor in place, so further Shift clicks extend
            // from the same tile.
            if (io.KeyShift && _selectionAnchor >= 0 && _selectionAnchor < visible) {
                if (!modifier) {
                    _selection.clear();
                }
                // Works in either direction: anchor 5 and index 2 select positions 2 to 5, four
                // tiles. With the modifier held they are added to the existing selection.
                const int first = std::min<int>(_selectionAnchor, index);
                const int last = std::max<int>(_selectionAnchor, index);
                for (int position = first; position <= last; ++position) {
                    _selection.insert(_tiles[static_cast<size_t>(_visibleTiles[static_cast<size_t>(position)])].path);
                }
            } else if (modifier) {
                if (selected) {
                    _selection.erase(tile.path);
                } else {
                    _selection.insert(tile.path);
                }
                _selectionAnchor = index;
            } else if (!selected) {
                // A selected tile keeps the selection on the press, so that a drag can take it all.
                _selection = {tile.path};
                _selectionAnchor = index;
            }
        }
        clicked = true;
    }
    const float threshold = io.MouseDragThreshold;
    // Finishes the click that the press left undecided. The distance is the largest since the
    // press, so dragging away and back does not count as a click; with a threshold of 6, a 5 pixel
    // wobble gives 25 against 36 and does. Without the modifier tests, releasing after a Ctrl
    // click that added a tile would drop the rest of the group.
    if (selected && hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
        io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] < threshold * threshold && !CommandModifierHeld() &&
        !io.KeyShift && _selection.size() >= 2) {
        _selection = {tile.path};
        _selectionAnchor = index;
    }
}

} // namespace ordwin::studio
