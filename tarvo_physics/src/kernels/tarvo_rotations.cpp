#include "kernels/tarvo_rotations.h"

#include <cmath>

namespace tarvo::rotations {
namespace {

using Vec3 = NdArray<float, 3>;

} // namespace

Vec3 RotationVector(const Quaternion& rotation) {
    Quaternion q = NormalizeQuaternion(rotation);
    if (q.w < 0.0f) {
        q = {-q.x, -q.y, -q.z, -q.w};
    }
    const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // acos loses precision near 1 and asin near 1: take each where it is accurate.
    const float halfAngle = q.w < s ? std::acos(q.w) : std::asin(s);
    const Vec3 axis = s > 1e-9f ? Vec3{q.x / s, q.y / s, q.z / s} : Vec3{1.0f, 0.0f, 0.0f};
    const float angle = 2.0f * halfAngle;
    return {axis[0] * angle, axis[1] * angle, axis[2] * angle};
}

Quaternion ExpRotation(const Vec3& theta) {
    const float a = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
    if (a > 1e-9f) {
        const double halfAngle = double(a) / 2.0;
        const double s = std::sin(halfAngle);
        const double c = std::cos(halfAngle);
        return {float(double(theta[0] / a) * s), float(double(theta[1] / a) * s), float(double(theta[2] / a) * s),
                float(c)};
    }
    return {theta[0] / 2.0f, theta[1] / 2.0f, theta[2] / 2.0f, 1.0f};
}

Vec3 LogRelativeRotation(const Quaternion& q, const Quaternion& base) {
    return RotationVector(q * base.Conjugate());
}

Quaternion RelativeRotation(const Quaternion& q, const Quaternion& base) {
    // The components are products of numbers of order one summing to small ones: in float their
    // rounding would be of the order of the rotation itself at small steps.
    const double ax = q.x, ay = q.y, az = q.z, aw = q.w;
    const double bx = -double(base.x), by = -double(base.y), bz = -double(base.z), bw = base.w;
    double x = aw * bx + ax * bw + ay * bz - az * by;
    double y = aw * by - ax * bz + ay * bw + az * bx;
    double z = aw * bz + ax * by - ay * bx + az * bw;
    double w = aw * bw - ax * bx - ay * by - az * bz;
    const double n = std::sqrt(x * x + y * y + z * z + w * w) + double(kNormGuard);
    const double sign = w < 0.0 ? -1.0 : 1.0;
    return {float(sign * x / n), float(sign * y / n), float(sign * z / n), float(sign * w / n)};
}

} // namespace tarvo::rotations
