// The asset browser's folder model: creation, the bounded scan of the workspace roots, the
// orderings, navigation, the roots themselves, selection and the filters that pick the tiles.

#include "ui/asset_browser.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "app/app_settings.h"
#include "app/file_dialog.h"
#include "assets/asset_manager.h"
#include "io/importer.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "ui/asset_browser_host.h"

namespace ordwin::studio {

namespace fs = std::filesystem;

namespace {

// The folder's last path component; the root "/" has none and names itself.
std::string FolderName(const tarvo::Path& path) {
    // A path that ends in a separator can have an empty last component, so the parent's is tried
    // next: "/data/" gives "data".
    std::string name = path.GetFilename();
    if (name.empty()) {
        name = path.GetParentPath().GetFilename();
    }
    return name.empty() ? path.ToString() : name;
}

// Whether folder is the ancestor folder itself or lies below it (both canonical).
bool IsSameOrBelow(const fs::path& folder, const fs::path& ancestor) {
    // The comparison goes component by component, not by characters: "/a/bc" is not below "/a/b",
    // while "/a/b/c" is, and so is "/a/b" itself. It reads no disk, so both paths must have their
    // links resolved beforehand.
    auto a = ancestor.begin();
    auto f = folder.begin();
    for (; a != ancestor.end(); ++a, ++f) {
        // A trailing separator leaves an empty last element.
        if (a->empty()) {
            continue;
        }
        if (f == folder.end() || *f != *a) {
            return false;
        }
    }
    return true;
}

constexpr int32_t kDefaultFileFolderLimit = 5000;

} // namespace

// Sizes are in pixels after scaling. With avail 500, spacing 10 and scale 1, 500 / 110 gives 4
// columns, and four or more tiles stretch to (500 - 40) / 4 = 115. With avail 540 the stretch
// would be 125 and is held at 120. Fewer tiles than columns keep the smallest size, so a short row
// does not grow. A very narrow area still gets one column, which also keeps the division from
// being by zero.
TileGrid ComputeTileGrid(float avail, float spacing, float scale, int tileCount) {
    const float smallest = 100.0f * scale;
    TileGrid grid;
    grid.columns = std::max(1, static_cast<int>(avail / (smallest + spacing)));
    grid.tileSize = smallest;
    if (tileCount >= grid.columns) {
        const float stretched = (avail - static_cast<float>(grid.columns) * spacing) / static_cast<float>(grid.columns);
        grid.tileSize = std::clamp(stretched, smallest, 120.0f * scale);
    }
    return grid;
}

// The directory iterator gives entries in no particular order, so the scan needs this to show a
// steady list. Names compare by character code, which puts "Zeta" before "alpha".
void SortFolderEntries(FolderNode& node) {
    std::sort(node.subfolders.begin(), node.subfolders.end(),
              [](const FolderNode& a, const FolderNode& b) { return a.name < b.name; });
    std::sort(node.files.begin(), node.files.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
}

// Reorders the indices and leaves the tiles where they are. The sort is stable, so tiles of one
// kind keep the order they came in.
void SortVisibleTilesByType(const std::vector<TileItem>& tiles, std::vector<int32_t>& visibleTiles) {
    std::stable_sort(visibleTiles.begin(), visibleTiles.end(), [&](int32_t left, int32_t right) {
        const TileItem& a = tiles[static_cast<size_t>(left)];
        const TileItem& b = tiles[static_cast<size_t>(right)];
        if (a.isFolder != b.isFolder) {
            return a.isFolder;
        }
        if (a.isFolder) {
            // Two folders must compare as equal, both to keep their order and because a folder
            // tile has no file entry to read a kind from.
            return false;
        }
        return static_cast<int32_t>(a.file->kind) < static_cast<int32_t>(b.file->kind);
    });
}

// Depth first, with the node itself tested before its children. The result points into the tree
// and lasts only until the tree is rebuilt or cleared.
const FolderNode* FindFolderNode(const FolderNode& node, const tarvo::Path& path) {
    if (node.path == path) {
        return &node;
    }
    for (const FolderNode& child : node.subfolders) {
        if (const FolderNode* found = FindFolderNode(child, path)) {
            return found;
        }
    }
    return nullptr;
}

bool PathsEqualIgnoringCase(const tarvo::Path& a, const tarvo::Path& b) {
    return a.AsLowercaseString() == b.AsLowercaseString();
}

// Names are compared in lower case so that two files do not overwrite each other on a file system
// that ignores case. "Rock", "rock", "Rock" become "Rock.png", "rock_2.png", "Rock_3.png". The
// result has one name per input, in the same order, which ExportThumbnails relies on to pair them
// by index.
std::vector<std::string> MakeThumbnailFileNames(const std::vector<std::string>& assetNames) {
    std::set<std::string> taken;
    const auto lower = [](std::string text) {
        // The lambda takes an unsigned char because tolower is undefined for the negative values
        // that bytes above 127 can have as plain char.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    std::vector<std::string> names;
    names.reserve(assetNames.size());
    for (const std::string& name : assetNames) {
        std::string candidate = name + ".png";
        for (int counter = 2; taken.count(lower(candidate)) != 0; ++counter) {
            candidate = name + "_" + std::to_string(counter) + ".png";
        }
        taken.insert(lower(candidate));
        names.push_back(std::move(candidate));
    }
    return names;
}

// Returns null when either pointer is null, so the caller has to test the result. Past this check
// the members use both pointers without testing them again.
std::unique_ptr<AssetBrowser> AssetBrowser::Create(IAssetBrowserHost* host, AssetManager* assetManager) {
    if (host == nullptr || assetManager == nullptr) {
        TARVO_LOG_ERROR("AssetBrowser requires valid studio and asset manager references!");
        return nullptr;
    }
    std::unique_ptr<AssetBrowser> browser(new AssetBrowser(host, assetManager));
    // Roots added before the first frame (an auto-loaded folder) join the stored ones instead of
    // replacing them in the settings.
    browser->LoadRootsFromSettings();
    return browser;
}

AssetBrowser::AssetBrowser(IAssetBrowserHost* host, AssetManager* assetManager)
    : _host(host), _assetManager(assetManager) {}

AssetBrowser::~AssetBrowser() = default;

// Hands out the host's own settings, not a copy: what is written through this reference is what
// the host's SaveSettings finds.
AssetBrowserSettings& AssetBrowser::Settings() const {
    return _host->GetAssetBrowserSettings();
}

// A setting outside 1 to 1000000 counts as unset: 0 and 2000000 both give 5000. The upper bound
// also keeps the counters derived from the limit far from overflow.
int32_t AssetBrowser::FileFolderLimit() const {
    const int32_t limit = Settings().fileFolderLimit;
    return limit >= 1 && limit <= 1000000 ? limit : kDefaultFileFolderLimit;
}

// Appends to _roots without clearing it. Stored paths that do not exist at this moment are
// skipped, and the error code keeps a failing lookup from throwing.
void AssetBrowser::LoadRootsFromSettings() {
    for (const std::string& entry : Settings().rootPaths) {
        std::error_code error;
        if (!entry.empty() && fs::exists(fs::path(entry), error)) {
            _roots.emplace_back(entry);
        }
    }
}

void AssetBrowser::RescanIfNeeded() {
    if (!_rescanNeeded) {
        return;
    }
    _rescanNeeded = false;
    // The tiles point into _rootNodes, which is replaced below, so they have to go first.
    DropTiles();
    // With no roots left the stored list is read again. This is why removing or clearing roots
    // must also update the settings: a path left there would come back here.
    if (_roots.empty()) {
        LoadRootsFromSettings();
        if (!_roots.empty() && _currentFolder.IsEmpty()) {
            NavigateTo(_roots.front());
        }
    }
    const int32_t limit = FileFolderLimit();
    // One budget serves all roots in turn. With a limit of 5000, a first root that uses 4990
    // entries leaves 10 for the second.
    int32_t budget = limit;
    // Entry i of _rootNodes is the tree of _roots[i]. The vector gets its full size before the
    // scan, so the references handed to ScanFolder stay valid.
    _rootNodes.assign(_roots.size(), FolderNode{});
    for (size_t i = 0; i < _roots.size(); ++i) {
        std::error_code error;
        fs::path canonical = fs::canonical(_roots[i].AsFilesystemPath(), error);
        // A root that cannot be resolved, such as one deleted meanwhile, is scanned under its
        // plain path and ends up as a node without entries.
        if (error) {
            canonical = _roots[i].AsFilesystemPath();
        }
        ScanFolder(_roots[i], canonical, _rootNodes[i], budget);
    }
    if (budget < 1) {
        TARVO_LOG_WARNING(
            "Asset Browser: directory scan hit the %d-entry limit; the folder view is partial. Point at a "
            "more specific folder (or remove an over-large root).",
            limit);
    }
    if (_currentFolder.IsEmpty() && !_roots.empty()) {
        NavigateTo(_roots.front());
    }
}

// Fills the node depth first, so an early large subfolder can use up the budget before its
// siblings are reached. The canonical path travels along with the shown path because links are
// judged by where they really lead. A folder that cannot be opened leaves its node empty, and an
// error while iterating ends that folder's listing with what was found so far.
void AssetBrowser::ScanFolder(const tarvo::Path& folder, const fs::path& canonicalFolder, FolderNode& node,
                              int32_t& budget) {
    node.path = folder;
    node.name = FolderName(folder);
    // The library answers for every folder below a marked one too; the root icon belongs to the
    // folder that holds the marker.
    const fs::path marker = robotics::FindRootMarker(folder.AsFilesystemPath());
    node.hasRootMarker = !marker.empty() && tarvo::Path(marker.parent_path()) == folder;

    std::error_code error;
    fs::directory_iterator it(folder.AsFilesystemPath(), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (budget < 1) {
            break;
        }
        // Charged before the entry's type is known, so hidden folders and other skipped entries
        // count as well. That bounds the work done and not just the size of the tree.
        --budget;
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        std::error_code status;
        if (entry.is_directory(status)) {
            // Folders whose name starts with a dot are neither listed nor entered. Files with such
            // names are not filtered here.
            if (name.empty() || name[0] == '.') {
                continue;
            }
            // A link back to a folder this scan is inside (or above it) would nest the same
            // folders until the budget ends: it is left out.
            fs::path canonicalChild = canonicalFolder / name;
            if (entry.is_symlink(status)) {
                canonicalChild = fs::canonical(entry.path(), status);
                if (status || IsSameOrBelow(canonicalFolder, canonicalChild)) {
                    continue;
                }
            }
            FolderNode child;
            ScanFolder(folder / name, canonicalChild, child, budget);
            // The child is complete before it moves into the vector. Growth of the vector and the
            // sort below move nodes around, so pointers into a tree may be taken only after its
            // scan has ended.
            node.subfolders.push_back(std::move(child));
        } else if (entry.is_regular_file(status)) {
            FileEntry file;
            file.name = name;
            file.path = folder / name;
            file.displayName = GetAssetStem(file.path);
            file.kind = GetAssetKindFromFilename(name);
            // Importers are asked only about files without an asset kind of their own, so a file
            // given an importer here has the kind Unknown. IsTileHidden builds on that.
            if (file.kind == AssetKind::Unknown) {
                file.importer = _host->FindImporterForPath(file.path);
            }
            node.files.push_back(std::move(file));
        }
    }
    SortFolderEntries(node);
}

// Notices are collected and turned into at most one rescan per kNoticeRescanInterval, so a burst
// of file writes does not scan the trees each frame. A change that arrives too early stays pending
// and is served by a later call. The scan itself happens in RescanIfNeeded.
void AssetBrowser::PollFolderWatch() {
    _folderWatch.Watch(_currentFolder);
    _noticePending |= _folderWatch.TakeChanges();
    const auto now = std::chrono::steady_clock::now();
    if (_noticePending && now - _lastNoticeRescan >= kNoticeRescanInterval) {
        _noticePending = false;
        _lastNoticeRescan = now;
        _rescanNeeded = true;
    }
}

const FolderNode* AssetBrowser::FindFolderNode(const tarvo::Path& path) const {
    for (const FolderNode& root : _rootNodes) {
        if (const FolderNode* found = ordwin::studio::FindFolderNode(root, path)) {
            return found;
        }
    }
    return nullptr;
}

// The pointer refers to an element of _roots and is invalid once the roots change.
const tarvo::Path* AssetBrowser::FindRootOf(const tarvo::Path& path) const {
    for (const tarvo::Path& root : _roots) {
        if (path.IsDescendantOf(root)) {
            return &root;
        }
    }
    return nullptr;
}

// Walks the disk, not the scanned trees, so it also finds files newer than the last scan.
std::vector<tarvo::Path> AssetBrowser::CollectFilesRecursive(const tarvo::Path& folder, bool* truncated) const {
    if (truncated != nullptr) {
        *truncated = false;
    }
    const int32_t limit = FileFolderLimit();
    std::vector<tarvo::Path> files;
    std::error_code error;
    fs::recursive_directory_iterator it(folder.AsFilesystemPath(), error);
    int32_t visited = 0;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Tested before the entry is counted, so a folder with exactly as many entries as the
        // limit is complete and not reported as truncated. Subfolders count towards the limit too,
        // so fewer files than the limit may be returned.
        if (visited == limit) {
            TARVO_LOG_WARNING(
                "Asset Browser: folder '%s' exceeds the %d-entry limit; only the first %d were processed.",
                folder.ToString().c_str(), limit, limit);
            if (truncated != nullptr) {
                *truncated = true;
            }
            break;
        }
        ++visited;
        std::error_code status;
        if (it->is_regular_file(status)) {
            files.emplace_back(it->path());
        }
    }
    return files;
}

// Appends a folder's own files before those of its subfolders, so the names are in order within
// each folder but not across the whole list. The tiles keep pointers to the tree's entries.
void AssetBrowser::CollectFileTiles(const FolderNode& node, std::vector<TileItem>& tiles) {
    for (const FileEntry& file : node.files) {
        tiles.push_back({file.path, file.name, false, &file, nullptr});
    }
    for (const FolderNode& child : node.subfolders) {
        CollectFileTiles(child, tiles);
    }
}

// Adds to the counters without resetting them, which the recursion needs; the first caller must
// start them at zero. The numbers come from the scanned tree, so they are partial when the scan
// ran out of budget.
void AssetBrowser::AccumulateFolderStats(int& folders, int& assets, int& loadedAssets, const FolderNode& node) const {
    folders += static_cast<int>(node.subfolders.size());
    assets += static_cast<int>(node.files.size());
    for (const FileEntry& file : node.files) {
        if (_assetManager->FindAsset(file.path, true) != nullptr) {
            ++loadedAssets;
        }
    }
    for (const FolderNode& child : node.subfolders) {
        AccumulateFolderStats(folders, assets, loadedAssets, child);
    }
}

// Leaves the history alone, so that GoBack and GoForward can move through it without cutting off
// the forward entries. Other changes of folder go through NavigateTo.
void AssetBrowser::SetCurrentFolder(const tarvo::Path& folder) {
    _currentFolder = folder;
    _folderWatch.Watch(folder);
    _revealCurrentFolder = true;
    // Reaches the settings file with the next save.
    Settings().lastPath = folder.ToString();
}

void AssetBrowser::NavigateTo(const tarvo::Path& folder) {
    SetCurrentFolder(folder);
    const bool valid = _historyIndex >= 0 && _historyIndex < static_cast<int32_t>(_history.size());
    // Going to the folder that is already current adds no entry and keeps the forward history.
    if (valid && PathsEqualIgnoringCase(_history[static_cast<size_t>(_historyIndex)], folder)) {
        return;
    }
    // Drops what lay ahead of the current position. With A, B, C and the index at B, a visit to D
    // cuts the list to A, B and gives A, B, D with index 2. An index of -1 cuts the list to
    // nothing, and the folder becomes entry 0.
    _history.resize(static_cast<size_t>(_historyIndex + 1));
    _history.push_back(folder);
    _historyIndex = static_cast<int32_t>(_history.size()) - 1;
}

void AssetBrowser::GoBack() {
    if (_historyIndex >= 1) {
        --_historyIndex;
        SetCurrentFolder(_history[static_cast<size_t>(_historyIndex)]);
    }
}

void AssetBrowser::GoForward() {
    if (_historyIndex >= 0 && _historyIndex + 1 < static_cast<int32_t>(_history.size())) {
        ++_historyIndex;
        SetCurrentFolder(_history[static_cast<size_t>(_historyIndex)]);
    }
}

// False means the folder was refused for its size. A folder that an existing root already covers
// gives true although nothing changes.
bool AssetBrowser::AddRoot(const tarvo::Path& folder) {
    if (ExceedsFileFolderLimit(folder)) {
        return false;
    }
    AddRootUnchecked(folder);
    return true;
}

bool AssetBrowser::ExceedsFileFolderLimit(const tarvo::Path& folder) const {
    const int32_t limit = FileFolderLimit();
    // One more than the limit, since the walk must meet one entry too many to refuse. With a limit
    // of 3 the allowance goes 4, 3, 2, 1, and the fourth entry finds it at 1. The walk stops
    // there, so a huge folder costs no more than a slightly too large one.
    int64_t allowance = static_cast<int64_t>(limit) + 1;
    std::error_code error;
    fs::recursive_directory_iterator it(folder.AsFilesystemPath(), fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (allowance == 1) {
            TARVO_LOG_ERROR(
                "Not adding '%s' as an Asset Browser root: it contains more than %d files/folders. Point at "
                "a more specific folder.",
                folder.ToString().c_str(), limit);
            return true;
        }
        --allowance;
    }
    return false;
}

void AssetBrowser::AddRootUnchecked(const tarvo::Path& folder) {
    if (FindRootOf(folder) != nullptr) {
        return;
    }
    // Roots that lie inside the new one are absorbed by it; otherwise their folders would be
    // scanned and listed twice.
    std::erase_if(_roots, [&](const tarvo::Path& root) { return root.IsDescendantOf(folder); });
    _roots.push_back(folder);
    _rescanNeeded = true;
    ClearSelection();

    // A marked folder brings the folders listed in its root file along as roots, by recursion, so
    // their own markers are followed too. A listed folder over the limit is left out by itself and
    // does not stop the others.
    const fs::path marker = robotics::FindRootMarker(folder.AsFilesystemPath());
    if (!marker.empty()) {
        robotics::RootFile rootFile;
        {
            tarvo::ScopedError error(tarvo::LogChannel::Error);
            rootFile = robotics::ParseRootFile(marker, error);
        }
        for (const auto& [name, listed] : rootFile.folders) {
            const tarvo::Path listedFolder(listed);
            if (!ExceedsFileFolderLimit(listedFolder)) {
                AddRootUnchecked(listedFolder);
            }
        }
    }
    // Comes after the recursion, where each added folder navigates to itself, so that the folder
    // asked for ends up as the current one.
    NavigateTo(folder);
    StoreRootsInSettings();
    _host->SaveSettings();
}

void AssetBrowser::RemoveRoot(const tarvo::Path& folder) {
    // Matches whole roots only: a folder inside a root removes nothing from the list.
    std::erase_if(_roots, [&](const tarvo::Path& root) { return PathsEqualIgnoringCase(root, folder); });
    DropTiles();
    _rootNodes.clear();
    // The current folder would otherwise lie in a tree that is gone. The first remaining root
    // takes its place, or an empty path if there is none.
    if (!_currentFolder.IsEmpty() && _currentFolder.IsDescendantOf(folder)) {
        NavigateTo(_roots.empty() ? tarvo::Path() : _roots.front());
    }
    _rescanNeeded = true;
    ClearSelection();
    StoreRootsInSettings();
    _host->SaveSettings();
}

void AssetBrowser::ClearRoots() {
    _roots.clear();
    DropTiles();
    _rootNodes.clear();
    _currentFolder = tarvo::Path();
    _history.clear();
    _historyIndex = -1;
    _rescanNeeded = true;
    ClearSelection();
    // Without this the next rescan, finding no roots, would load the old ones from the settings
    // again.
    Settings().rootPaths.clear();
    _host->SaveSettings();
}

void AssetBrowser::StoreRootsInSettings() {
    std::vector<std::string>& paths = Settings().rootPaths;
    paths.clear();
    for (const tarvo::Path& root : _roots) {
        paths.push_back(root.ToString());
    }
}

void AssetBrowser::ClearSelection() {
    _selection.clear();
    _selectionAnchor = -1;
}

// Selecting null just clears the selection. An asset that the manager does not find by its path is
// not selected and causes no navigation.
void AssetBrowser::SelectAsset(Asset* asset) {
    ClearSelection();
    if (asset == nullptr) {
        return;
    }
    _scrollToSelection = true;
    const tarvo::Path& path = asset->GetPath();
    if (_assetManager->FindAsset(path, true) == nullptr) {
        return;
    }
    // Inserted before the navigation, and kept by it: SetCurrentFolder does not touch the
    // selection.
    _selection.insert(path);
    const tarvo::Path parent = path.GetParentPath();
    std::error_code error;
    if (!parent.IsEmpty() && fs::is_directory(parent.AsFilesystemPath(), error)) {
        NavigateTo(parent);
    }
    // An asset the scanned trees do not list yet (a file or folder made since the last scan)
    // would show an empty or incomplete folder: the trees are scanned again.
    const FolderNode* node = FindFolderNode(parent);
    const bool listed =
        node != nullptr && std::any_of(node->files.begin(), node->files.end(),
                                       [&](const FileEntry& file) { return PathsEqualIgnoringCase(file.path, path); });
    if (!listed) {
        _rescanNeeded = true;
    }
}

// Decides whether BuildTiles lists the files of the whole subtree or one folder level. With the
// filter pane hidden it is false even if a name filter is set; that filter then still applies, but
// to the current folder alone.
bool AssetBrowser::IsFilterActive() const {
    const AssetBrowserSettings& settings = Settings();
    if (!settings.showFilters) {
        return false;
    }
    if (_nameFilter.IsActive()) {
        return true;
    }
    for (int kind = 0; kind <= static_cast<int>(AssetKind::CadModel); ++kind) {
        if (_kindFilters[static_cast<size_t>(kind)]) {
            return true;
        }
    }
    return (settings.showUnknownFiles && _kindFilters[static_cast<size_t>(AssetKind::Unknown)]) ||
           (settings.showImportableFiles && _kindFilters[kImportableFilter]);
}

// An index out of range is ignored. An exclusive toggle leaves exactly this filter on, even if it
// was on already, while a plain one flips it and keeps the rest.
void AssetBrowser::ToggleKindFilter(int index, bool exclusive) {
    if (index < 0 || index >= kKindFilterCount) {
        return;
    }
    if (exclusive) {
        _kindFilters.fill(false);
        _kindFilters[static_cast<size_t>(index)] = true;
    } else {
        _kindFilters[static_cast<size_t>(index)] = !_kindFilters[static_cast<size_t>(index)];
    }
}

// The order of the tests sets their priority: folders are shown, the marker file is hidden even
// when selected, and any other selected file is shown whatever the filters say, so a selection
// does not vanish from view.
bool AssetBrowser::IsTileHidden(const TileItem& tile, bool filterActive) const {
    if (tile.isFolder) {
        return false;
    }
    const FileEntry& file = *tile.file;
    // The workspace marker is no asset: its folder's icon in the tree shows it.
    if (file.name == robotics::kRootMarkerName) {
        return true;
    }
    if (_selection.count(tile.path) != 0) {
        return false;
    }
    const AssetBrowserSettings& settings = Settings();
    const bool importable = file.importer != nullptr;
    if (file.kind == AssetKind::Unknown && !importable && !settings.showUnknownFiles) {
        return true;
    }
    if (importable && !settings.showImportableFiles) {
        return true;
    }
    if (filterActive) {
        bool kindToggles = settings.showUnknownFiles && _kindFilters[static_cast<size_t>(AssetKind::Unknown)];
        for (int kind = 0; kind <= static_cast<int>(AssetKind::CadModel); ++kind) {
            kindToggles |= _kindFilters[static_cast<size_t>(kind)];
        }
        const bool importToggle = settings.showImportableFiles && _kindFilters[kImportableFilter];
        // With no toggle on, the kinds do not restrict anything. With just a mesh-like kind
        // toggled on, an importable file matches neither test and is hidden.
        if (kindToggles || importToggle) {
            // Importable files have the kind Unknown as well, so they are excluded here; they
            // answer to the importer toggle and not to the one for unknown files.
            const bool byKind = kindToggles && !importable && _kindFilters[static_cast<size_t>(file.kind)];
            const bool byImporter = importToggle && importable;
            if (!byKind && !byImporter) {
                return true;
            }
        }
    }
    // The name filter keeps hiding files after the filter pane is hidden.
    return _nameFilter.IsActive() && !_nameFilter.PassFilter(file.name.c_str());
}

// Must run before the trees are changed, as the tiles hold pointers into them. Resetting
// _tilesNode matters too: a new tree may place a node at an old address, and BuildTiles would then
// take the old list for current.
void AssetBrowser::DropTiles() {
    _tiles.clear();
    _visibleTiles.clear();
    _tilesNode = nullptr;
}

// The visible indices are worked out anew on each call, because the selection, the name filter and
// the settings can change while the tile list stays the same.
void AssetBrowser::BuildTiles() {
    _visibleTiles.clear();
    const FolderNode* node = FindFolderNode(_currentFolder);
    const bool filterActive = IsFilterActive();
    // The list follows from the folder node and whether a filter is active alone; the trees it
    // points into change only with a rescan or a change of roots, which drop it. Copying the
    // paths of a large folder every frame would cost most of the frame.
    if (node != _tilesNode || filterActive != _tilesFiltered) {
        _tiles.clear();
        _tilesNode = node;
        _tilesFiltered = filterActive;
        if (node != nullptr && filterActive) {
            CollectFileTiles(*node, _tiles);
        } else if (node != nullptr) {
            _tiles.reserve(node->subfolders.size() + node->files.size());
            for (const FolderNode& folder : node->subfolders) {
                _tiles.push_back({folder.path, folder.name, true, nullptr, &folder});
            }
            for (const FileEntry& file : node->files) {
                _tiles.push_back({file.path, file.name, false, &file, nullptr});
            }
        }
    }
    for (size_t i = 0; i < _tiles.size(); ++i) {
        if (!IsTileHidden(_tiles[i], filterActive)) {
            _visibleTiles.push_back(static_cast<int32_t>(i));
        }
    }
    if (Settings().sortByType) {
        SortVisibleTilesByType(_tiles, _visibleTiles);
    }
}

void AssetBrowser::LoadAllVisibleAssets() {
    // Works on the result of the last BuildTiles, so hidden files are not loaded. Files the
    // manager already finds are left as they are.
    for (const int32_t index : _visibleTiles) {
        const TileItem& tile = _tiles[static_cast<size_t>(index)];
        if (!tile.isFolder && _assetManager->FindAsset(tile.path, true) == nullptr) {
            _assetManager->LoadAsset(tile.path);
        }
    }
}

void AssetBrowser::ExportVisibleThumbnails(int size) {
    std::vector<tarvo::Path> assets;
    for (const int32_t index : _visibleTiles) {
        const TileItem& tile = _tiles[static_cast<size_t>(index)];
        Asset* asset = tile.isFolder ? nullptr : _assetManager->FindAsset(tile.path, true);
        if (asset != nullptr && asset->SupportsThumbnail()) {
            assets.push_back(tile.path);
        }
    }
    // The dialog answers in a later frame: the assets are looked up again then.
    _host->GetFileDialog().OpenFolder("Save Thumbnails", _currentFolder,
                                        [this, assets = std::move(assets), size](const tarvo::Path& folder) {
                                            if (!folder.IsEmpty()) {
                                                ExportThumbnails(assets, size, folder);
                                            }
                                        });
}

void AssetBrowser::ExportThumbnails(const std::vector<tarvo::Path>& assets, int size, const tarvo::Path& folder) {
    std::vector<Asset*> exported;
    std::vector<std::string> names;
    // Assets unloaded since the dialog opened drop out here, before names are made, so exported
    // and files stay the same length and index i means the same asset in both.
    for (const tarvo::Path& path : assets) {
        Asset* asset = _assetManager->FindAsset(path, true);
        if (asset != nullptr && asset->SupportsThumbnail()) {
            exported.push_back(asset);
            names.push_back(asset->GetName());
        }
    }
    const std::vector<std::string> files = MakeThumbnailFileNames(names);
    for (size_t i = 0; i < exported.size(); ++i) {
        // A new error object for each asset, and no early exit: one failed export does not keep
        // the remaining ones from being tried.
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        _host->ExportThumbnail(exported[i], size, folder / files[i], error);
    }
}

// Replaces an edit that is still open without calling its cancel function.
void AssetBrowser::StartRenameEdit(const tarvo::Path& target, std::string text,
                                   std::function<void(const std::string&)> commit, std::function<void()> cancel) {
    _renameTarget = target;
    _renameText = std::move(text);
    _renameValid = true;
    _renameRefusal.clear();
    _renameCommit = std::move(commit);
    _renameCancel = std::move(cancel);
}

// Runs the function but does not close the edit; that takes a call to EndRenameEdit.
void AssetBrowser::CommitRenameEdit(const std::string& name) {
    // A copy: the edit may end, and its functions be replaced, while it runs.
    if (auto commit = _renameCommit) {
        commit(name);
    }
}

void AssetBrowser::CancelRenameEdit() {
    // Copied for the same reason as in CommitRenameEdit.
    if (auto cancel = _renameCancel) {
        cancel();
    }
}

// Calls neither function. Both stay stored until the next StartRenameEdit replaces them.
void AssetBrowser::EndRenameEdit() {
    _renameTarget = tarvo::Path();
    _renameText.clear();
    _renameValid = true;
    _renameRefusal.clear();
}

} // namespace ordwin::studio
