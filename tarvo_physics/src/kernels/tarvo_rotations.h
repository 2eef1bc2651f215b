#pragma once

// Quaternion and rotation-vector math every kind shares: the rigid bodies' single-precision
// primitives and the double-precision products of exact link poses.

#include <cmath>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo::rotations {

// The smallest normal float, added to a norm before dividing by it: a zero quaternion or vector
// stays zero.
inline constexpr float kNormGuard = 1.17549435e-38f;

// q / (|q| + the smallest normal float): a zero quaternion stays zero.
inline Quaternion NormalizeQuaternion(const Quaternion& q) {
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) + kNormGuard;
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}
// The unit quaternion of a rotation vector: sine and cosine of half the angle in double above an
// angle of 1e-9, else (theta / 2, 1), not normalised.
Quaternion ExpRotation(const NdArray<float, 3>& theta);
// The rotation vector of q (any length): q is normalised, turned to w >= 0, and its half angle
// taken as acos(w) or asin(|xyz|), whichever is the better conditioned; below |xyz| = 1e-9 the
// axis is (1, 0, 0).
NdArray<float, 3> RotationVector(const Quaternion& q);
// The rotation vector of q * conj(base), taken on the shorter way round.
NdArray<float, 3> LogRelativeRotation(const Quaternion& q, const Quaternion& base);

// q conj(base), formed in double and normalised, on the side with w >= 0.
Quaternion RelativeRotation(const Quaternion& q, const Quaternion& base);

namespace exact {

// Quaternions as (x, y, z, w) and vectors as three doubles.
inline void Multiply(const double* a, const double* b, double* out) {
    const double x = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    const double y = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    const double z = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    const double w = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

inline void Cross(const double* u, const double* v, double* out) {
    out[0] = u[1] * v[2] - u[2] * v[1];
    out[1] = u[2] * v[0] - u[0] * v[2];
    out[2] = u[0] * v[1] - u[1] * v[0];
}

// R(q) v for a unit quaternion: v + 2 w (u x v) + 2 u x (u x v), u the vector part.
inline void Rotate(const double* q, const double* v, double* out) {
    double c[3];
    double cc[3];
    Cross(q, v, c);
    Cross(q, c, cc);
    for (int i = 0; i < 3; ++i) {
        out[i] = v[i] + 2.0 * (q[3] * c[i] + cc[i]);
    }
}

inline void Normalize(double* q) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (n > 0.0) {
        for (int i = 0; i < 4; ++i) {
            q[i] /= n;
        }
    }
}

} // namespace exact

} // namespace tarvo::rotations
