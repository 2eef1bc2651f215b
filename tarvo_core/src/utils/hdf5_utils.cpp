#include "tarvo_core/utils/hdf5_utils.h"

#include <H5LTpublic.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_HDF5_CHILD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_HDF5_CHILD_SANITIZED 1
#endif
#endif
#ifdef TARVO_HDF5_CHILD_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "never_destroyed.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::hdf5 {

namespace {

// Link creation order "tracked" and "indexed", so readers list children in the order written.
constexpr unsigned kLinkCreationOrderFlags = H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED;

// The lite interface's file-image flags: neither copy the caller's bytes nor hand them to HDF5
// to release; without the read-write flag the image is opened read-only.
constexpr unsigned kFileImageFlags = H5LT_FILE_IMAGE_DONT_COPY | H5LT_FILE_IMAGE_DONT_RELEASE;
static_assert(kFileImageFlags == 6);

// Whether a path's status is "not found" or could not be determined.
bool IsMissingOrUnknown(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return ec || status.type() == std::filesystem::file_type::not_found ||
           status.type() == std::filesystem::file_type::none;
}

// The C++ handle classes add a reference when they adopt an identifier; drop the creation
// reference so that the handle alone keeps the object open.
template <typename Handle> Handle AdoptIdentifier(hid_t id) {
    Handle handle(id);
    H5Idec_ref(id);
    return handle;
}

// Tells the HDF5 lock apart from the core's other never-destroyed mutexes.
struct Hdf5LockTag {};

// Memory files grow in steps of this many bytes.
constexpr size_t kMemoryFileIncrement = size_t(1) << 20;

// Creates (or truncates) the file with link creation order tracked and indexed in its root group
// and the given access properties; an empty handle, with "Failed to create HDF5 file", on failure.
// Expects the HDF5 lock.
H5::H5File CreateFileWithCreationOrder(const char* name, hid_t fapl, Error& error) {
    try {
        const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
        if (fcpl >= 0) {
            H5Pset_link_creation_order(fcpl, kLinkCreationOrderFlags);
        }
        const hid_t id = fapl >= 0 ? H5Fcreate(name, H5F_ACC_TRUNC, fcpl >= 0 ? fcpl : H5P_DEFAULT, fapl) : -1;
        if (fcpl >= 0) {
            H5Pclose(fcpl);
        }
        if (id < 0) {
            TARVO_SET_ERROR(error, "Failed to create HDF5 file");
            return H5::H5File();
        }
        return AdoptIdentifier<H5::H5File>(id);
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
        return H5::H5File();
    }
}

} // namespace

std::recursive_mutex& GetGlobalMutex() {
    return detail::NeverDestroyed<std::recursive_mutex, Hdf5LockTag>();
}

void SilenceErrorPrintingOnThisThread() {
    thread_local bool silenced = false;
    if (silenced) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    H5::Exception::dontPrint();
    silenced = true;
}

void ReportException(const H5::Exception& exception, Error& error) {
    TARVO_LOG_ERROR("HDF5 EXCEPTION: %s", exception.getCDetailMsg());
    TARVO_SET_ERROR(error, "HDF5 EXCEPTION (see log for details)");
}

H5::H5File OpenFileForWrite(std::string_view pathText, Error& error) {
    if (pathText.empty()) {
        TARVO_SET_ERROR(error, "Invalid file path");
    }
    if (!error.IsOK()) {
        return H5::H5File();
    }
    const std::filesystem::path path(pathText);
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && IsMissingOrUnknown(parent)) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            TARVO_LOG_ERROR("Failed to create directory '%s': %s", parent.c_str(), ec.message().c_str());
            TARVO_SET_ERROR(error, "Failed to create output directory");
            return H5::H5File();
        }
    }

    ScopedLock lock;
    const std::string pathString(pathText);
    return CreateFileWithCreationOrder(pathString.c_str(), H5P_DEFAULT, error);
}

H5::H5File CreateFileInMemory(Error& error) {
    if (!error.IsOK()) {
        return H5::H5File();
    }
    // HDF5 takes two open files of one name for the same file, so every memory file has its own.
    static std::atomic<uint64_t> s_counter{0};
    const std::string name = "tarvo-memory-file-" + std::to_string(s_counter.fetch_add(1));
    ScopedLock lock;
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl >= 0 && H5Pset_fapl_core(fapl, kMemoryFileIncrement, false) < 0) {
        H5Pclose(fapl);
        fapl = -1;
    }
    H5::H5File file = CreateFileWithCreationOrder(name.c_str(), fapl, error);
    if (fapl >= 0) {
        H5Pclose(fapl);
    }
    return file;
}

H5::H5File OpenFileForRead(std::string_view pathText, Error& error) {
    if (pathText.empty()) {
        TARVO_SET_ERROR(error, "Invalid file path");
    }
    if (!error.IsOK()) {
        return H5::H5File();
    }
    const std::string pathString(pathText);
    if (IsMissingOrUnknown(std::filesystem::path(pathString))) {
        TARVO_SET_ERROR(error, "File not found");
        return H5::H5File();
    }
    ScopedLock lock;
    try {
        return H5::H5File(pathString.c_str(), H5F_ACC_RDONLY);
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
        return H5::H5File();
    }
}

namespace {

// What a child that finished its reading writes to the pipe. Anything else, or nothing, refuses.
constexpr char kReadingFinished = 'R';

// How long a child may read before it is killed and the file refused.
constexpr double kDefaultCheckTimeLimitSeconds = 30.0;

struct ChildCheckHooks {
    std::mutex mutex;
    bool forkFails = false;
    double timeLimitSeconds = kDefaultCheckTimeLimitSeconds;
    std::function<void()> afterPassedCheck;
};

ChildCheckHooks& Hooks() { return detail::NeverDestroyed<ChildCheckHooks, ChildCheckHooks>(); }

double CheckTimeLimitSeconds() {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    return Hooks().timeLimitSeconds;
}

bool ForkFailsForTesting() {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    return Hooks().forkFails;
}

void RunAfterPassedCheck() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(Hooks().mutex);
        hook = Hooks().afterPassedCheck;
    }
    if (hook) {
        hook();
    }
}

// In the child only the forking thread exists; a lock another thread of the parent held stays
// held there for ever. The process-wide locks the readers take (log, assertions, HDF5) are made
// afresh and the log goes nowhere: the child's findings are its verdict on the pipe alone.
void ResetProcessLocksInChild() {
    new (&log_impl::GetLogMutexRef()) std::recursive_mutex();
    new (&assert_impl::GetAssertMutexRef()) std::recursive_mutex();
    new (&GetGlobalMutex()) std::recursive_mutex();
    new (&log_impl::GetLogFnRef()) log_impl::LogFn([](LogChannel, const char*, const char*, int) {});
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Nor does a sanitizer's report of the library's memory error reach the parent's output; and
    // what the parent hooked on a sanitizer's exit (a fuzzer saving its input as a crash) is the
    // parent's, not the child's.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
#ifdef TARVO_HDF5_CHILD_SANITIZED
    __sanitizer_set_death_callback(nullptr);
#endif
}

// The host's handlers and ignored signals are the host's: a crash in the child must end it (an
// ignored or caught SIGSEGV would let it run on in a broken state), and nothing it inherited
// blocked may hold a signal back.
void ResetSignalsInChild() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            sigaction(signal, &fallback, nullptr); // fails harmlessly for the ones the C library keeps
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void RunCheckInChild(int verdictFd, const std::function<void()>& read) {
    ResetSignalsInChild();
    ResetProcessLocksInChild();
    try {
        read();
    } catch (...) {
        // A reading that throws failed; only a crash or a hang refuses the file.
    }
    const char verdict = kReadingFinished;
    while (write(verdictFd, &verdict, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

enum class ChildVerdict { Finished, NoVerdict, TimedOut };

// Waits for the child's verdict on the pipe until the time limit; an end of the pipe without one
// (the child died) is no verdict. A child still reading at the limit is killed.
ChildVerdict AwaitVerdict(pid_t child, int verdictFd) {
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::duration<double>(CheckTimeLimitSeconds());
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(child, SIGKILL);
            return ChildVerdict::TimedOut;
        }
        pollfd waiting{verdictFd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue; // a timeout is judged at the top
        }
        char verdict = 0;
        ssize_t got = 0;
        do {
            got = read(verdictFd, &verdict, 1);
        } while (got < 0 && errno == EINTR);
        return got == 1 && verdict == kReadingFinished ? ChildVerdict::Finished : ChildVerdict::NoVerdict;
    }
}

// Reaps the child. A host that ignores SIGCHLD has its children reaped by the kernel and waitpid
// answers ECHILD: then there is no status, and the verdict on the pipe decides alone.
bool ChildEndedAbnormally(pid_t child) {
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
}

} // namespace

void SetChildCheckForkFailsForTesting(bool fails) {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    Hooks().forkFails = fails;
}

void SetChildCheckTimeLimitForTesting(double seconds) {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    Hooks().timeLimitSeconds = seconds > 0.0 ? seconds : kDefaultCheckTimeLimitSeconds;
}

void SetAfterPassedChildCheckForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(Hooks().mutex);
    Hooks().afterPassedCheck = std::move(hook);
}

void CheckReadableInChildProcess(std::string_view what, const std::function<void()>& read, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const std::string name(what);
    pid_t child = -1;
    int verdictFd = -1;
    {
        // No thread is inside the library while the child is made, and no other check's child
        // inherits this pipe's writing end.
        ScopedLock lock;
        int pipeFds[2] = {-1, -1};
        if (!ForkFailsForTesting() && pipe2(pipeFds, O_CLOEXEC) == 0) {
            child = fork();
            if (child == 0) {
                close(pipeFds[0]);
                RunCheckInChild(pipeFds[1], read);
            }
            close(pipeFds[1]);
            if (child < 0) {
                close(pipeFds[0]);
            } else {
                verdictFd = pipeFds[0];
            }
        }
    }
    if (child < 0) {
        // Fail closed: without a child the file would be read unchecked in the caller.
        TARVO_LOG_ERROR("Could not start a process to check the HDF5 file '%s'; it was not read.", name.c_str());
        TARVO_SET_ERROR(error, KeepErrorText("Could not start a process to check the HDF5 file '" + name +
                                                 "'; it was not read.",
                                             "Could not start a process to check the HDF5 file; it was not read."));
        return;
    }
    const ChildVerdict verdict = AwaitVerdict(child, verdictFd);
    close(verdictFd);
    const bool abnormal = ChildEndedAbnormally(child);
    if (verdict == ChildVerdict::TimedOut) {
        TARVO_LOG_ERROR("The check of the HDF5 file '%s' did not finish in time; it was ended and the file was not "
                        "read.",
                        name.c_str());
        TARVO_SET_ERROR(error, "The HDF5 library did not finish reading the file in time; it was not read.");
        return;
    }
    // A child that died before its verdict (a signal, or a sanitizer's exit on a memory error
    // inside the library) means the file breaks the library.
    if (verdict != ChildVerdict::Finished || abnormal) {
        TARVO_LOG_ERROR("The HDF5 library could not read '%s'.", name.c_str());
        TARVO_SET_ERROR(error, "The HDF5 library could not read the file.");
        return;
    }
    RunAfterPassedCheck();
}

std::string ReadFileImage(std::string_view pathText, Error& error) {
    if (!error.IsOK()) {
        return std::string();
    }
    const std::filesystem::path path{std::string(pathText)};
    if (pathText.empty() || IsMissingOrUnknown(path)) {
        TARVO_SET_ERROR(error, pathText.empty() ? "Invalid file path" : "File not found");
        return std::string();
    }
    std::string bytes;
    std::string reason;
    if (ReadRegularFile(path, kMaxReadBytes, bytes, "HDF5 file", &reason) != RegularFileRead::Ok) {
        TARVO_SET_ERROR(error, KeepErrorText("Failed to read HDF5 file: " + reason, "Failed to read HDF5 file"));
        return std::string();
    }
    return bytes;
}

H5::H5File OpenFileBytesForRead(Span<const char> bytes, Error& error) {
    if (!error.IsOK()) {
        return H5::H5File();
    }
    ScopedLock lock;
    try {
        // Read-only: HDF5 never writes through the pointer.
        const hid_t id = H5LTopen_file_image(const_cast<char*>(bytes.data()), bytes.size(), kFileImageFlags);
        if (id < 0) {
            TARVO_SET_ERROR(error, "Not a valid HDF5 file");
            return H5::H5File();
        }
        return AdoptIdentifier<H5::H5File>(id);
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
        return H5::H5File();
    }
}

H5::Group CreateGroup(const H5::Group& parent, const char* name, Error& error) {
    if (!error.IsOK()) {
        return H5::Group();
    }
    ScopedLock lock;
    try {
        // One property list for every group the process makes, kept under the lock: recordings
        // make a group per actor and step, and making a new list costs about as much as the group.
        static hid_t s_gcpl = H5I_INVALID_HID;
        // HDF5 may have been closed and opened again since, and the number reused.
        if (s_gcpl < 0 || H5Iget_type(s_gcpl) != H5I_GENPROP_LST || H5Pisa_class(s_gcpl, H5P_GROUP_CREATE) <= 0) {
            s_gcpl = H5Pcreate(H5P_GROUP_CREATE);
            if (s_gcpl >= 0 && H5Pset_link_creation_order(s_gcpl, kLinkCreationOrderFlags) < 0) {
                H5Pclose(s_gcpl);
                s_gcpl = H5I_INVALID_HID;
            }
        }
        if (s_gcpl < 0) {
            TARVO_SET_ERROR(error, "Failed to set group properties");
        }
        const hid_t id = H5Gcreate2(parent.getId(), name, H5P_DEFAULT, s_gcpl >= 0 ? s_gcpl : H5P_DEFAULT, H5P_DEFAULT);
        if (id < 0) {
            TARVO_SET_ERROR(error, "Failed to create group");
            return H5::Group();
        }
        return AdoptIdentifier<H5::Group>(id);
    } catch (const H5::Exception& exception) {
        ReportException(exception, error);
        return H5::Group();
    }
}

bool LooksLikeHDF5(Span<const char> bytes) {
    if (bytes.size() < 5) {
        return false;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    return data[0] == 0x89 && data[1] == 'H' && data[2] == 'D' && data[3] == 'F';
}

namespace {

// Compact data lives in the dataset's object header, whose messages are at most 64 KiB.
constexpr uint64_t kMaxCompactBytes = uint64_t(1) << 16;

uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// How many times its input a filter's output may be expanded by decoding: deflate's best ratio
// is 1032:1; bit packing stores as little as one bit of a 64-bit value; the others keep sizes.
// Filters this library does not know cannot be decoded, so their data cannot be read anyway.
uint64_t MaxFilterExpansion(H5Z_filter_t filter) {
    switch (filter) {
    case H5Z_FILTER_SHUFFLE:
    case H5Z_FILTER_FLETCHER32:
        return 1;
    case H5Z_FILTER_NBIT:
    case H5Z_FILTER_SCALEOFFSET:
        return 64;
    default:
        return 1032;
    }
}

} // namespace

bool DeclaredDataFitsFile(const H5::DataSet& dataset) {
    ScopedLock lock;
    const hid_t id = dataset.getId();
    const hid_t space = H5Dget_space(id);
    const hssize_t points = space >= 0 ? H5Sget_simple_extent_npoints(space) : -1;
    if (space >= 0) {
        H5Sclose(space);
    }
    const hid_t type = H5Dget_type(id);
    const size_t elementSize = type >= 0 ? H5Tget_size(type) : 0;
    if (type >= 0) {
        H5Tclose(type);
    }
    if (points < 0 || elementSize == 0) {
        return false;
    }
    const uint64_t declared = SaturatingProduct(static_cast<uint64_t>(points), elementSize);
    if (declared == 0) {
        return true;
    }
    const hid_t dcpl = H5Dget_create_plist(id);
    if (dcpl < 0) {
        return false;
    }
    uint64_t limit = 0;
    switch (H5Pget_layout(dcpl)) {
    case H5D_COMPACT:
        limit = kMaxCompactBytes;
        break;
    case H5D_CONTIGUOUS: {
        hsize_t fileSize = 0;
        const hid_t file = H5Iget_file_id(id);
        if (file >= 0) {
            if (H5Fget_filesize(file, &fileSize) < 0) {
                fileSize = 0;
            }
            H5Fclose(file);
        }
        limit = fileSize;
        break;
    }
    case H5D_CHUNKED: {
        limit = H5Dget_storage_size(id);
        const int numFilters = H5Pget_nfilters(dcpl);
        for (int i = 0; i < numFilters; ++i) {
            unsigned flags = 0;
            size_t numValues = 0;
            unsigned config = 0;
            const H5Z_filter_t filter =
                H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &numValues, nullptr, 0, nullptr, &config);
            limit = SaturatingProduct(limit, MaxFilterExpansion(filter));
        }
        break;
    }
    default:
        // Virtual datasets map data of other files: nothing of this file bounds them.
        limit = 0;
        break;
    }
    H5Pclose(dcpl);
    return declared <= limit;
}

bool ProductOfExtents(Span<const uint64_t> extents, uint64_t& count) {
    for (const uint64_t extent : extents) {
        if (extent == 0) {
            count = 0;
            return true;
        }
    }
    uint64_t product = 1;
    for (const uint64_t extent : extents) {
        if (product > UINT64_MAX / extent) {
            return false;
        }
        product *= extent;
    }
    count = product;
    return true;
}

} // namespace tarvo::hdf5
