/*
 * Offers the listed scenes to a remote or in-process viewer through a message server and forwards
 * log lines to it, for one active viewer at a time. When a viewer connects, every listed scene
 * gets its own debugger and the viewer receives a Welcome naming the scenes; its step and sync
 * requests are then looked up by scene handle and posted to that scene's debugger. Scenes may be
 * added or removed before or after the start, but the coordinate space must be set before it.
 * Network callbacks and API calls meet in one state guarded by a mutex, while log forwarding and
 * ping replies go straight to the message server.
 */
#include "context/tarvo_debug_server.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "tarvo_core/net/message_server.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_debug_protocol.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_scene_debugger.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {

DebugServer::~DebugServer() = default;

namespace dbg {

namespace {

// The UDP port on which started TCP servers answer discovery probes.
constexpr uint16_t kDiscoveryPort = 7330;
constexpr std::chrono::seconds kFirstRequestTimeout{5};
// A TCP viewer that holds a step this long past its last step request is dropped: a peer that
// only pings would hold every scene for as long as it stays.
constexpr std::chrono::seconds kHoldDeadline{5};

// Set on a thread while the forwarding sink broadcasts: a line logged from inside that broadcast
// (by the transport, say) is printed but not sent again, which would recurse or deadlock.
thread_local bool t_inLogBroadcast = false;

// Couples the scene list to the transport. The message server's handlers, the client callback and
// the log sink all capture this, so the destructor calls Stop, which has no effect if the server
// was already stopped.
class DebugServerImpl final : public DebugServerInternal {
public:
    DebugServerImpl() = default;
    ~DebugServerImpl() override { Stop(); }

    void Start(uint16_t port) override { StartImpl(port, false); }
    void StartInProc() override { StartImpl(0, true); }
    void Stop() override;
    bool HasStarted() const override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        return _state.hasStarted;
    }
    bool HasClient() const override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        return _state.activeClient != 0;
    }
    uint16_t GetPort() const override { return _messageServer.GetPort(); }
    void SetCoordinateSpace(const CoordinateSpace& space) override;
    void AddScene(Scene* scene) override;
    void RemoveScene(Scene* scene) override;
    net::MessageServer* GetMessageServer() override { return &_messageServer; }

    // Compares addresses and never dereferences the argument, unlike FindScene, which reads the
    // handle of each listed scene. Null is never listed.
    bool Lists(const Scene* scene) const {
        if (scene == nullptr) {
            return false;
        }
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        for (const SceneEntry& entry : _state.scenes) {
            if (entry.scene == scene) {
                return true;
            }
        }
        return false;
    }

private:
    struct SceneEntry {
        // Not owned. FindScene and BuildServerLabel read through this pointer for every entry, so
        // a scene must leave the list through RemoveScene before it is destroyed.
        SceneImpl* scene = nullptr;
        // The debugger made for the connected viewer; empty while none is connected.
        std::shared_ptr<SceneDebugger> debugger;
    };

    struct State {
        // In the order of AddScene.
        DynamicArray<SceneEntry> scenes;
        // Never 0 for a real client.
        uint32_t activeClient = 0;
        // Shared by the active client's debuggers.
        std::shared_ptr<ViewerActivity> activity;
        // Copied into each Welcome. SetCoordinateSpace can replace it only while the server is
        // stopped.
        CoordinateSpace coordinateSpace{CoordinateSpaceAxes::RUB, 1.0};
        // Stays true across Stop, so a later start does not register the message types a second
        // time.
        bool protocolRegistered = false;
        bool hasStarted = false;
        // Meaningful only while hasStarted is true. It decides whether a repeated start matches
        // the running transport and which hold deadline a new viewer gets.
        bool isInProcSocket = false;
        // The sink in force before the start (empty: the default), put back by Stop.
        log_impl::LogFn sinkBeforeStart;
    };

    void StartImpl(uint16_t port, bool inProc);
    void RegisterProtocol();
    template <typename Request, typename Reply> void RegisterSceneRequest();
    void OnClientEvent(uint32_t client, net::ClientEvent event);
    void ForwardLogLine(LogChannel channel, const char* message, const char* file, int line);
    static int FindScene(const State& state, SceneHandle handle);
    std::string BuildServerLabel() const;
    void AttachDebugger(SceneEntry& entry, uint32_t client);
    static void DetachDebugger(SceneEntry& entry);
    // Under the mutex: no client is active any more.
    void DetachAll() {
        _state.activeClient = 0;
        _state.activity.reset();
        for (SceneEntry& entry : _state.scenes) {
            DetachDebugger(entry);
        }
    }

    net::MessageServer _messageServer;
    // Guards _state, and is mutable so that the const getters can lock it. Helpers such as
    // FindScene, BuildServerLabel, AttachDebugger and DetachAll do not lock it themselves: their
    // callers must already hold it.
    mutable std::recursive_mutex _mutex;
    State _state;
};

void DebugServerImpl::StartImpl(uint16_t port, bool inProc) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_state.protocolRegistered) {
        RegisterProtocol();
        // The version is set once the message types are registered, and before the transport first
        // starts.
        _messageServer.SetVersion(_messageServer.CalcProtocolVersionHash());
        _state.protocolRegistered = true;
    }
    const State& state = _state;
    // A second start on the same transport changes nothing, and its port is ignored: Start(7000)
    // followed by Start(7001) leaves the first one running.
    if (state.hasStarted) {
        TARVO_ASSERT_MSG(state.isInProcSocket == inProc,
                         "DebugServer already started with a different transport; call Stop() before switching "
                         "transports.");
        return;
    }
    // Set before the transport starts, so that the first connection is not missed. An event from
    // another thread waits for _mutex until this method has set isInProcSocket, which
    // OnClientEvent reads.
    _messageServer.SetClientCallback(
        [this](uint32_t client, net::ClientEvent event) { OnClientEvent(client, event); });
    const std::string label = BuildServerLabel();
    if (inProc) {
        _messageServer.StartInProc(1, label);
    } else {
        _messageServer.SetDiscoveryPort(kDiscoveryPort);
        // A viewer holds every scene from its Welcome on: one that asks for nothing within this
        // time is let go, so that a silent connection neither freezes the scenes nor keeps the
        // real viewer out.
        _messageServer.SetFirstFrameTimeout(kFirstRequestTimeout);
        _messageServer.Start(port, 1, label);
    }
    {
        // The sink as installed, not the wrapper GetLogFn hands out: an empty slot is put back as
        // the default sink.
        std::lock_guard<std::recursive_mutex> logLock(log_impl::GetLogMutexRef());
        _state.sinkBeforeStart = log_impl::GetLogFnRef();
    }
    // Installed after the transport has started and the old sink has been saved. Lines logged
    // during the start therefore still go to the old sink.
    Context::SetLogCallbackInternal([this](LogChannel channel, const char* message, const char* file, int line) {
        ForwardLogLine(channel, message, file, line);
    });
    _state.hasStarted = true;
    _state.isInProcSocket = inProc;
}

// Undoes StartImpl but keeps the scene list, the coordinate space and the registered protocol, so
// the server can be started again with the same scenes.
void DebugServerImpl::Stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (!_state.hasStarted) {
            return;
        }
        // The log sink goes first, so that lines logged from here on no longer reach
        // ForwardLogLine through the installed sink.
        Context::SetLogCallbackInternal(std::move(_state.sinkBeforeStart));
        _state.sinkBeforeStart = nullptr;
        // With the callback gone, disconnects caused by stopping the transport are not reported,
        // so the viewer's debuggers are detached here instead.
        _messageServer.SetClientCallback(nullptr);
        if (_state.activeClient != 0) {
            DetachAll();
        }
        _state.hasStarted = false;
        _state.isInProcSocket = false;
    }
    // Outside the lock: a network thread waiting for it must be able to finish.
    _messageServer.Stop();
}

// A space that fails validation, or one given after the start, leaves the old value in place. Each
// assert is followed by an ordinary check, so the refusal holds even when the assert does not end
// the program.
void DebugServerImpl::SetCoordinateSpace(const CoordinateSpace& space) {
    Error error;
    space.Validate(error);
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    if (!error.IsOK()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const State& state = _state;
    TARVO_ASSERT_MSG(!state.hasStarted, "DebugServer::SetCoordinateSpace must be called before Start().");
    if (state.hasStarted) {
        return;
    }
    _state.coordinateSpace = space;
}

void DebugServerImpl::RegisterProtocol() {
    // Types registered without a handler are those the server sends; those with a handler are
    // requests it receives.
    _messageServer.Register<protocol::LogMessage>();
    _messageServer.Register<protocol::PingReply>();
    // Answered at once, without the mutex. A ping is not noted in the viewer's activity, so it
    // does not count as a step request.
    _messageServer.Register<protocol::PingRequest>([this](unsigned int client, protocol::PingRequest&& request) {
        SendToViewer(_messageServer, client, protocol::PingReply(request));
    });
    _messageServer.Register<protocol::SceneAddRemove>();
    _messageServer.Register<protocol::SceneStepReply>();
    RegisterSceneRequest<protocol::SceneStepRequest, protocol::SceneStepReply>();
    _messageServer.Register<protocol::SceneSyncReply>();
    RegisterSceneRequest<protocol::SceneSyncRequest, protocol::SceneSyncReply>();
    _messageServer.Register<protocol::WelcomeMessage>();
}

// Installs one handler that either hands the request to the scene's debugger, which then owns it,
// or answers with an error reply carrying the same request id and scene, so that the viewer can
// match the two.
template <typename Request, typename Reply> void DebugServerImpl::RegisterSceneRequest() {
    _messageServer.Register<Request>([this](unsigned int client, Request&& received) {
        auto request = std::make_unique<Request>(std::move(received));
        const SceneHandle scene = request->scene;
        const uint64_t requestId = request->requestId;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            // Only step requests from the active viewer count as activity. Sync requests do not,
            // nor does a late request from a viewer that has been replaced.
            if constexpr (std::is_same_v<Request, protocol::SceneStepRequest>) {
                if (client == _state.activeClient && _state.activity != nullptr) {
                    _state.activity->NoteStepRequest();
                }
            }
            const int index = FindScene(_state, scene);
            // A listed scene without a debugger: Stop has detached them and the transport has not
            // ended yet. Answered like an unknown scene, so that the viewer is not left waiting.
            if (index >= 0 && _state.scenes[index].debugger) {
                // Posted while the mutex is held, so the debugger cannot be detached between the
                // check and the call.
                _state.scenes[index].debugger->PostMessage(std::move(request));
                return;
            }
        }
        Reply reply;
        reply.requestId = requestId;
        reply.scene = scene;
        reply.error = "No such scene";
        _messageServer.SendTo(client, reply);
    });
}

void DebugServerImpl::OnClientEvent(uint32_t client, net::ClientEvent event) {
    TARVO_ASSERT_MSG(client != 0, "Invalid ClientId");
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    switch (event) {
    case net::ClientEvent::Disconnected:
        // The next viewer may have been let in before the last one's end is reported: its
        // debuggers stay.
        if (client != _state.activeClient) {
            // For example, if client 7 has connected and the end of client 6 is reported
            // afterwards, 6 differs from activeClient and nothing is detached.
            break;
        }
        DetachAll();
        break;
    case net::ClientEvent::Connected: {
        // A debugger replaced without being detached would keep its callbacks in the scene.
        DetachAll();
        // The order matters: DetachAll clears both activeClient and activity, so they are set
        // after it, and AttachDebugger passes activity to each new debugger, so it must exist
        // before the loop.
        _state.activeClient = client;
        _state.activity = std::make_shared<ViewerActivity>(_state.isInProcSocket
                                                               ? std::chrono::steady_clock::duration::zero()
                                                               : std::chrono::steady_clock::duration(kHoldDeadline));
        protocol::WelcomeMessage welcome;
        welcome.scenes.handles.Reserve(_state.scenes.size());
        welcome.scenes.names.Reserve(_state.scenes.size());
        for (SceneEntry& entry : _state.scenes) {
            AttachDebugger(entry, client);
            // Handles and names are parallel arrays: the entry at one index in both describes the
            // same scene. A null name is sent as an empty string to keep them aligned.
            welcome.scenes.handles.push_back(entry.scene->GetHandle());
            const char* name = entry.scene->GetName();
            welcome.scenes.names.emplace_back(name != nullptr ? name : "");
        }
        welcome.coordinateSpace = _state.coordinateSpace;
        _messageServer.SendTo(client, welcome);
        break;
    }
    default:
        break;
    }
}

// Prints through the default sink rather than the one saved at the start, so a custom sink
// receives no lines while the server is running. It does not take _mutex.
void DebugServerImpl::ForwardLogLine(LogChannel channel, const char* message, const char* file, int line) {
    log_impl::DefaultLogFn(channel, message != nullptr ? message : "", file, line);
    if (t_inLogBroadcast) {
        return;
    }
    protocol::LogMessage forwarded;
    forwarded.channel = channel;
    forwarded.message = message != nullptr ? message : "";
    forwarded.file = file != nullptr ? file : "";
    forwarded.line = line;
    // The flag is per thread, so lines logged by other threads during this broadcast are still
    // forwarded.
    t_inLogBroadcast = true;
    _messageServer.Broadcast(forwarded);
    t_inLogBroadcast = false;
}

// Returns an index into state.scenes, or -1. The index is valid only while the mutex stays held,
// since removing a scene shifts the later ones.
int DebugServerImpl::FindScene(const State& state, SceneHandle handle) {
    for (size_t i = 0; i < state.scenes.size(); ++i) {
        if (state.scenes[i].scene->GetHandle() == handle) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Names the scene with the highest handle whose name does not start with an underscore. With "a"
// (handle 1), "b" (2) and "_c" (3) the result is "b (and 2 others)". If only "_c" is listed it is
// "1 scene", and an empty list gives "0 scenes".
std::string DebugServerImpl::BuildServerLabel() const {
    const char* chosenName = nullptr;
    uint64_t chosenHandle = 0;
    for (const SceneEntry& entry : _state.scenes) {
        const char* name = entry.scene->GetName();
        if (name == nullptr || name[0] == '\0') {
            // An empty or null name still competes for the label under this text, unlike a name
            // with a leading underscore.
            name = "unnamed";
        }
        const uint64_t handle = entry.scene->GetHandle().value;
        if (name[0] != '_' && handle > chosenHandle) {
            chosenName = name;
            chosenHandle = handle;
        }
    }
    const int count = static_cast<int>(_state.scenes.size());
    if (chosenName != nullptr) {
        return count == 1 ? std::string(chosenName) : FormatString("%s (and %d others)", chosenName, count - 1);
    }
    return FormatString("%d scene%s", count, count == 1 ? "" : "s");
}

void DebugServerImpl::AttachDebugger(SceneEntry& entry, uint32_t client) {
    entry.debugger = CreateSceneDebugger(client, entry.scene, _messageServer, _state.activity);
    entry.scene->SetDebugger(entry.debugger);
}

void DebugServerImpl::DetachDebugger(SceneEntry& entry) {
    if (!entry.debugger) {
        return;
    }
    // Detach needs the live debugger and its scene, so it runs before the entry's reference is
    // dropped and the scene's debugger is cleared.
    entry.debugger->Detach(entry.scene);
    entry.debugger.reset();
    entry.scene->SetDebugger(nullptr);
}

// Before the start this only records the scene: StartImpl builds the label and OnClientEvent
// attaches the debugger later. With a viewer connected, both are done here and the viewer is told.
void DebugServerImpl::AddScene(Scene* scene) {
    TARVO_ASSERT(scene != nullptr);
    if (scene == nullptr) {
        return;
    }
    SceneImpl* impl = VerifiedCast<SceneImpl*>(scene);
    const SceneHandle handle = impl->GetHandle();
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const State& state = _state;
    TARVO_ASSERT_MSG(FindScene(state, handle) == -1, "Already added");
    if (FindScene(state, handle) != -1) {
        return;
    }
    _state.scenes.push_back(SceneEntry{impl, nullptr});
    if (!_state.hasStarted) {
        return;
    }
    _messageServer.SetLabel(BuildServerLabel());
    if (_state.activeClient == 0) {
        return;
    }
    // Taken after push_back, which may move the entries.
    SceneEntry& entry = _state.scenes.back();
    AttachDebugger(entry, _state.activeClient);
    // The new scene begins with a pause request. It is posted under the mutex and before the
    // viewer hears of the scene, so it comes ahead of any request the viewer sends for it. No
    // viewer asked for it, hence id 0 and no reply.
    auto pause = std::make_unique<protocol::SceneStepRequest>();
    pause->requestId = 0;
    pause->scene = handle;
    pause->mode = StepMode::Pause;
    pause->sendReply = false;
    entry.debugger->PostMessage(std::move(pause));
    protocol::SceneAddRemove added;
    added.scene = handle;
    added.name = impl->GetName();
    added.wasAdded = true;
    _messageServer.Broadcast(added);
}

void DebugServerImpl::RemoveScene(Scene* scene) {
    TARVO_ASSERT(scene != nullptr);
    if (scene == nullptr) {
        return;
    }
    SceneImpl* impl = VerifiedCast<SceneImpl*>(scene);
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const int idx = FindScene(_state, impl->GetHandle());
    TARVO_ASSERT_MSG(idx >= 0, "Unknown scene");
    if (idx < 0) {
        return;
    }
    // The viewer is told while the scene is still listed; the debugger is detached and the entry
    // erased afterwards.
    if (_state.hasStarted && _state.activeClient != 0) {
        protocol::SceneAddRemove removed;
        removed.scene = impl->GetHandle();
        removed.name = impl->GetName();
        removed.wasAdded = false;
        _messageServer.Broadcast(removed);
    }
    DetachDebugger(_state.scenes[idx]);
    _state.scenes.erase(_state.scenes.begin() + idx);
    if (_state.hasStarted) {
        // Rebuilt after the erase, so that neither the name nor the count includes the removed
        // scene.
        _messageServer.SetLabel(BuildServerLabel());
    }
}

} // namespace

std::unique_ptr<DebugServerInternal> CreateDebugServer(Context* context) {
    // The cast serves only to check the context's type; its result is not kept, and the server
    // stores no reference to the context.
    VerifiedCast<ContextImpl*>(context);
    return std::make_unique<DebugServerImpl>();
}

bool ListsScene(const DebugServerInternal& server, const Scene* scene) {
    // The cast is unchecked, so the server must be one made by CreateDebugServer.
    return static_cast<const DebugServerImpl&>(server).Lists(scene);
}

} // namespace dbg
} // namespace tarvo
