#pragma once

// The blending of one soft member into a skin: which member node (source) drives which skin node
// (target), and with what weight. Built once from a skin shape's blending record.

#include <cstdint>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

struct BlendingMap {
    // The source nodes with a positive weight, in increasing order of the skin node naming them.
    std::vector<int32_t> activeSourceNodes;
    // Per source node: its weight, 0 where it drives no skin node.
    std::vector<float> sourceWeights;
    // Per source node: the skin node it drives, -1 where none.
    std::vector<int32_t> targetOfSource;
    // Per skin node: the source node that drives it, -1 where none.
    std::vector<int32_t> sourceOfTarget;
};

// The map of one source shape's record: two values per skin node, of which only the second index
// and weight are read; a skin node is blended when that weight is above 0 (never for NaN). A
// blended index outside [0, sourceNodes) fails with "Wrong node index" and a source node named by
// two skin nodes with "Blending data names a soft actor node more than once."; the skin node at
// fault is left unblended and nothing is written out of range. Nothing is checked when error
// holds a failure already, but the map is still built.
TARVO_CORE_API BlendingMap MakeBlendingMap(Span<const int32_t> indices, Span<const float> weights, int32_t sourceNodes,
                                           Error& error);

} // namespace tarvo
