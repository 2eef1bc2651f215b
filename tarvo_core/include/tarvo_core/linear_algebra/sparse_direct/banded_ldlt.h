#pragma once

// LDLT of a symmetric matrix whose block pattern is a narrow band, in double: chains of segments
// (a rod's nodes, each coupled to its neighbours within w) give a band of w blocks on either side
// of the diagonal, and their LDLT fills nothing outside it. The band is kept dense, so factor and
// solve stream contiguous rows with no index look-ups.
//
// The analysis (the order and the bandwidth) reads the pattern only. The natural order is kept
// when its band is narrow; otherwise a Cuthill-McKee order is tried (a closed chain in its own
// order couples its two ends). A pattern is refused as not banded when it is not structurally
// symmetric or when the band of its best order stores more than twice the blocks of its lower
// triangle.

#include <cstdint>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/sparse_direct/multifrontal.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::details {

// How a banded factorisation ended.
enum class BandedStatus : int32_t {
    Success = 0,
    // The pattern analysed is not banded (or nothing was analysed).
    NotBanded = 1,
    // A pivot is not finite or not above BandedLdlt::kPivotFloor times its column's scale: the
    // matrix is singular (to its precision) or needs pivoting.
    BadPivot = 2,
    // A value read is not finite.
    NonFinite = 3,
};

// The narrow-band order of a square block pattern (rows listed in offsets/columns): the order,
// position -> block row, and its half bandwidth in blocks; false when the pattern is not banded
// (see above). An empty pattern is banded with bandwidth 0.
TARVO_CORE_API bool FindBandOrder(int32_t blockRows, Span<const int> offsets, Span<const int> columns,
                                  std::vector<int>& order, int32_t& halfBandwidth);

class TARVO_CORE_API BandedLdlt {
public:
    // Analyses a pattern of N x N blocks; whether it is banded (the factor then takes matrices of
    // exactly this pattern).
    bool Analyse(int32_t blockRows, int32_t blockSize, Span<const int> offsets, Span<const int> columns);
    bool IsBanded() const { return _banded; }
    int32_t Rows() const { return _rows; }
    // Scalar half bandwidth of the factor in the band order.
    int32_t Bandwidth() const { return _p; }
    const std::vector<int>& Order() const { return _order; }

    // Factors A, which has the analysed pattern (block rows of N scalar rows each, the layout of
    // MultifrontalMatrixView). Only the lower triangle in the band order is read (and checked
    // for values that are not finite).
    template <int N> BandedStatus Factor(const MultifrontalMatrixView<N, float>& A);
    bool IsFactored() const { return _factored; }
    void DropFactor() { _factored = false; }

    // Overwrites rhs (Rows() scalars) with the solution of A x = rhs; needs IsFactored().
    void Solve(float* rhs) const;

    // Relative to the largest magnitude of its column in A, the smallest pivot taken (as the
    // robot tree's factor).
    static constexpr double kPivotFloor = 1e-11;

private:
    BandedStatus FactorBand();

    bool _banded = false;
    bool _factored = false;
    int32_t _blockSize = 1;
    int32_t _rows = 0;
    int32_t _p = 0;
    std::vector<int> _order;
    // Block row -> position in the order.
    std::vector<int> _position;
    // Row i holds columns [i - p, i] of the lower factor at [i (p + 1), i (p + 1) + p]; the
    // diagonal slot holds the pivot d_i. p rows of zeros follow the last.
    std::vector<double> _band;
    // Band slots (rows below Rows()) that no block of the analysed pattern writes.
    std::vector<int32_t> _unwritten;
    mutable std::vector<double> _work;
    // Per row of the band order, its column's largest magnitude in A.
    std::vector<double> _scale;
};

extern template TARVO_CORE_API BandedStatus BandedLdlt::Factor<1>(const MultifrontalMatrixView<1, float>&);
extern template TARVO_CORE_API BandedStatus BandedLdlt::Factor<3>(const MultifrontalMatrixView<3, float>&);
extern template TARVO_CORE_API BandedStatus BandedLdlt::Factor<4>(const MultifrontalMatrixView<4, float>&);

} // namespace tarvo::details
