#pragma once

#include <gtest/gtest.h>

#include <cstdio>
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

// For death tests: every assertion prints "expression | message | file" on stderr, where the
// death test reads it, and traps. Call it in the test body (it also runs in the dying child);
// a LogCaptureTest's TearDown restores the default handler.
inline void InstallStderrAssertHandler() {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    assert_impl::SetOnAssertFn([](const char* expression, const char* message, const char* file, int) {
        std::fprintf(stderr, "%s | %s | %s\n", expression, message, file);
        return true;
    });
}

} // namespace tarvo::testing
