// The asset browser's file operations: renaming in place with loaded assets and their references
// following, the guarded delete, copies and moves between folders, duplicates, the batch rename's
// two phases and the creation of folders, bots, mod bots, prefabs and root markers. Everything
// here touches the user's disk synchronously on the UI thread; a failed step leaves the files
// where they were and says so in the log.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "app/opening.h"
#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "ui/asset_browser.h"

namespace ordwin::studio {

namespace fs = std::filesystem;

namespace {

// Both extensions carry their leading dot, so a path is the unique stem with the constant
// appended, and MakeUniqueFileName gets the same constant to look for a free name of that type.
constexpr const char* kBotExtension = ".ordwin_bot";
constexpr const char* kPrefabExtension = ".tarvo_prefab";
// The prefix is followed by the item's index in the batch, so item 3 waits between the two phases
// as "__tarvo_batch_rename_tmp_3" and no two items of one batch share a temporary name.
constexpr const char* kBatchRenameTemporary = "__tarvo_batch_rename_tmp_";

// A name typed or pasted for an item must name an entry of the item's own folder: a separator or
// a dot entry would reach elsewhere once the path is joined and normalised. Control characters
// are refused too: they hide in listings and break the files that name the item.
bool IsPlainName(const std::string& name) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        // Plain char may be signed, and then the bytes of a UTF-8 letter such as 0xC3 would be
        // negative and count as below 0x20. The cast keeps accented names allowed, while a tab
        // (0x09) or DEL (0x7F) is refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    // The dot entries are compared whole, so "a..b" and ".hidden" pass while ".." does not. A
    // slash is refused wherever it stands in the name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && !control;
}

// The link itself is asked about, not what it points to: a symbolic link whose target is gone
// still occupies its name and counts as existing. A status that can't be read gives false.
bool Exists(const tarvo::Path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path.AsFilesystemPath(), error));
}

// Unlike Exists, this follows symbolic links, so a link to a folder counts as a folder. Code that
// must tell the two apart, as DeleteItems does before removing, has to ask for the link status as
// well. An error gives false.
bool IsDirectory(const tarvo::Path& path) {
    std::error_code error;
    return fs::is_directory(path.AsFilesystemPath(), error);
}

// A rename that never replaces what is at the destination, even if it appeared after the check:
// the plain rename would silently overwrite a file (or an empty folder) there.
void RenameWithoutReplacing(const tarvo::Path& from, const tarvo::Path& to, std::error_code& error) {
    error.clear();
    const std::string source = from.ToString();
    const std::string target = to.ToString();
    // With RENAME_NOREPLACE the kernel makes the check and the rename one step and fails with
    // EEXIST when the target is taken. AT_FDCWD makes relative paths count from the working
    // directory, as the plain rename does.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // errno is saved at once because later library calls may overwrite it, and both the fallback
    // test and the reported error depend on it.
    const int code = errno;
    // File systems without the flag: the existence check before the call is all there is.
    if (code == EINVAL || code == ENOSYS) {
        if (Exists(to)) {
            error = std::make_error_code(std::errc::file_exists);
            return;
        }
        fs::rename(from.AsFilesystemPath(), to.AsFilesystemPath(), error);
        return;
    }
    // The generic category gives errno values their usual text, which RenameLogged prints, and
    // lets callers compare the error with std::errc.
    error = std::error_code(code, std::generic_category());
}

// A rename's new name: not empty, and plain. The messages begin with the operation's name and
// name the item as field='path'.
bool UsableNewName(const char* operation, const char* noun, const char* field, const std::string& name,
                   const tarvo::Path& item) {
    // IsPlainName would refuse an empty name too. The separate test comes first so that the log
    // tells an empty field from a name with forbidden characters.
    if (name.empty()) {
        TARVO_LOG_ERROR("%s: new %s is empty (%s='%s').", operation, noun, field, item.ToString().c_str());
        return false;
    }
    if (!IsPlainName(name)) {
        TARVO_LOG_ERROR("%s: '%s' is not a plain name (%s='%s').", operation, name.c_str(), field,
                        item.ToString().c_str());
        return false;
    }
    return true;
}

// The rename on disk of a rename operation, its failure logged under the operation's name.
bool RenameLogged(const char* operation, const tarvo::Path& from, const tarvo::Path& to) {
    std::error_code error;
    RenameWithoutReplacing(from, to, error);
    if (error) {
        TARVO_LOG_ERROR("%s: filesystem rename failed ('%s' -> '%s'): %s", operation, from.ToString().c_str(),
                        to.ToString().c_str(), error.message().c_str());
        return false;
    }
    return true;
}

// A rename that changes only the letter case, through a temporary name beside the item: on a file
// system that ignores case the direct rename finds the target "taken" by the item itself.
bool RenameCaseOnlyLogged(const char* operation, const tarvo::Path& from, const tarvo::Path& to) {
    // The temporary stays in the item's own folder, so both steps remain on one file system. With
    // process id 412, "Wheel.tarvo.h5" waits as ".tarvo_case_rename_412_Wheel.tarvo.h5"; the
    // process id keeps two running programs from choosing the same name.
    const tarvo::Path temporary =
        from.GetParentPath() / (".tarvo_case_rename_" + std::to_string(::getpid()) + "_" + from.GetFilename());
    if (!RenameLogged(operation, from, temporary)) {
        return false;
    }
    // Callers skip their existence check for a case-only change, so this step is where a real
    // clash shows: on a file system that tells case apart, "wheel" and "Wheel" may both exist, and
    // the non-replacing rename then fails instead of overwriting.
    if (RenameLogged(operation, temporary, to)) {
        return true;
    }
    // The second step failed, so the item goes back to its first name. The result is false even
    // when that works, because the requested name was not reached and the callers must not rewrite
    // asset paths.
    std::error_code error;
    RenameWithoutReplacing(temporary, from, error);
    if (error) {
        TARVO_LOG_ERROR("%s: the item is left at '%s': %s", operation, temporary.ToString().c_str(),
                        error.message().c_str());
    }
    return false;
}

// True when the folder, its links resolved, is the item or lies inside it: a copy or move into it
// would go on into itself.
bool LiesInside(const tarvo::Path& folder, const tarvo::Path& item) {
    std::error_code error;
    const fs::path inner = fs::weakly_canonical(folder.AsFilesystemPath(), error);
    // The second path is resolved only if the first succeeded; a second call would otherwise clear
    // the first one's error and hide it.
    const fs::path outer = error ? fs::path() : fs::weakly_canonical(item.AsFilesystemPath(), error);
    if (error) {
        // A path that can't be resolved counts as inside, so the caller refuses the copy or move
        // rather than risking one into itself.
        return true;
    }
    const fs::path relative = inner.lexically_relative(outer);
    // For the item /a/b, the folder /a/b/c gives "c" and /a/b itself gives ".", both inside. /a/bc
    // gives "../bc", which starts with ".." and is outside, although its text begins with the
    // item's path. An empty result means that no relative path exists.
    return !relative.empty() && *relative.begin() != "..";
}

// The file name's part after its display name: ".tarvo.h5" for wheel.tarvo.h5.
std::string FileExtensionAfterStem(const tarvo::Path& file) {
    const std::string name = file.GetFilename();
    const std::string stem = GetAssetStem(file);
    // The stem is taken to be the beginning of the file name, so cutting by its length leaves the
    // rest. The min guards substr, which throws when the start lies past the end; a stem as long
    // as the name gives an empty extension.
    return name.substr(std::min(stem.size(), name.size()));
}

// Recursive copies keep symbolic links as links: a link to a folder above would otherwise be
// followed into a copy without end.
constexpr fs::copy_options kFolderCopy =
    fs::copy_options::recursive | fs::copy_options::skip_existing | fs::copy_options::copy_symlinks;

} // namespace

// Starts the name edit for an item that has just been put on disk. The rescan is requested so the
// listing picks the item up, and the selection is replaced by it. The second callback deletes the
// item, whereas the one in StartRenamingTile leaves it in place, so this must not be used for
// items that existed before.
void AssetBrowser::BeginRenaming(const tarvo::Path& path, std::string initialName,
                                 std::function<void(const std::string&)> commit) {
    _rescanNeeded = true;
    _selection = {path};
    StartRenameEdit(
        path, std::move(initialName),
        [this, commit = std::move(commit)](const std::string& name) {
            // An empty std::function throws when called, hence the test. The commit runs before
            // EndRenameEdit because the handlers passed in by the create and duplicate methods
            // still read _renameTarget.
            if (commit) {
                commit(name);
            }
            EndRenameEdit();
        },
        [this] {
            const std::set<tarvo::Path> item = {_renameTarget};
            DeleteItems(item);
            EndRenameEdit();
        });
}

void AssetBrowser::StartRenamingTile(const TileItem& tile) {
    const bool folder = tile.isFolder;
    // A folder is edited under its whole name, a file under its display name without the
    // extension, which RenameAsset puts back. A tile without file data falls back to its tile
    // name.
    std::string text = folder || tile.file == nullptr ? tile.name : tile.file->displayName;
    StartRenameEdit(
        tile.path, std::move(text),
        [this, folder](const std::string& name) {
            // The lambda captures only the folder flag and reads the path from _renameTarget when
            // it runs, so it does not depend on the tile reference living until the user confirms.
            // The edit ends even if the rename is refused, and the reason is then in the log.
            const tarvo::Path target = _renameTarget;
            if (folder) {
                RenameFolder(target, name);
            } else {
                RenameAsset(target, name);
            }
            EndRenameEdit();
        },
        [this] { EndRenameEdit(); });
}

// Renames the folder on disk and makes loaded assets follow. The order matters: the open folder's
// relative part and the list of files are taken while the old paths still exist, then the disk is
// changed, and only after that succeeds are asset paths rewritten and the view moved. A false
// result means the folder did not get the new name.
bool AssetBrowser::RenameFolder(const tarvo::Path& folder, const std::string& newName) {
    if (!UsableNewName("RenameFolder", "name", "folder", newName, folder)) {
        return false;
    }
    const tarvo::Path target = folder.GetParentPath() / newName;
    // The unchanged name is a success without touching the disk. Without this test it would go on
    // as a case-only change, since a path also equals itself when case is ignored.
    if (target.ToString() == folder.ToString()) {
        return true;
    }
    // For "Wheels" to "wheels" on a file system that ignores case, Exists(target) would find the
    // folder itself and refuse, so this case skips the check and goes through the temporary name.
    const bool caseOnly = PathsEqualIgnoringCase(target, folder);
    if (!caseOnly && Exists(target)) {
        TARVO_LOG_ERROR("RenameFolder: target already exists ('%s' -> '%s').", folder.ToString().c_str(),
                        target.ToString().c_str());
        return false;
    }
    const bool currentInside =
        !_currentFolder.IsEmpty() && !folder.IsEmpty() && _currentFolder.IsDescendantOf(folder);
    const std::string relative = currentInside ? _currentFolder.RelativeToParent(folder) : std::string();
    // Files past the listing's limit would keep stale asset paths: such a folder is not renamed.
    bool truncated = false;
    // These are the old paths, which can't be listed any more once the folder has moved. They
    // become the left side of the rename pairs below.
    const std::vector<tarvo::Path> files = CollectFilesRecursive(folder, &truncated);
    if (truncated) {
        TARVO_LOG_ERROR("RenameFolder: '%s' holds more than %d files/folders; not renamed.", folder.ToString().c_str(),
                        FileFolderLimit());
        return false;
    }
    if (!(caseOnly ? RenameCaseOnlyLogged("RenameFolder", folder, target)
                   : RenameLogged("RenameFolder", folder, target))) {
        return false;
    }
    std::vector<PathRename> renames;
    renames.reserve(files.size());
    for (const tarvo::Path& file : files) {
        // Renaming /p/a to /p/b turns /p/a/m/w.tarvo.h5 into the pair of that path and
        // /p/b/m/w.tarvo.h5: the part below the folder is kept and put under the new one.
        renames.push_back({file, target / file.RelativeToParent(folder)});
    }
    if (!renames.empty()) {
        _assetManager->RewriteAssetPaths(renames);
    }
    if (currentInside) {
        // With /p/a/x open while /p/a becomes /p/b, the relative part is "x" and the view goes to
        // /p/b/x. An empty relative part leads to the renamed folder itself, avoiding a join with
        // an empty name.
        NavigateTo(relative.empty() ? target : target / relative);
    }
    _rescanNeeded = true;
    return true;
}

bool AssetBrowser::RenameAsset(const tarvo::Path& file, const std::string& newStem) {
    if (!UsableNewName("RenameAsset", "stem", "asset", newStem, file)) {
        return false;
    }
    // The user supplies just the stem and the file keeps its extension: "rim" for wheel.tarvo.h5
    // gives rim.tarvo.h5. A dot in the new stem is therefore part of the name and does not change
    // the file's type.
    const tarvo::Path target = file.GetParentPath() / (newStem + FileExtensionAfterStem(file));
    if (target.ToString() == file.ToString()) {
        return true;
    }
    const bool caseOnly = PathsEqualIgnoringCase(target, file);
    if (!caseOnly && Exists(target)) {
        TARVO_LOG_ERROR("RenameAsset: target already exists ('%s' -> '%s').", file.ToString().c_str(),
                        target.ToString().c_str());
        return false;
    }
    if (!(caseOnly ? RenameCaseOnlyLogged("RenameAsset", file, target) : RenameLogged("RenameAsset", file, target))) {
        return false;
    }
    // This comes after the disk rename has succeeded. On a failure above, the loaded asset and the
    // references to it keep the path where the file still is.
    _assetManager->RewriteAssetPaths({{file, target}});
    // The selection follows the file only if the old path was in it, so renaming an unselected
    // file does not select it.
    if (_selection.erase(file) != 0) {
        _selection.insert(target);
    }
    _rescanNeeded = true;
    return true;
}

bool AssetBrowser::IsReferencedOutsideSelection(const tarvo::Path& path) const {
    for (IAssetReferencer* referencer : _assetManager->GetReferencers(path)) {
        const auto* asset = dynamic_cast<const Asset*>(referencer);
        // A referencer that is not an Asset has no path that could be in the selection, so it
        // counts as outside. For assets, references between two selected files are ignored.
        if (asset == nullptr || _selection.count(asset->GetPath()) == 0) {
            return true;
        }
    }
    return false;
}

// Works in three passes: check every listed file for references from outside, unload what is
// loaded, then remove from disk. One blocked file stops the whole deletion before anything is
// unloaded or removed. A true result says the checks passed; an error while removing an item is
// logged and the next item is still tried.
bool AssetBrowser::DeleteItems(const std::set<tarvo::Path>& items) {
    std::vector<BlockedDelete> blocked;
    std::set<tarvo::Path> checked;
    const auto check = [&](const tarvo::Path& file) {
        // The set remembers every file that was looked at, including those found below folders,
        // because the unload pass needs the files and not the folder items.
        checked.insert(file);
        BlockedDelete entry{file, {}};
        for (IAssetReferencer* referencer : _assetManager->GetReferencers(file)) {
            const auto* asset = dynamic_cast<const Asset*>(referencer);
            // Referencers that are deleted in the same call don't block: if two files refer to
            // each other and both are in the items, neither gets an entry. A referencer that is
            // not an asset blocks, since it would survive the deletion.
            if (asset == nullptr || items.count(asset->GetPath()) == 0) {
                entry.referencers.push_back(referencer);
            }
        }
        if (!entry.referencers.empty()) {
            blocked.push_back(std::move(entry));
        }
    };
    for (const tarvo::Path& item : items) {
        if (!IsDirectory(item)) {
            check(item);
            continue;
        }
        // remove_all takes everything below; files past the listing would go unchecked.
        bool truncated = false;
        const std::vector<tarvo::Path> files = CollectFilesRecursive(item, &truncated);
        if (truncated) {
            TARVO_LOG_ERROR("Cannot delete '%s': it holds more than %d files/folders, more than the reference check "
                            "covers.",
                            item.ToString().c_str(), FileFolderLimit());
            return false;
        }
        for (const tarvo::Path& file : files) {
            check(file);
        }
    }
    if (!blocked.empty()) {
        // The list is handed to the dialog and the flag asks for it to open; ShowCannotDeletePopup
        // takes both when it is next drawn.
        _blockedDeletes = std::move(blocked);
        _openCannotDeletePopup = true;
        return false;
    }
    std::set<tarvo::Path> loaded;
    for (const tarvo::Path& path : checked) {
        if (_assetManager->FindAsset(path, true) != nullptr) {
            loaded.insert(path);
        }
    }
    if (!loaded.empty()) {
        // Loaded assets are unloaded before their files go, so none of them is left in memory with
        // a path to a removed file.
        _assetManager->UnloadAssets(loaded);
    }
    for (const tarvo::Path& item : items) {
        std::error_code error;
        // Noted before the removal and used after it: if the open folder is or lies below the
        // removed one, the view has to leave for the parent.
        const bool wasCurrent = !_currentFolder.IsEmpty() && _currentFolder.IsDescendantOf(item);
        // IsDirectory follows links, so the link status is asked as well. A link to a folder goes
        // to the else branch, where the link is removed and the folder it points to keeps its
        // contents.
        if (IsDirectory(item) && !fs::is_symlink(fs::symlink_status(item.AsFilesystemPath(), error))) {
            fs::remove_all(item.AsFilesystemPath(), error);
            if (wasCurrent) {
                NavigateTo(item.GetParentPath());
            }
        } else {
            fs::remove(item.AsFilesystemPath(), error);
        }
        if (error) {
            TARVO_LOG_ERROR("Failed to delete '%s': %s", item.ToString().c_str(), error.message().c_str());
        }
    }
    _rescanNeeded = true;
    return true;
}

// Stores the operation for RunPendingOperation instead of doing it on the spot. The tile menu goes
// on using its asset pointer after the Unload, Reload and Delete entries, so the asset must
// outlive the drawing of the menu. A second request before the run replaces the first.
void AssetBrowser::RequestPendingOperation(PendingOperation operation, const std::set<tarvo::Path>& items) {
    _pendingOperation = operation;
    _pendingItems = items;
}

void AssetBrowser::RunPendingOperation() {
    if (_pendingOperation == PendingOperation::None) {
        return;
    }
    // The request is taken out and reset before it is carried out, so it runs once and a request
    // made meanwhile is not wiped afterwards. The explicit clear is needed because a moved-from
    // set is not guaranteed to be empty.
    const std::set<tarvo::Path> items = std::move(_pendingItems);
    _pendingItems.clear();
    const PendingOperation operation = _pendingOperation;
    _pendingOperation = PendingOperation::None;
    switch (operation) {
    case PendingOperation::Unload:
    case PendingOperation::Reload:
        for (const tarvo::Path& path : items) {
            // Paths that aren't loaded are skipped for both operations, so Reload does not load
            // files that were not in memory before.
            if (_assetManager->FindAsset(path, true) == nullptr) {
                continue;
            }
            _assetManager->UnloadAsset(path);
            if (operation == PendingOperation::Reload) {
                _assetManager->LoadAsset(path);
            }
        }
        break;
    case PendingOperation::Delete:
        DeleteItems(items);
        // The selection is dropped whether or not the deletion went through; a blocked one is
        // explained by the dialog that DeleteItems requests.
        ClearSelection();
        break;
    case PendingOperation::None:
        break;
    }
}

bool AssetBrowser::CopyItemsInto(const std::set<tarvo::Path>& items, const tarvo::Path& folder) {
    bool any = false;
    for (const tarvo::Path& item : items) {
        const tarvo::Path destination = folder / item.GetFilename();
        const bool isFolder = IsDirectory(item);
        // The first test compares the paths as written; LiesInside also catches a folder that gets
        // back into the item through a symbolic link. Files can't contain the destination, so they
        // skip both.
        if (isFolder && (folder.IsDescendantOf(item) || LiesInside(folder, item))) {
            TARVO_LOG_ERROR("CopyItemsInto: '%s' is the folder '%s' or lies inside it (links followed); not copied.",
                            folder.ToString().c_str(), item.ToString().c_str());
            continue;
        }
        std::error_code error;
        // Existing destinations are kept: a folder copied over one of the same name adds just the
        // files missing there. A link is copied as a link, also when it is a single item.
        fs::copy(item.AsFilesystemPath(), destination.AsFilesystemPath(),
                 isFolder ? kFolderCopy : fs::copy_options::skip_existing | fs::copy_options::copy_symlinks, error);
        any = any || !error;
    }
    if (any) {
        _rescanNeeded = true;
    }
    return any;
}

// Moves what it can and skips the rest, returning true if at least one item moved. The caller must
// not pass _selection itself as the items, because the loop erases from and inserts into
// _selection while it walks them.
bool AssetBrowser::MoveItemsInto(const std::set<tarvo::Path>& items, const tarvo::Path& folder) {
    std::vector<PathRename> moves;
    bool any = false;
    for (const tarvo::Path& item : items) {
        const tarvo::Path destination = folder / item.GetFilename();
        // This also covers an item that already lies in the folder, since its destination is then
        // its own path.
        if (Exists(destination)) {
            continue;
        }
        const bool isFolder = IsDirectory(item);
        if (isFolder && (folder.IsDescendantOf(item) || LiesInside(folder, item))) {
            TARVO_LOG_ERROR("MoveItemsInto: '%s' is the folder '%s' or lies inside it (links followed); not moved.",
                            folder.ToString().c_str(), item.ToString().c_str());
            continue;
        }
        std::vector<tarvo::Path> files;
        if (isFolder) {
            bool truncated = false;
            files = CollectFilesRecursive(item, &truncated);
            // Files past the listing would keep stale asset paths.
            if (truncated) {
                TARVO_LOG_ERROR("MoveItemsInto: '%s' holds more than %d files/folders; not moved.",
                                item.ToString().c_str(), FileFolderLimit());
                continue;
            }
        }
        std::error_code error;
        // The check above may be out of date by now, so the non-replacing rename decides. A failed
        // item stays where it is and adds nothing to the pairs, so its asset paths remain right.
        RenameWithoutReplacing(item, destination, error);
        if (error) {
            continue;
        }
        if (isFolder) {
            for (const tarvo::Path& file : files) {
                moves.push_back({file, destination / file.RelativeToParent(item)});
            }
        } else {
            moves.push_back({item, destination});
        }
        _selection.erase(item);
        _selection.insert(destination);
        any = true;
    }
    if (any) {
        // The pairs of all moved items go to the manager in one call after the disk work. The list
        // can be empty although something moved: a folder without files has no asset paths to
        // rewrite.
        if (!moves.empty()) {
            _assetManager->RewriteAssetPaths(moves);
        }
        _rescanNeeded = true;
    }
    return any;
}

void AssetBrowser::SetClipboard(ClipboardMode mode, const std::set<tarvo::Path>& items) {
    _clipboardMode = mode;
    _clipboard = items;
}

void AssetBrowser::PasteInto(const tarvo::Path& folder) {
    // The clipboard is emptied before the work starts, for copies as well as cuts, so one Copy
    // serves one paste and a second paste finds nothing.
    const std::set<tarvo::Path> items = std::move(_clipboard);
    const ClipboardMode mode = _clipboardMode;
    _clipboard.clear();
    _clipboardMode = ClipboardMode::Empty;
    if (mode == ClipboardMode::Copy) {
        CopyItemsInto(items, folder);
    } else if (mode == ClipboardMode::Cut) {
        MoveItemsInto(items, folder);
    }
}

void AssetBrowser::DuplicateItem(const TileItem& tile) {
    const tarvo::Path folder = tile.path.GetParentPath();
    std::error_code error;
    if (tile.isFolder) {
        const std::string name = MakeUniqueFileName(tile.name, folder, "");
        const tarvo::Path copy = folder / name;
        // The name was just chosen to be free, so skip_existing is left out here, unlike in
        // CopyItemsInto: a file that turns up at the destination is an error and no name edit
        // begins.
        fs::copy(tile.path.AsFilesystemPath(), copy.AsFilesystemPath(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) {
            return;
        }
        // The name is captured by value because the callback runs after this method has returned.
        // Confirming the suggested name needs no rename, as the copy already has it.
        BeginRenaming(copy, name, [this, name](const std::string& confirmed) {
            if (confirmed != name) {
                RenameFolder(_renameTarget, confirmed);
            }
        });
        return;
    }
    if (tile.file == nullptr) {
        return;
    }
    const std::string& displayName = tile.file->displayName;
    const std::string fileName = tile.path.GetFilename();
    // For wheel.tarvo.h5 with the display name "wheel" the remainder is ".tarvo.h5". The unique
    // stem is sought together with it, so it is the full file name that must be free.
    const std::string remainder = fileName.substr(std::min(displayName.size(), fileName.size()));
    const std::string stem = MakeUniqueFileName(displayName, folder, remainder);
    const tarvo::Path copy = folder / (stem + remainder);
    // Without options an existing file is an error instead of being overwritten, and a symbolic
    // link is followed: the duplicate is a file of its own with the target's contents.
    fs::copy(tile.path.AsFilesystemPath(), copy.AsFilesystemPath(), fs::copy_options::none, error);
    if (error) {
        return;
    }
    BeginRenaming(copy, stem, [this, stem](const std::string& confirmed) {
        if (confirmed != stem) {
            RenameAsset(_renameTarget, confirmed);
        }
    });
}

// Every changing item first gets a temporary name and then its final one, which makes swaps and
// chains possible. For a to b and b to a, a direct rename would be refused because b exists; after
// the first phase both names are free. Both phases use RenameFolder and RenameAsset, so asset
// paths follow each step.
bool AssetBrowser::ApplyBatchRenames(const std::vector<BatchRenameItem>& items,
                                     const std::vector<std::string>& newNames) {
    struct Renamed {
        tarvo::Path temporary;
        std::string newName;
        std::string oldName;
        bool isFolder;
    };
    bool failed = false;
    std::vector<Renamed> renamed;
    for (size_t i = 0; i < items.size() && i < newNames.size(); ++i) {
        const BatchRenameItem& item = items[i];
        // Unchanged items stay out of both phases, so they don't take a detour through a temporary
        // name that could fail.
        if (newNames[i] == item.stem) {
            continue;
        }
        const std::string temporary = kBatchRenameTemporary + std::to_string(i);
        const bool ok = item.isFolder ? RenameFolder(item.path, temporary) : RenameAsset(item.path, temporary);
        if (!ok) {
            // An item that can't leave its old name keeps it and is not recorded for the second
            // phase; the others carry on.
            failed = true;
            continue;
        }
        const tarvo::Path parent = item.path.GetParentPath();
        // The path has to match what the rename just produced: a folder has the bare temporary
        // name, a file the temporary stem with its extension behind it.
        renamed.push_back({item.isFolder ? parent / temporary : parent / (temporary + item.extension), newNames[i],
                           item.stem, item.isFolder});
    }
    for (const Renamed& item : renamed) {
        const auto rename = [&](const std::string& name) {
            return item.isFolder ? RenameFolder(item.temporary, name) : RenameAsset(item.temporary, name);
        };
        if (rename(item.newName)) {
            continue;
        }
        failed = true;
        // Back under its old name rather than left at a name the user never chose.
        if (!rename(item.oldName)) {
            TARVO_LOG_ERROR("Batch rename: '%s' stays at its temporary name (was '%s').",
                            item.temporary.ToString().c_str(), item.oldName.c_str());
        }
    }
    if (failed) {
        TARVO_LOG_WARNING("Batch rename: one or more rename operations failed; some files may remain at temporary "
                          "names. See preceding errors for details.");
    }
    return !failed;
}

bool AssetBrowser::CreateFolder(const tarvo::Path& parent, const std::string& name) {
    if (!IsPlainName(name)) {
        return false;
    }
    const tarvo::Path path = parent / name;
    if (Exists(path)) {
        return false;
    }
    std::error_code error;
    // create_directory returns false without an error when a folder is already there, so both
    // results are tested. It makes one level, so the parent must exist.
    if (!fs::create_directory(path.AsFilesystemPath(), error) || error) {
        return false;
    }
    _rescanNeeded = true;
    return true;
}

void AssetBrowser::CreateNewFolder() {
    const tarvo::Path folder = _currentFolder;
    const std::string name = MakeUniqueFileName("New Folder", folder, "");
    // The folder is on disk before its name is edited. Confirming the suggestion reaches
    // RenameFolder with the same name, which succeeds without doing anything.
    if (!CreateFolder(folder, name)) {
        return;
    }
    BeginRenaming(folder / name, name, [this](const std::string& confirmed) { RenameFolder(_renameTarget, confirmed); });
}

void AssetBrowser::CommitNewBot(const std::string& newName, bool saveName) {
    const tarvo::Path target = _renameTarget;
    // A refused name (taken, or not plain) would name another file, or one outside the folder,
    // whose name field must not be changed or saved.
    if (!RenameAsset(target, newName)) {
        return;
    }
    // RenameAsset also succeeds for the unchanged name, so this runs when the suggested name is
    // kept. The path is rebuilt from the new name because the target still holds the one from
    // before the rename.
    BotAsset* bot = _assetManager->LoadBotAsset(target.GetParentPath() / (newName + kBotExtension));
    if (bot == nullptr) {
        return;
    }
    // The file's own name field follows the file name.
    if (saveName) {
        // With saveName, used for mod bots, the name goes through GetBotName and is written to the
        // file. Otherwise the name of the loaded prefab is set and nothing is saved here.
        bot->GetBotName() = newName.c_str();
        bot->Save();
    } else {
        bot->GetBotPrefab().name = newName.c_str();
    }
}

void AssetBrowser::CreateBot() {
    const tarvo::Path folder = _currentFolder;
    const std::string name = MakeUniqueFileName("Bot", folder, kBotExtension);
    const tarvo::Path path = folder / (name + kBotExtension);
    robotics::BotPrefab bot;
    bot.name = name.c_str();
    bot.links.resize(2);
    bot.links[0].name = "base_link";
    bot.links[1].name = "link_1";
    // The starter bot is a chain of two links: link_1 hangs on link 0, base_link. joint_1 is given
    // a revolute type and the z axis, while world_joint keeps the default type and axis.
    bot.links[1].parentLink = 0;
    bot.joints.resize(2);
    bot.joints[0].name = "world_joint";
    bot.joints[1].name = "joint_1";
    bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
    bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
    {
        // The inner block ends the error object's life before the name edit begins.
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        robotics::SaveToFile(bot, path.AsFilesystemPath(), error);
    }
    BeginRenaming(path, name, [this](const std::string& confirmed) { CommitNewBot(confirmed, false); });
}

void AssetBrowser::CreateModBotAsset(const tarvo::Path& folder, const tarvo::Path& baseBot) {
    const std::string name = MakeUniqueFileName("Mod Bot", folder, kBotExtension);
    const tarvo::Path path = folder / (name + kBotExtension);
    robotics::ModBotPrefab modBot;
    modBot.name = name.c_str();
    // The base is stored as the text of its path. The tile menu passes the clicked bot, the
    // content area's menu a default-made path, which stands for no base chosen.
    modBot.base = baseBot.ToString().c_str();
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        robotics::SaveToFile(modBot, path.AsFilesystemPath(), error);
    }
    BeginRenaming(path, name, [this](const std::string& confirmed) { CommitNewBot(confirmed, true); });
}

void AssetBrowser::CreatePrefab() {
    const tarvo::Path folder = _currentFolder;
    const std::string name = MakeUniqueFileName("Prefab", folder, kPrefabExtension);
    const tarvo::Path path = folder / (name + kPrefabExtension);
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        tarvo::prefab::SaveToJsonFile(tarvo::prefab::ScenePrefab(), path.ToString(), error);
    }
    // An empty scene has been written under the suggested name, and committing is a plain file
    // rename: no name was set inside the prefab, so unlike a bot nothing has to be loaded and
    // adjusted.
    BeginRenaming(path, name, [this](const std::string& confirmed) { RenameAsset(_renameTarget, confirmed); });
}

void AssetBrowser::CreateRootMarker() {
    if (_currentFolder.IsEmpty()) {
        return;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    EnsureRootMarker(_currentFolder, error);
    // A rescan is requested only after success; a failure changes nothing that the listing would
    // show.
    if (error.error.IsOK()) {
        _rescanNeeded = true;
    }
}

} // namespace ordwin::studio
