#pragma once

// The limits a restored state image's values must keep (ComponentTypeInfo::checkRestoredValue):
// what a placement, a setter or a step writes, so that no step meets a state it cannot use.

#include <cmath>
#include <cstddef>

#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

// What a restored image's rigid values must be for the engine to step from them (see
// ComponentTypeInfo::checkRestoredValue): what a placement or a step writes, a finite position
// within the placement limit and a unit rotation. Steps and setters normalise every rotation they
// write, so its squared length is 1 to within rounding; the tolerance leaves room for a long
// run's drift only.
inline constexpr float kRestoredRotationLengthTolerance = 1e-3f;
inline bool IsSteppablePose(const TransformRT& pose) {
    const Quaternion& q = pose.rotation;
    const float squaredLength = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Written as in-range tests, so that NaN fails them.
    const bool unit = std::abs(squaredLength - 1.0f) <= kRestoredRotationLengthTolerance;
    const bool placed = std::abs(pose.translation[0]) <= kPlacementLimit &&
                        std::abs(pose.translation[1]) <= kPlacementLimit &&
                        std::abs(pose.translation[2]) <= kPlacementLimit;
    return unit && placed;
}
inline constexpr const char* kRestoredPoseProblem =
    "The image holds a pose that is not finite, lies beyond the placement limit or has a rotation that is not of "
    "unit length.";

// The largest speed component (m/s, rad/s, and the angular velocity's symmetric terms) a restored
// image may hold, and the velocity setters take (IsRestorableSpeeds, with kSpeedBeyondLimit's
// refusals): a body that fast crosses the placement limit's 10 km in a hundredth of a second, and
// its products in a step (speed times inertia, contact bounds) stay far inside the float range.
inline constexpr float kRestoredSpeedLimit = 1e6f;
inline bool IsRestorableSpeed(float value) {
    // Written as an in-range test, so that NaN fails it.
    return std::abs(value) <= kRestoredSpeedLimit;
}

inline constexpr const char* kRestoredVelocityProblem =
    "The image holds a velocity that is not finite or has a component beyond 1e6.";
inline bool IsRestorableSpeeds(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!IsRestorableSpeed(values[i])) {
            return false;
        }
    }
    return true;
}

// A target rotation a tracking constraint can take: finite and not zero (the constraint scales it
// to unit length, as the target setters do). Written as an in-range test, so that NaN fails it.
inline bool IsRestorableTargetRotation(const Quaternion& q) {
    const float squaredLength = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return squaredLength > 1e-12f && squaredLength <= 1e12f;
}
// A rotation of unit length, as every setter that scales what it is given writes it (a
// constraint's target rotation). Written as an in-range test, so that NaN fails it.
inline bool IsUnitRotation(const Quaternion& q) {
    const float squaredLength = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return std::abs(squaredLength - 1.0f) <= kRestoredRotationLengthTolerance;
}
inline bool IsFiniteValues(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}
// A target position (or a target DoF value) the target setters take: within the placement limit
// along each axis, which NaN fails.
inline bool IsWithinPlacementLimit(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!(std::abs(values[i]) <= kPlacementLimit)) {
            return false;
        }
    }
    return true;
}
inline constexpr const char* kRestoredTargetProblem =
    "The image holds a target that is not finite, lies beyond the placement limit or has a zero rotation.";

} // namespace tarvo
