// Contacts: samples and their sphere hierarchy, active contact records, node forces, rigid velocities and distances.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

// Draws contact data: candidate samples and their sphere tree, active contact records, node
// forces, rigid velocities and signed distances. Systems that read query outputs work in two
// stages: an Activate function takes references when an entity enters an active system's view and
// gives them back when it leaves or the system stops, and the draw callback reads whatever output
// is present. An output may be absent or still empty, so those callbacks look it up with try_get
// and then draw nothing. The sphere tree and rigid velocity systems read components required by
// their views and need no activation.
constexpr uint32_t kOpaqueCyan = 0xFFFFFF00u;
constexpr uint32_t kOpaqueMagenta = 0xFFFF00FFu;
constexpr float kContactSampleRadius = 0.0005f;
constexpr uint32_t kContactSampleColor = 0xFF808080u;
// Turns a force into a line length: a force of magnitude 0.01 is drawn 0.2 long.
constexpr float kForceScale = 20.0f;
constexpr float kNormalScale = 0.005f;
constexpr float kContactPositionRadius = 0.0004f;
constexpr float kPointVelocityScale = 0.1f;
constexpr float kRigidVelocityScale = 0.05f;
constexpr float kSdfDistanceRadius = 0.004f;
constexpr uint32_t kBshNodeAtDepthColor = 0x8066B2FFu;
constexpr uint32_t kBshShallowLeafColor = 0x80FFB266u;
// Sets both the number of registered level systems, 0 to 9, and the size of the traversal stack,
// so the two grow together.
constexpr int kNumBshLevels = 10;

// Reads point i from packed coordinates: point 2 takes floats 6, 7 and 8. There is no range check,
// so callers keep i below size / 3.
Vec3 PointAt(Span<const float> xyz, size_t i) {
    return {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
}

// The references the contact systems take on the query outputs they draw. computeImmediately is
// false: a new output is filled by the next step.
void RefQuery(Registry& registry, entt::entity e, QueryType type, bool active) {
    AddRemoveOrRefComponentsForQuery(registry, e, type, active, false);
}

// Works on the component's reference count directly rather than through a query type. Each call
// with true must be balanced by one with false.
void ActivateContactSamples(Registry& registry, entt::entity e, bool active) {
    if (active) {
        ecs::AddOrIncRefComponent<CQueryContactSamples>(registry, e);
    } else {
        ecs::DecRefComponent<CQueryContactSamples>(registry, e);
    }
}

// Shared by the force, normal and velocity systems. Each active system takes its own reference, so
// switching one off does not release what another holds.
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
    // A force record names its node only by index, so two position outputs are requested beside
    // the forces. The draw callback prefers the node positions and falls back to the surface ones.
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
    // Integer division ignores an incomplete last point: 7 floats give 2 samples. The positions
    // are in the actor's frame, as this is a local callback.
    for (size_t i = 0; i < xyz.size() / 3; ++i) {
        collector.DrawSphere({PointAt(xyz, i), kContactSampleRadius, kContactSampleColor});
    }
}

// A missing output becomes an empty span, so the callers' loops need no test of their own. The
// span borrows the component's storage and must not be kept.
Span<const QueryContactPoint> ContactPointsOf(const Registry& registry, entt::entity e) {
    const auto* points = registry.try_get<CQueryContactPoints>(e);
    return points != nullptr ? Span<const QueryContactPoint>(points->contacts.data(), points->contacts.size())
                             : Span<const QueryContactPoint>();
}

void DrawActiveContactForces(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // The visited actor's handle, as the contact records name actors.
    const CSceneHandle* scene = registry.ctx().find<CSceneHandle>();
    // Without a scene handle in the registry context the value is 0, and self then stays a default
    // handle instead of one built from the entity.
    const uint64_t sceneValue = scene != nullptr ? scene->value : 0;
    const ActorHandle self = sceneValue == 0 || e == entt::null
                                 ? ActorHandle{}
                                 : ActorHandle::FromParts(sceneValue, static_cast<uint32_t>(entt::to_integral(e)));
    LineBatch lines(collector);
    for (const QueryContactPoint& c : ContactPointsOf(registry, e)) {
        // The record's force is drawn as acting on A, so it is reversed when the visited actor is
        // B. For force (0, 0.01, 0), A gets a line from posA to 0.2 above it, and B one from posB
        // to 0.2 below it.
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
        // Starts at posB whichever side the visited actor is on, so the line does not flip with
        // the visit as the force line does.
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
        // Both sides are drawn for each record, without asking which one is the visited actor.
        // Here A is cyan and B blue, whereas in the force system cyan marks B.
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
    // An output that exists but is still empty also falls through to the surface positions. If
    // neither output is present, the span stays empty and the range test below skips each force.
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
        // Only the position goes through the root transform; the force is added as it stands, as a
        // world vector.
        const Vec3 p = root->worldFromLocal.TransformPoint(PointAt(positions, static_cast<size_t>(f.node)));
        lines.Segment(p, AddScaled(p, kForceScale, f.force), kOpaqueMagenta);
    }
}

void DrawRigidVelocity(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CPrevRigidVelocity& velocity = registry.get<CPrevRigidVelocity>(e);
    // The pivot is in the actor's frame and is mapped to world, while both velocities are used as
    // world vectors. The angular line follows the rotation axis: 2 units of angular speed give a
    // length of 0.1.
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
    // Needed before the range search: on an empty range minmax_element returns the end iterator,
    // which must not be dereferenced.
    if (n == 0) {
        return;
    }
    // Limited to the first n readings, so a distance without a position cannot stretch the colour
    // range. The range is per actor, so the same distance may be coloured differently on two
    // actors.
    const auto [lo, hi] = std::minmax_element(sdf->distances.begin(), sdf->distances.begin() + n);
    const Span<const float> xyz(sdf->worldPositions.data(), sdf->worldPositions.size());
    for (size_t i = 0; i < n; ++i) {
        collector.DrawSphere({PointAt(xyz, i), kSdfDistanceRadius, SignedDistanceColor(sdf->distances[i], *lo, *hi)});
    }
}

void DrawContactSamplesBshLevel(int32_t level, const Registry& registry, entt::entity e,
                                DebugDrawCollector& collector) {
    const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(e);
    // Node 0 is taken as the root below, so the tree must be present and hold at least one node.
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
    // Expanding a node pops one entry and pushes at most two, a net gain of one per depth. Level 2
    // peaks at 3 entries; level 9 peaks at 10 of the 11 slots.
    std::array<Entry, kNumBshLevels + 1> stack{};
    size_t size = 0;
    stack[size++] = {0, 0};
    while (size != 0) {
        const Entry entry = stack[--size];
        const BvhTree<Sphere>::Node& node = tree.GetNode(entry.node);
        // Tested before the leaf flag, so a leaf exactly at the level gets the normal colour. A
        // leaf above the level is drawn in the other colour, which keeps its part of the tree
        // visible at deeper levels.
        if (entry.depth == level) {
            collector.DrawSphere({node.bv.center, node.bv.radius, kBshNodeAtDepthColor});
        } else if (node.isLeaf != 0) {
            collector.DrawSphere({node.bv.center, node.bv.radius, kBshShallowLeafColor});
        } else {
            for (const int child : {node.left, node.right}) {
                // Child indices outside the tree are skipped, and the size test keeps the push
                // inside the fixed array.
                if (child >= 0 && child < numNodes && size < stack.size()) {
                    stack[size++] = {child, entry.depth + 1};
                }
            }
        }
    }
}

void RegisterDebugDrawSystem_ContactSamples(DebugDrawInternal& d) {
    DebugDrawSystem system = Local("Actor Contact Samples", "Draw a little grey box at each potential contact sample",
                                   0.0f, &DrawContactSamples);
    // Set before the system is moved into the registration. The view holds CContactSamples, while
    // the callback draws CQueryContactSamples, which this hook requests.
    system.onSetEntityActive = &ActivateContactSamples;
    d.RegisterSystem(std::move(system), entt::get<CContactSamples<TimeStep::Current>>);
}

void RegisterDebugDrawSystem_ContactSamplesBsh(DebugDrawInternal& d) {
    for (int32_t level = 0; level < kNumBshLevels; ++level) {
        // The level makes each name unique, as registration requires. Two digits, such as 03 for
        // level 3, also keep byte order equal to numeric order.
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

// Rods are excluded as well. An actor that becomes a rod leaves the view, and the hook is then
// called with false and releases its references.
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

// The exclusion list is empty, so unlike the other systems built by RegisterContactSystem, this
// one also visits actors with CRequiresFarSdfEvaluation.
void RegisterDebugDrawSystem_ContactDistances(DebugDrawInternal& d) {
    RegisterContactSystem(d, "Actor SDF Distances",
                          "Draw a point representing distance to nearest collider at a contact point.",
                          &DrawContactDistances, &ActivateSdfDistances, entt::exclude<>);
}

} // namespace

// Adds 18 systems in all: ten from the sphere tree levels and one from each of the other eight
// calls.
void RegisterContactSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_ContactSamples(d);
    RegisterDebugDrawSystem_ContactSamplesBsh(d);
    RegisterDebugDrawSystem_ActiveContactForces(d);
    RegisterDebugDrawSystem_ActiveContactNormals(d);
    RegisterDebugDrawSystem_ActiveContactPositions(d);
    RegisterDebugDrawSystem_ActiveContactVelocities(d);
    RegisterDebugDrawSystem_NodeContactForces(d);
    RegisterDebugDrawSystem_RigidVelocity(d);
    RegisterDebugDrawSystem_ContactDistances(d);
}

} // namespace tarvo::debug_draw_systems
