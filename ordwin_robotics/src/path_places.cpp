#include "ordwin_robotics/path_places.h"

#include <deque>
#include <optional>
#include <system_error>
#include <vector>

namespace ordwin::robotics {

namespace {

// As many links as the system follows before it reports a loop (Linux's ELOOP).
constexpr int kMaxLinksFollowed = 40;

// The target of one more link along a path; empty past kMaxLinksFollowed links (a loop) or where
// it cannot be read (no link's target is empty).
std::filesystem::path ReadLink(const std::filesystem::path& link, int& links) {
    std::error_code error;
    std::filesystem::path target = ++links > kMaxLinksFollowed ? std::filesystem::path()
                                                                : std::filesystem::read_symlink(link, error);
    return error ? std::filesystem::path() : target;
}

bool IsSkipped(const std::filesystem::path& part) {
    return part.empty() || part == ".";
}

// The parts of the path after the prefix when it begins with it part for part ("." and empty
// parts skipped on both sides), else nothing.
std::optional<std::deque<std::filesystem::path>> PartsBelow(const std::filesystem::path& path,
                                                            const std::filesystem::path& prefix) {
    auto part = path.begin();
    for (const std::filesystem::path& prefixPart : prefix) {
        if (IsSkipped(prefixPart)) {
            continue;
        }
        while (part != path.end() && IsSkipped(*part)) {
            ++part;
        }
        if (part == path.end() || *part != prefixPart) {
            return std::nullopt;
        }
        ++part;
    }
    return std::deque<std::filesystem::path>(part, path.end());
}

bool HoldsDotDot(const std::filesystem::path& path) {
    for (const std::filesystem::path& part : path) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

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
        const std::filesystem::path target = ReadLink(next, links);
        if (target.empty()) {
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

FolderPlace PlaceInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code error;
    const std::filesystem::path written = std::filesystem::absolute(folder, error);
    const std::filesystem::path real = error ? std::filesystem::path() : FollowEveryLink(written);
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (real.empty() || error || path.empty()) {
        return {};
    }
    // The folder as the system resolves it, and as written where no ".." makes the two differ
    // but for links: a path enters through either.
    std::vector<std::filesystem::path> entries{real};
    if (!HoldsDotDot(written)) {
        entries.push_back(written);
    }
    const auto enter = [&entries](const std::filesystem::path& p) {
        for (const std::filesystem::path& entry : entries) {
            if (std::optional<std::deque<std::filesystem::path>> below = PartsBelow(p, entry)) {
                return below;
            }
        }
        return std::optional<std::deque<std::filesystem::path>>();
    };
    std::optional<std::deque<std::filesystem::path>> pending = enter(absolute);
    if (!pending.has_value()) {
        return {true, {}};
    }
    std::filesystem::path resolved = real;
    size_t depth = 0; // parts of `resolved` below the folder
    int links = 0;
    // Once a part is missing, nothing below it exists: the rest is taken as written.
    bool missing = false;
    while (!pending->empty()) {
        const std::filesystem::path part = pending->front();
        pending->pop_front();
        if (IsSkipped(part)) {
            continue;
        }
        if (part == "..") {
            if (depth == 0) {
                return {true, {}};
            }
            resolved = resolved.parent_path();
            --depth;
            continue;
        }
        std::filesystem::path next = resolved / part;
        const std::filesystem::file_status status =
            missing ? std::filesystem::file_status(std::filesystem::file_type::not_found)
                    : std::filesystem::symlink_status(next, error);
        if (!missing && error && status.type() != std::filesystem::file_type::not_found) {
            return {};
        }
        if (!std::filesystem::is_symlink(status)) {
            missing = status.type() == std::filesystem::file_type::not_found;
            resolved = std::move(next);
            ++depth;
            continue;
        }
        const std::filesystem::path target = ReadLink(next, links);
        if (target.empty()) {
            return {};
        }
        if (target.is_absolute()) {
            std::optional<std::deque<std::filesystem::path>> below = enter(target);
            if (!below.has_value()) {
                return {true, {}};
            }
            resolved = real;
            depth = 0;
            pending->insert(pending->begin(), below->begin(), below->end());
        } else {
            pending->insert(pending->begin(), target.begin(), target.end());
        }
    }
    return {false, resolved};
}

} // namespace ordwin::robotics
