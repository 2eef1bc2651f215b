/*
 * Factors and solves the reduced block of one articulated robot as a preconditioner, preferring a
 * recursion over the joint tree to a matrix factor. An assembly runs BeginTreeFactor before the
 * joint terms are added and FinishTreeFactor after them, or hands a laid-out system to
 * FactorJointSpace; both usually note only what to factor, and the first read does the work
 * through FactorIfPending. The island then calls PrepareExactSolve to put its records on the joint
 * blocks, or Update, which falls back to a dense LU or an inverse. The current mode decides which
 * factor Apply, FactorFailed and FailureStatus read. Pending work keeps pointers to the registry,
 * link blocks and reduced block, so these must stay in place and unchanged until it is done.
 */
#include "articulated/tarvo_articulated_tree_prec.h"

#include "articulated/tarvo_articulated_joint_space.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_snle.h"

namespace tarvo::articulated {

namespace {

// Declared ahead for the methods below, which build the system from the registry. The result
// points into `blocks`, so that vector must outlive the system and must not be resized while it is
// in use.
TreeSystem TreeSystemOf(const Registry& registry, entt::entity actor, std::vector<const float*>& blocks);

// Whether an interaction record's rows and columns both meet the block [o, o + n).
template <typename Record> bool Meets(const Record& record, int32_t o, int32_t n) {
    // Half-open ranges: for o = 6 and n = 6, a record of 3 rows at row 10 meets the rows (10 < 12
    // and 6 < 13), while one starting at row 12 does not. The columns must pass the same test, so
    // a coupling block beside the diagonal block does not count.
    return record.rOffset < o + n && o < record.rOffset + GetNumRows(record.matrix) && record.cOffset < o + n &&
           o < record.cOffset + GetNumCols(record.matrix);
}

// Whether an interaction record (contact in the robot's coordinates, say) lands on the block
// [offset, offset + n): the recursion knows nothing of it.
bool AnyInteractionOn(const ActorMatrixInfo<float>& info, int32_t n) {
    if (info.interactionMatrices == nullptr) {
        return false;
    }
    return std::any_of(info.interactionMatrices->begin(), info.interactionMatrices->end(),
                       [&](const auto& record) { return Meets(record, info.actorOffset, n); });
}

} // namespace

// Widens a float block to double, column by column, and factors the copy; the source is left as it
// is. A block that is not square sets the order to 0, so a later Solve writes nothing.
TreeFactorStatus DenseDoubleFactor::Factor(const ConstDenseMatrixViewOf<float>& block) {
    const int32_t n = block.Rows();
    if (block.Cols() != n) {
        _n = 0;
        return _status = TreeFactorStatus::BadLayout;
    }
    _lu.resize(size_t(n) * size_t(n));
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t r = 0; r < n; ++r) {
            _lu[size_t(r) + size_t(n) * size_t(c)] = double(block(r, c));
        }
    }
    _n = n;
    return FactorInPlace();
}

// Takes over the caller's storage instead of copying it. The order is set before the size check,
// so after BadLayout a Solve still fills n entries with zero.
TreeFactorStatus DenseDoubleFactor::Factor(std::vector<double>&& block, int32_t n) {
    _lu = std::move(block);
    _n = n;
    if (_lu.size() != size_t(n) * size_t(n)) {
        return _status = TreeFactorStatus::BadLayout;
    }
    return FactorInPlace();
}

TreeFactorStatus DenseDoubleFactor::Factor(const double* block, int32_t n) {
    _lu.assign(block, block + size_t(n) * size_t(n));
    _n = n;
    return FactorInPlace();
}

// Tries the symmetric LDL^T kernel first and falls back to the pivoted LU. `_symmetric` records
// which of the two layouts `_lu` holds, and Solve chooses its substitution by it.
TreeFactorStatus DenseDoubleFactor::FactorSymmetric(const double* block, int32_t n) {
    _lu.assign(block, block + size_t(n) * size_t(n));
    _n = n;
    _symmetric = true;
    // The engine's small-panel kernel, which refuses a vanishing or non-finite pivot: the pivoted
    // factor then decides, and tells a singular block from one that is not finite.
    if (details::LdltFactorize<double, 4>(_lu.data(), n, n, false) != 0) {
        // The kernel works in place and may have overwritten part of the block before refusing it,
        // so the LU has to start from a fresh copy.
        _lu.assign(block, block + size_t(n) * size_t(n));
        return FactorInPlace();
    }
    return _status = TreeFactorStatus::Factored;
}

// Right-looking LU with partial pivoting on the column-major `_lu`: the multipliers end up below
// the diagonal and U on and above it. Clearing `_symmetric` first matters on the fallback from
// FactorSymmetric, since Solve would otherwise read the LU as an LDL^T factor.
TreeFactorStatus DenseDoubleFactor::FactorInPlace() {
    _symmetric = false;
    const int32_t n = _n;
    _pivots.resize(size_t(n));
    double largest = 0.0;
    // One pass both refuses infinities and NaNs and finds the largest magnitude, which makes the
    // pivot test below relative to the block's scale.
    for (const double v : _lu) {
        if (!std::isfinite(v)) {
            return _status = TreeFactorStatus::NotFinite;
        }
        largest = std::max(largest, std::abs(v));
    }
    const auto at = [this, n](int32_t r, int32_t c) -> double& { return _lu[size_t(r) + size_t(n) * size_t(c)]; };
    for (int32_t c = 0; c < n; ++c) {
        int32_t pivot = c;
        for (int32_t r = c + 1; r < n; ++r) {
            if (std::abs(at(r, c)) > std::abs(at(pivot, c))) {
                pivot = r;
            }
        }
        _pivots[size_t(c)] = pivot;
        // The comparison is negated so that a NaN produced during elimination also counts as
        // singular. An all-zero block fails here too: its largest entry is 0, and 0 > 0 is false.
        if (!(std::abs(at(pivot, c)) > kPivotFloor * largest)) {
            return _status = TreeFactorStatus::Singular;
        }
        if (pivot != c) {
            // The exchange covers all n columns, including the multipliers already stored to the
            // left. Solve depends on this when it applies the exchanges up front.
            for (int32_t j = 0; j < n; ++j) {
                std::swap(at(c, j), at(pivot, j));
            }
        }
        const double d = at(c, c);
        for (int32_t r = c + 1; r < n; ++r) {
            at(r, c) /= d;
        }
        for (int32_t j = c + 1; j < n; ++j) {
            const double u = at(c, j);
            if (u == 0.0) {
                continue;
            }
            for (int32_t r = c + 1; r < n; ++r) {
                at(r, j) -= at(r, c) * u;
            }
        }
    }
    return _status = TreeFactorStatus::Factored;
}

// Returns zeros unless the factor succeeded, so a failed block gives no direction instead of
// garbage. The work is done in a double scratch copy, so b and x may be the same array.
void DenseDoubleFactor::Solve(const float* b, float* x) const {
    if (_status != TreeFactorStatus::Factored) {
        std::fill(x, x + _n, 0.0f);
        return;
    }
    const int32_t n = _n;
    _scratch.assign(b, b + n);
    double* y = _scratch.data();
    if (_symmetric) {
        details::LdltSolve<double>(_lu.data(), n, n, y);
        for (int32_t i = 0; i < n; ++i) {
            x[i] = float(y[i]);
        }
        return;
    }
    const auto at = [this, n](int32_t r, int32_t c) { return _lu[size_t(r) + size_t(n) * size_t(c)]; };
    // The factorisation exchanged whole rows, its multipliers with them: every exchange first.
    for (int32_t c = 0; c < n; ++c) {
        // For the block with rows (0, 2) and (4, 0) and b = (2, 4), column 0 took row 1 as pivot:
        // y becomes (4, 2), and the substitutions give x = (1, 1).
        std::swap(y[c], y[_pivots[size_t(c)]]);
    }
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t r = c + 1; r < n; ++r) {
            y[r] -= at(r, c) * y[c];
        }
    }
    for (int32_t c = n - 1; c >= 0; --c) {
        y[c] /= at(c, c);
        for (int32_t r = 0; r < c; ++r) {
            y[r] -= at(r, c) * y[c];
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        x[i] = float(y[i]);
    }
}

namespace {

// J^T diag(H_i) J + D in double, each link's rows read over the columns that move it.
std::vector<double> DenseBlockOf(const TreeSystem& system) {
    const int32_t n = system.jacobianCols;
    std::vector<double> k(size_t(n) * size_t(n), 0.0);
    std::vector<double> hj(6 * size_t(n));
    // The bound stops at the first link whose six rows are not all in the Jacobian. A null link
    // block contributes nothing.
    for (size_t l = 0; l < system.parents.size() && int64_t(6 * l + 6) <= system.jacobianRows; ++l) {
        const float* h = system.linkBlocks[l];
        if (h == nullptr) {
            continue;
        }
        // The Jacobian is stored by rows, six to a link: with n = 9, link 2 starts at entry 6 * 2
        // * 9 = 108. The link blocks and the result are stored by columns.
        const float* rows = system.jacobian + 6 * int64_t(l) * n;
        // Finds the span from the first to the last column with a nonzero entry: nonzeros in
        // columns 0 and 7 give [0, 8), zeros between them included. A link that no dof moves keeps
        // lo = n and hi = 0, so the loops below do not run. `hj` holds old values outside the
        // span, and nothing reads them there.
        int32_t lo = n;
        int32_t hi = 0;
        for (int32_t r = 0; r < 6; ++r) {
            for (int32_t c = 0; c < n; ++c) {
                if (rows[int64_t(r) * n + c] != 0.0f) {
                    lo = std::min(lo, c);
                    hi = std::max(hi, c + 1);
                }
            }
        }
        for (int32_t a = 0; a < 6; ++a) {
            for (int32_t c = lo; c < hi; ++c) {
                double sum = 0.0;
                for (int32_t b = 0; b < 6; ++b) {
                    sum += double(h[a + 6 * b]) * double(rows[int64_t(b) * n + c]);
                }
                hj[size_t(a) * size_t(n) + size_t(c)] = sum;
            }
        }
        for (int32_t c = lo; c < hi; ++c) {
            for (int32_t r = lo; r < hi; ++r) {
                double sum = 0.0;
                for (int32_t a = 0; a < 6; ++a) {
                    sum += double(rows[int64_t(a) * n + r]) * hj[size_t(a) * size_t(n) + size_t(c)];
                }
                k[size_t(r) + size_t(n) * size_t(c)] += sum;
            }
        }
    }
    if (!system.jointBlocks.empty()) {
        for (size_t j = 0; j < system.dofInfos.size(); ++j) {
            const ArticulatedDofInfo& d = system.dofInfos[j];
            const int32_t size = std::max(0, d.GetSize());
            if (d.offset < 0 || d.offset + size > n) {
                continue;
            }
            const double* block = system.jointBlocks.data() + system.jointBlockOffsets[j];
            for (int32_t c = 0; c < size; ++c) {
                for (int32_t r = 0; r < size; ++r) {
                    k[size_t(d.offset + r) + size_t(n) * size_t(d.offset + c)] += block[r + size * c];
                }
            }
        }
    }
    return k;
}

} // namespace

// Drops what the previous assembly left pending, since its pointers may refer to blocks that are
// about to be rewritten. With `_exactCurrent` false, no old factor passes for this assembly's own:
// unless one of the Factor methods runs, PrepareExactSolve refuses and Update factors the block it
// is given.
void TreeActorPrec::BeginAssembly(const CTreeSolveTestHooks* hooks) {
    _hooks = hooks != nullptr ? *hooks : CTreeSolveTestHooks{};
    _exactCurrent = false;
    _factorPending = false;
    _pendingDense = nullptr;
    _deferredFromSystem = false;
    _incompleteBlock = nullptr;
    _treeFormBlock = nullptr;
}

// Keeps only addresses. The block holds everything but the links' projected terms until
// CompleteBlock adds them, so it must not move or be read as complete before then.
void TreeActorPrec::DeferProjection(const Registry& registry, entt::entity actor, Matrix<float, -1, -1>& block) {
    _registry = &registry;
    _actor = actor;
    _incompleteBlock = &block;
}

// Adds the deferred link terms to the block, for a reader that needs its entries. Returns true
// only when the block was replaced by a new dense matrix, which makes earlier views of it invalid;
// false means it was completed in place or nothing was waiting. The pending pointer is cleared
// first, so a second call does not add the terms twice.
bool TreeActorPrec::CompleteBlock() {
    // (A projection that turned the block dense since the assembly formed the whole block itself.)
    if (_treeFormBlock != nullptr && HoldsTreeForm(*_treeFormBlock)) {
        DResidualMatrix& block = *_treeFormBlock;
        _treeFormBlock = nullptr;
        const int32_t n = _pendingSystem.jacobianCols;
        // The joint blocks first, the projection added on them: the dense path's order of sums.
        Matrix<float, -1, -1> whole(n, n);
        whole.SetZero();
        for (int32_t j = 0; j < int32_t(_jointSize.size()); ++j) {
            for (int32_t c = 0; c < _jointSize[size_t(j)]; ++c) {
                // Only the joints' diagonal blocks are copied from the tree form; the remaining
                // entries start at zero and are filled by the projection.
                for (int32_t r = 0; r < _jointSize[size_t(j)]; ++r) {
                    const int32_t first = _jointFirst[size_t(j)];
                    whole(first + r, first + c) = ReducedValue(block, first + r, first + c);
                }
            }
        }
        const bool projected = GetNumRows(block) == n && ProjectTreeBlocks(_pendingSystem, whole.Data()) ==
                                                             TreeFactorStatus::Factored;
        TARVO_ASSERT_MSG(projected, "The robot's tree no longer matches its block.");
        static_cast<void>(projected);
        block = std::move(whole);
        _wholeBlockRead = true;
        compound::CountWholeBlockFormed();
        return true;
    }
    if (_incompleteBlock == nullptr) {
        return false;
    }
    Matrix<float, -1, -1>& block = *_incompleteBlock;
    _incompleteBlock = nullptr;
    // A system handed over by FactorJointSpace is projected directly. Otherwise the block came
    // through DeferProjection, and the system is read again from the registry.
    const bool projected = _deferredFromSystem
                               ? block.Rows() == _pendingSystem.jacobianCols &&
                                     block.Cols() == _pendingSystem.jacobianCols &&
                                     ProjectTreeBlocks(_pendingSystem, block.Data()) == TreeFactorStatus::Factored
                               : ProjectLinkBlocksOverTree(*_registry, _actor, block, true);
    TARVO_ASSERT_MSG(projected, "The robot's tree no longer matches its block.");
    static_cast<void>(projected);
    return false;
}

// Multiplies by the block through the tree's factor, so the block need not be formed for a
// product. On false `out` is untouched and the caller has to use the block itself.
bool TreeActorPrec::MultiplyBlock(const float* in, float* out) const {
    FactorIfPending();
    if (!BlockIncomplete() || _mode != Mode::Tree || !_factor.CanMultiply()) {
        return false;
    }
    const int32_t n = _factor.NumDofs();
    _productIn.assign(in, in + n);
    _productOut.resize(size_t(n));
    _factor.Multiply(_productIn.data(), _productOut.data());
    if (_additionsTaken) {
        // The factor's joint blocks hold the island's records on them too: the block alone.
        for (size_t j = 0; j < _jointSize.size(); ++j) {
            // The factor stands for K + A, with A the records' additions, so A * in is taken off
            // again. Each joint has a slot of 36 doubles, packed by columns of its own size k:
            // joint 2 with k = 3 keeps row 1, column 2 at 72 + 1 + 3 * 2 = 79.
            const int32_t k = _jointSize[j];
            const int32_t first = _jointFirst[j];
            for (int32_t c = 0; c < k; ++c) {
                for (int32_t r = 0; r < k; ++r) {
                    _productOut[size_t(first + r)] -=
                        _jointAdditions[36 * j + size_t(r) + size_t(k) * size_t(c)] * _productIn[size_t(first + c)];
                }
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        out[i] = float(_productOut[size_t(i)]);
    }
    return true;
}

// Builds the maps between dofs and joints. A joint of 6 dofs at offset 0 and one of 1 dof at
// offset 6 give `_dofJoint` = 0, 0, 0, 0, 0, 0, 1. A joint outside the block or with more than 6
// dofs keeps size 0 and its dofs stay at -1, which makes PrepareExactSolve refuse records on them.
void TreeActorPrec::LayOutJoints(const TreeSystem& system) {
    const int32_t n = system.jacobianCols;
    _dofJoint.assign(size_t(std::max(n, 0)), -1);
    _jointFirst.assign(system.dofInfos.size(), 0);
    _jointSize.assign(system.dofInfos.size(), 0);
    for (size_t j = 0; j < system.dofInfos.size(); ++j) {
        const ArticulatedDofInfo& d = system.dofInfos[j];
        const int32_t k = std::max(0, d.GetSize());
        if (d.offset < 0 || d.offset + k > n || k > 6) {
            continue;
        }
        _jointFirst[j] = d.offset;
        _jointSize[j] = k;
        for (int32_t c = 0; c < k; ++c) {
            _dofJoint[size_t(d.offset + c)] = int32_t(j);
        }
    }
}

// The dense reference is factored at once from a block formed here, while the tree's factor waits
// for its first read. The stored system is a set of views, so what it points to must still hold
// the same values then.
void TreeActorPrec::FactorTree(const TreeSystem& system) {
    LayOutJoints(system);
    _additionsTaken = false;
    _pendingRegistry = nullptr;
    if (_hooks.denseReference) {
        _mode = Mode::DenseReference;
        _denseBase = DenseBlockOf(system);
        _denseDouble.FactorSymmetric(_denseBase.data(), system.jacobianCols);
        _exactCurrent = true;
        if (!FactorFailed()) {
            // A success re-arms the warning, so ReportFailedBlockSolves logs the next failure
            // again. The tree branch leaves this to FactorIfPending, because asking FactorFailed
            // here would force the deferred factor.
            failureReported = false;
        }
    } else {
        _mode = Mode::Tree;
        _pendingSystem = system;
        _factorPending = true;
        _exactCurrent = true;
    }
}

// Defers even the gathering of the system: only the registry and actor are kept, and
// FactorIfPending reads the components later. The joint maps are therefore those of an earlier
// system until that read.
void TreeActorPrec::FactorTreeOf(const Registry& registry, entt::entity actor) {
    if (_hooks.denseReference) {
        TreeSystem system = TreeSystemOf(registry, actor, linkBlocks);
        system.jointBlocks = jointBlocks.Blocks();
        system.jointBlockOffsets = jointBlocks.Offsets();
        FactorTree(system);
        return;
    }
    _additionsTaken = false;
    _mode = Mode::Tree;
    _pendingRegistry = &registry;
    _pendingActor = actor;
    _factorPending = true;
    _exactCurrent = true;
}

// For a caller that already has the system. `dense` is used only up to kDenseDofs dofs and is kept
// as a pointer until the first read. `deferred`, when given, is a block still lacking its link
// terms, in tree form or as a dense matrix; at most one of the two pending pointers is set for it.
void TreeActorPrec::FactorJointSpace(const TreeSystem& system, const double* dense, DResidualMatrix* deferred) {
    _additionsTaken = false;
    _pendingRegistry = nullptr;
    _pendingSystem = system;
    _pendingSystem.jointBlocks = jointBlocks.Blocks();
    _pendingSystem.jointBlockOffsets = jointBlocks.Offsets();
    LayOutJoints(_pendingSystem);
    const bool denseFactor = dense != nullptr && system.jacobianCols <= kDenseDofs;
    _mode = denseFactor ? Mode::DenseReference : Mode::Tree;
    _pendingDense = denseFactor ? dense : nullptr;
    _factorPending = true;
    _exactCurrent = true;
    _deferredFromSystem = deferred != nullptr;
    _treeFormBlock = deferred != nullptr && HoldsTreeForm(*deferred) ? deferred : nullptr;
    _incompleteBlock = deferred != nullptr ? std::get_if<Matrix<float, -1, -1>>(deferred) : nullptr;
}

// Runs the factor an assembly left waiting, whichever way it was recorded. This writes members
// from a const method without a lock, so the first read of an object must not come from two
// threads at once.
void TreeActorPrec::FactorIfPending() const {
    if (!_factorPending) {
        return;
    }
    // Never a const object (its actor owns it): the first read finishes the assembly's factor.
    auto& self = const_cast<TreeActorPrec&>(*this);
    // Cleared before the work, because FactorFailed below calls this method again and would
    // otherwise recurse without end.
    self._factorPending = false;
    if (_mode == Mode::DenseReference && _pendingDense != nullptr) {
        // The block as the assembly formed it and the joint blocks it added: the base that
        // records are added to later.
        const int32_t n = _pendingSystem.jacobianCols;
        self._denseBase.assign(_pendingDense, _pendingDense + size_t(n) * size_t(n));
        for (size_t j = 0; j < _jointSize.size() && j < _pendingSystem.jointBlockOffsets.size(); ++j) {
            const int32_t k = _jointSize[j];
            const int32_t first = _jointFirst[j];
            const double* block = _pendingSystem.jointBlocks.data() + _pendingSystem.jointBlockOffsets[j];
            for (int32_t c = 0; c < k; ++c) {
                for (int32_t r = 0; r < k; ++r) {
                    self._denseBase[size_t(first + r) + size_t(n) * size_t(first + c)] += block[r + k * c];
                }
            }
        }
        self._pendingDense = nullptr;
        self._denseDouble.FactorSymmetric(_denseBase.data(), n);
        if (!FactorFailed()) {
            self.failureReported = false;
        }
        return;
    }
    if (_pendingRegistry != nullptr) {
        // The link pointers go into the member `linkBlocks`, not a local vector, because
        // `_pendingSystem` keeps viewing them after this call, for instance when CompleteBlock
        // projects the blocks.
        TreeSystem system = TreeSystemOf(*_pendingRegistry, _pendingActor, self.linkBlocks);
        system.jointBlocks = jointBlocks.Blocks();
        system.jointBlockOffsets = jointBlocks.Offsets();
        self._pendingSystem = system;
        self._pendingRegistry = nullptr;
        self.LayOutJoints(system);
    }
    self._factor.Factor(_pendingSystem);
    if (!FactorFailed()) {
        self.failureReported = false;
    }
}

// Brings the assembly's factor up to date with the island's records on this block. False means the
// records do not fit the joints' diagonal blocks, or no factor of this assembly exists, so the
// caller needs another way to factor, such as Update. True says only that the factor was
// attempted: FactorFailed tells whether it succeeded.
bool TreeActorPrec::PrepareExactSolve(const ActorMatrixInfo<float>& info, bool recordsOnBlock) {
    if (!_exactCurrent || (_mode != Mode::Tree && _mode != Mode::DenseReference)) {
        return false;
    }
    // Must come before `_dofJoint` is read, since a factor deferred by FactorTreeOf lays out its
    // joints only here.
    FactorIfPending();
    const int32_t o = info.actorOffset;
    const int32_t n = int32_t(_dofJoint.size());
    bool any = false;
    if (recordsOnBlock && info.interactionMatrices != nullptr) {
        _jointAdditions.assign(36 * _jointSize.size(), 0.0);
        for (const auto& record : *info.interactionMatrices) {
            if (!Meets(record, o, n)) {
                continue;
            }
            const int32_t rows = GetNumRows(record.matrix);
            const int32_t cols = GetNumCols(record.matrix);
            const auto* sparse = std::get_if<SparseMatrixView<float const>>(&record.matrix);
            // Only a sparse record without a symmetric pair and lying wholly inside the block can
            // be taken. One that reaches past the block also couples another actor's dofs, which a
            // joint block cannot hold.
            if (sparse == nullptr || record.symmetricPair.has_value() || record.rOffset < o ||
                record.rOffset + rows > o + n || record.cOffset < o || record.cOffset + cols > o + n) {
                return false;
            }
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t row = record.rOffset + r - o;
                for (int32_t e = sparse->_ptr[size_t(r)]; e < sparse->_ptr[size_t(r) + 1]; ++e) {
                    const float v = sparse->_v[size_t(e)];
                    if (v == 0.0f) {
                        continue;
                    }
                    const int32_t col = record.cOffset + sparse->_idx[size_t(e)] - o;
                    const int32_t joint = _dofJoint[size_t(row)];
                    // Both dofs must belong to one joint, as an entry between two joints would
                    // break the sparsity the recursion relies on. Zero entries were passed over
                    // above, so a stored zero between two joints does no harm.
                    if (joint < 0 || _dofJoint[size_t(col)] != joint) {
                        return false;
                    }
                    const int32_t first = _jointFirst[size_t(joint)];
                    // With joint 1 covering dofs 6 to 8, an entry at row 7, column 8 goes to 36 +
                    // 1 + 3 * 2 = 43. Entries that fall on the same place add up.
                    _jointAdditions[36 * size_t(joint) + size_t(row - first) +
                                    size_t(_jointSize[size_t(joint)]) * size_t(col - first)] += double(v);
                    any = true;
                }
            }
        }
    }
    // Without records now or in the current factor, the factor already fits. If earlier records
    // were taken and none are left, the code below factors again to remove them.
    if (!any && !_additionsTaken) {
        return true;
    }
    _additionsTaken = any;
    if (_mode == Mode::Tree) {
        _factor.Refactor(any ? Span<const double>(_jointAdditions.data(), _jointAdditions.size())
                             : Span<const double>());
    } else {
        // The sum is formed in a separate buffer, so `_denseBase` stays free of records and those
        // of successive calls do not pile up.
        std::vector<double>& block = _denseWithAdditions;
        block.assign(_denseBase.begin(), _denseBase.end());
        for (size_t j = 0; any && j < _jointSize.size(); ++j) {
            const int32_t k = _jointSize[j];
            const int32_t first = _jointFirst[j];
            for (int32_t c = 0; c < k; ++c) {
                for (int32_t r = 0; r < k; ++r) {
                    block[size_t(first + r) + size_t(n) * size_t(first + c)] +=
                        _jointAdditions[36 * j + size_t(r) + size_t(k) * size_t(c)];
                }
            }
        }
        _denseDouble.FactorSymmetric(block.data(), n);
    }
    if (!FactorFailed()) {
        failureReported = false;
    }
    return true;
}

// Solves with the factor of the current mode, finishing a deferred one first. Tree solves write
// the scratch members even though the method is const, so one object serves one solve at a time.
void TreeActorPrec::Apply(const ConstVector& in, const Vector& out) const {
    switch (_mode) {
    case Mode::Tree: {
        FactorIfPending();
        // Solved in double and kept: the float answer is its rounding.
        const int32_t rows = _factor.NumDofs();
        _lastRhs.assign(in.Data(), in.Data() + rows);
        _lastSolution.resize(size_t(rows));
        _factor.Solve(_lastRhs.data(), _lastSolution.data());
        for (int32_t i = 0; i < rows; ++i) {
            out.Data()[i] = float(_lastSolution[size_t(i)]);
        }
        // Solves again and multiplies back to keep the worst relative residual |Kx - b| / |b|. For
        // b = (3, 4) and Kx = (3, 4.5) it is sqrt(0.25 / 25) = 0.1. A zero right-hand side is left
        // out, as it would divide by zero.
        if (_hooks.checkSolves && _factor.CanMultiply()) {
            // In double throughout: the float rounding of x is not the recursion's.
            const int32_t n = _factor.NumDofs();
            std::vector<double> b(in.Data(), in.Data() + n);
            _productIn.resize(size_t(n));
            _factor.Solve(b.data(), _productIn.data());
            _productOut.resize(size_t(n));
            _factor.Multiply(_productIn.data(), _productOut.data());
            double residual = 0.0;
            double norm = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                const double b = double(in.Data()[i]);
                residual += (_productOut[size_t(i)] - b) * (_productOut[size_t(i)] - b);
                norm += b * b;
            }
            if (norm > 0.0) {
                _worstSolveResidual = std::max(_worstSolveResidual, std::sqrt(residual / norm));
            }
        }
        return;
    }
    case Mode::DenseReference:
    case Mode::DenseDouble:
        FactorIfPending();
        _denseDouble.Solve(in.Data(), out.Data());
        return;
    case Mode::Inverse:
        // Nothing formed an inverse yet (no assembly factored the block, no island read it).
        if (_inverse == nullptr) {
            std::fill(out.Data(), out.Data() + out.Rows(), 0.0f);
            return;
        }
        _inverse->Apply(in, out);
        return;
    }
}

// Tells whether a working factor of order n from the current assembly is in use. FactorFailed
// finishes a pending factor, so the order compared below is the current one. The modes set by
// Update answer false even though `_exactCurrent` may still be true, since their factors were not
// made by the assembly.
bool TreeActorPrec::HoldsAssemblysFactor(int32_t n) const {
    if (!_exactCurrent || FactorFailed()) {
        return false;
    }
    switch (_mode) {
    case Mode::Tree:
        return _factor.NumDofs() == n;
    case Mode::DenseReference:
        return _denseDouble.Order() == n;
    case Mode::DenseDouble:
    case Mode::Inverse:
        return false;
    }
    return false;
}

// Like the tree branch of Apply, but without rounding the input or the answer to float. In the
// other modes it returns false and leaves `out` untouched.
bool TreeActorPrec::SolveExactlyInDouble(const double* in, double* out) const {
    if (_mode != Mode::Tree) {
        return false;
    }
    FactorIfPending();
    const int32_t rows = _factor.NumDofs();
    _lastRhs.assign(in, in + rows);
    _lastSolution.resize(size_t(rows));
    _factor.Solve(_lastRhs.data(), _lastSolution.data());
    std::copy(_lastSolution.begin(), _lastSolution.end(), out);
    return true;
}

// Outside the inverse mode each row of the answer depends on the whole right-hand side, so the
// full system is solved into scratch and only the range is copied: rBegin = 3 and rEnd = 5 write
// entries 3 and 4 of `out`.
void TreeActorPrec::Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const {
    if (_mode == Mode::Inverse) {
        if (_inverse == nullptr) {
            std::fill(out.Data() + range.rBegin, out.Data() + range.rEnd, 0.0f);
            return;
        }
        _inverse->Apply(in, out, range);
        return;
    }
    // Whole blocks only (SupportsRangedApply): a ranged call still gets its rows right.
    rangedScratch.resize(size_t(in.Rows()));
    Apply(in, Vector(rangedScratch.data(), in.Rows()));
    std::copy(rangedScratch.begin() + range.rBegin, rangedScratch.begin() + range.rEnd, out.Data() + range.rBegin);
}

// Only an inverse can work row by row; the tree and dense factors need complete substitutions, so
// a ranged call to them repeats the whole solve.
bool TreeActorPrec::SupportsRangedApply() const {
    return _mode == Mode::Inverse && _inverse != nullptr && _inverse->SupportsRangedApply();
}

bool TreeActorPrec::RangedApplyIsCollective() const {
    return _mode == Mode::Inverse && _inverse != nullptr && _inverse->RangedApplyIsCollective();
}

// Called with the island's view of the block. The assembly's factor is kept if the block stands
// alone; otherwise the block is completed and factored here, by LU when it is dense without
// interactions and through the inverse in the remaining cases.
void TreeActorPrec::Update(const ActorMatrixInfo<float>& info) {
    const int32_t n = GetNumRows(*info.actorMatrix);
    const bool treeForm = _treeFormBlock != nullptr;
    const bool alone = (treeForm || std::holds_alternative<ConstDenseMatrixViewOf<float>>(*info.actorMatrix)) &&
                       !AnyInteractionOn(info, n);
    if (alone && _exactCurrent && (_mode == Mode::Tree || _mode == Mode::DenseReference)) {
        return;
    }
    // Read before CompleteBlock, which clears the member. The view in `info` still refers to the
    // old tree form, so after a replacement `read` must point to a new view; `completed` is
    // declared out here to live as long as `read`.
    DResidualMatrix* block = _treeFormBlock;
    // A block completed into new storage is read through a view of that storage.
    AnyMatrixView<float> completed;
    ActorMatrixInfo<float> read = info;
    if (CompleteBlock() && block != nullptr) {
        completed = MakeDResidualView(*block);
        read.actorMatrix = &completed;
    }
    const auto* dense = std::get_if<ConstDenseMatrixViewOf<float>>(read.actorMatrix);
    // The assembly's waiting factor is dropped: the mode changes below, and running it later would
    // be wasted or would overwrite the new dense factor.
    _factorPending = false;
    if (alone && dense != nullptr) {
        _mode = Mode::DenseDouble;
        _denseDouble.Factor(*dense);
    } else {
        _mode = Mode::Inverse;
        if (_inverse == nullptr) {
            _inverse = std::make_unique<SymInverseActorPrec<float>>(read);
        } else {
            _inverse->Update(read);
        }
    }
    if (!FactorFailed()) {
        failureReported = false;
    }
}

const Matrix<float, -1, -1>* TreeActorPrec::DenseInverse() const {
    return _mode == Mode::Inverse && _inverse != nullptr ? _inverse->DenseInverse() : nullptr;
}

// Not a plain query: in the tree and dense modes it first runs a pending factor. The test hook can
// report failure even where the factor succeeded.
bool TreeActorPrec::FactorFailed() const {
    switch (_mode) {
    case Mode::Tree:
        FactorIfPending();
        return _hooks.failFactorisations || _factor.Status() != TreeFactorStatus::Factored;
    case Mode::DenseReference:
    case Mode::DenseDouble:
        FactorIfPending();
        return _hooks.failFactorisations || _denseDouble.Status() != TreeFactorStatus::Factored;
    case Mode::Inverse:
        // A singular block leaves the zero inverse: no direction comes from it either.
        return _hooks.failFactorisations || (_inverse != nullptr && _inverse->FactorFailed());
    }
    return false;
}

// Gives the factor's own reason where it has one. A failure forced by the hook or coming from the
// inverse has no status here and is reported as Singular.
TreeFactorStatus TreeActorPrec::FailureStatus() const {
    FactorIfPending();
    if (_mode == Mode::Tree && _factor.Status() != TreeFactorStatus::Factored) {
        return _factor.Status();
    }
    if ((_mode == Mode::DenseReference || _mode == Mode::DenseDouble) &&
        _denseDouble.Status() != TreeFactorStatus::Factored) {
        return _denseDouble.Status();
    }
    return FactorFailed() ? TreeFactorStatus::Singular : TreeFactorStatus::Factored;
}

// Begin and End bracket the assembly of the joint terms and leave their difference. Begin stores
// the negated entries and End adds the new ones: an entry going from 5 to 7.5 becomes -5 + 7.5 =
// 2.5, what was added in between. Whatever the block already held is cancelled.
void JointBlockDelta::Begin(const DResidualMatrix& reduced, Span<const ArticulatedDofInfo> dofInfos) {
    _blocks.clear();
    _offsets.clear();
    const int32_t n = GetNumRows(reduced);
    for (const ArticulatedDofInfo& d : dofInfos) {
        _offsets.push_back(int64_t(_blocks.size()));
        const int32_t k = std::max(0, d.GetSize());
        for (int32_t c = 0; c < k; ++c) {
            for (int32_t r = 0; r < k; ++r) {
                // A joint outside the block still pushes its k * k zeros, so its place in
                // `_blocks` has the size its dof count implies.
                const bool inside = d.offset >= 0 && d.offset + k <= n;
                _blocks.push_back(inside ? -double(ReducedValue(reduced, d.offset + r, d.offset + c)) : 0.0);
            }
        }
    }
}

// Needs the dof infos Begin was given, in the same order, since blocks are matched by index.
// Joints outside the block are skipped and keep their zeros.
void JointBlockDelta::End(const DResidualMatrix& reduced, Span<const ArticulatedDofInfo> dofInfos) {
    const int32_t n = GetNumRows(reduced);
    for (size_t j = 0; j < dofInfos.size() && j < _offsets.size(); ++j) {
        const ArticulatedDofInfo& d = dofInfos[j];
        const int32_t k = std::max(0, d.GetSize());
        if (d.offset < 0 || d.offset + k > n) {
            continue;
        }
        double* block = _blocks.data() + _offsets[j];
        for (int32_t c = 0; c < k; ++c) {
            for (int32_t r = 0; r < k; ++r) {
                block[r + k * c] += double(ReducedValue(reduced, d.offset + r, d.offset + c));
            }
        }
    }
}

namespace {

// Cut to the number of parents, so there is never more than one dof info for each link of the
// tree.
Span<const ArticulatedDofInfo> TreeDofInfos(const Registry& registry, entt::entity actor) {
    const auto& infos = registry.get<CArticulatedBodyShape>(actor).shape->GetTables().jointDofInfos;
    return Span<const ArticulatedDofInfo>(infos.data(),
                                          std::min(infos.size(), registry.get<CArticulatedParents>(actor).value.size()));
}

const ::tarvo::Matrix<float, -1, -1>* ReducedBlock(const CActorSnle& out) {
    return std::get_if<::tarvo::Matrix<float, -1, -1>>(&out.reducedDResidual);
}

} // namespace

// Opens an assembly and creates the preconditioner on first use. It must run before the joint
// terms are added to the reduced block, because the snapshot taken here is what FinishTreeFactor
// subtracts.
void BeginTreeFactor(const Registry& registry, entt::entity actor, bool applies, CActorSnle& out) {
    auto* prec = dynamic_cast<TreeActorPrec*>(out.reducedPreconditioner.get());
    if (prec == nullptr) {
        // Another kind already serves the block: it stays (the island may hold it).
        if (out.reducedPreconditioner != nullptr) {
            return;
        }
        out.reducedPreconditioner = std::make_unique<TreeActorPrec>();
        prec = static_cast<TreeActorPrec*>(out.reducedPreconditioner.get());
    }
    // Done even when the recursion does not apply, so that a factor of the previous assembly is
    // not taken for the current one.
    prec->BeginAssembly(registry.try_get<CTreeSolveTestHooks>(actor));
    if (applies && (ReducedBlock(out) != nullptr || HoldsTreeForm(out.reducedDResidual))) {
        prec->jointBlocks.Begin(out.reducedDResidual, TreeDofInfos(registry, actor));
    }
}

namespace {

// The robot's tree, Jacobian and link blocks (by link index, null for a link without a dense
// 6x6 block) as the recursion reads them; no joint blocks.
TreeSystem TreeSystemOf(const Registry& registry, entt::entity actor, std::vector<const float*>& blocks) {
    compound::CountStoredJacobianUse();
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const size_t numLinks = parents.size();
    const auto& links = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value;
    const JacobianMatrix& J = registry.get<CArticulatedJacobian>(actor).value;
    blocks.assign(numLinks, nullptr);
    for (const entt::entity link : registry.get<CGroupMembers>(actor).actors) {
        // A link's dof offset is its first row in the full system, six rows to a link: offset 18
        // is link 3. Offsets that are negative, not a multiple of 6 or past the last link are
        // ignored, leaving a null entry that adds nothing.
        const int32_t first = registry.get<CDofOffset>(link).dofsOffset;
        const auto* block = std::get_if<::tarvo::Matrix<float, -1, -1>>(&registry.get<CActorSnle>(link).fullDResidual);
        if (block != nullptr && block->Rows() == 6 && block->Cols() == 6 && first >= 0 && first % 6 == 0 &&
            size_t(first / 6) < numLinks) {
            blocks[size_t(first / 6)] = block->Data();
        }
    }
    TreeSystem system;
    system.parents = Span<const int>(parents.data(), numLinks);
    system.dofInfos = TreeDofInfos(registry, actor);
    system.worldFromLink = Span<const TransformRT>(links.data(), std::min(numLinks, links.size()));
    system.jacobian = J.Data();
    system.jacobianRows = J.Rows();
    system.jacobianCols = J.Cols();
    system.linkBlocks = Span<const float* const>(blocks.data(), blocks.size());
    return system;
}

} // namespace

// Closes the assembly opened by BeginTreeFactor. With `deferred` the reduced block still lacks the
// links' projected terms, and either the preconditioner takes charge of them or they are added
// here.
void FinishTreeFactor(const Registry& registry, entt::entity actor, bool applies, bool deferred, CActorSnle& out) {
    auto* prec = dynamic_cast<TreeActorPrec*>(out.reducedPreconditioner.get());
    auto* reduced = std::get_if<::tarvo::Matrix<float, -1, -1>>(&out.reducedDResidual);
    if (prec == nullptr || !applies || reduced == nullptr) {
        // No recursion of the robot's own holds the links' blocks: they are projected now.
        if (deferred && reduced != nullptr) {
            ProjectLinkBlocksOverTree(registry, actor, *reduced, true);
        }
        return;
    }
    if (deferred) {
        prec->DeferProjection(registry, actor, *reduced);
    }
    // End must read the block before the deferred projection is added; otherwise the links' terms
    // would enter the joint blocks and be counted twice. It must also precede FactorTreeOf, which
    // may factor from those blocks at once.
    prec->jointBlocks.End(out.reducedDResidual, TreeDofInfos(registry, actor));
    prec->FactorTreeOf(registry, actor);
}

// Projects the link blocks onto the robot's dofs. With `add` the result goes on top of what the
// block holds, so a block of the wrong size is refused; without it the block is resized and
// cleared first.
bool ProjectLinkBlocksOverTree(const Registry& registry, entt::entity actor, Matrix<float, -1, -1>& reduced,
                               bool add) {
    std::vector<const float*> blocks;
    const TreeSystem system = TreeSystemOf(registry, actor, blocks);
    const int32_t n = system.jacobianCols;
    if (reduced.Rows() != n || reduced.Cols() != n) {
        if (add) {
            return false;
        }
        reduced.Resize(n, n);
    }
    if (!add) {
        reduced.SetZero();
    }
    return ProjectTreeBlocks(system, reduced.Data()) == TreeFactorStatus::Factored;
}

// Forms J^T * full by passing each link's force up to its parent instead of multiplying by the
// whole Jacobian. It returns false before touching `reduced` when the sizes, joint kinds or tree
// order do not fit, so the caller can project another way.
bool ProjectResidualOverTree(const Registry& registry, entt::entity actor, const Matrix<float, -1, 1>& full,
                             Matrix<float, -1, 1>& reduced) {
    const auto& types = registry.get<CArticulatedBodyShape>(actor).shape->GetTables().jointTypes;
    // The scratch vectors are kept per thread to avoid allocating on each call; assign and resize
    // fit them to the current robot.
    thread_local std::vector<const float*> blocks;
    const TreeSystem system = TreeSystemOf(registry, actor, blocks);
    const size_t n = system.parents.size();
    const int32_t d = system.jacobianCols;
    if (!system.Sized() || types.size() != n || system.jacobianRows != 6 * int64_t(n) ||
        int64_t(full.Rows()) < 6 * int64_t(n)) {
        return false;
    }
    // Per link its own joint's columns, its arm to its parent and its force, in double.
    thread_local std::vector<double> columns;
    thread_local std::vector<double> arms;
    thread_local std::vector<double> force;
    columns.assign(36 * n, 0.0);
    arms.assign(3 * n, 0.0);
    force.resize(6 * n);
    for (size_t i = 0; i < n; ++i) {
        const int parent = system.parents[i];
        const ArticulatedDofInfo& dofs = system.dofInfos[i];
        const int k = dofs.GetSize();
        // A parent must have a smaller index than its child, with -1 for a root, so that a pass
        // from the last link to the first meets children before their parents. A joint without
        // dofs is accepted and simply has no columns.
        if (!compound::TreeJointKind(types[i]) || parent >= int(i) || parent < -1 || k < 0 || k > 6 ||
            (k > 0 && (dofs.offset < 0 || dofs.offset + k > d))) {
            return false;
        }
        for (int c = 0; c < k; ++c) {
            for (int r = 0; r < 6; ++r) {
                columns[36 * i + size_t(r + 6 * c)] = system.OwnColumn(i, r, c);
            }
        }
        if (parent >= 0) {
            for (int c = 0; c < 3; ++c) {
                // The arm runs from the link to its parent: a parent at x = 1 and a link at x =
                // 1.5 give -0.5. Widening before subtracting avoids a further float rounding. A
                // root keeps a zero arm.
                arms[3 * i + size_t(c)] = double(system.worldFromLink[size_t(parent)].translation[c]) -
                                          double(system.worldFromLink[i].translation[c]);
            }
        }
        for (int r = 0; r < 6; ++r) {
            force[6 * i + size_t(r)] = double(full[int32_t(6 * i) + r]);
        }
    }
    reduced.Resize(d);
    reduced.SetZero();
    FoldForcesUpTheTree(system.parents, system.dofInfos, columns.data(), arms.data(), force.data(), reduced.Data());
    return true;
}

// Warns once per run of failures for each actor: `failureReported` mutes repeats until a factor
// succeeds and clears it. Actors without a tree preconditioner are passed over.
void ReportFailedBlockSolves(const Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        const auto* snle = registry.try_get<CActorSnle>(actor);
        auto* prec = snle == nullptr ? nullptr : dynamic_cast<TreeActorPrec*>(snle->reducedPreconditioner.get());
        // A recursion nothing read since its assembly took no part in the failed solve.
        if (prec == nullptr || prec->FactorPending() || !prec->FactorFailed() || prec->failureReported) {
            continue;
        }
        prec->failureReported = true;
        const TreeFactorStatus status = prec->FailureStatus();
        TARVO_LOG(LogChannel::Warning,
                  "Articulated actor '%s': the linear solve of its Newton step failed (%s); the step was not taken "
                  "and the actor keeps its state.",
                  ActorNameForMessages(registry, actor).c_str(),
                  status == TreeFactorStatus::NotFinite ? "a value is not finite" : "the system is singular");
    }
}

} // namespace tarvo::articulated
