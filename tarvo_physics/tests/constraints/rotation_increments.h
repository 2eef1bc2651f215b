#pragma once

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

#include "rigid/tarvo_rigid.h"

// The increments in which the engine's rigid DOFs are defined, for tests that move a state along
// one DOF: translations, then rotations applied on the left in world axes, q <- exp(d) q.
namespace tarvo::testing {

inline NdArray<float, 3> Unit(int axis) {
    NdArray<float, 3> e{};
    e[size_t(axis)] = 1.0f;
    return e;
}

inline Quaternion Turned(const Quaternion& q, int axis, float h) {
    return rigid::ExpRotation(vec3::Scale(Unit(axis), h)) * q;
}

// A pose's six variables: its translation, then the rotation increment.
inline TransformRT Moved(const TransformRT& pose, int variable, float h) {
    TransformRT moved = pose;
    if (variable < 3) {
        moved.translation[size_t(variable)] += h;
    } else {
        moved.rotation = Turned(pose.rotation, variable - 3, h);
    }
    return moved;
}

} // namespace tarvo::testing
