/*
 * Lets a remote viewer pause, single-step, pace and inspect a scene from inside its step
 * callbacks. PostMessage only queues a message; UpdatePass, run on Update, around each step and
 * while a step is held or paced, dispatches the queue and then sends an automatic sync if one is
 * due. Requests change the step mode, which PreStep reads to hold the step or to pace it against
 * the clock. One mutex guards this state and stays locked through a hold, so posting messages,
 * reading the mode and detaching work without it. Detach comes first and ends a hold; Release then
 * cancels queries and callbacks.
 */
#include "scene/tarvo_scene_debugger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tarvo_core/net/message_server.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_debug_protocol.h"

#include "scene/tarvo_scene_impl.h"

namespace tarvo::dbg {

namespace {

using protocol::SceneStepReply;
using protocol::SceneStepRequest;
using protocol::SceneSyncReply;
using protocol::SceneSyncRequest;

// Pacing: a held step sleeps in slices of this length; a paced one sleeps only while this far ahead
// of the clock, serves requests while at least kServeAheadSeconds ahead, and goes once within
// kCaughtUpSeconds.
constexpr std::chrono::milliseconds kHoldSlice{1};
constexpr double kSleepAheadSeconds = 0.003;
constexpr double kServeAheadSeconds = 0.0005;
constexpr double kCaughtUpSeconds = 0.00001;

// Rebuilds a handle from its raw value, which is the key of the mesh query map.
ActorHandle ActorFromValue(uint64_t value) {
    ActorHandle handle;
    handle.value = value;
    return handle;
}

// Seconds since this call. The origin is arbitrary, so times from two clocks must not be mixed;
// only differences within one clock mean anything.
std::function<double()> MakeSteadyClock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
}

template <typename T> void AppendSpan(DynamicArray<T>& to, Span<const T> from) {
    to.Reserve(to.size() + from.size());
    for (const T& value : from) {
        to.push_back(value);
    }
}

// Flattens points to x, y, z runs: two points append six floats, and point i of the span starts 3
// * i floats after the old end.
void AppendPoints(DynamicArray<float>& to, Span<const NdArray<float, 3>> points) {
    to.Reserve(to.size() + 3 * points.size());
    for (const NdArray<float, 3>& point : points) {
        to.push_back(point[0]);
        to.push_back(point[1]);
        to.push_back(point[2]);
    }
}

// Each packed colour as its four bytes in memory order.
void AppendColors(DynamicArray<uint8_t>& to, Span<const uint32_t> colors) {
    const size_t first = to.size();
    to.Resize(first + 4 * colors.size());
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!colors.empty()) {
        std::memcpy(to.data() + first, colors.data(), 4 * colors.size());
    }
}

class SceneDebuggerImpl final : public SceneDebugger {
public:
    SceneDebuggerImpl(uint32_t client, SceneImpl* scene, net::MessageServer& server,
                      std::shared_ptr<ViewerActivity> activity)
        : _client(client), _sceneHandle(scene != nullptr ? scene->GetHandle() : SceneHandle{}), _server(&server),
          _activity(std::move(activity)) {}

    void Init(SceneImpl* scene, const std::weak_ptr<SceneDebuggerImpl>& self);

    void Update(SceneImpl* scene) override {
        std::lock_guard<std::mutex> lock(_mutex);
        UpdatePass(scene);
    }
    StepMode GetStepMode() const override { return _stepMode.load(); }
    void SetClock(std::function<double()> clock) override;
    void PostMessage(std::unique_ptr<net::Message> message) override {
        std::lock_guard<std::mutex> lock(_inboxMutex);
        _inbox.push_back(std::move(message));
    }
    void Detach(SceneImpl* scene) override;
    void Release(SceneImpl* scene) override;

private:
    // What the viewer last asked to receive without further requests. The interval is in seconds
    // of _clock, and 0 means no time limit between syncs. lastSyncStep holds the _stepCount
    // already reported, so an unchanged scene is not sent twice.
    struct AutoSync {
        float interval = 0.0f;
        bool syncActors = false;
        bool syncDebugDraw = false;
        bool syncMeshes = false;
        bool useVisualMesh = true;
        double lastSyncTime = 0.0;
        uint64_t lastSyncStep = 0;
    };

    // What is known of one actor's mesh under the current mesh version. Clearing the map forgets
    // meshSent as well, which makes the next mesh sync send connectivity again.
    struct MeshQueryEntry {
        QueryHandle query;
        // The actor's mesh is its visual mesh (else its surface mesh).
        bool useVisualMesh = false;
        // The viewer holds this actor's connectivity (and, for a rigid actor, its coordinates).
        bool meshSent = false;
        // Mark for the sweep in UpdateMeshQueries; an entry still unmarked after the walk over the
        // actors belongs to an actor that is gone.
        bool seen = false;
    };

    void UpdatePass(SceneImpl* scene);
    void OnStepRequest(SceneImpl* scene, const SceneStepRequest& request);
    void OnSyncRequest(SceneImpl* scene, const SceneSyncRequest& request);
    void SendSyncReply(SceneImpl* scene, bool syncActors, bool syncDebugDraw, bool syncMeshes, bool useVisualMesh,
                       uint64_t requestId);
    void UpdateMeshQueries(SceneImpl* scene, bool useVisualMesh);
    void AppendActorMesh(Actor* actor, SceneSyncReply& reply);
    void CancelMeshQueries(SceneImpl* scene);
    void PreStep(const StepInfo& info);
    void PostStep(const StepInfo& info);
    void HoldWhilePaused(SceneImpl* scene);
    void PaceToClock(SceneImpl* scene, double dt);
    // Forgets the play origin, the simulated time and the last step together. The next paced step
    // then sets its origin to the current time with nothing simulated, so it goes at once.
    void ResetPacing() {
        _playStartTime.reset();
        _lastStepStartTime.reset();
        _lastStepSize.reset();
        _simulatedSincePlay = 0.0;
    }
    // False once Detach has cleared _server, which is what ends the hold and pacing loops when the
    // debugger is being replaced or shut down.
    bool IsClientConnected() {
        std::lock_guard<std::mutex> lock(_serverMutex);
        if (_server == nullptr) {
            return false;
        }
        for (const uint32_t client : _server->GetClients()) {
            if (client == _client) {
                return true;
            }
        }
        return false;
    }
    // Whether earlier messages to the client are still queued: a viewer that reads slowly, or
    // not at all, gets automatic syncs only as fast as it takes them.
    bool IsClientBehind() {
        std::lock_guard<std::mutex> lock(_serverMutex);
        return _server != nullptr && _server->GetQueuedBytes(_client) > 0;
    }
    template <typename Reply> void Send(const Reply& reply) {
        std::lock_guard<std::mutex> lock(_serverMutex);
        if (_server != nullptr) {
            SendToViewer(*_server, _client, reply);
        }
    }
    // Whether the viewer has let a held step wait past its deadline; the first debugger to see it
    // drops the viewer.
    bool HoldDeadlinePassed() {
        // Without an activity record a hold has no deadline and lasts until the viewer acts,
        // disconnects or the debugger is detached.
        if (_activity == nullptr || !_activity->IsOverdue()) {
            return false;
        }
        // The activity record is shared, so the exchange lets exactly one caller log and close the
        // client. Later callers skip that but still return true, which ends their own holds too.
        if (!_activity->dropped.exchange(true)) {
            TARVO_LOG_WARNING("[SceneDebugger] The viewer asked for no step within %lld s while holding the scene; "
                              "dropping it.",
                              static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::seconds>(_activity->holdDeadline).count()));
            std::lock_guard<std::mutex> lock(_serverMutex);
            if (_server != nullptr) {
                (void)_server->GetSocket().CloseClient(_client);
            }
        }
        return true;
    }

    const uint32_t _client;
    const SceneHandle _sceneHandle;
    // Guards _server alone. It is taken while _mutex is held, so code that owns it must not go on
    // to lock _mutex.
    std::mutex _serverMutex;
    net::MessageServer* _server;
    const std::shared_ptr<ViewerActivity> _activity;
    // Guards the stepping, sync and mesh state. PreStep owns it for the whole of a hold, so
    // Update, SetClock and Release block until the held step goes on.
    std::mutex _mutex;
    CallbackHandle _preStepCallback;
    CallbackHandle _postStepCallback;
    net::MessageDispatcher<SceneImpl*> _dispatcher;
    // Separate from _mutex so that messages can arrive during a hold; a request to play could
    // otherwise never reach the loop that waits for it.
    std::mutex _inboxMutex;
    DynamicArray<std::unique_ptr<net::Message>> _inbox;
    DynamicArray<std::unique_ptr<net::Message>> _processing;
    // Version of the scene state as far as syncs are concerned. It rises after each step and after
    // a successful restore, not only with steps.
    uint64_t _stepCount = 1;
    std::optional<AutoSync> _autoSync;
    std::unordered_map<uint64_t, MeshQueryEntry> _meshQueries;
    // Sent with each mesh reply. It rises when meshes sent earlier no longer count, together with
    // clearing _meshQueries, so connectivity is sent afresh under the new number.
    uint64_t _meshVersionCounter = 1;
    std::function<double()> _clock = MakeSteadyClock();
    // Atomic because GetStepMode reads it without _mutex. It starts as Pause, so the first step is
    // held until the viewer asks for something or goes away.
    std::atomic<StepMode> _stepMode{StepMode::Pause};
    // Lets a single step through while the mode stays Pause. PreStep clears it as the step goes,
    // so the step after that is held again.
    bool _stepOnce = false;
    std::optional<double> _playStartTime;
    std::optional<double> _lastStepStartTime;
    std::optional<double> _lastStepSize;
    double _simulatedSincePlay = 0.0;
    // True until the first PreStep has tried the capture. A failed attempt is not repeated; its
    // reason stays in _initialStateError for later restore requests.
    bool _captureInitialState = true;
    DynamicArray<uint8_t> _initialState;
    DynamicString _initialStateError;
};

// Runs after construction because the callbacks need a weak pointer to the finished shared object.
// The dispatcher handlers can capture this, since the dispatcher is a member and cannot outlive
// it.
void SceneDebuggerImpl::Init(SceneImpl* scene, const std::weak_ptr<SceneDebuggerImpl>& self) {
    _dispatcher.Register<SceneStepRequest>(
        [this](SceneImpl* target, SceneStepRequest&& request) { OnStepRequest(target, request); });
    _dispatcher.Register<SceneSyncRequest>(
        [this](SceneImpl* target, SceneSyncRequest&& request) { OnSyncRequest(target, request); });
    // The debugger's pre-step callback runs before every other one and its post-step callback
    // after every other one, so that a held step holds the whole step.
    // They hold the debugger only while they run: the scene frees a replaced debugger once no step
    // can reach it, and a callback that outlives it finds it gone.
    _preStepCallback = scene->RegisterPreStepCallback(
        "SceneDebugger",
        [self](const StepInfo& info) {
            if (const std::shared_ptr<SceneDebuggerImpl> debugger = self.lock()) {
                debugger->PreStep(info);
            }
        },
        INT_MIN);
    _postStepCallback = scene->RegisterPostStepCallback(
        "SceneDebugger",
        [self](const StepInfo& info) {
            if (const std::shared_ptr<SceneDebuggerImpl> debugger = self.lock()) {
                debugger->PostStep(info);
            }
        },
        INT_MAX);
}

void SceneDebuggerImpl::SetClock(std::function<double()> clock) {
    std::lock_guard<std::mutex> lock(_mutex);
    // An empty function brings back the steady clock. Times taken from the old clock have another
    // origin, so pacing restarts and the automatic sync counts its interval from the new clock's
    // present.
    _clock = clock ? std::move(clock) : MakeSteadyClock();
    ResetPacing();
    if (_autoSync) {
        _autoSync->lastSyncTime = _clock();
    }
}

void SceneDebuggerImpl::Detach(SceneImpl*) {
    // Cancelling the callbacks here would wait for a step running inside them, whose thread may
    // wait for the caller: Release cancels them on the stepping thread. With the server gone a
    // held step lets go within one slice.
    {
        std::lock_guard<std::mutex> lock(_serverMutex);
        _server = nullptr;
    }
    // Declared outside the lock's scope so that the queued messages are destroyed after
    // _inboxMutex is released.
    DynamicArray<std::unique_ptr<net::Message>> dropped;
    {
        std::lock_guard<std::mutex> lock(_inboxMutex);
        std::swap(dropped, _inbox);
    }
}

void SceneDebuggerImpl::Release(SceneImpl* scene) {
    {
        // The lock must end before the callbacks are cancelled: cancelling waits for a running
        // callback, and that callback may itself be waiting for _mutex.
        std::lock_guard<std::mutex> lock(_mutex);
        _autoSync.reset();
        CancelMeshQueries(scene);
    }
    if (scene != nullptr) {
        scene->CancelCallback(_preStepCallback);
        scene->CancelCallback(_postStepCallback);
    }
    _preStepCallback = CallbackHandle{};
    _postStepCallback = CallbackHandle{};
}

void SceneDebuggerImpl::CancelMeshQueries(SceneImpl* scene) {
    for (const auto& [handle, entry] : _meshQueries) {
        if (!entry.query.IsValid() || scene == nullptr) {
            continue;
        }
        // A destroyed actor took its queries with it.
        if (Actor* actor = scene->GetActor(ActorFromValue(handle))) {
            actor->CancelQuery(entry.query);
        }
    }
    // The entries go even when there is no scene to cancel queries on, so a later mesh sync starts
    // from nothing.
    _meshQueries.clear();
}

void SceneDebuggerImpl::UpdatePass(SceneImpl* scene) {
    _processing.Clear();
    {
        std::lock_guard<std::mutex> lock(_inboxMutex);
        // Swapping with the cleared buffer takes the whole queue at once and keeps _inboxMutex
        // free while handlers run. A message posted during dispatch waits for the next pass.
        std::swap(_inbox, _processing);
    }
    for (const std::unique_ptr<net::Message>& message : _processing) {
        if (!_dispatcher.Dispatch(scene, *message)) {
            TARVO_LOG_WARNING("[SceneDebugger] Received message of unknown type `%s`. Ignoring it.",
                              message->GetTypeInfo()->_nameWithNamespace);
        }
    }
    if (_autoSync && _stepCount != _autoSync->lastSyncStep) {
        const double now = _clock();
        // Returning leaves lastSyncStep untouched, so a skipped state stays due and a later pass
        // sends the newest one, even while the scene is paused. With an interval of 0.5 and a last
        // sync at 2.0, a pass at 2.3 skips and one at 2.6 sends. A client with unread bytes is
        // skipped whatever the interval.
        if ((_autoSync->interval != 0.0f && now - _autoSync->lastSyncTime < _autoSync->interval) || IsClientBehind()) {
            return;
        }
        const AutoSync settings = *_autoSync;
        // No request asked for this reply, so it carries request id 0.
        SendSyncReply(scene, settings.syncActors, settings.syncDebugDraw, settings.syncMeshes, settings.useVisualMesh,
                      0);
        _autoSync->lastSyncTime = now;
        _autoSync->lastSyncStep = _stepCount;
    }
}

// Applies the parts of a request in a fixed order: mode, single step, restore. A request with both
// Play and stepForward therefore ends in Pause with one step allowed. Errors are written into the
// reply and reach the viewer only if it asked for one.
void SceneDebuggerImpl::OnStepRequest(SceneImpl* scene, const SceneStepRequest& request) {
    SceneStepReply reply;
    reply.requestId = request.requestId;
    reply.scene = request.scene;
    if (request.mode) {
        // Repeating the current mode keeps the pacing, so a viewer that resends Play does not
        // disturb the running schedule.
        if (*request.mode != _stepMode.load()) {
            ResetPacing();
        }
        _stepMode = *request.mode;
        _stepOnce = false;
    }
    if (request.stepForward) {
        ResetPacing();
        _stepMode = StepMode::Pause;
        _stepOnce = true;
    }
    if (request.restoreInitialState) {
        // Empty bytes have two causes: the capture failed and left a reason, or it has not
        // happened yet, as when a restore arrives while the very first step is still held.
        if (_initialState.empty() && !_initialStateError.empty()) {
            reply.error = FormatString("Failed to restore state because the initial capture failed. Reason: %s",
                                       _initialStateError.c_str());
        } else if (_initialState.empty()) {
            reply.error = "Initial scene state is not available";
        } else {
            Error error;
            scene->RestoreStateFromBytes(Span<const uint8_t>(_initialState.data(), _initialState.size()), error);
            if (!error.IsOK()) {
                reply.error = FormatString("Failed to restore initial scene state. Reason: %s", error.GetMessage());
            } else {
                ResetPacing();
                // An automatic sync then reports the restored state.
                ++_stepCount;
            }
        }
    }
    if (request.sendReply) {
        Send(reply);
    }
}

// Handles three cases: auto sync switched off, switched on or changed, and left alone for a
// one-time sync. Settings are replaced before the reply is sent, so that reply already carries the
// new mesh version.
void SceneDebuggerImpl::OnSyncRequest(SceneImpl* scene, const SceneSyncRequest& request) {
    bool dropMeshQueries = false;
    bool syncMeshes = request.syncMeshes;
    if (request.enableAutoSync && !*request.enableAutoSync) {
        _autoSync.reset();
        dropMeshQueries = true;
    } else if (request.enableAutoSync) {
        bool meshesInvalid = false;
        if (!_autoSync) {
            meshesInvalid = request.syncMeshes;
        } else {
            // Meshes the viewer holds are stale if the other kind of mesh is now wanted, or if
            // mesh syncing resumes after a pause in it. Changing only the interval keeps the
            // version, and connectivity is not sent again.
            meshesInvalid = request.useVisualMesh != _autoSync->useVisualMesh ||
                            (request.syncMeshes && !_autoSync->syncMeshes);
        }
        if (meshesInvalid) {
            ++_meshVersionCounter;
            CancelMeshQueries(scene);
        }
        AutoSync settings;
        settings.interval = request.syncInterval;
        settings.syncActors = request.syncActors;
        settings.syncDebugDraw = request.syncDebugDraw;
        settings.syncMeshes = request.syncMeshes;
        settings.useVisualMesh = request.useVisualMesh;
        settings.lastSyncTime = _clock();
        // The current state counts as reported, so without a reply to this request the first
        // automatic sync comes only after the next step or restore.
        settings.lastSyncStep = _stepCount;
        _autoSync = settings;
    } else {
        // A one-time sync never carries meshes: the viewer would have no version to hold them by.
        syncMeshes = false;
    }
    if (request.sendReply) {
        SendSyncReply(scene, request.syncActors, request.syncDebugDraw, syncMeshes, request.useVisualMesh,
                      request.requestId);
    }
    // Dropped after the reply because a request that turns auto sync off may still ask for one
    // last set of meshes, which needs the queries.
    if (dropMeshQueries) {
        CancelMeshQueries(scene);
    }
}

// Brings the map in line with the scene's actors by mark and sweep: clear all marks, mark or add
// each actor found, then erase what stayed unmarked. It must run before AppendActorMesh, which
// sends nothing for an actor without an entry.
void SceneDebuggerImpl::UpdateMeshQueries(SceneImpl* scene, bool useVisualMesh) {
    for (auto& [handle, entry] : _meshQueries) {
        entry.seen = false;
    }
    scene->ForEachActor([&](Actor* actor) {
        const uint64_t handle = actor->GetHandle().value;
        auto found = _meshQueries.find(handle);
        if (found != _meshQueries.end()) {
            found->second.seen = true;
            return;
        }
        MeshQueryEntry entry;
        entry.seen = true;
        if (actor->GetType() == ActorType::Rigid) {
            // A rigid actor's mesh never changes: it goes once, in the actor's own frame.
            const MeshDataView visual = actor->GetVisualMesh();
            entry.useVisualMesh = useVisualMesh && !visual.coordinates.empty() && !visual.connectivity.empty();
        } else {
            Error error;
            if (useVisualMesh) {
                entry.query = actor->RegisterQueryAndCompute(QueryType::VisualNodePositions, error);
                entry.useVisualMesh = error.IsOK() && entry.query.IsValid();
            }
            // Reached when surface meshes were asked for or the visual query failed. If the
            // surface query fails too, the entry stays with an invalid query, so the actor is
            // listed without mesh data and is not tried again while the entry lives.
            if (!entry.useVisualMesh) {
                Error surfaceError;
                entry.query = actor->RegisterQueryAndCompute(QueryType::SurfaceNodePositions, surfaceError);
                if (!surfaceError.IsOK()) {
                    entry.query = QueryHandle{};
                }
            }
        }
        _meshQueries.emplace(handle, entry);
    });
    for (auto it = _meshQueries.begin(); it != _meshQueries.end();) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        if (it->second.query.IsValid()) {
            if (Actor* actor = scene->GetActor(ActorFromValue(it->first))) {
                actor->CancelQuery(it->second.query);
            }
        }
        // Erasing returns the next iterator, and the loop header does not advance, so no entry is
        // skipped.
        it = _meshQueries.erase(it);
    }
}

void SceneDebuggerImpl::AppendActorMesh(Actor* actor, SceneSyncReply& reply) {
    // Added before any early return so that the ranges stay parallel to reply.actors: entry i
    // describes actor i, and an actor with nothing to send keeps default ranges.
    protocol::MeshSyncRanges& ranges = reply.actorMeshRanges->emplace_back();
    const auto found = _meshQueries.find(actor->GetHandle().value);
    if (found == _meshQueries.end()) {
        return;
    }
    MeshQueryEntry& entry = found->second;
    const bool isRigid = actor->GetType() == ActorType::Rigid;
    // The viewer already holds both parts of a rigid mesh; its movement is carried by the position
    // and rotation in the actor data.
    if (isRigid && entry.meshSent) {
        return;
    }
    const MeshDataView mesh = entry.useVisualMesh ? actor->GetVisualMesh() : actor->GetSurfaceMesh();
    if (mesh.connectivity.empty()) {
        return;
    }
    Span<const float> coordinates = mesh.coordinates;
    if (!isRigid) {
        if (!entry.query.IsValid()) {
            return;
        }
        Error error;
        coordinates = entry.useVisualMesh ? actor->GetVisualNodePositions(error) : actor->GetSurfaceNodePositions(error);
        if (!error.IsOK() || coordinates.empty()) {
            return;
        }
    }
    protocol::MeshSyncData& data = *reply.meshData;
    const int coordinatesBegin = static_cast<int>(data.coordinates.size());
    AppendSpan(data.coordinates, coordinates);
    // Ranges count floats, not points, and the end is exclusive. With 30 floats already in the
    // buffer, an actor of 8 nodes adds 24 and gets {30, 54}.
    ranges.coordinatesRange = {coordinatesBegin, static_cast<int>(data.coordinates.size())};
    if (!entry.meshSent) {
        const int connectivityBegin = static_cast<int>(data.connectivity.size());
        AppendSpan(data.connectivity, mesh.connectivity);
        ranges.connectivityRange = {connectivityBegin, static_cast<int>(data.connectivity.size())};
    }
    // Set only after the data was appended. An actor whose positions were not available this time
    // returned earlier and still gets its connectivity in a later sync.
    entry.meshSent = true;
}

void SceneDebuggerImpl::SendSyncReply(SceneImpl* scene, bool syncActors, bool syncDebugDraw, bool syncMeshes,
                                      bool useVisualMesh, uint64_t requestId) {
    SceneSyncReply reply;
    reply.requestId = requestId;
    reply.scene = _sceneHandle;
    // Mesh ranges are matched to actors by index, so meshes are left out when the actors
    // themselves are not sent.
    const bool meshes = syncActors && syncMeshes;
    if (meshes) {
        UpdateMeshQueries(scene, useVisualMesh);
    }
    if (syncActors) {
        // Created even if the scene has no actors, so an empty list differs from actors that were
        // not requested.
        reply.actors.emplace();
        if (meshes) {
            reply.meshData.emplace();
            reply.actorMeshRanges.emplace();
            reply.meshVersionCounter = _meshVersionCounter;
        }
        scene->ForEachActor([&](Actor* actor) {
            protocol::ActorSyncData& data = reply.actors->emplace_back();
            data.type = actor->GetType();
            data.handle = actor->GetHandle();
            const char* name = actor->GetName();
            data.name = name != nullptr ? name : "";
            const TransformRT transform = actor->GetRootTransform();
            data.position = {transform.translation[0], transform.translation[1], transform.translation[2]};
            data.rotation = {transform.rotation.x, transform.rotation.y, transform.rotation.z, transform.rotation.w};
            data.isStatic = actor->IsStatic();
            // A link or a skinned soft part names the robot it belongs to; every other actor
            // stands alone.
            data.parent = ActorHandle{};
            if (actor->IsNestedLinkActor() || actor->IsNestedSoftActor()) {
                Error error;
                data.parent = actor->GetArticulatedActor(error);
                TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
            }
            if (meshes) {
                AppendActorMesh(actor, reply);
            }
        });
    }
    if (syncDebugDraw) {
        const DebugDrawPrimitives primitives = scene->GetDebugDraw()->Collect();
        protocol::DbgDrawData& draw = reply.debugDraw.emplace();
        AppendPoints(draw.lineVertices.positions, primitives.linePositions);
        AppendColors(draw.lineVertices.colors, primitives.lineColors);
        AppendPoints(draw.spheres.positions, primitives.spherePositions);
        AppendSpan(draw.spheres.radii, primitives.sphereRadii);
        AppendColors(draw.spheres.colors, primitives.sphereColors);
    }
    Send(reply);
}

void SceneDebuggerImpl::PaceToClock(SceneImpl* scene, double dt) {
    if (!_playStartTime) {
        _playStartTime = _clock();
    }
    while (_stepMode.load() == StepMode::Play && IsClientConnected()) {
        // A restore served below restarts the pacing.
        if (!_playStartTime) {
            _playStartTime = _clock();
        }
        const double ahead = _simulatedSincePlay - (_clock() - *_playStartTime);
        if (ahead <= kCaughtUpSeconds) {
            break;
        }
        // A sleep may last longer than asked, so sleeping stops some way before the target and the
        // rest is spent polling.
        if (ahead > kSleepAheadSeconds) {
            std::this_thread::sleep_for(kHoldSlice);
        }
        if (ahead > kServeAheadSeconds) {
            UpdatePass(scene);
        }
    }
    // A request served during the wait may have paused the scene; such a step is about to be held
    // and must not be timed as a played one.
    if (_stepMode.load() == StepMode::Play) {
        _lastStepStartTime = _clock();
        _lastStepSize = dt;
    }
}

// Each round sleeps one slice and then serves the queue, so a request is noticed within about a
// millisecond plus the time to handle it. The body runs before the test, since the caller has just
// checked the same condition.
void SceneDebuggerImpl::HoldWhilePaused(SceneImpl* scene) {
    do {
        std::this_thread::sleep_for(kHoldSlice);
        UpdatePass(scene);
    } while (_stepMode.load() == StepMode::Pause && !_stepOnce && IsClientConnected() && !HoldDeadlinePassed());
}

void SceneDebuggerImpl::PreStep(const StepInfo& info) {
    std::lock_guard<std::mutex> lock(_mutex);
    SceneImpl* scene = VerifiedCast<SceneImpl*>(info.scene);
    const double now = _clock();
    // The last step took longer than it simulated: pacing starts over rather than rush to catch up.
    if (_stepMode.load() == StepMode::Play && _lastStepStartTime && _lastStepSize &&
        now - *_lastStepStartTime > *_lastStepSize) {
        ResetPacing();
    }
    // Requests are served before the mode is read, so a Play or single step that is already queued
    // takes effect on this step.
    UpdatePass(scene);
    if (_stepMode.load() == StepMode::Play && !_stepOnce && std::isfinite(info.dt)) {
        PaceToClock(scene, info.dt);
    } else {
        // An unpaced step leaves no start time behind, so the overrun test above cannot compare
        // against a step from before a pause.
        _lastStepStartTime.reset();
        _lastStepSize.reset();
    }
    // Tested again after pacing, because a pause received there must hold this same step rather
    // than the next.
    if (_stepMode.load() == StepMode::Pause && !_stepOnce && IsClientConnected() && !HoldDeadlinePassed()) {
        HoldWhilePaused(scene);
        // Time spent held must not count as elapsed play time, or the steps after it would run
        // without waiting.
        ResetPacing();
    } else if (_stepOnce) {
        ResetPacing();
    }
    _stepOnce = false;
    // Comes after any hold and just before the step itself, so the saved state is the one the
    // first debugged step starts from.
    if (_captureInitialState) {
        Error error;
        scene->CaptureStateToBytes(_initialState, error);
        if (!error.IsOK()) {
            _initialState.Clear();
            _initialStateError = error.GetMessage();
        } else {
            _initialStateError.clear();
        }
        _captureInitialState = false;
    }
}

void SceneDebuggerImpl::PostStep(const StepInfo& info) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Raised before UpdatePass so that the automatic sync sees a new state and can report the step
    // just finished.
    ++_stepCount;
    // Adding an infinite or NaN dt would spoil the simulated total for every later step, so pacing
    // starts over instead.
    if (!std::isfinite(info.dt)) {
        ResetPacing();
    } else if (_stepMode.load() == StepMode::Play) {
        _simulatedSincePlay += info.dt;
    }
    UpdatePass(VerifiedCast<SceneImpl*>(info.scene));
}

} // namespace

// Sends a message and drops a client that has stopped reading. The client is kept if its queue was
// empty beforehand, however large this message is; otherwise the larger of the counts before and
// after sending is held against the limit.
void SendToViewer(net::MessageServer& server, uint32_t client, const net::Message& message) {
    const size_t before = server.GetQueuedBytes(client);
    (void)server.SendTo(client, message);
    const size_t queued = server.GetQueuedBytes(client);
    // One large message alone in the queue is no sign of a viewer that stopped reading.
    if (before > 0 && std::max(before, queued) > kMaxViewerQueuedBytes) {
        // The warning is logged only if this call closed the client, so a client that is already
        // closed is not reported again.
        if (server.GetSocket().CloseClient(client)) {
            TARVO_LOG_WARNING(
                "[SceneDebugger] The viewer left %zu bytes unread, more than the %zu allowed; dropping it.",
                std::max(before, queued), kMaxViewerQueuedBytes);
        }
    }
}

std::shared_ptr<SceneDebugger> CreateSceneDebugger(uint32_t client, SceneImpl* scene, net::MessageServer& server,
                                                   std::shared_ptr<ViewerActivity> activity) {
    auto debugger = std::make_shared<SceneDebuggerImpl>(client, scene, server, std::move(activity));
    TARVO_ASSERT(scene != nullptr);
    TARVO_ASSERT_MSG(client != 0, "Invalid ClientId{}");
    TARVO_ASSERT_MSG(scene == nullptr || scene->GetHandle().IsValid(), "Invalid SceneHandle");
    if (scene != nullptr) {
        // Init receives the shared pointer as a weak one, so the callbacks it registers do not
        // keep the debugger alive.
        debugger->Init(scene, debugger);
    }
    return debugger;
}

} // namespace tarvo::dbg
