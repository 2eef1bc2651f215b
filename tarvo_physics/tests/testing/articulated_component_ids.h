/*
 * Lists the entt type ids of the articulated module's components in one fixed sequence, for tests
 * that compare or look up storages by id.
 */
#pragma once

#include <vector>

#include "tarvo_core/ecs/registry.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_joint_space.h"

namespace tarvo::testing {

// The pack expands from left to right, so the ids come out in the order of the template arguments;
// a type given twice appears twice.
template <typename... C> std::vector<entt::id_type> TypeIds() {
    return {entt::type_id<C>().hash()...};
}

// The articulated module's components in the order it registers them (its storages' order).
inline std::vector<entt::id_type> ArticulatedComponentIds() {
    // Order is part of the result, so a component added to the module belongs here at the matching
    // position. Each TimeStep variant is a type of its own with its own id and needs its own
    // entry.
    return TypeIds<CArticulatedEntity, CArticulatedFullPose, CArticulatedFullPoseRef, CArticulatedInertiaParams,
                   CArticulatedJointFrictionParams, CArticulatedParents, CArticulatedJacobian, CArticulatedJointLimits,
                   CArticulatedCycleJoints, CArticulatedJointPoseInfo, CArticulatedJointTransforms<TimeStep::Current>,
                   CArticulatedJointTransforms<TimeStep::Previous>, CArticulatedJointTransforms<TimeStep::StageStart>,
                   CArticulatedJointVels<TimeStep::Current>, CArticulatedJointVels<TimeStep::Previous>,
                   CArticulatedJointVels<TimeStep::StageStart>, CArticulatedLinkTransforms<TimeStep::Current>,
                   CArticulatedLinkTransforms<TimeStep::Previous>, CArticulatedLinkTransforms<TimeStep::StageStart>,
                   CArticulatedProps, CArticulatedReducedPose<TimeStep::Current>,
                   CArticulatedReducedPose<TimeStep::Previous>, CArticulatedReducedPose<TimeStep::StageStart>,
                   CArticulatedRestTransforms, CArticulatedRigidJacobian, CArticulatedSkinExportParams,
                   CArticulatedSkinningData, CBoneHandles, CIntegrationArticulatedReducedPose,
                   CIntegrationArticulatedJointVels, CTransmissions, articulated::compound::CArticulatedExactPose>();
}

} // namespace tarvo::testing
