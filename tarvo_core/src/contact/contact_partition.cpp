/*
 * Sorts contact samples into partitions whose members share one descriptor, and refines two such
 * partitionings into one. CreatePartitions collects the distinct keys in an ordered set and looks
 * up the samples of each key in a hash map, so a descriptor needs an order, an equality and a hash
 * that agree. CombinePartitions then intersects the sample subsets and joins the descriptor lists.
 */
#include "tarvo_core/contact/contact_partition.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

// Compares the groups as written, not the indices they cover: (0, 6) and (0, 3), (3, 3) are
// different keys although both expand to 0 to 5.
bool operator==(const IndexGroupsDescriptor::Descriptor& a, const IndexGroupsDescriptor::Descriptor& b) {
    if (a.groups.size() != b.groups.size()) {
        return false;
    }
    for (size_t i = 0; i < a.groups.size(); ++i) {
        if (a.groups[i].globalStart != b.groups[i].globalStart || a.groups[i].count != b.groups[i].count) {
            return false;
        }
    }
    return true;
}

// Fewer groups come first, then the first differing start or count decides. Two keys must be
// unordered here exactly when they are equal above, because the set uses this test and the hash
// map uses equality.
bool operator<(const IndexGroupsDescriptor::Descriptor& a, const IndexGroupsDescriptor::Descriptor& b) {
    if (a.groups.size() != b.groups.size()) {
        return a.groups.size() < b.groups.size();
    }
    for (size_t i = 0; i < a.groups.size(); ++i) {
        const IndexGroup& x = a.groups[i];
        const IndexGroup& y = b.groups[i];
        if (x.globalStart != y.globalStart) {
            return x.globalStart < y.globalStart;
        }
        if (x.count != y.count) {
            return x.count < y.count;
        }
    }
    return false;
}

size_t IndexGroupsDescriptor::Hash::operator()(const Descriptor& d) const {
    uint64_t hash = 0;
    for (const IndexGroup& g : d.groups) {
        // XOR ignores the order of the groups, so swapped groups share a hash; equality then tells
        // them apart.
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(g.globalStart)) ^
                static_cast<uint64_t>(static_cast<int64_t>(g.count));
    }
    return static_cast<size_t>(hash);
}

IndexGroupsDescriptor::IndexGroupsDescriptor(const Descriptor& key) {
    size_t total = 0;
    for (const IndexGroup& g : key.groups) {
        // A negative count would wrap to a huge size; it adds nothing here, just as the loop below
        // skips it. Groups (4, 2) and (10, 3) expand to 4, 5, 10, 11, 12.
        total += g.count > 0 ? static_cast<size_t>(g.count) : 0;
    }
    indices.Reserve(total);
    for (const IndexGroup& g : key.groups) {
        for (int32_t k = 0; k < g.count; ++k) {
            indices.push_back(g.globalStart + k);
        }
    }
}

namespace {

template <typename T>
std::vector<ContactPartition> CreatePartitions(Span<const typename T::Descriptor> samples) {
    using Key = typename T::Descriptor;
    std::set<Key> keys;
    std::unordered_multimap<Key, int32_t, typename T::Hash> samplesOfKey;
    samplesOfKey.max_load_factor(1.0f);
    for (size_t i = 0; i < samples.size(); ++i) {
        keys.insert(samples[i]);
        samplesOfKey.emplace(samples[i], static_cast<int32_t>(i));
    }
    std::vector<ContactPartition> partitions;
    partitions.reserve(keys.size());
    size_t numSamplesAdded = 0;
    // Walking the set makes the partition order follow the keys, not the hash map. Samples with
    // keys B, A, B and A < B give {1} and then {0, 2}.
    for (const Key& key : keys) {
        std::vector<int32_t> members;
        const auto range = samplesOfKey.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            members.push_back(it->second);
        }
        // The hash map promises no order within a key, so the sample numbers are sorted.
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        // Counted before the list is moved into the subset map.
        numSamplesAdded += members.size();
        ContactPartition& partition = partitions.emplace_back();
        partition.sampleSubset = SubsetMap(std::move(members), static_cast<int32_t>(samples.size()));
        partition.descriptors.emplace_back(T(key));
    }
    TARVO_ASSERT_MSG(numSamplesAdded == samples.size(), "Total samples in the partitions don't match.");
    return partitions;
}

} // namespace

// A further descriptor type needs its own specialisation here, since CreatePartitions is local to
// this source.
template <>
std::vector<ContactPartition>
CreateContactPartitions<IndexGroupsDescriptor>(Span<const IndexGroupsDescriptor::Descriptor> samples) {
    return CreatePartitions<IndexGroupsDescriptor>(samples);
}

template <>
std::vector<ContactPartition> CreateContactPartitions<IdDescriptor>(Span<const IdDescriptor::Descriptor> samples) {
    return CreatePartitions<IdDescriptor>(samples);
}

// With a = {0, 1}, {2, 3} and b = {0, 1, 2}, {3} the result is {0, 1}, {2}, {3}; the empty pairing
// of {0, 1} with {3} is left out.
std::vector<ContactPartition> CombinePartitions(Span<const ContactPartition> a, Span<const ContactPartition> b) {
    std::vector<ContactPartition> combined;
    combined.reserve(a.size() * b.size());
    for (const ContactPartition& p : a) {
        for (const ContactPartition& q : b) {
            SubsetMap common = Intersection(p.sampleSubset, q.sampleSubset);
            if (common.GetSize() == 0) {
                continue;
            }
            ContactPartition& partition = combined.emplace_back();
            partition.sampleSubset = std::move(common);
            // Descriptors of a come before those of b, so the argument order decides their
            // positions.
            partition.descriptors = p.descriptors;
            partition.descriptors.insert(partition.descriptors.end(), q.descriptors.begin(), q.descriptors.end());
        }
    }
    return combined;
}

} // namespace tarvo
