#include "contact/tarvo_contact_filter.h"

#include "tarvo_core/utils/debug_inl.h"

#include "ecs/tarvo_ecs_registry.h"

namespace tarvo {

namespace {

uint64_t PairKey(uint32_t first, uint32_t second) {
    return static_cast<uint64_t>(first) | (static_cast<uint64_t>(second) << 32);
}

void SetDisabled(std::unordered_set<uint64_t>& set, uint64_t key, bool enable) {
    if (enable) {
        set.erase(key);
    } else {
        set.insert(key);
    }
}

uint64_t UnorderedKey(entt::entity a, entt::entity b) {
    const uint32_t x = entt::to_integral(a);
    const uint32_t y = entt::to_integral(b);
    return x < y ? PairKey(x, y) : PairKey(y, x);
}

bool Names(uint64_t key, uint32_t value) {
    return static_cast<uint32_t>(key) == value || static_cast<uint32_t>(key >> 32) == value;
}

} // namespace

void CContactFilterTable::QueueForBuildOverlap(entt::entity a, entt::entity b) {
    _queuedPairs.push_back(UnorderedKey(a, b));
}

void CContactFilterTable::HoldApartWhileOverlapping(entt::entity a, entt::entity b) {
    _disabledEntityPairs.insert(PairKey(entt::to_integral(a), entt::to_integral(b)));
    _disabledEntityPairs.insert(PairKey(entt::to_integral(b), entt::to_integral(a)));
    _heldPairs.insert(UnorderedKey(a, b));
}

void CContactFilterTable::ReleaseHeldPair(entt::entity a, entt::entity b) {
    _disabledEntityPairs.erase(PairKey(entt::to_integral(a), entt::to_integral(b)));
    _disabledEntityPairs.erase(PairKey(entt::to_integral(b), entt::to_integral(a)));
    _heldPairs.erase(UnorderedKey(a, b));
}

std::vector<std::pair<entt::entity, entt::entity>> CContactFilterTable::TakeQueuedPairs() {
    std::vector<std::pair<entt::entity, entt::entity>> pairs;
    pairs.reserve(_queuedPairs.size());
    for (const uint64_t key : _queuedPairs) {
        pairs.emplace_back(static_cast<entt::entity>(static_cast<uint32_t>(key)), static_cast<entt::entity>(key >> 32));
    }
    _queuedPairs.clear();
    return pairs;
}

void CContactFilterTable::EnableLayerContact(ContactLayerId collidingLayer, ContactLayerId colliderLayer,
                                             bool enable) {
    TARVO_ASSERT(collidingLayer != ContactLayerId::None);
    TARVO_ASSERT(colliderLayer != ContactLayerId::None);
    SetDisabled(_disabledLayerPairs,
                PairKey(static_cast<uint32_t>(collidingLayer), static_cast<uint32_t>(colliderLayer)), enable);
}

void CContactFilterTable::EnableEntityContact(entt::entity collidingEntity, entt::entity colliderEntity,
                                              bool enable) {
    TARVO_ASSERT(collidingEntity != entt::null);
    TARVO_ASSERT(colliderEntity != entt::null);
    SetDisabled(_disabledEntityPairs, PairKey(entt::to_integral(collidingEntity), entt::to_integral(colliderEntity)),
                enable);
    const uint64_t key = UnorderedKey(collidingEntity, colliderEntity);
    _heldPairs.erase(key);
    std::erase(_queuedPairs, key);
}

void CContactFilterTable::RemoveEntity(entt::entity entity) {
    const uint32_t value = entt::to_integral(entity);
    std::erase_if(_disabledEntityPairs, [value](uint64_t key) { return Names(key, value); });
    std::erase_if(_heldPairs, [value](uint64_t key) { return Names(key, value); });
    std::erase_if(_queuedPairs, [value](uint64_t key) { return Names(key, value); });
}

bool CContactFilterTable::IsLayerPairDisabled(ContactLayerId colliding, ContactLayerId collider) const {
    return !_disabledLayerPairs.empty() &&
           _disabledLayerPairs.contains(PairKey(static_cast<uint32_t>(colliding), static_cast<uint32_t>(collider)));
}

bool CContactFilterTable::IsEntityPairDisabled(entt::entity colliding, entt::entity collider) const {
    return !_disabledEntityPairs.empty() &&
           _disabledEntityPairs.contains(PairKey(entt::to_integral(colliding), entt::to_integral(collider)));
}

ContactLayerId GetContactLayerId(const CContactFilterTable& table, std::string_view name) {
    const auto found = table._layerIds.find(name);
    return found == table._layerIds.end() ? ContactLayerId::None : found->second;
}

ContactLayerId GetOrAddContactLayerId(CContactFilterTable& table, std::string_view name) {
    if (name.empty()) {
        return ContactLayerId::None;
    }
    const auto found = table._layerIds.find(name);
    if (found != table._layerIds.end()) {
        return found->second;
    }
    const auto id = static_cast<ContactLayerId>(table._layerIds.size() + 1);
    table._layerIds.emplace(std::string(name), id);
    return id;
}

CContactLayer& EmplaceContactLayer(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                                   std::string_view name) {
    CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    CContactLayer& layer = registry.emplace_or_replace<CContactLayer>(entity);
    if (!name.empty()) {
        layer._layerId = GetOrAddContactLayerId(table, name);
    }
    layer._layerName = std::string(name);
    return layer;
}

void SetContactLayer(entt::basic_registry<entt::entity>& registry, entt::entity entity, std::string_view name) {
    CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    registry.patch<CContactLayer>(entity, [&](CContactLayer& layer) {
        layer._layerId = GetOrAddContactLayerId(table, name);
        layer._layerName = std::string(name);
    });
}

bool IsContactEnabled(const CContactFilterTable& table, entt::entity collidingEntity, entt::entity colliderEntity,
                      ContactLayerId collidingLayer, ContactLayerId colliderLayer) {
    return !table.IsLayerPairDisabled(collidingLayer, colliderLayer) &&
           !table.IsEntityPairDisabled(collidingEntity, colliderEntity);
}

namespace contact_filter {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CContactFilterTable>(registry);
    ecs::RegisterComponent<CContactLayer>(registry);
}

} // namespace contact_filter
} // namespace tarvo
