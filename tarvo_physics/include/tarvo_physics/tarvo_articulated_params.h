#pragma once

#include <optional>
#include <vector>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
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
