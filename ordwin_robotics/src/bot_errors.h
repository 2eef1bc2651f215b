#pragma once

#include <string>
#include <string_view>

#include "tarvo_core/utils/error.h"
#include "robotics_log.h"

namespace ordwin::robotics {

// A message that ends in a space ("Bot file is larger than 64 MiB: ") reads as unfinished
// without its detail: the error holds it completed with the detail (the file, the name, the
// count it refuses). Other messages are whole and stay as they are.
inline const char* BotErrorText(const char* message, const std::string& detail) {
    const std::string_view text(message);
    if (text.empty() || text.back() != ' ' || detail.empty()) {
        return message;
    }
    return tarvo::KeepErrorText(std::string(text) + detail, message);
}

} // namespace ordwin::robotics

// The detail of a failure (a path, a name) goes to the log beside the error, and into the error's
// text where the message needs it.
#define SetBotError(error, message, detail)                                                                            \
    do {                                                                                                               \
        const std::string botErrorDetail_{detail};                                                                     \
        ROBOTICS_LOG_ERROR("%s%s", message, botErrorDetail_.c_str());                                                     \
        TARVO_SET_ERROR(error, ::ordwin::robotics::BotErrorText(message, botErrorDetail_));                            \
    } while (false)
