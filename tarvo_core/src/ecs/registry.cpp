#include "tarvo_core/ecs/registry.h"

namespace tarvo::entity_store {

basic_registry<entity>::~basic_registry() {
    while (!_pools.empty()) {
        auto [index, pool] = std::move(_pools.back());
        // Unlisted before it goes, so component destructors that look up other types find only
        // storages that still exist.
        _byIndex[index] = nullptr;
        _pools.pop_back();
        pool.reset();
    }
}

void basic_registry<entity>::clear() {
    for (size_t i = 0; i < _pools.size(); ++i) {
        _pools[i].second->clear();
    }
    // From the highest index down, so the lowest index is reused first.
    for (size_t index = _entities.size(); index != 0; --index) {
        const entity e = _entities[index - 1];
        if (entity_traits::to_index(e) == index - 1) {
            release(e);
        }
    }
}

basic_sparse_set& basic_registry<entity>::add_storage(id_type index, std::unique_ptr<basic_sparse_set> pool) {
    if (index >= _byIndex.size()) {
        _byIndex.resize(index + 1, nullptr);
    }
    basic_sparse_set& added = *pool;
    _pools.emplace_back(index, std::move(pool));
    _byIndex[index] = &added;
    return added;
}

} // namespace tarvo::entity_store
