#pragma once

#include <cstdint>

namespace tarvo::rom::hyper {

// Which nodes' signed-distance anchors a lower bound of the distance near a node combines.
enum class SdfLowerBoundAnchorSelection : int32_t {
    // The node's own sample only.
    OwnSample = 0,
    // The node's own sample and those of all its ancestors.
    Ancestors = 1,
    // The node's own sample, those of every child of its parent and those of all its ancestors.
    SiblingsAndAncestors = 2,
};

} // namespace tarvo::rom::hyper
