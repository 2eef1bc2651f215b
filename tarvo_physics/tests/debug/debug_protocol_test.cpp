#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_physics/tarvo_debug_protocol.h"

namespace tarvo {
namespace {

using namespace dbg::protocol;

const RIdidive::TypeInfo* ProtocolType(RIdidive::TypeId id) {
    for (const RIdidive::TypeInfo* type :
         {&RIdidiveTypeTraits<LogMessage>::GetTypeInfo(), &RIdidiveTypeTraits<PingRequest>::GetTypeInfo(),
          &RIdidiveTypeTraits<PingReply>::GetTypeInfo(), &RIdidiveTypeTraits<SceneAddRemove>::GetTypeInfo(),
          &RIdidiveTypeTraits<SceneStepRequest>::GetTypeInfo(), &RIdidiveTypeTraits<SceneStepReply>::GetTypeInfo(),
          &RIdidiveTypeTraits<SceneSyncRequest>::GetTypeInfo(), &RIdidiveTypeTraits<SceneSyncReply>::GetTypeInfo(),
          &RIdidiveTypeTraits<WelcomeMessage>::GetTypeInfo()}) {
        if (type->_typeId == id) {
            return type;
        }
    }
    return nullptr;
}

// Through the wire form and back, as a viewer and the server exchange it.
template <typename T> std::unique_ptr<T, void (*)(net::Message*)> RoundTrip(const T& message) {
    DynamicArray<uint8_t> bytes;
    EXPECT_TRUE(net::SerializeMessage(message, bytes));
    Error error;
    net::Message* decoded = net::DeserializeMessage(bytes.data(), bytes.size(), ProtocolType, error);
    EXPECT_NE(decoded, nullptr) << error.GetMessage();
    EXPECT_EQ(decoded != nullptr ? decoded->GetTypeId() : 0, RIdidiveTypeTraits<T>::GetTypeInfo()._typeId);
    return {static_cast<T*>(decoded), [](net::Message* m) { net::DeleteMessage(m); }};
}

std::vector<std::string> FieldNames(const RIdidive::TypeInfo& type) {
    std::vector<std::string> names;
    for (const RIdidive::FieldTypeInfo* field : static_cast<const RIdidive::StructTypeInfo&>(type)._fields) {
        names.push_back(field->_name);
    }
    return names;
}

// The registered names and field orders are the protocol: they fix the type ids, the payload
// layout and the version that both ends compute.
TEST(DebugProtocol, MessagesAreRegisteredUnderTheirNamesWithTheirFieldsInOrder) {
    struct Entry {
        const RIdidive::TypeInfo& type;
        const char* name;
        std::vector<std::string> fields;
    };
    const Entry entries[] = {
        {RIdidiveTypeTraits<LogMessage>::GetTypeInfo(), "tarvo::dbg::protocol::LogMessage",
         {"channel", "message", "file", "line"}},
        {RIdidiveTypeTraits<PingRequest>::GetTypeInfo(), "tarvo::dbg::protocol::PingRequest",
         {"requestId", "sendTimeNs"}},
        {RIdidiveTypeTraits<PingReply>::GetTypeInfo(), "tarvo::dbg::protocol::PingReply", {"requestId", "sendTimeNs"}},
        {RIdidiveTypeTraits<SceneAddRemove>::GetTypeInfo(), "tarvo::dbg::protocol::SceneAddRemove",
         {"scene", "name", "wasAdded"}},
        {RIdidiveTypeTraits<SceneStepRequest>::GetTypeInfo(), "tarvo::dbg::protocol::SceneStepRequest",
         {"requestId", "scene", "mode", "stepForward", "restoreInitialState"}},
        {RIdidiveTypeTraits<SceneSyncRequest>::GetTypeInfo(), "tarvo::dbg::protocol::SceneSyncRequest",
         {"requestId", "scene", "enableAutoSync", "syncInterval", "syncActors", "syncDebugDraw", "syncMeshes",
          "useVisualMesh"}},
        {RIdidiveTypeTraits<SceneStepReply>::GetTypeInfo(), "tarvo::dbg::protocol::SceneStepReply",
         {"requestId", "scene", "error"}},
        {RIdidiveTypeTraits<SceneSyncReply>::GetTypeInfo(), "tarvo::dbg::protocol::SceneSyncReply",
         {"requestId", "scene", "error", "actors", "meshData", "actorMeshRanges", "meshVersionCounter", "debugDraw"}},
        {RIdidiveTypeTraits<WelcomeMessage>::GetTypeInfo(), "tarvo::dbg::protocol::WelcomeMessage",
         {"scenes", "coordinateSpace"}},
        {ActorSyncData::GetTypeInfo(), "tarvo::dbg::protocol::ActorSyncData",
         {"type", "handle", "parent", "name", "position", "rotation", "isStatic"}},
        {MeshSyncRanges::GetTypeInfo(), "tarvo::dbg::protocol::MeshSyncRanges",
         {"coordinatesRange", "connectivityRange"}},
        {SceneList::GetTypeInfo(), "tarvo::dbg::protocol::SceneList", {"handles", "names"}},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_STREQ(entry.type._nameWithNamespace, entry.name);
        EXPECT_EQ(FieldNames(entry.type), entry.fields);
    }
    EXPECT_STREQ(RIdidiveTypeTraits<MeshSyncRanges>::GetTypeInfo()._nameWithNamespace,
                 "tarvo::dbg::protocol::MeshSyncRanges");
    EXPECT_TRUE(MeshSyncRanges::GetTypeInfo().IsMemCopySafe());
    EXPECT_STREQ((RIdidiveTypeTraits<NdArray<float, 4>>::GetTypeInfo()._nameWithNamespace), "tarvo::NdArray<float,4>");
    EXPECT_STREQ(RIdidiveTypeTraits<dbg::StepMode>::GetTypeInfo()._nameWithNamespace, "tarvo::dbg::StepMode");
    EXPECT_STREQ(RIdidiveTypeTraits<LogChannel>::GetTypeInfo()._nameWithNamespace, "tarvo::LogChannel");
}

TEST(DebugProtocol, DecodedRequestsAlwaysWantTheirReply) {
    SceneStepRequest step;
    step.requestId = 9;
    step.scene.value = 4;
    step.mode = dbg::StepMode::FastForward;
    step.restoreInitialState = true;
    step.sendReply = false;
    const auto stepBack = RoundTrip(step);
    ASSERT_NE(stepBack, nullptr);
    EXPECT_TRUE(stepBack->sendReply);
    EXPECT_EQ(stepBack->requestId, 9u);
    EXPECT_EQ(stepBack->scene.value, 4u);
    EXPECT_EQ(stepBack->mode, dbg::StepMode::FastForward);
    EXPECT_FALSE(stepBack->stepForward);
    EXPECT_TRUE(stepBack->restoreInitialState);

    SceneSyncRequest sync;
    sync.enableAutoSync = false;
    sync.syncInterval = 0.25f;
    sync.useVisualMesh = false;
    sync.sendReply = false;
    const auto syncBack = RoundTrip(sync);
    ASSERT_NE(syncBack, nullptr);
    EXPECT_TRUE(syncBack->sendReply);
    EXPECT_EQ(syncBack->enableAutoSync, std::optional<bool>(false));
    EXPECT_EQ(syncBack->syncInterval, 0.25f);
    EXPECT_FALSE(syncBack->useVisualMesh);
}

TEST(DebugProtocol, SyncRepliesKeepWhichPartsArePresent) {
    SceneSyncReply actorsOnly;
    actorsOnly.actors.emplace().emplace_back().name = "box";
    const auto back = RoundTrip(actorsOnly);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->actors.has_value());
    ASSERT_EQ(back->actors->size(), 1u);
    EXPECT_EQ((*back->actors)[0].name, "box");
    EXPECT_FALSE(back->meshData.has_value());
    EXPECT_FALSE(back->actorMeshRanges.has_value());
    EXPECT_FALSE(back->debugDraw.has_value());

    SceneSyncReply full;
    full.actors.emplace();
    full.meshData.emplace().coordinates = {1.0f, 2.0f, 3.0f};
    full.meshData->connectivity = {0, 0, 0};
    full.actorMeshRanges.emplace().push_back(MeshSyncRanges{{0, 3}, {0, 3}});
    full.meshVersionCounter = 77;
    full.debugDraw.emplace().spheres.radii = {0.5f};
    full.debugDraw->spheres.colors = {1, 2, 3, 4};
    const auto fullBack = RoundTrip(full);
    ASSERT_NE(fullBack, nullptr);
    ASSERT_TRUE(fullBack->meshData && fullBack->actorMeshRanges && fullBack->debugDraw);
    EXPECT_TRUE(fullBack->meshData->coordinates == full.meshData->coordinates);
    EXPECT_EQ((*fullBack->actorMeshRanges)[0].connectivityRange[1], 3);
    EXPECT_EQ(fullBack->meshVersionCounter, 77u);
    EXPECT_TRUE(fullBack->debugDraw->spheres.colors == full.debugDraw->spheres.colors);
}

TEST(DebugProtocol, AWelcomeCarriesWhatTheSenderPutInAndDefaultsToFlu) {
    WelcomeMessage fresh;
    EXPECT_EQ(fresh.coordinateSpace, (CoordinateSpace{CoordinateSpaceAxes::FLU, 1.0}));
    WelcomeMessage welcome;
    welcome.coordinateSpace = {CoordinateSpaceAxes::RUB, 1.0};
    welcome.scenes.handles.push_back(SceneHandle{{5}});
    welcome.scenes.names.emplace_back("");
    const auto back = RoundTrip(welcome);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->coordinateSpace, (CoordinateSpace{CoordinateSpaceAxes::RUB, 1.0}));
    ASSERT_EQ(back->scenes.names.size(), 1u);
    EXPECT_EQ(back->scenes.names[0], "");
    EXPECT_EQ(back->scenes.handles[0].value, 5u);
}

TEST(DebugProtocol, APingReplyIsStampedWhenItIsMade) {
    PingRequest request;
    request.requestId = 12;
    const PingReply reply(request);
    EXPECT_EQ(reply.requestId, 12u);
    EXPECT_EQ(reply.sendTimeNs, request.sendTimeNs);
    EXPECT_GE(reply.localTimeNs, request.sendTimeNs);
    // Decoded on the viewer's side, it carries the arrival time, not the server's.
    const auto arrived = RoundTrip(reply);
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->sendTimeNs, request.sendTimeNs);
    EXPECT_GE(arrived->localTimeNs, reply.localTimeNs);
}

} // namespace
} // namespace tarvo
