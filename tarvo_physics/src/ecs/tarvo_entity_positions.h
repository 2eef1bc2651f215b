#pragma once

#include <algorithm>
#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The positions of a list of entities, looked up by entity: through a flat table over the span of
// their entity indices when that span is compact (entities made together, as the bodies of a pile
// are), else through a sorted list in log time. A hash map spent more on its nodes than on the
// look-ups. The list must outlive the table and hold each entity once.
class EntityPositions {
public:
    explicit EntityPositions(Allocator* allocator = nullptr) : _byIndex(allocator), _byEntity(allocator) {}

    void Build(Span<const entt::entity> entities) {
        _entities = entities;
        const size_t n = entities.size();
        _lowest = UINT32_MAX;
        uint32_t highest = 0;
        for (const entt::entity e : entities) {
            _lowest = std::min(_lowest, entt::entity_traits::to_index(e));
            highest = std::max(highest, entt::entity_traits::to_index(e));
        }
        _flat = n > 0 && size_t(highest - _lowest) < 4 * n + 64;
        _byIndex.Clear();
        _byEntity.Clear();
        if (_flat) {
            _span = highest - _lowest + 1;
            _byIndex.Resize(size_t(_span), -1);
            for (size_t i = 0; i < n; ++i) {
                _byIndex[entt::entity_traits::to_index(entities[i]) - _lowest] = int32_t(i);
            }
        } else {
            _byEntity.Reserve(n);
            for (size_t i = 0; i < n; ++i) {
                _byEntity.push_back(uint64_t(entt::to_integral(entities[i])) << 32 | uint64_t(i));
            }
            std::sort(_byEntity.begin(), _byEntity.end());
        }
    }

    // The entity's position in the list, or -1 when the list does not hold it.
    int32_t Find(entt::entity e) const {
        if (_flat) {
            const uint32_t index = entt::entity_traits::to_index(e);
            if (index < _lowest || index - _lowest >= _span) {
                return -1;
            }
            const int32_t at = _byIndex[index - _lowest];
            return at >= 0 && _entities[size_t(at)] == e ? at : -1;
        }
        const uint64_t key = uint64_t(entt::to_integral(e)) << 32;
        const auto at = std::lower_bound(_byEntity.begin(), _byEntity.end(), key);
        return at != _byEntity.end() && (*at >> 32) == (key >> 32) ? int32_t(*at & 0xFFFFFFFFu) : -1;
    }

private:
    Span<const entt::entity> _entities;
    uint32_t _lowest = 0;
    uint32_t _span = 0;
    bool _flat = false;
    DynamicArray<int32_t> _byIndex;
    DynamicArray<uint64_t> _byEntity;
};

} // namespace tarvo
