#pragma once

#include <cstdint>

#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"

// Output queries: what an actor or constraint keeps up to date after every step once a query of
// that type is registered on it, and the records of the contact outputs.
namespace tarvo {

enum class QueryType : int32_t {
    NodePositions = 0,
    ElementsDeformationGradient = 1,
    SurfaceNodePositions = 2,
    SurfaceNodeNormals = 3,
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

// One contact of actor A's sample point, in world space. The field names are also the column
// names of recorded contacts.
struct QueryContactPoint {
    ActorHandle actorA;
    // 0 when the other party is a collider that is no actor.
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
    // The element of A carrying the sample, and the sample's parametric coordinates in it.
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
