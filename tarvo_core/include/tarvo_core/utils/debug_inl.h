#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/source_location.h"

// Stops the program at a failed assertion with a breakpoint trap (SIGTRAP); under a debugger
// the program stops here and may be continued.
#define TARVO_DEBUG_BREAK() ::raise(SIGTRAP)

namespace tarvo::assert_impl {

// The assertion handler: (expression, message, file, line) -> whether the failing site stops.
using OnAssertFn = std::function<bool(const char* expression, const char* message, const char* file, int line)>;

// Process-wide state owned by libtarvo_core.so. An empty slot means the default handler.
TARVO_CORE_API OnAssertFn& GetOnAssertFnRef();
TARVO_CORE_API std::recursive_mutex& GetAssertMutexRef();
// Number of assertion reports in progress (guarded by the assertion mutex).
TARVO_CORE_API int32_t& GetAssertCallDepthRef();

TARVO_CORE_API OnAssertFn GetOnAssertFn();
// Installs a copy of fn; an empty fn restores the default handler.
TARVO_CORE_API void SetOnAssertFn(const OnAssertFn& fn);

// Calls the handler under the assertion mutex and returns its answer. A failure reported while
// a report is in progress on the same thread traps at once, without calling the handler.
TARVO_CORE_API bool ReportAssertFailure(const char* file, int line, const char* expression, const char* message);
TARVO_CORE_API bool ReportFailureFormatted(const char* file, int line, const char* expression, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
TARVO_CORE_API bool ReportAssertFailureNoMessage(const char* file, int line, const char* expression);

// The default handler: sends the framed report through the log sink at the Error channel (when
// that channel is enabled), flushes the standard streams and asks the site to stop.
inline bool DefaultOnAssertFn(const char* expression, const char* message, const char* file, int line) {
    if (log_impl::IsLogChannelEnabled(LogChannel::Error)) {
        std::string text =
            FormatString("\n*****************************************************************************\n"
                         "TARVO ASSERTION FAILURE:\n"
                         "    Message:   %s\n"
                         "    Expected:  (%s)\n"
                         "    Location:  %s(%d)\n"
                         "*****************************************************************************\n",
                         message, expression, file, line);
        text += "\n";
        const log_impl::LogFn logFn = log_impl::GetLogFn();
        logFn(LogChannel::Error, text.c_str(), TARVO_SOURCE_FILE, __LINE__);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return true;
}

inline bool ReportInvalidPointerCast() {
    return ReportAssertFailure(TARVO_SOURCE_FILE, __LINE__, "dynamic_cast<DstPtrT>(ptr) == static_cast<DstPtrT>(ptr)",
                               "Invalid cast");
}

inline bool ReportInvalidReferenceCast() {
    return ReportAssertFailure(
        TARVO_SOURCE_FILE, __LINE__,
        "dynamic_cast<std::remove_reference_t<DstRefT>*>(&ref) == static_cast<std::remove_reference_t<DstRefT>*>(&ref)",
        "Invalid cast");
}

} // namespace tarvo::assert_impl

// Assertions stay on in every build type: they guard programmer errors, not user input.
#define TARVO_ASSERT(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]] {                                                                               \
            if (::tarvo::assert_impl::ReportAssertFailureNoMessage(TARVO_SOURCE_FILE, __LINE__, #condition)) {         \
                TARVO_DEBUG_BREAK();                                                                                   \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

#define TARVO_ASSERT_MSG(condition, ...)                                                                               \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]] {                                                                               \
            if (::tarvo::assert_impl::ReportFailureFormatted(TARVO_SOURCE_FILE, __LINE__, #condition, __VA_ARGS__)) {  \
                TARVO_DEBUG_BREAK();                                                                                   \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

namespace tarvo {

// Downcasts statically and checks the result against dynamic_cast; a mismatch is reported as an
// assertion failure. The statically cast value is returned.
// The undefined-behaviour sanitizer's type check is off here: a wrong downcast is exactly what
// this function reports, through the assertion handler.
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_NO_SANITIZE_VPTR __attribute__((no_sanitize("vptr")))
#else
#define TARVO_NO_SANITIZE_VPTR
#endif

template <typename DstPtrT, typename SrcT> TARVO_NO_SANITIZE_VPTR DstPtrT VerifiedCast(SrcT* ptr) {
    static_assert(std::is_pointer_v<DstPtrT>, "VerifiedCast<T*> takes a pointer");
    if (dynamic_cast<DstPtrT>(ptr) != static_cast<DstPtrT>(ptr)) [[unlikely]] {
        if (assert_impl::ReportInvalidPointerCast()) {
            TARVO_DEBUG_BREAK();
        }
    }
    return static_cast<DstPtrT>(ptr);
}

template <typename DstRefT, typename SrcT>
requires std::is_reference_v<DstRefT> TARVO_NO_SANITIZE_VPTR DstRefT VerifiedCast(SrcT& ref) {
    using DstT = std::remove_reference_t<DstRefT>;
    if (dynamic_cast<DstT*>(&ref) != static_cast<DstT*>(&ref)) [[unlikely]] {
        if (assert_impl::ReportInvalidReferenceCast()) {
            TARVO_DEBUG_BREAK();
        }
    }
    return static_cast<DstRefT>(ref);
}

} // namespace tarvo
