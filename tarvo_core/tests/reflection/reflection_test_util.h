#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace reflection_test {

// Type information is never freed by design. Descriptions that a test builds by hand stay
// reachable here for the rest of the process, like those of registrations.
template <typename T> T* KeepAlive(T* object) {
    static std::mutex* mutex = new std::mutex();
    static std::vector<const void*>* kept = new std::vector<const void*>();
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(object);
    return object;
}

// The text of the std::runtime_error that fn throws, or "(no exception)".
template <typename Fn> std::string RuntimeErrorText(Fn&& fn) {
    try {
        fn();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no exception)";
}

// Standard output written while fn runs (console lines of the library go there).
template <typename Fn> std::string CapturedStdout(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

} // namespace reflection_test
