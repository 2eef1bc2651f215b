/*
 * Keeps the ordered layer and entity pairs whose contact is off and answers whether one actor's
 * samples may touch another's collider. Entity pairs enter one shared set from two sources:
 * EnableEntityContact, which also records the pair in _callersWords, and holds on overlapping
 * robot links, which leave a recorded pair alone. A robot's CLinkPairHolds names its held pairs by
 * link index in parallel arrays that grow and shrink together. After a restore, the table's holds
 * are released and entered again from those records, so the two agree.
 */
#include "contact/tarvo_contact_filter.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_group.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "ecs/tarvo_ecs_registry.h"

// Which of a robot's link pairs are held apart, and where they were last looked at.
SR_BeginStructNamed("tarvo::CLinkPairHolds", tarvo::CLinkPairHolds)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(judged)
    SR_Field(pairs)
    SR_Field(looked)
    SR_Field(looks)
SR_EndStruct()

namespace tarvo {

namespace {

// Order matters: (3, 5) packs to 0x500000003 and (5, 3) to 0x300000005. The second id is widened
// before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t PairKey(uint32_t first, uint32_t second) {
    return static_cast<uint64_t>(first) | (static_cast<uint64_t>(second) << 32);
}

// The sets list what is off, so enabling erases. Repeating a call, or enabling a pair that was
// never off, changes nothing.
void SetDisabled(std::unordered_set<uint64_t>& set, uint64_t key, bool enable) {
    if (enable) {
        set.erase(key);
    } else {
        set.insert(key);
    }
}

// The smaller id goes first, so (7, 2) and (2, 7) share one key and a word covers both directions.
uint64_t UnorderedKey(entt::entity a, entt::entity b) {
    const uint32_t x = entt::to_integral(a);
    const uint32_t y = entt::to_integral(b);
    return x < y ? PairKey(x, y) : PairKey(y, x);
}

// Looks at both halves, so an entity is found as the colliding actor and as the collider.
bool Names(uint64_t key, uint32_t value) {
    return static_cast<uint32_t>(key) == value || static_cast<uint32_t>(key >> 32) == value;
}

} // namespace

void CContactFilterTable::HoldApartWhileOverlapping(entt::entity a, entt::entity b) {
    // A recorded word wins even if it enabled the contact. Both directions are entered because
    // lookups test one ordered key at a time.
    if (!HasCallersWord(a, b)) {
        _disabledEntityPairs.insert(PairKey(entt::to_integral(a), entt::to_integral(b)));
        _disabledEntityPairs.insert(PairKey(entt::to_integral(b), entt::to_integral(a)));
    }
}

void CContactFilterTable::ReleaseHeldPair(entt::entity a, entt::entity b) {
    // Without this test, the release would also erase a pair that a caller had switched off.
    if (!HasCallersWord(a, b)) {
        _disabledEntityPairs.erase(PairKey(entt::to_integral(a), entt::to_integral(b)));
        _disabledEntityPairs.erase(PairKey(entt::to_integral(b), entt::to_integral(a)));
    }
}

void CContactFilterTable::ReleaseAllHeldPairs() {
    // EnableEntityContact records a word with each pair it enters, so a disabled key without a
    // word comes from a hold.
    std::erase_if(_disabledEntityPairs, [this](uint64_t key) {
        return !HasCallersWord(static_cast<entt::entity>(static_cast<uint32_t>(key)),
                               static_cast<entt::entity>(key >> 32));
    });
}

bool CContactFilterTable::HasCallersWord(entt::entity a, entt::entity b) const {
    return !_callersWords.empty() && _callersWords.contains(UnorderedKey(a, b));
}

void CContactFilterTable::EnableLayerContact(ContactLayerId collidingLayer, ContactLayerId colliderLayer,
                                             bool enable) {
    // None stands for "no layer"; keeping it out of the set lets actors without a layer pass the
    // layer test.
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
    // Recorded for enable as well as disable: from here on, neither a hold nor a release changes
    // this pair.
    _callersWords.insert(UnorderedKey(collidingEntity, colliderEntity));
}

void CContactFilterTable::RemoveEntity(entt::entity entity) {
    const uint32_t value = entt::to_integral(entity);
    // Either half of a key may name the entity, so both sets are walked in full. The robots'
    // CLinkPairHolds are not touched.
    std::erase_if(_disabledEntityPairs, [value](uint64_t key) { return Names(key, value); });
    std::erase_if(_callersWords, [value](uint64_t key) { return Names(key, value); });
}

bool CContactFilterTable::IsLayerPairDisabled(ContactLayerId colliding, ContactLayerId collider) const {
    // The empty test spares the hash lookup when no layer pair is off.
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
    // Layers are never removed, so size + 1 is unused: with two names present the next gets 3, and
    // 0 stays free for None.
    const auto id = static_cast<ContactLayerId>(table._layerIds.size() + 1);
    table._layerIds.emplace(std::string(name), id);
    return id;
}

CContactLayer& EmplaceContactLayer(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                                   std::string_view name) {
    CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    CContactLayer& layer = registry.emplace_or_replace<CContactLayer>(entity);
    // The component has just been made afresh, so an empty name leaves its id at None.
    if (!name.empty()) {
        layer._layerId = GetOrAddContactLayerId(table, name);
    }
    layer._layerName = std::string(name);
    return layer;
}

void SetContactLayer(entt::basic_registry<entt::entity>& registry, entt::entity entity, std::string_view name) {
    CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    // The entity must already have the component. patch runs the lambda before it fires the update
    // signal, so listeners see the new id and name.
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

void CLinkPairHolds::AddHeld(uint32_t a, uint32_t b) {
    // One held pair takes two indices, one flag and kLookSize floats. The zero flag marks the
    // floats as not yet filled.
    pairs.push_back(a);
    pairs.push_back(b);
    looked.push_back(0);
    looks.resize(looks.size() + kLookSize, 0.0f);
}

void CLinkPairHolds::RemoveHeld(size_t pair) {
    // Removing pair 1 erases pairs[2..3], looked[1] and looks[14..27]. Later pairs move down by
    // one, so an index held across the call names the next pair.
    pairs.erase(pairs.begin() + ptrdiff_t(2 * pair), pairs.begin() + ptrdiff_t(2 * pair + 2));
    looked.erase(looked.begin() + ptrdiff_t(pair));
    looks.erase(looks.begin() + ptrdiff_t(kLookSize * pair), looks.begin() + ptrdiff_t(kLookSize * (pair + 1)));
}

const char* CLinkPairHolds::CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity robot,
                                                 const CLinkPairHolds& holds) {
    const auto* links = registry.try_get<CGroupMembers>(robot);
    // NumHeld() is the length of `looked`, against which the others are measured: 3 held pairs
    // need 6 indices and 42 floats.
    if (holds.judged > 1 || holds.pairs.size() != 2 * holds.NumHeld() ||
        holds.looks.size() != kLookSize * holds.NumHeld() || links == nullptr) {
        return "The image holds link pair holds whose parts do not match.";
    }
    for (const uint32_t link : holds.pairs) {
        if (link >= links->actors.size()) {
            return "The image holds a link pair hold naming no link of its robot.";
        }
    }
    for (const uint8_t flag : holds.looked) {
        if (flag > 1) {
            return "The image holds a link pair hold neither looked at nor not.";
        }
    }
    // Pairs not yet looked at are checked too; the zeros AddHeld gave them pass.
    for (const float value : holds.looks) {
        if (!std::isfinite(value)) {
            return "The image holds a link pair hold looked at in a pose that is not finite.";
        }
    }
    return nullptr;
}

namespace {

// The holds are state, the table's entries for them follow from it: every hold is released, and
// the pairs the image holds are held again. An image without the record (of an earlier version)
// leaves the holds as they stand.
void HeldLinkPairsAfterRestore(entt::basic_registry<entt::entity>& registry) {
    CContactFilterTable* table = registry.ctx().find<CContactFilterTable>();
    if (table == nullptr ||
        !capture::RestoredEntityRecordOf(registry, RIdidiveTypeTraits<CLinkPairHolds>::GetTypeInfo()._typeId)) {
        return;
    }
    // Releasing first drops holds made since the image was taken. Callers' words stay and still
    // win over the holds entered below.
    table->ReleaseAllHeldPairs();
    const auto robots = registry.view<const CLinkPairHolds, const CGroupMembers>();
    for (const entt::entity robot : robots) {
        const CLinkPairHolds& holds = robots.get<const CLinkPairHolds>(robot);
        const std::vector<entt::entity>& links = robots.get<const CGroupMembers>(robot).actors;
        for (size_t i = 0; i < holds.NumHeld(); ++i) {
            const uint32_t a = holds.pairs[2 * i];
            const uint32_t b = holds.pairs[2 * i + 1];
            // An index outside the robot's present link order is skipped rather than read past the
            // end.
            if (a < links.size() && b < links.size()) {
                table->HoldApartWhileOverlapping(links[a], links[b]);
            }
        }
    }
}

} // namespace

namespace contact_filter {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CContactFilterTable>(registry);
    ecs::RegisterComponent<CContactLayer>(registry);
    ecs::RegisterComponent<CLinkPairHolds>(registry);
    // Only the per-robot records feed this callback, so a hold missing from them does not outlive
    // a restore.
    capture::details::RegisterPostRestoreCallback(registry, &HeldLinkPairsAfterRestore);
}

} // namespace contact_filter
} // namespace tarvo
