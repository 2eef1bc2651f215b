/*
 * Exercises the HDF5 helpers through real files, in-memory images and child processes, checking
 * returned handles, error texts and captured log messages. An Error object travels through the
 * helpers: a failing one fills it and returns an empty handle, and one that has already failed
 * makes the next call do nothing, so independent cases need a fresh Error. Tests that hold HDF5
 * handles declare the scoped lock before them, so that the handles close while the lock is still
 * held. Where a file is reopened or read back as bytes, the writing scope ends first.
 */
#include "tarvo_core/utils/hdf5_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_core/utils/log.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Adds a private folder to the log capture. As a member, the folder is removed before the base
// class is torn down, and after the test body's own handles have closed.
class Hdf5UtilsTest : public testing::LogCaptureTest {
protected:
    testing::Hdf5TestDir _dir;

    // Looks for an error-channel message that starts with the prefix. Calling rfind with position
    // 0 can match only at the very start, so the same text further inside a message doesn't count.
    bool LoggedError(const std::string& prefix) {
        for (const auto& message : Messages()) {
            if (message.channel == LogChannel::Error && message.message.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// Returns the raw bytes of the file. Binary mode and stream-buffer iterators keep whitespace and
// line ends as they are; a file that can't be opened gives an empty vector.
std::vector<char> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Link creation order flags of the group at path inside file.
unsigned CreationOrderFlags(const H5::H5File& file, const char* path) {
    // Callers already hold this lock, which works because the mutex is recursive.
    hdf5::ScopedLock lock;
    const hid_t group = H5Gopen2(file.getId(), path, H5P_DEFAULT);
    // The property list is a new identifier owned here. Both it and the group must be closed,
    // since an object left open can keep the file open after its own handle is gone.
    const hid_t gcpl = H5Gget_create_plist(group);
    unsigned flags = 0;
    H5Pget_link_creation_order(gcpl, &flags);
    H5Pclose(gcpl);
    H5Gclose(group);
    return flags;
}

TEST_F(Hdf5UtilsTest, WriteCreatesMissingFoldersAndReplacesTheFile) {
    // Neither "a" nor "b" exists yet, so the open has to create two levels of folders.
    const fs::path path = _dir.path() / "a" / "b" / "file.h5";
    {
        // Declared first and so destroyed last: the group and the file are closed under the lock.
        hdf5::ScopedLock lock;
        Error error;
        H5::H5File file = hdf5::OpenFileForWrite(path.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        // The handle alone keeps the file open: closing it releases the identifier.
        EXPECT_EQ(H5Iget_ref(file.getId()), 1);
        // 3 is H5P_CRT_ORDER_TRACKED (1) combined with H5P_CRT_ORDER_INDEXED (2): links can be
        // listed in the order they were created. The root group and created groups must both have
        // it.
        EXPECT_EQ(CreationOrderFlags(file, "/"), 3u);
        H5::Group group = hdf5::CreateGroup(file, "mesh", error);
        ASSERT_TRUE(error.IsOK());
        EXPECT_EQ(CreationOrderFlags(file, "/mesh"), 3u);
        EXPECT_EQ(H5Iget_ref(group.getId()), 1);
    }
    ASSERT_TRUE(fs::is_regular_file(path));
    {
        hdf5::ScopedLock lock;
        Error error;
        // Opened and closed without adding anything, so a "mesh" group found afterwards could only
        // have survived from the first write.
        H5::H5File file = hdf5::OpenFileForWrite(path.string(), error);
        ASSERT_TRUE(error.IsOK());
    }
    hdf5::ScopedLock lock;
    Error error;
    H5::H5File file = hdf5::OpenFileForRead(path.string(), error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_FALSE(file.nameExists("mesh")) << "writing again truncates";
}

TEST_F(Hdf5UtilsTest, OpenFailuresRecordTheirMessages) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read back below.
    std::ofstream(_dir.path() / "plain.txt") << "this is not an HDF5 file, just some text\n";
    // A path whose parent is a regular file: no folder can be created there, so the write must
    // fail.
    const fs::path underFile = _dir.path() / "plain.txt" / "file.h5";

    struct Case {
        const char* name;
        std::function<H5::H5File(Error&)> open;
        const char* message;
    };
    const std::vector<char> text = ReadAll(_dir.path() / "plain.txt");
    // The lambdas capture by reference and the span points into text, so these locals must outlive
    // the loop.
    const std::vector<Case> cases = {
        {"write empty path", [](Error& e) { return hdf5::OpenFileForWrite("", e); }, "Invalid file path"},
        {"write under a regular file", [&](Error& e) { return hdf5::OpenFileForWrite(underFile.string(), e); },
         "Failed to create HDF5 file"},
        {"read empty path", [](Error& e) { return hdf5::OpenFileForRead("", e); }, "Invalid file path"},
        {"read missing", [&](Error& e) { return hdf5::OpenFileForRead((_dir.path() / "none.h5").string(), e); },
         "File not found"},
        {"read text file", [&](Error& e) { return hdf5::OpenFileForRead((_dir.path() / "plain.txt").string(), e); },
         "HDF5 EXCEPTION (see log for details)"},
        {"read folder", [&](Error& e) { return hdf5::OpenFileForRead(_dir.path().string(), e); },
         "HDF5 EXCEPTION (see log for details)"},
        {"bytes of text", [&](Error& e) { return hdf5::OpenFileBytesForRead(Span<const char>(text), e); },
         "Not a valid HDF5 file"},
        {"empty bytes", [](Error& e) { return hdf5::OpenFileBytesForRead(Span<const char>(), e); },
         "Not a valid HDF5 file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hdf5::ScopedLock lock;
        // New for each case: an Error left failed by one case would turn the next open into a
        // no-op.
        Error error;
        H5::H5File file = c.open(error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), "tarvo_core/src/utils/hdf5_utils");
        EXPECT_LT(file.getId(), 0) << "an empty handle";
    }
    EXPECT_FALSE(fs::exists(_dir.path() / "plain.txt" / "file.h5"));
    // For the cases whose error text only points to the log, the detail has to be there.
    EXPECT_TRUE(LoggedError("HDF5 EXCEPTION: "));
}

// A file that cannot be read whole says why in the error, not only in the log: the 1 GiB limit
// (a sparse file, so nothing is written to disk), a folder, a FIFO.
TEST_F(Hdf5UtilsTest, AFileImageThatCannotBeReadSaysWhyInTheError) {
    const fs::path huge = _dir.path() / "huge.h5";
    std::ofstream(huge) << "\x89HDF\r\n";
    // About 1.1 GiB: 1181116006 is 107374182 bytes above the limit of 1073741824.
    fs::resize_file(huge, uint64_t(1181116006));
    const fs::path fifo = _dir.path() / "pipe.h5";
    // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
    // instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        fs::path path;
        std::string message;
    } cases[] = {
        {"over the limit", huge,
         "Failed to read HDF5 file: HDF5 file \"" + huge.string() +
             "\" holds 1181116006 bytes or more, above the limit of 1073741824 bytes (1024 MiB)."},
        {"a folder", _dir.path(),
         "Failed to read HDF5 file: Cannot open HDF5 file \"" + _dir.path().string() +
             "\": it is a folder, not a regular file."},
        {"a FIFO", fifo,
         "Failed to read HDF5 file: Cannot open HDF5 file \"" + fifo.string() + "\": it is a FIFO, not a regular file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        EXPECT_TRUE(hdf5::ReadFileImage(c.path.string(), error).empty());
        EXPECT_EQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), "tarvo_core/src/utils/hdf5_utils");
        // The log keeps the cause as well.
        EXPECT_TRUE(LoggedError(c.message.substr(std::string("Failed to read HDF5 file: ").size())));
    }
}

// The first failure must survive a chain of calls, so a caller can check once at the end.
TEST_F(Hdf5UtilsTest, CallsWithAFailedErrorDoNothing) {
    const fs::path path = _dir.path() / "new" / "file.h5";
    Error error;
    TARVO_SET_ERROR(error, "first");
    hdf5::ScopedLock lock;
    EXPECT_LT(hdf5::OpenFileForWrite(path.string(), error).getId(), 0);
    // Even the parent folder is absent, so the error is tested before anything is created on disk.
    EXPECT_FALSE(fs::exists(path.parent_path()));
    EXPECT_LT(hdf5::OpenFileForRead(path.string(), error).getId(), 0);
    const char bytes[] = "\x89HDF\r\n";
    EXPECT_LT(hdf5::OpenFileBytesForRead(Span<const char>(bytes, sizeof(bytes)), error).getId(), 0);
    // With a good Error an empty path reports "Invalid file path"; here the earlier message has to
    // stay.
    EXPECT_LT(hdf5::OpenFileForWrite("", error).getId(), 0);
    EXPECT_STREQ(error.GetMessage(), "first");
}

TEST_F(Hdf5UtilsTest, OpensFileImagesAndRefusesDuplicateGroups) {
    const fs::path path = _dir.path() / "image.h5";
    {
        hdf5::ScopedLock lock;
        Error error;
        H5::H5File file = hdf5::OpenFileForWrite(path.string(), error);
        H5::Group group = hdf5::CreateGroup(file, "sdf", error);
        ASSERT_TRUE(error.IsOK());
        // The same Error can be reused because it was still OK after the first creation.
        H5::Group again = hdf5::CreateGroup(file, "sdf", error);
        EXPECT_STREQ(error.GetMessage(), "Failed to create group");
        EXPECT_LT(again.getId(), 0);
    }
    // Read only after the scope above has closed the group and the file, so that the bytes on disk
    // are complete.
    const std::vector<char> bytes = ReadAll(path);
    EXPECT_TRUE(hdf5::LooksLikeHDF5(Span<const char>(bytes)));
    hdf5::ScopedLock lock;
    Error error;
    // The bytes are declared before the file handle and therefore outlive it.
    H5::H5File file = hdf5::OpenFileBytesForRead(Span<const char>(bytes), error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_TRUE(file.nameExists("sdf"));
    EXPECT_EQ(H5Iget_ref(file.getId()), 1);
    // Read-only: creating inside the image fails.
    H5::Group group = hdf5::CreateGroup(file, "new", error);
    EXPECT_STREQ(error.GetMessage(), "Failed to create group");
}

// A cheap test on the leading bytes, not proof of a valid file: what follows the fourth byte is
// not compared, as the 'x' and 'y' here show.
TEST_F(Hdf5UtilsTest, LooksLikeHDF5ChecksFourSignatureBytesOfFiveOrMore) {
    const char signature[] = {'\x89', 'H', 'D', 'F', 'x', 'y'};
    // The four bytes match, but a length of exactly four is still refused.
    EXPECT_FALSE(hdf5::LooksLikeHDF5(Span<const char>(signature, 4)));
    EXPECT_TRUE(hdf5::LooksLikeHDF5(Span<const char>(signature, 5)));
    EXPECT_TRUE(hdf5::LooksLikeHDF5(Span<const char>(signature, 6)));
    // Long enough, but the fourth byte is 'G' instead of 'F'.
    const char other[] = {'\x89', 'H', 'D', 'G', 'x'};
    EXPECT_FALSE(hdf5::LooksLikeHDF5(Span<const char>(other, 5)));
    EXPECT_FALSE(hdf5::LooksLikeHDF5(Span<const char>()));
}

TEST(Hdf5Lock, IsItsOwnRecursiveMutex) {
    // Holding the HDF5 lock must not hold up logging, or the reporting of assertions.
    EXPECT_NE(&hdf5::GetGlobalMutex(), &log_impl::GetLogMutexRef());
    EXPECT_NE(&hdf5::GetGlobalMutex(), &assert_impl::GetAssertMutexRef());
    EXPECT_EQ(&hdf5::GetGlobalMutex(), &hdf5::GetGlobalMutex());
    // Two locks on one thread would deadlock if the mutex were not recursive.
    hdf5::ScopedLock outer;
    hdf5::ScopedLock inner;
    // Tried from another thread, because try_lock on the owning thread would succeed through
    // recursion.
    std::thread other([] { EXPECT_FALSE(hdf5::GetGlobalMutex().try_lock()); });
    other.join();
}

TEST(Hdf5ProductOfExtents, DetectsOverflowAndZeroExtents) {
    // A nonzero start value shows that the result is assigned, not multiplied into what was there:
    // 2 * 3 * 4 gives 24, not 168.
    uint64_t count = 7;
    const uint64_t a[] = {2, 3, 4};
    EXPECT_TRUE(hdf5::ProductOfExtents(Span<const uint64_t>(a), count));
    EXPECT_EQ(count, 24u);
    // 2^40 * 2^40 is 2^80, which doesn't fit in 64 bits.
    const uint64_t huge[] = {uint64_t(1) << 40, uint64_t(1) << 40};
    EXPECT_FALSE(hdf5::ProductOfExtents(Span<const uint64_t>(huge), count));
    // The first two extents alone overflow, yet the zero that comes last makes the true product 0,
    // so this must succeed. Stopping at the first overflow would wrongly refuse an empty dataset.
    const uint64_t withZero[] = {uint64_t(1) << 40, uint64_t(1) << 40, 0};
    EXPECT_TRUE(hdf5::ProductOfExtents(Span<const uint64_t>(withZero), count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(hdf5::ProductOfExtents(Span<const uint64_t>(), count));
    EXPECT_EQ(count, 1u) << "a scalar holds one element";
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// The child-process check: a reading that dies on a signal refuses the file and the caller goes
// on; one that merely fails, or succeeds, leaves the verdict to the caller.
TEST_F(Hdf5UtilsTest, AReadingThatCrashesInTheChildRefusesTheFileAndTheCallerGoesOn) {
    const struct {
        const char* what;
        // Runs in the child, so a crash or a local Error inside it stays there; the caller sees
        // only the verdict.
        std::function<void()> read;
        bool refused;
    } cases[] = {
        {"segmentation fault", [] { std::raise(SIGSEGV); }, true},
        {"abort", [] { std::abort(); }, true},
        {"failed reading", [] { Error error; hdf5::OpenFileForRead("/no/such/file.h5", error); }, false},
        {"clean reading", [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Captured messages pile up over the cases, so a refusal is checked as exactly one more
        // than before.
        const size_t seen = Messages().size();
        Error error;
        // No file of this name is created here; the name appears in the logged refusal.
        hdf5::CheckReadableInChildProcess("input.h5", c.read, error);
        if (c.refused) {
            EXPECT_STREQ(error.GetMessage(), "The HDF5 library could not read the file.");
            ASSERT_EQ(Messages().size(), seen + 1);
            EXPECT_NE(Messages().back().message.find("The HDF5 library could not read 'input.h5'."),
                      std::string::npos);
        } else {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
    }
    // An error held on entry starts no child.
    Error held;
    TARVO_SET_ERROR(held, "earlier failure");
    hdf5::CheckReadableInChildProcess("input.h5", [] { std::raise(SIGSEGV); }, held);
    EXPECT_STREQ(held.GetMessage(), "earlier failure");
}

// What the child writes to standard error (a sanitizer's report of the library's memory error)
// goes nowhere: the caller learns of the crash from the refusal alone.
TEST_F(Hdf5UtilsTest, TheChildsStandardErrorDoesNotReachTheCaller) {
    // Flushed before the redirection, so that earlier output can't land in the capture file.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Keeps the real standard error so it can be put back. The child inherits the redirected
    // descriptor, so text it failed to silence would end up in the capture.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    Error error;
    hdf5::CheckReadableInChildProcess(
        "input.h5",
        [] {
            std::fputs("report of the child\n", stderr);
            // The signal ends the process without flushing streams, so the text has to be pushed
            // out first.
            std::fflush(stderr);
            std::raise(SIGSEGV);
        },
        error);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Duplicated and inherited descriptors share one file offset, which writes move forward;
    // reading must start again from the beginning.
    std::rewind(capture);
    std::string written;
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
        written.push_back(static_cast<char>(c));
    }
    std::fclose(capture);
    EXPECT_EQ(written.find("report of the child"), std::string::npos) << written;
    // Shows that the child did crash; without this, an empty capture could also mean that the
    // reading never ran.
    EXPECT_STREQ(error.GetMessage(), "The HDF5 library could not read the file.");
}

// The child has only the forking thread: a lock another thread held at the fork would never be
// released there. The log and assertion locks are new in the child, which logs and finishes.
TEST_F(Hdf5UtilsTest, TheChildLogsAndLocksWhileAnotherThreadHoldsTheLogLock) {
    std::mutex gate;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::thread holder([&] {
        // Taken before the gate and kept throughout: waiting on the condition releases only the
        // gate, so the log lock stays held during the fork.
        std::lock_guard<std::recursive_mutex> logLock(log_impl::GetLogMutexRef());
        std::unique_lock<std::mutex> lock(gate);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        // Waits until the holder really owns the log lock; otherwise the child might be started
        // too early and the test would prove nothing.
        std::unique_lock<std::mutex> lock(gate);
        changed.wait(lock, [&] { return holding; });
    }
    Error error;
    hdf5::CheckReadableInChildProcess(
        "input.h5",
        [] {
            // Would block forever if the child had inherited the log lock in its held state.
            TARVO_LOG_ERROR("logged in the child");
            hdf5::ScopedLock hdf5Lock;
        },
        error);
    // A non-fatal check on purpose: returning early here would destroy a joinable thread, which
    // terminates the program.
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    {
        // The flag changes under the gate, so the holder can't miss the wake-up between testing it
        // and going to sleep.
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    changed.notify_all();
    holder.join();
}

} // namespace
} // namespace tarvo
