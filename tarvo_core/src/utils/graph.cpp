#include "tarvo_core/utils/graph.h"

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

OwningGraph Transpose(const OwningGraph& graph, int numNodes) {
    const int rows = graph.NumRows();
    const int* targets = graph.targets.data();
    const int* offsets = graph.offsets.data();
    const size_t numTargets = graph.targets.size();

    int n = numNodes;
    if (n == -1) {
        n = 0;
        for (size_t k = 0; k < numTargets; ++k) {
            n = std::max(n, targets[k] + 1);
        }
    }
    TARVO_ASSERT_MSG(n >= 0, "Transpose needs a non-negative node count");
    n = std::max(n, 0);

    OwningGraph result;
    result.offsets.Resize(static_cast<size_t>(n) + 1);
    int* resultOffsets = result.offsets.data();

    // Counts, held one place to the right of their row. Edges to nodes outside [0, n) are caller
    // errors: reported once and left out, so nothing is written out of bounds.
    bool outOfRange = false;
    for (size_t k = 0; k < numTargets; ++k) {
        const int t = targets[k];
        if (static_cast<unsigned>(t) >= static_cast<unsigned>(n)) [[unlikely]] {
            outOfRange = true;
            continue;
        }
        ++resultOffsets[t + 1];
    }
    TARVO_ASSERT_MSG(!outOfRange, "Graph target outside the node range");

    // Start positions, again one place to the right, so that the fill leaves every entry at the end
    // of its row and the offsets are final without a further pass.
    int running = 0;
    for (int t = 0; t < n; ++t) {
        const int count = resultOffsets[t + 1];
        resultOffsets[t + 1] = running;
        running += count;
    }
    result.targets.Resize(static_cast<size_t>(running));
    int* resultTargets = result.targets.data();
    for (int i = 0; i < rows; ++i) {
        for (int k = offsets[i]; k < offsets[i + 1]; ++k) {
            const int t = targets[k];
            if (static_cast<unsigned>(t) >= static_cast<unsigned>(n)) [[unlikely]] {
                continue;
            }
            resultTargets[resultOffsets[t + 1]++] = i;
        }
    }
    return result;
}

} // namespace tarvo
