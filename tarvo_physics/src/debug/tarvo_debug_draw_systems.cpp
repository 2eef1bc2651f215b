#include "debug/tarvo_debug_draw_systems.h"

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
#include "constraints/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "context/tarvo_shape.h"
#include "debug/tarvo_debug_draw.h"
#include "debug/tarvo_debug_draw_joint_terms.h"
#include "deformable/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rom/tarvo_soft_rom_components.h"
#include "scene/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace {

using Registry = DebugDrawRegistry;
using Vec3 = NdArray<float, 3>;

// ---- colours (packed RGBA, red in the lowest byte) and sizes

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kOpaqueRed = 0xFF0000FFu;
constexpr uint32_t kOpaqueBlue = 0xFFFF0000u;
constexpr uint32_t kOpaqueCyan = 0xFFFFFF00u;
constexpr uint32_t kOpaqueMagenta = 0xFFFF00FFu;

constexpr float kRootAxesLength = 0.05f;
constexpr uint32_t kInertiaColor = 0xff00a5ffu;
constexpr float kInertiaLongestAxis = 0.1f;
constexpr float kInertiaSphereRadius = 0.006f;
constexpr uint32_t kAabbLocalColor = 0xff808080u;
constexpr uint32_t kAabbWorldColor = 0xff80ff80u;
constexpr uint32_t kAabbConservativeColor = 0xff3399ffu;
constexpr uint32_t kCompoundAabbColor = 0xff8080ffu;
constexpr uint32_t kIslandAabbColor = 0xffff8080u;
constexpr uint32_t kIslandConservativeColor = 0xffff33ffu;

constexpr uint32_t kColliderColor = 0x40808000u;
constexpr uint32_t kPotentialPairColor = 0xFF800080u;

constexpr float kContactSampleRadius = 0.0005f;
constexpr uint32_t kContactSampleColor = 0xFF808080u;
constexpr float kForceScale = 20.0f;
constexpr float kNormalScale = 0.005f;
constexpr float kContactPositionRadius = 0.0004f;
constexpr float kPointVelocityScale = 0.1f;
constexpr float kRigidVelocityScale = 0.05f;
constexpr float kSdfDistanceRadius = 0.004f;

constexpr uint32_t kBcNodeColor = 0xff00ff00u;
constexpr float kBcCubeHalfExtent = 0.002f;
// The energy above the undeformed mesh's at which the wireframe turns fully red.
constexpr float kElasticEnergyRange = 0.1f;
constexpr float kQuadraturePointRadius = 0.0004f;
// The Frobenius norm of the identity: an undeformed element.
constexpr float kUndeformedGradientNorm = 1.7320508f;
constexpr uint32_t kActiveFaceColor = 0xff800080u;
constexpr float kActiveFaceCornerRadius = 0.006f;
constexpr uint32_t kInteriorColor = 0xff404040u;
constexpr float kNodeNormalLength = 0.01f;
constexpr float kSdfNormalLength = 0.005f;
constexpr uint32_t kRodPolylineColor = 0xff00a5ffu;
constexpr float kRodFrameAxisLength = 0.05f;
constexpr uint32_t kTargetPoseColor = 0xA040FF40u;

constexpr uint32_t kBshNodeAtDepthColor = 0x8066B2FFu;
constexpr uint32_t kBshShallowLeafColor = 0x80FFB266u;
constexpr int kNumBshLevels = 10;
constexpr float kSampleMeshSphereRadius = 0.01f;

// ---- small helpers

Vec3 Xyz(const Simd<float, 4>& v) {
    return {v[0], v[1], v[2]};
}
Vec3 Add(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec3 AddScaled(const Vec3& a, float s, const Vec3& b) {
    return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]};
}
Vec3 PointAt(Span<const float> xyz, size_t i) {
    return {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
}
DebugLineVertex Vertex(const Vec3& p, uint32_t color) {
    return {p[0], p[1], p[2], color};
}

// A flat list of 3 floats per point, as points.
Span<const Vec3> AsPoints(const DynamicArray<float>& xyz) {
    return Span<const Vec3>(reinterpret_cast<const Vec3*>(xyz.data()), xyz.size() / 3);
}
Span<const NdArray<int, 2>> AsEdges(const std::vector<NdArray<int, 2>>& edges) {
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

void DrawSegment(DebugDrawCollector& collector, const Vec3& a, const Vec3& b, uint32_t color) {
    const DebugLineVertex vertices[2] = {Vertex(a, color), Vertex(b, color)};
    collector.DrawLines(Span<const DebugLineVertex>(vertices, 2));
}

const AnyShape* BoundingShapeOf(const Registry& registry, entt::entity e) {
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
    return volume != nullptr ? &volume->localShape : nullptr;
}

bool IsPlane(const AnyShape& shape) {
    return std::holds_alternative<Plane>(shape);
}

// ---- frames, inertia and boxes

void DrawActorRootTransform(const Registry&, entt::entity, DebugDrawCollector& collector) {
    collector.DrawAxes(TransformRT{}, kRootAxesLength);
}

void DrawActorRigidPivotEvalPoint(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const std::shared_ptr<const SimplicialMesh>& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (mesh == nullptr) {
        return;
    }
    const Aabb& box = mesh->GetAabb();
    const float length = std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]});
    collector.DrawAxes(registry.get<CRigidTransformEval>(e).value, length);
}

void DrawActorRigidBodyInertia(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CRigidBodyInertia& body = registry.get<CRigidBodyInertia>(e);
    // Stored by columns; the tensor is symmetric, so row i column j is column j's entry i.
    const Matrix3Columns& I = body.inertia;
    const Simd<float, 4> diagonal{I[0][0], I[1][1], I[2][2], 0.0f};
    const Simd<float, 4> offDiagonal{I[1][0], I[2][0], I[2][1], 0.0f};
    bool allZero = true;
    for (int i = 0; i < 3; ++i) {
        allZero = allZero && diagonal[i] == 0.0f && offDiagonal[i] == 0.0f;
    }
    if (allZero) {
        return;
    }
    Simd<float, 4> axes[3];
    const Simd<float, 4> moments = ComputeSymmetricEigen3x3(diagonal, offDiagonal, axes);
    for (int i = 0; i < 3; ++i) {
        bool finite = std::isfinite(moments[i]);
        for (int k = 0; k < 3; ++k) {
            finite = finite && std::isfinite(axes[i][k]);
        }
        if (!finite) {
            return;
        }
    }
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    const Vec3 c = root.TransformPoint(Xyz(body.centerOfMass));
    // The smallest normal float keeps the scale finite for a tensor whose largest moment is 0.
    const float scale = std::max({moments[0], moments[1], moments[2]}) + FLT_MIN;
    for (int i = 0; i < 3; ++i) {
        const float length = moments[i] / scale * kInertiaLongestAxis;
        if (!(length > 0.0f)) {
            continue;
        }
        const Vec3 axis = root.rotation.Rotate(Xyz(axes[i]));
        const float norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + FLT_MIN;
        const Vec3 unit{axis[0] / norm, axis[1] / norm, axis[2] / norm};
        DrawSegment(collector, c, AddScaled(c, length, unit), kInertiaColor);
    }
    collector.DrawSphere({c, kInertiaSphereRadius, kInertiaColor});
}

void DrawActorAabbLocal(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const AnyShape& shape = registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape;
    if (!IsPlane(shape)) {
        collector.DrawAabb(BoundingAabb(shape), kAabbLocalColor);
    }
}

void DrawActorAabbWorld(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const AnyShape& shape = registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape;
    if (!IsPlane(shape)) {
        collector.DrawAabb(BoundingAabbOfTransformed(shape, registry.get<CRootTransform>(e).worldFromLocal),
                           kAabbWorldColor);
    }
}

void DrawActorAabbWorldConservative(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    collector.DrawAabb(registry.get<CConservativeStepBounds>(e).box, kAabbConservativeColor);
}

// The union of boxes that members of a group contribute, nested groups included (depth first, a
// member before its own members).
struct BoxUnion {
    bool hasBox = false;
    Aabb box;

    void Add(const Aabb& b) {
        if (!hasBox) {
            box = b;
            hasBox = true;
            return;
        }
        for (int i = 0; i < 3; ++i) {
            box.min[i] = std::min(box.min[i], b.min[i]);
            box.max[i] = std::max(box.max[i], b.max[i]);
        }
    }
};

// Member lists form trees: no group lists itself or an ancestor.
template <typename ContributeFn>
void AccumulateMembers(const Registry& registry, const std::vector<entt::entity>& members, BoxUnion& out,
                       const ContributeFn& contribute) {
    for (const entt::entity m : members) {
        contribute(m, out);
        if (const auto* nested = registry.try_get<CGroupMembers>(m)) {
            AccumulateMembers(registry, nested->actors, out, contribute);
        }
    }
}

// A member with a root transform and a bounded volume gives its tight world box.
void DrawTightUnion(const Registry& registry, const std::vector<entt::entity>& members, uint32_t color,
                    DebugDrawCollector& collector) {
    BoxUnion accumulated;
    AccumulateMembers(registry, members, accumulated, [&registry](entt::entity m, BoxUnion& out) {
        const auto* root = registry.try_get<CRootTransform>(m);
        const AnyShape* shape = BoundingShapeOf(registry, m);
        if (root != nullptr && shape != nullptr && !IsPlane(*shape)) {
            out.Add(BoundingAabbOfTransformed(*shape, root->worldFromLocal));
        }
    });
    if (accumulated.hasBox) {
        collector.DrawAabb(accumulated.box, color);
    }
}

void DrawCompoundAabbWorld(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    DrawTightUnion(registry, registry.get<CGroupMembers>(e).actors, kCompoundAabbColor, collector);
}

void DrawIslandAabbWorld(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    DrawTightUnion(registry, registry.get<CIslandMembers>(e).actors, kIslandAabbColor, collector);
}

void DrawIslandAabbWorldConservative(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    BoxUnion accumulated;
    AccumulateMembers(registry, registry.get<CIslandMembers>(e).actors, accumulated,
                      [&registry](entt::entity m, BoxUnion& out) {
                          if (const auto* bounds = registry.try_get<CConservativeStepBounds>(m)) {
                              out.Add(bounds->box);
                          }
                      });
    if (accumulated.hasBox) {
        collector.DrawAabb(accumulated.box, kIslandConservativeColor);
    }
}

// ---- colliders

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
        collector.DrawIndexedLines(collider.GetNodeCoordinates(),
                                   Span<const NdArray<int, 2>>(edges.data(), edges.size()), kColliderColor,
                                   TransformRT{});
    }
}

// The displacements a point-cloud collider's samples follow, and where each node's are.
struct PointCloudSampling {
    const CFinalDisplacementRef<TimeStep::Current>& displacements;
    int32_t floatsPerNode;
    DebugDrawCollector& collector;
    float radius;

    // The displacement of node n, or false when the array does not hold it.
    bool NodeDisplacement(int64_t n, Vec3& out) const {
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
            const size_t first = 3 * static_cast<size_t>(element.elementIndex);
            if (element.elementIndex < 0 || first + 3 > element.connectivity.size() || rule.size() < size_t(Q)) {
                continue;
            }
            Vec3 d[3];
            bool known = true;
            for (int k = 0; k < 3; ++k) {
                known = known && NodeDisplacement(element.connectivity[first + k], d[k]);
            }
            if (!known) {
                continue;
            }
            for (int q = 0; q < Q; ++q) {
                const NdArray<float, 3> l = GetBarycentricCoordinates(rule[size_t(q)]);
                Vec3 p = element.quadraturePositions[q];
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
                p = AddScaled(p, 1.0f - shape0, db);
                Sample(p);
            }
        }
    }
};

void DrawPointCloudCollider(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CColliderPointCloudDiscretization& samples = registry.get<CColliderPointCloudDiscretization>(e);
    const PointCloudSampling sampling{registry.get<CFinalDisplacementRef<TimeStep::Current>>(e),
                                      samples.numDofsPerNode, collector,
                                      registry.get<CPointCloudColliderParams>(e).radius};
    std::visit(
        [&](const auto& alternative) {
            if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, FemDiscretization<NodalColliderElement>>) {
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
                return {s.normal[0] * s.distance, s.normal[1] * s.distance, s.normal[2] * s.distance};
            }
        },
        *shape);
    out = root->worldFromLocal.TransformPoint(local);
    return true;
}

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

// ---- contacts

// The references the contact systems take on the query outputs they draw. computeImmediately is
// false: a new output is filled by the next step.
void RefQuery(Registry& registry, entt::entity e, QueryType type, bool active) {
    AddRemoveOrRefComponentsForQuery(registry, e, type, active, false);
}

void ActivateContactSamples(Registry& registry, entt::entity e, bool active) {
    if (active) {
        ecs::AddOrIncRefComponent<CQueryContactSamples>(registry, e);
    } else {
        ecs::DecRefComponent<CQueryContactSamples>(registry, e);
    }
}

void ActivateContactPoints(Registry& registry, entt::entity e, bool active) {
    RefQuery(registry, e, QueryType::ContactPoints, active);
}

void ActivateContactPositions(Registry& registry, entt::entity e, bool active) {
    RefQuery(registry, e, QueryType::ContactPoints, active);
    RefQuery(registry, e, QueryType::SurfaceNodePositions, active);
}

void ActivateNodeContactForces(Registry& registry, entt::entity e, bool active) {
    // Rods are not in the view, so they never take references; an entity that became a rod while
    // in the view still gives back what it took.
    if (active && registry.all_of<TagRodActor>(e)) {
        return;
    }
    RefQuery(registry, e, QueryType::NodeContactForces, active);
    RefQuery(registry, e, QueryType::NodePositions, active);
    RefQuery(registry, e, QueryType::SurfaceNodePositions, active);
}

void ActivateSdfDistances(Registry& registry, entt::entity e, bool active) {
    RefQuery(registry, e, QueryType::SdfDistances, active);
}

void DrawContactSamples(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* samples = registry.try_get<CQueryContactSamples>(e);
    if (samples == nullptr) {
        return;
    }
    const Span<const float> xyz(samples->positions.data(), samples->positions.size());
    for (size_t i = 0; i < xyz.size() / 3; ++i) {
        collector.DrawSphere({PointAt(xyz, i), kContactSampleRadius, kContactSampleColor});
    }
}

Span<const QueryContactPoint> ContactPointsOf(const Registry& registry, entt::entity e) {
    const auto* points = registry.try_get<CQueryContactPoints>(e);
    return points != nullptr ? Span<const QueryContactPoint>(points->contacts.data(), points->contacts.size())
                             : Span<const QueryContactPoint>();
}

void DrawActiveContactForces(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // The visited actor's handle, as the contact records name actors.
    const CSceneHandle* scene = registry.ctx().find<CSceneHandle>();
    const uint64_t sceneValue = scene != nullptr ? scene->value : 0;
    const ActorHandle self = sceneValue == 0 || e == entt::null
                                 ? ActorHandle{}
                                 : ActorHandle::FromParts(sceneValue, static_cast<uint32_t>(entt::to_integral(e)));
    LineBatch lines(collector);
    for (const QueryContactPoint& c : ContactPointsOf(registry, e)) {
        if (c.actorB.value == self.value) {
            lines.Segment(c.posB, AddScaled(c.posB, -kForceScale, c.force), kOpaqueCyan);
        } else {
            lines.Segment(c.posA, AddScaled(c.posA, kForceScale, c.force), kOpaqueBlue);
        }
    }
}

void DrawActiveContactNormals(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    LineBatch lines(collector);
    for (const QueryContactPoint& c : ContactPointsOf(registry, e)) {
        lines.Segment(c.posB, AddScaled(c.posB, kNormalScale, c.normal), kOpaqueRed);
    }
}

void DrawActiveContactPositions(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    for (const QueryContactPoint& c : ContactPointsOf(registry, e)) {
        collector.DrawSphere({c.posB, kContactPositionRadius, kOpaqueMagenta});
    }
}

void DrawActiveContactVelocities(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    LineBatch lines(collector);
    for (const QueryContactPoint& c : ContactPointsOf(registry, e)) {
        lines.Segment(c.posA, AddScaled(c.posA, kPointVelocityScale, c.pointVelocityA), kOpaqueCyan);
        lines.Segment(c.posB, AddScaled(c.posB, kPointVelocityScale, c.pointVelocityB), kOpaqueBlue);
    }
}

void DrawNodeContactForces(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* forces = registry.try_get<CQueryNodeContactForces>(e);
    const auto* root = registry.try_get<CRootTransform>(e);
    if (forces == nullptr || forces->forces.empty() || root == nullptr) {
        return;
    }
    Span<const float> positions;
    if (const auto* nodes = registry.try_get<CQueryNodePositions>(e);
        nodes != nullptr && !nodes->nodePositions.empty()) {
        positions = Span<const float>(nodes->nodePositions.data(), nodes->nodePositions.size());
    } else if (const auto* surface = registry.try_get<CQuerySurfaceNodePositions>(e)) {
        positions = Span<const float>(surface->positions.data(), surface->positions.size());
    }
    LineBatch lines(collector);
    for (const NodeContactForce& f : forces->forces) {
        // A node the position list does not hold is left out.
        if (f.node < 0 || static_cast<size_t>(f.node) >= positions.size() / 3) {
            continue;
        }
        const Vec3 p = root->worldFromLocal.TransformPoint(PointAt(positions, static_cast<size_t>(f.node)));
        lines.Segment(p, AddScaled(p, kForceScale, f.force), kOpaqueMagenta);
    }
}

void DrawRigidVelocity(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CPrevRigidVelocity& velocity = registry.get<CPrevRigidVelocity>(e);
    const Vec3 p = registry.get<CRootTransform>(e).worldFromLocal.TransformPoint(Xyz(velocity.pivot));
    DrawSegment(collector, p, AddScaled(p, kRigidVelocityScale, Xyz(velocity.linearVelocity)), kOpaqueCyan);
    DrawSegment(collector, p, AddScaled(p, kRigidVelocityScale, Xyz(velocity.angularVelocity)), kOpaqueMagenta);
}

void DrawContactDistances(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* sdf = registry.try_get<CQuerySdfDistances>(e);
    if (sdf == nullptr) {
        return;
    }
    // The query fills both lists in pairs; a shorter one bounds the readings.
    const size_t n = std::min(sdf->distances.size(), sdf->worldPositions.size() / 3);
    if (n == 0) {
        return;
    }
    const auto [lo, hi] = std::minmax_element(sdf->distances.begin(), sdf->distances.begin() + n);
    const Span<const float> xyz(sdf->worldPositions.data(), sdf->worldPositions.size());
    for (size_t i = 0; i < n; ++i) {
        collector.DrawSphere({PointAt(xyz, i), kSdfDistanceRadius, SignedDistanceColor(sdf->distances[i], *lo, *hi)});
    }
}

// ---- sample hierarchies

void DrawContactSamplesBshLevel(int32_t level, const Registry& registry, entt::entity e,
                                DebugDrawCollector& collector) {
    const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(e);
    if (!samples.bsh.has_value() || samples.bsh->tree == nullptr || samples.bsh->tree->GetNodeCount() < 1) {
        return;
    }
    const BvhTree<Sphere>& tree = *samples.bsh->tree;
    const int numNodes = tree.GetNodeCount();
    // Depth first down to the level: the stack never holds more than level + 1 entries.
    struct Entry {
        int32_t node;
        int32_t depth;
    };
    std::array<Entry, kNumBshLevels + 1> stack{};
    size_t size = 0;
    stack[size++] = {0, 0};
    while (size != 0) {
        const Entry entry = stack[--size];
        const BvhTree<Sphere>::Node& node = tree.GetNode(entry.node);
        if (entry.depth == level) {
            collector.DrawSphere({node.bv.center, node.bv.radius, kBshNodeAtDepthColor});
        } else if (node.isLeaf != 0) {
            collector.DrawSphere({node.bv.center, node.bv.radius, kBshShallowLeafColor});
        } else {
            for (const int child : {node.left, node.right}) {
                if (child >= 0 && child < numNodes && size < stack.size()) {
                    stack[size++] = {child, entry.depth + 1};
                }
            }
        }
    }
}

// The sample-mesh hierarchy of a hyper-reduced actor is kept in world coordinates; drawLocal maps
// points out of the actor frame, so each point goes into that frame first.
Vec3 IntoActorFrame(const TransformRT& worldFromLocal, const Vec3& world) {
    const Vec3 shifted{world[0] - worldFromLocal.translation[0], world[1] - worldFromLocal.translation[1],
                       world[2] - worldFromLocal.translation[2]};
    return worldFromLocal.rotation.Conjugate().Rotate(shifted);
}

// The actor's sample-mesh hierarchy when it has one with at least one node.
const ContactSamplesBsh* SampleMeshBsh(const Registry& registry, entt::entity e,
                                       const rom::hyper::DynamicSampleMeshBshManager** outManager) {
    const auto* found = registry.try_get<rom::hyper::CDynamicSampleMeshBshManager>(e);
    if (found == nullptr || found->manager.GetBsh().size() == 0) {
        return nullptr;
    }
    *outManager = &found->manager;
    return &found->manager.GetBsh();
}

void FoldRange(float value, float& minValue, float& maxValue) {
    if (value != -std::numeric_limits<float>::infinity()) {
        minValue = std::min(minValue, value);
        maxValue = std::max(maxValue, value);
    }
}

// One sphere per sample node, coloured by the signed distance last recorded for its sample
// (minus infinity, pure blue, while none has been).
void DrawBshDistanceSamples(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const rom::hyper::DynamicSampleMeshBshManager* manager = nullptr;
    const ContactSamplesBsh* bsh = SampleMeshBsh(registry, e, &manager);
    if (bsh == nullptr) {
        return;
    }
    const DynamicArray<rom::hyper::SampleSdfAnchor>& anchors = manager->GetSampleAnchors();
    const auto distanceOf = [&](int32_t sample) {
        return size_t(sample) < anchors.size() ? anchors[size_t(sample)].sdfValue
                                               : -std::numeric_limits<float>::infinity();
    };
    float minValue = std::numeric_limits<float>::infinity();
    float maxValue = -std::numeric_limits<float>::infinity();
    for (const ContactSamplesBsh::NodeData& node : bsh->GetNodesData()) {
        if (node.sampleId >= 0) {
            FoldRange(distanceOf(node.sampleId), minValue, maxValue);
        }
    }
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    for (const ContactSamplesBsh::NodeData& node : bsh->GetNodesData()) {
        if (node.sampleId >= 0) {
            collector.DrawSphere({IntoActorFrame(root, node.center), kSampleMeshSphereRadius,
                                  SignedDistanceColor(distanceOf(node.sampleId), minValue, maxValue)});
        }
    }
}

// One sphere per sample node, coloured by the lower bound of the signed distance the hierarchy
// gives at it.
void DrawBshProxyValues(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const rom::hyper::DynamicSampleMeshBshManager* manager = nullptr;
    const ContactSamplesBsh* bsh = SampleMeshBsh(registry, e, &manager);
    if (bsh == nullptr || registry.ctx().find<CSceneTime>() == nullptr) {
        return;
    }
    const DynamicArray<ContactSamplesBsh::NodeData>& nodes = bsh->GetNodesData();
    float minValue = std::numeric_limits<float>::infinity();
    float maxValue = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].sampleId >= 0) {
            FoldRange(manager->EvaluateSdfLowerBound(int(i), nodes[i].center), minValue, maxValue);
        }
    }
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].sampleId >= 0) {
            const float value = manager->EvaluateSdfLowerBound(int(i), nodes[i].center);
            collector.DrawSphere({IntoActorFrame(root, nodes[i].center), kSampleMeshSphereRadius,
                                  SignedDistanceColor(value, minValue, maxValue)});
        }
    }
}

// A white line from every sample node to its parent when the parent carries a sample too.
void DrawBshStructure(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const rom::hyper::DynamicSampleMeshBshManager* manager = nullptr;
    const ContactSamplesBsh* bsh = SampleMeshBsh(registry, e, &manager);
    if (bsh == nullptr) {
        return;
    }
    const DynamicArray<ContactSamplesBsh::NodeData>& nodes = bsh->GetNodesData();
    const DynamicArray<int32_t>& parents = bsh->GetParents();
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    for (size_t i = 0; i < nodes.size() && i < parents.size(); ++i) {
        const int32_t parent = parents[i];
        if (parent < 0 || size_t(parent) >= nodes.size() || nodes[i].sampleId < 0 ||
            nodes[size_t(parent)].sampleId < 0) {
            continue;
        }
        DrawSegment(collector, IntoActorFrame(root, nodes[i].center), IntoActorFrame(root, nodes[size_t(parent)].center),
                    kWhite);
    }
}

// ---- nodes and elements

// Reference-counts a query's outputs on the entity while a system draws it.
void HoldQuery(Registry& registry, entt::entity e, QueryType type, bool active) {
    AddRemoveOrRefComponentsForQuery(registry, e, type, active, true);
}

template <typename T> void HoldComponent(Registry& registry, entt::entity e, bool active) {
    if (active) {
        ecs::AddOrIncRefComponent<T>(registry, e);
    } else {
        ecs::DecRefComponent<T>(registry, e);
    }
}

void DrawActorNodeBCs(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CDofPositionsBC& bc = registry.get<CDofPositionsBC>(e);
    // A node is held when its three position DOFs are, one after another; a lone DOF has no point.
    const size_t n = std::min(bc.dofIndices.size(), bc.dofValues.size());
    for (size_t i = 0; i + 2 < n;) {
        const int32_t dof = bc.dofIndices[i];
        if (dof >= 0 && dof % 3 == 0 && bc.dofIndices[i + 1] == dof + 1 && bc.dofIndices[i + 2] == dof + 2) {
            collector.DrawCube({bc.dofValues[i], bc.dofValues[i + 1], bc.dofValues[i + 2]}, kBcCubeHalfExtent,
                               kBcNodeColor);
            i += 3;
        } else {
            ++i;
        }
    }
}

void ActivateMeshEnergy(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::NodePositions, active);
    AddRemoveOrRefComponentsForQuery(registry, e, QueryType::ElasticEnergy, active, false);
}

// Into [0, 1], NaN to 0, so that the colour channels always convert to integers.
float Saturate(float v) {
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// Green at the undeformed energy, yellow halfway up the range, red at its top.
uint32_t ElasticEnergyColor(float energy, float restEnergy) {
    const float x = (energy - restEnergy) / kElasticEnergyRange;
    const float t = Saturate(2.0f * x);
    const float s = Saturate(2.0f * (x - 0.5f));
    const auto red = static_cast<uint32_t>(255.0f * t);
    const auto green = static_cast<uint32_t>(255.0f * (1.0f - s));
    return 0xFF000000u | (green << 8) | red;
}

void DrawMeshEnergy(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto* energy = registry.try_get<CQueryElasticEnergy>(e);
    const auto& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (nodes == nullptr || nodes->nodePositions.empty() || energy == nullptr || !energy->isValid || mesh == nullptr) {
        return;
    }
    collector.DrawIndexedLines(AsPoints(nodes->nodePositions), AsEdges(mesh->GetBoundaryEdges()),
                               ElasticEnergyColor(energy->energy, energy->restEnergy), TransformRT{});
}

void ActivateQuadraturePoints(Registry& registry, entt::entity e, bool active) {
    AddRemoveOrRefComponentsForQuery(registry, e, QueryType::ElementsDeformationGradient, active, false);
    HoldComponent<CQueryQuadraturePointsPosition>(registry, e, active);
}

void DrawQuadraturePoints(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* quadrature = registry.try_get<CQueryQuadraturePointsPosition>(e);
    // No points yet (the query fills them after a step): nothing to draw, whatever the gradients.
    if (quadrature == nullptr || quadrature->positions.empty()) {
        return;
    }
    const Span<const Vec3> points = AsPoints(quadrature->positions);
    const auto* gradients = registry.try_get<CQueryElementsDeformationGradient>(e);
    if (gradients == nullptr || gradients->deformationGradients.empty()) {
        for (const Vec3& p : points) {
            collector.DrawSphere({p, kQuadraturePointRadius, kOpaqueRed});
        }
        return;
    }
    // One 3 x 3 gradient per quadrature point.
    const Span<const NdArray<float, 9>> deformationGradients(
        reinterpret_cast<const NdArray<float, 9>*>(gradients->deformationGradients.data()),
        gradients->deformationGradients.size() / 9);
    TARVO_ASSERT_MSG(deformationGradients.size() == points.size(),
                     "Mismatching number of quadrature points for deformation gradient and positions");
    for (size_t i = 0; i < std::min(deformationGradients.size(), points.size()); ++i) {
        float sum = 0.0f;
        for (const float f : deformationGradients[i]) {
            sum += f * f;
        }
        // Grows with the distance of the norm from the undeformed one, either way.
        const float radius =
            kQuadraturePointRadius * (1.0f + 100.0f * std::sqrt(std::fabs(std::sqrt(sum) - kUndeformedGradientNorm)));
        collector.DrawSphere({points[i], radius, kOpaqueRed});
    }
}

void ActivateNodePositions(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::NodePositions, active);
}

void DrawActiveBoundaryFaces(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto* tets = registry.try_get<CTetrahedralMesh>(e);
    const auto* active = registry.try_get<CActiveBoundaryFaces>(e);
    if (nodes == nullptr || tets == nullptr || tets->mesh == nullptr || active == nullptr ||
        active->_activeFaces.empty()) {
        return;
    }
    const Span<const Vec3> points = AsPoints(nodes->nodePositions);
    const std::vector<NdArray<int, 3>>& faces = tets->mesh->GetBoundaryFacesConnectivity();
    const auto inRange = [&points](int node) { return node >= 0 && static_cast<size_t>(node) < points.size(); };
    for (const int32_t f : active->_activeFaces) {
        // A face or node the lists do not hold is left out.
        if (f < 0 || static_cast<size_t>(f) >= faces.size()) {
            continue;
        }
        const NdArray<int, 3>& face = faces[static_cast<size_t>(f)];
        if (!inRange(face[0]) || !inRange(face[1]) || !inRange(face[2])) {
            continue;
        }
        const Vec3& a = points[static_cast<size_t>(face[0])];
        const Vec3& b = points[static_cast<size_t>(face[1])];
        const Vec3& c = points[static_cast<size_t>(face[2])];
        DrawSegment(collector, a, b, kActiveFaceColor);
        DrawSegment(collector, b, c, kActiveFaceColor);
        DrawSegment(collector, c, a, kActiveFaceColor);
        for (const Vec3* p : {&a, &b, &c}) {
            collector.DrawSphere({*p, kActiveFaceCornerRadius, kActiveFaceColor});
        }
    }
}

// ---- surfaces, meshes and normals

void ActivateSurfacePositions(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::SurfaceNodePositions, active);
}

// The surface node positions when there are any.
const CQuerySurfaceNodePositions* SurfacePositionsOf(const Registry& registry, entt::entity e) {
    const auto* surface = registry.try_get<CQuerySurfaceNodePositions>(e);
    return surface != nullptr && !surface->positions.empty() ? surface : nullptr;
}

void DrawSurfaceWireframe(const Registry& registry, entt::entity e, uint32_t color, const TransformRT& transform,
                          DebugDrawCollector& collector) {
    const auto* surface = SurfacePositionsOf(registry, e);
    const auto& mesh = registry.get<CSurfaceMesh>(e).mesh;
    if (surface != nullptr && mesh != nullptr) {
        collector.DrawIndexedLines(AsPoints(surface->positions), AsEdges(mesh->GetEdges()), color, transform);
    }
}

void DrawMeshSurface(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* color = registry.try_get<CMeshColor>(e);
    DrawSurfaceWireframe(registry, e, color != nullptr ? color->value : CMeshColor::kDefaultMeshColor, TransformRT{},
                         collector);
}

void ActivateMeshSurfaceLocal(Registry& registry, entt::entity e, bool active) {
    if (active) {
        const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
        registry.emplace_or_replace<mesh_surface_local::CInitialRootTransform>(
            e, TransformRT{root.rotation, root.translation});
    }
    HoldQuery(registry, e, QueryType::SurfaceNodePositions, active);
}

// The whole surface, closed ones included, placed where the root frame was at activation.
void DrawMeshSurfaceLocal(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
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
    if (positions == nullptr || mesh == nullptr ||
        positions->positions.size() != 3 * static_cast<size_t>(mesh->GetNumNodes())) {
        return;
    }
    collector.DrawIndexedLines(AsPoints(positions->positions), AsEdges(mesh->GetEdges()), kWhite, TransformRT{});
}

// One red segment of the given length along each normal, from its point.
void DrawNormals(Span<const Vec3> points, Span<const Vec3> normals, float length, DebugDrawCollector& collector) {
    LineBatch lines(collector);
    for (size_t i = 0; i < std::min(points.size(), normals.size()); ++i) {
        lines.Segment(points[i], AddScaled(points[i], length, normals[i]), kOpaqueRed);
    }
}

void ActivateVisualNormals(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::VisualNodePositions, active);
    HoldQuery(registry, e, QueryType::VisualNodeNormals, active);
}

void DrawVisualNormals(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* positions = registry.try_get<CQueryVisualNodePositions>(e);
    const auto* normals = registry.try_get<CQueryVisualNodeNormals>(e);
    if (positions == nullptr || positions->positions.empty() || normals == nullptr ||
        normals->normals.size() != positions->positions.size()) {
        return;
    }
    DrawNormals(AsPoints(positions->positions), AsPoints(normals->normals), kNodeNormalLength, collector);
}

// The rigid pivot's world frame now: the root frame after the pivot's frame in the actor.
TransformRT PivotWorldFrame(const Registry& registry, entt::entity e) {
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    return TransformRT{root.rotation, root.translation} * registry.get<CRigidTransformEval>(e).value;
}

void ActivateMeshDeformationLocal(Registry& registry, entt::entity e, bool active) {
    if (active) {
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
    const TransformRT placement = frozen->value * registry.get<CRigidTransformEval>(e).value.Inverse();
    collector.DrawIndexedLines(AsPoints(nodes->nodePositions), AsEdges(mesh->GetBoundaryEdges()), kWhite, placement);
}

void DrawMeshInterior(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (nodes == nullptr || nodes->nodePositions.empty() || mesh == nullptr) {
        return;
    }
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
    if (surface == nullptr || normals == nullptr || normals->normals.size() != surface->positions.size()) {
        return;
    }
    DrawNormals(AsPoints(surface->positions), AsPoints(normals->normals), kNodeNormalLength, collector);
}

void ActivateSdfNormals(Registry& registry, entt::entity e, bool active) {
    HoldComponent<CQuerySdfSurface>(registry, e, active);
}

void DrawSdfNormals(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* sdf = registry.try_get<CQuerySdfSurface>(e);
    if (sdf == nullptr || sdf->points.size() != sdf->normals.size()) {
        return;
    }
    DrawNormals(AsPoints(sdf->points), AsPoints(sdf->normals), kSdfNormalLength, collector);
}

// ---- rods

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

// ---- articulated actors

// The links' surface meshes at the pose controller's target.
void DrawArticulatedTargetPose(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const int32_t numLinks = registry.get<CArticulatedProps>(e).numLinks;
    if (numLinks <= 0) {
        return;
    }
    InlineFiloAllocator<4096> arena;
    std::vector<TransformRT, StlAllocator<TransformRT>> targets(static_cast<size_t>(numLinks), TransformRT{},
                                                                StlAllocator<TransformRT>(&arena));
    Error error;
    articulated::compound::GetTargetLinkTransforms(registry, e, Span<TransformRT>(targets.data(), targets.size()),
                                                   error);
    if (!error.IsOK()) {
        return;
    }
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(e).actors;
    // A member beyond the link count has no target to be drawn at.
    for (size_t i = 0; i < std::min(links.size(), targets.size()); ++i) {
        const auto* surface = registry.try_get<CSurfaceMesh>(links[i]);
        if (surface != nullptr && surface->mesh != nullptr) {
            const std::vector<Vec3>& vertices = surface->mesh->GetCoordinates();
            collector.DrawIndexedLines(Span<const Vec3>(vertices.data(), vertices.size()),
                                       AsEdges(surface->mesh->GetEdges()), kTargetPoseColor, targets[i]);
        }
    }
}

// ---- registration

DebugDrawSystem Describe(const char* name, const char* description, float priority) {
    DebugDrawSystem system;
    system.name = name;
    system.description = description;
    system.priority = priority;
    return system;
}

DebugDrawSystem Local(const char* name, const char* description, float priority, DebugDrawSystem::EntityDrawFn draw) {
    DebugDrawSystem system = Describe(name, description, priority);
    system.drawLocal = std::move(draw);
    return system;
}

DebugDrawSystem World(const char* name, const char* description, float priority, DebugDrawSystem::EntityDrawFn draw) {
    DebugDrawSystem system = Describe(name, description, priority);
    system.drawWorld = std::move(draw);
    return system;
}

// A system that takes what it draws from while it draws an entity.
DebugDrawSystem Holding(DebugDrawSystem system, void (*activate)(Registry&, entt::entity, bool)) {
    system.onSetEntityActive = activate;
    return system;
}

void RegisterDebugDrawSystem_ActorRootTransform(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Root Transform",
                           "Draw an RGB tri-axis for the XYZ basis vectors of the actor's local coordinate space.",
                           0.0f, &DrawActorRootTransform),
                     entt::get<CRootTransform>);
}

void RegisterDebugDrawSystem_ActorRigidPivotEvalPoint(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Actor Rigid Pivot Eval Point",
              "Draw an RGB tri-axis for the point used to evaluate a soft actor's rigid pivot. Usually near the "
              "center-of-mass.",
              0.0f, &DrawActorRigidPivotEvalPoint),
        entt::get<CRigidTransformEval, CSimplicialMesh>);
}

void RegisterDebugDrawSystem_ActorRigidBodyInertia(DebugDrawInternal& d) {
    d.RegisterSystem(
        World("Actor Rigid Body Inertia",
              "Draw a scaled tri-axis representing the actor's principal axes and moments of inertia at the COM.", 0.0f,
              &DrawActorRigidBodyInertia),
        entt::get<CRootTransform, CRigidBodyInertia>);
}

void RegisterDebugDrawSystem_ActorAabbLocal(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Actor AABB Local", "Draw a wireframe box for the actor's local-space AABB.", -2.0f, &DrawActorAabbLocal),
        entt::get<CBoundingVolume<TimeStep::Current>>);
}

void RegisterDebugDrawSystem_ActorAabbWorld(DebugDrawInternal& d) {
    d.RegisterSystem(World("Actor AABB World (tight fit)", "Draw a wireframe box for the actor's world-space Aabb.",
                           -3.0f, &DrawActorAabbWorld),
                     entt::get<CRootTransform, CBoundingVolume<TimeStep::Current>>);
}

void RegisterDebugDrawSystem_ActorAabbWorldConservative(DebugDrawInternal& d) {
    d.RegisterSystem(World("Actor AABB World (conservative)",
                           "Draw a wireframe box for the actor's conservative step bounds (used for island culling).",
                           -4.0f, &DrawActorAabbWorldConservative),
                     entt::get<CConservativeStepBounds>);
}

void RegisterDebugDrawSystem_CompoundAabbWorld(DebugDrawInternal& d) {
    d.RegisterSystem(World("Compound AABB World", "Draw a wireframe box for the compound's world-space AABB.", -5.0f,
                           &DrawCompoundAabbWorld),
                     entt::get<CGroupMembers>);
}

void RegisterDebugDrawSystem_IslandAabbWorld(DebugDrawInternal& d) {
    d.RegisterSystem(World("Island AABB World (tight fit)", "Draw a wireframe box around the actors within an island.",
                           -6.0f, &DrawIslandAabbWorld),
                     entt::get<CIslandMembers>);
}

void RegisterDebugDrawSystem_IslandAabbWorldConservative(DebugDrawInternal& d) {
    d.RegisterSystem(World("Island AABB World (conservative)",
                           "Draw a wireframe box around the conservative step bounds of all actors within an island.",
                           -7.0f, &DrawIslandAabbWorldConservative),
                     entt::get<CIslandMembers>);
}

void RegisterDebugDrawSystem_ActorNodeBCs(DebugDrawInternal& d) {
    d.RegisterSystem(
        World("Actor Node BCs", "Draw little boxes for each soft node with a boundary condition.", 0.0f, &DrawActorNodeBCs),
        entt::get<CDofPositionsBC, TagSoftActor>);
}

void RegisterDebugDrawSystem_MeshEnergy(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Mesh Elastic Energy",
                              "Draw wireframe triangles for the boundary of the actor's volume mesh.\nColor mesh based "
                              "on the elastic energy.",
                              0.0f, &DrawMeshEnergy), &ActivateMeshEnergy),
                     entt::get<CSimplicialMesh>);
}

void RegisterDebugDrawSystem_QuadraturePoints(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Quadrature Points",
                              "Draw a little red sphere at each quadrature point and deform according to def gradient",
                              0.0f, &DrawQuadraturePoints), &ActivateQuadraturePoints),
                     entt::get<CContactSamples<TimeStep::Current>>);
}

void RegisterDebugDrawSystem_MeshSurface(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Mesh", "Draw wireframe triangles for the boundary of the actor's volume mesh.", 0.0f, &DrawMeshSurface), &ActivateSurfacePositions),
        entt::get<CSurfaceMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_MeshSurfaceLocal(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(World("Actor Mesh (freeze root)",
                              "Draw a wireframe mesh for the surface of the actor, but freeze the actor's root\n"
                              "transform wherever it is. This lets you see how the actor is moving in\n"
                              "local-space (if at all).",
                              0.0f, &DrawMeshSurfaceLocal), &ActivateMeshSurfaceLocal),
                     entt::get<CSurfaceMesh, CRootTransform, TagSoftActor>);
}

void RegisterDebugDrawSystem_VisualMesh(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Visual Mesh",
                              "Draw wireframe triangles for the actor's visual mesh (high res mesh mapped to the "
                              "simulation mesh).",
                              0.0f, &DrawVisualMesh), &ActivateVisualMesh),
                     entt::get<CVisualMesh>);
}

void RegisterDebugDrawSystem_VisualNormals(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Visual Normals", "Draw a line for the normal of each vertex in the actor's visual mesh.", 0.0f, &DrawVisualNormals), &ActivateVisualNormals),
        entt::get<CVisualMesh>);
}

void RegisterDebugDrawSystem_MeshDeformationLocal(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(World("Actor Mesh (freeze pivot)",
                              "Draw a wireframe mesh for the surface of the actor, but freeze the actor's\n"
                              "\"rigid pivot\" wherever it is. This lets you see how the actor is deforming\n"
                              "independent of any global rotation or translation.",
                              0.0f, &DrawMeshDeformationLocal), &ActivateMeshDeformationLocal),
                     entt::get<CSimplicialMesh, CRootTransform, CRigidTransformEval, TagSoftActor>);
}

void RegisterDebugDrawSystem_MeshInterior(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Mesh Interior",
                              "Draw wireframe triangles for all the elements in the actor's volume mesh, including "
                              "the interior.",
                              1.0f, &DrawMeshInterior), &ActivateNodePositions),
                     entt::get<CSimplicialMesh>);
}

void RegisterDebugDrawSystem_NodeNormals(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Node Normals",
                              "Draw a line for the normal of each boundary node on the actor's volume mesh.", 0.0f, &DrawNodeNormals), &ActivateNodeNormals),
                     entt::get<CSurfaceMesh>);
}

void RegisterDebugDrawSystem_SdfNormals(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor SDF Normals",
                              "Draw lines for the surface normals of an actor's collision SDF (arbitrary sampling).",
                              0.0f, &DrawSdfNormals), &ActivateSdfNormals),
                     entt::get<CSdfCollider>);
}

void RegisterDebugDrawSystem_ActiveBoundaryFaces(DebugDrawInternal& d) {
    d.RegisterSystem(Holding(Local("Actor Mesh (Active Surface Elements)",
                              "Draw wireframe triangles for the actor's active boundary faces.", 0.0f, &DrawActiveBoundaryFaces), &ActivateNodePositions),
                     entt::get<CSimplicialMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_RodPolyline(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Rod Actor Polyline", "Draw deformed polyline centerline for rod actors", 0.0f, &DrawRodPolyline),
                     entt::get<CPolylineMesh, TagRodActor, CRodPose<TimeStep::Current>>,
                     entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_RodElementFrameAxes(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Rod Element Frame Axes", "Draw local frame axes for rod elements to visualize twisting state", 0.0f, &DrawRodElementFrameAxes),
        entt::get<CPolylineMesh, TagRodActor, CRodPose<TimeStep::Current>>, entt::exclude<TagExcludedFromDebugDraw>);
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

void RegisterDebugDrawSystem_PotentialColliders(DebugDrawInternal& d) {
    d.RegisterSystem(World("Potential Colliders", "Draw a purple line between pairs of actors in potential contact",
                           0.0f, &DrawPotentialColliders),
                     entt::get<CRootTransform, CBoundingVolume<TimeStep::Current>, TagUseContact>);
}

void RegisterDebugDrawSystem_ContactSamples(DebugDrawInternal& d) {
    DebugDrawSystem system = Local("Actor Contact Samples", "Draw a little grey box at each potential contact sample",
                                   0.0f, &DrawContactSamples);
    system.onSetEntityActive = &ActivateContactSamples;
    d.RegisterSystem(std::move(system), entt::get<CContactSamples<TimeStep::Current>>);
}

void RegisterDebugDrawSystem_ContactSamplesBsh(DebugDrawInternal& d) {
    for (int32_t level = 0; level < kNumBshLevels; ++level) {
        const std::string name = FormatString("Actor Contact Samples BSH (level %.2d)", level);
        const std::string description =
            FormatString("Draw the contact sample bounding sphere hierarchy at tree depth %d.", level);
        d.RegisterSystem(Local(name.c_str(), description.c_str(), 0.0f,
                               [level](const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
                                   DrawContactSamplesBshLevel(level, registry, e, collector);
                               }),
                         entt::get<CContactSamples<TimeStep::Current>>);
    }
}

// The systems over the actors' detected collisions, without the far-field actors (whose contacts
// are evaluated once per step, outside the records these systems read).
template <typename... X>
void RegisterContactSystem(DebugDrawInternal& d, const char* name, const char* description,
                           DebugDrawSystem::EntityDrawFn draw, void (*activate)(Registry&, entt::entity, bool),
                           entt::exclude_t<X...> excluded) {
    DebugDrawSystem system = World(name, description, 0.0f, std::move(draw));
    system.onSetEntityActive = activate;
    d.RegisterSystem(std::move(system), entt::get<CActiveCollisions<ContactType::Async, TimeStep::Current>>, excluded);
}

void RegisterDebugDrawSystem_ActiveContactForces(DebugDrawInternal& d) {
    RegisterContactSystem(d, "Actor Active Contact Forces",
                          "Draw a green line line representing the velocity of each active contact point.",
                          &DrawActiveContactForces, &ActivateContactPoints, entt::exclude<CRequiresFarSdfEvaluation>);
}

void RegisterDebugDrawSystem_ActiveContactNormals(DebugDrawInternal& d) {
    RegisterContactSystem(d, "Actor Active Contact Normals",
                          "Draw a red line for the normal direction of each active contact point.",
                          &DrawActiveContactNormals, &ActivateContactPoints, entt::exclude<CRequiresFarSdfEvaluation>);
}

void RegisterDebugDrawSystem_ActiveContactPositions(DebugDrawInternal& d) {
    RegisterContactSystem(d, "Actor Active Contact Positions", "Draw a little sphere at each active contact point",
                          &DrawActiveContactPositions, &ActivateContactPositions,
                          entt::exclude<CRequiresFarSdfEvaluation>);
}

void RegisterDebugDrawSystem_ActiveContactVelocities(DebugDrawInternal& d) {
    RegisterContactSystem(d, "Actor Active Contact Velocities",
                          "Draw a green line line representing the velocity of each active contact point.",
                          &DrawActiveContactVelocities, &ActivateContactPoints,
                          entt::exclude<CRequiresFarSdfEvaluation>);
}

void RegisterDebugDrawSystem_NodeContactForces(DebugDrawInternal& d) {
    RegisterContactSystem(
        d, "Actor Node Contact Forces", "Draw a magenta line representing the contact force on each surface node.",
        &DrawNodeContactForces, &ActivateNodeContactForces, entt::exclude<CRequiresFarSdfEvaluation, TagRodActor>);
}

void RegisterDebugDrawSystem_RigidVelocity(DebugDrawInternal& d) {
    d.RegisterSystem(World("Rigid Velocity", "Draw a cyan/magenta lines representing actor's linear/angular velocity",
                           0.0f, &DrawRigidVelocity),
                     entt::get<CRootTransform, CPrevRigidVelocity>);
}

void RegisterDebugDrawSystem_ContactDistances(DebugDrawInternal& d) {
    RegisterContactSystem(d, "Actor SDF Distances",
                          "Draw a point representing distance to nearest collider at a contact point.",
                          &DrawContactDistances, &ActivateSdfDistances, entt::exclude<>);
}

void RegisterDebugDrawSystem_BshDistanceSamples(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Bsh Distance Samples", "Draw wireframe points for distance.", 0.0f, &DrawBshDistanceSamples),
                     entt::get<CSimplicialMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_BshProxyValues(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Bsh Proxy Values", "Draw wireframe points for distance.", 0.0f, &DrawBshProxyValues),
                     entt::get<CSimplicialMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_BshStructure(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Bsh", "Draw Bsh Structure", 0.0f, &DrawBshStructure), entt::get<CSimplicialMesh>,
                     entt::exclude<TagExcludedFromDebugDraw>);
}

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
            longest = std::max(longest, tendon->GetRoutingElements().size());
        }
    }
    InlineFiloAllocator<2048> arena;
    std::vector<TendonRouteElement, StlAllocator<TendonRouteElement>> route(longest, TendonRouteElement{},
                                                                            StlAllocator<TendonRouteElement>(&arena));
    for (const auto& t : transmissions) {
        const auto* tendon = dynamic_cast<const SpatialTendon*>(t.get());
        if (tendon == nullptr) {
            continue;
        }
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
    if (m == 0.0f) {
        return kWhite;
    }
    const float ramp = 255.0f - 255.0f * std::fabs(value) / m;
    // Truncated toward zero; a value beyond the range stops at the pure colour.
    const auto t = static_cast<uint32_t>(std::clamp(ramp, 0.0f, 255.0f));
    if (value >= 0.0f) {
        return 0xFF000000u | (t << 16) | (t << 8) | 0xFFu;
    }
    return 0xFF000000u | (0xFFu << 16) | (t << 8) | t;
}

void RegisterDebugDrawSystems(DebugDrawInternal& debugDraw) {
    RegisterDebugDrawSystem_ActorRootTransform(debugDraw);
    RegisterDebugDrawSystem_ActorRigidPivotEvalPoint(debugDraw);
    RegisterDebugDrawSystem_ActorRigidBodyInertia(debugDraw);
    RegisterDebugDrawSystem_ActorAabbLocal(debugDraw);
    RegisterDebugDrawSystem_ActorAabbWorld(debugDraw);
    RegisterDebugDrawSystem_ActorAabbWorldConservative(debugDraw);
    RegisterDebugDrawSystem_CompoundAabbWorld(debugDraw);
    RegisterDebugDrawSystem_IslandAabbWorld(debugDraw);
    RegisterDebugDrawSystem_IslandAabbWorldConservative(debugDraw);
    RegisterDebugDrawSystem_ActorNodeBCs(debugDraw);
    RegisterDebugDrawSystem_MeshEnergy(debugDraw);
    RegisterDebugDrawSystem_QuadraturePoints(debugDraw);
    RegisterDebugDrawSystem_MeshSurface(debugDraw);
    RegisterDebugDrawSystem_MeshSurfaceLocal(debugDraw);
    RegisterDebugDrawSystem_VisualMesh(debugDraw);
    RegisterDebugDrawSystem_VisualNormals(debugDraw);
    RegisterDebugDrawSystem_MeshDeformationLocal(debugDraw);
    RegisterDebugDrawSystem_MeshInterior(debugDraw);
    RegisterDebugDrawSystem_NodeNormals(debugDraw);
    RegisterDebugDrawSystem_SdfNormals(debugDraw);
    RegisterDebugDrawSystem_ActiveBoundaryFaces(debugDraw);
    RegisterDebugDrawSystem_RodPolyline(debugDraw);
    RegisterDebugDrawSystem_RodElementFrameAxes(debugDraw);
    RegisterDebugDrawSystem_Collider(debugDraw);
    RegisterDebugDrawSystem_PointCloudCollider(debugDraw);
    RegisterDebugDrawSystem_PotentialColliders(debugDraw);
    RegisterDebugDrawSystem_ContactSamples(debugDraw);
    RegisterDebugDrawSystem_ContactSamplesBsh(debugDraw);
    RegisterDebugDrawSystem_ActiveContactForces(debugDraw);
    RegisterDebugDrawSystem_ActiveContactNormals(debugDraw);
    RegisterDebugDrawSystem_ActiveContactPositions(debugDraw);
    RegisterDebugDrawSystem_ActiveContactVelocities(debugDraw);
    RegisterDebugDrawSystem_NodeContactForces(debugDraw);
    RegisterDebugDrawSystem_RigidVelocity(debugDraw);
    RegisterDebugDrawSystem_ContactDistances(debugDraw);
    RegisterDebugDrawSystem_BshDistanceSamples(debugDraw);
    RegisterDebugDrawSystem_BshProxyValues(debugDraw);
    RegisterDebugDrawSystem_BshStructure(debugDraw);
    RegisterDebugDrawSystem_ArticulatedTargetPose(debugDraw);
    RegisterDebugDrawSystem_SpatialTendon(debugDraw);
    RegisterDebugDrawSystem_LinearTransmission(debugDraw);
    debugDraw.FinalizeSystems();
}

namespace debug_draw_systems {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<mesh_deformation_local::CInitialPivotTransform>(registry);
    ecs::RegisterComponent<mesh_surface_local::CInitialRootTransform>(registry);
}

} // namespace debug_draw_systems
} // namespace tarvo
