/*
 * Tests the assertion machinery: the macros, the default handler, replacing the handler, nested
 * assertions, and the two callers built on it, Error::AssertIsOK and VerifiedCast. A handler's
 * return value steers the failing site: true makes it trap, false lets it go on. Tests that must
 * outlive a failure therefore install a handler that records and returns false, then compare the
 * recorded reports. Tests of the trap itself run in a child process and check its exit signal and
 * stderr. Handler and log channels are process-wide, so tests that change them use the
 * LogCaptureTest fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/error.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using testing::LogCaptureTest;

// Reported paths start at the project directory and carry no file extension, so these constants
// must have the same form.
constexpr const char* kThisFile = "tarvo_core/tests/utils/assert_test";
constexpr const char* kAssertHeader = "tarvo_core/include/tarvo_core/utils/debug_inl";

struct Report {
    std::string expression;
    std::string message;
    std::string file;
    int line = 0;
};

// Installs a handler that records each report and lets execution continue.
std::vector<Report>& InstallContinuingHandler() {
    // Static because the handler lambda captures nothing and can reach only objects of static
    // storage. All callers share this one vector, so it is emptied on each install to drop an
    // earlier test's reports.
    static std::vector<Report> reports;
    reports.clear();
    assert_impl::SetOnAssertFn([](const char* expression, const char* message, const char* file, int line) {
        reports.push_back({expression, message, file, line});
        return false;
    });
    return reports;
}

// Calls the handler directly, so its return value can be checked without trapping. The record's
// file is the header that logs the block, while the location inside the text is the one passed in,
// some/file(33).
TEST_F(LogCaptureTest, DefaultHandlerSendsFramedBlockThroughTheSink) {
    EXPECT_TRUE(assert_impl::DefaultOnAssertFn("x > 0", "x was -1", "some/file", 33));
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string rule(77, '*');
    EXPECT_EQ(messages[0].channel, LogChannel::Error);
    EXPECT_EQ(messages[0].message, "\n" + rule +
                                       "\nTARVO ASSERTION FAILURE:\n"
                                       "    Message:   x was -1\n"
                                       "    Expected:  (x > 0)\n"
                                       "    Location:  some/file(33)\n" +
                                       rule + "\n\n");
    EXPECT_EQ(messages[0].file, kAssertHeader);
}

// The decision to stop must not depend on whether the message could be written.
TEST_F(LogCaptureTest, DefaultHandlerWithErrorChannelOffWritesNothingButStillStops) {
    log_impl::EnableLogChannel(LogChannel::Error, false);
    EXPECT_TRUE(assert_impl::DefaultOnAssertFn("e", "m", "f", 1));
    EXPECT_TRUE(Messages().empty());
}

// The pattern also fixes the order: stdout has to be flushed first, or the markers would arrive
// swapped. The Error channel is off so that no failure block lands between them.
TEST_F(LogCaptureTest, DefaultHandlerFlushesBothStandardStreams) {
    // Both streams go to stderr and are fully buffered; _Exit skips the usual flush at exit, so
    // the markers only reach the parent if the handler flushed them.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            static char outBuffer[4096];
            static char errBuffer[4096];
            setvbuf(stdout, outBuffer, _IOFBF, sizeof(outBuffer));
            setvbuf(stderr, errBuffer, _IOFBF, sizeof(errBuffer));
            log_impl::EnableLogChannel(LogChannel::Error, false);
            std::printf("stdout-marker ");
            std::fprintf(stderr, "stderr-marker");
            assert_impl::DefaultOnAssertFn("e", "m", "f", 1);
            std::_Exit(0);
        },
        ExitedWithCode(0), "stdout-marker stderr-marker");
}

// The empty functions put back default logging and the default handler, so the text leaves the
// child instead of being captured. Had the assertion let execution continue, _Exit(0) would end
// the child normally and the signal check would fail.
TEST_F(LogCaptureTest, FailedAssertionWithDefaultHandlerPrintsBlockAndTraps) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            log_impl::SetLogFn({});
            assert_impl::SetOnAssertFn({});
            const int value = 3;
            TARVO_ASSERT_MSG(value == 4, "value is %d", value);
            std::_Exit(0);
        },
        KilledBySignal(SIGTRAP),
        "tarvo_core/include/tarvo_core/utils/debug_inl\\([0-9]+\\): \\[Tarvo\\] \\[ERROR\\] \n\\*+\n"
        "TARVO ASSERTION FAILURE:\n"
        "    Message:   value is 3\n"
        "    Expected:  \\(value == 4\\)\n"
        "    Location:  tarvo_core/tests/utils/assert_test\\([0-9]+\\)");
}

TEST_F(LogCaptureTest, HandlerReturningFalseLetsExecutionContinue) {
    auto& reports = InstallContinuingHandler();
    bool reached = false;
    // Names the line of the first assertion, and the second is expected one line further down.
    // These three statements must stay on consecutive lines; even a comment between them breaks
    // the line checks.
    const int line = __LINE__ + 1;
    TARVO_ASSERT(1 + 1 == 3);
    TARVO_ASSERT_MSG(false, "formatted %s %d", "text", 5);
    reached = true;
    EXPECT_TRUE(reached);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, "1 + 1 == 3");
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(reports[0].file, kThisFile);
    EXPECT_EQ(reports[0].line, line);
    EXPECT_EQ(reports[1].expression, "false");
    EXPECT_EQ(reports[1].message, "formatted text 5");
    EXPECT_EQ(reports[1].line, line + 1);
    // The nesting count must return to 0 after handled failures, otherwise a later, unrelated
    // assertion would look like one raised inside a handler.
    EXPECT_EQ(assert_impl::GetAssertCallDepthRef(), 0);
}

TEST_F(LogCaptureTest, PassingAssertionCallsNoHandler) {
    auto& reports = InstallContinuingHandler();
    TARVO_ASSERT(2 > 1);
    TARVO_ASSERT_MSG(true, "never %s", "formatted");
    EXPECT_TRUE(reports.empty());
}

// The anchored pattern shows that the handler ran once and did not get past its own failing
// assertion: a second entry or the "went on" line would break the match.
TEST_F(LogCaptureTest, AssertionInsideHandlerTrapsAtOnce) {
    EXPECT_EXIT(
        {
            assert_impl::SetOnAssertFn([](const char*, const char*, const char*, int) {
                std::fprintf(stderr, "handler entered\n");
                // A trap ends the process without flushing stdio, so the marker is pushed out
                // first.
                std::fflush(stderr);
                TARVO_ASSERT(false);
                std::fprintf(stderr, "handler went on\n");
                return false;
            });
            TARVO_ASSERT(false);
            std::_Exit(0);
        },
        KilledBySignal(SIGTRAP), "^handler entered\n$");
}

// The report carries the file and line stored in the error, here 321, rather than the place where
// AssertIsOK checks it.
TEST_F(LogCaptureTest, AssertIsOKReportsTheErrorsOwnLocation) {
    auto& reports = InstallContinuingHandler();
    Error ok;
    Error::AssertIsOK(ok);
    EXPECT_TRUE(reports.empty());

    Error failed;
    failed.SetMessage("Could not open file", "tarvo_core/src/utils/file_utils", 321);
    Error::AssertIsOK(failed);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "error.IsOK()");
    EXPECT_EQ(reports[0].message, "Could not open file");
    EXPECT_EQ(reports[0].file, "tarvo_core/src/utils/file_utils");
    EXPECT_EQ(reports[0].line, 321);
}

// The virtual destructor makes the type polymorphic, which dynamic_cast needs for a downcast. Left
// and Right are siblings, so a Left seen through Base is a wrong source for Right.
struct Base {
    virtual ~Base() = default;
};
struct Left : Base {
    int left = 1;
};
struct Right : Base {
    int right = 2;
};

TEST_F(LogCaptureTest, VerifiedCastReportsOnlyWrongDowncasts) {
    auto& reports = InstallContinuingHandler();
    Left left;
    Base* base = &left;
    EXPECT_EQ(VerifiedCast<Left*>(base), &left);
    EXPECT_EQ(&VerifiedCast<Left&>(*base), &left);
    // A null pointer gives null from both casts, so they compare equal and nothing is reported.
    Base* null = nullptr;
    EXPECT_EQ(VerifiedCast<Left*>(null), nullptr);
    EXPECT_TRUE(reports.empty());

    // Here dynamic_cast gives null and static_cast does not, so the check fails. Since the handler
    // continues, the static_cast result is still returned.
    Right* wrongPointer = VerifiedCast<Right*>(base);
    // Compared as plain addresses: a wrongly typed pointer must not be used as one.
    EXPECT_EQ(static_cast<void*>(wrongPointer), static_cast<void*>(base));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid cast");
    EXPECT_EQ(reports[0].expression, "dynamic_cast<DstPtrT>(ptr) == static_cast<DstPtrT>(ptr)");
    EXPECT_EQ(reports[0].file, kAssertHeader);

    Right& wrongReference = VerifiedCast<Right&>(*base);
    EXPECT_EQ(static_cast<void*>(&wrongReference), static_cast<void*>(base));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "Invalid cast");
    // The reference form compares addresses as well, because dynamic_cast to a reference type
    // would throw on a mismatch instead of giving null.
    EXPECT_EQ(reports[1].expression, "dynamic_cast<std::remove_reference_t<DstRefT>*>(&ref) == "
                                     "static_cast<std::remove_reference_t<DstRefT>*>(&ref)");
    EXPECT_EQ(reports[1].file, kAssertHeader);
}

// The recording handler would return false, so a true result shows that the default one is back.
TEST_F(LogCaptureTest, EmptyHandlerRestoresDefault) {
    InstallContinuingHandler();
    assert_impl::SetOnAssertFn({});
    log_impl::EnableLogChannel(LogChannel::Error, false);
    // The default handler always asks the site to stop.
    EXPECT_TRUE(assert_impl::ReportAssertFailureNoMessage("f", 1, "e"));
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// Comparing addresses shows that logging and assertions each have their own mutex and handler
// slot.
TEST(ProcessWideState, LogAndAssertionStateAreDistinctObjects) {
    EXPECT_NE(static_cast<void*>(&log_impl::GetLogMutexRef()), static_cast<void*>(&assert_impl::GetAssertMutexRef()));
    EXPECT_NE(static_cast<void*>(&log_impl::GetLogFnRef()), static_cast<void*>(&assert_impl::GetOnAssertFnRef()));
}

} // namespace
} // namespace tarvo
