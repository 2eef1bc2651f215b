// Colliders: their shapes, point clouds and potential collider pairs.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

// Draws collider shapes, the sample points of point-cloud colliders, and lines between actors that
// may touch. The first two are local callbacks, so their positions stay in the actor's frame and
// the collector places them; the pair lines join two actors with different root transforms and are
// therefore built in world coordinates. PointCloudSampling is a visitor over the kinds of
// discretization: it moves each sample by the displacements of its nodes and skips samples whose
// nodes the displacement array does not hold.
constexpr uint32_t kColliderColor = 0x40808000u;
// With red in the lowest byte this reads red 80, green 00, blue 80, alpha FF: an opaque purple.
// kColliderColor has alpha 40, so it is mostly transparent.
constexpr uint32_t kPotentialPairColor = 0xFF800080u;

// The three tests are independent, not alternatives: an entity draws each collider component it
// has, and nothing when it has none of them.
void DrawCollider(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    if (const auto* box = registry.try_get<CBoxCollider>(e)) {
        collector.DrawOrientedBox(box->value, kColliderColor);
    }
    if (const auto* sphere = registry.try_get<CSphereCollider>(e)) {
        collector.DrawSphere({sphere->value.center, sphere->value.radius, kColliderColor});
    }
    if (const auto* mesh = registry.try_get<CMeshCollider>(e); mesh != nullptr && mesh->collider != nullptr) {
        const MeshColliderBvh<Aabb>& collider = *mesh->collider;
        const std::vector<NdArray<int, 2>>& edges = collider.GetMesh()->GetEdges();
        // The edges come from the mesh but index the collider's own node coordinates, so both must
        // number the nodes alike. The default transform leaves placement to the actor's current
        // transform.
        collector.DrawIndexedLines(collider.GetNodeCoordinates(),
                                   Span<const NdArray<int, 2>>(edges.data(), edges.size()), kColliderColor,
                                   TransformRT{});
    }
}

// The displacements a point-cloud collider's samples follow, and where each node's are.
struct PointCloudSampling {
    // Held by reference, so a sampling object must not outlive the draw callback that builds it.
    const CFinalDisplacementRef<TimeStep::Current>& displacements;
    int32_t floatsPerNode;
    DebugDrawCollector& collector;
    float radius;

    // The displacement of node n, or false when the array does not hold it.
    bool NodeDisplacement(int64_t n, Vec3& out) const {
        // Computed in 64 bits. With 6 floats per node, node 4 starts at 24 and uses floats 24 to
        // 26, so count must be at least 27; further floats of the node are ignored.
        const int64_t offset = n * floatsPerNode;
        if (n < 0 || floatsPerNode < 3 || displacements.data == nullptr || offset + 3 > displacements.count) {
            return false;
        }
        const float* d = displacements.data + offset;
        out = {d[0], d[1], d[2]};
        return true;
    }
    void Sample(const Vec3& position) const { collector.DrawSphere({position, radius, kColliderColor}); }

    void operator()(const FemDiscretization<NodalColliderElement>& fem) const {
        for (const NodalColliderElement& sample : fem.femElements) {
            Vec3 d;
            if (NodeDisplacement(sample.node, d)) {
                Sample(Add(sample.referencePosition, d));
            }
        }
    }

    template <int Q> void operator()(const FemDiscretization<triangular::Pk2DElement<1, Q>>& fem) const {
        // The rule's points as barycentric weights of the three corners.
        const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
        for (const triangular::Pk2DElement<1, Q>& element : fem.femElements) {
            // Each triangle owns three consecutive connectivity entries: element 5 uses 15 to 17.
            // A negative index wraps in the unsigned product, but the next test rejects it before
            // any access.
            const size_t first = 3 * static_cast<size_t>(element.elementIndex);
            if (element.elementIndex < 0 || first + 3 > element.connectivity.size() || rule.size() < size_t(Q)) {
                continue;
            }
            Vec3 d[3];
            bool known = true;
            for (int k = 0; k < 3; ++k) {
                // Stops looking up after the first failure. All three corners are needed, since
                // each contributes to the displacement of every quadrature point.
                known = known && NodeDisplacement(element.connectivity[first + k], d[k]);
            }
            if (!known) {
                continue;
            }
            for (int q = 0; q < Q; ++q) {
                const NdArray<float, 3> l = GetBarycentricCoordinates(rule[size_t(q)]);
                Vec3 p = element.quadraturePositions[q];
                // The point moves by the weighted sum of the corner displacements: with weights of
                // 1/3 and only corner 0 displaced, by (3, 0, 0), it shifts by (1, 0, 0).
                p = AddScaled(p, l[0], d[0]);
                p = AddScaled(p, l[1], d[1]);
                p = AddScaled(p, l[2], d[2]);
                Sample(p);
            }
        }
    }

    template <int Q> void operator()(const FemDiscretization<segment::Pk1DElement<1, Q>>& fem) const {
        for (const segment::Pk1DElement<1, Q>& element : fem.femElements) {
            const int64_t a = element.elementIndex;
            // A nonzero numNodes makes the last segment return to the start: with 8 nodes, element
            // 7 joins nodes 7 and 0. With zero, the second node is simply the next one.
            const int64_t b = element.numNodes != 0 ? (a + 1) % element.numNodes : a + 1;
            Vec3 da;
            Vec3 db;
            if (!NodeDisplacement(a, da) || !NodeDisplacement(b, db)) {
                continue;
            }
            for (int q = 0; q < Q; ++q) {
                Vec3 p = element.quadraturePositions[q];
                // The Gauss point's shape values of the first and second node.
                const float shape0 = segment::GaussRule<Q>::firstNodeShape[q];
                p = AddScaled(p, shape0, da);
                // The two weights add up to 1, so equal end displacements carry the point along
                // unchanged. With shape0 = 0.25, it takes a quarter of da and three quarters of
                // db.
                p = AddScaled(p, 1.0f - shape0, db);
                Sample(p);
            }
        }
    }
};

void DrawPointCloudCollider(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CColliderPointCloudDiscretization& samples = registry.get<CColliderPointCloudDiscretization>(e);
    const PointCloudSampling sampling{registry.get<CFinalDisplacementRef<TimeStep::Current>>(e), samples.numDofsPerNode,
                                      collector, registry.get<CPointCloudColliderParams>(e).radius};
    std::visit(
        [&](const auto& alternative) {
            // The nodal alternative is a plain discretization, while the others are variants
            // themselves and need a second visit. The choice must be made at compile time, because
            // std::visit does not accept a non-variant.
            if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>,
                                         FemDiscretization<NodalColliderElement>>) {
                sampling(alternative);
            } else {
                std::visit(sampling, alternative);
            }
        },
        samples.discretization);
}

// The world centre of an entity's bounding sphere; false when it lacks a volume or a placement.
bool BoundingCenter(const Registry& registry, entt::entity e, Vec3& out) {
    const AnyShape* shape = BoundingShapeOf(registry, e);
    const auto* root = registry.try_get<CRootTransform>(e);
    if (shape == nullptr || root == nullptr) {
        return false;
    }
    const Vec3 local = std::visit(
        [](const auto& s) -> Vec3 {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Sphere>) {
                return s.center;
            } else if constexpr (std::is_same_v<S, Aabb>) {
                return {0.5f * (s.min[0] + s.max[0]), 0.5f * (s.min[1] + s.max[1]), 0.5f * (s.min[2] + s.max[2])};
            } else if constexpr (std::is_same_v<S, Obb>) {
                return Xyz(s.transform.translation);
            } else {
                // The remaining shape has no centre, so the point at distance along its normal is
                // used: normal (0, 1, 0) and distance 2 give (0, 2, 0).
                return {s.normal[0] * s.distance, s.normal[1] * s.distance, s.normal[2] * s.distance};
            }
        },
        *shape);
    // The shape is in local coordinates, so the root transform is applied last. The output is
    // written only on success.
    out = root->worldFromLocal.TransformPoint(local);
    return true;
}

// Adds a line from center to each listed partner of one contact type. Two visited actors that list
// each other each add the segment, so it is then drawn twice.
template <ContactType T>
void AddPotentialPairs(const Registry& registry, entt::entity e, const Vec3& center, LineBatch& lines) {
    const auto* partners = registry.try_get<CPotentialColliders<T>>(e);
    if (partners == nullptr) {
        return;
    }
    for (const entt::entity partner : partners->value) {
        // A partner without a volume or a placement has no centre to join.
        Vec3 other;
        if (BoundingCenter(registry, partner, other)) {
            lines.Segment(center, other, kPotentialPairColor);
        }
    }
}

void DrawPotentialColliders(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    Vec3 center;
    if (!BoundingCenter(registry, e, center)) {
        return;
    }
    LineBatch lines(collector);
    AddPotentialPairs<ContactType::Async>(registry, e, center, lines);
    AddPotentialPairs<ContactType::Sync>(registry, e, center, lines);
}

void RegisterDebugDrawSystem_Collider(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Actor Collider", "Draw a wireframe representing the current collider of the actor", 0.0f, &DrawCollider),
        entt::get<CColliderInfo>);
}

void RegisterDebugDrawSystem_PointCloudCollider(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Point Cloud Collider",
              "Draw spheres at collider sample points of point-cloud colliders, sized by the collider radius", 0.0f,
              &DrawPointCloudCollider),
        entt::get<TagUsePointCloudContact, CPointCloudColliderParams, CColliderPointCloudDiscretization,
                  CFinalDisplacementRef<TimeStep::Current>>);
}

// Names CRootTransform itself, because registration adds it only for local callbacks. This covers
// the visited actor, not its partners, which BoundingCenter still has to check.
void RegisterDebugDrawSystem_PotentialColliders(DebugDrawInternal& d) {
    d.RegisterSystem(World("Potential Colliders", "Draw a purple line between pairs of actors in potential contact",
                           0.0f, &DrawPotentialColliders),
                     entt::get<CRootTransform, CBoundingVolume<TimeStep::Current>, TagUseContact>);
}

} // namespace

void RegisterColliderSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_Collider(d);
    RegisterDebugDrawSystem_PointCloudCollider(d);
    RegisterDebugDrawSystem_PotentialColliders(d);
}

} // namespace tarvo::debug_draw_systems
