#pragma once

// Polynomial continuous reduced-order models: the modes are the monomial displacement fields
// x^a y^b z^c of the reference node positions up to a total order p, each along one axis,
// orthonormalised. Column 3k + d of a basis moves every node along axis d by monomial k.

#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::rom::polynomial_crom {

// The (p + 1)(p + 2)(p + 3) / 6 exponent triples {a, b, c} of total order at most p, ordered by
// total order. Ties keep the order the engine's sort leaves them in: the basis columns, and so the
// orthonormal modes, depend on it. For p <= 3 that is the order of generation (c slowest, a
// fastest); for p = 4 it is not. A negative order is an assertion.
std::vector<NdArray<int, 3>> ComputeMultiIndexSortedByTotalOrder(int order);

// The 3N x 3M row-major matrix whose entry (3i + d, 3k + d) is monomial k at position i (evaluated
// in double, stored as float); every other entry is 0. Positions are taken as given, neither
// centred nor scaled.
Matrix<float, -1, -1, krylov::Direction::RowMajor> CreateBasisMatrix(int order,
                                                                     Span<const NdArray<float, 3>> positions);

// The orthonormal polynomial basis of order p: the thin QR factor of CreateBasisMatrix, 3N x 3M
// row-major. Needs 3N >= 3M (asserted by the factorization).
Matrix<float, -1, -1, krylov::Direction::RowMajor> CreateOrthonormalBasis(int order,
                                                                          Span<const NdArray<float, 3>> positions);

} // namespace tarvo::rom::polynomial_crom

namespace tarvo {
class ThinQR;
}

namespace tarvo::rom {

// The orthonormal factor of a thin QR factorization, row-major as the ROM keeps its bases.
Matrix<float, -1, -1, krylov::Direction::RowMajor> RowMajorQ(const ThinQR& qr);

} // namespace tarvo::rom
