#pragma once

#include <filament/Box.h>
#include <filament/Engine.h>
#include <filament/TransformManager.h>
#include <math/mat4.h>
#include <math/vec3.h>
#include <utils/Entity.h>

namespace tarvo_renderer::detail {

// The entity's world transform; the identity for an entity without a transform component.
inline filament::math::mat4f WorldTransformOf(filament::Engine& engine, utils::Entity entity) {
    const filament::TransformManager& transforms = engine.getTransformManager();
    const auto instance = transforms.getInstance(entity);
    return instance ? transforms.getWorldTransform(instance) : filament::math::mat4f();
}

// Widens [lo, hi] by the eight corners of the box mapped by m (any affine m, scaling included).
inline void WidenByTransformedBox(const filament::math::mat4f& m, const filament::Box& box, filament::math::float3& lo,
                                  filament::math::float3& hi) {
    for (int corner = 0; corner < 8; ++corner) {
        const filament::math::float3 sign((corner & 1) ? 1.0f : -1.0f, (corner & 2) ? 1.0f : -1.0f,
                                          (corner & 4) ? 1.0f : -1.0f);
        const filament::math::float3 p = box.center + sign * box.halfExtent;
        const filament::math::float3 q = (m * filament::math::float4(p, 1.0f)).xyz;
        lo = min(lo, q);
        hi = max(hi, q);
    }
}

} // namespace tarvo_renderer::detail
