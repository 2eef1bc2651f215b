#pragma once

#include <cstdint>

// The entity registry of simulation scenes. It is the engine's own, written for exactly what the
// scene code needs, and it is reached under the names the scene code uses (namespace alias
// `entt`, see registry.h): entities, per-type storages, views, signals and a context of scene-wide
// values.
namespace tarvo::entity_store {

// Type and storage ids: dense per-process sequence numbers.
using id_type = uint32_t;

// An entity: the low 20 bits are its index in the registry's entity list, the high 12 bits its
// version, which advances each time the index is released so that stale copies stop matching.
enum class entity : uint32_t {};

struct entity_traits {
    static constexpr uint32_t index_mask = 0xFFFFFu;
    static constexpr uint32_t version_mask = 0xFFFu;
    static constexpr uint32_t version_shift = 20u;
    // No live entity carries the all-ones version; the all-ones index is the null index.
    static constexpr uint32_t reserved_version = version_mask;

    static constexpr uint32_t to_integral(entity e) noexcept { return static_cast<uint32_t>(e); }
    static constexpr uint32_t to_index(entity e) noexcept { return to_integral(e) & index_mask; }
    static constexpr uint32_t to_version(entity e) noexcept { return to_integral(e) >> version_shift; }
    static constexpr entity construct(uint32_t index, uint32_t version) noexcept {
        return entity{(index & index_mask) | ((version & version_mask) << version_shift)};
    }
    // The version that follows v, skipping the reserved one.
    static constexpr uint32_t next_version(uint32_t version) noexcept {
        const uint32_t next = (version + 1u) & version_mask;
        return next == reserved_version ? 0u : next;
    }
};

constexpr uint32_t to_integral(entity e) noexcept {
    return entity_traits::to_integral(e);
}
// The index part of an entity.
constexpr uint32_t to_entity(entity e) noexcept {
    return entity_traits::to_index(e);
}
constexpr uint32_t to_version(entity e) noexcept {
    return entity_traits::to_version(e);
}

// The null entity: all ones as a value. Any entity whose index part is the null index compares
// equal to it, whatever its version.
struct null_t {
    constexpr operator entity() const noexcept { return entity{0xFFFFFFFFu}; }
    constexpr bool operator==(null_t) const noexcept { return true; }
    friend constexpr bool operator==(entity e, null_t) noexcept {
        return entity_traits::to_index(e) == entity_traits::index_mask;
    }
};

inline constexpr null_t null{};

} // namespace tarvo::entity_store
