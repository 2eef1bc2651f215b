#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "scene/damaged_body_scenes.h"
#include "scene/restore_scenes.h"
#include "testing/actor_placements.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_response.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_constraint.h"
#include "system/tarvo_integration.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rod/tarvo_rod.h"
#include "ecs/tarvo_capture.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using testing::SweptScene;

entt::entity EntityOf(Actor* actor) {
    return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
}

// The scene's image with one value changed through `damage`; the scene itself is left as it was
// (written back past the checks, which would refuse to take the live value back from a state
// they do not allow).
std::vector<uint8_t> DamagedImage(Scene& scene, const std::function<void(Registry&)>& damage) {
    const std::vector<uint8_t> good = testing::CapturedImage(scene);
    damage(testing::RegistryOf(&scene));
    const std::vector<uint8_t> damaged = testing::CapturedImage(scene);
    Error error;
    capture::details::ApplyImage(testing::RegistryOf(&scene), Span<const uint8_t>(good.data(), good.size()), {},
                                 error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(testing::CapturedImage(scene), good);
    return damaged;
}

class RestoredRecordsTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
    }

    // Each damaged image is refused with its message, leaves the scene's image as it was, and the
    // scene steps on exactly as it would have without the refused restore.
    void ExpectRefused(SweptScene& swept, const char* what, const std::function<void(Registry&)>& damage,
                       const std::string& message) {
        ExpectRestored(swept, what, damage, message, "");
    }

    // The same for an image that is taken with one Warning (`warning`) and leaves the scene's image
    // as it was (the static actors it places elsewhere keep their places); with a `message`, as
    // ExpectRefused.
    void ExpectRestored(SweptScene& swept, const char* what, const std::function<void(Registry&)>& damage,
                        const std::string& message, const std::string& warning) {
        SCOPED_TRACE(what);
        Scene& scene = *swept.scene;
        const std::vector<uint8_t> before = testing::CapturedImage(scene);
        const std::vector<float> expected = testing::TraceOfSteps(scene, 20, 0.01);
        Error undo;
        scene.RestoreStateFromBytes(Span<const uint8_t>(before.data(), before.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << undo.GetMessage();

        const std::vector<uint8_t> damaged = DamagedImage(scene, damage);
        ASSERT_NE(damaged, before);
        const size_t warnings = Texts(LogChannel::Warning).size();
        Error restored;
        scene.RestoreStateFromBytes(Span<const uint8_t>(damaged.data(), damaged.size()), restored);
        EXPECT_EQ(restored.GetMessage(), message);
        if (!warning.empty()) {
            const std::vector<std::string> warned = Texts(LogChannel::Warning);
            ASSERT_EQ(warned.size(), warnings + 1);
            EXPECT_EQ(warned.back(), warning);
        }
        EXPECT_EQ(testing::CapturedImage(scene), before) << "the restore changed the scene's image";
        EXPECT_EQ(testing::TraceOfSteps(scene, 20, 0.01), expected);
        scene.RestoreStateFromBytes(Span<const uint8_t>(before.data(), before.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << undo.GetMessage();
    }

    testing::ContextPtr _context;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The arm's never-stepped image with its controller target damaged: NaN, 1e30 or a zero rotation
// in the joint pose or a link frame, of the target or the old target, and a target velocity of
// NaN. Each is refused naming its record, and the arm steps on as before.
TEST_F(RestoredRecordsTest, ADamagedControllerTargetIsRefusedNamingItsRecord) {
    SweptScene swept = testing::ArmUnderPoseController(*_context);
    ASSERT_EQ(swept.boxes.size(), 7u);
    Actor* arm = nullptr;
    swept.scene->ForEachActor([&arm](Actor* actor) {
        if (actor->GetType() == ActorType::Articulated && !actor->IsNestedLinkActor()) {
            arm = actor;
        }
    });
    ASSERT_NE(arm, nullptr);
    const entt::entity e = EntityOf(arm);
    using Target = CControllerTarget<TimeStep::Current>;
    using OldTarget = CControllerTarget<TimeStep::Previous>;
    const std::string target =
        "The image holds a target that is not finite, lies beyond the placement limit or has a zero rotation. Record: "
        "tarvo::CControllerTarget<tarvo::TimeStep::Current>.";
    const std::string oldTarget =
        "The image holds a target that is not finite, lies beyond the placement limit or has a zero rotation. Record: "
        "tarvo::CControllerTarget<tarvo::TimeStep::Previous>.";
    const struct {
        const char* what;
        std::function<void(Registry&)> damage;
        std::string message;
    } cases[] = {
        {"NaN joint target", [e](Registry& r) { r.get<Target>(e)._jointPose.Data()[3] = kNaN; }, target},
        {"1e30 joint target", [e](Registry& r) { r.get<Target>(e)._jointPose.Data()[0] = 1e30f; }, target},
        {"NaN link position", [e](Registry& r) { r.get<Target>(e)._linkTransformsCom[2].translation[1] = kNaN; },
         target},
        {"1e30 link position", [e](Registry& r) { r.get<Target>(e)._linkTransformsCom[6].translation[2] = 1e30f; },
         target},
        {"NaN link rotation", [e](Registry& r) { r.get<Target>(e)._linkTransformsCom[1].rotation.w = kNaN; }, target},
        {"zero link rotation",
         [e](Registry& r) { r.get<Target>(e)._linkTransformsCom[4].rotation = Quaternion{0.0f, 0.0f, 0.0f, 0.0f}; },
         target},
        {"NaN old joint target", [e](Registry& r) { r.get<OldTarget>(e)._jointPose.Data()[6] = kNaN; }, oldTarget},
        {"zero old link rotation",
         [e](Registry& r) { r.get<OldTarget>(e)._linkTransformsCom[0].rotation = Quaternion{0.0f, 0.0f, 0.0f, 0.0f}; },
         oldTarget},
        {"NaN target velocity",
         [e](Registry& r) {
             auto& velocity = r.get<CControllerTargetVelocity>(e);
             velocity.use = true;
             velocity.value.Data()[2] = kNaN;
         },
         "The image holds a velocity that is not finite or has a component beyond 1e6. Record: "
         "tarvo::CControllerTargetVelocity."},
        {"zero rotation target of a link's tracking",
         [](Registry& r) {
             for (const entt::entity c : r.view<CConstraintTarget<Quaternion, TimeStep::Current>>()) {
                 r.get<CConstraintTarget<Quaternion, TimeStep::Current>>(c).value = Quaternion{0.0f, 0.0f, 0.0f, 0.0f};
             }
         },
         "The image holds a constraint target that is not finite, lies beyond the placement limit or has a rotation "
         "that is not of unit length. Record: "
         "tarvo::CConstraintTarget<tarvo::Quaternion,tarvo::TimeStep::Current>."},
        // The setters scale a target rotation to unit length: an image's other length is no target
        // a setter leaves.
        {"half-length rotation target of a link's tracking",
         [](Registry& r) {
             for (const entt::entity c : r.view<CConstraintTarget<Quaternion, TimeStep::Current>>()) {
                 r.get<CConstraintTarget<Quaternion, TimeStep::Current>>(c).value = Quaternion{0.0f, 0.0f, 0.0f, 0.5f};
             }
         },
         "The image holds a constraint target that is not finite, lies beyond the placement limit or has a rotation "
         "that is not of unit length. Record: "
         "tarvo::CConstraintTarget<tarvo::Quaternion,tarvo::TimeStep::Current>."},
    };
    for (const auto& c : cases) {
        ExpectRefused(swept, c.what, c.damage, c.message);
    }
}

// The current bounding volume of a soft cube and of a rod moved 1 m off their nodes, shrunk or
// turned:
// the restore rebuilds it from the nodes with one Warning, and the body rests on the ground after
// 20 steps. A volume that is not finite, or not ordered, is refused naming its record, as is a
// changed volume of the ground, which its shape fixes. The undamaged image keeps its volumes bit
// for bit and warns about nothing.
TEST_F(RestoredRecordsTest, ADeformableBodysStrayBoundingVolumeIsRebuiltAndOneNotFiniteIsRefused) {
    using Current = CBoundingVolume<TimeStep::Current>;
    using Previous = CBoundingVolume<TimeStep::Previous>;
    const std::string notFinite = "The image holds a bounding volume that is not finite or not ordered. Record: ";
    for (SweptScene (*build)(Context&) : {testing::SoftCubeOnTheGround, testing::RodOnTheGround}) {
        SweptScene swept = build(*_context);
        ASSERT_EQ(swept.bodies.size(), 1u);
        Scene& scene = *swept.scene;
        const entt::entity body = EntityOf(swept.bodies[0].actor);
        const entt::entity ground = EntityOf(swept.ground);
        SCOPED_TRACE(swept.bodies[0].actor->GetName());
        const std::vector<uint8_t> good = testing::CapturedImage(scene);
        const std::vector<std::string> warned = Texts(LogChannel::Warning);
        {
            Error error;
            scene.RestoreStateFromBytes(Span<const uint8_t>(good.data(), good.size()), error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_EQ(testing::CapturedImage(scene), good);
            EXPECT_EQ(Texts(LogChannel::Warning), warned);
        }
        const struct {
            const char* what;
            std::function<void(Registry&)> damage;
        } strays[] = {
            {"moved down 1 m", [body](Registry& r) { std::get<Obb>(r.get<Current>(body).localShape).transform.translation[2] -= 1.0f; }},
            {"moved up 1 m", [body](Registry& r) { std::get<Obb>(r.get<Current>(body).localShape).transform.translation[2] += 1.0f; }},
            // With the previous volume moved alike, the box seems at rest: the step's bounds would
            // search for contacts 1 m above the body.
            {"moved up 1 m with the previous", [body](Registry& r) {
                 std::get<Obb>(r.get<Current>(body).localShape).transform.translation[2] += 1.0f;
                 std::get<Obb>(r.get<Previous>(body).localShape).transform.translation[2] += 1.0f;
             }},
            {"shrunk to nothing", [body](Registry& r) { std::get<Obb>(r.get<Current>(body).localShape).halfExtents = Simd<float, 4>{}; }},
            {"turned 45 degrees", [body](Registry& r) {
                 auto& rotation = std::get<Obb>(r.get<Current>(body).localShape).transform.rotation;
                 const float c = std::sqrt(0.5f);
                 rotation[0] = Simd<float, 4>{c, c, 0.0f, 0.0f};
                 rotation[1] = Simd<float, 4>{-c, c, 0.0f, 0.0f};
             }},
        };
        for (const auto& stray : strays) {
            SCOPED_TRACE(stray.what);
            const std::vector<uint8_t> damaged = DamagedImage(scene, stray.damage);
            const size_t warnings = Texts(LogChannel::Warning).size();
            Error error;
            scene.RestoreStateFromBytes(Span<const uint8_t>(damaged.data(), damaged.size()), error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_EQ(Texts(LogChannel::Warning).size(), warnings + 1)
                << ::testing::PrintToString(Texts(LogChannel::Warning));
            for (int step = 0; step < 20; ++step) {
                scene.Step(0.01);
            }
            const float lowest = testing::LowestNode(swept.bodies[0], swept.ground->GetRootTransform());
            EXPECT_GE(lowest, -5e-3f);
            EXPECT_LE(lowest, 5e-3f) << "resting on the ground";
            scene.RestoreStateFromBytes(Span<const uint8_t>(good.data(), good.size()), error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        }
        const struct {
            const char* what;
            std::function<void(Registry&)> damage;
            std::string message;
        } refusals[] = {
            {"NaN centre", [body](Registry& r) { std::get<Obb>(r.get<Current>(body).localShape).transform.translation[0] = kNaN; },
             notFinite + "tarvo::CBoundingVolume<tarvo::TimeStep::Current>."},
            {"negative half extent", [body](Registry& r) { std::get<Obb>(r.get<Current>(body).localShape).halfExtents[1] = -1.0f; },
             notFinite + "tarvo::CBoundingVolume<tarvo::TimeStep::Current>."},
            {"previous 1e30", [body](Registry& r) { std::get<Obb>(r.get<Previous>(body).localShape).halfExtents[2] = 1e30f; },
             notFinite + "tarvo::CBoundingVolume<tarvo::TimeStep::Previous>."},
            {"ground moved", [ground](Registry& r) { r.get<Previous>(ground).localShape = AnyShape{Sphere{{0.0f, 0.0f, -1.0f}, 0.5f}}; },
             "The image holds a bounding volume of a rigid body other than its shape's. Record: "
             "tarvo::CBoundingVolume<tarvo::TimeStep::Previous>."},
        };
        for (const auto& refusal : refusals) {
            ExpectRefused(swept, refusal.what, refusal.damage, refusal.message);
        }
    }
}

constexpr const char* kRestoredConstraintTargetProblemText =
    "The image holds a constraint target that is not finite, lies beyond the placement limit or has a rotation that "
    "is not of unit length.";

// A problem's refusal text as the restore gives it for records of type C.
template <typename C> std::string Refusal(Scene& scene, const char* problem) {
    const auto* type =
        ecs::TryGetComponentTypeInfo(testing::RegistryOf(&scene), RIdidiveTypeTraits<C>::GetTypeInfo()._typeId);
    return std::string(problem) + " Record: " + (type != nullptr ? type->name : "?") + ".";
}

// The first robot of the scene.
entt::entity RobotOf(const SweptScene& swept) {
    return swept.boxes.empty() || swept.boxes[0].robot == nullptr ? entt::entity(entt::null)
                                                                   : EntityOf(swept.boxes[0].robot);
}

// A soft cube's and a cloth's image with one node set 56 m up (what one float of the soft cube's
// node record, -1e-30 written at byte 995, held), now or in the step history: the nodes lie wider
// apart than the image's bounding volumes say they did when it was captured, and the image is
// refused naming the record (it was taken, its volume rebuilt around the node, and every one of
// the next 20 steps Diverged with the node where the image put it). Set through the setter, the
// node grows the volume, and that image restores.
TEST_F(RestoredRecordsTest, ANodeSpreadWiderThanTheCapturedBodyIsRefusedNamingItsRecord) {
    using Displacement = CDisplacementSlice<float, TimeStep::Current>;
    using History = CIntegrationDisplacementSlices;
    const auto refusal = [](const char* record) {
        return std::string("The image holds node positions that spread a body wider than it was when captured. "
                           "Record: ") +
               record + ".";
    };
    for (SweptScene (*build)(Context&) : {testing::SoftCubeOnTheGround, testing::ClothOnTheGround}) {
        SweptScene swept = build(*_context);
        Scene& scene = *swept.scene;
        scene.Step(0.01);
        Actor* body = swept.bodies[0].actor;
        const entt::entity e = EntityOf(body);
        SCOPED_TRACE(body->GetName());
        ExpectRefused(
            swept, "a node 56 m up", [e](Registry& r) { r.get<Displacement>(e).Data()[2] += 56.0f; },
            refusal(RIdidiveTypeTraits<Displacement>::GetTypeInfo()._nameWithNamespace));
        ExpectRefused(
            swept, "a node of the last step 56 m up",
            [e](Registry& r) { r.get<History>(e).prevSteps[0].Data()[2] += 56.0f; },
            refusal(RIdidiveTypeTraits<History>::GetTypeInfo()._nameWithNamespace));
        Error error;
        std::vector<float> far(body->GetDisplacements(error).begin(), body->GetDisplacements(error).end());
        far[2] += 56.0f;
        body->SetDisplacements(Span<const float>(far.data(), far.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<uint8_t> image = testing::CapturedImage(scene);
        scene.RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
}

// Images placing what no setter places: a free robot's root 10 km out or its rotation not of unit
// length (which the pose setter refuses too), a prismatic joint's slide beyond the limit, a rod's, a soft cube's or a cloth's node
// beyond it (current slices and the step history), a node's or a joint's constraint target beyond
// it. Each
// is refused naming its record, and the scene steps on as before.
TEST_F(RestoredRecordsTest, AnImagePlacingWhatNoSetterPlacesIsRefusedNamingItsRecord) {
    using Pose = CArticulatedReducedPose<TimeStep::Current>;
    using Displacement = CDisplacementSlice<float, TimeStep::Current>;
    using PreviousDisplacements = CIntegrationDisplacementSlices;
    using RodCurrent = CRodPose<TimeStep::Current>;
    using RodPrevious = CIntegrationRodPoses;
    using PositionTarget = CConstraintTarget<NdArray<float, 3>, TimeStep::Current>;
    using OldPositionTarget = CConstraintTarget<NdArray<float, 3>, TimeStep::StageStart>;
    using DofTarget = CConstraintTarget<float, TimeStep::Current>;
    {
        SweptScene swept = testing::FreeRobotOnTheGround(*_context);
        const entt::entity robot = RobotOf(swept);
        ASSERT_NE(robot, entt::entity(entt::null));
        const std::string outOfReach = Refusal<Pose>(*swept.scene, kRestoredReducedPoseOutOfReach);
        ExpectRefused(swept, "free root at x 1e7", [robot](Registry& r) { r.get<Pose>(robot).value.Data()[0] = 1e7f; },
                      outOfReach);
        ExpectRefused(swept, "free root at z -10001",
                      [robot](Registry& r) { r.get<Pose>(robot).value.Data()[2] = -10001.0f; }, outOfReach);
        ExpectRefused(swept, "free root turned by a quaternion of length 2",
                      [robot](Registry& r) {
                          for (int k = 3; k < 7; ++k) {
                              r.get<Pose>(robot).value.Data()[k] *= 2.0f;
                          }
                      },
                      outOfReach);
        // The pose setter holds the root to the same limit.
        Actor* actor = swept.boxes[0].robot;
        std::vector<float> pose(size_t(actor->GetNumDofs()), 0.0f);
        Error error;
        actor->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<uint8_t> before = testing::CapturedImage(*swept.scene);
        std::vector<float> far = pose;
        far[0] = 1e7f;
        actor->SetArticulatedPoseFromJoints(Span<const float>(far.data(), far.size()), error);
        EXPECT_STREQ(error.GetMessage(), kPlacementBeyondLimit);
        EXPECT_EQ(testing::CapturedImage(*swept.scene), before);
        Error within;
        pose[0] = 9000.0f;
        actor->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), within);
        EXPECT_TRUE(within.IsOK()) << within.GetMessage();
    }
    {
        SweptScene swept;
        swept.scene = testing::SceneOnGround(_context.get(), "slide", &swept.ground);
        Error error;
        Actor* arm = testing::CreateRobotOutOfContact(_context.get(), swept.scene, testing::SlidingThreeLinkArm(), error);
        ASSERT_NE(arm, nullptr) << error.GetMessage();
        const entt::entity robot = EntityOf(arm);
        const int32_t slide = testing::RegistryOf(swept.scene).get<CArticulatedJointPoseInfo>(robot).value[1].offset;
        ExpectRefused(swept, "prismatic joint slid 2e4 m",
                      [robot, slide](Registry& r) { r.get<Pose>(robot).value.Data()[slide] = 2e4f; },
                      Refusal<Pose>(*swept.scene, kRestoredReducedPoseOutOfReach));
    }
    {
        SweptScene swept = testing::RodOnTheGround(*_context);
        const entt::entity rod = EntityOf(swept.bodies[0].actor);
        // A step leaves its pose in the history.
        swept.scene->Step(0.01);
        ExpectRefused(swept, "rod node at z 1e5",
                      [rod](Registry& r) { r.get<RodCurrent>(rod).value.displacements.Data()[4 * 3 + 2] = 1e5f; },
                      Refusal<RodCurrent>(*swept.scene, kRestoredNodeProblem));
        ExpectRefused(swept, "rod's previous node at x -1e7",
                      [rod](Registry& r) {
                          auto& history = r.get<RodPrevious>(rod).prevSteps;
                          if (!history.empty()) {
                              history.back().value.displacements.Data()[4 * 5] = -1e7f;
                          }
                      },
                      Refusal<RodPrevious>(*swept.scene, kRestoredNodeProblem));
        ExpectRefused(swept, "placed 9,000 m out with a node 5,000 m beyond",
                      [rod](Registry& r) {
                          CRootTransform& root = r.get<CRootTransform>(rod);
                          for (TransformRT* t :
                               {&root.worldFromLocal, &root.worldFromLocalPrev, &root.worldFromLocalStageStart}) {
                              t->translation[0] += 9000.0f;
                          }
                          r.get<RodCurrent>(rod).value.displacements.Data()[4 * 3] = 5000.0f;
                      },
                      Refusal<RodCurrent>(*swept.scene, kRestoredNodeProblem));
        ExpectRefused(swept, "rod's twist NaN",
                      [rod](Registry& r) { r.get<RodCurrent>(rod).value.displacements.Data()[4 * 2 + 3] = kNaN; },
                      Refusal<RodCurrent>(*swept.scene, kRestoredNodeProblem));
    }
    for (SweptScene (*build)(Context&) : {testing::SoftCubeOnTheGround, testing::ClothOnTheGround}) {
        SweptScene swept = build(*_context);
        const entt::entity body = EntityOf(swept.bodies[0].actor);
        SCOPED_TRACE(swept.bodies[0].actor->GetName());
        swept.scene->Step(0.01);
        ExpectRefused(swept, "node at z 2.097e6", [body](Registry& r) { r.get<Displacement>(body).Data()[5] = 2.097e6f; },
                      Refusal<Displacement>(*swept.scene, kRestoredNodeProblem));
        ExpectRefused(swept, "previous node at y 1e5",
                      [body](Registry& r) {
                          auto& history = r.get<PreviousDisplacements>(body).prevSteps;
                          if (!history.empty()) {
                              history.back().Data()[1] = 1e5f;
                          }
                      },
                      Refusal<PreviousDisplacements>(*swept.scene, kRestoredNodeProblem));
        // Each within the limit alone; where the image places the body, the node lies beyond it.
        ExpectRefused(swept, "placed 9,000 m out with a node 5,000 m beyond",
                      [body](Registry& r) {
                          CRootTransform& root = r.get<CRootTransform>(body);
                          for (TransformRT* t :
                               {&root.worldFromLocal, &root.worldFromLocalPrev, &root.worldFromLocalStageStart}) {
                              t->translation[0] += 9000.0f;
                          }
                          r.get<Displacement>(body).Data()[0] = 5000.0f;
                      },
                      Refusal<Displacement>(*swept.scene, kRestoredNodeProblem));
    }
    {
        SweptScene swept = testing::SoftCubeOnTheGround(*_context);
        DeformableNodePositionConstraintParams hold;
        hold.actor = swept.bodies[0].actor->GetHandle();
        hold.nodeIndex = 0;
        hold.position = {-0.05f, -0.05f, 0.0f};
        Error error;
        ASSERT_NE(swept.scene->CreateDeformableNodePositionConstraint(hold, error), nullptr) << error.GetMessage();
        const std::string target = Refusal<PositionTarget>(*swept.scene, kRestoredConstraintTargetProblemText);
        ExpectRefused(swept, "node's target 1000 m up",
                      [](Registry& r) {
                          for (const entt::entity c : r.view<PositionTarget>()) {
                              r.get<PositionTarget>(c).value[2] = 1e6f;
                          }
                      },
                      target);
        ExpectRefused(swept, "node's old target 1e30 off",
                      [](Registry& r) {
                          for (const entt::entity c : r.view<OldPositionTarget>()) {
                              r.get<OldPositionTarget>(c).value[0] = 1e30f;
                          }
                      },
                      Refusal<OldPositionTarget>(*swept.scene, kRestoredConstraintTargetProblemText));
    }
    {
        SweptScene swept = testing::ChainWithABox(*_context);
        ArticulatedSingleDofTargetConstraintParams hold;
        hold.actor = swept.boxes[0].robot->GetHandle();
        hold.jointIndex = 3;
        Error error;
        ASSERT_NE(swept.scene->CreateArticulatedSingleDofTargetConstraint(hold, error), nullptr) << error.GetMessage();
        ExpectRefused(swept, "joint's target 1e5 rad",
                      [](Registry& r) {
                          for (const entt::entity c : r.view<DofTarget>()) {
                              r.get<DofTarget>(c).value = 1e5f;
                          }
                      },
                      Refusal<DofTarget>(*swept.scene, kRestoredConstraintTargetProblemText));
    }
}

// The chain after 5 steps with one of its link's own records moved off where the chain's pose puts
// it (its root transform 1 cm down or at x -1, its state turned 0.01 rad), a joint angle changed
// alone (by 0.5 rad, to 1e30) or the chain's own placement moved 1 m down: each image is refused
// naming the link record, and the chain steps on as before.
TEST_F(RestoredRecordsTest, AnImageWhoseRobotLinksDoNotFollowTheirPoseIsRefused) {
    SweptScene swept = testing::ChainWithABox(*_context);
    for (int step = 0; step < 5; ++step) {
        swept.scene->Step(0.01);
    }
    const entt::entity chain = RobotOf(swept);
    const entt::entity link = EntityOf(swept.boxes[4].actor);
    using Pose = CArticulatedReducedPose<TimeStep::Current>;
    const int32_t joint = testing::RegistryOf(swept.scene).get<CArticulatedJointPoseInfo>(chain).value[3].offset;
    const std::string refusal =
        "The image holds a robot link placement that does not follow its robot's pose. Record: "
        "tarvo::CRootTransform.";
    const struct {
        const char* what;
        std::function<void(Registry&)> damage;
    } cases[] = {
        {"link 1 cm down", [link](Registry& r) { r.get<CRootTransform>(link).worldFromLocal.translation[2] -= 0.01f; }},
        {"link at x -1", [link](Registry& r) { r.get<CRootTransform>(link).worldFromLocal.translation[0] = -1.0f; }},
        {"link state turned 0.01 rad about x",
         [link](Registry& r) {
             Quaternion& q = r.get<CRigidState<TimeStep::Current>>(link).value.rotation;
             q = q * Quaternion{std::sin(0.005f), 0.0f, 0.0f, std::cos(0.005f)};
         }},
        {"joint turned 0.5 rad", [chain, joint](Registry& r) { r.get<Pose>(chain).value.Data()[joint] += 0.5f; }},
        {"joint at 1e30", [chain, joint](Registry& r) { r.get<Pose>(chain).value.Data()[joint] = 1e30f; }},
        {"chain placed 1 m down", [chain](Registry& r) { r.get<CRootTransform>(chain).worldFromLocal.translation[2] -= 1.0f; }},
    };
    for (const auto& c : cases) {
        ExpectRefused(swept, c.what, c.damage, refusal);
    }
}

// Images holding what no setter or step leaves, each refused naming its record, the scene
// stepping on as before: the static ground moved (now or at the last step's end: a restore does
// not move a static body), a constraint's target rotation not of unit length (the setters scale
// it), a carried contact load beyond 1e12 Pa (it sets the next step's stiffness), a robot link's
// velocity off its copy for contact (a step and the velocity setter write both), and node
// velocities beyond the speed limit or not finite, now and in the step history.
TEST_F(RestoredRecordsTest, AnImageHoldingWhatNoSetterOrStepLeavesIsRefusedNamingItsRecord) {
    using TransformTarget = CConstraintTarget<TransformRT, TimeStep::Current>;
    using NodeVelocity = CVelocitySlice<float, TimeStep::Current>;
    using PreviousNodeVelocities = CIntegrationVelocitySlices<DisplacementLayer::Default>;
    {
        SweptScene swept = testing::BoxesHeldByConstraints(*_context);
        for (int i = 0; i < 5; ++i) {
            swept.scene->Step(0.01);
        }
        const entt::entity ground = EntityOf(swept.ground);
        const entt::entity box = EntityOf(swept.boxes[0].actor);
        // A static actor stays where the scene has it (an image taken before its owner moved it):
        // the rest is restored, with one Warning naming it, and the scene steps on as before.
        const std::string kept = "The image places static actor \"ground\" elsewhere than the scene does: a restore "
                                 "does not move a static actor, so it stays where the scene has it and the rest of "
                                 "the image is restored around it.";
        ExpectRestored(swept, "ground 1 cm down",
                       [ground](Registry& r) { r.get<CRootTransform>(ground).worldFromLocal.translation[2] -= 0.01f; },
                       "", kept);
        ExpectRestored(
            swept, "ground's previous placement at x -1",
            [ground](Registry& r) { r.get<CRootTransform>(ground).worldFromLocalPrev.translation[0] = -1.0f; }, "",
            kept);
        ExpectRefused(swept, "target rotation of half length",
                      [](Registry& r) {
                          for (const entt::entity c : r.view<TransformTarget>()) {
                              Quaternion& q = r.get<TransformTarget>(c).value.rotation;
                              q = Quaternion{0.5f * q.x, 0.5f * q.y, 0.5f * q.z, 0.5f * q.w};
                          }
                      },
                      Refusal<TransformTarget>(*swept.scene, kRestoredConstraintTargetProblemText));
        ExpectRefused(swept, "carried load 6.5e19 Pa",
                      [box](Registry& r) { r.get<CContactLoadFromAbove>(box).pressure = 6.5e19f; },
                      "The image holds a carried contact load that is negative, not finite or beyond 1e12 Pa. Record: "
                      "tarvo::CContactCarriedLoad.");
    }
    {
        SweptScene swept = testing::FreeRobotOnTheGround(*_context);
        for (int i = 0; i < 5; ++i) {
            swept.scene->Step(0.01);
        }
        const entt::entity link = EntityOf(swept.boxes[3].actor);
        ExpectRefused(swept, "link moving up at 56 m/s",
                      [link](Registry& r) { r.get<CRigidVel<TimeStep::Current>>(link).value.vcom[2] = 56.0f; },
                      "The image holds a velocity that its copy for contact does not match. Record: "
                      "tarvo::CRigidVel<tarvo::TimeStep::Current>.");
    }
    for (SweptScene (*build)(Context&) : {testing::RodOnTheGround, testing::SoftCubeOnTheGround}) {
        SweptScene swept = build(*_context);
        const entt::entity body = EntityOf(swept.bodies[0].actor);
        SCOPED_TRACE(swept.bodies[0].actor->GetName());
        for (int i = 0; i < 5; ++i) {
            swept.scene->Step(0.01);
        }
        const std::string tooFast = Refusal<NodeVelocity>(*swept.scene, kRestoredVelocityProblem);
        ExpectRefused(swept, "node moving at 1e30 m/s", [body](Registry& r) { r.get<NodeVelocity>(body).Data()[5] = 1e30f; },
                      tooFast);
        ExpectRefused(swept, "node moving at 2e6 m/s", [body](Registry& r) { r.get<NodeVelocity>(body).Data()[2] = -2e6f; },
                      tooFast);
        if (testing::RegistryOf(swept.scene).all_of<PreviousNodeVelocities>(body)) {
            ExpectRefused(swept, "previous node velocity NaN",
                          [body](Registry& r) {
                              auto& history = r.get<PreviousNodeVelocities>(body).prevSteps;
                              if (!history.empty()) {
                                  history.back().Data()[1] = kNaN;
                              }
                          },
                          Refusal<PreviousNodeVelocities>(*swept.scene, kRestoredVelocityProblem));
        }
    }
}

// What the setters and the steps leave, a capture takes and its restore takes back: each row's
// scene is set up, stepped and captured, then stepped on and restored from the capture. The
// restore succeeds and puts back the captured state (the moved static excepted: it stays where
// the scene has it, with one Warning).
TEST_F(RestoredRecordsTest, WhatTheSettersAndStepsLeaveIsRestored) {
    // Setters of the scene's first box or body; each gives its refusal's text, or "".
    const auto push = [](float newtons) {
        return [newtons](SweptScene& swept) {
            const std::vector<int> dofs = {0, 1, 2};
            const std::vector<float> force = {0.0f, 0.0f, -newtons};
            Error error;
            swept.boxes[0].actor->SetExternalForcesOnDofs(Span<const int>(dofs.data(), 3),
                                                          Span<const float>(force.data(), 3), error);
            return std::string(error.GetMessage());
        };
    };
    const auto velocity = [](const NdArray<float, 3>& linear, const NdArray<float, 3>& angular) {
        return [linear, angular](SweptScene& swept) {
            Error error;
            swept.boxes[0].actor->SetVelocity(linear, angular, error);
            return std::string(error.GetMessage());
        };
    };
    // The ground's placement moved by `move` after the capture.
    const auto moveGround = [](void (*move)(TransformRT&)) {
        return [move](SweptScene& swept) {
            TransformRT t = swept.ground->GetRootTransform();
            move(t);
            Error error;
            swept.ground->SetRootTransform(t, error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        };
    };
    const struct Row {
        const char* what;
        SweptScene (*build)(Context&);
        // Run on the scene before the capture; a setter's refusal text, or "".
        std::function<std::string(SweptScene&)> before;
        std::string refusal;
        // Run after the capture, before the restore.
        std::function<void(SweptScene&)> after;
        bool warns;
    } rows[] = {
        // 1e12 Pa, the load limit, and ten times it.
        {"a 1 cm cube under a 1e8 N push", testing::SmallCubeOnTheGround, push(1e8f), "", nullptr, false},
        {"a 1 cm cube under a 1e9 N push", testing::SmallCubeOnTheGround, push(1e9f), "", nullptr, false},
        {"a cube spinning at 2,000 rad/s", testing::SmallCubeOnTheGround, velocity({0, 0, 0}, {0, 0, 2000}), "",
         nullptr, false},
        {"a cube set to 1e7 m/s", testing::SmallCubeOnTheGround, velocity({1e7f, 0, 0}, {0, 0, 0}),
         "Linear velocity must not have a component beyond 1e6.", nullptr, false},
        {"soft nodes set to 1e7 m/s", testing::SoftCubeOnTheGround,
         [](SweptScene& swept) {
             Error error;
             std::vector<float> v(swept.bodies[0].actor->GetDisplacements(error).size(), 0.0f);
             v[2] = 1e7f;
             swept.bodies[0].actor->SetNodeVelocitiesLocal(Span<const float>(v.data(), v.size()), error);
             return std::string(error.GetMessage());
         },
         "Node velocities must not have a component beyond 1e6.", nullptr, false},
        {"the ground at -0.0 after the capture", testing::SmallCubeOnTheGround, nullptr, "",
         moveGround([](TransformRT& t) { t.translation[0] = t.translation[1] = -0.0f; }), false},
        {"the ground moved 1 cm down after the capture", testing::SmallCubeOnTheGround, nullptr, "",
         moveGround([](TransformRT& t) { t.translation[2] -= 0.01f; }), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SweptScene swept = row.build(*_context);
        Scene& scene = *swept.scene;
        scene.Step(0.01);
        if (row.before) {
            EXPECT_EQ(row.before(swept), row.refusal);
        }
        for (int i = 0; i < 3; ++i) {
            scene.Step(0.01);
        }
        const std::vector<uint8_t> captured = testing::CapturedImage(scene);
        const TransformRT ground = swept.ground->GetRootTransform();
        scene.Step(0.01);
        if (row.after) {
            row.after(swept);
        }
        const TransformRT groundNow = swept.ground->GetRootTransform();
        const size_t warnings = Texts(LogChannel::Warning).size();
        Error error;
        scene.RestoreStateFromBytes(Span<const uint8_t>(captured.data(), captured.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(Texts(LogChannel::Warning).size(), warnings + (row.warns ? 1 : 0))
            << ::testing::PrintToString(Texts(LogChannel::Warning));
        const TransformRT groundAfter = swept.ground->GetRootTransform();
        EXPECT_EQ(std::memcmp(&groundAfter, &groundNow, sizeof(TransformRT)), 0) << "the ground stays where it is";
        if (std::memcmp(&groundNow, &ground, sizeof(TransformRT)) == 0) {
            EXPECT_EQ(testing::CapturedImage(scene), captured);
        } else {
            Error moveBack;
            swept.ground->SetRootTransform(ground, moveBack);
            EXPECT_EQ(testing::CapturedImage(scene).size(), captured.size());
        }
    }
}

} // namespace
} // namespace tarvo
