/*
 * Keeps the scenes, asynchronous scenes, solvers, term objects and shapes made through a context,
 * and hands out raw pointers or numbered handles to them. A shape load checks its arguments, may
 * join or start an entry in the file cache, builds a shape from model data and registers it under
 * a new handle. One recursive mutex guards the lists, the shape table and the cache, while costly
 * building and destruction mostly happen outside it. Initialize must come before work that needs
 * the task scheduler; PreShutDown empties the context and ShutDown then drops the scheduler.
 */
#include "tarvo_physics/tarvo_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/model_transforms.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "scene/tarvo_ik.h"
#include "shape/tarvo_shape_views.h"
#include "scene/tarvo_context_impl.h"
#include "context/tarvo_debug_server.h"
#include "scene/tarvo_async_scene.h"
#include "scene/tarvo_newton_euler_terms.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {

namespace {

// The state-handle tags of the contexts, which tell the live context a handle came from. Each new
// context takes the tag after the last one given out; after 65536 contexts the tags come round
// again, passing over those of live contexts. Only when every tag is held do two live contexts
// share one. A tag does not make handles unique: their serials, counted over the process, do.
class StateHandleTags {
public:
    // Starts at _next and steps over held tags. The 16-bit increment wraps by itself: with tag
    // 65535 held, the next one tried is 0. If all 65536 are held, the loop ends back on the tag it
    // began with, whose count then rises above one; this is why holders are counted and not just
    // flagged.
    uint16_t Acquire() {
        std::lock_guard<std::mutex> lock(_mutex);
        uint16_t tag = _next;
        for (uint32_t tried = 0; tried < kTags && _holders[tag] != 0; ++tried) {
            ++tag;
        }
        // The cast wraps as well, so after handing out 65535 the next search begins at 0. Moving
        // on from the tag just given puts off its reuse for as long as possible after its context
        // has gone.
        _next = uint16_t(tag + 1);
        ++_holders[tag];
        return tag;
    }
    // Gives back one hold; a tag shared by two contexts stays held until both have released it.
    // The zero test keeps an unmatched release from wrapping the unsigned count round to a huge
    // number, which would hold the tag for good.
    void Release(uint16_t tag) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_holders[tag] != 0) {
            --_holders[tag];
        }
    }
    bool IsHeld(uint16_t tag) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _holders[tag] != 0;
    }

private:
    static constexpr uint32_t kTags = uint32_t(1) << 16;
    std::mutex _mutex;
    uint16_t _next = 0;
    // Per tag the number of live contexts holding it.
    std::vector<uint32_t> _holders = std::vector<uint32_t>(kTags, 0u);
};

// The table is allocated once, on first use, and is not deleted, so a context destroyed late in
// the process, during static destruction, still finds it when it releases its tag. The language
// makes the initialisation of the local static safe against concurrent first calls.
StateHandleTags& GetStateHandleTags() {
    static StateHandleTags* tags = new StateHandleTags();
    return *tags;
}

template <typename Points> DynamicArray<NdArray<float, 3>> PointArray(const Points& points) {
    DynamicArray<NdArray<float, 3>> out;
    out.Reserve(points.size());
    for (const NdArray<float, 3>& point : points) {
        out.push_back(point);
    }
    return out;
}

// Gives the text of a value as its reflected type describes it. MakeFileCacheKey builds on it, so
// two loads share a cache entry only if these texts are equal; a change in how numbers are written
// changes which loads are taken as the same.
template <typename T> std::string ToJson(const T& value) {
    return RIdidive::detail::SaveToJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), true);
}

// The scale and transform of a load must be finite, and the scale must not vanish on any axis.
void CheckScaleAndTransform(const NdArray<float, 3>& scale, const TransformRT& transform, Error& error) {
    // An error set earlier stands and the checks are skipped, so the caller sees the first cause.
    if (!error.IsOK()) {
        return;
    }
    const float values[10] = {scale[0],
                              scale[1],
                              scale[2],
                              transform.rotation.x,
                              transform.rotation.y,
                              transform.rotation.z,
                              transform.rotation.w,
                              transform.translation[0],
                              transform.translation[1],
                              transform.translation[2]};
    // Finiteness has to be tested before the size of the scale: a NaN compares false with
    // everything, so it would pass the test against 1e-6 below. The same message covers the
    // rotation and translation values.
    for (float value : values) {
        if (!std::isfinite(value)) {
            TARVO_SET_ERROR(error, "Invalid shape scale. Non-finite values detected.");
            return;
        }
    }
    // The test is on the magnitude, so a mirroring scale such as (-1, 1, 1) passes, while (1, 0,
    // 1) or an axis of 1e-7 is refused.
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(scale[i]) <= 1e-6f) {
            TARVO_SET_ERROR(error, "Invalid shape scale. Scale must be non-zero on all 3 axes.");
            return;
        }
    }
}

const NdArray<float, 3> kUnitScale{1.0f, 1.0f, 1.0f};

// The largest shape file read, the limit of prefab and URDF texts.
constexpr uint64_t kMaxShapeFileBytes = uint64_t{64} << 20;

// Pops one object at a time, because a vector's own destructor promises no order among its
// elements. Later objects may work on earlier ones, so the last made has to go first.
template <typename T> void DestroyLastToFirst(std::vector<std::unique_ptr<T>>& objects) {
    while (!objects.empty()) {
        objects.pop_back();
    }
}

// Compares addresses without reading through the pointer, so asking about an object already
// destroyed is allowed; the answer is then false unless a newer object of the list has taken the
// same address. Each owned pointer is cast to T first, since a base part may sit at another
// address than the whole object. The callers hold the context's lock.
template <typename Owned, typename T> bool Owns(const std::vector<std::unique_ptr<Owned>>& objects, const T* object) {
    return object != nullptr && std::any_of(objects.begin(), objects.end(), [object](const auto& owned) {
               return static_cast<const T*>(owned.get()) == object;
           });
}

// Takes the object out of the array, keeping the order of the others; null when not there.
template <typename Owned, typename T>
std::unique_ptr<Owned> TakeOut(std::vector<std::unique_ptr<Owned>>& objects, const T* object) {
    auto it = std::find_if(objects.begin(), objects.end(),
                           [object](const auto& owned) { return static_cast<const T*>(owned.get()) == object; });
    if (object == nullptr || it == objects.end()) {
        return nullptr;
    }
    // The pointer is moved out before the erase, which then removes an empty slot and destroys
    // nothing. The object lives on in the result, and the caller decides where it is destroyed.
    std::unique_ptr<Owned> taken = std::move(*it);
    objects.erase(it);
    return taken;
}

// Destroys an owned object outside the lock, so that other threads keep using the context
// meanwhile; objects the context does not own are ignored.
template <typename Owned, typename T>
void DestroyOwned(std::recursive_mutex& mutex, std::vector<std::unique_ptr<Owned>>& objects, const T* object) {
    // Declared outside the locked block so that it outlives the lock. Of two threads destroying
    // the same object, the first takes it out of the list and the second finds nothing and does
    // nothing.
    std::unique_ptr<Owned> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        taken = TakeOut(objects, object);
    }
    taken.reset();
}


// The length is tested first because path.size() - 3 would wrap round for a shorter path and make
// substr throw. The match is case-sensitive: "a.h5" passes and "a.H5" does not.
bool EndsWithH5(std::string_view path) {
    return path.size() >= 3 && path.substr(path.size() - 3) == ".h5";
}

// Bakes the load's scale and transform into a model read from a file or from bytes, reads the
// experimental groups when the model has them (readExperimental gives an empty record for a
// source that is not HDF5) and builds the shape; null with the error set on failure.
template <typename ReadExperimental>
std::shared_ptr<Shape> ShapeOfLoadedModel(ContextImpl& context, ModelData&& data, const NdArray<float, 3>& scale,
                                          const TransformRT& transform, ReadExperimental&& readExperimental,
                                          Error& error) {
    model::BakeTransform(data, scale, transform, error);
    // This also catches a failed load: both callers load the model in the arguments of the call,
    // reporting into this same error, before the body begins.
    if (!error.IsOK()) {
        return nullptr;
    }
    ExperimentalModelData experimental;
    if (data.experimentalDataDetected) {
        experimental = readExperimental(data);
        if (!error.IsOK()) {
            return nullptr;
        }
    }
    // The shape is built but not yet registered. The callers register it, which lets the file
    // cache hand the same shape out under several handles.
    return context.CreateShapeFromModelData(std::move(data), std::move(experimental), error);
}

// A copy of the model, auto-corrected and validated (an error already set leaves it empty).
ModelData CorrectedModelData(const ModelDataView& model, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // Correction comes before validation, so that what it can repair is not refused. The model is
    // returned even when validation fails; callers must look at the error before using it.
    ModelData data(model);
    model::AutoCorrect(data, error);
    model::Validate(ModelDataView(data), error);
    return data;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Log and assertion routing

Context::~Context() = default;

// This and the routing functions below pass on to log_impl and assert_impl without naming a
// context, so nothing here keeps separate settings for separate contexts.
bool Context::IsLogChannelEnabled(LogChannel channel) {
    return log_impl::IsLogChannelEnabled(channel);
}

void Context::EnableLogChannelInternal(LogChannel channel, bool enabled) {
    log_impl::EnableLogChannel(channel, enabled);
}

log_impl::LogFn Context::GetLogCallback() {
    return log_impl::GetLogFn();
}

void Context::SetLogCallbackInternal(log_impl::LogFn fn) {
    log_impl::SetLogFn(fn);
}

assert_impl::OnAssertFn Context::GetAssertionFailureCallback() {
    return assert_impl::GetOnAssertFn();
}

void Context::SetAssertionFailureCallbackInternal(assert_impl::OnAssertFn fn) {
    assert_impl::SetOnAssertFn(fn);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

Context* CreateContext(int32_t numWorkerThreads) {
    // The worker count must be set before Initialize, since SetNumWorkerThreads refuses once a
    // scheduler exists. A negative count leaves the default chosen by the constructor, while 0 is
    // passed on as a real request for no workers.
    auto* context = new ContextImpl();
    if (numWorkerThreads >= 0) {
        context->SetNumWorkerThreads(numWorkerThreads);
    }
    context->Initialize();
    return context;
}

void DestroyContext(Context* context) {
    if (context == nullptr) {
        return;
    }
    // Both shutdown steps run while the object is still whole. The destructor calls them again,
    // but the flags they set make the second round return early.
    ContextImpl* impl = VerifiedCast<ContextImpl*>(context);
    impl->PreShutDown();
    impl->ShutDown();
    delete impl;
}

// Leaves two physical processors free but keeps at least one worker: 8 processors give 6 workers,
// 4 give 2, and 3 or fewer give max(n, 3) - 2 = 1.
int32_t ContextImpl::DefaultNumWorkerThreads(int numProcessors) {
    return std::max(numProcessors, 3) - 2;
}

ContextImpl::ContextImpl()
    : _numWorkerThreads(DefaultNumWorkerThreads(TaskScheduler::GetNumSupportedPhysicalProcessors())),
      _stateHandleTag(GetStateHandleTags().Acquire()), _weakRefToThis(std::make_shared<WeakRef>()) {
    _shapes.max_load_factor(1.0f);
    _fileCache.max_load_factor(1.0f);
    // Shape handles share this small record rather than point at the context itself. It can
    // outlive the context, and its pointer is cleared in PreShutDown, so a handle destroyed later
    // finds null there instead of a dangling context.
    _weakRefToThis->context = this;
}

ContextImpl::~ContextImpl() {
    // DestroyContext has done this already; a context deleted otherwise must still cut its
    // handles off before it goes.
    PreShutDown();
    ShutDown();
    // The tag goes back last, after the scenes have been destroyed, so that a new context does not
    // take it while this one is still being torn down, unless all tags are held.
    GetStateHandleTags().Release(_stateHandleTag);
}

// Tells whether some live context holds the tag, not which one.
bool ContextImpl::IsLiveStateHandleTag(uint16_t tag) {
    return GetStateHandleTags().IsHeld(tag);
}

void ContextImpl::SetNumWorkerThreads(int32_t numWorkerThreads) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_taskScheduler) {
        TARVO_LOG_WARNING("tarvo::Context::SetNumWorkerThreads can only be called before tarvo::Context::Initialize.");
        return;
    }
    // Clamped to between 0 and the number of logical processors: with 16 of them, a request for
    // 100 gives 16 and a request for -3 gives 0. The new count takes effect when Initialize
    // creates the scheduler.
    _numWorkerThreads = std::min(std::max(numWorkerThreads, 0), TaskScheduler::GetNumSupportedLogicalProcessors());
}

int32_t ContextImpl::GetNumWorkerThreads() const {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _numWorkerThreads;
}

void ContextImpl::Initialize() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _isInitialized = true;
    // On a repeated call the old scheduler is destroyed before the new one is constructed.
    // Assigning the new one directly would have two sets of workers alive for a while. The debug
    // server, in contrast, is kept if there is one.
    _taskScheduler.reset();
    _taskScheduler = std::make_unique<TaskScheduler>(_numWorkerThreads);
    if (!_debugServer) {
        _debugServer = dbg::CreateDebugServer(this);
    }
}

void ContextImpl::PreShutDown() {
    TARVO_ASSERT(_weakRefToThis != nullptr);
    if (_weakRefToThis != nullptr) {
        // A shape handle's destructor holds this mutex while it uses the context, so taking it
        // here waits for such a release to finish; later ones see null. It is given up before the
        // context's lock is taken, because handle destructors take the two in the order weak
        // record, then context, and holding both in the other order could deadlock.
        std::lock_guard<std::mutex> weakLock(_weakRefToThis->mutex);
        _weakRefToThis->context = nullptr;
    }
    std::vector<std::unique_ptr<AsyncSceneImpl>> asyncScenes;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (_isPreShutDown) {
            return;
        }
        // Set under the lock, so that only one caller goes on to empty the context.
        _isPreShutDown = true;
        // With the list emptied, DestroyScene no longer finds an asynchronous owner for these
        // scenes and so does not refuse the call that each loop makes for its own scene at its
        // end.
        asyncScenes.swap(_asyncScenes);
    }
    // First of all: a viewer may hold scenes, asynchronous ones among them, in their steps; once
    // its debuggers are detached nothing below waits for it.
    if (_debugServer) {
        _debugServer->Stop();
    }
    // First, outside the lock: each loop destroys its own scene through DestroyScene.
    DestroyLastToFirst(asyncScenes);
    std::vector<std::unique_ptr<experimental::NewtonEulerTerms>> newtonEulerTerms;
    std::vector<std::unique_ptr<experimental::IKSolver>> ikSolvers;
    std::vector<std::unique_ptr<SceneImpl>> scenes;
    std::unordered_map<uint64_t, std::shared_ptr<const Shape>> shapes;
    {
        // The remaining lists are taken only now because the loops just ended had to find their
        // scenes in _scenes. Swapping leaves the members empty at once, so a look-up from another
        // thread fails cleanly while the objects are being destroyed.
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        newtonEulerTerms.swap(_newtonEulerTerms);
        ikSolvers.swap(_ikSolvers);
        scenes.swap(_scenes);
        shapes.swap(_shapes);
    }
    // Everything is destroyed outside the lock, each kind from the last made to the first: the
    // term objects and solvers work on scenes, scenes hold shapes, and a mesh shape may first wait
    // for its grid computation.
    DestroyLastToFirst(newtonEulerTerms);
    DestroyLastToFirst(ikSolvers);
    DestroyLastToFirst(scenes);
    // Drops the table's references. A shape that a caller still holds through a shared pointer
    // lives on after this.
    shapes.clear();
    // Nothing loads through the cache of a context that is going away. Emptied now, the shapes
    // it alone held cancel their grid computations that have not started, rather than leave them
    // to the scheduler's last drain.
    ClearFileCache();
}

void ContextImpl::ShutDown() {
    PreShutDown();
    std::unique_ptr<TaskScheduler> scheduler;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (_isShutDown) {
            return;
        }
        _isShutDown = true;
        // Moved out under the lock and destroyed after it, so that a task still running while the
        // scheduler ends can take the context's lock. From here on _taskScheduler is null, and the
        // methods that use it without a test must no longer be called.
        scheduler = std::move(_taskScheduler);
    }
    scheduler.reset();
}

uint64_t ContextImpl::NewHandleValue() {
    // fetch_add returns the value before the addition, so a counter at 0 yields 1 and leaves 0
    // free to mean no handle, as GetScene and the shape handle's clean-up read it. Scenes and
    // shapes draw from the same counter, and being atomic it needs no lock.
    return _nextHandleValue.fetch_add(1) + 1;
}

// ---------------------------------------------------------------------------------------------
// Scenes and the experimental solver objects


Scene* ContextImpl::CreateScene(std::string_view name) {
    // The scene is constructed before the lock is taken, then listed and shown to the debug server
    // under it. The context owns the scene; the returned pointer holds good until DestroyScene or
    // the shutdown.
    const uint64_t handle = NewHandleValue();
    auto scene = std::make_unique<SceneImpl>(this, name, handle);
    SceneImpl* created = scene.get();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _scenes.push_back(std::move(scene));
    if (_debugServer) {
        _debugServer->AddScene(created);
    }
    return created;
}

void ContextImpl::DestroyScene(Scene* scene) {
    std::unique_ptr<SceneImpl> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Null, a scene of another context and one already destroyed all end here without a
        // message.
        if (!Owns(_scenes, scene)) {
            return;
        }
        // Only its loop destroys the scene of an asynchronous scene, once it has stopped.
        for (const auto& asyncScene : _asyncScenes) {
            if (static_cast<Scene*>(asyncScene->GetSceneImplUnsafe()) == scene) {
                TARVO_LOG_WARNING(
                    "Cannot destroy scene directly because it is owned by an AsyncScene. Call DestroyAsyncScene instead.");
                return;
            }
        }
        // An asynchronous scene's scene left the server's list when its destruction began.
        if (_debugServer && dbg::ListsScene(*_debugServer, scene)) {
            _debugServer->RemoveScene(scene);
        }
        // Taken out under the lock but destroyed after it, so that other threads can use the
        // context during a long teardown.
        taken = TakeOut(_scenes, scene);
    }
    taken.reset();
}

Scene* ContextImpl::GetScene(SceneHandle handle) {
    if (handle.value == 0) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    for (const auto& scene : _scenes) {
        if (scene->GetHandle().value == handle.value) {
            return scene.get();
        }
    }
    return nullptr;
}

const Scene* ContextImpl::GetScene(SceneHandle handle) const {
    // The non-const search merely reads the list, so casting const away changes nothing in the
    // context.
    return const_cast<ContextImpl*>(this)->GetScene(handle);
}

bool ContextImpl::IsValidScene(const Scene* scene) const {
    if (scene == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return Owns(_scenes, scene);
}

AsyncSceneImpl* ContextImpl::CreateAsyncSceneImpl(std::string_view name, bool startPaused, Error& error) {
    if (TaskScheduler::IsCurrentThreadAWorker()) {
        TARVO_SET_ERROR(error, "AsyncScene cannot be created from a Tarvo worker thread. Create the AsyncScene from an "
                               "application or control thread instead.");
    }
    // Reads the scheduler without a null test, so the context must be initialised and not yet shut
    // down. The requirement of a further thread is there because an asynchronous scene steps on a
    // loop of its own, apart from the caller.
    if (_taskScheduler->GetNumOtherThreads() == 0) {
        TARVO_SET_ERROR(error, "AsyncScene creation requires at least one Tarvo worker thread and single-threaded mode "
                               "disabled. Create the Context with at least one worker thread and ensure single-threaded "
                               "mode is disabled before calling CreateAsyncScene or CreateAsyncScenePaused.");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    auto asyncScene = std::make_unique<AsyncSceneImpl>(this, name, startPaused);
    AsyncSceneImpl* created = asyncScene.get();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _asyncScenes.push_back(std::move(asyncScene));
    return created;
}

AsyncScene* ContextImpl::CreateAsyncScene(std::string_view name, Error& error) {
    return CreateAsyncSceneImpl(name, false, error);
}

AsyncScene* ContextImpl::CreateAsyncScenePaused(std::string_view name, Error& error) {
    return CreateAsyncSceneImpl(name, true, error);
}

void ContextImpl::DestroyAsyncScene(AsyncScene* scene) {
    std::unique_ptr<AsyncSceneImpl> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // A repeated or foreign pointer is ignored. This must come before the cast below, which
        // reads the object and therefore needs it to be alive.
        if (!Owns(_asyncScenes, scene)) {
            return;
        }
        // Its destruction waits for its loop to end: on the loop's own thread that would never
        // happen.
        if (static_cast<AsyncSceneImpl*>(scene)->IsSimThread()) {
            TARVO_LOG_ERROR("DestroyAsyncScene must not be called from the AsyncScene's own simulation thread (inside "
                            "a queued command or a step callback): it would wait for itself. The AsyncScene is kept.");
            return;
        }
        // Out of the list first, so that its loop's final DestroyScene is not refused.
        taken = TakeOut(_asyncScenes, scene);
    }
    // Off the debug server before the wait: a viewer holding the scene's step would otherwise
    // hold this call too. Outside the context's lock, since the detach waits for the loop's
    // running debugger callback, which may itself need the context.
    SceneImpl* sceneImpl = taken ? taken->GetSceneImplUnsafe() : nullptr;
    // sceneImpl belongs to the asynchronous scene that `taken` still holds, so it is valid up to
    // the reset below. The loop's closing DestroyScene asks ListsScene too, and so does not remove
    // the scene from the server a second time.
    if (_debugServer && sceneImpl != nullptr && dbg::ListsScene(*_debugServer, sceneImpl)) {
        _debugServer->RemoveScene(sceneImpl);
    }
    taken.reset();
}

dbg::DebugServerInternal* ContextImpl::GetDebugServer() {
    return _debugServer.get();
}

const dbg::DebugServerInternal* ContextImpl::GetDebugServer() const {
    return _debugServer.get();
}

bool ContextImpl::IsValidAsyncScene(const AsyncScene* scene) const {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return Owns(_asyncScenes, scene);
}

experimental::IKSolver* ContextImpl::CreateIKSolver(Scene* scene, Error& error) {
    // The ownership check comes before the solver is built, because the solver's constructor works
    // on the scene it is given.
    if (!IsValidScene(scene)) {
        TARVO_SET_ERROR(error, "Scene does not belong to this context.");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    // Built outside the lock and listed only when its checks have passed, so a failed solver does
    // not show up in IsValidIKSolver or in the shutdown.
    auto solver = std::make_unique<IKSolverImpl>(scene, error);
    if (!error.IsOK()) {
        // The solver took the scene before its checks failed: both go.
        return nullptr;
    }
    return AdoptIKSolver(std::move(solver));
}

void ContextImpl::DestroyIKSolver(experimental::IKSolver* solver) {
    DestroyOwned(_mutex, _ikSolvers, solver);
}

bool ContextImpl::IsValidIKSolver(const experimental::IKSolver* solver) const {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return Owns(_ikSolvers, solver);
}

experimental::NewtonEulerTerms* ContextImpl::CreateNewtonEulerTerms(Actor* actor, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    // The constructor itself judges the actor and reports through the error; this method only
    // decides whether the finished object is taken over or dropped.
    auto terms = std::make_unique<NewtonEulerTermsImpl>(actor, error);
    if (!error.IsOK()) {
        // Its private scene, when already made, goes with it.
        return nullptr;
    }
    return AdoptNewtonEulerTerms(std::move(terms));
}

void ContextImpl::DestroyNewtonEulerTerms(experimental::NewtonEulerTerms* terms) {
    DestroyOwned(_mutex, _newtonEulerTerms, terms);
}

bool ContextImpl::IsValidNewtonEulerTerms(const experimental::NewtonEulerTerms* terms) const {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return Owns(_newtonEulerTerms, terms);
}

experimental::IKSolver* ContextImpl::AdoptIKSolver(std::unique_ptr<experimental::IKSolver> solver) {
    // The raw pointer is read before the move, which leaves `solver` empty. Appending keeps the
    // list in order of creation, and the shutdown relies on that to destroy from last to first.
    experimental::IKSolver* adopted = solver.get();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _ikSolvers.push_back(std::move(solver));
    return adopted;
}

experimental::NewtonEulerTerms*
ContextImpl::AdoptNewtonEulerTerms(std::unique_ptr<experimental::NewtonEulerTerms> terms) {
    experimental::NewtonEulerTerms* adopted = terms.get();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _newtonEulerTerms.push_back(std::move(terms));
    return adopted;
}

namespace experimental {

IKSolver::~IKSolver() = default;

NewtonEulerTerms::~NewtonEulerTerms() = default;

} // namespace experimental

// ---------------------------------------------------------------------------------------------
// Threads

void ContextImpl::BindThisThread() {
    // This and the other thread methods go straight to the scheduler, so they may be called only
    // between Initialize and ShutDown.
    _taskScheduler->BindThisThread();
}

void ContextImpl::UnbindThisThread() {
    _taskScheduler->UnbindThisThread();
}

void ContextImpl::SetIsSingleThreaded(bool singleThreaded) {
    _taskScheduler->SetGlobalSingleThreadedMode(singleThreaded);
}

bool ContextImpl::IsSingleThreaded() const {
    // Derived from the scheduler's present thread count rather than from a flag kept here, so it
    // follows SetIsSingleThreaded without any state to keep in step.
    return _taskScheduler->GetNumThreads() == 0;
}

int ContextImpl::GetNumThreads() const {
    return _taskScheduler->GetNumThreads();
}

// ---------------------------------------------------------------------------------------------
// Shape registry

ContextImpl::ShapeHandleAutoCleanup::~ShapeHandleAutoCleanup() {
    std::shared_ptr<const Shape> released;
    // The value is zero once ReleaseShape has taken the entry through this handle, and nothing is
    // left to do then. Otherwise the last copy of the handle has gone and its table entry goes
    // with it.
    if (_handleValue.load() != 0 && _weakRef) {
        // The lock only keeps the context alive while its table entry is taken out. The shape
        // goes after it: a grid-SDF shape may wait for its grid, running other tasks meanwhile,
        // and one of those may release another handle.
        std::lock_guard<std::mutex> lock(_weakRef->mutex);
        // Null once the context has begun to shut down; the table is then emptied there and not
        // from here.
        if (_weakRef->context != nullptr) {
            released = _weakRef->context->TakeShape(_handleValue.load(), this);
        }
    }
    _weakRef.reset();
    released.reset();
}

ShapeHandle ContextImpl::RegisterShape(std::shared_ptr<const Shape> newShape, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The caller must pass a real shape: the table does not refuse null, and a null entry would
    // later look like an invalid handle.
    TARVO_ASSERT(newShape != nullptr);
    ShapeHandle handle;
    handle.value = NewHandleValue();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::shared_ptr<const Shape>& shapeRef = _shapes[handle.value];
    TARVO_ASSERT_MSG(shapeRef == nullptr, "ShapeHandle not unique!");
    shapeRef = std::move(newShape);
    // Copies of the handle share this one object, so the entry goes when the last copy does.
    // Without it the shape stays registered until ReleaseShape or the shutdown.
    if (_autoCleanupShapeHandles) {
        handle.autoCleanup = std::make_shared<ShapeHandleAutoCleanup>(handle.value, _weakRefToThis);
    }
    return handle;
}

bool ContextImpl::RefuseForeignHandle(const ShapeHandle& handle) const {
    // A handle without the clean-up object carries nothing that names its context, so it is let
    // through and judged by the table look-up alone.
    if (!handle.autoCleanup) {
        return false;
    }
    const auto* cleanup = VerifiedCast<const ShapeHandleAutoCleanup*>(handle.autoCleanup.get());
    // Comparing the shared records tells contexts apart even after one of them has died: the
    // handle keeps its record alive, so the address cannot be reused by a newer context.
    if (cleanup->_weakRef == _weakRefToThis) {
        return false;
    }
    TARVO_LOG_WARNING("Shape handle %llu was issued by another context and is ignored.",
                      static_cast<unsigned long long>(handle.value));
    return true;
}

std::shared_ptr<const Shape> ContextImpl::TakeShape(uint64_t handleValue, ShapeHandleAutoCleanup* autoCleanup) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const auto found = _shapes.find(handleValue);
    if (found == _shapes.end()) {
        return nullptr;
    }
    // The shape is handed back rather than freed here, so that the caller can let go of it after
    // the locks are released.
    std::shared_ptr<const Shape> taken = std::move(found->second);
    _shapes.erase(found);
    if (autoCleanup != nullptr) {
        // Marks the handle's shared object as spent, so that its destructor later skips the table.
        // All copies of the handle see this, since they share the object.
        autoCleanup->_handleValue.store(0);
    }
    return taken;
}

void ContextImpl::ReleaseShape(ShapeHandle handle) {
    if (RefuseForeignHandle(handle)) {
        return;
    }
    // Other copies of the handle stop working too, as the entry they name is gone; a second
    // release finds nothing and does no harm.
    std::shared_ptr<const Shape> released = TakeShape(
        handle.value, handle.autoCleanup ? VerifiedCast<ShapeHandleAutoCleanup*>(handle.autoCleanup.get()) : nullptr);
    // The table's reference goes outside the lock: a mesh shape may wait for its grid first.
    released.reset();
}

std::shared_ptr<const Shape> ContextImpl::GetShapeSharedPtr(ShapeHandle handle) const {
    if (RefuseForeignHandle(handle)) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const auto found = _shapes.find(handle.value);
    // The caller gets a share of its own, so the shape stays alive while it is used even if
    // another thread releases the handle meanwhile.
    return found != _shapes.end() ? found->second : nullptr;
}

int32_t ContextImpl::GetNumShapes() const {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return static_cast<int32_t>(_shapes.size());
}

// ---------------------------------------------------------------------------------------------
// Loading and the file cache

std::string ContextImpl::CanonicalCachePath(std::string_view path) {
    const std::filesystem::path typed{std::string(path)};
    // Different spellings of one file should give one cache entry: in a working directory /w,
    // "./m.obj" and "/w/m.obj" both become "/w/m.obj". If links cannot be resolved, a purely
    // textual absolute path is used, and if that fails too, the path as typed; neither case is an
    // error.
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(typed, ec);
    if (ec) {
        canonical = std::filesystem::absolute(typed, ec).lexically_normal();
    }
    return ec ? typed.string() : canonical.string();
}

std::string ContextImpl::MakeFileCacheKey(std::string_view path, const NdArray<float, 3>& scale,
                                          const TransformRT& transform) {
    // The parts are joined by zero bytes, which no path and no JSON text holds, so no path can
    // pass for the beginning of another key.
    std::string key = CanonicalCachePath(path);
    // Scale and transform belong to the key because they are baked into the shape: one file loaded
    // at scale 1 and at scale 2 gives two different shapes and two entries.
    for (const std::string& part : {ToJson(scale), ToJson(transform.rotation), ToJson(transform.translation)}) {
        key += '\0';
        key += part;
    }
    return key;
}

std::optional<ContextImpl::FileStamp> ContextImpl::ReadFileStamp(std::string_view path) {
    struct stat info {};
    // A file that cannot be examined has no stamp. Two missing stamps compare equal, so such an
    // entry is not taken as changed.
    if (::stat(std::string(path).c_str(), &info) != 0) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.size = static_cast<int64_t>(info.st_size);
    // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005.
    // Together with the size this notices rewrites within one second where the file system records
    // them; the inode notices a file replaced by renaming another over it.
    stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return stamp;
}

ShapeHandle ContextImpl::LoadShapeFromFile(std::string_view path, Error& error) {
    return LoadShapeFromFile(path, kUnitScale, TransformRT{}, error);
}

ShapeHandle ContextImpl::LoadShapeFromFile(std::string_view path, const NdArray<float, 3>& scale,
                                           const TransformRT& transform, Error& error) {
    CheckScaleAndTransform(scale, transform, error);
    if (path.empty()) {
        TARVO_SET_ERROR(error, "Invalid file path");
    }
    if (!error.IsOK()) {
        return {};
    }
    // Copied because a string_view need not end in a zero byte, which the C calls further on need.
    // The loader refers to this copy and to the arguments by reference, which holds because it is
    // run before this method returns.
    const std::string pathText(path);
    ShapeLoader loader = [this, &pathText, &scale, &transform](Error& loadError) {
        return LoadShapeFile(pathText, scale, transform, loadError);
    };
    // A first look without the lock, to skip making a key when the cache is off.
    // LoadShapeWithFileCache looks again under the lock, so a switch in between is noticed there.
    if (_isFileCacheEnabled.load()) {
        return LoadShapeWithFileCache(MakeFileCacheKey(path, scale, transform), path, std::move(loader), error);
    }
    std::shared_ptr<Shape> shape = loader(error);
    return shape ? RegisterShape(std::move(shape), error) : ShapeHandle{};
}

std::shared_ptr<Shape> ContextImpl::LoadShapeFile(const std::string& path, const NdArray<float, 3>& scale,
                                                  const TransformRT& transform, Error& error) {
    // Only a regular file is read: opening a FIFO would wait for a writer, and a device has no
    // end. Non-blocking, so that the open itself returns at once. A mesh text takes many times its
    // size once read: an outside file is refused by its size before any of it is.
    struct stat info {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened is not refused here; the call goes on to model::LoadFromFile
    // with the same path and error.
    if (fd >= 0) {
        const bool described = ::fstat(fd, &info) == 0;
        ::close(fd);
        if (described && !S_ISREG(info.st_mode)) {
            TARVO_LOG_ERROR("Shape file \"%s\" is not a regular file.", path.c_str());
            TARVO_SET_ERROR(error, "Shape file is not a regular file.");
            return nullptr;
        }
    }
    // The limit itself is allowed: a file of 67108864 bytes is read, and one of 67108865 is
    // refused.
    if (fd >= 0 && static_cast<uint64_t>(info.st_size) > kMaxShapeFileBytes) {
        TARVO_LOG_ERROR("Shape file \"%s\" holds %llu bytes, above the limit of %llu bytes (64 MiB).", path.c_str(),
                        static_cast<unsigned long long>(info.st_size),
                        static_cast<unsigned long long>(kMaxShapeFileBytes));
        TARVO_SET_ERROR(error, "Shape file is larger than 64 MiB.");
        return nullptr;
    }
    std::shared_ptr<Shape> shape = ShapeOfLoadedModel(
        *this, model::LoadFromFile(path, error), scale, transform,
        [&](const ModelData& data) {
            // For a file the name decides whether the experimental groups are looked for, whereas
            // LoadShapeFromBytes, having no name, looks at the data itself. Scale and transform
            // are passed along because the model has already been baked with them.
            return EndsWithH5(path) ? hdf5::LoadExperimentalModelDataFromFile(path, data, scale, transform, error)
                                    : ExperimentalModelData{};
        },
        error);
    if (shape != nullptr) {
        shape->SetSource(path);
    }
    return shape;
}

ShapeHandle ContextImpl::LoadShapeFromBytes(Span<const char> bytes, MeshFileType fileType, Error& error) {
    return LoadShapeFromBytes(bytes, fileType, kUnitScale, TransformRT{}, error);
}

ShapeHandle ContextImpl::LoadShapeFromBytes(Span<const char> bytes, MeshFileType fileType,
                                            const NdArray<float, 3>& scale, const TransformRT& transform,
                                            Error& error) {
    CheckScaleAndTransform(scale, transform, error);
    if (bytes.size() == 0) {
        TARVO_SET_ERROR(error, "No data");
    }
    if (!error.IsOK()) {
        return {};
    }
    // Bytes have no path and no stamp, so this way goes round the file cache: the same bytes
    // loaded twice give two separate shapes.
    std::shared_ptr<Shape> shape = ShapeOfLoadedModel(
        *this, model::LoadFromBytes(bytes, fileType, error), scale, transform,
        [&](const ModelData& data) {
            return hdf5::LooksLikeHDF5(bytes)
                       ? hdf5::LoadExperimentalModelDataFromBytes(bytes, data, scale, transform, error)
                       : ExperimentalModelData{};
        },
        error);
    return shape ? RegisterShape(std::move(shape), error) : ShapeHandle{};
}

void ContextImpl::FinishFileCacheEntry(const std::string& key, const std::shared_ptr<FileCacheEntry>& entry,
                                       std::shared_ptr<Shape> shape, const Error& error) {
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // A null shape counts as a failure even if no error was set, and the entry then gets a
        // general message, so that a waiter does not take an empty entry for a success.
        if (!error.IsOK() || shape == nullptr) {
            entry->error = error;
            if (entry->error.IsOK()) {
                TARVO_SET_ERROR(entry->error, "Failed to load shape.");
            }
            // Failures are not kept: the next request for the key loads again.
            const auto found = _fileCache.find(key);
            // While this load ran, the cache may have been cleared and another request may have
            // put a new entry under the same key. Comparing the entries keeps this failure from
            // removing that newer load.
            if (found != _fileCache.end() && found->second == entry) {
                _fileCache.erase(found);
            }
        } else {
            entry->shape = std::move(shape);
        }
    }
    // Signalled after the outcome is in place, because waiters read the entry's shape and error
    // without the lock once Wait returns. It matches the single Add(1) made when the entry was
    // created, so it must run exactly once for each entry.
    entry->semaphore.Done(1);
}

ShapeHandle ContextImpl::LoadShapeWithFileCache(std::string key, std::string_view filePath, ShapeLoader loader,
                                                Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    std::shared_ptr<FileCacheEntry> loading;
    if (_isFileCacheEnabled.load()) {
        // Read before the lock, so that a slow disk does not hold up the context, and before the
        // load, so that a file changed while it is being read keeps the older stamp. The next
        // request then finds a difference and loads again.
        const std::optional<FileStamp> stamp = ReadFileStamp(filePath);
        std::shared_ptr<FileCacheEntry> waitFor;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            // The cache may have been switched off since the first test. Then neither `loading`
            // nor `waitFor` is set, and the load runs on its own below.
            if (_isFileCacheEnabled.load()) {
                std::shared_ptr<FileCacheEntry>& slot = _fileCache[key];
                // A finished entry of a file that has changed on disk since it was read is stale.
                if (slot != nullptr && slot->semaphore.IsDone() && slot->stamp != stamp) {
                    // Only the cache lets go of the old entry; shapes already registered from it
                    // stay as they are. An entry still loading is not replaced even if the stamps
                    // differ, and the request joins it.
                    slot.reset();
                }
                if (slot == nullptr) {
                    slot = std::make_shared<FileCacheEntry>();
                    slot->stamp = stamp;
                    // Counted up before the lock is released, so that another thread finding this
                    // entry is sure to wait. From here this thread owes the entry one call of
                    // FinishFileCacheEntry.
                    slot->semaphore.Add(1);
                    loading = slot;
                } else {
                    waitFor = slot;
                    TARVO_ASSERT(waitFor != nullptr);
                }
            }
        }
        if (waitFor != nullptr) {
            // Waits without holding the lock, since the loading thread needs it in
            // FinishFileCacheEntry to store the outcome.
            waitFor->semaphore.Wait();
            if (!waitFor->error.IsOK()) {
                error.SetMessage(waitFor->error.GetMessage(), waitFor->error.GetFile(), waitFor->error.GetLine());
                return {};
            }
            // All requests for the key share one shape, but each gets a handle of its own, so
            // releasing one leaves the others valid.
            return RegisterShape(waitFor->shape, error);
        }
    }
    std::shared_ptr<Shape> shape;
    if (loading != nullptr) {
        // Whatever happens in the loader, the waiters are woken with an outcome.
        try {
            shape = loader(error);
        } catch (...) {
            Error failure;
            TARVO_SET_ERROR(failure, "Failed to load shape.");
            // Without this the entry would stay unfinished in the cache, and every later request
            // for the key would wait on it for ever. The exception itself goes on to the caller of
            // this thread, while waiters get the general message.
            FinishFileCacheEntry(key, loading, nullptr, failure);
            throw;
        }
        // The waiters are released before this thread registers its own handle, so none of them
        // depends on that step.
        FinishFileCacheEntry(key, loading, shape, error);
    } else {
        shape = loader(error);
    }
    return shape ? RegisterShape(std::move(shape), error) : ShapeHandle{};
}

void ContextImpl::EnableFileCache(bool enable) {
    bool switchedOff = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Only a change from on to off empties the cache; switching off twice, or on, leaves the
        // entries alone.
        switchedOff = !enable && _isFileCacheEnabled.load();
        _isFileCacheEnabled.store(enable);
    }
    // Emptied after the lock is released (ClearFileCache frees the shapes outside it); no entry
    // is added meanwhile, as loads check the switch under the lock.
    if (switchedOff) {
        ClearFileCache();
    }
}

bool ContextImpl::IsFileCacheEnabled() const {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _isFileCacheEnabled.load();
}

void ContextImpl::ClearFileCache() {
    std::unordered_map<std::string, std::shared_ptr<FileCacheEntry>> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        removed.swap(_fileCache);
        // Swapping may bring the local map's load factor along, so the constructor's setting is
        // made again. An entry still loading only leaves the map: its loader and its waiters hold
        // shared pointers and finish as usual. The removed entries are freed on return, after the
        // lock.
        _fileCache.max_load_factor(1.0f);
    }
}

void ContextImpl::ClearFileFromCache(std::string_view path) {
    const std::string file = CanonicalCachePath(path);
    // The zero byte at the end marks where the path stops, so clearing "/w/a.obj" matches all its
    // scales and transforms but not "/w/a.obj2".
    const std::string prefix = file + '\0';
    // Declared before the lock so that it is destroyed after it: locals go in reverse order, and
    // freeing a shape may have to wait for its grid. Turning the two declarations round would do
    // that waiting under the lock.
    std::vector<std::shared_ptr<FileCacheEntry>> removed;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    for (auto it = _fileCache.begin(); it != _fileCache.end();) {
        const std::string& key = it->first;
        if (key == file || key.compare(0, prefix.size(), prefix) == 0) {
            removed.push_back(std::move(it->second));
            it = _fileCache.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Queries

MeshDataView ContextImpl::GetShapeMesh(ShapeHandle handle, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const std::shared_ptr<const Shape> shape = GetShapeSharedPtr(handle);
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Cannot get shape mesh. Invalid shape handle.");
        return {};
    }
    // Stays null for shapes that have neither kind of mesh, such as a sphere. The result is then
    // an empty view with no error, so callers must tell "no mesh" from "invalid handle" by the
    // error.
    const SimplicialMesh* mesh = nullptr;
    if (const auto* tet = dynamic_cast<const TetrahedralMeshShape*>(shape.get())) {
        mesh = tet->GetMesh().get();
    } else if (const auto* tri = dynamic_cast<const TriangularMeshShape*>(shape.get())) {
        mesh = tri->GetMesh().get();
    } else if (const auto* polyline = dynamic_cast<const PolylineShape*>(shape.get())) {
        MeshDataView view;
        view.nodesPerElement = 2;
        view.coordinates = FlatCoordinates(polyline->GetNodes());
        view.connectivity = polyline->GetConnectivity();
        return view;
    }
    if (mesh == nullptr) {
        return {};
    }
    MeshDataView view = ViewOfMesh(*mesh);
    if (const std::shared_ptr<const SkinningData>& skinning = shape->GetMeshSkinning()) {
        view.skinning = MakeSkinningView(*skinning);
    }
    return view;
}

MeshDataView ContextImpl::GetShapeSurfaceMesh(ShapeHandle handle, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const std::shared_ptr<const Shape> shape = GetShapeSharedPtr(handle);
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Cannot get shape surface mesh. Invalid shape handle.");
        return {};
    }
    const std::shared_ptr<const TriangularMesh>& surface = shape->GetSurfaceMesh();
    // As with the other mesh queries, a valid shape without a surface mesh gives an empty view and
    // leaves the error untouched.
    return surface ? ViewOfMesh(*surface) : MeshDataView{};
}

MeshDataView ContextImpl::GetShapeVisualMesh(ShapeHandle handle, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const std::shared_ptr<const Shape> shape = GetShapeSharedPtr(handle);
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Cannot get shape visual mesh. Invalid shape handle.");
        return {};
    }
    if (const auto* meshShape = dynamic_cast<const GridSdfShape*>(shape.get())) {
        const MeshShapeAttachments& attachments = meshShape->GetAttachments();
        if (attachments.visualMesh == nullptr) {
            return {};
        }
        MeshDataView view = ViewOfMesh(*attachments.visualMesh);
        // The skinning shown here comes from the embedding built with the shape, which exists only
        // if the model's visual mesh brought skinning weights.
        view.skinning = ViewOfEmbedding(attachments.visualEmbedding);
        return view;
    }
    if (const auto* polyline = dynamic_cast<const PolylineShape*>(shape.get())) {
        return polyline->GetVisualMesh() ? ViewOfMesh(*polyline->GetVisualMesh()) : MeshDataView{};
    }
    return {};
}

void ContextImpl::SetShapeSource(ShapeHandle handle, std::string_view source, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const std::shared_ptr<const Shape> shape = GetShapeSharedPtr(handle);
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Not a valid shape handle");
        return;
    }
    // The source belongs to the shape and not to the handle, so all handles that the file cache
    // gave out for the same shape see the new text.
    shape->SetSource(std::string(source));
}

Aabb ContextImpl::GetShapeAabb(ShapeHandle handle, Error& error) const {
    Aabb box;
    if (!error.IsOK()) {
        return box;
    }
    const std::shared_ptr<const Shape> shape = GetShapeSharedPtr(handle);
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Not a valid shape handle");
        return box;
    }
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Visitor {
        // A centre at x = 1 with radius 0.5 gives x from 0.5 to 1.5. The fourth component is 1, as
        // for a point, in all the boxes built here.
        Aabb operator()(const Sphere& s) const {
            return {{s.center[0] - s.radius, s.center[1] - s.radius, s.center[2] - s.radius, 1.0f},
                    {s.center[0] + s.radius, s.center[1] + s.radius, s.center[2] + s.radius, 1.0f}};
        }
        Aabb operator()(const Aabb& b) const { return b; }
        Aabb operator()(const Obb& b) const {
            // Starts inside out, from plus to minus infinity, so that the first corner sets both
            // ends of each axis.
            Aabb out{{kInf, kInf, kInf, 1.0f}, {-kInf, -kInf, -kInf, 1.0f}};
            for (int corner = 0; corner < 8; ++corner) {
                // The three bits of `corner` choose the signs, so the eight values visit all the
                // corners: 5 is binary 101 and means +x, -y, +z.
                const float h[3] = {(corner & 1) ? b.halfExtents[0] : -b.halfExtents[0],
                                    (corner & 2) ? b.halfExtents[1] : -b.halfExtents[1],
                                    (corner & 4) ? b.halfExtents[2] : -b.halfExtents[2]};
                for (int i = 0; i < 3; ++i) {
                    // Each row of the rotation gives one world coordinate. Half extents (1, 2, 3)
                    // turned a quarter round z therefore reach 2 along x, 1 along y and 3 along z,
                    // on either side of the translation.
                    const auto& row = b.transform.rotation[i];
                    const float p = row[0] * h[0] + row[1] * h[1] + row[2] * h[2] + b.transform.translation[i];
                    out.min[i] = std::min(out.min[i], p);
                    out.max[i] = std::max(out.max[i], p);
                }
            }
            return out;
        }
        Aabb operator()(const Plane& p) const {
            // A plane is treated as the half-space behind its normal, which a box can bound only
            // if the normal lies almost along an axis. Normal +x with distance 2 gives x at most
            // 2, and normal -x with distance 2 gives x at least -2. A tilted unit normal such as
            // (0.6, 0.8, 0) leaves the box infinite on all sides.
            constexpr float t = 0.99999f;
            const float d = p.distance;
            Aabb out{{-kInf, -kInf, -kInf, 1.0f}, {kInf, kInf, kInf, 1.0f}};
            if (p.normal[0] >= t) {
                out.max[0] = d;
            } else if (p.normal[1] >= t) {
                out.max[1] = d;
            } else if (p.normal[2] >= t) {
                out.max[2] = d;
            } else if (p.normal[0] <= -t) {
                out.min[0] = -d;
            } else if (p.normal[1] <= -t) {
                out.min[1] = -d;
            } else if (p.normal[2] <= -t) {
                out.min[2] = -d;
            }
            return out;
        }
    };
    return std::visit(Visitor{}, shape->GetBoundingVolume(error));
}

ArticulatedShapeInfo ContextImpl::GetArticulatedShapeInfo(ShapeHandle handle, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const std::shared_ptr<const Shape> shape = GetShapeSharedPtr(handle);
    // Casting a null pointer gives null, so an invalid handle and a shape of another kind end in
    // the same error below.
    const auto* articulated = dynamic_cast<const ArticulatedBodyShape*>(shape.get());
    if (articulated == nullptr) {
        TARVO_SET_ERROR(error, "Cannot get articulated body description. Invalid shape parameter.");
        return {};
    }
    return articulated->GetArticulatedShapeInfo();
}

// ---------------------------------------------------------------------------------------------
// Shapes from model data

ShapeHandle ContextImpl::CreateMeshShape(const MeshData& mesh, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The mesh is wrapped in a model so that it goes through the same correction and validation as
    // any other. The sphere, plane, triangle and tetrahedron creators join the same path.
    ModelDataView view;
    view.mesh = MakeMeshDataView(mesh);
    return CreateModelShape(view, error);
}

ShapeHandle ContextImpl::CreateMeshShape(const MeshDataView& mesh, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    ModelDataView view;
    view.mesh = mesh;
    return CreateModelShape(view, error);
}

ShapeHandle ContextImpl::CreateModelShape(const ModelData& model, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    return CreateModelShape(ModelDataView(model), error);
}

ShapeHandle ContextImpl::CreateModelShape(const ModelDataView& model, Error& error) {
    ModelData data = CorrectedModelData(model, error);
    if (!error.IsOK()) {
        return {};
    }
    std::shared_ptr<Shape> shape = CreateShapeFromModelData(std::move(data), error);
    return shape ? RegisterShape(std::move(shape), error) : ShapeHandle{};
}

ShapeHandle ContextImpl::CreateTetMeshShape(Span<const float> coordinates, Span<const int> connectivity, Error& error) {
    return CreateMeshShape(MeshDataView{4, coordinates, connectivity, std::nullopt}, error);
}

ShapeHandle ContextImpl::CreateTriMeshShape(Span<const float> coordinates, Span<const int> connectivity, Error& error) {
    return CreateMeshShape(MeshDataView{3, coordinates, connectivity, std::nullopt}, error);
}

ShapeHandle ContextImpl::CreateSphereShape(const NdArray<float, 3>& center, float radius, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    ModelData model;
    model.sphere = Sphere{center, radius};
    return CreateModelShape(model, error);
}

ShapeHandle ContextImpl::CreatePlaneShape(const NdArray<float, 3>& normal, float distance, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    ModelData model;
    model.plane = Plane{normal, distance};
    return CreateModelShape(model, error);
}

std::shared_ptr<Shape> ContextImpl::CreateShapeFromModelData(ModelData&& model, Error& error) {
    return CreateShapeFromModelData(std::move(model), ExperimentalModelData{}, error);
}

std::shared_ptr<Shape> ContextImpl::CreateShapeFromModelData(ModelData&& model, ExperimentalModelData&& experimental,
                                                             Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    // The first kind present wins, in the order box, plane, sphere, mesh: a model with both a box
    // and a mesh becomes just the box. Nothing is corrected or validated here, so callers have to
    // do that beforehand if the data needs it.
    if (model.box) {
        const Box& box = *model.box;
        Obb obb;
        obb.transform.rotation = ToRotationRows(QuaternionToRotationMatrix(box.rotation));
        // The centre carries a fourth component of 1, as a point, and the half extents one of 0,
        // as a length that is not moved by a translation.
        obb.transform.translation = {box.center[0], box.center[1], box.center[2], 1.0f};
        obb.halfExtents = {box.halfExtents[0], box.halfExtents[1], box.halfExtents[2], 0.0f};
        // The index picks the alternative of AnyShape and must follow the order declared there;
        // reordering that type means changing the three indices used here.
        return std::make_shared<ImplicitRigidShape>(AnyShape{std::in_place_index<2>, obb});
    }
    if (model.plane) {
        return std::make_shared<ImplicitRigidShape>(AnyShape{std::in_place_index<3>, *model.plane});
    }
    if (model.sphere) {
        return std::make_shared<ImplicitRigidShape>(AnyShape{std::in_place_index<0>, *model.sphere});
    }
    if (!model.mesh) {
        TARVO_SET_ERROR(error, "Model does not contain a supported shape type.");
        return nullptr;
    }
    MeshData& mesh = *model.mesh;

    MeshShapeAttachments attachments;
    if (mesh.skinning) {
        attachments.skinning = std::make_shared<const SkinningData>(std::move(*mesh.skinning));
    }
    if (model.constrainedNodes) {
        attachments.constrainedNodes = std::make_shared<const ConstrainedNodesData>(std::move(*model.constrainedNodes));
    }
    // Kept apart from the attachments until the mesh kind is known, because a polyline turns these
    // weights into an embedding in its element frames while the other meshes use them as they are.
    std::optional<SkinningData> visualSkinning;
    if (model.visualMesh) {
        attachments.visualMesh = std::make_shared<const TriangularMesh>(AsPoints(model.visualMesh->coordinates),
                                                                        AsElements<3>(model.visualMesh->connectivity));
        visualSkinning = std::move(model.visualMesh->skinning);
    }
    std::shared_ptr<const GridSdf> grid;
    if (model.sdf) {
        GridSdf created = GridSdf::Create(std::move(*model.sdf), error);
        if (!error.IsOK()) {
            return nullptr;
        }
        grid = std::make_shared<const GridSdf>(std::move(created));
    }
    if (model.blending) {
        attachments.blending = BlendingDataMap::Create(std::move(*model.blending));
    }

    // A triangle or tetrahedral mesh carries its visual mesh by the linear skinning of the model.
    const auto embedVisualMesh = [&] {
        // Both parts are needed: a visual mesh without weights is kept but gets no embedding. The
        // lambda fills `attachments` by reference, so it must be called before they are moved into
        // the shape.
        if (attachments.visualMesh && visualSkinning) {
            attachments.visualEmbedding =
                std::make_shared<const LinearMeshEmbedding>(static_cast<unsigned long>(visualSkinning->weightsPerNode),
                                                            visualSkinning->indices, visualSkinning->weights);
        }
    };
    switch (mesh.nodesPerElement) {
    case 2: {
        DynamicArray<NdArray<float, 3>> nodes = PointArray(AsPoints(mesh.coordinates));
        // A closed loop has as many segments as nodes and an open line one fewer. With 4 nodes, a
        // loop has 4 segments and 8 indices, equal to 2 * 4, while an open line has 3 segments and
        // 6 indices.
        const bool isClosedLoop = mesh.connectivity.size() == 2 * nodes.size();
        DynamicArray<NdArray<float, 3>> frameAxes;
        if (model.elementFrameAxes) {
            frameAxes = PointArray(AsPoints(*model.elementFrameAxes));
        }
        if (!(attachments.visualMesh && visualSkinning)) {
            return std::make_shared<PolylineShape>(std::move(nodes), std::move(frameAxes), isClosedLoop);
        }
        // The embedding is expressed in the element frames, so they must exist before it.
        if (frameAxes.empty()) {
            frameAxes = PointArray(GenerateDiscreteBishopFrame(nodes, isClosedLoop));
        }
        // Computed while `nodes` and `frameAxes` still hold their data; the return below moves
        // them into the shape.
        std::shared_ptr<const RodVisualMeshEmbeddingData> embedding = ComputeRodVisualMeshEmbedding(
            nodes, frameAxes, *attachments.visualMesh, std::move(*visualSkinning), isClosedLoop);
        return std::make_shared<PolylineShape>(std::move(nodes), std::move(frameAxes), attachments.visualMesh,
                                               std::move(embedding), isClosedLoop);
    }
    case 3: {
        auto triangles =
            std::make_shared<const TriangularMesh>(AsPoints(mesh.coordinates), AsElements<3>(mesh.connectivity), error);
        if (!error.IsOK()) {
            return nullptr;
        }
        embedVisualMesh();
        return std::make_shared<TriangularMeshShape>(std::move(triangles), std::move(attachments), std::move(grid));
    }
    case 4: {
        auto tetrahedra = std::make_shared<const TetrahedralMesh>(
            AsPoints(mesh.coordinates), AsElements<4>(mesh.connectivity), nullptr, nullptr, error);
        if (!error.IsOK()) {
            return nullptr;
        }
        embedVisualMesh();
        // Stays null when the model names no material for its elements. The experimental data,
        // too, goes into a shape only in this case.
        std::shared_ptr<const PerElementSoftMaterialData> material;
        if (model.material) {
            material = std::make_shared<const PerElementSoftMaterialData>(std::move(*model.material));
        }
        return std::make_shared<TetrahedralMeshShape>(std::move(tetrahedra), std::move(attachments), std::move(grid),
                                                      std::move(experimental), std::move(material));
    }
    default:
        TARVO_SET_ERROR(error, "Mesh element size must be 3 for triangle mesh or 4 for tetrahedral mesh.");
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Experimental creators

namespace experimental {

// The functions here that take a context report a null one through the error. They also do nothing
// if an error was already set, so a chain of calls may be checked once at its end.
IKSolver* CreateIKSolver(Scene* scene, Context* context, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context.");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    return static_cast<ContextImpl*>(context)->CreateIKSolver(scene, error);
}

void DestroyIKSolver(IKSolver* solver, Context* context, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context.");
    }
    // An error left over from an earlier call also stops the destruction; the solver then stays
    // with the context until it is destroyed later or the context shuts down.
    if (!error.IsOK()) {
        return;
    }
    static_cast<ContextImpl*>(context)->DestroyIKSolver(solver);
}

bool IsValidIKSolver(const IKSolver* solver, Context* context, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context.");
    }
    // False together with an error means that the question was not put at all, not that the solver
    // is unknown.
    if (!error.IsOK()) {
        return false;
    }
    return static_cast<ContextImpl*>(context)->IsValidIKSolver(solver);
}

NewtonEulerTerms* CreateNewtonEulerTerms(Actor* actor, Context* context, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    return static_cast<ContextImpl*>(context)->CreateNewtonEulerTerms(actor, error);
}

void DestroyNewtonEulerTerms(NewtonEulerTerms* terms, Context* context, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    if (!error.IsOK()) {
        return;
    }
    static_cast<ContextImpl*>(context)->DestroyNewtonEulerTerms(terms);
}

bool IsValidNewtonEulerTerms(const NewtonEulerTerms* terms, Context* context, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    if (!error.IsOK()) {
        return false;
    }
    return static_cast<ContextImpl*>(context)->IsValidNewtonEulerTerms(terms);
}

ShapeHandle CreatePolylineShape(Context* context, Span<const NdArray<float, 3>> nodes,
                                Span<const NdArray<float, 3>> elementFrameAxes, bool isClosedLoop, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    const int32_t numNodes = static_cast<int32_t>(nodes.size());
    // A loop of two nodes would run the same segment there and back, so it needs three; an open
    // line needs two for its one segment.
    if (isClosedLoop && numNodes < 3) {
        TARVO_SET_ERROR(error, "Must have at least 3 nodes for a closed-loop polyline.");
    } else if (!isClosedLoop && numNodes < 2) {
        TARVO_SET_ERROR(error, "Must have at least 2 nodes.");
    }
    if (!error.IsOK()) {
        return {};
    }
    ModelData model;
    MeshData mesh;
    mesh.nodesPerElement = 2;
    mesh.coordinates.Reserve(3 * nodes.size());
    for (const NdArray<float, 3>& node : nodes) {
        mesh.coordinates.push_back(node[0]);
        mesh.coordinates.push_back(node[1]);
        mesh.coordinates.push_back(node[2]);
    }
    mesh.connectivity = GeneratePolylineConnectivity(numNodes, isClosedLoop);
    model.mesh = std::move(mesh);
    // Stays empty when no axes are given. The shape builder treats an empty array like a missing
    // one and makes frames itself if a visual mesh needs them.
    DynamicArray<float> axes;
    for (const NdArray<float, 3>& axis : elementFrameAxes) {
        axes.push_back(axis[0]);
        axes.push_back(axis[1]);
        axes.push_back(axis[2]);
    }
    model.elementFrameAxes = std::move(axes);
    model::AutoCorrect(model, error);
    model::Validate(ModelDataView(model), error);
    ContextImpl* impl = VerifiedCast<ContextImpl*>(context);
    // A failure in the correction or validation above is not tested separately: with the error set
    // this returns null, and the result is an empty handle.
    std::shared_ptr<Shape> shape = impl->CreateShapeFromModelData(std::move(model), error);
    return shape ? impl->RegisterShape(std::move(shape), error) : ShapeHandle{};
}

ShapeHandle CreateWarpFlowShape(Context* context, const WarpFlowModelParams&, NeuralComputeType, int, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    // In this build each call ends in this error and an empty handle, whatever the arguments.
    TARVO_SET_ERROR(error, "Warp Flow shape creation is not supported in this build. To enable, define "
                           "TARVO_ENABLE_WARP_FLOW_ACTORS=1");
    return {};
}

#if defined(TARVO_ENABLE_ROM_ACTORS)
ShapeHandle CreateModelShapeWithLinearRom(Context* context, const ModelDataView& model, std::string_view romName,
                                          Span<const float> linearBasis, Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    ModelData data = CorrectedModelData(model, error);
    if (!error.IsOK()) {
        return {};
    }
    if (!data.mesh || data.mesh->nodesPerElement != 4) {
        TARVO_SET_ERROR(error, "A linear ROM needs a tetrahedral mesh model.");
        return {};
    }
    // The basis is row-major, 3N rows (node-major) by as many modes as the values fill.
    const size_t rows = data.mesh->coordinates.size();
    // Zero rows are ruled out first, as the remainder below would otherwise divide by zero. The
    // rows are counted on the corrected mesh, so the basis must fit that one. For 100 nodes there
    // are 300 rows: 1500 values make 5 modes, while 1501 fill no whole number of them and are
    // refused.
    if (rows == 0 || linearBasis.empty() || linearBasis.size() % rows != 0) {
        TARVO_SET_ERROR(error, "The number of rows in the ROM basis matrix is inconsistent with the number of mesh "
                               "nodes.");
        return {};
    }
    const size_t modes = linearBasis.size() / rows;
    rom::LinearRomData linear;
    linear.transformLayer = false;
    linear.basis.Resize(int32_t(rows), int32_t(modes));
    // The values are copied in the order given, so the matrix must store its entries row by row,
    // like the input.
    std::copy(linearBasis.begin(), linearBasis.end(), linear.basis.Data());
    ExperimentalModelData experimental;
    experimental.rom.emplace(std::string(romName), rom::RomData{std::in_place_index<0>, std::move(linear)});
    ContextImpl* impl = VerifiedCast<ContextImpl*>(context);
    std::shared_ptr<Shape> shape = impl->CreateShapeFromModelData(std::move(data), std::move(experimental), error);
    return shape ? impl->RegisterShape(std::move(shape), error) : ShapeHandle{};
}
#else
ShapeHandle CreateModelShapeWithLinearRom(Context* context, const ModelDataView&, std::string_view, Span<const float>,
                                          Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
    }
    // Without the build option the function still exists, so callers link in either build and
    // learn of the missing support through the error.
    TARVO_SET_ERROR(error, "ROM shape creation is not supported in this build. To enable, define "
                           "TARVO_ENABLE_ROM_ACTORS=1");
    return {};
}
#endif

} // namespace experimental

} // namespace tarvo
