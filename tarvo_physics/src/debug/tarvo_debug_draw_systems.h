#pragma once

#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/transform.h"

// The catalogue of debug-draw systems every scene's debug draw holds: what each draws, from which
// components, and the components of its own that some keep on the entities they draw.
namespace tarvo {

class DebugDrawInternal;

namespace mesh_surface_local {
// The entity's root transform when "Actor Mesh (freeze root)" started drawing it.
struct CInitialRootTransform {
    TransformRT value;
};
} // namespace mesh_surface_local

namespace mesh_deformation_local {
// The world frame of the entity's rigid pivot when "Actor Mesh (freeze pivot)" started drawing it.
struct CInitialPivotTransform {
    TransformRT value;
};
} // namespace mesh_deformation_local

// Registers the catalogue's 50 systems, then finalises the debug draw, so that the systems'
// indices are their positions in the byte order of their names. Once per debug draw.
void RegisterDebugDrawSystems(DebugDrawInternal& debugDraw);

// The colour of a signed distance within the range of its set: white at 0, towards opaque red for
// positive and opaque blue for negative values, both signs scaled by the larger magnitude of the
// range (so the side of smaller magnitude never reaches the pure colour). Minus infinity is blue,
// plus infinity red; every other value is white when the range is not finite or is all zeros, and
// one outside the range is clamped to the pure colour.
uint32_t SignedDistanceColor(float value, float minValue, float maxValue);

namespace debug_draw_systems {

// Registers the two components of the catalogue with a scene registry whose component table is
// still open: CInitialPivotTransform, then CInitialRootTransform.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace debug_draw_systems
} // namespace tarvo
