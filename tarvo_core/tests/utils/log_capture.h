#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::testing {

struct LoggedMessage {
    LogChannel channel;
    std::string message;
    std::string file;
    int line;
};

// The texts of the messages of one channel, without their closing line break.
inline std::vector<std::string> TextsOn(const std::vector<LoggedMessage>& messages, LogChannel channel) {
    std::vector<std::string> texts;
    for (const LoggedMessage& message : messages) {
        if (message.channel == channel) {
            const std::string& text = message.message;
            texts.push_back(!text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
        }
    }
    return texts;
}

// Installs a recording log sink for one test and restores the default sink, the default
// assertion handler and the start state of the channel switches afterwards.
class LogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
        log_impl::SetLogFn([this](LogChannel channel, const char* message, const char* file, int line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _messages.push_back({channel, message, file ? file : "", line});
        });
    }

    void TearDown() override {
        log_impl::SetLogFn({});
        assert_impl::SetOnAssertFn({});
        log_impl::EnableLogChannel(LogChannel::Verbose, false);
        log_impl::EnableLogChannel(LogChannel::Info, true);
        log_impl::EnableLogChannel(LogChannel::Warning, true);
        log_impl::EnableLogChannel(LogChannel::Error, true);
    }

    std::vector<LoggedMessage> Messages() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }

    std::vector<std::string> Texts(LogChannel channel) { return TextsOn(Messages(), channel); }

    // The messages on any channel whose text holds `text`.
    int CountMessagesWith(const std::string& text) {
        int count = 0;
        for (const auto& m : Messages()) {
            count += m.message.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    std::mutex _mutex;
    std::vector<LoggedMessage> _messages;
};

} // namespace tarvo::testing
