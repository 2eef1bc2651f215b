#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/source_location.h"

namespace tarvo {

// The failure record passed by reference as the last parameter of fallible operations. It keeps
// the first failure recorded and ignores later ones; it never owns, copies or formats its text,
// so the message must outlive the record (in practice a string literal: details go to the log).
class Error {
public:
    bool IsOK() const { return _message == nullptr; }

    void SetMessage(const char* message, const char* file, int line) {
        if (_message != nullptr) {
            return;
        }
        _message = message;
        _file = file;
        _line = static_cast<int32_t>(line);
    }

    const char* GetMessage() const { return _message != nullptr ? _message : ""; }
    const char* GetFile() const { return _message != nullptr && _file != nullptr ? _file : ""; }
    int GetLine() const { return _message != nullptr ? _line : 0; }

    // "%s(%d): %s" of file, line and message, or "OK" while no failure is recorded.
    TARVO_CORE_API std::string ToString() const;

    // Reports the failure held by error as an assertion located where the failure was recorded.
    static void AssertIsOK(const Error& error) {
        if (!error.IsOK()) {
            if (assert_impl::ReportFailureFormatted(error.GetFile(), error.GetLine(), "error.IsOK()", "%s",
                                                    error.GetMessage())) {
                TARVO_DEBUG_BREAK();
            }
        }
    }

private:
    const char* _message = nullptr;
    const char* _file = nullptr;
    int32_t _line = 0;
};

// A local error that logs "[TARVO ERROR] %s" at its channel when it leaves scope holding a
// failure. Pass `error` (or the ScopedError itself) where a tarvo::Error& is expected.
struct ScopedError {
    LogChannel channel = LogChannel::Error;
    Error error;

    ScopedError() = default;
    explicit ScopedError(LogChannel logChannel) : channel(logChannel) {}
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;

    ~ScopedError() {
        if (!error.IsOK() && log_impl::IsLogChannelEnabled(channel)) {
            log_impl::Log(channel, FormatString("[TARVO ERROR] %s", error.GetMessage()), error.GetFile(),
                          error.GetLine(), true);
        }
    }

    operator Error&() { return error; }
};

// A text made at run time (a refusal that names its file or value), kept for the rest of the
// process so that an Error may hold it; equal texts share one copy. Once the kept texts reach
// kMaxKeptErrorTextBytes, `fallback` (a constant text) is returned instead, so that a stream of
// hostile inputs cannot grow them without end.
inline constexpr size_t kMaxKeptErrorTextBytes = size_t(4) << 20;
TARVO_CORE_API const char* KeepErrorText(std::string_view text, const char* fallback);

} // namespace tarvo

// Records message into error (when it holds no failure yet) with the calling source location.
#define TARVO_SET_ERROR(error, message) (error).SetMessage((message), TARVO_SOURCE_FILE, __LINE__)
