/*
 * Brings the parameters of an articulated actor into a normal form, checks them and builds the
 * body shape from them. The AutoCorrect overloads write to the records: they scale rotations to
 * unit length, name unnamed links and joints, and order or drop joint limits. Validate changes
 * nothing and refuses what is still unusable, so it belongs after AutoCorrect: it rejects empty
 * names and rotations that are not of unit length, both of which AutoCorrect repairs. One Error
 * runs through the whole path, and the public entry points that take it do nothing when it already
 * holds a failure.
 */
#include "articulated/tarvo_articulated_actor_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/string_utils.h"

#include "actor/tarvo_name_text.h"
#include "shape/tarvo_shape.h"
#include "rigid/tarvo_rigid_creation.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Takes the place of an infinite component in a spherical limit that is finite along another axis.
constexpr float kMaxFloat = std::numeric_limits<float>::max();
// Added to a length before dividing by it, so that a zero vector stays zero instead of NaN.
constexpr float kSmallestNormal = 1.1754944e-38f;
constexpr float kUnitTolerance = 5e-6f;

bool IsFinite3(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Infinite components pass, since they mean "no limit" along that axis; an absent limit passes
// too.
bool HasNaN(const std::optional<Vec3>& v) {
    return v.has_value() && (std::isnan((*v)[0]) || std::isnan((*v)[1]) || std::isnan((*v)[2]));
}

bool IsFiniteTransform(const TransformRT& t) {
    const Quaternion& q = t.rotation;
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
           IsFinite3(t.translation);
}

// Within 5e-6 of unit length; a NaN fails.
bool IsUnitLength(float length) {
    return std::fabs(length - 1.0f) <= kUnitTolerance;
}

// Infinite components, and ones whose squares overflow, give an infinite length and fail like NaN
// does.
bool IsUnitQuaternion(const Quaternion& q) {
    return IsUnitLength(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w));
}

// A zero rotation stays zero here and reports nothing; IsUnitQuaternion refuses it later in
// validation. (0, 0, 0, 2) is divided by 2 and becomes (0, 0, 0, 1); at such lengths the added
// term is lost in rounding.
void NormalizeRotation(Quaternion& q) {
    const float scale = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) + kSmallestNormal;
    q = {q.x / scale, q.y / scale, q.z / scale, q.w / scale};
}

Vec3 Normalized(const Vec3& v) {
    const float scale = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + kSmallestNormal;
    return {v[0] / scale, v[1] / scale, v[2] / scale};
}

// For joints with one axis. The limits stay vectors; their projections on the unit axis serve to
// decide which limit to drop and whether the two must change places.
void CorrectAxisLimits(ArticulatedJointParams& joint, Error& error) {
    if (!IsFinite3(joint.axis) || (joint.axis[0] == 0.0f && joint.axis[1] == 0.0f && joint.axis[2] == 0.0f)) {
        TARVO_SET_ERROR(error, "Joint axis must be non-zero and finite.");
    }
    if (HasNaN(joint.minLimit) || HasNaN(joint.maxLimit)) {
        TARVO_SET_ERROR(error, "NaN value detected in joint limits.");
    }
    // Leaves before the axis is scaled: an infinite component divided by an infinite length would
    // turn into NaN.
    if (!error.IsOK()) {
        return;
    }
    joint.axis = Normalized(joint.axis);
    // An absent limit counts as infinite on its own side, so it cannot trigger the swap below.
    float lo = joint.minLimit.has_value() ? ProjectLimitOnAxis(joint.axis, *joint.minLimit) : -kInf;
    float hi = joint.maxLimit.has_value() ? ProjectLimitOnAxis(joint.axis, *joint.maxLimit) : kInf;
    // Drops a limit whose projection is infinite of either sign, or NaN because infinities of
    // opposite sign met in the sum. Resetting lo as well keeps the comparison below meaningful.
    if (!std::isfinite(lo)) {
        lo = -kInf;
        joint.minLimit.reset();
    }
    if (!std::isfinite(hi)) {
        hi = kInf;
        joint.maxLimit.reset();
    }
    // Reached with both limits present and finite along the axis. It also handles an axis pointing
    // the negative way: with axis (0, 0, -1), minimum (0, 0, -1) and maximum (0, 0, 1), the
    // projections are 1 and -1, so the vectors swap and then project to -1 and 1.
    if (lo > hi) {
        std::swap(joint.minLimit, joint.maxLimit);
    }
}

// A spherical joint has no axis of its own, so the axis is zeroed and the limits are ordered
// component by component. Minimum (-1, 2, -inf) with maximum (1, -2, 3) becomes (-1, -2, -inf) and
// (1, 2, 3), after which the remaining -inf is replaced by the lowest finite float.
void CorrectSphericalLimits(ArticulatedJointParams& joint, Error& error) {
    if (HasNaN(joint.minLimit) || HasNaN(joint.maxLimit)) {
        TARVO_SET_ERROR(error, "NaN value detected in joint limits.");
        return;
    }
    joint.axis = {0.0f, 0.0f, 0.0f};
    const Vec3 lo = joint.minLimit.value_or(Vec3{-kInf, -kInf, -kInf});
    const Vec3 hi = joint.maxLimit.value_or(Vec3{kInf, kInf, kInf});
    Vec3 lower{};
    Vec3 upper{};
    for (int k = 0; k < 3; ++k) {
        lower[k] = std::min(lo[k], hi[k]);
        upper[k] = std::max(lo[k], hi[k]);
    }
    joint.minLimit = lower;
    joint.maxLimit = upper;
    // A side without a bound on any axis goes back to absent, which also undoes the infinite
    // defaults filled in above. This has to come before the loop below, which replaces the
    // infinities these tests look for.
    if (lower[0] == -kInf && lower[1] == -kInf && lower[2] == -kInf) {
        joint.minLimit.reset();
    }
    if (upper[0] == kInf && upper[1] == kInf && upper[2] == kInf) {
        joint.maxLimit.reset();
    }
    // What remains is bounded on at least one axis, so its other components become the largest
    // finite float of the same sign, and a limit that is present holds finite numbers.
    for (std::optional<Vec3>* limit : {&joint.minLimit, &joint.maxLimit}) {
        if (limit->has_value()) {
            for (float& value : **limit) {
                if (std::isinf(value)) {
                    value = value < 0.0f ? -kMaxFloat : kMaxFloat;
                }
            }
        }
    }
}

// Gives every empty name of the list "<prefix><k>", k counting up from 0 over the whole list and
// skipping every name the list already holds (assigned ones included).
template <typename Record> void NameUnnamed(DynamicArray<Record>& records, const char* prefix) {
    // Given names are collected in a pass of their own, so that a generated name cannot collide
    // with one further down the list. With the prefix "link_", the names "", "link_0", "" become
    // "link_1", "link_0", "link_2".
    std::unordered_set<std::string> taken;
    for (const Record& record : records) {
        taken.insert(record.name);
    }
    int counter = 0;
    for (Record& record : records) {
        if (!record.name.empty()) {
            continue;
        }
        std::string candidate;
        do {
            candidate = prefix + std::to_string(counter);
            ++counter;
        } while (taken.count(candidate) != 0);
        // Copied before the set takes the string by move, which leaves candidate unspecified.
        record.name = candidate;
        taken.insert(std::move(candidate));
    }
}

// Whether two records of the list share a name (exact bytes), found by sorting indices by name.
template <typename Record> bool HasDuplicateNames(const DynamicArray<Record>& records) {
    // Sorting indices leaves the records in place, which matters because links refer to their
    // parents by index. Equal names end up next to each other, so comparing neighbours is enough;
    // lists of no or one record skip the loop.
    std::vector<size_t> order(records.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return records[a].name < records[b].name; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (records[order[i - 1]].name == records[order[i]].name) {
            return true;
        }
    }
    return false;
}

bool IsPositiveFinite(float value) {
    return std::isfinite(value) && value > 0.0f;
}

void ValidateJoint(const ArticulatedJointParams& joint, Error& error) {
    if (joint.name.empty()) {
        TARVO_SET_ERROR(error, "Joint has an empty name.");
    }
    // The message depends on the fault: NameTextRefusal names the control character when the name
    // is valid UTF-8 and holds one, and otherwise returns the not-UTF-8 text.
    if (!IsNameText(joint.name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(joint.name, kJointNameNotUtf8, kJointNameHoldsControl));
    }
    const auto type = static_cast<uint32_t>(joint.type);
    // As an unsigned number, a negative type becomes a large one, so a single comparison refuses
    // it together with Cycle and everything above.
    if (type >= static_cast<uint32_t>(ArticulatedJointType::Cycle)) {
        TARVO_SET_ERROR(error, "Invalid joint type.");
    }
    if (!IsFiniteTransform(joint.parentLinkFromJoint)) {
        TARVO_SET_ERROR(error, "Parent-link-from-joint transform values must be finite.");
    }
    if (!IsUnitQuaternion(joint.parentLinkFromJoint.rotation)) {
        TARVO_SET_ERROR(error, "Parent-link-from-joint quaternion should be unit length.");
    }
    if (!IsFinite3(joint.axis)) {
        TARVO_SET_ERROR(error, "Joint axis is not finite.");
    }
    // The other types are exempt because AutoCorrect sets their axis to zero, which would fail
    // this test.
    if (joint.type == ArticulatedJointType::Prismatic || joint.type == ArticulatedJointType::Revolute) {
        const Vec3& a = joint.axis;
        if (!IsUnitLength(std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]))) {
            TARVO_SET_ERROR(error, "Joint axis should be a unit vector.");
        }
    }
    if (HasNaN(joint.minLimit) || HasNaN(joint.maxLimit)) {
        TARVO_SET_ERROR(error, "NaN value detected in joint limits.");
    }
    ValidateFriction(joint.friction, error);
    if (joint.inertia.has_value()) {
        ValidateInertia(*joint.inertia, error);
    }
    if (!std::isfinite(joint.limitStiffness)) {
        TARVO_SET_ERROR(error, "Joint limitStiffness is not finite.");
    }
    if (joint.limitStiffness < 0.0f) {
        TARVO_SET_ERROR(error, "Joint limitStiffness is negative.");
    }
    if (!std::isfinite(joint.limitDamping)) {
        TARVO_SET_ERROR(error, "Joint limitDamping is not finite.");
    }
    if (joint.limitDamping < 0.0f) {
        TARVO_SET_ERROR(error, "Joint limitDamping is negative.");
    }
}

// Each property is optional, but density and mass exclude each other. Zero is refused for both.
void ValidateLinkMass(const ArticulatedLinkParams& link, Error& error) {
    if (link.density.has_value() && !IsPositiveFinite(*link.density)) {
        TARVO_SET_ERROR(error, "Link density must be positive and finite.");
    }
    if (link.mass.has_value() && !IsPositiveFinite(*link.mass)) {
        TARVO_SET_ERROR(error, "Link mass must be positive and finite.");
    }
    if (link.mass.has_value() && link.density.has_value()) {
        TARVO_SET_ERROR(error, "Link may specify density or mass, but not both.");
    }
    if (link.centerOfMass.has_value() && !IsFinite3(*link.centerOfMass)) {
        TARVO_SET_ERROR(error, "Link center-of-mass is not finite.");
    }
    if (!link.momentOfInertia.has_value()) {
        return;
    }
    const NdArray<float, 6>& moments = *link.momentOfInertia;
    const bool finite = std::all_of(moments.begin(), moments.end(), [](float m) { return std::isfinite(m); });
    if (!finite) {
        TARVO_SET_ERROR(error, "Link moment-of-inertia tensor must be finite.");
    }
    // The classification needs finite moments. The error is shared with ValidateLink, so an
    // earlier failure on the same link skips it too.
    if (!error.IsOK()) {
        return;
    }
    switch (rigid::ClassifyInertia(moments)) {
    case rigid::InertiaValidity::Valid:
        break;
    case rigid::InertiaValidity::NotPositiveSemiDefinite:
        TARVO_SET_ERROR(error, "Link moment-of-inertia tensor must be positive semi-definite.");
        break;
    case rigid::InertiaValidity::ViolatesTriangleInequality:
        // Logged without setting the error: such a link is still accepted, unlike one whose tensor
        // is not positive semi-definite.
        TARVO_LOG_WARNING("Moment-of-inertia tensor of link \"%s\" is not physically valid: principal moments must "
                          "be non-negative and satisfy the triangle inequality.",
                          link.name.c_str());
        break;
    }
}

void ValidateLink(const ArticulatedLinkParams& link, int32_t index, Error& error) {
    if (link.name.empty()) {
        TARVO_SET_ERROR(error, "Link has an empty name.");
    }
    // Link names become parts of paths ("actor/link") and of C strings.
    if (link.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        TARVO_SET_ERROR(error, "Link name must not contain '/', '\\', or embedded NUL characters.");
    }
    if (link.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(error, kLinkNameTooLong);
    }
    if (!IsNameText(link.name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(link.name, kLinkNameNotUtf8, kLinkNameHoldsControl));
    }
    // A parent must come before its child in the list, so a walk in index order meets parents
    // first and parent indices cannot form a loop. Link 3 may name 0, 1, 2 or -1; link 0 must hold
    // -1.
    if (index == 0) {
        if (link.parentLink != -1) {
            TARVO_SET_ERROR(error, "Root link must have parent index of -1.");
        }
    } else if (link.parentLink < -1 || link.parentLink >= index) {
        TARVO_SET_ERROR(error, "Parent link index out-of-range.");
    }
    if (!IsFiniteTransform(link.parentJointFromLink)) {
        TARVO_SET_ERROR(error, "Parent-joint-from-link transform values must be finite.");
    }
    if (!IsUnitQuaternion(link.parentJointFromLink.rotation)) {
        TARVO_SET_ERROR(error, "Parent-joint-from-link quaternion should be unit length.");
    }
    // Mass properties come from the shape; without one they are not used.
    if (link.shape.IsValid()) {
        ValidateLinkMass(link, error);
    }
}

// Both ends must be existing links and must differ, but unlike a link's parent they may come in
// either order, since a cycle joins links already in the tree.
void ValidateCycle(const ArticulatedCycleJointParams& cycle, int32_t numLinks, Error& error) {
    if (cycle.childLink < 0 || cycle.childLink >= numLinks) {
        TARVO_SET_ERROR(error, "Cycle joint child index is out of range.");
    }
    if (cycle.parentLink < 0 || cycle.parentLink >= numLinks) {
        TARVO_SET_ERROR(error, "Cycle joint parent index is out of range.");
    }
    if (cycle.childLink == cycle.parentLink) {
        TARVO_SET_ERROR(error, "Cycle joint child and parent must differ.");
    }
    if (!IsFiniteTransform(cycle.jointFromChildLink)) {
        TARVO_SET_ERROR(error, "Cycle joint-from-child-link transform values must be finite.");
    }
    if (!IsUnitQuaternion(cycle.jointFromChildLink.rotation)) {
        TARVO_SET_ERROR(error, "Cycle joint-from-child-link quaternion should be unit length.");
    }
    // -0 is accepted: it compares equal to 0.
    if (!std::isfinite(cycle.stiffness) || cycle.stiffness < 0.0f) {
        TARVO_SET_ERROR(error, "Cycle joint stiffness must be non-negative and finite.");
    }
}

} // namespace

// Dot product that skips the axis's zero components, because zero times an infinite limit would be
// NaN. Axis (0, 0, 1) with limit (inf, inf, 0.5) gives 0.5; axis (1, 0, 0) with the same limit
// gives infinity, which CorrectAxisLimits reads as no limit.
float ProjectLimitOnAxis(const NdArray<float, 3>& axis, const NdArray<float, 3>& limit) {
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        if (axis[k] != 0.0f) {
            sum += axis[k] * limit[k];
        }
    }
    return sum;
}

void AutoCorrect(ArticulatedJointParams& joint, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    NormalizeRotation(joint.parentLinkFromJoint.rotation);
    switch (joint.type) {
    case ArticulatedJointType::Prismatic:
    case ArticulatedJointType::Revolute:
        CorrectAxisLimits(joint, error);
        break;
    case ArticulatedJointType::Spherical:
        CorrectSphericalLimits(joint, error);
        break;
    // These types use none of the per-axis settings, so given values are cleared without an error,
    // even invalid ones.
    case ArticulatedJointType::Free:
    case ArticulatedJointType::Hard:
        joint.axis = {0.0f, 0.0f, 0.0f};
        joint.minLimit.reset();
        joint.maxLimit.reset();
        joint.inertia.reset();
        joint.friction = ArticulatedJointFrictionParams{};
        break;
    default:
        // Cycle, Invalid and values outside the enumeration: loops are given as cycle records.
        TARVO_SET_ERROR(error, "Invalid joint type.");
        break;
    }
    // A refused axis or limit leaves the record as it is; a refused kind still gets the defaults.
    if (!error.IsOK() && joint.type <= ArticulatedJointType::Spherical &&
        joint.type >= ArticulatedJointType::Prismatic) {
        return;
    }
    // Comes after the switch, which may have dropped the limits. Without a limit, any given
    // stiffness and damping are overwritten, so values that ValidateJoint would refuse are
    // replaced here as well.
    if (!joint.minLimit.has_value() && !joint.maxLimit.has_value()) {
        joint.limitStiffness = 100.0f;
        joint.limitDamping = 0.0f;
    }
}

void AutoCorrect(ArticulatedCycleJointParams& cycle, Error& error) {
    if (error.IsOK()) {
        NormalizeRotation(cycle.jointFromChildLink.rotation);
    }
}

void AutoCorrect(ArticulatedLinkParams& link, Error& error) {
    if (error.IsOK()) {
        NormalizeRotation(link.parentJointFromLink.rotation);
    }
}

void AutoCorrect(ArticulatedActorParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    NormalizeRotation(params.worldFromRoot.rotation);
    NameUnnamed(params.links, "link_");
    NameUnnamed(params.joints, "joint_");
    // The first joint that fails stops the correction: the overloads return at once on a failed
    // error, so later joints, all links and all cycles stay as given.
    for (ArticulatedJointParams& joint : params.joints) {
        AutoCorrect(joint, error);
    }
    for (ArticulatedLinkParams& link : params.links) {
        AutoCorrect(link, error);
    }
    for (ArticulatedCycleJointParams& cycle : params.cycles) {
        AutoCorrect(cycle, error);
    }
}

void ValidateFriction(const ArticulatedJointFrictionParams& friction, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    struct Check {
        float value;
        const char* notFinite;
        const char* negative;
    };
    const Check checks[] = {
        {friction.viscous, "Joint friction viscous is not finite.", "Joint friction viscous is negative."},
        {friction.coulomb, "Joint friction coulomb is not finite.", "Joint friction coulomb is negative."},
        {friction.falloffVel, "Joint friction falloffVel is not finite.", "Joint friction falloffVel is negative."},
        {friction.stictionExtra, "Joint friction stictionExtra is not finite.",
         "Joint friction stictionExtra is negative."},
        {friction.stribeckVel, "Joint friction stribeckVel is not finite.", "Joint friction stribeckVel is negative."},
    };
    for (const Check& check : checks) {
        if (!std::isfinite(check.value)) {
            TARVO_SET_ERROR(error, check.notFinite);
        }
        // NaN compares false here and is caught by the finite test alone; zero and -0 pass.
        if (check.value < 0.0f) {
            TARVO_SET_ERROR(error, check.negative);
        }
    }
}

void ValidateInertia(float inertia, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!std::isfinite(inertia)) {
        TARVO_SET_ERROR(error, "Joint inertia is not finite.");
    }
    if (inertia < 0.0f) {
        TARVO_SET_ERROR(error, "Joint inertia is negative.");
    }
}

void Validate(const ArticulatedActorParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (params.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(error, kRobotNameTooLong);
    }
    if (!IsNameText(params.name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(params.name, kRobotNameNotUtf8, kRobotNameHoldsControl));
    }
    if (params.links.empty()) {
        TARVO_SET_ERROR(error, "Expected at least one link.");
    }
    if (params.joints.size() != params.links.size()) {
        TARVO_SET_ERROR(error, "Expected an equal number of joints and links.");
    }
    // Name length, name text and list sizes are settled before any single record is examined.
    if (!error.IsOK()) {
        return;
    }
    if (!IsFiniteTransform(params.worldFromRoot)) {
        TARVO_SET_ERROR(error, "World-from-root transform values must be finite.");
    } else if (!WithinPlacementLimit(params.worldFromRoot)) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    if (!IsUnitQuaternion(params.worldFromRoot.rotation)) {
        TARVO_SET_ERROR(error, "World-from-root quaternion should be unit length.");
    }
    // Links and joints are compared within their own lists, so a link and a joint may share a
    // name.
    if (HasDuplicateNames(params.links)) {
        TARVO_SET_ERROR(error, "Duplicate link name.");
    }
    if (HasDuplicateNames(params.joints)) {
        TARVO_SET_ERROR(error, "Duplicate joint name.");
    }
    // This loop and the two after it stop at the first refused record, taking joints first, then
    // links, then cycles.
    for (size_t i = 0; i < params.joints.size() && error.IsOK(); ++i) {
        ValidateJoint(params.joints[i], error);
    }
    const auto numLinks = static_cast<int32_t>(params.links.size());
    for (int32_t i = 0; i < numLinks && error.IsOK(); ++i) {
        ValidateLink(params.links[i], i, error);
    }
    for (size_t i = 0; i < params.cycles.size() && error.IsOK(); ++i) {
        ValidateCycle(params.cycles[i], numLinks, error);
    }
    // IsRestorableSpeeds would refuse non-finite values too; testing them first gives them their
    // own message. A speed of exactly 1e6 is accepted.
    if (error.IsOK() && params.jointVelocities.has_value()) {
        const DynamicArray<float>& velocities = *params.jointVelocities;
        if (!std::all_of(velocities.begin(), velocities.end(), [](float v) { return std::isfinite(v); })) {
            TARVO_SET_ERROR(error, "Joint velocity values must be finite.");
        } else if (!IsRestorableSpeeds(velocities.data(), velocities.size())) {
            TARVO_SET_ERROR(error, "Joint velocity values must not have a component beyond 1e6.");
        }
    }
}

// The caller gets shared ownership of an immutable shape, or null when the error holds a failure
// on entry or after construction. Neither AutoCorrect nor Validate is called here.
std::shared_ptr<const ArticulatedBodyShape> GetArticulatedShape(const ArticulatedActorParams& params, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    auto shape = std::make_shared<ArticulatedBodyShape>(params, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    return shape;
}

} // namespace tarvo
