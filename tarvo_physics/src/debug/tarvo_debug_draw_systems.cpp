/*
 * Maps signed distances to packed colours and fills a debug draw with the catalogue's systems, one
 * registration helper per group before a single finalising call. InitializeOnce is a separate step
 * for a scene registry and adds the catalogue's own two components.
 */
#include "debug/tarvo_debug_draw_systems.h"

#include <algorithm>
#include <cmath>

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo {

using debug_draw_systems::kOpaqueBlue;
using debug_draw_systems::kOpaqueRed;
using debug_draw_systems::kWhite;

uint32_t SignedDistanceColor(float value, float minValue, float maxValue) {
    if (value == -INFINITY) {
        return kOpaqueBlue;
    }
    if (value == INFINITY) {
        return kOpaqueRed;
    }
    // An unbounded range has no scale for finite values: they take the ramp's middle, as does NaN.
    if (std::isnan(value) || !std::isfinite(minValue) || !std::isfinite(maxValue)) {
        return kWhite;
    }
    const float m = std::max(std::fabs(minValue), std::fabs(maxValue));
    // An all-zero range would divide by zero below, and 0 / 0 gives a NaN that has no integer
    // value.
    if (m == 0.0f) {
        return kWhite;
    }
    // For the range [-2, 4], m is 4: value 1 gives 191.25, truncated to 191, hence 0xFFBFBFFF;
    // value -2 gives 127 and 0xFFFF7F7F.
    const float ramp = 255.0f - 255.0f * std::fabs(value) / m;
    // Truncated toward zero; a value beyond the range stops at the pure colour.
    const auto t = static_cast<uint32_t>(std::clamp(ramp, 0.0f, 255.0f));
    if (value >= 0.0f) {
        // Alpha is the top byte and red the lowest.
        return 0xFF000000u | (t << 16) | (t << 8) | 0xFFu;
    }
    return 0xFF000000u | (0xFFu << 16) | (t << 8) | t;
}

void RegisterDebugDrawSystems(DebugDrawInternal& debugDraw) {
    debug_draw_systems::RegisterFrameSystems(debugDraw);
    debug_draw_systems::RegisterNodeSystems(debugDraw);
    debug_draw_systems::RegisterSurfaceSystems(debugDraw);
    debug_draw_systems::RegisterRodSystems(debugDraw);
    debug_draw_systems::RegisterColliderSystems(debugDraw);
    debug_draw_systems::RegisterContactSystems(debugDraw);
    debug_draw_systems::RegisterSampleHierarchySystems(debugDraw);
    debug_draw_systems::RegisterArticulatedSystems(debugDraw);
    // Stays last: a system's index is its rank by name, known only once every group is in.
    debugDraw.FinalizeSystems();
}

namespace debug_draw_systems {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<mesh_deformation_local::CInitialPivotTransform>(registry);
    ecs::RegisterComponent<mesh_surface_local::CInitialRootTransform>(registry);
}

} // namespace debug_draw_systems
} // namespace tarvo
