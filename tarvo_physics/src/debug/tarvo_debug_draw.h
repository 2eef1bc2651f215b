#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_debug_draw.h"

// The engine's side of debug drawing: the collector the systems draw into, the description of a
// system, and the registration of systems on a scene's debug draw. The catalogue of systems is in
// tarvo_debug_draw_systems.h.
namespace tarvo {

// One line vertex: a position and its colour (packed RGBA, red in the lowest byte).
struct DebugLineVertex {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    uint32_t color = 0;
};

struct DebugSphere {
    NdArray<float, 3> position{};
    float radius = 0.0f;
    uint32_t color = 0;
};

// Where systems put their primitives during a collect pass. While the debug draw runs a system's
// local callback, a current transform (the entity's root transform) applies: every position
// passed in is taken in that frame and stored in world coordinates. Radii are never scaled.
// Every operation appends; none clears.
class DebugDrawCollector {
public:
    // The vertices in order, each position mapped by the current transform; pairs form segments.
    virtual void DrawLines(Span<const DebugLineVertex> vertices) = 0;
    // Six vertices: the frame's X, Y and Z axes from its origin, red, green and blue, `length` long.
    virtual void DrawAxes(const TransformRT& frame, float length) = 0;
    // The twelve edges of the box (24 vertices): the loop at the low y, the loop at the high y,
    // then the four uprights.
    virtual void DrawAabb(const Aabb& box, uint32_t color) = 0;
    virtual void DrawCube(const NdArray<float, 3>& center, float halfExtent, uint32_t color) = 0;
    // The twelve edges of an oriented box (rotation rows, centre, half extents), ordered as in
    // DrawAabb with the minus corners for the low ones.
    virtual void DrawOrientedBox(const Obb& box, uint32_t color) = 0;
    // One segment per edge between two of the points, all placed by transform (then by the
    // current transform). Edges naming a point outside the span are left out.
    virtual void DrawIndexedLines(Span<const NdArray<float, 3>> points, Span<const NdArray<int, 2>> edges,
                                  uint32_t color, const TransformRT& transform) = 0;
    // The same with one colour per point, so that a segment may change colour along its length.
    virtual void DrawColoredIndexedLines(Span<const NdArray<float, 3>> points, Span<const NdArray<int, 2>> edges,
                                         Span<const uint32_t> colors) = 0;
    virtual void DrawSphere(const DebugSphere& sphere) = 0;

    virtual ~DebugDrawCollector();
};

using DebugDrawRegistry = entt::basic_registry<entt::entity>;

// A debug-draw system as its registration describes it; RegisterSystem takes it over.
//   drawLocal          once per entity of the view, with the collector's current transform set
//                      to the entity's root transform: the callback draws in the actor's frame
//   drawWorld          once per entity of the view, in world coordinates
//   drawGlobal         once per pass, before the per-entity callbacks
//   onSetActive        when the system starts (true) or stops (false) being active
//   onSetEntityActive  for each entity that is in the view when the system starts or stops being
//                      active, and for each entity entering (true) or leaving (false) the view
//                      while it is active: where a system takes and drops what it needs to draw
// Empty callbacks are skipped. Systems with the larger priority draw first.
struct DebugDrawSystem {
    using EntityDrawFn = std::function<void(const DebugDrawRegistry&, entt::entity, DebugDrawCollector&)>;

    std::string name;
    std::string description;
    float priority = 0.0f;
    EntityDrawFn drawLocal;
    EntityDrawFn drawWorld;
    std::function<void(const DebugDrawRegistry&, DebugDrawCollector&)> drawGlobal;
    std::function<void(DebugDrawRegistry&, bool)> onSetActive;
    std::function<void(DebugDrawRegistry&, entt::entity, bool)> onSetEntityActive;
};

// The engine's face of a scene's debug draw: registration on top of the viewer's operations.
class DebugDrawInternal : public DebugDraw {
public:
    // A debug draw over the registry, owned by the calling thread, switched off, without systems.
    // Its output arrays, their scratch and the list of active systems take their memory from
    // allocator (the process's default allocator when null).
    static std::unique_ptr<DebugDrawInternal> Create(DebugDrawRegistry& registry, Allocator* allocator = nullptr);

    // Sorts the systems by name (byte order): their indices from then on. Once.
    virtual void FinalizeSystems() = 0;
    // Makes the calling thread the owner.
    virtual void RebindOwnerThread() = 0;
    virtual DebugDrawRegistry& GetRegistry() = 0;
    // Adds a system whose view holds every included storage and none of the excluded ones; the
    // signal lists run parallel to the storage lists. Use the typed form below. The view always
    // includes TagFullyInitialized first and, for a system with a local callback, CRootTransform
    // next. A name already taken is refused (assertion) and the system dropped.
    virtual void RegisterSystem(DebugDrawSystem&& system, Span<entt::basic_sparse_set* const> included,
                                Span<const entt::sink> includedConstruct, Span<const entt::sink> includedDestroy,
                                Span<entt::basic_sparse_set* const> excluded, Span<const entt::sink> excludedConstruct,
                                Span<const entt::sink> excludedDestroy) = 0;

    // The typed form: RegisterSystem(std::move(system), entt::get<A, B>, entt::exclude<C>).
    template <typename... Included, typename... Excluded>
    void RegisterSystem(DebugDrawSystem&& system, entt::get_t<Included...>,
                        entt::exclude_t<Excluded...> = entt::exclude_t<Excluded...>{}) {
        DebugDrawRegistry& registry = GetRegistry();
        const std::array<entt::basic_sparse_set*, sizeof...(Included)> included{&registry.storage<Included>()...};
        const std::array<entt::sink, sizeof...(Included)> includedConstruct{registry.on_construct<Included>()...};
        const std::array<entt::sink, sizeof...(Included)> includedDestroy{registry.on_destroy<Included>()...};
        const std::array<entt::basic_sparse_set*, sizeof...(Excluded)> excluded{&registry.storage<Excluded>()...};
        const std::array<entt::sink, sizeof...(Excluded)> excludedConstruct{registry.on_construct<Excluded>()...};
        const std::array<entt::sink, sizeof...(Excluded)> excludedDestroy{registry.on_destroy<Excluded>()...};
        RegisterSystem(std::move(system), Span<entt::basic_sparse_set* const>(included.data(), included.size()),
                       Span<const entt::sink>(includedConstruct.data(), includedConstruct.size()),
                       Span<const entt::sink>(includedDestroy.data(), includedDestroy.size()),
                       Span<entt::basic_sparse_set* const>(excluded.data(), excluded.size()),
                       Span<const entt::sink>(excludedConstruct.data(), excludedConstruct.size()),
                       Span<const entt::sink>(excludedDestroy.data(), excludedDestroy.size()));
    }
};

} // namespace tarvo
