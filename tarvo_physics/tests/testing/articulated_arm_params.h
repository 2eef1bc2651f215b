#pragma once

#include <vector>

#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo::testing {

// The seven-joint arm of the peer workloads: a fixed base at (0, 0, 1); link i is 0.3 m long along
// its local +x, and joint i sits at its start (joint 0 at the base, joint i at the tip of link
// i - 1), revolving about z, y, z, y, z, y, z of the link frame; every link 1 kg with its centre
// of mass at (0.15, 0, 0) and the principal inertia of a solid cylinder (r 0.02 m, L 0.3 m).
inline ArticulatedActorParams SevenJointArm() {
    ArticulatedActorParams params;
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 7; ++i) {
        ArticulatedJointParams joint;
        joint.type = ArticulatedJointType::Revolute;
        joint.axis = i % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.3f, 0.0f, 0.0f};
        }
        params.joints.emplace_back(joint);
        ArticulatedLinkParams link;
        link.parentLink = i - 1;
        link.mass = 1.0f;
        link.centerOfMass = NdArray<float, 3>{0.15f, 0.0f, 0.0f};
        link.momentOfInertia = NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
        params.links.emplace_back(link);
    }
    return params;
}

// The first three joints of that arm with the middle one sliding instead: joint 0 revolves about
// z at the base (0, 0, 1), joint 1 slides along y at the tip of link 0, joint 2 revolves about y
// at the tip of link 1.
inline ArticulatedActorParams SlidingThreeLinkArm() {
    ArticulatedActorParams params = SevenJointArm();
    params.joints.resize(3);
    params.links.resize(3);
    params.joints[1].type = ArticulatedJointType::Prismatic;
    params.joints[1].axis = {0.0f, 1.0f, 0.0f};
    return params;
}

// A chain of the given joints, all about `axis`, joint i at `spacing` along the x axis of link
// i - 1; the links carry nothing yet (no mass, no shape).
inline ArticulatedActorParams JointChain(const std::vector<ArticulatedJointType>& types, const NdArray<float, 3>& axis,
                                         float spacing) {
    ArticulatedActorParams params;
    for (size_t i = 0; i < types.size(); ++i) {
        ArticulatedJointParams joint;
        joint.type = types[i];
        joint.axis = axis;
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {spacing, 0.0f, 0.0f};
        }
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        link.parentLink = int32_t(i) - 1;
        params.links.push_back(link);
    }
    return params;
}

// A chain of `links` 1 kg links `spacing` apart along x from (0, 0, 1): the root welded to the
// world (Hard), then revolute joints about z and y in turn; each link's centre of mass half way
// along it and `inertia` on its inertia's diagonal. Shapes and colliders are the caller's.
inline ArticulatedActorParams AlternatingRevoluteChain(int links, float spacing, float inertia) {
    ArticulatedActorParams params;
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
    for (int i = 0; i < links; ++i) {
        ArticulatedJointParams joint;
        joint.type = i == 0 ? ArticulatedJointType::Hard : ArticulatedJointType::Revolute;
        joint.axis = i % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {spacing, 0.0f, 0.0f};
        }
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        link.parentLink = i - 1;
        link.mass = 1.0f;
        link.centerOfMass = NdArray<float, 3>{0.5f * spacing, 0.0f, 0.0f};
        link.momentOfInertia = NdArray<float, 6>{inertia, 0.0f, 0.0f, inertia, 0.0f, inertia};
        params.links.push_back(link);
    }
    return params;
}

} // namespace tarvo::testing
