#pragma once

#include <cstdint>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"

namespace tarvo {

// The collision Jacobian of one collider point with a fixed capacity: up to 20 blocks of 3x3
// (three four-lane vectors each) and the degree-of-freedom index of every block column. The
// producer states how many entries it uses; consumers copy whole records.
struct ColliderJacDofs {
    static constexpr int kMaxBlocks = 20;
    static constexpr int kMaxDofs = 60;

    NdArray<Simd<float, 4>, 3> blocks[kMaxBlocks]{};
    int32_t dofs[kMaxDofs]{};
};

} // namespace tarvo
