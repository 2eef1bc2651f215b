#include "contact/tarvo_contact_filter.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/utils/debug_inl.h"

#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "ecs/tarvo_ecs_registry.h"

// The pairs themselves are set up with the robot; where each stands is state.
SR_BeginStructNamed("tarvo::CLinkPairHolds", tarvo::CLinkPairHolds)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(states)
    SR_Field(looked)
    SR_Field(looks)
SR_EndStruct()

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
    _buildOverlapPairs.insert(UnorderedKey(a, b));
}

void CContactFilterTable::HoldApartWhileOverlapping(entt::entity a, entt::entity b) {
    _buildOverlapPairs.insert(UnorderedKey(a, b));
    _disabledEntityPairs.insert(PairKey(entt::to_integral(a), entt::to_integral(b)));
    _disabledEntityPairs.insert(PairKey(entt::to_integral(b), entt::to_integral(a)));
}

void CContactFilterTable::ReleaseHeldPair(entt::entity a, entt::entity b) {
    if (FollowsBuildOverlap(a, b)) {
        _disabledEntityPairs.erase(PairKey(entt::to_integral(a), entt::to_integral(b)));
        _disabledEntityPairs.erase(PairKey(entt::to_integral(b), entt::to_integral(a)));
    }
}

bool CContactFilterTable::FollowsBuildOverlap(entt::entity a, entt::entity b) const {
    return !_buildOverlapPairs.empty() && _buildOverlapPairs.contains(UnorderedKey(a, b));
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
    _buildOverlapPairs.erase(UnorderedKey(collidingEntity, colliderEntity));
}

void CContactFilterTable::RemoveEntity(entt::entity entity) {
    const uint32_t value = entt::to_integral(entity);
    std::erase_if(_disabledEntityPairs, [value](uint64_t key) { return Names(key, value); });
    std::erase_if(_buildOverlapPairs, [value](uint64_t key) { return Names(key, value); });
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

void CLinkPairHolds::Add(entt::entity a, entt::entity b, State state) {
    const auto indexOf = [this](entt::entity link) {
        const auto found = std::find(links.begin(), links.end(), link);
        if (found != links.end()) {
            return uint32_t(found - links.begin());
        }
        links.push_back(link);
        looked.push_back(0);
        looks.resize(looks.size() + kLookSize, 0.0f);
        return uint32_t(links.size() - 1);
    };
    const bool ordered = entt::to_integral(a) < entt::to_integral(b);
    const uint32_t first = indexOf(ordered ? a : b);
    const uint32_t second = indexOf(ordered ? b : a);
    pairs.push_back({first, second});
    states.push_back(state);
}

const char* CLinkPairHolds::CheckRestoredValue(const CLinkPairHolds& holds) {
    if (holds.looks.size() != holds.looked.size() * kLookSize) {
        return "The image holds link pair holds whose looks do not match their links.";
    }
    for (const uint8_t state : holds.states) {
        if (state > kColliding) {
            return "The image holds a link pair hold of no known state.";
        }
    }
    for (const uint8_t flag : holds.looked) {
        if (flag > 1) {
            return "The image holds a link pair look that is neither taken nor not.";
        }
    }
    for (const float value : holds.looks) {
        if (!std::isfinite(value)) {
            return "The image holds a link pair look at a pose that is not finite.";
        }
    }
    return nullptr;
}

namespace {

// The filter table's entries for every robot's link pairs that follow their holds, set from the
// robots' records.
void SetHeldLinkPairsFromRecords(entt::basic_registry<entt::entity>& registry) {
    CContactFilterTable* table = registry.ctx().find<CContactFilterTable>();
    if (table == nullptr) {
        return;
    }
    const auto robots = registry.view<const CLinkPairHolds>();
    for (const entt::entity robot : robots) {
        const CLinkPairHolds& holds = robots.get<const CLinkPairHolds>(robot);
        for (size_t i = 0; i < holds.pairs.size() && i < holds.states.size(); ++i) {
            const auto [a, b] = holds.Pair(i);
            if (!table->FollowsBuildOverlap(a, b)) {
                continue;
            }
            if (holds.Held(i)) {
                table->HoldApartWhileOverlapping(a, b);
            } else {
                table->ReleaseHeldPair(a, b);
            }
        }
    }
}

} // namespace

namespace contact_filter {
namespace {

// The holds are state, the table's entries for them follow from it; an image without the record
// (of an earlier version) leaves the holds as they stand.
void HeldLinkPairsAfterRestore(entt::basic_registry<entt::entity>& registry) {
    if (capture::RestoredEntityRecordOf(registry, RIdidiveTypeTraits<CLinkPairHolds>::GetTypeInfo()._typeId)) {
        SetHeldLinkPairsFromRecords(registry);
    }
}

} // namespace

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CContactFilterTable>(registry);
    ecs::RegisterComponent<CContactLayer>(registry);
    ecs::RegisterComponent<CLinkPairHolds>(registry);
    capture::details::RegisterPostRestoreCallback(registry, &HeldLinkPairsAfterRestore);
}

} // namespace contact_filter
} // namespace tarvo
