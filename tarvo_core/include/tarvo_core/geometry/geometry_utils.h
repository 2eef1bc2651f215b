#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The smallest box holding every point (w lanes 1); an empty span gives the degenerate box with
// both corners at the origin.
TARVO_CORE_API Aabb CalcAabb(Span<const NdArray<float, 3>> points);

} // namespace tarvo
