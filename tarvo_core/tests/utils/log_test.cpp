/*
 * Checks the path of a log message: the macro tests the channel switch, formats the text, adds a
 * line break and hands it with file and line to the installed sink, or to the default one that
 * prints to standard output. Sink and switches are shared by the whole process, so many tests run
 * in LogCaptureTest, which installs a recording sink and resets both afterwards. Line filters,
 * threads and a second library are covered too, and at the end the string formatting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_sink_state.h"
#include "utils/fixtures/cross_library.h"
#include "utils/log_capture.h"
#include "utils/scoped_thread.h"

namespace tarvo {
namespace {

using ::testing::ExitedWithCode;
using testing::LogCaptureTest;

constexpr const char* kThisFile = "tarvo_core/tests/utils/log_test";

// No fixture here: LogCaptureTest would install a sink before the check that none is set. The
// child reports through its exit code, because a failed expectation inside it would not reach the
// parent.
TEST(LogStartState, OnlyVerboseIsDisabledAndOutOfRangeChannelsAreOff) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The child of a threadsafe death test starts the program afresh, so it sees the switches
    // as the process starts with them, whatever other tests changed here.
    EXPECT_EXIT(
        {
            const bool ok = !log_impl::IsLogChannelEnabled(LogChannel::Verbose) &&
                            log_impl::IsLogChannelEnabled(LogChannel::Info) &&
                            log_impl::IsLogChannelEnabled(LogChannel::Warning) &&
                            log_impl::IsLogChannelEnabled(LogChannel::Error) &&
                            !log_impl::IsLogChannelEnabled(static_cast<LogChannel>(4)) &&
                            !log_impl::IsLogChannelEnabled(static_cast<LogChannel>(1000)) &&
                            !log_impl::IsLogChannelEnabled(static_cast<LogChannel>(-1)) && !log_impl::GetLogFnRef();
            std::_Exit(ok ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

TEST(DefaultLogFn, PrintsOneFramedLinePerChannel) {
    struct Case {
        LogChannel channel;
        const char* expected;
    };
    // The text already ends in a line break and exactly one comes out. Verbose is printed although
    // its switch is off, since the call goes straight to the sink function, and the unknown
    // channel 9 is framed like Info.
    const Case cases[] = {
        {LogChannel::Verbose, "some/file(12): [Tarvo] text\n"},
        {LogChannel::Info, "some/file(12): [Tarvo] text\n"},
        {LogChannel::Warning, "some/file(12): [Tarvo] [WARNING] text\n"},
        {LogChannel::Error, "some/file(12): [Tarvo] [ERROR] text\n"},
        {static_cast<LogChannel>(9), "some/file(12): [Tarvo] text\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        log_impl::DefaultLogFn(c.channel, "text\n", "some/file", 12);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << static_cast<int>(c.channel);
    }
}

TEST(DefaultLogFn, LogMacroReachesStandardOutputWithCallSiteFileAndLine) {
    log_impl::SetLogFn({});
    ::testing::internal::CaptureStdout();
    // The macro has to stay on the line directly after this one, or the expected number no longer
    // fits.
    const int line = __LINE__ + 1;
    TARVO_LOG_WARNING("value %d of %s", 3, "seven");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              FormatString("%s(%d): [Tarvo] [WARNING] value 3 of seven\n", kThisFile, line));
}

TEST_F(LogCaptureTest, MacroSendsFormattedTextWithLineBreakToInstalledSink) {
    const int line = __LINE__ + 1;
    TARVO_LOG_INFO("%s=%.2f", "x", 1.5);
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Info);
    EXPECT_EQ(messages[0].message, "x=1.50\n");
    EXPECT_EQ(messages[0].file, kThisFile);
    EXPECT_EQ(messages[0].line, line);
}

TEST_F(LogCaptureTest, DisabledChannelFormatsNothingAndSendsNothing) {
    // The counter shows that a disabled channel does not even evaluate the macro's arguments, so
    // arguments with side effects run only while the channel is on. Channel 5 is out of range and
    // counts as off.
    int formatted = 0;
    auto countingArgument = [&formatted] {
        ++formatted;
        return 1;
    };
    TARVO_LOG_VERBOSE("%d", countingArgument());
    log_impl::EnableLogChannel(LogChannel::Error, false);
    TARVO_LOG_ERROR("%d", countingArgument());
    TARVO_LOG(static_cast<LogChannel>(5), "%d", countingArgument());
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(Messages().empty());

    log_impl::EnableLogChannel(LogChannel::Verbose, true);
    TARVO_LOG_VERBOSE("%d", countingArgument());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(LogCaptureTest, EmptyMessageIsStillSentWithItsLineBreak) {
    TARVO_LOG_INFO("%s", "");
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "\n");
}

TEST_F(LogCaptureTest, InvalidChannelSwitchWarnsAndChangesNoFlag) {
    // flags points at the live switches, so the values are copied first to compare them after the
    // call.
    const bool* flags = log_impl::GetLogChannelsDisabledArrayRef();
    const bool before[4] = {flags[0], flags[1], flags[2], flags[3]};

    log_impl::EnableLogChannel(static_cast<LogChannel>(7), true);
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    EXPECT_EQ(messages[0].message, "Requested LogChannel (7) is invalid and will be ignored.\n");
    EXPECT_EQ(messages[0].file, "tarvo_core/include/tarvo_core/utils/log");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(flags[i], before[i]) << i;
    }

    // With Warning off the refusal is silent.
    log_impl::EnableLogChannel(LogChannel::Warning, false);
    log_impl::EnableLogChannel(static_cast<LogChannel>(7), false);
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_FALSE(log_impl::IsLogChannelEnabled(static_cast<LogChannel>(7)));
}

TEST_F(LogCaptureTest, ChannelSwitchesToggle) {
    for (LogChannel channel : {LogChannel::Verbose, LogChannel::Info, LogChannel::Warning, LogChannel::Error}) {
        log_impl::EnableLogChannel(channel, false);
        EXPECT_FALSE(log_impl::IsLogChannelEnabled(channel));
        log_impl::EnableLogChannel(channel, true);
        EXPECT_TRUE(log_impl::IsLogChannelEnabled(channel));
    }
}

TEST_F(LogCaptureTest, EmptySinkRestoresDefault) {
    log_impl::SetLogFn({});
    ASSERT_TRUE(static_cast<bool>(log_impl::GetLogFn()));
    ::testing::internal::CaptureStdout();
    // The text has no line break of its own, yet the printed line ends with one; the fixture's
    // recording sink no longer gets the message.
    log_impl::Log(LogChannel::Error, "back to default", "a/b", 4, true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a/b(4): [Tarvo] [ERROR] back to default\n");
    EXPECT_TRUE(Messages().empty());
}

TEST_F(LogCaptureTest, SinkMayLogItselfAndRunsOutsideTheLock) {
    int depth = 0;
    log_impl::SetLogFn([&depth](LogChannel, const char*, const char*, int) {
        // Only the first call logs again. The nested message finds depth at 1 and stops there, so
        // depth ends at 2 and not higher.
        if (depth++ == 0) {
            // Would deadlock or recurse forever if the sink were called under a plain lock.
            std::thread other([] { EXPECT_TRUE(log_impl::IsLogChannelEnabled(LogChannel::Info)); });
            other.join();
            TARVO_LOG_INFO("nested");
        }
    });
    TARVO_LOG_INFO("outer");
    EXPECT_EQ(depth, 2);
}

TEST_F(LogCaptureTest, ConcurrentLoggingReachesTheSinkOnce) {
    constexpr int kThreads = 8;
    constexpr int kMessages = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                TARVO_LOG_INFO("%d:%d", t, i);
                // Every 100th message also writes a switch, 5 times a thread, so that switches are
                // set while other threads log. Verbose is off already, so the count stays at 8 *
                // 500 = 4000.
                if (i % 100 == 0) {
                    log_impl::EnableLogChannel(LogChannel::Verbose, false);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Messages().size(), static_cast<size_t>(kThreads * kMessages));
}

// A line filter drops only its own thread's lines of its channel that begin with its prefix, nests,
// and lets everything through again once gone.
TEST_F(LogCaptureTest, ALineFilterDropsItsThreadsMatchingLinesUntilItEnds) {
    {
        // The filter works from here to the end of the block that holds it, so it needs a name: a
        // temporary would end with its own statement.
        log_impl::ScopedLogLineFilter folder(LogChannel::Info, "Export directory: ");
        TARVO_LOG_INFO("Export directory: /tmp/staging");
        TARVO_LOG_WARNING("Export directory: a Warning passes");
        TARVO_LOG_INFO("Exported to /out");
        {
            log_impl::ScopedLogLineFilter inner(LogChannel::Warning, "noisy");
            TARVO_LOG_WARNING("noisy step");
            TARVO_LOG_INFO("Export directory: still dropped");
        }
        // This begins with the inner prefix and passes only because the inner filter has ended.
        TARVO_LOG_WARNING("noisy again passes");
        testing::ScopedThread other([] { TARVO_LOG_INFO("Export directory: another thread's"); });
        // Joining inside the block keeps the outer filter alive while the other thread logs, so
        // its line passes because of the thread and not because the filter is gone.
        other.Join();
    }
    TARVO_LOG_INFO("Export directory: after the scope");
    EXPECT_EQ(Texts(LogChannel::Info), (std::vector<std::string>{"Exported to /out", "Export directory: another thread's",
                                                                  "Export directory: after the scope"}));
    EXPECT_EQ(Texts(LogChannel::Warning),
              (std::vector<std::string>{"Export directory: a Warning passes", "noisy again passes"}));
}

TEST(CrossLibraryLogging, SinkInstalledInOneLibraryReceivesMessagesOfAnother) {
    test_fixtures::InstallRecordingSink();
    test_fixtures::LogFromOtherLibrary("from the logger library");
    TARVO_LOG_INFO("from the test program");
    const auto messages = test_fixtures::TakeRecordedMessages();
    // There is no fixture to reset the sink here, so this is done by hand, after the recorded
    // messages have been taken.
    log_impl::SetLogFn({});
    EXPECT_EQ(messages, (std::vector<std::string>{"from the logger library\n", "from the test program\n"}));
}

TEST(FormatString, FormatsPrintfStyleOfAnyLength) {
    EXPECT_EQ(FormatString("%s", ""), "");
    EXPECT_EQ(FormatString("%d-%s-%c", 42, "ab", 'z'), "42-ab-z");
    // A result of 5002 characters checks that long output is not cut off at some fixed buffer
    // length.
    const std::string longText(5000, 'q');
    EXPECT_EQ(FormatString("<%s>", longText.c_str()), "<" + longText + ">");
}

} // namespace
} // namespace tarvo
