#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assets/asset.h"
#include "tarvo_renderer/path.h"
#include "ui/asset_tiles.h"

namespace ordwin::studio {

class AssetManager;
class Importer;
class OrdwinStudio;
struct AssetBrowserSettings;

// One scanned regular file.
struct FileEntry {
    // The file name with its extension.
    std::string name;
    // GetAssetStem of the path: wheel.tarvo.h5 shows as wheel.
    std::string displayName;
    tarvo::Path path;
    AssetKind kind = AssetKind::Unknown;
    // Only for a file of kind Unknown: the first importer that takes its extension. A file with an
    // importer is importable; one without, of kind Unknown, is an unknown file.
    Importer* importer = nullptr;
};

// One scanned folder, owning its whole subtree.
struct FolderNode {
    std::string name;
    tarvo::Path path;
    std::vector<FolderNode> subfolders;
    std::vector<FileEntry> files;
    // A workspace root marker lies in this very folder (not only above it).
    bool hasRootMarker = false;
};

// One tile of the content area. It points into the scanned trees, which a rescan replaces: tiles
// are rebuilt every frame.
struct TileItem {
    tarvo::Path path;
    // The file name with its extension, or the folder's name.
    std::string name;
    bool isFolder = false;
    const FileEntry* file = nullptr;
    const FolderNode* folder = nullptr;
};

// The kind filter toggles: one per AssetKind value (0 to 6) and this one for importable files.
inline constexpr int kImportableFilter = 7;
inline constexpr int kKindFilterCount = 8;

// The tile grid of a content area avail pixels wide: as many columns of 100 x scale as fit with the
// spacing; full rows stretch their tiles up to 120 x scale, a single short row keeps 100 x scale.
struct TileGrid {
    int columns = 1;
    float tileSize = 100.0f;
};
TileGrid ComputeTileGrid(float avail, float spacing, float scale, int tileCount);

// The browser's fixed orders. Names sort as byte strings (upper case before lower case, part10
// before part2): a folder's subfolders and files by name, and with "Sort by Type" the visible tiles
// stably by folder first, then by kind value.
void SortFolderEntries(FolderNode& node);
void SortVisibleTilesByType(const std::vector<TileItem>& tiles, std::vector<int32_t>& visibleTiles);

// The first node of the tree, depth first (the node itself first), whose path equals the path.
const FolderNode* FindFolderNode(const FolderNode& node, const tarvo::Path& path);
bool PathsEqualIgnoringCase(const tarvo::Path& a, const tarvo::Path& b);

// The PNG file names of a thumbnail export of assets with these names, in order: name.png, and for
// a name already taken in this export (letter case ignored) name_2.png, name_3.png, ...
std::vector<std::string> MakeThumbnailFileNames(const std::vector<std::string>& assetNames);

// The asset browser: the workspace's root folders, each scanned into a tree within the entry limit,
// one open folder shown as tiles, the navigation history, filters and the selection. Everything
// runs on the UI thread.
class AssetBrowser {
public:
    // Null (and logged) when either is missing. The roots stored in the settings come back at once.
    static std::unique_ptr<AssetBrowser> Create(OrdwinStudio* studio, AssetManager* assetManager);
    ~AssetBrowser();
    AssetBrowser(const AssetBrowser&) = delete;
    AssetBrowser& operator=(const AssetBrowser&) = delete;

    // The folder model. The trees are rebuilt from scratch only when a rescan was asked for;
    // nothing watches the file system.
    void RescanIfNeeded();
    void RequestRescan() { _rescanNeeded = true; }
    bool IsRescanNeeded() const { return _rescanNeeded; }
    const std::vector<tarvo::Path>& GetRoots() const { return _roots; }
    const std::vector<FolderNode>& GetRootNodes() const { return _rootNodes; }
    // Depth first through the roots in order; null when no scanned folder has the path.
    const FolderNode* FindFolderNode(const tarvo::Path& path) const;
    // The first root the path is inside, or null.
    const tarvo::Path* FindRootOf(const tarvo::Path& path) const;
    // The regular files below the folder, at most fileFolderLimit entries visited.
    std::vector<tarvo::Path> CollectFilesRecursive(const tarvo::Path& folder) const;
    // One file tile per file of the node, then the same for its subfolders in order.
    static void CollectFileTiles(const FolderNode& node, std::vector<TileItem>& tiles);
    // Adds the node's subfolders, files and loaded files to the counts, then its subfolders'.
    void AccumulateFolderStats(int& folders, int& assets, int& loadedAssets, const FolderNode& node) const;

    // Navigation. NavigateTo records a history entry (none for the current entry, in any letter
    // case) and drops the forward entries; SetCurrentFolder only opens the folder.
    void NavigateTo(const tarvo::Path& folder);
    void SetCurrentFolder(const tarvo::Path& folder);
    void GoBack();
    void GoForward();
    const tarvo::Path& GetCurrentFolder() const { return _currentFolder; }
    const std::vector<tarvo::Path>& GetHistory() const { return _history; }
    int32_t GetHistoryIndex() const { return _historyIndex; }

    // Workspace roots. AddRoot refuses (false, logged) a folder holding more than fileFolderLimit
    // entries; otherwise the folder becomes a root unless one already holds it (roots inside it
    // go), the folders its root file lists follow, and the settings are saved. True also when
    // nothing had to be added.
    bool AddRoot(const tarvo::Path& folder);
    bool ExceedsFileFolderLimit(const tarvo::Path& folder) const;
    void AddRootUnchecked(const tarvo::Path& folder);
    void RemoveRoot(const tarvo::Path& folder);
    void ClearRoots();
    void StoreRootsInSettings();

    // Selection: paths ordered by their lower-case text, letter case ignored.
    void ClearSelection();
    // Selects the asset's path alone and opens its folder with a history entry (null clears).
    void SelectAsset(Asset* asset);
    const std::set<tarvo::Path>& GetSelection() const { return _selection; }
    int32_t GetSelectionAnchor() const { return _selectionAnchor; }

    // Filters: the kind toggles (kImportableFilter for importable files) and the name filter.
    bool IsFilterActive() const;
    bool GetKindFilter(int index) const { return _kindFilters[static_cast<size_t>(index)]; }
    // What a click on a swatch does: flips the toggle, or with exclusive set makes it the only one.
    void ToggleKindFilter(int index, bool exclusive);
    ImGuiTextFilter& GetNameFilter() { return _nameFilter; }

    // The tiles of the open folder as the window shows them this frame: every file below it while a
    // filter is active, else its subfolders then its files; the visible ones in display order. The
    // list is built again only when the folder, the filter's activity or the trees changed.
    void BuildTiles();
    const std::vector<TileItem>& GetTiles() const { return _tiles; }
    const std::vector<int32_t>& GetVisibleTiles() const { return _visibleTiles; }
    // What the last drag of tiles carries (the "AssetBrowserItem" payload points at this list).
    const std::vector<AssetBrowserDragItem>& GetDragItems() const { return _dragItems; }
    // The grid of the last frame drawn.
    const TileGrid& GetTileGrid() const { return _grid; }
    // The settings popup's bulk actions: every visible file not loaded yet is loaded; the loaded
    // visible assets that draw thumbnails are saved as size x size PNG files into a folder the
    // user picks.
    void LoadAllVisibleAssets();
    void ExportVisibleThumbnails(int size);
    // Writes the thumbnails of the assets at the paths (those still loaded) into the folder.
    void ExportThumbnails(const std::vector<tarvo::Path>& assets, int size, const tarvo::Path& folder);

    // An edit of a tile's name in place: while the target is set its tile shows the editor over
    // the text, keeps the validity up to date and calls commit (with the new name) or cancel.
    // Commit and cancel end the edit themselves (EndRenameEdit).
    void StartRenameEdit(const tarvo::Path& target, std::string text, std::function<void(const std::string&)> commit,
                         std::function<void()> cancel);
    void EndRenameEdit();
    const tarvo::Path& GetRenameTarget() const { return _renameTarget; }
    const std::string& GetRenameText() const { return _renameText; }
    bool IsRenameValid() const { return _renameValid; }

    // The "Asset Browser" window, once a frame; the flag is cleared when the user closes it.
    void ShowWindow(bool* open);
    void ShowFilterPane(float width);
    void ShowSettingsPopup();
    void ShowFolderTreeNode(const FolderNode& node, bool isRoot);
    void ShowBreadcrumb();
    void ShowBreadcrumbChildren(const tarvo::Path& folder);

private:
    AssetBrowser(OrdwinStudio* studio, AssetManager* assetManager);
    AssetBrowserSettings& Settings() const;
    // fileFolderLimit as a running browser takes it: out of range gives the default.
    int32_t FileFolderLimit() const;
    void LoadRootsFromSettings();
    void ScanFolder(const tarvo::Path& folder, const std::filesystem::path& canonicalFolder, FolderNode& node,
                    int32_t& budget);
    bool IsTileHidden(const TileItem& tile, bool filterActive) const;
    // Before the trees the tiles point into change.
    void DropTiles();
    void ShowFolderTree();
    // A vertical bar after the last item that widens or narrows it by dragging.
    void ShowPaneSplitter(const char* id, float& width);
    void ShowContentContextMenu();
    // One tile at display position i: drawing, tooltip, drag source and mouse handling. False when
    // it was skipped (its file went while a rescan is pending). clicked is set when the tile took a
    // click; toOpen when a double-click asks to open an asset at the end of the frame.
    bool ShowTile(const TileItem& tile, int index, float size, bool& clicked, Asset*& toOpen);
    void ShowTileTooltip(const TileItem& tile, Asset* asset);
    void ShowTileDragSource(const TileItem& tile, Asset* asset, bool selected, float size);
    void HandleTileClick(const TileItem& tile, int index, Asset* asset, bool selected, bool renaming, bool& clicked,
                         Asset*& toOpen);
    bool RenameCandidateTaken(const TileItem& tile) const;
    // The fonts of this frame's tiles and panes, looked up once a frame; null where the
    // application has none (the current font is used then).
    struct Fonts {
        ImFont* folderTileIcons = nullptr;
        ImFont* assetTileIcons = nullptr;
        ImFont* regularSmall = nullptr;
        ImFont* regularLarge = nullptr;
        ImFont* bold = nullptr;
        ImFont* boldLarge = nullptr;
    };
    void LookUpFonts();

    OrdwinStudio* _studio = nullptr;
    AssetManager* _assetManager = nullptr;
    std::array<bool, kKindFilterCount> _kindFilters{};
    ImGuiTextFilter _nameFilter;
    std::set<tarvo::Path> _selection;
    int32_t _selectionAnchor = -1;
    bool _scrollToSelection = false;
    std::vector<tarvo::Path> _roots;
    std::vector<FolderNode> _rootNodes;
    tarvo::Path _currentFolder;
    bool _revealCurrentFolder = false;
    std::vector<tarvo::Path> _history;
    int32_t _historyIndex = -1;
    bool _rescanNeeded = true;
    std::vector<TileItem> _tiles;
    std::vector<int32_t> _visibleTiles;
    // What the tile list was built from.
    const FolderNode* _tilesNode = nullptr;
    bool _tilesFiltered = false;
    tarvo::Path _renameTarget;
    std::string _renameText;
    bool _renameValid = true;
    std::function<void(const std::string&)> _renameCommit;
    std::function<void()> _renameCancel;
    std::vector<AssetBrowserDragItem> _dragItems;
    // The panes' widths: this UI library's child windows cannot be resized by their edge.
    float _folderTreeWidth = 200.0f;
    float _filterPaneWidth = -1.0f;
    TileGrid _grid;
    Fonts _fonts;
    // A root removed from the tree's menu goes after the tree is drawn, which walks the roots.
    tarvo::Path _rootToRemove;
};

} // namespace ordwin::studio
