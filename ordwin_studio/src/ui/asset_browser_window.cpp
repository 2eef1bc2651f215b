// The asset browser's window: the folder tree and filter panes, the breadcrumb bar with the
// settings popup, and the grid of tiles of the open folder.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "app/app_settings.h"
#include "assets/asset_manager.h"
#include "ui/asset_browser.h"
#include "ui/asset_browser_host.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr const char* kFolderGlyph = icons::kFolder;
constexpr const char* kOpenFolderGlyph = icons::kOpenFolder;
constexpr const char* kRootMarkerGlyph = icons::kRootMarker;
constexpr const char* kCaretGlyph = icons::kCaretRight;
constexpr const char* kRemoveGlyph = icons::kRemove;
constexpr const char* kGearGlyph = icons::kGear;

// Used while _filterPaneWidth is still negative, which ShowWindow takes as "no width set yet";
// after that a drag of the splitter decides.
constexpr float kFilterPaneWidth = 150.0f;
// The filter pane's kind buttons, top to bottom.
constexpr const char* kKindFilterLabels[] = {"Render Model", "Collision Model", "Prefab",    "Bot",
                                             "CAD Model",    "Importable",      "(Unknown)"};
constexpr float kIconColumn = 35.0f;
// Limits a drag in ShowPaneSplitter only. The minimums that FitPaneWidths applies in a narrow
// window are measured from text each frame and are separate from it.
constexpr float kSmallestPaneWidth = 40.0f;
// The share of a narrow window's width that the folder tree and the filter pane take together:
// the rest stays for the tiles.
constexpr float kPanesShare = 0.65f;

// Has to be paired with PopFontIf on the same pointer: a font the host did not supply is null, and
// then neither call touches ImGui's font stack, so the two stay balanced.
void PushFontIf(ImFont* font) {
    if (font != nullptr) {
        ImGui::PushFont(font);
    }
}

void PopFontIf(ImFont* font) {
    if (font != nullptr) {
        ImGui::PopFont();
    }
}

// Draws the line in the window's own background colour, so inside a bordered pane or a popup it
// reads as a gap instead of a rule.
void WindowColorSeparator() {
    ColoredSeparator(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
}

} // namespace

// Runs in each visible frame, before anything is drawn with _fonts. An entry may stay null when
// the host knows no such name, so users of _fonts go through PushFontIf or fall back to the
// current font.
void AssetBrowser::LookUpFonts() {
    _fonts.folderTileIcons = _host->GetFont("Folder Tile Icons");
    _fonts.assetTileIcons = _host->GetFont("Asset Tile Icons");
    _fonts.regularSmall = _host->GetFont("Roboto Regular Small");
    _fonts.regularLarge = _host->GetFont("Roboto Regular Large");
    // The studio registers its bold face only in its small and large sizes; the small one has the
    // size of the tree's other rows.
    _fonts.bold = _host->GetFont("Roboto Bold");
    if (_fonts.bold == nullptr) {
        _fonts.bold = _host->GetFont("Roboto Bold Small");
    }
    _fonts.boldLarge = _host->GetFont("Roboto Bold Large");
}

// Draws one frame. Pending file work, the folder watch and the rescan come first, even when the
// window is collapsed, so that the lists of folders and tiles are settled before any widget walks
// them. The panes are laid out next, then breadcrumb, settings and tile grid in one group to their
// right.
void AssetBrowser::ShowWindow(bool* open) {
    RunPendingOperation();
    PollFolderWatch();
    RescanIfNeeded();
    if (!ImGui::Begin("Asset Browser", open)) {
        // ImGui wants End for each Begin, also when Begin returns false for a collapsed or clipped
        // window.
        ImGui::End();
        return;
    }
    LookUpFonts();
    // Keys that end a rename this frame are the rename's: the window's shortcuts wait for the next.
    const bool renaming = !_renameTarget.IsEmpty();
    // The mouse's back and forward buttons walk the history without recording.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows)) {
        if (ImGui::IsMouseClicked(3) && _historyIndex >= 1) {
            GoBack();
        } else if (ImGui::IsMouseClicked(4)) {
            GoForward();
        }
    }
    // A reference, not a copy: the settings popup further down writes to the same object, so a
    // pane switched off there is gone from the next frame on, while this frame's layout is already
    // decided.
    const AssetBrowserSettings& settings = Settings();
    if (_filterPaneWidth < 0.0f) {
        _filterPaneWidth = kFilterPaneWidth;
    }
    // In a narrow window the panes give way, the folder tree first: the filter keeps its hint and
    // its kind buttons whole (their stripe on the left, the label centred).
    const ImGuiStyle& style = ImGui::GetStyle();
    // The widest of the hint and the kind labels decides. Half a frame height is added to a label
    // for its stripe, and the paddings of the input field and of the pane go on top at the end.
    float filterMinimum = ImGui::CalcTextSize(FilterHint()).x;
    for (const char* label : kKindFilterLabels) {
        filterMinimum = std::max(filterMinimum, ImGui::CalcTextSize(label).x + 0.5f * ImGui::GetFrameHeight());
    }
    filterMinimum += 2.0f * style.FramePadding.x + 2.0f * style.WindowPadding.x;
    // The tree's smallest width keeps a folder's icon and a short name ("collision") readable.
    const float treeMinimum = ImGui::GetTreeNodeToLabelSpacing() + ImGui::CalcTextSize(icons::kFolder).x +
                              ImGui::CalcTextSize(" collision").x + 2.0f * style.WindowPadding.x;
    // A pane that is switched off goes in with width 0, which FitPaneWidths reads as absent and
    // gives back as 0.
    const PaneWidths panes =
        FitPaneWidths(settings.showDirectoryTree ? _folderTreeWidth : 0.0f,
                      settings.showFilters ? _filterPaneWidth : 0.0f, kPanesShare * ImGui::GetContentRegionAvail().x,
                      filterMinimum, treeMinimum);
    if (panes.stacked) {
        // One column: the filter pane below takes what its hint and kind buttons need, the tree
        // the rest, at least a few rows.
        const float rows = 1.0f + static_cast<float>(std::size(kKindFilterLabels));
        // One row for the name field plus seven for the kind buttons, hidden ones counted too.
        // With rows of 23 pixels and a padding of 8 this gives 8 * 23 + 16 = 200.
        const float filterHeight = rows * ImGui::GetFrameHeightWithSpacing() + 2.0f * style.WindowPadding.y;
        const float available = ImGui::GetContentRegionAvail().y - style.ItemSpacing.y;
        const float treeHeight = std::max(3.0f * ImGui::GetFrameHeightWithSpacing() + 2.0f * style.WindowPadding.y,
                                          available - filterHeight);
        // The group turns both panes into one item, so the splitter after it takes the height of
        // the whole column.
        ImGui::BeginGroup();
        // Half of the height is the tree's upper limit. With 300 available and 200 for the filter
        // the tree gets 100; with 500 it would get 300 but is held at 250. The filter pane, drawn
        // with height 0, fills whatever is left below.
        ShowFolderTree(panes.tree, std::min(treeHeight, 0.5f * available));
        ShowFilterPane(panes.filter, true);
        ImGui::EndGroup();
        // Both stacked panes have the same width, so either serves as the shown one. The drag is
        // stored as the filter pane's width, because that is the width the column is computed
        // from.
        ShowPaneSplitter("##StackedPanesSplitter", panes.tree, _filterPaneWidth);
    } else {
        if (settings.showDirectoryTree) {
            ShowFolderTree(panes.tree);
        }
        if (settings.showFilters) {
            ShowFilterPane(panes.filter);
        }
    }

    ImGui::BeginGroup();
    ShowBreadcrumb();
    ShowSettingsPopup();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::BeginChild("##AssetContent", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
    BuildTiles();
    const ImGuiIO& io = ImGui::GetIO();
    // With a framebuffer scale above 1 ImGui's coordinates are already scaled up when rendered, so
    // applying the host's content scale as well would enlarge the tiles twice.
    const float scale = io.DisplayFramebufferScale.x > 1.0f ? 1.0f : _host->GetContentScale();
    const int count = static_cast<int>(_visibleTiles.size());
    _grid = ComputeTileGrid(ImGui::GetContentRegionAvail().x, ImGui::GetStyle().ItemSpacing.x, scale, count);
    // Filled by ShowTile during the loop. tileClicked keeps a click on a tile from also counting
    // as a click on the empty background, which clears the selection.
    bool tileClicked = false;
    Asset* toOpen = nullptr;
    // A tile outside the scrolled view only takes its place: over a large folder its look-ups and
    // widget would cost most of the frame. The tile to scroll to, the one being renamed and every
    // tile while a drag is on are drawn wherever they are.
    const ImVec2 placeholder(_grid.tileSize, LabelledTileHeight(_grid.tileSize, _fonts.regularSmall));
    const bool drawAll = _rescanNeeded || _scrollToSelection || ImGui::GetCurrentContext()->DragDropActive;
    for (int i = 0; i < count; ++i) {
        // _visibleTiles holds indices into _tiles, so i is the position in the grid and not the
        // index of the tile itself.
        const TileItem& tile = _tiles[static_cast<size_t>(_visibleTiles[static_cast<size_t>(i)])];
        bool shown = true;
        if (!drawAll && !ImGui::IsRectVisible(placeholder) &&
            (_renameTarget.IsEmpty() || !PathsEqualIgnoringCase(_renameTarget, tile.path))) {
            // The placeholder has the size of a drawn tile, label included. A different height
            // would change the scroll range as tiles move in and out of view.
            ImGui::Dummy(placeholder);
        } else {
            shown = ShowTile(tile, i, _grid.tileSize, tileClicked, toOpen);
        }
        // Stays on the line until the last column: with 4 columns, i = 3 gives 4 % 4 = 0 and the
        // next tile starts a new row. When ShowTile reports that nothing was shown, the line is
        // left alone.
        if (shown && (i + 1) % _grid.columns != 0) {
            ImGui::SameLine();
        }
    }
    ImGui::PopStyleColor();
    ShowContentContextMenu();
    if (ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !tileClicked) {
        ClearSelection();
    }
    HandleKeyboard(renaming);
    ImGui::EndChild();
    if (!IsFilterActive()) {
        // Placed right after EndChild, when the whole content child is ImGui's last item, so a
        // drop between the tiles goes to the open folder. While a filter is active the content
        // takes no such drop.
        AcceptItemDrop(_currentFolder, true);
    }
    ImGui::EndGroup();
    ShowCannotDeletePopup();
    ShowBatchRenamePopup();
    ShowReplaceWithPopup();
    // Opened last, after everything the frame drew with the asset's tile.
    if (toOpen != nullptr) {
        _host->OpenAssetInEditor(toOpen);
    }
    ImGui::End();
}

// Fits the wished widths into room. Widths that fit are returned as they are, even below the
// minimums. Otherwise the tree shrinks first, then the filter, each down to its minimum; when both
// are present and their minimums together exceed room, they share one column.
PaneWidths FitPaneWidths(float tree, float filter, float room, float filterMinimum, float treeMinimum) {
    if (tree + filter <= room) {
        return {tree, filter, false};
    }
    if (tree > 0.0f && filter > 0.0f && treeMinimum + filterMinimum > room) {
        // With a wished filter of 150, a room of 200 and minimums of 120 and 110, the column is
        // max(120, min(150, 200)) = 150. A minimum wider than the room still wins.
        const float column = std::max(std::max(filterMinimum, treeMinimum), std::min(filter, room));
        return {column, column, true};
    }
    PaneWidths shown;
    const float smallestTree = tree > 0.0f ? treeMinimum : 0.0f;
    // The filter is settled first because the tree takes the remainder. With tree 200, filter 150,
    // minimums 110 and 120: a room of 260 gives filter 150 and tree 110; a room of 240 gives
    // filter 130 and tree 110.
    shown.filter = filter > 0.0f ? std::min(filter, std::max(filterMinimum, room - smallestTree)) : 0.0f;
    shown.tree = tree > 0.0f ? std::min(tree, std::max(treeMinimum, room - shown.filter)) : 0.0f;
    return shown;
}

// Must directly follow the pane it resizes: the handle's height is read from the last item, and
// the SameLine calls without spacing let the handle stand in for the usual gap between pane and
// neighbour.
void AssetBrowser::ShowPaneSplitter(const char* id, float shown, float& width) {
    const float height = std::max(ImGui::GetItemRectSize().y, 1.0f);
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::InvisibleButton(id, ImVec2(ImGui::GetStyle().ItemSpacing.x, height));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
    if (ImGui::IsItemActive()) {
        // The mouse movement is added to the width on screen, not to the stored one. A pane
        // squeezed by a narrow window thus follows the mouse at once, without first using up the
        // hidden difference.
        width = std::max(kSmallestPaneWidth, shown + ImGui::GetIO().MouseDelta.x);
    }
    ImGui::SameLine(0.0f, 0.0f);
}

void AssetBrowser::ShowFolderTree(float width, float height) {
    if (ImGui::BeginChild("##FolderTree", ImVec2(width, height), true)) {
        if (_roots.empty()) {
            ImGui::TextDisabled("No folders in workspace.");
        } else {
            ImGui::PushStyleVar(ImGuiStyleVar_IndentSpacing, 10.0f);
            ImGui::PushStyleColor(ImGuiCol_Header, ImGui::GetStyleColorVec4(ImGuiCol_HeaderActive));
            for (const FolderNode& root : _rootNodes) {
                ShowFolderTreeNode(root, true);
            }
            ImGui::PopStyleColor();
            ImGui::PopStyleVar();
            // Cleared only after the nodes were drawn, so a request to reveal the folder waits
            // while the tree is hidden, clipped or empty.
            _revealCurrentFolder = false;
        }
    }
    ImGui::EndChild();
    // Stacked, the column's one splitter follows both panes.
    if (height <= 0.0f) {
        ShowPaneSplitter("##FolderTreeSplitter", width, _folderTreeWidth);
    }
    if (!_rootToRemove.IsEmpty()) {
        // The removal waits until the recursion over _rootNodes is over, since the context menu
        // that asks for it runs inside that walk. The field is emptied before the call, so one
        // choice removes the root once.
        const tarvo::Path root = std::move(_rootToRemove);
        _rootToRemove = tarvo::Path();
        RemoveRoot(root);
    }
}

// Draws one row and, if it is open, its children by recursion. The node's path serves as ImGui ID,
// so two folders of the same name keep separate open states.
void AssetBrowser::ShowFolderTreeNode(const FolderNode& node, bool isRoot) {
    const bool both = !_currentFolder.IsEmpty() && !node.path.IsEmpty();
    const bool current = both && PathsEqualIgnoringCase(_currentFolder, node.path);
    const bool above = both && !current && _currentFolder.IsDescendantOf(node.path);
    const bool reveal = _revealCurrentFolder && above;
    if (reveal) {
        // Opens the ancestors of the current folder for this frame's draw; the current folder
        // itself is only scrolled to, below.
        ImGui::SetNextItemOpen(true);
    }
    const std::string& id = node.path.AsFilesystemPath().native();
    const bool leaf = node.subfolders.empty();
    const char* icon = kFolderGlyph;
    if (node.hasRootMarker) {
        icon = kRootMarkerGlyph;
    } else if (!leaf) {
        const bool openByDefault = isRoot || reveal;
        // The icon is part of the label and is needed before TreeNodeEx reports whether the node
        // is open, so the state is read from ImGui's storage under the same ID. Without an entry
        // yet, the default has to match the one the node itself will use.
        const bool stored = ImGui::GetStateStorage()->GetInt(ImGui::GetID(id.c_str()), openByDefault ? 1 : 0) != 0;
        icon = stored ? kOpenFolderGlyph : kFolderGlyph;
    }
    ImGuiTreeNodeFlags flags =
        ImGuiTreeNodeFlags_SpanFullWidth | ImGuiTreeNodeFlags_OpenOnArrow | ImGuiTreeNodeFlags_OpenOnDoubleClick;
    if (leaf) {
        flags |= ImGuiTreeNodeFlags_Leaf;
    }
    if (isRoot) {
        flags |= ImGuiTreeNodeFlags_DefaultOpen;
    }
    if (current) {
        flags |= ImGuiTreeNodeFlags_Selected;
    }
    if (isRoot) {
        PushFontIf(_fonts.bold);
    }
    const bool open = ImGui::TreeNodeEx(id.c_str(), flags, "%s %s", icon, node.name.c_str());
    if (isRoot) {
        PopFontIf(_fonts.bold);
    }
    if (_revealCurrentFolder && current) {
        ImGui::SetScrollHereY();
    }
    // A click on the arrow or a double click that toggles the node does not navigate by that
    // click.
    if (ImGui::IsItemClicked() && !ImGui::IsItemToggledOpen()) {
        NavigateTo(node.path);
    }
    AcceptItemDrop(node.path, true);
    if (isRoot) {
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", id.c_str());
        }
        if (ImGui::BeginPopupContextItem("##RootContextMenu")) {
            if (IconMenuItem("Remove from Workspace", kRemoveGlyph, kIconColumn)) {
                _rootToRemove = node.path;
            }
            ImGui::EndPopup();
        }
    }
    if (open) {
        for (const FolderNode& child : node.subfolders) {
            ShowFolderTreeNode(child, false);
        }
        // Needed for leaves too: ImGui reports a leaf as open and pushes its ID, so the pop
        // belongs to the test of open and not to the presence of children.
        ImGui::TreePop();
    }
}

// Walks from the root to the open folder, drawing a caret with the subfolder list before each
// component. The parts come from a string taken at the start, so after a click the rest of the old
// path is still drawn in this frame.
void AssetBrowser::ShowBreadcrumb() {
    const tarvo::Path* root = _currentFolder.IsEmpty() ? nullptr : FindRootOf(_currentFolder);
    const FolderNode* rootNode = nullptr;
    if (root != nullptr) {
        for (const FolderNode& node : _rootNodes) {
            if (PathsEqualIgnoringCase(node.path, *root)) {
                rootNode = &node;
                break;
            }
        }
    }
    if (rootNode == nullptr) {
        ImGui::TextUnformatted("No folder open.");
        ImGui::Separator();
        return;
    }
    // Copies: a click below navigates, which may change what these point at.
    const tarvo::Path rootPath = *root;
    const std::string relative = _currentFolder.RelativeToParent(rootPath);
    if (TextButton(rootNode->name.c_str())) {
        NavigateTo(rootPath);
    }
    AcceptItemDrop(rootPath, true);
    tarvo::Path accumulated = rootPath;
    size_t start = 0;
    // For the relative path "rigid/boxes" the first round takes "rigid" and sets start to 6, the
    // second takes "boxes" and sets start past the end, which ends the loop. Empty parts from a
    // doubled slash are skipped.
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string component = relative.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        ImGui::SameLine();
        ShowBreadcrumbChildren(accumulated);
        ImGui::SameLine();
        accumulated = accumulated / component;
        // The accumulated path is the ID, so a path such as "box/box" gives two distinct buttons.
        ImGui::PushID(accumulated.AsFilesystemPath().native().c_str());
        if (TextButton(component.c_str())) {
            NavigateTo(accumulated);
        }
        AcceptItemDrop(accumulated, true);
        ImGui::PopID();
    }
    const FolderNode* last = FindFolderNode(accumulated);
    // A trailing caret appears only when the open folder has subfolders; the carets between
    // components need no such test, as a child follows them.
    if (last != nullptr && !last->subfolders.empty()) {
        ImGui::SameLine();
        ShowBreadcrumbChildren(accumulated);
    }
    ImGui::Separator();
}

void AssetBrowser::ShowBreadcrumbChildren(const tarvo::Path& folder) {
    // OpenPopup and BeginPopup must run under the same ID stack. Pushing the folder's path gives
    // each caret its own popup although they all use one popup name.
    ImGui::PushID(folder.AsFilesystemPath().native().c_str());
    ImGui::PushID("##caret");
    PushFontIf(_fonts.regularLarge);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    const bool clicked = IconTextButton(kCaretGlyph, "Subfolders");
    ImGui::PopStyleColor();
    PopFontIf(_fonts.regularLarge);
    if (clicked) {
        ImGui::OpenPopup("##BreadcrumbChildren");
    }
    if (ImGui::BeginPopup("##BreadcrumbChildren")) {
        const FolderNode* node = FindFolderNode(folder);
        if (node != nullptr && !node->subfolders.empty()) {
            // The subfolders' paths are copied before a choice navigates away.
            tarvo::Path chosen;
            for (const FolderNode& child : node->subfolders) {
                if (IconMenuItem(child.name.c_str(), kFolderGlyph, kIconColumn)) {
                    chosen = child.path;
                }
            }
            if (!chosen.IsEmpty()) {
                NavigateTo(chosen);
            }
        } else {
            ImGui::TextUnformatted("(no subfolders)");
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();
    ImGui::PopID();
}

void AssetBrowser::ShowFilterPane(float width, bool stacked) {
    if (ImGui::BeginChild("##AssetFilters", ImVec2(width, 0.0f), true)) {
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (ImGui::InputTextWithHint("##NameFilter", FilterHint(), _nameFilter.InputBuf,
                                     IM_ARRAYSIZE(_nameFilter.InputBuf))) {
            // The field edits the filter's buffer in place; ImGuiTextFilter matches against the
            // terms parsed from it, which change only with Build.
            _nameFilter.Build();
        }
        WindowColorSeparator();
        const AssetBrowserSettings& settings = Settings();
        // The rows take their labels by index from kKindFilterLabels, the array that ShowWindow
        // also measures for the pane's width and stacked height. A new kind therefore needs an
        // entry in both, in the same order.
        const struct {
            const char* label;
            ImU32 color;
            int toggle;
            bool shown;
        } swatches[] = {
            {kKindFilterLabels[0], IM_COL32(134, 197, 62, 255), static_cast<int>(AssetKind::RenderModel), true},
            {kKindFilterLabels[1], IM_COL32(0, 128, 255, 255), static_cast<int>(AssetKind::TarvoModel), true},
            {kKindFilterLabels[2], IM_COL32(128, 128, 255, 255), static_cast<int>(AssetKind::TarvoPrefab), true},
            {kKindFilterLabels[3], IM_COL32(255, 165, 0, 255), static_cast<int>(AssetKind::Bot), true},
            {kKindFilterLabels[4], IM_COL32(0, 206, 209, 255), static_cast<int>(AssetKind::CadModel), true},
            {kKindFilterLabels[5], IM_COL32(255, 255, 255, 255), kImportableFilter, settings.showImportableFiles},
            {kKindFilterLabels[6], IM_COL32(192, 192, 192, 192), static_cast<int>(AssetKind::Unknown),
             settings.showUnknownFiles},
        };
        for (const auto& swatch : swatches) {
            if (swatch.shown && StripeButton(swatch.label, swatch.color, !GetKindFilter(swatch.toggle),
                                             ImGui::GetContentRegionAvail().x)) {
                ToggleKindFilter(swatch.toggle, ImGui::GetIO().KeyCtrl);
            }
        }
    }
    ImGui::EndChild();
    if (!stacked) {
        ShowPaneSplitter("##AssetFiltersSplitter", width, _filterPaneWidth);
    }
}

void AssetBrowser::ShowSettingsPopup() {
    // The gear sits at the right end of the breadcrumb's row. The cursor is put back afterwards,
    // so the content below starts where the breadcrumb left off.
    const ImVec2 cursor = ImGui::GetCursorPos();
    const float glyph = ImGui::CalcTextSize(kGearGlyph).x;
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - glyph, ImGui::GetWindowContentRegionMin().y));
    if (IconTextButton(kGearGlyph, "Asset Browser settings")) {
        ImGui::OpenPopup("##AssetBrowserSettings");
    }
    ImGui::SetCursorPos(cursor);
    if (!ImGui::BeginPopup("##AssetBrowserSettings")) {
        return;
    }
    // Bound to the settings themselves: the next frame draws with them, the next save writes them.
    AssetBrowserSettings& settings = Settings();
    ImGui::MenuItem("Show Directory Tree", nullptr, &settings.showDirectoryTree);
    ImGui::MenuItem("Show Filters", nullptr, &settings.showFilters);
    ImGui::MenuItem("Show Importable Files", nullptr, &settings.showImportableFiles);
    ImGui::MenuItem("Show Unknown Files", nullptr, &settings.showUnknownFiles);
    WindowColorSeparator();
    if (ImGui::MenuItem("Sort by Path", nullptr, !settings.sortByType)) {
        settings.sortByType = false;
    }
    if (ImGui::MenuItem("Sort by Type", nullptr, settings.sortByType)) {
        settings.sortByType = true;
    }
    ImGui::Separator();
    if (ImGui::MenuItem("Load All Visible Assets")) {
        LoadAllVisibleAssets();
    }
    if (ImGui::BeginMenu("Save Thumbnails")) {
        for (const int size : {64, 128, 256, 512, 1024, 2048}) {
            const std::string label = std::to_string(size) + " x " + std::to_string(size);
            if (ImGui::MenuItem(label.c_str())) {
                ExportVisibleThumbnails(size);
            }
        }
        ImGui::EndMenu();
    }
    if (ImGui::MenuItem("Refresh")) {
        // Raises the flag only. RescanIfNeeded has already run in this frame, so the request is
        // taken up at the start of a later one, not while tiles are being built and drawn.
        _rescanNeeded = true;
    }
    ImGui::Separator();
    // The counts are summed anew over all roots in each frame, but only while the submenu is open.
    if (ImGui::BeginMenu("Stats")) {
        int folders = 0;
        int assets = 0;
        int loaded = 0;
        for (const FolderNode& root : _rootNodes) {
            AccumulateFolderStats(folders, assets, loaded, root);
        }
        ImGui::Text("Total Folders: %d", folders);
        ImGui::Text("Total Assets: %d", assets);
        ImGui::Text("Total Loaded Assets: %d", loaded);
        ImGui::EndMenu();
    }
    ImGui::EndPopup();
}

} // namespace ordwin::studio
