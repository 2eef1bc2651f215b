#pragma once

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

// The link, joint and cycle records of an articulated body are the actor parameters'
// (tarvo_actor_params.h); the shape reads their tree and joint placement.

// A joint's place in the body's reduced coordinates is the core's tarvo::ArticulatedDofInfo
// (offset, linearSize, angularSize), declared with tarvo::ArticulatedJointType.

} // namespace tarvo
