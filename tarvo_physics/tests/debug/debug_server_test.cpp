#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_viewer.h"
#include "tarvo_core/net/discovery.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_debug_server.h"
#include "testing/context_fixtures.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/scoped_thread.h"

#include "scene/tarvo_context_impl.h"
#include "context/tarvo_debug_server.h"
#include "scene/tarvo_async_scene.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using dbg::DebugServerInternal;
using dbg::StepMode;
using dbg::protocol::LogMessage;
using dbg::protocol::PingReply;
using dbg::protocol::PingRequest;
using dbg::protocol::SceneAddRemove;
using dbg::protocol::SceneStepReply;
using dbg::protocol::SceneStepRequest;
using dbg::protocol::SceneSyncReply;
using dbg::protocol::SceneSyncRequest;
using dbg::protocol::WelcomeMessage;
using testing::ContextPtr;
using testing::DebugViewer;
using testing::WaitUntil;

class DebugServerTest : public testing::LogCaptureTest {
protected:
    void TearDown() override {
        _context.reset();
        LogCaptureTest::TearDown();
    }

    DebugServerInternal* Server() { return _context->GetDebugServer(); }
    SceneImpl* NewScene(const char* name) { return static_cast<SceneImpl*>(_context->CreateScene(name)); }

    // Everything the server sent before the answer to this ping has arrived (one ordered
    // connection).
    static void Barrier(DebugViewer& viewer) {
        PingRequest ping;
        ping.requestId = ++s_nextPing;
        const uint64_t id = ping.requestId;
        ASSERT_TRUE(viewer.Send(ping));
        ASSERT_NE(viewer.WaitFor<PingReply>([id](const PingReply& reply) { return reply.requestId == id; }), nullptr);
    }

    // A TCP viewer that has received its WelcomeMessage.
    std::unique_ptr<DebugViewer> Connected() {
        auto viewer = std::make_unique<DebugViewer>();
        viewer->ConnectTcp(Server()->GetPort());
        EXPECT_NE(viewer->WaitFor<WelcomeMessage>(), nullptr);
        return viewer;
    }

    // Steps the scene on a thread of its own, resting PAUSE between steps, until the guard stops
    // it: stopping the server first lets go a step a viewer holds.
    testing::ScopedThread SteppingThread(SceneImpl* scene,
                                         std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        return testing::ScopedThread(
            [scene, stop, pause] {
                while (!*stop) {
                    scene->Step(0.01);
                    if (pause.count() > 0) {
                        std::this_thread::sleep_for(pause);
                    }
                }
            },
            [this, stop] {
                *stop = true;
                Server()->Stop();
            });
    }

    static inline uint64_t s_nextPing = 1000;
    ContextPtr _context{CreateContext(2)};
};

TEST_F(DebugServerTest, StartsOnceStopsWhenAskedAndRestartsOnEitherTransportWithOneProtocol) {
    auto& asserts = testing::RecordAssertions();
    DebugServerInternal* server = Server();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(static_cast<const Context&>(*_context).GetDebugServer(), server);
    EXPECT_FALSE(server->HasStarted());
    server->Stop(); // idle: nothing happens
    EXPECT_FALSE(server->HasStarted());
    EXPECT_TRUE(asserts.empty());

    server->Start(0);
    ASSERT_TRUE(server->HasStarted());
    const uint16_t port = server->GetPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(server->GetMessageServer()->CalcProtocolVersionHash(), DebugViewer::ProtocolVersion());
    server->Start(port == 65535 ? 1 : port + 1); // ignored
    EXPECT_EQ(server->GetPort(), port);
    server->StartInProc();
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].expression, "state.isInProcSocket == inProc");
    EXPECT_EQ(asserts[0].message,
              "DebugServer already started with a different transport; call Stop() before switching transports.");
    EXPECT_EQ(server->GetPort(), port);
    Connected();

    // Each restart is reached by a viewer that presents the version it computed itself.
    server->Stop();
    EXPECT_FALSE(server->HasStarted());
    EXPECT_EQ(server->GetPort(), 0);
    server->StartInProc();
    EXPECT_TRUE(server->HasStarted());
    EXPECT_EQ(server->GetPort(), 0);
    {
        DebugViewer inProc;
        inProc.ConnectInProc(server);
        EXPECT_EQ(inProc.GetStatus(), net::SocketStatus::Connected);
        EXPECT_EQ(inProc.Count<WelcomeMessage>(), 1u);
        server->Start(0); // the other transport while in process
        EXPECT_EQ(asserts.size(), 2u);
    }
    server->Stop();
    server->Start(0);
    Connected();
    EXPECT_EQ(asserts.size(), 2u);
}

TEST_F(DebugServerTest, AServerThatCannotBindCountsAsStartedOnPortZero) {
    // Sixteen consecutive ports of this machine, all taken.
    std::vector<int> taken;
    uint16_t first = 0;
    for (uint16_t base = 20000 + static_cast<uint16_t>(getpid() % 1000) * 16; base < 60000 && first == 0;
         base += 16 * 37) {
        for (uint16_t p = base; p < base + 16; ++p) {
            const int fd = testing::ListenOn(p);
            if (fd < 0) {
                break;
            }
            taken.push_back(fd);
        }
        if (taken.size() == 16) {
            first = base;
        } else {
            for (int fd : taken) {
                close(fd);
            }
            taken.clear();
        }
    }
    ASSERT_NE(first, 0);
    Server()->Start(first);
    EXPECT_TRUE(Server()->HasStarted());
    EXPECT_EQ(Server()->GetPort(), 0);
    Server()->Stop();
    for (int fd : taken) {
        close(fd);
    }
}

// The label a discovery probe of this machine shows for the server.
std::string DiscoveredLabel(uint16_t port) {
    net::ServerList list(7330);
    list.Refresh();
    std::string label;
    const bool found = WaitUntil(
        [&] {
            DynamicArray<net::ServerInfo> servers;
            list.GetServers(servers);
            for (const net::ServerInfo& server : servers) {
                if (server.port == port) {
                    label = server.label;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(found) << "no answer from port " << port;
    return label;
}

TEST_F(DebugServerTest, DiscoveryLabelsNameTheNewestVisibleSceneOrCountThem) {
    struct Case {
        std::vector<std::pair<const char*, uint64_t>> scenes;
        const char* label;
    };
    const Case cases[] = {
        {{}, "0 scenes"},
        {{{"Main", 4}}, "Main"},
        {{{"_hidden", 4}}, "1 scene"},
        {{{"_a", 4}, {"_b", 6}, {"_c", 5}}, "3 scenes"},
        {{{"A", 5}, {"_x", 9}, {"", 7}}, "unnamed (and 2 others)"},
        {{{"Old", 3}, {"New", 8}}, "New (and 1 others)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<DebugServerInternal> server = dbg::CreateDebugServer(_context.get());
        std::vector<std::unique_ptr<SceneImpl>> scenes;
        for (const auto& [name, handle] : c.scenes) {
            scenes.push_back(std::make_unique<SceneImpl>(&testing::Impl(_context), name, handle));
            server->AddScene(scenes.back().get());
        }
        server->Start(0);
        ASSERT_NE(server->GetPort(), 0);
        EXPECT_EQ(DiscoveredLabel(server->GetPort()), c.label);
        server->Stop();
        for (const auto& scene : scenes) {
            server->RemoveScene(scene.get());
        }
    }
    // A started server relabels as scenes come and go.
    Server()->Start(0);
    Scene* main = NewScene("Main");
    EXPECT_EQ(DiscoveredLabel(Server()->GetPort()), "Main");
    _context->DestroyScene(main);
    EXPECT_EQ(DiscoveredLabel(Server()->GetPort()), "0 scenes");
}

TEST_F(DebugServerTest, AViewerIsWelcomedOnceWithTheScenesInOrderAndTheCoordinateSpace) {
    SceneImpl* b = NewScene("B");
    SceneImpl* a = NewScene("A");
    SceneImpl* unnamed = NewScene("");
    Server()->Start(0);
    auto viewer = Connected();
    Barrier(*viewer);
    ASSERT_EQ(viewer->Count<WelcomeMessage>(), 1u);
    const auto welcome = viewer->All<WelcomeMessage>()[0];
    ASSERT_EQ(welcome->scenes.handles.size(), 3u);
    EXPECT_EQ(welcome->scenes.handles[0], b->GetHandle());
    EXPECT_EQ(welcome->scenes.handles[1], a->GetHandle());
    EXPECT_EQ(welcome->scenes.handles[2], unnamed->GetHandle());
    ASSERT_EQ(welcome->scenes.names.size(), 3u);
    EXPECT_EQ(welcome->scenes.names[0], "B");
    EXPECT_EQ(welcome->scenes.names[1], "A");
    EXPECT_EQ(welcome->scenes.names[2], "");
    EXPECT_EQ(welcome->coordinateSpace.axes, CoordinateSpaceAxes::RUB);
    EXPECT_EQ(static_cast<int>(welcome->coordinateSpace.axes), 336);
    EXPECT_EQ(welcome->coordinateSpace.unitsPerMeter, 1.0);
    EXPECT_TRUE(Server()->HasClient());
    for (SceneImpl* scene : {b, a, unnamed}) {
        EXPECT_NE(scene->GetDebugger(), nullptr);
    }

    // A space set while idle is the one announced from the next start on.
    viewer.reset();
    ASSERT_TRUE(WaitUntil([&] { return !Server()->HasClient(); }));
    Server()->Stop();
    Server()->SetCoordinateSpace({CoordinateSpaceAxes::FRU, 100.0});
    Server()->Start(0);
    viewer = Connected();
    const auto second = viewer->WaitFor<WelcomeMessage>();
    EXPECT_EQ(second->coordinateSpace.axes, CoordinateSpaceAxes::FRU);
    EXPECT_EQ(second->coordinateSpace.unitsPerMeter, 100.0);
}

TEST_F(DebugServerTest, CoordinateSpacesAreRefusedWhenInvalidOrWhileStarted) {
    auto& asserts = testing::RecordAssertions();
    Server()->SetCoordinateSpace({static_cast<CoordinateSpaceAxes>(0), 1.0});
    Server()->SetCoordinateSpace({CoordinateSpaceAxes::RUF, 0.0});
    Server()->Start(0);
    Server()->SetCoordinateSpace({CoordinateSpaceAxes::RUF, 1.0});
    ASSERT_EQ(asserts.size(), 3u);
    EXPECT_EQ(asserts[0].expression, "error.IsOK()");
    EXPECT_EQ(asserts[0].message, "CoordinateSpaceAxes must map X, Y, and Z to three different orthogonal directions.");
    EXPECT_EQ(asserts[1].message, "CoordinateSpace::unitsPerMeter must be finite and greater than zero.");
    EXPECT_EQ(asserts[2].expression, "!state.hasStarted");
    EXPECT_EQ(asserts[2].message, "DebugServer::SetCoordinateSpace must be called before Start().");
    // None of them took.
    auto viewer = Connected();
    EXPECT_EQ(viewer->All<WelcomeMessage>()[0]->coordinateSpace, (CoordinateSpace{CoordinateSpaceAxes::RUB, 1.0}));
}

TEST_F(DebugServerTest, AScenesAddedWhileAViewerWatchesStartsHeldAndIsAnnounced) {
    Server()->Start(0);
    auto viewer = Connected();
    SceneImpl* late = NewScene("Late");
    auto added = viewer->WaitFor<SceneAddRemove>();
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->scene, late->GetHandle());
    EXPECT_EQ(added->name, "Late");
    EXPECT_TRUE(added->wasAdded);
    ASSERT_NE(late->GetDebugger(), nullptr);

    // Its step waits for the viewer; the server's own pause request went unanswered. Stopping the
    // server lets a step still held go when the test ends early.
    std::atomic<bool> stepped{false};
    testing::ScopedThread step(
        [&] {
            late->Step(0.01);
            stepped = true;
        },
        [this] { Server()->Stop(); });
    EXPECT_FALSE(WaitUntil([&] { return stepped.load(); }, std::chrono::milliseconds(200)));
    Barrier(*viewer);
    EXPECT_EQ(viewer->Count<SceneStepReply>(), 0u);
    SceneStepRequest play;
    play.requestId = 3;
    play.scene = late->GetHandle();
    play.mode = StepMode::FastForward;
    ASSERT_TRUE(viewer->Send(play));
    ASSERT_TRUE(WaitUntil([&] { return stepped.load(); }));
    const auto reply = viewer->WaitFor<SceneStepReply>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->requestId, 3u);
    EXPECT_EQ(reply->error, "");
    EXPECT_EQ(viewer->Count<SceneStepReply>(), 1u);
}

TEST_F(DebugServerTest, ARemovedSceneIsAnnouncedWhileItsDebuggerIsStillAttached) {
    Server()->StartInProc();
    SceneImpl* scene = NewScene("Doomed");
    DebugViewer viewer;
    // In process the announcement arrives inside RemoveScene, where the scene's debugger shows
    // whether the detach came first.
    std::vector<bool> attachedAtAnnouncement;
    viewer.SetOnReceive([&](const net::Message& message) {
        if (message.GetTypeId() == RIdidiveTypeTraits<SceneAddRemove>::GetTypeInfo()._typeId) {
            attachedAtAnnouncement.push_back(scene->GetDebugger() != nullptr);
        }
    });
    viewer.ConnectInProc(Server());
    const uint64_t handle = scene->GetHandle().value;
    _context->DestroyScene(scene);
    ASSERT_EQ(attachedAtAnnouncement, std::vector<bool>{true});
    const auto removed = viewer.WaitFor<SceneAddRemove>();
    EXPECT_EQ(removed->scene.value, handle);
    EXPECT_EQ(removed->name, "Doomed");
    EXPECT_FALSE(removed->wasAdded);
}

TEST_F(DebugServerTest, OneViewerAtATimeAndADisconnectDetachesEveryDebugger) {
    SceneImpl* first = NewScene("First");
    SceneImpl* second = NewScene("Second");
    Server()->Start(0);
    auto viewer = Connected();
    const auto firstDebugger = first->GetDebugger();
    ASSERT_NE(firstDebugger, nullptr);

    DebugViewer intruder;
    intruder.ConnectTcp(Server()->GetPort());
    ASSERT_TRUE(intruder.Statuses().WaitFor(net::SocketStatus::Failed));
    EXPECT_TRUE(Server()->HasClient());
    Barrier(*viewer);
    EXPECT_EQ(intruder.Count<WelcomeMessage>(), 0u);

    viewer->Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return !Server()->HasClient(); }));
    EXPECT_EQ(first->GetDebugger(), nullptr);
    EXPECT_EQ(second->GetDebugger(), nullptr);

    auto later = Connected();
    EXPECT_EQ(later->Count<WelcomeMessage>(), 1u);
    ASSERT_NE(first->GetDebugger(), nullptr);
    EXPECT_NE(first->GetDebugger(), firstDebugger);
    EXPECT_NE(second->GetDebugger(), nullptr);
}

TEST_F(DebugServerTest, RequestsForUnlistedScenesAreAnsweredNoSuchScene) {
    NewScene("Listed");
    Server()->Start(0);
    auto viewer = Connected();
    SceneStepRequest step;
    step.requestId = 41;
    step.scene.value = 987654321;
    step.mode = StepMode::Play;
    SceneSyncRequest sync;
    sync.requestId = 42;
    sync.scene.value = 123456789;
    sync.syncActors = true;
    ASSERT_TRUE(viewer->Send(step));
    ASSERT_TRUE(viewer->Send(sync));
    const auto stepReply = viewer->WaitFor<SceneStepReply>();
    const auto syncReply = viewer->WaitFor<SceneSyncReply>();
    ASSERT_NE(stepReply, nullptr);
    ASSERT_NE(syncReply, nullptr);
    EXPECT_EQ(stepReply->requestId, 41u);
    EXPECT_EQ(stepReply->scene.value, 987654321u);
    EXPECT_EQ(stepReply->error, "No such scene");
    EXPECT_EQ(syncReply->requestId, 42u);
    EXPECT_EQ(syncReply->scene.value, 123456789u);
    EXPECT_EQ(syncReply->error, "No such scene");
    EXPECT_FALSE(syncReply->actors.has_value());
}

TEST_F(DebugServerTest, PingsAreAnsweredWithTheRequestsIdAndSendTime) {
    Server()->Start(0);
    auto viewer = Connected();
    PingRequest ping;
    ping.requestId = 7;
    ASSERT_TRUE(viewer->Send(ping));
    const auto reply = viewer->WaitFor<PingReply>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->requestId, 7u);
    EXPECT_EQ(reply->sendTimeNs, ping.sendTimeNs);
    EXPECT_GE(reply->localTimeNs, reply->sendTimeNs);
}

std::string CapturedLine(const std::function<void()>& log) {
    ::testing::internal::CaptureStdout();
    log();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(DebugServerTest, LogLinesArePrintedAndSentWhileStartedAndTheEarlierSinkReturnsAfterStop) {
    TARVO_LOG_INFO("before start");
    Server()->Start(0);
    const std::string alone = CapturedLine([] { TARVO_LOG_WARNING("nobody watching"); });
    EXPECT_NE(alone.find("): [Tarvo] [WARNING] nobody watching\n"), std::string::npos) << alone;
    auto viewer = Connected();
    int line = 0;
    const std::string watched = CapturedLine([&] {
        line = __LINE__ + 1;
        TARVO_LOG_ERROR("watched %d", 5);
    });
    EXPECT_EQ(watched, FormatString("%s(%d): [Tarvo] [ERROR] watched 5\n", TARVO_SOURCE_FILE, line));
    const auto sent = viewer->WaitFor<LogMessage>([](const LogMessage& m) { return m.message == "watched 5\n"; });
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->channel, LogChannel::Error);
    EXPECT_EQ(sent->file, TARVO_SOURCE_FILE);
    EXPECT_EQ(sent->line, line);
    Server()->Stop();
    TARVO_LOG_INFO("after stop");
    // The test's own sink saw the lines before the start and after the stop, none in between
    // (the transport's own lines aside).
    std::vector<std::string> info;
    for (const std::string& text : Texts(LogChannel::Info)) {
        if (text.rfind("tarvo::net:", 0) != 0) {
            info.push_back(text);
        }
    }
    EXPECT_EQ(info, (std::vector<std::string>{"before start", "after stop"}));
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());
    EXPECT_TRUE(Texts(LogChannel::Error).empty());
}

TEST_F(DebugServerTest, ALineLoggedInsideTheBroadcastIsPrintedNotSentAgain) {
    Server()->StartInProc();
    DebugViewer viewer;
    // In process the viewer receives on the logging thread, inside the broadcast.
    viewer.SetOnReceive([](const net::Message& message) {
        if (message.GetTypeId() == RIdidiveTypeTraits<LogMessage>::GetTypeInfo()._typeId) {
            TARVO_LOG_INFO("echo");
        }
    });
    viewer.ConnectInProc(Server());
    const std::string printed = CapturedLine([] { TARVO_LOG_INFO("original"); });
    EXPECT_NE(printed.find("[Tarvo] original\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[Tarvo] echo\n"), std::string::npos) << printed;
    ASSERT_EQ(viewer.Count<LogMessage>(), 1u);
    EXPECT_EQ(viewer.All<LogMessage>()[0]->message, "original\n");
}

// The debug draw belongs to whichever thread steps the scene, so a viewer's sync of it is collected
// there, also for a scene made on another thread.
TEST_F(DebugServerTest, ADebugDrawSyncIsAnsweredForASceneSteppedOnAnotherThreadThanItsMaker) {
    auto& asserts = testing::RecordAssertions();
    SceneImpl* scene = static_cast<SceneImpl*>(testing::SceneOnGround(_context.get(), "elsewhere"));
    DebugDraw* draw = scene->GetDebugDraw();
    draw->SetEnabled(true);
    draw->SetSystemEnabled(draw->FindSystem("Actor Root Transform"), true);
    Server()->Start(0);
    auto viewer = Connected();

    std::atomic<int> steps{0};
    scene->RegisterPostStepCallback(
        "count", [&](const StepInfo&) { ++steps; }, 0);
    // Stopping the server also lets go a step the viewer holds.
    testing::ScopedThread stepper = SteppingThread(scene);
    SceneStepRequest play;
    play.requestId = 1;
    play.scene = scene->GetHandle();
    play.mode = StepMode::Play;
    ASSERT_TRUE(viewer->Send(play));
    ASSERT_NE(viewer->WaitFor<SceneStepReply>(), nullptr);
    SceneSyncRequest sync;
    sync.requestId = 2;
    sync.scene = scene->GetHandle();
    sync.syncActors = true;
    sync.syncDebugDraw = true;
    ASSERT_TRUE(viewer->Send(sync));
    const auto reply = viewer->WaitFor<SceneSyncReply>([](const SceneSyncReply& r) { return r.requestId == 2; });
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->debugDraw.has_value());
    EXPECT_FALSE(reply->debugDraw->lineVertices.positions.empty());
    // Still stepping after the answer.
    const int answeredAt = steps;
    EXPECT_TRUE(WaitUntil([&] { return steps > answeredAt + 2; }));
    stepper.Join();
    EXPECT_TRUE(asserts.empty()) << asserts[0].expression;
}

// A peer that passes the handshake and then says nothing (or announces a frame it never sends)
// holds the scenes only until it is dropped, 5 s after its handshake was taken, and then the real
// viewer gets in. The peer's 5 s start no later than the first frame it receives; the bound leaves
// a second for a loaded machine.
TEST_F(DebugServerTest, ASilentViewerIsDroppedAndTheScenesStepAgainWithinSixSeconds) {
    SceneImpl* scene = NewScene("held");
    // Counted after the debugger's own pre-step callback, which holds the step: a step counted
    // here got past the hold.
    std::atomic<int> begun{0};
    std::atomic<int> steps{0};
    scene->RegisterPreStepCallback(
        "begun", [&](const StepInfo&) { ++begun; }, 0);
    scene->RegisterPostStepCallback(
        "count", [&](const StepInfo&) { ++steps; }, 0);
    Server()->Start(0);
    testing::ScopedThread stepper = SteppingThread(scene, std::chrono::milliseconds(1));
    for (const bool announcesAFrame : {false, true}) {
        SCOPED_TRACE(announcesAFrame ? "a header announcing 64 MiB" : "the handshake only");
        testing::RawClient peer;
        ASSERT_TRUE(peer.Connect(Server()->GetPort()));
        ASSERT_TRUE(peer.SendHandshake(DebugViewer::ProtocolVersion()));
        // The first frame (the Welcome, or a log line broadcast just before it) comes once the
        // handshake was taken; the debugger is there by the Welcome.
        std::vector<uint8_t> first;
        ASSERT_TRUE(peer.ReceiveFrame(first));
        const auto deadline = testing::Clock::now() + std::chrono::seconds(6);
        ASSERT_TRUE(WaitUntil([&] { return scene->GetDebugger() != nullptr; }));
        if (announcesAFrame) {
            ASSERT_TRUE(peer.Send(net::MakeFrameHeader(net::kMaxFrameBytes).data(), net::kFrameHeaderBytes));
        }
        // Held while it stays: past the step that was already beyond the hold when the debugger
        // came, no other.
        const int begunAtAttach = begun;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(begun, begunAtAttach + 1);
        const int held = steps;
        EXPECT_TRUE(peer.WaitClosedByServer(deadline));
        EXPECT_TRUE(WaitUntil([&] { return steps > held + 1; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testing::Clock::now())));
        // The server takes one viewer at a time: the next connects once the dropped one is gone.
        ASSERT_TRUE(WaitUntil([&] { return !Server()->HasClient(); }));
        auto viewer = Connected();
        EXPECT_EQ(viewer->Count<WelcomeMessage>(), 1u);
        viewer->Disconnect();
        ASSERT_TRUE(WaitUntil([&] { return !Server()->HasClient(); }));
    }
}

// The stepping thread only queues what goes to a viewer: one that never reads slows no step, and
// is dropped once its connection has taken nothing for 5 s.
TEST_F(DebugServerTest, AViewerThatNeverReadsHoldsNoStep) {
    SceneImpl* scene = static_cast<SceneImpl*>(testing::SceneOnGround(_context.get(), "unread"));
    for (int i = 0; i < 20; ++i) {
        Error error;
        RigidActorParams box;
        box.name = "box" + std::to_string(i);
        box.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {0.1f, 0.1f, 0.1f}, error);
        box.worldFromLocal.translation = {0.3f * float(i), 0.0f, 0.2f};
        scene->CreateRigidActor(box, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    DebugDraw* draw = scene->GetDebugDraw();
    draw->SetEnabled(true);
    draw->SetSystemEnabled(draw->FindSystem("Actor Root Transform"), true);
    Server()->Start(0);
    testing::RawClient peer;
    ASSERT_TRUE(peer.Connect(Server()->GetPort(), 4096));
    ASSERT_TRUE(peer.SendHandshake(DebugViewer::ProtocolVersion()));
    SceneStepRequest run;
    run.scene = scene->GetHandle();
    run.mode = StepMode::FastForward;
    SceneSyncRequest sync;
    sync.scene = scene->GetHandle();
    sync.enableAutoSync = true;
    sync.syncActors = true;
    sync.syncMeshes = true;
    sync.syncDebugDraw = true;
    ASSERT_TRUE(peer.SendMessage(run));
    ASSERT_TRUE(peer.SendMessage(sync));
    ASSERT_TRUE(WaitUntil([&] { return scene->GetDebugger() != nullptr; }));

    // Stepped until the server has dropped the viewer: how soon its queue fills, and so when its 5 s
    // start, depends on how fast the machine steps. The debugger's callbacks are where replies go
    // out; the physics of the step is not counted.
    double slowest = 0.0;
    const auto end = testing::Clock::now() + std::chrono::seconds(60);
    while (Server()->HasClient() && testing::Clock::now() < end) {
        scene->Step(0.01);
        const PerformanceStats stats = scene->GetPerformanceStats();
        slowest = std::max(slowest, stats.preStepCallbacksTime + stats.postStepCallbacksTime);
    }
    std::printf("slowest step callbacks with an unread viewer: %.1f ms\n", 1e3 * slowest);
    EXPECT_FALSE(Server()->HasClient()) << "the viewer that never reads was not dropped";
    EXPECT_LT(slowest, 1.0) << "a step waited for the viewer";
    EXPECT_TRUE(peer.WaitClosedByServer());
}

// Viewers connecting and closing as fast as they can beside a thread that steps: the next viewer
// may be let in before the last one's end is reported, and a debugger replaced then must neither
// be reached by a later step nor take the new viewer's debuggers with it. In a child with an
// alarm, so that a crash or a hang fails this test alone.
bool ConnectAndCloseBesideAStepper(int rounds) {
    ::alarm(600);
    ContextPtr context(CreateContext(2));
    SceneImpl* scene = static_cast<SceneImpl*>(context->CreateScene("stepped"));
    DebugServerInternal* server = context->GetDebugServer();
    server->Start(0);
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    {
        testing::ScopedThread stepper(
            [&] {
                while (!stop) {
                    scene->Step(0.01);
                    ++steps;
                }
            },
            [&] {
                stop = true;
                server->Stop();
            });
        for (int i = 0; i < rounds; ++i) {
            testing::RawClient peer;
            if (!peer.Connect(server->GetPort()) || !peer.SendHandshake(DebugViewer::ProtocolVersion())) {
                std::fprintf(stderr, "round %d: no connection\n", i);
                return false;
            }
            // Every other viewer stays until its debuggers are attached; the rest leave at once.
            if (i % 2 == 0) {
                std::vector<uint8_t> frame;
                (void)peer.ReceiveFrame(frame);
            }
        }
        // Every connection has ended (a listed one would refuse the next viewer) and the last
        // end has been reported: no debugger is left attached.
        if (!WaitUntil(
                [&] {
                    return server->GetMessageServer()->GetClients().empty() && !server->HasClient() &&
                           scene->GetDebugger() == nullptr;
                },
                std::chrono::seconds(60))) {
            std::fprintf(stderr, "a debugger stayed attached\n");
            return false;
        }
        // A connection of the loop may still wait in the listen queue, closed by its peer but with
        // its handshake unread: the server takes it first and refuses this viewer (one at a time),
        // so a refused viewer comes again.
        bool welcomed = false;
        for (int attempt = 0; attempt < 20 && !welcomed; ++attempt) {
            auto viewer = std::make_unique<DebugViewer>();
            viewer->ConnectTcp(server->GetPort());
            WaitUntil(
                [&] {
                    return viewer->Count<WelcomeMessage>() > 0 || viewer->GetStatus() == net::SocketStatus::Failed;
                },
                std::chrono::seconds(60));
            welcomed = viewer->Count<WelcomeMessage>() > 0 && scene->GetDebugger() != nullptr;
            if (!welcomed) {
                std::fprintf(stderr, "attempt %d: the viewer after the loop was not welcomed (status %d, %zu clients)\n",
                             attempt, int(viewer->GetStatus()), size_t(server->GetMessageServer()->GetClients().size()));
            }
            viewer->Disconnect();
        }
        if (!welcomed) {
            return false;
        }
    }
    return steps > 0;
}

TEST_F(DebugServerTest, FifteenHundredViewersConnectAndCloseBesideASteppingThread) {
    EXPECT_EXIT(std::_Exit(ConnectAndCloseBesideAStepper(1500) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A viewer holds the scenes only while it asks for steps: one that asks for one every second keeps
// them held; once it only pings, it is dropped within the hold deadline and the scenes step on.
TEST_F(DebugServerTest, AViewerThatOnlyPingsIsDroppedAndTheScenesStepOn) {
    SceneImpl* scene = NewScene("held");
    std::atomic<int> steps{0};
    scene->RegisterPostStepCallback(
        "count", [&](const StepInfo&) { ++steps; }, 0);
    Server()->Start(0);
    testing::ScopedThread stepper = SteppingThread(scene, std::chrono::milliseconds(1));
    testing::RawClient peer;
    ASSERT_TRUE(peer.Connect(Server()->GetPort()));
    ASSERT_TRUE(peer.SendHandshake(DebugViewer::ProtocolVersion()));
    ASSERT_TRUE(WaitUntil([&] { return scene->GetDebugger() != nullptr; }));
    SceneStepRequest hold;
    hold.scene = scene->GetHandle();
    hold.mode = StepMode::Pause;
    hold.sendReply = false;
    const int heldAt = steps;
    for (int second = 0; second < 7; ++second) {
        ASSERT_TRUE(peer.SendMessage(hold));
        EXPECT_FALSE(peer.WaitClosedByServer(testing::Clock::now() + std::chrono::seconds(1)))
            << "dropped while asking for steps, after " << second << " s";
    }
    EXPECT_LE(steps, heldAt + 1) << "the scene stepped while the viewer held it";

    // While started the server prints what it logs.
    ::testing::internal::CaptureStdout();
    bool dropped = false;
    for (int second = 0; second < 30 && !dropped; ++second) {
        PingRequest ping;
        ping.requestId = ++s_nextPing;
        (void)peer.SendMessage(ping);
        dropped = peer.WaitClosedByServer(testing::Clock::now() + std::chrono::seconds(1));
    }
    const int atDrop = steps;
    const bool stepped = WaitUntil([&] { return steps > atDrop + 1; });
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dropped) << "a viewer that only pings was never dropped";
    EXPECT_TRUE(stepped);
    EXPECT_NE(printed.find("[WARNING] [SceneDebugger] The viewer asked for no step within 5 s"), std::string::npos)
        << printed;
}

// A viewer that asks for replies and never reads them would have them pile up in memory: past the
// bound it is dropped, with a Warning, long before its connection's write stalls for 5 s.
TEST_F(DebugServerTest, AViewerThatLeavesTooMuchUnreadIsDroppedWithAWarning) {
    SceneImpl* scene = NewScene("crowded");
    for (int i = 0; i < 200; ++i) {
        Error error;
        RigidActorParams box;
        box.name = "a box with a name long enough to make each sync reply large " + std::to_string(i);
        box.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {0.1f, 0.1f, 0.1f}, error);
        box.worldFromLocal.translation = {0.3f * float(i), 0.0f, 0.2f};
        box.isStatic = true;
        scene->CreateRigidActor(box, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    Server()->Start(0);
    testing::RawClient peer;
    ASSERT_TRUE(peer.Connect(Server()->GetPort(), 4096));
    ASSERT_TRUE(peer.SendHandshake(DebugViewer::ProtocolVersion()));
    ASSERT_TRUE(WaitUntil([&] { return scene->GetDebugger() != nullptr; }));
    SceneSyncRequest sync;
    sync.scene = scene->GetHandle();
    sync.syncActors = true;
    sync.sendReply = true;
    for (int i = 0; i < 2000; ++i) {
        sync.requestId = uint64_t(i) + 1;
        ASSERT_TRUE(peer.SendMessage(sync));
    }
    ::testing::internal::CaptureStdout();
    const auto start = testing::Clock::now();
    bool dropped = false;
    while (!dropped && testing::Clock::now() - start < std::chrono::seconds(60)) {
        scene->UpdateDebugger();
        dropped = !Server()->HasClient();
    }
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dropped);
    EXPECT_NE(printed.find("bytes unread, more than the 16777216 allowed; dropping it."), std::string::npos)
        << "dropped, but not for the bytes it left unread";
}

TEST_F(DebugServerTest, AViewerThatSendsNothingHoldsNoDestruction) {
    Server()->Start(0);
    auto viewer = Connected();
    for (const bool wholeContext : {false, true}) {
        SCOPED_TRACE(wholeContext ? "DestroyContext" : "DestroyAsyncScene");
        Error error;
        AsyncScene* async = _context->CreateAsyncScene(wholeContext ? "held 2" : "held 1", error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(viewer->WaitFor<SceneAddRemove>([&](const SceneAddRemove& m) {
            return m.wasAdded && m.name == (wholeContext ? "held 2" : "held 1");
        }),
                  nullptr);
        auto steps = std::make_shared<std::atomic<int>>(0);
        async->RegisterPostStepCallback(
            "count", [steps](const StepInfo&) { ++*steps; }, 0);
        SceneImpl* scene = static_cast<AsyncSceneImpl*>(async)->GetSceneImplUnsafe();
        ASSERT_TRUE(WaitUntil([&] { return scene->GetDebugger() != nullptr; }));
        // Held: no step completes while the viewer stays silent.
        const int before = steps->load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(steps->load(), before);
        // The destruction ends on its own however long the machine takes; should it be held, the
        // wait gives up after a minute and dropping the viewer releases it.
        std::atomic<bool> destroyed{false};
        {
            tarvo::testing::ScopedThread destroyer(
                [&] {
                    if (wholeContext) {
                        _context.reset();
                    } else {
                        _context->DestroyAsyncScene(async);
                    }
                    destroyed = true;
                },
                [&] {
                    if (!destroyed) {
                        viewer.reset();
                    }
                });
            EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, std::chrono::seconds(60)));
        }
        ASSERT_NE(viewer, nullptr) << "the destruction was held by the silent viewer";
    }
}

} // namespace
} // namespace tarvo
