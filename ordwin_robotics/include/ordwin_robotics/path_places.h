#pragma once

#include <filesystem>

namespace ordwin::robotics {

// The absolute path with every link along it followed, a dangling one included: a link to a file
// not made yet points where a write through it would go, which is what a check of where a file
// lands must see. "." and ".." are taken after the links before them, as the system takes them.
// Empty for a relative or empty path, a chain of more than 40 links (a loop) and a part the
// system cannot look at for a reason other than its absence.
std::filesystem::path FollowEveryLink(const std::filesystem::path& path);

// True when the path, with every link followed, is the folder (links followed too) or lies under
// it. False when either cannot be resolved.
bool LiesInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Where a path lands inside a folder, its links followed only while each step stays inside:
// nothing outside the folder is looked at, so that whether a file exists there is never learnt.
// `outside` when the path as written (relative paths taken from the working folder), a ".." or a
// link's target leaves the folder (the folder's own links followed); `lands` is the place inside,
// which may not exist, and empty when outside or when the path cannot be resolved (a loop of
// links, a part the system cannot look at).
struct FolderPlace {
    bool outside = false;
    std::filesystem::path lands;
};
FolderPlace PlaceInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace ordwin::robotics
