#pragma once

// The Newton solver of the nonlinear system of an island stage and its helpers.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/low_rank_augmented_matrix.h"
#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo {

// How a solve (or one actor's residual test) ended.
enum class ConvergenceStatus : int32_t {
    // Nothing has ended the solve.
    None = 0,
    Converged = 1,
    // A limit ended the solve.
    Stopped = 2,
    Diverged = 3,
};

// What a solve reports, written while it runs by the stop criteria, the line searches and the steps.
template <typename T> struct NewtonSolverStatus {
    double objective0 = 0.0;
    double objective = 0.0;
    T resNorm0 = 0;
    T prevResNorm = 0;
    T resNorm = 0;
    // Per actor, in DOF-offset order: the weighted residual norm of iteration 0 and the result of
    // the last residual test.
    DynamicArray<T> actorResNorms0;
    DynamicArray<ConvergenceStatus> actorStatus;
    // Per actor held to the energy norm (SnleProblem::WeightsEntry::energyNorm; 0 for the others):
    // the Newton decrement dx^T H dx = dx^T r of its rows, of the first direction and of the last
    // one, with the iteration the last was solved in (-1: none yet).
    DynamicArray<double> actorDecrements0;
    DynamicArray<double> actorDecrements;
    // The same of the floor probe (its decrement v^T D v): the energy of rounding the pose.
    DynamicArray<double> actorDecrementFloors;
    // Per actor held to the energy norm, the norm of its rows of the first direction (0 for the
    // others), recorded with the first decrement.
    DynamicArray<double> actorDirectionNorms0;
    int32_t decrementIter = -1;
    // The last Newton direction, before any line-search scaling.
    Matrix<T, -1, 1> linearSolution;
    int32_t iter = 0;
    int32_t lineSearchIter = 0;
    int32_t totalLineSearchIter = 0;
    int32_t totalLinearIter = 0;
    // Linear solves whose factorisation failed; each ended the solve Diverged without its step.
    int32_t failedLinearSolves = 0;
    // The problem's assembly passes over the solve (SnleAssemblyCounts): those that assembled the
    // derivative and those that assembled the residual or the objective alone.
    int32_t derivativeAssemblies = 0;
    int32_t residualAssemblies = 0;
    bool stepTaken = false;
    int32_t itersSinceDResidual = 0;
    std::string stopReason;
    ConvergenceStatus convergence = ConvergenceStatus::None;
    // Whether the last residual test passed an actor because its Newton direction stood within
    // the float spacing of its pose (see SnleProblem::WeightsEntry) rather than on its tolerances.
    bool atRoundingFloor = false;
    // Whether the last residual test may have read the derivative's diagonal (a robot's joints
    // against their own rounding floors), so that its outcome depends on the derivative held.
    bool residualTestReadDerivative = false;
    // |D_ii| of the derivative the first step started from, over the dofs of the robots held to
    // their own joint floors (firstStepDiagonalHeld; other rows unset): the first check's joint
    // floors read it, whatever the trials left in the problem.
    bool firstStepDiagonalHeld = false;
    // The residual norm that rounding the pose to its float spacing can give (0 without
    // spacings): the floor of the whole residual's norm, which bounds the line searches (they
    // accept a trial within it of the start, since below it a larger norm says nothing about the
    // step). Each row's own floor is in rowFloors.
    T residualNormFloor = 0;
    T maxConsistencyError = 0;
    // When the solve began; read only under a time limit (maxElapsedTimeSeconds), else left at
    // the clock's epoch.
    std::chrono::steady_clock::time_point startTime;
    // Scratch of the solve, held here so that a status solved into again (Solve(problem, status))
    // reuses its storage: the solution the solve started from, the one before each step's line
    // search, and the line search's own starting point. Nothing to read after the solve.
    Matrix<T, -1, 1> solveStart;
    Matrix<T, -1, 1> stepStart;
    Matrix<T, -1, 1> lineSearchStart;
    // The probe of the last floor product (the pose spacings with scattered signs, then the
    // position spacings of the bodies of nodes), the rows' floors for the first
    // (newton::RowFloors; empty when no actor is held to them), which bound each row's residual in
    // the residual test, and the derivative applied to the first.
    Matrix<T, -1, 1> floorProbe;
    Matrix<T, -1, 1> rowFloors;
    Matrix<T, -1, 1> floorProbeProduct;
    // The derivative applied to the spacings of the node positions of the bodies of nodes, all
    // positive: what resists their translations times the spacing, row by row. With the
    // iteration both products were taken for (-1: none in this solve).
    Matrix<T, -1, 1> translationFloorProduct;
    int32_t floorIter = -1;
    Matrix<T, -1, 1> firstStepDiagonal;
};

// The operator one Newton iteration solves with: a view of the problem's condensed derivative
// (3x3 blocks, 4x4 blocks, compressed rows, dense; the problem owns the storage) or the island
// operators over the problem's blocks, then the same five carrying the quasi-Newton updates
// accumulated since the last derivative assembly. The order is the order of DResidualView, then
// the island operators, for both halves: alternative i + 5 wraps alternative i.
using OperatorVariant =
    std::variant<BlockSparseMatrixView<float const, 3>, BlockSparseMatrixView<float const, 4>,
                 SparseMatrixView<float const>, ConstDenseMatrixViewOf<float>, IslandOperators<float>,
                 LowRankAugmentedMatrix<BlockSparseMatrixView<float const, 3>>,
                 LowRankAugmentedMatrix<BlockSparseMatrixView<float const, 4>>,
                 LowRankAugmentedMatrix<SparseMatrixView<float const>>,
                 LowRankAugmentedMatrix<ConstDenseMatrixViewOf<float>>, LowRankAugmentedMatrix<IslandOperators<float>>>;

// The buffers a secant update reads and writes (the Newton solver's workspace): the residuals of
// this and the previous iteration, the last step s, and the scratch y, Bs and the new factors.
struct SecantUpdateBuffers {
    const Matrix<float, -1, 1>& residual;
    const Matrix<float, -1, 1>& prevResidual;
    const Matrix<float, -1, 1>& deltaSol;
    Matrix<float, -1, 1>& deltaResidual;
    Matrix<float, -1, 1>& opDeltaSol;
    Matrix<float, -1, -1>& factorU;
    Matrix<float, -1, -1>& factorV;
};

// One quasi-Newton update B += U_new V_new^T satisfying B_new s = y, y = r_k - r_(k-1): SR1
// adds u u^T / (u^T s) with u = y - Bs, BFGS y y^T / (y^T s) - Bs Bs^T / (s^T B s). Degenerate pairs
// (tiny curvature, or under PSD projection non-positive curvature, or NaN) are skipped. Returns
// whether the update was applied. Built for the five bases of OperatorVariant.
template <typename Base>
TARVO_CORE_API bool ApplySecantUpdate(NonLinearSolverType type, bool projectPsd, const SecantUpdateBuffers& b,
                                      LowRankAugmentedMatrix<Base>& op);

template <typename T> class NewtonSolver;

// Solves the nonlinear system of a problem by Newton's method or a quasi-Newton variant, with a
// line search per step, an adaptive linear tolerance and a list of stop criteria.
template <> class TARVO_CORE_API NewtonSolver<float> {
public:
    using Problem = SnleProblem<float>;
    using Status = NewtonSolverStatus<float>;
    // Sets the status's outcome and reason and returns true when it ends the solve.
    using StopCriterion = bool (*)(const Problem&, Status&, const NewtonSolverParams&);
    using LineSearchFunction = bool (*)(Problem&, Status&, const NewtonSolverParams&);

    // The stop criteria, evaluated in this order.
    struct StopCriterionType {
        // The residual test, per actor (weighted) or global; overwrites the status's resNorm.
        static bool StopCriterion_ResNorm(const Problem& problem, Status& status, const NewtonSolverParams& params);
        static bool StopCriterion_MaxIters(const Problem& problem, Status& status, const NewtonSolverParams& params);
        static bool StopCriterion_MaxElapsedTime(const Problem& problem, Status& status,
                                                 const NewtonSolverParams& params);
        // The last Newton direction (before line-search scaling) is small against the solution.
        static bool StopCriterion_RelStepNorm(const Problem& problem, Status& status, const NewtonSolverParams& params);
        // The previous iteration's step failed.
        static bool StopCriterion_NoImprovement(const Problem& problem, Status& status,
                                                const NewtonSolverParams& params);
    };

    // Scratch buffers kept from one solve to the next while the number of unknowns stays.
    struct Workspace {
        // Releases every buffer when n changed, then sizes what the method needs: the current
        // residual for the gradient-descent fallback and the quasi-Newton methods, and the secant
        // data of the quasi-Newton methods (update factors of 2 columns for BFGS, 1 for SR1).
        void Resize(size_t n, const NewtonSolverParams& params) {
            if (n != size) {
                *this = Workspace();
                size = n;
            }
            const int32_t rows = int32_t(n);
            if (params.gradientDescentFallback) {
                residual.Resize(rows);
            }
            if (params.solverType != NonLinearSolverType::BFGS && params.solverType != NonLinearSolverType::SR1) {
                TARVO_ASSERT_MSG(params.solverType == NonLinearSolverType::Newton, "Unexpected solver type.");
                return;
            }
            const int32_t k = params.solverType == NonLinearSolverType::BFGS ? 2 : 1;
            residual.Resize(rows);
            prevResidual.Resize(rows);
            deltaResidual.Resize(rows);
            deltaSol.Resize(rows);
            opDeltaSol.Resize(rows);
            factorU.Resize(rows, k);
            factorV.Resize(rows, k);
        }
        // The increment of the step just taken.
        void SaveDeltaSol(const Problem& problem);
        // The residual just assembled; the one before moves to prevResidual when shift is set.
        void AdvanceResidual(const Problem& problem, bool shift);

        size_t size = 0;
        Matrix<float, -1, 1> residual;
        Matrix<float, -1, 1> prevResidual;
        Matrix<float, -1, 1> deltaResidual;
        Matrix<float, -1, 1> deltaSol;
        Matrix<float, -1, 1> opDeltaSol;
        Matrix<float, -1, -1> factorU;
        Matrix<float, -1, -1> factorV;
        // A corrected full step's start and full step (IslandSolve's trial correction).
        Matrix<float, -1, 1> correctedStart;
        Matrix<float, -1, 1> correctedStep;
    };

    // The manager may be empty; every linear solver the solver builds shares it.
    NewtonSolver(const NewtonSolverParams& params,
                 std::shared_ptr<PreconditionerRecyclingManager<float>> recyclingManager);

    // Warns once per process about inconsistent settings, copies them, and rebuilds the stop
    // criteria, the linear solver (dropping its cached factorizations and preconditioners) and
    // the line search.
    void SetParams(const NewtonSolverParams& params);
    const NewtonSolverParams& GetParams() const { return _params; }
    const std::vector<StopCriterion>& GetStopCriteria() const { return _stopCriteria; }
    LineSearchFunction GetLineSearch() const { return _lineSearch; }
    const LinearSolver<float>& GetLinearSolver() const { return *_linearSolver; }

    // Solves the problem's system from its current solution. Non-convergence is not an error: the
    // status says how the solve ended, and the problem holds the last solution a step produced.
    Status Solve(Problem& problem);
    // The same into a status of the caller's: every field starts as in a new status, and the
    // storage of its arrays is reused, so a status kept from one step to the next allocates nothing.
    void Solve(Problem& problem, Status& status);

    // Runs the line search over the problem's increment (the full step); when it fails and
    // no-improvement steps are not allowed, puts the solution from before the step back.
    // `derivativeAlong`: the derivative the next iteration will ask for, assembled with the line
    // search's residuals (see SnleProblem::SetDerivativeWithResidual); empty for none.
    bool TakeStep(Problem& problem, Status& status, bool allowNoImprovement,
                  const std::optional<DerivativeSettings>& derivativeAlong = std::nullopt) const;

    // After a failed first check at x0: moves the solution to the point the problem predicts
    // (SnleProblem::PredictIncrement) and keeps it when its residual is smaller, else goes back to
    // x0. Either way the residual (with the objective, and the derivative when withDerivative is
    // set) is assembled at the point the solve goes on from, and the status's resNorm and
    // objective hold its values. Returns whether the predicted point was taken.
    bool StartFromPrediction(Problem& problem, Status& status, const AssemblyParams& assembly,
                             bool withDerivative) const;

    // Whether the linear solver works on the island operators directly (matrix-free iterative
    // kinds with no preconditioner or per-actor preconditioning) rather than on the condensed matrix.
    bool UsesIslandOperators() const;
    // The operator of one iteration: rebuilt right after a derivative assembly (no iteration since
    // it), else the previous one carried forward.
    void PrepareLinearOperator(const Problem& problem, const Status& status, bool islandOperators, bool projectPsd,
                               OperatorVariant& op);
    // Rebuilds the operator from the problem's current derivative: the plain operator under
    // Newton, wrapped with room for a whole assembly period of updates under BFGS and SR1.
    void ResetLinearOperator(const Problem& problem, bool islandOperators, OperatorVariant& op) const;
    // Between derivative assemblies: a Newton solve keeps the operator of the last assembly, a
    // quasi-Newton solve adds the secant update of the step just taken.
    void AddLowRankUpdate(bool projectPsd, OperatorVariant& op);
    const Workspace& GetWorkspace() const { return _workspace; }

    // Evaluates the criteria in order up to the first that fires; x0 is the solution the solve
    // started from (for the step length logged at Verbose).
    bool IsSolverDone(const std::vector<StopCriterion>& criteria, ConstDenseVectorViewOf<float> x0,
                      const Problem& problem, Status& status) const;

    // Sets the linear solver's relative tolerance for the next linear solve by the configured
    // strategy, from the last linear solve's absolute residual norm (0 before the first).
    void SetLinearSolverRelativeTolerance(const Status& status, float linearResNorm);

private:
    NewtonSolverParams _params;
    std::unique_ptr<LinearSolver<float>> _linearSolver;
    std::vector<StopCriterion> _stopCriteria;
    LineSearchFunction _lineSearch = nullptr;
    Workspace _workspace;
    // The island operator's lists between solves: a solve takes them over and hands them back, so
    // that refilling them each Newton iteration allocates nothing once they have grown.
    mutable IslandOperators<float> _keptOperators;
    std::shared_ptr<PreconditionerRecyclingManager<float>> _recyclingManager;
    // Whether the last solve ended at its first check, with no Newton step: the next first
    // assembly then leaves the derivative out; should the check fail, that point is assembled again
    // whole (residual and derivative in one assembly, the bits a solve without the hint has).
    bool _lastSolveEndedAtFirstCheck = false;
    // Whether the last solve converged at the check after its first Newton step: the first step's
    // line search of the next then assembles no derivative with its residual (the derivative there
    // would most likely go unused); should the check fail, the second iteration assembles that
    // point again whole.
    bool _lastSolveConvergedAfterOneStep = false;
};

} // namespace tarvo

namespace tarvo::newton {

// A Newton direction of at most this many float spacings of an actor's pose, root mean square
// over its DOFs, counts as the rounding floor: what is left of the residual comes from rounding
// the pose and the forces. At that floor a free stiff rod's directions measure about 1, a
// clamped Neo-Hookean beam's (E = 1e8) 2.5 to 4.5; a direction that still carries the solve's
// own progress measures tens or more.
inline constexpr float kRoundingFloorSpacings = 4.0f;

// A robot's joint stands at its own rounding floor when its residual is within this many spacings
// of its coordinate times its own stiffness, the derivative's |D_ii|: one. Only the diagonal, and
// one spacing: with the joint's coupling to the other joints, or kRoundingFloorSpacings spacings,
// the test would pass residuals the solve still resolves (a chain sinking onto its joints' limits).
inline constexpr float kJointFloorSpacings = 1.0f;

// Robots of at most this many joints (dofs) have each joint held to its own rounding floor: they
// are formed whole when they are made (their links' rows over all their joints), and a joint's
// stiffness is the diagonal of their block. A longer chain forms its links' rows where a step needs
// them, and is held to its energy instead.
inline constexpr int32_t kLargestRobotOwnFloors = 64;

// Whether the root mean square of direction[i] / spacing[i] (n > 0 entries each) is within
// kRoundingFloorSpacings; a NaN or infinite direction is not.
TARVO_CORE_API bool WithinRoundingFloor(const float* direction, const float* spacing, int32_t n);

// The same against a bound of `spacings` spacings.
TARVO_CORE_API bool DirectionWithinSpacings(const float* direction, const float* spacing, int32_t n, float spacings);

// After its first Newton step, a residual at its rounding floor passes only once the last
// direction is within this many spacings (root mean square): a residual at the floor of a stiff
// body's rows can still lie along its soft motions while the nonlinear path goes on, and the
// direction that brought it there then still measures thousands of spacings (a clamped E = 1e8
// beam's 1e4 to 4e4, where its directions at rest measure 5 to 350). The first step is the linear
// model's whole answer from the start (a falling body's step), however long.
inline constexpr float kResidualFloorDirectionSpacings = 1024.0f;

// Entry `row` of the residual floor's probe: the spacing of that row's pose coordinate with a sign
// that scatters like rounding does (a fixed hash of the row: a regular pattern could be a rigid
// motion, which the derivative barely resists).
inline float FloorProbeEntry(int32_t row, float spacing) {
    const uint32_t hash = (uint32_t(row) + 1u) * 2654435761u;
    return ((hash >> 15) & 1u) != 0 ? spacing : -spacing;
}

// The floor probe over an actor's n rows starting at row `offset`: v[i] = FloorProbeEntry(offset + i,
// spacing[i]). Every solve that measures a floor fills its probe with this.
TARVO_CORE_API void FillFloorProbe(const float* spacing, int32_t offset, int32_t n, float* v);

// The residual floor from the derivative applied to the floor probe (n rows): its norm, 0 when
// that is not finite (no floor rather than one that passes everything or nothing).
TARVO_CORE_API float ResidualFloorNorm(const float* product, int32_t n);

// The rows' rounding floors of the derivative D the problem assembled (its actors' blocks and its
// interaction blocks) for the floor probe v (n = the problem's DOFs): y[i] = sum over j of
// |D_ij v_j|, the most that rounding each pose coordinate by its spacing can move row i, whatever
// the signs; 0 where that is not finite. A row whose terms cancel for v keeps its floor.
TARVO_CORE_API void RowFloors(const SnleProblem<float>& problem, const float* v, Matrix<float, -1, 1>& y);

// The explosion test after a Newton step: the residual norm not within relDivTol times the first
// iteration's, above absDivTol, or not finite.
TARVO_CORE_API bool ResidualDiverged(float resNorm, float resNorm0, float relDivTol, float absDivTol);

// An actor held to the energy norm (a robot) has converged, besides its per-DOF test, once what
// is left of the step's energy is small against the energy its first Newton direction moved, the
// decrement dx0^T H dx0 = dx0^T r0 of the step's linear model:
// - after the first step, the slope dx0^T r1 the energy has there along that direction within
//   kFirstSlopeRelTol of the first decrement: the first step reached the minimum along itself
//   (the linear model held), and only the slope tells, the first decrement being the scale;
// - later, the decrement of the last direction within kDecrementRelTol of the first (about twice
//   the energy that direction still had to remove).
// A 5,000-link chain's first step leaves a slope of 1.5 times its first decrement where a 500-link
// one's is 3e-5; a per-DOF pass alone lets long chains gain hundreds of joules a step.
inline constexpr double kFirstSlopeRelTol = 1e-2;
inline constexpr double kDecrementRelTol = 1e-4;

// The test above at iteration `iter` (>= 1; true before): `decrement` that of the last direction,
// `decrement0` the first's, `slope` the last direction against the current residual; either bound
// also passes within kRoundingFloorSpacings squared times `floor` (>= 0), the energy of rounding
// the pose. A later direction that raises the energy (a negative decrement) fails. A NaN fails.
TARVO_CORE_API bool EnergyWithinTolerance(double decrement, double decrement0, double slope, double floor,
                                          int32_t iter);

// An actor of one heavy part (SnleProblem::WeightsEntry::oneHeavyPart) has its first direction's
// energy that part's: a direction that moves its light parts only (a heavy-tipped arm's joints
// turning so that the tip stays) can hold 1e-5 of that energy and still be half as long as the
// first direction, its line search halving it iteration after iteration, 0.02 rad from the solution
// on an eight-link chain whose tip SetDensity made 1e6 times its other links. Such an actor passes
// the energy test only once, besides, its last direction's norm in its own coordinates, where a
// light direction counts as much as a heavy one, is within kDirectionRelTol of its first's: the
// directions of a solve whose model holds shrink quadratically, one still crawling along its light
// directions does not. (A tenth leaves the heavy-tipped arms and chains, 10 and 2 ms steps, within
// 1e-4 rad of their solutions; a hundredth, within 2e-5 rad, stops a quarter of their 2 ms steps
// at the default cap.) At `iter` 1 the last direction is the first: only a first direction that
// already moves by rounding passes there (the caller's floor tests). A NaN fails.
inline constexpr double kDirectionRelTol = 0.1;
TARVO_CORE_API bool DirectionWithinFirstTolerance(double directionNorm, double directionNorm0, int32_t iter);

// Whether a Newton direction's decrement lies within kRoundingFloorSpacings squared times `floor`
// (> 0), the energy of rounding the pose: the direction moves the actor by rounding only. The
// decrement must not be negative: a direction that raises the energy, however little, says the
// solve has not found the minimum. A NaN fails.
inline bool DecrementWithinRoundingFloor(double decrement, double floor) {
    const double spacings = double(kRoundingFloorSpacings) * double(kRoundingFloorSpacings);
    // Written so that a NaN fails; no floor passes nothing.
    return floor > 0.0 && decrement >= 0.0 && decrement <= spacings * floor;
}

// The per-actor residual test on its tolerances: a weighted norm within absTol, or, after the
// first iteration, within relTol of the first iteration's (when that was not 0).
TARVO_CORE_API bool ActorResidualWithinTolerances(float norm, float norm0, int32_t iter, float absTol, float relTol);

// The relative step test: a Newton direction (before any line-search scaling) of norm within
// relStepTol of the solution's norm.
TARVO_CORE_API bool StepWithinRelativeTolerance(float directionNorm, float solutionNorm, float relStepTol);

// Whether each of the n residual rows r[i] is within kRoundingFloorSpacings times its own row's
// floor y[i] (RowFloors): a stiff row's floor never excuses a soft row's residual. A NaN fails.
TARVO_CORE_API bool RowsWithinRoundingFloor(const float* r, const float* y, int32_t n);

// Whether a body of nodes (m rows, `stride` per node, the node's three position rows first) has
// its residual at the rounding floor: row by row within its rows' floors y, and its net residual along each axis (summed over its nodes) within
// kRoundingFloorSpacings times the root sum of squares of its rows t of the derivative applied to
// its position spacings, what resists its translation: forces between nodes cancel in the net, so
// the rows alone would pass a body drifting along a free motion.
TARVO_CORE_API bool NodesResidualWithinRoundingFloor(const float* r, const float* y, const float* t, int32_t m,
                                                     int32_t stride);

// The stop rules of a Newton solve, in the order every solve runs them (kStopOrder): the residual
// test, the iteration cap, the time limit, the relative step, then, where the settings ask for it,
// no improvement (the last step's line search failed). The island's criteria
// (NewtonSolver<float>::GetStopCriteria) and the free-body batch's lanes (ActorStop) both follow it.
enum class StopRule : int32_t { Residual, IterationCap, ElapsedTime, StepTolerance, NoImprovement };

template <StopRule... Rules> struct StopRuleOrder {
    static constexpr StopRule kRules[] = {Rules...};
    // The first rule for which `fires(rule)` says the solve ends, no improvement only when
    // `noImprovement` is set; none while the solve goes on. The rules are tested one after the
    // other as constants, so that a solve's own switch over them folds away.
    template <typename Fires> static std::optional<StopRule> First(bool noImprovement, Fires&& fires) {
        std::optional<StopRule> first;
        const auto test = [&](auto rule) {
            constexpr StopRule kRule = decltype(rule)::value;
            if ((kRule == StopRule::NoImprovement && !noImprovement) || !fires(kRule)) {
                return false;
            }
            first = kRule;
            return true;
        };
        (test(std::integral_constant<StopRule, Rules>{}) || ...);
        return first;
    }
};
using StopOrder = StopRuleOrder<StopRule::Residual, StopRule::IterationCap, StopRule::ElapsedTime,
                                StopRule::StepTolerance, StopRule::NoImprovement>;
inline constexpr const auto& kStopOrder = StopOrder::kRules;

template <typename Fires> std::optional<StopRule> FirstStop(bool noImprovement, Fires&& fires) {
    return StopOrder::First(noImprovement, fires);
}

// The iteration cap: `iter` Newton steps taken of at most maxIter.
inline bool AtIterationCap(int32_t iter, int32_t maxIter) { return iter >= maxIter; }

// The relative step test from iteration 1 on (before it there is no direction).
inline bool StepToleranceReached(int32_t iter, float directionNorm, float solutionNorm, float relStepTol) {
    return iter >= 1 && StepWithinRelativeTolerance(directionNorm, solutionNorm, relStepTol);
}

// A Newton direction within the relative step tolerance moves the solution by rounding only: it is
// taken whole, with no line search, whose trials would compare residuals that differ by rounding.
inline bool TakesWholeStep(float directionNorm, float solutionNorm, float relStepTol) {
    return StepWithinRelativeTolerance(directionNorm, solutionNorm, relStepTol);
}

// The residual-norm line search's bound: a trial passes with a residual norm within the residual
// floor (what rounding the pose can give) of the start's, since below it a larger norm says
// nothing about the step.
inline float LineSearchBound(float startNorm, float residualFloor) { return startNorm + residualFloor; }
inline bool TrialWithinBound(float norm, float bound) { return norm <= bound; }

// The per-actor residual test on its tolerances, or from iteration 1 on the last direction within
// the actor's rounding floor (`direction` null where it has none to read): no tolerance below the
// floor can be met, and none needs to be. `atFloor` is set when the floor passed it.
inline bool ActorResidualPasses(float norm, float norm0, int32_t iter, float absTol, float relTol,
                                const float* direction, const float* spacing, int32_t m, bool& atFloor) {
    atFloor = false;
    if (ActorResidualWithinTolerances(norm, norm0, iter, absTol, relTol)) {
        return true;
    }
    atFloor = iter != 0 && direction != nullptr && spacing != nullptr && WithinRoundingFloor(direction, spacing, m);
    return atFloor;
}

// What the stop rules read of a solve of one actor alone with no contact (a lane of the free-body
// batch): its weighted residual norm now and at iteration 0, its last direction and its pose
// spacings (m rows each), the norm of that direction.
struct LoneActorIterate {
    int32_t iter = 0;
    float weightedNorm = 0.0f;
    float weightedNorm0 = 0.0f;
    const float* direction = nullptr;
    const float* spacing = nullptr;
    int32_t m = 0;
    float directionNorm = 0.0f;
};

// The rule that ends such a solve, by the island solve's rules: its residual test (a lone actor
// has no residual floor test: its solve resolves its inertia's floor), the cap, the step
// tolerance (`solutionNorm()` the solution's norm, asked for only there). Every step it reaches
// was taken, and it runs with no time limit.
template <typename SolutionNorm>
std::optional<StopRule> LoneActorStop(const LoneActorIterate& it, const NewtonSolverParams& params,
                                      SolutionNorm&& solutionNorm) {
    return FirstStop(params.stopIfNoImprovement, [&](StopRule rule) {
        bool atFloor = false;
        switch (rule) {
        case StopRule::Residual:
            return ActorResidualPasses(it.weightedNorm, it.weightedNorm0, it.iter, params.absTol, params.relTol,
                                       it.direction, it.spacing, it.m, atFloor);
        case StopRule::IterationCap:
            return AtIterationCap(it.iter, params.maxIter);
        case StopRule::StepTolerance:
            return it.iter >= 1 && StepToleranceReached(it.iter, it.directionNorm, solutionNorm(), params.relStepTol);
        case StopRule::ElapsedTime:
        case StopRule::NoImprovement:
            return false;
        }
        return false;
    });
}

// The Newton loop every solve runs, iteration k = 0, 1, ...: assemble at the current solution,
// the stop tests, the step (the direction and its line search), the check of the step taken.
// Assemble, Step and CheckStep return whether the solve goes on, Ends (the stop tests) whether it
// ends; each leaves the outcome itself when it ends the solve.
template <typename Iteration> void RunNewtonLoop(Iteration& iteration) {
    for (int32_t k = 0;; ++k) {
        if (!iteration.Assemble(k) || iteration.Ends(k) || !iteration.Step(k) || !iteration.CheckStep(k)) {
            return;
        }
    }
}

// Bounds of the adaptive (Eisenstat-Walker) linear tolerances: the loosest tolerance and 100 float
// epsilons.
inline constexpr float kForcingTermMax = 0.01f;
inline constexpr float kForcingTermMin = 1.1920929e-5f;

// The relative tolerance the next linear solve of a Newton iteration should reach, by the strategy:
// k iterations begun before this one, the residual norms of this and the previous iteration, the
// absolute residual norm the last linear solve reported (0 before the first), the tolerance the
// linear solver holds now and the configured one. No value for Constant: the linear solver keeps
// its configured tolerance. A strategy the formulas cannot evaluate (NaN norms) gets the loosest
// tolerance rather than a NaN one.
TARVO_CORE_API std::optional<float> NextLinearRelativeTolerance(LinearToleranceStrategy strategy, int32_t k,
                                                                float resNorm, float prevResNorm, float linearResNorm,
                                                                float currentRelTol, float configuredRelTol);

} // namespace tarvo::newton

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ConvergenceStatus)
