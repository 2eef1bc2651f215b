/*
 * Drives a scene's debugger the way a remote viewer would and checks when steps are held or let
 * go, what state is restored, and what each sync reply carries. A fixture connects an in-process
 * viewer to the context's debug server before it creates a scene, so that the scene has a debugger
 * from the start. Tests send step and sync requests, then run Step or UpdateDebugger so that the
 * debugger handles them, and look replies up by request id. An atomic clock owned by the fixture
 * replaces real time for the debugger, and steps that may be held run on a second thread. The last
 * test leaves the fixture and uses a TCP connection with an asynchronous scene.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug/debug_viewer.h"
#include "skinning/soft_skinned_fixtures.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_debug_server.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"
#include "utils/scoped_thread.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using dbg::StepMode;
using dbg::protocol::LogMessage;
using dbg::protocol::MeshSyncRanges;
using dbg::protocol::PingRequest;
using dbg::protocol::SceneAddRemove;
using dbg::protocol::SceneStepReply;
using dbg::protocol::SceneStepRequest;
using dbg::protocol::SceneSyncReply;
using dbg::protocol::SceneSyncRequest;
using testing::ContextPtr;
using testing::DebugViewer;
using testing::WaitUntil;

constexpr double kDt = 0.01;
// How long a test waits before it takes a step to be held. A check that nothing happens uses up
// this whole time when it succeeds, so it adds directly to the run time.
constexpr std::chrono::milliseconds kHeldFor{100};

// Both ends must be zero: {0, 0} stands for no data, while a range such as {6, 6} would not count
// as empty here.
bool IsEmpty(const NdArray<int, 2>& range) {
    return range[0] == 0 && range[1] == 0;
}

// A scene with a ground plane and a box watched by an in-process viewer: requests reach the
// scene's debugger at once, and the debugger's replies arrive on the thread that steps the scene,
// so after a step or an UpdateDebugger everything it sent is with the viewer. The debugger runs on
// the test's clock.
class SceneDebuggerTest : public testing::LogCaptureTest {
protected:
    // The order matters: the server has to run before the viewer can connect, and the viewer has
    // to be connected before the scene is made, because NewWatchedScene expects the scene to have
    // a debugger on return.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context->GetDebugServer()->StartInProc();
        _viewer.ConnectInProc(_context->GetDebugServer());
        ASSERT_EQ(_viewer.GetStatus(), net::SocketStatus::Connected);
        _scene = NewWatchedScene("watched");
        _box = AddBox();
    }

    // The viewer leaves while the server it is connected to still exists; the context goes after
    // it. _scene and _box must not be used once the context has been reset.
    void TearDown() override {
        _viewer.Disconnect();
        _context.reset();
        LogCaptureTest::TearDown();
    }

    // A scene added while the viewer watches: it gets its debugger at once, on the test's clock.
    SceneImpl* NewWatchedScene(const char* name) {
        auto* scene = static_cast<SceneImpl*>(testing::SceneOnGround(_context.get(), name));
        EXPECT_NE(scene->GetDebugger(), nullptr);
        // The lambda reads _now through the fixture on whichever thread asks for the time, so a
        // test can move the clock while another thread is held inside a step.
        scene->GetDebugger()->SetClock([this] { return _now.load(); });
        return scene;
    }

    // Adds a unit cube centred on its own origin and raised to z = 2, so it spans 1.5 to 2.5 and
    // falls once the scene steps. A null scene means _scene, which therefore has to be set before
    // the first call.
    Actor* AddBox(SceneImpl* scene = nullptr) {
        Error error;
        RigidActorParams params;
        params.name = "box";
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.5f, -0.5f, -0.5f}, {1.0f, 1.0f, 1.0f}, error);
        params.worldFromLocal.translation = {0.0f, 0.0f, 2.0f};
        Actor* box = (scene != nullptr ? scene : _scene)->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return box;
    }

    // An empty mode leaves the choice of mode out of the request, so that a step forward or a
    // restore can be sent alone. Tests that read the reply pass an id of their own. The ASSERT in
    // here ends only this helper, not the calling test.
    void SendStep(std::optional<StepMode> mode, bool stepForward = false, bool restore = false, uint64_t id = 0,
                  SceneImpl* scene = nullptr) {
        SceneStepRequest request;
        request.requestId = id;
        request.scene = (scene != nullptr ? scene : _scene)->GetHandle();
        request.mode = mode;
        request.stepForward = stepForward;
        request.restoreInitialState = restore;
        ASSERT_TRUE(_viewer.Send(request));
    }

    // Steps scene the given number of times on a thread of its own, as an application's stepping
    // thread would, counting each step through in done. Steps the debugger still holds when the
    // test ends early are let go by stopping the server.
    testing::ScopedThread StepElsewhere(SceneImpl* scene, int steps, std::atomic<int>& done) {
        // The first function is the thread's work, the second lets it finish when the test leaves
        // early. Both hold done by reference, so the counter must be declared before the returned
        // thread and outlive it.
        return testing::ScopedThread(
            [scene, steps, &done] {
                for (int i = 0; i < steps; ++i) {
                    scene->Step(kDt);
                    ++done;
                }
            },
            [this, steps, &done] {
                // When the count has been reached the server stays up, which a test needs if it
                // goes on to watch another scene.
                if (done < steps) {
                    _context->GetDebugServer()->Stop();
                }
            });
    }

    // Leaves every sync option at its default, so each test switches on just the parts it wants.
    // The request is for _scene, not for scenes added later.
    SceneSyncRequest Sync(uint64_t id) const {
        SceneSyncRequest request;
        request.requestId = id;
        request.scene = _scene->GetHandle();
        return request;
    }

    // Searches the replies of one type received so far and returns the first with this id, or null
    // if none has come. Since the search is by type, a step request and a sync request may use the
    // same number without being mixed up.
    template <typename Reply> std::shared_ptr<Reply> ReplyTo(uint64_t id) const {
        for (const auto& reply : _viewer.All<Reply>()) {
            if (reply->requestId == id) {
                return reply;
            }
        }
        return nullptr;
    }

    // The automatic sync replies so far.
    std::vector<std::shared_ptr<SceneSyncReply>> AutoSyncs() const {
        // A request id of 0 marks a reply that no request asked for. Sync requests in the
        // fixture's tests therefore use ids above 0, or their direct replies would be counted here
        // too.
        std::vector<std::shared_ptr<SceneSyncReply>> found;
        for (const auto& reply : _viewer.All<SceneSyncReply>()) {
            if (reply->requestId == 0) {
                found.push_back(reply);
            }
        }
        return found;
    }

    // The actors and their mesh ranges are parallel lists, so the index of the actor is the index
    // of its ranges. Null means that the actor is not listed, or that a list is absent or their
    // lengths differ. The result points into the reply and is valid only as long as the reply is.
    static const MeshSyncRanges* RangesOf(const SceneSyncReply& reply, ActorHandle actor) {
        if (!reply.actors || !reply.actorMeshRanges || reply.actors->size() != reply.actorMeshRanges->size()) {
            return nullptr;
        }
        for (size_t i = 0; i < reply.actors->size(); ++i) {
            if ((*reply.actors)[i].handle == actor) {
                return &(*reply.actorMeshRanges)[i];
            }
        }
        return nullptr;
    }

    // Atomic because the test's thread sets it while a stepping thread may be reading it through
    // the debugger's clock.
    std::atomic<double> _now{0.0};
    ContextPtr _context{CreateContext(2)};
    DebugViewer _viewer;
    // Plain pointers to objects that live in the context; the fixture never deletes them itself.
    SceneImpl* _scene = nullptr;
    Actor* _box = nullptr;
};

TEST_F(SceneDebuggerTest, AWatchedSceneIsHeldUntilPlayFastForwardOrAStep) {
    struct Release {
        const char* name;
        std::optional<StepMode> mode;
        bool stepForward;
    };
    const Release releases[] = {
        {"Play", StepMode::Play, false}, {"FastForward", StepMode::FastForward, false}, {"step", std::nullopt, true}};
    for (const Release& release : releases) {
        SCOPED_TRACE(release.name);
        // Each case gets a scene of its own, because a scene released by an earlier case would
        // keep the mode it was given and might not be held again.
        SceneImpl* scene = NewWatchedScene(release.name);
        std::atomic<int> done{0};
        testing::ScopedThread step = StepElsewhere(scene, 1, done);
        // The wait is expected to run out: the step has not finished after kHeldFor, so the
        // debugger is holding it.
        ASSERT_FALSE(WaitUntil([&] { return done.load() == 1; }, kHeldFor));
        // Requests are served while the step is held.
        SendStep(release.mode, release.stepForward, false, 0, scene);
        ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
        // The time has moved by one kDt, so the held step was neither lost nor taken twice.
        EXPECT_DOUBLE_EQ(scene->GetTotalSimulationTime(), kDt);
    }
}

// The thread wants three steps and each request below accounts for one: a step forward, Play
// combined with a step forward, and at last FastForward.
TEST_F(SceneDebuggerTest, AStepForwardLetsExactlyOneStepThroughAndEndsInPause) {
    std::atomic<int> done{0};
    testing::ScopedThread stepping = StepElsewhere(_scene, 3, done);
    SendStep(std::nullopt, true);
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
    // The count has just reached one; the pause gives a second step, if it were wrongly let
    // through, time to show before the count is read again.
    std::this_thread::sleep_for(kHeldFor);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(_scene->GetDebugger()->GetStepMode(), StepMode::Pause);

    // Play with a step forward is a step forward.
    SendStep(StepMode::Play, true, false, 4);
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
    std::this_thread::sleep_for(kHeldFor);
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(_scene->GetDebugger()->GetStepMode(), StepMode::Pause);
    ASSERT_NE(ReplyTo<SceneStepReply>(4), nullptr);
    EXPECT_EQ(ReplyTo<SceneStepReply>(4)->error, "");

    // Releases the third step, so the thread runs to its end and the server need not be stopped to
    // free it.
    SendStep(StepMode::FastForward);
    EXPECT_TRUE(WaitUntil([&] { return done.load() == 3; }));
}

TEST_F(SceneDebuggerTest, RestoringGoesBackToTheStateBeforeTheFirstLetThroughStepAndSyncsOnce) {
    // The viewer joins a scene that has stepped before: what it restores is the state before the
    // first step it let through, not the scene's first.
    _viewer.Disconnect();
    // The step that follows runs on the test's own thread. If the scene were still watched it
    // would be held there, with nobody left to send the request that releases it, so the test
    // first waits until the server has lost its client.
    ASSERT_TRUE(WaitUntil([&] { return !_context->GetDebugServer()->HasClient(); }));
    _scene->Step(kDt);
    _viewer.ConnectInProc(_context->GetDebugServer());
    ASSERT_NE(_scene->GetDebugger(), nullptr);
    // The clock is set again, since this is the debugger the scene has after the viewer joined
    // anew.
    _scene->GetDebugger()->SetClock([this] { return _now.load(); });

    // No step has been let through since the viewer joined, so there is nothing to go back to: the
    // request is answered with an error text instead of a restored state.
    SendStep(std::nullopt, false, true, 5);
    _scene->UpdateDebugger();
    ASSERT_NE(ReplyTo<SceneStepReply>(5), nullptr);
    EXPECT_EQ(ReplyTo<SceneStepReply>(5)->error, "Initial scene state is not available");
    EXPECT_EQ(ReplyTo<SceneStepReply>(5)->scene, _scene->GetHandle());

    // The state as the debugger sees it just before the first step it lets through: inside the
    // step, right after its own pre-step callback.
    Error error;
    DynamicArray<uint8_t> before;
    const CallbackHandle capture = _scene->RegisterPreStepCallback(
        "capture",
        [&](const StepInfo& info) {
            // The callback runs for each of the five steps, but only the first one finds the
            // buffer empty, so later states do not replace the captured one.
            if (before.empty()) {
                Error e;
                info.scene->CaptureStateToBytes(before, e);
                EXPECT_TRUE(e.IsOK());
            }
        },
        INT_MIN + 1);
    const float startHeight = _box->GetRootTransform().translation[2];
    // The steps run on this thread, so the scene must be let run freely before the first of them
    // or the test would block in Step.
    SendStep(StepMode::FastForward);
    for (int i = 0; i < 5; ++i) {
        _scene->Step(kDt);
    }
    EXPECT_LT(_box->GetRootTransform().translation[2], startHeight);
    // The callback refers to local variables of this test, so it is removed as soon as it has done
    // its work.
    _scene->CancelCallback(capture);
    ASSERT_FALSE(before.empty());

    SceneSyncRequest sync = Sync(6);
    sync.enableAutoSync = true;
    sync.syncActors = true;
    ASSERT_TRUE(_viewer.Send(sync));
    _scene->UpdateDebugger();
    ASSERT_NE(ReplyTo<SceneSyncReply>(6), nullptr);
    // The direct reply carries id 6 and is not in this count. Whatever was sent automatically up
    // to here is, so a rise of one below can only come from the restore.
    const size_t autoSyncs = AutoSyncs().size();

    SendStep(std::nullopt, false, true, 7);
    _scene->UpdateDebugger();
    ASSERT_NE(ReplyTo<SceneStepReply>(7), nullptr);
    EXPECT_EQ(ReplyTo<SceneStepReply>(7)->error, "");
    DynamicArray<uint8_t> restored;
    _scene->CaptureStateToBytes(restored, error);
    ASSERT_TRUE(error.IsOK());
    // Compares the whole captured state byte for byte, which covers more than the pose of the box.
    EXPECT_TRUE(restored == before);
    // The restored state is reported once, and only once.
    ASSERT_EQ(AutoSyncs().size(), autoSyncs + 1);
    const auto& actors = *AutoSyncs().back()->actors;
    bool sawBox = false;
    for (const auto& actor : actors) {
        if (actor.handle == _box->GetHandle()) {
            sawBox = true;
            // Exact equality is intended: the reported height has to be the same float as before
            // the five steps, not merely close to it.
            EXPECT_EQ(actor.position[2], startHeight);
        }
    }
    EXPECT_TRUE(sawBox);
    // Nothing has changed since the last pass, so a second pass must not report the restored state
    // again.
    _scene->UpdateDebugger();
    EXPECT_EQ(AutoSyncs().size(), autoSyncs + 1);
}

// Unlike the test above, the viewer is there before any step, so the state before the first
// let-through step is also the scene's start.
TEST_F(SceneDebuggerTest, ASceneWatchedFromBeforeItsFirstStepRestoresToItsStart) {
    const TransformRT start = _box->GetRootTransform();
    SendStep(StepMode::FastForward);
    for (int i = 0; i < 5; ++i) {
        _scene->Step(kDt);
    }
    // The box must have fallen, or the comparison after the restore would pass without anything
    // having been restored.
    ASSERT_LT(_box->GetRootTransform().translation[2], start.translation[2]);

    SendStep(std::nullopt, false, true, 8);
    _scene->UpdateDebugger();
    ASSERT_NE(ReplyTo<SceneStepReply>(8), nullptr);
    EXPECT_EQ(ReplyTo<SceneStepReply>(8)->error, "");
    const TransformRT restored = _box->GetRootTransform();
    // Compares bytes, so even a change in the last bit shows. Translation and rotation are
    // compared apart, which keeps any padding between them out of the result.
    EXPECT_EQ(std::memcmp(&restored.translation, &start.translation, sizeof(start.translation)), 0);
    EXPECT_EQ(std::memcmp(&restored.rotation, &start.rotation, sizeof(start.rotation)), 0);
}

// Links and skinned soft parts name the robot they belong to; every other actor names none.
TEST_F(SceneDebuggerTest, ActorSyncNamesTheRobotOfEachLinkAndSoftPart) {
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(_context.get(), _scene, testing::SevenJointArm(), error, true);
    ASSERT_NE(arm, nullptr) << error.GetMessage();
    const ShapeHandle cube = _context->CreateModelShape(testing::SoftCubeModel(1), error);
    Actor* pendulum = _scene->CreateSoftSkinnedActor(testing::SoftPendulum(cube), error);
    ASSERT_NE(pendulum, nullptr) << error.GetMessage();
    // The owner each actor should name, from the robots' own lists.
    std::map<uint64_t, ActorHandle> owners;
    for (Actor* robot : {arm, pendulum}) {
        for (const ActorHandle link : robot->GetNestedLinkActors(error)) {
            owners[link.value] = robot->GetHandle();
        }
        for (const ActorHandle part : robot->GetNestedSoftActors(error)) {
            owners[part.value] = robot->GetHandle();
        }
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The map would merge a handle listed twice, so a size of 9 also shows that no link or soft
    // part was claimed by two robots.
    ASSERT_EQ(owners.size(), 7u + 1u + 1u) << "seven arm links, the pendulum's link and its sleeve";

    SceneSyncRequest sync = Sync(9);
    sync.syncActors = true;
    ASSERT_TRUE(_viewer.Send(sync));
    _scene->UpdateDebugger();
    const auto reply = ReplyTo<SceneSyncReply>(9);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->actors.has_value());
    size_t owned = 0;
    for (const auto& data : *reply->actors) {
        const auto found = owners.find(data.handle.value);
        // An actor missing from the map is expected to carry a default handle, meaning no parent.
        // This covers the ground and the box as well as the robots' own entries.
        const ActorHandle expected = found != owners.end() ? found->second : ActorHandle{};
        EXPECT_EQ(data.parent, expected) << data.name;
        owned += found != owners.end() ? 1 : 0;
    }
    // The loop checks just the actors that were sent; this count makes sure that no link or soft
    // part was left out of the reply.
    EXPECT_EQ(owned, owners.size());
}

// Two rates are tested in turn: without an interval there is one sync for each step, and with one
// the sync waits for the clock.
TEST_F(SceneDebuggerTest, AutomaticSyncsFollowTheStepsAndTheIntervalOnTheDebuggersClock) {
    SendStep(StepMode::FastForward);
    SceneSyncRequest everyStep = Sync(8);
    everyStep.enableAutoSync = true;
    everyStep.syncActors = true;
    ASSERT_TRUE(_viewer.Send(everyStep));
    for (int i = 0; i < 5; ++i) {
        _scene->Step(kDt);
        // More passes between steps send nothing more.
        for (int k = 0; k < 3; ++k) {
            _scene->UpdateDebugger();
        }
        EXPECT_EQ(AutoSyncs().size(), static_cast<size_t>(i + 1));
    }
    ASSERT_NE(ReplyTo<SceneSyncReply>(8), nullptr);

    // The clock is moved before the new request goes out, so the half second is counted from 10.0.
    _now = 10.0;
    SceneSyncRequest halfSecond = Sync(9);
    halfSecond.enableAutoSync = true;
    halfSecond.syncInterval = 0.5f;
    halfSecond.syncActors = true;
    ASSERT_TRUE(_viewer.Send(halfSecond));
    _scene->UpdateDebugger();
    // Taken after the request has been handled, so a sync sent while handling it does not count
    // towards the four expected below.
    const size_t first = AutoSyncs().size();
    std::vector<int> sentAfterStep;
    for (int k = 1; k <= 20; ++k) {
        // The clock gains 0.1 for each step. With an interval of 0.5 syncs fall due at 10.5, 11,
        // 11.5 and 12, which are k = 5, 10, 15 and 20. Those times are exact in binary, so
        // rounding cannot put one off to the next step.
        _now = 10.0 + k / 10.0;
        const size_t count = AutoSyncs().size();
        // Both calls give the debugger a chance to sync, so the check after them would catch a
        // step that was reported by each.
        _scene->Step(kDt);
        _scene->UpdateDebugger();
        ASSERT_LE(AutoSyncs().size(), count + 1) << "two syncs for one step";
        if (AutoSyncs().size() > count) {
            sentAfterStep.push_back(k);
        }
    }
    EXPECT_EQ(AutoSyncs().size() - first, 4u);
    EXPECT_EQ(sentAfterStep, (std::vector<int>{5, 10, 15, 20}));
}

TEST_F(SceneDebuggerTest, MeshesGoOncePerVersionAndSwitchingTheMeshKindStartsANewVersion) {
    SendStep(StepMode::FastForward);
    SceneSyncRequest meshes = Sync(10);
    meshes.enableAutoSync = true;
    meshes.syncActors = true;
    meshes.syncMeshes = true;
    meshes.useVisualMesh = true;
    ASSERT_TRUE(_viewer.Send(meshes));
    _scene->UpdateDebugger();
    const auto firstReply = ReplyTo<SceneSyncReply>(10);
    ASSERT_NE(firstReply, nullptr);
    ASSERT_TRUE(firstReply->meshData.has_value());
    const uint64_t version = firstReply->meshVersionCounter;
    EXPECT_GT(version, 1u);
    const MeshSyncRanges* boxRanges = RangesOf(*firstReply, _box->GetHandle());
    ASSERT_NE(boxRanges, nullptr);
    EXPECT_FALSE(IsEmpty(boxRanges->coordinatesRange));
    EXPECT_FALSE(IsEmpty(boxRanges->connectivityRange));
    const auto& data = *firstReply->meshData;
    // A range holds begin and end offsets into arrays shared by the actors of the reply, so its
    // end may equal the array's size but not exceed it.
    EXPECT_LE(static_cast<size_t>(boxRanges->coordinatesRange[1]), data.coordinates.size());
    EXPECT_LE(static_cast<size_t>(boxRanges->connectivityRange[1]), data.connectivity.size());
    // Vertices take three coordinates and triangles three indices, so a range that is not a
    // multiple of three would cut one apart.
    EXPECT_EQ((boxRanges->coordinatesRange[1] - boxRanges->coordinatesRange[0]) % 3, 0);
    EXPECT_EQ((boxRanges->connectivityRange[1] - boxRanges->connectivityRange[0]) % 3, 0);

    // A rigid actor's mesh went once: later syncs of this version leave it out.
    _scene->Step(kDt);
    const auto later = AutoSyncs().back();
    EXPECT_EQ(later->meshVersionCounter, version);
    const MeshSyncRanges* laterRanges = RangesOf(*later, _box->GetHandle());
    // The box is still listed, with both ranges at {0, 0}. That tells a mesh that is not sent
    // again from an actor that has gone, for which RangesOf gives null.
    ASSERT_NE(laterRanges, nullptr);
    EXPECT_TRUE(IsEmpty(laterRanges->coordinatesRange));
    EXPECT_TRUE(IsEmpty(laterRanges->connectivityRange));

    // Copying the first request keeps automatic syncing on and changes nothing but the id and the
    // kind of mesh, so the new version can be put down to the switch.
    SceneSyncRequest surface = meshes;
    surface.requestId = 11;
    surface.useVisualMesh = false;
    ASSERT_TRUE(_viewer.Send(surface));
    _scene->UpdateDebugger();
    const auto switched = ReplyTo<SceneSyncReply>(11);
    ASSERT_NE(switched, nullptr);
    EXPECT_EQ(switched->meshVersionCounter, version + 1);
    const MeshSyncRanges* again = RangesOf(*switched, _box->GetHandle());
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(IsEmpty(again->connectivityRange));
}

TEST_F(SceneDebuggerTest, ARepliesOptionalPartsFollowTheRequestAndAOneTimeSyncCarriesNoMesh) {
    DebugDraw* draw = _scene->GetDebugDraw();
    draw->SetEnabled(true);
    // At least one drawing system has to be on, or the debug draw case would have no lines to look
    // at.
    draw->SetSystemEnabled(draw->FindSystem("Actor Root Transform"), true);
    struct Case {
        const char* name;
        bool actors;
        bool meshes;
        bool debugDraw;
    };
    const Case cases[] = {{"actors and meshes, once", true, true, false},
                          {"actors only", true, false, false},
                          {"debug draw only", false, false, true},
                          {"nothing", false, false, false}};
    uint64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneSyncRequest request = Sync(++id);
        request.syncActors = c.actors;
        request.syncMeshes = c.meshes;
        request.syncDebugDraw = c.debugDraw;
        ASSERT_TRUE(_viewer.Send(request));
        _scene->UpdateDebugger();
        const auto reply = ReplyTo<SceneSyncReply>(id);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->scene, _scene->GetHandle());
        EXPECT_EQ(reply->error, "");
        EXPECT_EQ(reply->actors.has_value(), c.actors);
        // Holds even for the case that asks for meshes, because none of these requests turns
        // automatic syncing on.
        EXPECT_FALSE(reply->meshData.has_value());
        EXPECT_FALSE(reply->actorMeshRanges.has_value());
        EXPECT_EQ(reply->debugDraw.has_value(), c.debugDraw);
        if (c.actors) {
            // The ground and the box. Their order in the reply is not relied on, so the box is
            // picked by its handle.
            ASSERT_EQ(reply->actors->size(), 2u);
            const auto& box =
                (*reply->actors)[0].handle == _box->GetHandle() ? (*reply->actors)[0] : (*reply->actors)[1];
            EXPECT_EQ(box.handle, _box->GetHandle());
            EXPECT_EQ(box.type, ActorType::Rigid);
            EXPECT_EQ(box.name, "box");
            EXPECT_FALSE(box.isStatic);
            // No step has been taken, so the pose is exactly the one AddBox gave: height 2 and an
            // identity rotation, whose scalar part comes last.
            EXPECT_EQ(box.position[2], 2.0f);
            EXPECT_EQ(box.rotation[3], 1.0f);
        }
        if (c.debugDraw) {
            const auto& lines = reply->debugDraw->lineVertices;
            EXPECT_FALSE(lines.positions.empty());
            EXPECT_EQ(lines.positions.size() % 3, 0u);
            // Positions have three floats per vertex and colours four: one line of two vertices
            // gives 6 position values and 6 / 3 * 4 = 8 colour values.
            EXPECT_EQ(lines.colors.size(), lines.positions.size() / 3 * 4);
        }
    }
}

TEST_F(SceneDebuggerTest, ADestroyedActorLeavesTheMeshSyncAndANewOneArrivesWhole) {
    SendStep(StepMode::FastForward);
    SceneSyncRequest meshes = Sync(30);
    meshes.enableAutoSync = true;
    meshes.syncActors = true;
    meshes.syncMeshes = true;
    ASSERT_TRUE(_viewer.Send(meshes));
    _scene->Step(kDt);
    // The handle is copied first, because _box must not be followed once the actor is destroyed.
    const ActorHandle gone = _box->GetHandle();
    _scene->DestroyActor(gone);
    _scene->Step(kDt);
    const auto afterDestroy = AutoSyncs().back();
    ASSERT_TRUE(afterDestroy->actors.has_value());
    EXPECT_EQ(RangesOf(*afterDestroy, gone), nullptr);
    // Only the ground is left.
    EXPECT_EQ(afterDestroy->actors->size(), 1u);

    Actor* fresh = AddBox();
    _scene->Step(kDt);
    const MeshSyncRanges* ranges = RangesOf(*AutoSyncs().back(), fresh->GetHandle());
    ASSERT_NE(ranges, nullptr);
    // The new box looks just like the destroyed one, yet it is a new actor and its mesh has to be
    // sent in full.
    EXPECT_FALSE(IsEmpty(ranges->coordinatesRange));
    EXPECT_FALSE(IsEmpty(ranges->connectivityRange));
}

TEST_F(SceneDebuggerTest, PlayNeverRunsAheadOfTheClockNorDelaysASlowerScene) {
    SendStep(StepMode::Play);
    // The clock stands still: the first step goes, the second waits for the clock to catch up.
    std::atomic<int> done{0};
    {
        // The inner block ends the first thread before the second one starts, so the two never
        // step the scene at the same time.
        testing::ScopedThread first = StepElsewhere(_scene, 1, done);
        ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
    }
    testing::ScopedThread second = StepElsewhere(_scene, 1, done);
    ASSERT_FALSE(WaitUntil([&] { return done.load() == 2; }, kHeldFor));
    // One step of simulated time has passed and the clock now shows the same, so the second step
    // may go.
    _now = kDt;
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
    second.Join();

    // Slower than the clock: each step goes as soon as it is taken, with the clock standing still
    // inside it, so any delay would never end.
    for (int i = 0; i < 5; ++i) {
        // The clock gains 0.05 before each step, while the step simulates only 0.01, so the scene
        // falls further behind each time and has no reason to wait.
        _now = _now.load() + 5 * kDt;
        testing::ScopedThread step = StepElsewhere(_scene, 1, done);
        ASSERT_TRUE(WaitUntil([&] { return done.load() == 3 + i; }));
    }
    EXPECT_EQ(_scene->GetDebugger()->GetStepMode(), StepMode::Play);
}

TEST_F(SceneDebuggerTest, AMessageOfAnotherTypeIsReportedAndDropped) {
    // Hands the message straight to the debugger without going through the viewer, since a ping is
    // not something a scene's debugger handles.
    _scene->GetDebugger()->PostMessage(std::make_unique<PingRequest>());
    _scene->UpdateDebugger();
    const auto warning = _viewer.WaitFor<LogMessage>([](const LogMessage& m) {
        return m.message ==
               "[SceneDebugger] Received message of unknown type `tarvo::dbg::protocol::PingRequest`. Ignoring it.\n";
    });
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->channel, LogChannel::Warning);
}

TEST(SceneDebuggerAsync, AViewerAutoSyncsAnAsynchronousSceneForFiveHundredSteps) {
    ContextPtr context(CreateContext(2));
    // Port 0 lets the system choose a free port, which is then read back with GetPort, so the test
    // does not depend on a fixed port being free.
    context->GetDebugServer()->Start(0);
    DebugViewer viewer;
    viewer.ConnectTcp(context->GetDebugServer()->GetPort());
    ASSERT_NE(viewer.WaitFor<dbg::protocol::WelcomeMessage>(), nullptr);

    Error error;
    AsyncScene* async = context->CreateAsyncScene("async", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    AsyncStepParams params;
    params.useFixedTimeStep = true;
    async->SetAsyncStepParams(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The scene is filled by a queued command rather than directly from this thread, because an
    // asynchronous scene does its stepping apart from the caller.
    async->QueueCommand([](Scene* scene) {
        Error e;
        RigidActorParams box;
        box.name = "box";
        box.shape = testing::BoxSurfaceShape(scene->GetContext(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, e);
        scene->CreateRigidActor(box, e);
        scene->GetDebugDraw()->SetEnabled(true);
    });
    // The viewer learns the scene's handle from this announcement, as a remote viewer would, and
    // uses it in the requests below.
    const auto added = viewer.WaitFor<SceneAddRemove>([](const SceneAddRemove& m) { return m.wasAdded; });
    ASSERT_NE(added, nullptr);

    SceneStepRequest run;
    run.scene = added->scene;
    run.mode = StepMode::FastForward;
    ASSERT_TRUE(viewer.Send(run));
    SceneSyncRequest sync;
    sync.scene = added->scene;
    sync.enableAutoSync = true;
    sync.syncActors = true;
    sync.syncMeshes = true;
    sync.syncDebugDraw = true;
    ASSERT_TRUE(viewer.Send(sync));
    // One direct reply to the request plus five hundred automatic ones makes 501.
    ASSERT_TRUE(WaitUntil([&] { return viewer.Count<SceneSyncReply>() >= 501; }));
    for (const auto& reply : viewer.All<SceneSyncReply>()) {
        EXPECT_EQ(reply->error, "");
        EXPECT_TRUE(reply->actors.has_value());
    }
    context->DestroyAsyncScene(async);
    // Destroying a watched scene must not cost the viewer its connection.
    EXPECT_TRUE(context->GetDebugServer()->HasClient());
}

} // namespace
} // namespace tarvo
