#pragma once

#include <string>

#include <benchmark/benchmark.h>

#include "tarvo_physics/tarvo_scene.h"

// The step's phase shares as counters "share_<phase>": each phase's part of the timed phases'
// total over `steps` further steps of the scene, taken with the phase timers on after the timed
// loop, so the timed steps run without them.
namespace bench {

inline void ReportPhaseShares(benchmark::State& state, tarvo::Scene* scene, double h, int steps) {
    static const char* const kNames[tarvo::kNumStepPhases] = {"prestep",  "island_prestep",  "assembly",
                                                              "solve",    "island_poststep", "poststep"};
    double sums[tarvo::kNumStepPhases] = {};
    scene->SetPhaseTimers(true);
    for (int s = 0; s < steps; ++s) {
        scene->Step(h);
        const tarvo::PerformanceStats stats = scene->GetPerformanceStats();
        for (int p = 0; p < tarvo::kNumStepPhases; ++p) {
            sums[p] += stats.phaseTimes[p];
        }
    }
    scene->SetPhaseTimers(false);
    double total = 0.0;
    for (const double t : sums) {
        total += t;
    }
    for (int p = 0; p < tarvo::kNumStepPhases; ++p) {
        state.counters[std::string("share_") + kNames[p]] = total > 0.0 ? sums[p] / total : 0.0;
    }
}

} // namespace bench
