/*
 * Gives the debug protocol's messages their ping timestamps, their network definitions and their
 * reflected descriptions. A PingRequest takes a clock reading when it is built, and the PingReply
 * made from it hands that reading back with the request's id. The description blocks list a type's
 * own fields and name its base through SR_BaseClass, so inherited fields are not repeated:
 * SceneStepReply adds none to SceneReply. Records nested inside messages have no message base and
 * get a GetTypeInfo that forwards to the same reflection traits.
 */
#include "tarvo_physics/tarvo_debug_protocol.h"

#include <chrono>

#include "tarvo_core/reflection/registration.h"

#include "actor/tarvo_common_components.h"

namespace tarvo::dbg::protocol {

namespace {

// Readings of the steady clock never go backwards, even when the system time is changed. Its epoch
// is arbitrary, however, so only readings from the same clock can be subtracted; the difference
// between two machines' values means nothing.
uint64_t SteadyNowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

// The stamp is taken at construction, not at sending, so any time the request then spends waiting
// to be sent counts towards the interval measured from it.
PingRequest::PingRequest() : sendTimeNs(SteadyNowNs()) {}

// localTimeNs is not among the reflected fields of PingReply, while sendTimeNs is. A reply that is
// default-constructed and then filled from those fields therefore keeps its own construction time:
// built at 4500 ns with a returned sendTimeNs of 1000, it shows 3500 ns elapsed, provided both
// readings come from the same clock.
PingReply::PingReply() : localTimeNs(SteadyNowNs()) {}

// Echoes the request's stamp unchanged and reads the clock anew for localTimeNs. The base part is
// default-constructed here, so the id has to be copied explicitly; without it the reply could not
// be matched to its request.
PingReply::PingReply(const PingRequest& request) : sendTimeNs(request.sendTimeNs), localTimeNs(SteadyNowNs()) {
    requestId = request.requestId;
}

// A copy is a new object: it has its own construction time.
PingReply::PingReply(const PingReply& other)
    : net::ReplyMessage(other), sendTimeNs(other.sendTimeNs), localTimeNs(SteadyNowNs()) {}

} // namespace tarvo::dbg::protocol

// Each type that travels as a message of its own has an entry here and a description block further
// down; a new message needs both. Records that are only parts of messages, such as ActorSyncData,
// are listed with the record macro instead.
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::LogMessage)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::PingRequest)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::PingReply)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneAddRemove)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneRequest)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneStepRequest)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneSyncRequest)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneReply)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneStepReply)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::SceneSyncReply)
TARVO_NET_DEFINE_MESSAGE(tarvo::dbg::protocol::WelcomeMessage)

// The records' own access to their descriptions.
#define TARVO_DBG_DEFINE_RECORD(name)                                                                                  \
    const RIdidive::TypeInfo& tarvo::dbg::protocol::name::GetTypeInfo() {                                              \
        return RIdidiveTypeTraits<tarvo::dbg::protocol::name>::GetTypeInfo();                                          \
    }
TARVO_DBG_DEFINE_RECORD(ActorSyncData)
TARVO_DBG_DEFINE_RECORD(MeshSyncData)
TARVO_DBG_DEFINE_RECORD(MeshSyncRanges)
TARVO_DBG_DEFINE_RECORD(DbgLineVertices)
TARVO_DBG_DEFINE_RECORD(DbgSpheres)
TARVO_DBG_DEFINE_RECORD(DbgDrawData)
TARVO_DBG_DEFINE_RECORD(SceneList)
#undef TARVO_DBG_DEFINE_RECORD

SR_BeginEnum(tarvo::dbg::StepMode)
    SR_EnumItem(Pause)
    SR_EnumItem(Play)
    SR_EnumItem(FastForward)
SR_EndEnum()

SR_BeginStruct(tarvo::dbg::protocol::LogMessage)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(channel)
    SR_Field(message)
    SR_Field(file)
    SR_Field(line)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::PingRequest)
    SR_BaseClass(tarvo::net::RequestMessage)
    SR_Field(sendTimeNs)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::PingReply)
    SR_BaseClass(tarvo::net::ReplyMessage)
    SR_Field(sendTimeNs)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneAddRemove)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(scene)
    SR_Field(name)
    SR_Field(wasAdded)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneRequest)
    SR_BaseClass(tarvo::net::RequestMessage)
    SR_Field(scene)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneStepRequest)
    SR_BaseClass(tarvo::dbg::protocol::SceneRequest)
    SR_Field(mode)
    SR_Field(stepForward)
    SR_Field(restoreInitialState)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneSyncRequest)
    SR_BaseClass(tarvo::dbg::protocol::SceneRequest)
    SR_Field(enableAutoSync)
    SR_Field(syncInterval)
    SR_Field(syncActors)
    SR_Field(syncDebugDraw)
    SR_Field(syncMeshes)
    SR_Field(useVisualMesh)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneReply)
    SR_BaseClass(tarvo::net::ReplyMessage)
    SR_Field(scene)
    SR_Field(error)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneStepReply)
    SR_BaseClass(tarvo::dbg::protocol::SceneReply)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::ActorSyncData)
    SR_Field(type)
    SR_Field(handle)
    SR_Field(parent)
    SR_Field(name)
    SR_Field(position)
    SR_Field(rotation)
    SR_Field(isStatic)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::MeshSyncData)
    SR_Field(coordinates)
    SR_Field(connectivity)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::MeshSyncRanges)
    SR_Field(coordinatesRange)
    SR_Field(connectivityRange)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::DbgLineVertices)
    SR_Field(positions)
    SR_Field(colors)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::DbgSpheres)
    SR_Field(positions)
    SR_Field(radii)
    SR_Field(colors)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::DbgDrawData)
    SR_Field(lineVertices)
    SR_Field(spheres)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneSyncReply)
    SR_BaseClass(tarvo::dbg::protocol::SceneReply)
    SR_Field(actors)
    SR_Field(meshData)
    SR_Field(actorMeshRanges)
    SR_Field(meshVersionCounter)
    SR_Field(debugDraw)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::SceneList)
    SR_Field(handles)
    SR_Field(names)
SR_EndStruct()

SR_BeginStruct(tarvo::dbg::protocol::WelcomeMessage)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(scenes)
    SR_Field(coordinateSpace)
SR_EndStruct()
