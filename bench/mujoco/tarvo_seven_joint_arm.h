#pragma once

#include <vector>

#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"

// The peers' seven-joint arm for the engine: a fixed base at (0, 0, 1), each link a 0.3 x 0.04 x
// 0.04 m box mesh along its local x without collider, 1 kg, centre of mass (0.15, 0, 0), the
// principal inertia of a solid cylinder (r = 0.02 m, L = 0.3 m), hinges about z, y, z, ... at the
// link origins. The box shape is made in context.
namespace bench {

inline tarvo::ArticulatedActorParams TarvoSevenJointArm(tarvo::Context* context, tarvo::Error& error) {
    const std::vector<float> coordinates = {0.0f, -0.02f, -0.02f, 0.3f, -0.02f, -0.02f, 0.0f, 0.02f, -0.02f,
                                            0.3f, 0.02f,  -0.02f, 0.0f, -0.02f, 0.02f,  0.3f, -0.02f, 0.02f,
                                            0.0f, 0.02f,  0.02f,  0.3f, 0.02f,  0.02f};
    const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                        2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    const tarvo::ShapeHandle box =
        context->CreateTriMeshShape(tarvo::Span<const float>(coordinates.data(), coordinates.size()),
                                    tarvo::Span<const int>(triangles.data(), triangles.size()), error);
    tarvo::ArticulatedActorParams params;
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 7; ++i) {
        tarvo::ArticulatedJointParams joint;
        joint.type = tarvo::ArticulatedJointType::Revolute;
        joint.axis = i % 2 == 0 ? tarvo::NdArray<float, 3>{0.0f, 0.0f, 1.0f} : tarvo::NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.3f, 0.0f, 0.0f};
        }
        params.joints.push_back(joint);
        tarvo::ArticulatedLinkParams link;
        link.parentLink = i - 1;
        link.shape = box;
        link.colliderType = tarvo::ColliderType::None;
        link.mass = 1.0f;
        link.centerOfMass = tarvo::NdArray<float, 3>{0.15f, 0.0f, 0.0f};
        link.momentOfInertia = tarvo::NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
        params.links.push_back(link);
    }
    return params;
}

} // namespace bench
