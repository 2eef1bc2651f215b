/*
 * Turns Newton-Euler inertia on and off for actors of a live scene and checks each switch from two
 * sides: the answer of the public query, and the tag that sits on the actor's entity in the
 * registry. Each test gets its own context, arm and box from SetUp. The helpers lead from a public
 * Actor through its handle to its entity, and from the arm's entity to the actors of its links, so
 * a test can look behind the public interface.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated_arm_params.h"
#include "tarvo_articulated_body.h"
#include "tarvo_differentiable.h"
#include "tarvo_ecs_utils.h"
#include "tarvo_scene_impl.h"
#include "tarvo_simulation.h"

namespace tarvo {
namespace {

// A scene with the seven-joint arm (links out of contact) and a free rigid box.
class ExperimentalActorTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = _context->CreateScene("experimental");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        // The same Error goes through both shapes and both actors and is checked once at the end.
        // The one box made here serves all the arm's links.
        _linkBox = testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        ArticulatedActorParams arm = testing::SevenJointArm();
        for (ArticulatedLinkParams& link : arm.links) {
            link.shape = _linkBox;
            link.colliderType = ColliderType::None;
        }
        _arm = _scene->CreateArticulatedActor(arm, error);
        RigidActorParams box;
        box.name = "box";
        box.shape = testing::BoxSurfaceShape(_context.get(), {-0.1f, -0.1f, -0.1f}, {0.2f, 0.2f, 0.2f}, error);
        box.worldFromLocal.translation = {2.0f, 0.0f, 0.5f};
        _box = _scene->CreateRigidActor(box, error);
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may use
        // _arm and _box without checking them for null.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(_arm, nullptr);
        ASSERT_NE(_box, nullptr);
    }

    // The cast has no runtime check: it relies on _scene being the SceneImpl that the context
    // made. The reference is to the live registry, so a change made through it is a change to the
    // scene.
    entt::basic_registry<entt::entity>& Registry() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }

    // Uses EXPECT and not ASSERT because a fatal assertion can only return from a function without
    // a result. After a failed lookup the caller still goes on with the returned entity.
    entt::entity EntityOf(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Registry(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // Reads the link handles from the arm's own entity and lets the scene turn each into an Actor.
    // The arm's entity must hold CBoneHandles, since get does not test for it.
    std::vector<Actor*> Links() {
        std::vector<Actor*> links;
        for (const ActorHandle handle : Registry().get<CBoneHandles>(EntityOf(_arm)).value) {
            links.push_back(_scene->GetActor(handle));
        }
        return links;
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
    ShapeHandle _linkBox;
    Actor* _arm = nullptr;
    Actor* _box = nullptr;
};

TEST_F(ExperimentalActorTest, NewtonEulerInertiaSwitchesTheActorAndEveryLink) {
    Error error;
    EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(_arm, error));
    experimental::EnableNewtonEulerInertia(_arm, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(experimental::IsNewtonEulerInertiaEnabled(_arm, error));
    const std::vector<Actor*> links = Links();
    // Without this count an empty list would let both loops over the links pass with nothing
    // checked.
    ASSERT_EQ(links.size(), 7u);
    for (Actor* link : links) {
        EXPECT_TRUE(Registry().all_of<TagUseNewtonEulerInertia>(EntityOf(link))) << link->GetName();
    }
    // The box is untouched by the arm's switch, and has its own.
    EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(_box, error));
    // The box is switched on before the arm is switched off, so that the last check on the box can
    // show that switching off stays with the arm as well.
    experimental::EnableNewtonEulerInertia(_box, true, error);
    EXPECT_TRUE(experimental::IsNewtonEulerInertiaEnabled(_box, error));

    experimental::EnableNewtonEulerInertia(_arm, false, error);
    EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(_arm, error));
    for (Actor* link : links) {
        EXPECT_FALSE(Registry().all_of<TagUseNewtonEulerInertia>(EntityOf(link))) << link->GetName();
    }
    EXPECT_TRUE(experimental::IsNewtonEulerInertiaEnabled(_box, error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// Each refusal has its own block and a fresh Error, because an Error that already holds a failure
// keeps its first message and stops the next call.
TEST_F(ExperimentalActorTest, NewtonEulerInertiaRefusals) {
    {
        Error error;
        experimental::EnableNewtonEulerInertia(nullptr, true, error);
        EXPECT_STREQ(error.GetMessage(), "Invalid actor");
    }
    {
        Error error;
        EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(nullptr, error));
        EXPECT_STREQ(error.GetMessage(), "Invalid actor");
    }
    {
        // A static actor has no inertia to switch.
        Error error;
        RigidActorParams floor;
        floor.isStatic = true;
        floor.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        Actor* ground = _scene->CreateRigidActor(floor, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        experimental::EnableNewtonEulerInertia(ground, true, error);
        EXPECT_STREQ(error.GetMessage(),
                     "EnableNewtonEulerInertia is only supported for rigid and articulated actors.");
        EXPECT_FALSE(Registry().all_of<TagUseNewtonEulerInertia>(EntityOf(ground)));
        // A second Error is needed here: the first still holds the message of the refused switch,
        // and the query's message has to name the query.
        Error read;
        EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(ground, read));
        EXPECT_STREQ(read.GetMessage(),
                     "IsNewtonEulerInertiaEnabled is only supported for rigid and articulated actors.");
    }
    {
        // A failure already held: nothing changes.
        Error error;
        TARVO_SET_ERROR(error, "earlier");
        experimental::EnableNewtonEulerInertia(_box, true, error);
        // The box starts without the tag, so its absence shows that the call stopped before it
        // wrote to the registry.
        EXPECT_FALSE(Registry().all_of<TagUseNewtonEulerInertia>(EntityOf(_box)));
        EXPECT_STREQ(error.GetMessage(), "earlier");
    }
}

// The body runs in a child process, so the replaced log function and the component added to the
// box end with it. The calls go on, off, on: two of them enable, yet one warning is expected, and
// the last leaves the box switched on. The child reports all conditions together as exit code 0.
TEST_F(ExperimentalActorTest, NewtonEulerInertiaWarnsOnceAboutDifferentiationAndStillSwitches) {
    EXPECT_EXIT(
        {
            Registry().emplace_or_replace<CActorDerivedStateInfo>(EntityOf(_box));
            std::vector<std::string> warnings;
            log_impl::SetLogFn([&](LogChannel channel, const char* message, const char*, int) {
                if (channel == LogChannel::Warning) {
                    warnings.emplace_back(message);
                }
            });
            Error error;
            experimental::EnableNewtonEulerInertia(_box, true, error);
            experimental::EnableNewtonEulerInertia(_box, false, error);
            experimental::EnableNewtonEulerInertia(_box, true, error);
            const bool switched = experimental::IsNewtonEulerInertiaEnabled(_box, error);
            const bool once = warnings.size() == 1 &&
                              warnings[0] == "\nNewton-Euler inertia is not supported with differentiability.\n";
            std::exit(switched && once && error.IsOK() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tarvo
