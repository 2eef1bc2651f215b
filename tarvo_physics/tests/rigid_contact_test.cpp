// The contact terms of a dynamic rigid body: its contacts' response mapped onto its translation
// and rotation about the centre of mass.

#include <gtest/gtest.h>

#include <vector>

#include "tarvo_rigid_contact.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// A body and a static collider at the world origin; every contact is 1 m deep along +z with
// penalty 1 and no smoothing or friction, so that its response force is (0, 0, 1).
class RigidContactTerms : public ::testing::Test {
protected:
    RigidContactTerms() {
        ContactParams params;
        params.penaltyCoefficient = 1.0f;
        params.penaltySmoothingHalfDistance = 0.0f;
        params.penaltyThresholdDefault = 0.0f;
        params.coulombFrictionCoefficient = 0.0f;
        body = registry.create();
        collider = registry.create();
        registry.emplace<ContactParams>(body, params);
        registry.emplace<ContactParams>(collider, params);
        registry.emplace<TagRigidActor>(body);
        registry.emplace<TagStaticActor>(collider);
        registry.emplace<CRootTransform>(body);
        registry.emplace<CRootTransform>(collider);
        collisions.value.emplace_back().collider = collider;
    }

    void AddContact(const Vec3& point, float weight) {
        ContactDetectionResult& r = collisions.value[0].result;
        r.sampleIndices.push_back(int(samples.weights.size()));
        samples.weights.push_back(weight);
        r.colliderPositions.push_back(point);
        r.stageStartPositions.push_back(point);
        r.sdfInfo.distances.push_back(-1.0f);
        r.sdfInfo.gradients.push_back({0.0f, 0.0f, 1.0f});
    }

    void Assemble(bool queried = true) {
        gradient = {};
        hessian = {};
        energy = 0.0;
        rigid::AssembleContactResponse<GradTarget::CurrentState>(rigid::ContactRead(registry), body, queried,
                                                                 ContactEvalConfig{}, &samples, pose, &collisions,
                                                                 &energy, &gradient, &hessian, 0.01f);
    }

    entt::basic_registry<entt::entity> registry;
    entt::entity body{};
    entt::entity collider{};
    CContactSamples<TimeStep::Current> samples;
    CActiveCollisions<ContactType::Async, TimeStep::Current> collisions;
    TransformRTContainer pose;
    double energy = 0.0;
    NdArray<float, 6> gradient{};
    NdArray<float, 6, 6> hessian{};
};

TEST_F(RigidContactTerms, AContactAtTheCentreOfMassPushesWithoutTorque) {
    pose.value.translation = {0.2f, 0.0f, 0.0f};
    AddContact({0.2f, 0.0f, 0.0f}, 2.0f);
    Assemble();
    EXPECT_DOUBLE_EQ(energy, 2.0 * 0.5);
    const float expected[6] = {0.0f, 0.0f, -2.0f, 0.0f, 0.0f, 0.0f};
    for (size_t a = 0; a < 6; ++a) {
        EXPECT_EQ(gradient[a], expected[a]) << a;
    }
    // Only the translational block: -w D = 2 n n^T.
    for (size_t a = 0; a < 6; ++a) {
        for (size_t b = 0; b < 6; ++b) {
            EXPECT_EQ(hessian(a, b), a == 2 && b == 2 ? 2.0f : 0.0f) << a << ", " << b;
        }
    }
}

TEST_F(RigidContactTerms, ALeverArmTurnsTheForceIntoATorque) {
    AddContact({1.0f, 0.0f, 0.0f}, 1.0f);
    Assemble();
    // Torque (1, 0, 0) x (0, 0, 1) = (0, -1, 0), subtracted.
    EXPECT_EQ(gradient[3], 0.0f);
    EXPECT_EQ(gradient[4], 1.0f);
    EXPECT_EQ(gradient[5], 0.0f);
    // J^T (-D) J with J = [I, -[r]]: the rotation about y moves the point along -z.
    EXPECT_FLOAT_EQ(hessian(2, 4), -1.0f);
    EXPECT_FLOAT_EQ(hessian(4, 2), -1.0f);
    EXPECT_FLOAT_EQ(hessian(4, 4), 1.0f);
}

TEST_F(RigidContactTerms, AWeightOfZeroRemovesTheTermButKeepsTheQueriedForce) {
    AddContact({1.0f, 0.0f, 0.0f}, 0.0f);
    Assemble();
    EXPECT_EQ(energy, 0.0);
    for (size_t a = 0; a < 6; ++a) {
        EXPECT_EQ(gradient[a], 0.0f) << a;
        EXPECT_EQ(hessian(a, a), 0.0f) << a;
    }
    const auto& kept = collisions.value[0].result.forcePerUnitArea;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][2], 1.0f);
    // Not queried: nothing is kept.
    collisions.value[0].result.forcePerUnitArea.Clear();
    Assemble(false);
    EXPECT_TRUE(collisions.value[0].result.forcePerUnitArea.empty());
}

TEST_F(RigidContactTerms, MoreContactsThanTheStackBlockGiveTheSameSums) {
    // 48-byte derivative blocks alone exceed the 32 KiB block from about 680 contacts.
    constexpr int kContacts = 1024;
    for (int i = 0; i < kContacts; ++i) {
        AddContact({0.0f, 0.0f, 0.0f}, 1.0f);
    }
    Assemble();
    EXPECT_EQ(gradient[2], -float(kContacts));
    EXPECT_EQ(hessian(2, 2), float(kContacts));
    EXPECT_EQ(energy, 0.5 * kContacts);
}

TEST_F(RigidContactTerms, ARotatedColliderFrameIsTurnedIntoTheWorld) {
    // The collider turned a quarter about x: its +z is the world's -y.
    const float s = std::sqrt(0.5f);
    registry.get<CRootTransform>(collider).worldFromLocal.rotation = {s, 0.0f, 0.0f, s};
    AddContact({0.0f, 0.0f, 0.0f}, 1.0f);
    Assemble();
    EXPECT_NEAR(gradient[1], 1.0f, 1e-6f);
    EXPECT_NEAR(gradient[2], 0.0f, 1e-6f);
    EXPECT_NEAR(hessian(1, 1), 1.0f, 1e-6f);
    EXPECT_NEAR(hessian(2, 2), 0.0f, 1e-6f);
}

} // namespace
} // namespace tarvo
