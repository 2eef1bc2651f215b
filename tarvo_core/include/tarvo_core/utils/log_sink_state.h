#pragma once

#include <string>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::log_impl {

// Whether a sink other than the default one is in force (log.cpp): a library that must not write
// to standard output sends its lines elsewhere while the default sink is.
TARVO_CORE_API bool IsOwnLogFnInstalled();

// While one lives, the lines its thread logs on the channel that begin with the prefix reach no
// sink; other threads' lines and other lines pass. For a caller that runs an operation in a
// folder of its own and says itself where the result went. Scopes nest, innermost first.
class TARVO_CORE_API ScopedLogLineFilter {
public:
    ScopedLogLineFilter(LogChannel channel, std::string prefix);
    ~ScopedLogLineFilter();
    ScopedLogLineFilter(const ScopedLogLineFilter&) = delete;
    ScopedLogLineFilter& operator=(const ScopedLogLineFilter&) = delete;

    // Whether a filter of this thread drops the line.
    static bool Drops(LogChannel channel, const std::string& message);

private:
    LogChannel _channel;
    std::string _prefix;
    const ScopedLogLineFilter* _outer;
};

} // namespace tarvo::log_impl
