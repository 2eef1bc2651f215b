/*
 * Keeps a nonlinear problem's solution, increment, objective, residual and derivative consistent
 * with one another. Requests for values go through UpdateObjResDRes, which drops what is still
 * current, calls the assembly callback for the rest, sorts the actor entries by offset and then
 * builds the full residual and the identity blocks for uncovered DOFs. A change of solution raises
 * stale flags, so the cost of assembly falls on the next request. The condensed derivative is
 * built later still, in GetDResidual, from the operator lists that FillOperators merges. The two
 * consistency checks compare the results with finite differences and put the starting solution
 * back after each probe.
 */
#include "tarvo_core/solvers/snle_problem.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {
namespace {

Matrix<float, -1, 1> ZeroResidual(const DResidualMatrix& matrix) {
    Matrix<float, -1, 1> residual(GetNumRows(matrix));
    residual.SetZero();
    return residual;
}

// The n x n identity in compressed rows.
OwningSparseMatrix SparseIdentity(int32_t n) {
    // For n = 3 the pointers are 0, 1, 2, 3 and the indices 0, 1, 2: row i holds one entry, on the
    // diagonal.
    DynamicArray<int> pointers;
    DynamicArray<int> indices;
    DynamicArray<float> values;
    pointers.resize(size_t(n) + 1);
    indices.resize(size_t(n));
    values.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
        pointers[size_t(i)] = i;
        indices[size_t(i)] = i;
        values[size_t(i)] = 1.0f;
    }
    // The closing pointer equals the entry count; for n = 0 it is the only one written.
    pointers[size_t(n)] = n;
    return OwningSparseMatrix(n, std::move(pointers), std::move(indices), std::move(values));
}

} // namespace

// A sparse matrix loses only its values. Its index arrays stay, so the next assembly finds the
// same pattern to write into.
void SetValuesToZero(DResidualMatrix& matrix) {
    std::visit(
        [](auto& m) {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                m.SetZero();
            } else {
                std::fill(m._v.begin(), m._v.end(), 0.0f);
            }
        },
        matrix);
}

// The view has the same alternative index as the matrix, so code that switches on the index can
// treat both alike.
DResidualView MakeDResidualView(const DResidualMatrix& matrix) {
    switch (matrix.index()) {
    case 0:
        return DResidualView(std::in_place_index<0>, MakeConstView(std::get<0>(matrix)));
    case 1:
        return DResidualView(std::in_place_index<1>, MakeConstView(std::get<1>(matrix)));
    case 2:
        return DResidualView(std::in_place_index<2>, MakeConstView(std::get<2>(matrix)));
    case 3:
        return DResidualView(std::in_place_index<3>, std::get<3>(matrix).ConstView());
    // A variant left valueless by an exception reports variant_npos as its index and ends up here.
    default:
        throw std::bad_variant_access();
    }
}

int32_t GetNumRows(const DResidualMatrix& matrix) {
    return std::visit([](const auto& m) { return int32_t(m.Rows()); }, matrix);
}

BaseSnle::~BaseSnle() = default;

// Members are initialised in declaration order, so fullResidual has to be declared before
// fullDResidual: it reads the row count from the argument that the latter moves away. The reduced
// derivative starts as an empty block matrix.
ActorSnle::ActorSnle(DResidualMatrix fullDResidualIn, std::optional<PreconditionerType> fullHint)
    : fullResidual(ZeroResidual(fullDResidualIn)), fullDResidual(std::move(fullDResidualIn)),
      fullPreconditionerHint(fullHint), reducedDResidual(OwningBlockSparseMatrix<3>()) {
    // Only the pattern of the matrix passed in is of use; whatever values came with it are
    // dropped.
    SetValuesToZero(fullDResidual);
}

ActorSnle::ActorSnle(DResidualMatrix fullDResidualIn, DResidualMatrix reducedDResidualIn,
                     std::optional<PreconditionerType> fullHint, std::optional<PreconditionerType> reducedHint)
    : ActorSnle(std::move(fullDResidualIn), fullHint) {
    // The row count is taken here, before the next line moves the matrix away.
    reducedResidual = ZeroResidual(reducedDResidualIn);
    reducedDResidual = std::move(reducedDResidualIn);
    SetValuesToZero(reducedDResidual);
    reducedPreconditionerHint = reducedHint;
    useReduced = true;
}

ActorSnle::~ActorSnle() = default;

// Quantities that were not requested keep their values, because UpdateObjResDRes strikes out those
// that are still current. The full and reduced forms are cleared together, whatever useReduced
// says.
void ActorSnle::ResetForAssembly(const AssemblyParams& params) {
    if (params.assembleObjective) {
        objective = 0.0;
    }
    if (params.assembleResidual) {
        fullResidual.SetZero();
        reducedResidual.SetZero();
    }
    if (params.assembleDResidual) {
        SetValuesToZero(fullDResidual);
        SetValuesToZero(reducedDResidual);
    }
}

InteractionSnle::~InteractionSnle() = default;

// Clears the pieces in place and keeps both lists, so the number of pieces and their patterns
// survive from one assembly to the next.
void InteractionSnle::ResetForAssembly(const AssemblyParams& params) {
    if (params.assembleObjective) {
        objective = 0.0;
    }
    if (params.assembleResidual) {
        for (SnleResidualPiece& piece : residuals) {
            piece.values.SetZero();
        }
    }
    if (params.assembleDResidual) {
        for (SnleDResidualPiece& piece : dresiduals) {
            SetValuesToZero(piece.matrix);
        }
    }
}

// The solution and the increment have separate sizes, so they need not match entry by entry. How
// an increment acts on the solution is therefore left to the onPostNewIncrement callback.
template <typename T>
SnleProblem<T>::SnleProblem(int32_t dofsSize, int32_t solutionSize, SnleProblemFunctions<T>&& functions)
    : _solution(solutionSize), _increment(dofsSize), _functions(std::move(functions)),
      _condensedDResidual(std::in_place_index<0>) {}

template <typename T> SnleProblem<T>::~SnleProblem() = default;

// Condenses on the first call after a derivative assembly and serves the cached matrix afterwards.
// The returned view refers to _condensedDResidual, so do not keep it across a later condensation.
template <typename T> DResidualView SnleProblem<T>::GetDResidual() const {
    if (_condensedDResidualStale) {
        CompleteActorBlocks();
        // The operator's lists and the condensed matrix's arrays are kept from the last
        // condensation and refilled, so that a derivative of the same pattern allocates nothing.
        GetOperators(_condenseOperators);
        CondensedMatrix<T> condensed;
        // Only the alternative at index 2 is handed over for reuse; with another one, condensed
        // starts out default-constructed.
        if (auto* rows = std::get_if<2>(&_condensedDResidual)) {
            condensed.template emplace<2>(std::move(*rows));
        }
        _condenseOperators.CondenseFullMatrixInto(condensed);
        // The storage moved out above returns here along with the new values, ready for the next
        // condensation.
        std::visit([this](auto&& m) { _condensedDResidual = std::move(m); }, std::move(condensed));
        _condensedDResidualStale = false;
    }
    return MakeDResidualView(_condensedDResidual);
}

// Shortcut past condensation: if a single actor block spans the whole system, its own matrix is
// already the full derivative. An identity block, an interaction or a block that does not cover
// exactly the DOFs 0 to n gives nullopt, and the caller has to use GetDResidual.
template <typename T> std::optional<DResidualView> SnleProblem<T>::SoleActorDResidual() const {
    if (actorDResiduals.size() != 1 || !_identityBlocks.empty() || !interactionDResiduals.empty()) {
        return std::nullopt;
    }
    const DResidualEntry& entry = actorDResiduals.front();
    const int32_t n = GetDofsSize();
    if (entry.offset != 0 || GetNumRows(entry.matrix.get()) != n) {
        return std::nullopt;
    }
    CompleteActorBlocks();
    return MakeDResidualView(entry.matrix.get());
}

template <typename T> IslandOperators<T> SnleProblem<T>::GetOperators() const {
    IslandOperators<T> ops;
    GetOperators(ops);
    return ops;
}

template <typename T> void SnleProblem<T>::GetOperators(IslandOperators<T>& ops) const {
    ops.Refill([this](auto& actors, auto& interactions, auto& slots, auto& hints) {
        FillOperators(actors, interactions, slots, hints);
    });
}

template <typename T>
void SnleProblem<T>::FillOperators(std::vector<typename IslandOperators<T>::ActorEntry>& actors,
                                   std::vector<typename IslandOperators<T>::InteractionEntry>& interactions,
                                   std::vector<typename IslandOperators<T>::PreconditionerSlot>& slots,
                                   std::vector<std::optional<PreconditionerType>>& hints) const {
    actors.reserve(actorDResiduals.size() + _identityBlocks.size());
    // Both lists ascend by offset: merge them. The preconditioner slots follow the actor list;
    // identity blocks take their own slot, without a hint.
    const bool withPreconditioners = actorPreconditioners.size() == actorDResiduals.size();
    size_t identity = 0;
    // Runs one step past the last actor, with INT32_MAX as the offset, to flush the identity
    // blocks behind it. With actors at 0 and 9 and identity blocks at 6 and 12, the order becomes
    // 0, 6, 9, 12.
    for (size_t j = 0; j <= actorDResiduals.size(); ++j) {
        const int32_t offset = j < actorDResiduals.size() ? actorDResiduals[j].offset : INT32_MAX;
        for (; identity < _identityBlocks.size() && _identityBlocks[identity].offset < offset; ++identity) {
            const IdentityBlock& block = _identityBlocks[identity];
            actors.emplace_back(block.offset, DResidualView(std::in_place_index<2>, MakeConstView(block.matrix)));
            if (withPreconditioners) {
                // This method is const, yet the slot needs write access so that a preconditioner
                // can be kept in the block itself; hence the cast.
                slots.emplace_back(const_cast<IdentityBlock&>(block).preconditioner);
                hints.emplace_back(std::nullopt);
            }
        }
        if (j == actorDResiduals.size()) {
            break;
        }
        actors.emplace_back(offset, MakeDResidualView(actorDResiduals[j].matrix.get()));
        if (withPreconditioners) {
            slots.emplace_back(actorPreconditioners[j].slot);
            hints.emplace_back(actorPreconditioners[j].hint);
        }
    }
    interactions.reserve(interactionDResiduals.size());
    for (const InteractionDResidualEntry& entry : interactionDResiduals) {
        interactions.push_back({entry.rOffset, entry.cOffset, MakeDResidualView(entry.matrix.get()),
                                entry.symmetricPair});
    }
}

template <typename T> void SnleProblem<T>::ScaleIncrement(T factor) {
    T* data = _increment.Data();
    for (int32_t i = 0; i < _increment.Rows(); ++i) {
        data[i] *= factor;
    }
}

// Does not add the increment to the solution itself: the callback has that task.
// _condensedDResidualStale is left alone because it follows the assembled blocks, not the
// solution.
template <typename T> void SnleProblem<T>::UpdateSolution() {
    if (_functions.onPostNewIncrement) {
        _functions.onPostNewIncrement(*this);
    }
    _currentDerivative.reset();
    _solutionChangedSinceLastAssembly = true;
    _objectiveStale = true;
    _residualStale = true;
}

// With notify false the callback does not run and the stale flags keep their state, so
// UpdateObjective and UpdateResidual may still take earlier values as current. Such a caller has
// to follow up with OnPostNewSolution or InvalidateCachedData.
template <typename T> void SnleProblem<T>::SetSolution(ConstVectorView x, bool notify) {
    _solution = x;
    _currentDerivative.reset();
    if (notify) {
        OnPostNewSolution();
    }
}

template <typename T> void SnleProblem<T>::OnPostNewSolution() {
    if (_functions.onPostNewSolution) {
        _functions.onPostNewSolution(*this);
    }
    // The flags are raised after the callback, so anything assembled inside it counts as stale
    // too.
    _currentDerivative.reset();
    _solutionChangedSinceLastAssembly = true;
    _objectiveStale = true;
    _residualStale = true;
}

// The single gate to the assembly callback. The objective and residual are dropped from the
// request while they are current, but a requested derivative is assembled again each time, with no
// check against _currentDerivative.
template <typename T> void SnleProblem<T>::UpdateObjResDRes(const AssemblyParams& params) {
    AssemblyParams p = params;
    p.assembleObjective = params.assembleObjective && _objectiveStale;
    p.assembleResidual = params.assembleResidual && _residualStale;
    // A residual-only request is widened to include the derivative if _derivativeWithResidual
    // holds the same settings, so one pass yields both. If the residual is still current, nothing
    // is widened.
    if (p.assembleResidual && !p.assembleDResidual && _derivativeWithResidual.has_value() &&
        p.gradTarget == GradTarget::CurrentState &&
        *_derivativeWithResidual == DerivativeSettings{p.projectPsd, p.saturationHessian}) {
        p.assembleDResidual = true;
    }
    // Tells the callback that a derivative at this same state may be requested next. It stays
    // false when the derivative is already part of this pass, including when the step above added
    // it.
    p.derivativeMayFollow = p.assembleResidual && !p.assembleDResidual && p.gradTarget == GradTarget::CurrentState &&
                            (params.derivativeMayFollow || _derivativeMayFollow);
    if (!p.assembleObjective && !p.assembleResidual && !p.assembleDResidual) {
        return;
    }
    _functions.assemble(*this, p);
    ++(p.assembleDResidual ? _assemblyCounts.withDerivative : _assemblyCounts.withoutDerivative);
    // The record of settings vouches for a derivative at the current state only. With another
    // gradient target the matrices hold something else, so the record is left empty.
    if (p.assembleDResidual) {
        _currentDerivative.reset();
        if (p.gradTarget == GradTarget::CurrentState) {
            _currentDerivative = DerivativeSettings{p.projectPsd, p.saturationHessian};
        }
    }
    // Has to come before RebuildIdentityBlocks, which walks the actors in ascending order, and
    // before FillOperators merges the lists.
    if (p.assembleResidual || p.assembleDResidual) {
        SortActors();
    }
    // Lowered only after the callback has returned, so the flag is still raised while assembly
    // runs.
    _solutionChangedSinceLastAssembly = false;
    if (p.assembleObjective) {
        _objectiveStale = false;
    }
    if (p.assembleResidual) {
        _residualStale = false;
        ComputeFullResidual(_residual);
    }
    // New actor blocks may have other offsets or sizes, so the gaps are checked again before
    // anyone condenses.
    if (p.assembleDResidual) {
        RebuildIdentityBlocks();
        _condensedDResidualStale = true;
    }
}

template <typename T> void SnleProblem<T>::UpdateObjective() {
    AssemblyParams p;
    p.assembleObjective = true;
    p.projectPsd = true;
    UpdateObjResDRes(p);
}

template <typename T> void SnleProblem<T>::UpdateResidual() {
    AssemblyParams p;
    p.assembleResidual = true;
    // This setting matters even though no derivative is requested: UpdateObjResDRes compares it
    // with _derivativeWithResidual when deciding whether to assemble both together.
    p.projectPsd = true;
    UpdateObjResDRes(p);
}

template <typename T>
void SnleProblem<T>::UpdateDResidual(bool projectPsd, const SaturationHessianParams& saturationHessian) {
    AssemblyParams p;
    p.assembleDResidual = true;
    p.projectPsd = projectPsd;
    p.saturationHessian = saturationHessian;
    UpdateObjResDRes(p);
}

template <typename T> void SnleProblem<T>::SortActors() {
    // The entries come in the island's actor order, which is its offset order unless an actor's
    // offset changed: each list is sorted only when it is not in order already.
    const auto byOffset = [](const auto& a, const auto& b) { return a.offset < b.offset; };
    const auto sort = [&byOffset](auto& list) {
        if (!std::is_sorted(list.begin(), list.end(), byOffset)) {
            std::sort(list.begin(), list.end(), byOffset);
        }
    };
    sort(actorResiduals);
    sort(actorDResiduals);
    sort(actorConvergenceWeights);
    // FillOperators pairs entry j here with actorDResiduals[j], so both lists must end in the same
    // order. That relies on distinct offsets, as std::sort does not preserve the order of ties.
    sort(actorPreconditioners);
}

// Actor segments are copied first and interaction segments added on top. The order matters, since
// a copy would wipe out contributions added earlier.
template <typename T> void SnleProblem<T>::ComputeFullResidual(Vector& out) const {
    // Sized to all DOFs and cleared: rows of actors left out of the solve stay 0, so their
    // increment is 0 rather than whatever the storage held.
    const int32_t n = GetDofsSize();
    out.Resize(n);
    out.SetZero();
    T* data = out.Data();
    for (const ResidualEntry& entry : actorResiduals) {
        const Vector& r = entry.residual.get();
        // The sum is taken in 64 bits so that a large offset cannot wrap around and pass the test.
        // With n = 12, three rows at offset 9 just fit, while at offset 10 they do not.
        TARVO_ASSERT_MSG(entry.offset >= 0 && int64_t(entry.offset) + r.Rows() <= n,
                         "Actor residual segment [%d, %d) lies outside the %d DOFs.", entry.offset,
                         int(entry.offset + r.Rows()), n);
        // Repeats the condition so that, if execution continues past the assertion, the segment is
        // skipped and nothing is written outside the vector.
        if (entry.offset < 0 || int64_t(entry.offset) + r.Rows() > n) {
            continue;
        }
        std::copy(r.Data(), r.Data() + r.Rows(), data + entry.offset);
    }
    for (const ResidualEntry& entry : interactionResiduals) {
        const Vector& r = entry.residual.get();
        TARVO_ASSERT_MSG(entry.offset >= 0 && int64_t(entry.offset) + r.Rows() <= n,
                         "Interaction residual segment [%d, %d) lies outside the %d DOFs.", entry.offset,
                         int(entry.offset + r.Rows()), n);
        if (entry.offset < 0 || int64_t(entry.offset) + r.Rows() > n) {
            continue;
        }
        // Interactions act on rows that belong to actors, and several may share a row, so they
        // accumulate.
        for (int32_t i = 0; i < r.Rows(); ++i) {
            data[entry.offset + i] += r.Data()[i];
        }
    }
}

// Goes further than OnPostNewSolution by also forcing a new condensation, and runs no callback.
template <typename T> void SnleProblem<T>::InvalidateCachedData() {
    _currentDerivative.reset();
    _solutionChangedSinceLastAssembly = true;
    _objectiveStale = true;
    _residualStale = true;
    _condensedDResidualStale = true;
}

// Only the derivative record is dropped. An objective or residual that is marked current stays so,
// and is served until the solution changes or InvalidateCachedData is called.
template <typename T>
void SnleProblem<T>::SetAssemblyFunction(std::function<void(SnleProblem<T>&, const AssemblyParams&)> f) {
    std::swap(_functions.assemble, f);
    _currentDerivative.reset();
}

// A DOF without an actor would leave an empty row in the condensed matrix. The identity there,
// with a residual of 0, gives an increment of 0. With 12 DOFs and three-row actors at 0 and 6, the
// gaps are three rows at 3 and three at 9.
template <typename T> void SnleProblem<T>::RebuildIdentityBlocks() {
    // The gaps between the (sorted) actor blocks and after the last one, up to the DOF count.
    // Walked twice: once to compare with the blocks held (the usual case: the layout did not
    // change, and nothing is built), once to build them when it did.
    const auto forEachGap = [this](const auto& visit) {
        int32_t covered = 0;
        const auto gap = [&](int32_t end) {
            if (end > covered) {
                visit(covered, end - covered);
            }
        };
        for (const DResidualEntry& entry : actorDResiduals) {
            gap(entry.offset);
            // The maximum keeps covered from moving back when a block ends before an earlier one
            // does.
            covered = std::max(covered, entry.offset + GetNumRows(entry.matrix.get()));
        }
        gap(GetDofsSize());
    };
    size_t numGaps = 0;
    bool same = true;
    forEachGap([&](int32_t offset, int32_t rows) {
        // The count is tested before the index is used, so extra gaps cannot read past the list.
        same = same && numGaps < _identityBlocks.size() && _identityBlocks[numGaps].offset == offset &&
               _identityBlocks[numGaps].matrix.Rows() == rows;
        ++numGaps;
    });
    // Keep the existing blocks (and their preconditioners) when the layout is unchanged.
    if (same && numGaps == _identityBlocks.size()) {
        return;
    }
    std::deque<IdentityBlock> blocks;
    // One changed gap rebuilds the whole list, so the preconditioners of unchanged gaps are given
    // up too.
    forEachGap([&](int32_t offset, int32_t rows) { blocks.push_back({offset, SparseIdentity(rows), nullptr}); });
    _identityBlocks = std::move(blocks);
}

// Evaluates the problem one step away from x0, the step being whatever the caller left in
// _increment, then returns to x0. The stale flags are raised again on the way back, so the next
// request assembles anew.
template <typename T> double SnleProblem<T>::EvaluatePerturbed(const Vector& x0, Vector* residualOut) {
    OnPostNewIncrement();
    UpdateObjective();
    // Copied before the later calls, which may assemble and overwrite the member.
    const double objectiveHere = objective;
    if (residualOut) {
        UpdateResidual();
        *residualOut = _residual;
    }
    SetSolution(x0.ConstView(), true);
    return objectiveHere;
}

// Checks the residual against differences of the objective, and the derivative against differences
// of the residual, one DOF at a time. It evaluates the problem twice per DOF, so it suits small
// systems.
template <typename T> void SnleProblem<T>::ConsistencyCheckResDRes(float step, int32_t printCount) {
    UpdateResidual();
    AssemblyParams exact;
    exact.assembleDResidual = true;
    exact.saturationHessian = SaturationHessianParams{false, false, false};
    UpdateObjResDRes(exact);

    // Both are copies because the probes below overwrite the members.
    const Vector x0(_solution);
    const Vector r0(_residual);
    const int32_t n = GetDofsSize();
    // Taken once, at x0. The loop does not call GetDResidual, so the condensed matrix keeps these
    // values even if a perturbed residual brings a new derivative with it.
    const DResidualView derivative = GetDResidual();
    const int32_t printed = std::min(n, printCount);
    float sumA = 0.0f;
    float sumDelta = 0.0f;
    float sumR = 0.0f;
    float sumE = 0.0f;
    Vector plus;
    Vector minus;
    Vector column(n);
    Vector fd(n);
    // This pointer is used across the callbacks, so they must not resize _increment.
    T* increment = _increment.Data();
    for (int32_t l = 0; l < n; ++l) {
        // The probes lie half a step to either side, so they are one full step apart and the
        // differences are divided by step. With step = 0.01 they sit at +0.005 and -0.005, and
        // inverse is 100.
        std::fill(increment, increment + n, T(0));
        increment[l] = step / 2;
        const double ePlus = EvaluatePerturbed(x0, &plus);
        std::fill(increment, increment + n, T(0));
        increment[l] = step * -0.5f;
        const double eMinus = EvaluatePerturbed(x0, &minus);

        const float inverse = 1.0f / step;
        for (int32_t i = 0; i < n; ++i) {
            fd.Data()[i] = (plus.Data()[i] - minus.Data()[i]) * inverse;
        }
        // The increment now serves as the unit vector of DOF l, so applying the derivative to it
        // yields column l.
        std::fill(increment, increment + n, T(0));
        increment[l] = 1;
        Apply<float>(derivative, _increment.ConstView(), column.View());
        const double g = (ePlus - eMinus) / double(step);

        if (l < printCount) {
            TARVO_LOG(LogChannel::Info, "res ( %i ) | Analytical: %.10e, Finite Difference: %.10e", l,
                      double(r0.Data()[l]), g);
            for (int32_t i = 0; i < printed; ++i) {
                TARVO_LOG(LogChannel::Info, "Dres ( %i,%i ) | Analytical: %.10e, Finite Difference: %.10e", i, l,
                          double(column.Data()[i]), double(fd.Data()[i]));
            }
        }
        // Summed over the loop, these give squared Frobenius norms of the derivative and of its
        // error, including columns that were not printed.
        for (int32_t j = 0; j < n; ++j) {
            const float a = column.Data()[j];
            sumA += a * a;
            sumDelta += (a - fd.Data()[j]) * (a - fd.Data()[j]);
        }
        const float rl = r0.Data()[l];
        sumR += rl * rl;
        sumE += (rl - float(g)) * (rl - float(g));
    }
    // The smallest normal float keeps a zero norm's ratio finite.
    constexpr float kTiny = 1.1754944e-38f;
    const float e = std::sqrt(sumE);
    const float r = std::sqrt(sumR);
    const float delta = std::sqrt(sumDelta);
    const float a = std::sqrt(sumA);
    TARVO_LOG(LogChannel::Info, "res ratio: %.4e (%.4e / %.4e). Dres ratio: %.4e (%.4e / %.4e)",
              double(e / (r + kTiny)), double(e), double(r), double(delta / (a + kTiny)), double(delta), double(a));
}

// Cheaper check with two evaluations whatever the size: along the normalised residual, the slope
// of the objective must equal the residual's norm. Returns the relative error.
template <typename T> float SnleProblem<T>::ConsistencyCheckResNorm(float step, VerbosityLevel level) {
    const Vector x0(_solution);
    UpdateResidual();
    const int32_t n = GetDofsSize();
    float sum = 0.0f;
    for (int32_t i = 0; i < _residual.Rows(); ++i) {
        sum += _residual.Data()[i] * _residual.Data()[i];
    }
    float rho = std::sqrt(sum);
    constexpr float kEpsilon = 1.1920929e-7f;
    // The floor keeps both divisions by rho finite when the residual is zero.
    if (rho <= kEpsilon) {
        rho = kEpsilon;
    }
    // Gives an increment of length step / 2. For a residual of (3, 4) and step = 0.1, rho is 5,
    // alpha 0.01 and the increment (0.03, 0.04), of length 0.05.
    const float alpha = step / (rho + rho);
    for (int32_t i = 0; i < n; ++i) {
        _increment.Data()[i] = alpha * _residual.Data()[i];
    }
    const double ePlus = EvaluatePerturbed(x0, nullptr);
    // Flips the first probe's increment in place, which relies on the callbacks having left it
    // unchanged.
    for (int32_t i = 0; i < n; ++i) {
        _increment.Data()[i] = -_increment.Data()[i];
    }
    const double eMinus = EvaluatePerturbed(x0, nullptr);
    const float d = float((ePlus - eMinus) / double(step));
    const float error = std::fabs(rho - d);
    const float ratio = error / rho;
    if (int32_t(level) >= int32_t(VerbosityLevel::Verbose)) {
        TARVO_LOG(LogChannel::Info,
                  "\nConsistencyCheckResNorm: ||res|| = %.10e, finite diff = %.10e, error = %.10e, ratio = %.4e\n",
                  double(rho), double(d), double(error), double(ratio));
    }
    return ratio;
}

// The member definitions are in this source file, so another scalar type needs its own
// instantiation here.
template class SnleProblem<float>;

} // namespace tarvo
