#pragma once

#include <cstdint>

#include "tarvo_core/utils/nd_array.h"

namespace tarvo {

enum class RoutingElementType : int32_t { Waypoint = 0, LinearJoint = 1 };

// One element of a tendon's route: a point on a link (index = link, localPosition in the link's
// frame) or a weighted joint coordinate (index = joint, coefficient its weight).
struct RoutingElement {
    RoutingElementType type = RoutingElementType::Waypoint;
    int32_t index = 0;
    NdArray<float, 3> localPosition{};
    float coefficient = 0.0f;
};

} // namespace tarvo
