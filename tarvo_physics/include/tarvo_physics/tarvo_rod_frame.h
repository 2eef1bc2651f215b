#pragma once

#include <vector>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/export.h"

namespace tarvo {

// One reference axis per polyline element (N - 1 for an open polyline of N nodes, N for a closed
// one), carried from element to element by parallel transport; a closed loop spreads the
// holonomy over its elements so that the frame closes. At least two nodes, elements of non-zero
// length.
TARVO_PHYSICS_API std::vector<NdArray<float, 3>> GenerateDiscreteBishopFrame(Span<const NdArray<float, 3>> nodes,
                                                                             bool isClosedLoop);

// How the visual mesh of a rod follows the rod's element frames. Its leading part is the
// skinning it was computed from.
struct RodVisualMeshEmbeddingData {
    int32_t weightsPerNode = 0;
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;
    DynamicArray<NdArray<float, 3>> localCoordinates;
    DynamicArray<float> inverseElementLengths;
};

} // namespace tarvo
