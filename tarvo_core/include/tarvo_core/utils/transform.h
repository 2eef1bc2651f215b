#pragma once

#include <cmath>

#include "tarvo_core/utils/nd_array.h"

namespace tarvo {

// A rotation quaternion stored x, y, z, w (w, the scalar part, last). Products are Hamilton
// products; the default is the identity (0, 0, 0, 1).
struct alignas(16) Quaternion {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    static constexpr Quaternion Identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }

    // The inverse rotation of a unit quaternion.
    constexpr Quaternion Conjugate() const { return {-x, -y, -z, w}; }
    float Norm() const { return std::sqrt(x * x + y * y + z * z + w * w); }
    Quaternion Normalized() const {
        const float n = Norm();
        return {x / n, y / n, z / n, w / n};
    }

    friend constexpr Quaternion operator*(const Quaternion& a, const Quaternion& b) {
        return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
    }
    friend constexpr bool operator==(const Quaternion&, const Quaternion&) = default;

    // R(q) v for a unit quaternion.
    constexpr NdArray<float, 3> Rotate(const NdArray<float, 3>& v) const {
        // v + 2 w (u x v) + 2 u x (u x v), u the vector part.
        const float cx = y * v[2] - z * v[1];
        const float cy = z * v[0] - x * v[2];
        const float cz = x * v[1] - y * v[0];
        const float ccx = y * cz - z * cy;
        const float ccy = z * cx - x * cz;
        const float ccz = x * cy - y * cx;
        return {v[0] + 2.0f * (w * cx + ccx), v[1] + 2.0f * (w * cy + ccy), v[2] + 2.0f * (w * cz + ccz)};
    }
};
static_assert(sizeof(Quaternion) == 16 && alignof(Quaternion) == 16);

// A rigid transform: p -> R(rotation) p + translation. The default is the identity. The last
// four bytes are padding kept zero, so the object's bytes are fully defined.
struct alignas(16) TransformRT {
    Quaternion rotation;
    NdArray<float, 3> translation;
    float _padding = 0.0f;

    constexpr NdArray<float, 3> TransformPoint(const NdArray<float, 3>& p) const {
        const NdArray<float, 3> r = rotation.Rotate(p);
        return {r[0] + translation[0], r[1] + translation[1], r[2] + translation[2]};
    }
    constexpr NdArray<float, 3> TransformVector(const NdArray<float, 3>& v) const { return rotation.Rotate(v); }

    // The inverse of a transform with a unit rotation.
    constexpr TransformRT Inverse() const {
        const Quaternion inverse = rotation.Conjugate();
        const NdArray<float, 3> t = inverse.Rotate(translation);
        return {inverse, {-t[0], -t[1], -t[2]}};
    }

    // (a * b) applies b first, then a.
    friend constexpr TransformRT operator*(const TransformRT& a, const TransformRT& b) {
        return {a.rotation * b.rotation, a.TransformPoint(b.translation)};
    }
    friend constexpr bool operator==(const TransformRT& a, const TransformRT& b) {
        return a.rotation == b.rotation && a.translation == b.translation;
    }
};
static_assert(sizeof(TransformRT) == 32 && alignof(TransformRT) == 16);

} // namespace tarvo
