// The island's solve through its exactly solved blocks, with the small blocks and the records
// reaching past one block eliminated (IslandOperators::SolveBlocksExactly).
//
// With A the exactly solved blocks, R + C + D + B the records and small blocks (R among one exact
// block's rows, C from exact rows to small columns, D back, B among the small rows): R is a
// contact's few directions on a robot's joints (J^T K J), factored as U diag(p) U^T with
// f = diag(p) U^T x (the contact's forces along them), so that the robot keeps its exact solve and
// the small system over (f, y)
//     diag(p)^-1 f - U^T x = 0,   D x + B y = b,   x = A^-1 (a - U f - C y)
// is solved in double: stiff directions (large p) give small entries, not large ones. No exact
// block is ever formed as a single-precision matrix, whose rounding a long robot's conditioning
// does not survive.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/solvers/island_operators.h"

#include "solvers/small_dense_solve.h"

namespace tarvo {

namespace {

// f(row, column, value) for every stored entry of the block, rows and columns its own.
template <typename T, typename F> void ForEachStored(const AnyMatrixView<T>& matrix, F&& f) {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (details::IsMatrix<M>::value) {
                for (int32_t c = 0; c < m.Cols(); ++c) {
                    for (int32_t r = 0; r < m.Rows(); ++r) {
                        f(r, c, m(r, c));
                    }
                }
            } else if constexpr (requires { M::kBlockSize; }) {
                constexpr int B = M::kBlockSize;
                for (int32_t br = 0; br < m.BlockRows(); ++br) {
                    const int32_t count = int32_t(m._ptr[br + 1] - m._ptr[br]);
                    for (int32_t k = 0; k < count; ++k) {
                        const int32_t bc = m._idx[m._ptr[br] + k];
                        for (int lr = 0; lr < B; ++lr) {
                            for (int lc = 0; lc < B; ++lc) {
                                f(br * B + lr, bc * B + lc, m.BlockValue(br, k, lr, lc));
                            }
                        }
                    }
                }
            } else {
                for (int32_t r = 0; r < m.Rows(); ++r) {
                    for (int64_t e = m._ptr[r]; e < int64_t(m._ptr[r + 1]); ++e) {
                        f(r, int32_t(m._idx[e]), m._v[e]);
                    }
                }
            }
        },
        matrix);
}

// A coupling row whose remaining diagonal entry is below this share of its own entry holds only the
// rounding of the records' single-precision entries: the coupling's rank ends when every row does.
// Each row is measured against itself: a contact near a long robot's root meets its joints with
// lever arms a thousand times shorter than one near its tip, and a floor shared with that one
// would drop its directions, leaving the robot without the contact's stiffness on its side.
constexpr double kCouplingRankFloor = 1e-6;

// What is left of a coupled row's diagonal entry as a share of the entry (of the largest entry for
// a row without a diagonal entry): the pivots are chosen and the rank ended on it, as on the
// coupling scaled to a unit diagonal.
double RemainingShare(double remaining, double diagonal, double largestDiagonal) {
    const double own = std::fabs(diagonal);
    return std::fabs(remaining) / (own > 0.0 ? own : largestDiagonal);
}
// The largest entry the coupling's factor may leave out, as a share of its diagonal entries.
constexpr double kCouplingResidualShare = 1e-4;

} // namespace

template <typename T> bool IslandOperators<T>::SolveBlocksExactly(const T* rhs, T* out, bool* noDirection) const {
    using Solve = details::CoupledExactSolve<T>;
    const typename Solve::Island island{&_actorMatrices, &_interactionMatrices, &_actorPreconditioners, Rows()};
    // An operator made without lists has no elimination of its own: a passing one works.
    const typename Solve::Outcome outcome =
        _coupledExactSolve != nullptr ? _coupledExactSolve->Solve(island, rhs, out) : Solve().Solve(island, rhs, out);
    if (noDirection != nullptr) {
        *noDirection = outcome == Solve::Outcome::NoDirection;
    }
    return outcome == Solve::Outcome::Solved;
}

namespace details {

template <typename T>
typename CoupledExactSolve<T>::Outcome CoupledExactSolve<T>::Solve(const Island& island, const T* rhs, T* out) {
    bool expected = false;
    if (!_inUse.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        CoupledExactSolve<T> own;
        return own.Run(island, rhs, out);
    }
    struct Release {
        std::atomic<bool>& taken;
        ~Release() { taken.store(false, std::memory_order_release); }
    } release{_inUse.taken};
    return Run(island, rhs, out);
}

template <typename T>
typename CoupledExactSolve<T>::Outcome CoupledExactSolve<T>::Run(const Island& island, const T* rhs, T* out) {
    _island = island;
    if (!MarkExactBlocks()) {
        return Outcome::Declined;
    }
    // Islands whose exactly solved blocks are all short keep the iteration on them (whose float
    // blocks survive rounding); so do those with more than a few small unknowns.
    const bool longExact = _largestExact > IslandOperators<T>::kLargestIteratedBlock;
    const bool mayEliminate = longExact && _smallDofs <= IslandOperators<T>::kLargestEliminatedDofs;
    if (_smallDofs > 0 && !mayEliminate) {
        return longExact ? Outcome::NoDirection : Outcome::Declined;
    }
    // Only records and small blocks are looked up by row: a lone robot goes straight to its solve.
    if (_smallDofs > 0 || !_island.records->empty()) {
        IndexRowActors();
    }
    if (!FindRecordActors() || (_anyReachingPast && !mayEliminate) || !PrepareExactBlocks()) {
        return Outcome::Declined;
    }
    if (_smallDofs == 0 && !_anyReachingPast) {
        ApplyExactBlocks(rhs, out);
        return Outcome::Solved;
    }
    return Eliminate(rhs, out);
}

template <typename T> bool CoupledExactSolve<T>::MarkExactBlocks() {
    const std::vector<ActorEntry>& actors = *_island.actors;
    const size_t n = actors.size();
    if (n == 0 || _island.preconditioners->size() != n) {
        return false;
    }
    _exact.assign(n, 0);
    _smallDofs = 0;
    _largestExact = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::unique_ptr<ActorPreconditioner<T>>& slot = (*_island.preconditioners)[i].get();
        const int32_t size = GetNumRows(actors[i].second);
        if (slot && slot->SolvesBlockExactly()) {
            _exact[i] = 1;
            _largestExact = std::max(_largestExact, size);
        } else {
            _smallDofs += size;
        }
    }
    return true;
}

template <typename T> void CoupledExactSolve<T>::IndexRowActors() {
    const std::vector<ActorEntry>& actors = *_island.actors;
    _rowActor.assign(size_t(_island.rows), -1);
    for (size_t i = 0; i < actors.size(); ++i) {
        const int32_t begin = std::max(actors[i].first, 0);
        const int32_t end = std::min(actors[i].first + GetNumRows(actors[i].second), _island.rows);
        if (begin < end) {
            std::fill(_rowActor.begin() + begin, _rowActor.begin() + end, int32_t(i));
        }
    }
}

template <typename T> int32_t CoupledExactSolve<T>::ActorOfRows(int32_t offset, int32_t size) const {
    const int32_t rows = _island.rows;
    if (rows <= 0 || offset < 0 || size < 0 || offset + size > rows) {
        return -1;
    }
    const int32_t first = std::min(offset, rows - 1);
    const int32_t last = std::max(first, offset + size - 1);
    return _rowActor[size_t(first)] == _rowActor[size_t(last)] ? _rowActor[size_t(first)] : -1;
}

template <typename T> bool CoupledExactSolve<T>::FindRecordActors() {
    const std::vector<InteractionEntry>& records = *_island.records;
    const int32_t firstRow = _island.actors->front().first;
    _withRecords.assign(_exact.size(), 0);
    _recordActor.assign(records.size(), -1);
    _anyReachingPast = false;
    for (size_t k = 0; k < records.size(); ++k) {
        const InteractionEntry& record = records[k];
        if (record.rOffset < firstRow || record.cOffset < firstRow) {
            return false;
        }
        const int32_t a = ActorOfRows(record.rOffset, GetNumRows(record.matrix));
        if (a < 0 || ActorOfRows(record.cOffset, GetNumCols(record.matrix)) != a) {
            _anyReachingPast = true;
        } else {
            _recordActor[k] = a;
            _withRecords[size_t(a)] = 1;
        }
    }
    return true;
}

template <typename T> bool CoupledExactSolve<T>::PrepareExactBlocks() {
    const std::vector<ActorEntry>& actors = *_island.actors;
    const std::vector<InteractionEntry>* ownRecords = _island.records;
    if (_anyReachingPast) {
        // The exact blocks fold in only the records that lie inside them.
        _ownRecords.clear();
        for (size_t k = 0; k < _recordActor.size(); ++k) {
            if (_recordActor[k] >= 0 && _exact[size_t(_recordActor[k])] != 0) {
                _ownRecords.push_back((*_island.records)[k]);
            }
        }
        ownRecords = &_ownRecords;
    }
    for (size_t i = 0; i < actors.size(); ++i) {
        if (_exact[i] == 0) {
            continue;
        }
        const ActorMatrixInfo<T> info{actors[i].first, &actors[i].second, ownRecords};
        if (!(*_island.preconditioners)[i].get()->PrepareExactSolve(info, _withRecords[i] != 0)) {
            return false;
        }
    }
    return true;
}

template <typename T> void CoupledExactSolve<T>::ApplyExactBlocks(const T* in, T* result) const {
    const std::vector<ActorEntry>& actors = *_island.actors;
    for (size_t i = 0; i < _exact.size(); ++i) {
        if (_exact[i] != 0) {
            const int32_t o = actors[i].first;
            const int32_t size = GetNumRows(actors[i].second);
            (*_island.preconditioners)[i].get()->Apply(krylov::ConstVectorView<T>(in + o, size),
                                                       krylov::VectorView<T>(result + o, size));
        }
    }
}

template <typename T> typename CoupledExactSolve<T>::Outcome CoupledExactSolve<T>::Eliminate(const T* rhs, T* out) {
    IndexSmallRows();
    if (!PlaceEntries() || !SumCoupling()) {
        return Outcome::Declined;
    }
    const Outcome factored = FactorCoupling();
    if (factored != Outcome::Solved) {
        return factored;
    }
    if (!CheckFactor() || !KeepCouplingRemainder()) {
        return Outcome::Declined;
    }
    SolveEliminatedColumns(rhs);
    BuildSchurSystem(rhs);
    if (!SolveSmallDense(_schur, _reduced, _rank + _smallDofs, _columnScale) || !SubstituteBack(rhs, out)) {
        return Outcome::NoDirection;
    }
    return Outcome::Solved;
}

template <typename T> void CoupledExactSolve<T>::IndexSmallRows() {
    _smallPlace.assign(size_t(_island.rows), -1);
    _smallRows.clear();
    for (int32_t r = 0; r < _island.rows; ++r) {
        const int32_t a = _rowActor[size_t(r)];
        if (a >= 0 && _exact[size_t(a)] == 0) {
            _smallPlace[size_t(r)] = int32_t(_smallRows.size());
            _smallRows.push_back(r);
        }
    }
}

template <typename T> void CoupledExactSolve<T>::Place(int32_t row, int32_t col, T value) {
    const int32_t rows = _island.rows;
    if (value == T(0) || row < 0 || col < 0 || row >= rows || col >= rows) {
        return;
    }
    const int32_t sr = _smallPlace[size_t(row)];
    const int32_t sc = _smallPlace[size_t(col)];
    if (sr >= 0 && sc >= 0) {
        _smallBlock[size_t(sr) + size_t(_smallDofs) * size_t(sc)] += double(value);
    } else if (sr >= 0) {
        _smallToExact.push_back({sr, col, double(value)});
    } else if (sc >= 0) {
        _exactToSmall.push_back({row, sc, double(value)});
    } else if (_rowActor[size_t(row)] != _rowActor[size_t(col)]) {
        _crossesExactBlocks = true;
    } else {
        _coupling.push_back({row, col, double(value), int64_t(_coupling.size())});
    }
}

template <typename T> bool CoupledExactSolve<T>::PlaceEntries() {
    const std::vector<ActorEntry>& actors = *_island.actors;
    const std::vector<InteractionEntry>& records = *_island.records;
    _smallBlock.assign(size_t(_smallDofs) * size_t(_smallDofs), 0.0);
    _coupling.clear();
    _exactToSmall.clear();
    _smallToExact.clear();
    _crossesExactBlocks = false;
    for (size_t i = 0; i < actors.size(); ++i) {
        if (_exact[i] == 0) {
            const int32_t o = actors[i].first;
            ForEachStored(actors[i].second, [&](int32_t r, int32_t c, T v) { Place(o + r, o + c, v); });
        }
    }
    for (size_t k = 0; k < records.size(); ++k) {
        const int32_t r0 = records[k].rOffset;
        const int32_t c0 = records[k].cOffset;
        // A record inside one exact block is that block's own (PrepareExactSolve folded it in).
        const bool own = _recordActor[k] >= 0 && _exact[size_t(_recordActor[k])] != 0;
        if (!own) {
            ForEachStored(records[k].matrix, [&](int32_t r, int32_t c, T v) { Place(r0 + r, c0 + c, v); });
        }
        if (_crossesExactBlocks) {
            return false;
        }
    }
    return true;
}

template <typename T> bool CoupledExactSolve<T>::SumCoupling() {
    // Summed per entry in the records' order, so the same bits on any run.
    std::sort(_coupling.begin(), _coupling.end(), [](const PlacedEntry& x, const PlacedEntry& y) {
        return x.row != y.row ? x.row < y.row : x.col != y.col ? x.col < y.col : x.order < y.order;
    });
    size_t kept = 0;
    for (size_t e = 0; e < _coupling.size(); ++e) {
        if (kept > 0 && _coupling[kept - 1].row == _coupling[e].row && _coupling[kept - 1].col == _coupling[e].col) {
            _coupling[kept - 1].value += _coupling[e].value;
        } else {
            _coupling[kept++] = _coupling[e];
        }
    }
    _coupling.resize(kept);
    _coupledPlace.assign(size_t(_island.rows), -1);
    _coupledRows.clear();
    _coupledStart.clear();
    for (size_t e = 0; e < _coupling.size(); ++e) {
        if (_coupledRows.empty() || _coupledRows.back() != _coupling[e].row) {
            _coupledPlace[size_t(_coupling[e].row)] = int32_t(_coupledRows.size());
            _coupledRows.push_back(_coupling[e].row);
            _coupledStart.push_back(int32_t(e));
        }
    }
    _coupledStart.push_back(int32_t(_coupling.size()));
    // A column without a row of its own is not the symmetric coupling factored.
    return std::all_of(_coupling.begin(), _coupling.end(),
                       [this](const PlacedEntry& e) { return _coupledPlace[size_t(e.col)] >= 0; });
}

template <typename T> typename CoupledExactSolve<T>::Outcome CoupledExactSolve<T>::FactorCoupling() {
    // Symmetric pivoting on the largest remaining share of a diagonal entry, a direction at a time:
    // most couplings have a few.
    const int32_t nc = int32_t(_coupledRows.size());
    _diagonal.assign(size_t(nc), 0.0);
    for (int32_t i = 0; i < nc; ++i) {
        for (int32_t e = _coupledStart[size_t(i)]; e < _coupledStart[size_t(i) + 1]; ++e) {
            if (_coupling[size_t(e)].col == _coupledRows[size_t(i)]) {
                _diagonal[size_t(i)] = _coupling[size_t(e)].value;
            }
        }
    }
    _largestDiagonal = 0.0;
    for (const double d : _diagonal) {
        _largestDiagonal = std::max(_largestDiagonal, std::fabs(d));
    }
    _remaining.assign(_diagonal.begin(), _diagonal.end());
    _chosen.assign(size_t(nc), 0);
    _factor.clear();
    _pivots.clear();
    _pivotColumn.assign(size_t(nc), 0.0);
    _rank = 0;
    while (true) {
        const int32_t p = NextPivot();
        if (p < 0 || !(Share(p) > kCouplingRankFloor)) {
            return Outcome::Solved;
        }
        if (_rank == IslandOperators<T>::kLargestEliminatedDofs) {
            return Outcome::NoDirection;
        }
        AddFactorDirection(p);
    }
}

template <typename T> double CoupledExactSolve<T>::Share(int32_t i) const {
    return RemainingShare(_remaining[size_t(i)], _diagonal[size_t(i)], _largestDiagonal);
}

template <typename T> int32_t CoupledExactSolve<T>::NextPivot() const {
    int32_t p = -1;
    for (int32_t i = 0; i < int32_t(_coupledRows.size()); ++i) {
        if (_chosen[size_t(i)] == 0 && (p < 0 || Share(i) > Share(p))) {
            p = i;
        }
    }
    return p;
}

template <typename T> void CoupledExactSolve<T>::AddFactorDirection(int32_t p) {
    const int32_t nc = int32_t(_coupledRows.size());
    const int32_t k = _rank;
    std::fill(_pivotColumn.begin(), _pivotColumn.end(), 0.0);
    // Column p is row p: the coupling is symmetric (CheckFactor).
    for (int32_t e = _coupledStart[size_t(p)]; e < _coupledStart[size_t(p) + 1]; ++e) {
        _pivotColumn[size_t(_coupledPlace[size_t(_coupling[size_t(e)].col)])] += _coupling[size_t(e)].value;
    }
    for (int32_t q = 0; q < k; ++q) {
        const double* u = _factor.data() + size_t(q) * size_t(nc);
        const double w = _pivots[size_t(q)] * u[p];
        if (w == 0.0) {
            continue;
        }
        for (int32_t i = 0; i < nc; ++i) {
            _pivotColumn[size_t(i)] -= u[i] * w;
        }
    }
    const double pivot = _remaining[size_t(p)];
    _factor.resize(size_t(k + 1) * size_t(nc));
    double* u = _factor.data() + size_t(k) * size_t(nc);
    for (int32_t i = 0; i < nc; ++i) {
        u[i] = _pivotColumn[size_t(i)] / pivot;
    }
    u[p] = 1.0;
    _pivots.push_back(pivot);
    _chosen[size_t(p)] = 1;
    for (int32_t i = 0; i < nc; ++i) {
        _remaining[size_t(i)] = _chosen[size_t(i)] != 0 ? 0.0 : _remaining[size_t(i)] - pivot * u[i] * u[i];
    }
    _rank = k + 1;
}

template <typename T> bool CoupledExactSolve<T>::CheckFactor() {
    // Each stored entry's remainder E_ij = coupling - U diag(p) U^T, checked against the floor and
    // summed into its row's bound (KeepCouplingRemainder); for the places the coupling does not
    // store, the bound takes |E_ij| <= sqrt(E_ii E_jj), which holds for the semidefinite remainder.
    const size_t nc = _coupledRows.size();
    _rowScale.resize(nc);
    _remainderRoot.resize(nc);
    double allRoots = 0.0;
    for (size_t i = 0; i < nc; ++i) {
        const double own = std::fabs(_diagonal[i]);
        _rowScale[i] = std::sqrt(own > 0.0 ? own : _largestDiagonal);
        _remainderRoot[i] = std::sqrt(std::max(_remaining[i], 0.0)) * _rowScale[i];
        allRoots += _remainderRoot[i];
    }
    _remainderBound.assign(nc, 0.0);
    _unstoredRoots.assign(nc, allRoots);
    for (const PlacedEntry& e : _coupling) {
        const int32_t i = _coupledPlace[size_t(e.row)];
        const int32_t j = _coupledPlace[size_t(e.col)];
        double left = e.value;
        for (int32_t q = 0; q < _rank; ++q) {
            const double* u = _factor.data() + size_t(q) * nc;
            left -= u[i] * _pivots[size_t(q)] * u[j];
        }
        const double scale = std::sqrt(std::fabs(_diagonal[size_t(i)]) * std::fabs(_diagonal[size_t(j)]));
        // What a semidefinite remainder below the floor can leave, or a small share of the entry's
        // scale: anything more is a coupling the factor does not hold (one not symmetric, say).
        if (!(std::fabs(left) <= (kCouplingResidualShare + 2.0 * kCouplingRankFloor) * scale)) {
            return false;
        }
        _remainderBound[size_t(i)] += std::fabs(left) * _rowScale[size_t(j)];
        _unstoredRoots[size_t(i)] -= _remainderRoot[size_t(j)];
    }
    for (size_t i = 0; i < nc; ++i) {
        const double root = std::sqrt(std::max(_remaining[i], 0.0));
        _remainderBound[i] = (_remainderBound[i] + root * std::max(_unstoredRoots[i], 0.0)) / _rowScale[i];
    }
    return true;
}

template <typename T> bool CoupledExactSolve<T>::KeepCouplingRemainder() {
    // What the rank floor leaves out, E = coupling - U diag(p) U^T, is dropped from the robot's
    // side only: the contact's terms between its joints and the bodies stay whole, and past some
    // tens of stiff contacts the eliminated system turns indefinite. A diagonal d with
    // x^T E x <= x^T d x for every x goes into the robot's own solve instead, so the step's
    // matrix is never less than the island's: |x_i x_j| <= (x_i^2 s_j / s_i + x_j^2 s_i / s_j) / 2
    // gives d_i = sum_j |E_ij| s_j / s_i (summed by CheckFactor), and with s the roots of the rows'
    // own diagonal entries each d_i is at most the coupled rows' count times the floor's share of
    // its own entry.
    if (_coupledRows.empty() || !(_largestDiagonal > 0.0)) {
        return true;
    }
    // One diagonal record per exact block, its rows the block's.
    const std::vector<ActorEntry>& actors = *_island.actors;
    _boundPtr.clear();
    _boundIdx.clear();
    _boundValues.clear();
    // Per block with a bound: its actor, its first row pointer and its first entry.
    _boundedBlocks.clear();
    for (size_t a = 0; a < actors.size(); ++a) {
        if (_exact[a] == 0) {
            continue;
        }
        const int32_t o = actors[a].first;
        const int32_t size = GetNumRows(actors[a].second);
        const size_t first = _boundPtr.size();
        const int start = int(_boundIdx.size());
        _boundPtr.push_back(0);
        for (int32_t r = 0; r < size; ++r) {
            const int32_t place = o + r < _island.rows ? _coupledPlace[size_t(o + r)] : -1;
            const double bound = place < 0 ? 0.0 : _remainderBound[size_t(place)];
            if (bound > 0.0 && std::isfinite(bound)) {
                // Rounded up: the bound holds in T too.
                T value = T(bound);
                if (double(value) < bound) {
                    value = std::nextafter(value, std::numeric_limits<T>::infinity());
                }
                _boundIdx.push_back(int(r));
                _boundValues.push_back(value);
            }
            _boundPtr.push_back(int(_boundIdx.size()) - start);
        }
        if (int(_boundIdx.size()) > start) {
            _boundedBlocks.push_back({a, first, size_t(start)});
        } else {
            _boundPtr.resize(first);
        }
    }
    if (_boundedBlocks.empty()) {
        return true;
    }
    // The island's own records with one more, each block's diagonal in turn. Views taken once the
    // arrays are complete.
    const std::vector<InteractionEntry>& own = _anyReachingPast ? _ownRecords : *_island.records;
    _withRemainder.assign(own.begin(), own.end());
    _withRemainder.emplace_back();
    for (const BoundedBlock& block : _boundedBlocks) {
        const size_t a = block.actor;
        const int32_t o = actors[a].first;
        const int32_t size = GetNumRows(actors[a].second);
        const int* ptr = _boundPtr.data() + block.ptr;
        const size_t begin = block.entry;
        const size_t count = size_t(ptr[size]);
        const SparseMatrixView<T const> diagonal(size, Span<int const>(ptr, size_t(size) + 1),
                                                 Span<int const>(_boundIdx.data() + begin, count),
                                                 Span<T const>(_boundValues.data() + begin, count));
        InteractionEntry& record = _withRemainder.back();
        record.rOffset = o;
        record.cOffset = o;
        record.matrix = diagonal;
        const ActorMatrixInfo<T> info{o, &actors[a].second, &_withRemainder};
        if (!(*_island.preconditioners)[a].get()->PrepareExactSolve(info, true)) {
            return false;
        }
    }
    return true;
}

template <typename T> void CoupledExactSolve<T>::SolveEliminatedColumns(const T* rhs) {
    // The exact solves: one per factor direction, one per small column, and the right-hand side's.
    const int32_t rows = _island.rows;
    const int32_t size = _rank + _smallDofs;
    const size_t nc = _coupledRows.size();
    _inDouble.assign(size_t(rows), 0.0);
    _solved.assign(size_t(rows) * size_t(size), 0.0);
    for (int32_t q = 0; q < size; ++q) {
        std::fill(_inDouble.begin(), _inDouble.end(), 0.0);
        if (q < _rank) {
            const double* u = _factor.data() + size_t(q) * nc;
            for (size_t i = 0; i < nc; ++i) {
                _inDouble[size_t(_coupledRows[i])] = u[i];
            }
        } else {
            for (const PlacedEntry& e : _exactToSmall) {
                if (e.col == q - _rank) {
                    _inDouble[size_t(e.row)] += e.value;
                }
            }
        }
        SolveExactRows(_inDouble.data(), _solved.data() + size_t(q) * size_t(rows));
    }
    for (int32_t r = 0; r < rows; ++r) {
        _inDouble[size_t(r)] = _smallPlace[size_t(r)] < 0 ? double(rhs[r]) : 0.0;
    }
    _solvedRhs.assign(size_t(rows), 0.0);
    SolveExactRows(_inDouble.data(), _solvedRhs.data());
}

template <typename T> bool CoupledExactSolve<T>::ApplyExactBlocksInDouble(const double* in, double* result) const {
    const std::vector<ActorEntry>& actors = *_island.actors;
    for (size_t i = 0; i < _exact.size(); ++i) {
        if (_exact[i] != 0 && !(*_island.preconditioners)[i].get()->SolveExactlyInDouble(in + actors[i].first,
                                                                                         result + actors[i].first)) {
            return false;
        }
    }
    return true;
}

template <typename T> void CoupledExactSolve<T>::SolveExactRows(const double* in, double* result) {
    // In double where the blocks allow it: the Schur system sums hundreds of these solves, whose
    // single-precision rounding a long robot's stiff contacts turn into a wrong direction.
    const int32_t rows = _island.rows;
    if (!ApplyExactBlocksInDouble(in, result)) {
        _in.resize(size_t(rows));
        _result.resize(size_t(rows));
        for (int32_t r = 0; r < rows; ++r) {
            _in[size_t(r)] = T(in[r]);
            _result[size_t(r)] = T(0);
        }
        ApplyExactBlocks(_in.data(), _result.data());
        for (int32_t r = 0; r < rows; ++r) {
            result[r] = double(_result[size_t(r)]);
        }
    }
    for (int32_t r = 0; r < rows; ++r) {
        if (_smallPlace[size_t(r)] >= 0) {
            result[r] = 0.0;
        }
    }
}

// U_p^T v over the coupled rows.
template <typename T> double CoupledExactSolve<T>::AlongFactor(int32_t p, const double* v) const {
    const size_t nc = _coupledRows.size();
    const double* u = _factor.data() + size_t(p) * nc;
    double sum = 0.0;
    for (size_t i = 0; i < nc; ++i) {
        sum += u[i] * v[_coupledRows[i]];
    }
    return sum;
}

template <typename T> void CoupledExactSolve<T>::BuildSchurSystem(const T* rhs) {
    const int32_t rows = _island.rows;
    const int32_t m = _smallDofs;
    const int32_t size = _rank + m;
    _schur.assign(size_t(size) * size_t(size), 0.0);
    _reduced.assign(size_t(size), 0.0);
    const auto at = [this, size](int32_t r, int32_t c) -> double& {
        return _schur[size_t(r) + size_t(size) * size_t(c)];
    };
    for (int32_t p = 0; p < _rank; ++p) {
        at(p, p) += 1.0 / _pivots[size_t(p)];
        for (int32_t q = 0; q < size; ++q) {
            at(p, q) += AlongFactor(p, _solved.data() + size_t(q) * size_t(rows));
        }
        _reduced[size_t(p)] = AlongFactor(p, _solvedRhs.data());
    }
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < m; ++j) {
            at(_rank + i, _rank + j) = _smallBlock[size_t(i) + size_t(m) * size_t(j)];
        }
        _reduced[size_t(_rank + i)] = double(rhs[_smallRows[size_t(i)]]);
    }
    for (const PlacedEntry& e : _smallToExact) {
        const int32_t i = _rank + e.row;
        for (int32_t q = 0; q < size; ++q) {
            at(i, q) -= e.value * _solved[size_t(q) * size_t(rows) + size_t(e.col)];
        }
        _reduced[size_t(i)] -= e.value * _solvedRhs[size_t(e.col)];
    }
}

template <typename T> bool CoupledExactSolve<T>::SubstituteBack(const T* rhs, T* out) {
    // a - U f - C y, then its exact solves: the robots' last solves are those of their answers.
    const int32_t rows = _island.rows;
    const size_t nc = _coupledRows.size();
    _substituted.assign(size_t(rows), 0.0);
    for (int32_t r = 0; r < rows; ++r) {
        _substituted[size_t(r)] = _smallPlace[size_t(r)] < 0 ? double(rhs[r]) : 0.0;
    }
    for (int32_t q = 0; q < _rank; ++q) {
        const double* u = _factor.data() + size_t(q) * nc;
        const double w = _reduced[size_t(q)];
        for (size_t i = 0; i < nc; ++i) {
            _substituted[size_t(_coupledRows[i])] -= u[i] * w;
        }
    }
    for (const PlacedEntry& e : _exactToSmall) {
        _substituted[size_t(e.row)] -= e.value * _reduced[size_t(_rank + e.col)];
    }
    _resultDouble.assign(size_t(rows), 0.0);
    SolveExactRows(_substituted.data(), _resultDouble.data());
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t place = _smallPlace[size_t(r)];
        if (place >= 0) {
            _resultDouble[size_t(r)] = _reduced[size_t(_rank + place)];
        }
    }
    // The step's matrix is positive definite (its contact terms projected): an answer against the
    // right-hand side is a solve gone wrong, and no direction.
    double along = 0.0;
    double rhsNorm = 0.0;
    for (int32_t r = 0; r < rows; ++r) {
        along += _resultDouble[size_t(r)] * double(rhs[r]);
        rhsNorm += double(rhs[r]) * double(rhs[r]);
    }
    if (rhsNorm > 0.0 && !(along > 0.0)) {
        return false;
    }
    for (int32_t r = 0; r < rows; ++r) {
        out[r] = T(_resultDouble[size_t(r)]);
    }
    return true;
}

template class CoupledExactSolve<float>;
template class CoupledExactSolve<double>;

} // namespace details

template bool IslandOperators<float>::SolveBlocksExactly(const float*, float*, bool*) const;
template bool IslandOperators<double>::SolveBlocksExactly(const double*, double*, bool*) const;

} // namespace tarvo
