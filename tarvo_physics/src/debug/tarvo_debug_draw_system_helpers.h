#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "tarvo_core/articulated_body/transmission.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/format_string.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "debug/tarvo_debug_draw.h"
#include "debug/tarvo_debug_draw_joint_terms.h"
#include "debug/tarvo_debug_draw_systems.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rom/tarvo_soft_rom_components.h"
#include "actor/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

// What the debug-draw systems share: the registry they read, small vector and line helpers, the
// records a system is described by, and each group's registration. A system's drawing and its
// registration sit together in its group's file (tarvo_debug_draw_<group>.cpp).
namespace tarvo::debug_draw_systems {

using Registry = DebugDrawRegistry;
using Vec3 = NdArray<float, 3>;
inline constexpr uint32_t kWhite = 0xFFFFFFFFu;
inline constexpr uint32_t kOpaqueRed = 0xFF0000FFu;
inline constexpr uint32_t kOpaqueBlue = 0xFFFF0000u;

inline Vec3 Xyz(const Simd<float, 4>& v) {
    return {v[0], v[1], v[2]};
}

inline Vec3 Add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

inline Vec3 AddScaled(const Vec3& a, float s, const Vec3& b) {
    return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]};
}

inline DebugLineVertex Vertex(const Vec3& p, uint32_t color) {
    return {p[0], p[1], p[2], color};
}

// A flat list of 3 floats per point, as points.
inline Span<const Vec3> AsPoints(const DynamicArray<float>& xyz) {
    return Span<const Vec3>(reinterpret_cast<const Vec3*>(xyz.data()), xyz.size() / 3);
}

inline Span<const NdArray<int, 2>> AsEdges(const std::vector<NdArray<int, 2>>& edges) {
    return Span<const NdArray<int, 2>>(edges.data(), edges.size());
}

// Gathers the line vertices of one entity and hands them to the collector in few calls, without
// a heap buffer.
class LineBatch {
public:
    explicit LineBatch(DebugDrawCollector& collector) : _collector(collector) {}
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
    ~LineBatch() { Flush(); }

    void Add(const Vec3& p, uint32_t color) {
        if (_count == _vertices.size()) {
            Flush();
        }
        _vertices[_count++] = Vertex(p, color);
    }
    void Segment(const Vec3& a, const Vec3& b, uint32_t color) {
        Add(a, color);
        Add(b, color);
    }
    void Flush() {
        if (_count != 0) {
            _collector.DrawLines(Span<const DebugLineVertex>(_vertices.data(), _count));
            _count = 0;
        }
    }

private:
    DebugDrawCollector& _collector;
    std::array<DebugLineVertex, 128> _vertices{};
    size_t _count = 0;
};

inline void DrawSegment(DebugDrawCollector& collector, const Vec3& a, const Vec3& b, uint32_t color) {
    const DebugLineVertex vertices[2] = {Vertex(a, color), Vertex(b, color)};
    collector.DrawLines(Span<const DebugLineVertex>(vertices, 2));
}

inline const AnyShape* BoundingShapeOf(const Registry& registry, entt::entity e) {
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
    return volume != nullptr ? &volume->localShape : nullptr;
}

// Reference-counts a query's outputs on the entity while a system draws it.
inline void HoldQuery(Registry& registry, entt::entity e, QueryType type, bool active) {
    AddRemoveOrRefComponentsForQuery(registry, e, type, active, true);
}

template <typename T> void HoldComponent(Registry& registry, entt::entity e, bool active) {
    if (active) {
        ecs::AddOrIncRefComponent<T>(registry, e);
    } else {
        ecs::DecRefComponent<T>(registry, e);
    }
}

inline DebugDrawSystem Describe(const char* name, const char* description, float priority) {
    DebugDrawSystem system;
    system.name = name;
    system.description = description;
    system.priority = priority;
    return system;
}

inline DebugDrawSystem Local(const char* name, const char* description, float priority,
                             DebugDrawSystem::EntityDrawFn draw) {
    DebugDrawSystem system = Describe(name, description, priority);
    system.drawLocal = std::move(draw);
    return system;
}

inline DebugDrawSystem World(const char* name, const char* description, float priority,
                             DebugDrawSystem::EntityDrawFn draw) {
    DebugDrawSystem system = Describe(name, description, priority);
    system.drawWorld = std::move(draw);
    return system;
}

// A system that takes what it draws from while it draws an entity.
inline DebugDrawSystem Holding(DebugDrawSystem system, void (*activate)(Registry&, entt::entity, bool)) {
    system.onSetEntityActive = activate;
    return system;
}

// Each group registers its systems in the order of its file; RegisterDebugDrawSystems calls the
// groups in turn.
void RegisterFrameSystems(DebugDrawInternal& d);
void RegisterNodeSystems(DebugDrawInternal& d);
void RegisterSurfaceSystems(DebugDrawInternal& d);
void RegisterRodSystems(DebugDrawInternal& d);
void RegisterColliderSystems(DebugDrawInternal& d);
void RegisterContactSystems(DebugDrawInternal& d);
void RegisterSampleHierarchySystems(DebugDrawInternal& d);
void RegisterArticulatedSystems(DebugDrawInternal& d);

} // namespace tarvo::debug_draw_systems
