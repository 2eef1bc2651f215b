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

// Where one joint's entries sit in a flat vector of an articulated body: the reduced pose
// (ArticulatedPoseInfo: a 3D rotation as a quaternion, 4 entries) or the degree-of-freedom
// vector (ArticulatedDofInfo: a 3D rotation as a rotation vector, 3 entries). Linear entries come
// first, then angular ones. Joints without coordinates carry the offset of the next joint, or a
// negative offset.
template <typename Layout> struct ArticulatedJointSlice {
    int32_t offset = 0;
    int32_t linearSize = 0;
    int32_t angularSize = 0;

    constexpr int32_t GetSize() const { return linearSize + angularSize; }
    friend constexpr bool operator==(const ArticulatedJointSlice&, const ArticulatedJointSlice&) = default;
};

// Two types, so that a pose table cannot be passed where a dof table is meant.
using ArticulatedPoseInfo = ArticulatedJointSlice<struct ArticulatedPoseLayout>;
using ArticulatedDofInfo = ArticulatedJointSlice<struct ArticulatedDofLayout>;

// The entries a joint kind owns. Free and Spherical are the kinds with a 3D rotation; kinds
// from Hard on have no coordinates.
constexpr ArticulatedPoseInfo GetJointPoseInfo(ArticulatedJointType type, int32_t offset) {
    switch (type) {
    case ArticulatedJointType::Free:
        return {offset, 3, 4};
    case ArticulatedJointType::Prismatic:
        return {offset, 1, 0};
    case ArticulatedJointType::Revolute:
        return {offset, 0, 1};
    case ArticulatedJointType::Spherical:
        return {offset, 0, 4};
    default:
        return {offset, 0, 0};
    }
}

// The same joint with its rotation as a rotation vector of 3 entries.
constexpr ArticulatedDofInfo GetJointDofInfo(ArticulatedJointType type, int32_t offset) {
    const ArticulatedPoseInfo pose = GetJointPoseInfo(type, offset);
    return {offset, pose.linearSize, pose.angularSize == 4 ? 3 : pose.angularSize};
}

// A cycle joint as a mesh-transform file stores it: its row of "cycle_joints", column 0 in
// first (the child link) and column 1 in second (the parent link).
using ArticulatedCycleJoint = std::pair<int32_t, int32_t>;

} // namespace tarvo

// Reflected as "tarvo::ArticulatedJointType", its items under their own names.
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ArticulatedJointType)
