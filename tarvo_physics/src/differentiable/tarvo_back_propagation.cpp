/*
 * Runs the reverse pass of a simulated step, turning a loss gradient with respect to the end state
 * of each island into gradients with respect to its start state, derived state, forces and pose
 * targets. PrepareBackPropagation sets the islands up as a step would, without solving.
 * BackPropagationSolve then solves one adjoint system per island, by Newton or Krylov, and
 * multiplies the solution with the derivatives for the other targets. The matrix products are
 * central differences of assembled gradients, so they move the island's state and put it back.
 * Gradients enter and leave through the actors' CDiffContainer components, and the start-state
 * result overwrites the end-state input.
 */
#include "differentiable/tarvo_back_propagation.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/finite_difference.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_gradients.h"
#include "articulated/tarvo_pose_controller.h"
#include "differentiable/tarvo_adjoint_krylov.h"
#include "differentiable/tarvo_contact_force_adjoints.h"
#include "differentiable/tarvo_island_frame.h"
#include "system/tarvo_differentiable.h"
#include "differentiable/tarvo_pose_target_gradients.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "actor/tarvo_query.h"
#include "step/tarvo_derived_state.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"
#include "step/tarvo_island_solution.h"
#include "step/tarvo_island_step_bindings.h"
#include "step/tarvo_solve.h"
#include "step/tarvo_stage_pipelines.h"
#include "step/tarvo_step.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec = Matrix<float, -1, 1>;
using View = DenseVectorViewOf<float>;
using ConstView = ConstDenseVectorViewOf<float>;

// Added to norms used as divisors, so that a norm of zero never gives a division by zero.
constexpr float kSmallestNormal = std::numeric_limits<float>::min();

// A negative size counts as zero, and SetZero is not called on an empty vector.
Vec Zeros(int32_t n) {
    Vec v(std::max(n, 0));
    if (n > 0) {
        v.SetZero();
    }
    return v;
}

// The view refers to v's memory, so v must outlive it and hold at least n values. SolveIsland uses
// it to let one scratch vector serve products of different lengths.
View Head(Vec& v, int32_t n) {
    return View(v.Data(), n);
}

// True for an empty vector and for negative zeros. A NaN compares unequal to zero, so a vector
// holding one is not taken for zero and goes through the full computation.
bool AllZero(ConstView v) {
    return std::all_of(v.Data(), v.Data() + v.Rows(), [](float x) { return x == 0.0f; });
}

// The squares are summed in single precision, so an entry beyond roughly 1.8e19 in magnitude makes
// the result infinite.
float Norm(ConstView v) {
    float sum = 0.0f;
    for (int32_t i = 0; i < v.Rows(); ++i) {
        sum += v[i] * v[i];
    }
    return std::sqrt(sum);
}

// Copies count values of `from` (from its offset) into `to`, resized to count.
void AssignSlice(Vector<float>& to, const float* from, int32_t count) {
    // A vector that already has the right length keeps its storage and is just overwritten.
    if (to.Rows() != count) {
        to.Resize(count);
    }
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector may have no
    // storage.
    if (count > 0) {
        std::memcpy(to.Data(), from, sizeof(float) * size_t(count));
    }
}

// The islands of the registry, in the order their storage is walked (last element first).
std::vector<entt::entity> Islands(Registry& registry) {
    // Collected into a list before the work starts, so that no view of the registry is being
    // walked while the islands' work changes components.
    std::vector<entt::entity> islands;
    for (const entt::entity island : registry.view<CIslandDescendants>()) {
        islands.push_back(island);
    }
    return islands;
}

// Runs work(island) for every island: one task each, counted on one semaphore, when other
// workers exist and `parallel`; else inline. A small island's work keeps its nested loops on its
// own thread, as its step does. Returns when all are done.
template <typename Work> void ForEachIsland(Registry& registry, const Work& work, bool parallel = true) {
    const std::vector<entt::entity> islands = Islands(registry);
    const auto run = [&registry, &work](entt::entity island) {
        // The scope is opened inside run, on the thread that does the island's work, and ends with
        // that island. Opened around the loop instead, it would act on the scheduling thread and
        // not on the workers.
        const ScopedLocalSingleThreadedMode scope(
            island::ShouldRunSingleThreaded(registry, island, registry.get<CIslandDescendants>(island)));
        work(island);
    };
    // Taken when the islands may not overlap in time: they run one after another on the calling
    // thread.
    if (!parallel) {
        for (const entt::entity island : islands) {
            run(island);
        }
        return;
    }
    // Room for the semaphore, if one is needed. It is declared before the tasks are scheduled and
    // lives until after the wait.
    std::optional<TaskSemaphore> own;
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(ecs::detail::SchedulerWithOtherWorkers() != nullptr, own);
    for (const entt::entity island : islands) {
        ecs::ScheduleOrRun(semaphore, {}, [&run, island] { run(island); });
    }
    // The tasks refer to run, which is a local, and through it to the caller's work. Returning
    // before all of them have finished would leave them with dangling references.
    semaphore.Wait();
}

// Gives the parameters stored in the registry's context, or defaults shared by all callers. The
// initialisation of a function's static is thread-safe in C++, which matters because island tasks
// call this at the same time. The result is a reference, so the context entry must not be removed
// while it is in use.
const diffsim::BackPropagationSolverParams& SolverParamsOf(const Registry& registry) {
    static const diffsim::BackPropagationSolverParams kDefaults;
    const auto* params = registry.ctx().find<diffsim::BackPropagationSolverParams>();
    return params != nullptr ? *params : kDefaults;
}

// Repeats the opening of a step for one island, up to the point where the solver would start:
// pre-step work, integrator state of stage 0, then the pre-stage pipelines. The order follows the
// data, as the integrator state is set from the integration parameters and the pipelines run on
// top of it.
void PrepareIsland(Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    PreStepIslandAsync(registry, descendants);
    const SolverParams& simParams = registry.ctx().get<CSimulationParams>();
    TARVO_ASSERT_MSG(simParams.integrationMethod == IntegrationMethod::BackwardEuler, "Only Backward Euler is supported");
    const TimeIntegratorParams integrationParams =
        solver::CreateIslandTimeIntegrationParams(registry, descendants, simParams.integrationMethod);
    TARVO_ASSERT(integrationParams.numStages == 1);
    // The reverse pass handles a single stage. If the assertion handler lets execution go on, the
    // island is left here without its stage set-up.
    if (integrationParams.numStages != 1) {
        return;
    }
    solver::SetTimeIntegratorState(registry, Span<const entt::entity>(descendants.actors), integrationParams, 0);
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    // Needed as an argument of the pre-stage pipeline. It has no assembly functions because
    // nothing is assembled here, and it is dropped at the end; what the preparation leaves behind
    // lives in the registry.
    SnleProblem<float> problem(dofInfo.dofsSize, dofInfo.solutionSize, SnleProblemFunctions<float>{});
    solver::PreFirstStageLocalPipeline(registry, descendants);
    solver::PreStageLocalPipeline(registry, descendants, problem);
    const bool queriesContactForces = std::any_of(descendants.actors.begin(), descendants.actors.end(), [&](entt::entity a) {
        return registry.all_of<CQueryActorContactForces>(a);
    });
    // The derived state is refreshed here just for islands in which some actor has its contact
    // forces queried. PrepareBackPropagation prepares the adjoints of those forces after all
    // islands have passed this point.
    if (queriesContactForces) {
        solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget::CurrentState, descendants);
    }
}

// The assembled blocks at their offsets into d (zeroed first); blocks past its end are cut.
void GatherResidual(const SnleProblem<float>& problem, View d) {
    // Blocks that no actor writes must read as zero, since d may still hold the values of an
    // earlier evaluation.
    std::fill(d.Data(), d.Data() + d.Rows(), 0.0f);
    const auto add = [&d](const auto& entries, bool accumulate) {
        for (const auto& entry : entries) {
            const auto& r = entry.residual.get();
            for (int32_t i = 0; i < r.Rows(); ++i) {
                // Entries outside d are dropped one by one, not the whole block: with 6 rows in d,
                // a block of 3 at offset 4 writes rows 4 and 5 and loses its last value.
                const int32_t at = entry.offset + i;
                if (at >= 0 && at < d.Rows()) {
                    d[at] = accumulate ? d[at] + r[i] : r[i];
                }
            }
        }
    };
    // Actor blocks are assigned and interaction blocks are added on top, so this order is
    // required. An actor value of 2 and a contact term of 0.5 on the same row give 2.5; the other
    // way round the assignment would wipe out the contact term.
    add(problem.actorResiduals, false);
    add(problem.interactionResiduals, true);
}

// ---- the products' hand-over

void HandStartStateGradient(Registry& registry, const CIslandDescendants& descendants, ConstView out) {
    // Replaces the end-state gradient in each actor's container by the start-state gradient, so
    // SolveIsland must have read its right-hand side before this runs. An actor without the needed
    // components, or whose block would pass the end of out, keeps its old value.
    for (const entt::entity actor : descendants.actors) {
        const auto* info = registry.try_get<CActorDofInfo>(actor);
        const auto* offset = registry.try_get<CDofOffset>(actor);
        auto* container = registry.try_get<CDiffContainerState>(actor);
        if (info != nullptr && offset != nullptr && container != nullptr &&
            offset->dofsOffset + info->dofsSize <= out.Rows()) {
            AssignSlice(container->value, out.Data() + offset->dofsOffset, info->dofsSize);
        }
    }
}

// Works like HandStartStateGradient but with the derived-state sizes and offsets, which differ
// from those of the dofs. Using the dof layout here would cut the blocks at the wrong places.
void HandDerivedStateGradient(Registry& registry, const CIslandDescendants& descendants, ConstView out) {
    for (const entt::entity actor : descendants.actors) {
        const auto* info = registry.try_get<CActorDerivedStateInfo>(actor);
        const auto* offset = registry.try_get<CDerivedStateOffset>(actor);
        auto* container = registry.try_get<CDiffContainerDerivedState>(actor);
        if (info != nullptr && offset != nullptr && container != nullptr && offset->value + info->value <= out.Rows()) {
            AssignSlice(container->value, out.Data() + offset->value, info->value);
        }
    }
}

// ---- the adjoint Newton solve

void NewtonSolveZ(Registry& registry, entt::entity island, SnleProblem<float>& problem, ConstView b, View z,
                  differentiable::CurvatureMode& mode) {
    // The linear system H z = b is posed as the minimum of 0.5 z.Hz - z.b, whose gradient is Hz -
    // b. With H = 2 and b = 3 the solution is z = 1.5, where the objective is 0.5 * 1.5 * 3 - 4.5
    // = -2.25 and the gradient is 0. The solver iterates on zProblem, while problem keeps the
    // simulated solution at which H is taken.
    const diffsim::BackPropagationSolverParams& bp = SolverParamsOf(registry);
    const int32_t n = z.Rows();
    NewtonSolverParams params;
    GetIslandNewtonParams(n, registry.ctx().get<CSimulationParams>(), params);
    // The matrix depends on the simulated state and not on z, so assembling it again at regular
    // intervals would bring nothing new.
    params.dResidualAssemblyPeriod = INT_MAX;
    params.explosionControl = false;
    params.verbosity = VerbosityLevel(bp.verbosity);
    params.maxIter = bp.maxIter;
    params.absTol = bp.absTol;
    params.relTol = bp.relTol;
    params.convergenceMode = NonLinearSolverConvergenceMode(bp.convergenceMode);
    params.linearSolver.absTol = double(bp.linearAbsTol);
    NewtonSolver<float> solver(params, registry.get<CIslandPreconditioner>(island));
    const CIslandDescendants& descendants = registry.get<CIslandDescendants>(island);

    Vec q = Zeros(n);
    SnleProblemFunctions<float> functions;
    functions.assemble = [&](SnleProblem<float>& zProblem, const AssemblyParams& request) {
        // The derivative comes from the normal island assembly with objective and residual
        // switched off. Those two belong to the simulated step; the ones of the z problem are
        // formed below from the product q.
        if (request.assembleDResidual) {
            AssemblyParams derivative = request;
            derivative.assembleObjective = false;
            derivative.assembleResidual = false;
            derivative.gradTarget = GradTarget::CurrentState;
            solver::AssembleIslandPipeline(registry, island, derivative, zProblem);
        }
        // A request for the derivative alone ends here, which saves the two or more assemblies
        // that a product costs.
        if (!request.assembleObjective && !request.assembleResidual) {
            return;
        }
        const ConstView x = zProblem.GetSolution();
        // The first product settles mode by reference, so later iterations and the products
        // SolveIsland makes afterwards use the same difference form.
        differentiable::GetHessianVectorProduct(registry, island, GradTarget::CurrentState, problem, x, q.View(),
                                                &mode);
        if (request.assembleObjective) {
            double xq = 0.0;
            double xb = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                xq += double(x[i] * q[i]);
                xb += double(x[i] * b[i]);
            }
            zProblem.objective = 0.5 * xq - xb;
        }
        if (!request.assembleResidual) {
            return;
        }
        // The blocks are listed afresh for each residual. Without clearing, the entries of the
        // previous iteration would stay in the list next to the new ones.
        zProblem.actorResiduals.clear();
        zProblem.actorConvergenceWeights.clear();
        // The island's shared blocks hold the last product's terms, not this residual's.
        zProblem.interactionResiduals.clear();
        zProblem.actorResiduals.reserve(descendants.actors.size());
        zProblem.actorConvergenceWeights.reserve(descendants.actors.size());
        for (const entt::entity actor : descendants.actors) {
            auto* weights = registry.try_get<CActorConvergenceWeights>(actor);
            const auto* info = registry.try_get<CActorDofInfo>(actor);
            const auto* offset = registry.try_get<CDofOffset>(actor);
            auto* snle = registry.try_get<CActorSnle>(actor);
            // Articulated links are passed over, as are actors without the solver components and
            // blocks that would read past the n values of q and b.
            if (weights == nullptr || info == nullptr || offset == nullptr || snle == nullptr ||
                registry.all_of<TagArticulatedLinkActor>(actor) || offset->dofsOffset + info->dofsSize > n) {
                continue;
            }
            // The values are written into the actor's own storage, reduced or full as it is in
            // use, because the problem receives only a reference to them. A local vector would be
            // gone by the time the solver reads the block.
            Vec& residual = snle->UseReduced() ? snle->reducedResidual : snle->fullResidual;
            if (residual.Rows() != info->dofsSize) {
                residual.Resize(info->dofsSize);
            }
            for (int32_t i = 0; i < info->dofsSize; ++i) {
                residual[i] = q[offset->dofsOffset + i] - b[offset->dofsOffset + i];
            }
            zProblem.actorResiduals.push_back({offset->dofsOffset, std::cref(residual)});
            zProblem.actorConvergenceWeights.push_back({offset->dofsOffset, std::cref(weights->values)});
        }
    };
    // Does nothing on purpose of the z problem: a new z must not move the simulated actors, whose
    // state defines the matrix.
    functions.onPostNewSolution = [](SnleProblem<float>&) {};
    // The unknown z is a plain vector, so an increment is simply added, with none of the rotation
    // handling that the island's own increments need. The values are written through the const
    // view, directly into the problem's solution.
    functions.onPostNewIncrement = [n](SnleProblem<float>& zProblem) {
        const ConstView x = zProblem.GetSolution();
        const View dx = zProblem.GetIncrement();
        float* xs = const_cast<float*>(x.Data());
        for (int32_t i = 0; i < n; ++i) {
            xs[i] += dx[i];
        }
    };
    SnleProblem<float> zProblem(n, n, std::move(functions));
    const Vec zero = Zeros(n);
    zProblem.SetSolution(zero.ConstView(), false);
    const NewtonSolverStatus<float> status = solver.Solve(zProblem);

    // The component must already exist; BackPropagationSolve creates it for every island before
    // the solves start.
    CIslandBackPropSolverStats& stats = registry.get<CIslandBackPropSolverStats>(island);
    stats.residualNorm = status.resNorm;
    stats.iterations = status.iter;
    stats.extra0 = status.maxConsistencyError;
    stats.extra1 = uint32_t(status.totalLinearIter);
    stats.converged = status.convergence == ConvergenceStatus::Converged;
    const ConstView x = zProblem.GetSolution();
    std::copy(x.Data(), x.Data() + n, z.Data());
}

// ---- the adjoint Krylov solve

// The assembled derivative copied out of the island's storage (which the products' assemblies
// write again), in the form the island produced: block and compressed-row matrices stay sparse.
using OwnedDerivative =
    std::variant<OwningBlockSparseMatrix<3>, OwningBlockSparseMatrix<4>, OwningSparseMatrix, Matrix<float, -1, -1>>;

// T must be trivially copyable, as the bytes are copied directly. Empty spans skip the copy
// because their pointer may be null.
template <typename T> DynamicArray<T> CopyOf(Span<const T> from) {
    DynamicArray<T> to;
    to.Resize(from.size());
    if (from.size() > 0) {
        std::memcpy(to.data(), from.data(), sizeof(T) * from.size());
    }
    return to;
}

Matrix<float, -1, -1> Densify(const DResidualView& view, int32_t n);

// A derivative of another size than n x n is densified, cut or zero-padded to n.
OwnedDerivative CopyDResidual(const DResidualView& view, int32_t n) {
    if (GetNumRows(view) != n || GetNumCols(view) != n) {
        return Densify(view, n);
    }
    // The cases follow the order of alternatives in the view: blocks of 3, blocks of 4, compressed
    // rows, and dense last. The order has to agree with the variant's declaration, since the index
    // alone selects the branch.
    switch (view.index()) {
    case 0: {
        const auto& m = std::get<0>(view);
        return OwningBlockSparseMatrix<3>(m.blockCols, CopyOf(m._ptr), CopyOf(m._idx), CopyOf(m._v));
    }
    case 1: {
        const auto& m = std::get<1>(view);
        return OwningBlockSparseMatrix<4>(m.blockCols, CopyOf(m._ptr), CopyOf(m._idx), CopyOf(m._v));
    }
    case 2: {
        const auto& m = std::get<2>(view);
        return OwningSparseMatrix(m.cols, CopyOf(m._ptr), CopyOf(m._idx), CopyOf(m._v));
    }
    default:
        return Densify(view, n);
    }
}

// y = J x for the copied derivative.
void MultiplyDerivative(const OwnedDerivative& J, const float* x, float* y) {
    std::visit([&](const auto& A) { details::OperatorProduct(A, x, y); }, J);
}

// A as the finite-difference product with target 0; the copied derivative's product lets the
// first one settle the island's difference form without its doubled step where it can.
struct AdjointOperator {
    Registry& registry;
    entt::entity island;
    SnleProblem<float>& problem;
    int32_t n;
    differentiable::CurvatureMode& mode;
    const OwnedDerivative& derivative;
    int32_t Rows() const { return n; }
    int32_t Cols() const { return n; }
    void Apply(ConstView in, View out) const {
        // Once the difference form is settled the tangent has no further use, so its
        // multiplication is skipped. A zero direction returns without settling anything, and the
        // next product then comes through the branch below again.
        if (mode != differentiable::CurvatureMode::Decide) {
            differentiable::GetHessianVectorProduct(registry, island, GradTarget::CurrentState, problem, in, out, &mode);
            return;
        }
        Vec tangent = Zeros(n);
        // The copied matrix was assembled with the same projection and saturation settings as the
        // products, so J x is comparable with the difference and can vouch for it.
        MultiplyDerivative(derivative, in.Data(), tangent.Data());
        differentiable::GetHessianVectorProduct(registry, island, GradTarget::CurrentState, problem, in, out, &mode,
                                                tangent.Data());
    }
};

// P r: the copied derivative solved. It is factored once by LDLT (sparse for a large island,
// dense for a small one) and every application is two substitutions; a derivative the factor
// refuses is solved by the island's iterative linear solver instead, as far as its settings go.
class AdjointPreconditioner {
public:
    // The matrix is held by reference and must outlive this object. The solver starts out in its
    // direct form and is switched to the iterative settings only if the factorisation fails.
    AdjointPreconditioner(const OwnedDerivative& derivative, const KrylovSolverParams& iterative,
                          std::shared_ptr<PreconditionerRecyclingManager<float>> manager)
        : _derivative(derivative), _iterative(iterative), _solver(DirectParams(iterative), std::move(manager)) {
        const int32_t n = std::visit([](const auto& A) { return int32_t(A.Rows()); }, derivative);
        Vec zero = Zeros(n);
        Vec out = Zeros(n);
        const ConstView b = zero.ConstView();
        View x = out.View();
        // A solve with a zero right-hand side, made for its side effect of factoring the matrix.
        // Its answer is of no interest; the converged flag tells whether the factor was accepted.
        _factored = std::visit([&](const auto& A) { return _solver.Solve<3>(A, b, x, true).converged; }, derivative);
        if (!_factored) {
            _solver.Reset(_iterative);
        }
    }

    // Const for the Krylov methods that call it, yet it changes the solver and _first, so one
    // object must not be applied from two threads at once.
    void operator()(ConstView r, View out) const {
        std::fill(out.Data(), out.Data() + out.Rows(), 0.0f);
        // Tells the solver whether the matrix is new to it. A factored matrix was handed over in
        // the constructor, so this is false from the start; after the reset to the iterative
        // solver, the first application must announce the matrix and later ones reuse what was set
        // up.
        const bool changed = !_factored && _first;
        std::visit([&](const auto& A) { _solver.Solve<3>(A, r, out, changed); }, _derivative);
        _first = false;
    }

private:
    // Takes its argument by value, so the iterative settings kept for the fallback are not
    // altered. A direct factorisation has no use for a preconditioner.
    static KrylovSolverParams DirectParams(KrylovSolverParams params) {
        params.solverType = LinearSolverType::LDLT;
        params.preconditionerType = PreconditionerType::None;
        return params;
    }

    const OwnedDerivative& _derivative;
    KrylovSolverParams _iterative;
    mutable LinearSolver<float> _solver;
    bool _factored = false;
    mutable bool _first = true;
};

// The assembled derivative as an owning dense n by n matrix, whatever form the island produced.
Matrix<float, -1, -1> Densify(const DResidualView& view, int32_t n) {
    Matrix<float, -1, -1> full;
    switch (view.index()) {
    case 0: {
        const auto& m = std::get<0>(view);
        full = details::ToDense(details::BlockCompressedRows<float, 3>{m.blockCols, m._ptr, m._idx, m._v});
        break;
    }
    case 1: {
        const auto& m = std::get<1>(view);
        full = details::ToDense(details::BlockCompressedRows<float, 4>{m.blockCols, m._ptr, m._idx, m._v});
        break;
    }
    case 2: {
        const auto& m = std::get<2>(view);
        full = details::ToDense(details::CompressedRows<float>{m.cols, m._ptr, m._idx, m._v});
        break;
    }
    case 3:
        full = Matrix<float, -1, -1>(std::get<3>(view));
        break;
    default:
        break;
    }
    // The overlap is copied and the rest stays zero. With n = 6, a 4 by 4 derivative fills the
    // upper left corner, and a 9 by 9 one loses its last three rows and columns.
    Matrix<float, -1, -1> dense(n, n);
    dense.SetZero();
    for (int32_t c = 0; c < std::min(n, int32_t(full.Cols())); ++c) {
        for (int32_t r = 0; r < std::min(n, int32_t(full.Rows())); ++r) {
            dense(r, c) = full(r, c);
        }
    }
    return dense;
}

// Assembles the derivative once, as the basis of the preconditioner and of the curvature test, and
// solves with matrix products taken by finite differences. The derivative therefore shapes how
// fast the solve converges, while the system being solved is that of the products.
void KrylovSolveZ(Registry& registry, entt::entity island, SnleProblem<float>& problem, ConstView b, View z,
                  differentiable::CurvatureMode& mode) {
    const diffsim::BackPropagationSolverParams& bp = SolverParamsOf(registry);
    const int32_t n = z.Rows();
    CIslandBackPropSolverStats& stats = registry.get<CIslandBackPropSolverStats>(island);
    // A zero right-hand side has the solution zero, so neither the assembly nor the factorisation
    // is done. The statistics are still filled in, as a converged solve of no iterations.
    if (n == 0 || AllZero(b)) {
        std::fill(z.Data(), z.Data() + n, 0.0f);
        stats.residualNorm = 0.0f;
        stats.iterations = 0;
        stats.extra0 = 0.0f;
        stats.extra1 = 0;
        stats.converged = true;
        return;
    }
    NewtonSolverParams newton;
    GetIslandNewtonParams(n, registry.ctx().get<CSimulationParams>(), newton);
    KrylovSolverParams linear = newton.linearSolver;
    linear.absTol = double(bp.linearAbsTol);
    // The per-actor kind needs the island's block operators; over the dense matrix its nearest
    // kind is the block diagonal.
    if (linear.preconditionerType == PreconditionerType::PerActor) {
        linear.preconditionerType = PreconditionerType::BlockJacobi;
    }

    // These settings match the request in GetHessianVectorProduct except for what is assembled. If
    // the projection or the saturation terms differed, the preconditioner would approximate
    // another matrix than the operator's.
    AssemblyParams request;
    request.assembleObjective = false;
    request.assembleResidual = false;
    request.assembleDResidual = true;
    request.projectPsd = true;
    request.saturationHessian = SaturationHessianParams{true, false, true};
    request.gradTarget = GradTarget::CurrentState;
    problem.SetAssemblyFunction([&registry, island](SnleProblem<float>& p, const AssemblyParams& params) {
        solver::AssembleIslandPipeline(registry, island, params, p);
    });
    // The problem may hold results for the same solution from an earlier assembly, and these must
    // not be taken for the derivative requested here.
    problem.InvalidateCachedData();
    problem.UpdateObjResDRes(request);
    // Has to come before the first product, which installs its own assembly function in the
    // problem and assembles the island again. A and P keep references to this copy, so it must
    // also outlive them.
    const OwnedDerivative derivative = CopyDResidual(problem.GetDResidual(), n);

    const AdjointOperator A{registry, island, problem, n, mode, derivative};
    const AdjointPreconditioner P(derivative, linear, registry.get<CIslandPreconditioner>(island));
    const differentiable::AdjointSolveResult result =
        differentiable::KrylovAdjointSolve(A, P, b, z, bp, newton.relDivTol);
    stats.residualNorm = result.residualNorm;
    stats.iterations = result.iterations;
    stats.extra0 = 0.0f;
    // The Krylov solve has no counterpart to the consistency error and the count of linear
    // iterations that the Newton path stores in these two fields.
    stats.extra1 = 0;
    stats.converged = result.converged;
}

// With R the step's residual, A = dR/dx and g the end-state gradient, it solves A z = -g, and each
// other gradient is then a derivative of R applied to z. For R = 2x - 3y - f and a loss of 4x: g =
// 4, so z = -2; the start state y gets -3 * -2 = 6 and the force f gets -z = 2, which agrees with
// x = (3y + f) / 2.
void SolveIsland(Registry& registry, entt::entity island) {
    const CIslandDescendants& descendants = registry.get<CIslandDescendants>(island);
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    const int32_t n = dofInfo.dofsSize;
    const auto* derivedInfo = registry.try_get<CIslandDerivedStateInfo>(island);
    const auto* inputInfo = registry.try_get<CIslandDiffInputInfo>(island);
    const int32_t p = derivedInfo != nullptr ? derivedInfo->value : 0;
    const int32_t inputs = inputInfo != nullptr ? inputInfo->value : 0;
    const diffsim::BackPropagationSolverParams& bp = SolverParamsOf(registry);
    // Every product assembles the island twice: its members are looked up once for all of them.
    solver::IslandAssemblyBindings bound;
    solver::BindIslandAssembly(registry, descendants, bound);
    const solver::ScopedIslandAssemblyBindings boundScope(registry, island, bound);

    SnleProblem<float> problem(n, dofInfo.solutionSize, SnleProblemFunctions<float>{});
    {
        Vec solution = Zeros(dofInfo.solutionSize);
        solver::GetSolutions(solution.View(), registry, Span<const entt::entity>(descendants.actors), 0);
        // The products move this solution and return to it, so it has to be the actors' converged
        // solution before any of them runs.
        problem.SetSolution(solution.ConstView(), false);
    }
    // The dof, derived-state and input layouts have different lengths. Sizing for the longest lets
    // the same scratch vector take the result of each product.
    const int32_t size = std::max({n, p, inputs});
    Vec b = Zeros(size);
    Vec z = Zeros(size);
    Vec scratch = Zeros(size);
    for (const entt::entity actor : descendants.actors) {
        const auto* info = registry.try_get<CActorDofInfo>(actor);
        const auto* offset = registry.try_get<CDofOffset>(actor);
        const auto* container = registry.try_get<CDiffContainerState>(actor);
        if (info == nullptr || offset == nullptr || container == nullptr) {
            continue;
        }
        // The shortest of the three lengths counts. A container with fewer values than the actor
        // has dofs, or an empty one, leaves the remaining entries of b at zero, meaning no
        // dependence of the loss on them.
        const int32_t count = std::min({info->dofsSize, container->value.Rows(), n - offset->dofsOffset});
        for (int32_t i = 0; i < count; ++i) {
            b[offset->dofsOffset + i] = container->value[i];
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        b[i] = -b[i];
    }
    const ConstView bn(b.Data(), n);
    const View zn(z.Data(), n);
    // The island's first product settles whether its differences take the refined step.
    differentiable::CurvatureMode mode = differentiable::CurvatureMode::Decide;
    if (bp.useNewtonSolver) {
        NewtonSolveZ(registry, island, problem, bn, zn, mode);
    } else {
        KrylovSolveZ(registry, island, problem, bn, zn, mode);
    }
    const auto* stats = registry.try_get<CIslandBackPropSolverStats>(island);
    // The solvers can return a finite z although a product failed on the way, for instance when
    // MINRES restarts from zero. Filling z with NaN carries the failure into the forces and the
    // products below, so it cannot pass for a gradient.
    if (stats != nullptr && !stats->productsFinite) {
        std::fill(zn.Data(), zn.Data() + n, std::numeric_limits<float>::quiet_NaN());
    }
    for (const entt::entity actor : descendants.actors) {
        const auto* info = registry.try_get<CActorDofInfo>(actor);
        const auto* offset = registry.try_get<CDofOffset>(actor);
        auto* force = registry.try_get<CDiffForceGrad>(actor);
        if (info == nullptr || offset == nullptr || force == nullptr || offset->dofsOffset + info->dofsSize > n) {
            continue;
        }
        force->value.Resize(info->dofsSize);
        for (int32_t i = 0; i < info->dofsSize; ++i) {
            // An external force enters the residual with a minus sign, so its gradient is -z. The
            // sign taken into b above is undone here.
            force->value[i] = -z[offset->dofsOffset + i];
        }
    }
    const ConstView zc(z.Data(), n);
    // The state containers may be overwritten from here on, as b was read from them earlier. The
    // mode is passed on, so if the solve has settled it these products use the same step size.
    differentiable::GetHessianVectorProduct(registry, island, GradTarget::PreviousState, problem, zc, Head(scratch, n),
                                            &mode);
    HandStartStateGradient(registry, descendants, ConstView(scratch.Data(), n));
    differentiable::GetHessianVectorProduct(registry, island, GradTarget::DerivedState, problem, zc, Head(scratch, p),
                                            &mode);
    HandDerivedStateGradient(registry, descendants, ConstView(scratch.Data(), p));
    // Islands without differentiable inputs skip two products, each of which assembles the island
    // at least twice.
    if (inputs > 0) {
        // A separate vector, because both input gradients are needed together in the call below
        // and scratch already holds the first.
        Vec oldPose = Zeros(inputs);
        differentiable::GetHessianVectorProduct(registry, island, GradTarget::TargetPose, problem, zc,
                                                Head(scratch, inputs), &mode);
        differentiable::GetHessianVectorProduct(registry, island, GradTarget::TargetVelocity, problem, zc,
                                                oldPose.View(), &mode);
        differentiable::UpdatePoseTargetGradients(registry, descendants, ConstView(scratch.Data(), inputs),
                                                  oldPose.ConstView());
    }
}

} // namespace

void PrepareBackPropagation(Registry& registry) {
    ForEachIsland(registry, [&registry](entt::entity island) {
        PrepareIsland(registry, island, registry.get<CIslandDescendants>(island));
    });
    // Runs once for the whole registry, after ForEachIsland has waited for every island, so the
    // derived states refreshed there are complete.
    PrepareAllContactForceAdjoints(registry);
}

void BackPropagationSolve(Registry& registry) {
    // The statistics are created before any task starts, since adding components changes the
    // registry's storage and must not happen while other threads read it. Replacing them also
    // clears the flags of an earlier solve, such as productsFinite, which would otherwise turn
    // this solve's result into NaN.
    for (const entt::entity island : registry.view<TagIsland>()) {
        CIslandBackPropSolverStats fresh;
        registry.emplace_or_replace<CIslandBackPropSolverStats>(island, fresh);
    }
    // Every island's products move the static colliders into its own frame (IslandFrame): islands
    // that share them take their turns.
    const auto statics = registry.view<TagStaticActor>();
    // One static actor and two islands make the solves run in turn; a single island, or no static
    // actor at all, lets them go parallel, because then no collider is moved by two solves at
    // once.
    const bool sharedColliders = statics.begin() != statics.end() && Islands(registry).size() > 1;
    ForEachIsland(registry, [&registry](entt::entity island) { SolveIsland(registry, island); }, !sharedColliders);
}

namespace differentiable {

namespace {

// A resting contact's penalty curves on the scale of its penetration, which the base step can
// reach: the plain difference then reads a chord several percent steeper than the tangent, and
// contacts stiffened to the load they carry curve on a smaller scale still. When the difference
// with the doubled step departs from the plain one by more than rounding explains, the island's
// products take the plain difference with an eighth of the base step (a sixty-fourth of the
// chord's second-order error, at eight times the rounding); otherwise the plain difference stands.
// (A quarter left a stack whose lower contacts carry the boxes above 1 % off its differences.)
// Extrapolating the base and doubled steps instead cancelled the second-order error but not what
// lies beyond it, and left the adjoint solves of a stack whose contacts carry the boxes above at
// twice their iterations. On return the context's scratch holds the difference given in out.
constexpr float kRefinedStep = 0.125f;

// Settles Decide into Plain or Refined and leaves out with the matching difference; a mode that is
// already settled passes through untouched. The factor of three comes from an error that grows
// with the square of the step: e at the base step becomes 4e at the doubled one, so the two differ
// by 3e.
template <typename Evaluator>
void RefineIfCurved(fd::CentralDifferenceContext<Evaluator>& difference, View out, CurvatureMode& mode,
                    const float* tangent) {
    // The doubled step's difference departs from the plain one by about three times the plain
    // one's distance from the tangent: a plain difference that close to an assembled tangent
    // needs no refinement. (One that is not may differ from it by the assembly's projections
    // alone; the doubled step decides then.)
    if (mode == CurvatureMode::Decide && tangent != nullptr) {
        float gap = 0.0f;
        float size = 0.0f;
        for (int32_t i = 0; i < out.Rows(); ++i) {
            gap += (tangent[i] - out[i]) * (tangent[i] - out[i]);
            size += out[i] * out[i];
        }
        const float tolerance = fd::kStabilityTolerance / 3.0f;
        // Squared lengths are compared, which avoids the square roots and also works for a zero
        // difference: gap and size are both 0 and the test holds. A NaN makes it fail and leaves
        // the decision to the doubled step.
        if (gap <= tolerance * tolerance * size) {
            mode = CurvatureMode::Plain;
        }
    }
    if (mode == CurvatureMode::Decide) {
        Vec wide = Zeros(out.Rows());
        fd::CentralDifference(difference, wide.View(), 2.0f);
        float gap = 0.0f;
        float size = 0.0f;
        for (int32_t i = 0; i < out.Rows(); ++i) {
            gap += (wide[i] - out[i]) * (wide[i] - out[i]);
            size += out[i] * out[i];
        }
        // A NaN in either difference makes this comparison false and gives Plain; the caller
        // checks for such values itself.
        mode = gap > fd::kStabilityTolerance * fd::kStabilityTolerance * size ? CurvatureMode::Refined
                                                                              : CurvatureMode::Plain;
        if (mode == CurvatureMode::Refined) {
            fd::CentralDifference(difference, out, kRefinedStep);
        }
    }
    // The doubled or refined evaluation may have used the scratch, so the accepted difference is
    // written back for the stability check that reads it.
    for (int32_t i = 0; i < out.Rows(); ++i) {
        difference.scratch[i] = out[i];
    }
}

} // namespace

// Moves the current solution along v and differences the assembled gradient with respect to
// target, which gives the mixed second derivative applied to v. For an energy (x - y)^2 with y as
// target, the gradient is -2(x - y), so v = 3 gives -6. The island's solution and states are as
// before on return. Without a mode, the step form is decided for this one product.
void GetHessianVectorProduct(Registry& registry, entt::entity island, GradTarget target, SnleProblem<float>& problem,
                             ConstView v, View out, CurvatureMode* mode, const float* tangent) {
    // A zero direction has an exact answer and no usable step, as the step divides by the length
    // of v. The mode stays undecided, because nothing was measured.
    if (v.Rows() == 0 || AllZero(v)) {
        std::fill(out.Data(), out.Data() + out.Rows(), 0.0f);
        return;
    }
    AssemblyParams request;
    request.assembleObjective = false;
    request.assembleResidual = true;
    request.assembleDResidual = false;
    request.projectPsd = true;
    request.saturationHessian = SaturationHessianParams{true, false, true};
    request.gradTarget = target;
    // The request is captured by value because the problem keeps this function after the method
    // has returned. The parameters passed by the problem are ignored, so each assembly it triggers
    // is for this target.
    problem.SetAssemblyFunction([&registry, island, request](SnleProblem<float>& p, const AssemblyParams&) {
        solver::AssembleIslandPipeline(registry, island, request, p);
    });
    const diffsim::BackPropagationSolverParams& bp = SolverParamsOf(registry);
    const int32_t n = problem.GetDofsSize();
    // Scaled so that the displacement step * v has length finiteDifferenceEps * sqrt(n) however
    // long v is, an average of one eps per dof. With n = 4, eps = 0.001 and a length of 2 for v,
    // the step is 0.001 and the displacement has length 0.002.
    const float step = bp.finiteDifferenceEps * std::sqrt(float(n)) / (Norm(v) + kSmallestNormal);
    Vec saved;
    saved = problem.GetSolution();
    const CIslandDescendants& descendants = registry.get<CIslandDescendants>(island);
    // Given back (with the problem's solution) on every way out.
    struct SolutionBack {
        SnleProblem<float>& problem;
        const Vec& saved;
        ~SolutionBack() { problem.SetSolution(saved.ConstView(), false); }
    } solutionBack{problem, saved};
    // Declared after solutionBack, so destroyed before it: the frame gives the states and `saved`
    // back first, and the solution is then set from the given-back `saved`.
    const IslandFrame frame(registry, island, saved);
    // The frame may have rewritten saved for the moved island, so the problem has to take its
    // solution from there again before the first evaluation.
    problem.SetSolution(saved.ConstView(), false);

    const auto evaluate = [&](ConstView increment, View d) {
        const ConstView x = problem.GetSolution();
        // Writes the moved solution directly into the problem's storage. The problem does not
        // notice this, hence the explicit invalidation on the next line; without it a cached
        // residual of the unmoved solution could be returned and the difference would vanish.
        solver::PostNewIncrementLocalPipeline(registry, island, increment,
                                              View(const_cast<float*>(x.Data()), x.Rows()));
        problem.InvalidateCachedData();
        if (target == GradTarget::CurrentState || target == GradTarget::PreviousState) {
            problem.UpdateResidual();
            const ConstView r = problem.GetResidual();
            const int32_t count = std::min(d.Rows(), r.Rows());
            std::copy(r.Data(), r.Data() + count, d.Data());
            std::fill(d.Data() + count, d.Data() + d.Rows(), 0.0f);
        } else {
            // The derived-state and input layouts are not the island's dofs (a robot's derived
            // state also holds its links' blocks): the blocks are gathered at their own offsets.
            solver::AssembleIslandPipeline(registry, island, request, problem);
            GatherResidual(problem, d);
        }
        // A gradient with respect to the current state belongs to the moved pose, and rotations at
        // two poses have different tangent spaces. Rigid and compound actors have theirs
        // transported by the increment before the two ends are subtracted. The other targets are
        // not moved, so they need none of this.
        if (target == GradTarget::CurrentState) {
            for (const entt::entity actor : descendants.rigidActors) {
                const auto* offset = registry.try_get<CDofOffset>(actor);
                if (offset != nullptr && registry.all_of<TagRigidActor>(actor) &&
                    !registry.all_of<TagArticulatedLinkActor>(actor) && offset->dofsOffset + 6 <= d.Rows()) {
                    rigid::TransportGradient(increment, d, *offset);
                }
            }
            for (const entt::entity actor : descendants.compoundActors) {
                articulated::compound::TryTransportGradient(registry, actor, increment, d);
            }
        }
        // Each evaluation starts from the saved solution. Otherwise the second one would add its
        // increment to the first one's.
        problem.SetSolution(saved.ConstView(), false);
    };
    using Evaluator = decltype(evaluate);
    Vec increment;
    Vec scratch = Zeros(out.Rows());
    fd::CentralDifferenceContext<const Evaluator> difference{increment, step, v, evaluate, scratch};
    CurvatureMode own = CurvatureMode::Decide;
    CurvatureMode& settled = mode != nullptr ? *mode : own;
    // With a mode settled as Refined the small step is taken at once, and RefineIfCurved then has
    // nothing left to evaluate.
    fd::CentralDifference(difference, out, settled == CurvatureMode::Refined ? kRefinedStep : 1.0f);
    RefineIfCurved(difference, out, settled, tangent);
    // An infinite entry would enter the adjoint solve as a zero step (its ratios vanish), and the
    // solve's fallback starts from zero: a product that is not finite is not a number throughout,
    // and its island's solution is none either.
    if (!std::all_of(out.Data(), out.Data() + out.Rows(), [](float x) { return std::isfinite(x); })) {
        std::fill(out.Data(), out.Data() + out.Rows(), std::numeric_limits<float>::quiet_NaN());
        // SolveIsland reads this flag after the solve. Callers may use the product on an island
        // that has no statistics, and then the NaN values alone report the failure.
        if (auto* stats = registry.try_get<CIslandBackPropSolverStats>(island)) {
            stats->productsFinite = false;
        }
    }
    if (!bp.debugChecks) {
        return;
    }
    // Gives the check a flag to write to when the island has no statistics.
    CIslandBackPropSolverStats unused;
    auto* stats = registry.try_get<CIslandBackPropSolverStats>(island);
    bool& stable = stats != nullptr ? stats->finiteDifferenceStable : unused.finiteDifferenceStable;
    Vec reference;
    reference = ConstView(difference.scratch.Data(), out.Rows());
    Vec w = Zeros(out.Rows());
    fd::StabilityCheckContext<const Evaluator, diffsim::BackPropagationSolverParams> check{
        difference, w.View(), reference.ConstView(), Norm(reference.ConstView()) + kSmallestNormal, stable, bp};
    fd::CheckStability(check, 2.0f);
    fd::CheckStability(check, 0.5f);
}

} // namespace differentiable

namespace rigid {

// The tag arguments carry no data; they select free rigid actors and leave out articulated links.
// The common leading entries of the derived-state gradient replace those of the state gradient,
// and any further state entries stay as they are.
void ProjectDerivedStateGradient(entt::get_t<TagRigidActor>, entt::exclude_t<TagArticulatedLinkActor>,
                                 const CDiffContainerDerivedState& derived, CDiffContainerState& state) {
    const int32_t k = std::min(state.value.Rows(), derived.value.Rows());
    std::copy(derived.value.Data(), derived.value.Data() + k, state.value.Data());
}

// Turns the gradient in place into one with respect to the previous pose: the translation part
// changes sign, and the rotation part becomes -Rp * Rc^T * r, with Rc and Rp the current and
// previous rotations. With Rc the identity and Rp a quarter turn about z, r = (1, 0, 0) becomes
// (0, -1, 0). Fewer than six values are left unchanged.
void ShiftDerivedStateGradient(entt::get_t<TagRigidActor>, entt::exclude_t<TagArticulatedLinkActor>,
                               const CRigidState<TimeStep::Current>& current,
                               const CRigidState<TimeStep::Previous>& previous, CDiffContainerDerivedState& derived) {
    Vector<float>& g = derived.value;
    if (g.Rows() < 6) {
        return;
    }
    // The rotation matrix by rows, valid for quaternions of unit length; no normalisation is done
    // here.
    const auto R = [](const Quaternion& q) {
        const float x = q.x, y = q.y, z = q.z, w = q.w;
        return std::array<std::array<float, 3>, 3>{{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                                                    {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                                                    {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
    };
    const auto rc = R(current.value.rotation);
    const auto rp = R(previous.value.rotation);
    // Copied out first, because the loop below overwrites g while all three components are still
    // needed.
    const float r[3] = {g[3], g[4], g[5]};
    float t[3];
    for (size_t i = 0; i < 3; ++i) {
        // The column index runs over i, so this multiplies by the transpose of Rc, which takes the
        // vector into the body's own frame. The previous rotation then takes it out again.
        t[i] = rc[0][i] * r[0] + rc[1][i] * r[1] + rc[2][i] * r[2];
    }
    for (int32_t i = 0; i < 3; ++i) {
        g[i] = -g[i];
        g[3 + i] = -(rp[size_t(i)][0] * t[0] + rp[size_t(i)][1] * t[1] + rp[size_t(i)][2] * t[2]);
    }
}

// The form for a single entity, applying by hand the same filter that the tag arguments express.
// Returns false and changes nothing for links, for actors that are not rigid and for those without
// both containers.
bool TryProjectDerivedStateGradient(Registry& registry, entt::entity entity) {
    auto* derived = registry.try_get<CDiffContainerDerivedState>(entity);
    auto* state = registry.try_get<CDiffContainerState>(entity);
    if (derived == nullptr || state == nullptr || !registry.all_of<TagRigidActor>(entity) ||
        registry.all_of<TagArticulatedLinkActor>(entity)) {
        return false;
    }
    ProjectDerivedStateGradient(entt::get<TagRigidActor>, entt::exclude<TagArticulatedLinkActor>, *derived, *state);
    return true;
}

// Needs both time steps of the rigid state. True means that the actor qualified, including the
// case of a gradient with fewer than six values, which the shift leaves as it is.
bool TryShiftDerivedStateGradient(Registry& registry, entt::entity entity) {
    const auto* current = registry.try_get<CRigidState<TimeStep::Current>>(entity);
    const auto* previous = registry.try_get<CRigidState<TimeStep::Previous>>(entity);
    auto* derived = registry.try_get<CDiffContainerDerivedState>(entity);
    if (current == nullptr || previous == nullptr || derived == nullptr || !registry.all_of<TagRigidActor>(entity) ||
        registry.all_of<TagArticulatedLinkActor>(entity)) {
        return false;
    }
    ShiftDerivedStateGradient(entt::get<TagRigidActor>, entt::exclude<TagArticulatedLinkActor>, *current, *previous,
                              *derived);
    return true;
}

} // namespace rigid

namespace differentiable {

// Gives other sources access to PrepareIsland, which is local to this one, so that a single island
// can be prepared without walking the whole registry.
void PrepareIslandForDerivatives(Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    PrepareIsland(registry, island, descendants);
}

Matrix<float, -1, -1> DensifyDResidual(const DResidualView& view, int32_t n) {
    return Densify(view, n);
}

} // namespace differentiable

} // namespace tarvo
