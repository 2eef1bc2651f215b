#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_recording_params.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_shell_params.h"
#include "tarvo_physics/tarvo_solver_params.h"

namespace tarvo {

class Context;
class Scene;
// Scene members and services whose records are defined with them.
class Actor;
class Constraint;
class DebugDraw;
struct ArticulatedSingleDofRangeConstraintParams;
struct Articulated3dRotationRangeConstraintParams;
struct ArticulatedSingleDofTargetConstraintParams;
struct Articulated3dRotationTargetConstraintParams;
struct JointRotationRangeConstraintParams;
struct JointRotationTrackingConstraintParams;
struct RodElementRotationToRigidConstraintParams;
struct RigidPivotPositionConstraintParams;
struct RigidPivotToRigidTargetConstraintParams;
struct RigidPivotRotationConstraintParams;
struct RigidPrismaticJointConstraintParams;
struct RigidSphericalJointConstraintParams;
struct DeformableNodePositionConstraintParams;
struct DeformableNodeToDeformableNodeConstraintParams;
struct DeformableNodeToRigidConstraintParams;

// A captured scene state: the scene's handle value in the upper 16 bits, then 16 bits that tell
// the live contexts apart (0 while a context is the only one), and a per-scene serial from 1 in
// the lower 32.
struct StateHandle : Handle {};

// Whether an actor that can own nested actors brings them along (actor contact pairs).
enum class IncludeNestedActors : int32_t {
    No = 0,
    Yes = 1,
};

// The argument of every step callback, valid only during the call.
struct StepInfo {
    Scene* scene = nullptr;
    // The step size given to Step, in seconds.
    double dt = 0.0;
};

// The phases of a step that Scene::SetPhaseTimers times. The island phases run in the islands'
// tasks: their times are summed over the islands and may exceed the step's wall time.
enum class StepPhase : int32_t {
    // The scene's pre-step: model switches, step bounds, broad phase, islands formed.
    PreStep = 0,
    // Each island's walk of its bodies and its actors' pre-steps.
    IslandPreStep = 1,
    // The islands' assemblies of residual and derivative in their Newton solves.
    Assembly = 2,
    // The rest of the Newton solves: linear solves, line searches, convergence tests.
    Solve = 3,
    // Each island's actor post-steps, query outputs and contact records.
    IslandPostStep = 4,
    // The scene's post-step.
    PostStep = 5,
};
constexpr int32_t kNumStepPhases = 6;

// Timings of the last Step, in seconds; all zero before the first step.
struct PerformanceStats {
    // The whole Step call.
    double totalTime = 0.0;
    // The step pipelines; 0 for a step of size zero.
    double simulationTime = 0.0;
    // Exactly 0 when no pre-step callback is registered.
    double preStepCallbacksTime = 0.0;
    // Post-step callbacks and the release of replaced debuggers; exactly 0 when there are neither.
    double postStepCallbacksTime = 0.0;
    // The recorder's work at the start and at the end of the step; exactly 0 while not recording.
    double recorderTime = 0.0;
    // Each StepPhase's time, indexed by the phase, while the scene times its phases (else zero).
    double phaseTimes[kNumStepPhases] = {};
};

// Solver aggregates of the last positive step; all zero before it and after a step of size zero.
struct SolverStats {
    // The most Newton iterations any island took in any stage.
    int32_t maxNewtonIterations = 0;
    // The root mean square over the stages of the scene-wide residual norm of each stage.
    double residualNormRms = 0.0;
    // The largest line-search iteration count of any island's stage.
    int32_t maxStageCount = 0;
    // The worst convergence status of any actor, a tarvo::ConvergenceStatus
    // (tarvo_core/solvers/newton_solver.h): None 0 (no solve ran), Converged 1 (every solve met
    // its tolerance), Stopped 2 (a solve ended at a limit, its iteration cap, before its tolerance;
    // its last iterate was taken), Diverged 3 (a solve failed: its residual exploded or its linear
    // solve broke down, and that stage kept its start). A few Stopped steps are usual for a robot
    // standing on the ground; docs/usage.md ("The engine") says more.
    int32_t worstConvergenceStatus = 0;
    // The colliders the actors' contact pair limits (ContactParams::maxContactPairs) left out of
    // their last contact pass of the step, summed over the actors.
    int32_t droppedContactPairs = 0;
    // Linear solves of the islands' Newton steps whose factorisation failed (singular, not finite,
    // a pivot below its floor), summed over the islands and stages. Each ended its stage Diverged
    // with the stage's starting state kept.
    int32_t failedLinearSolves = 0;
    // The islands' assembly passes over the step, summed over the islands and stages: those that
    // assembled the derivative of the island's system (with or without its residual), and those
    // that assembled its residual (or objective) alone. Free bodies stepped in batches count none.
    int64_t derivativeAssemblies = 0;
    int64_t residualAssemblies = 0;
    // Contact samples whose side (in or out of contact with a collider) the narrow phase had to
    // measure over the step, summed over the islands' detection passes (every assembly of every
    // stage). Samples whose side is known from an earlier pass are not counted, though the
    // contacts among them still have their distances and normals evaluated.
    int64_t narrowPhaseSampleEvaluations = 0;
    // The actors' potential-collider lists filled over the step, one a list and detection pass
    // that fills it: a rigid body's pair set is filled again only when the broad phase gives it
    // another list or the bodies of its island may have closed by the set's reach; a list over
    // its pair limit, or of a deformable actor or one with far-field contact, is filled at every
    // pass.
    int64_t potentialListRebuilds = 0;
};

// One simulation world: its actors, constraints and islands, its scene-wide settings, its step
// with pre- and post-step callbacks, and its statistics. Made and destroyed by its Context.
//
// One thread owns a scene: the thread that steps it. Every operation runs there, between steps or
// inside the scene's own step callbacks, except the registration and cancellation of step
// callbacks, which any thread may call at any time.
class TARVO_PHYSICS_API Scene {
public:
    virtual Context* GetContext() = 0;
    virtual const Context* GetContext() const = 0;
    virtual SceneHandle GetHandle() const = 0;
    // Lives as long as the scene.
    virtual const char* GetName() const = 0;

    // Metres per second squared; (0, -9.8, 0) in a new scene. A non-finite component, or one
    // beyond kMaxGravity in magnitude, is refused with a Warning and the previous gravity stays.
    virtual NdArray<float, 3> GetGravity() const = 0;
    virtual void SetGravity(const NdArray<float, 3>& gravity) = 0;
    // About a thousand times the Earth's.
    static constexpr float kMaxGravity = 1e4f;
    virtual SolverParams GetSolverParams() const = 0;
    // Checks every field first; on failure the error holds the first problem and nothing changes.
    virtual void SetSolverParams(const SolverParams& params, Error& error) = 0;

    // Advances the scene by dt seconds: pre-step callbacks (ascending order), the simulation,
    // post-step callbacks. A negative or NaN dt is refused with an Error log line; a dt of zero
    // (also one that is zero in single precision, below about 7e-46) runs the callbacks and
    // refreshes the actors' query outputs without simulating. A positive dt outside
    // [kMinStepSeconds, kMaxStepSeconds] (+infinity included) is refused with an Error log line
    // that names the range, and nothing changes: below it a 1 g body's inertia m / h^2 overflows
    // single precision, above it the square of a 1 km/s body's travel over the step does. A
    // step callback that throws ends the step early: the exception reaches the caller, and the
    // scene and the calling thread are left as after any other step.
    virtual void Step(double dt) = 0;
    static constexpr double kMinStepSeconds = 1e-20;
    static constexpr double kMaxStepSeconds = 1e16;
    virtual double GetLastTimeStep() const = 0;
    virtual double GetTotalSimulationTime() const = 0;
    virtual SolverStats GetSolverStats() const = 0;
    virtual PerformanceStats GetPerformanceStats() const = 0;
    // Times the step's phases into PerformanceStats::phaseTimes from the next step on: one clock
    // read a phase. Off by default.
    virtual void SetPhaseTimers(bool enabled) = 0;
    // Solve every actor in one island from the next step on.
    virtual void SetForceSingleIsland(bool forceSingleIsland) = 0;
    virtual bool GetForceSingleIsland() const = 0;

    // Captured states: binary images of the scene's simulation state (every state component of its
    // actors and the scene time), kept by the scene behind handles or written to caller bytes.
    // Restoring never creates or destroys actors: it needs the same actors as at capture, and
    // checks the whole image before it writes anything, so a refused image leaves the scene as it
    // was. Capture and release of a kept state reuse one buffer. Not for scenes with ROM actors.
    virtual StateHandle CaptureState(Error& error) = 0;
    virtual void RestoreState(StateHandle state, bool release, Error& error) = 0;
    virtual void CaptureStateToBytes(DynamicArray<uint8_t>& bytes, Error& error) = 0;
    virtual void RestoreStateFromBytes(Span<const uint8_t> bytes, Error& error) = 0;
    virtual void ReleaseState(StateHandle state) = 0;
    virtual void ReleaseAllStates() = 0;
    virtual bool IsEqualState(StateHandle first, StateHandle second) const = 0;
    virtual void CaptureStateToFile(std::string_view path, Error& error) = 0;

    // Actors.
    virtual Actor* CreateRigidActor(const RigidActorParams& params, Error& error) = 0;
    virtual Actor* CreateSoftActor(const SoftActorParams& params, Error& error) = 0;
    virtual Actor* CreateArticulatedActor(const ArticulatedActorParams& params, Error& error) = 0;
    virtual Actor* CreateSoftSkinnedActor(const SoftSkinnedActorParams& params, Error& error) = 0;
    virtual void DestroyActor(ActorHandle handle) = 0;
    virtual Actor* GetActor(ActorHandle handle) = 0;
    virtual const Actor* GetActor(ActorHandle handle) const = 0;
    virtual int32_t GetNumActors() const = 0;
    // The span's size must be GetNumActors().
    virtual void GetActors(Span<Actor*> actors, Error& error) = 0;
    virtual void GetActors(Span<const Actor*> actors, Error& error) const = 0;
    virtual void ForEachActor(const std::function<void(Actor*)>& fn) = 0;
    virtual void ForEachActor(const std::function<void(const Actor*)>& fn) const = 0;

    // Constraints.
    virtual Constraint* CreateArticulatedSingleDofRangeConstraint(const ArticulatedSingleDofRangeConstraintParams& params,
                                                                  Error& error) = 0;
    virtual Constraint* CreateArticulated3dRotationRangeConstraint(
        const Articulated3dRotationRangeConstraintParams& params, Error& error) = 0;
    virtual Constraint* CreateArticulatedSingleDofTargetConstraint(
        const ArticulatedSingleDofTargetConstraintParams& params, Error& error) = 0;
    virtual Constraint* CreateArticulated3dRotationTargetConstraint(
        const Articulated3dRotationTargetConstraintParams& params, Error& error) = 0;
    virtual Constraint* CreateJointRotationRangeConstraint(const JointRotationRangeConstraintParams& params,
                                                           Error& error) = 0;
    virtual Constraint* CreateJointRotationTrackingConstraint(const JointRotationTrackingConstraintParams& params,
                                                              Error& error) = 0;
    virtual Constraint* CreateRodElementRotationToRigidConstraint(
        const RodElementRotationToRigidConstraintParams& params, Error& error) = 0;
    virtual Constraint* CreateRigidPivotPositionConstraint(const RigidPivotPositionConstraintParams& params,
                                                           Error& error) = 0;
    virtual Constraint* CreateRigidPivotToRigidTargetConstraint(const RigidPivotToRigidTargetConstraintParams& params,
                                                                Error& error) = 0;
    virtual Constraint* CreateRigidPivotRotationConstraint(const RigidPivotRotationConstraintParams& params,
                                                           Error& error) = 0;
    virtual Constraint* CreateRigidPrismaticJointConstraint(const RigidPrismaticJointConstraintParams& params,
                                                            Error& error) = 0;
    virtual Constraint* CreateRigidSphericalJointConstraint(const RigidSphericalJointConstraintParams& params,
                                                            Error& error) = 0;
    virtual Constraint* CreateDeformableNodePositionConstraint(const DeformableNodePositionConstraintParams& params,
                                                               Error& error) = 0;
    virtual Constraint* CreateDeformableNodeToDeformableNodeConstraint(
        const DeformableNodeToDeformableNodeConstraintParams& params, Error& error) = 0;
    virtual Constraint* CreateDeformableNodeToRigidConstraint(const DeformableNodeToRigidConstraintParams& params,
                                                              Error& error) = 0;
    virtual Constraint* GetConstraint(ConstraintHandle handle) = 0;
    virtual const Constraint* GetConstraint(ConstraintHandle handle) const = 0;
    virtual void DestroyConstraint(Constraint* constraint) = 0;
    virtual void DestroyConstraint(ConstraintHandle handle) = 0;
    virtual uint32_t GetNumConstraints() const = 0;
    virtual void ForEachConstraint(const std::function<void(Constraint*)>& fn) = 0;
    virtual void ForEachConstraint(const std::function<void(const Constraint*)>& fn) const = 0;

    // Debug drawing and the remote debugger.
    virtual DebugDraw* GetDebugDraw() = 0;
    virtual const DebugDraw* GetDebugDraw() const = 0;
    // Lets an installed debugger serve its client when no step is taken.
    virtual void UpdateDebugger() = 0;

    // Recording to an HDF5 file: actor creation and destruction events and one event per step.
    // StartRecording ends an active recording first, also when the new one fails. A recording ends
    // with StopRecording, the next StartRecording, the scene's destruction, or a failed write (logged
    // once; IsRecording is false from then on).
    virtual bool IsRecording() const = 0;
    virtual void StartRecording(std::string_view path, const RecordingParams& params, Error& error) = 0;
    virtual void StopRecording() = 0;

    // Contact filtering by named layers and by actor pairs. A pair is ordered: contact of the first's
    // samples against the second's collider; the symmetric forms set both directions. Naming a
    // layer here creates it; unknown layers are enabled. Empty names are refused ("Layer names
    // cannot be empty"); nested actors (IncludeNestedActors::Yes) are those of articulated actors.
    virtual void EnableLayerContactAsymmetric(std::string_view first, std::string_view second, bool enable,
                                              Error& error) = 0;
    virtual void EnableLayerContactSymmetric(std::string_view first, std::string_view second, bool enable,
                                             Error& error) = 0;
    virtual bool IsLayerContactEnabled(std::string_view first, std::string_view second) const = 0;
    virtual uint32_t GetNumContactLayers() const = 0;
    virtual void EnumerateContactLayerNames(const std::function<void(std::string_view)>& fn) const = 0;
    virtual void EnableActorContactAsymmetric(ActorHandle first, ActorHandle second, bool enable,
                                              IncludeNestedActors nested, Error& error) = 0;
    virtual void EnableActorContactSymmetric(ActorHandle first, ActorHandle second, bool enable,
                                             IncludeNestedActors nested, Error& error) = 0;
    // Whether contact from first's samples against second's collider is on as far as actor pairs
    // go (layers play no part); false with "Invalid ActorHandle." for a handle that names no actor.
    bool IsActorContactEnabled(ActorHandle first, ActorHandle second, Error& error) const;

    // Step callbacks, callable from any thread. Smaller orders run first; a callback registered
    // during a call of its set runs from the next call on. Cancelling from another thread waits
    // for a running call of the set to end; once it returns, the callback does not run again.
    virtual CallbackHandle RegisterPreStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                   int order) = 0;
    virtual CallbackHandle RegisterPostStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                                    int order) = 0;
    virtual void CancelCallback(CallbackHandle handle) = 0;

    virtual ~Scene();
};

// A twin of an articulated actor alone in a new scene of context, named "singleton_scene", with
// the source scene's gravity and solver settings: the actor is exported into a temporary folder
// ("tarvo_actor_clone_..." in the system's temporary folder, removed again on every path), loaded
// back and added to the new scene. The copy holds what the actor's export holds (its links,
// joints, limits and cycle joints; not its pose, velocities or pose controller). Returns the
// copied robot; its GetScene is the new scene, which belongs to context like any other: pass it
// to DestroyScene when done. Failures return null and leave no new scene: "Invalid actor" for a
// null actor, "Exported prefab must contain at least one articulated actor" for an actor that is
// not a robot, and the failures of the export, the load and AddToScene; nothing is created when
// error already holds a failure. Reads the source scene only: call it on that scene's thread
// (inside a queued command for an asynchronous scene).
TARVO_PHYSICS_API Actor* CopyActorToSingletonScene(const Actor* actor, Context* context, Error& error);

namespace experimental {

// The debug aggregate of the scene's last positive step: the largest convergence status code of
// any island's stage. 0 with "Invalid scene pointer" for a null scene, and 0 when the error
// already holds a failure.
TARVO_PHYSICS_API float GetDebugStats(const Scene* scene, Error& error);

// Gives the scene the combination of settings under which a step's nonlinear solve is smooth
// enough to differentiate: on every actor friction against the collider normal and no
// Newton-Euler inertia (actor kinds without these settings are left as they are); on the scene
// explicit contact normals, no implicit normal force for dissipation, and an Armijo line search
// with at least one iteration (a larger lineSearchMaxIter stays). Nothing is logged. A later
// SetSolverParams or SetContactParams may undo the settings. "Invalid scene" for a null scene.
TARVO_PHYSICS_API void ApplyImprovedConvergenceSettings(Scene* scene, Error& error);

// Creations of the deformable kinds with their experimental parameters. Each refuses a null scene
// ("Invalid scene") and a shape of another kind, and returns null when the error already holds a
// failure. Scene::CreateSoftActor is the soft creation with default experimental parameters.
TARVO_PHYSICS_API Actor* CreateSoftActor(Scene* scene, const SoftActorParams& params,
                                         const ExperimentalSoftActorParams& experimentalParams, Error& error);
TARVO_PHYSICS_API Actor* CreateShellActor(Scene* scene, const ShellActorParams& params, Error& error);
TARVO_PHYSICS_API Actor* CreateRodActor(Scene* scene, const RodActorParams& params, Error& error);
// A skeleton carrying soft parts (Scene::CreateSoftSkinnedActor is this with no experimental
// settings): the articulated actor, whose nested soft actors are named "<articulation>/<part>",
// or null with the first failure. A failed creation leaves the scene's actors as they were.
TARVO_PHYSICS_API Actor* CreateSoftSkinnedActor(Scene* scene, const SoftSkinnedActorParams& params,
                                                const ExperimentalSoftSkinnedActorParams& experimentalParams,
                                                Error& error);

// Restores a state kept by source into destination, whose entities must match the state's (same
// composition): "Invalid scene" for a null scene, "Invalid state handle" for a handle source does
// not keep, else the failures of RestoreStateFromBytes. source is not changed.
TARVO_PHYSICS_API void RestoreStateFromScene(Scene* destination, const Scene* source, StateHandle state,
                                             Error& error);

} // namespace experimental

namespace diffsim {

// Settings of the adjoint solve of back-propagation.
struct BackPropagationSolverParams {
    int32_t verbosity = 2; // a VerbosityLevel
    bool useNewtonSolver = false;
    int32_t maxIter = 10;
    float absTol = 0.001f;
    float relTol = 1e-10f;
    int32_t convergenceMode = 0; // as NonLinearSolverParams::convergenceMode, Newton path only
    float linearAbsTol = 1e-10f;
    float finiteDifferenceEps = 1e-4f; // base step of the finite-difference Hessian-vector products
    bool debugChecks = false;
};

// Results of the last back-propagation.
struct BackPropagationSceneStats {
    double totalTime = 0.0; // seconds
    double solveTime = 0.0; // seconds
    int32_t maxIterations = 0;
    double residualNorm = 0.0;
    bool finiteDifferenceStable = true;
    bool converged = true;
};

// Makes the scene differentiable, once and for its whole life: non-static rigid and articulated
// actors get gradient components and the improved convergence settings are applied. Refuses a null
// scene ("Invalid scene"), an integration method other than backward Euler, a dynamic actor of
// another kind ("Actor type is not differentiable.") and a skinned robot; a refusal changes
// nothing. A scene already differentiable is left as it is.
TARVO_PHYSICS_API void MakeSceneDifferentiable(Scene* scene, Error& error);

// The functions below refuse a null scene ("Invalid scene") and a scene not made differentiable
// ("Not a differentiable scene"), and do nothing when the error already holds a failure; the
// getters then return the defaults.
// Refuses negative or non-finite tolerances, a finiteDifferenceEps that is not positive and finite
// or is above 1, and a maxIter below 0 ("Invalid back-propagation solver params."), then a
// verbosity or convergenceMode that names no level or mode (the message names the field), storing
// nothing.
TARVO_PHYSICS_API void SetBackPropagationSolverParams(Scene* scene, const BackPropagationSolverParams& params,
                                                      Error& error);
TARVO_PHYSICS_API BackPropagationSolverParams GetBackPropagationSolverParams(const Scene* scene, Error& error);
TARVO_PHYSICS_API BackPropagationSceneStats GetBackPropagationSceneStats(const Scene* scene, Error& error);
// Zeroes every seeded and propagated gradient and leaves the prepared state.
TARVO_PHYSICS_API void ResetBackPropagation(Scene* scene, Error& error);

// Runs one captured step backwards. PrepareBackPropagate(after, before) puts the scene at the end
// of the step from `before` to `after` (the later state first), its gradients untouched; the
// caller then seeds the loss gradients of that end state with the actors' backward operations,
// and BackPropagate turns them into gradients with respect to the step's start state, velocities
// and forces, and leaves the scene at `before`, ready for the step before it.
// PrepareBackPropagate refuses a second call before BackPropagate ("PrepareBackPropagate was
// called twice."), a state of another context's scene ("PrepareBackPropagate was given a state of
// another context's scene as the state after the step.", or "... before the step."), a handle
// naming no kept state, and, before it restores anything, actors other
// than rigid and articulated ("All actors must be rigid or articulated") and a scene whose
// integration method is no longer backward Euler. BackPropagate refuses a scene not prepared
// ("PrepareBackPropagate must be called before BackPropagate."), actors other than rigid and
// articulated created since the preparation, a start state released since, and a start state
// the restore refuses (its message), each before it forms any gradient, so the scene is left as
// the preparation left it; every call, refused or not, ends the prepared state. Gradients that
// come out NaN or infinite fail it ("Back-propagated gradients are not finite."), the scene left
// at `before`.
TARVO_PHYSICS_API void PrepareBackPropagate(Scene* scene, StateHandle after, StateHandle before, Error& error);
TARVO_PHYSICS_API void BackPropagate(Scene* scene, Error& error);

// The whole derivative of the captured step start -> end of a scene of rigid actors: J1 (n x n,
// column-major, element (r, c) at r + c n) receives d end[r] / d start[c], J2 receives
// d end[r] / d earlier[c], earlier being the state captured one step before start. n is the sum of
// GetNumDofs over the actors; each actor owns the rows and columns from the running sum of the
// dof counts before it in ForEachActor order, and rows and columns of static actors stay 0.
// Refuses a span that does not hold n x n floats ("Invalid Jacobian size"), any actor that is not
// rigid ("All actors must be rigid"), an integration method other than backward Euler
// ("GetStepJacobian is only supported with backward Euler.") and handles naming no kept state.
// When an island's system is singular both spans are zeroed and "The step Jacobian could not be
// computed: an island's system is singular." is reported. Leaves the scene at `start` with
// `earlier` as the state before it; the seeded gradients are kept.
TARVO_PHYSICS_API void GetStepJacobian(Scene* scene, StateHandle end, StateHandle start, StateHandle earlier,
                                       Span<float> J1, Span<float> J2, Error& error);

} // namespace diffsim

} // namespace tarvo
