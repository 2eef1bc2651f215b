// Articulated actors: the pose controller's target pose, spatial tendons and linear transmissions.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

// Draws an articulated actor's controller target, spatial tendons and linear transmissions as
// three world-space systems. Each draw callback reads the registry, gathers a varying number of
// records into a vector over a small arena, and passes spans of them to the collector or a shared
// drawing helper. The view named at registration guarantees the components fetched with get; what
// may be absent is fetched with try_get or tested for null. RegisterArticulatedSystems adds all
// three to one debug draw.
constexpr uint32_t kTargetPoseColor = 0xA040FF40u;

// The links' surface meshes at the pose controller's target.
void DrawArticulatedTargetPose(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // Tested before it sizes the vector: a negative count cast to size_t would ask for an enormous
    // allocation.
    const int32_t numLinks = registry.get<CArticulatedProps>(e).numLinks;
    if (numLinks <= 0) {
        return;
    }
    // Declared ahead of the vector that allocates from it: locals are destroyed in reverse order,
    // and the vector must give its memory back while the arena still exists.
    InlineFiloAllocator<4096> arena;
    std::vector<TransformRT, StlAllocator<TransformRT>> targets(static_cast<size_t>(numLinks), TransformRT{},
                                                                StlAllocator<TransformRT>(&arena));
    Error error;
    articulated::compound::GetTargetLinkTransforms(registry, e, Span<TransformRT>(targets.data(), targets.size()),
                                                   error);
    if (!error.IsOK()) {
        return;
    }
    // Target i belongs to member i of the group, so the drawing is right only while actors lists
    // the links in link order.
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(e).actors;
    // A member beyond the link count has no target to be drawn at.
    for (size_t i = 0; i < std::min(links.size(), targets.size()); ++i) {
        // A link without a mesh is skipped without shifting the rest: if link 1 has none, link 2
        // is still drawn at targets[2].
        const auto* surface = registry.try_get<CSurfaceMesh>(links[i]);
        if (surface != nullptr && surface->mesh != nullptr) {
            const std::vector<Vec3>& vertices = surface->mesh->GetCoordinates();
            // The vertices are in the link's own frame and targets[i] places them; a world
            // callback has no current transform to add.
            collector.DrawIndexedLines(Span<const Vec3>(vertices.data(), vertices.size()),
                                       AsEdges(surface->mesh->GetEdges()), kTargetPoseColor, targets[i]);
        }
    }
}

// The view requires CControllerTarget although the callback does not fetch it directly, so an
// actor without a current target is not visited. Priority -1 draws this after systems of priority
// 0.
void RegisterDebugDrawSystem_ArticulatedTargetPose(DebugDrawInternal& d) {
    d.RegisterSystem(
        World("Articulated Target Pose",
              "Draw wireframe meshes for the links of an articulated actor at the target pose of\nits pose "
              "controller. This visualizes where the controller is trying to move the actor.",
              -1.0f, &DrawArticulatedTargetPose),
        entt::get<CArticulatedProps, CGroupMembers, CControllerTarget<TimeStep::Current>>,
        entt::exclude<TagExcludedFromDebugDraw>);
}

// Every spatial tendon's route, copied into the drawing records: one list sized once for the
// longest route, on the stack for routes of ordinary length, so a collect pass stays off the heap.
void DrawSpatialTendons(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto& transmissions = registry.get<CTransmissions>(e).value;
    size_t longest = 0;
    for (const auto& t : transmissions) {
        if (const auto* tendon = dynamic_cast<const SpatialTendon*>(t.get())) {
            // Routes of 3, 7 and 5 elements give longest = 7, and one vector of 7 then serves each
            // of them in turn.
            longest = std::max(longest, tendon->GetRoutingElements().size());
        }
    }
    InlineFiloAllocator<2048> arena;
    std::vector<TendonRouteElement, StlAllocator<TendonRouteElement>> route(longest, TendonRouteElement{},
                                                                            StlAllocator<TendonRouteElement>(&arena));
    // Must select the same tendons as the measuring pass: the indexed writes below are unchecked
    // and rely on longest covering each route.
    for (const auto& t : transmissions) {
        const auto* tendon = dynamic_cast<const SpatialTendon*>(t.get());
        if (tendon == nullptr) {
            continue;
        }
        // Restarts for each tendon. Records of an earlier, longer route remain from position n on,
        // and the span of n elements leaves them out.
        size_t n = 0;
        for (const RoutingElement& element : tendon->GetRoutingElements()) {
            route[n++] = {element.type == RoutingElementType::LinearJoint, element.index, element.localPosition,
                          element.coefficient};
        }
        DrawTendonRoute(registry, e, Span<const TendonRouteElement>(route.data(), n), collector);
    }
}

// Every linear transmission's terms, copied into the drawing records in the same way.
void DrawLinearTransmissions(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto& transmissions = registry.get<CTransmissions>(e).value;
    size_t longest = 0;
    for (const auto& t : transmissions) {
        // The cast gives null for other kinds of transmission, and for a null pointer too, so one
        // test filters both.
        if (const auto* linear = dynamic_cast<const LinearTransmission*>(t.get())) {
            longest = std::max(longest, linear->terms.size());
        }
    }
    InlineFiloAllocator<1024> arena;
    std::vector<TransmissionTerm, StlAllocator<TransmissionTerm>> terms(longest, TransmissionTerm{},
                                                                        StlAllocator<TransmissionTerm>(&arena));
    for (const auto& t : transmissions) {
        const auto* linear = dynamic_cast<const LinearTransmission*>(t.get());
        if (linear == nullptr) {
            continue;
        }
        size_t n = 0;
        for (const LinearTransmission::Term& term : linear->terms) {
            terms[n++] = {term.jointIndex, term.coefficient};
        }
        // One call per transmission keeps their terms in separate spans. After lists of 4 and 2
        // terms, the second call passes n = 2.
        DrawTransmissionTerms(registry, e, Span<const TransmissionTerm>(terms.data(), n), collector);
    }
}

// The components the tendon and transmission systems read of an articulated actor.
constexpr auto kJointTermComponents =
    entt::get<CTransmissions, CArticulatedLinkTransforms<TimeStep::Current>, CArticulatedBodyShape,
              CArticulatedJointPoseInfo, CArticulatedRestTransforms, CArticulatedReducedPose<TimeStep::Current>>;

void RegisterDebugDrawSystem_SpatialTendon(DebugDrawInternal& d) {
    d.RegisterSystem(
        World("Spatial Tendon",
              "Draw the routed path (line segments + waypoint markers) of spatial tendons on\narticulated actors. "
              "Linear-joint terms contribute a symbolic gizmo: a yellow\nmarker at the joint origin, plus a cyan "
              "axis arrow whose length and sign equal\nthe term's contribution to tendon length (`coefficient * "
              "dofValue`). Revolute\njoints additionally draw a cyan circle of radius `|coefficient|` (the "
              "moment\narm) centered at the joint origin and orthogonal to the joint axis.",
              -1.0f, &DrawSpatialTendons),
        kJointTermComponents, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_LinearTransmission(DebugDrawInternal& d) {
    d.RegisterSystem(
        World("Linear Transmission Terms",
              "Draw a symbolic gizmo for each fixed-joint term of a linear transmission on an\narticulated actor: "
              "a yellow marker at the joint origin, plus a cyan axis arrow whose\nlength and sign equal the "
              "term's contribution to the transmission displacement\n(`coefficient * dofValue`). Revolute joints "
              "additionally draw a cyan circle of radius\n`|coefficient|` (the moment arm) centered at the joint "
              "origin and orthogonal to the\njoint axis. Consecutive term origins are joined by a connecting "
              "polyline.",
              -1.0f, &DrawLinearTransmissions),
        kJointTermComponents, entt::exclude<TagExcludedFromDebugDraw>);
}

} // namespace

// Call once per debug draw: a second call would offer names already taken, which registration
// refuses. The order here does not fix the indices, as FinalizeSystems sorts by name.
void RegisterArticulatedSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_ArticulatedTargetPose(d);
    RegisterDebugDrawSystem_SpatialTendon(d);
    RegisterDebugDrawSystem_LinearTransmission(d);
}

} // namespace tarvo::debug_draw_systems
