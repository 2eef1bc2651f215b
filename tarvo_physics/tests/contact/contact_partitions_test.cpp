#include <gtest/gtest.h>

#include <vector>

#include "contact/tarvo_contact.h"

namespace tarvo {
namespace {

TEST(ContactPartitionsTest, EachSampleMapsToItsPartition) {
    const std::vector<int32_t> ids = {3, -1, 0, 3, -1};
    CContactPartitions partitions(CreateContactPartitions<IdDescriptor>(Span<const int32_t>(ids)));
    ASSERT_EQ(partitions.partitions.size(), 3u);
    // Partitions -1, 0, 3 in that order.
    EXPECT_EQ(partitions.sampleToPartition, (DynamicArray<int32_t>{2, 0, 1, 2, 0}));

    // A list that leaves samples out still gives every sample an entry; those are -1.
    std::vector<ContactPartition> partial(1);
    partial[0].sampleSubset = SubsetMap({1, 3}, 5);
    const CContactPartitions incomplete(std::move(partial));
    EXPECT_EQ(incomplete.sampleToPartition, (DynamicArray<int32_t>{-1, 0, -1, 0, -1}));
    EXPECT_TRUE(CContactPartitions(std::vector<ContactPartition>{}).sampleToPartition.empty());
}

} // namespace
} // namespace tarvo
