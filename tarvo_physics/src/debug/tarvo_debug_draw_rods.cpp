// Rods: the deformed centre line and the element frames.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

constexpr uint32_t kRodPolylineColor = 0xff00a5ffu;
constexpr float kRodFrameAxisLength = 0.05f;

// Calls segment(first node's position, j) for every element j of the rod, with the node positions
// deformed by the Current displacements (the fourth value of each node's four is its twist).
template <typename SegmentFn>
void ForEachRodElement(const Registry& registry, entt::entity e, const SegmentFn& segment) {
    const CPolylineMesh& polyline = registry.get<CPolylineMesh>(e);
    const RodPose& pose = registry.get<CRodPose<TimeStep::Current>>(e).value;
    const size_t n = polyline.nodes.size();
    if (n < 2 || pose.displacements.Size() < 4 * static_cast<int64_t>(n)) {
        return;
    }
    const float* d = pose.displacements.Data();
    const auto deformed = [&](size_t i) { return Add(polyline.nodes[i], Vec3{d[4 * i], d[4 * i + 1], d[4 * i + 2]}); };
    const size_t elements = polyline.isClosedLoop ? n : n - 1;
    for (size_t j = 0; j < elements; ++j) {
        segment(deformed(j), deformed((j + 1) % n), j);
    }
}

void DrawRodPolyline(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    ForEachRodElement(registry, e, [&collector](const Vec3& a, const Vec3& b, size_t) {
        DrawSegment(collector, a, b, kRodPolylineColor);
    });
}

void DrawRodElementFrameAxes(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const DynamicArray<Vec3>& axes = registry.get<CRodPose<TimeStep::Current>>(e).value.frameAxes;
    ForEachRodElement(registry, e, [&](const Vec3& a, const Vec3&, size_t j) {
        // An element without an axis has nothing to show.
        if (j < axes.size()) {
            DrawSegment(collector, a, AddScaled(a, kRodFrameAxisLength, axes[j]), kOpaqueRed);
        }
    });
}

void RegisterDebugDrawSystem_RodPolyline(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Rod Actor Polyline", "Draw deformed polyline centerline for rod actors", 0.0f, &DrawRodPolyline),
        entt::get<CPolylineMesh, TagRodActor, CRodPose<TimeStep::Current>>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_RodElementFrameAxes(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Rod Element Frame Axes", "Draw local frame axes for rod elements to visualize twisting state", 0.0f,
              &DrawRodElementFrameAxes),
        entt::get<CPolylineMesh, TagRodActor, CRodPose<TimeStep::Current>>, entt::exclude<TagExcludedFromDebugDraw>);
}

} // namespace

void RegisterRodSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_RodPolyline(d);
    RegisterDebugDrawSystem_RodElementFrameAxes(d);
}

} // namespace tarvo::debug_draw_systems
