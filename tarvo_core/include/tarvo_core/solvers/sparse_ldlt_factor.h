#pragma once

// The sparse LDLT factor that LinearSolver<float> keeps for a block-sparse (N = 3, 4) or
// compressed-row (N = 1) operator: the multifrontal factorization with a fill-reducing order.
//
// The analysis (order, elimination tree, front organisation, assembly plan and factor layout)
// depends on the pattern only. It is kept while the operators factored have the same row offsets
// and column indices (compared entry by entry) and is rebuilt otherwise; a changed operator drops
// only the numeric factor. A pattern that is not structurally symmetric (a block stored whose
// mirror is not) is analysed united with its transpose: the missing mirrors count as zeros.
// A structurally symmetric pattern whose blocks lie in a narrow band (chains of segments, see
// banded_ldlt.h) is factored in its band instead, in double.

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/sparse_direct/banded_ldlt.h"
#include "tarvo_core/linear_algebra/sparse_direct/multifrontal.h"

namespace tarvo::details {

template <int N> class TARVO_CORE_API SparseLdltFactor {
public:
    static_assert(N == 1 || N == 3 || N == 4, "compressed rows, 3 x 3 or 4 x 4 blocks");
    using View = MultifrontalMatrixView<N, float>;
    static constexpr size_t kPanelWidth = 96;

    SparseLdltFactor();
    ~SparseLdltFactor();
    SparseLdltFactor(const SparseLdltFactor&) = delete;
    SparseLdltFactor& operator=(const SparseLdltFactor&) = delete;

    // Factors A (square, N scalars per block row), analysing its pattern first unless it is the one
    // analysed last. With a task scheduler bound to the calling thread the fronts spread over its
    // workers; the factor is bit for bit the same on any number of them. Returns whether the factor
    // is usable: a zero or non-finite pivot, an allocation failure or a malformed pattern (an
    // error logged) give false with the numeric factor dropped.
    bool Factor(const View& A);

    // Whether a usable numeric factor is held.
    bool IsFactored() const { return _factored; }
    // Drops the numeric factor; the analysis stays.
    void DropFactor() { _factored = false; }
    // Scalar rows of the operator factored last (0 before any).
    int32_t Rows() const { return int32_t(N) * _blockRows; }
    // How many analyses have run, and how the last factorization ended.
    int32_t AnalysisCount() const { return _analyses; }
    MultifrontalStatus LastStatus() const { return _lastStatus; }
    // Whether the pattern analysed last is factored in its band.
    bool IsBanded() const { return _banded.IsBanded(); }

    // Overwrites rhs (Rows() scalars) with the solution of A x = rhs; needs IsFactored().
    void Solve(float* rhs) const;

private:
    bool SamePattern(const View& A) const;
    bool Analyse(const View& A);

    int32_t _blockRows = 0;
    // The pattern analysed, as the matrix stores it (the assembly plan reads by its positions).
    std::vector<int> _offsets;
    std::vector<int> _columns;
    // The pattern united with its transpose, rows sorted; empty when the pattern is symmetric.
    std::vector<int> _unionOffsets;
    std::vector<int> _unionColumns;
    // Elimination position -> block row, and its inverse, as the tree refined them.
    std::vector<int> _perm;
    std::vector<int> _iperm;
    std::unique_ptr<SymbolicEliminationTree> _tree;
    std::unique_ptr<FrontalOrganizer> _organizer;
    std::unique_ptr<LMatrix<float, kPanelWidth>> _factor;
    std::unique_ptr<AssemblyHelper> _assembly;
    BandedLdlt _banded;
    bool _analysed = false;
    bool _factored = false;
    int32_t _analyses = 0;
    MultifrontalStatus _lastStatus = MultifrontalStatus::Success;
};

extern template class SparseLdltFactor<1>;
extern template class SparseLdltFactor<3>;
extern template class SparseLdltFactor<4>;

} // namespace tarvo::details
