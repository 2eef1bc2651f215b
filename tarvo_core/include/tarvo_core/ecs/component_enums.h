#pragma once

#include <cstdint>

#include "tarvo_core/utils/time_step.h"

// Enumerations that the engine's components and systems take as template arguments (with
// tarvo::TimeStep, utils/time_step.h).
namespace tarvo {

// The kind of a contact: resolved by one actor in its own system (Async), or assembled pair by
// pair into the island's contact system (Sync).
enum class ContactType : int32_t {
    Async = 1,
    Sync = 2,
};

// The variable an assembly routine differentiates by, in differentiable simulation.
enum class GradTarget : int32_t {
    CurrentState = 0,
    PreviousState = 1,
    DerivedState = 2,
    TargetPose = 3,
    TargetVelocity = 4,
};

} // namespace tarvo
