#pragma once

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarvo::testing {

// Spins until the condition holds; false after the timeout, so a broken scheduler fails the test
// instead of hanging it.
template <typename Condition>
bool SpinUntil(const Condition& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The calling thread's name as the system shows it.
inline std::string CurrentThreadComm() {
    const long tid = syscall(SYS_gettid);
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Sets a flag when it goes out of scope: declared after a scheduler, it lets tasks that wait for
// the flag end before the scheduler waits for them, also when a check fails early.
class SetOnExit {
public:
    explicit SetOnExit(std::atomic<bool>& flag) : _flag(flag) {}
    ~SetOnExit() { _flag.store(true); }

private:
    std::atomic<bool>& _flag;
};

// A reusable meeting point for a known number of threads; Arrive returns false when the others
// did not come in time.
class SpinBarrier {
public:
    explicit SpinBarrier(int count) : _count(count) {}

    bool Arrive() {
        _arrived.fetch_add(1);
        return SpinUntil([this] { return _arrived.load() >= _count; });
    }

private:
    int _count;
    std::atomic<int> _arrived{0};
};

} // namespace tarvo::testing
