// The check of an HDF5 file in a child process fails closed: whatever keeps it from giving its
// verdict (no child, a host that ignores SIGCHLD or catches signals, a child that hangs) refuses
// the file, and the caller never reads what the child did not check.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "geometry/model_test_util.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/geometry/model_utils_hdf5.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotStarted = "Could not start a process to check the HDF5 file '%s'; it was not read.";
constexpr const char* kBrokeTheLibrary = "The HDF5 library could not read the file.";
constexpr const char* kTooSlow = "The HDF5 library did not finish reading the file in time; it was not read.";

std::string Format(const char* pattern, const std::string& what) {
    std::string text(pattern);
    return text.replace(text.find("%s"), 2, what);
}

fs::path WildFreeImage() {
    return fs::path(TARVO_TEST_SOURCE_DIR) / "tarvo_core/fuzz/corpus/model_hdf5/link_table_wild_free.h5";
}

// Puts a signal's disposition and the mask back as the test found them.
class SavedSignal {
public:
    explicit SavedSignal(int signal) : _signal(signal) {
        sigaction(signal, nullptr, &_action);
        sigprocmask(SIG_SETMASK, nullptr, &_mask);
    }
    ~SavedSignal() {
        sigaction(_signal, &_action, nullptr);
        sigprocmask(SIG_SETMASK, &_mask, nullptr);
    }
    SavedSignal(const SavedSignal&) = delete;
    SavedSignal& operator=(const SavedSignal&) = delete;

private:
    int _signal;
    struct sigaction _action {};
    sigset_t _mask{};
};

// Sets the test hooks back on every way out.
struct HookReset {
    ~HookReset() {
        hdf5::SetChildCheckForkFailsForTesting(false);
        hdf5::SetChildCheckTimeLimitForTesting(0.0);
        hdf5::SetAfterPassedChildCheckForTesting(nullptr);
    }
};

class Hdf5CheckFailsClosed : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        testing::LogCaptureTest::SetUp();
        Error error;
        model::SaveToFileH5(ModelDataView(_model), _good.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
    }

    bool LoggedError(const std::string& text) {
        for (const auto& message : Messages()) {
            if (message.channel == LogChannel::Error && message.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testing::Hdf5TestDir _dir;
    const ModelData _model = testing::MakeFullModel();
    const fs::path _good = _dir.path() / "good.tarvo.h5";
    HookReset _reset;
};

// No child: nothing is read, neither a good file nor one that would break the library.
TEST_F(Hdf5CheckFailsClosed, AForkThatFailsRefusesTheFileUnread) {
    hdf5::SetChildCheckForkFailsForTesting(true);
    for (const fs::path& path : {_good, WildFreeImage()}) {
        SCOPED_TRACE(path.string());
        Error error;
        const ModelData model = model::LoadFromFileUnvalidated(path.string(), error);
        EXPECT_EQ(error.GetMessage(), Format(kNotStarted, path.string()));
        EXPECT_TRUE(LoggedError(Format(kNotStarted, path.string())));
        EXPECT_EQ(model, ModelData());
    }
    bool ranInCaller = false;
    Error error;
    hdf5::CheckReadableInChildProcess("input.h5", [&] { ranInCaller = true; }, error);
    EXPECT_EQ(error.GetMessage(), Format(kNotStarted, "input.h5"));
    EXPECT_FALSE(ranInCaller);
}

// The host's signal settings are the host's: the verdict comes from the child's pipe, and the
// child meets a crash with the default action.
TEST_F(Hdf5CheckFailsClosed, TheHostsSignalSettingsNeverPassAFileThatBreaksTheLibrary) {
    const struct {
        const char* what;
        int signal;
        std::function<void()> set;
    } hosts[] = {
        {"SIGCHLD ignored", SIGCHLD, [] { std::signal(SIGCHLD, SIG_IGN); }},
        {"SIGSEGV ignored", SIGSEGV, [] { std::signal(SIGSEGV, SIG_IGN); }},
        {"SIGSEGV blocked", SIGSEGV,
         [] {
             sigset_t set;
             sigemptyset(&set);
             sigaddset(&set, SIGSEGV);
             sigprocmask(SIG_BLOCK, &set, nullptr);
         }},
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.what);
        const SavedSignal saved(host.signal);
        host.set();
        Error crashed;
        hdf5::CheckReadableInChildProcess("input.h5", [] { std::raise(SIGSEGV); }, crashed);
        EXPECT_STREQ(crashed.GetMessage(), kBrokeTheLibrary);
        Error clean;
        hdf5::CheckReadableInChildProcess("input.h5", [] {}, clean);
        EXPECT_TRUE(clean.IsOK()) << clean.GetMessage();
        if (host.signal == SIGCHLD) {
            // The image the library frees a wild pointer on, from disk (whether the child dies
            // of it depends on its heap): refused either way, and this process goes on.
            Error error;
            const ModelData model = model::LoadFromFileUnvalidated(WildFreeImage().string(), error);
            EXPECT_FALSE(error.IsOK());
            EXPECT_EQ(model, ModelData());
            Error good;
            EXPECT_EQ(model::LoadFromFileUnvalidated(_good.string(), good), _model);
            EXPECT_TRUE(good.IsOK()) << good.GetMessage();
        }
    }
}

// A child that has not answered within the limit is killed and the file refused; the caller
// waits for the limit, not for the child.
TEST_F(Hdf5CheckFailsClosed, AChildThatOutlivesTheLimitIsEndedAndTheFileRefused) {
    hdf5::SetChildCheckTimeLimitForTesting(0.5);
    const struct {
        const char* what;
        std::function<void()> read;
    } cases[] = {
        {"sleeps", [] { ::sleep(600); }},
        {"spins with every signal blocked",
         [] {
             sigset_t all;
             sigfillset(&all);
             sigprocmask(SIG_BLOCK, &all, nullptr);
             for (volatile bool forever = true; forever;) {
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        hdf5::CheckReadableInChildProcess("slow.h5", c.read, error);
        EXPECT_STREQ(error.GetMessage(), kTooSlow);
        EXPECT_TRUE(LoggedError("The check of the HDF5 file 'slow.h5' did not finish in time"));
    }
    // A reading within the limit still passes.
    Error quick;
    hdf5::CheckReadableInChildProcess("quick.h5", [] {}, quick);
    EXPECT_TRUE(quick.IsOK()) << quick.GetMessage();
}

// The file is read once: a file replaced after its check (here by one that breaks the library,
// or by another model) is not what the caller reads; it reads the bytes the child checked.
TEST_F(Hdf5CheckFailsClosed, AFileReplacedAfterItsCheckIsNotReadInTheCaller) {
    ModelData other;
    other.mesh = MeshData{2, {0, 0, 0, 1, 0, 0}, {0, 1}, std::nullopt};
    const fs::path otherFile = _dir.path() / "other.tarvo.h5";
    Error written;
    model::SaveToFileH5(ModelDataView(other), otherFile.string(), written);
    ASSERT_TRUE(written.IsOK()) << written.ToString();
    for (const fs::path& replacement : {WildFreeImage(), otherFile}) {
        SCOPED_TRACE(replacement.string());
        const fs::path target = _dir.path() / "replaced.tarvo.h5";
        fs::copy_file(_good, target, fs::copy_options::overwrite_existing);
        int replaced = 0;
        hdf5::SetAfterPassedChildCheckForTesting([&] {
            fs::copy_file(replacement, target, fs::copy_options::overwrite_existing);
            ++replaced;
        });
        Error error;
        const ModelData model = model::LoadFromFileUnvalidated(target.string(), error);
        hdf5::SetAfterPassedChildCheckForTesting(nullptr);
        EXPECT_EQ(replaced, 1);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(model, _model);
        // The next load reads the replacement, checked in its turn.
        Error again;
        const ModelData next = model::LoadFromFileUnvalidated(target.string(), again);
        if (replacement == otherFile) {
            EXPECT_TRUE(again.IsOK()) << again.GetMessage();
            EXPECT_EQ(next, other);
        } else {
            EXPECT_FALSE(again.IsOK());
        }
    }
}

} // namespace
} // namespace tarvo
