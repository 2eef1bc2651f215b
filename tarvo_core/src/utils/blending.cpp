/*
 * Builds a two-way lookup between target slots and source nodes from parallel index and weight
 * pairs. One pass reads the second entry of each pair and either skips the slot or records it in
 * all four arrays, so targetOfSource and sourceOfTarget stay inverse to each other, with -1 where
 * nothing matches. A bad index is reported only if no error is set yet, and the pass goes on.
 */
#include "tarvo_core/utils/blending.h"

#include <algorithm>

namespace tarvo {

BlendingMap MakeBlendingMap(Span<const int32_t> indices, Span<const float> weights, int32_t sourceNodes,
                            Error& error) {
    const size_t numSources = size_t(std::max<int32_t>(sourceNodes, 0));
    BlendingMap map;
    map.activeSourceNodes.reserve(numSources);
    map.sourceWeights.assign(numSources, 0.0f);
    map.targetOfSource.assign(numSources, -1);
    map.sourceOfTarget.assign(indices.size() / 2, -1);
    // Sized by the shorter list: a slot with indices but no weights keeps -1 in sourceOfTarget.
    const size_t pairs = std::min(indices.size(), weights.size()) / 2;
    for (size_t t = 0; t < pairs; ++t) {
        const float w = weights[2 * t + 1];
        // Written so that NaN fails too.
        if (!(w > 0.0f)) {
            continue;
        }
        const int32_t u = indices[2 * t + 1];
        if (u < 0 || u >= sourceNodes) {
            if (error.IsOK()) {
                TARVO_SET_ERROR(error, "Wrong node index");
            }
            continue;
        }
        // A second naming would make the blends and the contact maps disagree on the node.
        if (map.targetOfSource[size_t(u)] >= 0) {
            if (error.IsOK()) {
                TARVO_SET_ERROR(error, "Blending data names a soft actor node more than once.");
            }
            continue;
        }
        map.activeSourceNodes.push_back(u);
        map.sourceWeights[size_t(u)] = w;
        map.targetOfSource[size_t(u)] = int32_t(t);
        map.sourceOfTarget[t] = u;
    }
    return map;
}

} // namespace tarvo
