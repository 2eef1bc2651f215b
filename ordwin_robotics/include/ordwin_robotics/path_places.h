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

} // namespace ordwin::robotics
