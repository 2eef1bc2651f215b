/*
 * Tests the registration, the JSON form and the capture and restore of the components behind
 * articulated actors, along with helpers for mass and constraint lists. Most capture tests share
 * one path: MovingArm builds a known state, CaptureState writes an image, the live values are
 * changed, and RestoreState must either bring the captured values back or refuse and leave the
 * registry as it was. Transforms, the full pose and the Jacobian are not in the image; a restore
 * recomputes them from the reduced pose, and DerivedState compares them by bytes. Components must
 * be registered and the table sealed before an actor is built.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/json_form.h"

#include "testing/articulated_component_ids.h"
#include "testing/articulated_fixtures.h"
#include "testing/storage_ids.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "articulated/tarvo_articulated_body.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "scene/tarvo_ecs_init.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Bytes = DynamicArray<uint8_t>;

template <typename T> const RIdidive::TypeInfo& Info() {
    return RIdidiveTypeTraits<T>::GetTypeInfo();
}

// A component belongs in an image when its type description carries the CaptureState attribute. A
// component may have a description without it, as the Previous and StageStart states do.
bool IsCaptured(const RIdidive::TypeInfo& info) {
    return info.GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()) != nullptr;
}

// A registry as a new scene makes it: every module's components, the table sealed.
void SetUpLikeAScene(Registry& registry) {
    // The component table has to exist before the modules add to it, and sealing comes last
    // because it closes the table to further types.
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);
}

class ArticulatedComponentsTest : public testing::LogCaptureTest {};

TEST_F(ArticulatedComponentsTest, TheModuleRegistersItsComponentsInTableOrderAndOneRestoreCallback) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    // Just the articulated module is initialised here, not the whole set as in SetUpLikeAScene, so
    // the ids and the callback count below belong to this module alone.
    articulated::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);
    EXPECT_TRUE(Messages().empty());

    const std::vector<entt::id_type> expected = testing::ArticulatedComponentIds();
    ASSERT_EQ(expected.size(), 32u);
    // The vectors are compared element by element, so a component registered in another position
    // fails as well as a missing one.
    EXPECT_EQ(testing::StorageIds(registry), expected);
    const auto* callbacks = registry.ctx().find<capture::CCaptureCallbacks>();
    ASSERT_NE(callbacks, nullptr);
    EXPECT_EQ(callbacks->callbacks.size(), 1u);

    // Nine components carry a description, the Current joint state, the joint coordinates in double
    // and the two histories the capture attribute; the other 23 none.
    std::vector<std::string> described;
    std::vector<std::string> captured;
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        // Components registered without a description have a null pointer here and must be skipped
        // before IsCaptured dereferences it.
        if (record.reflectionInfo == nullptr) {
            continue;
        }
        described.push_back(record.name);
        if (IsCaptured(*record.reflectionInfo)) {
            captured.push_back(record.name);
        }
    }
    EXPECT_EQ(described, (std::vector<std::string>{"tarvo::CArticulatedExactPose",
                                                   "tarvo::CArticulatedJointVels<tarvo::TimeStep::Current>",
                                                   "tarvo::CArticulatedJointVels<tarvo::TimeStep::Previous>",
                                                   "tarvo::CArticulatedJointVels<tarvo::TimeStep::StageStart>",
                                                   "tarvo::CArticulatedReducedPose<tarvo::TimeStep::Current>",
                                                   "tarvo::CArticulatedReducedPose<tarvo::TimeStep::Previous>",
                                                   "tarvo::CArticulatedReducedPose<tarvo::TimeStep::StageStart>",
                                                   "tarvo::CIntegrationArticulatedJointVels",
                                                   "tarvo::CIntegrationArticulatedReducedPose"}));
    EXPECT_EQ(captured, (std::vector<std::string>{"tarvo::CArticulatedExactPose",
                                                  "tarvo::CArticulatedJointVels<tarvo::TimeStep::Current>",
                                                  "tarvo::CArticulatedReducedPose<tarvo::TimeStep::Current>",
                                                  "tarvo::CIntegrationArticulatedJointVels",
                                                  "tarvo::CIntegrationArticulatedReducedPose"}));
    // The type ids, which captured images store, come from the reflected names.
    EXPECT_EQ(Info<CArticulatedReducedPose<TimeStep::Previous>>()._typeId,
              RIdidive::ComputeTypeId("tarvo::CArticulatedReducedPose<tarvo::TimeStep::Previous>"));
    EXPECT_FALSE(IsCaptured(Info<CArticulatedReducedPose<TimeStep::Previous>>()));
    // Reflection never copies the joint state components: they are moved or serialised.
    EXPECT_EQ(Info<CArticulatedReducedPose<TimeStep::Current>>()._constructInPlaceByCopy, nullptr);
    EXPECT_EQ(Info<CArticulatedJointVels<TimeStep::Current>>()._constructInPlaceByCopy, nullptr);
}

TEST_F(ArticulatedComponentsTest, JsonKeysOfTheCapturedComponents) {
    using RIdidive::detail::SaveToJsonString;
    // This is the text of one default velocity. The vectors print all four SIMD lanes, so the
    // unused fourth lane is part of the stored form, and so is the dirty flag.
    const std::string zeroVelocity =
        R"({"value":{"isVSymDirty":false,"omega":[0,0,0,0],"vcom":[0,0,0,0],"vsym":[[0,0,0,0],[0,0,0,0]]}})";

    CIntegrationArticulatedReducedPose poses;
    // The step start and the stages are filled on purpose: the expected text holds prevSteps
    // alone, which shows that the other two stay out of the image even when they have content.
    poses.stepStart.value.Resize(3);
    poses.stepStart.value.SetZero();
    poses.stages.emplace_back();
    EXPECT_EQ(SaveToJsonString(&poses, Info<CIntegrationArticulatedReducedPose>(), false), R"({"prevSteps":[]})");

    CArticulatedJointVels<TimeStep::Current> velocities;
    velocities.value.resize(2);
    EXPECT_EQ(SaveToJsonString(&velocities, Info<CArticulatedJointVels<TimeStep::Current>>(), false),
              R"({"value":[)" + zeroVelocity + "," + zeroVelocity + "]}");

    CArticulatedReducedPose<TimeStep::Current> pose;
    pose.value.Resize(2);
    pose.value.Data()[0] = 0.5f;
    pose.value.Data()[1] = -1.0f;
    EXPECT_EQ(SaveToJsonString(&pose, Info<CArticulatedReducedPose<TimeStep::Current>>(), false),
              R"({"value":[0.5,-1]})");

    CIntegrationArticulatedJointVels history;
    history.value.Resize(1);
    // One joint with one kept step gives two nested arrays: the outer one runs over joints, the
    // inner one over that joint's kept steps.
    history.value[0].prevSteps.emplace_back();
    EXPECT_EQ(SaveToJsonString(&history, Info<CIntegrationArticulatedJointVels>(), false),
              R"({"value":[{"prevSteps":[)" + zeroVelocity + "]}]}");
}

// ---- derived state, capture and restore

// The derived state an actor keeps, as bytes.
struct DerivedState {
    std::vector<TransformRT> joints;
    std::vector<TransformRT> links;
    std::vector<float> fullPose;
    std::vector<float> jacobian;

    // Copies the values out of the registry, so a snapshot stays as it was when the components are
    // later changed or rebuilt.
    static DerivedState Of(const Registry& registry, entt::entity actor) {
        DerivedState state;
        state.joints = registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor).value;
        state.links = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value;
        const auto& fullPose = registry.get<CArticulatedFullPose>(actor).value;
        state.fullPose.assign(fullPose.Data(), fullPose.Data() + fullPose.Size());
        const auto& jacobian = registry.get<CArticulatedJacobian>(actor).value;
        state.jacobian.assign(jacobian.Data(), jacobian.Data() + jacobian.Size());
        return state;
    }

    bool SameBits(const DerivedState& other) const {
        // Sizes are compared first, so memcmp never reads past the shorter array. A byte
        // comparison is stricter than ==: 0.0 and -0.0 count as different, while two NaNs with the
        // same bits count as equal.
        const auto same = [](const auto& a, const auto& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
        };
        return same(joints, other.joints) && same(links, other.links) && same(fullPose, other.fullPose) &&
               same(jacobian, other.jacobian);
    }
};

// The arm at 0.5 rad in every joint, turning, with two kept steps of history.
testing::HandBuiltArticulatedActor MovingArm(Registry& registry) {
    Error error;
    testing::HandBuiltArticulatedActor arm = testing::BuildArticulatedActor(registry, testing::SevenJointArm(), error);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    const entt::entity actor = arm.actor;
    auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    for (int32_t i = 0; i < pose.Rows(); ++i) {
        pose.Data()[i] = 0.5f;
    }
    auto& velocities = registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value;
    for (size_t i = 0; i < velocities.size(); ++i) {
        // The rate grows with the joint index, so a swapped or shifted joint shows up: index 3
        // gets 0.1 * 4 = 0.4, the value the restore test reads back.
        velocities[i].value.omega = Simd<float, 4>{0.0f, 0.0f, 0.1f * float(i + 1), 0.0f};
        velocities[i].value.isVSymDirty = true;
    }
    auto& poses = registry.get<CIntegrationArticulatedReducedPose>(actor);
    // The two kept poses differ in their first value, 0.25 and then 0.5, so the order of the
    // history can be checked as well as its length.
    for (int k = 0; k < 2; ++k) {
        ArticulatedPose& kept = poses.prevSteps.emplace_back();
        kept.value.Resize(arm.poseSize);
        kept.value.SetZero();
        kept.value.Data()[0] = 0.25f * float(k + 1);
    }
    for (auto& bundle : registry.get<CIntegrationArticulatedJointVels>(actor).value) {
        // Each joint's bundle gets a single kept velocity, against two kept poses above; the
        // restore test expects these two counts.
        bundle.prevSteps.emplace_back().value.vcom = Simd<float, 4>{1.0f, 2.0f, 3.0f, 0.0f};
    }
    // The pose was written straight into the component, so the derived state still belongs to the
    // pose the arm was built with. Without this call a snapshot taken now would not match what a
    // restore computes from 0.5 rad.
    articulated::RestoreArticulatedDerivedState(registry, actor, TagArticulatedActor{},
                                                registry.get<CGroupMembers>(actor));
    return arm;
}

// Changes every captured value and the derived state (which the restore must rebuild).
void Disturb(Registry& registry, entt::entity actor) {
    auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    for (int32_t i = 0; i < pose.Rows(); ++i) {
        pose.Data()[i] = -1.0f;
    }
    for (auto& velocity : registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value) {
        velocity.value.omega = Simd<float, 4>{5.0f, 5.0f, 5.0f, 0.0f};
        velocity.value.isVSymDirty = false;
    }
    // The pose history grows from two steps to three while the velocity history below is emptied,
    // so a restore has to both shrink and grow these lists.
    registry.get<CIntegrationArticulatedReducedPose>(actor).prevSteps.emplace_back().value.Resize(pose.Rows());
    for (auto& bundle : registry.get<CIntegrationArticulatedJointVels>(actor).value) {
        bundle.prevSteps.Clear();
    }
    // Link transforms and the Jacobian are overwritten, while the joint transforms and the full
    // pose keep their old values. That is enough to make SameBits fail until the state is
    // recomputed.
    for (TransformRT& link : registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value) {
        link.translation = {9.0f, 9.0f, 9.0f};
    }
    registry.get<CArticulatedJacobian>(actor).value.SetZero();
}

class ArticulatedCaptureTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        // The base fixture's own set-up is hidden by this override, so it must be called by name,
        // and before the registration that may log.
        LogCaptureTest::SetUp();
        SetUpLikeAScene(_registry);
    }

    Registry _registry;
};

TEST_F(ArticulatedCaptureTest, TheDerivedStateFollowsTheReducedPose) {
    Error error;
    const testing::HandBuiltArticulatedActor arm =
        testing::BuildArticulatedActor(_registry, testing::SevenJointArm(), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(arm.numDofs, 7);
    EXPECT_EQ(arm.poseSize, 7);
    // At the zero pose the links lie along x from the base at (0, 0, 1), each centre of mass
    // 0.15 m along its link.
    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(arm.actor).value;
    const auto& fullPose = _registry.get<CArticulatedFullPose>(arm.actor).value;
    ASSERT_EQ(links.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        // For the last link, index 6, this gives 0.3 * 6 + 0.15 = 1.95, the lever arm used for the
        // Jacobian below.
        EXPECT_NEAR(links[i].translation[0], 0.3f * float(i) + 0.15f, 1e-5f) << i;
        EXPECT_NEAR(links[i].translation[2], 1.0f, 1e-6f) << i;
        // The full pose holds seven floats per link, with the translation first and the
        // quaternion's w last. Link 2 starts at element 14 and has its w at element 20.
        EXPECT_EQ(fullPose.Data()[7 * i], links[i].translation[0]);
        EXPECT_EQ(fullPose.Data()[7 * i + 6], links[i].rotation.w);
    }
    // Joint 0 turns about the world z axis through the base: the last link's centre, 1.95 m out
    // along x, moves along +y at 1.95 m/s per rad/s and turns about z.
    const auto& jacobian = _registry.get<CArticulatedJacobian>(arm.actor).value;
    ASSERT_EQ(jacobian.Rows(), 42);
    ASSERT_EQ(jacobian.Cols(), 7);
    // Each link owns six rows of seven columns, so link 6 starts at row 36, element 252. From
    // there linear[r * 7] reads row r of column 0: rows 0 to 2 are linear, and row 5 is the turn
    // about z.
    const float* linear = &jacobian.Data()[6 * 6 * 7];
    EXPECT_NEAR(linear[0 * 7], 0.0f, 1e-5f);
    EXPECT_NEAR(linear[1 * 7], 1.95f, 1e-5f);
    EXPECT_NEAR(linear[5 * 7], 1.0f, 1e-6f);
}

TEST_F(ArticulatedCaptureTest, ARestoreRebuildsTransformsFullPoseAndJacobianBitForBit) {
    const testing::HandBuiltArticulatedActor arm = MovingArm(_registry);
    const entt::entity actor = arm.actor;
    const DerivedState before = DerivedState::Of(_registry, actor);
    // The StageStart pose is not captured. It is changed after the capture and must still hold 3.0
    // at the end, which shows that a restore leaves it alone.
    auto& stageStart = _registry.get<CArticulatedReducedPose<TimeStep::StageStart>>(actor).value;
    Error error;
    Bytes image;
    capture::CaptureState(_registry, image, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();

    Disturb(_registry, actor);
    stageStart.Data()[0] = 3.0f;
    // Guards the comparison below: if Disturb changed nothing, the test would pass even with a
    // restore that did no work.
    ASSERT_FALSE(DerivedState::Of(_registry, actor).SameBits(before));
    capture::RestoreState(_registry, Span<const uint8_t>(image.data(), image.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();

    EXPECT_TRUE(DerivedState::Of(_registry, actor).SameBits(before));
    const auto& pose = _registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    EXPECT_EQ(pose.Data()[6], 0.5f);
    const auto& velocities = _registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value;
    ASSERT_EQ(velocities.size(), 7u);
    // Exact equality works here because multiplying 0.1f by 4 changes only the exponent, which
    // gives the same float as 0.4f.
    EXPECT_EQ(velocities[3].value.omega[2], 0.4f);
    EXPECT_TRUE(velocities[3].value.isVSymDirty);
    // The kept steps come back with their count; what is not captured stays.
    const auto& poses = _registry.get<CIntegrationArticulatedReducedPose>(actor);
    ASSERT_EQ(poses.prevSteps.size(), 2u);
    EXPECT_EQ(poses.prevSteps[1].value.Data()[0], 0.5f);
    for (const auto& bundle : _registry.get<CIntegrationArticulatedJointVels>(actor).value) {
        ASSERT_EQ(bundle.prevSteps.size(), 1u);
        EXPECT_EQ(bundle.prevSteps[0].value.vcom[1], 2.0f);
    }
    EXPECT_EQ(stageStart.Data()[0], 3.0f);
}

TEST_F(ArticulatedCaptureTest, AnImageWithAnotherActorIsRefusedAndNothingIsRecomputed) {
    const testing::HandBuiltArticulatedActor kept = MovingArm(_registry);
    const testing::HandBuiltArticulatedActor extra = MovingArm(_registry);
    Error error;
    Bytes image;
    capture::CaptureState(_registry, image, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();

    // The handles come from the returned struct, not from the actor's components, so they can
    // still be read while the entities are being destroyed.
    for (const entt::entity link : extra.links) {
        _registry.destroy(link);
    }
    _registry.destroy(extra.actor);
    Disturb(_registry, kept.actor);
    const DerivedState disturbed = DerivedState::Of(_registry, kept.actor);
    capture::RestoreState(_registry, Span<const uint8_t>(image.data(), image.size()), error);
    EXPECT_STREQ(error.GetMessage(), "Unable to restore state because the number of entities has changed.");
    // The disturbed transforms are still there, so the recompute did not run; had it run, it would
    // have rebuilt them from the pose of -1 rad.
    EXPECT_TRUE(DerivedState::Of(_registry, kept.actor).SameBits(disturbed));
    EXPECT_EQ(_registry.get<CArticulatedReducedPose<TimeStep::Current>>(kept.actor).value.Data()[0], -1.0f);
}

// An image whose joint state is not finite is refused whole: the next step would start from it.
TEST_F(ArticulatedCaptureTest, AnImageWithANonFiniteJointStateIsRefused) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // Returns a reference, so one accessor serves to read the value, plant the NaN and put the
        // old value back. The lambdas spell out float& because a deduced return type would drop
        // the reference.
        std::function<float&(Registry&, entt::entity)> value;
        const char* message;
    };
    const Case cases[] = {
        {"reduced pose",
         [](Registry& r, entt::entity a) -> float& {
             return r.get<CArticulatedReducedPose<TimeStep::Current>>(a).value.Data()[2];
         },
         "The image holds a reduced pose that is not finite. Record: "
         "tarvo::CArticulatedReducedPose<tarvo::TimeStep::Current>."},
        {"joint velocity",
         [](Registry& r, entt::entity a) -> float& {
             // The planted positions vary between cases and are mostly not the first element: here
             // the fifth joint, below the second kept pose and the last joint. A check of the
             // first entry alone would miss them.
             return r.get<CArticulatedJointVels<TimeStep::Current>>(a).value[4].value.vcom[1];
         },
         "The image holds a velocity that is not finite or has a component beyond 1e6. Record: "
         "tarvo::CArticulatedJointVels<tarvo::TimeStep::Current>."},
        {"kept reduced pose",
         [](Registry& r, entt::entity a) -> float& {
             return r.get<CIntegrationArticulatedReducedPose>(a).prevSteps[1].value.Data()[0];
         },
         "The image holds a reduced pose that is not finite. Record: tarvo::CIntegrationArticulatedReducedPose."},
        {"kept joint velocity",
         [](Registry& r, entt::entity a) -> float& {
             return r.get<CIntegrationArticulatedJointVels>(a).value[6].prevSteps[0].value.omega[0];
         },
         "The image holds a velocity that is not finite or has a component beyond 1e6. Record: "
         "tarvo::CIntegrationArticulatedJointVels."},
    };
    for (const Case& c : cases) {
        const testing::HandBuiltArticulatedActor arm = MovingArm(_registry);
        float& value = c.value(_registry, arm.actor);
        const float kept = value;
        // The capture accepts the NaN and reports no error; the refusal is expected from the
        // restore.
        value = kNaN;
        Error error;
        Bytes image;
        capture::CaptureState(_registry, image, error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        // Put back before Disturb runs, since Disturb clears the velocity histories and the
        // reference may then point at an element that no longer exists. It also leaves the NaN in
        // the image alone, not in the registry.
        value = kept;
        Disturb(_registry, arm.actor);
        const DerivedState disturbed = DerivedState::Of(_registry, arm.actor);
        capture::RestoreState(_registry, Span<const uint8_t>(image.data(), image.size()), error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.name;
        EXPECT_EQ(_registry.get<CArticulatedReducedPose<TimeStep::Current>>(arm.actor).value.Data()[0], -1.0f)
            << c.name << ": nothing written";
        EXPECT_TRUE(DerivedState::Of(_registry, arm.actor).SameBits(disturbed)) << c.name;
        // The arm is removed so that the next case again captures a registry with a single arm,
        // and its message can come from its own NaN alone.
        _registry.destroy(arm.actor);
        for (const entt::entity link : arm.links) {
            _registry.destroy(link);
        }
    }
}

TEST_F(ArticulatedCaptureTest, AReducedPoseKeepsItsLength) {
    const testing::HandBuiltArticulatedActor arm = MovingArm(_registry);
    Error error;
    Bytes image;
    capture::CaptureState(_registry, image, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    auto& pose = _registry.get<CArticulatedReducedPose<TimeStep::Current>>(arm.actor).value;
    // The live pose now has 8 values against 7 in the image. The restore must report the mismatch
    // rather than resize the pose, so the length and the zeros written here are checked
    // afterwards.
    pose.Resize(arm.poseSize + 1);
    pose.SetZero();
    capture::RestoreState(_registry, Span<const uint8_t>(image.data(), image.size()), error);
    EXPECT_STREQ(error.GetMessage(), "Data size mismatch");
    EXPECT_EQ(pose.Rows(), arm.poseSize + 1);
    EXPECT_EQ(pose.Data()[0], 0.0f);
}

TEST_F(ArticulatedCaptureTest, ASceneWithoutRobotsCapturesNoArticulatedRecord) {
    const entt::entity body = _registry.create();
    // The rigid body gives the registry something other than an arm. The articulated components
    // are registered but no entity has them, and such types must leave no record in the JSON.
    _registry.emplace<CRigidState<TimeStep::Current>>(body);
    Error error;
    const std::string json = capture::CaptureStateToJson(_registry, false, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(json.find("Articulated"), std::string::npos) << json;

    const testing::HandBuiltArticulatedActor arm = MovingArm(_registry);
    const std::string withArm = capture::CaptureStateToJson(_registry, false, error);
    for (const char* name : {"tarvo::CArticulatedReducedPose<tarvo::TimeStep::Current>",
                             "tarvo::CArticulatedJointVels<tarvo::TimeStep::Current>",
                             "tarvo::CIntegrationArticulatedReducedPose", "tarvo::CIntegrationArticulatedJointVels"}) {
        EXPECT_NE(withArm.find(name), std::string::npos) << name;
    }
    // The names of states that are not captured must be absent even though the arm has these
    // components, and so must the step start inside the pose history.
    EXPECT_EQ(withArm.find("TimeStep::Previous"), std::string::npos);
    EXPECT_EQ(withArm.find("stepStart"), std::string::npos);
    (void)arm;
}

// ---- mass and constraint bookkeeping

TEST_F(ArticulatedComponentsTest, TheActorsMassIsItsLinksMasses) {
    Registry registry;
    SetUpLikeAScene(registry);
    ArticulatedActorParams params = testing::SevenJointArm();
    params.links.Resize(3);
    params.joints.Resize(3);
    for (size_t i = 0; i < 3; ++i) {
        // Masses of 1, 2 and 3 add up to 6, which a float holds exactly, and unequal values would
        // reveal a link that is skipped or counted twice.
        params.links[i].mass = float(i + 1);
    }
    Error error;
    const testing::HandBuiltArticulatedActor actor = testing::BuildArticulatedActor(registry, params, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(articulated::GetActorMass(registry, actor.actor), 6.0f);

    auto& reports = testing::RecordAssertions();
    // A link does not carry the articulated actor tag, so the call reports one assertion and
    // returns 0. Recording the assertions lets the test go on and read the report.
    EXPECT_EQ(articulated::GetActorMass(registry, actor.links[0]), 0.0f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "reg.all_of<TagArticulatedActor>(actor)");
    EXPECT_EQ(reports[0].message, "Expected articulated actor.");
}

TEST_F(ArticulatedComponentsTest, ADestroyedConstraintLeavesTheActorsLists) {
    Registry registry;
    SetUpLikeAScene(registry);
    const entt::entity actor = registry.create();
    // Stand-ins for the scene's constraint objects: only their addresses are kept.
    alignas(16) char objects[3] = {};
    Constraint* const a = reinterpret_cast<Constraint*>(&objects[0]);
    Constraint* const b = reinterpret_cast<Constraint*>(&objects[1]);
    const ConstraintHandle h1 = ConstraintHandle::FromParts(1, 10);
    const ConstraintHandle h2 = ConstraintHandle::FromParts(1, 11);
    registry.emplace<CArticulatedJointLimits>(actor).constraints = {a, b};
    registry.emplace<CArticulatedCycleJoints>(actor).constraints = {h1, h2};

    // The pointer and the handle are looked up in separate lists. This call takes a out of the
    // joint limits, the next takes h2 out of the cycle joints, and the third names a pointer and a
    // handle that are in neither list, which must change nothing.
    articulated::ForgetConstraint(registry, actor, a, ConstraintHandle{});
    articulated::ForgetConstraint(registry, actor, nullptr, h2);
    articulated::ForgetConstraint(registry, actor, reinterpret_cast<Constraint*>(&objects[2]), h2);
    EXPECT_EQ(registry.get<CArticulatedJointLimits>(actor).constraints, std::vector<Constraint*>{b});
    EXPECT_EQ(registry.get<CArticulatedCycleJoints>(actor).constraints, std::vector<ConstraintHandle>{h1});

    const entt::entity bare = registry.create();
    // An entity with neither list is accepted, and the call must not add the components as a side
    // effect.
    articulated::ForgetConstraint(registry, bare, b, h1);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_FALSE((registry.any_of<CArticulatedJointLimits, CArticulatedCycleJoints>(bare)));
}

} // namespace
} // namespace tarvo
