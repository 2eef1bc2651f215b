#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

// Small 3-vector and 3 x 3 helpers shared by the mesh, transform, frame and engine code. Each sum is written out in
// one fixed order (and the build does not contract to fused multiply-adds), so every caller gets
// the same bits.

namespace tarvo::vec3 {

using Vec3 = NdArray<float, 3>;

inline Vec3 Add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline Vec3 Scale(const Vec3& a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
inline float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float Length(const Vec3& a) {
    return std::sqrt(Dot(a, a));
}

// The minimal rotation taking the unit vector a onto the unit vector b (parallel transport),
// applied to v: c v + w x v + (w . v) w / (1 + c) with w = a x b and c = a . b, the denominator
// floored at the smallest normal float so that opposite vectors stay finite.
inline Vec3 Transport(const Vec3& a, const Vec3& b, const Vec3& v) {
    const Vec3 w = Cross(a, b);
    const float c = Dot(a, b);
    const Vec3 wv = Cross(w, v);
    const float k = Dot(w, v) / std::max(1.0f + c, FLT_MIN);
    return {c * v[0] + wv[0] + k * w[0], c * v[1] + wv[1] + k * w[1], c * v[2] + wv[2] + k * w[2]};
}

// Row-major 3 x 3 matrices.
using Mat3 = NdArray<float, 3, 3>;

inline Vec3 Mul(const Mat3& m, const Vec3& v) {
    return {m(0, 0) * v[0] + m(0, 1) * v[1] + m(0, 2) * v[2], m(1, 0) * v[0] + m(1, 1) * v[1] + m(1, 2) * v[2],
            m(2, 0) * v[0] + m(2, 1) * v[1] + m(2, 2) * v[2]};
}
inline Mat3 Mul(const Mat3& a, const Mat3& b) {
    Mat3 c;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            c(r, k) = a(r, 0) * b(0, k) + a(r, 1) * b(1, k) + a(r, 2) * b(2, k);
        }
    }
    return c;
}
inline Mat3 Transpose(const Mat3& a) {
    return {a(0, 0), a(1, 0), a(2, 0), a(0, 1), a(1, 1), a(2, 1), a(0, 2), a(1, 2), a(2, 2)};
}
// [v]x, so that Skew(v) u = v x u.
inline Mat3 Skew(const Vec3& v) {
    return {0.0f, -v[2], v[1], v[2], 0.0f, -v[0], -v[1], v[0], 0.0f};
}

// The rotation matrix of a unit quaternion, from its products in closed form.
inline Mat3 RotationMatrix(const Quaternion& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - z * w),        2.0f * (x * z + y * w),
            2.0f * (x * y + z * w),        1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - x * w),
            2.0f * (x * z - y * w),        2.0f * (y * z + x * w),        1.0f - 2.0f * (x * x + y * y)};
}
// The same rotation with column j the unit axis j turned by Quaternion::Rotate: its sums differ
// from RotationMatrix's in the last bits, and the callers that were tuned on it keep it.
inline Mat3 RotatedAxes(const Quaternion& q) {
    Mat3 m;
    for (size_t j = 0; j < 3; ++j) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[j] = 1.0f;
        const Vec3 column = q.Rotate(axis);
        for (size_t i = 0; i < 3; ++i) {
            m(i, j) = column[i];
        }
    }
    return m;
}

} // namespace tarvo::vec3
