#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace tarvo::testing {

// A thread a test starts, stopped and joined on every way out of the scope that owns it: an
// ASSERT_* that returns early would otherwise leave a joinable std::thread behind, and its
// destructor ends the whole test program. The stop function makes the thread's work end (sets its
// stop flag, opens its gate, releases what holds it); Join runs it, then joins, once.
class ScopedThread {
public:
    template <typename Body>
    explicit ScopedThread(Body&& body, std::function<void()> stop = {})
        : _stop(std::move(stop)), _thread(std::forward<Body>(body)) {}
    ScopedThread(ScopedThread&&) noexcept = default;
    ScopedThread& operator=(ScopedThread&&) = delete;
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    ~ScopedThread() { Join(); }

    void Join() {
        if (!_thread.joinable()) {
            return;
        }
        if (_stop) {
            _stop();
        }
        _thread.join();
    }

private:
    std::function<void()> _stop;
    std::thread _thread;
};

} // namespace tarvo::testing
