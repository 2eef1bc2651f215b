#pragma once

#include <string>

namespace ordwin::studio {

// Opens a file or folder with the desktop's default application: xdg-open started with an
// argument list through posix_spawnp (no shell sees the path). Returns false, with a Warning naming
// the path, when it could not be started; a Warning also follows when xdg-open ends in failure.
bool OpenInShell(const std::string& path);

} // namespace ordwin::studio
