#pragma once

#include <math/mat4.h>
#include <math/quat.h>
#include <math/vec3.h>
#include <math/vec4.h>

namespace tarvo_renderer::detail {

// The model matrix of a camera pose: the rotation of the quaternion scaled by 2 / |q|^2, so the
// quaternion need not be of unit length and a zero quaternion means no rotation, then the position
// as translation.
inline filament::math::mat4 PoseMatrix(const filament::math::double3& position, const filament::math::quat& rotation) {
    using filament::math::double4;
    const double x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
    const double norm2 = x * x + y * y + z * z + w * w;
    const double s = norm2 == 0.0 ? 0.0 : 2.0 / norm2;
    filament::math::mat4 model;
    model[0] = double4(1.0 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y), 0.0);
    model[1] = double4(s * (x * y - w * z), 1.0 - s * (x * x + z * z), s * (y * z + w * x), 0.0);
    model[2] = double4(s * (x * z + w * y), s * (y * z - w * x), 1.0 - s * (x * x + y * y), 0.0);
    model[3] = double4(position, 1.0);
    return model;
}

} // namespace tarvo_renderer::detail
