/*
 * Loads one regular file into memory with POSIX calls, taking the size from fstat and then reading
 * until that many bytes have arrived. Once the file is open, success and failure alike go through
 * the same close.
 */
#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace tarvo_renderer::detail {

FileBytesStatus ReadFileBytes(const char* path, std::vector<uint8_t>& bytes, uint64_t maxBytes) {
    bytes.clear();
    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return FileBytesStatus::CannotOpen;
    }
    struct stat status {};
    FileBytesStatus result = FileBytesStatus::Ok;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || uint64_t(status.st_size) > maxBytes) {
        result = FileBytesStatus::CannotRead;
    } else {
        try {
            bytes.resize(static_cast<size_t>(status.st_size));
        } catch (const std::bad_alloc&) {
            result = FileBytesStatus::CannotRead;
        }
        size_t done = 0;
        while (result == FileBytesStatus::Ok && done < bytes.size()) {
            // One read may return less than was asked for, so the loop continues from done, with
            // each request capped at 1 GiB. A return of 0 here means the file ended before the
            // size fstat gave, and counts as CannotRead.
            const ssize_t n = ::read(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, size_t(1) << 30));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                result = FileBytesStatus::CannotRead;
            } else {
                done += static_cast<size_t>(n);
            }
        }
    }
    ::close(fd);
    if (result != FileBytesStatus::Ok) {
        bytes = std::vector<uint8_t>();
    }
    return result;
}

} // namespace tarvo_renderer::detail
