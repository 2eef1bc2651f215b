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
    // directions off) only while they still do; pairs to look at are queued first, to be judged
    // at the pose the robot stands in at its next step. The table knows which pairs follow such a
    // hold (until a caller's word on the pair); the robot's CLinkPairHolds keeps where each
    // stands. A pair is keyed without order.
    void QueueForBuildOverlap(entt::entity a, entt::entity b);
    // Both directions off; called on a pair that follows its hold, or to make it one.
    void HoldApartWhileOverlapping(entt::entity a, entt::entity b);
    // Both directions on again; the pair still follows its hold, which a restore may bring back.
    void ReleaseHeldPair(entt::entity a, entt::entity b);
    // Whether the pair's contact follows its hold: queued or held at the build, and no caller's
    // word on it since.
    bool FollowsBuildOverlap(entt::entity a, entt::entity b) const;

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
    // Keys smaller | (larger << 32).
    std::unordered_set<uint64_t> _buildOverlapPairs;
};

// The link pairs of one robot whose contact follows where they stood at its build (the contact
// filter's QueueForBuildOverlap and HoldApartWhileOverlapping), and where each stands: fixed in
// length when the robot is built, so that its state images keep one layout. On the robot's actor
// entity. The states and the looks are captured; the filter table's entries for the pairs are set
// from them after a restore (an image without them leaves the holds as they are).
struct CLinkPairHolds {
    using ReflectedComponent = CLinkPairHolds;

    enum State : uint8_t {
        // To be judged at the pose of the robot's next step.
        kQueued = 0,
        // Held apart, not looked at since it was held.
        kHeld = 1,
        // Held apart and looked at: looked at again once either link has moved since its look.
        kHeldLooked = 2,
        // Colliding as any two links do.
        kColliding = 3,
    };
    // Floats of a look: a link's shape placement (translation, then rotation x, y, z, w).
    static constexpr size_t kLookSize = 7;

    // Set at the build, not captured: the links the pairs name, and the pairs as two indices into
    // them, smaller entity first.
    std::vector<entt::entity> links;
    std::vector<std::array<uint32_t, 2>> pairs;
    // One State a pair.
    std::vector<uint8_t> states;
    // A link's look: where it stood when every held pair it is in was last looked at (1 in
    // `looked` once it has been; kLookSize floats a link in `looks`).
    std::vector<uint8_t> looked;
    std::vector<float> looks;

    void Add(entt::entity a, entt::entity b, State state);
    std::pair<entt::entity, entt::entity> Pair(size_t pair) const {
        return {links[pairs[pair][0]], links[pairs[pair][1]]};
    }
    bool Held(size_t pair) const { return states[pair] == kHeld || states[pair] == kHeldLooked; }

    static const char* CheckRestoredValue(const CLinkPairHolds& holds);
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
