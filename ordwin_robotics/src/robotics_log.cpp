/*
 * Hands each message to the installed log function, or formats it for standard error with its
 * source position and a tag for warnings and errors.
 */
#include "robotics_log.h"

#include <cstdio>

#include "tarvo_core/utils/log_sink_state.h"

namespace ordwin::robotics {

void LogRoboticsMessage(tarvo::LogChannel channel, const std::string& message, const char* file, int line) {
    if (tarvo::log_impl::IsOwnLogFnInstalled()) {
        tarvo::log_impl::Log(channel, message, file, line, true);
        return;
    }
    const char* tag = channel == tarvo::LogChannel::Warning ? " [WARNING]"
                      : channel == tarvo::LogChannel::Error ? " [ERROR]"
                                                            : "";
    // A null file prints as empty text, since "%s" must not receive null.
    std::fprintf(stderr, "%s(%d): [Tarvo]%s %s\n", file != nullptr ? file : "", line, tag, message.c_str());
}

} // namespace ordwin::robotics
