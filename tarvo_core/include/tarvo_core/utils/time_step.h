#pragma once

#include <cstdint>

namespace tarvo {

// Which point in time a time-dependent value holds within one step: Previous is the state at the
// start of the step, StageStart the known part of the current implicit stage, and Current the
// unknown of the stage during its solve (and the state at the end of the step after the last
// stage). A template argument of many components and of the functions that read them.
enum class TimeStep : int32_t {
    Previous = -1,
    StageStart = 0,
    Current = 1,
};

} // namespace tarvo
