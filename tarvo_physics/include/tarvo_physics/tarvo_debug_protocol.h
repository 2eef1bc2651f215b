#pragma once

#include <cstdint>
#include <optional>

#include "tarvo_core/net/message.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/debug_view_types.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"

// What the engine's debug server and a viewer say to each other (tarvo_debug_server.h). Each
// message travels as its registered type id and the byte form of its reflected fields, so the
// registered names, the fields, their order and their types below are the protocol: a viewer that
// registers these same classes computes the same protocol version
// (MessageServer::CalcProtocolVersionHash, net::CalcProtocolVersion) and may connect.
//
// A received message is built by its default constructor and then filled from the payload:
// members that are not reflected (SceneRequest::sendReply, PingReply::localTimeNs) keep what that
// constructor gives them.
namespace tarvo::dbg {

// How a scene debugger lets steps through: held until told otherwise, paced to the clock, or at
// once.
enum class StepMode : int32_t {
    Pause = 0,
    Play = 1,
    FastForward = 2,
};

namespace protocol {

// One line of the engine log, as the log sink received it.
class TARVO_PHYSICS_API LogMessage : public net::Message {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    LogChannel channel = LogChannel::Info;
    // With its trailing line break.
    DynamicString message;
    DynamicString file;
    int32_t line = 0;
};

class TARVO_PHYSICS_API PingRequest : public net::RequestMessage {
public:
    // sendTimeNs: the steady clock now.
    PingRequest();
    TARVO_NET_MESSAGE_OVERRIDES()

    // Steady-clock nanoseconds at the sender.
    uint64_t sendTimeNs = 0;
};

class TARVO_PHYSICS_API PingReply : public net::ReplyMessage {
public:
    PingReply();
    // The answer to request: its requestId and sendTimeNs.
    explicit PingReply(const PingRequest& request);
    PingReply(const PingReply& other);
    PingReply& operator=(const PingReply& other) = default;
    TARVO_NET_MESSAGE_OVERRIDES()

    uint64_t sendTimeNs = 0;
    // Not sent: the steady clock when this object was made, so on the receiving side the arrival
    // time, and localTimeNs - sendTimeNs the whole round trip.
    uint64_t localTimeNs = 0;
};

// A scene was listed (wasAdded) or is about to go.
class TARVO_PHYSICS_API SceneAddRemove : public net::Message {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    SceneHandle scene;
    DynamicString name;
    bool wasAdded = false;
};

// The base of the requests addressed to one scene's debugger.
class TARVO_PHYSICS_API SceneRequest : public net::RequestMessage {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    SceneHandle scene;
    // Not sent: requests decoded from a connection always want their reply; only the server's own
    // pause request for a newly added scene goes unanswered.
    bool sendReply = true;
};

// Applied in field order: mode, then stepForward, then restoreInitialState.
class TARVO_PHYSICS_API SceneStepRequest : public SceneRequest {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    std::optional<StepMode> mode;
    // Pause and let exactly one step run.
    bool stepForward = false;
    // Restore the state captured just before the first step the debugger let through.
    bool restoreInitialState = false;
};

class TARVO_PHYSICS_API SceneSyncRequest : public SceneRequest {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    // Present: automatic replies on or off. Absent: one reply now, never with meshes.
    std::optional<bool> enableAutoSync;
    // Least time between automatic replies, seconds of the debugger's clock; 0 after every step.
    float syncInterval = 0.0f;
    bool syncActors = false;
    bool syncDebugDraw = false;
    // Only together with syncActors.
    bool syncMeshes = false;
    bool useVisualMesh = true;
};

// The base of the answers of a scene's debugger.
class TARVO_PHYSICS_API SceneReply : public net::ReplyMessage {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    SceneHandle scene;
    // Empty on success.
    DynamicString error;
};

class TARVO_PHYSICS_API SceneStepReply : public SceneReply {
public:
    TARVO_NET_MESSAGE_OVERRIDES()
};

// One actor of a sync reply.
struct ActorSyncData {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    ActorType type = ActorType::None;
    ActorHandle handle;
    // The owning actor of an articulated link or a soft skinned actor; 0 otherwise.
    ActorHandle parent;
    DynamicString name;
    NdArray<float, 3> position{};
    // x, y, z, w.
    NdArray<float, 4> rotation{};
    bool isStatic = false;
};

// The meshes of one reply, concatenated; each mesh's element indices count from its own first
// node.
struct MeshSyncData {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    DynamicArray<float> coordinates;
    DynamicArray<int> connectivity;
};

// Where one actor's mesh lies in MeshSyncData: [first, one past last); both 0, 0 when the reply
// does not carry it.
struct MeshSyncRanges {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    NdArray<int, 2> coordinatesRange{};
    NdArray<int, 2> connectivityRange{};
};

struct DbgLineVertices {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    // Three floats a vertex; vertices 2k and 2k + 1 form segment k.
    DynamicArray<float> positions;
    // Four bytes a vertex: its packed colour, red first.
    DynamicArray<uint8_t> colors;
};

struct DbgSpheres {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    DynamicArray<float> positions;
    DynamicArray<float> radii;
    DynamicArray<uint8_t> colors;
};

struct DbgDrawData {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    DbgLineVertices lineVertices;
    DbgSpheres spheres;
};

class TARVO_PHYSICS_API SceneSyncReply : public SceneReply {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    std::optional<DynamicArray<ActorSyncData>> actors;
    std::optional<MeshSyncData> meshData;
    // One per entry of actors.
    std::optional<DynamicArray<MeshSyncRanges>> actorMeshRanges;
    // Changes whenever the viewer must drop the meshes it holds and take them anew.
    uint64_t meshVersionCounter = 0;
    std::optional<DbgDrawData> debugDraw;
};

struct SceneList {
    // The registered description (RIdidiveTypeTraits), built on first use.
    TARVO_PHYSICS_API static const RIdidive::TypeInfo& GetTypeInfo();

    DynamicArray<SceneHandle> handles;
    // Same order and count.
    DynamicArray<DynamicString> names;
};

// Sent once to a viewer that connects.
class TARVO_PHYSICS_API WelcomeMessage : public net::Message {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    SceneList scenes;
    CoordinateSpace coordinateSpace;
};

} // namespace protocol
} // namespace tarvo::dbg

SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::StepMode)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::LogMessage)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::PingRequest)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::PingReply)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneAddRemove)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneRequest)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneStepRequest)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneSyncRequest)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneReply)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneStepReply)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::ActorSyncData)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::MeshSyncData)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::MeshSyncRanges)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::DbgLineVertices)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::DbgSpheres)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::DbgDrawData)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneSyncReply)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::SceneList)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::dbg::protocol::WelcomeMessage)
