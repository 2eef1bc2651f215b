#pragma once

#include <cstdint>

namespace tarvo::krylov {

// Storage order of a dense matrix.
enum class Direction : int32_t {
    RowMajor = 0,
    ColMajor = 1,
};

// Who owns a dense matrix's storage. The two device forms exist as values only: no matrix of
// either kind is ever built on this platform.
enum class Ownership : int32_t {
    Owner = 0,
    View = 1,
    Cuda = 2,
    CudaView = 3,
};

} // namespace tarvo::krylov
