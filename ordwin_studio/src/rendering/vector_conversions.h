#pragma once

#include <math/vec3.h>

#include "tarvo_core/utils/nd_array.h"

namespace ordwin::studio {

// The engine's float vectors as Filament's camera placement takes them (double precision).
inline filament::math::double3 AsDouble3(const tarvo::NdArray<float, 3>& v) {
    return {v[0], v[1], v[2]};
}

} // namespace ordwin::studio
