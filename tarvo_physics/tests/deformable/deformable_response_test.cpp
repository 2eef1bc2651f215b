/*
 * Checks how async contact responses of deformable actors are gathered per sample point. The
 * container test adds samples by hand and follows slots, sums and resets. The fixture tests push
 * made-up penetrations through AddAsyncCollisionResponse, which evaluates the contact into a
 * scratch result and sums energy, force and force derivative into the shared response, in the
 * actor's own axes. The last test runs the actor-level function, which sizes the response itself
 * and works through a collision list. Elsewhere the response must be Reset with element and point
 * counts before samples are added, and sums build up until the next Reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "deformable/tarvo_deformable_response.h"
#include "actor/tarvo_query.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

Rows Identity() {
    Rows r{};
    for (size_t i = 0; i < 3; ++i) {
        r[i][i] = 1.0f;
    }
    return r;
}

// Entry (i, j) is base + 3 * i + j, so a value names its own row and column, and a transposed copy
// would show.
Rows Matrix(float base) {
    Rows r{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            r[i][j] = base + float(3 * i + j);
        }
    }
    return r;
}

TEST(DeformableAsyncResponseTest, SamplesSumIntoTheirSlotInOrderOfFirstTouch) {
    CDeformablePointAsyncCollisionsResponse response;
    // Three segments of two points: samples 4 and 5 belong to element 2.
    response.Reset(3, 2);
    ASSERT_EQ(response.sampleSlots.size(), 6u);
    // These energies, like the small whole numbers in the forces and matrices, are exact in
    // binary, so the sums can be compared with EXPECT_EQ.
    const double e1 = 1.5, e2 = 0.25;
    const Vec3 f1{1, 2, 3}, f2{10, 20, 30};
    const Rows d1 = Matrix(0.0f), d2 = Matrix(100.0f);
    // The first touch of a sample claims the next free slot, so samples 5, 0 and 4 get slots 0, 1
    // and 2. The second call for sample 5 adds to slot 0 instead of claiming another.
    response.AddSampleResponse(5, &e1, &f1, &d1);
    response.AddSampleResponse(0, &e2, &f2, &d2);
    response.AddSampleResponse(5, &e2, &f2, &d2);
    response.AddSampleResponse(4, &e1, &f1, &d1);
    EXPECT_EQ(std::vector<int32_t>(response.activeSamples.begin(), response.activeSamples.end()),
              (std::vector<int32_t>{5, 0, 4}));
    EXPECT_EQ(response.sampleSlots[5], 0);
    EXPECT_EQ(response.sampleSlots[0], 1);
    EXPECT_EQ(response.sampleSlots[4], 2);
    // A slot of -1 marks a sample that has not been touched.
    EXPECT_EQ(response.sampleSlots[1], -1);
    EXPECT_EQ(std::vector<int32_t>(response.activeElements.begin(), response.activeElements.end()),
              (std::vector<int32_t>{2, 0}));
    // Samples 5 and 4 both belong to element 2, which is listed once; elementIsActive is the flag
    // that tells whether an element has been seen.
    EXPECT_TRUE(response.elementIsActive[2]);
    EXPECT_FALSE(response.elementIsActive[1]);
    EXPECT_EQ(response.energy[0], 1.75);
    EXPECT_EQ(response.force[0][2], 33.0f);
    // Nine entries a slot, for three slots.
    ASSERT_EQ(response.dforce.size(), 27u);
    // Row by row: entry (1, 2) of slot 0 is 5 + 105.
    EXPECT_EQ(response.dforce[5], 110.0f);
    // Slot 1 starts at index 9, and its entry (0, 1) is 100 + 1.
    EXPECT_EQ(response.dforce[9 + 1], 101.0f);

    // The same count resets only what was touched; the tables come back clean either way.
    response.Reset(3, 2);
    EXPECT_TRUE(response.activeSamples.empty());
    EXPECT_TRUE(response.energy.empty() && response.force.empty() && response.dforce.empty());
    for (const int32_t slot : response.sampleSlots) {
        EXPECT_EQ(slot, -1);
    }
    for (const bool active : response.elementIsActive) {
        EXPECT_FALSE(active);
    }
    // Without outputs the touched samples are still listed.
    response.AddSampleResponse(3, nullptr, nullptr, nullptr);
    EXPECT_EQ(response.activeSamples.size(), 1u);
    EXPECT_TRUE(response.energy.empty());
    // A new element count rebuilds the tables; a cleared response has none.
    response.Reset(4, 3);
    EXPECT_EQ(response.sampleSlots.size(), 12u);
    // Sample 3 was touched just before, so a stale slot from the old table would show up here.
    EXPECT_EQ(response.sampleSlots[3], -1);
    EXPECT_EQ(response.elementIsActive.size(), 4u);
    response.Clear();
    EXPECT_TRUE(response.sampleSlots.empty());
    EXPECT_EQ(response.samplesPerElement, 0);
    // The sizes match those before Clear, so Clear has to forget them: otherwise Reset would take
    // them as unchanged and leave the tables empty.
    response.Reset(4, 3);
    EXPECT_EQ(response.sampleSlots.size(), 12u);
}

// An actor of eight triangles with three points each, touched by colliders pressing along +x.
class DeformableAsyncCollisionTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        testing::LogCaptureTest::SetUp();
        params_.penaltyCoefficient = 1e4f;
        params_.penaltySmoothingHalfDistance = 0.004f;
        params_.penaltyThresholdDefault = 0.001f;
        // The configuration is built once here. Tests change request_ or config_ directly later
        // on, and Add passes their values as they stand at each call.
        config_ = deformable::MakeAsyncContactConfig(request_, eval_, ColliderType::Mesh, true);
        request_.assembleObjective = request_.assembleResidual = request_.assembleDResidual = true;
        response_.Reset(8, 3);
    }

    // Puts each sample at the given depth behind a surface facing +x: signed distance -depth,
    // gradient +x, body normal -x. Stage-start data equals the current data, so there is no
    // movement within the stage. However many samples there are, the record gets one rotation per
    // list, as async contact requires.
    ActiveCollision Penetrating(std::vector<int> samples, float depth) {
        ActiveCollision c;
        for (int s : samples) {
            c.result.sampleIndices.push_back(s);
            c.result.colliderPositions.push_back({-depth, 0, 0});
            c.result.stageStartPositions.push_back({-depth, 0, 0});
            c.result.sdfInfo.distances.push_back(-depth);
            c.result.sdfInfo.gradients.push_back({1, 0, 0});
            c.result.stageStartSdfInfo.distances.push_back(-depth);
            c.result.stageStartSdfInfo.gradients.push_back({1, 0, 0});
            c.result.sampleNormals.push_back({-1, 0, 0});
        }
        c.result.colliderRotations.push_back(Identity());
        c.result.stageStartColliderRotations.push_back(Identity());
        return c;
    }

    // The collision is passed as a non-const reference because a query writes forcePerUnitArea
    // back into it. The root rotation is the actor's, and the identity default makes world and
    // actor axes coincide.
    void Add(ActiveCollision& c, const Quaternion& root = Quaternion::Identity(), bool query = false) {
        deformable::AddAsyncCollisionResponse(c, params_, config_, 0.01f, request_, root, query, scratch_, response_);
    }

    ContactParams params_;
    ExperimentalEvalParams eval_;
    AssemblyParams request_;
    ContactEvalConfig config_;
    CollisionResponseResult scratch_;
    CDeformablePointAsyncCollisionsResponse response_;
};

TEST_F(DeformableAsyncCollisionTest, TwoCollidersOnOneSampleSumAndTheRootRotationTurnsTheForce) {
    // With three points a triangle, sample 7 belongs to element 2 and sample 2 to element 0.
    // Sample 7 comes first and so owns slot 0, which the checks below read.
    ActiveCollision first = Penetrating({7, 2}, 0.002f);
    ActiveCollision second = Penetrating({7}, 0.003f);
    Add(first);
    // Copied by value, because the second collider adds to the same slot and the later Resets
    // empty it.
    const float alone = response_.force[0][0];
    const double aloneEnergy = response_.energy[0];
    ASSERT_GT(alone, 0.0f);
    EXPECT_EQ(response_.force[0][1], 0.0f);
    Add(second);
    EXPECT_EQ(response_.activeSamples.size(), 2u);
    EXPECT_GT(response_.force[0][0], alone);
    EXPECT_GT(response_.energy[0], aloneEnergy);
    EXPECT_EQ(std::vector<int32_t>(response_.activeElements.begin(), response_.activeElements.end()),
              (std::vector<int32_t>{2, 0}));

    // A quarter turn about z of the actor: the collider's +x is the actor's -y, and the force
    // derivative D becomes M^T D M with M the quarter turn.
    response_.Reset(8, 3);
    ActiveCollision unturned = Penetrating({7}, 0.002f);
    Add(unturned);
    // The derivative is copied out before the next Reset empties it.
    const std::vector<float> d0(response_.dforce.begin(), response_.dforce.end());
    const float s = std::sqrt(0.5f);
    response_.Reset(8, 3);
    ActiveCollision turned = Penetrating({7}, 0.002f);
    Add(turned, Quaternion{0.0f, 0.0f, s, s});
    // The depth equals that of the first collider, so the force keeps the size of alone and only
    // its direction changes. Tolerances scale with the force because its size depends on the
    // penalty parameters.
    EXPECT_NEAR(response_.force[0][0], 0.0f, 1e-6f * alone);
    EXPECT_NEAR(response_.force[0][1], -alone, 1e-5f * alone);
    const float m[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
    float scale = 0.0f;
    for (const float v : d0) {
        scale = std::max(scale, std::abs(v));
    }
    // If the derivative were all zero, the comparison below would pass without testing anything.
    ASSERT_GT(scale, 0.0f);
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            float expected = 0.0f;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Entry (a, b) of M^T D M. For a = b = 1 the one nonzero term has i = j = 0,
                    // giving (-1) * d0[0] * (-1) = d0[0]: the xx entry moves to yy, at index 4.
                    expected += m[i][a] * d0[size_t(3 * i + j)] * m[j][b];
                }
            }
            EXPECT_NEAR(response_.dforce[size_t(3 * a + b)], expected, 1e-5f * scale) << a << ", " << b;
        }
    }
}

TEST_F(DeformableAsyncCollisionTest, OutputsAndQueryForcesFollowTheRequest) {
    request_.assembleObjective = request_.assembleResidual = request_.assembleDResidual = false;
    ActiveCollision c = Penetrating({1, 4}, 0.002f);
    // The query flag is on, but with no output requested there is no force to report; the samples
    // are listed all the same.
    Add(c, Quaternion::Identity(), true);
    EXPECT_EQ(response_.activeSamples.size(), 2u);
    EXPECT_TRUE(response_.energy.empty() && response_.force.empty() && response_.dforce.empty());
    EXPECT_TRUE(c.result.forcePerUnitArea.empty());

    request_.assembleObjective = true;
    response_.Reset(8, 3);
    // An energy alone does not fill the query forces either: they depend on the residual being
    // requested.
    Add(c, Quaternion::Identity(), true);
    EXPECT_EQ(response_.energy.size(), 2u);
    EXPECT_TRUE(c.result.forcePerUnitArea.empty());

    request_.assembleResidual = true;
    response_.Reset(8, 3);
    Add(c, Quaternion::Identity(), true);
    ASSERT_EQ(c.result.forcePerUnitArea.size(), 2u);
    // forcePerUnitArea follows the order of sampleIndices, while force follows slots. After a
    // Reset, with distinct samples, the two orders agree: entry 1 is sample 4 in both. The
    // identity root keeps the axes the same too.
    EXPECT_EQ(c.result.forcePerUnitArea[1][0], response_.force[1][0]);

    // An empty collision leaves its record alone.
    ActiveCollision empty;
    empty.result.forcePerUnitArea.push_back({9, 9, 9});
    Add(empty, Quaternion::Identity(), true);
    EXPECT_EQ(empty.result.forcePerUnitArea[0][0], 9.0f);
}

TEST_F(DeformableAsyncCollisionTest, CollisionsWithoutOneSharedRotationAreReported) {
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    ActiveCollision two = Penetrating({3}, 0.002f);
    // Two rotations for one sample would be valid as one per sample elsewhere, but here the list
    // must have length one.
    two.result.colliderRotations.push_back(Identity());
    Add(two);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "isize(rotColliderFromWorld) == 1");
    EXPECT_EQ(reports[0].message, "Collider transform must be shared by all sample points for async contact.");
    // The surplus rotation is reported, yet the sample is still added.
    EXPECT_EQ(response_.activeSamples.size(), 1u);

    // Under explicit normals the stage-start list is the one checked; an empty one is skipped.
    config_.explicitNormals = true;
    ActiveCollision none = Penetrating({6}, 0.002f);
    // The current list still holds its one rotation, so the second report can only come from the
    // stage-start list. The count staying at 1 shows that sample 6 was not added.
    none.result.stageStartColliderRotations.Clear();
    Add(none);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(response_.activeSamples.size(), 1u);
}

TEST(DeformableAsyncContactTest, TheActorResponseCoversEveryCollisionOfTheActor) {
    entt::basic_registry<entt::entity> registry;
    const entt::entity actor = registry.create();
    const entt::entity ground = registry.create();
    ContactParams params;
    params.penaltyCoefficient = 1e4f;
    params.penaltySmoothingHalfDistance = 0.004f;
    params.penaltyThresholdDefault = 0.001f;
    registry.emplace<ContactParams>(actor, params);
    registry.emplace<ContactParams>(ground, params);
    registry.emplace<TagStaticActor>(ground);
    registry.emplace<TagRodActor>(actor);

    // Four nodes along y at 0, 1, 2 and 3 make three segments, with two points each.
    std::vector<Vec3> line(4, Vec3{0, 0, 0});
    for (size_t i = 0; i < 4; ++i) {
        line[i][1] = float(i);
    }
    CFemSegmentDiscretization segments;
    FemDiscretization<segment::Pk1DElement<1, 2>> fem;
    for (int e = 0; e < 3; ++e) {
        fem.femElements.emplace_back(e, Span<const Vec3>(line.data(), line.size()));
    }
    segments.value = std::move(fem);

    CActiveCollisions<ContactType::Async, TimeStep::Current> collisions;
    ActiveCollision& c = collisions.value.emplace_back();
    c.collider = ground;
    // Samples 4 and 5 are the two points of segment 2, since 4 / 2 = 5 / 2 = 2. They sit 0.002
    // below a surface facing +z, so the force has to point up.
    for (int s : {4, 5}) {
        c.result.sampleIndices.push_back(s);
        c.result.colliderPositions.push_back({0, 0, -0.002f});
        c.result.stageStartPositions.push_back({0, 0, -0.002f});
        c.result.sdfInfo.distances.push_back(-0.002f);
        c.result.sdfInfo.gradients.push_back({0, 0, 1});
        c.result.stageStartSdfInfo.distances.push_back(-0.002f);
        c.result.stageStartSdfInfo.gradients.push_back({0, 0, 1});
        c.result.sampleNormals.push_back({0, 0, -1});
    }
    c.result.colliderRotations.push_back(Identity());
    CColliderInfo info;
    CTimeIntegratorState integrator;
    integrator.stageStepSize = 0.01f;
    CRootTransform root;
    AssemblyParams request;
    request.assembleResidual = true;
    CDeformablePointAsyncCollisionsResponse response;
    // The response is passed without a Reset, so the sizes checked below, 2 points a segment and 3
    // * 2 = 6 slots, come from this call.
    deformable::ComputeAsyncContactResponse<CFemSegmentDiscretization, 4>(
        deformable::AsyncContactRead(registry), actor, ExperimentalEvalParams{}, false, segments, info, collisions,
        integrator, root, request, response);
    EXPECT_EQ(response.samplesPerElement, 2);
    EXPECT_EQ(response.sampleSlots.size(), 6u);
    EXPECT_EQ(std::vector<int32_t>(response.activeElements.begin(), response.activeElements.end()),
              (std::vector<int32_t>{2}));
    ASSERT_EQ(response.force.size(), 2u);
    EXPECT_GT(response.force[0][2], 0.0f);
    // Only the residual was requested, so no energy is stored.
    EXPECT_TRUE(response.energy.empty());
}

} // namespace
} // namespace tarvo
