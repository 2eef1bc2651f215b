/*
 * Resolves joints of an articulated actor to world frames and draws tendon routes and transmission
 * terms through them. Both list walkers look up each element, skip what cannot be resolved, and
 * carry the last drawn point forward so that the next segment can start there. Joint elements of
 * either list pass through ComputeFixedJointFrame and then DrawJointTermStop, which keeps their
 * look the same. No state outlives a call; everything comes from the registry and ends in the
 * collector.
 */
#include "debug/tarvo_debug_draw_joint_terms.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tarvo_core/geometry/vec3_ops.h"

#include "articulated/tarvo_articulated_body.h"
#include "shape/tarvo_shape.h"
#include "debug/tarvo_debug_draw.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kMarkerRadius = 0.005f;
// The high byte is alpha, then blue, green and red. Joint markers are therefore yellow, waypoint
// markers orange, and kTermColor is cyan.
constexpr uint32_t kJointMarkerColor = 0xFF00FFFFu;
constexpr uint32_t kWaypointMarkerColor = 0xFF00A5FFu;
constexpr uint32_t kTermColor = 0xFFFFFF00u;
constexpr uint32_t kWaypointSegmentColor = 0xFF800080u;
constexpr float kLongestArrowHead = 0.02f;
constexpr int kCircleSegments = 32;
// One full turn divided by kCircleSegments, 2 pi / 32. The two constants must change together or
// the circle will not close.
constexpr float kCircleStep = 0.19634955f;

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 AddScaled(const Vec3& a, float s, const Vec3& b) {
    return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]};
}
using vec3::Cross;
float Norm(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void Segment(DebugDrawCollector& collector, const Vec3& a, const Vec3& b, uint32_t color) {
    // The vertices live on the stack, so the span is valid only during the DrawLines call.
    const DebugLineVertex vertices[2] = {{a[0], a[1], a[2], color}, {b[0], b[1], b[2], color}};
    collector.DrawLines(Span<const DebugLineVertex>(vertices, 2));
}

void Marker(DebugDrawCollector& collector, const Vec3& p, uint32_t color) {
    collector.DrawSphere({p, kMarkerRadius, color});
}

// A unit vector orthogonal to d: d crossed with the coordinate axis of d's smallest component.
Vec3 Orthogonal(const Vec3& d) {
    const float ax = std::fabs(d[0]);
    const float ay = std::fabs(d[1]);
    const float az = std::fabs(d[2]);
    Vec3 e{0.0f, 0.0f, 1.0f};
    // The axis least aligned with d keeps the cross product well away from zero: for a unit d its
    // length is at least sqrt(2/3). Ties go to the earlier axis, so d = (0, 0, 1) picks x and
    // gives (0, 1, 0).
    if (ax <= ay && ax <= az) {
        e = {1.0f, 0.0f, 0.0f};
    } else if (ay <= ax && ay <= az) {
        e = {0.0f, 1.0f, 0.0f};
    }
    const Vec3 p = Cross(d, e);
    // For a zero d the sum keeps the division finite, and the result is the zero vector instead of
    // NaN.
    const float n = Norm(p) + FLT_MIN;
    return {p[0] / n, p[1] / n, p[2] / n};
}

// A term on a route or term list: its marker, the cyan segment that reaches it from the previous
// point when there is one, then its gizmo.
void DrawJointTermStop(DebugDrawCollector& collector, const JointTermFrame& frame, float coefficient,
                       const Vec3* previous) {
    Marker(collector, frame.origin, kJointMarkerColor);
    if (previous != nullptr) {
        Segment(collector, *previous, frame.origin, kTermColor);
    }
    DrawLinearJointGizmo(collector, frame, kTermColor, coefficient);
}

} // namespace

bool ComputeFixedJointFrame(const entt::basic_registry<entt::entity>& registry, entt::entity actor, int32_t joint,
                            JointTermFrame& out) {
    const auto* shape = registry.try_get<CArticulatedBodyShape>(actor);
    const auto* links = registry.try_get<CArticulatedLinkTransforms<TimeStep::Current>>(actor);
    const auto* rest = registry.try_get<CArticulatedRestTransforms>(actor);
    const auto* poseInfo = registry.try_get<CArticulatedJointPoseInfo>(actor);
    const auto* pose = registry.try_get<CArticulatedReducedPose<TimeStep::Current>>(actor);
    if (shape == nullptr || shape->shape == nullptr || links == nullptr || rest == nullptr || poseInfo == nullptr ||
        pose == nullptr || joint < 0) {
        return false;
    }
    const ArticulatedBodyShape::Tables& tables = shape->shape->GetTables();
    const auto j = static_cast<size_t>(joint);
    // The tables and components are separate arrays, so the index is checked against each one
    // before any is read.
    if (j >= tables.jointTypes.size() || j >= tables.jointAxes.size() || j >= links->value.size() ||
        j >= rest->value.size() || j >= poseInfo->value.size()) {
        return false;
    }
    const ArticulatedJointType type = tables.jointTypes[j];
    // The pose is a flat array shared by all joints, and this is where the joint's values begin.
    // Prismatic and revolute joints have a single coordinate, so one entry is the whole value.
    const int32_t entry = poseInfo->value[j].offset;
    if ((type != ArticulatedJointType::Prismatic && type != ArticulatedJointType::Revolute) || entry < 0 ||
        entry >= pose->value.Size()) {
        return false;
    }
    const TransformRT& worldFromLink = links->value[j];
    const TransformRT& linkFromJoint = rest->value[j].boneFromJoint;
    // Writing to out starts only after every check has passed, which is what leaves it untouched
    // on failure. The joint's place in the link is carried to the world: a link at (1, 0, 0)
    // without rotation and a joint offset of (0, 0.2, 0) give (1, 0.2, 0).
    out.origin = worldFromLink.TransformPoint(linkFromJoint.translation);
    // The axis is given in the joint's frame, which may turn against the link's.
    out.axis = worldFromLink.rotation.Rotate(linkFromJoint.rotation.Rotate(tables.jointAxes[j]));
    out.type = type;
    out.value = pose->value.Data()[entry];
    return true;
}

void DrawLinearJointGizmo(DebugDrawCollector& collector, const JointTermFrame& frame, uint32_t color,
                          float coefficient) {
    // The sign reverses the arrow: with a unit axis, coefficient -2 and value 0.1 put the tip 0.2
    // behind the origin.
    const Vec3 tip = AddScaled(frame.origin, coefficient * frame.value, frame.axis);
    Segment(collector, frame.origin, tip, color);
    const Vec3 shaft = Sub(tip, frame.origin);
    const float length = Norm(shaft);
    // A shaft of no length has no direction to normalise, so the head is left out.
    if (length > FLT_MIN) {
        const Vec3 d{shaft[0] / length, shaft[1] / length, shaft[2] / length};
        // The head is a quarter of the shaft up to the cap: a 0.04 shaft gets 0.01, and from 0.08
        // on it stays 0.02.
        const float head = std::min(0.25f * length, kLongestArrowHead);
        const Vec3 base = AddScaled(tip, -head, d);
        const float halfWidth = 0.35f * head;
        const Vec3 p = Orthogonal(d);
        const Vec3 q = Cross(d, p);
        // Four barbs in two perpendicular planes keep the head readable from any view direction.
        Segment(collector, AddScaled(base, halfWidth, p), tip, color);
        Segment(collector, AddScaled(base, -halfWidth, p), tip, color);
        Segment(collector, AddScaled(base, halfWidth, q), tip, color);
        Segment(collector, AddScaled(base, -halfWidth, q), tip, color);
    }
    if (frame.type == ArticulatedJointType::Revolute) {
        // The moment arm, about the axis.
        const Vec3 p = Orthogonal(frame.axis);
        // p is a unit vector and q has the axis's length, so the curve below is a true circle only
        // for a unit axis.
        const Vec3 q = Cross(frame.axis, p);
        // The radius ignores the sign, so opposite coefficients draw the same circle.
        const float r = std::fabs(coefficient);
        DebugLineVertex circle[2 * kCircleSegments];
        Vec3 previous = AddScaled(frame.origin, r, p);
        for (int k = 1; k <= kCircleSegments; ++k) {
            const float theta = static_cast<float>(k) * kCircleStep;
            const Vec3 point = AddScaled(AddScaled(frame.origin, r * std::cos(theta), p), r * std::sin(theta), q);
            // Vertices go in pairs, one pair per segment, so inner points are stored twice. k = 1
            // fills entries 0 and 1, k = 32 fills 62 and 63, the last of the array.
            circle[2 * k - 2] = {previous[0], previous[1], previous[2], color};
            circle[2 * k - 1] = {point[0], point[1], point[2], color};
            previous = point;
        }
        collector.DrawLines(Span<const DebugLineVertex>(circle, 2 * kCircleSegments));
    }
}

void DrawTendonRoute(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                     Span<const TendonRouteElement> route, DebugDrawCollector& collector) {
    // May be null. The waypoint branch tests it and ComputeFixedJointFrame makes its own lookup,
    // so an actor without link transforms draws nothing.
    const auto* links = registry.try_get<CArticulatedLinkTransforms<TimeStep::Current>>(actor);
    bool hasPrevious = false;
    bool previousIsJoint = false;
    Vec3 previous{};
    for (const TendonRouteElement& element : route) {
        if (element.isLinearJoint) {
            JointTermFrame frame;
            if (!ComputeFixedJointFrame(registry, actor, element.index, frame)) {
                // Skipping leaves previous as it was, so the line bridges the gap: with the middle
                // of three elements unresolved, the first joins the third.
                continue;
            }
            DrawJointTermStop(collector, frame, element.coefficient, hasPrevious ? &previous : nullptr);
            previous = frame.origin;
        } else {
            if (links == nullptr || element.index < 0 || static_cast<size_t>(element.index) >= links->value.size()) {
                continue;
            }
            const Vec3 point = links->value[static_cast<size_t>(element.index)].TransformPoint(element.localPosition);
            Marker(collector, point, kWaypointMarkerColor);
            if (hasPrevious) {
                // This element is a waypoint, so only the previous one can make the segment cyan.
                Segment(collector, previous, point, previousIsJoint ? kTermColor : kWaypointSegmentColor);
            }
            previous = point;
        }
        // Updated only after drawing, and only for elements that were drawn; the first of these
        // gets no incoming segment.
        hasPrevious = true;
        previousIsJoint = element.isLinearJoint;
    }
}

void DrawTransmissionTerms(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                           Span<const TransmissionTerm> terms, DebugDrawCollector& collector) {
    bool hasPrevious = false;
    Vec3 previous{};
    for (const TransmissionTerm& term : terms) {
        JointTermFrame frame;
        if (!ComputeFixedJointFrame(registry, actor, term.joint, frame)) {
            continue;
        }
        // Every stop here is a joint, so the segment colour is fixed and the kind of the previous
        // element need not be tracked.
        DrawJointTermStop(collector, frame, term.coefficient, hasPrevious ? &previous : nullptr);
        previous = frame.origin;
        hasPrevious = true;
    }
}

} // namespace tarvo
