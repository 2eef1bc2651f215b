#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

// A 3 x 3 rotation as three 4-lane rows whose fourth lanes carry no meaning.
using RotationRows = NdArray<Simd<float, 4>, 3>;

struct AxisAngle {
    NdArray<float, 3> axis;
    float angle = 0.0f;
};

// The rotation vector (axis x angle, angle in [0, pi]) of a rotation matrix; robust near the
// identity (series form) and near pi (axis from the symmetric part).
TARVO_CORE_API Simd<float, 4> InvRodrigues(const RotationRows& rotation);

// The same rotation with its angle wrapped into [-pi, pi): a vector longer than pi reverses its
// direction and gets the length 2 pi - |v| (for |v| up to 2 pi).
TARVO_CORE_API Simd<float, 4> RotVectorPiCap(const Simd<float, 4>& rotationVector);
TARVO_CORE_API NdArray<float, 3> RotVectorPiCap(const NdArray<float, 3>& rotationVector);

// conj(c) (x) conj(a) (x) b (x) c: the rotation from a to b expressed in the frame c; not normalised.
TARVO_CORE_API Quaternion RelativeRotation_Reference(const Quaternion& a, const Quaternion& b, const Quaternion& c);

// Axis and angle of a row-major 3 x 3 rotation matrix. Within tolerance of pi the axis comes
// from the symmetric part of the matrix; near the identity the result is axis (1, 0, 0), angle 0.
TARVO_CORE_API AxisAngle RotationMatrixToAxisAngle(const NdArray<float, 3, 3>& matrix, float tolerance);

// Conversions between the rotation forms. The axis need not be normalised.
TARVO_CORE_API NdArray<float, 3, 3> AxisAngleToRotationMatrix(const NdArray<float, 3>& axis, float angle);
TARVO_CORE_API Quaternion AxisAngleToQuaternion(const NdArray<float, 3>& axis, float angle);
TARVO_CORE_API NdArray<float, 3, 3> QuaternionToRotationMatrix(const Quaternion& q);
// A unit quaternion of a rotation matrix (largest-component form, stable for every angle).
TARVO_CORE_API Quaternion RotationMatrixToQuaternion(const NdArray<float, 3, 3>& matrix);

inline RotationRows ToRotationRows(const NdArray<float, 3, 3>& m) {
    return {Simd<float, 4>{m(0, 0), m(0, 1), m(0, 2), 0.0f}, Simd<float, 4>{m(1, 0), m(1, 1), m(1, 2), 0.0f},
            Simd<float, 4>{m(2, 0), m(2, 1), m(2, 2), 0.0f}};
}

} // namespace tarvo
