// The contact terms of a dynamic rigid body: its contacts' response mapped onto its translation
// and rotation about the centre of mass.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rigid/tarvo_rigid_contact.h"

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

// ---- the sample normals the response tests its contacts with

using Rows = NdArray<Simd<float, 4>, 3>;

// A to-collider Jacobian T as detection stores it: row i of T in rows[i].
Rows RowsOf(const float (&t)[3][3]) {
    Rows rows;
    for (int i = 0; i < 3; ++i) {
        rows[i] = Simd<float, 4>{t[i][0], t[i][1], t[i][2], 0.0f};
    }
    return rows;
}

// The rotations of the poses below; the transposed matrices are the rigid collider's to-collider
// Jacobians at those poses.
const float kS = std::sqrt(0.5f);
const Quaternion kQuarterX{kS, 0.0f, 0.0f, kS};  // y -> z, z -> -y
const Quaternion kQuarterZ{0.0f, 0.0f, kS, kS};  // x -> y, y -> -x
const Quaternion kHalfX{1.0f, 0.0f, 0.0f, 0.0f}; // y -> -y, z -> -z
const float kHalfXT[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
const float kQuarterZT[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};

struct NormalsCase {
    const char* name;
    bool explicitNormals;
    // Record 0 (rigid collider, one Jacobian for both contacts), then record 1 (per-contact
    // Jacobians, as a mapped collider has them).
    Vec3 expected[4];
};

TEST(ActiveCollisionNormals, BodyNormalsAreTurnedByTheRootRotationAndEachPairsToColliderJacobians) {
    // Both the body and its rigid collider have moved since the stage start.
    entt::basic_registry<entt::entity> registry;
    const entt::entity body = registry.create();
    const entt::entity rigidCollider = registry.create();
    const entt::entity mappedCollider = registry.create();
    registry.emplace<TagRigidActor>(body);
    registry.emplace<TagRigidActor>(rigidCollider);
    CRootTransform& root = registry.emplace<CRootTransform>(body);
    root.worldFromLocal.rotation = kQuarterZ;
    root.worldFromLocalStageStart.rotation = kQuarterX;
    CRootTransform& rigidFrame = registry.emplace<CRootTransform>(rigidCollider);
    rigidFrame.worldFromLocal.rotation = kHalfX;
    rigidFrame.worldFromLocalStageStart.rotation = kQuarterZ;
    registry.emplace<CRootTransform>(mappedCollider);

    CContactSamples<TimeStep::Current> samples(3);
    // Sample 1's normal is not unit: the result is not normalised.
    samples.normals = {{1.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};

    const NormalsCase cases[] = {
        // R = quarter about z. Record 0: T = half about x; record 1: T = diag(2, 3, 4) and
        // rows (1, 0, 1), (0, 1, 0), (0, 0, 1).
        {"current", false, {{0, 0, -1}, {0, -1, 0}, {-4, 0, 0}, {1, 0, 1}}},
        // R = quarter about x. Record 0: T = quarter about z transposed; record 1: T = diag(5, 6, 7)
        // and the swap of x and y with z scaled by 3.
        {"stage start", true, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 14}, {-1, 0, 0}}},
    };
    for (const NormalsCase& c : cases) {
        CActiveCollisions<ContactType::Sync, TimeStep::Current> collisions;
        ActiveCollision& rigid = collisions.value.emplace_back();
        rigid.collider = rigidCollider;
        rigid.result.sampleIndices = {2, 0};
        rigid.result.colliderRotations.push_back(RowsOf(kHalfXT));
        rigid.result.stageStartColliderRotations.push_back(RowsOf(kQuarterZT));
        ActiveCollision& mapped = collisions.value.emplace_back();
        mapped.collider = mappedCollider;
        mapped.result.sampleIndices = {1, 2};
        mapped.result.colliderRotations.push_back(RowsOf({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}));
        mapped.result.colliderRotations.push_back(RowsOf({{1, 0, 1}, {0, 1, 0}, {0, 0, 1}}));
        mapped.result.stageStartColliderRotations.push_back(RowsOf({{5, 0, 0}, {0, 6, 0}, {0, 0, 7}}));
        mapped.result.stageStartColliderRotations.push_back(RowsOf({{0, 1, 0}, {1, 0, 0}, {0, 0, 3}}));
        // No contacts: whatever the record holds stays.
        ActiveCollision& empty = collisions.value.emplace_back();
        empty.collider = rigidCollider;
        empty.result.partitionIndex = 1;
        empty.result.sampleNormals.push_back({7.0f, 8.0f, 9.0f});

        rigid::SetupActiveCollisionNormals<ContactType::Sync>(registry, c.explicitNormals, samples, root, collisions);

        const Vec3* expected = c.expected;
        for (size_t r = 0; r < 2; ++r) {
            const DynamicArray<Vec3>& normals = collisions.value[r].result.sampleNormals;
            ASSERT_EQ(normals.size(), 2u) << c.name << " record " << r;
            for (size_t k = 0; k < 2; ++k, ++expected) {
                for (size_t a = 0; a < 3; ++a) {
                    EXPECT_NEAR(normals[k][a], (*expected)[a], 1e-6f)
                        << c.name << " record " << r << " contact " << k << " axis " << a;
                }
            }
        }
        const DynamicArray<Vec3>& kept = collisions.value[2].result.sampleNormals;
        ASSERT_EQ(kept.size(), 1u) << c.name;
        EXPECT_EQ(kept[0][0], 7.0f) << c.name;
        EXPECT_EQ(kept[0][2], 9.0f) << c.name;
    }
}

} // namespace
} // namespace tarvo
