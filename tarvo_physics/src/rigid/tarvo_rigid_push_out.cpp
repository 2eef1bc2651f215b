#include "rigid/tarvo_rigid_push_out.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/any_shape.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_simulation.h"

namespace tarvo::rigid {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// A static plane in the world: points x with normal . x = distance lie on it, above it where more.
struct WorldPlane {
    entt::entity entity;
    Vec3 normal;
    float distance;
    // How deep a body may lie below it before it is moved out.
    float allowedDepth;
};

float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The scene's static planes with a unit normal, by entity, so that the bodies meet them in one
// order; into a list kept by the caller, so that a warmed-up step allocates nothing.
void CollectStaticPlanes(const Registry& registry, std::vector<WorldPlane>& planes) {
    planes.clear();
    const auto view = registry.view<const CPlaneCollider, const CRootTransform, const TagStaticActor>();
    for (const entt::entity entity : view) {
        const CPlaneCollider& collider = view.get<const CPlaneCollider>(entity);
        const CRootTransform& root = view.get<const CRootTransform>(entity);
        const Vec3 n = root.worldFromLocal.TransformVector(collider.value.normal);
        const float length = std::sqrt(Dot(n, n));
        if (!(std::fabs(length - 1.0f) < 1e-3f)) {
            continue;
        }
        const Vec3 t{root.worldFromLocal.translation[0], root.worldFromLocal.translation[1],
                     root.worldFromLocal.translation[2]};
        const ContactParams* params = registry.try_get<ContactParams>(entity);
        const ContactParams contact = params != nullptr ? *params : ContactParams{};
        const float band = std::max(2.0f * contact.penaltySmoothingHalfDistance, contact.penaltyThresholdDefault);
        planes.push_back(WorldPlane{entity, n, collider.value.distance + Dot(n, t), band});
    }
    std::sort(planes.begin(), planes.end(), [](const auto& a, const auto& b) { return a.entity < b.entity; });
}

// The sphere about a body's local bounds: its lowest point lies at least as deep as any of the
// body's samples.
struct BoundingSphere {
    Vec3 centre;
    float radius = 0.0f;
};

BoundingSphere SphereAbout(const AnyShape& localVolume) {
    const Aabb box = BoundingAabb(localVolume);
    BoundingSphere sphere;
    float radius2 = 0.0f;
    for (int k = 0; k < 3; ++k) {
        sphere.centre[k] = 0.5f * (box.min[k] + box.max[k]);
        const float half = 0.5f * (box.max[k] - box.min[k]);
        radius2 += half * half;
    }
    sphere.radius = std::sqrt(radius2);
    return sphere;
}

// How deep the sphere's lowest point lies below the plane: a few operations a body and plane.
float BoundsDepth(const BoundingSphere& sphere, const TransformRT& root, const WorldPlane& plane) {
    return plane.distance - (Dot(plane.normal, root.TransformPoint(sphere.centre)) - sphere.radius);
}

// How deep the body's deepest contact sample lies below the plane.
float SampleDepth(const CContactSamples<TimeStep::Current>& samples, const TransformRT& root,
                  const WorldPlane& plane) {
    float deepest = -std::numeric_limits<float>::infinity();
    for (const Vec3& local : samples.positions) {
        const Vec3 x = root.TransformPoint(local);
        deepest = std::max(deepest, plane.distance - Dot(plane.normal, x));
    }
    return deepest;
}

// The body moved up by `depth` along the plane's normal, without the part of its velocity that
// points into the plane.
void MoveOut(Registry& registry, entt::entity body, const WorldPlane& plane, float depth) {
    CRootTransform& root = registry.get<CRootTransform>(body);
    TransformRT moved = root.worldFromLocal;
    for (int k = 0; k < 3; ++k) {
        moved.translation[k] += depth * plane.normal[k];
    }
    SetRootTransform(moved, registry.get<CRigidBodyInertia>(body), root,
                     registry.get<CRigidState<TimeStep::Current>>(body));
    const auto dropInward = [&](Simd<float, 4>& v) {
        const float inward = v[0] * plane.normal[0] + v[1] * plane.normal[1] + v[2] * plane.normal[2];
        if (inward < 0.0f) {
            for (int k = 0; k < 3; ++k) {
                v[k] -= inward * plane.normal[k];
            }
        }
    };
    if (auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(body)) {
        dropInward(velocity->value.vcom);
        velocity->value.isVSymDirty = true;
    }
    if (auto* previous = registry.try_get<CPrevRigidVelocity>(body)) {
        dropInward(previous->linearVelocity);
    }
    InvalidateActorStepHistory(registry, body);
}

} // namespace

void PushBodiesOutOfGroundPlanes(Registry& registry) {
    if (std::as_const(registry).storage<CPlaneCollider>() == nullptr) {
        return;
    }
    thread_local std::vector<WorldPlane> planes;
    CollectStaticPlanes(registry, planes);
    if (planes.empty()) {
        return;
    }
    const auto bodies =
        registry.view<const TagRigidActor, const CRigidBodyInertia, const CBoundingVolume<TimeStep::Current>,
                      const CContactSamples<TimeStep::Current>>(
            entt::exclude<TagStaticActor, TagArticulatedLinkActor>);
    for (const entt::entity body : bodies) {
        const auto& samples = bodies.get<const CContactSamples<TimeStep::Current>>(body);
        // A body whose position the user prescribes stays where it is held.
        const auto* held = registry.try_get<CDofPositionsBC>(body);
        if (!registry.all_of<CRootTransform, CRigidState<TimeStep::Current>>(body) ||
            (held != nullptr && !held->dofIndices.empty())) {
            continue;
        }
        const AnyShape& volume = bodies.get<const CBoundingVolume<TimeStep::Current>>(body).localShape;
        const BoundingSphere sphere = SphereAbout(volume);
        for (const WorldPlane& plane : planes) {
            const TransformRT& root = registry.get<CRootTransform>(body).worldFromLocal;
            if (!(BoundsDepth(sphere, root, plane) > plane.allowedDepth)) {
                continue;
            }
            const float depth = SampleDepth(samples, root, plane);
            if (depth > plane.allowedDepth && std::isfinite(depth)) {
                MoveOut(registry, body, plane, depth);
            }
        }
    }
}

} // namespace tarvo::rigid
