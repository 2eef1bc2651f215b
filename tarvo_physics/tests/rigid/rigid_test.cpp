/*
 * Checks the rigid-body component types, the rotation helpers and the systems that carry one actor
 * through a time step, by feeding hand-made components in and comparing the results with worked
 * numbers. The stage tests share RigidActor, which owns one actor's components and forwards them
 * to the systems in step order: PreFirstStage, then PreStage and PostStage for a stage, then
 * PostLastStage. Results that must be plain copies are compared byte for byte through SameBytes,
 * while computed ones get a tolerance. Tests that provoke assertions record them and read the list
 * afterwards, so the code under test must carry on after a failed assertion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "testing/storage_ids.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/reflection_checks.h"

#include "tarvo_core/utils/rotation_utils.h"

#include "ecs/tarvo_ecs_registry.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_impacts.h"
#include "ecs/tarvo_capture_attributes.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// Compares object representations, so 0.0f and -0.0f differ and a NaN equals itself when its bits
// match. That is stricter than operator== and proves a copy was not recomputed. For RigidBodyVel
// the non-template overload below wins overload resolution, which keeps padding out of the
// comparison.
template <typename T> bool SameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A velocity is its 16 floats and its flag (the bytes after the flag are padding).
bool SameBytes(const RigidBodyVel& a, const RigidBodyVel& b) {
    return std::memcmp(&a, &b, offsetof(RigidBodyVel, isVSymDirty)) == 0 && a.isVSymDirty == b.isVSymDirty;
}

// Unit quaternion in x, y, z, w order, built from the half angle: AboutZ(0.6f) is (0, 0, sin 0.3,
// cos 0.3). Turns about the same axis add their angles, which is what lets the tests below predict
// combined rotations by plain arithmetic.
Quaternion AboutZ(float angle) {
    return {0.0f, 0.0f, std::sin(angle / 2.0f), std::cos(angle / 2.0f)};
}

TransformRT Pose(Vec3 t, Quaternion q) {
    TransformRT pose;
    pose.rotation = q;
    pose.translation = t;
    return pose;
}

// Fills the four rows with different patterns so that swapped rows or components show up. Base 4
// gives vcom (4, 5, 6), omega (4, 3, 2), vsym[0] (2, 3, 4) and vsym[1] (1, 0, -1). The fourth lane
// of each row keeps its default.
RigidBodyVel Velocity(float base, bool dirty) {
    RigidBodyVel v;
    for (size_t i = 0; i < 3; ++i) {
        v.vcom[i] = base + float(i);
        v.omega[i] = base - float(i);
        v.vsym[0][i] = base * 0.5f + float(i);
        v.vsym[1][i] = base * 0.25f - float(i);
    }
    v.isVSymDirty = dirty;
    return v;
}

// ---- components and registration

class RigidRegistrationTest : public testing::LogCaptureTest {};

// The order of the calls matters: the registry is set up first, the rigid components are added,
// and the registration is finalised before the records are read.
TEST_F(RigidRegistrationTest, RegistersSevenComponentsInOrderWithTheirReflectedForms) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    rigid::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);

    // Positions in this list are used again below: entry 0 is the inertia and entry 6 the export
    // parameters, so reordering it also changes which records are checked for a missing
    // description.
    const std::vector<entt::id_type> expected = {
        entt::type_id<CRigidBodyInertia>().hash(),
        entt::type_id<CRigidVel<TimeStep::Current>>().hash(),
        entt::type_id<CRigidVel<TimeStep::Previous>>().hash(),
        entt::type_id<CRigidVel<TimeStep::StageStart>>().hash(),
        entt::type_id<CIntegrationRigidVels>().hash(),
        entt::type_id<CContactImpacts>().hash(),
        entt::type_id<CRigidExportParams>().hash(),
    };
    EXPECT_EQ(testing::StorageIds(registry), expected);

    // The five reflected components are captured; the inertia and the export parameters carry no
    // description at all.
    std::vector<std::string> described;
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        if (record.reflectionInfo == nullptr) {
            continue;
        }
        described.push_back(record.name);
        EXPECT_NE(record.reflectionInfo->GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()), nullptr)
            << record.name;
    }
    // These names are expected in alphabetical order, not in registration order: CContactImpacts
    // is registered sixth but listed first here.
    EXPECT_EQ(described, (std::vector<std::string>{"tarvo::CContactImpacts", "tarvo::CIntegrationRigidVels",
                                                   "tarvo::CRigidVel<tarvo::TimeStep::Current>",
                                                   "tarvo::CRigidVel<tarvo::TimeStep::Previous>",
                                                   "tarvo::CRigidVel<tarvo::TimeStep::StageStart>"}));
    for (const entt::id_type id : {expected[0], expected[6]}) {
        const ecs::ComponentTypeInfo* record = ecs::TryGetComponentTypeInfo(registry, id);
        // Must stop the test on null, because the next line dereferences the record.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->reflectionInfo, nullptr) << record->name;
    }

    // CRigidVel: no fields of its own over the container at offset 0, whose one field "value"
    // holds the velocity with its four fields.
    const auto& vel = RIdidive::detail::AsStructTypeInfo(RIdidiveTypeTraits<CRigidVel<TimeStep::Previous>>::GetTypeInfo());
    // The container's field is seen through the derived type, so code that walks the fields of a
    // CRigidVel reaches "value" without visiting the base class itself.
    EXPECT_EQ(testing::ReflectedFieldNames(vel), std::vector<std::string>{"value"});
    EXPECT_EQ(vel._fields[0]->_offset, 0u);
    // The size is asserted before _baseClasses[0] is read below; an EXPECT would run on into an
    // out-of-range access.
    ASSERT_EQ(vel._baseClasses.size(), 1u);
    EXPECT_STREQ(vel._baseClasses[0]->_nameWithNamespace, "tarvo::RigidBodyVelContainer");
    const auto& container = *vel._baseClasses[0];
    ASSERT_EQ(container._fields.size(), 1u);
    EXPECT_STREQ(container._fields[0]->_name, "value");
    EXPECT_STREQ(RIdidiveTypeTraits<RigidBodyVel>::GetTypeInfo()._nameWithNamespace, "tarvo::RigidBodyVel");
    EXPECT_EQ(testing::ReflectedFieldNames(RIdidiveTypeTraits<RigidBodyVel>::GetTypeInfo()),
              (std::vector<std::string>{"vcom", "omega", "vsym", "isVSymDirty"}));
}

// The second InitializeOnce repeats the registrations on the same registry, and each clash is
// reported by component name while the calls run to their end.
TEST_F(RigidRegistrationTest, RegisteringTwiceAsserts) {
    // Recording has to start before the duplicate registration. The reference is read after the
    // calls, when the list has been filled.
    auto& reports = testing::RecordAssertions();
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    rigid::InitializeOnce(registry);
    rigid::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);

    std::vector<std::string> messages;
    for (const auto& report : reports) {
        messages.push_back(report.message);
    }
    // Looks for a message anywhere in the list, so the test depends neither on the order of the
    // reports nor on how many there are.
    const auto has = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    EXPECT_TRUE(has("The ECS component tarvo::CRigidVel<tarvo::TimeStep::Current> has already been registered."));
    EXPECT_TRUE(has("The ECS component tarvo::CIntegrationRigidVels has already been registered."));
    // Undescribed components are named from their type.
    EXPECT_TRUE(has("The ECS component tarvo::CRigidBodyInertia has already been registered."));
}

TEST(RigidComponentsTest, Defaults) {
    const CRigidVel<TimeStep::Current> vel;
    EXPECT_TRUE(SameBytes(vel.value, RigidBodyVel{}));
    // The byte comparison above only says that the wrapper holds a default RigidBodyVel. Sampling
    // one lane from each row pins that default to zero.
    for (const float v : {vel.value.vcom[0], vel.value.omega[2], vel.value.vsym[0][1], vel.value.vsym[1][2]}) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_FALSE(vel.value.isVSymDirty);

    const CIntegrationRigidVels bundle;
    EXPECT_TRUE(bundle.prevSteps.empty());
    EXPECT_TRUE(bundle.stages.empty());
    // The bundles start empty but with room for three entries, so the first three pushes need not
    // grow the storage.
    EXPECT_EQ(bundle.prevSteps.capacity(), 3u);
    EXPECT_EQ(bundle.stages.capacity(), 3u);

    const CRigidBodyInertia none;
    EXPECT_EQ(none.mass, 0.0f);
    EXPECT_EQ(none.volume, 0.0f);
}

TEST(RigidComponentsTest, DensityChangeScalesMassAndInertiaOnly) {
    const Matrix3Columns tensor = {Simd<float, 4>{2.0f, 0.1f, 0.0f, 0.0f}, Simd<float, 4>{0.1f, 3.0f, 0.0f, 0.0f},
                                   Simd<float, 4>{0.0f, 0.0f, 4.0f, 0.0f}};
    // The arguments are the centre of mass, the volume, the inertia tensor and the density that
    // tensor belongs to. Mass is volume times density, 0.002 * 1000 = 2.
    CRigidBodyInertia inertia(Simd<float, 4>{0.5f, -1.0f, 2.0f, 0.0f}, 0.002f, tensor, 1000.0f);
    EXPECT_FLOAT_EQ(inertia.mass, 2.0f);
    // secondMoment = 0.5 trace I - inertia: diagonal 4.5 - 2, 4.5 - 3, 4.5 - 4.
    EXPECT_FLOAT_EQ(inertia.secondMoment[0][0], 2.5f);
    EXPECT_FLOAT_EQ(inertia.secondMoment[1][1], 1.5f);
    EXPECT_FLOAT_EQ(inertia.secondMoment[2][2], 0.5f);
    // Half the trace enters only the diagonal, so an off-diagonal entry is just the inertia's with
    // its sign turned: 0.1 becomes -0.1.
    EXPECT_FLOAT_EQ(inertia.secondMoment[0][1], -0.1f);

    // The copy is taken before SetDensity changes the object in place; every ratio below is
    // measured against it.
    const CRigidBodyInertia before = inertia;
    // Going from 1000 to 2000 doubles the mass from 2 to 4 and scales both tensors by the same
    // factor.
    inertia.SetDensity(2000.0f);
    EXPECT_FLOAT_EQ(inertia.mass, 2.0f * before.mass);
    for (size_t c = 0; c < 3; ++c) {
        for (size_t r = 0; r < 3; ++r) {
            EXPECT_FLOAT_EQ(inertia.inertia[c][r], 2.0f * before.inertia[c][r]);
            EXPECT_FLOAT_EQ(inertia.secondMoment[c][r], 2.0f * before.secondMoment[c][r]);
        }
    }
    EXPECT_EQ(inertia.volume, before.volume);
    EXPECT_TRUE(inertia.centerOfMass == before.centerOfMass);
    // The reference tensor and reference density keep the constructor's values, so they still
    // describe the body at density 1000 after the change.
    EXPECT_TRUE(SameBytes(inertia.referenceInertia, before.referenceInertia));
    EXPECT_EQ(inertia.referenceDensity, before.referenceDensity);
}

// ---- rotation primitives and the root transform

TEST(RigidRotationTest, ExponentialAndNormalisation) {
    // A quarter turn about z composed on the left of the identity.
    const Quaternion q = rigid::NormalizeQuaternion(rigid::ExpRotation({0.0f, 0.0f, 1.5707964f}) * Quaternion{});
    // Half of 1.5707964 is a eighth of a full turn, where sine and cosine are both 0.7071068. The
    // axis is z, so x and y stay zero.
    EXPECT_NEAR(q.x, 0.0f, 1e-7f);
    EXPECT_NEAR(q.y, 0.0f, 1e-7f);
    EXPECT_NEAR(q.z, 0.7071068f, 1e-7f);
    EXPECT_NEAR(q.w, 0.7071068f, 1e-7f);

    // Below 1e-9 the first-order quaternion (theta / 2, 1); just above, sine and cosine.
    const Quaternion tiny = rigid::ExpRotation({1e-10f, 0.0f, 0.0f});
    // Exact equality is right here: on the first-order branch x is just 1e-10 / 2 and w is the
    // constant 1, with no trigonometry involved.
    EXPECT_EQ(tiny.x, 5e-11f);
    EXPECT_EQ(tiny.w, 1.0f);
    const Quaternion small = rigid::ExpRotation({2e-9f, 0.0f, 0.0f});
    // The expected value halves the angle and takes the sine in double, rounding to float once at
    // the end. Doing it in float could differ in the last bit and fail the exact comparison.
    EXPECT_EQ(small.x, float(std::sin(double(2e-9f) / 2.0)));

    // A zero quaternion stays zero; a norm-2 quaternion becomes a unit one.
    const Quaternion zero = rigid::NormalizeQuaternion({0.0f, 0.0f, 0.0f, 0.0f});
    EXPECT_TRUE(zero == (Quaternion{0.0f, 0.0f, 0.0f, 0.0f}));
    // Only w is set, so the norm is 2 and dividing by it must give the identity.
    EXPECT_FLOAT_EQ(rigid::NormalizeQuaternion({0.0f, 0.0f, 0.0f, 2.0f}).w, 1.0f);

    // The logarithm undoes the exponential, also across the sign of the quaternion.
    const Quaternion base = AboutZ(0.3f);
    // The increment multiplies on the left of the base, and LogRelativeRotation has to use the
    // same side. With the factors swapped the recovered vector would be turned by the base's 0.3
    // about z.
    const Quaternion turned = rigid::ExpRotation({0.2f, -0.1f, 0.4f}) * base;
    // A quaternion and its negative are the same rotation. The vector (0.2, -0.1, 0.4) is a turn
    // of about 0.458; without care for the sign, the negated quaternion would give the long way
    // round, about 5.825 about the opposite axis.
    for (const Quaternion& q2 : {turned, Quaternion{-turned.x, -turned.y, -turned.z, -turned.w}}) {
        const Vec3 log = rigid::LogRelativeRotation(q2, base);
        EXPECT_NEAR(log[0], 0.2f, 1e-6f);
        EXPECT_NEAR(log[1], -0.1f, 1e-6f);
        EXPECT_NEAR(log[2], 0.4f, 1e-6f);
    }
}

TEST(RigidRootTransformTest, RootAndCentreOfMassStateFollowEachOther) {
    const Matrix3Columns unit = {Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
                                 Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
    // The centre of mass lies away from the local origin, so the root and the state have different
    // translations and mixing them up is visible.
    const CRigidBodyInertia inertia(Simd<float, 4>{0.5f, 0.0f, -0.25f, 0.0f}, 1.0f, unit, 1000.0f);
    const Quaternion q = rigid::NormalizeQuaternion(rigid::ExpRotation({0.3f, 1.1f, -0.4f}));
    const TransformRT root = Pose({1.0f, 2.0f, 3.0f}, q);

    CRootTransform rootTransform;
    CRigidState<TimeStep::Current> state;
    rigid::SetRootTransform(root, inertia, rootTransform, state);
    EXPECT_TRUE(rootTransform.worldFromLocal == root);
    // The state is the centre of mass placed by the root: R c + t, with R as a matrix.
    const NdArray<float, 3, 3> r = QuaternionToRotationMatrix(q);
    for (int i = 0; i < 3; ++i) {
        // The local centre of mass has a zero y, so the matrix's middle column drops out of the
        // sum.
        const float expected = r(i, 0) * 0.5f + r(i, 2) * -0.25f + root.translation[size_t(i)];
        EXPECT_NEAR(state.value.translation[size_t(i)], expected, 1e-6f);
    }
    // The two frames differ only by an offset, so the rotation is handed over unchanged and can be
    // compared exactly, while the translation goes through arithmetic and needs a tolerance.
    EXPECT_TRUE(state.value.rotation == q);

    // And back: the root derived from the state is the root we started from.
    CRootTransform derived;
    // The inverse direction takes the rotated centre-of-mass offset off the state's translation
    // again. Adding and subtracting it rounds, hence the tolerance below.
    rigid::ComputeRootTransformCurrent(inertia, state, derived);
    EXPECT_TRUE(derived.worldFromLocal.rotation == q);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(derived.worldFromLocal.translation[i], root.translation[i], 1e-6f);
    }
    CRigidState<TimeStep::StageStart> stageStart;
    stageStart.value = state.value;
    rigid::ComputeRootTransformAtStageStart(inertia, stageStart, derived);
    // Given the same pose, the stage-start variant must reach the same bits as the current one,
    // though it writes to a different member of the same component.
    EXPECT_TRUE(SameBytes(derived.worldFromLocalStageStart, derived.worldFromLocal));
}

// ---- the stages of a step

// One actor's components for the stage systems.
struct RigidActor {
    CRigidBodyInertia inertia;
    CTimeIntegratorState intState;
    CRigidState<TimeStep::Current> current;
    CRigidState<TimeStep::Previous> previous;
    CRigidState<TimeStep::StageStart> stageStart;
    CRigidVel<TimeStep::Current> currentVel;
    CRigidVel<TimeStep::Previous> previousVel;
    CRigidVel<TimeStep::StageStart> stageStartVel;
    CRigidStageRotation stageRotation;
    CIntegrationRigidStates states;
    CIntegrationRigidVels vels;
    CRootTransform root;
    CConvergenceStatus status;

    // Sets up the integrator's method. The first step weight belongs to the newest step.
    // stageStepSize is reset to 0.01 here, so a test that needs another size must assign it after
    // this call; stageIndex, the stage weights and the final weights are left alone.
    void SetMethod(int32_t numSteps, std::vector<float> stepWeights, int32_t numStages) {
        intState.numSteps = numSteps;
        intState.stepStartWeights.Resize(int32_t(stepWeights.size()));
        std::copy(stepWeights.begin(), stepWeights.end(), intState.stepStartWeights.Data());
        intState.numStages = numStages;
        intState.stageStepSize = 0.01f;
    }
    // Resizing comes first because the copy writes straight through Data(). An empty list leaves
    // no weights, which PreStage takes as starting from the step start.
    static void SetWeights(Matrix<float, -1, 1>& weights, std::vector<float> values) {
        weights.Resize(int32_t(values.size()));
        std::copy(values.begin(), values.end(), weights.Data());
    }
    // Builds the step start from the previous state and the stored history, adds the previous
    // state to that history and sizes the stage lists. It must run before the stages of a step.
    void PreFirstStage() {
        rigid::EntityPreFirstStage(intState, previous, previousVel, states, vels);
    }
    // Combines the step start with the solutions of earlier stages into the stage start, and
    // places the stage-start root from it.
    void PreStage() {
        rigid::EntityPreStage(inertia, intState, states, vels, stageStart, stageStartVel, root, current, stageRotation);
    }
    // Turns the solved pose into a velocity and stores both under stages[stageIndex], so that
    // entry must already exist. If the status says the stage diverged, the previous pose at rest
    // is stored instead.
    void PostStage() {
        rigid::EntityPostStage(status, intState, inertia, previous, stageStart, root, current, currentVel, states,
                               vels, &stageRotation);
    }
    // Combines the stored stages into the pose and velocity that end the step, using finalWeights,
    // which must be set beforehand.
    void PostLastStage() {
        rigid::EntityPostLastStage(inertia, intState, states, vels, current, currentVel, root);
    }
};

TEST(RigidStagesTest, OneStepMethodCopiesTheStepStartExactly) {
    RigidActor actor;
    actor.SetMethod(1, {1.0f}, 1);
    // The quaternion is deliberately not of unit length (its squared norm is 0.95), so a step
    // start that was renormalised on the way would fail the byte comparison.
    actor.previous.value = Pose({1.0f, 2.0f, 3.0f}, Quaternion{0.1f, 0.2f, 0.3f, 0.9f});
    actor.previousVel.value = Velocity(3.0f, true);
    actor.PreFirstStage();
    EXPECT_TRUE(SameBytes(actor.states.stepStart.value, actor.previous.value));
    EXPECT_TRUE(SameBytes(actor.vels.stepStart.value, actor.previousVel.value));
    // A pure copy keeps the flag as well, unlike the weighted combination in the two-step test
    // below.
    EXPECT_TRUE(actor.vels.stepStart.value.isVSymDirty);
    ASSERT_EQ(actor.states.stages.size(), 1u);
    // The previous state has entered the history by now, and with numSteps = 1 it is the one entry
    // kept.
    ASSERT_EQ(actor.states.prevSteps.size(), 1u);
    EXPECT_TRUE(SameBytes(actor.states.prevSteps[0].value, actor.previous.value));
}

TEST(RigidStagesTest, Bdf2StepStartExtrapolatesOnTheRotationGroup) {
    RigidActor actor;
    // The step before: at (1, 0, 0) turned by 0.2 about z.
    actor.states.prevSteps.push_back({Pose({1.0f, 0.0f, 0.0f}, AboutZ(0.2f))});
    actor.vels.prevSteps.push_back({Velocity(1.0f, false)});
    // The weights 4/3 and -1/3 sum to 1, so a body that did not move would stay where it is. The
    // first goes with `previous`, the second with the older entry pushed above.
    actor.SetMethod(2, {1.3333334f, -0.33333334f}, 1);
    actor.previous.value = Pose({2.0f, 3.0f, -1.0f}, AboutZ(0.5f));
    actor.previousVel.value = Velocity(4.0f, true);
    actor.PreFirstStage();

    const TransformRT& start = actor.states.stepStart.value;
    // In x, 8/3 - 1/3 = 7/3. The older pose has zero y and z, so those are just 4/3 of 3 and of
    // -1.
    const float expectedT[3] = {4.0f / 3.0f * 2.0f - 1.0f / 3.0f * 1.0f, 4.0f, -4.0f / 3.0f};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(start.translation[i], expectedT[i], 1e-5f);
    }
    // About z from 0.2 to 0.5: the prediction turns on to 4/3 0.5 - 1/3 0.2 = 0.6.
    const Quaternion expectedQ = AboutZ(0.6f);
    EXPECT_NEAR(start.rotation.x, expectedQ.x, 1e-6f);
    EXPECT_NEAR(start.rotation.y, expectedQ.y, 1e-6f);
    EXPECT_NEAR(start.rotation.z, expectedQ.z, 1e-6f);
    EXPECT_NEAR(start.rotation.w, expectedQ.w, 1e-6f);

    // Velocities combine over all 16 floats and lose the dirty flag.
    const RigidBodyVel& v = actor.vels.stepStart.value;
    // 16/3 - 1/3 = 5. The pattern of Velocity is linear in its base, so the whole result matches
    // base 5, and vsym[1][0] below is 5 / 4 = 1.25.
    EXPECT_NEAR(v.vcom[0], 4.0f / 3.0f * 4.0f - 1.0f / 3.0f * 1.0f, 1e-5f);
    EXPECT_NEAR(v.vsym[1][0], 4.0f / 3.0f * 1.0f - 1.0f / 3.0f * 0.25f, 1e-5f);
    // The newer input had the flag set, but vsym was combined along with the other rows, so the
    // result is not marked for recomputing.
    EXPECT_FALSE(v.isVSymDirty);
    ASSERT_EQ(actor.states.prevSteps.size(), 2u);
    // The newest entry sits at the front, so the pose pushed by hand before the step has moved to
    // index 1.
    EXPECT_TRUE(SameBytes(actor.states.prevSteps[0].value, actor.previous.value));
}

class RigidHistoryTest : public testing::LogCaptureTest {};

TEST_F(RigidHistoryTest, GrowsToNumStepsAndRefusesAShortHistory) {
    // The x coordinate serves as a label, so the order of a history can be read back as a list of
    // numbers.
    const auto element = [](float x) { return TransformRTContainer{Pose({x, 0.0f, 0.0f}, Quaternion{})}; };
    const auto firstCoordinates = [](const IntegrationBundle<TransformRTContainer>& bundle) {
        std::vector<float> xs;
        for (const TransformRTContainer& entry : bundle.prevSteps) {
            xs.push_back(entry.value.translation[0]);
        }
        return xs;
    };
    TimeIntegratorState intState;
    intState.numSteps = 3;

    struct Case {
        std::vector<float> history;
        std::vector<float> expected;
    };
    // With numSteps = 3, a history of two grows to three, while a full one stays at three and
    // drops its oldest entry, 30. The new element goes to the front in both cases.
    const Case cases[] = {
        {{10.0f, 20.0f}, {1.0f, 10.0f, 20.0f}},
        {{10.0f, 20.0f, 30.0f}, {1.0f, 10.0f, 20.0f}},
    };
    for (const Case& c : cases) {
        IntegrationBundle<TransformRTContainer> bundle;
        for (const float x : c.history) {
            bundle.prevSteps.push_back(element(x));
        }
        EXPECT_TRUE(rigid::PushStepHistory(bundle, element(1.0f), intState));
        EXPECT_EQ(firstCoordinates(bundle), c.expected);
    }

    auto& reports = testing::RecordAssertions();
    IntegrationBundle<TransformRTContainer> shortBundle;
    shortBundle.prevSteps.push_back(element(10.0f));
    // One stored entry plus the new one makes 2, less than the 3 the method needs, so the push is
    // refused.
    EXPECT_FALSE(rigid::PushStepHistory(shortBundle, element(1.0f), intState));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "isize(integration.prevSteps) + 1 >= intState.numSteps");
    EXPECT_EQ(reports[0].message, "Insufficient previous steps for the time integrator.");
    // A refused push leaves the history untouched; the new element must not have been inserted
    // before the check.
    EXPECT_EQ(firstCoordinates(shortBundle), std::vector<float>{10.0f});

    // Through the stage system: neither bundle changes.
    RigidActor actor;
    actor.SetMethod(3, {1.6363636f, -0.8181818f, 0.18181819f}, 1);
    actor.states.prevSteps.push_back(element(10.0f));
    actor.vels.prevSteps.push_back({Velocity(1.0f, false)});
    actor.PreFirstStage();
    // Only one more report although both bundles are too short: the system stops at the first
    // refusal, before the velocities are pushed and before the stage lists are sized.
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(actor.states.prevSteps.size(), 1u);
    EXPECT_EQ(actor.vels.prevSteps.size(), 1u);
    EXPECT_TRUE(actor.states.stages.empty());
}

TEST(RigidStagesTest, SingleStageCoefficientOfOneCopiesBitsAndOtherValuesCombine) {
    RigidActor actor;
    actor.SetMethod(1, {1.0f}, 2);
    // stepStart + 1 * (stage - stepStart) would round the stage's 0.1 away against 1e8.
    actor.states.stepStart.value = Pose({1e8f, 0.0f, 0.0f}, AboutZ(0.1f));
    // Stage 0's solution, which stage 1 builds on. It is far from the step start, so the copy and
    // the rounded combination give clearly different values.
    actor.states.stages.push_back({Pose({0.1f, 0.2f, 0.3f}, AboutZ(0.7f))});
    actor.vels.stepStart.value = Velocity(1e8f, false);
    actor.vels.stages.push_back({Velocity(0.1f, true)});

    // One weight for stage index 1: each earlier stage has its own, and here stage 0 is the only
    // one.
    RigidActor::SetWeights(actor.intState.stageWeights, {1.0f});
    actor.intState.stageIndex = 1;
    actor.PreStage();
    EXPECT_TRUE(SameBytes(actor.stageStart.value, actor.states.stages[0].value));
    EXPECT_TRUE(SameBytes(actor.stageStartVel.value, actor.vels.stages[0].value));
    // The copied velocity keeps the stage's dirty flag, which differs from that of the step start.
    EXPECT_TRUE(actor.stageStartVel.value.isVSymDirty);

    RigidActor::SetWeights(actor.intState.stageWeights, {0.999f});
    actor.PreStage();
    EXPECT_FALSE(SameBytes(actor.stageStart.value, actor.states.stages[0].value));
    // The step start's y is zero, so only 0.999 * 0.2 = 0.1998 remains.
    EXPECT_NEAR(actor.stageStart.value.translation[1], 0.999f * 0.2f, 1e-6f);
    // The rotation moves 0.999 of the way from 0.1 to 0.7 about z, which is 0.6994.
    const Quaternion expected = AboutZ(0.1f + 0.999f * 0.6f);
    EXPECT_NEAR(actor.stageStart.value.rotation.z, expected.z, 1e-6f);
    // The result is near 1e5, left over from cancelling values near 1e8, where neighbouring floats
    // are 8 apart. That is why the tolerance is so wide.
    EXPECT_NEAR(actor.stageStartVel.value.omega[1], 1e8f + 0.999f * (-0.9f - 1e8f), 1e3f);
    // Stage 0's flag is set, yet a combined velocity comes out with it clear, as in the two-step
    // case.
    EXPECT_FALSE(actor.stageStartVel.value.isVSymDirty);
    // The stage-start root transform follows the stage-start pose.
    EXPECT_TRUE(actor.root.worldFromLocalStageStart.rotation == actor.stageStart.value.rotation);

    // No weight: the step start itself.
    RigidActor::SetWeights(actor.intState.stageWeights, {});
    actor.PreStage();
    EXPECT_TRUE(SameBytes(actor.stageStart.value, actor.states.stepStart.value));
}

TEST(RigidStagesTest, BackwardEulerStepEndsOnTheStageSolution) {
    RigidActor actor;
    actor.SetMethod(1, {1.0f}, 1);
    // Assigned after SetMethod, which would otherwise put it back to 0.01.
    actor.intState.stageStepSize = 0.5f;
    actor.current.value = Pose({1.0f, 1.0f, 1.0f}, AboutZ(0.2f));
    actor.currentVel.value = Velocity(2.0f, false);
    // Hands the current pose and velocity over to the previous ones and resets the current
    // velocity to its default, ready for the new step.
    rigid::EntityIncrementStep(actor.current, actor.currentVel, actor.previous, actor.previousVel);
    EXPECT_TRUE(SameBytes(actor.previousVel.value, Velocity(2.0f, false)));
    EXPECT_TRUE(SameBytes(actor.currentVel.value, RigidBodyVel{}));

    actor.PreFirstStage();
    actor.PreStage();
    // No stage weights were given, so the stage starts from the step start, and a one-step method
    // copies that from the previous pose.
    EXPECT_TRUE(SameBytes(actor.stageStart.value, actor.previous.value));
    // The solve moves the body by (0.5, 0, -0.25) and turns it by 0.1 about z in half a second.
    actor.current.value = Pose({1.5f, 1.0f, 0.75f}, AboutZ(0.3f));
    // The velocity comes from the displacement between stage start and solution over the stage
    // step: 0.5 / 0.5 = 1 in x and -0.25 / 0.5 = -0.5 in z.
    actor.PostStage();
    const RigidBodyVel& v = actor.currentVel.value;
    EXPECT_NEAR(v.vcom[0], 1.0f, 1e-6f);
    EXPECT_NEAR(v.vcom[2], -0.5f, 1e-6f);
    // The spin is the turn's exact logarithm over the step (not its sine's, 0.19967).
    EXPECT_NEAR(v.omega[2], 0.1f / 0.5f, 1e-5f);
    EXPECT_NEAR(v.omega[0], 0.0f, 1e-6f);
    // vsym = (I - cos(0.1) I) / h on the x-y block: positive semidefinite, zero along z.
    EXPECT_NEAR(v.vsym[0][0], (1.0f - std::cos(0.1f)) / 0.5f, 1e-5f);
    EXPECT_NEAR(v.vsym[0][2], 0.0f, 1e-6f);
    EXPECT_EQ(v.vsym[0][3], 0.0f);
    EXPECT_TRUE(SameBytes(actor.states.stages[0].value, actor.current.value));

    // Copied now because PostLastStage writes to these same members.
    const TransformRT solved = actor.current.value;
    const RigidBodyVel solvedVel = actor.currentVel.value;
    // One final weight of exactly 1 takes the stage's bits as they are, so ending the step must
    // not change the solved pose or velocity.
    RigidActor::SetWeights(actor.intState.finalWeights, {1.0f});
    actor.PostLastStage();
    EXPECT_TRUE(SameBytes(actor.current.value, solved));
    EXPECT_TRUE(SameBytes(actor.currentVel.value, solvedVel));
}

TEST(RigidStagesTest, DivergedStageRestoresThePreviousPoseAtRest) {
    RigidActor actor;
    actor.SetMethod(1, {1.0f}, 2);
    actor.previous.value = Pose({1.0f, 2.0f, 3.0f}, AboutZ(0.4f));
    // Differs from the previous pose, so the checks can tell which of the two a diverged stage
    // falls back to.
    actor.stageStart.value = Pose({1.1f, 2.0f, 3.0f}, AboutZ(0.5f));
    actor.current.value = Pose({1e6f, -1e6f, 5.0f}, AboutZ(2.0f));
    // PreFirstStage is not run here, so the lists are sized by hand; PostStage writes to index 1.
    actor.states.stages.Resize(2);
    actor.vels.stages.Resize(2);
    actor.intState.stageIndex = 1;
    actor.status.stageStatus = ConvergenceStatus::Diverged;
    actor.PostStage();

    EXPECT_TRUE(SameBytes(actor.current.value, actor.previous.value));
    EXPECT_TRUE(SameBytes(actor.currentVel.value, RigidBodyVel{}));
    // The stage entry is replaced too. Otherwise the final combination would bring the diverged
    // pose back.
    EXPECT_TRUE(SameBytes(actor.states.stages[1].value, actor.previous.value));
    EXPECT_TRUE(SameBytes(actor.vels.stages[1].value, RigidBodyVel{}));
    EXPECT_TRUE(actor.root.worldFromLocal.rotation == actor.previous.value.rotation);
}

class RigidStageEndTest : public testing::LogCaptureTest {};

TEST_F(RigidStageEndTest, InfiniteStepGivesZeroVelocityAndANonPositiveOneIsRefused) {
    CTimeIntegratorState intState;
    CRigidState<TimeStep::StageStart> start;
    CRigidState<TimeStep::Current> current;
    current.value = Pose({1.0f, 0.0f, 0.0f}, AboutZ(0.5f));
    CRigidVel<TimeStep::Current> vel;

    // An infinite step is valid input: the pose changes by a finite amount, and dividing that by
    // infinity gives zero.
    intState.stageStepSize = std::numeric_limits<float>::infinity();
    rigid::ComputeVelocityAtStageEnd(intState, start, current, vel);
    for (const Simd<float, 4>* row : {&vel.value.vcom, &vel.value.omega, &vel.value.vsym[0], &vel.value.vsym[1]}) {
        for (const float value : *row) {
            EXPECT_EQ(value, 0.0f);
        }
    }

    auto& reports = testing::RecordAssertions();
    // NaN belongs here because it fails every ordered comparison: a test for h <= 0 would let it
    // through, one for h > 0 does not.
    for (const float h : {0.0f, -0.01f, std::numeric_limits<float>::quiet_NaN()}) {
        // Starts from a non-zero, dirty velocity, so the zeros found afterwards must have been
        // written by the refused call.
        vel.value = Velocity(5.0f, true);
        intState.stageStepSize = h;
        rigid::ComputeVelocityAtStageEnd(intState, start, current, vel);
        EXPECT_TRUE(SameBytes(vel.value, RigidBodyVel{})) << h;
    }
    EXPECT_EQ(reports.size(), 3u);
}

TEST(RigidVSymTest, FromAngularVelocityAndStepSize) {
    CSceneTime time;
    // With h = 0.1, spins of 10 and above reach the limit h |w| >= 1.
    time._deltaSeconds = 0.1;
    const ecs::CtxGlobal<const CSceneTime> ctx(time);

    struct Case {
        Simd<float, 4> omega;
        bool dirty;
        Simd<float, 4> diagonal;
        Simd<float, 4> offDiagonal;
    };
    // A value the formula gives in none of the cases, so an untouched vsym is recognisable. Its
    // fourth lane is zero because all four lanes are compared.
    const Simd<float, 4> marker{7.0f, 7.0f, 7.0f, 0.0f};
    // In the third case h |w| = 0.1 * 20 = 2, so f = -10 fills y and z and leaves the spin axis x
    // at zero. The fourth shows that the direction of the spin along its axis does not matter.
    const Case cases[] = {
        // The flag clear: nothing changes.
        {Simd<float, 4>{20.0f, 0.0f, 0.0f, 0.0f}, false, marker, marker},
        {Simd<float, 4>{}, true, Simd<float, 4>{}, Simd<float, 4>{}},
        // h |w| >= 1: f = -1 / h on the plane across the axis.
        {Simd<float, 4>{20.0f, 0.0f, 0.0f, 0.0f}, true, Simd<float, 4>{0.0f, -10.0f, -10.0f, 0.0f}, Simd<float, 4>{}},
        {Simd<float, 4>{0.0f, 0.0f, -30.0f, 0.0f}, true, Simd<float, 4>{-10.0f, -10.0f, 0.0f, 0.0f},
         Simd<float, 4>{}},
    };
    for (const Case& c : cases) {
        CRigidVel<TimeStep::Current> vel;
        vel.value.omega = c.omega;
        vel.value.vsym[0] = marker;
        vel.value.vsym[1] = marker;
        vel.value.isVSymDirty = c.dirty;
        rigid::UpdateVSym(ctx, vel);
        // Holds in every case: the flag was clear already or the update has cleared it, so a
        // second call would change nothing.
        EXPECT_FALSE(vel.value.isVSymDirty);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(vel.value.vsym[0][i], c.diagonal[i], 1e-5f) << i;
            EXPECT_NEAR(vel.value.vsym[1][i], c.offDiagonal[i], 1e-5f) << i;
        }
    }

    // A slow spin about (1, 1, 0): S = f (I - n n^T) with f = (sqrt(1 - h^2 |w|^2) - 1) / h.
    CRigidVel<TimeStep::Current> vel;
    vel.value.omega = {3.0f, 3.0f, 0.0f, 0.0f};
    vel.value.isVSymDirty = true;
    rigid::UpdateVSym(ctx, vel);
    // h^2 |w|^2 is 0.01 * 18 = 0.18, so f is about (0.9055 - 1) / 0.1 = -0.945.
    const float f = (std::sqrt(1.0f - 0.01f * 18.0f) - 1.0f) / 0.1f;
    // The axis is (1, 1, 0) / sqrt(2), so 1 - n_x^2 = 0.5 halves the xx entry. The zz entry keeps
    // all of f because n_z is zero, and the xy entry is -n_x n_y f, hence the opposite sign.
    EXPECT_NEAR(vel.value.vsym[0][0], f * 0.5f, 1e-5f);
    EXPECT_NEAR(vel.value.vsym[0][2], f, 1e-5f);
    EXPECT_NEAR(vel.value.vsym[1][0], -f * 0.5f, 1e-5f);
}

// ---- the island's vectors, recording and gradients

TEST(RigidSolutionTest, IncrementsComposeOnTheLeftAndKeepPrescribedEntries) {
    const CRigidBodyInertia inertia;
    CDofOffset offset;
    // An actor takes 6 entries in an increment but 7 in a solution, whose rotation is a
    // quaternion, so the two offsets advance differently. These values place the actor second in
    // both vectors.
    offset.dofsOffset = 6;
    offset.poseOffset = 7;
    float x[14] = {};
    x[7 + 6] = 1.0f; // identity at the actor's slice
    float dx[12] = {};
    // Within the actor's slice the translation comes first and the rotation vector after it, so
    // entry 5 is the turn about z.
    dx[6 + 0] = 0.5f;
    dx[6 + 5] = 1.5707964f;
    CDirichletBC<float> dirichlet;
    // Relative to an identity stage start the solution's rotation is the orientation itself.
    const CRigidState<TimeStep::StageStart> stageStart;
    CRigidState<TimeStep::Current> state;
    CRootTransform root;

    rigid::EntityPostNewIncrement(rigid::ConstSolutionView(x, 14), rigid::ConstSolutionView(dx, 12), offset, inertia,
                                  dirichlet, stageStart, state, nullptr, root);
    EXPECT_NEAR(state.value.rotation.z, 0.7071068f, 1e-7f);
    EXPECT_NEAR(state.value.rotation.w, 0.7071068f, 1e-7f);
    EXPECT_EQ(state.value.translation[0], 0.5f);

    // On the left: a quarter turn about z after a quarter turn about x is not the other order.
    const Quaternion aboutX = rigid::NormalizeQuaternion(rigid::ExpRotation({1.5707964f, 0.0f, 0.0f}));
    // The quaternion starts at 7 + 3 = 10 in x, y, z, w order; its y and z remain zero from the
    // start.
    x[10] = aboutX.x;
    x[13] = aboutX.w;
    rigid::EntityPostNewIncrement(rigid::ConstSolutionView(x, 14), rigid::ConstSolutionView(dx, 12), offset, inertia,
                                  dirichlet, stageStart, state, nullptr, root);
    const Quaternion expected = rigid::ExpRotation({0.0f, 0.0f, 1.5707964f}) * aboutX;
    EXPECT_NEAR(state.value.rotation.x, expected.x, 1e-6f);
    // This component tells the orders apart: it is 0.5 with the increment on the left and -0.5
    // with it on the right.
    EXPECT_NEAR(state.value.rotation.y, expected.y, 1e-6f);

    // Prescribed translation y and quaternion w.
    dirichlet.poseIndices.push_back(1);
    // Indices and values are parallel lists, and the indices count within the actor's own 7
    // entries: 1 is translation y and 6 is quaternion w.
    dirichlet.poseValues.push_back(-3.0f);
    dirichlet.poseIndices.push_back(6);
    dirichlet.poseValues.push_back(2.0f);
    rigid::EntityPostNewIncrement(rigid::ConstSolutionView(x, 14), rigid::ConstSolutionView(dx, 12), offset, inertia,
                                  dirichlet, stageStart, state, nullptr, root);
    EXPECT_EQ(state.value.translation[1], -3.0f);
    // Prescribed values are written after the increment has been composed and are not normalised
    // away, so w is exactly 2.
    EXPECT_EQ(state.value.rotation.w, 2.0f);

    // A new solution is taken as it stands, also a quaternion of norm 2.
    const float solution[14] = {0, 0, 0, 0, 0, 0, 0, 1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 2.0f};
    rigid::EntityPostNewSolution(rigid::ConstSolutionView(solution, 14), offset, inertia, stageStart, state, nullptr,
                                 root);
    EXPECT_TRUE(state.value.rotation == (Quaternion{0.0f, 0.0f, 0.0f, 2.0f}));
    EXPECT_TRUE(state.value.translation == (Vec3{1.0f, 2.0f, 3.0f}));
}

TEST(RigidRecordingTest, RecordsPoseAndVelocityWithASymmetricVsym) {
    CRigidState<TimeStep::Current> state;
    state.value = Pose({1.0f, 2.0f, 3.0f}, Quaternion{0.1f, 0.2f, 0.3f, 0.4f});
    CRigidVel<TimeStep::Current> vel;
    // The 99 in the fourth lanes of the velocity rows is a marker: it must not appear in any
    // recorded array.
    vel.value.vcom = {4.0f, 5.0f, 6.0f, 99.0f};
    vel.value.omega = {7.0f, 8.0f, 9.0f, 99.0f};
    vel.value.vsym[0] = {1.0f, 2.0f, 3.0f, 99.0f};
    vel.value.vsym[1] = {0.1f, 0.2f, 0.3f, 99.0f};
    CRecordingData data;
    rigid::RecordState(state, vel, data);

    // Reads an entry back as floats. at() throws on a missing name instead of creating an empty
    // entry, which would also spoil the count of entries below.
    const auto floats = [&](const char* name) {
        const RecordingEntry& entry = data.entries.at(name);
        EXPECT_TRUE(entry.isAttribute);
        EXPECT_EQ(entry.valueType, RecordingValueType::Float);
        std::vector<float> values(entry.data.size() / sizeof(float));
        std::memcpy(values.data(), entry.data.data(), entry.data.size());
        EXPECT_EQ(entry.dims, std::vector<uint64_t>{values.size()});
        return values;
    };
    EXPECT_EQ(floats("translationCom"), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(floats("rotationCom"), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(floats("vcom"), (std::vector<float>{4.0f, 5.0f, 6.0f}));
    EXPECT_EQ(floats("omega"), (std::vector<float>{7.0f, 8.0f, 9.0f}));
    // vsym[0] holds xx, yy, zz and vsym[1] holds xy, xz, yz. The record is the full 3 by 3 matrix,
    // with each off-diagonal value written on both sides.
    EXPECT_EQ(floats("vsym"), (std::vector<float>{1.0f, 0.1f, 0.2f, 0.1f, 2.0f, 0.3f, 0.2f, 0.3f, 3.0f}));
    EXPECT_EQ(data.entries.size(), 5u);
}

TEST(RigidGradientTest, TransportChangesOnlyTheRotationalEntries) {
    CDofOffset offset;
    // The actor covers entries 3 to 8: translation in 3 to 5, rotation in 6 to 8. Entries 0 to 2
    // lie outside it and must be left alone.
    offset.dofsOffset = 3;
    const float g0[9] = {1, 2, 3, 0.5f, -1.0f, 2.0f, 4, 5, 6};

    // No rotation, a small one of about 0.011 and a large one of about 0.97, so a formula that
    // divides by the angle is tried at and near zero too.
    for (const Vec3& theta : {Vec3{0.0f, 0.0f, 0.0f}, Vec3{0.01f, 0.0f, 0.005f}, Vec3{0.3f, -0.2f, 0.9f}}) {
        float x[9] = {9, 9, 9, 7, 7, 7, theta[0], theta[1], theta[2]};
        float g[9];
        std::memcpy(g, g0, sizeof(g));
        rigid::TransportGradient(rigid::ConstSolutionView(x, 9), rigid::SolutionView(g, 9), offset);
        for (const int i : {0, 1, 2, 3, 4, 5}) {
            EXPECT_EQ(g[i], g0[i]);
        }
        const float a = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
        if (a == 0.0f) {
            // Without rotation the transport is the identity, down to the bits. The axis check
            // below would say nothing for a zero vector, so this case ends here.
            EXPECT_EQ(std::memcmp(g, g0, sizeof(g)), 0);
            continue;
        }
        // The Jacobian keeps the rotation axis and keeps lengths to first order: J theta = theta.
        float along[9] = {0, 0, 0, 0, 0, 0, theta[0], theta[1], theta[2]};
        rigid::TransportGradient(rigid::ConstSolutionView(x, 9), rigid::SolutionView(along, 9), offset);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(along[6 + i], theta[size_t(i)], 1e-6f);
        }
    }
}

TEST(RigidPreStepTest, DirichletListsFollowThePrescribedPositions) {
    Registry registry;
    const entt::entity withPositions = registry.create();
    const entt::entity without = registry.create();
    const entt::entity notRigid = registry.create();
    // Every entity starts with stale entries, so the checks can tell lists that were replaced,
    // emptied or left alone.
    for (const entt::entity e : {withPositions, without, notRigid}) {
        auto& dirichlet = registry.emplace<CDirichletBC<float>>(e);
        dirichlet.dofIndices = {9, 9};
        dirichlet.poseIndices = {9};
        dirichlet.poseValues = {9.0f};
        dirichlet.colValueIndices = {9};
    }
    registry.emplace<TagRigidActor>(withPositions);
    registry.emplace<TagRigidActor>(without);
    auto& positions = registry.emplace<CDofPositionsBC>(withPositions);
    positions.dofIndices = {0, 4};
    positions.poseIndices = {1, 2, 6};
    positions.poseValues = {0.5f, 0.25f, 1.0f};
    positions.dofValues = {8.0f, 8.0f};
    // These are the entries that end up in colValueIndices. dofValues has no counterpart among the
    // lists checked below.
    positions.matrixEntryIndices = {3, 27};

    for (const entt::entity e : {withPositions, without, notRigid}) {
        PreStepRigidActorAsync(registry, e);
    }
    // Converts to double so that index and value lists compare through one type; the values used
    // are exact in binary.
    const auto list = [](const auto& values) { return std::vector<double>(values.begin(), values.end()); };
    const auto& a = registry.get<CDirichletBC<float>>(withPositions);
    EXPECT_EQ(list(a.dofIndices), (std::vector<double>{0, 4}));
    EXPECT_EQ(list(a.poseIndices), (std::vector<double>{1, 2, 6}));
    EXPECT_EQ(list(a.poseValues), (std::vector<double>{0.5, 0.25, 1.0}));
    EXPECT_EQ(list(a.colValueIndices), (std::vector<double>{3, 27}));
    const auto& b = registry.get<CDirichletBC<float>>(without);
    EXPECT_TRUE(b.dofIndices.empty() && b.poseIndices.empty() && b.poseValues.empty() && b.colValueIndices.empty());
    // The lists are emptied but keep their storage, so refilling them in a later step need not
    // allocate.
    EXPECT_EQ(b.dofIndices.capacity(), 2u);
    // Without TagRigidActor the entity is passed over, and its old entries survive.
    EXPECT_EQ(list(registry.get<CDirichletBC<float>>(notRigid).dofIndices), (std::vector<double>{9, 9}));
}

} // namespace
} // namespace tarvo
