#pragma once

// The exact solve of a robot's reduced block inside its island's linear solve: the tree
// recursion (tarvo_articulated_tree_solve.h) while the robot's terms couple links only through
// joints, a dense factor in double of a small robot's block formed in double (whatever its own
// constraints couple) or of the assembled block while other terms couple links (transmissions,
// prescribed dofs), and the block's single-precision inverse when an interaction record (contact
// in the robot's coordinates) lands on it, which neither of the two sees. An island whose
// unknowns are small robots alone solves with these; the island's own direct solve never reads
// them.

#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "articulated/tarvo_articulated_tree_solve.h"

namespace tarvo {
struct CActorSnle;
}

namespace tarvo::articulated {

// The joint-space terms of a robot's reduced block, read as the change they make to each joint's
// diagonal block of the reduced derivative (dense or in tree form): Begin before they are added,
// End after.
class JointBlockDelta {
public:
    void Begin(const DResidualMatrix& reduced, Span<const ArticulatedDofInfo> dofInfos);
    void End(const DResidualMatrix& reduced, Span<const ArticulatedDofInfo> dofInfos);
    Span<const double> Blocks() const { return Span<const double>(_blocks.data(), _blocks.size()); }
    Span<const int64_t> Offsets() const { return Span<const int64_t>(_offsets.data(), _offsets.size()); }

private:
    std::vector<double> _blocks;
    std::vector<int64_t> _offsets;
};

// LU with partial pivoting of a dense block, in double.
class DenseDoubleFactor {
public:
    // Factored, or Singular when a pivot is not above kPivotFloor times the largest entry, or
    // NotFinite. The block is n x n column-major.
    TreeFactorStatus Factor(const ConstDenseMatrixViewOf<float>& block);
    TreeFactorStatus Factor(std::vector<double>&& block, int32_t n);
    // From n x n doubles, column-major, into the factor's kept storage.
    TreeFactorStatus Factor(const double* block, int32_t n);
    // The same for a symmetric block, read from its lower triangle: L D L^T without pivoting
    // (half the work of the LU), the pivoted LU of the whole block where a pivot fails.
    TreeFactorStatus FactorSymmetric(const double* block, int32_t n);
    TreeFactorStatus Status() const { return _status; }
    int32_t Order() const { return _n; }
    void Solve(const float* b, float* x) const;

    static constexpr double kPivotFloor = 1e-13;

private:
    TreeFactorStatus FactorInPlace();

    std::vector<double> _lu;
    std::vector<int32_t> _pivots;
    mutable std::vector<double> _scratch;
    int32_t _n = 0;
    // Whether _lu holds L D L^T (FactorSymmetric) rather than the pivoted LU.
    bool _symmetric = false;
    TreeFactorStatus _status = TreeFactorStatus::BadLayout;
};

// What tests switch on for a robot (a component on the actor, read at every assembly).
struct CTreeSolveTestHooks {
    // The factorisations report a failure, as a singular joint's would.
    bool failFactorisations = false;
    // The block J^T H J + D is formed and factored densely in double where the recursion would
    // serve: a reference for it.
    bool denseReference = false;
    // Every solve of the recursion is checked against the product of its passes: the worst
    // relative residual |K x - b| / |b| is kept (TreeActorPrec::WorstSolveResidual).
    bool checkSolves = false;
    // The robot's system is formed by projecting its links' blocks through its stored Jacobian
    // even where the passes over its tree would form it: the reference for those passes.
    bool referencePath = false;
};

class TreeActorPrec final : public ActorPreconditioner<float> {
public:
    enum class Mode {
        // The recursion, factored on the first read after the assembly.
        Tree,
        // The block formed densely in double from the same terms, factored at the assembly.
        DenseReference,
        // The assembled single-precision block factored in double (terms that couple links
        // otherwise than through joints).
        DenseDouble,
        // The single-precision inverse of the block and the interaction records on it.
        Inverse,
    };
    Mode GetMode() const { return _mode; }

    void Apply(const ConstVector& in, const Vector& out) const override;
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override;
    bool SupportsRangedApply() const override;
    bool RangedApplyIsCollective() const override;
    void Update(const ActorMatrixInfo<float>& info) override;
    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }
    const Matrix<float, -1, -1>* DenseInverse() const override;
    bool FactorFailed() const override;
    bool SolvesBlockExactly() const override { return _exactCurrent; }
    // Whether Apply solves the robot's n x n block as its last assembly formed it, with the factor
    // that assembly made (the recursion's or the dense one in double, factored when first read):
    // not where that assembly made none (a robot whose island solves its block directly), whose
    // Apply would read nothing or an earlier block's factor.
    bool HoldsAssemblysFactor(int32_t n) const;
    // Interaction records that act within single joints (a joint limit's row on its dof) are
    // added to those joints' blocks and the block factored again; any other record on the block
    // leaves it to the island's iteration.
    bool PrepareExactSolve(const ActorMatrixInfo<float>& info, bool recordsOnBlock) override;
    // A block in tree form turns dense here (true): the links' projection plus its joint blocks.
    bool CompleteBlock() override;
    bool MultiplyBlock(const float* in, float* out) const override;
    // The recursion's solve kept in double (LastSolution), in the tree mode only.
    bool SolveExactlyInDouble(const double* in, double* out) const override;
    // Whether the assembled block still lacks the projection of the links' blocks.
    bool BlockIncomplete() const { return _incompleteBlock != nullptr || _treeFormBlock != nullptr; }
    // Whether something read a block in tree form whole: its robot's later assemblies form the
    // dense block (still without the links' projection, completed in place when read), so that a
    // reader that needs it every iteration does not turn it dense again each time.
    bool WholeBlockRead() const { return _wholeBlockRead; }

    // Why the factorisation failed; Factored when it did not.
    TreeFactorStatus FailureStatus() const;
    // Under CTreeSolveTestHooks::checkSolves, the worst relative residual of the solves so far.
    double WorstSolveResidual() const { return _worstSolveResidual; }
    // The recursion's last solve in double, whose rounding its float answer was (empty before
    // one): a long robot's pose takes the Newton direction from it (ExactIncrementOf).
    const std::vector<double>& LastSolution() const { return _lastSolution; }

    // The assembly's side (BeginTreeFactor, FinishTreeFactor).
    void BeginAssembly(const CTreeSolveTestHooks* hooks);
    void FactorTree(const TreeSystem& system);
    // The same for the robot's own tree, its system read from its components when first needed.
    void FactorTreeOf(const entt::basic_registry<entt::entity>& registry, entt::entity actor);
    // The block the assembly left without the links' projection, completed from the robot's
    // components when something reads it (until the next assembly).
    void DeferProjection(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                         Matrix<float, -1, -1>& block);
    // The same for a robot assembled in its joint coordinates: its system lies in the robot's
    // arrays (valid until its next assembly) with this assembly's joint blocks. A robot of at most
    // kDenseDofs dofs factors `dense` (its reduced block in double without the joint blocks,
    // column-major) in double, a larger one the recursion; both when first read. `deferred`: the
    // block (dense, or in tree form) lacks the links' projection, completed from the system when
    // read.
    void FactorJointSpace(const TreeSystem& system, const double* dense, DResidualMatrix* deferred);
    static constexpr int32_t kDenseDofs = 32;

    // Set when a failed solve has been reported; a factorisation that succeeds clears it.
    bool failureReported = false;
    // Whether the assembly's recursion has not been factored yet: nothing has read it since.
    bool FactorPending() const { return (_mode == Mode::Tree || _mode == Mode::DenseReference) && _factorPending; }
    // The assembly's scratch, kept so that a steady robot's iterations allocate nothing.
    JointBlockDelta jointBlocks;
    std::vector<const float*> linkBlocks;
    mutable std::vector<float> rangedScratch;

private:
    // The recursion is factored when its solve, product or status is first read, not at the
    // assembly: an island that solves its assembled block directly (a robot of 33 to 50 dofs, or
    // one sharing its island with other actors) never reads it.
    // The first read comes within the Newton iteration that assembled it, while the system's
    // views still hold that iterate.
    void FactorIfPending() const;

    void LayOutJoints(const TreeSystem& system);

    TreeFactor _factor;
    TreeSystem _pendingSystem;
    // Where a pending recursion's system is read from when it is factored (FactorTreeOf).
    const entt::basic_registry<entt::entity>* _pendingRegistry = nullptr;
    entt::entity _pendingActor = entt::null;
    bool _factorPending = false;
    // A pending dense factor's block (FactorJointSpace), and whether a deferred projection reads
    // the pending system rather than the robot's components.
    const double* _pendingDense = nullptr;
    bool _deferredFromSystem = false;
    DenseDoubleFactor _denseDouble;
    // The dense reference's block as the assembly formed it, for records added later.
    std::vector<double> _denseBase;
    // That block with the records on the joints' blocks added, kept so that refactoring it
    // allocates nothing.
    std::vector<double> _denseWithAdditions;
    // Per reduced dof its joint (link index), -1 for none; per link its first dof and count.
    std::vector<int32_t> _dofJoint;
    std::vector<int32_t> _jointFirst;
    std::vector<int32_t> _jointSize;
    // What records added to each joint's block: 36 values a link, as TreeFactor::Refactor reads.
    std::vector<double> _jointAdditions;
    bool _additionsTaken = false;
    // Whether this iteration's assembly factored the block (Tree or DenseReference).
    bool _exactCurrent = false;
    Mode _mode = Mode::Inverse;
    CTreeSolveTestHooks _hooks;
    std::unique_ptr<SymInverseActorPrec<float>> _inverse;
    const entt::basic_registry<entt::entity>* _registry = nullptr;
    entt::entity _actor = entt::null;
    Matrix<float, -1, -1>* _incompleteBlock = nullptr;
    // A block in tree form awaiting the links' projection, and whether one was ever completed.
    DResidualMatrix* _treeFormBlock = nullptr;
    bool _wholeBlockRead = false;
    mutable std::vector<double> _productIn;
    mutable std::vector<double> _productOut;
    mutable double _worstSolveResidual = 0.0;
    mutable std::vector<double> _lastRhs;
    mutable std::vector<double> _lastSolution;
};

using Registry = entt::basic_registry<entt::entity>;

// Around the joint-space terms of an assembly of the robot's reduced derivative: Begin before
// they are added (the robot's preconditioner is made on first use), Finish after, which factors
// this iteration's link blocks and joint terms. `applies`: the robot's terms couple links only
// through joints; otherwise the block is factored densely when the island asks.
// `deferred`: the assembly left the links' projection out of the dense block, for the robot's
// preconditioner to add when the block is read (TreeActorPrec::CompleteBlock).
void BeginTreeFactor(const Registry& registry, entt::entity actor, bool applies, CActorSnle& out);
void FinishTreeFactor(const Registry& registry, entt::entity actor, bool applies, bool deferred, CActorSnle& out);

// reduced += J^T diag(H_i) J (reduced zeroed first unless `add`) by ProjectTreeBlocks over the
// robot's links (their blocks as the link pass left them); false when its components do not
// describe a tree of the block's size.
bool ProjectLinkBlocksOverTree(const Registry& registry, entt::entity actor, Matrix<float, -1, -1>& reduced,
                               bool add = false);

// reduced = J^T full (the links' residuals, 6 a link in link order) by FoldForcesUpTheTree from
// the Jacobian's own columns and the link frames, as the joint-coordinate passes form it; false,
// reduced untouched, when a joint is not a tree joint or the components do not describe the tree.
bool ProjectResidualOverTree(const Registry& registry, entt::entity actor, const Matrix<float, -1, 1>& full,
                             Matrix<float, -1, 1>& reduced);

// After a stage whose linear solve failed: a Warning for each of the actors whose block solve
// failed, once until one of its factorisations succeeds again.
void ReportFailedBlockSolves(const Registry& registry, Span<const entt::entity> actors);

} // namespace tarvo::articulated
