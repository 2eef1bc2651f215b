/*
 * Makes a scene differentiable and carries a loss gradient backwards through captured steps, one
 * step per call. The diffsim functions at the end check the scene and the incoming error, then
 * forward to the SceneImpl methods. A backward step is PrepareBackPropagate, which restores the
 * pair of states around the step, followed by BackPropagate, which solves the adjoint and leaves
 * the scene at the step's start. A tag in the registry's context ties the two calls together, and
 * the gradients stay on the actors, so that the next, earlier step continues from them.
 * GetStepJacobian is a separate route that writes dense matrices and takes rigid actors only.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/allocator.h"

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_gradients.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "scene/tarvo_context_impl.h"
#include "differentiable/tarvo_back_propagation.h"
#include "differentiable/tarvo_contact_force_adjoints.h"
#include "system/tarvo_diff_components.h"
#include "system/tarvo_differentiable.h"
#include "differentiable/tarvo_step_jacobian.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_capture_attributes.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

// Works in two walks over the actors: the first only checks, the second adds the differentiation
// components to the actors that are not static and to their islands. The solver settings change
// between the two, once nothing can be refused any more.
void SceneImpl::MakeDifferentiable(Error& error) {
    // A second call succeeds without touching the solver settings, the back-propagation params or
    // the gradients.
    if (_registry.ctx().contains<TagDifferentiableScene>()) {
        return;
    }
    if (GetSolverParams().integrationMethod != IntegrationMethod::BackwardEuler) {
        TARVO_SET_ERROR(error, "Differentiable scenes require SolverParams.integrationMethod to be backward Euler.");
        return;
    }
    // Every actor is checked before anything changes: a refusal leaves the scene as it was.
    ForEachActor([&](Actor* actor) {
        Error lookup;
        const entt::entity e = GetEntity(_registry, actor->GetHandle(), lookup);
        // The look-up has an error of its own, so an actor that cannot be resolved is passed over
        // here instead of refusing the whole scene. Static and rigid actors need no further check.
        if (!lookup.IsOK() || actor->IsStatic() || actor->GetType() == ActorType::Rigid) {
            return;
        }
        if (actor->GetType() == ActorType::Articulated) {
            articulated::compound::ValidateDifferentiabilitySupport(_registry, e, error);
        } else {
            TARVO_SET_ERROR(error, "Actor type is not differentiable.");
        }
    });
    if (!error.IsOK()) {
        return;
    }
    ApplyImprovedConvergenceSettings(true);
    ForEachActor([&](Actor* actor) {
        if (actor->IsStatic()) {
            return;
        }
        Error local;
        const entt::entity e = GetEntity(_registry, actor->GetHandle(), local);
        TARVO_ASSERT_MSG(local.IsOK(), "%s", local.GetMessage());
        // Links are rigid actors too; the last argument tells the initialiser whether this one
        // belongs to an articulated actor.
        if (actor->GetType() == ActorType::Rigid) {
            InitDifferentiableRigidActor(_registry, e, _registry.all_of<TagArticulatedLinkActor>(e));
        } else {
            articulated::compound::InitDifferentiableActor(_registry, e, local);
            TARVO_ASSERT_MSG(local.IsOK(), "%s", local.GetMessage());
        }
        // Islands are reached through their members, so an island of three actors is initialised
        // three times. The validity test covers a member record whose island entity does not
        // exist.
        if (const auto* member = _registry.try_get<CIslandMemberInfo>(e); member != nullptr && _registry.valid(member->island)) {
            island::InitDifferentiableIsland(_registry, member->island);
        }
    });
    // The tag and the three entries beside it are made together. Code that has seen the tag may
    // therefore fetch the params, the stats and the state pair with get, without testing for their
    // presence.
    _registry.ctx().insert_or_assign(TagDifferentiableScene{});
    _registry.ctx().insert_or_assign(diffsim::BackPropagationSolverParams{});
    _registry.ctx().insert_or_assign(diffsim::BackPropagationSceneStats{});
    _registry.ctx().insert_or_assign(CStatePair{});
}

// Dropping the prepared tag also abandons a preparation that was never followed by BackPropagate;
// without that, the next PrepareBackPropagate would be refused as a second call. Actors without a
// target pose gradient pass null for it.
void SceneImpl::ResetBackPropagation() {
    auto view = _registry.view<CDiffStateGrad, CDiffDerivedStepGrad>();
    for (const entt::entity e : view) {
        ResetBackPropagationContainers(view.get<CDiffStateGrad>(e), view.get<CDiffDerivedStepGrad>(e),
                                       _registry.try_get<CDiffTargetPoseGrad>(e));
    }
    _registry.ctx().erase<TagBackPropagationPrepared>();
}

namespace {

using Clock = std::chrono::steady_clock;

// Goes through whole nanoseconds, whatever the clock's own tick is: 1500000 ns give 0.0015 s.
double Seconds(Clock::duration d) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) * 1e-9;
}

// Binds the context's scheduler to a thread that has none, for one call.
class ScopedSchedulerBinding {
public:
    explicit ScopedSchedulerBinding(ContextImpl* context) : _context(context) {
        if (_bound) {
            _context->BindThisThread();
        }
    }
    ~ScopedSchedulerBinding() {
        if (_bound) {
            _context->UnbindThisThread();
        }
    }
    ScopedSchedulerBinding(const ScopedSchedulerBinding&) = delete;
    ScopedSchedulerBinding& operator=(const ScopedSchedulerBinding&) = delete;

private:
    ContextImpl* _context;
    // Initialised before the constructor's body runs, so it records whether the thread had no
    // scheduler on entry. A thread that already had one keeps it, and the destructor undoes only a
    // binding made by this object.
    bool _bound = TaskScheduler::TryGet() == nullptr;
};

// Null counts as finite, so that an actor lacking a gradient component passes the check.
bool AllFinite(const Vector<float>* values) {
    if (values == nullptr) {
        return true;
    }
    for (int32_t i = 0; i < values->Rows(); ++i) {
        if (!std::isfinite((*values)[i])) {
            return false;
        }
    }
    return true;
}

// Adds over the common length and leaves the rest of the target as it is: with 6 rows in to and 4
// in from, the last two rows keep their values. Null adds nothing.
void AddInto(Vector<float>& to, const Vector<float>* from) {
    if (from == nullptr) {
        return;
    }
    for (int32_t i = 0; i < std::min(to.Rows(), from->Rows()); ++i) {
        to[i] += (*from)[i];
    }
}

// The adjoint covers rigid and articulated actors only (links are rigid actors).
bool AllActorsRigidOrArticulated(Scene& scene) {
    bool supported = true;
    scene.ForEachActor([&supported](Actor* actor) {
        supported = supported && (actor->GetType() == ActorType::Rigid || actor->GetType() == ActorType::Articulated);
    });
    return supported;
}

constexpr const char* kUnsupportedActors = "All actors must be rigid or articulated";

} // namespace

// Takes the state at the step's end first, then the one at its start. Everything that can be
// checked is checked before the paired restore, so these refusals leave the scene where it was.
void SceneImpl::PrepareBackPropagate(StateHandle after, StateHandle before, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // A preparation stays open until BackPropagate spends it or ResetBackPropagation drops it.
    if (_registry.ctx().contains<TagBackPropagationPrepared>()) {
        TARVO_SET_ERROR(error, "PrepareBackPropagate was called twice.");
        return;
    }
    // Tells the caller which argument came from another context. The second is looked at only when
    // the first passes, so with both foreign the message names the state after the step.
    if (IsStateOfAnotherContext(after)) {
        TARVO_SET_ERROR(error, "PrepareBackPropagate was given a state of another context's scene as the state after "
                               "the step.");
    } else if (IsStateOfAnotherContext(before)) {
        TARVO_SET_ERROR(error, "PrepareBackPropagate was given a state of another context's scene as the state before "
                               "the step.");
    }
    // Called for the check alone; the images they return are not used here.
    FindState(after, error);
    FindState(before, error);
    if (!error.IsOK()) {
        return;
    }
    // Refused before the paired restore: a soft body stepped between the two captures would fail
    // it half way and leave the scene between the states.
    if (!AllActorsRigidOrArticulated(*this)) {
        TARVO_SET_ERROR(error, kUnsupportedActors);
        return;
    }
    // A later SetSolverParams may have left backward Euler; the adjoint holds for it alone.
    if (GetSolverParams().integrationMethod != IntegrationMethod::BackwardEuler) {
        TARVO_SET_ERROR(error, "Differentiable scenes require SolverParams.integrationMethod to be backward Euler.");
        return;
    }
    const ScopedSchedulerBinding binding(_context);
    RestoreStatePair(after, before, error);
    if (!error.IsOK()) {
        return;
    }
    // The step length is read after the restore, so that it is the length of the step being
    // differentiated and not of the last one the scene took.
    _registry.ctx().insert_or_assign(CStatePair{after, before, _registry.ctx().get<CSceneTime>()._deltaSeconds});
    tarvo::PrepareBackPropagation(_registry);
    // Set last: a preparation that failed anywhere above leaves no tag, and BackPropagate then
    // refuses to run.
    _registry.ctx().insert_or_assign(TagBackPropagationPrepared{});
}

// Forms the gradient g at the end state, solves the adjoint system, shifts the result one step
// back, restores the start state and adds the parts that are evaluated there. The outcome replaces
// CDiffStateGrad, where the backward pass of the step before reads it as its own end-state
// gradient.
void SceneImpl::BackPropagate(Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const Clock::time_point t0 = Clock::now();
    if (!_registry.ctx().contains<TagBackPropagationPrepared>()) {
        TARVO_SET_ERROR(error, "PrepareBackPropagate must be called before BackPropagate.");
        return;
    }
    // From here on every return, failed or not, spends the preparation, so a retry has to start
    // with PrepareBackPropagate again. The returns above come before the guard exists: an incoming
    // error leaves an open preparation open.
    struct EndPrepared {
        entt::basic_registry<entt::entity>& registry;
        ~EndPrepared() { registry.ctx().erase<TagBackPropagationPrepared>(); }
    } endPrepared{_registry};
    // Looked up again because the state may have been released since the preparation.
    const StateHandle before = _registry.ctx().get<CStatePair>().startState;
    FindState(before, error);
    if (!error.IsOK()) {
        return;
    }
    alignas(16) unsigned char arenaBlock[400];
    FiloAllocator arena(arenaBlock, sizeof(arenaBlock));
    std::vector<entt::entity, StlAllocator<entt::entity>> actors{StlAllocator<entt::entity>(&arena)};
    // Reserving for all actors up front means that the push_back calls below never reallocate.
    actors.reserve(size_t(std::max(GetNumActors(), 0)));
    // An actor of another kind created since the preparation.
    if (!AllActorsRigidOrArticulated(*this)) {
        TARVO_SET_ERROR(error, kUnsupportedActors);
        return;
    }
    // Component types with this attribute are skipped by the partial restore. That is how the
    // gradients computed at the end state survive the return to the start state; the check and the
    // restore must be given the same list.
    const RIdidive::TypeId adjoint[] = {RIdidive::AttributeTypeId<attribute::HasAdjoint>()};
    // The start state is checked before any gradient is formed: a refused image leaves the scene
    // and its gradients as the preparation left them, and its restores working.
    CheckPartialState(before, adjoint, error);
    if (!error.IsOK()) {
        return;
    }
    ForEachActor([&](Actor* actor) {
        // Static actors carry no gradient, and nested links are handled through their articulated
        // actor, which has its own place in the list.
        if (actor->IsStatic() || actor->IsNestedLinkActor()) {
            return;
        }
        Error local;
        const entt::entity e = GetEntity(_registry, actor->GetHandle(), local);
        TARVO_ASSERT_MSG(local.IsOK(), "%s", local.GetMessage());
        actors.push_back(e);
    });
    const ScopedSchedulerBinding binding(_context);
    WarnIfNotImprovedConvergenceSettings();
    auto& reg = _registry;
    // Must come before the per-actor passes, which project the contact adjoints twice: on the
    // current state here and on the previous state after the restore.
    AccumulateContactForceAdjoints(_registry);

    // g: the loss gradient of the end state, with the next step's derived-state gradient projected.
    ParallelForEach("BackPropagationGradient", actors, 1, [&reg](entt::entity e) {
        // CDiffDerivedStepGrad holds what the backward pass of the following step left behind. It
        // is copied into the container because the projection calls work from there, so the copy
        // has to precede them.
        auto* derived = reg.try_get<CDiffContainerDerivedState>(e);
        const auto* step = reg.try_get<CDiffDerivedStepGrad>(e);
        if (derived != nullptr && step != nullptr) {
            const int32_t k = std::min(derived->value.Rows(), step->value.Rows());
            std::copy(step->value.Data(), step->value.Data() + k, derived->value.Data());
        }
        rigid::TryProjectDerivedStateGradient(reg, e);
        articulated::compound::TryProjectDerivedStateGradient(reg, e);
        articulated::compound::TryProjectContactForceAdjoints<GradTarget::CurrentState>(reg, e);
        if (auto* state = reg.try_get<CDiffContainerState>(e)) {
            const auto* grad = reg.try_get<CDiffStateGrad>(e);
            const auto* contact = reg.try_get<CDiffContactGrad<GradTarget::CurrentState>>(e);
            // The state gradient and the contact part are added on top of the projected part, so
            // these sums have to follow the projections.
            AddInto(state->value, grad != nullptr ? &grad->value : nullptr);
            AddInto(state->value, contact != nullptr ? &contact->value : nullptr);
        }
    });

    auto& stats = _registry.ctx().get<diffsim::BackPropagationSceneStats>();
    const Clock::time_point t1 = Clock::now();
    tarvo::BackPropagationSolve(_registry);
    stats.solveTime = Seconds(Clock::now() - t1);

    // The new derived-state gradient is kept for the step before; the one it replaces is shifted
    // to the state one step earlier.
    ParallelForEach("BackPropagationShift", actors, 1, [&reg](entt::entity e) {
        auto* derived = reg.try_get<CDiffContainerDerivedState>(e);
        auto* step = reg.try_get<CDiffDerivedStepGrad>(e);
        if (derived != nullptr && step != nullptr) {
            alignas(16) unsigned char block[FiloAllocator::kBlockHeaderSize + 1024];
            FiloAllocator local(block, sizeof(block));
            const int32_t k = std::min(derived->value.Rows(), step->value.Rows());
            // Swaps the two gradients through a copy, since the next line overwrites the
            // container. With derived [1, 2] and step [3, 4], derived becomes [3, 4], which the
            // shift below takes, and step becomes [1, 2], which waits for the next backward step.
            const std::vector<float, StlAllocator<float>> held(derived->value.Data(), derived->value.Data() + k,
                                                               StlAllocator<float>(&local));
            std::copy(step->value.Data(), step->value.Data() + k, derived->value.Data());
            std::copy(held.begin(), held.end(), step->value.Data());
        }
        // Has to follow the swap and precede the restore: it needs the older gradient in the
        // container and the registry still at the step's end.
        rigid::TryShiftDerivedStateGradient(reg, e);
        articulated::compound::TryShiftDerivedStateGradient(reg, e);
        const auto* state = reg.try_get<CDiffContainerState>(e);
        auto* grad = reg.try_get<CDiffStateGrad>(e);
        if (state != nullptr && grad != nullptr) {
            // The copy below writes as many rows as the container has, so the gradient takes that
            // length first.
            grad->value.Resize(state->value.Rows());
            std::copy(state->value.Data(), state->value.Data() + state->value.Rows(), grad->value.Data());
        }
    });

    RestoreCheckedPartialState(before, adjoint, error);
    if (!error.IsOK()) {
        return;
    }

    // The same projections as in the first pass, now evaluated at the start state. This time the
    // sums go into CDiffStateGrad, which already holds the shifted solution, and not into the
    // container.
    ParallelForEach("BackPropagationStartState", actors, 1, [&reg](entt::entity e) {
        rigid::TryProjectDerivedStateGradient(reg, e);
        articulated::compound::TryProjectDerivedStateGradient(reg, e);
        articulated::compound::TryProjectContactForceAdjoints<GradTarget::PreviousState>(reg, e);
        if (auto* grad = reg.try_get<CDiffStateGrad>(e)) {
            const auto* state = reg.try_get<CDiffContainerState>(e);
            const auto* contact = reg.try_get<CDiffContactGrad<GradTarget::PreviousState>>(e);
            AddInto(grad->value, state != nullptr ? &state->value : nullptr);
            AddInto(grad->value, contact != nullptr ? &contact->value : nullptr);
        }
    });

    stats.totalTime = Seconds(Clock::now() - t0);
    // The totals start from neutral values, so a scene without solver islands reports convergence
    // with 0 iterations and a zero residual.
    stats.maxIterations = 0;
    stats.converged = true;
    stats.finiteDifferenceStable = true;
    double sum = 0.0;
    for (const entt::entity island : _registry.view<CIslandBackPropSolverStats>()) {
        const auto& s = _registry.get<CIslandBackPropSolverStats>(island);
        stats.maxIterations = std::max(stats.maxIterations, s.iterations);
        stats.converged = stats.converged && s.converged;
        stats.finiteDifferenceStable = stats.finiteDifferenceStable && s.finiteDifferenceStable;
        // Islands combine as parts of one long vector: residual norms of 3 and 4 give 5. Squaring
        // in double keeps large float norms from overflowing.
        sum += double(s.residualNorm) * double(s.residualNorm);
    }
    stats.residualNorm = std::sqrt(sum);
    // A diverged solve or a step the differences cannot resolve leaves NaN or infinite gradients:
    // handing them on as a success would spread them through every earlier step.
    for (const entt::entity e : actors) {
        const auto* state = reg.try_get<CDiffStateGrad>(e);
        const auto* force = reg.try_get<CDiffForceGrad>(e);
        const auto* derived = reg.try_get<CDiffDerivedStepGrad>(e);
        const auto* pose = reg.try_get<CDiffTargetPoseGrad>(e);
        // By this point the scene is already at the start state, and the bad values remain in the
        // actors until ResetBackPropagation zeroes them.
        if (!AllFinite(state != nullptr ? &state->value : nullptr) ||
            !AllFinite(force != nullptr ? &force->value : nullptr) ||
            !AllFinite(derived != nullptr ? &derived->value : nullptr) ||
            !AllFinite(pose != nullptr ? &pose->propagated : nullptr)) {
            TARVO_SET_ERROR(error, "Back-propagated gradients are not finite.");
            return;
        }
    }
}

// Solves at the pair (end, start), then moves the scene to (start, earlier) to finish both
// matrices. For consecutive states s0, s1, s2, the step from s1 to s2 takes end = s2, start = s1
// and earlier = s0.
void SceneImpl::GetStepJacobian(StateHandle end, StateHandle start, StateHandle earlier, Span<float> J1,
                                Span<float> J2, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    FindState(end, error);
    FindState(start, error);
    FindState(earlier, error);
    if (!error.IsOK()) {
        return;
    }
    // Counted in 64 bits so that n * n cannot wrap in the size check: 50000 DOFs already give
    // 2.5e9 entries, more than an int32_t holds. Two actors of 6 DOFs need 144 floats in each
    // matrix.
    int64_t n = 0;
    bool rigid = true;
    ForEachActor([&](Actor* actor) {
        n += actor->GetNumDofs();
        rigid = rigid && actor->GetType() == ActorType::Rigid;
    });
    if (int64_t(J1.size()) != n * n || int64_t(J2.size()) != n * n) {
        TARVO_SET_ERROR(error, "Invalid Jacobian size");
        return;
    }
    if (!rigid) {
        TARVO_SET_ERROR(error, "All actors must be rigid");
        return;
    }
    if (GetSolverParams().integrationMethod != IntegrationMethod::BackwardEuler) {
        TARVO_SET_ERROR(error, "GetStepJacobian is only supported with backward Euler.");
        return;
    }
    WarnIfNotImprovedConvergenceSettings();
    const ScopedSchedulerBinding binding(_context);
    // An actor's offset is its first row and column in the matrices, in ForEachActor order: three
    // actors of 6 DOFs get 0, 6 and 12. Static actors store none but still advance the count by
    // their DOFs, to agree with n.
    int32_t offset = 0;
    ForEachActor([&](Actor* actor) {
        const int32_t dofs = actor->GetNumDofs();
        if (!actor->IsStatic()) {
            Error lookup;
            const entt::entity e = GetEntity(_registry, actor->GetHandle(), lookup);
            TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            TARVO_ASSERT_MSG(_registry.all_of<TagRigidActor>(e), "GetStepJacobian only supports rigid actors");
            TARVO_ASSERT_MSG(!_registry.all_of<TagArticulatedLinkActor>(e),
                             "GetStepJacobian does not support articulated body");
            _registry.get_or_emplace<CSceneStateOffset>(e).value = offset;
        }
        offset += dofs;
    });
    const int32_t order = int32_t(n);
    const JacobianView first(J1.data(), order, order);
    const JacobianView second(J2.data(), order, order);
    RestoreStatePair(end, start, error);
    if (!error.IsOK()) {
        return;
    }
    // On failure both outputs are zeroed, so that no half-written matrix can be taken for a
    // result. The scene then stays at the pair (end, start).
    if (!StepJacobianSolve(_registry, first)) {
        std::fill(J1.begin(), J1.end(), 0.0f);
        std::fill(J2.begin(), J2.end(), 0.0f);
        TARVO_SET_ERROR(error, "The step Jacobian could not be computed: an island's system is singular.");
        return;
    }
    // What the solve wrote to the first matrix is not yet J1: the last call completes it and fills
    // J2, and it needs the registry at the start state with the data of the step that led there.
    RestoreStatePair(start, earlier, error);
    if (!error.IsOK()) {
        return;
    }
    StepJacobianShiftAndProject(_registry, first, second);
}

namespace {

void MakeSceneDifferentiableInternal(Scene* scene, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    // The differentiable tag is not asked for here, unlike in CheckedScene, since this call is
    // what creates it.
    VerifiedCast<SceneImpl*>(scene)->MakeDifferentiable(error);
}

} // namespace

namespace diffsim {

namespace {

// The entry checks of the differentiable scene functions; null when any fails.
template <typename S> auto* CheckedScene(S* scene, Error& error) {
    using Impl = std::conditional_t<std::is_const_v<S>, const SceneImpl, SceneImpl>;
    // Null is tested before the incoming error, so a null scene is reported even when an error is
    // already set.
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return static_cast<Impl*>(nullptr);
    }
    if (!error.IsOK()) {
        return static_cast<Impl*>(nullptr);
    }
    auto* impl = dynamic_cast<Impl*>(scene);
    if (impl == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return impl;
    }
    // The template keyword is required because the type of impl depends on S; without it the angle
    // bracket after contains would be read as a comparison.
    if (!impl->GetRegistry().ctx().template contains<TagDifferentiableScene>()) {
        TARVO_SET_ERROR(error, "Not a differentiable scene");
        return static_cast<Impl*>(nullptr);
    }
    return impl;
}

constexpr float kMaxFiniteDifferenceEps = 1.0f;

// Zero passes, so a tolerance may be switched to exactly 0; NaN, infinities and negative values
// fail.
bool NonNegativeFinite(float v) {
    return std::isfinite(v) && v >= 0.0f;
}

} // namespace

void MakeSceneDifferentiable(Scene* scene, Error& error) {
    MakeSceneDifferentiableInternal(scene, error);
}

// Everything is checked before the single store at the end, so refused params leave the earlier
// ones in force.
void SetBackPropagationSolverParams(Scene* scene, const BackPropagationSolverParams& params, Error& error) {
    SceneImpl* impl = CheckedScene(scene, error);
    if (impl == nullptr) {
        return;
    }
    // A zero or non-finite step makes every finite-difference product NaN while the solve still
    // reports success, and a step past kMaxFiniteDifferenceEps (the state moved by more than a
    // unit for a unit direction) measures nothing of the step's slope: such settings are
    // refused, not stored.
    const bool valid = NonNegativeFinite(params.absTol) && NonNegativeFinite(params.relTol) &&
                       NonNegativeFinite(params.linearAbsTol) && std::isfinite(params.finiteDifferenceEps) &&
                       params.finiteDifferenceEps > 0.0f && params.finiteDifferenceEps <= kMaxFiniteDifferenceEps &&
                       params.maxIter >= 0;
    if (!valid) {
        TARVO_SET_ERROR(error, "Invalid back-propagation solver params.");
        return;
    }
    // Compared as unsigned, so that negative values fail too.
    if (static_cast<uint32_t>(params.verbosity) > uint32_t(VerbosityLevel::Verbose)) {
        TARVO_SET_ERROR(error, "Invalid back-propagation verbosity (BackPropagationSolverParams::verbosity).");
        return;
    }
    // The same unsigned comparison: a mode of -1 turns into 4294967295 and is refused.
    if (static_cast<uint32_t>(params.convergenceMode) > uint32_t(NonLinearSolverConvergenceMode::PerActorWeighted)) {
        TARVO_SET_ERROR(error,
                        "Invalid back-propagation convergence mode (BackPropagationSolverParams::convergenceMode).");
        return;
    }
    impl->GetRegistry().ctx().insert_or_assign(params);
}

// A failed check returns default params, which look like real ones; only the error tells them
// apart.
BackPropagationSolverParams GetBackPropagationSolverParams(const Scene* scene, Error& error) {
    const SceneImpl* impl = CheckedScene(scene, error);
    if (impl == nullptr) {
        return {};
    }
    return impl->GetRegistry().ctx().get<BackPropagationSolverParams>();
}

// Before the first BackPropagate these are the default values stored when the scene was made
// differentiable.
BackPropagationSceneStats GetBackPropagationSceneStats(const Scene* scene, Error& error) {
    const SceneImpl* impl = CheckedScene(scene, error);
    if (impl == nullptr) {
        return {};
    }
    return impl->GetRegistry().ctx().get<BackPropagationSceneStats>();
}

void ResetBackPropagation(Scene* scene, Error& error) {
    if (SceneImpl* impl = CheckedScene(scene, error)) {
        impl->ResetBackPropagation();
    }
}

// Steps are taken back from the last to the first. For states s0, s1, s2: prepare (s2, s1),
// BackPropagate, prepare (s1, s0), BackPropagate, with no reset in between, as that would zero the
// gradient being carried.
void PrepareBackPropagate(Scene* scene, StateHandle after, StateHandle before, Error& error) {
    if (SceneImpl* impl = CheckedScene(scene, error)) {
        impl->PrepareBackPropagate(after, before, error);
    }
}

void BackPropagate(Scene* scene, Error& error) {
    if (SceneImpl* impl = CheckedScene(scene, error)) {
        impl->BackPropagate(error);
    }
}

void GetStepJacobian(Scene* scene, StateHandle end, StateHandle start, StateHandle earlier, Span<float> J1,
                     Span<float> J2, Error& error) {
    if (SceneImpl* impl = CheckedScene(scene, error)) {
        impl->GetStepJacobian(end, start, earlier, J1, J2, error);
    }
}

} // namespace diffsim

} // namespace tarvo
