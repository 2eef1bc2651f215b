#pragma once

#include <string>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::testing {

struct RecordedAssertion {
    std::string expression;
    std::string message;
    std::string file;
};

// Installs an assertion handler that records every report and lets execution continue. Use it
// inside a LogCaptureTest, whose TearDown restores the default handler.
inline std::vector<RecordedAssertion>& RecordAssertions() {
    static std::vector<RecordedAssertion> reports;
    reports.clear();
    assert_impl::SetOnAssertFn([](const char* expression, const char* message, const char* file, int) {
        reports.push_back({expression, message, file});
        return false;
    });
    return reports;
}

} // namespace tarvo::testing
