/*
 * Checks how skin weights and bone frames become a skinning transform, and how bad input is
 * refused. The tests build on a small skin of three nodes and a row of bones one unit apart along
 * x, and then alter one thing at a time. Success is read from the bone lists, the parameterisation
 * and the moved nodes. Failure must give both an empty result and an exact message in the Error
 * passed in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvo_physics/tarvo_skinning.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

// The rotation keeps its default value, so the frames in these tests differ by translation alone.
TransformRT At(float x, float y, float z) {
    TransformRT t;
    t.translation = {x, y, z};
    return t;
}

// Three nodes over three bones: node 0 on bone 2, node 1 split between bones 2 and 0 (listed in
// that order), node 2 on bone 0 twice (merged) and a weight-0 slot on bone 1.
SkinningData ThreeNodes() {
    SkinningData data;
    data.weightsPerNode = 2;
    data.indices = {2, 1, 2, 0, 0, 0};
    data.weights = {1.0f, 0.0f, 0.25f, 0.75f, 0.5f, 0.5f};
    return data;
}

// Bone b starts at (b, 1, 0) and has its reference at (b, 0, 0), so the initial pose lifts a
// skinned node by one unit in y, whichever bones it follows.
SkinningParams Bones(int count, bool allowUnused) {
    SkinningParams params;
    for (int b = 0; b < count; ++b) {
        params.referenceFrames.initialWorldFromBone.push_back(At(float(b), 1.0f, 0.0f));
        params.referenceFrames.referenceRootFromBone.push_back(At(float(b), 0.0f, 0.0f));
    }
    params.allowUnusedBones = allowUnused;
    return params;
}

// A refused transform may still hold one list per node, so the lists are looked at one by one
// instead of being counted.
bool IsEmpty(const DSkinningTransform& t) {
    for (const auto& list : t.perVertexBones) {
        if (!list.empty()) {
            return false;
        }
    }
    return t.boneCount == 0 && t.numInfluences == 0 && t.transforms.empty();
}

class SkinningTest : public testing::LogCaptureTest {};

TEST_F(SkinningTest, TransformListsBonesPerNodeAndMergesRepeats) {
    Error error;
    const DSkinningTransform t = skinning::CreateSkinningTransform(ThreeNodes(), Bones(3, true), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(t.boneCount, 3);
    ASSERT_EQ(t.perVertexBones.size(), 3u);
    ASSERT_EQ(t.perVertexBones[1].size(), 2u);
    // Node 1 names bone 2 first, yet bone 0 must lead in the result.
    EXPECT_EQ(t.perVertexBones[1][0].bone, 0);
    EXPECT_FLOAT_EQ(t.perVertexBones[1][0].weight, 0.75f);
    EXPECT_EQ(t.perVertexBones[1][1].bone, 2);
    ASSERT_EQ(t.perVertexBones[2].size(), 1u);
    EXPECT_FLOAT_EQ(t.perVertexBones[2][0].weight, 1.0f);
    // Nodes 0, 1 and 2 keep 1, 2 and 1 influences; the zero-weight slot of node 0 does not count.
    EXPECT_EQ(t.numInfluences, 4);
    ASSERT_EQ(t.transforms.size(), 3u);
    // The parameterisation undoes each bone's reference frame: bone 2 sits at x = 2.
    EXPECT_FLOAT_EQ(t.transforms[2].preTransform.translation[0], -2.0f);

    // At the initial pose node 0 follows bone 2 alone: its reference (2, 0, 0) goes to (2, 1, 0).
    const std::vector<float> rest = {2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // The fill of -7 differs from the values expected below, so an entry that Transform skipped
    // would show.
    std::vector<float> moved(9, -7.0f);
    const std::vector<TransformRT> pose = skinning::CreateInitialSkinningPose(Bones(3, true));
    t.Transform(Span<const TransformRT>(pose), DSkinningTransform::ConstVector(rest.data(), 9),
                DSkinningTransform::Vector(moved.data(), 9), Span<const int>());
    EXPECT_FLOAT_EQ(moved[0], 2.0f);
    EXPECT_FLOAT_EQ(moved[1], 1.0f);
    // Node 1 rests at the origin and both its bones lift by one: 0.25 * 1 + 0.75 * 1 = 1.
    EXPECT_FLOAT_EQ(moved[4], 1.0f);
}

// Bone 1 carries no weight: refused without allowUnusedBones, accepted with it.
TEST_F(SkinningTest, UnusedBonesAreRefusedUnlessAllowed) {
    Error refused;
    EXPECT_TRUE(IsEmpty(skinning::CreateSkinningTransform(ThreeNodes(), Bones(3, false), refused)));
    EXPECT_STREQ(refused.GetMessage(), "Mesh skeleton has unused bones.");

    Error allowed;
    const DSkinningTransform t = skinning::CreateSkinningTransform(ThreeNodes(), Bones(3, true), allowed);
    EXPECT_TRUE(allowed.IsOK());
    EXPECT_FALSE(IsEmpty(t));
}

TEST_F(SkinningTest, FrameListsOfDifferentLengthsAndEarlierFailures) {
    // One list is cut to two frames or grown to four while the other keeps three, which covers
    // both directions of mismatch.
    for (const int frames : {2, 4}) {
        SCOPED_TRACE(frames);
        SkinningParams params = Bones(3, true);
        params.referenceFrames.referenceRootFromBone.resize(size_t(frames));
        Error error;
        EXPECT_TRUE(IsEmpty(skinning::CreateSkinningTransform(ThreeNodes(), params, error)));
        EXPECT_STREQ(error.GetMessage(), "referenceFrames bone count doesn't match skinning data bone count.");
    }

    Error earlier;
    // An Error that already holds a failure stops the creation although the input is good, and its
    // message must survive.
    TARVO_SET_ERROR(earlier, "an earlier failure");
    EXPECT_TRUE(IsEmpty(skinning::CreateSkinningTransform(ThreeNodes(), Bones(3, true), earlier)));
    EXPECT_STREQ(earlier.GetMessage(), "an earlier failure");

    // A bone index past the skeleton is bad data, reported rather than trapped.
    SkinningData outside = ThreeNodes();
    // Three bones allow the indices 0 to 2, so 3 is the first one out of range, here in a slot of
    // weight 1.
    outside.indices[0] = 3;
    Error bad;
    EXPECT_TRUE(IsEmpty(skinning::CreateSkinningTransform(outside, Bones(3, true), bad)));
    EXPECT_STREQ(bad.GetMessage(), "Skinning data refers to a bone outside the skeleton.");
}

TEST_F(SkinningTest, InitialPoseAndParameterization) {
    EXPECT_TRUE(skinning::CreateInitialSkinningPose(SkinningParams{}).empty());
    const SkinningParams params = Bones(2, false);
    const std::vector<TransformRT> pose = skinning::CreateInitialSkinningPose(params);
    ASSERT_EQ(pose.size(), 2u);
    EXPECT_FLOAT_EQ(pose[1].translation[0], 1.0f);
    EXPECT_FLOAT_EQ(pose[1].translation[1], 1.0f);

    SkinningParams scaled = params;
    scaled.parameterizationScale = 2.0f;
    const DTransformParameterizationCollection p = skinning::CreateSkinningParameterization(scaled);
    ASSERT_EQ(p.size(), 2u);
    // Building the collection directly from the same reference frames and the same scale must give
    // equal values, which shows that the scale in the params is passed on.
    const DTransformParameterizationCollection direct = DTransformParameterizationCollection::FromRootFromBone(
        std::vector<TransformSRT>(params.referenceFrames.referenceRootFromBone.begin(),
                                  params.referenceFrames.referenceRootFromBone.end()),
        2.0f);
    for (size_t b = 0; b < 2; ++b) {
        EXPECT_EQ(p[b].preTransform.translation, direct[b].preTransform.translation);
        EXPECT_EQ(p[b].preTransform.scale, direct[b].preTransform.scale);
    }
}

} // namespace
} // namespace tarvo
