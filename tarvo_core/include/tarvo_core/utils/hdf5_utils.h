#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

// The layer every HDF5 reader and writer of the engine goes through: one process-wide lock for
// all HDF5 calls (the library build is not relied on to be thread-safe), HDF5 exceptions turned
// into tarvo::Error, and the ways files are opened and groups created.
namespace tarvo::hdf5 {

// The recursive lock around every HDF5 call of the process, the closing of handles included.
// It lives in libtarvo_core.so so that every library of the process shares it.
TARVO_CORE_API std::recursive_mutex& GetGlobalMutex();

// Turns off HDF5's automatic error printing for the calling thread. HDF5 keeps that switch per
// thread, so code that calls HDF5 on a new thread calls this first (ScopedLock does).
TARVO_CORE_API void SilenceErrorPrintingOnThisThread();

// Holds the HDF5 lock for a scope and keeps HDF5 quiet on this thread. Declare it before any
// HDF5 handle object of the scope so that the handles are closed while it is still held.
class ScopedLock {
public:
    ScopedLock() : _lock(GetGlobalMutex()) { SilenceErrorPrintingOnThisThread(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    std::lock_guard<std::recursive_mutex> _lock;
};

// Logs "HDF5 EXCEPTION: %s" with the exception's detail and records
// "HDF5 EXCEPTION (see log for details)".
TARVO_CORE_API void ReportException(const H5::Exception& exception, Error& error);

// Creates (or truncates) the file at path, creating missing parent folders. The root group
// tracks and indexes link creation order. An empty handle on failure.
TARVO_CORE_API H5::H5File OpenFileForWrite(std::string_view path, Error& error);

// Creates a new file held in memory only (HDF5's core driver without a backing file), with the
// creation-order properties of OpenFileForWrite. Its bytes are taken with H5Fget_file_image and
// written out by the caller, so no HDF5 call ever writes to disk: a failing disk fails that one
// write instead of leaving HDF5 with a half-closed file. An empty handle on failure.
TARVO_CORE_API H5::H5File CreateFileInMemory(Error& error);

// Opens an existing file read-only. An empty handle on failure.
TARVO_CORE_API H5::H5File OpenFileForRead(std::string_view path, Error& error);

// Debian's HDF5 library can crash on some malformed files. Before a file or image from outside the
// process is read in it, a child process runs the same reading once (`read`, on a copy of the
// caller's memory) and, when the reading returns, writes its verdict to a pipe. The check fails
// closed:
// - no child can be made: "Could not start a process to check the HDF5 file '<what>'; it was not
//   read.";
// - the child ends without its verdict (a signal, a sanitizer's exit on a memory error), whatever
//   its exit status: "The HDF5 library could not read the file.";
// - the child has not answered within 30 s: it is killed, "The HDF5 library did not finish reading
//   the file in time; it was not read.".
// Each with `what` (the path) in an Error log line; the caller's process goes on and must not read
// the file. A child that merely fails to read leaves the verdict to the caller's own reader. The
// child starts with default signal handlers and no blocked signals, whatever the host set (a host
// that ignores SIGCHLD included); its log and standard error go nowhere (nor does a fuzzer's hook
// on a sanitizer's exit run there) and the process-wide locks are new; `read` must not wait for
// other threads. Files the process wrote itself need no check. Takes the HDF5 lock while it forks,
// so that no thread is inside the library then. A file on disk is read into memory once, and the
// check and the reading both use those bytes.
TARVO_CORE_API void CheckReadableInChildProcess(std::string_view what, const std::function<void()>& read,
                                                Error& error);

// Test hooks of the check: a fork that fails; the time limit (seconds; 0 or less restores 30 s);
// a call in the caller after every check that passed (empty: none).
TARVO_CORE_API void SetChildCheckForkFailsForTesting(bool fails);
TARVO_CORE_API void SetChildCheckTimeLimitForTesting(double seconds);
TARVO_CORE_API void SetAfterPassedChildCheckForTesting(std::function<void()> hook);

// What CheckReadableInChildProcess logs for an image in memory, which has no path.
inline constexpr std::string_view kFileImageName = "HDF5 file image in memory";

// Reads the regular file at path whole (at most kMaxReadBytes), so that the check in a child and
// the reading use the same bytes: "File not found" for a missing path, "Failed to read HDF5 file:
// <cause>" for any other failure (the cause, with the path, logged too: HDF5 file "<path>" holds N
// bytes or more, above the limit of ...). Empty on failure.
TARVO_CORE_API std::string ReadFileImage(std::string_view path, Error& error);

// Opens an HDF5 file image held in memory, read-only. The bytes are neither copied nor owned:
// they must stay alive and unchanged until every handle opened from the image is closed.
TARVO_CORE_API H5::H5File OpenFileBytesForRead(Span<const char> bytes, Error& error);

// Creates the group name in parent, tracking and indexing link creation order.
TARVO_CORE_API H5::Group CreateGroup(const H5::Group& parent, const char* name, Error& error);

// Whether bytes start with the HDF5 signature's first four bytes (0x89 'H' 'D' 'F') and hold at
// least five bytes. Makes no HDF5 call.
TARVO_CORE_API bool LooksLikeHDF5(Span<const char> bytes);

// Largest number of bytes one read of file-controlled size may allocate. Dataset extents come
// from the file, and a tiny file can declare terabytes of unwritten (fill-value) data.
inline constexpr uint64_t kMaxReadBytes = uint64_t(1) << 30;

// Whether the file can hold the data the dataset declares (its element count times the size of
// its stored element), so that a buffer sized by the declared extents is not far larger than the
// file: at most the file's size for contiguous data, 64 KiB for compact data, and the stored
// chunks times what their filters can expand to (1032 for deflate) for chunked data. A tiny file
// can otherwise declare gigabytes of never-written data. Takes the HDF5 lock.
TARVO_CORE_API bool DeclaredDataFitsFile(const H5::DataSet& dataset);

// The element count of a dataspace of the given extents, or false when the product overflows
// 64 bits.
TARVO_CORE_API bool ProductOfExtents(Span<const uint64_t> extents, uint64_t& count);

} // namespace tarvo::hdf5
