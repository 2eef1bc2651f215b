#pragma once

#include <array>
#include <cmath>

#include "tarvo_core/utils/transform.h"

namespace ordwin::robotics {

// The rotation of URDF's roll, pitch and yaw (roll about x, then pitch about y, then yaw about z,
// all fixed axes): composed in double and rounded to float once, as the reader reads an origin and
// the writer checks what it wrote will read.
inline tarvo::Quaternion RotationFromRpy(const std::array<double, 3>& rpy) {
    const double sr = std::sin(0.5 * rpy[0]), cr = std::cos(0.5 * rpy[0]);
    const double sp = std::sin(0.5 * rpy[1]), cp = std::cos(0.5 * rpy[1]);
    const double sy = std::sin(0.5 * rpy[2]), cy = std::cos(0.5 * rpy[2]);
    // qz * qy * qx
    const double x = cy * cp * sr - sy * sp * cr;
    const double y = cy * sp * cr + sy * cp * sr;
    const double z = sy * cp * cr - cy * sp * sr;
    const double w = cy * cp * cr + sy * sp * sr;
    const double length = std::sqrt(x * x + y * y + z * z + w * w);
    return tarvo::Quaternion{static_cast<float>(x / length), static_cast<float>(y / length),
                             static_cast<float>(z / length), static_cast<float>(w / length)};
}

} // namespace ordwin::robotics
