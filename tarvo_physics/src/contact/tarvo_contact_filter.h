#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/registration.h"

namespace tarvo {

// A contact layer: ids are handed out densely from 1 in order of first use and never reused.
enum class ContactLayerId : uint32_t {
    None = 0,
};

// The scene-wide contact filter, in the registry's context: the layer names and the ordered
// layer and entity pairs whose contact is off. A pair is (colliding, collider): the first is the
// actor whose samples touch, the second the actor whose collider is touched; each direction is
// its own entry. Everything not listed collides.
class CContactFilterTable {
public:
    void EnableLayerContact(ContactLayerId collidingLayer, ContactLayerId colliderLayer, bool enable);
    // A caller's word on an entity pair; it also ends a hold on the pair (below).
    void EnableEntityContact(entt::entity collidingEntity, entt::entity colliderEntity, bool enable);
    // Drops every entity pair that names the entity (it is being destroyed).
    void RemoveEntity(entt::entity entity);

    // Links of a robot that stand in each other where the robot is built are held apart (both
    // directions off) only while they still do; the robot's CLinkPairHolds keeps which pairs are
    // held. A caller's word on a pair (EnableEntityContact) stands over its hold, which then
    // neither holds nor releases it.
    void HoldApartWhileOverlapping(entt::entity a, entt::entity b);
    void ReleaseHeldPair(entt::entity a, entt::entity b);
    // Every held pair on again (the disabled pairs without a caller's word).
    void ReleaseAllHeldPairs();
    bool HasCallersWord(entt::entity a, entt::entity b) const;

    bool IsLayerPairDisabled(ContactLayerId colliding, ContactLayerId collider) const;
    bool IsEntityPairDisabled(entt::entity colliding, entt::entity collider) const;
    uint32_t GetNumLayers() const { return static_cast<uint32_t>(_layerIds.size()); }
    template <typename Fn> void ForEachLayerName(const Fn& fn) const {
        for (const auto& entry : _layerIds) {
            fn(std::string_view(entry.first));
        }
    }
    // fn(name, id) for every layer, in no particular order.
    template <typename Fn> void ForEachLayer(const Fn& fn) const {
        for (const auto& entry : _layerIds) {
            fn(std::string_view(entry.first), entry.second);
        }
    }
    // fn(colliding, collider) for every disabled pair, in no particular order.
    template <typename Fn> void ForEachDisabledLayerPair(const Fn& fn) const {
        for (const uint64_t key : _disabledLayerPairs) {
            fn(static_cast<ContactLayerId>(static_cast<uint32_t>(key)), static_cast<ContactLayerId>(key >> 32));
        }
    }
    template <typename Fn> void ForEachDisabledEntityPair(const Fn& fn) const {
        for (const uint64_t key : _disabledEntityPairs) {
            fn(static_cast<entt::entity>(static_cast<uint32_t>(key)), static_cast<entt::entity>(key >> 32));
        }
    }

private:
    friend ContactLayerId GetContactLayerId(const CContactFilterTable& table, std::string_view name);
    friend ContactLayerId GetOrAddContactLayerId(CContactFilterTable& table, std::string_view name);

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, ContactLayerId, NameHash, std::equal_to<>> _layerIds;
    // Keys first | (second << 32).
    std::unordered_set<uint64_t> _disabledLayerPairs;
    std::unordered_set<uint64_t> _disabledEntityPairs;
    // The pairs a caller's EnableEntityContact named, keyed smaller | (larger << 32).
    std::unordered_set<uint64_t> _callersWords;
};

// Where a robot's link pairs that stood in each other where it was built stand: whether the pairs
// queued at the build (every pair of links that may touch, not held there and not switched off)
// have been judged at the pose of its first step, and the pairs held apart now, each with whether
// and where it was last looked at. Links are named by their index in the robot's link order. On
// the robot's actor; captured, and the filter table's holds set from it after a restore (an image
// without it leaves the holds as they are). The pairs held are few, the pairs queued O(links^2)
// (12.5 M for a chain of 5,000): only the held ones are kept, so the record's length is that of
// the image it restores.
struct CLinkPairHolds {
    using ReflectedComponent = CLinkPairHolds;

    // Floats of a look: both links' shape placements (translation, then rotation x, y, z, w).
    static constexpr size_t kLookSize = 14;

    // 1 once the queued pairs were judged.
    uint8_t judged = 0;
    // Two link indices a held pair.
    std::vector<uint32_t> pairs;
    // 1 a held pair looked at since it was held, at the placements of its kLookSize floats in
    // `looks`.
    std::vector<uint8_t> looked;
    std::vector<float> looks;

    size_t NumHeld() const { return looked.size(); }
    void AddHeld(uint32_t a, uint32_t b);
    void RemoveHeld(size_t pair);

    static bool MayRestoreAtImageLengths(const entt::basic_registry<entt::entity>&, entt::entity, const CLinkPairHolds&,
                                         const CLinkPairHolds&) {
        return true;
    }
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity robot,
                                            const CLinkPairHolds& holds);
};

// An actor's contact layer: None and an empty name without one.
struct CContactLayer {
    ContactLayerId _layerId = ContactLayerId::None;
    std::string _layerName;
};

// The name's id, None for a name without a layer (nothing is added).
ContactLayerId GetContactLayerId(const CContactFilterTable& table, std::string_view name);
// The name's id, added when new; None for the empty name (nothing is added).
ContactLayerId GetOrAddContactLayerId(CContactFilterTable& table, std::string_view name);
// Gives the entity a fresh CContactLayer for the named layer (replacing one it has), through the
// registry's construct or update signal.
CContactLayer& EmplaceContactLayer(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                                   std::string_view name);
// Moves an actor's existing layer component to the named layer and fires its update signal.
void SetContactLayer(entt::basic_registry<entt::entity>& registry, entt::entity entity, std::string_view name);
// The actor's contact layer: None for an actor without one.
inline ContactLayerId ContactLayerOf(const entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    const auto* layer = registry.try_get<CContactLayer>(entity);
    return layer != nullptr ? layer->_layerId : ContactLayerId::None;
}
// Whether the colliding actor's samples may touch the collider: layer pairs first, then entity
// pairs; either one disabled stops the contact.
bool IsContactEnabled(const CContactFilterTable& table, entt::entity collidingEntity, entt::entity colliderEntity,
                      ContactLayerId collidingLayer, ContactLayerId colliderLayer);

namespace contact_filter {

// Registers CContactFilterTable and CContactLayer; the contact module places the table itself.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace contact_filter
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CLinkPairHolds)
