/*
 * Turns a staged robot into a flat list of solid primitives in renderer space: link frames,
 * centres of mass, inertia boxes, joint limits, transmissions and tendons. Poses come from the
 * staged links and everything else from the BotPrefab, and one index addresses the same link, its
 * joint and its staged actor. The Draw functions append to a BotDrawList, and SubmitBotDrawList
 * later replays that list into DebugDraw, so geometry can be computed without a renderer. The
 * DrawAll functions loop over the single-item ones, which check toggles and index ranges
 * themselves. Physics-space input has to pass through the converter before it is combined with a
 * RenderTransform.
 */
#include "rendering/bot_visualization.h"

#include <algorithm>
#include <cmath>

#include <filament/Box.h>
#include <math/vec3.h>

#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio {

namespace {

using filament::math::float3;
using filament::math::float4;

// Smallest normal positive float, used to keep divisors above zero without visibly changing
// ordinary values.
constexpr float kFloatMin = 1.1754944e-38f;
constexpr float kTwoPi = 6.28318530718f;

float3 F3(const tarvo::NdArray<float, 3>& v) {
    return {v[0], v[1], v[2]};
}
tarvo::NdArray<float, 3> N3(const float3& v) {
    return {v.x, v.y, v.z};
}
float4 F4(const tarvo::NdArray<float, 4>& v) {
    return {v[0], v[1], v[2], v[3]};
}
float3 Rotate(const tarvo::Quaternion& q, const float3& v) {
    return F3(q.Rotate(N3(v)));
}
// A zero vector comes back unchanged instead of as NaN. Callers rely on this: a result is either
// of unit length or zero, so its length tells whether a direction existed.
float3 Normalized(const float3& v) {
    const float size = length(v);
    return size > 0.0f ? v / size : v;
}
// Removes the part of v that runs along axis. The axis must have unit length; with a longer one
// too much is subtracted and the result is no longer perpendicular.
float3 Perpendicular(const float3& v, const float3& axis) {
    return v - axis * dot(v, axis);
}
// v turned about the unit axis by angle (Rodrigues).
float3 TurnAbout(const float3& v, const float3& axis, float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    return v * c + cross(axis, v) * s + axis * (dot(axis, v) * (1.0f - c));
}

// A physics-space rigid transform in renderer space.
struct RenderTransform {
    tarvo::Quaternion rotation;
    float3 translation{};
    float3 Apply(const float3& p) const { return Rotate(rotation, p) + translation; }
};

RenderTransform ToRender(const tarvo::TransformRT& transform, const tarvo::CoordinateSpaceConverter& toRender) {
    const tarvo::TransformRT converted = toRender.TransformRigid(transform);
    return {converted.rotation, F3(converted.translation)};
}
// Wraps the rotation in a rigid transform with no translation, so that it goes through the same
// conversion as full poses and can be multiplied with their rotations.
tarvo::Quaternion ConvertRotation(const tarvo::Quaternion& rotation, const tarvo::CoordinateSpaceConverter& toRender) {
    return toRender.TransformRigid(tarvo::TransformRT{rotation, {}}).rotation;
}
// For positions. Directions go through ConvertVector instead, which only rotates.
float3 ConvertPoint(const tarvo::NdArray<float, 3>& p, const tarvo::CoordinateSpaceConverter& toRender) {
    return F3(toRender.TransformPoint(p));
}
float3 ConvertVector(const tarvo::NdArray<float, 3>& v, const tarvo::CoordinateSpaceConverter& toRender) {
    return F3(toRender.RotateVector(v));
}

// The sign test comes before the cast, since -1 cast to size_t would be a huge index. Negative
// indices, such as a missing parent, thus count as not staged.
bool IsStaged(const StagedLinks& links, int index) {
    return index >= 0 && static_cast<size_t>(index) < links.size();
}

void AddSphere(BotDrawList& out, const float3& center, float radius, int rings, int segments, const float4& color) {
    BotDrawPrimitive& p = out.emplace_back();
    p.kind = BotDrawPrimitive::Kind::Sphere;
    p.origin = center;
    p.radius = radius;
    p.rings = rings;
    p.segments = segments;
    p.color = color;
}
// The along vector carries both direction and length: the far end is at from + along.
void AddCylinder(BotDrawList& out, const float3& from, const float3& along, float radius, int segments,
                 const float4& color) {
    BotDrawPrimitive& p = out.emplace_back();
    p.kind = BotDrawPrimitive::Kind::Cylinder;
    p.origin = from;
    p.axis = along;
    p.radius = radius;
    p.segments = segments;
    p.color = color;
}
// The sweep begins at start and turns by angle about normal; a negative angle is accepted because
// the segment count uses its magnitude. There are 32 segments to a full turn and at least 8, so a
// half turn gets 16 and a quarter turn or less gets 8.
void AddArc(BotDrawList& out, const float3& center, const float3& normal, const float3& start, float angle, float inner,
            float outer, const float4& color) {
    BotDrawPrimitive& p = out.emplace_back();
    p.kind = BotDrawPrimitive::Kind::Arc;
    p.origin = center;
    p.axis = normal;
    p.direction = start;
    p.angle = angle;
    p.innerRadius = inner;
    p.radius = outer;
    p.segments = std::max(8, static_cast<int>(std::floor(std::fabs(angle) * 32.0f / kTwoPi)));
    p.color = color;
}

// Both bounds present and all six components finite.
bool HasUsableLimits(const robotics::BotJointPrefab& joint) {
    if (!joint.minLimit.has_value() || !joint.maxLimit.has_value()) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite((*joint.minLimit)[k]) || !std::isfinite((*joint.maxLimit)[k])) {
            return false;
        }
    }
    return true;
}

// Projects the limit vector onto the joint axis, which need not have unit length: limit (0, 0,
// 1.5) with axis (0, 0, 2) gives 3 / 2 = 1.5. Both vectors are in the prefab's own axes, so no
// conversion is needed. The tiny term in the divisor makes a zero axis give 0 instead of NaN.
float AxisLimit(const robotics::BotJointPrefab& joint, const tarvo::NdArray<float, 3>& limit) {
    const float3 axis = F3(joint.axis);
    return dot(F3(limit), axis) / (length(axis) + kFloatMin);
}

// Joint placement in renderer space, before the joint's own motion is applied. The axis is a unit
// vector unless the prefab's axis is zero, and referenceDirection is the direction from which
// limit angles are counted when the centre of mass cannot supply one.
struct JointFrame {
    float3 origin{};
    float3 axis{0.0f, 0.0f, 1.0f};
    tarvo::Quaternion rotation;
    float3 referenceDirection{1.0f, 0.0f, 0.0f};
    float size = 0.05f;
};

// A link whose parent is absent or not staged gets a default transform, so its joint is still
// drawn, placed by parentLinkFromJoint alone.
RenderTransform ParentTransform(const StagedLinks& links, const robotics::BotPrefab& bot, int linkIndex,
                                const tarvo::CoordinateSpaceConverter& toRender) {
    const int parent = bot.links[static_cast<size_t>(linkIndex)].parentLink;
    if (!IsStaged(links, parent)) {
        return {};
    }
    return ToRender(links[static_cast<size_t>(parent)].currentWorldTransform, toRender);
}

// Builds the frame from the parent link's pose and the fixed parentLinkFromJoint offset, never
// from the child's pose, so limit markers stay still while the joint moves. The index j must be
// valid for the links, the joints and the staged actors; DrawJointVisualization checks this first.
JointFrame ComputeJointFrame(const StagedLinks& links, const robotics::BotPrefab& bot, int j,
                             const tarvo::CoordinateSpaceConverter& toRender) {
    const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(j)];
    const robotics::BotLinkPrefab& link = bot.links[static_cast<size_t>(j)];
    JointFrame frame;
    frame.size = ComputeLinkSize(links[static_cast<size_t>(j)]);
    const RenderTransform parent = ParentTransform(links, bot, j, toRender);
    frame.origin = parent.Apply(ConvertPoint(joint.parentLinkFromJoint.translation, toRender));
    frame.rotation = parent.rotation * ConvertRotation(joint.parentLinkFromJoint.rotation, toRender);
    const float3 localAxis = Normalized(ConvertVector(joint.axis, toRender));
    frame.axis = Rotate(frame.rotation, localAxis);
    // Flattens a candidate into the plane across the axis. A candidate that lies along the axis
    // leaves almost nothing there and is refused, because normalizing the remainder would give a
    // direction made of rounding noise.
    const auto usable = [&](const float3& candidate) {
        const float3 p = Perpendicular(candidate, frame.axis);
        return length(p) > 1e-6f ? std::optional<float3>(Normalized(p)) : std::nullopt;
    };
    // Candidates are tried in order: the centre of mass, the centre of the drawn object's bounds,
    // then a fixed axis that is certain to work. The first usable one wins.
    std::optional<float3> reference;
    if (link.centerOfMass.has_value()) {
        reference = usable(Rotate(frame.rotation, ConvertPoint(*link.centerOfMass, toRender)));
    }
    const tarvo_renderer::SceneObject* object = links[static_cast<size_t>(j)].primaryObject;
    if (!reference && object != nullptr) {
        if (const std::optional<float3> center = object->GetLocalBoundsCenter()) {
            reference = usable(Rotate(frame.rotation, *center));
        }
    }
    if (!reference) {
        // Picks a helper that is not nearly parallel to the axis. An axis of (1, 0, 0) exceeds 0.9
        // in x, so y is used and becomes the reference; an axis of (0, 0, 1) uses x.
        const float3 helper = std::fabs(localAxis.x) > 0.9f ? float3{0.0f, 1.0f, 0.0f} : float3{1.0f, 0.0f, 0.0f};
        reference = Rotate(frame.rotation, Normalized(Perpendicular(helper, localAxis)));
    }
    frame.referenceDirection = *reference;
    return frame;
}

// Draws the axis as a bar from -s to +s around the joint origin, then the allowed range as a fan.
// The bar comes before the limit checks, so a joint without usable limits still shows its axis.
void DrawRevolute(BotDrawList& out, const robotics::BotPrefab& bot, int j, const JointFrame& frame, float s,
                  const tarvo::CoordinateSpaceConverter& toRender, const JointVisualizationSettings& settings) {
    const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(j)];
    AddCylinder(out, frame.origin - frame.axis * s, frame.axis * (2.0f * s), 0.08f * s, 16, F4(settings.jointColor));
    if (!HasUsableLimits(joint)) {
        return;
    }
    const float lower = AxisLimit(joint, *joint.minLimit);
    const float upper = AxisLimit(joint, *joint.maxLimit);
    // Two zero limits have no range to show, so only the axis bar remains.
    if (lower == 0.0f && upper == 0.0f) {
        return;
    }
    // The fan starts where the child's centre of mass sits at the lower angle.
    const robotics::BotLinkPrefab& link = bot.links[static_cast<size_t>(j)];
    // Without a centre of mass this is the zero vector, which stays zero through every turn below
    // and so leads to the fallback direction.
    const float3 com = link.centerOfMass ? ConvertPoint(*link.centerOfMass, toRender) : float3{};
    const float3 localAxis = Normalized(ConvertVector(joint.axis, toRender));
    // Gives the direction of the centre of mass, across the axis, after the joint has turned by
    // angle. The turn happens in joint space with the local axis, and the result is then rotated
    // into the renderer's world.
    const auto turned = [&](float angle) {
        return Perpendicular(Rotate(frame.rotation, TurnAbout(com, localAxis, angle)), frame.axis);
    };
    float3 start = turned(lower);
    // A centre of mass on the axis has no direction across it. The reference direction stands for
    // angle 0, so it is turned to the lower limit to keep the fan's start consistent.
    if (length(start) <= 1e-6f || length(turned(upper)) <= 1e-6f) {
        start = TurnAbout(frame.referenceDirection, frame.axis, lower);
    }
    // The sweep is the distance between the limits: -0.5 and 1.0 start the fan at -0.5 and turn it
    // by 1.5 radians. The inner radius equals the bar's radius, so the fan begins at the bar's
    // surface.
    AddArc(out, frame.origin, frame.axis, Normalized(start), upper - lower, 0.08f * s, 1.2f * s,
           F4(settings.jointFanColor));
}

// Shows the travel range as a bar along the axis with a ball at each limit. Unlike a revolute
// joint, a prismatic joint without usable limits draws nothing at all.
void DrawPrismatic(BotDrawList& out, const robotics::BotJointPrefab& joint, const JointFrame& frame, float s,
                   const JointVisualizationSettings& settings) {
    if (!HasUsableLimits(joint)) {
        return;
    }
    const float lower = AxisLimit(joint, *joint.minLimit);
    const float upper = AxisLimit(joint, *joint.maxLimit);
    const float w = 0.1f * s;
    const float4 color = F4(settings.jointColor);
    // The minimum length of 0.01 keeps a bar visible when both limits are equal, for example 0 and
    // 0; the two balls then coincide.
    AddCylinder(out, frame.origin + frame.axis * lower, frame.axis * std::max(upper - lower, 0.01f), w, 16, color);
    AddSphere(out, frame.origin + frame.axis * lower, 1.5f * w, 8, 12, color);
    AddSphere(out, frame.origin + frame.axis * upper, 1.5f * w, 8, 12, color);
}

// Treats the limits as separate angle ranges about the joint frame's x, y and z axes, one arc for
// each. The components are read directly instead of being projected, so joint.axis plays no part
// in the ranges.
void DrawSpherical(BotDrawList& out, const robotics::BotJointPrefab& joint, const JointFrame& frame, float s,
                   const tarvo::CoordinateSpaceConverter& toRender, const JointVisualizationSettings& settings) {
    if (!HasUsableLimits(joint)) {
        return;
    }
    const float4 colors[3] = {{1.0f, 0.3f, 0.3f, 0.5f}, {0.3f, 1.0f, 0.3f, 0.5f}, {0.3f, 0.3f, 1.0f, 0.5f}};
    float3 axes[3];
    for (int k = 0; k < 3; ++k) {
        tarvo::NdArray<float, 3> unit{};
        unit[static_cast<size_t>(k)] = 1.0f;
        // The unit vector is a physics-space axis, so it is converted before being turned. Arc k
        // therefore belongs to limit component k even where the converter swaps axes.
        axes[k] = Normalized(Rotate(frame.rotation, ConvertVector(unit, toRender)));
    }
    for (int k = 0; k < 3; ++k) {
        const float lower = (*joint.minLimit)[static_cast<size_t>(k)];
        const float upper = (*joint.maxLimit)[static_cast<size_t>(k)];
        if (lower == 0.0f && upper == 0.0f) {
            continue;
        }
        // Angle 0 lies on the next axis in cyclic order: the arc about x starts from y, the one
        // about y from z, and the one about z from x, since (2 + 1) % 3 is 0.
        const float3 start = TurnAbout(axes[(k + 1) % 3], axes[k], lower);
        AddArc(out, frame.origin, axes[k], start, upper - lower, 0.06f * s, 1.2f * s, colors[k]);
    }
    AddSphere(out, frame.origin, 0.15f * s, 8, 12, F4(settings.jointColor));
}

void AddSegment(BotDrawList& out, const float3& from, const float3& to, const float4& color) {
    AddCylinder(out, from, to - from, 0.0005f, 8, color);
}

// A null list or one that is too short reads as 0, and callers then pick the ordinary colour,
// because they test for state >= 0.
float StateAt(const std::vector<float>* states, size_t index) {
    return states != nullptr && index < states->size() ? (*states)[index] : 0.0f;
}

// Lets optional per-joint arrays be shorter than the joint list. A missing coefficient of 0
// becomes a zero radius, which puts the attach point on the joint axis.
float EntryOr0(const tarvo::DynamicArray<float>& values, size_t index) {
    return index < values.size() ? values[index] : 0.0f;
}

bool IsPrismaticJoint(const robotics::BotPrefab& bot, int j) {
    return j >= 0 && static_cast<size_t>(j) < bot.joints.size() &&
           bot.joints[static_cast<size_t>(j)].type == tarvo::ArticulatedJointType::Prismatic;
}

} // namespace

// Replays the list in order, and does nothing when draw is null. The shared fields change meaning
// with the kind: axis is the full length of a cylinder, one half-axis of a box or the normal of an
// arc, and direction is a second half-axis or the arc's start. A new kind needs a case here as
// well as a function that fills it.
void SubmitBotDrawList(tarvo_renderer::DebugDraw* draw, const BotDrawList& list) {
    if (draw == nullptr) {
        return;
    }
    for (const BotDrawPrimitive& p : list) {
        switch (p.kind) {
        case BotDrawPrimitive::Kind::Sphere:
            draw->DrawSolidSphere(p.origin, p.radius, p.color, p.rings, p.segments, true);
            break;
        case BotDrawPrimitive::Kind::Cylinder:
            draw->DrawSolidCylinder(p.origin, p.axis, p.radius, p.color, p.segments, true, true);
            break;
        case BotDrawPrimitive::Kind::OrientedBox:
            draw->DrawSolidOrientedBox(p.origin, p.axis, p.direction, p.third, p.color, true);
            break;
        case BotDrawPrimitive::Kind::Arc:
            draw->DrawSolidArc(p.origin, p.axis, p.direction, p.angle, p.innerRadius, p.radius, p.color, p.segments,
                               true);
            break;
        }
    }
}

float LinkSizeFromHalfExtent(const float3& halfExtent) {
    return std::max(0.3f * length(halfExtent), 0.02f);
}

// A link with nothing to draw gets the same 0.05 that is used when scaling to link size is turned
// off.
float ComputeLinkSize(const StagedActor& link) {
    if (link.primaryObject == nullptr) {
        return 0.05f;
    }
    return LinkSizeFromHalfExtent(link.primaryObject->GetAABB().halfExtent);
}

// Finds the solid box of uniform density that has the given mass and inertia. The tensor is
// diagonalized, the moments are sorted, and each side follows from side^2 = 6 / mass * (total - 2
// * moment). With mass 12 and moments 52, 40 and 20 the total is 112, so the half extents are 1, 2
// and 3: the largest moment belongs to the shortest side. Input that cannot be used returns the
// starting box, axis-aligned with half extents d.
EquivalentInertiaBox ComputeEquivalentInertiaBox(const tarvo::NdArray<float, 6>& inertia, float mass, float d) {
    EquivalentInertiaBox box;
    box.halfExtents = {d, d, d};
    box.axes = {float3{1.0f, 0.0f, 0.0f}, float3{0.0f, 1.0f, 0.0f}, float3{0.0f, 0.0f, 1.0f}};
    // Written as a negated comparison so that a NaN mass is turned away along with zero and
    // negative ones.
    if (!(mass > 0.0f)) {
        return box;
    }
    // Symmetric a[i][j] from xx, xy, xz, yy, yz, zz, scaled to entries about 1.
    double a[3][3] = {{inertia[0], inertia[1], inertia[2]},
                      {inertia[1], inertia[3], inertia[4]},
                      {inertia[2], inertia[4], inertia[5]}};
    double sum = 0.0;
    for (const auto& row : a) {
        for (double v : row) {
            sum += std::fabs(v);
        }
    }
    // Dividing by the mean magnitude makes the tolerance below relative, so the inertia of a very
    // light link is not mistaken for zero. The floor keeps an all-zero tensor from dividing by
    // zero.
    const double scale = std::max(sum / 9.0, static_cast<double>(kFloatMin));
    for (auto& row : a) {
        for (double& v : row) {
            v /= scale;
        }
    }
    double values[3];
    float3 vectors[3];
    const double eps = 1.1920929e-7;
    // An almost diagonal tensor already has its principal axes. This also protects the other
    // branch, which divides by p: p would be 0 for a tensor with equal diagonal entries and
    // nothing beside them.
    if (std::fabs(a[0][1]) <= eps && std::fabs(a[0][2]) <= eps && std::fabs(a[1][2]) <= eps) {
        for (int i = 0; i < 3; ++i) {
            values[i] = a[i][i];
            vectors[i] = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
        }
    } else {
        // The trigonometric solution of the characteristic cubic.
        const double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
        const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double p2 =
            (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) + (a[2][2] - q) * (a[2][2] - q) + 2.0 * p1;
        const double p = std::sqrt(p2 / 6.0);
        double b[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                b[i][j] = (a[i][j] - (i == j ? q : 0.0)) / p;
            }
        }
        const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                           b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                           b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
        // Rounding can push the value slightly past 1 or -1, where acos returns NaN.
        const double r = std::clamp(det / 2.0, -1.0, 1.0);
        const double phi = std::acos(r) / 3.0;
        // Since phi lies between 0 and a sixth of a turn, this is the largest value and the one a
        // third of a turn further is the smallest. The middle one follows from the trace, which
        // equals the sum of all three.
        values[0] = q + 2.0 * p * std::cos(phi);
        values[2] = q + 2.0 * p * std::cos(phi + 2.0943951023931953);
        values[1] = 3.0 * q - values[0] - values[2];
        // Each vector: the longest cross product of two rows of (a - value I).
        for (int k = 0; k < 3; ++k) {
            const float3 rows[3] = {
                {static_cast<float>(a[0][0] - values[k]), static_cast<float>(a[0][1]), static_cast<float>(a[0][2])},
                {static_cast<float>(a[1][0]), static_cast<float>(a[1][1] - values[k]), static_cast<float>(a[1][2])},
                {static_cast<float>(a[2][0]), static_cast<float>(a[2][1]), static_cast<float>(a[2][2] - values[k])}};
            // Two of the rows can be nearly parallel and give a useless cross product, so all
            // three pairs are compared. If every product is zero, best stays zero and so does the
            // vector.
            float3 best{};
            for (const auto& [i, j] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
                const float3 c = cross(rows[i], rows[j]);
                if (length(c) > length(best)) {
                    best = c;
                }
            }
            vectors[k] = Normalized(best);
        }
    }
    // Largest moment first.
    int order[3] = {0, 1, 2};
    // Sorts indices instead of values, so each moment keeps its matching axis.
    std::sort(order, order + 3, [&](int x, int y) { return values[x] > values[y]; });
    // Multiplying by scale undoes the earlier division and brings the moments back to the units of
    // the input.
    const double lambda[3] = {values[order[0]] * scale, values[order[1]] * scale, values[order[2]] * scale};
    float3 first = vectors[order[0]];
    // Computed axes can be slightly off square, so the second is made perpendicular to the first
    // again.
    float3 second = Normalized(Perpendicular(vectors[order[1]], first));
    // The second axis has length 1 or 0 here, so 0.5 separates a real direction from a missing
    // one.
    if (length(second) < 0.5f) {
        // Repeated moments: any axis perpendicular to the first is principal.
        float3 unused;
        tarvo_renderer::DebugDraw::BuildOrthonormalBasis(first, second, unused);
    }
    // Taken from the other two instead of from vectors, whose signs are arbitrary; this keeps the
    // three axes a right-handed set.
    const float3 third = cross(first, second);
    // The box still holds its starting values at this point, so an early return here or in the
    // next loop hands back the complete fallback and never a half-filled result.
    for (const float3& axis : {first, second, third}) {
        if (!std::isfinite(axis.x) || !std::isfinite(axis.y) || !std::isfinite(axis.z)) {
            return box;
        }
    }
    for (double value : lambda) {
        if (!std::isfinite(value)) {
            return box;
        }
    }
    const double total = lambda[0] + lambda[1] + lambda[2];
    for (int k = 0; k < 3; ++k) {
        const double radicand = (6.0 / mass) * (total - 2.0 * lambda[k]);
        // No solid box has one moment larger than the other two together. Moments 5, 1 and 1 give
        // 7 - 10 = -3 for the first side, which then takes d while the other sides are still
        // computed.
        box.halfExtents[k] = radicand > 0.0 ? static_cast<float>(0.5 * std::sqrt(radicand)) : d;
    }
    box.axes = {first, second, third};
    return box;
}

// Takes a point in the link's own physics-space frame. It is converted first and then moved by the
// link's converted pose, so both are in renderer space when they are combined. An index that is
// not staged gives nullopt, which callers must handle.
std::optional<float3> ComputeLinkWorldPoint(const StagedLinks& links, int linkIndex,
                                            const tarvo::NdArray<float, 3>& localPoint,
                                            const tarvo::CoordinateSpaceConverter& toRender) {
    if (!IsStaged(links, linkIndex)) {
        return std::nullopt;
    }
    return ToRender(links[static_cast<size_t>(linkIndex)].currentWorldTransform, toRender)
        .Apply(ConvertPoint(localPoint, toRender));
}

// With a visualization scale of 2 and scaling to link size turned off, the length is 2 * 0.05 =
// 0.1.
float LinkFrameAxisLength(const StagedActor& link, const LinkVisualizationSettings& settings) {
    return settings.linkVisualizationScale * (settings.scaleToLinkSize ? ComputeLinkSize(link) : 0.05f);
}

// Uses the same pose, axis conversion and length as the frame drawn by DrawLinkVisualization, so
// with equal settings the tips meet the ends of its cylinders. Changing one calculation means
// changing the other.
std::array<float3, 3> LinkFrameAxisTips(const StagedActor& link, const tarvo::CoordinateSpaceConverter& toRender,
                                        const LinkVisualizationSettings& settings) {
    const RenderTransform world = ToRender(link.currentWorldTransform, toRender);
    const float length = LinkFrameAxisLength(link, settings);
    std::array<float3, 3> tips;
    for (int k = 0; k < 3; ++k) {
        tarvo::NdArray<float, 3> unit{};
        unit[static_cast<size_t>(k)] = 1.0f;
        tips[static_cast<size_t>(k)] = world.translation + Rotate(world.rotation, ConvertVector(unit, toRender)) * length;
    }
    return tips;
}

// Draws the enabled markers of one link at its current pose. Missing mass, inertia or centre of
// mass leaves out the marker that needs it, and an index out of range draws nothing.
void DrawLinkVisualization(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int i,
                           const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                           const LinkVisualizationSettings& settings) {
    if (i < 0 || static_cast<size_t>(i) >= bot.links.size() || !IsStaged(links, i) ||
        !(show.showLinkInertia || show.showCenterOfMass || show.showLinkTransform)) {
        return;
    }
    const robotics::BotLinkPrefab& link = bot.links[static_cast<size_t>(i)];
    const StagedActor& staged = links[static_cast<size_t>(i)];
    const float b = LinkFrameAxisLength(staged, settings);
    const RenderTransform world = ToRender(staged.currentWorldTransform, toRender);
    std::optional<float3> com;
    if (link.centerOfMass.has_value()) {
        com = world.Apply(ConvertPoint(*link.centerOfMass, toRender));
    }
    if (show.showCenterOfMass && com) {
        AddSphere(out, *com, 0.2f * b, 12, 16, F4(settings.comColor));
    }
    if (show.showLinkInertia && link.momentOfInertia.has_value() && link.mass.has_value()) {
        const EquivalentInertiaBox box = ComputeEquivalentInertiaBox(*link.momentOfInertia, *link.mass, 0.001f);
        // Only the size of the scale matters here, because a negative factor would flip the
        // half-axes. The axes themselves are converted by rotation alone, so the extents have to
        // be scaled separately.
        const float scale = std::fabs(toRender.GetScale());
        BotDrawPrimitive& p = out.emplace_back();
        p.kind = BotDrawPrimitive::Kind::OrientedBox;
        // The box belongs around the centre of mass; the link's origin stands in when the prefab
        // gives none.
        p.origin = com ? *com : world.translation;
        // The pointers let one loop fill the three fields in the order in which SubmitBotDrawList
        // passes them on.
        float3* halfAxes[3] = {&p.axis, &p.direction, &p.third};
        for (int k = 0; k < 3; ++k) {
            *halfAxes[k] = Rotate(world.rotation, ConvertVector(N3(box.axes[static_cast<size_t>(k)]), toRender)) *
                           (box.halfExtents[k] * scale);
        }
        p.color = F4(settings.inertiaColor);
    }
    if (show.showLinkTransform) {
        const tarvo::NdArray<float, 4>* colors[3] = {&settings.xAxisColor, &settings.yAxisColor, &settings.zAxisColor};
        for (int k = 0; k < 3; ++k) {
            tarvo::NdArray<float, 3> unit{};
            unit[static_cast<size_t>(k)] = 1.0f;
            const float3 axis = Rotate(world.rotation, ConvertVector(unit, toRender));
            AddCylinder(out, world.translation, axis * b, 0.08f * b, 8, F4(*colors[k]));
        }
    }
}

void DrawAllLinkVisualizations(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                               const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                               const LinkVisualizationSettings& settings) {
    // Repeats the toggle test of the single-link function so that nothing is looped over when all
    // three markers are off.
    if (!(show.showLinkInertia || show.showCenterOfMass || show.showLinkTransform)) {
        return;
    }
    for (size_t i = 0; i < bot.links.size(); ++i) {
        DrawLinkVisualization(out, links, bot, static_cast<int>(i), toRender, show, settings);
    }
}

// One index has to fit the prefab's links, its joints and the staged actors, since
// ComputeJointFrame reads all three without checking. The marker size s is the link's size, or
// 0.05, times the user's scale.
void DrawJointVisualization(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int j,
                            const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                            const JointVisualizationSettings& settings) {
    if (!show.showJointLimits || j < 0 || static_cast<size_t>(j) >= bot.links.size() ||
        static_cast<size_t>(j) >= bot.joints.size() || !IsStaged(links, j)) {
        return;
    }
    const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(j)];
    const JointFrame frame = ComputeJointFrame(links, bot, j, toRender);
    const float s = settings.jointVisualizationScale * (settings.scaleToLinkSize ? frame.size : 0.05f);
    switch (joint.type) {
    case tarvo::ArticulatedJointType::Revolute:
        if (show.showRevoluteLimits) {
            DrawRevolute(out, bot, j, frame, s, toRender, settings);
        }
        break;
    case tarvo::ArticulatedJointType::Prismatic:
        if (show.showPrismaticLimits) {
            DrawPrismatic(out, joint, frame, s, settings);
        }
        break;
    case tarvo::ArticulatedJointType::Spherical:
        if (show.showSphericalLimits) {
            DrawSpherical(out, joint, frame, s, toRender, settings);
        }
        break;
    // Other joint types have no limit marker.
    default:
        break;
    }
}

void DrawAllJointVisualizations(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                                const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                                const JointVisualizationSettings& settings) {
    if (!show.showJointLimits) {
        return;
    }
    // Begins at 1, so link 0 gets no joint marker from this loop, although DrawJointVisualization
    // itself accepts index 0.
    for (size_t j = 1; j < bot.links.size(); ++j) {
        DrawJointVisualization(out, links, bot, static_cast<int>(j), toRender, show, settings);
    }
}

void DrawCycleJointPivot(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int c,
                         const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                         const JointVisualizationSettings& settings) {
    if (!show.showJointLimits || !show.showCycleJoints || c < 0 || static_cast<size_t>(c) >= bot.cycles.size()) {
        return;
    }
    const tarvo::ArticulatedCycleJointParams& cycle = bot.cycles[static_cast<size_t>(c)];
    // The stored transform leads from the child link to the joint, so the translation of its
    // inverse is the joint's origin in child coordinates. For a pure shift of (0, 0, -0.2) the
    // pivot lies at (0, 0, 0.2).
    const tarvo::NdArray<float, 3> pivotInChild = cycle.jointFromChildLink.Inverse().translation;
    const std::optional<float3> pivot = ComputeLinkWorldPoint(links, cycle.childLink, pivotInChild, toRender);
    if (!pivot) {
        return;
    }
    // Indexing the staged links is valid here only because a pivot was found, which means that
    // childLink is staged. Keep this line after the check above.
    const float size = settings.scaleToLinkSize ? ComputeLinkSize(links[static_cast<size_t>(cycle.childLink)]) : 0.05f;
    AddSphere(out, *pivot, 0.15f * settings.jointVisualizationScale * size, 16, 24, F4(settings.jointColor));
}

void DrawAllCycleJointPivots(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                             const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                             const JointVisualizationSettings& settings) {
    if (!show.showJointLimits || !show.showCycleJoints) {
        return;
    }
    for (size_t c = 0; c < bot.cycles.size(); ++c) {
        DrawCycleJointPivot(out, links, bot, static_cast<int>(c), toRender, show, settings);
    }
}

// Gives the joint's origin and unit axis from the parent's pose. A bad index or an unstaged parent
// returns the default frame, whereas ComputeJointFrame carries on with a default parent transform;
// callers get no sign of which case occurred.
TransmissionJointFrame ComputeTransmissionJointFrame(const StagedLinks& links, const robotics::BotPrefab& bot, int j,
                                                     const tarvo::CoordinateSpaceConverter& toRender) {
    TransmissionJointFrame frame;
    if (j < 0 || static_cast<size_t>(j) >= bot.joints.size() || static_cast<size_t>(j) >= bot.links.size()) {
        return frame;
    }
    const int parent = bot.links[static_cast<size_t>(j)].parentLink;
    if (!IsStaged(links, parent)) {
        return frame;
    }
    const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(j)];
    const RenderTransform world = ToRender(links[static_cast<size_t>(parent)].currentWorldTransform, toRender);
    frame.origin = world.Apply(ConvertPoint(joint.parentLinkFromJoint.translation, toRender));
    const tarvo::Quaternion rotation = world.rotation * ConvertRotation(joint.parentLinkFromJoint.rotation, toRender);
    frame.axis = Normalized(Rotate(rotation, ConvertVector(joint.axis, toRender)));
    return frame;
}

// Places the point on a circle of the given radius around the joint axis, on the side facing the
// target, or on the opposite side when positive is false. With origin 0, axis z, target (3, 4, 5)
// and radius 0.1 it is (0.06, 0.08, axisDisp), or (-0.06, -0.08, axisDisp). Prismatic joints and
// tiny radii have no circle, so the point lies on the axis itself.
float3 ComputeTransmissionAttachPoint(const TransmissionJointFrame& frame, const float3& target, bool positive,
                                      bool prismatic, float radius, float axisDisp) {
    if (prismatic || radius < 1e-6f) {
        return frame.origin + frame.axis * axisDisp;
    }
    const float3 offset = target - frame.origin;
    const float distance = length(offset);
    // A target at the joint's origin gives no direction, so y is used instead of dividing by
    // almost zero.
    const float3 d = distance < 1e-6f ? float3{0.0f, 1.0f, 0.0f} : offset / distance;
    float3 p = Perpendicular(d, frame.axis);
    // The direction can run along the axis, leaving nothing across it. A helper that is not close
    // to the axis then supplies a side.
    if (length(p) < 1e-6f) {
        const float3 helper = std::fabs(frame.axis.x) >= 0.9f ? float3{0.0f, 1.0f, 0.0f} : float3{1.0f, 0.0f, 0.0f};
        p = Perpendicular(helper, frame.axis);
    }
    p = Normalized(p);
    return frame.origin + p * (positive ? radius : -radius) + frame.axis * axisDisp;
}

// Draws the transmission as a chain of thin segments through its joints. Only the two end joints
// use attach points on their circles; joints in between are passed at their origins. Four joints
// give three segments: attach 0 to origin 1, origin 1 to origin 2, and origin 2 to attach 3.
void DrawLinearTransmission(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int index,
                            const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                            const TransmissionVisualizationSettings& settings, float state) {
    if (!show.showLinearTransmissions || index < 0 || static_cast<size_t>(index) >= bot.linearTransmissions.size()) {
        return;
    }
    const robotics::BotLinearTransmissionPrefab& transmission = bot.linearTransmissions[static_cast<size_t>(index)];
    const size_t n = transmission.jointIndices.size();
    if (n < 2) {
        return;
    }
    const float4 color =
        F4(state >= 0.0f ? settings.linearTransmissionColor : settings.linearTransmissionCompressedColor);
    const auto frameOf = [&](size_t k) {
        return ComputeTransmissionJointFrame(links, bot, transmission.jointIndices[k], toRender);
    };
    // The sign of the coefficient picks the side of the joint and its magnitude is the radius,
    // while the axis displacement shifts the point along the axis.
    const auto attach = [&](size_t k, const float3& target) {
        const float coefficient = EntryOr0(transmission.jointCoefficients, k);
        return ComputeTransmissionAttachPoint(frameOf(k), target, coefficient >= 0.0f,
                                              IsPrismaticJoint(bot, transmission.jointIndices[k]),
                                              std::fabs(coefficient), EntryOr0(transmission.jointAxisDisps, k));
    };
    const TransmissionJointFrame f0 = frameOf(0);
    const TransmissionJointFrame f1 = frameOf(1);
    const float3 a0 = attach(0, f1.origin);
    // With two joints the first segment is also the last, so its far end is an attach point and
    // the loop below does not run.
    const float3 b = n == 2 ? attach(1, f0.origin) : f1.origin;
    AddSegment(out, a0, b, color);
    for (size_t k = 1; k + 1 < n; ++k) {
        const float3 from = frameOf(k).origin;
        const float3 to = k == n - 2 ? attach(k + 1, from) : frameOf(k + 1).origin;
        AddSegment(out, from, to, color);
    }
}

void DrawAllLinearTransmissions(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                                const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                                const TransmissionVisualizationSettings& settings, const std::vector<float>* states) {
    for (size_t k = 0; k < bot.linearTransmissions.size(); ++k) {
        DrawLinearTransmission(out, links, bot, static_cast<int>(k), toRender, show, settings, StateAt(states, k));
    }
}

// Walks the routing elements and joins each new point to the previous one. Elements of other types
// are passed over without touching previous, so the chain runs straight across them.
void DrawSpatialTendon(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int index,
                       const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                       const TransmissionVisualizationSettings& settings, float state) {
    if (!show.showSpatialTendons || index < 0 || static_cast<size_t>(index) >= bot.spatialTendons.size()) {
        return;
    }
    const robotics::BotSpatialTendonPrefab& tendon = bot.spatialTendons[static_cast<size_t>(index)];
    if (tendon.routingElements.size() <= 1) {
        return;
    }
    const float4 color = F4(state >= 0.0f ? settings.spatialTendonColor : settings.spatialTendonCompressedColor);
    std::optional<float3> previous;
    for (const tarvo::RoutingElement& element : tendon.routingElements) {
        if (element.type == tarvo::RoutingElementType::LinearJoint) {
            const TransmissionJointFrame frame = ComputeTransmissionJointFrame(links, bot, element.index, toRender);
            // The first joint has no earlier point to face and aims at its own origin;
            // ComputeTransmissionAttachPoint then falls back to its fixed direction.
            const float3 target = previous ? *previous : frame.origin;
            const float3 point = ComputeTransmissionAttachPoint(frame, target, element.coefficient >= 0.0f,
                                                                IsPrismaticJoint(bot, element.index),
                                                                std::fabs(element.coefficient), 0.0f);
            if (previous) {
                AddSegment(out, *previous, point, color);
            }
            previous = point;
        } else if (element.type == tarvo::RoutingElementType::Waypoint) {
            const std::optional<float3> point =
                ComputeLinkWorldPoint(links, element.index, element.localPosition, toRender);
            if (point && previous) {
                AddSegment(out, *previous, *point, color);
            }
            // A waypoint on a link that is not staged breaks the chain.
            previous = point;
        }
    }
}

// Tendon states may sit behind other entries in the same vector: with an offset of 3, tendon 0
// reads entry 3 and tendon 1 reads entry 4. Entries past the end count as 0.
void DrawAllSpatialTendons(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                           const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                           const TransmissionVisualizationSettings& settings, const std::vector<float>* states,
                           size_t stateOffset) {
    for (size_t k = 0; k < bot.spatialTendons.size(); ++k) {
        DrawSpatialTendon(out, links, bot, static_cast<int>(k), toRender, show, settings,
                          StateAt(states, stateOffset + k));
    }
}

} // namespace ordwin::studio
