#include "ui/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ordwin::studio {

namespace {

// Entries made, removed or renamed, and the folder itself going: what changes a folder's
// listing. Content changes of its files do not.
constexpr uint32_t kListingEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

FolderWatch::FolderWatch() : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
    if (_fd >= 0) {
        close(_fd);
    }
}

void FolderWatch::Watch(const tarvo::Path& folder) {
    if (folder == _folder && (_watch >= 0 || folder.IsEmpty())) {
        return;
    }
    if (_fd >= 0 && _watch >= 0) {
        inotify_rm_watch(_fd, _watch);
    }
    _watch = -1;
    _folder = folder;
    if (_fd >= 0 && !folder.IsEmpty()) {
        _watch = inotify_add_watch(_fd, folder.AsFilesystemPath().c_str(), kListingEvents | IN_ONLYDIR);
    }
    // Notices of the folder before are not this folder's.
    TakeChanges();
}

bool FolderWatch::TakeChanges() {
    if (_fd < 0) {
        return false;
    }
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = read(_fd, buffer, sizeof(buffer));
        if (length <= 0) {
            // EAGAIN: nothing more to read; EINTR and other failures are tried again next time.
            break;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof(event));
            // A full queue dropped notices: the folder may have changed.
            if ((event.mask & IN_Q_OVERFLOW) != 0 || (event.wd == _watch && (event.mask & kListingEvents) != 0)) {
                changed = true;
            }
            // The folder went: the next Watch of its path watches whatever is there then.
            if (event.wd == _watch && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                if ((event.mask & IN_MOVE_SELF) != 0) {
                    inotify_rm_watch(_fd, _watch);
                }
                _watch = -1;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    return changed;
}

} // namespace ordwin::studio
