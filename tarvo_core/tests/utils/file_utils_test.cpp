/*
 * Exercises the reading, writing and temporary-path functions of file_utils against real files.
 * The fixture gives each test a fresh folder under /tmp and points TMPDIR at a subfolder of it, so
 * a test can count entries to find leftovers. Small raw helpers set up and inspect files with
 * plain streams and system calls, which keeps expected states independent of the functions being
 * tested. Tables of cases compare exact error messages, and steps that could block or that change
 * process limits run in a forked exit-test child that reports through its exit code.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tarvo_core/utils/file_utils.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Errors raised inside file_utils must give this from GetFile(). The tests compare the whole
// string, which has no file extension.
constexpr const char* kModule = "tarvo_core/src/utils/file_utils";

// Replaces whatever the file held. A stream that fails to open is not reported here, so the parent
// folder must already exist.
void WriteRaw(const fs::path& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, just as an empty file does, so callers
// compare the result with text that is not empty.
std::string ReadRaw(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

unsigned Mode(const fs::path& path) {
    // Zeroed first, so a path that lstat cannot examine gives mode 0. lstat does not follow links:
    // for a link this is the mode of the link itself.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
    return status.st_mode & 07777;
}

// Counts direct children only, a subfolder as one. Throws if the folder does not exist.
size_t CountEntries(const fs::path& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// Cuts the clock to whole microseconds before scaling to nanoseconds, the resolution the temporary
// names carry. With full nanoseconds, a start of 1234567 would seem later than a name stamped
// 1234000 in the same microsecond.
uint64_t NowNanosecondsAtMicroseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 1000;
}

// Whether name is "tarvo_" + label + "_" + 16 hex digits of time + "00" + extension; gives the time.
bool IsFirstAttemptTempName(const std::string& name, const std::string& label, const std::string& extension,
                            uint64_t* time = nullptr) {
    const std::string prefix = "tarvo_" + label + "_";
    // The length is compared first, so the offsets used after it lie within the name. For label
    // "bare" and no extension the prefix has 11 characters and the name must have 29.
    if (name.size() != prefix.size() + 18 + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(prefix.size() + 16, 2, "00") != 0 ||
        name.compare(prefix.size() + 18, std::string::npos, extension) != 0) {
        return false;
    }
    const std::string digits = name.substr(prefix.size(), 16);
    // stoull would accept a sign, leading blanks or "0x" and stop quietly at a bad character, so
    // the digits are checked beforehand. Sixteen hex digits fill exactly 64 bits and cannot
    // overflow.
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    // Written only once the name has passed the checks, so a mismatch leaves the caller's value
    // alone.
    if (time != nullptr) {
        *time = std::stoull(digits, nullptr, 16);
    }
    return true;
}

// Works in a private folder; TMPDIR points at a folder inside it, so temporary names land there.
class FileUtilsTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // A writable array, because mkdtemp puts the chosen name over the X characters in place.
        char pattern[] = "/tmp/tarvo_file_utils_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _root = pattern;
        _tempFolder = _root / "tmp";
        fs::create_directory(_tempFolder);
        // The value is copied before setenv runs, since the pointer from getenv may not stay valid
        // after the environment changes.
        if (const char* previous = std::getenv("TMPDIR")) {
            _previousTmpDir = previous;
        }
        ::setenv("TMPDIR", _tempFolder.c_str(), 1);
    }

    // Puts TMPDIR back before deleting the folder it pointed at, and ends with the base class, the
    // reverse of SetUp.
    void TearDown() override {
        if (_previousTmpDir) {
            ::setenv("TMPDIR", _previousTmpDir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // With an error code, a failed cleanup does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(_root, ec);
        LogCaptureTest::TearDown();
    }

    fs::path _root;
    fs::path _tempFolder;
    // Empty when TMPDIR was not set, which differs from being set to an empty string: TearDown
    // then unsets the variable.
    std::optional<std::string> _previousTmpDir;
};

// One file content with its expected outcome. The message concerns text reads only; reading the
// same file as bytes must succeed in each row.
struct ReadCase {
    const char* name;
    std::string contents;
    const char* textMessage; // null: read as text succeeds
};

TEST_F(FileUtilsTest, ReadsWholeFilesAsTextAndAsBytes) {
    std::string large(100000, 'x');
    // A repeating alphabet shows lost or repeated blocks that a uniform fill would hide: dropping
    // 4096 bytes shifts the letters after the gap by 14.
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    // The explicit length 5 keeps the bytes after the zero, where a plain literal would end at
    // "ab". The high bytes are not valid UTF-8, so a text read must not check the encoding.
    const ReadCase cases[] = {
        {"empty", "", nullptr},
        {"text", "hello\nworld\r\n", nullptr},
        {"large", large, nullptr},
        {"zero byte", std::string("ab\0cd", 5), "Attempting to read a file as if it were text. Early zero byte found."},
        {"high bytes", "\xff\x80\x01", nullptr},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = _root / "input.bin";
        WriteRaw(path, c.contents);

        Error textError;
        // Old content shows that a successful read replaces the output instead of appending, and
        // that the zero byte failure clears it.
        std::string text = "stale";
        ReadFile(path, text, textError);
        if (c.textMessage == nullptr) {
            EXPECT_TRUE(textError.IsOK()) << textError.ToString();
            EXPECT_EQ(text, c.contents);
        } else {
            EXPECT_STREQ(textError.GetMessage(), c.textMessage);
            EXPECT_STREQ(textError.GetFile(), kModule);
            EXPECT_TRUE(text.empty());
        }

        // A zero byte is no error here, so even the row that was refused as text must come back
        // complete.
        Error bytesError;
        DynamicArray<char> bytes{'s', 't', 'a', 'l', 'e'};
        ReadFile(path, bytes, bytesError);
        EXPECT_TRUE(bytesError.IsOK()) << bytesError.ToString();
        EXPECT_EQ(std::string(bytes.data(), bytes.size()), c.contents);

        Error stringError;
        // The result is empty both for the refused file and for the empty one, so the value alone
        // does not tell them apart.
        EXPECT_EQ(ReadFileString(path, stringError), c.textMessage ? "" : c.contents);
    }
}

// A FIFO in a file's place opens without waiting for a writer and reads as empty; in a child with
// an alarm, so that a wait fails rather than hangs.
TEST_F(FileUtilsTest, AFifoReadsAsEmptyAtOnce) {
    // Nothing ever opens this FIFO for writing. A blocking open would last until the alarm's
    // signal ends the child, which does not count as exiting with code 0.
    const fs::path fifo = _root / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            ::alarm(60);
            Error error;
            std::string text = "stale";
            ReadFile(fifo, text, error);
            std::_Exit(error.IsOK() && text.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileUtilsTest, ReadFailuresLeaveTheOutputUntouched) {
    WriteRaw(_root / "file", "x");
    struct Case {
        fs::path path;
        const char* message;
    };
    // A path below a plain file counts as not found, like a missing one. A folder gets past that
    // check and fails only when opened.
    const Case cases[] = {
        {"", "Empty file path"},
        {_root / "missing.txt", "File not found"},
        {_root / "no" / "such" / "folder.txt", "File not found"},
        {_root / "file" / "child", "File not found"},
        {_root, "Failed to open file for reading"}, // exists, but a folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        Error error;
        std::string text = "stale";
        ReadFile(c.path, text, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), kModule);
        EXPECT_EQ(text, "stale");

        // A fresh Error is needed: one that already holds a failure would make the second read do
        // nothing.
        Error bytesError;
        DynamicArray<char> bytes{'s'};
        ReadFile(c.path, bytes, bytesError);
        EXPECT_STREQ(bytesError.GetMessage(), c.message);
        EXPECT_EQ(bytes.size(), 1u);
    }
    // The messages in the table name no path, so the log is where the file that failed has to
    // appear.
    bool loggedPath = false;
    for (const auto& message : Messages()) {
        loggedPath |= message.message.find("missing.txt") != std::string::npos;
    }
    EXPECT_TRUE(loggedPath);
}

TEST_F(FileUtilsTest, RegularFileReadsRefuseWhatIsNoRegularFileOrAboveTheLimitAtOnce) {
    // The limit passed below is 16 bytes and is inclusive: 16 bytes are read, 17 are refused.
    WriteRaw(_root / "at_limit", std::string(16, 'a'));
    WriteRaw(_root / "above", std::string(17, 'a'));
    WriteRaw(_root / "empty", "");
    ASSERT_EQ(::mkfifo((_root / "fifo").c_str(), 0600), 0);
    // The size is the output's length after the call. The output starts as the five bytes of
    // "stale", so 0 in the failing rows means it was emptied, where ReadFile leaves it alone when
    // it cannot open a file.
    const struct {
        fs::path path;
        RegularFileRead result;
        size_t size;
    } cases[] = {
        {_root / "at_limit", RegularFileRead::Ok, 16},       {_root / "empty", RegularFileRead::Ok, 0},
        {_root / "above", RegularFileRead::TooLarge, 0},     {_root / "fifo", RegularFileRead::NotRegular, 0},
        {"/dev/zero", RegularFileRead::NotRegular, 0},       {_root, RegularFileRead::NotRegular, 0},
        {_root / "missing", RegularFileRead::CannotOpen, 0}, {"", RegularFileRead::CannotOpen, 0},
    };
    // The line each child prints satisfies the exit test's pattern and shows the actual result and
    // size if the test fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // In a child process: a read that waited on the FIFO or went on through /dev/zero would
        // never end.
        EXPECT_EXIT(
            {
                std::string bytes = "stale";
                const RegularFileRead result = ReadRegularFile(c.path, 16, bytes, "test file");
                std::fprintf(stderr, "result: %d, size: %zu\n", static_cast<int>(result), bytes.size());
                std::_Exit(result == c.result && bytes.size() == c.size ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "result: ");
    }
}

TEST_F(FileUtilsTest, EveryOperationKeepsAnEarlierFailureAndTouchesNothing) {
    const fs::path existing = _root / "existing.txt";
    WriteRaw(existing, "content");
    // Once an Error holds a failure, the calls below must return without acting, so a chain of
    // calls can be checked once at its end and still shows the first cause.
    Error error;
    TARVO_SET_ERROR(error, "earlier");

    std::string text = "stale";
    ReadFile(existing, text, error);
    EXPECT_EQ(text, "stale");
    EXPECT_TRUE(ReadFileBytes(existing, error).empty());
    WriteFile(_root / "new.txt", Span<const char>("data", 4), error);
    EXPECT_FALSE(fs::exists(_root / "new.txt"));
    // The returned guards die at the end of their statements and would delete what they own, so
    // the empty path, more than the later count, shows that nothing was created.
    EXPECT_TRUE(CreateTempDirectory("label", error).GetPath().empty());
    EXPECT_TRUE(CreateTempFile("label", ".txt", error).GetPath().empty());
    EXPECT_EQ(CountEntries(_tempFolder), 0u);
    EXPECT_STREQ(error.GetMessage(), "earlier");
}

TEST_F(FileUtilsTest, ReadFileBytesUsesTheGivenAllocator) {
    WriteRaw(_root / "data.bin", std::string("\x01\x00\x02", 3));
    // Declared before the array that draws on it, so it is destroyed after that array.
    InlineFiloAllocator<256> arena;
    Error error;
    DynamicArray<char> bytes = ReadFileBytes(_root / "data.bin", &arena, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(bytes.GetAllocator(), &arena);
    EXPECT_EQ(bytes, (DynamicArray<char>{1, 0, 2}));
    EXPECT_EQ(ReadFileBytes(_root / "data.bin", error).GetAllocator(), GetDefaultAllocator());
}

TEST_F(FileUtilsTest, WriteCreatesMissingFoldersAndReplacesContents) {
    // Neither "one" nor "two" exists yet, so two levels of folders have to be created.
    const fs::path path = _root / "one" / "two" / "out.txt";
    Error error;
    WriteFile(path, Span<const char>("first version", 13), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(ReadRaw(path), "first version");

    ::chmod(path.c_str(), 0640);
    // Shorter than the first text, so overwriting without truncation would show as "v2rst
    // version".
    const std::string second = "v2";
    WriteFile(path, second, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(ReadRaw(path), "v2");
    // A new file put in the old one's place has this mode only if the mode is carried over.
    EXPECT_EQ(Mode(path), 0640u);
    EXPECT_EQ(CountEntries(path.parent_path()), 1u); // no sibling left behind

    // Empty data is a valid write that leaves an empty file, not an error.
    WriteFile(path, Span<const char>(), error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(FileUtilsTest, WriteThroughALinkUpdatesTheFileItNames) {
    const fs::path target = _root / "target.txt";
    const fs::path link = _root / "link.txt";
    WriteRaw(target, "old");
    // The link's text is relative and resolves against the link's own folder, not the working
    // directory of the process.
    fs::create_symlink("target.txt", link);
    Error error;
    WriteFile(link, std::string("new"), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // Renaming a finished file onto the link's path would have replaced the link and left the
    // target old.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadRaw(target), "new");
}

TEST_F(FileUtilsTest, WriteFailures) {
    WriteRaw(_root / "plain", "x");
    fs::create_directory(_root / "folder");
    struct Case {
        fs::path path;
        const char* message;
    };
    const Case cases[] = {
        {"", "Empty file path"},
        // The parent exists, as a file: creating the folder fails, then so does opening.
        {_root / "plain" / "child.txt", "Failed to open file for writing"},
        {_root / "plain" / "deeper" / "child.txt", "Output directory does not exist and could not be created"},
        {_root / "folder", "Failed to open file for writing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        Error error;
        WriteFile(c.path, std::string("data"), error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), kModule);
    }
    // The refused writes must leave what stood in their way as it was, with no partial file inside
    // the folder.
    EXPECT_EQ(ReadRaw(_root / "plain"), "x");
    EXPECT_TRUE(fs::is_directory(_root / "folder"));
    EXPECT_EQ(CountEntries(_root / "folder"), 0u);
}

// The quiet form replaces like WriteFile, but reports only through its result: no log line, and a
// missing folder is a failure rather than created.
TEST_F(FileUtilsTest, ReplaceFileContentsReportsOnlyThroughItsResult) {
    const fs::path path = _root / "out.bin";
    EXPECT_TRUE(ReplaceFileContents(path, std::string("first")));
    ::chmod(path.c_str(), 0640);
    EXPECT_TRUE(ReplaceFileContents(path, std::string("second")));
    EXPECT_EQ(ReadRaw(path), "second");
    EXPECT_EQ(Mode(path), 0640u);

    fs::create_directory(_root / "folder");
    // An empty path, a parent that does not exist, and a folder where the file should go.
    for (const fs::path& refused : {fs::path(), _root / "missing" / "out.bin", _root / "folder"}) {
        SCOPED_TRACE(refused.string());
        EXPECT_FALSE(ReplaceFileContents(refused, std::string("data")));
    }
    EXPECT_FALSE(fs::exists(_root / "missing"));
    EXPECT_EQ(CountEntries(_root), 3u); // tmp, out.bin and folder: no sibling left behind
    // Covers the three refusals as well as the two successful writes.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FileUtilsTest, AShortWriteIsAFailureAndKeepsThePreviousContents) {
    const fs::path path = _root / "precious.txt";
    WriteRaw(path, "previous contents");
    // A file size limit makes the disk look full to this child process after 1000 bytes.
    auto writeWithFullDisk = [&path] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // child. An unprivileged process cannot raise a lowered hard limit again, so this must not
        // run in the test process itself.
        rlimit limit{};
        limit.rlim_cur = 1000;
        limit.rlim_max = 1000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Error error;
        WriteFile(path, std::string(5000, 'n'), error);
        // All three outcomes are taken before the folder is removed, since two of them look inside
        // it.
        const bool reported = std::string(error.GetMessage()) == "Failed to write data to file.";
        const bool kept = ReadRaw(path) == "previous contents";
        const bool clean = CountEntries(path.parent_path()) == 2; // the file and the tmp folder
        // The child skips TearDown: remove its own folder.
        std::error_code ec;
        fs::remove_all(path.parent_path(), ec);
        // A failing exit code minus one holds the outcomes as bits. Reported and clean but not
        // kept gives 1 + 1 + 0 + 4 = 6, and 5 has bits 1 and 4 set.
        return reported && kept && clean ? 0 : 1 + reported + 2 * kept + 4 * clean;
    };
    EXPECT_EXIT(std::_Exit(writeWithFullDisk()), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileUtilsTest, TemporaryDirectoryIsNamedPrivateAndRemovedWithItsContents) {
    const uint64_t before = NowNanosecondsAtMicroseconds();
    Error error;
    fs::path path;
    {
        TempDirCleanup guard = CreateTempDirectory("scene_copy", error);
        // The two clock readings bracket the call. Both bounds are inclusive because all three
        // times may fall in the same microsecond.
        const uint64_t after = NowNanosecondsAtMicroseconds();
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        path = guard.GetPath();
        EXPECT_EQ(path.parent_path(), _tempFolder);
        uint64_t time = 0;
        ASSERT_TRUE(IsFirstAttemptTempName(path.filename().string(), "scene_copy", "", &time)) << path;
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
        EXPECT_EQ(time % 1000, 0u);
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(Mode(path), 0700u);
        EXPECT_TRUE(guard.WillRemove());

        // Nested contents make the guard delete recursively; removing just the folder would fail
        // while it is not empty.
        fs::create_directories(path / "a" / "b");
        WriteRaw(path / "a" / "b" / "deep.txt", "x");
        WriteRaw(path / "top.txt", "y");
    }
    EXPECT_FALSE(fs::exists(path));

    // A guard whose folder is already gone does nothing visible.
    {
        TempDirCleanup guard = CreateTempDirectory("gone", error);
        fs::remove_all(guard.GetPath());
    }
    EXPECT_EQ(CountEntries(_tempFolder), 0u);
}

TEST_F(FileUtilsTest, GuardsRemoveOnlyWhatTheyWereGivenAndMoveOwnership) {
    WriteRaw(_root / "file.txt", "x");
    fs::create_directory(_root / "dir");
    {
        // A guard takes ownership only of an existing path of its own kind, so these four own
        // nothing and leaving the scope deletes nothing.
        TempDirCleanup directoryGuardOnFile(_root / "file.txt");
        TempFileCleanup fileGuardOnDirectory(_root / "dir");
        TempDirCleanup missing(_root / "missing");
        TempFileCleanup empty{fs::path()};
        EXPECT_FALSE(directoryGuardOnFile.WillRemove());
        EXPECT_FALSE(fileGuardOnDirectory.WillRemove());
        EXPECT_FALSE(missing.WillRemove());
        EXPECT_FALSE(empty.WillRemove());
    }
    EXPECT_TRUE(fs::exists(_root / "file.txt"));
    EXPECT_TRUE(fs::exists(_root / "dir"));

    fs::create_directory(_root / "second");
    {
        TempDirCleanup first(_root / "dir");
        TempDirCleanup moved(std::move(first));
        // Reading the moved-from guard is deliberate: it must have given up the folder, or its
        // destructor would delete what the other guard now owns.
        EXPECT_FALSE(first.WillRemove());
        EXPECT_TRUE(moved.WillRemove());
        // The temporary on the right dies at the end of this statement and must not take "second"
        // with it.
        moved = TempDirCleanup(_root / "second"); // the folder held before goes now
        EXPECT_FALSE(fs::exists(_root / "dir"));
        EXPECT_TRUE(fs::exists(_root / "second"));
    }
    EXPECT_FALSE(fs::exists(_root / "second"));
    {
        TempFileCleanup fileGuard(_root / "file.txt");
        TempFileCleanup movedFile(std::move(fileGuard));
        EXPECT_EQ(movedFile.GetPath(), _root / "file.txt");
    }
    EXPECT_FALSE(fs::exists(_root / "file.txt"));
}

TEST_F(FileUtilsTest, TemporaryDirectoryFailures) {
    {
        Error error;
        const TempDirCleanup guard = CreateTempDirectory("", error);
        EXPECT_STREQ(error.GetMessage(), "Temp directory label is empty. Please provide a descriptive string to "
                                         "include in the directory name.");
        EXPECT_TRUE(guard.GetPath().empty());
        EXPECT_FALSE(guard.WillRemove());
    }
    {
        // Every attempt's name is too long for the file system: all 100 attempts fail.
        Error error;
        const TempDirCleanup guard = CreateTempDirectory(std::string(300, 'l'), error);
        EXPECT_STREQ(error.GetMessage(), "Failed to create a unique temp directory");
        EXPECT_TRUE(guard.GetPath().empty());
    }
    {
        ::setenv("TMPDIR", (_root / "no_such_folder").c_str(), 1);
        // The missing temporary folder is not created, unlike the missing parents in WriteFile.
        // TearDown restores TMPDIR.
        Error error;
        CreateTempDirectory("label", error);
        EXPECT_STREQ(error.GetMessage(), "Failed to create a unique temp directory");
        Error fileError;
        CreateTempFile("label", ".txt", fileError);
        EXPECT_STREQ(fileError.GetMessage(), "Failed to create a unique temp file");
    }
}

TEST_F(FileUtilsTest, TemporaryFileIsNamedPrivateAndRemoved) {
    Error error;
    fs::path path;
    {
        TempFileCleanup guard = CreateTempFile("capture", ".tarvo.json", error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        path = guard.GetPath();
        EXPECT_EQ(path.parent_path(), _tempFolder);
        EXPECT_TRUE(IsFirstAttemptTempName(path.filename().string(), "capture", ".tarvo.json")) << path;
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_EQ(Mode(path), 0600u);
        EXPECT_TRUE(guard.WillRemove());
    }
    EXPECT_FALSE(fs::exists(path));

    // This guard lives to the end of the test body, so its file goes before TearDown deletes the
    // folder.
    TempFileCleanup bare = CreateTempFile("bare", "", error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_TRUE(IsFirstAttemptTempName(bare.GetPath().filename().string(), "bare", "")) << bare.GetPath();
    // Checks the helper itself: length, prefix and the final "00" all fit, so only the X in the
    // sixteenth digit can cause the refusal.
    EXPECT_FALSE(IsFirstAttemptTempName("tarvo_bare_0123456789abcdeX00", "bare", ""));
}

TEST_F(FileUtilsTest, TemporaryFileFailures) {
    struct Case {
        const char* label;
        const char* extension;
        const char* message;
    };
    // The last row breaks both rules and expects the label message, which fixes the order of the
    // two checks.
    const Case cases[] = {
        {"label", "txt", "File extension should start with a period, or be empty."},
        {"", ".txt", "Temp file label is empty. Please provide a descriptive string to include in the file name."},
        {"", "txt", "Temp file label is empty. Please provide a descriptive string to include in the file name."},
    };
    for (const Case& c : cases) {
        Error error;
        const TempFileCleanup guard = CreateTempFile(c.label, c.extension, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_TRUE(guard.GetPath().empty());
    }
    Error error;
    CreateTempFile(std::string(300, 'l'), ".txt", error);
    EXPECT_STREQ(error.GetMessage(), "Failed to create a unique temp file");
    EXPECT_EQ(CountEntries(_tempFolder), 0u);
}

} // namespace
} // namespace tarvo
