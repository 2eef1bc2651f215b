#pragma once

#include <string>

#include "tarvo_core/utils/log.h"

namespace ordwin::robotics {

// The library's messages: through the sink a program installed in the engine's log, else to
// standard error in the default sink's form (the engine's own default sink prints on standard
// output; a program keeps both apart from its results with one sink of its own).
void LogRoboticsMessage(tarvo::LogChannel channel, const std::string& message, const char* file, int line);

} // namespace ordwin::robotics

#define ROBOTICS_LOG(channel, ...)                                                                                     \
    do {                                                                                                               \
        const ::tarvo::LogChannel roboticsLogChannel_ = (channel);                                                     \
        if (::tarvo::log_impl::IsLogChannelEnabled(roboticsLogChannel_)) {                                             \
            ::ordwin::robotics::LogRoboticsMessage(roboticsLogChannel_, ::tarvo::FormatString(__VA_ARGS__),            \
                                                   TARVO_SOURCE_FILE, __LINE__);                                       \
        }                                                                                                              \
    } while (0)

#define ROBOTICS_LOG_INFO(...) ROBOTICS_LOG(::tarvo::LogChannel::Info, __VA_ARGS__)
#define ROBOTICS_LOG_WARNING(...) ROBOTICS_LOG(::tarvo::LogChannel::Warning, __VA_ARGS__)
#define ROBOTICS_LOG_ERROR(...) ROBOTICS_LOG(::tarvo::LogChannel::Error, __VA_ARGS__)
