// Surfaces, meshes and normals: the simulation and visual meshes, frozen frames, the interior, node and distance-field
// normals, active boundary faces.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

// Colours are packed with alpha in the top byte and red in the lowest, as kOpaqueRed (0xFF0000FF)
// shows, so 0xff800080 is opaque with equal red and blue and no green.
constexpr uint32_t kActiveFaceColor = 0xff800080u;
constexpr float kActiveFaceCornerRadius = 0.006f;
constexpr uint32_t kInteriorColor = 0xff404040u;
// Used for both visual and surface node normals, in the length unit of the positions. DrawNormals
// multiplies the normal by it, so a segment is exactly this long only when the normal has unit
// length.
constexpr float kNodeNormalLength = 0.01f;
constexpr float kSdfNormalLength = 0.005f;

// Shared by the interior and active-face systems. The hold is counted, so switching one of them
// off leaves the positions in place for the other, provided each activation is matched by one
// deactivation.
void ActivateNodePositions(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::NodePositions, active);
}

// Goes through two levels of indices: an active face number picks a triangle in the boundary
// connectivity, and the triangle's three entries pick node positions. Registration asks only for a
// CSimplicialMesh, so everything else is looked up with try_get, and an entity lacking any of it
// draws nothing.
void DrawActiveBoundaryFaces(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto* tets = registry.try_get<CTetrahedralMesh>(e);
    const auto* active = registry.try_get<CActiveBoundaryFaces>(e);
    if (nodes == nullptr || tets == nullptr || tets->mesh == nullptr || active == nullptr ||
        active->_activeFaces.empty()) {
        return;
    }
    // A view over the component's floats, not a copy. Its size counts points, not floats: 12
    // floats give 4 points, so valid node indices are 0 to 3.
    const Span<const Vec3> points = AsPoints(nodes->nodePositions);
    const std::vector<NdArray<int, 3>>& faces = tets->mesh->GetBoundaryFacesConnectivity();
    const auto inRange = [&points](int node) { return node >= 0 && static_cast<size_t>(node) < points.size(); };
    for (const int32_t f : active->_activeFaces) {
        // A face or node the lists do not hold is left out.
        if (f < 0 || static_cast<size_t>(f) >= faces.size()) {
            continue;
        }
        const NdArray<int, 3>& face = faces[static_cast<size_t>(f)];
        // One bad corner drops the whole triangle, since its edges and spheres would need a
        // position that cannot be read.
        if (!inRange(face[0]) || !inRange(face[1]) || !inRange(face[2])) {
            continue;
        }
        const Vec3& a = points[static_cast<size_t>(face[0])];
        const Vec3& b = points[static_cast<size_t>(face[1])];
        const Vec3& c = points[static_cast<size_t>(face[2])];
        DrawSegment(collector, a, b, kActiveFaceColor);
        DrawSegment(collector, b, c, kActiveFaceColor);
        DrawSegment(collector, c, a, kActiveFaceColor);
        // Walks pointers so that the three positions are not copied. A corner shared by several
        // active faces gets one sphere from each of them, just as a shared edge is drawn once per
        // face.
        for (const Vec3* p : {&a, &b, &c}) {
            collector.DrawSphere({*p, kActiveFaceCornerRadius, kActiveFaceColor});
        }
    }
}

void ActivateSurfacePositions(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::SurfaceNodePositions, active);
}

// The surface node positions when there are any.
const CQuerySurfaceNodePositions* SurfacePositionsOf(const Registry& registry, entt::entity e) {
    // An empty array is reported as null too, so callers have a single test to make. The pointer
    // refers to storage in the registry and is meant for use within the current draw.
    const auto* surface = registry.try_get<CQuerySurfaceNodePositions>(e);
    return surface != nullptr && !surface->positions.empty() ? surface : nullptr;
}

// Joins the queried positions with the edge list of the surface mesh, whose entries index those
// positions. The caller chooses the placement: identity when drawing in the actor frame, a frozen
// frame when drawing in the world.
void DrawSurfaceWireframe(const Registry& registry, entt::entity e, uint32_t color, const TransformRT& transform,
                          DebugDrawCollector& collector) {
    const auto* surface = SurfacePositionsOf(registry, e);
    // get requires the component to exist, which the CSurfaceMesh filter in both registrations
    // ensures. The mesh pointer inside it may still be null and is tested below.
    const auto& mesh = registry.get<CSurfaceMesh>(e).mesh;
    if (surface != nullptr && mesh != nullptr) {
        collector.DrawIndexedLines(AsPoints(surface->positions), AsEdges(mesh->GetEdges()), color, transform);
    }
}

void DrawMeshSurface(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // The colour component is optional; an actor without one is drawn in the default mesh colour.
    const auto* color = registry.try_get<CMeshColor>(e);
    DrawSurfaceWireframe(registry, e, color != nullptr ? color->value : CMeshColor::kDefaultMeshColor, TransformRT{},
                         collector);
}

void ActivateMeshSurfaceLocal(Registry& registry, entt::entity e, bool active) {
    if (active) {
        const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
        // Replacing matters because deactivation leaves the old frame on the entity, so a second
        // activation must overwrite it. If the root is at (1,0,0) now and later moves to (4,0,0),
        // the mesh is still drawn around (1,0,0).
        registry.emplace_or_replace<mesh_surface_local::CInitialRootTransform>(
            e, TransformRT{root.rotation, root.translation});
    }
    HoldQuery(registry, e, QueryType::SurfaceNodePositions, active);
}

// The whole surface, closed ones included, placed where the root frame was at activation.
void DrawMeshSurfaceLocal(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // The frame exists only once the system has been activated on this entity; before that nothing
    // is drawn.
    if (const auto* frozen = registry.try_get<mesh_surface_local::CInitialRootTransform>(e)) {
        DrawSurfaceWireframe(registry, e, kWhite, frozen->value, collector);
    }
}

void ActivateVisualMesh(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::VisualNodePositions, active);
}

void DrawVisualMesh(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* positions = registry.try_get<CQueryVisualNodePositions>(e);
    const auto& mesh = registry.get<CVisualMesh>(e).mesh;
    // Positions are flat, three floats per node, so a mesh of 100 nodes needs exactly 300. Any
    // other count skips the drawing, because the edges could then index past the positions. The
    // cast comes before the multiplication so that the product is not computed in int.
    if (positions == nullptr || mesh == nullptr ||
        positions->positions.size() != 3 * static_cast<size_t>(mesh->GetNumNodes())) {
        return;
    }
    collector.DrawIndexedLines(AsPoints(positions->positions), AsEdges(mesh->GetEdges()), kWhite, TransformRT{});
}

// One red segment of the given length along each normal, from its point.
void DrawNormals(Span<const Vec3> points, Span<const Vec3> normals, float length, DebugDrawCollector& collector) {
    // The batch holds 128 vertices, or 64 segments, and its destructor sends the remainder. With
    // 100 normals, the 65th segment triggers a flush of 128 vertices and the last 72 go out on
    // return.
    LineBatch lines(collector);
    // Stops at the shorter list, so neither span is read past its end; empty input draws nothing.
    for (size_t i = 0; i < std::min(points.size(), normals.size()); ++i) {
        lines.Segment(points[i], AddScaled(points[i], length, normals[i]), kOpaqueRed);
    }
}

// Drawing needs both outputs, so both are held and released with the same flag. Releasing only one
// would leave the other's count raised.
void ActivateVisualNormals(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::VisualNodePositions, active);
    HoldQuery(registry, e, QueryType::VisualNodeNormals, active);
}

void DrawVisualNormals(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* positions = registry.try_get<CQueryVisualNodePositions>(e);
    const auto* normals = registry.try_get<CQueryVisualNodeNormals>(e);
    // Both arrays hold three floats per node, so equal float counts mean one normal for each
    // position. On a mismatch nothing is drawn, rather than pairing normals with the wrong nodes.
    if (positions == nullptr || positions->positions.empty() || normals == nullptr ||
        normals->normals.size() != positions->positions.size()) {
        return;
    }
    DrawNormals(AsPoints(positions->positions), AsPoints(normals->normals), kNodeNormalLength, collector);
}

// The rigid pivot's world frame now: the root frame after the pivot's frame in the actor.
TransformRT PivotWorldFrame(const Registry& registry, entt::entity e) {
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    // The right-hand frame applies first: pivot to actor, then actor to world. Without rotations,
    // a root at (1,0,0) and a pivot at (0,2,0) give (1,2,0).
    return TransformRT{root.rotation, root.translation} * registry.get<CRigidTransformEval>(e).value;
}

void ActivateMeshDeformationLocal(Registry& registry, entt::entity e, bool active) {
    if (active) {
        // Stores the product of root and pivot, not the root alone, because drawing later cancels
        // the current pivot against it. A new activation overwrites the earlier frame.
        registry.emplace_or_replace<mesh_deformation_local::CInitialPivotTransform>(e, PivotWorldFrame(registry, e));
    }
    HoldQuery(registry, e, QueryType::NodePositions, active);
}

// The boundary with the pivot held where it was at activation: the current pivot frame is mapped
// onto the frozen one, so only the deformation moves the drawing.
void DrawMeshDeformationLocal(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* frozen = registry.try_get<mesh_deformation_local::CInitialPivotTransform>(e);
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (frozen == nullptr || nodes == nullptr || nodes->nodePositions.empty() || mesh == nullptr) {
        return;
    }
    // The inverse takes actor-frame points into the current pivot's frame, and the frozen frame
    // then takes them to the world. With translations only, a frozen pivot at (1,2,0) and a
    // current one at (0,5,0) give (1,-3,0), so a node at the pivot still lands on (1,2,0). The
    // current root plays no part, as the node positions are already relative to it.
    const TransformRT placement = frozen->value * registry.get<CRigidTransformEval>(e).value.Inverse();
    // Boundary edges are paired here with the positions of the volume mesh's nodes, not with the
    // separate surface node list.
    collector.DrawIndexedLines(AsPoints(nodes->nodePositions), AsEdges(mesh->GetBoundaryEdges()), kWhite, placement);
}

void DrawMeshInterior(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (nodes == nullptr || nodes->nodePositions.empty() || mesh == nullptr) {
        return;
    }
    // Takes the edges of the whole mesh, where the freeze-pivot drawing takes the boundary edges
    // alone.
    collector.DrawIndexedLines(AsPoints(nodes->nodePositions), AsEdges(mesh->GetEdges()), kInteriorColor,
                               TransformRT{});
}

void ActivateNodeNormals(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::SurfaceNodePositions, active);
    HoldQuery(registry, e, QueryType::SurfaceNodeNormals, active);
}

void DrawNodeNormals(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* surface = SurfacePositionsOf(registry, e);
    const auto* normals = registry.try_get<CQuerySurfaceNodeNormals>(e);
    // SurfacePositionsOf has already ruled out empty positions, so matching sizes also mean that
    // there are normals to draw.
    if (surface == nullptr || normals == nullptr || normals->normals.size() != surface->positions.size()) {
        return;
    }
    DrawNormals(AsPoints(surface->positions), AsPoints(normals->normals), kNodeNormalLength, collector);
}

void ActivateSdfNormals(Registry& registry, entt::entity e, bool active) {
    // Counts references on the component directly instead of going through a QueryType; points and
    // normals arrive together in it.
    HoldComponent<CQuerySdfSurface>(registry, e, active);
}

void DrawSdfNormals(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* sdf = registry.try_get<CQuerySdfSurface>(e);
    // Two empty arrays pass this test, and DrawNormals then has nothing to loop over.
    if (sdf == nullptr || sdf->points.size() != sdf->normals.size()) {
        return;
    }
    DrawNormals(AsPoints(sdf->points), AsPoints(sdf->normals), kSdfNormalLength, collector);
}

void RegisterDebugDrawSystem_MeshSurface(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Mesh", "Draw wireframe triangles for the boundary of the actor's volume mesh.", 0.0f,
                      &DrawMeshSurface),
                &ActivateSurfacePositions),
        entt::get<CSurfaceMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_MeshSurfaceLocal(DebugDrawInternal& d) {
    // Registered as a world drawing because the frozen frame already takes the points to the
    // world; a local drawing would have the actor's current root applied as well. CRootTransform
    // is in the filter because activation reads it with get.
    d.RegisterSystem(Holding(World("Actor Mesh (freeze root)",
                                   "Draw a wireframe mesh for the surface of the actor, but freeze the actor's root\n"
                                   "transform wherever it is. This lets you see how the actor is moving in\n"
                                   "local-space (if at all).",
                                   0.0f, &DrawMeshSurfaceLocal),
                             &ActivateMeshSurfaceLocal),
                     entt::get<CSurfaceMesh, CRootTransform, TagSoftActor>);
}

void RegisterDebugDrawSystem_VisualMesh(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Visual Mesh",
                                   "Draw wireframe triangles for the actor's visual mesh (high res mesh mapped to the "
                                   "simulation mesh).",
                                   0.0f, &DrawVisualMesh),
                             &ActivateVisualMesh),
                     entt::get<CVisualMesh>);
}

void RegisterDebugDrawSystem_VisualNormals(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Visual Normals", "Draw a line for the normal of each vertex in the actor's visual mesh.",
                      0.0f, &DrawVisualNormals),
                &ActivateVisualNormals),
        entt::get<CVisualMesh>);
}

void RegisterDebugDrawSystem_MeshDeformationLocal(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(World("Actor Mesh (freeze pivot)",
                                   "Draw a wireframe mesh for the surface of the actor, but freeze the actor's\n"
                                   "\"rigid pivot\" wherever it is. This lets you see how the actor is deforming\n"
                                   "independent of any global rotation or translation.",
                                   0.0f, &DrawMeshDeformationLocal),
                             &ActivateMeshDeformationLocal),
                     entt::get<CSimplicialMesh, CRootTransform, CRigidTransformEval, TagSoftActor>);
}

void RegisterDebugDrawSystem_MeshInterior(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Mesh Interior",
                      "Draw wireframe triangles for all the elements in the actor's volume mesh, including "
                      "the interior.",
                      1.0f, &DrawMeshInterior),
                &ActivateNodePositions),
        entt::get<CSimplicialMesh>);
}

void RegisterDebugDrawSystem_NodeNormals(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Node Normals",
                                   "Draw a line for the normal of each boundary node on the actor's volume mesh.", 0.0f,
                                   &DrawNodeNormals),
                             &ActivateNodeNormals),
                     entt::get<CSurfaceMesh>);
}

void RegisterDebugDrawSystem_SdfNormals(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor SDF Normals",
                      "Draw lines for the surface normals of an actor's collision SDF (arbitrary sampling).", 0.0f,
                      &DrawSdfNormals),
                &ActivateSdfNormals),
        entt::get<CSdfCollider>);
}

void RegisterDebugDrawSystem_ActiveBoundaryFaces(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Mesh (Active Surface Elements)",
                                   "Draw wireframe triangles for the actor's active boundary faces.", 0.0f,
                                   &DrawActiveBoundaryFaces),
                             &ActivateNodePositions),
                     entt::get<CSimplicialMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

} // namespace

// The one function here visible outside the unnamed namespace. A system added above takes effect
// only once its registration is called from here.
void RegisterSurfaceSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_MeshSurface(d);
    RegisterDebugDrawSystem_MeshSurfaceLocal(d);
    RegisterDebugDrawSystem_VisualMesh(d);
    RegisterDebugDrawSystem_VisualNormals(d);
    RegisterDebugDrawSystem_MeshDeformationLocal(d);
    RegisterDebugDrawSystem_MeshInterior(d);
    RegisterDebugDrawSystem_NodeNormals(d);
    RegisterDebugDrawSystem_SdfNormals(d);
    RegisterDebugDrawSystem_ActiveBoundaryFaces(d);
}

} // namespace tarvo::debug_draw_systems
