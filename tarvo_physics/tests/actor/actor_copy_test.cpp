/*
 * Runs CopyActorToSingletonScene on an articulated robot, a rigid actor, a null actor and an error
 * that already holds a failure, then checks the twin, its scene and the error text. The fixture
 * points TMPDIR at a private folder before it creates the context, so a folder left behind by a
 * copy shows up in a directory listing. Probe scenes made around a call tell how many scenes the
 * call left alive. The last case runs the copy inside a command queued on an asynchronous scene.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

// Copying one actor into a scene of its own through its prefab export.

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class ActorCopyTest : public testing::LogCaptureTest {
protected:
    // The copy's temporary folders land in a private folder, so that the test can see all of them.
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Copied into a string at once, because the pointer from getenv may not survive the setenv
        // below.
        if (const char* previous = std::getenv("TMPDIR")) {
            _previousTmpDir = previous;
        }
        ::setenv("TMPDIR", _dir.path().c_str(), 1);
        _context.reset(CreateContext(2));
        _scene = _context->CreateScene("source");
        _scene->SetGravity({0.5f, 0.0f, -3.0f});
        SolverParams solver = _scene->GetSolverParams();
        // BDF2 and 9 are repeated as literals in the twin test, so change them together.
        solver.integrationMethod = IntegrationMethod::BDF2;
        solver.nonLinearSolver.maxIter = 9;
        Error error;
        _scene->SetSolverParams(solver, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    void TearDown() override {
        // The context goes while TMPDIR still names the private folder, so its destruction runs
        // under the same setting as the test.
        _context.reset();
        if (_previousTmpDir) {
            ::setenv("TMPDIR", _previousTmpDir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        LogCaptureTest::TearDown();
    }

    // Lists the top level, files and folders alike; a nested leftover shows through its parent
    // folder.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The scenes of the context whose handles lie between two fresh probe scenes made around call.
    template <typename Call> int ScenesMadeBy(const Call& call) {
        Scene* before = _context->CreateScene("probe");
        call();
        Scene* after = _context->CreateScene("probe");
        int made = 0;
        // Relies on handle values growing with creation. With probes at 5 and 8, values 6 and 7
        // are tried, and those that GetScene resolves are counted.
        for (uint64_t v = before->GetHandle().value + 1; v < after->GetHandle().value; ++v) {
            SceneHandle handle;
            handle.value = v;
            made += _context->GetScene(handle) != nullptr ? 1 : 0;
        }
        _context->DestroyScene(before);
        _context->DestroyScene(after);
        return made;
    }

    Actor* Robot(Scene* scene) {
        Error error;
        ArticulatedActorParams arm = testing::SevenJointArm();
        arm.name = "arm";
        Actor* robot = testing::CreateRobotOutOfContact(_context.get(), scene, arm, error, true);
        // ASSERT_TRUE cannot be used in a function that returns a pointer, so a failure is
        // recorded and the caller still gets the result, possibly null.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }

    testing::Hdf5TestDir _dir;
    std::optional<std::string> _previousTmpDir;
    testing::ContextPtr _context;
    // Owned by the context, so not usable after TearDown resets it.
    Scene* _scene = nullptr;
};

TEST_F(ActorCopyTest, ARobotGetsATwinInASceneOfItsOwnWithTheSourceSettings) {
    Actor* robot = Robot(_scene);
    ASSERT_NE(robot, nullptr);
    Error error;
    Actor* twin = nullptr;
    // A helper scene left alive beside the twin's own would make this 2.
    EXPECT_EQ(ScenesMadeBy([&] { twin = CopyActorToSingletonScene(robot, _context.get(), error); }), 1);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->GetType(), ActorType::Articulated);
    EXPECT_EQ(twin->GetNumDofs(), robot->GetNumDofs());
    Scene* scene = twin->GetScene();
    // Fatal, because this scene is destroyed at the end: if it were the source, the fixture's
    // scene would go.
    ASSERT_NE(scene, _scene);
    EXPECT_STREQ(scene->GetName(), "singleton_scene");
    EXPECT_EQ(scene->GetGravity(), _scene->GetGravity());
    EXPECT_EQ(scene->GetSolverParams().integrationMethod, IntegrationMethod::BDF2);
    EXPECT_EQ(scene->GetSolverParams().nonLinearSolver.maxIter, 9);
    EXPECT_EQ(scene->GetNumActors(), _scene->GetNumActors());
    // Equal counts would also hold for two empty scenes; the literal 8 rules that out.
    EXPECT_EQ(_scene->GetNumActors(), 8) << "the source keeps its actors";
    EXPECT_TRUE(Leftovers().empty());

    _context->DestroyScene(scene);
    EXPECT_FALSE(_context->IsValidScene(scene));
}

TEST_F(ActorCopyTest, RefusedCopiesCreateNoSceneAndLeaveNoFolder) {
    RigidActorParams box;
    box.name = "box";
    Error shapeError;
    box.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, shapeError);
    Actor* rigid = _scene->CreateRigidActor(box, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    Actor* robot = Robot(_scene);

    struct Case {
        const char* what;
        const Actor* actor;
        // Message put into the error before the call; null leaves the error clean.
        const char* held;
        const char* message;
    };
    const Case cases[] = {
        {"a rigid actor", rigid, nullptr, "Exported prefab must contain at least one articulated actor"},
        {"no actor", nullptr, nullptr, "Invalid actor"},
        {"an error on entry", robot, "earlier", "earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        if (c.held != nullptr) {
            TARVO_SET_ERROR(error, c.held);
        }
        // Starts non-null, so the null check below proves that the refused call returned null.
        Actor* copy = robot;
        EXPECT_EQ(ScenesMadeBy([&] { copy = CopyActorToSingletonScene(c.actor, _context.get(), error); }), 0);
        EXPECT_EQ(copy, nullptr);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(ActorCopyTest, AnAsynchronousSceneCopiesInAQueuedCommandIntoAnOrdinaryScene) {
    Error error;
    AsyncScene* async = _context->CreateAsyncScene("async", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* twin = nullptr;
    Error copyError;
    async->QueueCommand([&](Scene* scene) {
        Actor* robot = Robot(scene);
        twin = CopyActorToSingletonScene(robot, _context.get(), copyError);
    });
    // The command captures locals by reference, so it must finish before they are read or go out
    // of scope.
    async->WaitForQueuedCommands();
    // The source scene and its robot go first, so the checks below show that the twin lives
    // without them.
    _context->DestroyAsyncScene(async);
    ASSERT_TRUE(copyError.IsOK()) << copyError.GetMessage();
    ASSERT_NE(twin, nullptr);
    Scene* scene = twin->GetScene();
    EXPECT_TRUE(_context->IsValidScene(scene));
    EXPECT_EQ(twin->GetType(), ActorType::Articulated);
    scene->Step(0.002);
    _context->DestroyScene(scene);
    EXPECT_TRUE(Leftovers().empty());
}

} // namespace
} // namespace tarvo
