#pragma once

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The rod's polyline: views of the shape's rest node positions (in the rod's local frame) and of
// its segment connectivity (two node indices per element), and whether it closes on itself (then it
// has as many elements as nodes, else one fewer). Kept with the actors' components, where the
// restore checks place a rod's nodes.
struct CPolylineMesh {
    CPolylineMesh() = default;
    CPolylineMesh(Span<const NdArray<float, 3>> nodePositions, Span<const int> connectivity, bool closedLoop)
        : nodes(nodePositions), flatConnectivity(connectivity), isClosedLoop(closedLoop) {
        TARVO_ASSERT(static_cast<int>(nodes.size()) >= 2);
        TARVO_ASSERT(!isClosedLoop || static_cast<int>(nodes.size()) >= 3);
        TARVO_ASSERT_MSG(static_cast<int>(flatConnectivity.size()) == 2 * NumElements(), "Invalid connectivity.");
    }

    int NumNodes() const { return static_cast<int>(nodes.size()); }
    int NumElements() const { return isClosedLoop ? NumNodes() : NumNodes() - 1; }

    Span<const NdArray<float, 3>> nodes;
    Span<const int> flatConnectivity;
    bool isClosedLoop = false;
};

} // namespace tarvo
