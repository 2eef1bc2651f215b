#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "articulated_body/articulated_trees.h"
#include "tarvo_core/articulated_body/articulated_body.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo;
using namespace tarvo::articulated;
using tarvo::testing::ConstVector;
using tarvo::testing::Vector;
using JT = ArticulatedJointType;

constexpr float kPi = 3.14159265358979f;

TEST(ArticulatedLayout, EveryKindOwnsItsEntries) {
    struct Row {
        JT type;
        int poseLinear, poseAngular, dofLinear, dofAngular;
    };
    const Row rows[] = {{JT::Free, 3, 4, 3, 3},     {JT::Prismatic, 1, 0, 1, 0}, {JT::Revolute, 0, 1, 0, 1},
                        {JT::Spherical, 0, 4, 0, 3}, {JT::Hard, 0, 0, 0, 0},      {JT::Cycle, 0, 0, 0, 0},
                        {JT::Invalid, 0, 0, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.type));
        EXPECT_EQ(GetJointPoseInfo(row.type, 5), (ArticulatedPoseInfo{5, row.poseLinear, row.poseAngular}));
        EXPECT_EQ(GetJointDofInfo(row.type, 5), (ArticulatedDofInfo{5, row.dofLinear, row.dofAngular}));
    }
    // Six DOFs and seven pose values, the Free joint's, in that order of the table.
    EXPECT_EQ(GetJointDofInfo(JT::Free, 0).GetSize(), 6);
    EXPECT_EQ(GetJointPoseInfo(JT::Free, 0).GetSize(), 7);
}

TEST(ArticulatedLayout, MixedTreeOffsetsAndTotals) {
    const std::vector<JT> types = {JT::Free, JT::Revolute, JT::Hard, JT::Spherical, JT::Prismatic};
    std::vector<ArticulatedPoseInfo> pose(types.size());
    std::vector<ArticulatedDofInfo> dofs(types.size());
    EXPECT_EQ(ComputePoseInfos(types, pose), 13);
    EXPECT_EQ(ComputeDofInfos(types, dofs), 11);
    // The Hard joint shares the offset of the joint after it.
    EXPECT_EQ(pose, (std::vector<ArticulatedPoseInfo>{{0, 3, 4}, {7, 0, 1}, {8, 0, 0}, {8, 0, 4}, {12, 1, 0}}));
    EXPECT_EQ(dofs, (std::vector<ArticulatedDofInfo>{{0, 3, 3}, {6, 0, 1}, {7, 0, 0}, {7, 0, 3}, {10, 1, 0}}));
    EXPECT_EQ(GetReducedPoseSize(pose), 13);
    EXPECT_EQ(GetReducedDofsSize(dofs), 11);
    EXPECT_EQ(GetReducedPoseSize({}), 0);
    EXPECT_EQ(GetReducedDofsSize({}), 0);
}

// One Spherical joint: its quaternion through the log map and its rotation vector through the
// exponential map.
std::vector<float> LogOf(const Quaternion& q) {
    const JT types[] = {JT::Spherical};
    const ArticulatedPoseInfo poseInfo[] = {{0, 0, 4}};
    const ArticulatedDofInfo dofInfo[] = {{0, 0, 3}};
    const std::vector<float> pose = {q.x, q.y, q.z, q.w};
    std::vector<float> dofs(3, -7.0f);
    ConvertPoseToDofs(types, dofInfo, poseInfo, ConstVector(pose), Vector(dofs));
    return dofs;
}

std::vector<float> ExpOf(const std::vector<float>& r) {
    const JT types[] = {JT::Spherical};
    const ArticulatedPoseInfo poseInfo[] = {{0, 0, 4}};
    const ArticulatedDofInfo dofInfo[] = {{0, 0, 3}};
    std::vector<float> pose(4, -7.0f);
    ConvertDofsToPose(types, dofInfo, poseInfo, ConstVector(r), Vector(pose));
    return pose;
}

TEST(ArticulatedLieMaps, QuaternionsToRotationVectors) {
    struct Row {
        Quaternion q;
        std::vector<float> expected;
    };
    const float s = std::sin(0.35f);
    const float c = std::cos(0.35f);
    const Row rows[] = {
        {{0, 0, 0, 1}, {0, 0, 0}},
        {{0, 0, 0, -1}, {0, 0, 0}},
        {{0, 0, 1, 0}, {0, 0, kPi}},
        {{0, 0, 0, 0}, {0, 0, 0}},        // zero stays zero, never NaN
        {{0, s, 0, c}, {0, 0.7f, 0}},     // a rotation of 0.7 about y
        {{0, -s, 0, -c}, {0, 0.7f, 0}},   // its negation is the same rotation
        {{0, 3 * s, 0, 3 * c}, {0, 0.7f, 0}}, // normalised first: the length does not matter
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.q.x << " " << row.q.y << " " << row.q.z << " " << row.q.w);
        const std::vector<float> r = LogOf(row.q);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(r[k], row.expected[k], 1e-6f);
        }
    }
}

TEST(ArticulatedLieMaps, RotationVectorsToQuaternions) {
    // Below the axis threshold: the first-order quaternion, exactly and not normalised.
    const std::vector<float> tiny = {6e-11f, -8e-11f, 0.0f};
    EXPECT_EQ(ExpOf(tiny), (std::vector<float>{3e-11f, -4e-11f, 0.0f, 1.0f}));
    const std::vector<float> quarter = ExpOf({kPi / 2, 0, 0});
    EXPECT_NEAR(quarter[0], std::sin(kPi / 4), 1e-7f);
    EXPECT_EQ(quarter[1], 0.0f);
    EXPECT_EQ(quarter[2], 0.0f);
    EXPECT_NEAR(quarter[3], std::cos(kPi / 4), 1e-7f);
    // A NaN vector takes the first-order branch too.
    EXPECT_TRUE(std::isnan(ExpOf({NAN, 0, 0})[0]));
    EXPECT_EQ(ExpOf({NAN, 0, 0})[3], 1.0f);
}

TEST(ArticulatedLayout, ConversionsSkipJointsWithoutCoordinates) {
    // Revolute, Hard, Revolute: the Hard joint's entries (the next joint's offset) are untouched.
    const std::vector<JT> types = {JT::Revolute, JT::Hard, JT::Spherical};
    std::vector<ArticulatedPoseInfo> poseInfos(3);
    std::vector<ArticulatedDofInfo> dofInfos(3);
    ComputePoseInfos(types, poseInfos);
    ComputeDofInfos(types, dofInfos);
    EXPECT_EQ(poseInfos[1].offset, poseInfos[2].offset);
    const std::vector<float> dofs = {0.25f, 0.0f, 0.0f, 0.5f};
    std::vector<float> pose(5, 9.0f);
    ConvertDofsToPose(types, dofInfos, poseInfos, ConstVector(dofs), Vector(pose));
    EXPECT_EQ(pose[0], 0.25f);
    EXPECT_NEAR(pose[3], std::sin(0.25f), 1e-7f);
    std::vector<float> back(4, 9.0f);
    ConvertPoseToDofs(types, dofInfos, poseInfos, ConstVector(pose), Vector(back));
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(back[k], dofs[k], 1e-7f);
    }
    // Entries beyond the joints' slices keep their values.
    std::vector<float> longer(7, 9.0f);
    ConvertDofsToPose(types, dofInfos, poseInfos, ConstVector(dofs), Vector(longer));
    EXPECT_EQ(longer[5], 9.0f);
    EXPECT_EQ(longer[6], 9.0f);
}

TEST(ArticulatedLayout, DofFlagsBecomePoseFlags) {
    const std::vector<JT> types = {JT::Free, JT::Spherical, JT::Prismatic, JT::Hard};
    std::vector<ArticulatedPoseInfo> poseInfos(4);
    std::vector<ArticulatedDofInfo> dofInfos(4);
    ComputePoseInfos(types, poseInfos);
    ComputeDofInfos(types, dofInfos);
    // Free: translations (t, f, t), rotation (t, f, f); Spherical rotation (f, t, t); Prismatic t.
    const bool dofFlags[] = {true, false, true, true, false, false, false, true, true, true};
    bool poseFlags[12];
    std::memset(poseFlags, 0, sizeof(poseFlags));
    ConvertDofFlagsToPoseFlags(types, dofInfos, poseInfos, dofFlags, poseFlags);
    const bool expected[] = {true, false, true, true, true, true, true, false, false, false, false, true};
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(poseFlags[k], expected[k]) << k;
    }
}

TEST(ArticulatedLayout, PoseDistances) {
    const std::vector<JT> types = {JT::Revolute, JT::Free, JT::Prismatic, JT::Spherical, JT::Hard};
    std::vector<ArticulatedPoseInfo> poseInfos(5);
    ComputePoseInfos(types, poseInfos);
    const float s = std::sin(0.3f);
    const float c = std::cos(0.3f);
    // Free B: the translation moved by (3, 4, 0), the same rotation with the other sign.
    const std::vector<float> a = {3.1f, 1, 2, 3, 0, 0, s, c, 0.5f, 0, 0, 0, 1};
    const std::vector<float> b = {-3.1f, 4, 6, 3, 0, 0, -s, -c, -0.25f, s, 0, 0, c};
    float linear[5] = {-1, -1, -1, -1, -1};
    float angular[5] = {-1, -1, -1, -1, -1};
    ReducedPoseDistance(types, poseInfos, ConstVector(a), ConstVector(b), linear, angular);
    EXPECT_NEAR(angular[0], 6.2f, 1e-6f); // no wrapping
    EXPECT_EQ(linear[0], 0.0f);
    EXPECT_NEAR(linear[1], 5.0f, 1e-6f);
    EXPECT_NEAR(angular[1], 0.0f, 1e-3f); // the sign of the quaternion does not matter
    EXPECT_NEAR(linear[2], 0.75f, 1e-7f);
    EXPECT_EQ(angular[2], 0.0f);
    EXPECT_NEAR(angular[3], 0.6f, 1e-6f);
    EXPECT_EQ(linear[4], 0.0f);
    EXPECT_EQ(angular[4], 0.0f);
}

TEST(ArticulatedLayout, QuaternionRenormalisation) {
    const std::vector<JT> types = {JT::Spherical, JT::Revolute, JT::Free};
    std::vector<ArticulatedPoseInfo> poseInfos(3);
    ComputePoseInfos(types, poseInfos);
    std::vector<float> pose = {0, 0, 0, 0, 5.0f, 1, 2, 3, 0, 3, 0, 4};
    NormalizeQuaternions(types, poseInfos, Vector(pose));
    EXPECT_EQ(pose, (std::vector<float>{0, 0, 0, 0, 5.0f, 1, 2, 3, 0, 0.6f, 0, 0.8f}));
}

TEST(ArticulatedLayout, FullPoseLieDeltaReadsWholeLinksOnly) {
    // 13 rows: one link, the last 6 rows are ignored.
    const float s = std::sin(0.2f);
    const float c = std::cos(0.2f);
    const std::vector<float> from = {1, 2, 3, 0, 0, 0, 1, 7, 7, 7, 7, 7, 7};
    const std::vector<float> to = {1.5f, 2, 2, 0, 0, s, c, 8, 8, 8, 8, 8, 8};
    std::vector<float> out(12, 9.0f);
    ComputeLieDeltaFullPose(ConstVector(from), ConstVector(to), Vector(out));
    const float expected[] = {0.5f, 0, -1, 0, 0, 0.4f};
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(out[k], expected[k], 1e-6f) << k;
    }
    for (int k = 6; k < 12; ++k) {
        EXPECT_EQ(out[k], 9.0f);
    }
}

TEST(ArticulatedLayout, LieIncrements) {
    const std::vector<JT> types = {JT::Spherical};
    std::vector<ArticulatedPoseInfo> poseInfos(1);
    std::vector<ArticulatedDofInfo> dofInfos(1);
    ComputePoseInfos(types, poseInfos);
    ComputeDofInfos(types, dofInfos);
    // From the identity, a delta w gives exp(w).
    const std::vector<float> identity = {0, 0, 0, 1};
    const std::vector<float> w = {0.3f, -0.2f, 0.6f};
    std::vector<float> out(4);
    AddLieDeltaToReducedPose(types, dofInfos, poseInfos, ConstVector(identity), ConstVector(w), Vector(out));
    EXPECT_EQ(out, ExpOf(w));
    // The increment is composed on the left: exp(w) (x) q.
    const float s = std::sin(0.4f);
    const std::vector<float> q = {s, 0, 0, std::cos(0.4f)};
    AddLieDeltaToReducedPose(types, dofInfos, poseInfos, ConstVector(q), ConstVector(w), Vector(out));
    const std::vector<float> e = ExpOf(w);
    const Quaternion expected = Quaternion{e[0], e[1], e[2], e[3]} * Quaternion{q[0], q[1], q[2], q[3]};
    EXPECT_EQ(out, (std::vector<float>{expected.x, expected.y, expected.z, expected.w}));
}

// Pose -> dofs -> pose, pose + Lie delta, and the delta between two poses, over random trees.
TEST(ArticulatedLayout, RoundTripsOnRandomTrees) {
    tarvo::testing::Random random(12345);
    for (int trial = 0; trial < 20; ++trial) {
        const tarvo::testing::ArticulatedTree tree = tarvo::testing::RandomTree(random, 12);
        const std::vector<float> pose = tarvo::testing::RandomPose(random, tree);
        std::vector<float> dofs(size_t(tree.dofSize), 0.0f);
        std::vector<float> back(pose.size(), 0.0f);
        ConvertPoseToDofs(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), Vector(dofs));
        ConvertDofsToPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(dofs), Vector(back));
        for (size_t k = 0; k < pose.size(); ++k) {
            ASSERT_NEAR(back[k], pose[k], 1e-6f) << trial << " " << k;
        }

        const std::vector<float> to = tarvo::testing::RandomPose(random, tree);
        std::vector<float> delta(size_t(tree.dofSize), 0.0f);
        std::vector<float> reached(pose.size(), 0.0f);
        ComputeLieDeltaReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), ConstVector(to),
                                   Vector(delta));
        AddLieDeltaToReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), ConstVector(delta),
                                 Vector(reached));
        // Up to the sign of each quaternion.
        for (int i = 0; i < tree.NumLinks(); ++i) {
            const ArticulatedPoseInfo& p = tree.poseInfos[i];
            const bool rotation3D = tree.types[i] == JT::Free || tree.types[i] == JT::Spherical;
            float sign = 1.0f;
            if (rotation3D && reached[p.offset + p.linearSize + 3] * to[p.offset + p.linearSize + 3] < 0.0f) {
                sign = -1.0f;
            }
            for (int k = 0; k < p.GetSize(); ++k) {
                const float expected = (rotation3D && k >= p.linearSize) ? sign * to[p.offset + k] : to[p.offset + k];
                ASSERT_NEAR(reached[p.offset + k], expected, 1e-6f) << trial << " " << i << " " << k;
            }
        }

        // A zero increment reproduces the pose exactly, in place as well.
        const std::vector<float> zero(size_t(tree.dofSize), 0.0f);
        std::vector<float> same = pose;
        AddLieDeltaToReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(same), ConstVector(zero),
                                 Vector(same));
        EXPECT_EQ(same, pose);

        // The pose-layout difference added back gives "to".
        std::vector<float> poseDelta(pose.size(), 0.0f);
        std::vector<float> sum(pose.size(), 0.0f);
        ComputeDeltaReducedPose(tree.types, tree.poseInfos, ConstVector(pose), ConstVector(to), Vector(poseDelta));
        AddDeltaToReducedPose(tree.types, tree.poseInfos, ConstVector(pose), ConstVector(poseDelta), Vector(sum));
        for (size_t k = 0; k < pose.size(); ++k) {
            ASSERT_NEAR(sum[k], to[k], 1e-6f) << trial << " " << k;
        }
    }
}

class ArticulatedLayoutBounds : public tarvo::testing::LogCaptureTest {};

// An offset past the end of a vector is reported and nothing outside the vector is touched; the
// vectors are exactly as long as their views, so the sanitizer sees any access past them.
TEST_F(ArticulatedLayoutBounds, OffsetsPastTheEndAreRefused) {
    auto& reports = tarvo::testing::RecordAssertions();
    const std::vector<JT> types = {JT::Revolute, JT::Spherical};
    const std::vector<ArticulatedPoseInfo> poseInfos = {{0, 0, 1}, {2, 0, 4}}; // the quaternion ends at 6
    const std::vector<ArticulatedDofInfo> dofInfos = {{0, 0, 1}, {1, 0, 3}};
    const std::vector<float> dofs = {0.5f, 0.1f, 0.2f, 0.3f};
    std::vector<float> pose(5, 9.0f);
    ConvertDofsToPose(types, dofInfos, poseInfos, ConstVector(dofs), Vector(pose));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid offset: out-of-bounds");
    // The joint that fits is still written; the one that does not writes nothing.
    EXPECT_EQ(pose, (std::vector<float>{0.5f, 9, 9, 9, 9}));

    reports.clear();
    std::vector<float> out(4, 9.0f);
    ConvertPoseToDofs(types, dofInfos, poseInfos, ConstVector(pose), Vector(out));
    AddLieDeltaToReducedPose(types, dofInfos, poseInfos, ConstVector(pose), ConstVector(dofs), Vector(pose));
    NormalizeQuaternions(types, poseInfos, Vector(pose));
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 9, 9, 9}));
    EXPECT_EQ(pose, (std::vector<float>{1.0f, 9, 9, 9, 9}));

    // A negative offset on a joint with coordinates and a table shorter than the joints.
    reports.clear();
    const std::vector<ArticulatedPoseInfo> negative = {{-1, 0, 1}, {1, 0, 4}};
    NormalizeQuaternions(types, std::vector<ArticulatedPoseInfo>{{0, 0, 1}}, Vector(pose));
    ConvertPoseToDofs(types, dofInfos, negative, ConstVector(pose), Vector(out));
    EXPECT_EQ(reports.size(), 2u);
    // A full pose shorter than its link count says.
    reports.clear();
    const std::vector<float> fullPose(14, 0.0f);
    std::vector<float> shortDelta(11, 9.0f);
    ComputeLieDeltaFullPose(ConstVector(fullPose), ConstVector(fullPose), Vector(shortDelta));
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(shortDelta, std::vector<float>(11, 9.0f));
}

} // namespace
