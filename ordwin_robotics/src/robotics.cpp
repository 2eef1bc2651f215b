#include "ordwin_robotics/robotics.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace ordwin::robotics {

std::unique_ptr<RoboticsContext> CreateRoboticsContext() {
    return std::make_unique<RoboticsContext>();
}

void DestroyRoboticsContext(std::unique_ptr<RoboticsContext>& context) {
    context.reset();
}

namespace {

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
    std::filesystem::path current = std::filesystem::absolute(folder, error).lexically_normal();
    if (error) {
        return {};
    }
    for (;;) {
        const std::filesystem::path marker = current / kRootMarkerName;
        if (std::filesystem::is_regular_file(marker, error)) {
            return marker;
        }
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

} // namespace ordwin::robotics
