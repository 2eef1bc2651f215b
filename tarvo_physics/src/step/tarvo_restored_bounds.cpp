#include "contact/tarvo_restored_bounds.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "actor/tarvo_discretization.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_contact.h"
#include "shell/tarvo_shell_assembly.h"
#include "soft/tarvo_soft.h"

namespace tarvo::contact {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Volume = CBoundingVolume<TimeStep::Current>;

// Whether the restored box holds the one rebuilt from the nodes, each corner of it within a
// millimetre and a percent of its largest half extent. A larger box only widens the contact
// search; the box the body was made with is one.
bool Holds(const AnyShape& restored, const AnyShape& rebuilt) {
    const Obb* a = std::get_if<Obb>(&restored);
    const Obb* b = std::get_if<Obb>(&rebuilt);
    if (a == nullptr || b == nullptr) {
        return a == nullptr && b == nullptr;
    }
    const float largest = std::max({b->halfExtents[0], b->halfExtents[1], b->halfExtents[2]});
    const float slack = 1e-3f + 1e-2f * largest;
    const NdArray<Simd<float, 4>, 3>& r = a->transform.rotation;
    for (int corner = 0; corner < 8; ++corner) {
        float d[3];
        for (int k = 0; k < 3; ++k) {
            const float side = (corner >> k) & 1 ? 1.0f : -1.0f;
            d[k] = b->transform.translation[k] + side * b->halfExtents[k] - a->transform.translation[k];
        }
        for (int k = 0; k < 3; ++k) {
            // The corner in the restored box's axes, l = R^T d; written so that NaN fails.
            const float l = d[0] * r[0][k] + d[1] * r[1][k] + d[2] * r[2][k];
            if (!(std::abs(l) <= a->halfExtents[k] + slack)) {
                return false;
            }
        }
    }
    return true;
}

// The volume the step's bounds update gives the actor at its current nodes; false for kinds it
// does not bound from their own nodes (skins, rods that touch through a tube).
bool RebuiltVolume(const Registry& registry, entt::entity e, Volume& out) {
    const auto* displacement = registry.try_get<CFinalDisplacementRef<TimeStep::Current>>(e);
    if (displacement == nullptr || displacement->data == nullptr || registry.all_of<TagCompoundActor>(e)) {
        return false;
    }
    const auto* pointCloud = registry.try_get<CPointCloudColliderParams>(e);
    if (registry.all_of<TagSoftActor>(e)) {
        const auto* collider = registry.try_get<CColliderInfo>(e);
        const auto* mesh = registry.try_get<CTetrahedralMesh>(e);
        if (collider == nullptr || mesh == nullptr || mesh->mesh == nullptr) {
            return false;
        }
        soft::UpdateBounds<TimeStep::Current>(*collider, *mesh, *displacement, out);
        return true;
    }
    if (registry.all_of<TagShellActor>(e)) {
        const auto* mesh = registry.try_get<CTriangularMesh>(e);
        if (mesh == nullptr || mesh->mesh == nullptr) {
            return false;
        }
        shell::UpdateBounds<TimeStep::Current>(entt::get<TagShellActor>, *mesh, *displacement, pointCloud, out);
        return true;
    }
    if (registry.all_of<TagRodActor>(e) && !registry.all_of<CFemSurfaceDiscretization>(e)) {
        const auto* polyline = registry.try_get<CPolylineMesh>(e);
        if (polyline == nullptr) {
            return false;
        }
        rod::UpdateBounds<TimeStep::Current>(entt::get<TagRodActor>, entt::exclude<CFemSurfaceDiscretization>,
                                             *polyline, *displacement, pointCloud, out);
        return true;
    }
    return false;
}

} // namespace

void GrowBoundingVolumeToItsNodes(Registry& registry, entt::entity e) {
    Volume* current = registry.try_get<Volume>(e);
    Volume rebuilt;
    if (current != nullptr && RebuiltVolume(registry, e, rebuilt) && !Holds(current->localShape, rebuilt.localShape)) {
        current->localShape = rebuilt.localShape;
    }
}

void RebuildStrayBoundingVolumes(Registry& registry) {
    for (const entt::entity e : registry.view<TagDeformableActor, Volume>()) {
        Volume rebuilt;
        Volume& current = registry.get<Volume>(e);
        if (!RebuiltVolume(registry, e, rebuilt) || Holds(current.localShape, rebuilt.localShape)) {
            continue;
        }
        TARVO_LOG_WARNING(
            "The restored bounding volume of actor \"%s\" did not hold its nodes; it was rebuilt from them.",
            ActorNameForMessages(registry, e).c_str());
        current.localShape = rebuilt.localShape;
    }
}

} // namespace tarvo::contact
