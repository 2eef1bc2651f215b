/*
 * Sends failed assertions to one replaceable handler and passes back whether the caller should
 * break into the debugger. The formatting and message-less entry points both end in
 * ReportAssertFailure, which runs the handler. The handler and the recursive mutex are never
 * destroyed, so an assertion raised during static destruction still finds them.
 */
#include "tarvo_core/utils/debug_inl.h"

#include "never_destroyed.h"
#include <cstdarg>

namespace tarvo::assert_impl {

namespace {

struct AssertStateTag {};

int32_t s_assertCallDepth = 0;

OnAssertFn WrapDefaultOnAssertFn() {
    return [](const char* expression, const char* message, const char* file, int line) {
        return DefaultOnAssertFn(expression, message, file, line);
    };
}

} // namespace

OnAssertFn& GetOnAssertFnRef() {
    return detail::NeverDestroyed<OnAssertFn, AssertStateTag>();
}

std::recursive_mutex& GetAssertMutexRef() {
    return detail::NeverDestroyed<std::recursive_mutex, AssertStateTag>();
}

int32_t& GetAssertCallDepthRef() {
    return s_assertCallDepth;
}

OnAssertFn GetOnAssertFn() {
    std::lock_guard<std::recursive_mutex> lock(GetAssertMutexRef());
    const OnAssertFn& installed = GetOnAssertFnRef();
    return installed ? installed : WrapDefaultOnAssertFn();
}

void SetOnAssertFn(const OnAssertFn& fn) {
    OnAssertFn replacement = fn ? fn : WrapDefaultOnAssertFn();
    // Declared outside the lock's scope, so that the old handler's captured state is destroyed
    // only after the mutex is released.
    OnAssertFn previous;
    {
        std::lock_guard<std::recursive_mutex> lock(GetAssertMutexRef());
        previous = std::move(GetOnAssertFnRef());
        GetOnAssertFnRef() = std::move(replacement);
    }
}

bool ReportAssertFailure(const char* file, int line, const char* expression, const char* message) {
    // Held for the whole report: reports of all threads are serialised, and the depth tells a
    // failure inside the handler (same thread, recursive mutex) from a fresh one.
    std::lock_guard<std::recursive_mutex> lock(GetAssertMutexRef());
    int32_t& depth = GetAssertCallDepthRef();
    // Calling the handler again from inside itself could recurse without end, so a nested failure
    // breaks at once.
    if (depth != 0) {
        TARVO_DEBUG_BREAK();
        return true;
    }
    depth = 1;
    // Resets the depth even when the handler throws; otherwise every later failure would be taken
    // for a nested one.
    struct DepthReset {
        int32_t& depth;
        ~DepthReset() { --depth; }
    } reset{depth};
    // A copy, so that a handler that calls SetOnAssertFn does not destroy the function object it
    // is running in.
    const OnAssertFn handler = GetOnAssertFn();
    const bool stop = handler(expression, message, file, line);
    return stop;
}

bool ReportFailureFormatted(const char* file, int line, const char* expression, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string message = FormatStringV(format, arguments);
    va_end(arguments);
    return ReportAssertFailure(file, line, expression, message.c_str());
}

bool ReportAssertFailureNoMessage(const char* file, int line, const char* expression) {
    return ReportAssertFailure(file, line, expression, "");
}

} // namespace tarvo::assert_impl
