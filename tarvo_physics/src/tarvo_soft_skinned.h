#pragma once

// Soft skinned bodies: soft bodies whose nodes follow an articulated skeleton. So far the products
// their Jacobian update needs.

#include <cstdint>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/span.h"

#include "tarvo_soft_rom_jacobian.h"

namespace tarvo::skinned {

constexpr int32_t kNumDofsPerNode = 3;

// The dense Jacobian of a reduced-order body from its node blocks: result rows 3v .. 3v + 2 =
// B_v (blocks' rows 3v .. 3v + 2) times the reduced basis' rows 3v .. 3v + 2, for the listed
// nodes (every node when the list is empty); other rows keep their values. Asserted: 3 rows a
// node in blocks and result, and one result column per reduced coordinate. Nodes are split over
// the workers. A valueless basis throws std::bad_variant_access.
template <int N>
void MultiplyJacobians(const Matrix<const float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>& blocks,
                       const rom::CRomJacobian& romJacobian,
                       Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result,
                       Span<const int> nodes);

} // namespace tarvo::skinned
