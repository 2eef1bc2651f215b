#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/index_groups.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/subset_map.h"

namespace tarvo {

// A sample's key under the index-groups strategy: the runs of degrees of freedom that move it.
// Only globalStart and count of each run count; the position of a run in its list does not.
struct TARVO_CORE_API IndexGroupsDescriptor {
    struct Descriptor {
        DynamicArray<IndexGroup> groups;
    };
    struct TARVO_CORE_API Hash {
        size_t operator()(const Descriptor& d) const;
    };

    IndexGroupsDescriptor() = default;
    // Every run written out: globalStart, globalStart + 1, ... (runs of count 0 or less add nothing).
    explicit IndexGroupsDescriptor(const Descriptor& key);

    DynamicArray<int32_t> indices;
};

TARVO_CORE_API bool operator==(const IndexGroupsDescriptor::Descriptor& a, const IndexGroupsDescriptor::Descriptor& b);
// Fewer runs first, then run by run by globalStart and count.
TARVO_CORE_API bool operator<(const IndexGroupsDescriptor::Descriptor& a, const IndexGroupsDescriptor::Descriptor& b);

// A sample's key under the id strategy (-1 for a sample without one).
struct IdDescriptor {
    using Descriptor = int32_t;
    struct Hash {
        size_t operator()(Descriptor id) const { return static_cast<size_t>(static_cast<int64_t>(id)); }
    };

    IdDescriptor() = default;
    explicit IdDescriptor(Descriptor key) : id(key) {}

    int32_t id = 0;
};

// A group of an actor's contact samples that agree on one descriptor per partition strategy (in
// strategy order). A partition list covers every sample once and holds no empty partition.
struct ContactPartition {
    SubsetMap sampleSubset;
    std::vector<std::variant<IndexGroupsDescriptor, IdDescriptor>> descriptors;
};

// One partition per distinct key (key i is sample i's), in ascending key order, each with its
// samples ascending and the one descriptor made from its key.
template <typename T>
std::vector<ContactPartition> CreateContactPartitions(Span<const typename T::Descriptor> samples);
template <>
TARVO_CORE_API std::vector<ContactPartition>
CreateContactPartitions<IndexGroupsDescriptor>(Span<const IndexGroupsDescriptor::Descriptor> samples);
template <>
TARVO_CORE_API std::vector<ContactPartition>
CreateContactPartitions<IdDescriptor>(Span<const IdDescriptor::Descriptor> samples);

// The common refinement of two partition lists over the same samples: every non-empty
// intersection of a partition of a with one of b, ordered by a's partition, then b's, carrying
// a's descriptors followed by b's.
TARVO_CORE_API std::vector<ContactPartition> CombinePartitions(Span<const ContactPartition> a,
                                                               Span<const ContactPartition> b);

} // namespace tarvo
