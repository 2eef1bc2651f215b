#pragma once

#include <cstdint>

#include "tarvo_physics/tarvo_actor_params.h"

namespace ordwin::robotics {

// The degrees of freedom a joint of the type adds to a bot's pose: Free 6, Prismatic and Revolute
// 1, Spherical 3, the others none.
inline int32_t JointDofs(tarvo::ArticulatedJointType type) {
    switch (type) {
    case tarvo::ArticulatedJointType::Free:
        return 6;
    case tarvo::ArticulatedJointType::Prismatic:
    case tarvo::ArticulatedJointType::Revolute:
        return 1;
    case tarvo::ArticulatedJointType::Spherical:
        return 3;
    default:
        return 0;
    }
}

} // namespace ordwin::robotics
