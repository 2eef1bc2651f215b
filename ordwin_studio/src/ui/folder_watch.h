#pragma once

#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// Notices of changes to one folder's entries (a file or folder made, removed or renamed in it,
// or the folder itself removed or moved) from the kernel's inotify, read without blocking on the
// UI thread. Where inotify is not to be had, or the folder cannot be watched, nothing is noticed.
class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches this folder instead of the one before; the empty path watches none. The same
    // folder again (in any letter case) keeps a live watch and what it noticed, and watches anew
    // a folder that went and came back.
    void Watch(const tarvo::Path& folder);
    const tarvo::Path& GetFolder() const { return _folder; }
    // Whether the watched folder's entries changed since the last call; reads every notice.
    bool TakeChanges();

private:
    int _fd = -1;
    int _watch = -1;
    tarvo::Path _folder;
};

} // namespace ordwin::studio
