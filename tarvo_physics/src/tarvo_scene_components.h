#pragma once

#include <cstdint>

#include "tarvo_core/utils/no_copy.h"

namespace tarvo {

// The scene's own handle value, held in the registry context of every scene registry: the upper
// 32 bits of every actor and constraint handle of the scene.
struct CSceneHandle : NoCopy {
    CSceneHandle() = default;
    explicit CSceneHandle(uint64_t handleValue) : value(handleValue) {}

    uint64_t value = 0;
};

} // namespace tarvo
