/*
 * Tests how contact samples are split into partitions with equal descriptors and how two such
 * splits are combined. Creation takes one descriptor per sample and returns the distinct ones in
 * sorted order, each with the ascending positions of its samples. Combining intersects the
 * partitions of two splits of the same samples, so the result is as fine as both together and
 * carries the descriptors of both.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarvo_core/contact/contact_partition.h"

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Key = IndexGroupsDescriptor::Descriptor;

Key Groups(std::initializer_list<IndexGroup> groups) {
    Key key;
    for (const IndexGroup& g : groups) {
        key.groups.push_back(g);
    }
    return key;
}

std::vector<int32_t> Samples(const ContactPartition& p) { return p.sampleSubset.GetSubset(); }

TEST(ContactPartitionTest, IdPartitionsComeInAscendingSignedOrder) {
    const std::vector<int32_t> ids = {3, -1, 0, 3, -1, -1};
    const std::vector<ContactPartition> p = CreateContactPartitions<IdDescriptor>(Span<const int32_t>(ids));
    ASSERT_EQ(p.size(), 3u);
    // The comparison is signed: an unsigned one would put -1 after 3.
    const int expectedIds[] = {-1, 0, 3};
    const std::vector<int32_t> expectedSamples[] = {{1, 4, 5}, {2}, {0, 3}};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(p[i].descriptors.size(), 1u);
        EXPECT_EQ(std::get<IdDescriptor>(p[i].descriptors[0]).id, expectedIds[i]);
        EXPECT_EQ(Samples(p[i]), expectedSamples[i]);
        // Each partition keeps the size of the whole input, 6, next to its own samples.
        EXPECT_EQ(p[i].sampleSubset.GetFullSetSize(), 6);
    }
    EXPECT_TRUE(CreateContactPartitions<IdDescriptor>(Span<const int32_t>()).empty());
    const std::vector<int32_t> same(4, 7);
    const auto one = CreateContactPartitions<IdDescriptor>(Span<const int32_t>(same));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(Samples(one[0]), (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(ContactPartitionTest, IndexGroupKeysIgnoreTheirPositionsAndOrderByGroupCountFirst) {
    const std::vector<Key> keys = {
        Groups({{0, 2, 4}}),            // sample 0
        Groups({{0, 0, 1}, {1, 9, 1}}), // sample 1: two groups, sorts after every one-group key
        Groups({{5, 2, 3}}),            // sample 2: (2, 3) before (2, 4)
        Groups({{7, 2, 4}}),            // sample 3: equals sample 0 but for the position
        Groups({{0, 8, 0}}),            // sample 4: a run of nothing
    };
    // Compared are the group count, then first index and length: (2, 3), then (2, 4) twice, then
    // (8, 0). Sample 1 comes last because of its two groups, although it has the smallest first
    // index.
    const std::vector<ContactPartition> p = CreateContactPartitions<IndexGroupsDescriptor>(Span<const Key>(keys));
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(Samples(p[0]), (std::vector<int32_t>{2}));
    EXPECT_EQ(Samples(p[1]), (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(Samples(p[2]), (std::vector<int32_t>{4}));
    EXPECT_EQ(Samples(p[3]), (std::vector<int32_t>{1}));
    // Each run is written out: first index 2 with length 3 gives 2, 3, 4, and length 0 gives no
    // index.
    EXPECT_EQ(std::get<IndexGroupsDescriptor>(p[0].descriptors[0]).indices, (DynamicArray<int32_t>{2, 3, 4}));
    EXPECT_TRUE(std::get<IndexGroupsDescriptor>(p[2].descriptors[0]).indices.empty());
    EXPECT_EQ(std::get<IndexGroupsDescriptor>(p[3].descriptors[0]).indices, (DynamicArray<int32_t>{0, 9}));
    // Keys that compare equal must hash equal, so the hash has to leave out the positions too.
    EXPECT_EQ(IndexGroupsDescriptor::Hash{}(keys[0]), IndexGroupsDescriptor::Hash{}(keys[3]));
}

TEST(ContactPartitionTest, CombiningRefinesAndAppendsDescriptors) {
    const std::vector<int32_t> first = {0, 0, 1, 1, 2, 2};
    const std::vector<int32_t> second = {5, 6, 5, 6, 6, 6};
    const auto a = CreateContactPartitions<IdDescriptor>(Span<const int32_t>(first));
    const auto b = CreateContactPartitions<IdDescriptor>(Span<const int32_t>(second));
    const std::vector<ContactPartition> c = CombinePartitions(Span<const ContactPartition>(a),
                                                              Span<const ContactPartition>(b));
    // (0,5) {0}, (0,6) {1}, (1,5) {2}, (1,6) {3}, (2,5) empty, (2,6) {4,5}.
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(Samples(c[4]), (std::vector<int32_t>{4, 5}));
    ASSERT_EQ(c[4].descriptors.size(), 2u);
    EXPECT_EQ(std::get<IdDescriptor>(c[4].descriptors[0]).id, 2);
    EXPECT_EQ(std::get<IdDescriptor>(c[4].descriptors[1]).id, 6);
    // Intersecting must neither lose a sample nor place it twice, so the sizes add up to the six
    // samples.
    int covered = 0;
    for (const ContactPartition& p : c) {
        covered += p.sampleSubset.GetSize();
    }
    EXPECT_EQ(covered, 6);

    // A split with a single partition over all samples changes no subset but still appends its
    // descriptor. A split without partitions leaves nothing to intersect with, so the result is
    // empty rather than a copy of the other split.
    const std::vector<int32_t> all(6, 1);
    const auto whole = CreateContactPartitions<IdDescriptor>(Span<const int32_t>(all));
    const auto same = CombinePartitions(Span<const ContactPartition>(a), Span<const ContactPartition>(whole));
    ASSERT_EQ(same.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(Samples(same[i]), Samples(a[i]));
        EXPECT_EQ(std::get<IdDescriptor>(same[i].descriptors[1]).id, 1);
    }
    EXPECT_TRUE(CombinePartitions(Span<const ContactPartition>(a), Span<const ContactPartition>()).empty());
}

} // namespace
} // namespace tarvo
