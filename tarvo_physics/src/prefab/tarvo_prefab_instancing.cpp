/*
 * Builds scene objects from a prefab document: actors, constraints, pose controllers and contact
 * settings, placed, scaled and named for one instance. AddToScene hands the document to Instance,
 * which walks the tree of nested documents twice, first to check it and then to create. Within a
 * level the nested documents come first, then the level's own actors, and only then the records
 * that refer to actors by name, because those need handles. One Instancing record carries the
 * error, the result, the open documents and the length scale of the created actors through a pass.
 * Names are kept per level and merged upwards into the parent. An error ends the walk, and the
 * result still lists what was recorded before it.
 */
#include "prefab/tarvo_prefab_instancing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/string_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_name_text.h"
#include "prefab/tarvo_prefab.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo::prefab {

// ---- placement, names and mass properties

namespace detail {
namespace {

// The smallest normal float: added to a norm before dividing by it.
constexpr double kSmallestNormal = 1.1754943508222875e-38;

// Double precision for the intermediate steps of RotateRotationVector, which rounds to float only
// when it returns.
struct QuaternionD {
    double x, y, z, w;
};

// The product a * b, which turns by b first and then by a. The result is not normalised here; the
// caller does that.
QuaternionD Multiply(const QuaternionD& a, const QuaternionD& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

NdArray<float, 3> Times(const NdArray<float, 3>& v, float f) {
    return {v[0] * f, v[1] * f, v[2] * f};
}

} // namespace

// The norm is taken in double, so that squaring large or tiny float components neither overflows
// nor vanishes. For example (0, 0, 0, 2) becomes (0, 0, 0, 1). The small term in the divisor turns
// an all-zero quaternion into zeros instead of NaN; records holding one are refused earlier by
// IsValidRotation.
Quaternion NormalizedRotation(const Quaternion& r) {
    const double norm = std::sqrt(double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z + double(r.w) * r.w);
    const double d = norm + kSmallestNormal;
    return {float(r.x / d), float(r.y / d), float(r.z / d), float(r.w / d)};
}

// The rotation is normalised once here, so the placing functions below can use it as a unit
// quaternion without repeating the work.
InstanceTransform MakeInstanceTransform(const PrefabParams& params) {
    return {NormalizedRotation(params.rotation), params.translation, params.scale};
}

// Scales, then turns, then moves; the order matters. With scale 2, a quarter turn that takes x to
// y and translation (1, 0, 0), the point (1, 0, 0) goes to (2, 0, 0), then (0, 2, 0), then (1, 2,
// 0).
NdArray<float, 3> PlacePoint(const InstanceTransform& instance, const NdArray<float, 3>& p) {
    const NdArray<float, 3> turned = instance.q.Rotate(Times(p, instance.s));
    return {instance.t[0] + turned[0], instance.t[1] + turned[1], instance.t[2] + turned[2]};
}

// The record's own turn applies first and the instance's after it, so the instance rotation stands
// on the left. The uniform scale reaches only the translation; a rotation has no length to scale.
TransformRT PlaceTransform(const InstanceTransform& instance, const Quaternion& r, const NdArray<float, 3>& p) {
    TransformRT placed;
    placed.rotation = instance.q * NormalizedRotation(r);
    placed.translation = PlacePoint(instance, p);
    return placed;
}

// A direction takes neither scale nor translation, so its length stays as it was given.
NdArray<float, 3> RotateDirection(const InstanceTransform& instance, const NdArray<float, 3>& d) {
    return instance.q.Rotate(d);
}

// The vector's direction is the axis and its length the angle in radians. The result is the vector
// of the combined rotation, not the given vector turned: for a quarter turn about z and a zero
// vector it is (0, 0, pi/2), where turning the vector would leave zero. It works through
// quaternions and returns an angle between 0 and pi.
NdArray<float, 3> RotateRotationVector(const InstanceTransform& instance, const NdArray<float, 3>& v) {
    const double vx = v[0], vy = v[1], vz = v[2];
    const double theta = std::sqrt(vx * vx + vy * vy + vz * vz);
    // Near zero, sin(theta/2)/theta tends to 1/2 and the cosine to 1, so these values stand in for
    // the formula and avoid 0/0 for a zero vector.
    QuaternionD rotation{vx / 2.0, vy / 2.0, vz / 2.0, 1.0};
    if (theta > 1e-9) {
        const double f = std::sin(theta / 2.0) / theta;
        rotation = {vx * f, vy * f, vz * f, std::cos(theta / 2.0)};
    }
    const QuaternionD q{instance.q.x, instance.q.y, instance.q.z, instance.q.w};
    QuaternionD u = Multiply(q, rotation);
    // The instance rotation is unit only to float precision and the small-angle form is
    // approximate, so the product is normalised again before asin and acos read it.
    const double d = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z + u.w * u.w) + kSmallestNormal;
    u = {u.x / d, u.y / d, u.z / d, u.w / d};
    // A quaternion and its negative are the same rotation. Taking the one with w >= 0 gives the
    // shorter way round: a turn of 270 degrees about z, (0, 0, 0.707, -0.707), becomes (0, 0,
    // -0.707, 0.707), a turn of 90 degrees about -z.
    if (u.w < 0.0) {
        u = {-u.x, -u.y, -u.z, -u.w};
    }
    const double n = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    // Each inverse function loses precision as its argument nears 1, so the smaller of n and w is
    // used. For n = 0.001 that is asin(0.001) rather than acos(0.9999995). The chosen argument
    // stays near 0.707 at most, so rounding cannot push it past 1 and produce NaN.
    const double halfAngle = n > u.w ? std::acos(u.w) : std::asin(n);
    // A vanishing rotation has no axis to divide out. Any unit axis serves then, because the angle
    // it is multiplied by is about 2e-9 at most.
    double ax = 1.0, ay = 0.0, az = 0.0;
    if (n > 1e-9) {
        ax = u.x / n;
        ay = u.y / n;
        az = u.z / n;
    }
    const double angle = 2.0 * halfAngle;
    return {float(ax * angle), float(ay * angle), float(az * angle)};
}

// Joins with '/' only when both parts are present: "arm" and "hand" give "arm/hand", while an
// empty part leaves the other unchanged. An unnamed record under a prefix therefore takes the
// prefix itself as its full name, and two of them under one prefix share that name, which
// NameRegistry marks as ambiguous.
std::string ScopedName(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) {
        return std::string(name);
    }
    if (name.empty()) {
        return std::string(prefix);
    }
    std::string scoped;
    scoped.reserve(prefix.size() + 1 + name.size());
    scoped.append(prefix).append(1, '/').append(name);
    return scoped;
}

// Scales the values as if the body were stretched by S at constant density. Each value that is set
// is changed in place and an unset one stays unset. With S = (2, 2, 2) a mass of 3 becomes 24, and
// the inertia grows by 8 * 4 = 32.
void ScaleMassProperties(std::optional<float>& mass, std::optional<NdArray<float, 3>>& centerOfMass,
                         std::optional<NdArray<float, 6>>& momentOfInertia, const NdArray<float, 3>& S) {
    const float sx = S[0], sy = S[1], sz = S[2];
    // An exact unit scale returns early, so the given numbers stay bit for bit; the inertia
    // formula below would otherwise round them.
    if (sx == 1.0f && sy == 1.0f && sz == 1.0f) {
        return;
    }
    if (centerOfMass) {
        NdArray<float, 3>& c = *centerOfMass;
        // The signed factors are used here, so a mirroring scale such as (-1, 1, 1) moves the
        // centre of mass to the other side.
        c = {sx * c[0], sy * c[1], sz * c[2]};
    }
    // The volume factor. The absolute value keeps the mass positive under a mirroring scale, whose
    // product is negative.
    const float d = std::fabs(sx * sy * sz);
    if (mass) {
        *mass = d * *mass;
    }
    if (momentOfInertia) {
        NdArray<float, 6>& I = *momentOfInertia;
        // The six values are the upper triangle of the symmetric tensor, row by row: xx, xy, xz,
        // yy, yz, zz.
        const float ixx = I[0], ixy = I[1], ixz = I[2], iyy = I[3], iyz = I[4], izz = I[5];
        // The second moments of the mass along each axis, which stretch with the square of it.
        const float X = d * sx * sx * ((iyy + izz - ixx) / 2.0f);
        const float Y = d * sy * sy * ((ixx - iyy + izz) / 2.0f);
        const float Z = d * sz * sz * ((ixx + iyy - izz) / 2.0f);
        // Each diagonal entry is the sum of the second moments along the other two axes. A
        // diagonal of (2, 2, 2) with S = (2, 1, 1) gives d = 2, X = 8 and Y = Z = 2, hence (4, 10,
        // 10). The off-diagonal entries take the signed factors of both their axes, so mirroring
        // one axis flips the two entries that involve it.
        I = {Y + Z, d * sx * sy * ixy, d * sx * sz * ixz, X + Z, d * sy * sz * iyz, X + Y};
    }
}

namespace {

// Values up to 1e-6 count as zero and are refused, as are NaN and the infinities.
bool IsPositive(float value) {
    return std::isfinite(value) && value > 1e-6f;
}

// Like IsPositive but by magnitude, so negative factors pass: scales checked with this one may
// mirror a shape.
bool IsNonZero(float value) {
    return std::isfinite(value) && std::fabs(value) > 1e-6f;
}

// Unit length is not required, because NormalizedRotation provides it later. Only a quaternion too
// short to give a direction, or one that is not finite, is refused.
bool IsValidRotation(const Quaternion& q) {
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w)) {
        return false;
    }
    return std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w) > 1e-6;
}

bool IsFinite(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The rotation of a joint or link frame is left alone; only its offset is a length.
void ScaleTranslation(TransformRT& transform, float f) {
    transform.translation = Times(transform.translation, f);
}

} // namespace

// Needs no scene, so the check pass calls it directly and the create pass reaches it through
// BuildArticulatedActorParams. It goes on after a failed check instead of returning. The return
// value speaks for this record alone, even when error was already set on entry.
bool CheckArticulatedRecord(const ArticulatedActorPrefab& record, Error& error) {
    bool ok = true;
    if (!IsPositive(record.scale)) {
        TARVO_SET_ERROR(error, "ArticulatedActorPrefab::scale must be strictly positive and finite. Negative or zero "
                               "scale is not supported.");
        ok = false;
    }
    if (!IsValidRotation(record.rotation) || !IsFinite(record.translation)) {
        TARVO_SET_ERROR(error, "ArticulatedActorPrefab rotation quaternion must be finite and non-zero, and "
                               "translation must be finite.");
        ok = false;
    }
    // Names refused at creation are refused before anything of the document is made.
    if (record.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(error, kRobotNameTooLong);
        ok = false;
    }
    if (!IsNameText(record.name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(record.name, kRobotNameNotUtf8, kRobotNameHoldsControl));
        ok = false;
    }
    for (const ArticulatedJointPrefab& joint : record.joints) {
        if (!IsNameText(joint.name)) {
            TARVO_SET_ERROR(error, NameTextRefusal(joint.name, kJointNameNotUtf8, kJointNameHoldsControl));
            ok = false;
        }
    }
    for (const ArticulatedLinkPrefab& link : record.links) {
        if (link.name.size() > kMaxNameBytes) {
            TARVO_SET_ERROR(error, kLinkNameTooLong);
            ok = false;
        }
        if (!IsNameText(link.name)) {
            TARVO_SET_ERROR(error, NameTextRefusal(link.name, kLinkNameNotUtf8, kLinkNameHoldsControl));
            ok = false;
        }
        // A link without a shape may hold any shapeScale, since BuildArticulatedActorParams does
        // not read it then. Negative factors are accepted and mirror the shape.
        if (!link.shape.empty() &&
            !(IsNonZero(link.shapeScale[0]) && IsNonZero(link.shapeScale[1]) && IsNonZero(link.shapeScale[2]))) {
            TARVO_SET_ERROR(error, "ArticulatedLinkPrefab::shapeScale must be non-zero and finite on all 3 axes.");
            ok = false;
        }
    }
    // An empty list passes. Whether the number of values fits is settled in PoseActor, which can
    // ask the created actor for its degrees of freedom.
    if (record.jointPositions &&
        !std::all_of(record.jointPositions->begin(), record.jointPositions->end(),
                     [](float value) { return std::isfinite(value); })) {
        TARVO_SET_ERROR(error, "ArticulatedActorPrefab::jointPositions must be finite.");
        ok = false;
    }
    return ok;
}

// Turns a record into creation parameters with the instance's name, placement and scale worked in;
// the record itself is not changed. A refused record gives default parameters with error set, so
// callers must look at error before using the result.
ArticulatedActorParams BuildArticulatedActorParams(const ArticulatedActorPrefab& record, std::string_view namePrefix,
                                                   const InstanceTransform& instance, Error& error) {
    if (!CheckArticulatedRecord(record, error)) {
        return ArticulatedActorParams{};
    }
    ArticulatedActorParams params;
    params.name = ScopedName(namePrefix, record.name);
    // The root's translation lies in the document's frame, so it takes the instance scale but not
    // the record's own. With a record scale of 3 and an instance scale of 2, a root at x = 1 lands
    // at 2, while the offsets inside the actor grow by 6.
    params.worldFromRoot = PlaceTransform(instance, record.rotation, record.translation);
    // The factor for every length inside the actor. AddArticulated and AddSoftSkinned compute the
    // same product for the pose and the metric scales, and the three must stay in step.
    const float N = record.scale * instance.s;
    params.cycles.reserve(record.cycles.size());
    for (const ArticulatedCycleJointParams& cycle : record.cycles) {
        ArticulatedCycleJointParams& scaled = params.cycles.emplace_back(cycle);
        ScaleTranslation(scaled.jointFromChildLink, N);
    }
    params.joints.reserve(record.joints.size());
    for (const ArticulatedJointPrefab& joint : record.joints) {
        // The cast copies only the parameter part of the record. The scaling below works on that
        // copy, so the document keeps its own numbers and can be instanced again.
        ArticulatedJointParams& scaled = params.joints.emplace_back(static_cast<const ArticulatedJointParams&>(joint));
        ScaleTranslation(scaled.parentLinkFromJoint, N);
        // Only a prismatic joint's limits are lengths.
        if (scaled.type == ArticulatedJointType::Prismatic) {
            // An unset limit stays unset, which keeps that side of the joint as the record left
            // it.
            if (scaled.minLimit) {
                *scaled.minLimit = Times(*scaled.minLimit, N);
            }
            if (scaled.maxLimit) {
                *scaled.maxLimit = Times(*scaled.maxLimit, N);
            }
        }
    }
    params.links.reserve(record.links.size());
    for (const ArticulatedLinkPrefab& link : record.links) {
        ArticulatedLinkParams& scaled = params.links.emplace_back(static_cast<const ArticulatedLinkParams&>(link));
        ScaleTranslation(scaled.parentJointFromLink, N);
        // With a shape, the link's own scale also stretches its mass properties: shapeScale (1, 1,
        // 2) at N = 2 gives S = (2, 2, 4) and multiplies the mass by 16. Without a shape only the
        // uniform factor applies.
        const NdArray<float, 3> S = link.shape.empty() ? NdArray<float, 3>{N, N, N} : Times(link.shapeScale, N);
        ScaleMassProperties(scaled.mass, scaled.centerOfMass, scaled.momentOfInertia, S);
    }
    if (record.skin) {
        params.skin = static_cast<const ArticulatedSkinParams&>(*record.skin);
    }
    // The record's joint positions are not part of these parameters. AddArticulated applies them
    // through PoseActor once the actor exists.
    params.jointVelocities = record.jointVelocities;
    return params;
}

// ---- constraint parameters in the instance

void AdjustForInstance(RigidSphericalJointConstraintParams& p, const InstanceTransform&, const MemberScales& scales) {
    // Both points lie in the frame of their own actor, which already carries the placement. They
    // are only scaled, each by the metric scale of the actor it belongs to, since A and B may come
    // from different nested prefabs.
    p.localPosA = Times(p.localPosA, scales.first);
    p.localPosB = Times(p.localPosB, scales.second);
}

// The axis is a direction in the document's frame and turns with the instance. The limits are
// distances along it and take the instance scale; an unset limit stays open.
void AdjustForInstance(RigidPrismaticJointConstraintParams& p, const InstanceTransform& instance, const MemberScales&) {
    p.freeAxis = RotateDirection(instance, p.freeAxis);
    if (p.max) {
        *p.max *= instance.s;
    }
    if (p.min) {
        *p.min *= instance.s;
    }
}

// Nothing in these parameters depends on the placement. The empty overload is still needed,
// because AddConstraints calls AdjustForInstance for every parameter type and would not compile
// without it.
void AdjustForInstance(DeformableNodeToDeformableNodeConstraintParams&, const InstanceTransform&, const MemberScales&) {
}

// The first scale is the rigid actor's, because AddAllConstraints lists rigidActor before
// deformableActor. Changing that order would scale this point by the wrong actor.
void AdjustForInstance(DeformableNodeToRigidConstraintParams& p, const InstanceTransform&, const MemberScales& scales) {
    p.rigidLocalPos = Times(p.rigidLocalPos, scales.first);
}

// Angles do not change with size, so only the instance rotation enters.
void AdjustForInstance(JointRotationRangeConstraintParams& p, const InstanceTransform& instance, const MemberScales&) {
    p.refFrameRotVec = RotateRotationVector(instance, p.refFrameRotVec);
}

// The two points live in different frames: the target is placed like any point of the document,
// while the local point follows the actor's metric scale only.
void AdjustForInstance(RigidPivotPositionConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales) {
    p.targetPosition = PlacePoint(instance, p.targetPosition);
    p.localPosition = Times(p.localPosition, scales.first);
}

void AdjustForInstance(RigidPivotToRigidTargetConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales) {
    // The target's rotation is turned as given, without normalising it first.
    p.targetTransform.rotation = instance.q * p.targetTransform.rotation;
    p.targetTransform.translation = PlacePoint(instance, p.targetTransform.translation);
    p.localPosition = Times(p.localPosition, scales.first);
}

// The target is an orientation given as a rotation vector, so it is combined with the instance
// rotation rather than turned as a direction.
void AdjustForInstance(RigidPivotRotationConstraintParams& p, const InstanceTransform& instance, const MemberScales&) {
    p.targetRotation = RotateRotationVector(instance, p.targetRotation);
}

// The target position is a point of the document, not of the actor, so it takes the full
// placement.
void AdjustForInstance(DeformableNodePositionConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales&) {
    p.position = PlacePoint(instance, p.position);
}

void AdjustForInstance(JointRotationTrackingConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales&) {
    p.refFrameRotVec = RotateRotationVector(instance, p.refFrameRotVec);
}

// AddConstraints has replaced the first scale with DofMetricScale by now. At a metric scale of 2,
// a target of 0.1 on a sliding degree of freedom becomes 0.2, while one on a turning degree of
// freedom stays 0.1.
void AdjustForInstance(ArticulatedSingleDofTargetConstraintParams& p, const InstanceTransform&,
                       const MemberScales& scales) {
    p.targetValue *= scales.first;
}

void AdjustForInstance(Articulated3dRotationTargetConstraintParams&, const InstanceTransform&, const MemberScales&) {}

// Both bounds take the same positive factor, so their order is kept.
void AdjustForInstance(ArticulatedSingleDofRangeConstraintParams& p, const InstanceTransform&,
                       const MemberScales& scales) {
    p.minValue *= scales.first;
    p.maxValue *= scales.first;
}

void AdjustForInstance(Articulated3dRotationRangeConstraintParams&, const InstanceTransform&, const MemberScales&) {}

} // namespace detail

// ---- the walk

namespace {

using detail::InstanceTransform;
using detail::IsFinite;
using detail::IsNonZero;
using detail::IsPositive;
using detail::IsValidRotation;
using detail::MemberScales;
using detail::ScopedName;

constexpr const char* kSelfReferenceMessage = "A prefab references itself, directly or indirectly.";
constexpr const char* kPathScaleMessage =
    "PrefabParams::scale must be strictly positive and finite. Negative or zero scale is not supported.";

// Full actor names of one document level and the names two actors share, which nothing can name.
struct NameRegistry {
    // Holds the first handle registered under a name, even when that name has become ambiguous.
    // LookUp must therefore consult the ambiguous set before this map.
    std::unordered_map<std::string, ActorHandle> handles;
    std::unordered_set<std::string> ambiguous;

    // An empty name is not registered, so an unnamed actor can be neither referenced nor in
    // conflict. A repeated name is not an error in itself: it is only marked, and fails when a
    // record refers to it.
    void Register(const std::string& name, ActorHandle handle) {
        if (name.empty()) {
            return;
        }
        const auto [it, inserted] = handles.try_emplace(name, handle);
        if (!inserted) {
            ambiguous.insert(name);
        }
    }

    // The nested names already carry their full prefix and are taken over as they stand; one that
    // meets an equal name here becomes ambiguous. The nested ambiguous names must be carried along
    // too, because the nested map shows just one handle for each and the clash would be lost at
    // this level.
    void Merge(const NameRegistry& nested) {
        for (const auto& [name, handle] : nested.handles) {
            Register(name, handle);
        }
        ambiguous.insert(nested.ambiguous.begin(), nested.ambiguous.end());
    }
};

enum class WalkMode {
    // Every check of the documents, in creation order, and nothing else.
    Check,
    // The checks again, and the scene's operations.
    Create,
};

// The state of one pass. Instance makes a new one for each pass, while the error and the result
// are references to its own and outlive it.
struct Instancing {
    Scene* scene;
    Error& error;
    WalkMode mode;
    AddToSceneResult& result;
    // The factor of lengths in each created actor's own frame, by handle value.
    std::unordered_map<uint64_t, float> actorPrefabMetricScale;
    // The documents being instanced, innermost last.
    DynamicArray<const ScenePrefab*> stack;
    // Runs over the whole tree of a pass rather than one branch, so wide trees meet the limit as
    // well as deep ones.
    size_t reached = 0;

    bool Creating() const { return mode == WalkMode::Create; }
};

// What the records of one document need to be placed and named. The parameters and the name
// registry are references into the enclosing walk, so a Level must not outlive the call that made
// it.
struct Level {
    const PrefabParams& params;
    InstanceTransform transform;
    NameRegistry& names;
};

// The code that registers an actor, link or soft part by name also records its scale. A handle
// obtained from LookUp in the same pass therefore has an entry, and the fallback of 1 covers only
// a broken rule.
float MetricScale(const Instancing& run, ActorHandle handle) {
    const auto& actorPrefabMetricScale = run.actorPrefabMetricScale;
    const auto it = actorPrefabMetricScale.find(handle.value);
    TARVO_ASSERT_MSG(it != actorPrefabMetricScale.end(), "A resolved actor handle is missing its prefab metric scale.");
    return it == actorPrefabMetricScale.end() ? 1.0f : it->second;
}

// Lists the actor in the result and files its name and its scale together, as LookUp followed by
// MetricScale relies on both. Call it only once the actor is kept, since nothing here removes an
// entry again.
void RecordActor(Instancing& run, const Level& level, Actor* actor, const std::string& fullName, float metricScale) {
    const ActorHandle handle = actor->GetHandle();
    run.result.actors.push_back(actor);
    level.names.Register(fullName, handle);
    run.actorPrefabMetricScale[handle.value] = metricScale;
}

// The handle registered under a full name, or none; an ambiguous name fails.
std::optional<ActorHandle> LookUp(Instancing& run, const Level& level, const std::string& fullName) {
    // None is also returned when an error is already set or the name is ambiguous. Callers must
    // test the error first, and only then read none as "not found".
    if (!run.error.IsOK()) {
        return std::nullopt;
    }
    if (level.names.ambiguous.count(fullName) != 0) {
        TARVO_LOG_ERROR("Prefab actor name \"%s\" is used by multiple actors and cannot be referenced by a "
                        "constraint, pose controller, or contact filter.",
                        fullName.c_str());
        TARVO_SET_ERROR(run.error,
                        "Ambiguous prefab actor name referenced by a constraint, pose controller, or contact filter.");
        return std::nullopt;
    }
    const auto it = level.names.handles.find(fullName);
    if (it == level.names.handles.end()) {
        return std::nullopt;
    }
    return it->second;
}

// ---- actors

void RegisterLinks(Instancing& run, const Level& level, Actor* actor, const std::string& fullName, float N) {
    // A refused link query fails the instancing like any refusal of the scene's operations (what
    // was made stays listed) instead of stopping the process.
    Error linksError;
    const Span<const ActorHandle> links = actor->GetNestedLinkActors(linksError);
    if (!linksError.IsOK()) {
        // The message is passed on with the file and line where it arose, so the report still
        // points to the refused query.
        run.error.SetMessage(linksError.GetMessage(), linksError.GetFile(), linksError.GetLine());
        return;
    }
    // The links share the actor's factor, as their frames were scaled by it. This comes before the
    // test of the name, so links of an unnamed actor have a scale too.
    for (const ActorHandle link : links) {
        run.actorPrefabMetricScale[link.value] = N;
    }
    // Without this, a link "hand" of an unnamed actor would register as plain "hand", as if it
    // were an actor of its own at the top level.
    if (fullName.empty()) {
        return;
    }
    Error namesError;
    const ArticulatedShapeInfo info = actor->GetArticulatedShapeInfo(namesError);
    if (!namesError.IsOK()) {
        run.error.SetMessage(namesError.GetMessage(), namesError.GetFile(), namesError.GetLine());
        return;
    }
    // Names and handles are matched by index. When the counts differ no pair can be relied on, so
    // no link is registered by name.
    if (info.linkNames.size() != links.size()) {
        return;
    }
    for (size_t i = 0; i < links.size(); ++i) {
        const DynamicString& linkName = info.linkNames[i];
        // An empty link name would give the actor's own full name again and make that name
        // ambiguous.
        if (!linkName.empty()) {
            level.names.Register(ScopedName(fullName, linkName), links[i]);
        }
    }
}

// A document's contact pair limit comes from a file: a huge one lets bodies heaped in one spot
// each keep every other one, memory with the square of their number. The actor parameters
// themselves take any limit a caller chooses.
void CheckDocumentContactPairs(const ContactParams& contact, Error& error) {
    if (contact.maxContactPairs > kMaxDocumentContactPairs) {
        TARVO_SET_ERROR(error, "Contact pair limit (ContactParams::maxContactPairs) must not exceed 256 in a prefab or "
                               "scene.");
    }
}

// Each link and the skin has contact settings of its own, so the bound is tested on each of them.
void CheckDocumentContactPairs(const ArticulatedActorPrefab& record, Error& error) {
    for (const ArticulatedLinkPrefab& link : record.links) {
        CheckDocumentContactPairs(link.contact, error);
    }
    if (record.skin) {
        CheckDocumentContactPairs(record.skin->contact, error);
    }
}

// Stands the new actor in the record's pose, its lengths (prismatic joints, a Free root's
// translation) scaled as the record is.
void PoseActor(Actor& actor, const ArticulatedActorPrefab& record, float N, Error& error) {
    // A copy, since the values are scaled below and the record must stay as it is. The caller has
    // made sure that jointPositions is set.
    DynamicArray<float> pose = *record.jointPositions;
    size_t at = 0;
    for (const ArticulatedJointPrefab& joint : record.joints) {
        // The values of all joints follow one another in joint order, and this is how many belong
        // to the current one. A Free joint, a one-DOF turning joint and a Prismatic one start at
        // 0, 6 and 7, eight values in all.
        const size_t dofs = joint.type == ArticulatedJointType::Free        ? 6
                            : joint.type == ArticulatedJointType::Spherical ? 3
                            : joint.type == ArticulatedJointType::Hard      ? 0
                                                                            : 1;
        // How many of the joint's values, counted from its first, are lengths; the rest are
        // angles. In the example of a Free, a turning and a Prismatic joint, the values 0, 1, 2
        // and 7 are scaled.
        const size_t lengths = joint.type == ArticulatedJointType::Free        ? 3
                               : joint.type == ArticulatedJointType::Prismatic ? 1
                                                                               : 0;
        // The list may be shorter than the joints require, because its size is compared only after
        // this loop; the second condition keeps the writes inside it.
        for (size_t k = 0; k < lengths && at + k < pose.size(); ++k) {
            pose[at + k] *= N;
        }
        at += dofs;
    }
    // A negative count is taken as 0, as the cast would otherwise turn it into a huge size.
    if (pose.size() != size_t(std::max(actor.GetNumDofs(), 0))) {
        TARVO_SET_ERROR(error, "ArticulatedActorPrefab::jointPositions must hold one value per degree of freedom.");
        return;
    }
    actor.SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
}

void AddArticulated(Instancing& run, const Level& level, const ArticulatedActorPrefab& record) {
    CheckDocumentContactPairs(record, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    // The check pass stops after the record's own checks. The create pass meets the same checks
    // again inside BuildArticulatedActorParams.
    if (!run.Creating()) {
        detail::CheckArticulatedRecord(record, run.error);
        return;
    }
    const ArticulatedActorParams params =
        detail::BuildArticulatedActorParams(record, level.params.namePrefix, level.transform, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    Actor* actor = run.scene->CreateArticulatedActor(params, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    const float N = record.scale * level.transform.s;
    if (record.jointPositions) {
        PoseActor(*actor, record, N, run.error);
        if (!run.error.IsOK()) {
            // The actor has not been recorded yet, so it is removed here. Left alone it would stay
            // in the scene without appearing in the result.
            run.scene->DestroyActor(actor->GetHandle());
            return;
        }
    }
    // The actor is recorded before its links, so it is listed in the result even when a link query
    // then fails.
    RecordActor(run, level, actor, params.name, N);
    RegisterLinks(run, level, actor, params.name, N);
}

// The checks run in both passes and set the error without returning, with one exit after the last
// of them. Negative scale factors are allowed and mirror the body, unlike for the other kinds of
// actor.
void AddRigid(Instancing& run, const Level& level, const RigidActorPrefab& record) {
    const NdArray<float, 3>& scale = record.scale;
    if (!(IsNonZero(scale[0]) && IsNonZero(scale[1]) && IsNonZero(scale[2]))) {
        TARVO_SET_ERROR(run.error, "RigidActorPrefab::scale must be non-zero and finite on all 3 axes.");
    }
    if (!IsValidRotation(record.rotation) || !IsFinite(record.translation)) {
        TARVO_SET_ERROR(run.error, "RigidActorPrefab rotation quaternion must be finite and non-zero, and translation "
                                   "must be finite.");
    }
    if (record.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(run.error, kActorNameTooLong);
    }
    if (!IsNameText(record.name)) {
        TARVO_SET_ERROR(run.error, NameTextRefusal(record.name, kActorNameNotUtf8, kActorNameHoldsControl));
    }
    CheckDocumentContactPairs(record.contact, run.error);
    if (!run.error.IsOK() || !run.Creating()) {
        return;
    }
    const InstanceTransform& instance = level.transform;
    RigidActorParams params = static_cast<const RigidActorParams&>(record);
    params.name = ScopedName(level.params.namePrefix, record.name);
    params.worldFromLocal = detail::PlaceTransform(instance, record.rotation, record.translation);
    // The body's stretch is its own scale on each axis times the instance's: (1, 2, 1) in an
    // instance of scale 2 gives (2, 4, 2).
    if (params.mass || params.centerOfMass || params.momentOfInertia) {
        detail::ScaleMassProperties(params.mass, params.centerOfMass, params.momentOfInertia,
                                    {instance.s * scale[0], instance.s * scale[1], instance.s * scale[2]});
    }
    Actor* actor = run.scene->CreateRigidActor(params, run.error);
    if (run.error.IsOK()) {
        // The metric scale is the instance's alone, so a constraint's local point on this actor
        // does not follow the record's own scale, which may differ per axis. The same holds for
        // soft actors.
        RecordActor(run, level, actor, params.name, instance.s);
    }
}

// NaN fails these comparisons and so counts as not near one.
bool IsNearlyOne(const NdArray<float, 3>& scale) {
    return std::fabs(scale[0] - 1.0f) <= 1e-6f && std::fabs(scale[1] - 1.0f) <= 1e-6f &&
           std::fabs(scale[2] - 1.0f) <= 1e-6f;
}

bool AllPositive(const NdArray<float, 3>& scale) {
    return IsPositive(scale[0]) && IsPositive(scale[1]) && IsPositive(scale[2]);
}

// These settings travel beside the ordinary soft parameters in a structure of their own. Soft
// records and the parts of a skinned one both use this, so a new setting needs adding only here.
experimental::ExperimentalSoftActorParams ExperimentalParamsOf(const SoftActorPrefab& record) {
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.colliderType = record.colliderType;
    experimentalParams.sdf = record.sdf;
    experimentalParams.flowShape = record.flowShape;
    experimentalParams.useRecentering = record.useRecentering;
    return experimentalParams;
}

void AddSoft(Instancing& run, const Level& level, const SoftActorPrefab& record) {
    if (!AllPositive(record.scale)) {
        TARVO_SET_ERROR(run.error, "SoftActorPrefab::scale must be strictly positive and finite. Negative or zero "
                                   "scale is not supported.");
    }
    if (!IsValidRotation(record.rotation) || !IsFinite(record.translation)) {
        TARVO_SET_ERROR(run.error, "SoftActorPrefab rotation quaternion must be finite and non-zero, and translation "
                                   "must be finite.");
    }
    // The scale tested is the record's own, as written in the document, and not the product with
    // the instance scale.
    if (!record.flow.empty() && !IsNearlyOne(record.scale)) {
        TARVO_SET_ERROR(run.error, "SoftActorPrefab::scale must be (1, 1, 1) when SoftActorPrefab::flowFile is set.");
    }
    if (record.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(run.error, kActorNameTooLong);
    }
    if (!IsNameText(record.name)) {
        TARVO_SET_ERROR(run.error, NameTextRefusal(record.name, kActorNameNotUtf8, kActorNameHoldsControl));
    }
    CheckDocumentContactPairs(record.contact, run.error);
    if (!run.error.IsOK() || !run.Creating()) {
        return;
    }
    // Only the parameter part is copied; the settings that go through ExperimentalParamsOf are
    // handed over separately.
    SoftActorParams params = static_cast<const SoftActorParams&>(record);
    params.name = ScopedName(level.params.namePrefix, record.name);
    params.worldFromLocal = detail::PlaceTransform(level.transform, record.rotation, record.translation);
    Actor* actor = experimental::CreateSoftActor(run.scene, params, ExperimentalParamsOf(record), run.error);
    if (run.error.IsOK()) {
        RecordActor(run, level, actor, params.name, level.transform.s);
    }
}

// Combines the two other paths: the skeleton is checked and built like an articulated record, and
// the parts are checked much like soft records. The scene then makes one actor that holds the
// nested links and soft actors, and all of them are registered here.
void AddSoftSkinned(Instancing& run, const Level& level, const SoftSkinnedActorPrefab& record) {
    for (const SoftActorPrefab& part : record.softParams) {
        const NdArray<float, 3>& scale = part.scale;
        if (!AllPositive(scale)) {
            TARVO_SET_ERROR(run.error, "SoftSkinnedActorPrefab::softParams[].scale must be strictly positive and "
                                       "finite. Negative or zero scale is not supported.");
        }
        // The three factors are compared exactly, without the tolerance of IsNearlyOne: (2, 2, 2)
        // passes and (2, 2, 2.5) is refused.
        if (!(scale[0] == scale[1] && scale[1] == scale[2])) {
            TARVO_SET_ERROR(run.error, "SoftSkinnedActorPrefab::softParams[].scale must be uniform.");
        }
        if (!part.flow.empty() && !IsNearlyOne(scale)) {
            TARVO_SET_ERROR(run.error, "SoftSkinnedActorPrefab::softParams[].scale must be (1, 1, 1) when "
                                       "SoftSkinnedActorPrefab::softParams[].flowFile is set.");
        }
        CheckDocumentContactPairs(part.contact, run.error);
    }
    CheckDocumentContactPairs(record.skeletonParams, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    if (!run.Creating()) {
        detail::CheckArticulatedRecord(record.skeletonParams, run.error);
        return;
    }
    SoftSkinnedActorParams params;
    params.skeletonParams =
        detail::BuildArticulatedActorParams(record.skeletonParams, level.params.namePrefix, level.transform, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    // The soft parts keep their own names and frames: the skeleton carries them. Each part's
    // collider, SDF, Warp Flow and recentering keys go with it, as for a soft record.
    experimental::ExperimentalSoftSkinnedActorParams experimentalParams;
    params.softParams.reserve(record.softParams.size());
    // Both lists are filled in the same loop, so the same index means the same part in each.
    for (const SoftActorPrefab& part : record.softParams) {
        params.softParams.push_back(static_cast<const SoftActorParams&>(part));
        experimentalParams.experimentalSoftParams.push_back(ExperimentalParamsOf(part));
    }
    params.softAttachLinks = record.softAttachLinks;
    params.enableCollidingLinks = record.enableCollidingLinks;
    params.hasGravity = record.hasGravity;
    params.hasInertia = record.hasInertia;
    params.hasStress = record.hasStress;
    Actor* actor = experimental::CreateSoftSkinnedActor(run.scene, params, experimentalParams, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    const std::string& fullName = params.skeletonParams.name;
    // The links follow the skeleton's own scale and the instance's together, while the soft parts
    // below are recorded with the instance scale alone.
    const float N = record.skeletonParams.scale * level.transform.s;
    RecordActor(run, level, actor, fullName, N);
    RegisterLinks(run, level, actor, fullName, N);
    Error nestedError;
    const Span<const ActorHandle> softActors = actor->GetNestedSoftActors(nestedError);
    Error::AssertIsOK(nestedError);
    const size_t numSoft = record.softParams.size();
    TARVO_ASSERT_MSG(numSoft == softActors.size(),
                     "Expected one nested soft actor per SoftSkinnedActorParams::softParams entry.");
    // The scale is recorded even when the actor has no name; only the registration by name is
    // skipped then.
    for (const ActorHandle handle : softActors) {
        run.actorPrefabMetricScale[handle.value] = level.transform.s;
        if (fullName.empty()) {
            continue;
        }
        Actor* softActor = run.scene->GetActor(handle);
        TARVO_ASSERT_MSG(softActor != nullptr, "GetNestedSoftActors should provide valid handles.");
        if (softActor == nullptr) {
            continue;
        }
        // Only the part after the last '/' is kept, or the whole name when there is none. A soft
        // actor "a/pad" under the full name "robot" is thus registered as "robot/pad", the form in
        // which a constraint refers to it.
        const std::string_view name = softActor->GetName();
        const size_t slash = name.rfind('/');
        const std::string_view softName = slash == std::string_view::npos ? name : name.substr(slash + 1);
        TARVO_ASSERT_MSG(!softName.empty(), "Nested soft local name must be non-empty.");
        level.names.Register(ScopedName(fullName, softName), handle);
    }
}

// ---- constraints

// One actor a constraint record names: the record's text and the handle it fills.
template <typename Record, typename Params> struct NamedMember {
    // Pointers to members, so that AddConstraints can read the name from a record and store the
    // handle in the parameters without knowing either type.
    DynamicString Record::*name;
    ActorHandle Params::*handle;
};

// The factor of a single-DOF record's value: the actor's metric scale for a translational degree
// of freedom of one of its joints, 1 for a rotational one or indices the scene will refuse.
float DofMetricScale(Instancing& run, ActorHandle handle, int32_t jointIndex, int32_t dofIndex) {
    Actor* actor = run.scene->GetActor(handle);
    if (actor == nullptr || actor->GetType() != ActorType::Articulated) {
        return 1.0f;
    }
    Error infoError;
    const ArticulatedShapeInfo info = actor->GetArticulatedShapeInfo(infoError);
    // The index is tested before it is used below, with the negative case first, since the cast
    // would make a negative index look large.
    if (!infoError.IsOK() || jointIndex < 0 || size_t(jointIndex) >= info.jointDofInfos.size()) {
        return 1.0f;
    }
    // A joint's translational degrees of freedom come before its rotational ones. With linearSize
    // 3, index 2 is a length and is scaled, while index 3 is an angle and is not.
    if (dofIndex < 0 || dofIndex >= info.jointDofInfos[size_t(jointIndex)].linearSize) {
        return 1.0f;
    }
    return MetricScale(run, handle);
}

// The common path of every constraint type: copy the parameters, resolve the named actors, adjust
// for the instance, create. The order of members has a meaning, as AdjustForInstance receives the
// scale of the first one and the scale of the last one.
template <typename Params, typename Record, size_t NumMembers>
void AddConstraints(Instancing& run, const Level& level, const DynamicArray<Record>& records,
                    const NamedMember<Record, Params> (&members)[NumMembers],
                    Constraint* (Scene::*create)(const Params&, Error&)) {
    // The check pass creates no actors, so there are no handles to resolve names to.
    if (!run.Creating()) {
        return;
    }
    for (const Record& record : records) {
        if (!run.error.IsOK()) {
            return;
        }
        Params params = static_cast<const Params&>(record);
        float memberScales[NumMembers];
        for (size_t i = 0; i < NumMembers; ++i) {
            // Names are relative to the level: under the prefix "arm", "hand" means "arm/hand" and
            // "gripper/finger" reaches into the nested prefab "gripper". Actors outside this
            // document and those nested in it are not in the registry.
            const std::string fullName = ScopedName(level.params.namePrefix, record.*(members[i].name));
            const std::optional<ActorHandle> handle = LookUp(run, level, fullName);
            // Tested before the handle, so an ambiguous name keeps its own message and is not also
            // reported as missing.
            if (!run.error.IsOK()) {
                return;
            }
            if (!handle) {
                TARVO_LOG_ERROR("Constraint references actor \"%s\" which was not found.", fullName.c_str());
                TARVO_SET_ERROR(run.error, "Failed to find actor referenced by constraint.");
                return;
            }
            params.*(members[i].handle) = *handle;
            memberScales[i] = MetricScale(run, *handle);
        }
        // With a single member there is no second actor, and its scale is a neutral 1.
        MemberScales scales{memberScales[0], NumMembers > 1 ? memberScales[NumMembers - 1] : 1.0f};
        // Only these two types have a jointIndex and a dofIndex, so the branch must be left out at
        // compile time for the others. It has to follow the loop above, which fills params.actor.
        if constexpr (std::is_same_v<Params, ArticulatedSingleDofTargetConstraintParams> ||
                      std::is_same_v<Params, ArticulatedSingleDofRangeConstraintParams>) {
            scales.first = DofMetricScale(run, params.actor, params.jointIndex, params.dofIndex);
        }
        detail::AdjustForInstance(params, level.transform, scales);
        Constraint* constraint = (run.scene->*create)(params, run.error);
        if (!run.error.IsOK()) {
            return;
        }
        // Reached only for a constraint that was created, so the result holds no entry for a
        // refused one.
        run.result.constraints.push_back(constraint);
    }
}

// For records whose actors are called actorA and actorB; the first scale is then A's and the
// second is B's.
template <typename Params, typename Record>
void AddPairConstraints(Instancing& run, const Level& level, const DynamicArray<Record>& records,
                        Constraint* (Scene::*create)(const Params&, Error&)) {
    const NamedMember<Record, Params> members[] = {{&Record::actorA, &Params::actorA},
                                                   {&Record::actorB, &Params::actorB}};
    AddConstraints<Params>(run, level, records, members, create);
}

template <typename Params, typename Record>
void AddSingleConstraints(Instancing& run, const Level& level, const DynamicArray<Record>& records,
                          Constraint* (Scene::*create)(const Params&, Error&)) {
    const NamedMember<Record, Params> members[] = {{&Record::actor, &Params::actor}};
    AddConstraints<Params>(run, level, records, members, create);
}

// Constraints are created list by list in this order, and in document order within a list, which
// is also their order in the result. After an error the remaining calls do nothing, because
// AddConstraints tests it before each record.
void AddAllConstraints(Instancing& run, const Level& level, const ConstraintLists& lists) {
    AddPairConstraints<RigidSphericalJointConstraintParams>(run, level, lists.rigidSphericalJoint,
                                                            &Scene::CreateRigidSphericalJointConstraint);
    AddPairConstraints<RigidPrismaticJointConstraintParams>(run, level, lists.rigidPrismaticJoint,
                                                            &Scene::CreateRigidPrismaticJointConstraint);
    AddPairConstraints<DeformableNodeToDeformableNodeConstraintParams>(
        run, level, lists.deformableNodeToDeformableNode, &Scene::CreateDeformableNodeToDeformableNodeConstraint);
    // Listed by hand because the members have other names than actorA and actorB. The rigid actor
    // must stay first, as its scale is the one applied to rigidLocalPos.
    const NamedMember<DeformableNodeToRigidConstraintPrefab, DeformableNodeToRigidConstraintParams> nodeToRigid[] = {
        {&DeformableNodeToRigidConstraintPrefab::rigidActor, &DeformableNodeToRigidConstraintParams::rigidActor},
        {&DeformableNodeToRigidConstraintPrefab::deformableActor,
         &DeformableNodeToRigidConstraintParams::deformableActor}};
    AddConstraints<DeformableNodeToRigidConstraintParams>(run, level, lists.deformableNodeToRigid, nodeToRigid,
                                                          &Scene::CreateDeformableNodeToRigidConstraint);
    AddPairConstraints<JointRotationRangeConstraintParams>(run, level, lists.jointRotationRange,
                                                           &Scene::CreateJointRotationRangeConstraint);
    AddSingleConstraints<RigidPivotPositionConstraintParams>(run, level, lists.rigidPivotPosition,
                                                             &Scene::CreateRigidPivotPositionConstraint);
    AddSingleConstraints<RigidPivotToRigidTargetConstraintParams>(run, level, lists.rigidPivotToRigidTarget,
                                                                  &Scene::CreateRigidPivotToRigidTargetConstraint);
    AddSingleConstraints<RigidPivotRotationConstraintParams>(run, level, lists.rigidPivotRotation,
                                                             &Scene::CreateRigidPivotRotationConstraint);
    AddSingleConstraints<DeformableNodePositionConstraintParams>(run, level, lists.deformableNodePosition,
                                                                 &Scene::CreateDeformableNodePositionConstraint);
    AddPairConstraints<JointRotationTrackingConstraintParams>(run, level, lists.jointRotationTracking,
                                                              &Scene::CreateJointRotationTrackingConstraint);
    AddSingleConstraints<ArticulatedSingleDofTargetConstraintParams>(
        run, level, lists.articulatedSingleDofTarget, &Scene::CreateArticulatedSingleDofTargetConstraint);
    AddSingleConstraints<Articulated3dRotationTargetConstraintParams>(
        run, level, lists.articulated3dRotationTarget, &Scene::CreateArticulated3dRotationTargetConstraint);
    AddSingleConstraints<ArticulatedSingleDofRangeConstraintParams>(run, level, lists.articulatedSingleDofRange,
                                                                    &Scene::CreateArticulatedSingleDofRangeConstraint);
    AddSingleConstraints<Articulated3dRotationRangeConstraintParams>(
        run, level, lists.articulated3dRotationRange, &Scene::CreateArticulated3dRotationRangeConstraint);
}

// ---- pose controllers and the contact filter

void AddPoseController(Instancing& run, const Level& level, const PoseControllerPrefab& record) {
    if (record.articulatedActor.empty()) {
        TARVO_SET_ERROR(run.error, "Pose controller must specify the name of an articulated actor to control.");
        return;
    }
    // An empty name is refused in both passes; resolving it needs the handles that only the create
    // pass has.
    if (!run.Creating()) {
        return;
    }
    const std::optional<ActorHandle> handle =
        LookUp(run, level, ScopedName(level.params.namePrefix, record.articulatedActor));
    if (!run.error.IsOK()) {
        return;
    }
    if (!handle) {
        TARVO_SET_ERROR(run.error, "Failed to find articulated actor referenced by pose controller.");
        return;
    }
    Actor* articulatedActor = run.scene->GetActor(*handle);
    TARVO_ASSERT_MSG(articulatedActor != nullptr, "We just created this actor. It should still be valid.");
    // The name may belong to any registered actor, a rigid or soft one included, so its type is
    // tested before a controller is attached.
    if (articulatedActor == nullptr || articulatedActor->GetType() != ActorType::Articulated) {
        TARVO_SET_ERROR(run.error, "Failed to attach pose controller. The referenced actor must be articulated.");
        return;
    }
    PoseControllerParams params;
    params.linkPosTracking = record.linkPosTracking;
    params.linkRotTracking = record.linkRotTracking;
    params.jointTracking = record.jointTracking;
    articulatedActor->AddPoseController(params, run.error);
}

// The scene's function is a parameter, so the asymmetric and symmetric lists share this loop. An
// unset list changes nothing.
void ApplyLayerEntries(Instancing& run, const std::optional<DynamicArray<LayerContactEntry>>& entries,
                       void (Scene::*enable)(std::string_view, std::string_view, bool, Error&)) {
    if (!entries) {
        return;
    }
    for (const LayerContactEntry& entry : *entries) {
        if (!run.error.IsOK()) {
            return;
        }
        // Tested in both passes, and before the two elements are read below.
        if (entry.layers.size() != 2) {
            TARVO_SET_ERROR(run.error, "LayerContactEntry must have exactly 2 layers.");
            return;
        }
        if (run.Creating()) {
            // Layers are scene-wide: their names are not scoped.
            (run.scene->*enable)(entry.layers[0], entry.layers[1], entry.enable, run.error);
        }
    }
}

void ApplyActorEntries(Instancing& run, const Level& level,
                       const std::optional<DynamicArray<ActorContactEntry>>& entries,
                       void (Scene::*enable)(ActorHandle, ActorHandle, bool, IncludeNestedActors, Error&)) {
    if (!entries) {
        return;
    }
    for (const ActorContactEntry& entry : *entries) {
        if (!run.error.IsOK()) {
            return;
        }
        if (entry.actors.size() != 2) {
            TARVO_SET_ERROR(run.error, "ActorContactEntry must have exactly 2 actors.");
            return;
        }
        // Goes on instead of returning, so that the check pass still tests the size of every later
        // entry.
        if (!run.Creating()) {
            continue;
        }
        const std::string firstName = ScopedName(level.params.namePrefix, entry.actors[0]);
        const std::string secondName = ScopedName(level.params.namePrefix, entry.actors[1]);
        // Both names are looked up before the error is tested. If the first is ambiguous, the
        // second lookup returns at once because the error is set.
        const std::optional<ActorHandle> first = LookUp(run, level, firstName);
        const std::optional<ActorHandle> second = LookUp(run, level, secondName);
        if (!run.error.IsOK()) {
            return;
        }
        if (!first || !second) {
            TARVO_LOG_ERROR("Actor contact filter references actor \"%s\" which was not found.",
                            (!first ? firstName : secondName).c_str());
            TARVO_SET_ERROR(run.error, "Failed to find actor referenced by contact filter.");
            return;
        }
        (run.scene->*enable)(*first, *second, entry.enable,
                             entry.includeNestedActors ? IncludeNestedActors::Yes : IncludeNestedActors::No, run.error);
    }
}

// Layer entries are applied before actor entries, and asymmetric ones before symmetric ones within
// each kind.
void ApplyContactFilter(Instancing& run, const Level& level, const ContactFilter& filter) {
    ApplyLayerEntries(run, filter.layerContactAsymmetric, &Scene::EnableLayerContactAsymmetric);
    ApplyLayerEntries(run, filter.layerContactSymmetric, &Scene::EnableLayerContactSymmetric);
    ApplyActorEntries(run, level, filter.actorContactAsymmetric, &Scene::EnableActorContactAsymmetric);
    ApplyActorEntries(run, level, filter.actorContactSymmetric, &Scene::EnableActorContactSymmetric);
}

// ---- levels

void CheckLevelParams(const PrefabParams& params, Error& error) {
    if (!IsPositive(params.scale)) {
        TARVO_SET_ERROR(error, kPathScaleMessage);
    }
    if (!IsValidRotation(params.rotation) || !IsFinite(params.translation)) {
        TARVO_SET_ERROR(error, "PrefabParams rotation quaternion must be finite and non-zero, and translation must be "
                               "finite.");
    }
}

// A document's solver settings come from a file: iteration counts past these bounds let one step
// run for ever. The scene's own SetSolverParams takes any count a caller chooses.
void CheckDocumentSolverBounds(const SolverParams& params, Error& error) {
    const NonLinearSolverParams& nonLinear = params.nonLinearSolver;
    if (nonLinear.maxIter > kMaxDocumentNonLinearIterations) {
        TARVO_SET_ERROR(error, "Non-linear solver iterations (NonLinearSolverParams::maxIter) must not exceed 1000 "
                               "in a prefab or scene.");
    }
    if (params.linearSolver.maxIter > kMaxDocumentLinearIterations) {
        TARVO_SET_ERROR(error, "Maximum number of linear solver iterations (LinearSolverParams::maxIter) must not "
                               "exceed 10000 in a prefab or scene.");
    }
    // The limit on line search iterations matters only when a line search is chosen; with None any
    // count passes.
    if (nonLinear.lineSearchType != LineSearchType::None &&
        nonLinear.lineSearchMaxIter > kMaxDocumentLineSearchIterations) {
        TARVO_SET_ERROR(error, "Line search iterations (NonLinearSolverParams::lineSearchMaxIter) must not exceed "
                               "100 in a prefab or scene.");
    }
}

void ApplySceneSettings(Instancing& run, const SceneParams& settings) {
    // Before the solver settings, so that a refused gravity leaves them as they were too.
    if (settings.gravity && !IsGravityWithinBound(*settings.gravity)) {
        TARVO_SET_ERROR(run.error, "Scene gravity components must be at most 1e4 m/s^2 in magnitude.");
    }
    if (settings.solver) {
        if (run.Creating()) {
            run.scene->SetSolverParams(*settings.solver, run.error);
        } else {
            // Both tests belong to the check pass. The create pass runs only after they succeeded,
            // and so hands the settings straight to the scene.
            CheckSolverParams(*settings.solver, run.error);
            CheckDocumentSolverBounds(*settings.solver, run.error);
        }
    }
    // After the solver settings, so that refused ones leave the gravity as it was too.
    if (settings.gravity && run.error.IsOK() && run.Creating()) {
        run.scene->SetGravity(*settings.gravity);
    }
}

// Declared ahead because the walk is recursive: WalkLevel calls WalkLevelBody, which calls
// WalkReferences, which calls WalkLevel for each nested document.
void WalkLevel(Instancing& run, const ScenePrefab& document, const PrefabParams& params, NameRegistry& names);

void WalkReferences(Instancing& run, const Level& level, const ScenePrefab& document) {
    const InstanceTransform& instance = level.transform;
    for (const PrefabReference& reference : document.prefabs) {
        if (!run.error.IsOK()) {
            return;
        }
        // A reference whose document was not loaded adds nothing and is not an error here; its
        // scale and placement are not checked either.
        if (reference.loadedPrefab == nullptr) {
            continue;
        }
        if (!IsPositive(reference.scale)) {
            TARVO_SET_ERROR(run.error, "PrefabReference::scale must be strictly positive and finite. Negative or "
                                       "zero scale is not supported.");
        }
        if (!IsValidRotation(reference.rotation) || !IsFinite(reference.translation)) {
            TARVO_SET_ERROR(run.error, "PrefabReference rotation quaternion must be finite and non-zero, and "
                                       "translation must be finite.");
        }
        if (!run.error.IsOK()) {
            return;
        }
        const ScenePrefab& nested = *reference.loadedPrefab;
        // Names the nested document in the log: by its own file path when it has one, otherwise by
        // the path written in the reference.
        const std::string_view where = nested.filePath ? std::string_view(*nested.filePath) : reference.path;
        // The current document is already on the stack, so a document referenced by the outermost
        // one has depth 1. Testing before the recursion also bounds how deep the calls can go.
        if (!WithinNestingLimits(run.stack.size(), run.reached, where)) {
            TARVO_SET_ERROR(run.error, kNestingLimitMessage);
            return;
        }
        // The child's parameters are already combined with this level's, so a nested record is
        // placed straight into the scene in one step. A reference of scale 2 inside an instance of
        // scale 3 gives 6, and "hand" under "arm" gives the prefix "arm/hand".
        PrefabParams child;
        child.namePrefix = DynamicString(ScopedName(level.params.namePrefix, reference.name).c_str());
        child.scale = reference.scale * instance.s;
        child.rotation = instance.q * detail::NormalizedRotation(reference.rotation);
        child.translation = detail::PlacePoint(instance, reference.translation);
        // Gravity and solver settings are scene-wide, so only the outermost document may set them.
        child.applySceneSettings = false;
        // A nested document gets an empty registry, so its records can refer only to its own
        // actors and those nested in it. Merging afterwards lets this level refer to all of them.
        NameRegistry childNames;
        WalkLevel(run, nested, child, childNames);
        level.names.Merge(childNames);
    }
}

void WalkLevelBody(Instancing& run, const ScenePrefab& document, const PrefabParams& params, NameRegistry& names) {
    // For a nested document these are the combined values, so this can refuse what the test of
    // each reference let through: scales of 0.001 and 0.0001 both pass alone, but their product of
    // 1e-7 does not.
    CheckLevelParams(params, run.error);
    if (!run.error.IsOK()) {
        return;
    }
    // Comes before any actor is made, so refused settings stop the pass with nothing created.
    if (params.applySceneSettings && document.scene) {
        ApplySceneSettings(run, *document.scene);
        if (!run.error.IsOK()) {
            return;
        }
    }
    // The transform is made only after the parameters passed, since it normalises the rotation.
    const Level level{params, detail::MakeInstanceTransform(params), names};
    // Nested documents go first, so that this level's constraints, controllers and filter can
    // refer to their actors. Their actors also come first in the result.
    WalkReferences(run, level, document);
    const ActorLists& actors = document.actors;
    for (const ArticulatedActorPrefab& record : actors.articulated) {
        if (run.error.IsOK()) {
            AddArticulated(run, level, record);
        }
    }
    for (const RigidActorPrefab& record : actors.rigid) {
        if (run.error.IsOK()) {
            AddRigid(run, level, record);
        }
    }
    for (const SoftActorPrefab& record : actors.soft) {
        if (run.error.IsOK()) {
            AddSoft(run, level, record);
        }
    }
    for (const SoftSkinnedActorPrefab& record : actors.softSkinned) {
        if (run.error.IsOK()) {
            AddSoftSkinned(run, level, record);
        }
    }
    // All actors of this level exist and are registered by now, whatever order the document gives
    // them in.
    if (run.error.IsOK()) {
        AddAllConstraints(run, level, document.constraints);
    }
    for (const PoseControllerPrefab& record : document.controllers) {
        if (run.error.IsOK()) {
            AddPoseController(run, level, record);
        }
    }
    if (run.error.IsOK() && document.contactFilter) {
        ApplyContactFilter(run, level, *document.contactFilter);
    }
}

void WalkLevel(Instancing& run, const ScenePrefab& document, const PrefabParams& params, NameRegistry& names) {
    if (!run.error.IsOK()) {
        return;
    }
    // Documents are compared by address, and only those still open count. A document may therefore
    // be referenced twice side by side, but not from within itself.
    if (std::find(run.stack.begin(), run.stack.end(), &document) != run.stack.end()) {
        TARVO_SET_ERROR(run.error, kSelfReferenceMessage);
        return;
    }
    // WalkLevelBody returns early in several places. Pushing and popping around the call keeps the
    // stack balanced for each of them.
    run.stack.push_back(&document);
    WalkLevelBody(run, document, params, names);
    run.stack.pop_back();
}

// Checks the whole tree first, so that a document that cannot be added changes nothing; then
// creates it.
AddToSceneResult Instance(const ScenePrefab& document, Scene* scene, const PrefabParams& params, Error& error) {
    AddToSceneResult result;
    for (const WalkMode mode : {WalkMode::Check, WalkMode::Create}) {
        // Handles, counts and names start empty in each pass, so nothing from the check leaks into
        // the creation. The result is shared, but the check pass adds nothing to it.
        Instancing run{scene, error, mode, result, {}, {}, 0};
        NameRegistry names;
        WalkLevel(run, document, params, names);
        // After a failed check the result is empty. After a failure while creating, it lists what
        // was recorded until then, so the caller can find and remove it.
        if (!error.IsOK()) {
            break;
        }
    }
    return result;
}

// Returns the state of the error, not just of the pointer, so an error the caller set just before
// also gives false. Both AddToScene overloads rely on this to stop after a refused scale.
bool CheckScene(const Scene* scene, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
    }
    return error.IsOK();
}

// Keeps the order of the list. GetType is called on each item, so the pointers must still be valid
// when a result is filtered.
template <typename T, typename Type> DynamicArray<T*> FilterByType(const DynamicArray<T*>& items, Type type) {
    DynamicArray<T*> matching;
    matching.reserve(items.size());
    for (T* item : items) {
        if (item->GetType() == type) {
            matching.push_back(item);
        }
    }
    return matching;
}

} // namespace

DynamicArray<Actor*> AddToSceneResult::Filter(ActorType type) const {
    return FilterByType(actors, type);
}

DynamicArray<Constraint*> AddToSceneResult::Filter(ConstraintType type) const {
    return FilterByType(constraints, type);
}

// Takes a document that is already loaded and adds it at scale 1. It does nothing when error is
// set on entry.
AddToSceneResult AddToScene(const ScenePrefab& prefab, Scene* scene, const PrefabParams& params, Error& error) {
    if (!error.IsOK()) {
        return AddToSceneResult{};
    }
    // NaN fails too.
    if (!(std::fabs(params.scale - 1.0f) <= 1e-6f)) {
        TARVO_SET_ERROR(error, "This AddToScene overload is only supported for PrefabParams::scale = 1. To "
                               "instantiate with a different scale, use the prefabPath-based AddToScene overload or "
                               "a nested PrefabReference::scale.");
    }
    if (!CheckScene(scene, error)) {
        return AddToSceneResult{};
    }
    // A scale within the tolerance, such as 1.0000005, is replaced by exactly 1. Lengths then stay
    // as written, and ScaleMassProperties can take its early return for unscaled bodies.
    PrefabParams exact = params;
    exact.scale = 1.0f;
    return Instance(prefab, scene, exact, error);
}

// Loads the file at the requested scale and then instances it at that same scale: the load scales
// the shapes, and the walk scales placements, lengths and mass properties. The two must be given
// the same factor.
AddToSceneResult AddToScene(std::string_view prefabPath, std::string_view rootPath, Scene* scene,
                            const PrefabParams& params, Error& error) {
    if (!error.IsOK()) {
        return AddToSceneResult{};
    }
    if (!IsPositive(params.scale)) {
        TARVO_SET_ERROR(error, kPathScaleMessage);
    }
    // Stops for a refused scale or a null scene. It must come before the load, which reads the
    // context from the scene.
    if (!CheckScene(scene, error)) {
        return AddToSceneResult{};
    }
    const ScenePrefab document = LoadFromFileWithScale(prefabPath, rootPath, scene->GetContext(), error, params.scale);
    if (!error.IsOK()) {
        return AddToSceneResult{};
    }
    return Instance(document, scene, params, error);
}

} // namespace tarvo::prefab
