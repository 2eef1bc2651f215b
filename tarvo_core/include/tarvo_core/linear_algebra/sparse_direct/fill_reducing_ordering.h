#pragma once

// Fill-reducing orderings of a symmetric block graph for the multifrontal factorisation: the
// elimination order of the block rows decides how much of the factor fills in, and the natural
// order of a 3-D mesh fills in far more than a nested dissection.

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"

namespace tarvo {

enum class FillReducingMethod : int {
    // The vertices in their own order.
    Identity = 0,
    // Approximate minimum degree (SuiteSparse AMD).
    MinimumDegree = 1,
    // Multilevel nested dissection (METIS_NodeND).
    NestedDissection = 2,
    // Minimum degree when its factor is sparse enough (fewer than 500 operations per factor entry,
    // or fewer than 5 factor entries per matrix entry, counted in scalars), otherwise whichever of
    // minimum degree and nested dissection predicts the smaller factor.
    Automatic = 3,
};

// The order, position -> vertex, in which to eliminate the vertices of a symmetric graph (self
// entries are ignored); each vertex stands for blockSize scalar unknowns, which the automatic
// choice weighs its predictions with. A graph without vertices gives an empty order. When a
// library refuses the graph (for example, it runs out of memory), the identity order is returned.
TARVO_CORE_API DynamicArray<int> ComputeFillReducingOrdering(const GraphView& graph, FillReducingMethod method,
                                                             int blockSize = 1);

} // namespace tarvo
