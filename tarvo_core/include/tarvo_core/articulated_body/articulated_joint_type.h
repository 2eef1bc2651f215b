#pragma once

#include <cstdint>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"

namespace tarvo {

// The kind of a joint of an articulated body. Joints 0 to B-1 attach each link to its parent;
// Cycle joints close loops in the link tree.
enum class ArticulatedJointType : int32_t {
    Free = 0,
    Prismatic = 1,
    Revolute = 2,
    Spherical = 3,
    Hard = 4,
    Cycle = 5,
    Invalid = 6,
};

// A cycle joint as a mesh-transform file stores it: its row of "cycle_joints", column 0 in
// first (the child link) and column 1 in second (the parent link).
using ArticulatedCycleJoint = std::pair<int32_t, int32_t>;

} // namespace tarvo

// Reflected as "tarvo::ArticulatedJointType", its items under their own names.
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ArticulatedJointType)
