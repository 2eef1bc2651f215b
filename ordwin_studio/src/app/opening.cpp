/*
 * Opens folders and files for the studio and keeps the lists of recent ones. Open sorts a path
 * into folder, root marker or plain file; a marker stands for the folder that holds it. OpenFolder
 * makes the folder a root of the asset browser, while OpenFile tries an open tab, then an
 * importer, then the asset manager. Paths enter the recent lists after the opening step has
 * answered true, and the settings are saved at once.
 */
#include "app/opening.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "io/importer.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"
#include "ui/asset_browser.h"

namespace ordwin::studio {

void AddRecentEntry(std::vector<std::string>& list, const tarvo::Path& path) {
    // Erasing first moves a repeated path to the front instead of listing it twice; with ten other
    // entries present, the last one drops off.
    std::erase_if(list, [&](const std::string& entry) { return tarvo::Path(entry) == path; });
    list.insert(list.begin(), path.ToString());
    if (list.size() > kMaxRecentEntries) {
        list.resize(kMaxRecentEntries);
    }
}

void EnsureRootMarker(const tarvo::Path& folder, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!robotics::FindRootMarker(folder.AsFilesystemPath()).empty()) {
        return;
    }
    tarvo::WriteFile(folder.AsFilesystemPath() / robotics::kRootMarkerName, tarvo::Span<const char>(), error);
}

bool IsRootMarkerFile(const tarvo::Path& path) {
    return path.GetFilename() == robotics::kRootMarkerName;
}

const std::vector<std::string>& OpenFilePatterns() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<std::string> patterns = {
        "*.ordwin_bot", "*.ordwin_bot_archive", "*.tarvo_bot", "*.tarvo_bot_archive", "*.tarvo_scene",
        "*.tarvo_prefab", "*.urdf", "*.h5", "*.glb", "*.gltf", "*.obj", "*.step", "*.stp", "*.stl"};
    return patterns;
}

bool OrdwinStudio::Open(const tarvo::Path& path) {
    std::error_code error;
    // With the error code given, a path that cannot be examined counts as no directory instead of
    // throwing, and goes on to OpenFile, which reports it.
    if (std::filesystem::is_directory(path.AsFilesystemPath(), error)) {
        return OpenFolder(path);
    }
    if (IsRootMarkerFile(path)) {
        return OpenFolder(path.GetParentPath());
    }
    if (OpenFile(path)) {
        // The recent file is recorded here and not in OpenFile, so a direct call of OpenFile
        // leaves the list alone; OpenFolder records its folder itself.
        AddRecentFile(path);
        return true;
    }
    return false;
}

bool OrdwinStudio::OpenFolder(const tarvo::Path& folder) {
    // The browser logs why it refuses a folder.
    if (_assetBrowser == nullptr || !_assetBrowser->AddRoot(folder)) {
        return false;
    }
    // Navigation comes after AddRoot has accepted the folder, so a refused one leaves the
    // browser's place, the recent list and the focus request untouched.
    _assetBrowser->NavigateTo(folder);
    AddRecentFolder(folder);
    _focusAssetBrowser = true;
    return true;
}

bool OrdwinStudio::OpenFile(const tarvo::Path& path) {
    // A file already open in a tab: that tab comes forward.
    if (Asset* loaded = _assetManager != nullptr ? _assetManager->FindAsset(path, true) : nullptr) {
        // A loaded asset without a tab has a negative index and goes on to the steps below.
        if (const int index = FindEditorIndex(loaded); index >= 0) {
            SelectEditor(index);
            return true;
        }
    }
    // Said before any importer or editor opens on nothing.
    std::error_code missing;
    if (!std::filesystem::exists(path.AsFilesystemPath(), missing)) {
        TARVO_LOG_ERROR("File not found: %s", path.ToString().c_str());
        return false;
    }
    // Importers are asked first, so a file whose extension one of them claims does not reach
    // LoadAsset.
    if (Importer* importer = FindImporterForPath(path)) {
        StartImport(importer, path);
        return true;
    }
    if (Asset* asset = _assetManager != nullptr ? _assetManager->LoadAsset(path) : nullptr) {
        ShowInWorkspace(asset);
        OpenAssetInEditor(asset);
        return true;
    }
    TARVO_LOG_ERROR("Failed to load: %s", path.ToString().c_str());
    return false;
}

void OrdwinStudio::ShowInWorkspace(Asset* asset) {
    if (asset == nullptr || _assetBrowser == nullptr) {
        return;
    }
    // The file's folder joins the workspace, a bot's as its whole bots root.
    const tarvo::Path& path = asset->GetPath();
    tarvo::Path folder = path.GetParentPath();
    const std::filesystem::path file = path.AsFilesystemPath();
    if (robotics::IsBotPath(file) || robotics::IsBotArchivePath(file)) {
        // When no bots root is found, the file's own parent folder stays the choice.
        if (const std::optional<std::filesystem::path> root = robotics::FindBotsRoot(file)) {
            folder = tarvo::Path(*root);
        }
    }
    _assetBrowser->AddRoot(folder);
    _assetBrowser->SelectAsset(asset);
}

void OrdwinStudio::AddRecentFile(const tarvo::Path& path) {
    AddRecentEntry(_settings.recentEntries.recentFiles, path);
    SaveSettings();
}

void OrdwinStudio::AddRecentFolder(const tarvo::Path& path) {
    AddRecentEntry(_settings.recentEntries.recentFolders, path);
    SaveSettings();
}

} // namespace ordwin::studio
