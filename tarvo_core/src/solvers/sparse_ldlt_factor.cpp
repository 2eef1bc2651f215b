/*
 * Factorises a sparse matrix as LDLT and solves with the result, keeping the symbolic analysis for
 * as long as the pattern stays the same. Factor checks the arrays, calls Analyse if the pattern is
 * new, and then runs either the banded or the multifrontal numeric step. Analyse makes that
 * choice, and Solve follows it through the same IsBanded test. Solve has an effect only after a
 * successful Factor.
 */
#include "tarvo_core/solvers/sparse_ldlt_factor.h"

#include <algorithm>
#include <new>

#include "tarvo_core/linear_algebra/sparse_direct/fill_reducing_ordering.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::details {

namespace {

// A scalar matrix counts its rows as blocks of size one, which lets the rest of the code work in
// block units for any N.
template <int N> int32_t BlockRowsOf(const MultifrontalMatrixView<N, float>& A) {
    if constexpr (N == 1) {
        return A.Rows();
    } else {
        return A.BlockRows();
    }
}

template <int N> int32_t BlockColsOf(const MultifrontalMatrixView<N, float>& A) {
    if constexpr (N == 1) {
        return A.Cols();
    } else {
        return A.BlockCols();
    }
}

// Whether the arrays describe a square pattern whose column indices are in range and whose values
// fill it; logs what is wrong otherwise.
template <int N> bool WellFormed(const MultifrontalMatrixView<N, float>& A) {
    const int32_t rows = BlockRowsOf<N>(A);
    if (BlockColsOf<N>(A) != rows) {
        TARVO_LOG(LogChannel::Error, "LDLT needs a square matrix: %d block rows, %d block columns.", int(rows),
                  int(BlockColsOf<N>(A)));
        return false;
    }
    // Accepted before the offsets are read, since an empty matrix may come without any.
    if (rows == 0) {
        return true;
    }
    const size_t entries = A._idx.size();
    // With N = 3, five stored blocks need 5 * 3 * 3 = 45 values.
    bool ok = A._ptr[0] == 0 && size_t(A._ptr[size_t(rows)]) == entries &&
              A._v.size() == entries * size_t(N) * size_t(N);
    // Offsets that start at 0, end at the entry count and never decrease keep each row's range
    // inside the column array.
    for (int32_t r = 0; ok && r < rows; ++r) {
        ok = A._ptr[size_t(r)] <= A._ptr[size_t(r) + 1];
    }
    // UniteWithTranspose uses the column indices to address its own arrays, so a bad one must be
    // caught here.
    for (size_t e = 0; ok && e < entries; ++e) {
        ok = A._idx[e] >= 0 && A._idx[e] < rows;
    }
    if (!ok) {
        TARVO_LOG(LogChannel::Error,
                  "The sparse matrix given to LDLT is malformed: its row offsets, column indices or values do not "
                  "describe a %d x %d pattern.",
                  int(rows), int(rows));
    }
    return ok;
}

// The rows of offsets/columns united with those of the transpose, sorted and free of repeats.
// Returns false (outputs cleared) when the union is the pattern itself, each row sorted or not.
bool UniteWithTranspose(int32_t rows, const std::vector<int>& offsets, const std::vector<int>& columns,
                        std::vector<int>& unionOffsets, std::vector<int>& unionColumns) {
    // Counts go one place to the right, so the running sum below turns them into start offsets.
    // For columns 0, 1, 1 in two rows, the counts 0, 1, 2 become 0, 1, 3.
    std::vector<int> transposeOffsets(size_t(rows) + 1, 0);
    for (const int c : columns) {
        ++transposeOffsets[size_t(c) + 1];
    }
    for (int32_t r = 0; r < rows; ++r) {
        transposeOffsets[size_t(r) + 1] += transposeOffsets[size_t(r)];
    }
    std::vector<int> transposeColumns(columns.size());
    // Holds the next free position in each row of the transpose, leaving the start offsets intact.
    std::vector<int> fill(transposeOffsets.begin(), transposeOffsets.end() - 1);
    for (int32_t r = 0; r < rows; ++r) {
        for (int e = offsets[size_t(r)]; e < offsets[size_t(r) + 1]; ++e) {
            transposeColumns[size_t(fill[size_t(columns[size_t(e)])]++)] = r;
        }
    }
    unionOffsets.assign(1, 0);
    unionColumns.clear();
    unionColumns.reserve(columns.size());
    bool symmetric = true;
    std::vector<int> row;
    for (int32_t r = 0; r < rows; ++r) {
        row.assign(columns.begin() + offsets[size_t(r)], columns.begin() + offsets[size_t(r) + 1]);
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        // Measured after repeats are removed, so a repeated column alone does not count as
        // asymmetry. For rows {0, 1} and {1}, the second grows from one column to two when the
        // transpose adds 0, and the pattern is reported as unsymmetric.
        const size_t own = row.size();
        row.insert(row.end(), transposeColumns.begin() + transposeOffsets[size_t(r)],
                   transposeColumns.begin() + transposeOffsets[size_t(r) + 1]);
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        symmetric = symmetric && row.size() == own;
        unionColumns.insert(unionColumns.end(), row.begin(), row.end());
        unionOffsets.push_back(int(unionColumns.size()));
    }
    // Analyse recognises a symmetric pattern by the empty offsets; a real union has at least the
    // leading 0.
    if (symmetric) {
        unionOffsets.clear();
        unionColumns.clear();
    }
    return !symmetric;
}

} // namespace

template <int N> SparseLdltFactor<N>::SparseLdltFactor() = default;
template <int N> SparseLdltFactor<N>::~SparseLdltFactor() = default;

// Compares the pattern and not the values, so new values on an old pattern skip Analyse. The order
// of columns within a row counts: the same entries stored in another order are analysed again.
template <int N> bool SparseLdltFactor<N>::SamePattern(const View& A) const {
    if (!_analysed || BlockRowsOf<N>(A) != _blockRows || A._idx.size() != _columns.size()) {
        return false;
    }
    return std::equal(_offsets.begin(), _offsets.end(), A._ptr.data()) &&
           std::equal(_columns.begin(), _columns.end(), A._idx.data());
}

template <int N> bool SparseLdltFactor<N>::Analyse(const View& A) {
    _tree.reset();
    _organizer.reset();
    _factor.reset();
    _assembly.reset();
    // Stays false until the analysis is complete, so an exception on the way cannot leave a
    // half-built one in use.
    _analysed = false;
    _blockRows = BlockRowsOf<N>(A);
    _offsets.assign(A._ptr.data(), A._ptr.data() + A._ptr.size());
    if (_offsets.empty()) {
        _offsets.push_back(0);
    }
    _columns.assign(A._idx.data(), A._idx.data() + A._idx.size());
    // A pattern accepted as banded needs none of the multifrontal objects. They stay null, which
    // is why Factor and Solve must test IsBanded before touching them.
    if (_banded.Analyse(_blockRows, N, Span<const int>(_offsets.data(), _offsets.size()),
                        Span<const int>(_columns.data(), _columns.size()))) {
        _analysed = true;
        ++_analyses;
        return true;
    }
    UniteWithTranspose(_blockRows, _offsets, _columns, _unionOffsets, _unionColumns);
    const GraphView own{Span<int const>(_offsets.data(), _offsets.size()),
                        Span<int const>(_columns.data(), _columns.size())};
    const GraphView symmetric = _unionOffsets.empty() ? own
                                                      : GraphView{Span<int const>(_unionOffsets.data(), _unionOffsets.size()),
                                                                  Span<int const>(_unionColumns.data(), _unionColumns.size())};
    const DynamicArray<int> order = ComputeFillReducingOrdering(symmetric, FillReducingMethod::Automatic, N);
    _perm.assign(order.begin(), order.end());
    // _iperm is the inverse: _perm = 2, 0, 1 gives _iperm = 1, 2, 0.
    _iperm.assign(_perm.size(), 0);
    for (size_t i = 0; i < _perm.size(); ++i) {
        _iperm[size_t(_perm[i])] = int(i);
    }
    // The tree receives writable spans of both permutations, so the assembly plan below must read
    // them only after the tree has been built.
    _tree = std::make_unique<SymbolicEliminationTree>(symmetric, Span<int>(_perm.data(), _perm.size()),
                                                      Span<int>(_iperm.data(), _iperm.size()));
    _organizer = std::make_unique<FrontalOrganizer>(*_tree, kPanelWidth, size_t(N));
    _factor = std::make_unique<LMatrix<float, kPanelWidth>>(*_tree, size_t(N));
    // The plan reads the matrix's own blocks; the fronts come from the symmetric pattern, so every
    // stored block finds its row.
    _assembly = std::make_unique<AssemblyHelper>(
        own, _tree->RowGraph(), Span<int const>(_tree->_frontColumns.data(), _tree->_frontColumns.size()),
        Span<int const>(_perm.data(), _perm.size()), Span<int const>(_iperm.data(), _iperm.size()));
    _analysed = true;
    ++_analyses;
    return true;
}

// Returns whether Solve may be used. The old factor is disowned first, so a failure at any later
// point leaves Solve without effect.
template <int N> bool SparseLdltFactor<N>::Factor(const View& A) {
    _factored = false;
    if (!WellFormed<N>(A)) {
        _analysed = false;
        return false;
    }
    // Covers the analysis only; the numeric steps below report failure through their status.
    try {
        if (!SamePattern(A) && !Analyse(A)) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        _analysed = false;
        _lastStatus = MultifrontalStatus::OutOfMemory;
        TARVO_LOG(LogChannel::Error, "Out of memory analysing a sparse matrix of %d rows for LDLT.", int(N * _blockRows));
        return false;
    }
    if (_banded.IsBanded()) {
        const BandedStatus status = _banded.Factor<N>(A);
        // A banded failure of whatever kind is reported as BadPivot.
        _lastStatus = status == BandedStatus::Success ? MultifrontalStatus::Success : MultifrontalStatus::BadPivot;
        _factored = status == BandedStatus::Success;
        return _factored;
    }
    const MultifrontalResult result =
        FactorizeMultifrontal<N, float, kPanelWidth>(*_tree, *_organizer, *_factor, A, *_assembly, true);
    _lastStatus = result.status;
    _factored = result.status == MultifrontalStatus::Success;
    return _factored;
}

// Overwrites rhs, which must hold Rows() floats, with the solution. Without a valid factor rhs is
// left as it was and nothing is reported, so callers have to check the result of Factor.
template <int N> void SparseLdltFactor<N>::Solve(float* rhs) const {
    if (!_factored || _blockRows == 0) {
        return;
    }
    if (_banded.IsBanded()) {
        _banded.Solve(rhs);
        return;
    }
    MultiFrontalSolveInPlace<N, float, kPanelWidth>(
        *_tree, *_organizer, *_factor, Span<int const>(_perm.data(), _perm.size()),
        Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>(rhs, Rows()));
}

// Only block sizes 1, 3 and 4 are instantiated; another size needs a line here.
template class SparseLdltFactor<1>;
template class SparseLdltFactor<3>;
template class SparseLdltFactor<4>;

} // namespace tarvo::details
