#pragma once

#include <cstdint>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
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

// A rod model around the polyline `nodes` (closed: the last node joins the first): the polyline as
// its simulation mesh, a closed tube of `radius` with numCrossSectionSegments vertices per ring as
// its visual mesh, skinned with weight 1 to one rod element per vertex, and the element frame axes
// (frameAxes when given, one per element; else the polyline's discrete Bishop frame). An open tube
// has a ring at each end node and at every element midpoint, and a cap fan at each end; a closed
// one a ring at every element midpoint and no caps. The rings follow the Bishop frame even when
// axes are given (the rod's embedding measures the tube against the model's axes, so it follows
// the rod either way), and every triangle faces out of the tube. On failure (too few nodes, a
// radius that is not positive and finite, fewer than 3 segments, a polyline or axes the rod cannot
// use, or a failure already in error) the model is empty.
TARVO_PHYSICS_API ModelData GenerateTubularRodModelData(Span<const NdArray<float, 3>> nodes,
                                                        Span<const NdArray<float, 3>> frameAxes, float radius,
                                                        int32_t numCrossSectionSegments, bool isClosedLoop,
                                                        Error& error);

} // namespace tarvo::experimental
