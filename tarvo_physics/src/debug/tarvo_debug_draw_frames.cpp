// Frames, inertia and boxes: root frames, rigid pivots and inertia axes, the actors', compounds' and islands' boxes.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

// Turns the frames, inertia tensors and bounding boxes stored on entities into debug geometry.
// Each draw function reads one entity from a const registry and only emits shapes into the
// collector. The register functions pair a draw function with its menu text and with the
// components it fetches through an unchecked get, so the two must be changed together. Functions
// wrapped in Local emit coordinates in the actor's own space, while those wrapped in World apply
// the root transform themselves or read boxes already in world space. Group and island boxes share
// one recursive walk that gathers member boxes into a union.
constexpr float kRootAxesLength = 0.05f;
// Colours are packed alpha, blue, green, red from the high byte down, so 0xff00a5ff is orange and
// kIslandAabbColor below is a light blue.
constexpr uint32_t kInertiaColor = 0xff00a5ffu;
constexpr float kInertiaLongestAxis = 0.1f;
constexpr float kInertiaSphereRadius = 0.006f;
constexpr uint32_t kAabbLocalColor = 0xff808080u;
constexpr uint32_t kAabbWorldColor = 0xff80ff80u;
constexpr uint32_t kAabbConservativeColor = 0xff3399ffu;
constexpr uint32_t kCompoundAabbColor = 0xff8080ffu;
constexpr uint32_t kIslandAabbColor = 0xffff8080u;
constexpr uint32_t kIslandConservativeColor = 0xffff33ffu;

// A plane has no finite extent, so the box functions test for it before asking for a bounding box.
bool IsPlane(const AnyShape& shape) {
    return std::holds_alternative<Plane>(shape);
}

void DrawActorRootTransform(const Registry&, entt::entity, DebugDrawCollector& collector) {
    // The identity is enough because the system is registered through Local; applying the root
    // transform here would count it twice.
    collector.DrawAxes(TransformRT{}, kRootAxesLength);
}

void DrawActorRigidPivotEvalPoint(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const std::shared_ptr<const SimplicialMesh>& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (mesh == nullptr) {
        return;
    }
    const Aabb& box = mesh->GetAabb();
    // The axes are as long as the box's longest side, so they reach past the body even when it is
    // thin: a 0.2 x 0.5 x 0.1 box gives axes of length 0.5.
    const float length = std::max({box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]});
    collector.DrawAxes(registry.get<CRigidTransformEval>(e).value, length);
}

void DrawActorRigidBodyInertia(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CRigidBodyInertia& body = registry.get<CRigidBodyInertia>(e);
    // Stored by columns; the tensor is symmetric, so row i column j is column j's entry i.
    const Matrix3Columns& I = body.inertia;
    const Simd<float, 4> diagonal{I[0][0], I[1][1], I[2][2], 0.0f};
    // The order is xy, xz, yz, matching the xx, yy, zz order of the diagonal; the fourth lane is
    // padding.
    const Simd<float, 4> offDiagonal{I[1][0], I[2][0], I[2][1], 0.0f};
    bool allZero = true;
    for (int i = 0; i < 3; ++i) {
        // The comparison with zero is exact. A NaN entry compares unequal, so such a tensor goes
        // on to the solver and is stopped by the finite test below.
        allZero = allZero && diagonal[i] == 0.0f && offDiagonal[i] == 0.0f;
    }
    if (allZero) {
        return;
    }
    Simd<float, 4> axes[3];
    const Simd<float, 4> moments = ComputeSymmetricEigen3x3(diagonal, offDiagonal, axes);
    // All three moments and axes are checked before anything is drawn, so a bad result never
    // leaves a partial tri-axis.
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
        // Lengths are relative to the largest moment, so they compare axes within one actor and
        // not between actors. Moments 4, 2 and 1 give lengths 0.1, 0.05 and 0.025.
        const float length = moments[i] / scale * kInertiaLongestAxis;
        // The negated test skips zero and negative lengths and also NaN, which a plain length <= 0
        // test would let through.
        if (!(length > 0.0f)) {
            continue;
        }
        const Vec3 axis = root.rotation.Rotate(Xyz(axes[i]));
        // Renormalising keeps the segment exactly as long as computed above; FLT_MIN avoids
        // dividing by zero for a degenerate axis.
        const float norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + FLT_MIN;
        const Vec3 unit{axis[0] / norm, axis[1] / norm, axis[2] / norm};
        // The segment runs to one side of the centre only. The sign of an eigenvector is
        // arbitrary, so which side it takes means nothing.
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
    // The shape and root transform are passed together, because the local box once rotated would
    // no longer be aligned with the world axes.
    if (!IsPlane(shape)) {
        collector.DrawAabb(BoundingAabbOfTransformed(shape, registry.get<CRootTransform>(e).worldFromLocal),
                           kAabbWorldColor);
    }
}

void DrawActorAabbWorldConservative(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // The stored box is already in world space, so no transform is applied and no plane test is
    // made.
    collector.DrawAabb(registry.get<CConservativeStepBounds>(e).box, kAabbConservativeColor);
}

// The union of boxes that members of a group contribute, nested groups included (depth first, a
// member before its own members).
struct BoxUnion {
    // The box means something only while this is true. Callers check it, so a group in which
    // nobody contributes draws nothing.
    bool hasBox = false;
    Aabb box;

    void Add(const Aabb& b) {
        // The first box is copied, not merged, so the initial contents of box never widen the
        // union.
        if (!hasBox) {
            box = b;
            hasBox = true;
            return;
        }
        // The result also covers gaps: x ranges [0, 1] and [3, 4] merge to [0, 4].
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
        // Nested lists come from CGroupMembers even when the outer list is an island's, so a
        // compound in an island brings in its own actors. There is no record of visited entities;
        // a cycle would recurse without end.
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
        // A member that fails this test adds no box itself, but the walk still descends into its
        // own members.
        if (root != nullptr && shape != nullptr && !IsPlane(*shape)) {
            out.Add(BoundingAabbOfTransformed(*shape, root->worldFromLocal));
        }
    });
    if (accumulated.hasBox) {
        collector.DrawAabb(accumulated.box, color);
    }
}

void DrawCompoundAabbWorld(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    // Only the listed members are walked; the compound entity's own volume is not added.
    DrawTightUnion(registry, registry.get<CGroupMembers>(e).actors, kCompoundAabbColor, collector);
}

void DrawIslandAabbWorld(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    DrawTightUnion(registry, registry.get<CIslandMembers>(e).actors, kIslandAabbColor, collector);
}

void DrawIslandAabbWorldConservative(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    BoxUnion accumulated;
    AccumulateMembers(registry, registry.get<CIslandMembers>(e).actors, accumulated,
                      [&registry](entt::entity m, BoxUnion& out) {
                          // Unlike the tight union this needs neither a root transform nor a
                          // shape, only the stored bounds; members without them are passed over.
                          if (const auto* bounds = registry.try_get<CConservativeStepBounds>(m)) {
                              out.Add(bounds->box);
                          }
                      });
    if (accumulated.hasBox) {
        collector.DrawAabb(accumulated.box, kIslandConservativeColor);
    }
}

void RegisterDebugDrawSystem_ActorRootTransform(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Root Transform",
                           "Draw an RGB tri-axis for the XYZ basis vectors of the actor's local coordinate space.",
                           0.0f, &DrawActorRootTransform),
                     entt::get<CRootTransform>);
}

void RegisterDebugDrawSystem_ActorRigidPivotEvalPoint(DebugDrawInternal& d) {
    // Both listed components are fetched with get, which requires them to exist, but the mesh
    // pointer inside may still be null and is tested when drawing.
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
    // CRootTransform is listed here and not for the local box, since only the world version reads
    // it.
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
    // Only the member list is required of the island; the components of its members are looked up
    // with try_get while drawing.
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

} // namespace

// The sole entry point with external linkage: the draw functions leave this translation unit only
// as pointers held in these registrations, so a new system must be added here to appear.
void RegisterFrameSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_ActorRootTransform(d);
    RegisterDebugDrawSystem_ActorRigidPivotEvalPoint(d);
    RegisterDebugDrawSystem_ActorRigidBodyInertia(d);
    RegisterDebugDrawSystem_ActorAabbLocal(d);
    RegisterDebugDrawSystem_ActorAabbWorld(d);
    RegisterDebugDrawSystem_ActorAabbWorldConservative(d);
    RegisterDebugDrawSystem_CompoundAabbWorld(d);
    RegisterDebugDrawSystem_IslandAabbWorld(d);
    RegisterDebugDrawSystem_IslandAabbWorldConservative(d);
}

} // namespace tarvo::debug_draw_systems
