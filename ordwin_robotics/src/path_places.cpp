#include "ordwin_robotics/path_places.h"

#include <deque>
#include <system_error>

namespace ordwin::robotics {

namespace {

// As many links as the system follows before it reports a loop (Linux's ELOOP).
constexpr int kMaxLinksFollowed = 40;

} // namespace

std::filesystem::path FollowEveryLink(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute()) {
        return {};
    }
    const std::filesystem::path relative = path.relative_path();
    std::deque<std::filesystem::path> pending(relative.begin(), relative.end());
    std::filesystem::path resolved = path.root_path();
    int links = 0;
    // Once a part is missing, nothing below it exists: the rest is taken as written.
    bool missing = false;
    while (!pending.empty()) {
        const std::filesystem::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        std::filesystem::path next = resolved / part;
        if (missing) {
            resolved = std::move(next);
            continue;
        }
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(next, error);
        if (error && status.type() != std::filesystem::file_type::not_found) {
            return {};
        }
        if (status.type() == std::filesystem::file_type::not_found) {
            missing = true;
            resolved = std::move(next);
            continue;
        }
        if (!std::filesystem::is_symlink(status)) {
            resolved = std::move(next);
            continue;
        }
        if (++links > kMaxLinksFollowed) {
            return {};
        }
        const std::filesystem::path target = std::filesystem::read_symlink(next, error);
        if (error) {
            return {};
        }
        if (target.is_absolute()) {
            resolved = target.root_path();
        }
        const std::filesystem::path targetParts = target.relative_path();
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }
    return resolved;
}

bool LiesInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path inner = FollowEveryLink(path);
    const std::filesystem::path outer = FollowEveryLink(folder);
    if (inner.empty() || outer.empty()) {
        return false;
    }
    auto part = inner.begin();
    for (auto folderPart = outer.begin(); folderPart != outer.end(); ++folderPart, ++part) {
        // A trailing separator shows as one empty element.
        if (folderPart->empty() && std::next(folderPart) == outer.end()) {
            return true;
        }
        if (part == inner.end() || *part != *folderPart) {
            return false;
        }
    }
    return true;
}

} // namespace ordwin::robotics
