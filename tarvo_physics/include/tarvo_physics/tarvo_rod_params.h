#pragma once

#include <cstdint>

#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_collider_params.h"

namespace tarvo {

// The quadrature of a rod's segments: one, two or three Gauss points.
enum class SegmentElementType : int32_t {
    P1Q1 = 0,
    P1Q2 = 1,
    P1Q3 = 2,
};

} // namespace tarvo

namespace tarvo::experimental {

// Per unit length, except the stiffnesses; no defaults of its own (all zero).
struct RodMaterialParams {
    float linearDensity = 0.0f;
    // About the rod's axis.
    float rotationalInertia = 0.0f;
    float axialStiffness = 0.0f;
    float torsionalStiffness = 0.0f;
    // About each cross-section axis.
    NdArray<float, 2> flexuralStiffness{};
    float massDampingCoefficient = 0.0f;
    float stiffnessDampingCoefficient = 0.0f;
};

// A rod simulated on a PolylineShape. The fields have no defaults of their own: they start zero (no
// collider, no gravity) until the caller sets them.
struct RodActorParams {
    DynamicString name;
    DynamicString layer;
    TransformRT worldFromLocal;
    ShapeHandle shape;
    ContactParams contact;
    SegmentElementType segmentElementType = SegmentElementType::P1Q1;
    RodMaterialParams material;
    ColliderType colliderType = ColliderType::None;
    // Used when the rod is a collider.
    PointCloudColliderParams pointCloud;
    bool hasGravity = false;
    // Contact samples on the visual mesh's surface instead of the segments.
    bool useVisualMeshContact = false;
    // The visual-mesh contact surface's quadrature, with useVisualMeshContact.
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q1;
};

} // namespace tarvo::experimental
