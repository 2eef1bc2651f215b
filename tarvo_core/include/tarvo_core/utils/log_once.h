#pragma once

#include <atomic>

#include "tarvo_core/utils/log.h"

// Logs a printf-style message at most once per call site and template instance: inside a template
// over the operator type that is once per operator type. The flag is consumed by the first
// occurrence even while the channel is disabled.
#define TARVO_LOG_ONCE(channel, ...)                                                                                   \
    do {                                                                                                               \
        static std::atomic<bool> tarvoLoggedOnce_{false};                                                              \
        if (!tarvoLoggedOnce_.exchange(true, std::memory_order_relaxed)) {                                             \
            TARVO_LOG(channel, __VA_ARGS__);                                                                           \
        }                                                                                                              \
    } while (0)
