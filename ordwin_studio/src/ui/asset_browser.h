#pragma once

#include <imgui.h>

#include <array>
#include <chrono>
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
#include "ui/batch_rename.h"
#include "ui/folder_watch.h"

namespace ordwin::studio {

class AssetManager;
class IAssetBrowserHost;
class Importer;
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

// One entry of a batch rename: the editable stem (a folder's whole name, a file's display name)
// and what follows it in the file name (".tarvo.h5"; empty for a folder).
struct BatchRenameItem {
    tarvo::Path path;
    std::string stem;
    std::string extension;
    bool isFolder = false;
};

// A file that stopped a deletion and what still uses it.
struct BlockedDelete {
    tarvo::Path path;
    std::vector<IAssetReferencer*> referencers;
};

// What the tile menu asked the window to carry out at the start of the next frame.
enum class PendingOperation : int32_t { None = 0, Unload = 1, Reload = 2, Delete = 3 };

// The browser's clipboard of paths (separate from the system clipboard).
enum class ClipboardMode : int32_t { Empty = 0, Copy = 1, Cut = 2 };

// The selection as the tile menu sees it, gathered once per menu frame.
struct SelectionFacts {
    int count = 0;
    int folders = 0;
    int loaded = 0;
    bool sameKind = true;
    AssetKind commonKind = AssetKind::Unknown;
    bool saveable = true;
    int bots = 0;
    // Some loaded asset is used by a referencer (any, the selection's own included).
    bool counted = false;
    // Files not loaded whose names give a kind.
    int loadable = 0;
    // Something outside the selection uses a selected file or a file below a selected folder.
    bool blocked = false;
    // "Replace With..." needs loaded files only, all of one known kind.
    bool OffersReplaceWith() const {
        return count > 0 && folders == 0 && loaded == count && sameKind && commonKind != AssetKind::Unknown;
    }
};

// The per-item outcome of a batch rename's rule: the new names, which of them are refused, and
// how many items change.
struct BatchRenamePlan {
    std::vector<std::string> newNames;
    std::vector<bool> conflicts;
    int changed = 0;
    bool CanApply() const;
};
BatchRenamePlan PlanBatchRename(const std::vector<BatchRenameItem>& items, const BatchRenameOptions& options);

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
// The widths the folder tree and the filter pane are drawn with (0 for one not shown): as set where
// both fit in `room`, else the tree gives way down to `treeMinimum` first, the filter pane down to
// `filterMinimum` (its hint whole). Where the two smallest widths do not fit side by side, the
// panes are stacked: one column as wide as the wider of them, the tree above the filter pane, so
// that the tree keeps its folders' names (an 800 x 600 window's asset browser is 264 wide).
struct PaneWidths {
    float tree = 0.0f;
    float filter = 0.0f;
    bool stacked = false;
};
PaneWidths FitPaneWidths(float tree, float filter, float room, float filterMinimum, float treeMinimum = 40.0f);

class AssetBrowser {
public:
    // Null (and logged) when either is missing. The roots stored in the settings come back at once.
    static std::unique_ptr<AssetBrowser> Create(IAssetBrowserHost* host, AssetManager* assetManager);
    ~AssetBrowser();
    AssetBrowser(const AssetBrowser&) = delete;
    AssetBrowser& operator=(const AssetBrowser&) = delete;

    // The folder model. The trees are rebuilt from scratch only when a rescan was asked for: by
    // the studio's own writes, and by the file system's notices of changes to the shown folder.
    void RescanIfNeeded();
    void RequestRescan() { _rescanNeeded = true; }
    // Asks for a rescan when the shown folder's entries changed; notices rescan at most once
    // every kNoticeRescanInterval, so a folder that another program keeps writing into costs
    // one bounded scan a second. The window polls once a frame.
    void PollFolderWatch();
    static constexpr std::chrono::milliseconds kNoticeRescanInterval{1000};
    bool IsRescanNeeded() const { return _rescanNeeded; }
    const std::vector<tarvo::Path>& GetRoots() const { return _roots; }
    const std::vector<FolderNode>& GetRootNodes() const { return _rootNodes; }
    // Depth first through the roots in order; null when no scanned folder has the path.
    const FolderNode* FindFolderNode(const tarvo::Path& path) const;
    // The first root the path is inside, or null.
    const tarvo::Path* FindRootOf(const tarvo::Path& path) const;
    // The regular files below the folder, at most fileFolderLimit entries visited; truncated (when
    // given) tells whether the folder holds more than that.
    std::vector<tarvo::Path> CollectFilesRecursive(const tarvo::Path& folder, bool* truncated = nullptr) const;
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
    // The anchor is left as it is.
    void SetSelection(std::set<tarvo::Path> selection) { _selection = std::move(selection); }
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
    // What confirming the edit with the name, or abandoning it, does (the tile's editor calls them).
    void CommitRenameEdit(const std::string& name);
    void CancelRenameEdit();
    const tarvo::Path& GetRenameTarget() const { return _renameTarget; }
    const std::string& GetRenameText() const { return _renameText; }
    bool IsRenameValid() const { return _renameValid; }
    // Why the typed name is refused (shown under the field); empty while it is valid.
    const std::string& GetRenameRefusal() const { return _renameRefusal; }

    // Starts the name edit of an item just created or duplicated: it is selected alone, commit
    // (when given) runs with the confirmed name, and abandoning the edit deletes the item again.
    void BeginRenaming(const tarvo::Path& path, std::string initialName, std::function<void(const std::string&)> commit);
    // Renames on disk and moves every loaded asset below (or at) the item with its references.
    // True when the item has the wanted name afterwards, also when nothing had to be done. A name
    // must be a plain name: no separator, not "." or "..".
    bool RenameFolder(const tarvo::Path& folder, const std::string& newName);
    bool RenameAsset(const tarvo::Path& file, const std::string& newStem);
    // Deletes files and folders for good after the reference check; false, with nothing changed,
    // when something outside the items still uses one of their files ("Cannot Delete" opens) or a
    // folder holds more than the check covers.
    bool DeleteItems(const std::set<tarvo::Path>& items);
    // Whether a referencer other than the selected assets uses the path.
    bool IsReferencedOutsideSelection(const tarvo::Path& path) const;
    // The pending unload, reload or delete of the tile menu; the first step of every frame.
    void RunPendingOperation();
    void RequestPendingOperation(PendingOperation operation, const std::set<tarvo::Path>& items);
    // Copies never overwrite (existing files stay, folders merge) and a folder is never copied into
    // itself; moves skip an item whose destination exists. Loaded assets follow a move. True when
    // any item went.
    bool CopyItemsInto(const std::set<tarvo::Path>& items, const tarvo::Path& folder);
    bool MoveItemsInto(const std::set<tarvo::Path>& items, const tarvo::Path& folder);
    // Copies or moves the clipboard's items into the folder, then empties the clipboard.
    void PasteInto(const tarvo::Path& folder);
    void SetClipboard(ClipboardMode mode, const std::set<tarvo::Path>& items);
    ClipboardMode GetClipboardMode() const { return _clipboardMode; }
    const std::set<tarvo::Path>& GetClipboard() const { return _clipboard; }
    // The tile's copy under a free name beside it, put into the name edit.
    void DuplicateItem(const TileItem& tile);
    // One new folder level; false for an empty or unplain name, an existing entry or a failure.
    bool CreateFolder(const tarvo::Path& parent, const std::string& name);
    // A new mod bot file "Mod Bot.ordwin_bot" (or a free variant) in the folder on the base bot.
    void CreateModBotAsset(const tarvo::Path& folder, const tarvo::Path& baseBot);
    // The content area's creation entries, in the open folder.
    void CreateNewFolder();
    void CreateBot();
    void CreatePrefab();
    void CreateRootMarker();

    // The tile menu.
    SelectionFacts ComputeSelectionFacts() const;
    void ShowItemContextMenuContents(const TileItem& tile, const Asset* asset);
    void ShowPasteMenuItem(const tarvo::Path& folder);
    // Makes the item just drawn a drop target for dragged tiles into the folder.
    void AcceptItemDrop(const tarvo::Path& folder, bool notAllowed);

    // The dialogs, drawn after the tiles.
    void ShowCannotDeletePopup();
    void ShowBatchRenamePopup();
    void ShowReplaceWithPopup();
    // The batch rename's two phases through temporary names; true when every item got its name.
    bool ApplyBatchRenames(const std::vector<BatchRenameItem>& items, const std::vector<std::string>& newNames);
    // What the dialogs work on, for the menu and for tests.
    void OpenBatchRename(const std::set<tarvo::Path>& items);
    void OpenReplaceWith(const std::set<tarvo::Path>& targets, AssetKind kind);
    const std::vector<BlockedDelete>& GetBlockedDeletes() const { return _blockedDeletes; }
    const std::vector<BatchRenameItem>& GetBatchRenameItems() const { return _batchRenameItems; }
    BatchRenameOptions& GetBatchRenameOptions() { return _batchRenameOptions; }
    const std::set<tarvo::Path>& GetReplaceTargets() const { return _replaceTargets; }
    std::string& GetReplacementPath() { return _replacementPath; }
    PendingOperation GetPendingOperation() const { return _pendingOperation; }

    // The "Asset Browser" window, once a frame; the flag is cleared when the user closes it.
    void ShowWindow(bool* open);
    void ShowFilterPane(float width, bool stacked = false);
    void ShowSettingsPopup();
    void ShowFolderTreeNode(const FolderNode& node, bool isRoot);
    void ShowBreadcrumb();
    void ShowBreadcrumbChildren(const tarvo::Path& folder);

private:
    AssetBrowser(IAssetBrowserHost* host, AssetManager* assetManager);
    AssetBrowserSettings& Settings() const;
    // fileFolderLimit as a running browser takes it: out of range gives the default.
    int32_t FileFolderLimit() const;
    void LoadRootsFromSettings();
    void ScanFolder(const tarvo::Path& folder, const std::filesystem::path& canonicalFolder, FolderNode& node,
                    int32_t& budget);
    bool IsTileHidden(const TileItem& tile, bool filterActive) const;
    // Before the trees the tiles point into change.
    void DropTiles();
    void ShowFolderTree(float width, float height = 0.0f);
    // A vertical bar after the last item that widens or narrows it by dragging.
    // A splitter after a pane drawn `shown` wide; a drag sets the pane's width from there.
    void ShowPaneSplitter(const char* id, float shown, float& width);
    void ShowContentContextMenu();
    void HandleKeyboard(bool renaming);
    // One referencer row of the dialogs; with buttons a click selects it or brings its editor
    // forward, and true asks to close the dialog.
    bool ShowReferencerRow(IAssetReferencer* referencer, bool buttons);
    // The rename of an existing tile, started by its menu.
    void StartRenamingTile(const TileItem& tile);
    // The commit of a new bot or mod bot: the file renamed, then its name field set to match.
    void CommitNewBot(const std::string& newName, bool saveName);
    // One tile at display position i: drawing, tooltip, drag source and mouse handling. False when
    // it was skipped (its file went while a rescan is pending). clicked is set when the tile took a
    // click; toOpen when a double-click asks to open an asset at the end of the frame.
    bool ShowTile(const TileItem& tile, int index, float size, bool& clicked, Asset*& toOpen);
    void ShowTileTooltip(const TileItem& tile, Asset* asset);
    void ShowTileDragSource(const TileItem& tile, Asset* asset, bool selected, float size);
    void HandleTileClick(const TileItem& tile, int index, Asset* asset, bool selected, bool renaming, bool& clicked,
                         Asset*& toOpen);
    // Why the typed name cannot be the tile's: empty when it can.
    std::string RenameRefusal(const TileItem& tile) const;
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

    IAssetBrowserHost* _host = nullptr;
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
    FolderWatch _folderWatch;
    bool _noticePending = false;
    std::chrono::steady_clock::time_point _lastNoticeRescan{};
    std::vector<TileItem> _tiles;
    std::vector<int32_t> _visibleTiles;
    // What the tile list was built from.
    const FolderNode* _tilesNode = nullptr;
    bool _tilesFiltered = false;
    tarvo::Path _renameTarget;
    std::string _renameText;
    bool _renameValid = true;
    std::string _renameRefusal;
    std::function<void(const std::string&)> _renameCommit;
    std::function<void()> _renameCancel;
    std::vector<AssetBrowserDragItem> _dragItems;
    bool _openCannotDeletePopup = false;
    std::vector<BlockedDelete> _blockedDeletes;
    bool _openBatchRenamePopup = false;
    std::vector<BatchRenameItem> _batchRenameItems;
    BatchRenameOptions _batchRenameOptions;
    bool _openReplaceWithPopup = false;
    std::set<tarvo::Path> _replaceTargets;
    AssetKind _replaceKind = AssetKind::Unknown;
    std::string _replacementPath;
    ClipboardMode _clipboardMode = ClipboardMode::Empty;
    std::set<tarvo::Path> _clipboard;
    PendingOperation _pendingOperation = PendingOperation::None;
    std::set<tarvo::Path> _pendingItems;
    // The panes' widths: this UI library's child windows cannot be resized by their edge.
    float _folderTreeWidth = 200.0f;
    float _filterPaneWidth = -1.0f;
    TileGrid _grid;
    Fonts _fonts;
    // A root removed from the tree's menu goes after the tree is drawn, which walks the roots.
    tarvo::Path _rootToRemove;
};

} // namespace ordwin::studio
