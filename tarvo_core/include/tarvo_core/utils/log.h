#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/source_location.h"

namespace tarvo {

// Channel values outside 0-3 count as disabled.
enum class LogChannel : int32_t {
    Verbose = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

namespace log_impl {

constexpr int32_t kNumLogChannels = 4;

// The log sink: (channel, message, file, line). The message already ends with its line break.
using LogFn = std::function<void(LogChannel channel, const char* message, const char* file, int line)>;

// Process-wide state, owned by libtarvo_core.so so that every library of a process shares one
// sink, one set of switches and one mutex. An empty slot means the default sink is in force.
TARVO_CORE_API LogFn& GetLogFnRef();
TARVO_CORE_API std::recursive_mutex& GetLogMutexRef();
// Indexed by channel; starts as {true, false, false, false}: only Verbose is disabled.
TARVO_CORE_API bool* GetLogChannelsDisabledArrayRef();

TARVO_CORE_API bool IsLogChannelEnabled(LogChannel channel);

// The sink currently in force (a copy); a wrapper of DefaultLogFn when none is installed.
TARVO_CORE_API LogFn GetLogFn();
// Installs a copy of fn; an empty fn restores the default sink.
TARVO_CORE_API void SetLogFn(const LogFn& fn);

// Sends one message to the sink, called on a private copy outside the log mutex.
TARVO_CORE_API void Log(LogChannel channel, const std::string& message, const char* file, int line, bool appendNewline);

// Prints "%s(%d): [Tarvo]%s %s" (file, line, tag, message) to standard output.
TARVO_CORE_API void DefaultLogFn(LogChannel channel, const std::string& message, const char* file, int line);

inline void EnableLogChannel(LogChannel channel, bool enable) {
    const int32_t index = static_cast<int32_t>(channel);
    if (index < 0 || index >= kNumLogChannels) {
        if (IsLogChannelEnabled(LogChannel::Warning)) {
            Log(LogChannel::Warning, FormatString("Requested LogChannel (%d) is invalid and will be ignored.", index),
                TARVO_SOURCE_FILE, __LINE__, true);
        }
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(GetLogMutexRef());
    GetLogChannelsDisabledArrayRef()[index] = !enable;
}

} // namespace log_impl
} // namespace tarvo

// Logs a printf-style message at a channel; nothing is formatted while the channel is disabled.
#define TARVO_LOG(channel, ...)                                                                                        \
    do {                                                                                                               \
        const ::tarvo::LogChannel tarvoLogChannel_ = (channel);                                                        \
        if (::tarvo::log_impl::IsLogChannelEnabled(tarvoLogChannel_)) {                                                \
            ::tarvo::log_impl::Log(tarvoLogChannel_, ::tarvo::FormatString(__VA_ARGS__), TARVO_SOURCE_FILE, __LINE__,  \
                                   true);                                                                              \
        }                                                                                                              \
    } while (0)

#define TARVO_LOG_VERBOSE(...) TARVO_LOG(::tarvo::LogChannel::Verbose, __VA_ARGS__)
#define TARVO_LOG_INFO(...) TARVO_LOG(::tarvo::LogChannel::Info, __VA_ARGS__)
#define TARVO_LOG_WARNING(...) TARVO_LOG(::tarvo::LogChannel::Warning, __VA_ARGS__)
#define TARVO_LOG_ERROR(...) TARVO_LOG(::tarvo::LogChannel::Error, __VA_ARGS__)
