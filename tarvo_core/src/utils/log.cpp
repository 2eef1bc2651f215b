#include "tarvo_core/utils/log.h"

#include "never_destroyed.h"
#include "tarvo_core/utils/log_sink_state.h"
#include <cstdio>
#include <string>
#include <typeinfo>
#include <utility>

namespace tarvo::log_impl {

namespace {

struct LogStateTag {};

// Statically initialised: valid before any constructor of any library runs.
bool s_logChannelsDisabled[kNumLogChannels] = {true, false, false, false};

// A type of its own, so that the default sink is told from an installed one.
struct DefaultSink {
    void operator()(LogChannel channel, const char* message, const char* file, int line) const {
        DefaultLogFn(channel, message, file, line);
    }
};

LogFn WrapDefaultLogFn() {
    return DefaultSink{};
}

// The innermost line filter of this thread.
thread_local const ScopedLogLineFilter* t_lineFilter = nullptr;

} // namespace

ScopedLogLineFilter::ScopedLogLineFilter(LogChannel channel, std::string prefix)
    : _channel(channel), _prefix(std::move(prefix)), _outer(t_lineFilter) {
    t_lineFilter = this;
}

ScopedLogLineFilter::~ScopedLogLineFilter() { t_lineFilter = _outer; }

bool ScopedLogLineFilter::Drops(LogChannel channel, const std::string& message) {
    for (const ScopedLogLineFilter* filter = t_lineFilter; filter != nullptr; filter = filter->_outer) {
        if (filter->_channel == channel && message.compare(0, filter->_prefix.size(), filter->_prefix) == 0) {
            return true;
        }
    }
    return false;
}

LogFn& GetLogFnRef() {
    return detail::NeverDestroyed<LogFn, LogStateTag>();
}

std::recursive_mutex& GetLogMutexRef() {
    return detail::NeverDestroyed<std::recursive_mutex, LogStateTag>();
}

bool* GetLogChannelsDisabledArrayRef() {
    return s_logChannelsDisabled;
}

bool IsLogChannelEnabled(LogChannel channel) {
    const int32_t index = static_cast<int32_t>(channel);
    if (index < 0 || index >= kNumLogChannels) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(GetLogMutexRef());
    return !GetLogChannelsDisabledArrayRef()[index];
}

LogFn GetLogFn() {
    std::lock_guard<std::recursive_mutex> lock(GetLogMutexRef());
    const LogFn& installed = GetLogFnRef();
    return installed ? installed : WrapDefaultLogFn();
}

bool IsOwnLogFnInstalled() {
    std::lock_guard<std::recursive_mutex> lock(GetLogMutexRef());
    const LogFn& installed = GetLogFnRef();
    return installed && installed.target_type() != typeid(DefaultSink);
}

void SetLogFn(const LogFn& fn) {
    // Copy outside the lock: copying a callable may run arbitrary code.
    LogFn replacement = fn ? fn : WrapDefaultLogFn();
    LogFn previous;
    {
        std::lock_guard<std::recursive_mutex> lock(GetLogMutexRef());
        previous = std::move(GetLogFnRef());
        GetLogFnRef() = std::move(replacement);
    }
}

void Log(LogChannel channel, const std::string& message, const char* file, int line, bool appendNewline) {
    // The sink runs on a private copy without the lock, so sinks may log themselves and may be
    // called from several threads at once.
    if (t_lineFilter != nullptr && ScopedLogLineFilter::Drops(channel, message)) {
        return;
    }
    const LogFn fn = GetLogFn();
    if (appendNewline) {
        const std::string text = message + "\n";
        fn(channel, text.c_str(), file, line);
    } else {
        fn(channel, message.c_str(), file, line);
    }
}

void DefaultLogFn(LogChannel channel, const std::string& message, const char* file, int line) {
    const char* tag = "";
    if (channel == LogChannel::Warning) {
        tag = " [WARNING]";
    } else if (channel == LogChannel::Error) {
        tag = " [ERROR]";
    }
    const std::string text = FormatString("%s(%d): [Tarvo]%s %s", file ? file : "", line, tag, message.c_str());
    std::printf("%s", text.c_str());
}

} // namespace tarvo::log_impl
