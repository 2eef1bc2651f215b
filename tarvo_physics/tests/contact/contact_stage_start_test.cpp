// Stage-start contacts kept through a stage under explicit normals: lost samples come back at the
// threshold and vanished partners keep a place in the list.

#include <gtest/gtest.h>

#include <vector>

#include "actor/tarvo_common_components.h"
#include "step/tarvo_contact_pipelines.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// Appends one contact to the parallel arrays, where the same index in each belongs to the same
// contact, so every array must grow together. The current and stage-start halves get identical
// values, so a test that must tell them apart has to build them in different records.
void AddContact(ContactDetectionResult& r, int sample, const Vec3& position, float distance, const Vec3& gradient) {
    r.sampleIndices.push_back(sample);
    r.colliderPositions.push_back(position);
    r.stageStartPositions.push_back(position);
    r.sdfInfo.distances.push_back(distance);
    r.sdfInfo.gradients.push_back(gradient);
    r.stageStartSdfInfo.distances.push_back(distance);
    r.stageStartSdfInfo.gradients.push_back(gradient);
}

// The record has no contacts until AddContact fills it, which is how the tests make an empty one.
// They tell records apart by partner and partition.
ActiveCollision Record(entt::entity partner, int partition) {
    ActiveCollision r;
    r.collider = partner;
    r.result.partitionIndex = partition;
    return r;
}

TEST(StageStartCollisions, VanishedPartnersGetEmptyPlaceholdersInOrder) {
    Registry registry;
    const entt::entity a = registry.create();
    const entt::entity b = registry.create();
    const entt::entity c = registry.create();
    const entt::entity d = registry.create();
    std::vector<ActiveCollision> stageStart;
    stageStart.push_back(Record(a, 0));
    // Partition 0 of `a` has no contact of its own, yet it is expected back beside partition 1,
    // which has one.
    stageStart.push_back(Record(a, 1));
    AddContact(stageStart.back().result, 0, {0, 0, 0}, 0.0f, {0, 0, 1});
    stageStart.push_back(Record(b, 0)); // no contacts at all: not carried over
    stageStart.push_back(Record(c, 0));
    AddContact(stageStart.back().result, 1, {0, 0, 0}, 0.0f, {0, 0, 1});
    stageStart.push_back(Record(d, 0));
    AddContact(stageStart.back().result, 2, {0, 0, 0}, 0.0f, {0, 0, 1});
    std::vector<ActiveCollision> current;
    current.push_back(Record(b, 0));
    current.push_back(Record(c, 0)); // present now: left alone even though empty
    AddContact(current.back().result, 5, {1, 2, 3}, 0.0f, {0, 0, 1});

    AddMissingStageStartCollisions(stageStart, current);
    // The places follow the partners' creation order, then the partition: `a` goes in front of the
    // existing `b` and `c`, and `d` after them. Appending the missing ones at the end would fail
    // here.
    const std::vector<std::pair<entt::entity, int>> expected = {{a, 0}, {a, 1}, {b, 0}, {c, 0}, {d, 0}};
    ASSERT_EQ(current.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(current[i].collider, expected[i].first) << i;
        EXPECT_EQ(current[i].result.partitionIndex, expected[i].second) << i;
    }
    // A placeholder holds only its partner and partition; samples 0 and 2 of the stage-start
    // records are not copied into it.
    EXPECT_TRUE(current[0].result.sampleIndices.empty());
    EXPECT_TRUE(current[1].result.sampleIndices.empty());
    EXPECT_TRUE(current[4].result.sampleIndices.empty());
    // The records that were there keep their contacts.
    ASSERT_EQ(current[3].result.sampleIndices.size(), 1u);
    // The stage-start record of `c` holds sample 1, so finding 5 alone shows that the two records
    // were not merged.
    EXPECT_EQ(current[3].result.sampleIndices[0], 5);
}

class StageStartDetection : public ::testing::TestWithParam<ColliderType> {};

TEST_P(StageStartDetection, ALostSampleComesBackAtTheThreshold) {
    Registry registry;
    const entt::entity actor = registry.create();
    const entt::entity partner = registry.create();
    // The two offsets differ so that a skipped transform shows: sample 2 at (0.1, 0.2, 0.3) is at
    // (1.1, 0.2, 0.3) in the world, and taking away the partner's -0.5 in z gives 0.8.
    registry.emplace<CRootTransform>(actor).worldFromLocal.translation = {1.0f, 0.0f, 0.0f};
    registry.emplace<CRootTransform>(partner).worldFromLocal.translation = {0.0f, 0.0f, -0.5f};
    ContactParams params;
    params.penaltyThresholdDefault = 0.002f;
    params.penaltyThresholdExtraPadding = 0.01f;
    registry.emplace<ContactParams>(partner, params);
    CContactSamples<TimeStep::Current> samples(3);
    samples.positions[2] = {0.1f, 0.2f, 0.3f};
    CColliderInfo info;
    info.type = GetParam();

    CActiveCollisions<ContactType::Async, TimeStep::StageStart> stageStart;
    stageStart.value.push_back(Record(partner, 0));
    AddContact(stageStart.value[0].result, 0, {9, 9, 9}, -0.001f, {0, 0, 1});
    // Sample 2 is the lost one, as the current record lacks it. Its position is deliberately not
    // where the sample is now, so copied and recomputed values can be told apart.
    AddContact(stageStart.value[0].result, 2, {7, 8, 9}, -0.003f, {0, 1, 0});
    CActiveCollisions<ContactType::Async, TimeStep::Current> current;
    current.value.push_back(Record(partner, 0));
    // Sample 0 is in both records with different distances, -0.001 and -0.0005, so overwriting it
    // from the stage start would show.
    AddContact(current.value[0].result, 0, {9, 9, 9.5f}, -0.0005f, {0, 0, 1});
    CContactCorrespondence<ContactType::Async> correspondence(3);

    AddStageStartCollisionDetection<ContactType::Async>(registry, actor, info, samples, stageStart, current,
                                                        correspondence);
    const ContactDetectionResult& r = current.value[0].result;
    // One contact found now plus one brought back: sample 0 is not added twice, and sample 2 goes
    // after it.
    ASSERT_EQ(r.sampleIndices.size(), 2u);
    EXPECT_EQ(r.sampleIndices[1], 2);
    const bool padded = GetParam() == ColliderType::None || GetParam() == ColliderType::PointCloud;
    // The distance is the threshold, not the stage start's -0.003; with padding it is 0.002 + 0.01
    // = 0.012.
    EXPECT_EQ(r.sdfInfo.distances[1], padded ? 0.012f : 0.002f);
    // The sample's current position in the partner's frame: (1.1, 0.2, 0.8).
    EXPECT_FLOAT_EQ(r.colliderPositions[1][0], 1.1f);
    EXPECT_FLOAT_EQ(r.colliderPositions[1][2], 0.8f);
    // The stage-start data of the stage-start record.
    EXPECT_EQ(r.stageStartPositions[1][0], 7.0f);
    EXPECT_EQ(r.stageStartSdfInfo.distances[1], -0.003f);
    // The normal is carried over from the stage start, (0, 1, 0), while the position beside it is
    // recomputed.
    EXPECT_EQ(r.sdfInfo.gradients[1][1], 1.0f);
    ASSERT_EQ(r.stageStartSdfInfo.gradients.size(), 2u);
    // The contact the current pass found is untouched.
    EXPECT_EQ(r.sdfInfo.distances[0], -0.0005f);
}

// One kind for each outcome of `padded`: Mesh expects 0.002 and None expects 0.012.
INSTANTIATE_TEST_SUITE_P(ColliderKinds, StageStartDetection,
                         ::testing::Values(ColliderType::Mesh, ColliderType::None));

} // namespace
} // namespace tarvo
