#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Whole-file reading and writing, and self-removing temporary folders and files. Every failure
// is recorded in the caller's error (details go to the log first); nothing is thrown. A call made
// with an error that already holds a failure does nothing.

// Reads a whole file as text; a zero byte in the contents is a failure (the text stays empty).
TARVO_CORE_API void ReadFile(const std::filesystem::path& path, std::string& text, Error& error);
// Reads a whole file into bytes, resized to the file size.
TARVO_CORE_API void ReadFile(const std::filesystem::path& path, DynamicArray<char>& bytes, Error& error);
TARVO_CORE_API std::string ReadFileString(const std::filesystem::path& path, Error& error);
TARVO_CORE_API DynamicArray<char> ReadFileBytes(const std::filesystem::path& path, Allocator* allocator, Error& error);
TARVO_CORE_API DynamicArray<char> ReadFileBytes(const std::filesystem::path& path, Error& error);

// What ReadRegularFile found. Only a regular file is read: opening never waits (a FIFO without a
// writer), a device, socket or folder is refused before anything is read, and a file above the
// limit is refused before its bytes are held (one that grows while read, at the limit).
enum class RegularFileRead { Ok, CannotOpen, NotRegular, TooLarge, OutOfMemory, ReadFailed };
// Reads the whole regular file at path into bytes when it holds at most maxBytes; on any other
// result bytes is empty and the cause is logged on the Error channel, with what the file is for
// and its path, and, when reason is given, stored there too (for an error text that says why).
TARVO_CORE_API RegularFileRead ReadRegularFile(const std::filesystem::path& path, uint64_t maxBytes, std::string& bytes,
                                               std::string_view what, std::string* reason = nullptr);

// Replaces the file's contents with data, creating missing parent folders. The data go to a new
// file beside the target that is renamed over it once written, flushed and closed, so a failure
// leaves the previous contents in place.
TARVO_CORE_API void WriteFile(const std::filesystem::path& path, Span<const char> data, Error& error);
// The same replacement for writers that report by their result alone: nothing is logged and a
// missing parent folder is a failure (it is not created). True when the new contents are in place;
// on false the file is as it was.
TARVO_CORE_API bool ReplaceFileContents(const std::filesystem::path& path, Span<const char> data);

// The new file of a WriteFile made piece by piece: created beside the file at path (through links,
// with the earlier file's permissions, creating missing parent folders), written by the caller
// through GetTempPath, and renamed over the target by Commit once flushed and closed. Until then
// the earlier file is untouched; a replacement destroyed or moved over without Commit removes its
// file. Whoever writes to GetTempPath must have closed it before Commit.
class TARVO_CORE_API FileReplacement {
public:
    FileReplacement() = default;
    // Creates the new, empty file; on failure error holds the reason and IsOpen is false.
    FileReplacement(std::filesystem::path path, Error& error);
    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    bool IsOpen() const { return _fd >= 0; }
    const std::filesystem::path& GetTempPath() const { return _tempPath; }
    // Puts the new file in place of the target; with error already holding a failure, or on a
    // failure to flush, close or rename, removes it instead and the earlier file stays.
    void Commit(Error& error);

private:
    void Discard() noexcept;

    std::filesystem::path _path;
    std::filesystem::path _target;
    std::filesystem::path _tempPath;
    int _fd = -1;
};

// Owns a path that is removed when the owner is destroyed: a folder with everything under it, or
// a file. Nothing is removed unless the path named an existing object of that kind at
// construction. Moves hand the removal over; copies are not allowed.
class TARVO_CORE_API ScopedPathRemoval {
public:
    ScopedPathRemoval(ScopedPathRemoval&& other) noexcept;
    ScopedPathRemoval& operator=(ScopedPathRemoval&& other) noexcept;
    ScopedPathRemoval(const ScopedPathRemoval&) = delete;
    ScopedPathRemoval& operator=(const ScopedPathRemoval&) = delete;
    ~ScopedPathRemoval();

    const std::filesystem::path& GetPath() const { return _path; }
    bool WillRemove() const { return _removeOnDestruction; }

protected:
    enum class Kind { Directory, File };

    ScopedPathRemoval() = default;
    ScopedPathRemoval(std::filesystem::path path, Kind kind);

private:
    void Remove() noexcept;

    std::filesystem::path _path;
    Kind _kind = Kind::File;
    bool _removeOnDestruction = false;
};

// Removes its directory and everything under it when destroyed, if the path named an existing
// directory at construction.
class TARVO_CORE_API TempDirCleanup : public ScopedPathRemoval {
public:
    TempDirCleanup() = default;
    explicit TempDirCleanup(std::filesystem::path path) : ScopedPathRemoval(std::move(path), Kind::Directory) {}
};

// Removes its file when destroyed, if the path named an existing regular file at construction.
class TARVO_CORE_API TempFileCleanup : public ScopedPathRemoval {
public:
    TempFileCleanup() = default;
    explicit TempFileCleanup(std::filesystem::path path) : ScopedPathRemoval(std::move(path), Kind::File) {}
};

// A new folder (mode 0700) in the system's temporary folder named "tarvo_" + label + "_" + the
// time in nanoseconds (microsecond resolution) as 16 hex digits + the attempt as 2 hex digits.
TARVO_CORE_API TempDirCleanup CreateTempDirectory(std::string_view label, Error& error);
// A new empty file (mode 0600) named the same way, followed by the extension ("" or ".ext").
TARVO_CORE_API TempFileCleanup CreateTempFile(std::string_view label, std::string_view extension, Error& error);

} // namespace tarvo
