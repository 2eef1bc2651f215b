/*
 * Exercises the mapping between reduced joint poses, per-joint transforms and world link
 * transforms in both directions. Evaluating a state turns a pose into joints, links and a packed
 * full pose; the inverse functions then have to recover the pose from the links or from the full
 * pose. Small hand-worked cases fix the conventions, while seeded random trees cover mixed joint
 * kinds. The refusal tests feed bad offsets, parent orders and span lengths, and read the recorded
 * assertions, clearing them between cases because the list keeps growing. Output buffers there
 * start with marker values so that a stray write shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "articulated_body/articulated_trees.h"
#include "tarvo_core/articulated_body/articulated_body.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo;
using namespace tarvo::articulated;
using tarvo::testing::ArticulatedState;
using tarvo::testing::ArticulatedTree;
using tarvo::testing::ConstVector;
using tarvo::testing::Vector;
using JT = ArticulatedJointType;
using Vec3 = NdArray<float, 3>;

constexpr float kPi = 3.14159265358979f;

// A tolerance of 0 demands equal components, which the rest transform test uses for values that
// must come through without rounding.
void ExpectNear(const Vec3& a, const Vec3& b, float tolerance) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(a[k], b[k], tolerance) << k;
    }
}

// Compares component by component, so q and -q count as different although they are the same
// rotation; callers need the signs to agree.
void ExpectNear(const Quaternion& a, const Quaternion& b, float tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
    EXPECT_NEAR(a.w, b.w, tolerance);
}

// One joint from the root to link 0, with its joint frames and centre of mass.
ArticulatedTree SingleJoint(JT type, Vec3 axis, Vec3 centerOfMass = {}) {
    ArticulatedTree tree;
    tree.types = {type};
    tree.parents = {-1};
    tree.axes = {axis};
    tree.centersOfMass = {centerOfMass};
    tree.jointFromChildLink = {TransformRT{}};
    tree.parentLinkFromJoint = {TransformRT{}};
    tree.Finish();
    return tree;
}

TEST(ArticulatedKinematics, SingleJointPlacesItsLink) {
    struct Row {
        JT type;
        Vec3 axis;
        std::vector<float> pose;
        Quaternion rotation;
        Vec3 translation;
    };
    // Both the sine and the cosine of pi/4, the half angle of a quarter turn. The Free row reaches
    // the same value by normalising: (0, 0, 2, 2) has length sqrt(8), and 2 / sqrt(8) is about
    // 0.7071.
    const float h = std::sqrt(0.5f);
    const Row rows[] = {
        // Free: the pose quaternion normalised and the pose translation.
        {JT::Free, {0, 0, 1}, {1, 2, 3, 0, 0, 2, 2}, {0, 0, h, h}, {1, 2, 3}},
        // Revolute pi/2 about z: a non-unit axis turns the same way.
        {JT::Revolute, {0, 0, 1}, {kPi / 2}, {0, 0, h, h}, {0, 0, 0}},
        {JT::Revolute, {0, 0, 3}, {kPi / 2}, {0, 0, h, h}, {0, 0, 0}},
        // Prismatic: moves by axis times value, the axis as given.
        {JT::Prismatic, {0, 2, 0}, {0.5f}, {0, 0, 0, 1}, {0, 1, 0}},
        {JT::Spherical, {1, 0, 0}, {0, 0, 0, 4}, {0, 0, 0, 1}, {0, 0, 0}},
        {JT::Hard, {1, 0, 0}, {}, {0, 0, 0, 1}, {0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.type));
        // The joint frames are identities and the centre of mass is at the origin, so the link
        // transform shows the joint transform alone.
        const ArticulatedTree tree = SingleJoint(row.type, row.axis);
        ArticulatedState state(tree);
        state.Evaluate(tree, row.pose);
        ExpectNear(state.links[0].rotation, row.rotation, 1e-6f);
        ExpectNear(state.links[0].translation, row.translation, 1e-6f);
        // The full pose holds seven floats per link, translation first and then the quaternion as
        // x, y, z, w. The comparison is exact because packing must not change the values.
        EXPECT_EQ(state.fullPose, (std::vector<float>{state.links[0].translation[0], state.links[0].translation[1],
                                                      state.links[0].translation[2], state.links[0].rotation.x,
                                                      state.links[0].rotation.y, state.links[0].rotation.z,
                                                      state.links[0].rotation.w}));
    }
}

TEST(ArticulatedKinematics, ChainComposesParentsAndKeepsRotationsUnit) {
    // A fixed seed gives the same axes and frames on each run, so a failure can be reproduced.
    tarvo::testing::Random random(7);
    ArticulatedTree tree;
    tree.types = {JT::Spherical, JT::Revolute, JT::Spherical};
    tree.parents = {-1, 0, 1};
    for (int i = 0; i < 3; ++i) {
        tree.axes.push_back(random.UnitVec3());
        tree.centersOfMass.push_back(random.Vec3(0.5f));
        tree.jointFromChildLink.push_back(random.Transform(0.5f));
        tree.parentLinkFromJoint.push_back(random.Transform(0.5f));
    }
    tree.root = random.Transform(1.0f);
    tree.Finish();
    // Quaternions of lengths 2 and 0.5.
    const std::vector<float> pose = {0.4f, 0.8f, 0.4f, 1.6f, 0.7f, 0.1f, -0.2f, 0.3f, 0.3f};
    // The nine pose values split by joint kind into 4, 1 and 4: a quaternion, the angle 0.7 and
    // another quaternion. Neither quaternion has unit length, so the unit check on the links would
    // fail if the scale leaked through.
    ArticulatedState state(tree);
    state.Evaluate(tree, pose);
    for (int i = 0; i < 3; ++i) {
        // Each link hangs from the one before it, so links[i - 1] is the parent's world transform;
        // link 0 uses the tree's root transform instead.
        const TransformRT& base = i == 0 ? tree.root : state.links[i - 1];
        // The link's parent-from-bone transform first, then the parent's world transform.
        const TransformRT expected =
            base * (tree.rest[i].parentBoneFromJoint * state.joints[i] * tree.rest[i].jointFromBone);
        const Quaternion& q = state.links[i].rotation;
        EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1.0f, 1e-6f);
        ExpectNear(state.links[i].translation, expected.translation, 1e-5f);
        // The expected rotation is divided by its own norm so that only its direction is compared
        // with the unit quaternion of the link.
        const float n = expected.rotation.Norm();
        ExpectNear(q, {expected.rotation.x / n, expected.rotation.y / n, expected.rotation.z / n, expected.rotation.w / n},
                   1e-6f);
    }
}

TEST(ArticulatedKinematics, RestTransformsMoveFramesToTheCentresOfMass) {
    tarvo::testing::Random random(3);
    const std::vector<Vec3> centers = {{0.1f, 0.2f, 0.3f}, {-0.4f, 0.5f, 0.6f}};
    const std::vector<TransformRT> fromChild = {random.Transform(1.0f), random.Transform(1.0f)};
    const std::vector<TransformRT> toParent = {random.Transform(1.0f), random.Transform(1.0f)};
    const DynamicArray<ArticulatedRestTransform> rest =
        CreateRestTransforms(centers, std::vector<int>{0, 1}, std::vector<int>{-1, 0}, fromChild, toParent);
    ASSERT_EQ(rest.size(), 2u);
    // The returned array must be allocated at exactly its final size, with no spare room from
    // growth.
    EXPECT_EQ(rest.capacity(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Moving a frame to the centre of mass is a pure translation, so the rotations must be
        // unchanged and only the translation is recomputed.
        ExpectNear(rest[i].jointFromBone.rotation, fromChild[i].rotation, 0.0f);
        ExpectNear(rest[i].jointFromBone.translation, fromChild[i].TransformPoint(centers[i]), 1e-6f);
        ExpectNear(rest[i].parentBoneFromJoint.rotation, toParent[i].rotation, 0.0f);
        // The stored pairs must be inverses of each other; the forward pass uses one direction, so
        // a mismatch would only surface when a pose is recovered.
        const TransformRT identity = rest[i].boneFromJoint * rest[i].jointFromBone;
        const TransformRT identity2 = rest[i].jointFromParentBone * rest[i].parentBoneFromJoint;
        ExpectNear(identity.translation, {0, 0, 0}, 1e-6f);
        ExpectNear(identity2.translation, {0, 0, 0}, 1e-6f);
    }
    // No parent centre of mass for the root joint; the parent's for the other.
    ExpectNear(rest[0].parentBoneFromJoint.translation, toParent[0].translation, 0.0f);
    // The offset removed is that of the parent link 0, (0.1, 0.2, 0.3), not that of the joint's
    // own child link, (-0.4, 0.5, 0.6).
    const Vec3& t = toParent[1].translation;
    ExpectNear(rest[1].parentBoneFromJoint.translation, {t[0] - 0.1f, t[1] - 0.2f, t[2] - 0.3f}, 1e-7f);
}

// The seven-joint arm with every angle at 0.5 rad: its tip (link 6's frame point (0.3, 0, 0)).
TEST(ArticulatedKinematics, SevenJointArmTip) {
    const ArticulatedTree arm = tarvo::testing::RevoluteArm(7);
    ArticulatedState state(arm);
    state.Evaluate(arm, std::vector<float>(7, 0.5f));
    // The body frame sits at the centre of mass (0.15, 0, 0) of the link frame.
    const Vec3 tip = state.links[6].TransformPoint({0.15f, 0.0f, 0.0f});
    ExpectNear(tip, {0.24620f, 1.17967f, -0.04020f}, 1e-5f);
}

TEST(ArticulatedKinematics, InverseKinematicsReturnsThePose) {
    tarvo::testing::Random random(2024);
    const ArticulatedTree tree = tarvo::testing::RandomTree(random, 12);
    ArticulatedState state(tree);
    for (int trial = 0; trial < 100; ++trial) {
        const std::vector<float> pose = tarvo::testing::RandomPose(random, tree);
        state.Evaluate(tree, pose);

        // Two routes back to the pose: the first unpacks the full pose into fresh links, the
        // second starts from the links already computed. Both fill joints, so the check after the
        // loop sees the result of the second call.
        std::vector<float> fromFull(pose.size(), 0.0f);
        std::vector<TransformRT> links(state.links.size());
        std::vector<TransformRT> joints(state.joints.size());
        ComputeReducedPose(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root,
                           ConstVector(state.fullPose), links, joints, Vector(fromFull));
        std::vector<float> fromLinks(pose.size(), 0.0f);
        ComputeReducedPoseFromTransforms(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root,
                                         state.links, joints, Vector(fromLinks));
        for (size_t k = 0; k < pose.size(); ++k) {
            // No allowance is made for a flipped quaternion or a full turn, so the recovered
            // values must match the sign and range of the random pose itself.
            ASSERT_NEAR(fromFull[k], pose[k], 1e-5f) << trial << " " << k;
            ASSERT_NEAR(fromLinks[k], pose[k], 1e-5f) << trial << " " << k;
        }
        for (size_t i = 0; i < joints.size(); ++i) {
            ExpectNear(joints[i].translation, state.joints[i].translation, 1e-5f);
        }
    }
}

TEST(ArticulatedKinematics, RevoluteAnglesComeBackWrapped) {
    // The centre of mass lies off the axis, so turning the joint also moves the body frame, and
    // the inverse has to undo that shift as well as read the angle.
    const ArticulatedTree tree = SingleJoint(JT::Revolute, {0, 0, 1}, {0.2f, 0.1f, 0.0f});
    ArticulatedState state(tree);
    for (const float angle : {4.0f, -4.0f, 3.0f, 0.0f}) {
        state.Evaluate(tree, {angle});
        std::vector<float> back(1, 0.0f);
        ComputeReducedPoseFromTransforms(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root,
                                         state.links, state.joints, Vector(back));
        // One turn is enough to bring these inputs into range: 4.0 becomes 4.0 - 2 pi, about
        // -2.283, and -4.0 becomes about 2.283, while 3.0 is below pi and stays as it is.
        const float wrapped = angle > kPi ? angle - 2 * kPi : (angle < -kPi ? angle + 2 * kPi : angle);
        EXPECT_NEAR(back[0], wrapped, 1e-5f) << angle;
    }
}

TEST(ArticulatedKinematics, JointPoseKeepsOnlyTheAxisComponent) {
    // A rotation of 0.5 about z combined with 0.3 about x: a Revolute joint about z reads 0.5.
    const std::vector<float> r = {0.3f, 0.0f, 0.5f};
    const float theta = std::sqrt(0.34f);
    // Scales the rotation vector to the quaternion's vector part, sin(theta / 2) times the unit
    // axis. The vector (0.3, 0, 0.5) has length sqrt(0.34), about 0.583.
    const float s = std::sin(theta / 2) / theta;
    TransformRT transform;
    transform.rotation = {r[0] * s, r[1] * s, r[2] * s, std::cos(theta / 2)};
    transform.translation = {1.0f, 2.0f, 3.0f};
    std::vector<float> pose(1, 9.0f);
    // The angle is the rotation vector projected on the axis, here exactly 0.5. Taking twice the
    // arctangent of z over w would give about 0.504 for this rotation, well outside the tolerance.
    ComputeJointPose(JT::Revolute, {0, 0, 1}, {0, 0, 1}, transform, Vector(pose));
    EXPECT_NEAR(pose[0], 0.5f, 1e-6f);
    // A Prismatic joint along y takes only the y translation, 2; the rotation and the other two
    // components are dropped.
    ComputeJointPose(JT::Prismatic, {0, 1, 0}, {0, 1, 0}, transform, Vector(pose));
    EXPECT_EQ(pose[0], 2.0f);
    // A zero quaternion gives angle 0, not NaN.
    transform.rotation = {0, 0, 0, 0};
    ComputeJointPose(JT::Revolute, {0, 0, 1}, {0, 0, 1}, transform, Vector(pose));
    EXPECT_EQ(pose[0], 0.0f);
    // Spherical and Free quaternions are written as given.
    transform.rotation = {0, 0, -0.6f, -0.8f};
    std::vector<float> free(7, 0.0f);
    // A quaternion with negative w stands for the same rotation as its negation, so the exact
    // comparison shows that the sign is not flipped to a preferred one.
    ComputeJointPose(JT::Free, {}, {0, 3, 4}, transform, Vector(free));
    EXPECT_EQ(free, (std::vector<float>{1, 2, 3, 0, 0, -0.6f, -0.8f}));
}

class ArticulatedKinematicsRefusals : public tarvo::testing::LogCaptureTest {};

TEST_F(ArticulatedKinematicsRefusals, PassiveJointsNegativeAndOutOfRangeOffsets) {
    auto& reports = tarvo::testing::RecordAssertions();
    const std::vector<float> pose = {0.5f, 0.1f};
    const TransformRT identity;

    // Cycle joints have no transform of their own; Hard joints are the identity.
    const TransformRT cycle = ComputeJointTransform(ConstVector(pose), JT::Cycle, {0, 0, 1}, {0, 0, 0});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Cannot compute joint transforms for passive joints (cycles).");
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(cycle, identity);
    // A Hard joint has no pose entries to read, so it succeeds without adding a report and the
    // count stays at 1.
    EXPECT_EQ(ComputeJointTransform(ConstVector(pose), JT::Hard, {0, 0, 1}, {1, 0, 0}), identity);
    EXPECT_EQ(reports.size(), 1u);

    // A negative offset: silent for Hard (and Cycle), refused for the others; nothing is written.
    reports.clear();
    std::vector<float> out = {7.0f, 7.0f};
    ComputeJointPose(JT::Hard, {0, 0, 1}, {-1, 0, 0}, identity, Vector(out));
    ComputeJointPose(JT::Cycle, {0, 0, 1}, {-1, 0, 0}, identity, Vector(out));
    EXPECT_TRUE(reports.empty());
    ComputeJointPose(JT::Revolute, {0, 0, 1}, {-1, 0, 1}, identity, Vector(out));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Must be a hard or cycle joint");
    EXPECT_EQ(reports[0].expression, "type == ArticulatedJointType::Hard || type == ArticulatedJointType::Cycle");
    EXPECT_EQ(out, (std::vector<float>{7.0f, 7.0f}));

    // Offsets past the end: reported, nothing read or written outside the vectors (exactly sized,
    // so the address sanitizer sees any access past them), the identity returned.
    struct Row {
        JT type;
        ArticulatedPoseInfo info;
        const char* expression;
    };
    // The pose has two entries. Revolute at offset 2 ends at 3 and Spherical at 0 ends at 4, so
    // both fail the plain size check. The last two rows pass it, with 0 + 0 and 1 - 1, and are
    // caught by the second check: Free really needs seven entries, and offset -1 lies before the
    // start.
    const Row rows[] = {
        {JT::Revolute, {2, 0, 1}, "poseInfo.GetSize() + offset <= pose.Rows()"},
        {JT::Spherical, {0, 0, 4}, "poseInfo.GetSize() + offset <= pose.Rows()"},
        // A record whose sizes understate its kind's entries is measured by the kind.
        {JT::Free, {0, 0, 0}, "PoseEntriesFit(type, poseInfo, pose.Rows())"},
        {JT::Revolute, {-1, 0, 1}, "PoseEntriesFit(type, poseInfo, pose.Rows())"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.type));
        reports.clear();
        EXPECT_EQ(ComputeJointTransform(ConstVector(pose), row.type, {0, 0, 1}, row.info), identity);
        // Exactly one report per row: a row stopped by the first check must not trigger the second
        // as well.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "Invalid offset: out-of-bounds");
        EXPECT_EQ(reports[0].expression, row.expression);
    }
    reports.clear();
    // A half turn about z with a non-zero translation, so that any value written by mistake would
    // differ from the 7.0 markers.
    const TransformRT turned{{0, 0, 1, 0}, {1, 2, 3}};
    ComputeJointPose(JT::Revolute, {0, 0, 1}, {2, 0, 1}, turned, Vector(out));
    ComputeJointPose(JT::Spherical, {0, 0, 1}, {1, 0, 4}, turned, Vector(out));
    // The record claims one entry at offset 0, which would fit in two, but a Free joint writes
    // seven, so the kind has to decide.
    ComputeJointPose(JT::Free, {0, 0, 1}, {0, 1, 0}, turned, Vector(out));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].expression, "poseInfo.GetSize() + offset <= outReducedPose.Rows()");
    for (const auto& report : reports) {
        EXPECT_EQ(report.message, "Invalid offset: out-of-bounds");
    }
    EXPECT_EQ(out, (std::vector<float>{7.0f, 7.0f}));
}

TEST_F(ArticulatedKinematicsRefusals, TreesAndSpansThatDoNotFit) {
    auto& reports = tarvo::testing::RecordAssertions();
    ArticulatedTree tree = tarvo::testing::RevoluteArm(3);
    ArticulatedState state(tree);
    const std::vector<float> pose(3, 0.25f);
    state.Evaluate(tree, pose);
    EXPECT_TRUE(reports.empty());
    const std::vector<TransformRT> links = state.links;

    // A parent after its link: refused before any link is placed.
    tree.parents = {-1, 2, 0};
    state.Evaluate(tree, std::vector<float>(3, 1.0f));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid parent: a link's parent must come before it");
    // A full pose too short for the links: nothing packed.
    reports.clear();
    // The valid parents are restored so that the next report can come only from the short output.
    tree.parents = {-1, 0, 1};
    // Three links need 3 * 7 = 21 floats, so 20 is one short. The first two links would fit, yet
    // they must not be written either.
    std::vector<float> shortFull(20, 9.0f);
    ComputeFullPose(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root, ConstVector(pose),
                    state.joints, state.links, Vector(shortFull));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid offset: out-of-bounds");
    EXPECT_EQ(shortFull, std::vector<float>(20, 9.0f));
    // Fewer rest transforms than joints, and a link span shorter than the parents.
    reports.clear();
    std::vector<TransformRT> twoLinks(2);
    ComputeTransformsFromReducedPose(tree.types, tree.axes, tree.poseInfos, tree.parents,
                                     Span<const ArticulatedRestTransform>(tree.rest.data(), 2), tree.root,
                                     ConstVector(pose), state.joints, state.links);
    // The output has room for the three angles, which leaves the two-link span as the only
    // mismatch; each of these two calls adds one report.
    ComputeReducedPoseFromTransforms(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root,
                                     twoLinks, state.joints, Vector(shortFull));
    EXPECT_EQ(reports.size(), 2u);
    // Rest transforms naming a link that does not exist get the identity.
    reports.clear();
    const DynamicArray<ArticulatedRestTransform> rest = CreateRestTransforms(
        tree.centersOfMass, std::vector<int>{0, 5}, std::vector<int>{-1, 0},
        Span<const TransformRT>(tree.jointFromChildLink.data(), 2), tree.parentLinkFromJoint);
    // Index 5 is past the three centres of mass, and only that joint is reported. The result still
    // has two entries, so its indices keep matching the joints.
    EXPECT_EQ(reports.size(), 1u);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].jointFromBone, TransformRT{});
}

} // namespace
