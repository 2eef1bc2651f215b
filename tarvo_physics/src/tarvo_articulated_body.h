#pragma once

#include <cstdint>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/time_step.h"

#include "tarvo_integration.h"

// The articulated state that other modules read, declared here with the members they read; the
// articulated module fills these components when it creates an actor and registers them.
namespace tarvo {

// On a link: the articulated actor that owns it.
struct CArticulatedEntity {
    entt::entity entity = entt::null;
};

// On an articulated actor: one pose layout per joint.
struct CArticulatedJointPoseInfo {
    DynamicArray<ArticulatedPoseInfo> value;
};

// On an articulated actor: its reduced pose at one time step.
template <TimeStep S> struct CArticulatedReducedPose : ArticulatedPose {};

} // namespace tarvo
