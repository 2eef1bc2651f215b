#pragma once

#include <compare>
#include <cstdint>
#include <memory>

namespace tarvo {

// A 64-bit reference to an engine object (shape, scene, scene member, query, callback); the
// value 0 refers to nothing.
struct Handle {
    uint64_t value = 0;

    constexpr bool IsValid() const { return value != 0; }
    friend constexpr bool operator==(const Handle&, const Handle&) = default;
    friend constexpr auto operator<=>(const Handle&, const Handle&) = default;
};

// A shape handle also carries an object shared by all of its copies; the context that issued
// the handle releases the shape when the last copy goes away. Only the value is reflected, so a
// handle read back from a file carries no such object.
struct ShapeHandle : Handle {
    class AutoCleanup {
    public:
        virtual ~AutoCleanup() = default;
    };
    std::shared_ptr<AutoCleanup> autoCleanup;
};

// A live scene's handle value lies in 1..0xFFFFFFFF, so it fits the upper half of a member handle.
struct SceneHandle : Handle {};

struct QueryHandle : Handle {};

struct CallbackHandle : Handle {};

// Handles of scene members: the owning scene's handle value in the upper 32 bits and the entity
// (20-bit index, 12-bit version) in the lower 32 bits.
template <typename Derived> struct SceneMemberHandle : Handle {
    static constexpr Derived FromParts(uint64_t sceneHandleValue, uint32_t entity) {
        Derived handle;
        handle.value = (sceneHandleValue << 32) | entity;
        return handle;
    }
    constexpr uint64_t GetSceneHandleValue() const { return value >> 32; }
    constexpr uint32_t GetEntityValue() const { return static_cast<uint32_t>(value); }
};

struct ActorHandle : SceneMemberHandle<ActorHandle> {};

struct ConstraintHandle : SceneMemberHandle<ConstraintHandle> {};

} // namespace tarvo
