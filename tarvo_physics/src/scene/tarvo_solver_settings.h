#pragma once

// The range of every numeric and enumerated solver setting a scene stores, and the check that
// SetSolverParams and the documents' settings both run. A setting outside its range is refused
// with a text that names it.

#include <cstdint>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_solver_params.h"

namespace tarvo {

enum class SolverSettingPass : int32_t {
    // Enumerations are checked first: one that names no item stops the check before any value.
    Enumeration = 0,
    Value = 1,
};

// [lowest, highest], each end included or not; NaN lies outside every range.
struct SolverSettingRange {
    // The setting's path in SolverParams, by the reflected field names.
    const char* field;
    SolverSettingPass pass;
    double lowest;
    bool lowestIncluded;
    double highest;
    bool highestIncluded;
    const char* refusal;
    double (*value)(const SolverParams& params);
    // When set, the lower end (excluded) is another setting's value.
    double (*lowestFrom)(const SolverParams& params) = nullptr;
    // When set and false, the setting is unused and not checked.
    bool (*applies)(const SolverParams& params) = nullptr;
    // When set, the rule the solver itself owns decides in place of the ends, which describe it.
    bool (*accepts)(double value) = nullptr;
};

// In the order the check reports them, within each pass.
Span<const SolverSettingRange> SolverSettingRanges();

bool IsInRange(const SolverSettingRange& range, const SolverParams& params);

// The checks SetSolverParams runs before it stores solver settings: the ranges, then the
// combinations this build cannot run. On failure the error holds the first problem. Nothing when
// the error already holds a failure.
void CheckSolverParams(const SolverParams& params, Error& error);

} // namespace tarvo
