#pragma once

#include <cstdint>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

// The drawing of the joint terms of transmissions and tendons: a term (a coefficient on one
// joint's coordinate) is shown as a gizmo at the joint, and routes and term lists as polylines
// through their points. The tendon and transmission systems of the catalogue walk an actor's
// transmissions with these.
namespace tarvo {

class DebugDrawCollector;

// One linear-joint term's joint, as the gizmo draws it.
struct JointTermFrame {
    NdArray<float, 3> origin{};
    NdArray<float, 3> axis{};
    ArticulatedJointType type = ArticulatedJointType::Invalid;
    float value = 0.0f;
};

// The world frame of joint j of an articulated actor (joint j belongs to link j): its origin and
// axis from the Current link transform, its value from the Current reduced pose. False, with the
// frame untouched, when the joint is not prismatic or revolute or the actor's tables do not hold
// it; such a term has no gizmo.
bool ComputeFixedJointFrame(const entt::basic_registry<entt::entity>& registry, entt::entity actor, int32_t joint,
                            JointTermFrame& out);

// A shaft from the joint origin along the axis, coefficient times the joint value long (signed),
// an arrow head at its tip when it has a length, and for a revolute joint a circle of radius
// |coefficient| about the axis.
void DrawLinearJointGizmo(DebugDrawCollector& collector, const JointTermFrame& frame, uint32_t color,
                          float coefficient);

// One element of a tendon's route: a waypoint fixed on a link (index is the link, localPosition
// its place in the link's frame) or a linear joint (index is the joint, with its coefficient).
struct TendonRouteElement {
    bool isLinearJoint = false;
    int32_t index = 0;
    NdArray<float, 3> localPosition{};
    float coefficient = 0.0f;
};

// The route in order: a marker at every element, segments between consecutive elements (purple
// between two waypoints, cyan where a linear joint is at either end) and a gizmo at every linear
// joint. Elements that name a link or joint the actor lacks are skipped.
void DrawTendonRoute(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                     Span<const TendonRouteElement> route, DebugDrawCollector& collector);

// One term of a linear transmission.
struct TransmissionTerm {
    int32_t joint = 0;
    float coefficient = 0.0f;
};

// A marker at every term's joint origin, cyan segments joining consecutive origins, and every
// term's gizmo after the segment that reaches it. Terms on joints without a frame are skipped.
void DrawTransmissionTerms(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                           Span<const TransmissionTerm> terms, DebugDrawCollector& collector);

} // namespace tarvo
