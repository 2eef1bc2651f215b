#pragma once

#include <optional>
#include <vector>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

// The link-and-joint description of an articulated body, as far as its shape reads it.

namespace tarvo {

struct ArticulatedLinkParams {
    DynamicString name;
    // Index of the parent link, -1 for a root. Parents come before their children.
    int parentLink = -1;
    TransformRT parentJointFromLink;
};

struct ArticulatedJointParams {
    DynamicString name;
    ArticulatedJointType type = ArticulatedJointType::Free;
    TransformRT parentLinkFromJoint;
    NdArray<float, 3> axis{1.0f, 0.0f, 0.0f};
    std::optional<NdArray<float, 3>> minLimit;
    std::optional<NdArray<float, 3>> maxLimit;
};

// A joint that closes a loop between two links of the tree.
struct ArticulatedCycleJointParams {
    int parentLink = -1;
    int childLink = -1;
    TransformRT jointFromChildLink;
    float stiffness = 0.0f;
};

// Joint i (i < number of links) attaches link i to its parent.
struct ArticulatedActorParams {
    std::vector<ArticulatedLinkParams> links;
    std::vector<ArticulatedJointParams> joints;
    std::vector<ArticulatedCycleJointParams> cycleJoints;
};

// Where a joint's degrees of freedom sit in the body's reduced coordinates.
struct ArticulatedDofInfo {
    int offset = 0;
    int numTranslational = 0;
    int numRotational = 0;

    friend bool operator==(const ArticulatedDofInfo&, const ArticulatedDofInfo&) = default;
};

} // namespace tarvo
