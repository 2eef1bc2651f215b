/*
 * Exercises three experimental features on a small scene with an arm and a box: switching the
 * inertia formulation, driving the arm with mixed targets and forces in one call, and summing
 * contact forces over lists of actors. The fixture builds the scene, the tests call the public
 * functions, and results are read back through public getters or straight from the entity registry
 * where a component is of interest. ForceAndTargetTest extends the fixture with snapshots of the
 * target pose and the external forces; the pose snapshot needs AddController to have run first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"
#include "testing/articulated_arm_params.h"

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
        // One shape serves all links of the arm.
        _linkBox = testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        ArticulatedActorParams arm = testing::SevenJointArm();
        for (ArticulatedLinkParams& link : arm.links) {
            link.shape = _linkBox;
            // Without a collider the links take no part in contact, which the contact force test
            // relies on when it pairs the box with the arm.
            link.colliderType = ColliderType::None;
        }
        _arm = _scene->CreateArticulatedActor(arm, error);
        RigidActorParams box;
        box.name = "box";
        box.shape = testing::BoxSurfaceShape(_context.get(), {-0.1f, -0.1f, -0.1f}, {0.2f, 0.2f, 0.2f}, error);
        box.worldFromLocal.translation = {2.0f, 0.0f, 0.5f};
        _box = _scene->CreateRigidActor(box, error);
        // The same error object went through every creation above, so one check covers them all. A
        // fatal assertion in SetUp keeps the test body from running on null actors.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(_arm, nullptr);
        ASSERT_NE(_box, nullptr);
    }

    // Reaches behind the public interface, so tests can look at tags and components directly.
    entt::basic_registry<entt::entity>& Registry() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }

    // A failed lookup is reported as a test failure but does not stop the test, because a function
    // that returns a value cannot use the fatal assertions.
    entt::entity EntityOf(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Registry(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // The arm's entity lists the handles of its links; each is looked up as an actor of the scene.
    // The order of that list is kept.
    std::vector<Actor*> Links() {
        std::vector<Actor*> links;
        for (const ActorHandle handle : Registry().get<CBoneHandles>(EntityOf(_arm)).value) {
            links.push_back(_scene->GetActor(handle));
        }
        return links;
    }

    testing::ContextPtr _context;
    // The scene, like the actors made from it, is a raw pointer which the fixture never deletes;
    // it must not be used once _context is gone.
    Scene* _scene = nullptr;
    ShapeHandle _linkBox;
    Actor* _arm = nullptr;
    Actor* _box = nullptr;
};

// Follows the switch on and off again for the arm, and checks that the box's own setting is left
// alone in both directions.
TEST_F(ExperimentalActorTest, NewtonEulerInertiaSwitchesTheActorAndEveryLink) {
    Error error;
    EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(_arm, error));
    experimental::EnableNewtonEulerInertia(_arm, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(experimental::IsNewtonEulerInertiaEnabled(_arm, error));
    const std::vector<Actor*> links = Links();
    // Without this check an empty list would let both loops below pass without testing a single
    // link.
    ASSERT_EQ(links.size(), 7u);
    // Looks at each link's own entity, because asking the arm alone would not show whether the
    // setting was passed on.
    for (Actor* link : links) {
        EXPECT_TRUE(Registry().all_of<TagUseNewtonEulerInertia>(EntityOf(link))) << link->GetName();
    }
    // The box is untouched by the arm's switch, and has its own.
    EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(_box, error));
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

TEST_F(ExperimentalActorTest, NewtonEulerInertiaRefusals) {
    {
        // Each block has its own Error, since a failure held from one refusal would mask the
        // message of the next.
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
        // A fresh object: the other one still holds the refusal from the attempt to enable.
        Error read;
        EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(ground, read));
        EXPECT_STREQ(read.GetMessage(),
                     "IsNewtonEulerInertiaEnabled is only supported for rigid and articulated actors.");
    }
    {
        // A failure already held: nothing changes.
        Error error;
        // With an error already held the call must neither tag the box nor replace the earlier
        // message.
        TARVO_SET_ERROR(error, "earlier");
        experimental::EnableNewtonEulerInertia(_box, true, error);
        EXPECT_FALSE(Registry().all_of<TagUseNewtonEulerInertia>(EntityOf(_box)));
        EXPECT_STREQ(error.GetMessage(), "earlier");
    }
}

TEST_F(ExperimentalActorTest, NewtonEulerInertiaWarnsOnceAboutDifferentiationAndStillSwitches) {
    // The statement runs in a child process, so the extra component, the replaced log function and
    // whatever remembers that the warning was given end with it. The outcome comes back only as
    // the exit code, 0 when every condition holds and 1 otherwise.
    EXPECT_EXIT(
        {
            Registry().emplace_or_replace<CActorDerivedStateInfo>(EntityOf(_box));
            std::vector<std::string> warnings;
            log_impl::SetLogFn([&](LogChannel channel, const char* message, const char*, int) {
                // Other channels are ignored, so unrelated messages cannot disturb the count. The
                // box is enabled twice with a disable in between, yet exactly one warning is
                // expected.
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
                              warnings[0] == "Newton-Euler inertia is not supported with differentiability.\n";
            std::exit(switched && once && error.IsOK() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}


// ---- force and target control

using experimental::ControlType;

// One batch of controls. types and indices run in parallel, one entry per control, while targets
// is a flat list from which each control takes as many values as its type needs.
struct Controls {
    // A DOF position or force takes one value, a link position or rotation three. Types
    // DofPosition, LinkPosition, LinkRotation and DofForce together therefore need 1 + 3 + 3 + 1 =
    // 8 values.
    std::vector<float> targets;
    std::vector<ControlType> types;
    // A DOF index or a link index, depending on the type at the same place.
    std::vector<int> indices;
};

class ForceAndTargetTest : public ExperimentalActorTest {
protected:
    void Apply(Actor* actor, const Controls& c, Error& error) {
        experimental::SetArticulatedForceAndTargetPose(actor, Span<const float>(c.targets.data(), c.targets.size()),
                                                       Span<const ControlType>(c.types.data(), c.types.size()),
                                                       Span<const int>(c.indices.data(), c.indices.size()), error);
    }

    // The fixture's arm has no pose controller, so tests that set position or rotation targets
    // call this first; leaving it out is itself a tested case.
    void AddController() {
        Error error;
        articulated::compound::AddPoseController(Registry(), EntityOf(_arm), _scene, {}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // Returns a copy, so a snapshot taken before a call can be compared with one taken after it.
    // The arm must have a controller, as the component is fetched without a check.
    std::vector<float> TargetPose() {
        const auto& pose = Registry().get<CControllerTarget<TimeStep::Current>>(EntityOf(_arm))._jointPose;
        return {pose.Data(), pose.Data() + pose.Rows()};
    }

    // One value per DOF of the seven-joint arm, copied out so that it also serves as a snapshot.
    std::vector<float> ExternalForces() {
        std::vector<float> forces(7);
        Error error;
        _arm->GetExternalForces(Span<float>(forces.data(), forces.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return forces;
    }
};

// Validation has to be complete before anything is written: a batch with one bad control must
// leave both the target pose and the forces as they were.
TEST_F(ForceAndTargetTest, RefusedControlsChangeNothing) {
    AddController();
    Error setUp;
    const int forceDof[1] = {5};
    const float force[1] = {2.5f};
    // A force other than zero on DOF 5, so that a refused call which cleared the forces would be
    // noticed too.
    _arm->SetExternalForcesOnDofs(Span<const int>(forceDof), Span<const float>(force), setUp);
    const std::vector<float> pose = TargetPose();
    const std::vector<float> forces = ExternalForces();
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        Controls controls;
        const char* message;
    };
    // Several batches carry a valid control beside the bad one. In the last, DOF 3 and link 3
    // collide while the force of 9 on DOF 0 is fine by itself, and even that must not be applied.
    // The size case gives a link rotation one value instead of three, and DOF 7 is one past the
    // last valid index, 6.
    const std::vector<Case> cases = {
        {"a DOF controlled twice", {{0.1f, 3.0f}, {ControlType::DofPosition, ControlType::DofForce}, {2, 2}},
         "DOF indices are not unique"},
        {"too few values", {{0.1f}, {ControlType::LinkRotation}, {1}}, "Target size mismatch"},
        {"Count", {{}, {ControlType::Count}, {0}}, "Invalid ControlType::Count"},
        {"sizes differ", {{0.1f}, {ControlType::DofPosition}, {}}, "controlTypes and dofOrLinkIndices size mismatch"},
        {"not finite", {{nan}, {ControlType::DofPosition}, {1}}, "Target values must be finite."},
        {"DOF out of range", {{0.1f}, {ControlType::DofForce}, {7}}, "DOF index out of range"},
        {"link out of range", {{0, 0, 0}, {ControlType::LinkPosition}, {-1}}, "Link index out of range"},
        {"link position twice",
         {{0, 0, 0, 1, 1, 1}, {ControlType::LinkPosition, ControlType::LinkPosition}, {4, 4}},
         "Link position control indices are not unique"},
        {"link rotation twice",
         {{0, 0, 0, 1, 1, 1}, {ControlType::LinkRotation, ControlType::LinkRotation}, {4, 4}},
         "Link rotation control indices are not unique"},
        {"joint and link of one pair",
         {{0.2f, 0.5f, 0.0f, 1.2f, 9.0f},
          {ControlType::DofPosition, ControlType::LinkPosition, ControlType::DofForce},
          {3, 3, 0}},
         "Cannot have both link and joint controls on the same link-joint pair"},
    };
    for (const Case& c : cases) {
        Error error;
        Apply(_arm, c.controls, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.name;
        // Exact comparison is right here, since a refused call should not have written at all.
        EXPECT_EQ(TargetPose(), pose) << c.name;
        EXPECT_EQ(ExternalForces(), forces) << c.name;
    }
    // Empty control lists do not excuse a wrong actor: a null one and a rigid one are refused all
    // the same.
    Error null;
    Apply(nullptr, {}, null);
    EXPECT_STREQ(null.GetMessage(), "Invalid actor.");
    Error box;
    Apply(_box, {}, box);
    EXPECT_STREQ(box.GetMessage(), "Not an articulated actor.");
}

TEST_F(ForceAndTargetTest, TargetsNeedAControllerAndForcesDoNot) {
    Error error;
    // The arm has no controller at this point. The refusal must leave the forces at zero as well.
    Apply(_arm, {{0.3f}, {ControlType::DofPosition}, {1}}, error);
    EXPECT_STREQ(error.GetMessage(), "No pose controller.");
    EXPECT_EQ(ExternalForces(), std::vector<float>(7, 0.0f));

    Error forces;
    Apply(_arm, {{1.5f, -2.0f}, {ControlType::DofForce, ControlType::DofForce}, {4, 0}}, forces);
    ASSERT_TRUE(forces.IsOK()) << forces.GetMessage();
    // Values follow their indices, not their place in the call: 1.5 was given first but belongs to
    // DOF 4, and -2 belongs to DOF 0.
    EXPECT_EQ(ExternalForces(), (std::vector<float>{-2.0f, 0, 0, 0, 1.5f, 0, 0}));
    // A batch of forces alone must not create controller constraints as a side effect.
    EXPECT_FALSE(Registry().all_of<CControllerConstraints>(EntityOf(_arm)));
}

TEST_F(ForceAndTargetTest, JointAndLinkTargetsOfDifferentPairsAndForcesInOneCall) {
    AddController();
    const entt::entity e = EntityOf(_arm);
    // The scene is tagged before the controller's differentiable state is set up, and both come
    // before Apply, whose choice of owner is read from CTargetOwners below.
    Registry().ctx().emplace<TagDifferentiableScene>();
    articulated::compound::InitializeDifferentiablePoseController(Registry(), e);
    Error error;
    // Joint 3 by its DOF, link 4 by its position and rotation, DOF 6 by a force.
    const float half = 0.5f * 0.7f;
    // The eight values are used up in order: 0.4 for DOF 3, three for the position of link 4,
    // three for its rotation, and 3.0 as the force on DOF 6.
    Apply(_arm,
          {{0.4f, 0.1f, 0.2f, 1.1f, 0.0f, 0.0f, 0.7f, 3.0f},
           {ControlType::DofPosition, ControlType::LinkPosition, ControlType::LinkRotation, ControlType::DofForce},
           {3, 4, 4, 6}},
          error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::vector<TransformRT> links(7);
    articulated::compound::GetTargetLinkTransforms(Registry(), e, Span<TransformRT>(links.data(), links.size()),
                                                   error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_NEAR(links[4].translation[0], 0.1f, 1e-5f);
    EXPECT_NEAR(links[4].translation[1], 0.2f, 1e-5f);
    EXPECT_NEAR(links[4].translation[2], 1.1f, 1e-5f);
    // The rotation target is a vector whose length is the angle: 0.7 about z becomes a quaternion
    // with z = sin(0.35), about 0.343, and w = cos(0.35), about 0.939.
    EXPECT_NEAR(links[4].rotation.z, std::sin(half), 1e-5f);
    EXPECT_NEAR(links[4].rotation.w, std::cos(half), 1e-5f);
    // Link 3 follows joint 3's target: the pose's forward kinematics.
    std::vector<float> pose(7, 0.0f);
    pose[3] = 0.4f;
    std::vector<TransformRT> expected(7);
    // No link is flagged as having its own position or rotation target, so the combination reduces
    // to the kinematics of the pose alone.
    bool none[7] = {};
    articulated::compound::CombinePoseAndLinkTargets(Registry(), e, Span<const float>(pose.data(), pose.size()),
                                                     Span<const bool>(none, 7), Span<const bool>(none, 7),
                                                     Span<TransformRT>(expected.data(), expected.size()));
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_NEAR(links[3].translation[a], expected[3].translation[a], 1e-5f);
    }
    EXPECT_EQ(ExternalForces(), (std::vector<float>{0, 0, 0, 0, 0, 0, 3.0f}));
    // Link targets in the batch make the link transforms the source of the new pose; the batch of
    // DOF targets further down hands that role back to the target pose.
    EXPECT_EQ(Registry().get<CTargetOwners>(e).newPoseOwner, TargetOwner::TargetLinkTransforms);

    // DOF targets alone set the target pose; uncontrolled DOFs keep their present value.
    Apply(_arm, {{-0.25f}, {ControlType::DofPosition}, {2}}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // DOF 3 is back at 0 although the previous call aimed it at 0.4: an uncontrolled DOF takes the
    // joint's present value, not its last target, and the arm has not been stepped.
    EXPECT_EQ(TargetPose(), (std::vector<float>{0, 0, -0.25f, 0, 0, 0, 0}));
    EXPECT_EQ(Registry().get<CTargetOwners>(e).newPoseOwner, TargetOwner::TargetPose);
    EXPECT_EQ(ExternalForces(), (std::vector<float>{0, 0, 0, 0, 0, 0, 3.0f})) << "no DofForce: forces stay";
}

// ---- batched contact forces

TEST_F(ExperimentalActorTest, ContactForceBatchSumsEveryOrderedPair) {
    Error error;
    // No pairs means a sum of 0, and that is not an error.
    EXPECT_EQ(experimental::GetContactForceWorldBatch({}, {}, error), 0.0f);
    EXPECT_TRUE(error.IsOK());
    const Actor* withNull[2] = {_box, nullptr};
    // The second list is empty, so there is no pair to evaluate, yet the null entry must still be
    // found. Checking therefore cannot be left to the loop over pairs.
    EXPECT_EQ(experimental::GetContactForceWorldBatch(Span<const Actor* const>(withNull), {}, error), 0.0f);
    EXPECT_STREQ(error.GetMessage(), "Invalid actor");

    RigidActorParams floor;
    floor.isStatic = true;
    Error setUp;
    floor.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, setUp);
    Actor* ground = _scene->CreateRigidActor(floor, setUp);
    // The box reaches 0.1 below its origin, so at height 0.1 its underside lies on the plane z =
    // 0.
    _box->SetRootTransform(TransformRT{Quaternion::Identity(), {2.0f, 0.0f, 0.1f}}, setUp);
    // Registered ahead of the steps, so that contact forces are available to the reads after them.
    _box->RegisterQuery(QueryType::TotalContactForce, setUp);
    ASSERT_TRUE(setUp.IsOK()) << setUp.GetMessage();
    // Twenty steps of 0.01 give the box 0.2 seconds to press on the ground under gravity.
    for (int i = 0; i < 20; ++i) {
        _scene->Step(0.01);
    }
    const NdArray<float, 3> f = _box->GetContactForceFromActorWorld(ground, setUp);
    ASSERT_TRUE(setUp.IsOK()) << setUp.GetMessage();
    const float magnitude = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    EXPECT_GT(magnitude, 1.0f) << "the box rests on the ground";
    // Two actors in each list make four pairs. The box is listed twice and each time is paired
    // with the ground, which gives the force twice; both pairs with the arm add nothing.
    // Duplicates are thus counted, not merged.
    const Actor* a[2] = {_box, _box};
    const Actor* b[2] = {ground, _arm};
    Error batch;
    EXPECT_NEAR(experimental::GetContactForceWorldBatch(Span<const Actor* const>(a), Span<const Actor* const>(b), batch),
                2.0f * magnitude, 1e-4f * magnitude);
    EXPECT_TRUE(batch.IsOK()) << batch.GetMessage();
}

} // namespace
} // namespace tarvo
