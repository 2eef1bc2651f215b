/*
 * Classifies bot files by extension, finds the workspace root and the folder a model's assets
 * share, and converts paths between absolute and relative. Paths are normalised as text, so the
 * upward walks and the conversions do not resolve links. The root search feeds the asset search,
 * which stops at the root it reports. Failed lookups come back as empty values, while the
 * functions taking a tarvo::Error set it and return false.
 */
#include "ordwin_robotics/robotics.h"

#include "bot_errors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace ordwin::robotics {

std::unique_ptr<RoboticsContext> CreateRoboticsContext() {
    return std::make_unique<RoboticsContext>();
}

// Leaves the caller's pointer null, so a second call does nothing.
void DestroyRoboticsContext(std::unique_ptr<RoboticsContext>& context) {
    context.reset();
}

namespace {

// Compares the whole last extension, dot included, ignoring the path's letter case; the listed
// extensions must therefore be lower case. "arm.ORDWIN_BOT" matches ".ordwin_bot" but
// "arm.ordwin_bot_archive" does not, which keeps bots and archives apart.
bool HasExtension(const std::filesystem::path& path, std::initializer_list<const char*> extensions) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return extension == e; });
}

} // namespace

bool IsBotPath(const std::filesystem::path& path) {
    return HasExtension(path, {".ordwin_bot", ".tarvo_bot"});
}

bool IsBotArchivePath(const std::filesystem::path& path) {
    return HasExtension(path, {".ordwin_bot_archive", ".tarvo_bot_archive"});
}

std::filesystem::path FindRootMarker(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return {};
    }
    std::error_code error;
    // Normalising first matters for the climb: the parent_path of "/w/a/.." is "/w/a", which would
    // lead down instead of up.
    std::filesystem::path current = std::filesystem::absolute(folder, error).lexically_normal();
    if (error) {
        return {};
    }
    for (;;) {
        const std::filesystem::path marker = current / kRootMarkerName;
        // An error here counts as no marker, and the walk goes on upwards. The nearest marker
        // wins.
        if (std::filesystem::is_regular_file(marker, error)) {
            return marker;
        }
        // Checked after the marker test so that the top folder is searched too: "/w/a" tries
        // "/w/a", "/w" and "/". The parent of "/" is "/" again, so without this stop the loop
        // would not end.
        if (!current.has_relative_path()) {
            return {};
        }
        current = current.parent_path();
    }
}

std::optional<std::filesystem::path> FindBotsRoot(const std::filesystem::path& path) {
    const std::filesystem::path marker = FindRootMarker(path.parent_path());
    if (marker.empty()) {
        return std::nullopt;
    }
    return marker.parent_path();
}

std::filesystem::path NormalizeBotPath(const std::filesystem::path& path) {
    if (path.empty()) {
        return {};
    }
    std::error_code error;
    std::filesystem::path normal = std::filesystem::absolute(path, error).lexically_normal();
    if (error) {
        normal = path.lexically_normal();
    }
    // "a/b/" and "a/b" name one folder.
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

namespace {

bool IsRoleFolderName(const std::filesystem::path& name) {
    std::string text = name.string();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* role : {"render", "collision", "cad", "intermediates", "visual", "visuals"}) {
        if (text == role) {
            return true;
        }
    }
    return false;
}

} // namespace

// The nearest role-named folder decides: "/w/arm/Render/hi" passes "hi", matches "Render" and
// gives "/w/arm". Without a match the normalised start folder itself is the base.
std::filesystem::path FindAssetBaseFolder(const std::filesystem::path& folder) {
    const std::filesystem::path start = NormalizeBotPath(folder);
    if (start.empty()) {
        return {};
    }
    const std::filesystem::path marker = FindRootMarker(start);
    const std::filesystem::path root = marker.empty() ? std::filesystem::path() : marker.parent_path();
    for (std::filesystem::path current = start; current.has_relative_path(); current = current.parent_path()) {
        // The workspace root is the top of its models: a role-named folder above it is not theirs.
        if (!root.empty() && current == root) {
            break;
        }
        if (IsRoleFolderName(current.filename())) {
            return current.parent_path();
        }
    }
    return start;
}

// Only builds the path and creates nothing. Starting from "/w/arm/collision", the role "render"
// gives the sibling "/w/arm/render", not a folder nested inside "collision".
std::filesystem::path AssetRoleFolderForWrite(const std::filesystem::path& folder, std::string_view role) {
    const std::filesystem::path base = FindAssetBaseFolder(folder);
    return base.empty() ? base : base / std::filesystem::path(role);
}

bool EnsureDirectoriesCreated(const std::filesystem::path& filePath, tarvo::Error& error) {
    const std::filesystem::path folder = filePath.parent_path();
    if (folder.empty()) {
        return true;
    }
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    // The second test confirms that a folder really stands there, whether it was just created or
    // existed before.
    if (code || !std::filesystem::is_directory(folder, code)) {
        SetBotError(error, "Failed to create the folders of ", filePath.string());
        return false;
    }
    return true;
}

namespace {

// The folder the paths are relative to, or false with the error set.
bool BaseFolder(const std::filesystem::path& base, int baseKind, std::filesystem::path& folder,
                tarvo::Error& error) {
    if (baseKind != kPathBaseIsFile) {
        TARVO_SET_ERROR(error, "Unsupported path base kind.");
        return false;
    }
    if (!base.is_absolute()) {
        TARVO_SET_ERROR(error, "The base path is not absolute.");
        return false;
    }
    folder = base.lexically_normal().parent_path();
    return true;
}

} // namespace

bool MakePathRelative(tarvo::DynamicString& path, const std::filesystem::path& base, int baseKind,
                      tarvo::Error& error) {
    std::filesystem::path folder;
    if (!BaseFolder(base, baseKind, folder, error)) {
        return false;
    }
    const std::filesystem::path absolute(std::string_view(path.data(), path.size()));
    if (!absolute.is_absolute()) {
        TARVO_SET_ERROR(error, "The path is not absolute.");
        return false;
    }
    // Purely textual, so neither path has to exist: "/w/meshes/a.stl" seen from "/w/bots" becomes
    // "../meshes/a.stl".
    const std::filesystem::path relative = absolute.lexically_normal().lexically_relative(folder);
    if (relative.empty()) {
        TARVO_SET_ERROR(error, "The path cannot be made relative to the base.");
        return false;
    }
    // The string is both input and output, and is overwritten only here, so a failed call leaves
    // it as it was.
    path.assign(relative.native().c_str());
    return true;
}

bool MakePathAbsolute(tarvo::DynamicString& path, const std::filesystem::path& base, int baseKind,
                      tarvo::Error& error) {
    std::filesystem::path folder;
    if (!BaseFolder(base, baseKind, folder, error)) {
        return false;
    }
    // An empty path stays empty; joined to the folder it would turn into the folder's own path.
    if (path.empty()) {
        return true;
    }
    const std::filesystem::path given(std::string_view(path.data(), path.size()));
    // Joining keeps an already absolute path and only normalises it. With the folder "/w/bots",
    // "../meshes/a.stl" becomes "/w/meshes/a.stl".
    path.assign((folder / given).lexically_normal().native().c_str());
    return true;
}

} // namespace ordwin::robotics
