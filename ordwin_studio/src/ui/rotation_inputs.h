#pragma once

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

namespace ordwin::studio {

// Roll, pitch and yaw in degrees of the rotation (x, y, z, w). At pitch ±90 degrees roll is 0 and
// the whole remaining rotation is yaw; angles below 0.00005 degrees are exactly 0.
tarvo::NdArray<float, 3> RollPitchYawDegrees(float x, float y, float z, float w);
// The quaternion (x, y, z, w) of roll, pitch and yaw in degrees.
tarvo::Quaternion QuaternionFromRollPitchYaw(const tarvo::NdArray<float, 3>& degrees);

// A rotation edited as roll, pitch and yaw in degrees (mode 1) or as the four raw components
// (any other mode, written back as typed). While one angle is dragged the other two keep the
// numbers shown when the drag started; afterwards the angles follow the quaternion again.
bool RotationInput(const char* label, float* x, float* y, float* z, float* w, int mode);
bool QuaternionInput(const char* label, tarvo::Quaternion* rotation, int mode);
// Translation in metres, then the rotation in degrees, inside the label's ID scope.
bool TransformInput(const char* label, tarvo::Quaternion* rotation, tarvo::NdArray<float, 3>* translation);
bool TransformRTInput(const char* label, tarvo::TransformRT* transform);
// A symmetric inertia tensor stored as Ixx, Ixy, Ixz, Iyy, Iyz, Izz, shown as a 3 x 3 grid whose
// cells below the diagonal mirror the upper ones and cannot be edited.
bool InertiaTensorInput(const char* label, float* values, float speed, float min, float max);

} // namespace ordwin::studio
