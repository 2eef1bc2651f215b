#pragma once

#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo::experimental {

// A collider made of spheres around points of a rod or shell: its nodes, or the quadrature points
// of its segments (rods) or triangles (shells).
struct PointCloudColliderParams {
    // Greater than zero.
    float radius = 0.0f;
    // The self-contact exclusion distance in radii; greater than 1 with enableSelfContact.
    float selfContactExclusionRatio = 0.0f;
    // Target number of points per hash bin; greater than zero.
    float hashTableLoadFactor = 0.0f;
    bool enableSelfContact = false;
    ActorBoundaryElementType surfaceElementType = ActorBoundaryElementType::P1Q1;
    bool useSurfaceQuadraturePoints = false;
    // 0, 1 or 2: one, two or three points per segment.
    int segmentElementType = 0;
    bool useSegmentQuadraturePoints = false;
};

} // namespace tarvo::experimental
