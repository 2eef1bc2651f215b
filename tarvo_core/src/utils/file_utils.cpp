#include "tarvo_core/utils/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxTempAttempts = 100;
// Larger single reads and writes are split; Linux moves at most about 2 GiB per call anyway.
constexpr size_t kMaxIoChunk = size_t(1) << 30;

// Closes on every path out of a read.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : _fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    int Get() const { return _fd; }
    // Hands the descriptor over, for callers that must check the result of close.
    int Release() { return std::exchange(_fd, -1); }
    void Reset(int fd) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }

private:
    int _fd;
};

bool ExistsInAnyForm(const fs::path& path) {
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Opens a file for reading and takes its size. Records the failure and returns false when the
// path is empty, the error already holds a failure or the file cannot be opened.
bool OpenForRead(const fs::path& path, FileDescriptor& file, uint64_t& size, Error& error) {
    if (path.empty()) {
        TARVO_SET_ERROR(error, "Empty file path");
    }
    if (!error.IsOK()) {
        return false;
    }
    // Non-blocking, so that a FIFO opens at once (with nothing to read) instead of waiting for a
    // writer; regular files read as they would otherwise.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int openErrno = errno;
    struct stat status {};
    if (fd.Get() >= 0) {
        if (::fstat(fd.Get(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            size = S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
            file.Reset(fd.Release());
            return true;
        }
        // A folder opens on Linux but holds no contents to read.
        openErrno = S_ISDIR(status.st_mode) ? EISDIR : errno;
    }
    if (ExistsInAnyForm(path)) {
        TARVO_LOG_ERROR("Cannot open '%s' for reading: %s", path.c_str(), std::strerror(openErrno));
        TARVO_SET_ERROR(error, "Failed to open file for reading");
    } else {
        TARVO_LOG_ERROR("File not found: '%s'", path.c_str());
        TARVO_SET_ERROR(error, "File not found");
    }
    return false;
}

// Reads exactly size bytes; a file that ends early or a read error is a failure.
bool ReadAll(int fd, char* data, uint64_t size, const fs::path& path) {
    uint64_t done = 0;
    while (done < size) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, kMaxIoChunk));
        const ssize_t n = ::read(fd, data + done, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            TARVO_LOG_ERROR("Reading '%s' failed after %llu of %llu bytes: %s", path.c_str(),
                            static_cast<unsigned long long>(done), static_cast<unsigned long long>(size),
                            n < 0 ? std::strerror(errno) : "unexpected end of file");
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, std::min(size - done, kMaxIoChunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file a write lands in: through symbolic links, so that writing to a link updates the file
// it names rather than replacing the link.
fs::path ResolveWriteTarget(const fs::path& path) {
    fs::path target = path;
    std::error_code ec;
    for (int depth = 0; depth < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++depth) {
        const fs::path link = fs::read_symlink(target, ec);
        if (ec) {
            break;
        }
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return target;
}

// Creates a new file beside target for the contents to go to before they replace it.
int CreateSiblingTempFile(const fs::path& target, fs::path& tempPath) {
    static std::atomic<uint32_t> s_counter{0};
    // Keep the sibling's name within the file system's 255-byte limit.
    const std::string name = target.filename().string().substr(0, 200);
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        const uint32_t serial = s_counter.fetch_add(1, std::memory_order_relaxed);
        tempPath = target.parent_path() /
                   FormatString(".%s.tarvo-%ld-%u.tmp", name.c_str(), static_cast<long>(::getpid()), serial);
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

std::string TempName(std::string_view label, int attempt, std::string_view extension) {
    // Nanoseconds since 1970 at microsecond resolution, as the names have always been made.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const unsigned long long time =
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 1000ull;
    const std::string labelText(label);
    const std::string extensionText(extension);
    return FormatString("tarvo_%s_%016llx%02x%s", labelText.c_str(), time, static_cast<unsigned>(attempt),
                        extensionText.c_str());
}

bool NothingAt(const fs::path& path) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    return type == fs::file_type::not_found || type == fs::file_type::none;
}

} // namespace

namespace {

// Reads the whole file into a container that has resize(), clear() and data(); on any failure the
// container is left empty.
template <typename Container>
bool ReadWholeFile(const fs::path& path, Container& contents, Error& error) {
    FileDescriptor file;
    uint64_t size = 0;
    if (!OpenForRead(path, file, size, error)) {
        return false;
    }
    try {
        contents.resize(static_cast<size_t>(size));
    } catch (const std::exception& exception) {
        TARVO_LOG_ERROR("Cannot hold the %llu bytes of '%s': %s", static_cast<unsigned long long>(size), path.c_str(),
                        exception.what());
        contents.clear();
        TARVO_SET_ERROR(error, "Failed to read file into memory");
        return false;
    }
    if (!ReadAll(file.Get(), contents.data(), size, path)) {
        contents.clear();
        TARVO_SET_ERROR(error, "Failed to read file into memory");
        return false;
    }
    return true;
}

} // namespace

void ReadFile(const fs::path& path, std::string& text, Error& error) {
    if (!ReadWholeFile(path, text, error)) {
        return;
    }
    if (std::strlen(text.c_str()) != text.size()) {
        TARVO_LOG_ERROR("'%s' holds a zero byte at offset %zu", path.c_str(), std::strlen(text.c_str()));
        text.clear();
        TARVO_SET_ERROR(error, "Attempting to read a file as if it were text. Early zero byte found.");
    }
}

void ReadFile(const fs::path& path, DynamicArray<char>& bytes, Error& error) {
    ReadWholeFile(path, bytes, error);
}

std::string ReadFileString(const fs::path& path, Error& error) {
    std::string text;
    ReadFile(path, text, error);
    return text;
}

DynamicArray<char> ReadFileBytes(const fs::path& path, Allocator* allocator, Error& error) {
    DynamicArray<char> bytes(allocator);
    ReadFile(path, bytes, error);
    return bytes;
}

DynamicArray<char> ReadFileBytes(const fs::path& path, Error& error) {
    return ReadFileBytes(path, GetDefaultAllocator(), error);
}

RegularFileRead ReadRegularFile(const fs::path& path, uint64_t maxBytes, std::string& bytes, std::string_view what,
                                std::string* reason) {
    bytes.clear();
    const std::string kind(what);
    const std::string& name = path.native();
    const auto fail = [&](RegularFileRead result, const std::string& cause) {
        TARVO_LOG_ERROR("%s", cause.c_str());
        if (reason != nullptr) {
            *reason = cause;
        }
        bytes = std::string();
        return result;
    };
    // An empty path fails to open below ("No such file or directory").
    if (name.find('\0') != std::string::npos) {
        return fail(RegularFileRead::CannotOpen,
                    FormatString("Cannot open %s \"%s\": the path holds a zero byte.", kind.c_str(), name.c_str()));
    }
    const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0) {
        const int openErrno = errno;
        return fail(RegularFileRead::CannotOpen,
                    FormatString("Cannot open %s \"%s\": %s", kind.c_str(), name.c_str(), std::strerror(openErrno)));
    }
    if (!S_ISREG(status.st_mode)) {
        return fail(RegularFileRead::NotRegular,
                    FormatString("Cannot open %s \"%s\": it is %s, not a regular file.", kind.c_str(), name.c_str(),
                                 S_ISDIR(status.st_mode)    ? "a folder"
                                 : S_ISFIFO(status.st_mode) ? "a FIFO"
                                 : S_ISSOCK(status.st_mode) ? "a socket"
                                                            : "a device"));
    }
    const auto tooLarge = [&](uint64_t size) {
        return fail(RegularFileRead::TooLarge,
                    FormatString("%s \"%s\" holds %llu bytes or more, above the limit of %llu bytes (%llu MiB).",
                                 kind.c_str(), name.c_str(), static_cast<unsigned long long>(size),
                                 static_cast<unsigned long long>(maxBytes),
                                 static_cast<unsigned long long>(maxBytes >> 20)));
    };
    if (static_cast<uint64_t>(status.st_size) > maxBytes) {
        return tooLarge(static_cast<uint64_t>(status.st_size));
    }
    try {
        // One byte past the size shows a file that grew since fstat.
        bytes.resize(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(status.st_size) + 1, maxBytes + 1)));
        size_t done = 0;
        while (true) {
            if (done == bytes.size()) {
                if (done > maxBytes) {
                    return tooLarge(done);
                }
                bytes.resize(static_cast<size_t>(std::min<uint64_t>(done + 65536, maxBytes + 1)));
            }
            const ssize_t n = ::read(file.Get(), bytes.data() + done, std::min(bytes.size() - done, kMaxIoChunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                const int readErrno = errno;
                return fail(RegularFileRead::ReadFailed, FormatString("Reading %s \"%s\" failed: %s", kind.c_str(),
                                                                      name.c_str(), std::strerror(readErrno)));
            }
            if (n == 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    } catch (const std::bad_alloc&) {
        // Freed first, so that the message can be made.
        bytes = std::string();
        return fail(RegularFileRead::OutOfMemory,
                    FormatString("Cannot hold the %llu bytes of %s \"%s\".",
                                 static_cast<unsigned long long>(status.st_size), kind.c_str(), name.c_str()));
    }
    return RegularFileRead::Ok;
}

namespace {

// Opens a new file beside the file at path (through links) for contents that are to replace it,
// with the permissions of the file it replaces. On a failure fail(message, detail) is called once
// with the fixed message and a text for the log, and false is returned.
template <typename Fail>
bool OpenReplacement(const fs::path& path, bool createFolders, FileDescriptor& file, fs::path& target,
                     fs::path& tempPath, const Fail& fail) {
    target = ResolveWriteTarget(path);
    struct stat targetStatus {};
    const bool targetExists = ::stat(target.c_str(), &targetStatus) == 0;
    // Refuse what opening the file itself for writing would refuse.
    if (targetExists && (!S_ISREG(targetStatus.st_mode) || ::access(target.c_str(), W_OK) != 0)) {
        fail("Failed to open file for writing",
             FormatString("Cannot write '%s': %s", path.c_str(),
                          S_ISREG(targetStatus.st_mode) ? std::strerror(errno) : "not a regular file"));
        return false;
    }

    file.Reset(CreateSiblingTempFile(target, tempPath));
    if (file.Get() < 0) {
        const fs::path parent = target.parent_path();
        if (parent.empty() || !createFolders) {
            fail("Failed to open file for writing",
                 FormatString("Cannot create '%s': %s", tempPath.c_str(), std::strerror(errno)));
            return false;
        }
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec && !ExistsInAnyForm(parent)) {
            fail("Output directory does not exist and could not be created",
                 FormatString("Cannot create the folder '%s': %s", parent.c_str(), ec.message().c_str()));
            return false;
        }
        file.Reset(CreateSiblingTempFile(target, tempPath));
        if (file.Get() < 0) {
            fail("Failed to open file for writing",
                 FormatString("Cannot create '%s': %s", tempPath.c_str(), std::strerror(errno)));
            return false;
        }
    }

    // The replacement keeps the permissions of the file it replaces.
    if (targetExists) {
        ::fchmod(file.Get(), targetStatus.st_mode & 07777);
    }
    return true;
}

// Flushes and closes the new file and renames it over target. On a failure the new file is
// removed, the previous contents stay and fail is called once.
template <typename Fail>
bool CommitReplacement(FileDescriptor& file, const fs::path& path, const fs::path& target, const fs::path& tempPath,
                       const Fail& fail) {
    bool ok = true;
    if (::fsync(file.Get()) != 0) {
        fail("Failed to flush data to file.", FormatString("Flushing '%s' failed: %s", path.c_str(), std::strerror(errno)));
        ok = false;
    }
    if (ok && ::close(file.Release()) != 0) {
        fail("Failed to close file after writing.",
             FormatString("Closing '%s' failed: %s", path.c_str(), std::strerror(errno)));
        ok = false;
    }
    if (ok && ::rename(tempPath.c_str(), target.c_str()) != 0) {
        fail("Failed to open file for writing",
             FormatString("Cannot move the new contents into '%s': %s", path.c_str(), std::strerror(errno)));
        ok = false;
    }
    if (!ok) {
        file.Reset(-1);
        ::unlink(tempPath.c_str());
        return false;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() >= 0) {
        ::fsync(folderFd.Get());
    }
    return true;
}

// Puts data in place of the file at path through a sibling file that is renamed over it once
// written, flushed and closed. On a failure the sibling is removed, the previous contents stay and
// fail(message, detail) is called once with the fixed message and a text for the log.
template <typename Fail>
bool ReplaceFile(const fs::path& path, Span<const char> data, bool createFolders, const Fail& fail) {
    FileDescriptor file;
    fs::path target;
    fs::path tempPath;
    if (!OpenReplacement(path, createFolders, file, target, tempPath, fail)) {
        return false;
    }
    if (!WriteAll(file.Get(), data.data(), data.size())) {
        fail("Failed to write data to file.",
             FormatString("Writing %zu bytes for '%s' failed: %s", data.size(), path.c_str(), std::strerror(errno)));
        file.Reset(-1);
        ::unlink(tempPath.c_str());
        return false;
    }
    return CommitReplacement(file, path, target, tempPath, fail);
}

// The failure report of the calls that take an Error: the detail to the log, the message to the
// error.
auto LogAndSet(Error& error) {
    return [&error](const char* message, const std::string& detail) {
        TARVO_LOG_ERROR("%s", detail.c_str());
        TARVO_SET_ERROR(error, message);
    };
}

} // namespace

FileReplacement::FileReplacement(fs::path path, Error& error) : _path(std::move(path)) {
    if (_path.empty()) {
        TARVO_SET_ERROR(error, "Empty file path");
    }
    if (!error.IsOK()) {
        return;
    }
    FileDescriptor file;
    if (OpenReplacement(_path, true, file, _target, _tempPath, LogAndSet(error))) {
        _fd = file.Release();
    }
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : _path(std::move(other._path)), _target(std::move(other._target)), _tempPath(std::move(other._tempPath)),
      _fd(std::exchange(other._fd, -1)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        Discard();
        _path = std::move(other._path);
        _target = std::move(other._target);
        _tempPath = std::move(other._tempPath);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

FileReplacement::~FileReplacement() {
    Discard();
}

void FileReplacement::Commit(Error& error) {
    if (_fd < 0) {
        return;
    }
    if (!error.IsOK()) {
        Discard();
        return;
    }
    FileDescriptor file(std::exchange(_fd, -1));
    CommitReplacement(file, _path, _target, _tempPath, LogAndSet(error));
}

void FileReplacement::Discard() noexcept {
    if (_fd >= 0) {
        ::close(std::exchange(_fd, -1));
        ::unlink(_tempPath.c_str());
    }
}

void WriteFile(const fs::path& path, Span<const char> data, Error& error) {
    if (path.empty()) {
        TARVO_SET_ERROR(error, "Empty file path");
    }
    if (!error.IsOK()) {
        return;
    }
    ReplaceFile(path, data, true, LogAndSet(error));
}

bool ReplaceFileContents(const fs::path& path, Span<const char> data) {
    return !path.empty() && ReplaceFile(path, data, false, [](const char*, const std::string&) {});
}

ScopedPathRemoval::ScopedPathRemoval(fs::path path, Kind kind) : _path(std::move(path)), _kind(kind) {
    std::error_code ec;
    _removeOnDestruction =
        !_path.empty() && (kind == Kind::Directory ? fs::is_directory(_path, ec) : fs::is_regular_file(_path, ec));
}

ScopedPathRemoval::ScopedPathRemoval(ScopedPathRemoval&& other) noexcept
    : _path(std::move(other._path)), _kind(other._kind),
      _removeOnDestruction(std::exchange(other._removeOnDestruction, false)) {}

ScopedPathRemoval& ScopedPathRemoval::operator=(ScopedPathRemoval&& other) noexcept {
    if (this != &other) {
        Remove();
        _path = std::move(other._path);
        _kind = other._kind;
        _removeOnDestruction = std::exchange(other._removeOnDestruction, false);
    }
    return *this;
}

ScopedPathRemoval::~ScopedPathRemoval() {
    Remove();
}

void ScopedPathRemoval::Remove() noexcept {
    if (_removeOnDestruction) {
        TARVO_ASSERT(!_path.empty());
        std::error_code ec;
        if (_kind == Kind::Directory) {
            fs::remove_all(_path, ec);
        } else {
            fs::remove(_path, ec);
        }
        _removeOnDestruction = false;
    }
}

TempDirCleanup CreateTempDirectory(std::string_view label, Error& error) {
    if (label.empty()) {
        TARVO_SET_ERROR(error, "Temp directory label is empty. Please provide a descriptive string to include in the "
                               "directory name.");
    }
    if (!error.IsOK()) {
        return {};
    }
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) {
        TARVO_LOG_ERROR("No temporary folder: %s", ec.message().c_str());
        TARVO_SET_ERROR(error, "Failed to create a unique temp directory");
        return {};
    }
    int lastErrno = 0;
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        // A fresh time each attempt: a name taken by another creator in between is not retried.
        fs::path path = folder / TempName(label, attempt, "");
        if (!NothingAt(path)) {
            lastErrno = EEXIST;
            continue;
        }
        // Private to the user: the folder sits in a temporary folder shared by everyone.
        if (::mkdir(path.c_str(), 0700) == 0) {
            return TempDirCleanup(std::move(path));
        }
        lastErrno = errno;
    }
    TARVO_LOG_ERROR("Cannot create a temporary folder in '%s' after %d attempts: %s", folder.c_str(), kMaxTempAttempts,
                    std::strerror(lastErrno));
    TARVO_SET_ERROR(error, "Failed to create a unique temp directory");
    return {};
}

TempFileCleanup CreateTempFile(std::string_view label, std::string_view extension, Error& error) {
    if (label.empty()) {
        TARVO_SET_ERROR(error,
                        "Temp file label is empty. Please provide a descriptive string to include in the file name.");
    }
    if (!extension.empty() && extension.front() != '.') {
        TARVO_SET_ERROR(error, "File extension should start with a period, or be empty.");
    }
    if (!error.IsOK()) {
        return {};
    }
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) {
        TARVO_LOG_ERROR("No temporary folder: %s", ec.message().c_str());
        TARVO_SET_ERROR(error, "Failed to create a unique temp file");
        return {};
    }
    int lastErrno = 0;
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        fs::path path = folder / TempName(label, attempt, extension);
        if (!NothingAt(path)) {
            lastErrno = EEXIST;
            continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return TempFileCleanup(std::move(path));
        }
        lastErrno = errno;
    }
    TARVO_LOG_ERROR("Cannot create a temporary file in '%s' after %d attempts: %s", folder.c_str(), kMaxTempAttempts,
                    std::strerror(lastErrno));
    TARVO_SET_ERROR(error, "Failed to create a unique temp file");
    return {};
}

} // namespace tarvo
