#pragma once

#include <cstdint>

#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo {

// What an output query keeps up to date on an actor or constraint after every step. A query
// handle carries its type in the upper 32 bits and a per-scene serial (from 1) in the lower 32.
enum class QueryType : int32_t {
    NodePositions = 0,
    ElementsDeformationGradient = 1,
    SurfaceNodePositions = 2,
    SurfaceNodeNormals = 3,
    // Visual positions and normals are always computed together: both types hold the same outputs.
    VisualNodePositions = 4,
    VisualNodeNormals = 5,
    ContactPoints = 6,
    ElasticEnergy = 7,
    NodeContactForces = 8,
    ConstraintForce = 9,
    ArticulatedControllerForce = 10,
    SdfDistances = 11,
    TotalContactForce = 12,
};

// One contact of an actor's sample point; positions, normal, force and velocities in world space.
struct QueryContactPoint {
    // The actor whose sample is in contact (0 when none); the other party (0 for a collider that
    // is no actor).
    ActorHandle actorA;
    ActorHandle actorB;
    float distance = 0.0f;
    NdArray<float, 3> posA{};
    // posA - distance * normal.
    NdArray<float, 3> posB{};
    NdArray<float, 3> normal{};
    NdArray<float, 3> force{};
    NdArray<float, 3> pointVelocityA{};
    NdArray<float, 3> pointVelocityB{};
    int32_t sampleIndex = 0;
    float intWeight = 0.0f;
    int32_t elementIndex = 0;
    NdArray<float, 3> parametricCoords{};
};

// The contact force summed on one simulation node.
struct NodeContactForce {
    int32_t node = 0;
    NdArray<float, 3> force{};
};

// The contact force and torque one other actor exerts, summed over its contacts.
struct ActorContactForce {
    // The other actor's entity (the lower half of its handle).
    uint32_t other = 0;
    NdArray<float, 3> force{};
    NdArray<float, 3> torque{};
};

} // namespace tarvo
