#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"

// Enumerations that the engine's components and systems take as template arguments.
namespace tarvo {

// Which point in time a time-dependent component holds. Within one step, Previous is the state at
// the start of the step, StageStart the known part of the current implicit stage, and Current the
// unknown of the stage while it is solved and the state at the end of the step afterwards.
enum class TimeStep : int32_t {
    Current = 1,
    StageStart = 0,
    Previous = -1,
};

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

// Reflected as "tarvo::TimeStep" over a 32-bit signed integer, items Current, StageStart, Previous
// in that order.
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::TimeStep)
