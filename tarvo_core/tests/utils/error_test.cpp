/*
 * Checks how errors are recorded, located, logged and given lasting texts. An Error keeps the
 * first failure as bare pointers plus a line number, so its texts must outlive it; literals do,
 * and KeepErrorText provides such storage for texts built at run time. The macro adds the call
 * site, with its path brought to one form regardless of how the compiler was invoked. A
 * ScopedError sends what it holds to its log channel when its scope ends, so those tests read the
 * captured messages after the closing brace.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo_core/utils/error.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;

constexpr const char* kThisFile = "tarvo_core/tests/utils/error_test";

TEST(Error, DefaultIsOkWithEmptyAccessorsAndTextOK) {
    const Error error;
    EXPECT_TRUE(error.IsOK());
    EXPECT_STREQ(error.GetMessage(), "");
    EXPECT_STREQ(error.GetFile(), "");
    EXPECT_EQ(error.GetLine(), 0);
    EXPECT_EQ(error.ToString(), "OK");
    // Room for two text pointers and a line number, which rules out storing the texts inside the
    // object.
    EXPECT_LE(sizeof(Error), 3 * sizeof(void*));
}

TEST(Error, FirstFailureWins) {
    Error error;
    error.SetMessage("first", "a/first", 10);
    // Must change neither the text nor the location, so that the report points at the original
    // cause.
    error.SetMessage("second", "b/second", 20);
    EXPECT_FALSE(error.IsOK());
    EXPECT_STREQ(error.GetMessage(), "first");
    EXPECT_STREQ(error.GetFile(), "a/first");
    EXPECT_EQ(error.GetLine(), 10);
    EXPECT_EQ(error.ToString(), "a/first(10): first");
}

TEST(Error, SetErrorMacroRecordsCallSiteWithoutExtension) {
    Error error;
    // The macro has to stay on the very next line, or the expected number no longer matches.
    const int line = __LINE__ + 1;
    TARVO_SET_ERROR(error, "Something failed");
    EXPECT_STREQ(error.GetFile(), kThisFile);
    EXPECT_EQ(error.GetLine(), line);
    EXPECT_EQ(error.ToString(), std::string(kThisFile) + "(" + std::to_string(line) + "): Something failed");
}

// The path text as the compiler may be handed it: mapped, or relative to the build folder when a
// compiler launcher rewrote it.
template <source_location_impl::SourcePathText Path> const char* PathText() {
    // The path is a template argument, so each spelling gets its own holder and the result can be
    // compared as an ordinary string.
    return source_location_impl::SourcePathHolder<Path>::Get();
}

TEST(Error, SourcePathsReadAlikeHoweverTheCompilerWasGivenThem) {
    EXPECT_STREQ(PathText<"tarvo_core/src/utils/log.cpp">(), "tarvo_core/src/utils/log");
    // Leading "../" and "./" parts are dropped, however many there are. In an absolute path the
    // same characters further in stay.
    EXPECT_STREQ(PathText<"../../tarvo_core/src/utils/log.cpp">(), "tarvo_core/src/utils/log");
    EXPECT_STREQ(PathText<"./tarvo_core/include/tarvo_core/utils/error.h">(),
                 "tarvo_core/include/tarvo_core/utils/error");
    EXPECT_STREQ(PathText<"../tarvo_core/src/a.b/c">(), "tarvo_core/src/a.b/c");
    EXPECT_STREQ(PathText<"/elsewhere/../x.cpp">(), "/elsewhere/../x");
    // Only the last component's extension goes; dots elsewhere stay.
    EXPECT_STREQ(PathText<"a.d/file">(), "a.d/file");
    // "..b" is a directory name that merely begins with two dots, so it is not treated as a step
    // up.
    EXPECT_STREQ(PathText<"a/..b/c.cpp">(), "a/..b/c");
    EXPECT_STREQ(PathText<"">(), "");
}

TEST(Error, StoresPointersWithoutCopying) {
    static const char kMessage[] = "static text";
    Error error;
    error.SetMessage(kMessage, kThisFile, 1);
    // Compares addresses, not characters: the error and its copy both refer to the caller's array.
    EXPECT_EQ(error.GetMessage(), kMessage);
    Error copy = error;
    EXPECT_EQ(copy.GetMessage(), kMessage);
}

TEST_F(LogCaptureTest, ScopedErrorLogsOnlyWithMessageAndEnabledChannel) {
    struct Case {
        LogChannel channel;
        bool fail;
        bool channelEnabled;
        bool expectLog;
    };
    const Case cases[] = {
        {LogChannel::Error, false, true, false},   {LogChannel::Error, true, true, true},
        {LogChannel::Error, true, false, false},   {LogChannel::Warning, true, true, true},
        {LogChannel::Verbose, true, false, false}, {static_cast<LogChannel>(6), true, true, false},
    };
    for (const Case& c : cases) {
        // The channel must be set before the ScopedError is destroyed, since that is when the
        // message is or is not logged.
        log_impl::EnableLogChannel(c.channel, c.channelEnabled);
        // Messages pile up over the cases, so each case is judged by the increase.
        const size_t before = Messages().size();
        {
            ScopedError scoped(c.channel);
            if (c.fail) {
                scoped.error.SetMessage("Bad thing", "x/y", 77);
            }
        }
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), before + (c.expectLog ? 1 : 0)) << static_cast<int>(c.channel);
        if (c.expectLog) {
            EXPECT_EQ(messages.back().channel, c.channel);
            EXPECT_EQ(messages.back().message, "[TARVO ERROR] Bad thing\n");
            EXPECT_EQ(messages.back().file, "x/y");
            EXPECT_EQ(messages.back().line, 77);
        }
        // Switches the channel back on, so that a disabling case does not affect later ones.
        log_impl::EnableLogChannel(c.channel, true);
    }
}

void FailingOperation(Error& error) {
    TARVO_SET_ERROR(error, "Operation failed");
}

TEST_F(LogCaptureTest, ScopedErrorDefaultsToErrorChannelAndPassesAsErrorReference) {
    {
        ScopedError scoped;
        EXPECT_EQ(scoped.channel, LogChannel::Error);
        FailingOperation(scoped);
    }
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Error);
    EXPECT_EQ(messages[0].message, "[TARVO ERROR] Operation failed\n");
    // The location is where the macro stands, in the helper, and not where the scope was opened.
    EXPECT_EQ(messages[0].file, kThisFile);
}

// A kept text outlives its source, equal texts share one copy, and a full pool answers with the
// fallback (in a child process, which keeps this process's pool as it was).
TEST(Error, KeptTextsOutliveTheirSourceAndStopAtTheirLimit) {
    std::string source = "Bot file is larger than 64 MiB: /tmp/a b.ordwin_bot";
    const char* kept = KeepErrorText(source, "fallback");
    // Overwrites the source at the same length, so a pointer into its old buffer would now show
    // the letter x.
    source.assign(source.size(), 'x');
    EXPECT_STREQ(kept, "Bot file is larger than 64 MiB: /tmp/a b.ordwin_bot");
    // Equal characters from a different object must give the same address, which proves the
    // sharing.
    EXPECT_EQ(KeepErrorText("Bot file is larger than 64 MiB: /tmp/a b.ordwin_bot", "fallback"), kept);
    const char* other = KeepErrorText("Bot file is larger than 64 MiB: /tmp/c.ordwin_bot", "fallback");
    EXPECT_NE(other, kept);
    EXPECT_STREQ(other, "Bot file is larger than 64 MiB: /tmp/c.ordwin_bot");
    Error error;
    // The error stores just the pointer, which is why a text built at run time has to be kept
    // first.
    TARVO_SET_ERROR(error, kept);
    EXPECT_STREQ(error.GetMessage(), "Bot file is larger than 64 MiB: /tmp/a b.ordwin_bot");

    // In this style the child runs the test again from its start, so the texts kept above also
    // take up room in the child's pool.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string chunk(64 << 10, 'k');
            size_t made = 0;
            for (; made < 1000; ++made) {
                // The number in front makes each text different. Equal ones would share a single
                // copy and never fill the pool.
                const std::string text = std::to_string(made) + chunk;
                if (std::string_view(KeepErrorText(text, "full")) == "full") {
                    break;
                }
            }
            // The limit holds about 64 such texts; what was kept before stays.
            const bool heldAtLimit = made >= 60 && made <= 64;
            const bool earlierStays = std::string_view(KeepErrorText("0" + chunk, "full")) != "full";
            std::_Exit(heldAtLimit && earlierStays ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tarvo
