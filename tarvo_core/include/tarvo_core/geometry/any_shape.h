#pragma once

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"

namespace tarvo {

// Axis-aligned box. Each corner is a point in a 16-byte four-lane slot; boxes the engine builds
// set the w lane to 1 and no test reads it. A box with min > max on an axis contains nothing.
struct Aabb {
    Simd<float, 4> min{0.0f, 0.0f, 0.0f, 1.0f};
    Simd<float, 4> max{0.0f, 0.0f, 0.0f, 1.0f};
};

// Rigid transform held as a 3x3 rotation (three rows of four lanes, w lanes 0) and a
// translation (w lane 1): p -> R p + t. The default is the identity.
struct MatrixTransformRT {
    NdArray<Simd<float, 4>, 3> rotation{Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
                                        Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
    Simd<float, 4> translation{0.0f, 0.0f, 0.0f, 1.0f};
};

// Oriented box: the columns of the rotation are the box axes in world space, the translation is
// the centre, halfExtents the half side lengths along the box's own axes (w lane 0).
struct Obb {
    MatrixTransformRT transform;
    Simd<float, 4> halfExtents{0.0f, 0.0f, 0.0f, 0.0f};
};

} // namespace tarvo
