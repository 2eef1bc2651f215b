#pragma once

#include <string>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"

// The error holds only a fixed text: the detail of a failure (a path, a name) goes to the log
// beside it.
#define SetBotError(error, message, detail)                                                                            \
    do {                                                                                                               \
        TARVO_LOG_ERROR("%s%s", message, std::string(detail).c_str());                                                 \
        TARVO_SET_ERROR(error, message);                                                                               \
    } while (false)
