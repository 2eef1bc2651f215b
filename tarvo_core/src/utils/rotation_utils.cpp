/*
 * Converts rotations between matrices, quaternions, axis-angle pairs and rotation vectors, whose
 * length is the angle in radians. The functions keep no state. Recovering an axis from a matrix
 * normally uses its antisymmetric part, which fades as the angle nears pi, so those conversions
 * switch to the symmetric part there. Quaternions are written in the order x, y, z, w.
 */
#include "tarvo_core/utils/rotation_utils.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/geometry/vec3_ops.h"

namespace tarvo {

namespace {

constexpr float kPi = 3.1415927f;

// Vectors up to length pi come back unchanged, so the division by theta never meets zero. A length
// of 1.5 pi gives phi = -0.5 pi and a factor of -1/3: the vector flips and gets length pi / 2.
template <typename V> V CapRotationVector(const V& v) {
    const float theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (theta > kPi) {
        // The angle wrapped into [-pi, pi): the same rotation about the same axis.
        const float phi = std::fmod(theta + kPi, 2.0f * kPi) - kPi;
        V result = v;
        for (float& value : result) {
            value *= phi / theta;
        }
        return result;
    }
    return v;
}

} // namespace

// Returns axis times angle. The trace is 1 + 2 cos(theta), which gives c; the clamp keeps rounding
// from pushing it outside the domain of acos.
Simd<float, 4> InvRodrigues(const RotationRows& r) {
    const float c = std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0f) * 0.5f, -1.0f, 1.0f);
    // 2 sin(theta) times the axis.
    const Simd<float, 4> v{r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1], 0.0f};
    if (c > 0.9991f) {
        // Series of theta / (2 sin theta) = 1/2 + theta^2/12 + ..., with |v|^2 ~ 4 theta^2.
        return v * (0.5f + Dot3(v, v) / 48.0f);
    }
    // Between the two limits sin(theta) stays above about 0.042, so dividing by it is well
    // conditioned.
    if (c >= -0.9991f) {
        const float theta = std::acos(c);
        const float s = std::sqrt(1.0f - c * c);
        return v * (theta / (2.0f * s));
    }
    // Near pi, v vanishes: the axis comes from the symmetric part, the column of the largest
    // diagonal entry; v only fixes the sign.
    int m = 0;
    if (r[1][1] > r[0][0]) {
        m = 1;
    }
    if (r[2][2] > r[m][m]) {
        m = 2;
    }
    // R plus its transpose is 2c I + 2(1 - c) n n^T, so this column without its 2c is the axis
    // scaled by 2(1 - c) n[m]. Taking the largest diagonal entry keeps n[m] away from zero. For a
    // half turn about z, c is -1 and a is (0, 0, 4).
    Simd<float, 4> a;
    for (int k = 0; k < 3; ++k) {
        a[k] = k == m ? 2.0f * (r[m][m] - c) : r[m][k] + r[k][m];
    }
    // At exactly pi the dot product is 0 and the sign stays as it is; both directions then
    // describe the same rotation.
    if (Dot3(a, v) < 0.0f) {
        a = -a;
    }
    // Cosine is flat near pi, so acos would magnify rounding errors in c; atan2 takes the angle
    // mainly from the sine, which is half the length of v.
    const float theta = std::atan2(Length3(v) * 0.5f, c);
    return a * (theta / Length3(a));
}

Simd<float, 4> RotVectorPiCap(const Simd<float, 4>& rotationVector) {
    return CapRotationVector(rotationVector);
}

NdArray<float, 3> RotVectorPiCap(const NdArray<float, 3>& rotationVector) {
    return CapRotationVector(rotationVector);
}

// For unit quaternions the conjugate is the inverse, so this is the rotation from a to b expressed
// in the frame of c. Equal a and b give the identity.
Quaternion RelativeRotation_Reference(const Quaternion& a, const Quaternion& b, const Quaternion& c) {
    return c.Conjugate() * a.Conjugate() * b * c;
}

AxisAngle RotationMatrixToAxisAngle(const NdArray<float, 3, 3>& m, float tolerance) {
    const float c = std::clamp((m(0, 0) + m(1, 1) + m(2, 2) - 1.0f) * 0.5f, -1.0f, 1.0f);
    const float theta = std::acos(c);
    // Without a rotation the axis is undefined, so x is returned with angle 0.
    if (std::fabs(theta) <= 1e-6f) {
        return {{1.0f, 0.0f, 0.0f}, 0.0f};
    }
    // Farther than tolerance from pi, the antisymmetric part divided by 2 sin(theta) is the unit
    // axis. Closer in, that divisor tends to zero.
    if (std::fabs(theta - kPi) > tolerance) {
        const float k = 0.5f / std::sin(theta);
        return {{k * (m(2, 1) - m(1, 2)), k * (m(0, 2) - m(2, 0)), k * (m(1, 0) - m(0, 1))}, theta};
    }

    // At pi the antisymmetric part vanishes; R = 2 n n^T - I gives the axis from the diagonal.
    const float xx = (m(0, 0) + 1.0f) * 0.5f;
    const float yy = (m(1, 1) + 1.0f) * 0.5f;
    const float zz = (m(2, 2) + 1.0f) * 0.5f;
    const float xy = (m(0, 1) + m(1, 0)) * 0.25f;
    const float xz = (m(0, 2) + m(2, 0)) * 0.25f;
    const float yz = (m(1, 2) + m(2, 1)) * 0.25f;
    constexpr float kHalfSqrt2 = 0.70710677f;
    AxisAngle result;
    // Inside the tolerance band the angle is returned as exactly pi, and the sign of the axis
    // carries no meaning.
    result.angle = kPi;
    if (xx > yy && xx > zz) {
        // A unit axis has a largest squared component of at least 1/3, so with a small tolerance a
        // true half turn takes the other branch, where the division by x is well conditioned.
        if (tolerance > xx) {
            result.axis = {0.0f, kHalfSqrt2, kHalfSqrt2};
        } else {
            const float x = std::sqrt(std::clamp(xx, 0.0f, 1.0f));
            result.axis = {x, xy / x, xz / x};
        }
    } else if (yy > zz) {
        if (tolerance > yy) {
            result.axis = {kHalfSqrt2, 0.0f, kHalfSqrt2};
        } else {
            const float y = std::sqrt(std::clamp(yy, 0.0f, 1.0f));
            result.axis = {xy / y, y, yz / y};
        }
    } else {
        if (tolerance > zz) {
            result.axis = {kHalfSqrt2, kHalfSqrt2, 0.0f};
        } else {
            const float z = std::sqrt(std::clamp(zz, 0.0f, 1.0f));
            result.axis = {xz / z, yz / z, z};
        }
    }
    return result;
}

// The axis may have any nonzero length, as it is normalised here; a zero axis gives the identity
// whatever the angle.
NdArray<float, 3, 3> AxisAngleToRotationMatrix(const NdArray<float, 3>& axis, float angle) {
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length == 0.0f) {
        return {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    }
    const float x = axis[0] / length;
    const float y = axis[1] / length;
    const float z = axis[2] / length;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    const float t = 1.0f - c;
    // c I + s [n]x + (1 - c) n n^T
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
            t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

Quaternion AxisAngleToQuaternion(const NdArray<float, 3>& axis, float angle) {
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length == 0.0f) {
        return Quaternion::Identity();
    }
    // Dividing the sine by the length normalises the axis in the same step.
    const float s = std::sin(angle * 0.5f) / length;
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle * 0.5f)};
}

NdArray<float, 3, 3> QuaternionToRotationMatrix(const Quaternion& q) {
    return vec3::RotationMatrix(q);
}

Quaternion RotationMatrixToQuaternion(const NdArray<float, 3, 3>& m) {
    // Divide by the largest of 4w^2, 4x^2, 4y^2, 4z^2, so no division is by a small number.
    const float trace = m(0, 0) + m(1, 1) + m(2, 2);
    Quaternion q;
    if (trace > 0.0f) {
        // Here s is 4w, and each antisymmetric difference is 4w times an axis component. A quarter
        // turn about z has trace 1, so s is about 2.83 and both z and w come out near 0.707.
        const float s = std::sqrt(trace + 1.0f) * 2.0f;
        q = {(m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s, 0.25f * s};
    } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        // Now s is 4x, and the off-diagonal sums give y and z. A half turn about x has trace -1
        // and s = 4, giving (1, 0, 0, 0).
        const float s = std::sqrt(1.0f + m(0, 0) - m(1, 1) - m(2, 2)) * 2.0f;
        q = {0.25f * s, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s, (m(2, 1) - m(1, 2)) / s};
    } else if (m(1, 1) > m(2, 2)) {
        const float s = std::sqrt(1.0f + m(1, 1) - m(0, 0) - m(2, 2)) * 2.0f;
        q = {(m(0, 1) + m(1, 0)) / s, 0.25f * s, (m(1, 2) + m(2, 1)) / s, (m(0, 2) - m(2, 0)) / s};
    } else {
        const float s = std::sqrt(1.0f + m(2, 2) - m(0, 0) - m(1, 1)) * 2.0f;
        q = {(m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, 0.25f * s, (m(1, 0) - m(0, 1)) / s};
    }
    return q.Normalized();
}

} // namespace tarvo
