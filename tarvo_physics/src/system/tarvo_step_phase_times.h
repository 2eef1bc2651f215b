#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_physics/tarvo_scene.h"

// The step's phase timers: in the registry's context while the scene times its phases, absent
// otherwise, so that a step without them pays one look-up a phase group and no clock read.
namespace tarvo {

struct CStepPhaseTimes {
    // Nanoseconds of each StepPhase in the step under way; island tasks add theirs concurrently.
    std::array<std::atomic<int64_t>, kNumStepPhases> nanoseconds{};
};

// Ends a phase and starts the next with one clock read each.
class StepPhaseClock {
public:
    explicit StepPhaseClock(entt::basic_registry<entt::entity>& registry)
        : _times(registry.ctx().find<CStepPhaseTimes>()) {
        if (_times != nullptr) {
            _last = Now();
        }
    }

    // The time since the previous mark goes to `phase`.
    void EndPhase(StepPhase phase) {
        if (_times == nullptr) {
            return;
        }
        const int64_t now = Now();
        _times->nanoseconds[size_t(phase)].fetch_add(now - _last, std::memory_order_relaxed);
        _last = now;
    }
    // The time since the previous mark belongs to no phase of this clock.
    void Skip() {
        if (_times != nullptr) {
            _last = Now();
        }
    }

private:
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    CStepPhaseTimes* _times;
    int64_t _last = 0;
};

} // namespace tarvo
