#pragma once

// One system of nonlinear equations as the Newton solver sees it (SnleProblem): a solution, an
// increment, an objective, its gradient (the residual) and the residual's derivative. The problem
// computes none of them: its owner's assembly callback registers references to blocks that live
// elsewhere (registry components), and the problem builds from them, on request, the full residual,
// a block view of the derivative or one condensed derivative matrix. Staleness flags make repeated
// requests between solution changes free.
//
// The blocks themselves (BaseSnle, ActorSnle, InteractionSnle) are here too: every participant of
// an island's Newton iteration writes its objective, residual and derivative into one, and keeps
// its storage between passes (a pass zeroes values in place and the producer adds its terms).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_core/utils/no_copy.h"

namespace tarvo {

// What one assembly pass computes, and how. The problem passes the last three through unchanged;
// the assembly interprets them.
struct AssemblyParams {
    bool assembleObjective = false;
    bool assembleResidual = false;
    bool assembleDResidual = false;
    // The derivative projected to positive semi-definite.
    bool projectPsd = false;
    SaturationHessianParams saturationHessian;
    // What the assembly differentiates with respect to; the Newton solve always uses the current state.
    GradTarget gradTarget = GradTarget::CurrentState;
};

// How a derivative is assembled: projected or not, and which saturations get fitted Hessians.
struct DerivativeSettings {
    bool projectPsd = false;
    SaturationHessianParams saturationHessian;

    bool operator==(const DerivativeSettings& other) const {
        return projectPsd == other.projectPsd &&
               saturationHessian.contactFriction == other.saturationHessian.contactFriction &&
               saturationHessian.jointFriction == other.saturationHessian.jointFriction &&
               saturationHessian.constraintSaturation == other.saturationHessian.constraintSaturation;
    }
};

// A residual derivative: 3x3 block-sparse, 4x4 block-sparse, sparse or dense, in the alternative
// order of its read-only view DResidualView (code tests the index).
using DResidualMatrix =
    std::variant<OwningBlockSparseMatrix<3>, OwningBlockSparseMatrix<4>, OwningSparseMatrix, Matrix<float, -1, -1>>;

// Sets every stored value to zero and keeps the structure (block pattern, sparsity, dense shape).
// A derivative without an active alternative throws std::bad_variant_access.
TARVO_CORE_API void SetValuesToZero(DResidualMatrix& matrix);

// The read-only view of the same alternative; no value is copied.
TARVO_CORE_API DResidualView MakeDResidualView(const DResidualMatrix& matrix);

// Rows of the derivative in whichever alternative it holds.
TARVO_CORE_API int32_t GetNumRows(const DResidualMatrix& matrix);

// The root of the blocks.
class TARVO_CORE_API BaseSnle : public NoCopy {
public:
    BaseSnle() = default;
    BaseSnle(BaseSnle&&) = default;
    BaseSnle& operator=(BaseSnle&&) = default;
    virtual ~BaseSnle();

    // Clears what a pass with these requests accumulates into: the objective, the residual values,
    // the derivative values. Sizes and structures stay.
    virtual void ResetForAssembly(const AssemblyParams& params) = 0;

    // The block's contribution to the island's objective.
    double objective = 0.0;
    // The island assembly skips a block whose flag is false.
    bool useInSolver = true;
};

// The terms of one actor in its own DOFs, with an optional second, reduced form of the same
// system; the island takes the reduced form while UseReduced().
class TARVO_CORE_API ActorSnle : public BaseSnle {
public:
    // From the initial full derivative (its structure is kept, its values are zeroed) and the
    // preconditioner kind the block asks for, if any: a zero residual of as many rows, no
    // preconditioner, an empty reduced form.
    explicit ActorSnle(DResidualMatrix fullDResidual, std::optional<PreconditionerType> fullHint = std::nullopt);
    // Both forms, each built as above; the island takes the reduced one.
    ActorSnle(DResidualMatrix fullDResidual, DResidualMatrix reducedDResidual,
              std::optional<PreconditionerType> fullHint, std::optional<PreconditionerType> reducedHint);
    ActorSnle(ActorSnle&&) = default;
    ActorSnle& operator=(ActorSnle&&) = default;
    ~ActorSnle() override;

    void ResetForAssembly(const AssemblyParams& params) override;
    bool UseReduced() const { return useReduced; }

    Matrix<float, -1, 1> fullResidual;
    DResidualMatrix fullDResidual;
    // Made and updated by the island's per-actor preconditioner, kept between solves.
    std::unique_ptr<ActorPreconditioner<float>> fullPreconditioner;
    std::optional<PreconditionerType> fullPreconditionerHint;

    Matrix<float, -1, 1> reducedResidual;
    DResidualMatrix reducedDResidual;
    std::unique_ptr<ActorPreconditioner<float>> reducedPreconditioner;
    std::optional<PreconditionerType> reducedPreconditionerHint;

    bool useReduced = false;
};

// A residual piece placed at `offset` in the island's DOF vector.
struct SnleResidualPiece {
    int32_t offset = 0;
    Matrix<float, -1, 1> values;
};

// A derivative piece whose first row and column sit at (rOffset, cOffset) of the island's
// system. An off-diagonal piece carries a view of its transposed counterpart.
struct SnleDResidualPiece {
    int32_t rOffset = 0;
    int32_t cOffset = 0;
    DResidualMatrix matrix;
    std::optional<DResidualView> symmetricPair;
};

// Terms that couple DOFs of several actors or span a whole island.
class TARVO_CORE_API InteractionSnle : public BaseSnle {
public:
    InteractionSnle() = default;
    InteractionSnle(InteractionSnle&&) = default;
    InteractionSnle& operator=(InteractionSnle&&) = default;
    ~InteractionSnle() override;

    void ResetForAssembly(const AssemblyParams& params) override;

    std::vector<SnleResidualPiece> residuals;
    std::vector<SnleDResidualPiece> dresiduals;
};

template <typename T> class SnleProblem;

template <typename T> struct SnleProblemFunctions {
    // Fills the objective and the lists as the parameters request.
    std::function<void(SnleProblem<T>&, const AssemblyParams&)> assemble;
    // Propagates a new solution to the owner's state.
    std::function<void(SnleProblem<T>&)> onPostNewSolution;
    // Applies the current increment to the solution (and the owner's state).
    std::function<void(SnleProblem<T>&)> onPostNewIncrement;
    // Optional: writes into the increment the step that carries the current solution on at the
    // owner's current velocities, and says whether anything moves. A solve whose first check fails
    // tries that point as its start (NewtonSolver::Solve).
    std::function<bool(SnleProblem<T>&)> predictIncrement;
    // Optional, beside predictIncrement: whether a prediction may come for the solve about to start.
    // Where none may, the solve goes as one without a prediction. Unset: one may.
    std::function<bool(const SnleProblem<T>&)> mayPredictIncrement;
    // Optional: corrects a Newton direction (the solution d of D d = r, D the derivative last
    // assembled, r the current residual) where the owner knows parts of it better than a
    // single-precision solve does, such as the rigid motions of a free elastic body.
    std::function<void(SnleProblem<T>&, DenseVectorViewOf<T>)> correctDirection;
    // Optional: whether the owner corrects a rejected full step's trial point (correctTrial) in
    // the solve about to start. Unset: it does not.
    std::function<bool(const SnleProblem<T>&)> mayCorrectTrial;
    // Optional: writes into the increment a step from the current trial point (the full step of
    // the last direction, its residual assembled) back toward where the direction's linear model
    // put the parts it knows to be stiff; false when there is none.
    std::function<bool(SnleProblem<T>&)> correctTrial;
    // The fitted-Hessian choices the assembly reads: a choice it does not read leaves every
    // derivative as it is, so the solver's retry with all of them on repeats its first try when
    // the others are on already. All of them unless the owner says otherwise.
    SaturationHessianParams fittedHessianChoicesRead{true, true, true};
};

// Assembly passes a problem ran through its callback: those that assembled the derivative (with or
// without the residual) and those that did not (the residual and/or the objective alone).
struct SnleAssemblyCounts {
    int64_t withDerivative = 0;
    int64_t withoutDerivative = 0;
};

template <typename T> class TARVO_CORE_API SnleProblem {
public:
    using Vector = Matrix<T, -1, 1>;
    using ConstVectorView = ConstDenseVectorViewOf<T>;
    using VectorView = DenseVectorViewOf<T>;

    struct ResidualEntry {
        int32_t offset;
        std::reference_wrapper<const Vector> residual;
    };
    struct DResidualEntry {
        int32_t offset;
        std::reference_wrapper<const DResidualMatrix> matrix;
    };
    struct PreconditionerEntry {
        int32_t offset;
        std::reference_wrapper<std::unique_ptr<ActorPreconditioner<T>>> slot;
        std::optional<PreconditionerType> hint;
    };
    // An actor's per-DOF residual weights: at least as many as its residual segment has entries.
    // `spacing`, when given (as many entries), holds the float spacing of each DOF's pose
    // coordinate at the current solution: a Newton direction of a few spacings (root mean square
    // over the actor's DOFs) moves its pose by rounding only, so its residual stands at the
    // rounding floor.
    //
    // `nodeStride`, when positive, says the segment is a body of nodes, `nodeStride` DOFs each
    // with the node's three position coordinates first, that its forces between nodes cannot move
    // as a whole: their rounding has no net force, so the net residual along each axis must be
    // within the rounding of what resists a translation (inertia, contact) before the residual
    // counts as rounding; `positionSpacing` is then, for a body in contact, the spacing of its
    // largest position coordinate, which contacts round by (0 otherwise). A rigid body (six DOFs,
    // `nodeStride` 0) in contact has its coarsest translation spacing there, 0 when free. In both
    // each residual row must lie within 4 times its own row's floor, the most that rounding the
    // pose by its spacings can move it (newton::RowFloors, newton::RowsWithinRoundingFloor), to
    // count as rounding.
    //
    // `energyNorm` holds the actor also to the energy its Newton directions carry (a robot in
    // joint coordinates: the per-DOF test reads each joint against its own load and misses what
    // is left along the modes that move many links at once). `roundingEnergy`, when given, holds
    // the energy of rounding such an actor's pose as its last derivative assembly found it (a
    // robot's links rounded by their spacings): a direction whose decrement lies within it moves
    // the actor by rounding only.
    //
    // `oneHeavyPart`, with `energyNorm`, says one part of the actor outweighs the rest by far (a
    // robot dominated by a heavy link): its first direction's energy, the energy test's scale, is
    // that part's, and the directions that leave it in place carry little energy however far they
    // still are from their solution; its directions are then also judged by their size in the
    // actor's own coordinates (newton::DirectionWithinFirstTolerance).
    struct WeightsEntry {
        int32_t offset;
        std::reference_wrapper<const Vector> weights;
        const Vector* spacing = nullptr;
        int32_t nodeStride = 0;
        T positionSpacing = 0;
        bool energyNorm = false;
        const double* roundingEnergy = nullptr;
        bool oneHeavyPart = false;
    };
    struct InteractionDResidualEntry {
        int32_t rOffset;
        int32_t cOffset;
        std::reference_wrapper<const DResidualMatrix> matrix;
        std::optional<DResidualView> symmetricPair;
    };

    // Solution and increment are allocated, not initialised; everything is stale.
    SnleProblem(int32_t dofsSize, int32_t solutionSize, SnleProblemFunctions<T>&& functions);
    SnleProblem(const SnleProblem&) = delete;
    SnleProblem& operator=(const SnleProblem&) = delete;
    ~SnleProblem();

    const SaturationHessianParams& FittedHessianChoicesRead() const { return _functions.fittedHessianChoicesRead; }
    int32_t GetDofsSize() const { return _increment.Rows(); }
    int32_t GetSolutionSize() const { return _solution.Rows(); }
    ConstVectorView GetSolution() const { return _solution.ConstView(); }
    // The solver writes the step through this view.
    VectorView GetIncrement() const { return const_cast<Vector&>(_increment).View(); }
    double GetObjective() const { return objective; }
    ConstVectorView GetResidual() const { return _residual.ConstView(); }

    // The whole derivative condensed into one matrix, rebuilt at most once per derivative
    // assembly (or InvalidateCachedData).
    DResidualView GetDResidual() const;
    // The derivative as blocks, views only. DOF rows that no actor block covers (actors left out
    // of the solve) get identity blocks, so products and condensation keep their increment at 0.
    IslandOperators<T> GetOperators() const;
    // The same operator refilled into ops, in ops' storage.
    void GetOperators(IslandOperators<T>& ops) const;
    // The derivative itself when a single actor block covers every DOF (no identity block, no
    // interaction): it already is the condensed matrix, so a direct solver can read it in place.
    std::optional<DResidualView> SoleActorDResidual() const;

    // Fills the increment with the owner's constant-velocity step; false when there is none or
    // nothing moves (the increment is then unspecified).
    bool PredictIncrement() { return _functions.predictIncrement && _functions.predictIncrement(*this); }
    bool HasIncrementPrediction() const {
        return _functions.predictIncrement && (!_functions.mayPredictIncrement || _functions.mayPredictIncrement(*this));
    }
    void CorrectDirection(VectorView direction) {
        if (_functions.correctDirection) {
            _functions.correctDirection(*this, direction);
        }
    }
    bool MayCorrectTrial() const { return _functions.mayCorrectTrial && _functions.mayCorrectTrial(*this); }
    bool CorrectTrial() { return _functions.correctTrial && _functions.correctTrial(*this); }

    void ScaleIncrement(T factor);
    // Runs the increment callback; the solution changed.
    void UpdateSolution();
    void OnPostNewIncrement() { UpdateSolution(); }
    void SetSolution(ConstVectorView x, bool notify);
    void OnPostNewSolution();

    // Assembles what is requested and stale; a derivative request always assembles.
    void UpdateObjResDRes(const AssemblyParams& params);
    void UpdateObjective();
    void UpdateResidual();
    void UpdateDResidual(bool projectPsd, const SaturationHessianParams& saturationHessian);

    // Orders the four per-actor lists by DOF offset, so that index j names one actor in all of them.
    void SortActors();
    // The residual over all DOFs: actor segments copied, interaction segments added, rows that no
    // segment covers zero.
    void ComputeFullResidual(Vector& out) const;

    // Finite-difference self-checks through the problem's own callbacks; both leave the solution
    // as they found it and the objective and residual stale. The first logs, for every DOF, the
    // residual against the central difference of the objective and the derivative column against
    // the central difference of the residual (printCount leading entries, then a summary); it
    // leaves the exact derivative (no PSD projection, no fitted Hessians) assembled. The second
    // returns the relative error of the objective's directional difference along the residual
    // against the residual norm (logged at Verbose).
    void ConsistencyCheckResDRes(float step, int32_t printCount);
    float ConsistencyCheckResNorm(float step, VerbosityLevel level);

    // A derivative to assemble along with the residual: while set, an assembly that computes the
    // residual (with these projection and fitted-Hessian settings, for the current state) computes
    // the derivative in the same pass. The Newton solver sets it while its line search evaluates
    // trial points: the derivative at the accepted point is the next one it asks for, and one
    // pass over the contact pairs costs little more than a residual-only pass. Empty by default.
    void SetDerivativeWithResidual(const std::optional<DerivativeSettings>& settings) {
        _derivativeWithResidual = settings;
    }
    // Whether the derivative held was assembled at the current solution with these settings.
    bool IsDerivativeCurrent(const DerivativeSettings& settings) const {
        return _currentDerivative.has_value() && *_currentDerivative == settings;
    }

    bool HasSolutionChangedSinceLastAssembly() const { return _solutionChangedSinceLastAssembly; }
    // The passes run since the problem was made.
    const SnleAssemblyCounts& GetAssemblyCounts() const { return _assemblyCounts; }
    // Gives every actor block its complete values (ActorPreconditioner::CompleteBlock): before a
    // solve, a product or a copy reads the assembled matrices. True when a block's storage was
    // replaced: operators holding views of the blocks must be refilled (GetOperators).
    bool CompleteActorBlocks() const {
        bool replaced = false;
        for (const PreconditionerEntry& entry : actorPreconditioners) {
            if (const auto& preconditioner = entry.slot.get()) {
                replaced = preconditioner->CompleteBlock() || replaced;
            }
        }
        return replaced;
    }
    // When every actor block's product comes from its preconditioner (its values were left
    // incomplete): out = D in over all DOFs, the actors' products then every interaction block's
    // added in list order, and true. Otherwise false, out untouched.
    bool MultiplyIncompleteBlocks(const T* in, T* out) const {
        if (actorPreconditioners.size() != actorDResiduals.size()) {
            return false;
        }
        int64_t covered = 0;
        for (size_t i = 0; i < actorDResiduals.size(); ++i) {
            const auto& preconditioner = actorPreconditioners[i].slot.get();
            if (preconditioner == nullptr || actorPreconditioners[i].offset != actorDResiduals[i].offset) {
                return false;
            }
            covered += GetNumRows(actorDResiduals[i].matrix.get());
        }
        if (covered != GetDofsSize()) {
            return false;
        }
        for (size_t i = 0; i < actorDResiduals.size(); ++i) {
            const int32_t offset = actorDResiduals[i].offset;
            if (!actorPreconditioners[i].slot.get()->MultiplyBlock(in + offset, out + offset)) {
                return false;
            }
        }
        for (const InteractionDResidualEntry& record : interactionDResiduals) {
            const DResidualView view = MakeDResidualView(record.matrix.get());
            ApplyToRowRange<details::DestOp::Add, T>(view, in + record.cOffset, out + record.rOffset, 0,
                                                     GetNumRows(view));
        }
        return true;
    }
    // Whether an actor's exact block solve failed at its last factorisation.
    bool AnyActorFactorFailed() const {
        for (const PreconditionerEntry& entry : actorPreconditioners) {
            const auto& preconditioner = entry.slot.get();
            if (preconditioner != nullptr && preconditioner->FactorFailed()) {
                return true;
            }
        }
        return false;
    }
    void InvalidateCachedData();
    void SetAssemblyFunction(std::function<void(SnleProblem<T>&, const AssemblyParams&)> f);

    // Written by the assembly callback.
    double objective = 0.0;
    std::vector<ResidualEntry> actorResiduals;
    std::vector<DResidualEntry> actorDResiduals;
    std::vector<PreconditionerEntry> actorPreconditioners;
    std::vector<WeightsEntry> actorConvergenceWeights;
    std::vector<ResidualEntry> interactionResiduals;
    std::vector<InteractionDResidualEntry> interactionDResiduals;

private:
    // Appends the island operator's lists: actors and identity blocks by offset, interactions.
    void FillOperators(std::vector<typename IslandOperators<T>::ActorEntry>& actors,
                       std::vector<typename IslandOperators<T>::InteractionEntry>& interactions,
                       std::vector<typename IslandOperators<T>::PreconditionerSlot>& slots,
                       std::vector<std::optional<PreconditionerType>>& hints) const;
    struct IdentityBlock {
        int32_t offset;
        OwningSparseMatrix matrix;
        std::unique_ptr<ActorPreconditioner<T>> preconditioner;
    };
    void RebuildIdentityBlocks();
    // Applies `increment` (the solution moves by it) and assembles the objective and, when
    // residualOut is given, the residual; then puts x0 back.
    double EvaluatePerturbed(const Vector& x0, Vector* residualOut);

    Vector _solution;
    Vector _increment;
    SnleProblemFunctions<T> _functions;
    bool _solutionChangedSinceLastAssembly = true;
    bool _objectiveStale = true;
    bool _residualStale = true;
    mutable bool _condensedDResidualStale = true;
    std::optional<DerivativeSettings> _derivativeWithResidual;
    SnleAssemblyCounts _assemblyCounts;
    // The settings of the derivative held while the solution has not moved since its assembly.
    std::optional<DerivativeSettings> _currentDerivative;
    Vector _residual;
    mutable DResidualMatrix _condensedDResidual;
    // The island operator the condensation reads, refilled in place.
    mutable IslandOperators<T> _condenseOperators;
    // Stable addresses: the island operator refers to the blocks and their preconditioner slots.
    std::deque<IdentityBlock> _identityBlocks;
};

extern template class SnleProblem<float>;

} // namespace tarvo
