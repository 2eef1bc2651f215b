/*
 * Implements the scene: it owns the entity registry, makes and destroys actors and constraints in
 * it, and advances it in time. A step runs from the recorder and pre-step callbacks through the
 * simulation stages to the post-step callbacks, and a scope object closes it even when a callback
 * throws. Actors and constraints are entities reached through handles that carry the scene's own
 * handle, so foreign and stale handles are turned away before the registry is touched. Creation
 * undoes itself on failure, and destruction unlinks an entity from its partners before the entity
 * goes. Settings are checked before they are stored.
 */
#include "tarvo_physics/tarvo_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"
#include "tarvo_core/utils/string_utils.h"
#include "tarvo_physics/tarvo_actor.h"

#include "actor/tarvo_name_text.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "actor/tarvo_compound.h"
#include "system/tarvo_constraint.h"
#include "constraints/tarvo_constraint_interface.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "debug/tarvo_debug_draw.h"
#include "debug/tarvo_debug_draw_systems.h"
#include "system/tarvo_diff_components.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid_contact.h"
#include "rigid/tarvo_rigid_creation.h"
#include "step/tarvo_push_out.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rom/tarvo_soft_rom_init.h"
#include "scene/tarvo_actor.h"
#include "scene/tarvo_ecs_init.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_scene_recorder.h"
#include "shell/tarvo_shell_init.h"
#include "skinning/tarvo_blended.h"
#include "soft/tarvo_soft_init.h"
#include "step/tarvo_island.h"
#include "step/tarvo_step.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"
#include "system/tarvo_step_phase_times.h"

namespace tarvo {

namespace {

// What the scene answers for members and services that this build cannot hold yet.

using Clock = std::chrono::steady_clock;

// Goes through whole nanoseconds, so the result does not depend on the clock's own tick: 2500000
// ns gives 0.0025 s.
double Seconds(Clock::duration duration) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) * 1e-9;
}

// The phase times of the step just taken into the statistics; zero without timers. The Newton
// phase was timed with the assemblies inside it.
void UpdatePhaseTimes(const CStepPhaseTimes* times, PerformanceStats& stats) {
    for (int32_t p = 0; p < kNumStepPhases; ++p) {
        stats.phaseTimes[p] = times != nullptr ? 1e-9 * double(times->nanoseconds[size_t(p)].load()) : 0.0;
    }
    // Takes the assemblies out of the enclosing phase so that no time is counted twice: 9 ms of
    // solving with 4 ms of assembly inside is reported as 5 ms and 4 ms. Without timers both are
    // zero and the difference stays zero.
    stats.phaseTimes[int32_t(StepPhase::Solve)] -= stats.phaseTimes[int32_t(StepPhase::Assembly)];
}

// Handle checks shared by the operations that take a member handle: 0 is ignored silently, a
// handle of another scene with the given Warning. True when the handle may name a member here.
bool IsMemberHandleOfScene(uint64_t handleValue, uint64_t sceneHandle, const char* foreignWarning) {
    if (handleValue == 0) {
        return false;
    }
    // The upper 32 bits of a member handle carry its scene's handle. In scene 5, a handle whose
    // upper half is 3 is foreign. A scene whose own handle is 0 accepts no member handle.
    if (sceneHandle == 0 || (handleValue >> 32) != sceneHandle) {
        TARVO_LOG_WARNING("%s", foreignWarning);
        return false;
    }
    return true;
}

// The entities holding C, in the walk order of C's storage (from its last entry to its first).
template <typename C> DynamicArray<entt::entity> SnapshotHolders(const entt::basic_registry<entt::entity>& registry) {
    DynamicArray<entt::entity> entities;
    const auto* storage = registry.storage<C>();
    // Asked through a const registry, a component type that has no storage yet gives null; that
    // means no holders.
    if (storage == nullptr) {
        return entities;
    }
    entities.Reserve(storage->size());
    for (entt::entity e : *storage) {
        entities.push_back(e);
    }
    return entities;
}

// Calls visit with the C of each entity of a snapshot that still holds it. Each is looked up again
// just before its call, so a callback may destroy members: a destroyed one is skipped (the entity
// carries its version, so a new member in its place fails too) and none is visited twice.
template <typename C, typename Visit>
void VisitHolders(entt::basic_registry<entt::entity>& registry, const DynamicArray<entt::entity>& snapshot,
                  Visit&& visit) {
    // Walks the snapshot and not the storage, so a callback may also create members: the storage
    // can grow without disturbing the loop, and the new members are not visited in this round.
    for (const entt::entity e : snapshot) {
        if (registry.valid(e) && registry.all_of<C>(e)) {
            visit(registry.get<C>(e));
        }
    }
}

} // namespace

// Held by entity zero as a component, so it is destroyed with that entity. The assertion fires
// unless the scene's destructor has raised isShuttingDown first.
ZeroEntityWatchdog::~ZeroEntityWatchdog() {
    TARVO_ASSERT_MSG(isShuttingDown, "It is illegal to destroy the entity with identifier zero until the whole "
                                     "registry is destroyed. This ensures that the value zero cannot be used for "
                                     "actors.");
}

Scene::~Scene() = default;

// ---------------------------------------------------------------------------------------------
// Life cycle

SceneImpl::SceneImpl(ContextImpl* context, std::string_view name, uint64_t handle)
    : _context(context), _name(name), _handle(handle) {
    // The order matters: component types are registered before registration is finalized, and the
    // first entity is created after that. The query handle allocator is looked up once
    // ecs::InitializeOnce has run, and its address is kept for drawing handles.
    TARVO_ASSERT(context != nullptr);
    ecs::InitializeComponentRegistryOnce(_registry);
    ecs::RegisterComponent<CActorInterface>(_registry);
    ecs::RegisterComponent<CConstraintInterface>(_registry);
    ecs::RegisterComponent<std::unique_ptr<ZeroEntityWatchdog>>(_registry);
    ecs::InitializeOnce(_registry);
    ecs::FinalizeComponentRegistration(_registry);
    _queryHandles = _registry.ctx().find<CQueryHandleAllocator>();

    // Takes identifier zero out of circulation before an actor can be made, so that no actor
    // handle holds entity value 0. The watchdog attached to it guards against an early
    // destruction, which would free the identifier.
    const entt::entity zeroEntity = _registry.create();
    TARVO_ASSERT_MSG((int)zeroEntity == 0, "Expected the first call to registry::create to return zero");
    _registry.emplace<std::unique_ptr<ZeroEntityWatchdog>>(zeroEntity, std::make_unique<ZeroEntityWatchdog>());

    auto& ctx = _registry.ctx();
    ctx.emplace<CSceneTime>();
    ctx.emplace<CSceneStepCounter>();
    ctx.emplace<CSceneHandle>(handle);
    // Gravity starts along negative y. The fourth lane is padding and stays 0, here as in
    // SetGravity.
    ctx.emplace<CSceneGravity>().value = Simd<float, 4>{0.0f, -9.8f, 0.0f, 0.0f};
    // Assigns just the SolverParams part of the component; whatever CSimulationParams holds beyond
    // it keeps the values of its own construction.
    static_cast<SolverParams&>(ctx.emplace<CSimulationParams>()) = SolverParams{};

    _debugDraw = DebugDrawInternal::Create(_registry);
    RegisterDebugDrawSystems(*_debugDraw);
}

SceneImpl::~SceneImpl() {
    // The recording finishes its file while every actor still exists.
    _recorder.reset();
    _debugDraw.reset();
    // Entity zero's watchdog may go only with the whole registry.
    if (auto* watchdog = _registry.try_get<std::unique_ptr<ZeroEntityWatchdog>>(entt::entity{0});
        watchdog != nullptr && *watchdog != nullptr) {
        (*watchdog)->isShuttingDown = true;
    }
    // Clearing destroys entity zero along with the rest, which is why the watchdog's flag had to
    // be raised before this call.
    _registry.clear();
    // The remaining members go in reverse order: the debuggers (replaced ones are not released
    // against a scene that is going away), the post-step and pre-step callbacks, the registry.
}

Context* SceneImpl::GetContext() {
    return _context;
}

const Context* SceneImpl::GetContext() const {
    return _context;
}

SceneHandle SceneImpl::GetHandle() const {
    SceneHandle handle;
    handle.value = _handle;
    return handle;
}

const char* SceneImpl::GetName() const {
    return _name.c_str();
}

// ---------------------------------------------------------------------------------------------
// Settings

NdArray<float, 3> SceneImpl::GetGravity() const {
    const Simd<float, 4>& g = _registry.ctx().get<CSceneGravity>().value;
    return {g[0], g[1], g[2]};
}

// The limit itself is allowed, and it applies to each component, not to the length of the vector:
// a gravity at the limit along two axes passes although its magnitude is larger.
bool IsGravityWithinBound(const NdArray<float, 3>& gravity) {
    // Written as an in-range test, so that NaN is outside.
    for (size_t i = 0; i < 3; ++i) {
        if (!(std::fabs(gravity[i]) <= Scene::kMaxGravity)) {
            return false;
        }
    }
    return true;
}

// A refused value returns before anything is written. An accepted one also has to reach what was
// derived from the old gravity, or the actors would go on with stale convergence weights and
// contact loads.
void SceneImpl::SetGravity(const NdArray<float, 3>& gravity) {
    // A non-finite gravity would poison every actor at the next step.
    if (!std::isfinite(gravity[0]) || !std::isfinite(gravity[1]) || !std::isfinite(gravity[2])) {
        TARVO_LOG_WARNING("Ignoring non-finite gravity (%g, %g, %g). The scene keeps its gravity.", gravity[0],
                          gravity[1], gravity[2]);
        return;
    }
    // Beyond the bound the weight of a body outgrows the divergence test and every step diverges.
    if (!IsGravityWithinBound(gravity)) {
        TARVO_LOG_WARNING("Ignoring gravity (%g, %g, %g): each component must be at most 1e4 m/s^2 in magnitude. "
                          "The scene keeps its gravity.",
                          gravity[0], gravity[1], gravity[2]);
        return;
    }
    _registry.ctx().get<CSceneGravity>().value = Simd<float, 4>{gravity[0], gravity[1], gravity[2], 0.0f};
    // The per-actor convergence weights scale with gravity.
    for (entt::entity entity : _registry.storage<CActorConvergenceWeights>()) {
        // The weights are only marked here, to be renewed by whoever needs them next, whereas the
        // contact loads below are recomputed on the spot.
        _registry.get<CActorConvergenceWeights>(entity).isValid = false;
    }
    // And so do the rigid bodies' contact loads.
    for (entt::entity entity : _registry.storage<CContactOwnWeightPressure>()) {
        rigid::UpdateOwnWeightPressure(_registry, entity);
    }
}

SolverParams SceneImpl::GetSolverParams() const {
    return static_cast<const SolverParams&>(_registry.ctx().get<CSimulationParams>());
}

void SceneImpl::SetSolverParams(const SolverParams& params, Error& error) {
    // The checks run on the caller's values before the store, so a refused set leaves the old
    // parameters in force.
    CheckSolverParams(params, error);
    if (!error.IsOK()) {
        return;
    }
    // Bound to the base part of the component, so the assignment replaces the solver parameters
    // and nothing else. The overrides below act on this stored copy; the caller's params stay as
    // given.
    SolverParams& stored = _registry.ctx().get<CSimulationParams>();
    stored = params;
    if (_registry.ctx().contains<TagDifferentiableScene>() && !stored.experimentalEval.explicitNormals) {
        TARVO_LOG_WARNING("Differentiable scenes require explicit normals for contact. Overriding input params.");
        stored.experimentalEval.explicitNormals = true;
    }
    // Explicit normals exclude the implicit normal force, the pair the checks refuse: a forced
    // normal must not leave that stored.
    if (stored.experimentalEval.explicitNormals && stored.experimentalEval.implicitNormalForceForDissipation &&
        _registry.ctx().contains<TagDifferentiableScene>()) {
        TARVO_LOG_WARNING("Overriding SolverParams.experimentalEval.implicitNormalForceForDissipation = true. "
                          "Setting to false");
        stored.experimentalEval.implicitNormalForceForDissipation = false;
    }
}

void SceneImpl::SetForceSingleIsland(bool forceSingleIsland) {
    island::SetForceSingleIsland(_registry, forceSingleIsland);
}

bool SceneImpl::GetForceSingleIsland() const {
    return island::GetForceSingleIsland(_registry);
}

// ---------------------------------------------------------------------------------------------
// Step

void SceneImpl::Step(double dt) {
    // Negative and NaN sizes end here. Positive infinity passes this test and is refused by the
    // range check below, so an infinite step can be had through StepStatic but not through Step.
    if (dt < 0.0 || std::isnan(dt)) {
        TARVO_LOG_ERROR("The time-step size (%.3f s) is invalid. No step will be taken.", dt);
        return;
    }
    // The stages step in single precision: a step that is zero there is a step of zero.
    if (float(dt) == 0.0f) {
        // A size such as 1e-50 is positive in double but 0 as a float. Without this it would enter
        // the simulation branch, where the stages would see a step of zero length.
        dt = 0.0;
    }
    // Zero is deliberately let through: it runs the callbacks and refreshes the queries without
    // advancing the simulation.
    if (dt > 0.0 && !(dt >= kMinStepSeconds && dt <= kMaxStepSeconds)) {
        TARVO_LOG_ERROR("The time-step size (%g s) lies outside [%g, %g] s, where the step stays finite in single "
                        "precision. No step will be taken.",
                        dt, kMinStepSeconds, kMaxStepSeconds);
        return;
    }
    AdvanceStep(dt);
}

void SceneImpl::StepStatic() {
    // Infinity bypasses the limits of Step and, being greater than zero, takes the full simulation
    // branch.
    AdvanceStep(std::numeric_limits<double>::infinity());
}

void SceneImpl::AdvanceStep(double dt) {
    // The clock is read only where a figure needs it: a phase with nothing to do (no recorder, no
    // callbacks, no debugger to release) reports exactly 0 without a read, and one read ends the
    // pre-step callbacks and starts the simulation.
    const Clock::time_point t0 = Clock::now();
    // Comes before the recorder and the callbacks, so that debug drawing belongs to the calling
    // thread by the time one of them may draw.
    FollowSteppingThread();
    // Counts steps of zero length as well, since those also pass through here.
    ++_registry.ctx().get<CSceneStepCounter>().value;

    // The step pipelines spread their work over the context's workers.
    const bool bindScheduler = TaskScheduler::TryGet() == nullptr;
    // A thread that already has a scheduler keeps it. The flag remembers who made the binding, so
    // that StepEnd undoes just the one made here.
    if (bindScheduler) {
        _context->BindThisThread();
    }

    // What every step ends with, also one that a step callback's exception leaves early (the
    // exception goes on to the caller): the recorder's step closed, the timings, and this
    // thread's binding undone, so that the next step and the context's destruction find the scene
    // and the thread as after any other step.
    struct StepEnd {
        SceneImpl& scene;
        bool bindScheduler;
        Clock::time_point t0;
        Clock::time_point recorderStart;
        Clock::time_point recorderBegun;
        ~StepEnd() {
            Clock::duration recorderEnd{};
            Clock::time_point t8;
            // Looks at the recorder anew instead of relying on its state at the start, because a
            // step callback may have stopped the recording meanwhile.
            if (scene._recorder) {
                const Clock::time_point t7 = Clock::now();
                scene._recorder->OnStepEnd();
                // A recording that could not be written is over: it says so once in the log, and
                // IsRecording must not claim otherwise.
                if (!scene._recorder->GetError().IsOK()) {
                    // Dropping the recorder is what makes IsRecording return false, as that
                    // function tests nothing but this pointer.
                    scene._recorder.reset();
                }
                t8 = Clock::now();
                recorderEnd = t8 - t7;
            } else {
                t8 = Clock::now();
            }
            // Without a recorder at the start of the step the two time points are both
            // default-made, so their difference adds exactly 0.
            scene._performanceStats.recorderTime = Seconds((recorderBegun - recorderStart) + recorderEnd);
            scene._performanceStats.totalTime = Seconds(t8 - t0);
            if (bindScheduler) {
                scene._context->UnbindThisThread();
            }
        }
    };
    Clock::time_point recorderStart;
    Clock::time_point recorderBegun;
    if (_recorder) {
        recorderStart = Clock::now();
        const Simd<float, 4>& gravity = _registry.ctx().get<CSceneGravity>().value;
        _recorder->OnStepBegin(dt, NdArray<float, 3>{gravity[0], gravity[1], gravity[2]});
        recorderBegun = Clock::now();
    }
    // Must live until the function is left: its destructor closes the step after the post-step
    // callbacks, or during unwinding when a callback throws.
    const StepEnd end{*this, bindScheduler, t0, recorderStart, recorderBegun};

    const StepInfo info{this, dt};
    Clock::time_point preStepEnd;
    const bool preStepCallbacks = CallPreStepCallbacks(info, preStepEnd);

    // The end of the callbacks doubles as the start of the simulation when there were callbacks.
    // Otherwise preStepEnd was not written, and Simulate reads the clock itself.
    Simulate(dt, preStepCallbacks ? &preStepEnd : nullptr);

    CallPostStepCallbacks(info);
}

void SceneImpl::Simulate(double dt, const std::chrono::steady_clock::time_point* start) {
    if (dt > 0.0) {
        const Clock::time_point t4 = start != nullptr ? *start : Clock::now();
        CSceneTime& time = _registry.ctx().get<CSceneTime>();
        // The total lags one step behind: it holds the time at which the current step began, and
        // GetTotalSimulationTime adds the current size. From zeros, steps of 0.01 and 0.02 leave a
        // total of 0.01 and a delta of 0.02, reported as 0.03. The old size must be added before
        // it is overwritten.
        time._totalSeconds += time._deltaSeconds;
        time._deltaSecondsPrev = time._deltaSeconds;
        time._deltaSeconds = dt;
        CStepPhaseTimes* phaseTimes = _registry.ctx().find<CStepPhaseTimes>();
        // The timers exist only while switched on, so the pointer may be null. Their counters
        // accumulate over a step and start each one from zero.
        if (phaseTimes != nullptr) {
            for (std::atomic<int64_t>& ns : phaseTimes->nanoseconds) {
                ns.store(0, std::memory_order_relaxed);
            }
        }
        StepPhaseClock clock(_registry);
        JudgeLinkOverlapsBeforeStep(_registry);
        // A body found under a ground plane is brought out before anything reads its pose.
        rigid::PushBodiesOutOfGroundPlanes(_registry);
        rigid::FollowBodySizesWhereSlow(_registry, dt);
        PreStepEcs(_registry, true);
        clock.EndPhase(StepPhase::PreStep);
        // The island tasks time their own phases.
        StepEcs(_registry);
        rigid::NoteBandContacts(_registry);
        // Moves the clock past the island work without booking it, since that time has been
        // recorded by the tasks; otherwise the post-step phase would contain it as well.
        clock.Skip();
        PostStepEcs(_registry);
        // Runs after the post-step systems but before the phase is closed, so its cost appears
        // under PostStep.
        articulated::compound::FillPoseControllerForces(_registry, this);
        clock.EndPhase(StepPhase::PostStep);
        const Clock::time_point t5 = Clock::now();
        // Placed after the end time is taken, so gathering the figures does not count as
        // simulation time.
        GatherSolverStats();
        _performanceStats.simulationTime = Seconds(t5 - t4);
        UpdatePhaseTimes(phaseTimes, _performanceStats);
    } else {
        // A zero step leaves the clock and the bodies alone but still brings the query outputs up
        // to date. The statistics are cleared, so that figures of an earlier step are not taken
        // for this one's.
        UpdateAllActorQueries(_registry);
        UpdatePhaseTimes(nullptr, _performanceStats);
        _solverStats = SolverStats{};
        _debugStats = 0.0f;
        _performanceStats.simulationTime = 0.0;
    }
}

// Writes end only when it returns true; the caller must not read the time point otherwise.
bool SceneImpl::CallPreStepCallbacks(const StepInfo& info, std::chrono::steady_clock::time_point& end) {
    if (_preStepCallbacks.IsEmpty()) {
        _performanceStats.preStepCallbacksTime = 0.0;
        return false;
    }
    const Clock::time_point start = Clock::now();
    _preStepCallbacks.Call(info);
    end = Clock::now();
    _performanceStats.preStepCallbacksTime = Seconds(end - start);
    return true;
}

void SceneImpl::CallPostStepCallbacks(const StepInfo& info) {
    bool timed = false;
    Clock::time_point start;
    if (!_postStepCallbacks.IsEmpty()) {
        start = Clock::now();
        timed = true;
        _postStepCallbacks.Call(info);
    }
    // Taken after the callbacks, so a debugger that a post-step callback replaces is released
    // within the same step. Passing null leaves out the current debugger, which is not updated
    // here.
    const DynamicArray<std::shared_ptr<dbg::SceneDebugger>> retired = TakeRetiredDebuggers(nullptr);
    // The clock starts at the first piece of work: at the callbacks if there are some, else at the
    // release. With neither, the reported time is exactly 0.
    if (!retired.empty() && !timed) {
        start = Clock::now();
        timed = true;
    }
    ReleaseDebuggers(retired);
    _performanceStats.postStepCallbacksTime = timed ? Seconds(Clock::now() - start) : 0.0;
}

void SceneImpl::GatherSolverStats() {
    const auto method = _registry.ctx().get<CSimulationParams>().integrationMethod;
    const int32_t numStages = integration::GetNumIntegrationStages(method);
    _solverStats = SolverStats{};
    _debugStats = 0.0f;
    double sumOfSquares = 0.0;
    // Read by packed position, from the last to the first as the storage walks, with no lookup by
    // entity and only each island's summary: with many islands (free bodies) this loop is a
    // visible part of the step.
    const auto& islandStats = _registry.storage<CIslandSolverStats>();
    // The decrement sits in the condition, so an unsigned index can count down to 0 and stop: a
    // size of 3 visits 2, 1 and 0, and an empty storage visits nothing.
    for (size_t position = islandStats.size(); position-- > 0;) {
        const CIslandSolverStats::Summary& island = islandStats.value_at(position).summary;
        const int32_t islandNumStages = island.numStages;
        // An island that may meet a collider steps by Backward Euler, in one stage.
        TARVO_ASSERT_MSG(islandNumStages == numStages || islandNumStages == 1,
                         "Unexpected number of integration stages");
        sumOfSquares += island.sumOfSquaredResidualNorms;
        // Iteration counts are combined by maximum, since islands are solved side by side and the
        // slowest tells the most. Failures and assemblies are added up, being amounts of work.
        _solverStats.maxNewtonIterations = std::max(_solverStats.maxNewtonIterations, island.maxIterations);
        _solverStats.maxStageCount = std::max(_solverStats.maxStageCount, island.maxLineSearchIterations);
        _debugStats = std::max(_debugStats, static_cast<float>(island.maxConvergence));
        _solverStats.failedLinearSolves += island.failedLinearSolves;
        _solverStats.derivativeAssemblies += island.derivativeAssemblies;
        _solverStats.residualAssemblies += island.residualAssemblies;
    }
    // Per stage the islands' squared norms add up to the square of the scene-wide norm; this is
    // the root mean square of that norm over the stages.
    if (numStages > 0) {
        // With two stages whose squared norms come to 9 and 16 over the islands, this gives the
        // root of 25 / 2, about 3.54. Without a solved island the sum is 0 and so is the result.
        _solverStats.residualNormRms = std::sqrt(sumOfSquares / numStages);
    }
    // What the actors' contact pair limits left out of their last contact pass.
    int64_t droppedPairs = 0;
    // The asynchronous and synchronous lists keep separate counts. The sum is built in 64 bits and
    // cut to the largest 32-bit value at the end, so a huge count saturates instead of turning
    // negative.
    const auto& asyncLists = _registry.storage<CPotentialColliders<ContactType::Async>>();
    for (size_t position = 0; position < asyncLists.size(); ++position) {
        droppedPairs += asyncLists.value_at(position).leftOut;
    }
    const auto& syncLists = _registry.storage<CPotentialColliders<ContactType::Sync>>();
    for (size_t position = 0; position < syncLists.size(); ++position) {
        droppedPairs += syncLists.value_at(position).leftOut;
    }
    _solverStats.droppedContactPairs =
        static_cast<int32_t>(std::min<int64_t>(droppedPairs, std::numeric_limits<int32_t>::max()));
    _solverStats.narrowPhaseSampleEvaluations = TakeSampleEvaluations(_registry);
    _solverStats.potentialListRebuilds = contact::TakePotentialListRebuilds(_registry);
    // The statuses are ordered by severity; actors that were never solved report None (0).
    const auto& statuses = _registry.storage<CConvergenceStatus>();
    for (size_t position = 0; position < statuses.size(); ++position) {
        // Taking the maximum relies on the numeric order of the statuses: one badly converged
        // actor decides the value for the whole scene.
        _solverStats.worstConvergenceStatus =
            std::max(_solverStats.worstConvergenceStatus, static_cast<int32_t>(statuses.value_at(position).stepStatus));
    }
}

double SceneImpl::GetLastTimeStep() const {
    return _registry.ctx().get<CSceneTime>()._deltaSeconds;
}

double SceneImpl::GetTotalSimulationTime() const {
    const CSceneTime& time = _registry.ctx().get<CSceneTime>();
    return time._totalSeconds + time._deltaSeconds;
}

SolverStats SceneImpl::GetSolverStats() const {
    return _solverStats;
}

PerformanceStats SceneImpl::GetPerformanceStats() const {
    return _performanceStats;
}

// The presence of the component is the switch. Enabling twice keeps the existing counters, and
// disabling makes the next step report zeros.
void SceneImpl::SetPhaseTimers(bool enabled) {
    if (!enabled) {
        _registry.ctx().erase<CStepPhaseTimes>();
    } else if (_registry.ctx().find<CStepPhaseTimes>() == nullptr) {
        _registry.ctx().emplace<CStepPhaseTimes>();
    }
}

// ---------------------------------------------------------------------------------------------
// Step callbacks

CallbackHandle SceneImpl::GenerateNewCallbackHandle(CallbackType type) {
    // Registrations may come from several threads: the serial is taken and advanced in one step,
    // past 0, which is never handed out.
    uint32_t serial = _nextCallbackSerial.load();
    uint32_t next = 0;
    do {
        // Steps from 4294967295 to 1, leaving out 0. The serial used for the handle is the value
        // before the step, while next is what the following registration will find.
        next = serial == UINT32_MAX ? 1 : serial + 1;
    } while (!_nextCallbackSerial.compare_exchange_weak(serial, next));
    // Reached by the one registration that takes the largest serial. After it the numbers start
    // again at 1 and may meet handles that are still in use.
    if (serial == UINT32_MAX) {
        TARVO_LOG_WARNING("Too many callbacks have been registered. The CallbackHandle may not be unique.");
    }
    CallbackHandle handle;
    // The serial takes bits 0 to 31, the type bits 32 to 39 and the low 24 bits of the scene
    // handle bits 40 to 63. Scene 2, type value 1 and serial 7 give 0x0000020100000007.
    handle.value = (static_cast<uint64_t>(type) << 32) | (_handle << 40) | serial;
    return handle;
}

bool SceneImpl::IsProbablyMyCallbackHandle(CallbackHandle handle) const {
    // Shifting up and down again keeps the low 24 bits of the scene handle, which is the part a
    // callback handle has room for. Scenes whose handles differ by a multiple of 2^24 compare
    // equal, hence a probable answer.
    return ((_handle << 40) >> 40) == (handle.value >> 40);
}

SceneImpl::CallbackType SceneImpl::GetCallbackType(CallbackHandle handle) {
    return static_cast<CallbackType>((handle.value >> 32) & 0xFF);
}

CallbackHandle SceneImpl::RegisterCallback(CallbackType type, std::string_view name,
                                           std::function<void(const StepInfo&)> fn, int order) {
    const CallbackHandle handle = GenerateNewCallbackHandle(type);
    // The type picks the set here and is also encoded in the handle, so that CancelCallback finds
    // the same set without searching both.
    auto& set = type == CallbackType::PreStep ? _preStepCallbacks : _postStepCallbacks;
    // The name travels with the callback, for whoever inspects it in a debugger.
    set.Register(
        handle.value,
        [fn = std::move(fn), name = std::string(name)](const StepInfo& info) { fn(info); }, order);
    return handle;
}

CallbackHandle SceneImpl::RegisterPreStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                  int order) {
    return RegisterCallback(CallbackType::PreStep, name, std::move(fn), order);
}

CallbackHandle SceneImpl::RegisterPostStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                   int order) {
    return RegisterCallback(CallbackType::PostStep, name, std::move(fn), order);
}

void SceneImpl::CancelCallback(CallbackHandle handle) {
    if (handle.value == 0) {
        return;
    }
    // Serials are counted per scene, so the same serial may exist in another one. Without this
    // test a foreign handle could be taken for a callback of this scene.
    if (!IsProbablyMyCallbackHandle(handle)) {
        TARVO_LOG_WARNING("Ignoring attempt to cancel a CallbackHandle from a different scene.");
        return;
    }
    switch (GetCallbackType(handle)) {
    case CallbackType::PreStep:
        _preStepCallbacks.Cancel(handle.value);
        break;
    case CallbackType::PostStep:
        _postStepCallbacks.Cancel(handle.value);
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Debugger

void SceneImpl::SetDebugger(std::shared_ptr<dbg::SceneDebugger> debugger) {
    // The replaced debugger is set aside and not released here, because this call may come from a
    // thread other than the stepping one. The next step or UpdateDebugger releases it.
    std::lock_guard<std::mutex> lock(_debuggerMutex);
    if (_debugger) {
        _retiredDebuggers.push_back(std::move(_debugger));
    }
    _debugger = std::move(debugger);
}

std::shared_ptr<dbg::SceneDebugger> SceneImpl::GetDebugger() const {
    std::lock_guard<std::mutex> lock(_debuggerMutex);
    // Returns a shared pointer made under the lock, so the debugger stays alive for the caller
    // even if it is replaced right afterwards.
    return _debugger;
}

void SceneImpl::ReleaseRetiredDebuggers(std::shared_ptr<dbg::SceneDebugger>* current) {
    ReleaseDebuggers(TakeRetiredDebuggers(current));
}

DynamicArray<std::shared_ptr<dbg::SceneDebugger>>
SceneImpl::TakeRetiredDebuggers(std::shared_ptr<dbg::SceneDebugger>* current) {
    DynamicArray<std::shared_ptr<dbg::SceneDebugger>> retired;
    // One look under the lock: a debugger replaced meanwhile is released, never also updated.
    std::lock_guard<std::mutex> lock(_debuggerMutex);
    if (current != nullptr) {
        *current = _debugger;
    }
    // Swapping with an empty list hands over the retired debuggers in one move and leaves the
    // member empty, so no later call releases them a second time.
    std::swap(retired, _retiredDebuggers);
    return retired;
}

// Runs without the mutex. A debugger may therefore call SetDebugger or GetDebugger from Release,
// which would deadlock on a non-recursive mutex still held by this thread.
void SceneImpl::ReleaseDebuggers(const DynamicArray<std::shared_ptr<dbg::SceneDebugger>>& retired) {
    for (const auto& debugger : retired) {
        debugger->Release(this);
    }
}

void SceneImpl::FollowSteppingThread() {
    const std::thread::id self = std::this_thread::get_id();
    // Rebinding happens only when the thread changes, so a scene stepped from one thread pays for
    // a comparison. A caller may move the stepping to another thread between steps.
    if (self != _steppingThread) {
        _steppingThread = self;
        _debugDraw->RebindOwnerThread();
    }
}

void SceneImpl::UpdateDebugger() {
    FollowSteppingThread();
    std::shared_ptr<dbg::SceneDebugger> current;
    // Retired debuggers are released before the current one is updated. The local shared pointer
    // keeps the current one alive even if its own Update replaces it.
    ReleaseRetiredDebuggers(&current);
    if (current) {
        current->Update(this);
    }
}

DebugDraw* SceneImpl::GetDebugDraw() {
    return _debugDraw.get();
}

const DebugDraw* SceneImpl::GetDebugDraw() const {
    return _debugDraw.get();
}

// ---------------------------------------------------------------------------------------------
// Actors

Actor* SceneImpl::CreateRigidActor(const RigidActorParams& params, Error& error) {
    // A shape handle is checked against this scene's context, which holds every shape it issued.
    std::shared_ptr<const Shape> shape = params.shape.value == 0 ? nullptr : _context->GetShapeSharedPtr(params.shape);
    // Covers both a zero handle, which is not looked up at all, and one for which the context has
    // no shape.
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Invalid ShapeHandle");
        return nullptr;
    }
    return CreateRigidActorImpl(params, false, true, shape, error);
}

// Checks everything before an entity exists, so a refusal costs nothing to undo. The initialiser
// may still fail later, and CreateActorWithInitializer then discards the entity.
Actor* SceneImpl::CreateRigidActorImpl(const RigidActorParams& params, bool isLink, bool useContact,
                                       const std::shared_ptr<const Shape>& shape, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    // A link's actor is named "<robot>/<link>" from names checked with the robot.
    if (!isLink && params.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(error, kActorNameTooLong);
        return nullptr;
    }
    if (!isLink && !IsNameText(params.name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(params.name, kActorNameNotUtf8, kActorNameHoldsControl));
        return nullptr;
    }
    // An initial velocity would contradict both kinds: a static actor does not move, and a link's
    // motion follows from its robot's joints. The test is for presence, so an explicit velocity of
    // zero is refused too.
    if (isLink || params.isStatic) {
        if (params.linearVelocity.has_value()) {
            TARVO_SET_ERROR(error, "Static actors and articulated links do not allow initial velocity");
        }
        if (params.angularVelocity.has_value()) {
            TARVO_SET_ERROR(error, "Static actors and articulated links do not allow initial velocity");
        }
        if (!error.IsOK()) {
            return nullptr;
        }
    }
    // The placement passes the setters' checks, and its rotation is stored of unit length, as
    // the setters store theirs.
    const TransformRT& placement = params.worldFromLocal;
    const Quaternion& q = placement.rotation;
    const bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) &&
                        std::isfinite(placement.translation[0]) && std::isfinite(placement.translation[1]) &&
                        std::isfinite(placement.translation[2]);
    if (!finite) {
        TARVO_SET_ERROR(error, "Root transform must be finite.");
    } else if (!isLink && !WithinPlacementLimit(placement)) {
        // A link lies where its robot's placement, checked there, and its pose put it.
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
    }
    // A zero quaternion has no direction and cannot be scaled to unit length. Other finite lengths
    // are accepted: (0, 0, 0, 2) is stored as (0, 0, 0, 1).
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) {
        TARVO_SET_ERROR(error, "The rotation of a transform must not be zero.");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    // The caller's params are const, so the normalized rotation goes into a copy, and the
    // initialiser below must read that copy.
    RigidActorParams placed = params;
    placed.worldFromLocal.rotation = rigid::NormalizeQuaternion(q);
    // Differentiable rigid actors join with the differentiable simulation's components.
    const ActorCreation order{.interfaceBeforeInitializer = true, .createIsland = !params.isStatic,
                              .countBeforeIsland = true};
    return CreateActorWithInitializer(
        order,
        [&](entt::entity e, Error& err) {
            InitRigidActor(_registry, e, placed, useContact, shape, err);
            // The differentiable components are added after a successful set-up, on which they
            // build. Static actors get none, having no motion to differentiate.
            if (err.IsOK() && !placed.isStatic && _registry.ctx().contains<TagDifferentiableScene>()) {
                InitDifferentiableRigidActor(_registry, e, isLink);
            }
        },
        error);
}

Actor* SceneImpl::CreateSoftActor(const SoftActorParams& params, Error& error) {
    return experimental::CreateSoftActor(this, params, experimental::ExperimentalSoftActorParams{}, error);
}

Actor* SceneImpl::CreateSoftActorImpl(const SoftActorParams& params,
                                      const experimental::ExperimentalSoftActorParams& experimentalParams, bool skinned,
                                      std::shared_ptr<const TetrahedralMeshShape> shape, Error& error) {
    // Name and feature checks collect into the same error, and the single test after them stops
    // the creation before an entity is made.
    if (params.name.size() > kMaxNameBytes) {
        TARVO_SET_ERROR(error, kActorNameTooLong);
    }
    if (!IsNameText(params.name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(params.name, kActorNameNotUtf8, kActorNameHoldsControl));
    }
#if defined(TARVO_ENABLE_ROM_ACTORS)
    if (experimentalParams.flowShape.value != 0) {
        TARVO_SET_ERROR(error, "Warp Flow actor creation is not supported in this build. To enable, define "
                               "TARVO_ENABLE_WARP_FLOW_ACTORS=1");
    }
#else
    // Reduced-order first: a request for both reports the reduced-order text.
    if (experimentalParams.isRom) {
        TARVO_SET_ERROR(
            error, "ROM actor creation is not supported in this build. To enable, define TARVO_ENABLE_ROM_ACTORS=1");
    }
    if (experimentalParams.flowShape.value != 0) {
        TARVO_SET_ERROR(error, "Warp Flow actor creation is not supported in this build. To enable, define "
                               "TARVO_ENABLE_WARP_FLOW_ACTORS=1");
    }
#endif
    if (!error.IsOK()) {
        return nullptr;
    }
    // The handle object comes after the initialiser, then the island, the full-initialisation mark
    // and the checks; a failing initialiser leaves no entity.
    const ActorCreation order{.interfaceBeforeInitializer = false, .createIsland = true, .countBeforeIsland = false};
    return CreateActorWithInitializer(
        order,
        [&](entt::entity e, Error& err) {
            // A skinned part is set up without contact components of its own, so
            // withContactComponents and forSkinnedActor are opposites here.
            InitSoftActor(_registry, e,
                          SoftActorRequest{.params = params,
                                           .experimentalParams = experimentalParams,
                                           .withContactComponents = !skinned,
                                           .forSkinnedActor = skinned,
                                           .shape = shape},
                          err);
#if defined(TARVO_ENABLE_ROM_ACTORS)
            // The reduced-order state goes on top of the full-order set-up.
            if (experimentalParams.isRom) {
                rom::InitSoftActorRom(_registry, e, experimentalParams.rom, shape, nullptr, skinned, err);
            }
#endif
        },
        error);
}

Actor* SceneImpl::CreateShellActorImpl(const experimental::ShellActorParams& params,
                                       std::shared_ptr<const TriangularMeshShape> shape, Error& error) {
    if (const std::string_view name(params.name.data(), params.name.size()); error.IsOK() && !IsNameText(name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(name, kActorNameNotUtf8, kActorNameHoldsControl));
    }
    const ActorCreation order{.interfaceBeforeInitializer = false, .createIsland = true, .countBeforeIsland = false};
    // The initialiser moves the shape out of the argument, so it may run once only;
    // CreateActorWithInitializer calls it at most once.
    return CreateActorWithInitializer(
        order, [&](entt::entity e, Error& err) { InitShellActor(_registry, e, params, std::move(shape), err); }, error);
}

Actor* SceneImpl::CreateRodActorImpl(const experimental::RodActorParams& params,
                                     std::shared_ptr<const PolylineShape> shape, Error& error) {
    // The name is judged only when no error is present, so a failure from earlier keeps its own
    // message.
    if (const std::string_view name(params.name.data(), params.name.size()); error.IsOK() && !IsNameText(name)) {
        TARVO_SET_ERROR(error, NameTextRefusal(name, kActorNameNotUtf8, kActorNameHoldsControl));
    }
    const ActorCreation order{.interfaceBeforeInitializer = false, .createIsland = true, .countBeforeIsland = false};
    return CreateActorWithInitializer(
        order, [&](entt::entity e, Error& err) { InitRodActor(_registry, e, params, std::move(shape), err); }, error);
}

Actor* SceneImpl::CreateSoftSkinnedActor(const SoftSkinnedActorParams& params, Error& error) {
    return experimental::CreateSoftSkinnedActor(this, params, experimental::ExperimentalSoftSkinnedActorParams{}, error);
}

// The common path of actor creation: entity, handle object, initialiser, number, island,
// completion mark. The kinds differ in when the handle object is attached and when the actor is
// counted, which the creation argument states.
Actor* SceneImpl::CreateActorWithInitializer(const ActorCreation& creation, const ActorInitializer& initializer,
                                             Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    const entt::entity e = _registry.create();
    // Formed before the initialiser runs, and resolved again at the end: GetActor finds the entity
    // through its CActorInterface, so the handle object has to be attached by then.
    const ActorHandle handle = ActorHandle::FromParts(_handle, entt::to_integral(e));
    auto attachInterface = [&] {
        _registry.emplace<CActorInterface>(e, CActorInterface{CreateActorInterface(_registry, e, this)});
    };
    if (creation.interfaceBeforeInitializer) {
        attachInterface();
    }
    initializer(e, error);
    // A failed actor has not been numbered or counted at this point, so discarding the entity is
    // enough and no total needs correcting.
    if (!error.IsOK()) {
        DiscardNewEntity(e);
        return nullptr;
    }
    if (!creation.interfaceBeforeInitializer) {
        attachInterface();
    }
    NumberNewActor(e);
    if (creation.countBeforeIsland) {
        ++_numActors;
    }
    if (creation.createIsland) {
        island::CreateForActor(_registry, e);
    }
    // Marks the end of construction. The composition check right below demands this tag, so the
    // two must keep this order.
    _registry.emplace<TagFullyInitialized>(e);
    ValidateNewActorComposition(e);
    if (!creation.countBeforeIsland) {
        ++_numActors;
    }
    return GetActor(handle);
}

void SceneImpl::NumberNewActor(entt::entity e) {
    if (auto* info = _registry.try_get<CActorInfo>(e)) {
        // The number comes from a running count that the destruction code here does not lower.
        // Destroying the second of three actors and making another gives the new one index 3,
        // counted from 0, not the free index 1.
        info->index = _actorsMade++;
    }
}

void SceneImpl::DiscardNewEntity(entt::entity e) {
    // A robot's initialiser may fail after some links and joints exist. They are entities of their
    // own and would outlive the robot's entity.
    if (_registry.all_of<TagArticulatedActor>(e)) {
        DestroyAllItemsInArticulatedActor(e);
    }
    // Destroying the entity removes it from every storage (deleting a handle object already
    // attached) and releases its index with a newer version, so every handle formed for it is stale.
    _registry.destroy(e);
}

void SceneImpl::DestroyAllItemsInArticulatedActor(entt::entity e) {
    TARVO_ASSERT_MSG(_registry.valid(e) && _registry.all_of<TagArticulatedActor>(e), "Not a valid articulated actor.");
    // An articulated initialiser that failed before it made its group has no members yet.
    const auto* group = _registry.try_get<CGroupMembers>(e);
    if (group == nullptr) {
        return;
    }
    // Copies: destroying members changes the registry's storages.
    const std::vector<entt::entity> actors = group->actors;
    const std::vector<entt::entity> constraints = group->constraints;
    // Constraints go first, while the links they refer to are still alive: DestroyConstraint
    // unlinks itself from each of its actors.
    for (const entt::entity constraint : constraints) {
        DestroyConstraint(ConstraintHandle::FromParts(_handle, entt::to_integral(constraint)));
    }
    // DestroyActor refuses an articulated link that still carries CGroupMemberInfo. Emptying the
    // group and removing that component from the members lets them through, and also spares each
    // one its separate removal from the compound.
    _registry.get<CGroupMembers>(e).actors.clear();
    for (const entt::entity member : actors) {
        _registry.remove<CGroupMemberInfo>(member);
    }
    for (const entt::entity member : actors) {
        DestroyActor(ActorHandle::FromParts(_handle, entt::to_integral(member)));
    }
}

// States which components must come together once an actor is complete. It changes nothing, so a
// failed check points at an initialiser that left one out.
void SceneImpl::ValidateNewActorComposition(entt::entity e) const {
    TARVO_ASSERT(_registry.valid(e));
    TARVO_ASSERT_MSG(_registry.all_of<CActorInfo>(e), "Missing required component");
    TARVO_ASSERT_MSG(_registry.all_of<TagFullyInitialized>(e), "Missing required component");
    if (_registry.all_of<CActorSnle>(e)) {
        TARVO_ASSERT_MSG(!_registry.all_of<CActorSnle>(e) || _registry.all_of<CActorConvergenceWeights>(e),
                         "Actors with CActorSnle must also have CActorConvergenceWeights, even if useInSolver = "
                         "false at initialization.");
    }
    // Contact layers join with the contact filter table.
    const auto* collider = _registry.try_get<CColliderInfo>(e);
    const bool hasCollider = collider != nullptr && collider->type != ColliderType::None;
    // Bounding volumes and contact parameters are demanded from both sides of a contact: actors
    // that offer a collider and actors that bring contact points. The lists of potential colliders
    // below concern the second kind alone.
    if (hasCollider || _registry.all_of<TagUseContact>(e)) {
        TARVO_ASSERT_MSG(_registry.all_of<CBoundingVolume<TimeStep::Previous>>(e), "Missing required component");
        TARVO_ASSERT_MSG(_registry.all_of<CBoundingVolume<TimeStep::Current>>(e), "Missing required component");
        TARVO_ASSERT_MSG(_registry.all_of<ContactParams>(e), "Missing required component");
    }
    if (_registry.all_of<TagUseContact>(e)) {
        TARVO_ASSERT_MSG(!_registry.any_of<TagStaticActor>(e), "Static actor should not have TagUseContact");
        TARVO_ASSERT_MSG(_registry.all_of<CConservativeStepBounds>(e), "Missing required component");
        TARVO_ASSERT_MSG(_registry.all_of<CPotentialColliders<ContactType::Async>>(e), "Missing required component");
        TARVO_ASSERT_MSG(_registry.all_of<CPotentialColliders<ContactType::Sync>>(e), "Missing required component");
    }
    const bool isStatic = _registry.all_of<TagStaticActor>(e);
    const bool isPlainCompound = _registry.all_of<TagCompoundActor>(e) && !_registry.all_of<TagArticulatedActor>(e);
    if (!isStatic && !isPlainCompound) {
        TARVO_ASSERT_MSG(_registry.all_of<CConvergenceStatus>(e), "Missing required CConvergenceStatus component.");
    }
}

entt::entity SceneImpl::ResolveActor(ActorHandle handle, const char* foreignWarning) const {
    if (!IsMemberHandleOfScene(handle.value, _handle, foreignWarning)) {
        return entt::null;
    }
    const auto e = static_cast<entt::entity>(handle.GetEntityValue());
    // The version inside the entity value makes a handle to a destroyed actor invalid even when
    // its index is in use again. The interface test turns away living entities that are not
    // actors, such as constraints.
    if (!_registry.valid(e) || !_registry.all_of<CActorInterface>(e)) {
        return entt::null;
    }
    return e;
}

// Unlinks before destroying: blended parts, constraints, group membership, a robot's links, the
// filter table and the island, and the entity last. These steps look up components of the actor,
// so none may move behind the final destroy.
void SceneImpl::DestroyActor(ActorHandle handle) {
    const entt::entity e =
        ResolveActor(handle, "Ignoring attempt to destroy an actor using an ActorHandle from a different scene.");
    if (e == entt::null) {
        return;
    }
    TARVO_ASSERT_MSG((!_registry.any_of<TagCompoundActor>(e) && !_registry.any_of<CGroupMembers>(e)) ||
                         _registry.all_of<TagArticulatedActor>(e),
                     "Non-articulated compounds must not be accessible through the public API.");
    if (_registry.all_of<TagArticulatedLinkActor, CGroupMemberInfo>(e)) {
        TARVO_LOG_WARNING("Articulated links cannot be destroyed individually. Please destroy the entire "
                          "articulated actor instead.");
        return;
    }
    // A blended actor's members (its soft skinned parts) go with it.
    if (const auto* composition = _registry.try_get<CBlendedComposition>(e)) {
        // Copied because the recursive calls change the registry while the list is being walked.
        const std::vector<ActorHandle> members = composition->memberHandles;
        for (const ActorHandle member : members) {
            DestroyActor(member);
        }
    }
    TARVO_ASSERT(_numActors >= 1);
    // Counts this actor only. Nested parts lower the total in their own calls, so destroying an
    // actor with two parts lowers it by three.
    --_numActors;
    if (const auto* members = _registry.try_get<CConstraintMemberInfo>(e)) {
        // A copy: each destruction changes the list, and the last one removes it.
        const std::vector<entt::entity> constraints = members->constraints;
        for (const entt::entity constraint : constraints) {
            DestroyConstraint(ConstraintHandle::FromParts(_handle, entt::to_integral(constraint)));
        }
    }
    // Remaining constraints are gone at this point, so the group loses an actor that no constraint
    // refers to. Links of a robot being destroyed have already lost this component and skip the
    // step.
    if (const auto* group = _registry.try_get<CGroupMemberInfo>(e)) {
        Error error;
        RemoveActorFromCompound(_registry, group->group, e, error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    }
    if (_registry.all_of<TagArticulatedActor>(e)) {
        DestroyAllItemsInArticulatedActor(e);
    }
    // Removes the pair settings stored for this entity, which would otherwise remain in the table
    // with no actor behind them.
    _registry.ctx().get<CContactFilterTable>().RemoveEntity(e);
    island::RemoveActor(_registry, e);
    _registry.destroy(e);
}

Actor* SceneImpl::GetActor(ActorHandle handle) {
    const entt::entity e =
        ResolveActor(handle, "Ignoring attempt to get an actor using an ActorHandle from a different scene.");
    return e == entt::null ? nullptr : _registry.get<CActorInterface>(e).actor.get();
}

const Actor* SceneImpl::GetActor(ActorHandle handle) const {
    return const_cast<SceneImpl*>(this)->GetActor(handle);
}

int32_t SceneImpl::GetNumActors() const {
    return _numActors;
}

DynamicArray<entt::entity> SceneImpl::SnapshotActorEntities() const {
    return SnapshotHolders<CActorInterface>(_registry);
}

void SceneImpl::ForEachActor(const std::function<void(Actor*)>& fn) {
    if (!fn) {
        TARVO_LOG_ERROR("ForEachActor needs a function to call.");
        return;
    }
    // Visits in the order of the snapshot, from the storage's last entry to its first. That is not
    // a promise of creation order, as removals rearrange the storage.
    VisitHolders<CActorInterface>(_registry, SnapshotActorEntities(),
                                  [&fn](CActorInterface& holder) { fn(holder.actor.get()); });
}

void SceneImpl::ForEachActor(const std::function<void(const Actor*)>& fn) const {
    if (!fn) {
        TARVO_LOG_ERROR("ForEachActor needs a function to call.");
        return;
    }
    const_cast<SceneImpl*>(this)->ForEachActor([&fn](Actor* actor) { fn(actor); });
}

void SceneImpl::GetActors(Span<Actor*> actors, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The size must match exactly, not merely suffice: with three actors a span of four is
    // refused, so the caller cannot end up with slots left unwritten.
    if (actors.size() != static_cast<size_t>(_numActors)) {
        TARVO_SET_ERROR(error, "Output array must be the correct size");
        return;
    }
    size_t next = 0;
    ForEachActor([&](Actor* actor) {
        if (next < actors.size()) {
            actors[next++] = actor;
        }
    });
}

void SceneImpl::GetActors(Span<const Actor*> actors, Error& error) const {
    // Actor* and const Actor* slots are alike; the walk writes the same pointers either way.
    const_cast<SceneImpl*>(this)->GetActors(Span<Actor*>(const_cast<Actor**>(actors.data()), actors.size()), error);
}

// ---------------------------------------------------------------------------------------------
// Constraints

Constraint* SceneImpl::CreateConstraintImpl(const ConstraintInitializer& initializer, Error& error) {
    // Same pattern as for actors: an entity is made, filled by the initialiser and discarded on
    // failure. The links from the actors back to the constraint are added after success, so a
    // failed creation leaves no trace on them.
    if (!error.IsOK()) {
        return nullptr;
    }
    const entt::entity e = _registry.create();
    const ConstraintHandle handle = _handle == 0 || e == entt::null
                                        ? ConstraintHandle{}
                                        : ConstraintHandle::FromParts(_handle, entt::to_integral(e));
    _registry.emplace<CConstraintInterface>(e, CConstraintInterface{CreateConstraintInterface(_registry, e, this)});
    initializer(_registry, e, error);
    if (!error.IsOK()) {
        DiscardNewEntity(e);
        return nullptr;
    }
    // Writes the reverse of CConstraintInfo. DestroyActor relies on it to find the constraints to
    // remove, and DestroyConstraint asserts that both sides agree.
    for (const entt::entity actor : _registry.get<CConstraintInfo>(e).actors) {
        auto& members = _registry.get_or_emplace<CConstraintMemberInfo>(actor).constraints;
        // An actor may be named twice in one constraint but lists it once. DestroyConstraint
        // counts on this, as it erases a single entry per distinct actor.
        if (std::find(members.begin(), members.end(), e) == members.end()) {
            members.push_back(e);
        }
    }
    _registry.emplace<CConstraintGlobalSparsityCache>(e);
    ++_numConstraints;
    _registry.emplace<TagEnsureEntityInCompound>(e);
    _registry.emplace<TagFullyInitialized>(e);
    Constraint* constraintPtr = GetConstraint(handle);
    TARVO_ASSERT(constraintPtr != nullptr);
    return constraintPtr;
}

// Expands to one creation method per kind, which forwards its params to the matching
// InitConstraint function. Capturing params by reference is sound because CreateConstraintImpl
// runs the initialiser before it returns.
#define TARVO_CREATE_CONSTRAINT(Kind)                                                                                  \
    Constraint* SceneImpl::Create##Kind##Constraint(const Kind##ConstraintParams& params, Error& error) {              \
        return CreateConstraintImpl(                                                                                   \
            [&params](entt::basic_registry<entt::entity>& registry, entt::entity e, Error& initError) {                \
                InitConstraint_##Kind(registry, e, params, initError);                                                 \
            },                                                                                                         \
            error);                                                                                                    \
    }

TARVO_CREATE_CONSTRAINT(ArticulatedSingleDofRange)
TARVO_CREATE_CONSTRAINT(Articulated3dRotationRange)
TARVO_CREATE_CONSTRAINT(ArticulatedSingleDofTarget)
TARVO_CREATE_CONSTRAINT(Articulated3dRotationTarget)
TARVO_CREATE_CONSTRAINT(JointRotationRange)
TARVO_CREATE_CONSTRAINT(JointRotationTracking)
TARVO_CREATE_CONSTRAINT(RodElementRotationToRigid)
TARVO_CREATE_CONSTRAINT(RigidPivotPosition)
TARVO_CREATE_CONSTRAINT(RigidPivotToRigidTarget)
TARVO_CREATE_CONSTRAINT(RigidPivotRotation)
TARVO_CREATE_CONSTRAINT(RigidPrismaticJoint)
TARVO_CREATE_CONSTRAINT(RigidSphericalJoint)
TARVO_CREATE_CONSTRAINT(DeformableNodePosition)
TARVO_CREATE_CONSTRAINT(DeformableNodeToDeformableNode)
TARVO_CREATE_CONSTRAINT(DeformableNodeToRigid)

#undef TARVO_CREATE_CONSTRAINT

entt::entity SceneImpl::ResolveConstraint(ConstraintHandle handle, const char* foreignWarning) const {
    if (!IsMemberHandleOfScene(handle.value, _handle, foreignWarning)) {
        return entt::null;
    }
    const auto e = static_cast<entt::entity>(handle.GetEntityValue());
    // Mirrors ResolveActor: a stale version fails the first test, and the handle value of an actor
    // fails the second, having no constraint interface.
    if (!_registry.valid(e) || !_registry.all_of<CConstraintInterface>(e)) {
        return entt::null;
    }
    return e;
}

Constraint* SceneImpl::GetConstraint(ConstraintHandle handle) {
    const entt::entity e = ResolveConstraint(
        handle, "Ignoring attempt to get a constraint using a ConstraintHandle from a different scene.");
    return e == entt::null ? nullptr : _registry.get<CConstraintInterface>(e).constraint.get();
}

const Constraint* SceneImpl::GetConstraint(ConstraintHandle handle) const {
    return const_cast<SceneImpl*>(this)->GetConstraint(handle);
}

// Goes through the handle, so the pointer is read once, before the object behind it is deleted.
// Null is accepted and does nothing.
void SceneImpl::DestroyConstraint(Constraint* constraint) {
    if (constraint != nullptr) {
        DestroyConstraint(constraint->GetHandle());
    }
}

void SceneImpl::DestroyConstraint(ConstraintHandle handle) {
    const entt::entity e = ResolveConstraint(
        handle, "Ignoring attempt to destroy a constraint using a ConstraintHandle from a different scene.");
    if (e == entt::null) {
        return;
    }
    // A reference suffices here: the loop alters CConstraintMemberInfo, while this list lives in
    // the constraint's own component, which stays until the entity is destroyed.
    const std::vector<entt::entity>& actors = _registry.get<CConstraintInfo>(e).actors;
    for (size_t i = 0; i < actors.size(); ++i) {
        const entt::entity actor = actors[i];
        // A member named twice is visited once.
        if (std::find(actors.begin(), actors.begin() + i, actor) != actors.begin() + i) {
            // For actors a, b, a the third entry is found at position 0 and skipped. Handling it
            // again would look for a link that the first visit has erased.
            continue;
        }
        auto* members = _registry.try_get<CConstraintMemberInfo>(actor);
        auto itr = members != nullptr ? std::find(members->constraints.begin(), members->constraints.end(), e)
                                      : std::vector<entt::entity>::iterator{};
        TARVO_ASSERT_MSG(members != nullptr && itr != members->constraints.end(),
                         "CConstraintInfo on the constraint entity is out-of-sync with CConstraintMemberInfo on the "
                         "actor");
        if (members == nullptr || itr == members->constraints.end()) {
            continue;
        }
        members->constraints.erase(itr);
        // An empty list is not kept, so the presence of the component means that the actor has at
        // least one constraint.
        if (members->constraints.empty()) {
            _registry.remove<CConstraintMemberInfo>(actor);
        }
    }
    if (const auto* group = _registry.try_get<CGroupMemberInfo>(e)) {
        Error error;
        RemoveConstraintFromCompound(_registry, group->group, e, error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    }
    // A robot's joint limits and cycle joints stop naming it.
    const Constraint* constraint = _registry.get<CConstraintInterface>(e).constraint.get();
    // An actor here may be the robot itself or one of its links, whose parent is then looked up.
    // This precedes the destruction because the robot's records are matched against the object's
    // address and handle.
    for (const entt::entity actor : _registry.get<CConstraintInfo>(e).actors) {
        const entt::entity robot =
            _registry.all_of<TagArticulatedActor>(actor) ? actor : TryGetParentArticulatedActor(_registry, actor);
        if (robot != entt::null) {
            articulated::ForgetConstraint(_registry, robot, constraint, handle);
        }
    }
    --_numConstraints;
    // Destroying the entity deletes the handle object and leaves every copy of the handle stale.
    _registry.destroy(e);
}

uint32_t SceneImpl::GetNumConstraints() const {
    return _numConstraints;
}

void SceneImpl::ForEachConstraint(const std::function<void(Constraint*)>& fn) {
    if (!fn) {
        TARVO_LOG_ERROR("ForEachConstraint needs a function to call.");
        return;
    }
    // Works on a snapshot, so a callback may destroy the constraint it is given, or others; those
    // gone by their turn are skipped.
    VisitHolders<CConstraintInterface>(_registry, SnapshotHolders<CConstraintInterface>(_registry),
                                       [&fn](CConstraintInterface& holder) { fn(holder.constraint.get()); });
}

void SceneImpl::ForEachConstraint(const std::function<void(const Constraint*)>& fn) const {
    if (!fn) {
        TARVO_LOG_ERROR("ForEachConstraint needs a function to call.");
        return;
    }
    const_cast<SceneImpl*>(this)->ForEachConstraint([&fn](Constraint* constraint) { fn(constraint); });
}

// ---------------------------------------------------------------------------------------------
// Recording

bool SceneImpl::IsRecording() const {
    return _recorder != nullptr;
}

void SceneImpl::StartRecording(std::string_view path, const RecordingParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The previous recording ends even when the new one cannot start.
    _recorder.reset();
    // Written to disk as the steps go: a recording's length is not bounded by memory.
    std::unique_ptr<GroupWriter> writer = CreateStreamingGroupWriterHDF5(path, error);
    // If the file cannot be opened the scene is left without a recorder, the earlier one having
    // been closed above.
    if (!error.IsOK()) {
        return;
    }
    StartRecordingWithWriter(std::move(writer), params, error);
}

void SceneImpl::StartRecordingWithWriter(std::unique_ptr<GroupWriter> writer, const RecordingParams& params,
                                         Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Repeated from StartRecording, since this function can also be called with a writer made
    // elsewhere. The old recorder finishes before the new one is built.
    _recorder.reset();
    // Level 0 stores the data uncompressed, which spares the steps the cost of compressing at the
    // price of larger files.
    writer->SetCompressionLevel(0);
    auto recorder = std::make_unique<SceneRecorder>(std::move(writer), _registry, params);
    // The new recorder stays local until it has proved usable. On failure its message is passed on
    // together with the place it was raised, and the scene keeps no recorder, so IsRecording stays
    // false.
    const Error& failure = recorder->GetError();
    if (!failure.IsOK()) {
        error.SetMessage(failure.GetMessage(), failure.GetFile(), failure.GetLine());
        return;
    }
    _recorder = std::move(recorder);
}

void SceneImpl::StopRecording() {
    // The recorder's destruction finishes the file. Without a recording this does nothing, so
    // stopping twice is fine.
    _recorder.reset();
}

// ---------------------------------------------------------------------------------------------
// Contact filtering: the scene's side of the registry's contact filter table.

namespace {

void EnableLayerPairs(entt::basic_registry<entt::entity>& registry, std::string_view first, std::string_view second,
                      bool enable, bool symmetric, Error& error) {
    if (first.empty() || second.empty()) {
        TARVO_SET_ERROR(error, "Layer names cannot be empty");
    }
    if (!error.IsOK()) {
        return;
    }
    CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    // Names not seen before become layers here, so a rule may be set before the first actor uses
    // the layer. A refused call returns earlier and adds none.
    const ContactLayerId firstId = GetOrAddContactLayerId(table, first);
    const ContactLayerId secondId = GetOrAddContactLayerId(table, second);
    // The table is directed: this sets first against second alone. With symmetric, layers A and B
    // get two entries, A to B and B to A.
    table.EnableLayerContact(firstId, secondId, enable);
    if (symmetric) {
        table.EnableLayerContact(secondId, firstId, enable);
    }
}

// The entities an actor brings into an actor pair: the actor itself, and with nested actors
// included the links of an articulated actor (the only kind that owns nested actors).
bool CollectContactActors(const entt::basic_registry<entt::entity>& registry, ActorHandle handle,
                          IncludeNestedActors nested, DynamicArray<entt::entity>& out, Error& error) {
    // A handle that does not resolve yields null and sets the error, so the caller can stop on the
    // false result.
    const entt::entity e = GetEntity(registry, handle, error);
    if (e == entt::null) {
        return false;
    }
    out.push_back(e);
    // With nested actors left out, or for an actor that is not articulated, the list holds the
    // actor alone.
    if (nested == IncludeNestedActors::Yes && registry.all_of<TagArticulatedActor>(e)) {
        const auto* bones = registry.try_get<CBoneHandles>(e);
        TARVO_ASSERT_MSG(bones != nullptr, "An articulated actor lists its links.");
        if (bones != nullptr) {
            for (const ActorHandle link : bones->value) {
                const entt::entity linkEntity = GetEntity(registry, link, error);
                TARVO_ASSERT(error.IsOK());
                if (linkEntity == entt::null) {
                    return false;
                }
                out.push_back(linkEntity);
            }
        }
    }
    return true;
}

void EnableActorPairs(entt::basic_registry<entt::entity>& registry, ActorHandle first, ActorHandle second,
                      bool enable, IncludeNestedActors nested, Error& error) {
    // An enum can carry a number outside its two named values. Such a number would otherwise pass
    // silently for not including nested actors.
    if (static_cast<int32_t>(nested) < 0 || static_cast<int32_t>(nested) > 1) {
        TARVO_SET_ERROR(error, "Invalid IncludeNestedActors.");
    }
    if (!error.IsOK()) {
        return;
    }
    DynamicArray<entt::entity> firstActors;
    DynamicArray<entt::entity> secondActors;
    // Both lists are complete before the table is touched, so a bad second handle does not leave
    // half of the pairs switched.
    if (!CollectContactActors(registry, first, nested, firstActors, error) ||
        !CollectContactActors(registry, second, nested, secondActors, error)) {
        return;
    }
    CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    // Sets the whole product. A robot with five links against one with three gives 6 times 4, or
    // 24 directed entries, the robots themselves included.
    for (const entt::entity a : firstActors) {
        for (const entt::entity b : secondActors) {
            table.EnableEntityContact(a, b, enable);
        }
    }
}

} // namespace

void SceneImpl::EnableLayerContactAsymmetric(std::string_view first, std::string_view second, bool enable,
                                             Error& error) {
    EnableLayerPairs(_registry, first, second, enable, false, error);
}

void SceneImpl::EnableLayerContactSymmetric(std::string_view first, std::string_view second, bool enable,
                                            Error& error) {
    EnableLayerPairs(_registry, first, second, enable, true, error);
}

bool SceneImpl::IsLayerContactEnabled(std::string_view first, std::string_view second) const {
    const CContactFilterTable& table = _registry.ctx().get<CContactFilterTable>();
    // Looks the names up without adding layers, unlike the enabling calls, so that asking does not
    // change the table.
    return !table.IsLayerPairDisabled(GetContactLayerId(table, first), GetContactLayerId(table, second));
}

uint32_t SceneImpl::GetNumContactLayers() const {
    return _registry.ctx().get<CContactFilterTable>().GetNumLayers();
}

void SceneImpl::EnumerateContactLayerNames(const std::function<void(std::string_view)>& fn) const {
    _registry.ctx().get<CContactFilterTable>().ForEachLayerName(fn);
}

void SceneImpl::EnableActorContactAsymmetric(ActorHandle first, ActorHandle second, bool enable,
                                             IncludeNestedActors nested, Error& error) {
    EnableActorPairs(_registry, first, second, enable, nested, error);
}

void SceneImpl::EnableActorContactSymmetric(ActorHandle first, ActorHandle second, bool enable,
                                            IncludeNestedActors nested, Error& error) {
    EnableActorPairs(_registry, first, second, enable, nested, error);
    // The second pass covers the opposite direction. With the same actor on both sides the product
    // already holds both orders of each pair, and a second pass would write the same entries
    // again.
    if (error.IsOK() && first.value != second.value) {
        EnableActorPairs(_registry, second, first, enable, nested, error);
    }
}

// Answers for one direction and for the two entities named. Links of a robot have entries of their
// own, and layer rules are not consulted here. A handle that does not resolve gives false with the
// error set.
bool Scene::IsActorContactEnabled(ActorHandle first, ActorHandle second, Error& error) const {
    const entt::basic_registry<entt::entity>& registry = static_cast<const SceneImpl*>(this)->GetRegistry();
    const entt::entity a = GetEntity(registry, first, error);
    const entt::entity b = GetEntity(registry, second, error);
    if (a == entt::null || b == entt::null) {
        return false;
    }
    return !registry.ctx().get<CContactFilterTable>().IsEntityPairDisabled(a, b);
}

// ---------------------------------------------------------------------------------------------
// Improved convergence settings

namespace {

// A write of the combination is always valid: a refusal is a fault of ours.
void AssertWritten(const Error& error) {
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
}

} // namespace

// Brings actors and solver parameters to one fixed combination. It acts on what exists at the time
// of the call; actors made later are not covered.
void SceneImpl::ApplyImprovedConvergenceSettings(bool warn) {
    ForEachActor([warn](Actor* actor) {
        Error read;
        ContactParams contact = actor->GetContactParams(read);
        // An actor whose contact parameters cannot be read has none to change and is passed over,
        // as is one that already has the wanted value. The local error keeps this out of the
        // caller's sight.
        if (!read.IsOK() || contact.frictionWithColliderNormal) {
            return;
        }
        if (warn) {
            TARVO_LOG_ONCE(LogChannel::Warning,
                           "Overriding ContactParams.frictionWithColliderNormal = false. Setting to true.");
        }
        contact.frictionWithColliderNormal = true;
        Error write;
        // The parameters were read whole and one field was changed, so writing them back preserves
        // the actor's other contact settings.
        actor->SetContactParams(contact, write);
        AssertWritten(write);
    });
    ForEachActor([warn](Actor* actor) {
        Error read;
        if (!experimental::IsNewtonEulerInertiaEnabled(actor, read) || !read.IsOK()) {
            return;
        }
        if (warn) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Overriding EnableNewtonEulerInertia(). Setting to false.");
        }
        Error write;
        experimental::EnableNewtonEulerInertia(actor, false, write);
        AssertWritten(write);
    });
    SolverParams params = GetSolverParams();
    ExperimentalEvalParams& eval = params.experimentalEval;
    // Has to look before the assignments below, which erase the value the warning is about.
    if (warn && eval.implicitNormalForceForDissipation) {
        TARVO_LOG_ONCE(LogChannel::Warning, "Overriding SolverParams.experimentalEval."
                                            "implicitNormalForceForDissipation = true. Setting to false");
    }
    // Explicit normals and the implicit normal force exclude each other in the parameter checks.
    // Both are therefore changed in the copy first and stored in one call.
    eval.implicitNormalForceForDissipation = false;
    eval.explicitNormals = true;
    params.nonLinearSolver.lineSearchType = LineSearchType::Armijo;
    // Guarantees at least one line search iteration and keeps larger limits: 0 becomes 1, and 8
    // stays 8.
    params.nonLinearSolver.lineSearchMaxIter = std::max(params.nonLinearSolver.lineSearchMaxIter, 1);
    Error write;
    SetSolverParams(params, write);
    AssertWritten(write);
}

// The reading counterpart of ApplyImprovedConvergenceSettings: it compares against the same
// combination and reports deviations but writes nothing. A setting added to one of the two belongs
// in the other as well.
void SceneImpl::WarnIfNotImprovedConvergenceSettings() const {
    ForEachActor([](const Actor* actor) {
        Error read;
        // Reading the record changes nothing; the interface declares it without const.
        const ContactParams contact = const_cast<Actor*>(actor)->GetContactParams(read);
        if (read.IsOK() && !contact.frictionWithColliderNormal) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Expected ContactParams.frictionWithColliderNormal = true.");
        }
    });
    ForEachActor([](const Actor* actor) {
        Error read;
        if (experimental::IsNewtonEulerInertiaEnabled(actor, read) && read.IsOK()) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Expected EnableNewtonEulerInertia(false).");
        }
    });
    // A copy of the stored parameters, after the overrides of a differentiable scene, so the
    // comparison is made with what the solver really uses.
    const SolverParams params = GetSolverParams();
    if (params.experimentalEval.implicitNormalForceForDissipation) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Expected SolverParams.experimentalEval.implicitNormalForceForDissipation = false.");
    }
    if (!params.experimentalEval.explicitNormals) {
        TARVO_LOG_ONCE(LogChannel::Warning, "Expected SolverParams.experimentalEval.explicitNormals = true.");
    }
    if (params.nonLinearSolver.lineSearchType != LineSearchType::Armijo) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Expected SolverParams.nonLinearSolver.lineSearchType = LineSearchType::Armijo.");
    }
}

namespace experimental {

void ApplyImprovedConvergenceSettings(Scene* scene, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
    }
    if (!error.IsOK()) {
        return;
    }
    // Passes false, so values are overridden without warnings: the caller has asked for exactly
    // this change.
    VerifiedCast<SceneImpl*>(scene)->ApplyImprovedConvergenceSettings(false);
}

float GetDebugStats(const Scene* scene, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene pointer");
        return 0.0f;
    }
    if (!error.IsOK()) {
        return 0.0f;
    }
    // Gives the largest convergence figure among the islands of the last step, or 0 after a step
    // of zero length.
    return VerifiedCast<const SceneImpl*>(scene)->GetDebugStats();
}

namespace {

// The shape of a deformable creation: the params' handle resolved in the scene's context, when it
// is a shape of the kind the actor needs; otherwise null with kindMessage. Null for a null scene
// or a failure already present.
template <typename ShapeT>
std::shared_ptr<const ShapeT> ResolveCreationShape(Scene* scene, ShapeHandle handle, const char* kindMessage,
                                                   Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return nullptr;
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    const auto* context = VerifiedCast<const ContextImpl*>(static_cast<const Scene*>(scene)->GetContext());
    // The cast gives null both for a handle without a shape and for a shape of another kind, so
    // the two cases share the caller's message.
    std::shared_ptr<const ShapeT> shape = std::dynamic_pointer_cast<const ShapeT>(context->GetShapeSharedPtr(handle));
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, kindMessage);
    }
    return shape;
}

} // namespace

Actor* CreateSoftActor(Scene* scene, const SoftActorParams& params,
                       const ExperimentalSoftActorParams& experimentalParams, Error& error) {
    std::shared_ptr<const TetrahedralMeshShape> shape = ResolveCreationShape<TetrahedralMeshShape>(
        scene, params.shape, "Cannot create actor. Requires a TetrahedralMeshShape.", error);
    // A null shape covers a null scene, an earlier error and a wrong kind at once. The scene may
    // be used from here on, since a shape can only have come from its context.
    if (shape == nullptr) {
        return nullptr;
    }
    return VerifiedCast<SceneImpl*>(scene)->CreateSoftActorImpl(params, experimentalParams, false, std::move(shape),
                                                                error);
}

Actor* CreateShellActor(Scene* scene, const ShellActorParams& params, Error& error) {
    std::shared_ptr<const TriangularMeshShape> shape = ResolveCreationShape<TriangularMeshShape>(
        scene, params.shape, "Cannot create actor. Requires a TriangularMeshShape.", error);
    if (shape == nullptr) {
        return nullptr;
    }
    // The shape is handed on resolved, so the scene need not look the handle up again and shares
    // ownership during the creation.
    return VerifiedCast<SceneImpl*>(scene)->CreateShellActorImpl(params, std::move(shape), error);
}

Actor* CreateRodActor(Scene* scene, const RodActorParams& params, Error& error) {
    std::shared_ptr<const PolylineShape> shape = ResolveCreationShape<PolylineShape>(
        scene, params.shape, "Cannot create actor. Requires a PolylineShape.", error);
    if (shape == nullptr) {
        return nullptr;
    }
    // Rods differ from the other deformable kinds in asking for a PolylineShape; the resolved
    // shape guarantees here that the scene is not null and no error is pending.
    return VerifiedCast<SceneImpl*>(scene)->CreateRodActorImpl(params, std::move(shape), error);
}

} // namespace experimental

} // namespace tarvo
