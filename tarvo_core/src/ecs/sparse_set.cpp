/*
 * Empties the packed entity array, measures how many leading entities two sets share in the same
 * order, and allocates the sparse array page by page. Prefix lengths are cached with the epochs of
 * both sets, so an entry stops matching once either epoch changes.
 */
#include "tarvo_core/ecs/sparse_set.h"

#include "tarvo_core/ecs/registry.h"

#include <algorithm>
#include <cstring>

namespace tarvo::entity_store {

basic_sparse_set::basic_sparse_set(type_info type, registry& owner) noexcept
    : _type(type), _owner(&owner), _structure(&owner._structureEpoch) {}

basic_sparse_set::~basic_sparse_set() = default;

void basic_sparse_set::clear() {
    while (!_packed.empty()) {
        remove(_packed.back());
    }
}

basic_sparse_set::size_type basic_sparse_set::common_prefix(const basic_sparse_set& other) const {
    if (&other == this) {
        return size();
    }
    // Lookup, comparison and store all run under this set's lock, since const callers write the
    // cache too.
    std::lock_guard<std::mutex> lock(_prefixMutex);
    for (const prefix_entry& entry : _prefixCache) {
        if (entry.other == &other && entry.epoch == _epoch && entry.otherEpoch == other._epoch) {
            return entry.length;
        }
    }
    // Page-sized runs compare fast; the run holding the first difference is searched entity by entity.
    const size_type common = std::min(size(), other.size());
    size_type length = 0;
    while (length < common) {
        const size_type run = std::min(page_size, common - length);
        if (std::memcmp(_packed.data() + length, other._packed.data() + length, run * sizeof(entity)) != 0) {
            // Needs no bound: memcmp found a difference inside this run, so the scan stops before
            // the run ends.
            while (_packed[length] == other._packed[length]) {
                ++length;
            }
            break;
        }
        length += run;
    }
    _prefixCache[_prefixNext] = {&other, _epoch, other._epoch, length};
    // Wraps round, so the entry stored longest ago is overwritten next.
    _prefixNext = (_prefixNext + 1) % kPrefixEntries;
    return length;
}

void basic_sparse_set::add_sparse_page(uint32_t index) {
    const size_t page = index / kSparsePage;
    if (page >= _sparse.size()) {
        // Pages skipped over stay null until an index falls in them.
        _sparse.resize(page + 1);
    }
    if (_sparse[page] == nullptr) {
        _sparse[page] = std::make_unique<uint32_t[]>(kSparsePage);
        // Sets every slot to 0xFFFFFFFF, so an unused slot does not read as position 0.
        std::memset(_sparse[page].get(), 0xFF, kSparsePage * sizeof(uint32_t));
    }
}

} // namespace tarvo::entity_store
