#pragma once

#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

// The link, joint and cycle records of an articulated body are the actor parameters'
// (tarvo_actor_params.h); the shape reads their tree and joint placement.

// Where a joint's degrees of freedom sit in the body's reduced coordinates.
struct ArticulatedDofInfo {
    int offset = 0;
    int numTranslational = 0;
    int numRotational = 0;

    friend bool operator==(const ArticulatedDofInfo&, const ArticulatedDofInfo&) = default;
};

} // namespace tarvo
