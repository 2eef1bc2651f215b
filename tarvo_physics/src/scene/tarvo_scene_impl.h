#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/type_id.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_debugger.h"
#include "scene/tarvo_callback_set.h"
#include "scene/tarvo_solver_settings.h"

namespace tarvo {

class ArticulatedBodyShape;
class ContextImpl;
class DebugDrawInternal;
class GroupWriter;
class SceneRecorder;
struct CQueryHandleAllocator;
class PolylineShape;
class Shape;
class TetrahedralMeshShape;
class TriangularMeshShape;

// Whether every component of a gravity is within Scene::kMaxGravity (NaN is not).
bool IsGravityWithinBound(const NdArray<float, 3>& gravity);

// Before a step: robots' links that stand in each other where the robot is built are held apart
// while they do, and collide again once apart (tarvo_scene_articulated.cpp).
void JudgeLinkOverlapsBeforeStep(entt::basic_registry<entt::entity>& registry);

// Sits on entity zero, the first entity of every scene registry, for the scene's whole life, so
// that no actor or constraint is ever entity zero and no valid member handle has a zero lower
// half. Destroying it before the scene clears its registry is an assertion failure.
struct ZeroEntityWatchdog {
    ZeroEntityWatchdog() = default;
    ZeroEntityWatchdog(const ZeroEntityWatchdog&) = delete;
    ZeroEntityWatchdog& operator=(const ZeroEntityWatchdog&) = delete;
    ~ZeroEntityWatchdog();

    bool isShuttingDown = false;
};

// Owns an actor's handle object for exactly as long as the actor's entity lives. Only the scene
// module reads it; its presence is what makes an entity reachable as an actor.
struct CActorInterface {
    std::unique_ptr<Actor> actor;
};

// Owns a constraint's handle object for exactly as long as the constraint's entity lives; its
// presence is what makes an entity reachable as a constraint.
struct CConstraintInterface {
    std::unique_ptr<Constraint> constraint;
};

// The scene's implementation. Members whose operations belong to later parts of the engine
// answer for a scene that cannot hold them yet: creations are refused through the error, look-ups
// find nothing.
class SceneImpl final : public Scene {
public:
    enum class CallbackType : uint8_t {
        PreStep = 0,
        PostStep = 1,
    };

    SceneImpl(ContextImpl* context, std::string_view name, uint64_t handle);
    ~SceneImpl() override;

    // Scene interface.
    Context* GetContext() override;
    const Context* GetContext() const override;
    SceneHandle GetHandle() const override;
    const char* GetName() const override;
    NdArray<float, 3> GetGravity() const override;
    void SetGravity(const NdArray<float, 3>& gravity) override;
    SolverParams GetSolverParams() const override;
    void SetSolverParams(const SolverParams& params, Error& error) override;
    void Step(double dt) override;
    // One step of infinite length, which Step refuses: no inertia holds the actors, so they come
    // to rest where the other terms balance (the inverse-kinematics solve). The scene's time is
    // then infinite too.
    void StepStatic();
    double GetLastTimeStep() const override;
    double GetTotalSimulationTime() const override;
    SolverStats GetSolverStats() const override;
    PerformanceStats GetPerformanceStats() const override;
    void SetPhaseTimers(bool enabled) override;
    void SetForceSingleIsland(bool forceSingleIsland) override;
    bool GetForceSingleIsland() const override;
    StateHandle CaptureState(Error& error) override;
    void RestoreState(StateHandle state, bool release, Error& error) override;
    void CaptureStateToBytes(DynamicArray<uint8_t>& bytes, Error& error) override;
    void RestoreStateFromBytes(Span<const uint8_t> bytes, Error& error) override;
    void ReleaseState(StateHandle state) override;
    void ReleaseAllStates() override;
    bool IsEqualState(StateHandle first, StateHandle second) const override;
    void CaptureStateToFile(std::string_view path, Error& error) override;
    Actor* CreateRigidActor(const RigidActorParams& params, Error& error) override;
    Actor* CreateSoftActor(const SoftActorParams& params, Error& error) override;
    Actor* CreateArticulatedActor(const ArticulatedActorParams& params, Error& error) override;
    Actor* CreateSoftSkinnedActor(const SoftSkinnedActorParams& params, Error& error) override;
    void DestroyActor(ActorHandle handle) override;
    Actor* GetActor(ActorHandle handle) override;
    const Actor* GetActor(ActorHandle handle) const override;
    int32_t GetNumActors() const override;
    void GetActors(Span<Actor*> actors, Error& error) override;
    void GetActors(Span<const Actor*> actors, Error& error) const override;
    void ForEachActor(const std::function<void(Actor*)>& fn) override;
    void ForEachActor(const std::function<void(const Actor*)>& fn) const override;
    Constraint* CreateArticulatedSingleDofRangeConstraint(const ArticulatedSingleDofRangeConstraintParams& params,
                                                          Error& error) override;
    Constraint* CreateArticulated3dRotationRangeConstraint(const Articulated3dRotationRangeConstraintParams& params,
                                                           Error& error) override;
    Constraint* CreateArticulatedSingleDofTargetConstraint(const ArticulatedSingleDofTargetConstraintParams& params,
                                                           Error& error) override;
    Constraint* CreateArticulated3dRotationTargetConstraint(const Articulated3dRotationTargetConstraintParams& params,
                                                            Error& error) override;
    Constraint* CreateJointRotationRangeConstraint(const JointRotationRangeConstraintParams& params,
                                                   Error& error) override;
    Constraint* CreateJointRotationTrackingConstraint(const JointRotationTrackingConstraintParams& params,
                                                      Error& error) override;
    Constraint* CreateRodElementRotationToRigidConstraint(const RodElementRotationToRigidConstraintParams& params,
                                                          Error& error) override;
    Constraint* CreateRigidPivotPositionConstraint(const RigidPivotPositionConstraintParams& params,
                                                   Error& error) override;
    Constraint* CreateRigidPivotToRigidTargetConstraint(const RigidPivotToRigidTargetConstraintParams& params,
                                                        Error& error) override;
    Constraint* CreateRigidPivotRotationConstraint(const RigidPivotRotationConstraintParams& params,
                                                   Error& error) override;
    Constraint* CreateRigidPrismaticJointConstraint(const RigidPrismaticJointConstraintParams& params,
                                                    Error& error) override;
    Constraint* CreateRigidSphericalJointConstraint(const RigidSphericalJointConstraintParams& params,
                                                    Error& error) override;
    Constraint* CreateDeformableNodePositionConstraint(const DeformableNodePositionConstraintParams& params,
                                                       Error& error) override;
    Constraint* CreateDeformableNodeToDeformableNodeConstraint(
        const DeformableNodeToDeformableNodeConstraintParams& params, Error& error) override;
    Constraint* CreateDeformableNodeToRigidConstraint(const DeformableNodeToRigidConstraintParams& params,
                                                      Error& error) override;
    Constraint* GetConstraint(ConstraintHandle handle) override;
    const Constraint* GetConstraint(ConstraintHandle handle) const override;
    void DestroyConstraint(Constraint* constraint) override;
    void DestroyConstraint(ConstraintHandle handle) override;
    uint32_t GetNumConstraints() const override;
    void ForEachConstraint(const std::function<void(Constraint*)>& fn) override;
    void ForEachConstraint(const std::function<void(const Constraint*)>& fn) const override;
    DebugDraw* GetDebugDraw() override;
    const DebugDraw* GetDebugDraw() const override;
    void UpdateDebugger() override;
    bool IsRecording() const override;
    void StartRecording(std::string_view path, const RecordingParams& params, Error& error) override;
    void StopRecording() override;
    void EnableLayerContactAsymmetric(std::string_view first, std::string_view second, bool enable,
                                      Error& error) override;
    void EnableLayerContactSymmetric(std::string_view first, std::string_view second, bool enable,
                                     Error& error) override;
    bool IsLayerContactEnabled(std::string_view first, std::string_view second) const override;
    uint32_t GetNumContactLayers() const override;
    void EnumerateContactLayerNames(const std::function<void(std::string_view)>& fn) const override;
    void EnableActorContactAsymmetric(ActorHandle first, ActorHandle second, bool enable, IncludeNestedActors nested,
                                      Error& error) override;
    void EnableActorContactSymmetric(ActorHandle first, ActorHandle second, bool enable, IncludeNestedActors nested,
                                     Error& error) override;
    CallbackHandle RegisterPreStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                           int order) override;
    CallbackHandle RegisterPostStepCallback(std::string_view name, std::function<void(const StepInfo&)> fn,
                                            int order) override;
    void CancelCallback(CallbackHandle handle) override;

    // Callback handles: bits 0-31 the serial, 32-39 the callback type, 40-63 the low 24 bits of
    // the scene's handle value.
    CallbackHandle GenerateNewCallbackHandle(CallbackType type);
    bool IsProbablyMyCallbackHandle(CallbackHandle handle) const;
    static CallbackType GetCallbackType(CallbackHandle handle);
    // Lets tests reach the wrap of the 32-bit serial.
    void SetNextCallbackSerialForTesting(uint32_t serial) { _nextCallbackSerial = serial; }

    float GetDebugStats() const { return _debugStats; }

    // The settings under which a step's nonlinear solve is smooth enough to differentiate: every
    // actor's friction against the collider normal and no Newton-Euler inertia, explicit contact
    // normals without implicit normal force for dissipation, an Armijo line search with at least
    // one iteration. With warn, each setting overridden is logged once per process.
    void ApplyImprovedConvergenceSettings(bool warn);
    // Logs, once per process each, the settings that differ from that combination.
    void WarnIfNotImprovedConvergenceSettings() const;

    // Differentiable scenes: MakeDifferentiable assumes its caller's entry checks passed.
    void MakeDifferentiable(Error& error);
    // Zeroes the seeded and propagated gradients and leaves the prepared state.
    void ResetBackPropagation();
    // One captured step backwards: the scene at the step's end, then the adjoint solve and the
    // scene back at the step's start (see diffsim::PrepareBackPropagate).
    void PrepareBackPropagate(StateHandle after, StateHandle before, Error& error);
    void BackPropagate(Error& error);
    // The step from start to end differentiated with respect to start (J1) and to the state before
    // it (J2); see diffsim::GetStepJacobian. Leaves the scene at the pair (start, earlier).
    void GetStepJacobian(StateHandle end, StateHandle start, StateHandle earlier, Span<float> J1, Span<float> J2,
                         Error& error);

    // Any thread. The replaced debugger is released by the next Step or UpdateDebugger, on the
    // thread that steps the scene.
    void SetDebugger(std::shared_ptr<dbg::SceneDebugger> debugger);
    std::shared_ptr<dbg::SceneDebugger> GetDebugger() const;

    // StartRecording after the file's writer exists: records through the given writer (its
    // compression level is set to 0 here), so that tests can give one that fails on purpose.
    void StartRecordingWithWriter(std::unique_ptr<GroupWriter> writer, const RecordingParams& params, Error& error);

    // Where a kind's creation puts the common steps around its initialiser.
    struct ActorCreation {
        // The handle object exists before the initialiser runs (rigid actors), or only after it.
        bool interfaceBeforeInitializer = false;
        // The actor's own island; static actors get none.
        bool createIsland = true;
        // The count goes up before the island is made (rigid), or after the consistency checks.
        bool countBeforeIsland = false;
    };
    // Fills a new actor entity with its kind's components; reports failure through the error.
    using ActorInitializer = std::function<void(entt::entity, Error&)>;

    // The frame every actor creation runs: a new entity and its handle object, the kind's
    // initialiser, the island, TagFullyInitialized, the consistency checks and the count. A failing
    // initialiser leaves no entity behind (its index is released with a newer version).
    Actor* CreateActorWithInitializer(const ActorCreation& creation, const ActorInitializer& initializer,
                                      Error& error);
    // The consistency checks of a newly created actor; each failure is an assertion.
    void ValidateNewActorComposition(entt::entity e) const;
    // The rigid creation path of stand-alone actors and articulated links. isLink: a link of an
    // articulated actor; useContact: its surface collides (sampled); shape may be empty.
    Actor* CreateRigidActorImpl(const RigidActorParams& params, bool isLink, bool useContact,
                                const std::shared_ptr<const Shape>& shape, Error& error);

    // The articulated creation road (tarvo_scene_articulated.cpp), behind the public one that
    // repaired and checked the parameters and built the shape. The first overload makes the link
    // actors and switches contact off between joined ones, then the articulated actor with the
    // second; any failure destroys everything the call made (links, constraints, the actor) and puts
    // the contact filter table back as it was.
    Actor* CreateArticulatedActorImpl(const ArticulatedActorParams& params,
                                      const std::shared_ptr<const ArticulatedBodyShape>& shape, Error& error);
    Actor* CreateArticulatedActorImpl(const ArticulatedActorParams& params, bool withSkinContact,
                                      const std::shared_ptr<const ArticulatedBodyShape>& shape,
                                      Span<const ActorHandle> links, const std::shared_ptr<const Shape>& skinShape,
                                      Error& error);
    // One rigid link actor per link of the shape, named "<name>/<link name>", placed at the root
    // transform times the link's rest transform; links welded to the world through Hard joints
    // only take no part in contact. Stops at the first failure (the caller destroys what was made).
    void CreateArticulatedLinkActorsImpl(std::string_view articulationName, Span<const ArticulatedLinkParams> links,
                                         bool linksUseContact, const ArticulatedBodyShape* shape,
                                         const TransformRT& worldFromRoot, Span<ActorHandle> outLinks,
                                         Span<ShapeHandle> outLinkShapes, Error& error);
    // One range constraint per limited Prismatic, Revolute or Spherical joint, in joint order.
    void CreateArticulatedActorJointLimitsImpl(entt::entity actor, const ArticulatedActorParams& params,
                                               const ArticulatedBodyShape& shape, Error& error);
    // One spherical-joint constraint between the two links of every cycle joint, in cycle order.
    void CreateArticulatedActorCycleJointsImpl(const ArticulatedActorParams& params, const ArticulatedBodyShape& shape,
                                               entt::entity actor, Span<const ActorHandle> links, Error& error);

    // Fills a new constraint entity with its kind's components; reports failure through the error.
    using ConstraintInitializer =
        std::function<void(entt::basic_registry<entt::entity>&, entt::entity, Error&)>;
    // The frame every constraint creation runs (also the articulated actor's joint limits and cycle
    // joints): a new entity and its handle object, the kind's initialiser, then the members' lists,
    // the sparsity cache, the count and the tags. A failing initialiser leaves no entity behind.
    Constraint* CreateConstraintImpl(const ConstraintInitializer& initializer, Error& error);

    // Output queries (defined with the query module). NewQueryHandle may run on any thread, also
    // during a step; the others run on the scene's thread. RegisterActorQuery registers a handle
    // drawn earlier ("Invalid Actor" for null, "Invalid QueryHandle" for 0); CancelActorQuery is
    // silent for what the actor does not hold.
    QueryHandle NewQueryHandle(QueryType type) const;
    void RegisterActorQuery(Actor* actor, QueryHandle handle, bool computeImmediately, Error& error);
    void CancelActorQuery(Actor* actor, QueryHandle handle);
    // The creations of the deformable kinds, behind the public ones that resolved the shape. They
    // refuse the kinds whose initialisers this build does not have, after their own checks.
    Actor* CreateSoftActorImpl(const SoftActorParams& params,
                               const experimental::ExperimentalSoftActorParams& experimentalParams, bool isSkinned,
                               std::shared_ptr<const TetrahedralMeshShape> shape, Error& error);
    // Keeps the skin settings the actor was made with, for its export.
    void KeepSkinExportParams(Actor* actor, const ArticulatedSkinParams& skin);
    // The soft skinned creation proper (tarvo_scene_articulated.cpp), on parameters the public
    // entry normalised and checked: the skeleton, its soft parts, the contact filtering between
    // them, the parts' skinning and the skeleton's membership list. A failure destroys what it made.
    Actor* CreateSoftSkinnedActorImpl(const SoftSkinnedActorParams& params,
                                      const experimental::ExperimentalSoftSkinnedActorParams& experimentalParams,
                                      const std::shared_ptr<const ArticulatedBodyShape>& skeletonShape, Error& error);
    Actor* CreateShellActorImpl(const experimental::ShellActorParams& params,
                                std::shared_ptr<const TriangularMeshShape> shape, Error& error);
    Actor* CreateRodActorImpl(const experimental::RodActorParams& params, std::shared_ptr<const PolylineShape> shape,
                              Error& error);

    // Captured states beyond the public interface: a partial restore skips the records of
    // component types carrying any of the listed attributes; FindState gives a kept image ("Invalid
    // state handle" for others); RestoreStatePair puts the registry where a step from second to
    // first left it, with that step's stage-start data (for back-propagation).
    void RestorePartialState(StateHandle state, bool release, Span<const RIdidive::TypeId> skipAttributes,
                             Error& error);
    Span<const uint8_t> FindState(StateHandle state, Error& error) const;
    // Whether the handle was captured by a scene of another live context (its value may equal a
    // handle of this scene's but for the context's tag).
    bool IsStateOfAnotherContext(StateHandle state) const;
    void RestoreStatePair(StateHandle first, StateHandle second, Error& error);
    // The two halves of a partial restore, for a call that works between them: every check of the
    // kept image, writing nothing, so that a damaged image is refused before anything changes;
    // then the writing, which relies on those checks (nothing the checks read, the composition,
    // the actors' DOFs and vector lengths, may change in between).
    void CheckPartialState(StateHandle state, Span<const RIdidive::TypeId> skipAttributes, Error& error);
    void RestoreCheckedPartialState(StateHandle state, Span<const RIdidive::TypeId> skipAttributes, Error& error);
    // Kept images and the capture buffer take their memory from allocator from now on (a test that
    // counts allocations); only before the first capture.
    void SetStateAllocatorForTesting(Allocator* allocator);

    // The scene's debug draw with its engine-side operations.
    DebugDrawInternal& GetDebugDrawInternal() { return *_debugDraw; }

    entt::basic_registry<entt::entity>& GetRegistry() { return _registry; }
    const entt::basic_registry<entt::entity>& GetRegistry() const { return _registry; }

private:
    // The step itself, after Step's checks.
    void AdvanceStep(double dt);
    // The step's callbacks and their times; a set with nothing registered is skipped without a
    // clock read and reports 0. The pre-step's end is its last read, when it took one (true).
    bool CallPreStepCallbacks(const StepInfo& info, std::chrono::steady_clock::time_point& end);
    // Also releases the replaced debuggers, timed with the callbacks.
    void CallPostStepCallbacks(const StepInfo& info);
    // The step pipelines of a positive dt, timed from start (a clock read just taken) or from a
    // read of their own; a dt of zero refreshes the actors' query outputs only.
    void Simulate(double dt, const std::chrono::steady_clock::time_point* start);
    CallbackHandle RegisterCallback(CallbackType type, std::string_view name, std::function<void(const StepInfo&)> fn,
                                    int order);
    // Releases the replaced debuggers against this scene, outside the debugger mutex; with
    // current, also takes the installed debugger in the same look.
    void ReleaseRetiredDebuggers(std::shared_ptr<dbg::SceneDebugger>* current = nullptr);
    // The two halves of the above: the look under the debugger mutex, and the releases after it.
    DynamicArray<std::shared_ptr<dbg::SceneDebugger>>
    TakeRetiredDebuggers(std::shared_ptr<dbg::SceneDebugger>* current);
    void ReleaseDebuggers(const DynamicArray<std::shared_ptr<dbg::SceneDebugger>>& retired);
    // Makes the calling thread the stepping thread and the debug draw's owner.
    void FollowSteppingThread();
    // The live actor entity a handle of this scene names, or null: handle 0 and stale handles
    // silently, handles of other scenes with the given Warning.
    entt::entity ResolveActor(ActorHandle handle, const char* foreignWarning) const;
    // Gives a newly made actor its index among the actors the scene made.
    void NumberNewActor(entt::entity e);
    // Removes a new entity whose initialiser failed from every storage, then releases it; an
    // articulated actor's members go first.
    void DiscardNewEntity(entt::entity e);
    // Destroys an articulated actor's member constraints, then its member actors (links and nested
    // actors), after releasing them from the group so that their own destruction is not refused.
    void DestroyAllItemsInArticulatedActor(entt::entity e);
    // Rolls back a new articulated actor: the constraints made on it, then the entity as
    // DiscardNewEntity does (its links and their constraints with it).
    void DiscardNewArticulatedActor(entt::entity e);
    // The steps of CreateSoftSkinnedActorImpl, in its order: the skeleton with its links, the
    // attachment links by name, the parts, the contact filtering between them and the parts'
    // skinning. Each returns false on a failure, after which RollBackSoftSkinned takes back
    // what the build made (and returns null).
    struct SoftSkinnedBuild;
    Actor* RollBackSoftSkinned(const SoftSkinnedBuild& build);
    bool CreateSoftSkinnedSkeleton(const SoftSkinnedActorParams& params,
                                   const std::shared_ptr<const ArticulatedBodyShape>& shape,
                                   const std::shared_ptr<const Shape>& skinShape, SoftSkinnedBuild& build,
                                   Error& error);
    bool MapSoftAttachLinks(const SoftSkinnedActorParams& params, const SoftSkinnedBuild& build,
                            DynamicArray<int32_t>& attachLinks, Error& error);
    bool CreateSoftSkinnedParts(const SoftSkinnedActorParams& params,
                                const experimental::ExperimentalSoftSkinnedActorParams& experimentalParams,
                                const std::vector<std::shared_ptr<const TetrahedralMeshShape>>& partShapes,
                                SoftSkinnedBuild& build, Error& error);
    bool DisableContactWithinSoftSkinned(const ArticulatedBodyShape& shape, const DynamicArray<int32_t>& attachLinks,
                                         const SoftSkinnedBuild& build, Error& error);
    bool SkinSoftSkinnedParts(const SoftSkinnedActorParams& params, const std::shared_ptr<const Shape>& skinShape,
                              DynamicArray<int32_t>& attachLinks, const SoftSkinnedBuild& build, Error& error);
    // The live constraint entity a handle of this scene names, or null: handle 0, stale handles and
    // entities that are no constraint silently, handles of other scenes with the given Warning.
    entt::entity ResolveConstraint(ConstraintHandle handle, const char* foreignWarning) const;
    // The entities of every actor in the walk order (last stored first), taken before any callback.
    DynamicArray<entt::entity> SnapshotActorEntities() const;
    // Condenses the islands' stage records of the step just taken into the solver statistics.
    void GatherSolverStats();

    ContextImpl* _context;
    std::string _name;
    uint64_t _handle;
    entt::basic_registry<entt::entity> _registry;
    // In the registry's context, looked up once: other threads draw handles from it while the
    // scene's thread may be changing the context.
    const CQueryHandleAllocator* _queryHandles = nullptr;
    PerformanceStats _performanceStats;
    SolverStats _solverStats;
    float _debugStats = 0.0f;
    int32_t _numActors = 0;
    // Actors made so far, destroyed ones included: the next one's index (CActorInfo::index).
    int32_t _actorsMade = 0;
    uint32_t _numConstraints = 0;
    std::atomic<uint32_t> _nextCallbackSerial{1};
    CallbackSet<void(const StepInfo&)> _preStepCallbacks;
    CallbackSet<void(const StepInfo&)> _postStepCallbacks;
    mutable std::mutex _debuggerMutex;
    std::shared_ptr<dbg::SceneDebugger> _debugger;
    DynamicArray<std::shared_ptr<dbg::SceneDebugger>> _retiredDebuggers;
    // The active recording, none when not recording; a recording whose writing failed ends at the
    // end of that step.
    std::unique_ptr<SceneRecorder> _recorder;
    // Owned by the thread that steps the scene: the thread that made it until the first step, then
    // each step (and debugger update) on another thread moves it there, so that a viewer's
    // debug-draw sync is collected where the scene runs. Destroyed before the registry is emptied,
    // so that its systems drop what they hold on the entities first.
    std::unique_ptr<DebugDrawInternal> _debugDraw;
    std::thread::id _steppingThread = std::this_thread::get_id();

    // Captured states (tarvo_scene_states.cpp). Kept images and the capture buffer share one
    // allocator; a released image's memory becomes the capture buffer and its map node is kept for
    // the next capture, so a steady capture and release cycle allocates nothing.
    using StateMap = std::unordered_map<uint64_t, DynamicArray<uint8_t>, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                        StlAllocator<std::pair<const uint64_t, DynamicArray<uint8_t>>>>;
    class StateMemory final : public Allocator {
    public:
        void* Allocate(size_t bytes, size_t alignment) override { return target->Allocate(bytes, alignment); }
        void Deallocate(void* pointer, size_t bytes, size_t alignment) override {
            target->Deallocate(pointer, bytes, alignment);
        }
        bool IsEqual(const Allocator& other) const override { return this == &other; }

        Allocator* target = GetDefaultAllocator();
    };
    StateMemory _stateMemory;
    StateMap _states{StlAllocator<std::pair<const uint64_t, DynamicArray<uint8_t>>>(&_stateMemory)};
    StateMap::node_type _spareStateNode;
    DynamicArray<uint8_t> _captureBuffer{&_stateMemory};
    size_t _captureSizeHint = 0;
    // A state handle's value: the context's state-handle tag in the top 16 bits, then the
    // capture's serial, counted over the whole process.
    static constexpr int kStateTagShift = 48;
    static constexpr uint64_t kLastStateSerial = (uint64_t(1) << kStateTagShift) - 1;
};

} // namespace tarvo
